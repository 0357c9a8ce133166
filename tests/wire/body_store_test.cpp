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
    std::shared_ptr<BodyStore> store = std::make_shared<BodyStore>(folder.path() / "spool", kInMemory, kInAll);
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

}  // namespace
}  // namespace tarnix
