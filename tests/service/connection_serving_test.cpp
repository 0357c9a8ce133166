// Serving one connection: keep-alive, the answers before IPP (403, 503, 413, 400), the profile download and the
// hand-over to the router, over a scripted stream so each case shows exactly what went out.
#include "service/connection_serving.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <map>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "testkit/captured_console.h"
#include "testkit/scripted_stream.h"
#include "testkit/temp_dir.h"

namespace tarnix {
namespace {

using test::CapturedConsole;
using test::ScriptedStream;

// A gate whose answers each test sets, remembering what it was asked.
class FakeGate final : public ConnectionGate {
public:
    bool admitsNetwork = true;
    NetworkKind kind = NetworkKind::lan;
    std::optional<HTTPResponse> refusalAnswer;
    std::optional<std::string> user;

    bool admitsConnection(const std::string&, bool) override { return admitsNetwork; }
    NetworkKind networkKind(const std::string&) override { return kind; }
    std::optional<HTTPResponse> refusal(const HTTPRequest& request, const std::string&) override {
        judgedBodies.push_back(request.body.size());
        return refusalAnswer;
    }
    std::optional<std::string> authenticatedUser(const HTTPRequest&, const std::string&) override { return user; }
    bool judgesByBody(const HTTPRequest&) override { return byBody; }
    std::string connectionKey(const std::string& remote) override { return remote; }

    bool byBody = false;
    // The size of the body each judged request carried.
    std::vector<size_t> judgedBodies;
};

// The router stand-in: answers every request with its method and path, and remembers what it saw.
struct Router {
    std::vector<HTTPRequest> seen;
    std::vector<std::string> remotes;

    ServingContext context(std::shared_ptr<ConnectionGate> gate = nullptr) {
        ServingContext result;
        result.respond = [this](const HTTPRequest& request, const std::string& remote) {
            seen.push_back(request);
            remotes.push_back(remote);
            return HTTPResponse::text(200, "OK", "router " + request.method + " " + request.path());
        };
        result.profile = [](const HTTPRequest& request) {
            HTTPResponse answer(200, "OK", "application/x-apple-aspen-config", bytesOf("<profile/>"));
            if (request.method == "HEAD") answer.body.clear();
            return answer;
        };
        result.gate = std::move(gate);
        return result;
    }
};

std::string get(const std::string& path, const std::string& connection = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: printer\r\n" +
           (connection.empty() ? "" : "Connection: " + connection + "\r\n") + "\r\n";
}

std::shared_ptr<ScriptedStream> scripted(std::initializer_list<std::string> reads) {
    auto stream = std::make_shared<ScriptedStream>();
    for (const auto& read : reads) stream->addRead(read);
    return stream;
}

size_t count(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

TEST(ConnectionServing, KeepsTheConnectionForPipelinedRequestsUntilTheClientAsksToClose) {
    auto stream = scripted({get("/ipp/print") + get("/a?x=1"), get("/b", "close"), get("/c")});
    Router router;
    serve(stream, "192.0.2.7", true, router.context());

    const std::string written = stream->written();
    ASSERT_EQ(router.seen.size(), 3u);  // /c, after the close, is never read
    EXPECT_EQ(router.seen[1].path(), "/a");
    EXPECT_TRUE(router.seen[0].secure);
    EXPECT_EQ(router.remotes[2], "192.0.2.7");
    EXPECT_EQ(count(written, "Connection: keep-alive"), 2u);
    EXPECT_EQ(count(written, "Connection: close"), 1u);
    EXPECT_NE(written.find("router GET /b"), std::string::npos);
}

TEST(ConnectionServing, TheProfileIsAnsweredForGetAndHeadOfItsExactPathOnly) {
    struct Case {
        std::string request;
        std::string expected;  // a piece of the answer
    };
    const std::vector<Case> cases = {
        {get("/profile.mobileconfig"), "<profile/>"},
        {get("/profile.mobileconfig?name=x"), "<profile/>"},
        {"HEAD /profile.mobileconfig HTTP/1.1\r\n\r\n", "Content-Length: 0"},
        {"POST /profile.mobileconfig HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "router POST /profile.mobileconfig"},
        {get("/Profile.mobileconfig"), "router GET /Profile.mobileconfig"},
    };
    for (const auto& c : cases) {
        auto stream = scripted({c.request});
        Router router;
        serve(stream, "127.0.0.1", false, router.context());
        EXPECT_NE(stream->written().find(c.expected), std::string::npos) << c.request << stream->written();
    }
}

TEST(ConnectionServing, ReaderFailuresAreAnsweredAndEndTheConnection) {
    struct Case {
        std::string input;
        std::string answer;   // the whole body expected, or empty for no answer at all
        std::string console;  // expected output (quiet off)
    };
    const std::string big =
        "POST /ipp/print HTTP/1.1\r\nContent-Length: " + std::to_string((3 << 20) + 1) + "\r\n\r\n";
    const std::vector<Case> cases = {
        {"BREW /pot\r\n\r\n", "Malformed request line: BREW /pot\n",
         "connection from 192.0.2.7: Malformed request line: BREW /pot\n"},
        // The line names the figure the answer names, although the reader's limit has 1 MiB more.
        {big, "Documents may be at most 2 MB.\n", "refused a document from 192.0.2.7: larger than 2 MB\n"},
        {"POST /ipp/print HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", "", ""},
    };
    for (bool quiet : {false, true}) {
        for (const auto& c : cases) {
            CapturedConsole capture(quiet);
            auto stream = scripted({c.input});
            stream->addEnd().addRead(get("/"));
            Router router;
            ServingContext context = router.context();
            context.maxDocumentBytes = 2 << 20;
            serve(stream, "192.0.2.7", false, context);
            auto [out, err] = capture.finish();
            const std::string written = stream->written();
            EXPECT_TRUE(router.seen.empty());
            if (c.answer.empty()) {
                EXPECT_EQ(written, "");
            } else {
                EXPECT_TRUE(written.ends_with("\r\n\r\n" + c.answer)) << written;
                EXPECT_NE(written.find("Connection: close"), std::string::npos);
            }
            // The refused-document line is printed even when quiet; the connection error is not.
            const bool printedWhenQuiet = c.console.starts_with("refused a document");
            EXPECT_EQ(out, quiet && !printedWhenQuiet ? "" : c.console) << c.input;
            EXPECT_EQ(err, "");
        }
    }
}

TEST(ConnectionServing, AFailedWriteEndsTheConnectionWithoutAnotherAnswer) {
    auto stream = scripted({get("/"), get("/")});
    stream->failWrites(std::make_exception_ptr(std::runtime_error("send failed: Connection timed out")));
    CapturedConsole capture;
    Router router;
    serve(stream, "192.0.2.7", false, router.context());
    EXPECT_EQ(router.seen.size(), 1u);
    EXPECT_EQ(capture.finish().first, "connection from 192.0.2.7: send failed: Connection timed out\n");
}

TEST(ConnectionServing, TheGateRefusesNetworksAndTheSharesClientsOverTheirCapExceptLoopback) {
    struct Case {
        bool admitsNetwork;
        bool underLimit;  // the client has room left in the shares
        NetworkKind kind;
        bool secure;
        std::string answer;   // a piece of what was written
        std::string console;  // output, quiet off
        int64_t counted;      // the client's connections counted while it was served
        size_t routed;
    };
    const std::vector<Case> cases = {
        {false, true, NetworkKind::internet, false, "This Tarnix does not accept printing from this network.\n",
         "refused a connection from 192.0.2.7 (internet, plain IPP)\n", 0, 0},
        {false, true, NetworkKind::vpn, true, "HTTP/1.1 403 Forbidden", "refused a connection from 192.0.2.7 (vpn)\n",
         0, 0},
        {true, false, NetworkKind::lan, false, "Too many connections; try again in a minute.\n", "", 0, 0},
        {true, true, NetworkKind::lan, false, "router GET /", "", 1, 1},
        // Loopback peers are served even when the cap leaves no room: the computer itself has none.
        {true, false, NetworkKind::loopback, false, "router GET /", "", 1, 1},
    };
    for (const auto& c : cases) {
        auto gate = std::make_shared<FakeGate>();
        gate->admitsNetwork = c.admitsNetwork;
        gate->kind = c.kind;
        auto shares = std::make_shared<ConnectionShares>(c.underLimit ? 32 : 0, 512);
        CapturedConsole capture;
        auto stream = scripted({get("/", "keep-alive")});
        Router router;
        ServingContext context = router.context(gate);
        context.shares = shares;
        int64_t counted = 0;
        context.respond = [&, respond = context.respond](const HTTPRequest& request, const std::string& remote) {
            counted = shares->openConnections("192.0.2.7");
            return respond(request, remote);
        };
        serve(stream, "192.0.2.7", c.secure, context);
        const std::string written = stream->written();
        EXPECT_NE(written.find(c.answer), std::string::npos) << written;
        EXPECT_EQ(capture.finish().first, c.console);
        EXPECT_EQ(counted, c.counted);
        EXPECT_EQ(shares->openConnections(), 0) << "given back when the connection ended";
        EXPECT_EQ(router.seen.size(), c.routed);
        if (!c.underLimit && c.kind != NetworkKind::loopback) {
            EXPECT_TRUE(written.starts_with("HTTP/1.1 503 Service Unavailable\r\n"
                                            "Content-Type: text/plain; charset=utf-8\r\n"))
                << written;
        }
        if (c.routed == 0) {
            EXPECT_NE(written.find("Connection: close"), std::string::npos);
        }
    }
}

TEST(ConnectionServing, ARefused403ClosesWhileOtherRefusalsKeepTheConnection) {
    for (int status : {401, 403, 429, 503}) {
        auto gate = std::make_shared<FakeGate>();
        gate->refusalAnswer = HTTPResponse::text(status, "Refused", "no\n");
        auto stream = scripted({get("/ipp/print"), get("/x")});
        Router router;
        ServingContext context = router.context(gate);
        context.shares = std::make_shared<ConnectionShares>(32, 512);
        serve(stream, "192.0.2.7", true, context);
        const std::string written = stream->written();
        EXPECT_TRUE(router.seen.empty());
        EXPECT_EQ(count(written, "HTTP/1.1 " + std::to_string(status)), status == 403 ? 1u : 2u) << status;
        EXPECT_EQ(context.shares->openConnections(), 0) << status;
    }
}

TEST(ConnectionServing, TheGateJudgesOnTheHeadBeforeAnyBodyIsAskedForUnlessASmallBodyDecides) {
    const std::string small(100, 'b');
    const std::string chunk(60000, 'b');
    struct Case {
        std::string name;
        bool refuses;
        bool byBody;
        std::string framing;
        size_t judgedBody;  // what the gate saw of the body
        bool continued;     // "100 Continue" went out
        size_t routed;
    };
    const std::vector<Case> cases = {
        {"refused upload", true, false, "Content-Length: 150000000", 0, false, 0},
        {"admitted upload", false, false, "Content-Length: 100", 0, true, 1},
        {"small body decides", true, true, "Content-Length: 100", 100, true, 0},
        {"small body decides, admitted", false, true, "Content-Length: 100", 100, true, 1},
        {"large body judged on its head", true, true, "Content-Length: 70000", 0, false, 0},
        {"chunked body judged on its head", true, true, "Transfer-Encoding: chunked", 0, false, 0},
    };
    for (const auto& c : cases) {
        auto gate = std::make_shared<FakeGate>();
        gate->byBody = c.byBody;
        if (c.refuses) {
            gate->refusalAnswer = HTTPResponse(401, "Unauthorized", "text/plain; charset=utf-8",
                                               bytesOf("This printer needs its password.\n"));
        }
        auto stream = std::make_shared<ScriptedStream>();
        stream->addRead("POST /ipp/print HTTP/1.1\r\nExpect: 100-continue\r\n" + c.framing + "\r\n\r\n");
        stream->addRead(c.framing.ends_with("100") ? small : chunk);
        stream->addRead(chunk);
        Router router;
        ServingContext context = router.context(gate);
        context.maxDocumentBytes = 200 << 20;
        serve(stream, "192.0.2.7", true, context);
        const std::string written = stream->written();
        EXPECT_EQ(gate->judgedBodies, std::vector<size_t>{c.judgedBody}) << c.name;
        EXPECT_EQ(written.starts_with("HTTP/1.1 100 Continue\r\n\r\n"), c.continued) << c.name << written;
        EXPECT_EQ(router.seen.size(), c.routed) << c.name;
        if (c.refuses) {
            EXPECT_NE(written.find("HTTP/1.1 401 Unauthorized"), std::string::npos) << c.name;
            // A refusal whose body went unread ends the connection: the body must not pass for the next request.
            if (!c.continued) {
                EXPECT_NE(written.find("Connection: close"), std::string::npos) << c.name;
            }
        }
    }
}

TEST(ConnectionServing, ABodyBelowThePaceIsDroppedWithAConsoleLine) {
    // Every read takes a few milliseconds; the pace asks a megabyte a second after a grace of none.
    class SlowStream final : public ByteStream {
    public:
        explicit SlowStream(std::shared_ptr<ScriptedStream> inner) : inner_(std::move(inner)) {}
        Bytes read(size_t maxLength) override {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return inner_->read(std::min<size_t>(maxLength, 1));
        }
        void write(const Bytes& data) override { inner_->write(data); }
        void close() override { inner_->close(); }

    private:
        std::shared_ptr<ScriptedStream> inner_;
    };
    auto script = scripted({"POST /ipp/print HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x')});
    CapturedConsole capture;
    Router router;
    ServingContext context = router.context();
    context.bodyPace = {.grace = std::chrono::milliseconds(0), .window = std::chrono::milliseconds(1),
                        .bytesPerSecond = 1000000};
    serve(std::make_shared<SlowStream>(script), "192.0.2.7", false, context);
    EXPECT_TRUE(router.seen.empty());
    EXPECT_TRUE(script->written().starts_with("HTTP/1.1 408 Request Timeout\r\n")) << script->written();
    EXPECT_EQ(capture.finish().first,
              "connection from 192.0.2.7: Request body slower than 1000000 bytes a second; closed\n");
}

TEST(ConnectionServing, SharesCountEveryConnectionAndLetANewcomerEndTheIdlestOfTheRichest) {
    auto shares = std::make_shared<ConnectionShares>(32, 3);
    auto gate = std::make_shared<FakeGate>();
    // Loopback holds two of the three slots while its connections wait, the first waiting longer; a tablet the third.
    auto idlest = std::make_shared<ScriptedStream>();
    auto other = std::make_shared<ScriptedStream>();
    auto idlestSlot = shares->admit("127.0.0.1", false, [idlest] { idlest->close(); });
    auto otherSlot = shares->admit("127.0.0.1", false, [other] { other->close(); });
    auto tabletSlot = shares->admit("192.0.2.50", true, [] { ADD_FAILURE() << "the tablet's only slot was taken"; });
    ASSERT_TRUE(idlestSlot && otherSlot && tabletSlot);
    // A LAN client gets a slot by ending the idlest loopback one; its own connection is counted while served.
    Router router;
    ServingContext context = router.context(gate);
    context.shares = shares;
    context.respond = [&](const HTTPRequest&, const std::string&) {
        EXPECT_EQ(shares->openConnections("192.0.2.7"), 1);
        return HTTPResponse::text(200, "OK", "served");
    };
    auto stream = scripted({get("/")});
    serve(stream, "192.0.2.7", false, context);
    EXPECT_NE(stream->written().find("served"), std::string::npos);
    EXPECT_TRUE(idlest->closed()) << "the idlest loopback connection was ended";
    EXPECT_FALSE(other->closed());
    EXPECT_EQ(shares->openConnections(), 2);
    idlestSlot.reset();
    EXPECT_EQ(shares->openConnections(), 2);

    // Full with one client at its share, its connection busy: the next is refused with the 503.
    auto first = shares->admit("192.0.2.8", true, [] {});
    ASSERT_TRUE(first->handle());
    auto refused = scripted({get("/")});
    serve(refused, "192.0.2.8", false, context);
    EXPECT_NE(refused->written().find("Too many connections; try again in a minute.\n"), std::string::npos);
}

// What a client's framing would refuse (a declared length over the limit, or one that is no number) is refused by
// the gate first when it refuses the client: a locked or rate-limited client gets the gate's answer, never 413.
TEST(ConnectionServing, TheGateJudgesEveryHeadBeforeItsFramingIsRefused) {
    struct Case {
        std::string name;
        std::string framing;
        std::optional<int> gateStatus;  // the gate's refusal, or none
        std::string answer;             // the body expected
        std::string console;
    };
    const std::string over = "Content-Length: " + std::to_string((3 << 20) + 1);
    const std::vector<Case> cases = {
        {"rate-limited, oversized", over, 503, "Too many requests; try again in a minute.\n", ""},
        {"password asked, oversized", over, 401, "This printer needs its password.\n", ""},
        {"locked, length no number", "Content-Length: lots", 429, "Too many wrong passwords.\n", ""},
        {"admitted, oversized", over, std::nullopt, "Documents may be at most 2 MB.\n",
         "refused a document from 192.0.2.7: larger than 2 MB\n"},
        {"admitted, length no number", "Content-Length: lots", std::nullopt, "Malformed header: content-length: lots\n",
         "connection from 192.0.2.7: Malformed header: content-length: lots\n"},
    };
    for (const auto& c : cases) {
        auto gate = std::make_shared<FakeGate>();
        gate->byBody = true;  // a small body would decide; these bodies are never read before the gate judges
        if (c.gateStatus) gate->refusalAnswer = HTTPResponse::text(*c.gateStatus, "Refused", c.answer);
        CapturedConsole capture;
        auto stream = scripted({"POST /ipp/print HTTP/1.1\r\nExpect: 100-continue\r\n" + c.framing + "\r\n\r\n",
                                std::string(1000, 'x')});
        Router router;
        ServingContext context = router.context(gate);
        context.maxDocumentBytes = 2 << 20;
        serve(stream, "192.0.2.7", true, context);
        const std::string written = stream->written();
        EXPECT_EQ(gate->judgedBodies, std::vector<size_t>{0}) << c.name;
        EXPECT_FALSE(written.starts_with("HTTP/1.1 100 Continue")) << c.name;
        EXPECT_TRUE(written.ends_with("\r\n\r\n" + c.answer)) << c.name << written;
        EXPECT_NE(written.find("Connection: close"), std::string::npos) << c.name;
        EXPECT_EQ(capture.finish().first, c.console) << c.name;
        EXPECT_TRUE(router.seen.empty());
    }
}

TEST(ConnectionServing, RefusalLinesComeOncePerClientAMinuteWithTheCountOfThoseLeftOut) {
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    for (bool quiet : {false, true}) {
        CapturedConsole capture(quiet);
        Router router;
        ServingContext context = router.context();
        context.maxDocumentBytes = 2 << 20;
        context.refusalLines = std::make_shared<RefusalLines>([&now] { return now; });
        const std::string oversized =
            "POST /ipp/print HTTP/1.1\r\nContent-Length: " + std::to_string((3 << 20) + 1) + "\r\n\r\n";
        auto refuse = [&](const std::string& remote, const std::string& request) {
            auto stream = scripted({request});
            serve(stream, remote, false, context);
            EXPECT_NE(stream->written().find("HTTP/1.1 4"), std::string::npos) << stream->written();
        };
        for (int i = 0; i < 1000; ++i) refuse("192.0.2.7", i % 2 ? oversized : "BREW /pot\r\n\r\n");
        refuse("192.0.2.8", oversized);
        now += std::chrono::seconds(59);
        refuse("192.0.2.7", oversized);
        now += std::chrono::seconds(1);
        refuse("192.0.2.7", oversized);
        // The refused-document line goes out even when quiet, and is held to the same pace.
        const std::string expected =
            quiet ? "refused a document from 192.0.2.8: larger than 2 MB\n"
                    "refused a document from 192.0.2.7: larger than 2 MB (1000 more from this client left out)\n"
                  : "connection from 192.0.2.7: Malformed request line: BREW /pot\n"
                    "refused a document from 192.0.2.8: larger than 2 MB\n"
                    "refused a document from 192.0.2.7: larger than 2 MB (1000 more from this client left out)\n";
        EXPECT_EQ(capture.finish().first, expected);
        now += std::chrono::hours(1);
    }
}

// A body without room on disk is answered before any of it is read, 503 with Retry-After while room may come
// back and 413 when it never fits; a chunked one when it grows past its room. Its room is given back either way.
TEST(ConnectionServing, BodiesWithoutRoomOnDiskAreRefusedWithAnAnswerThatSaysWhetherToComeBack) {
    constexpr int64_t kMiB = int64_t{1} << 20;
    test::TempDir folder("tarnix-serving-bodies");
    // 64 MiB of which 16 are kept free: 24 MiB for one client, 8 of them taken by another body of the client.
    DiskBudget budget = DiskBudget::forLargestBody(64 * kMiB);
    // The disk fills as the bodies' claims do.
    auto held = std::make_shared<std::weak_ptr<BodyStore>>();
    budget.room = [held] {
        const auto store = held->lock();
        return std::optional<DiskRoom>(DiskRoom{.size = 64 * kMiB, .available = 64 * kMiB - store->claimed()});
    };
    auto store = std::make_shared<BodyStore>(folder.path() / "spool", BodyStore::kInMemory, BodyStore::kMemoryInAll,
                                             budget);
    *held = store;
    const auto other = store->claim(BodyOwner{.client = "192.0.2.7", .neighbourhood = "192.0.2.7"}, 8 * kMiB);
    const std::string chunk = "100000\r\n" + std::string(1 << 20, 'c') + "\r\n";
    std::string chunks;
    for (int i = 0; i < 20; ++i) chunks += chunk;
    // The client sends its body to the end; the refusal is answered once it has (the rest read and dropped).
    chunks += "0\r\n\r\n";
    struct Case {
        std::string what;
        std::string request;
        std::string answer;
    };
    const std::vector<Case> cases{
        {"declared, room may come back",
         "POST /ipp/print HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(20 * kMiB) +
             "\r\n\r\n",
         "HTTP/1.1 503 Service Unavailable\r\n"},
        {"declared, never fits", "POST /ipp/print HTTP/1.1\r\nContent-Length: " + std::to_string(30 * kMiB) + "\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large\r\n"},
        {"chunked, grown past its room", "POST /ipp/print HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks,
         "HTTP/1.1 503 Service Unavailable\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Router router;
        ServingContext context = router.context(std::make_shared<FakeGate>());
        context.maxDocumentBytes = 63 * kMiB;
        context.bodies = store;
        CapturedConsole capture(true);
        auto stream = scripted({c.request});
        serve(stream, "192.0.2.7", false, context);
        const std::string written = stream->written();
        EXPECT_TRUE(written.starts_with(c.answer)) << written.substr(0, 300);
        EXPECT_EQ(written.find("100 Continue"), std::string::npos);
        EXPECT_EQ(written.find("Retry-After: 60\r\n") != std::string::npos, c.answer.find("503") != std::string::npos);
        EXPECT_TRUE(router.seen.empty());
        EXPECT_TRUE(capture.finish().first.starts_with("refused a document from 192.0.2.7: "));
        EXPECT_EQ(store->claimed(), 8 * kMiB);
    }
}

// A stream that runs a hook before its n-th read: the test looks at the connection's slot between the reads.
class HookedStream final : public ByteStream {
public:
    HookedStream(std::shared_ptr<ScriptedStream> inner, std::map<int, std::function<void()>> hooks)
        : inner_(std::move(inner)), hooks_(std::move(hooks)) {}
    Bytes read(size_t maxLength) override {
        if (auto hook = hooks_.find(++reads_); hook != hooks_.end()) hook->second();
        return inner_->read(maxLength);
    }
    void write(const Bytes& data) override { inner_->write(data); }
    void close() override { inner_->close(); }

private:
    std::shared_ptr<ScriptedStream> inner_;
    std::map<int, std::function<void()>> hooks_;
    int reads_ = 0;
};

TEST(ConnectionServing, AConnectionGivesWayWhileItWaitsOrItsRequestArrivesNeverWhileItIsHandled) {
    struct Case {
        std::string what;
        std::vector<std::string> script;
        // Before which read of the served connection a newcomer arrives; 0: while the request is handled.
        std::vector<int> newcomersAt;
        std::vector<std::string> newcomers;  // "admitted" or "refused", in order
        std::vector<std::string> written;    // pieces of what the client was answered
        std::vector<std::string> routed;
    };
    const std::vector<Case> cases{
        {"a body gives way: answered 503, dropped",
         {"POST /ipp/print HTTP/1.1\r\nContent-Length: 6\r\n\r\nab", "cd", "ef"},
         {2},
         {"admitted"},
         {"HTTP/1.1 503 Service Unavailable\r\n", "Retry-After: 60\r\n", "Too many connections"},
         {}},
        {"a head gives way as it arrives: its request is not handled, and the client reads why",
         {"GET /first HTTP/1.1\r\n", "Host: printer\r\n\r\n"},
         {2},
         {"admitted"},
         {"HTTP/1.1 503 Service Unavailable\r\n", "Too many connections"},
         {}},
        {"a request being handled does not; its connection does once it waits for the next",
         {get("/first", "keep-alive"), get("/second")},
         {0, 2},
         {"refused", "admitted"},
         {"served /first"},
         {"/first"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Three slots in all: the served client's, another connection of it that is busy throughout, and a busy
        // tablet's.
        auto shares = std::make_shared<ConnectionShares>(32, 3);
        auto gate = std::make_shared<FakeGate>();
        auto uploading = shares->admit("192.0.2.7", true, [] { ADD_FAILURE() << "a busy connection was ended"; });
        ASSERT_TRUE(uploading->handle());
        std::unique_ptr<ConnectionShares::Slot> tablet;
        std::vector<std::string> newcomers;
        std::vector<std::unique_ptr<ConnectionShares::Slot>> held;
        auto newcomer = [&] {
            auto slot = shares->admit("192.0.2.99", true, [] {});
            newcomers.push_back(slot ? "admitted" : "refused");
            if (slot) held.push_back(std::move(slot));
        };
        // Taken once the served connection holds its slot, which fills the service.
        std::map<int, std::function<void()>> hooks{{1, [&] {
                                                        tablet = shares->admit("192.0.2.50", true, [] {
                                                            ADD_FAILURE() << "a busy connection was ended";
                                                        });
                                                        ASSERT_TRUE(tablet);
                                                        ASSERT_TRUE(tablet->handle());
                                                    }}};
        for (int at : c.newcomersAt) {
            if (at > 0) hooks[at] = newcomer;
        }
        auto script = std::make_shared<ScriptedStream>();
        for (const std::string& read : c.script) script->addRead(read);
        auto stream = std::make_shared<HookedStream>(script, hooks);
        Router router;
        ServingContext context = router.context(gate);
        context.shares = shares;
        std::vector<std::string> routed;
        context.respond = [&](const HTTPRequest& request, const std::string&) {
            routed.push_back(request.path());
            if (std::find(c.newcomersAt.begin(), c.newcomersAt.end(), 0) != c.newcomersAt.end()) newcomer();
            return HTTPResponse::text(200, "OK", "served " + request.path());
        };
        serve(stream, "192.0.2.7", false, context);
        EXPECT_EQ(newcomers, c.newcomers);
        EXPECT_EQ(routed, c.routed);
        const std::string written = script->written();
        for (const std::string& piece : c.written) EXPECT_NE(written.find(piece), std::string::npos) << written;
        EXPECT_EQ(shares->openConnections(), 3);
        EXPECT_EQ(shares->openConnections("192.0.2.7"), 1);
    }
}

// A restart's drain: a request whose head comes after it began is turned away with 503 and Retry-After, nothing of
// it handled and without holding the drain; one under way finishes and its connection closes after the answer,
// unless its body is still arriving at the cut-off, which gets the same 503. Either way the drain sees no request
// under way once serve() returns.
TEST(ConnectionServing, ARestartLetsRequestsUnderWayFinishAndTurnsTheRestAwayWith503) {
    struct Case {
        std::string name;
        int beginAtRead;  // 0: before the connection is served
        std::chrono::seconds cutOffIn;
        bool served;
    };
    const std::vector<Case> cases = {
        {"head after the drain began", 0, std::chrono::seconds(60), false},
        {"body arriving, cut-off ahead", 2, std::chrono::seconds(60), true},
        {"body arriving at the cut-off", 2, std::chrono::seconds(0), false},
    };
    for (const auto& c : cases) {
        auto drain = std::make_shared<RequestDrain>();
        auto begin = [&] { drain->begin(std::chrono::steady_clock::now() + c.cutOffIn); };
        if (c.beginAtRead == 0) begin();
        auto script = scripted({"POST /ipp/print HTTP/1.1\r\nContent-Length: 6\r\n\r\nab", "cd", "ef",
                                get("/second")});
        // A request that came after the drain began does not hold it, not even while its 503 goes out and what its
        // client still sends is taken in: clients arriving all the time would keep the restart waiting.
        const auto notHeld = [&] { EXPECT_EQ(drain->underWay(), 0) << c.name; };
        auto stream = std::make_shared<HookedStream>(
            script, c.beginAtRead == 0 ? std::map<int, std::function<void()>>{{2, notHeld}}
                                       : std::map<int, std::function<void()>>{{c.beginAtRead, begin}});
        Router router;
        ServingContext context = router.context();
        context.drain = drain;
        serve(stream, "192.0.2.7", false, context);
        const std::string written = script->written();
        if (c.served) {
            ASSERT_EQ(router.seen.size(), 1u) << c.name;
            EXPECT_TRUE(written.starts_with("HTTP/1.1 200 OK\r\n")) << c.name << written;
            EXPECT_NE(written.find("Connection: close\r\n"), std::string::npos) << c.name << written;
        } else {
            EXPECT_TRUE(router.seen.empty()) << c.name;
            EXPECT_TRUE(written.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << c.name << written;
            EXPECT_NE(written.find("Retry-After: 10\r\n"), std::string::npos) << c.name << written;
        }
        EXPECT_EQ(count(written, "HTTP/1.1 "), 1u) << c.name << written;
        EXPECT_EQ(drain->underWay(), 0) << c.name;
        EXPECT_TRUE(drain->waitUntilIdle(std::chrono::steady_clock::now())) << c.name;
    }
}

// A stream whose writes block until it is closed, as over a connection whose client reads nothing: the answer
// stalls. Reads follow the script.
class UnreadStream final : public ByteStream {
public:
    explicit UnreadStream(std::shared_ptr<ScriptedStream> script) : script_(std::move(script)) {}
    Bytes read(size_t maxLength) override { return script_->read(maxLength); }
    void write(const Bytes&) override {
        std::unique_lock lock(mutex_);
        ++blocked_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return closed_; });
        throw std::runtime_error("send failed: Broken pipe");
    }
    void close() override {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }
    // Waits until a write is stuck.
    bool waitForStall() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return blocked_ > 0; });
    }
    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    std::shared_ptr<ScriptedStream> script_;
    std::mutex mutex_;  // guards the fields below
    std::condition_variable changed_;
    int blocked_ = 0;
    bool closed_ = false;
};

// An answer whose client reads nothing of it is stalled once the table's clock has moved kStalled past its last
// progress: a newcomer at a full service then ends it when the request only read (GET, Get-Printer-Attributes),
// and the requests pipelined behind it are dropped, never handled; an answer to a request that changed something
// (Print-Job) is never ended for room.
TEST(ConnectionServing, AnAnswerNobodyReadsGivesWayOnlyWhenItsRequestChangedNothing) {
    const auto ipp = [](uint16_t operation) {
        Bytes body{0x02, 0x00, static_cast<uint8_t>(operation >> 8), static_cast<uint8_t>(operation), 0, 0, 0, 1, 3};
        return "POST /ipp/print HTTP/1.1\r\nContent-Type: application/ipp\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + stringOf(body);
    };
    struct Case {
        std::string what;
        std::string request;
        bool givesWay;
    };
    const std::vector<Case> cases{
        {"GET", get("/icons/tarnix-512.png"), true},
        {"Get-Printer-Attributes", ipp(0x000B), true},
        {"Print-Job", ipp(0x0002), false},
        {"Cancel-Job", ipp(0x0008), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<int64_t> seconds{0};
        auto shares = std::make_shared<ConnectionShares>(32, 1, [&seconds] {
            return std::chrono::steady_clock::time_point{} + std::chrono::seconds(seconds.load());
        });
        auto stream = std::make_shared<UnreadStream>(scripted({c.request + get("/pipelined") + get("/too")}));
        std::vector<std::string> routed;
        Router router;
        ServingContext context = router.context();
        context.shares = shares;
        context.respond = [&](const HTTPRequest& request, const std::string&) {
            routed.push_back(request.path());
            return HTTPResponse(200, "OK", "image/png", Bytes(40000, 0x89));
        };
        std::thread connection([&] { serve(stream, "192.0.2.7", false, context); });
        ASSERT_TRUE(stream->waitForStall());
        // Stalled for a moment only: its client may still read.
        seconds += 1;
        EXPECT_FALSE(shares->admit("192.0.2.99", true, [] {}));
        seconds += ConnectionShares::kStalled.count();
        auto newcomer = shares->admit("192.0.2.99", true, [] {});
        EXPECT_EQ(newcomer != nullptr, c.givesWay);
        EXPECT_EQ(stream->closed(), c.givesWay);
        // A restart ends it whatever its request was.
        EXPECT_EQ(shares->endStalledAnswers(), c.givesWay ? 0 : 1);
        connection.join();
        EXPECT_EQ(routed.size(), 1u) << "a pipelined request was handled after a stalled answer";
    }
}

// A restart's drain answers a request arriving slower than a phone sends 503 with Retry-After as soon as its pace
// is known, head or body, nothing of it handled; an upload at a phone's speed goes on to its end and is served,
// also when it paused before the restart. The table's clock moves a second with every read.
TEST(ConnectionServing, ARestartCutsOffRequestsSlowerThanAPhoneAndLetsAPhonesUploadFinish) {
    struct Case {
        std::string what;
        std::vector<std::string> reads;
        bool served;
        // Seconds the client paused just before the restart.
        int pause = 0;
    };
    const std::string phonePiece(20000, 'p');
    const std::vector<Case> cases{
        {"a slow head",
         {"GET /slow HTTP/1.1\r\n", "Host: p\r\n", "A: 1\r\n", "B: 2\r\n", "C: 3\r\n", "D: 4\r\n", "\r\n"},
         false},
        {"a slow body", {"POST /ipp/print HTTP/1.1\r\nContent-Length: 500\r\n\r\n", std::string(100, 's'),
                         std::string(100, 's'), std::string(100, 's'), std::string(100, 's'), std::string(100, 's')},
         false},
        {"a phone's upload",
         {"POST /ipp/print HTTP/1.1\r\nContent-Length: 100000\r\n\r\n", phonePiece, phonePiece, phonePiece,
          phonePiece, phonePiece},
         true},
        {"a phone's upload that paused before the restart",
         {"POST /ipp/print HTTP/1.1\r\nContent-Length: 100000\r\n\r\n", phonePiece, phonePiece, phonePiece,
          phonePiece, phonePiece},
         true, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<int64_t> seconds{0};
        auto shares = std::make_shared<ConnectionShares>(32, 4, [&seconds] {
            return std::chrono::steady_clock::time_point{} + std::chrono::seconds(seconds.load());
        });
        auto drain = std::make_shared<RequestDrain>();
        auto script = std::make_shared<ScriptedStream>();
        for (const std::string& read : c.reads) script->addRead(read);
        std::map<int, std::function<void()>> hooks;
        for (int read = 1; read <= 10; ++read) {
            hooks[read] = [&, read] {
                seconds += 1;
                if (read != 2) return;
                // The restart's first steps.
                seconds += c.pause;
                drain->begin(std::chrono::steady_clock::now() + std::chrono::minutes(1));
                shares->judgePacesFromNow();
            };
        }
        auto stream = std::make_shared<HookedStream>(script, hooks);
        Router router;
        ServingContext context = router.context();
        context.shares = shares;
        context.drain = drain;
        serve(stream, "192.0.2.7", false, context);
        const std::string written = script->written();
        EXPECT_EQ(router.seen.size(), c.served ? 1u : 0u);
        if (c.served) {
            EXPECT_TRUE(written.starts_with("HTTP/1.1 200 OK\r\n")) << written;
        } else {
            EXPECT_TRUE(written.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << written;
            EXPECT_NE(written.find("Retry-After: 10\r\n"), std::string::npos) << written;
            // Answered while the request was still arriving: what came after the answer is only drained.
            const auto transcript = script->transcript();
            const auto answer = std::find_if(transcript.begin(), transcript.end(), [](const auto& event) {
                return event.kind == ScriptedStream::Event::Kind::write;
            });
            const auto later = std::find_if(answer, transcript.end(), [](const auto& event) {
                return event.kind == ScriptedStream::Event::Kind::read && !event.data.empty();
            });
            EXPECT_NE(later, transcript.end()) << "cut off only at its end";
        }
    }
}

// A client that keeps its connection open and sends nothing after a refusal: the drain's read waits until the
// stream is released.
class SilentClient final : public ByteStream {
public:
    Bytes read(size_t) override { return {}; }
    Bytes readWithin(size_t, std::chrono::milliseconds) override {
        std::unique_lock lock(mutex_);
        ++reading_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        return {};
    }
    void write(const Bytes&) override {}
    void close() override {}
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    int reading() {
        std::lock_guard lock(mutex_);
        return reading_;
    }

private:
    std::mutex mutex_;  // guards the fields below
    std::condition_variable changed_;
    int reading_ = 0;
    bool released_ = false;
};

// A flood of refused clients that send nothing more cannot keep a thread each for the drain's time: past
// kMaxDraining at once, a refusal closes without waiting, and the drains free their places as they end.
TEST(ConnectionServing, RefusalsDrainingAtOnceAreBounded) {
    constexpr int kMax = ServingContext::kMaxDraining;
    std::vector<std::shared_ptr<SilentClient>> clients;
    std::vector<std::thread> threads;
    for (int i = 0; i < kMax; ++i) {
        clients.push_back(std::make_shared<SilentClient>());
        threads.emplace_back([client = clients.back()] { answerAndFinish(*client, tooManyConnections()); });
    }
    const auto allReading = [&] {
        return std::all_of(clients.begin(), clients.end(), [](const auto& client) { return client->reading() == 1; });
    };
    for (int i = 0; i < 3000 && !allReading(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(allReading());  // not ASSERT: the threads are released and joined below whatever happens
    EXPECT_EQ(drainingNow(), kMax);

    SilentClient beyond;
    beyond.release();  // were it read, the read would end at once
    finishAndDrain(beyond);
    EXPECT_EQ(beyond.reading(), 0) << "a refusal past the bound waited for its client";

    for (auto& client : clients) client->release();
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(drainingNow(), 0);
    SilentClient after;
    std::thread again([&] { finishAndDrain(after); });
    for (int i = 0; i < 3000 && after.reading() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(after.reading(), 1) << "a drain's place comes back when it ends";
    after.release();
    again.join();
}

}  // namespace
}  // namespace tarnix
