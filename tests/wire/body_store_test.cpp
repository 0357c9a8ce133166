// Request bodies in memory while small and while the service's figure has room, else in private unnamed files;
// an IPP request's document set apart in a file of its own.
#include "wire/body_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testkit/disk_room.h"
#include "testkit/ipp_requests.h"
#include "testkit/scripted_stream.h"
#include "testkit/temp_dir.h"
#include "wire/http_reader.h"
#include "wire/ipp_codec.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kInMemory = 4096;
constexpr int64_t kInAll = 3 * kInMemory;

Bytes pattern(size_t size, uint8_t seed) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
    return bytes;
}

Bytes ippWith(const Bytes& document) {
    return test::ippBody(test::ippRequest(0x0002, "ipp://localhost/ipp/print", "tester",
                                          test::pdfJobAttributes("Body")),
                         document);
}

// What a request body holds as one byte string, and where the document in it begins.
struct Taken {
    BodyCollector::Body body;
    Bytes whole() const {
        Bytes all(body.body.begin(), body.body.end());
        all.insert(all.end(), body.document.begin(), body.document.end());
        return all;
    }
};

Taken collect(const std::shared_ptr<BodyStore>& store, bool ipp, const Bytes& body, bool declared,
              size_t piece = 1000) {
    BodyCollector collector(store, ipp, declared ? std::optional<int64_t>(body.size()) : std::nullopt);
    for (size_t at = 0; at < body.size(); at += piece) {
        collector.append(std::span<const uint8_t>(body).subspan(at, std::min(piece, body.size() - at)));
    }
    return {collector.finish()};
}

bool unnamedPrivateFile(int fd) {
    struct stat info {};
    return fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 0 &&
           (info.st_mode & 0777) == 0600;
}

struct Rig {
    test::TempDir folder{"tarnix-bodies"};
    std::shared_ptr<BodyStore> store =
        std::make_shared<BodyStore>(folder.path() / "spool", kInMemory, kInAll, test::roomToSpare());
    std::vector<std::string> names() const {
        std::vector<std::string> list;
        for (const auto& entry : fs::directory_iterator(folder.path() / "spool")) {
            list.push_back(entry.path().filename().string());
        }
        return list;
    }
};

TEST(BodyStoreTest, WhereEachBodyIsKept) {
    struct Case {
        const char* what;
        bool ipp;
        size_t documentSize;
        bool declared;
        // In memory whole; the document alone in a file; the body whole in a file.
        enum { memory, split, whole } kept;
    };
    const std::vector<Case> cases{
        {"small IPP request", true, 1000, true, Case::memory},
        {"small IPP request, chunked", true, 1000, false, Case::memory},
        {"large IPP request", true, 50'000, true, Case::split},
        {"large IPP request, chunked", true, 50'000, false, Case::split},
        {"small other body", false, 1000, true, Case::memory},
        {"large other body", false, 50'000, true, Case::whole},
        {"large other body, chunked", false, 50'000, false, Case::whole},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        const Bytes document = pattern(c.documentSize, 3);
        const Bytes body = c.ipp ? ippWith(document) : document;
        {
            Taken taken = collect(rig.store, c.ipp, body, c.declared);
            EXPECT_EQ(taken.whole(), body);
            switch (c.kept) {
                case Case::memory:
                    EXPECT_TRUE(taken.body.document.empty());
                    EXPECT_EQ(taken.body.body.wholeFile(), -1);
                    EXPECT_EQ(rig.store->memoryHeld(), static_cast<int64_t>(body.size()));
                    break;
                case Case::split: {
                    // The attributes in memory, ending where the decoder says the document begins.
                    EXPECT_EQ(IPPDecoder::decode(taken.body.body).documentOffset, taken.body.body.size());
                    EXPECT_EQ(taken.body.document, document);
                    EXPECT_TRUE(unnamedPrivateFile(taken.body.document.wholeFile()));
                    EXPECT_EQ(taken.body.document.from(1).wholeFile(), -1);
                    EXPECT_EQ(rig.store->memoryHeld(), static_cast<int64_t>(taken.body.body.size()));
                    break;
                }
                case Case::whole:
                    EXPECT_TRUE(taken.body.document.empty());
                    EXPECT_TRUE(unnamedPrivateFile(taken.body.body.wholeFile()));
                    EXPECT_EQ(rig.store->memoryHeld(), 0);
                    break;
            }
            // No file ever has a name in the folder.
            EXPECT_EQ(rig.names(), std::vector<std::string>{});
        }
        EXPECT_EQ(rig.store->memoryHeld(), 0) << "given back with the bytes";
    }
}

TEST(BodyStoreTest, BodiesBeyondTheServicesFigureGoToDiskHoweverSmall) {
    Rig rig;
    std::vector<Taken> held;
    for (int i = 0; i < 5; ++i) {
        const Bytes body = pattern(kInMemory, static_cast<uint8_t>(i));
        held.push_back(collect(rig.store, false, body, i % 2 == 0));
        EXPECT_EQ(held.back().whole(), body);
        EXPECT_LE(rig.store->memoryHeld(), kInAll);
    }
    // Three fit the figure; the other two went to files.
    EXPECT_EQ(rig.store->memoryHeld(), kInAll);
    EXPECT_EQ(held[3].body.body.wholeFile() >= 0, true);
    EXPECT_EQ(held[4].body.body.wholeFile() >= 0, true);
    held.clear();
    EXPECT_EQ(rig.store->memoryHeld(), 0);
}

TEST(BodyStoreTest, AnAbandonedBodyLeavesNothing) {
    Rig rig;
    {
        BodyCollector collector(rig.store, true, std::nullopt);
        const Bytes body = ippWith(pattern(30'000, 9));
        collector.append(std::span<const uint8_t>(body).first(20'000));
    }
    EXPECT_EQ(rig.store->memoryHeld(), 0);
    EXPECT_EQ(rig.names(), std::vector<std::string>{});
}

// Through the request reader: a large IPP request's document comes out apart, and what follows it on the
// connection is still the next request.
TEST(BodyStoreTest, TheReaderSetsALargeDocumentApart) {
    Rig rig;
    const Bytes document = pattern(40'000, 5);
    const Bytes body = ippWith(document);
    const std::string head = "POST /ipp/print HTTP/1.1\r\nContent-Type: application/ipp\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    const std::string next = "GET / HTTP/1.1\r\n\r\n";
    const std::string bodyText(body.begin(), body.end());
    auto stream = std::make_shared<test::ScriptedStream>(
        std::initializer_list<std::string_view>{head + bodyText.substr(0, 100), bodyText.substr(100) + next});
    HTTPRequestReader reader(stream, 1 << 20);
    reader.storeBodiesIn(rig.store);
    auto request = reader.next();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->spilledDocument, document);
    EXPECT_EQ(IPPDecoder::decode(request->body).documentOffset, request->body.size());
    auto following = reader.next();
    ASSERT_TRUE(following);
    EXPECT_EQ(following->method, "GET");
}

constexpr int64_t kMiB = int64_t{1} << 20;

// Where bodies stand on disk, with the fixed figures of a service whose largest body is 200 MiB.
TEST(BodyStoreTest, DiskBudgetsPerClientPerNeighbourhoodAndInAll) {
    const DiskBudget budget = DiskBudget::forLargestBody(200 * kMiB);
    using Verdict = BodyStore::Verdict;
    // A file system of 300 MiB keeps 75 MiB free (a quarter, below 1 GiB); one of 100 GiB keeps 1 GiB, not 5 %.
    const DiskRoom small{.size = 300 * kMiB, .available = 300 * kMiB};
    const int64_t big = int64_t{100} << 30;
    struct Case {
        const char* what;
        std::optional<DiskRoom> room;
        int64_t inAll, client, neighbourhood, written;
        int64_t bytes;
        Verdict expected;
    };
    const std::vector<Case> cases{
        {"no figures from the file system: the fixed budgets alone", std::nullopt, 0, 0, 0, 0, 200 * kMiB,
         Verdict::granted},
        {"a client within the fixed figure", std::nullopt, 300 * kMiB, 300 * kMiB, 300 * kMiB, 0, 100 * kMiB,
         Verdict::granted},
        {"a client beyond twice the largest body", std::nullopt, 350 * kMiB, 350 * kMiB, 350 * kMiB, 0, 100 * kMiB,
         Verdict::later},
        {"a neighbourhood beyond four times", std::nullopt, 750 * kMiB, 0, 750 * kMiB, 0, 100 * kMiB,
         Verdict::later},
        {"all bodies beyond eight times", std::nullopt, 1550 * kMiB, 0, 0, 0, 100 * kMiB, Verdict::later},
        {"a small disk: half its pool for one client", small, 0, 0, 0, 0, 100 * kMiB, Verdict::granted},
        {"a small disk: a second body of the same client", small, 100 * kMiB, 100 * kMiB, 100 * kMiB, 0,
         100 * kMiB, Verdict::later},
        {"a small disk: another client of the same neighbourhood", small, 100 * kMiB, 0, 100 * kMiB, 0,
         100 * kMiB, Verdict::later},
        {"a small disk: another neighbourhood after a written 100 MiB", DiskRoom{300 * kMiB, 200 * kMiB},
         100 * kMiB, 0, 0, 100 * kMiB, 20 * kMiB, Verdict::granted},
        {"a small disk: room written by something else is not the bodies'", DiskRoom{300 * kMiB, 90 * kMiB}, 0, 0,
         0, 0, 20 * kMiB, Verdict::later},
        {"a small disk: claimed but not yet written counts as taken", DiskRoom{300 * kMiB, 200 * kMiB},
         110 * kMiB, 0, 0, 0, 20 * kMiB, Verdict::later},
        {"a small disk: a body larger than half of what it could ever give", small, 0, 0, 0, 0, 113 * kMiB,
         Verdict::never},
        {"a large disk: the reserve is never touched", DiskRoom{big, int64_t{1} << 30}, 0, 0, 0, 0, kMiB,
         Verdict::later},
        {"a large disk with a few gigabytes free", DiskRoom{big, int64_t{3} << 30}, 0, 0, 0, 0, 200 * kMiB,
         Verdict::granted},
        {"a large disk with room", DiskRoom{big, int64_t{50} << 30}, 0, 0, 0, 0, 200 * kMiB, Verdict::granted},
        {"a disk too small for any body", DiskRoom{100 * kMiB, 100 * kMiB}, 0, 0, 0, 0, 50 * kMiB, Verdict::never},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const BodyStore::Standing standing{
            .room = c.room, .inAll = c.inAll, .client = c.client, .neighbourhood = c.neighbourhood, .written = c.written};
        EXPECT_EQ(BodyStore::judge(budget, standing, c.bytes), c.expected);
    }
    EXPECT_EQ(BodyStore::judge(budget, {}, 100 * kMiB, 350 * kMiB), Verdict::never)
        << "a body growing past twice the largest could never fit";
    EXPECT_EQ(DiskBudget::reserveOf(int64_t{4} << 30), 256 * kMiB);
    EXPECT_EQ(DiskBudget::reserveOf(int64_t{10} << 30), 512 * kMiB);
    EXPECT_EQ(DiskBudget::reserveOf(int64_t{252} << 30), 1024 * kMiB);
}

// A store on a file system of 64 MiB whose free space the test sets: 48 MiB for bodies, 24 MiB for one client.
struct DiskRig {
    test::TempDir folder{"tarnix-bodies"};
    std::shared_ptr<DiskRoom> room = std::make_shared<DiskRoom>(DiskRoom{.size = 64 * kMiB, .available = 64 * kMiB});
    std::shared_ptr<BodyStore> store;
    DiskRig() {
        DiskBudget budget = DiskBudget::forLargestBody(32 * kMiB);
        budget.room = [room = room] { return std::optional<DiskRoom>(*room); };
        store = std::make_shared<BodyStore>(folder.path() / "spool", kInMemory, kInAll, budget);
    }
};

const BodyOwner kPhone{.client = "10.0.0.5", .neighbourhood = "10.0.0.5"};
const BodyOwner kHostA{.client = "fd00::a", .neighbourhood = "fd00::/64"};
const BodyOwner kHostB{.client = "fd00::b", .neighbourhood = "fd00::/64"};

TEST(BodyStoreTest, DeclaredBodiesClaimTheirRoomBeforeAByteAndGiveItBackOnEveryPath) {
    DiskRig rig;
    std::optional<BodyCollector::Body> finished;
    {
        BodyCollector first(rig.store, false, 20 * kMiB, kHostA);
        EXPECT_EQ(rig.store->claimedBy("fd00::a"), 20 * kMiB);
        // The neighbourhood holds 20 of its 24: another address of it is refused at once, and may come back.
        try {
            BodyCollector refused(rig.store, false, 10 * kMiB, kHostB);
            ADD_FAILURE() << "claimed beyond the neighbourhood's half";
        } catch (const BodyRefused& error) {
            EXPECT_FALSE(error.never());
            EXPECT_EQ(error.retryAfterSeconds(), 60);
        }
        // A phone of another neighbourhood has the other half.
        BodyCollector phone(rig.store, false, 20 * kMiB, kPhone);
        EXPECT_EQ(rig.store->claimed(), 40 * kMiB);
        // Larger than half of what the disk could ever give: never.
        try {
            BodyCollector never(rig.store, false, 25 * kMiB, BodyOwner{.client = "x", .neighbourhood = "x"});
            ADD_FAILURE() << "claimed more than ever fits";
        } catch (const BodyRefused& error) {
            EXPECT_TRUE(error.never());
        }
        // The first arrives whole; the phone's is cut half-way.
        const Bytes piece(kMiB, 'a');
        for (int i = 0; i < 20; ++i) first.append(piece);
        for (int i = 0; i < 10; ++i) phone.append(piece);
        finished = first.finish();
    }
    // The cut body gave its room back; the finished one holds it while its bytes live.
    EXPECT_EQ(rig.store->claimedIn("10.0.0.5"), 0);
    EXPECT_EQ(rig.store->claimedIn("fd00::/64"), 20 * kMiB);
    EXPECT_EQ(finished->body.size(), static_cast<size_t>(20 * kMiB));
    finished.reset();
    EXPECT_EQ(rig.store->claimed(), 0);
    EXPECT_EQ(rig.store->claimedBy("fd00::a"), 0);
}

TEST(BodyStoreTest, ABodyOfUnknownLengthIsRefusedAsItGrowsPastItsRoom) {
    DiskRig rig;
    // Something else on the disk leaves 16 + 30 MiB free: 30 above the reserve, of which a client may hold 15.
    rig.room->available = 46 * kMiB;
    BodyCollector collector(rig.store, false, std::nullopt, kPhone);
    const Bytes piece(kMiB / 2, 'c');
    int64_t taken = 0;
    try {
        for (int i = 0; i < 100; ++i) {
            collector.append(piece);
            taken += static_cast<int64_t>(piece.size());
            rig.room->available -= static_cast<int64_t>(piece.size());
        }
        ADD_FAILURE() << "never refused";
    } catch (const BodyRefused& error) {
        EXPECT_FALSE(error.never());
    }
    EXPECT_GE(taken, 13 * kMiB);
    EXPECT_LE(taken, 15 * kMiB);
    EXPECT_LE(rig.store->claimed(), 15 * kMiB);
}

// Through the reader: a body without room is refused before "100 Continue" goes out, so the client never sends
// it.
TEST(BodyStoreTest, TheReaderRefusesABodyWithoutRoomBeforeAskingForIt) {
    DiskRig rig;
    auto stream = std::make_shared<test::ScriptedStream>(std::initializer_list<std::string_view>{
        "POST /ipp/print HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 30000000\r\n\r\n"});
    HTTPRequestReader reader(stream, 64 * kMiB);
    reader.storeBodiesIn(rig.store, kPhone);
    auto request = reader.nextHead();
    ASSERT_TRUE(request);
    EXPECT_THROW(reader.readBody(*request), BodyRefused);
    EXPECT_EQ(stream->written(), "");
    EXPECT_EQ(rig.store->claimed(), 0);
}

}  // namespace
}  // namespace tarnix
