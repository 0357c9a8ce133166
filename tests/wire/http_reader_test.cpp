#include "wire/http_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/service_stop.h"
#include "testkit/scripted_stream.h"
#include "testkit/thrown_error.h"

namespace tarnix {
namespace {

using test::ScriptedStream;

constexpr int64_t kLimit = 1024;

std::shared_ptr<ScriptedStream> streamOf(std::initializer_list<std::string_view> reads) {
    return std::make_shared<ScriptedStream>(reads);
}

std::optional<HTTPError> httpErrorOf(const std::function<void()>& call) {
    return test::thrownError<HTTPError>(call);
}

std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

TEST(HTTPRequestReaderTest, PipelinedRequestsInOneReadComeOutInOrder) {
    auto stream = streamOf({"POST /ipp/print HTTP/1.1\r\nContent-Length: 3\r\nHost: a\r\n\r\nabc"
                            "GET /second?q=1 HTTP/1.0\r\n\r\n"});
    HTTPRequestReader reader(stream, kLimit);

    auto first = reader.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->method, "POST");
    EXPECT_EQ(first->target, "/ipp/print");
    EXPECT_EQ(first->version, "HTTP/1.1");
    EXPECT_EQ(first->headers, (HTTPHeaders{{"content-length", "3"}, {"host", "a"}}));
    EXPECT_EQ(stringOf(first->body), "abc");
    EXPECT_FALSE(first->secure);
    const size_t readsAfterFirst = stream->readCount();

    auto second = reader.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->method, "GET");
    EXPECT_EQ(second->target, "/second?q=1");
    EXPECT_EQ(second->version, "HTTP/1.0");
    EXPECT_TRUE(second->body.empty());
    EXPECT_EQ(stream->readCount(), readsAfterFirst) << "the second request was already buffered";

    EXPECT_EQ(reader.next(), std::nullopt);
    for (size_t asked : stream->maxLengths()) EXPECT_EQ(asked, 65536u);
}

TEST(HTTPRequestReaderTest, RequestSplitIntoSingleBytesIsReadWhole) {
    const std::string text = "PUT /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
    auto stream = std::make_shared<ScriptedStream>();
    for (char c : text) stream->addRead(std::string(1, c));
    HTTPRequestReader reader(stream, kLimit);
    auto request = reader.next();
    ASSERT_TRUE(request);
    EXPECT_EQ(stringOf(request->body), "abc");
}

TEST(HTTPRequestReaderTest, RequestLineShapes) {
    struct Case {
        std::string line;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"GET / HTTP/1.1", true},
        {"GET  /   HTTP/1.1", true},
        {"  GET / HTTP/1.1  ", true},
        {"BREW /pot HTTP/9", true},
        {"GET\t/\tHTTP/1.1", false},
        {"GET / http/1.1", false},
        {"GET /", false},
        {"GET / HTTP/1.1 extra", false},
        {"GET / XHTTP/1.1", false},
    };
    for (const auto& c : cases) {
        auto stream = streamOf({c.line + "\r\n\r\n"});
        HTTPRequestReader reader(stream, kLimit);
        if (c.accepted) {
            EXPECT_NO_THROW(EXPECT_TRUE(reader.next())) << c.line;
        } else {
            auto error = httpErrorOf([&] { reader.next(); });
            ASSERT_TRUE(error) << c.line;
            EXPECT_EQ(*error, HTTPError::malformedRequestLine(c.line)) << c.line;
        }
    }
}

TEST(HTTPRequestReaderTest, LeadingEmptyLinesAreCappedAtSixteenLines) {
    // The request line must be among the first 16 lines: 15 empty lines may precede it, 16 may not.
    for (int empties : {0, 2, 15, 16, 17}) {
        auto stream = streamOf({repeat("\r\n", empties) + "GET / HTTP/1.1\r\n\r\n"});
        HTTPRequestReader reader(stream, kLimit);
        if (empties <= 15) {
            EXPECT_TRUE(reader.next()) << empties;
        } else {
            auto error = httpErrorOf([&] { reader.next(); });
            ASSERT_TRUE(error) << empties;
            EXPECT_EQ(*error, HTTPError::malformedRequestLine("")) << empties;
        }
    }
    // Lone line feeds count as lines as well; the stream ending after them is no error.
    auto stream = streamOf({repeat("\n", 16)});
    HTTPRequestReader reader(stream, kLimit);
    EXPECT_EQ(reader.next(), std::nullopt);
}

TEST(HTTPRequestReaderTest, HeaderLinesAreSplitTrimmedAndKeptInOrder) {
    auto stream = streamOf({"GET / HTTP/1.1\r\nUser-Agent:x\r\n X-A : b \r\n\tAccept:\t*/*\t\r\n"
                            "X-A: second\r\nEmpty:\r\nWith: a:b\n\r\n"});
    HTTPRequestReader reader(stream, kLimit);
    auto request = reader.next();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->headers, (HTTPHeaders{{"user-agent", "x"},
                                             {"x-a", "b"},
                                             {"accept", "*/*"},
                                             {"x-a", "second"},
                                             {"empty", ""},
                                             {"with", "a:b"}}));
    EXPECT_EQ(request->header("X-A"), "b");
}

TEST(HTTPRequestReaderTest, HeaderLineWithoutColonIsMalformed) {
    auto stream = streamOf({"GET / HTTP/1.1\r\nHost: a\r\n folded continuation\r\n\r\n"});
    HTTPRequestReader reader(stream, kLimit);
    EXPECT_EQ(httpErrorOf([&] { reader.next(); }), HTTPError::malformedHeader(" folded continuation"));
}

TEST(HTTPRequestReaderTest, HeaderSizeLimits) {
    const std::string head = "GET / HTTP/1.1\r\n";
    // "X: " plus filler makes a header line of exactly the given number of bytes.
    auto headerLine = [](size_t bytes) { return "X: " + std::string(bytes - 3, 'v'); };

    {
        auto stream = streamOf({head + headerLine(65536) + "\r\n\r\n"});
        HTTPRequestReader reader(stream, kLimit);
        auto request = reader.next();
        ASSERT_TRUE(request);
        EXPECT_EQ(request->header("x")->size(), 65533u);
    }
    {
        // Split so that the line and its carriage return arrive before the line feed.
        auto stream = streamOf({head + headerLine(65536) + "\r", "\n\r\n"});
        HTTPRequestReader reader(stream, kLimit);
        EXPECT_TRUE(reader.next());
    }
    {
        auto stream = streamOf({head + headerLine(65537) + "\r\n\r\n"});
        HTTPRequestReader reader(stream, kLimit);
        EXPECT_EQ(httpErrorOf([&] { reader.next(); }), HTTPError::headersTooLarge());
    }
    {
        // Many short lines that add up to more than the block limit.
        std::string lines;
        for (int i = 0; i < 3; ++i) lines += headerLine(30000) + "\r\n";
        auto stream = streamOf({head + lines + "\r\n"});
        HTTPRequestReader reader(stream, kLimit);
        EXPECT_EQ(httpErrorOf([&] { reader.next(); }), HTTPError::headersTooLarge());
    }
    {
        // A peer that never sends a line feed is stopped once the limit is passed, not when it stops sending.
        auto stream = std::make_shared<ScriptedStream>();
        stream->addRead(std::string(65537, 'G'));
        for (int i = 0; i < 100; ++i) stream->addRead(std::string(65536, 'G'));
        HTTPRequestReader reader(stream, kLimit);
        EXPECT_EQ(httpErrorOf([&] { reader.next(); }), HTTPError::headersTooLarge());
        EXPECT_LE(stream->readCount(), 3u);
    }
}

TEST(HTTPRequestReaderTest, ALineOverTheLimitFailsHoweverItsBytesArrive) {
    // Each read stays below the limit; only the whole line passes it. Before the whole line counted, each of
    // these was read.
    const std::string longTarget = "/" + std::string(100 * 1024, 'a');
    const std::string longValue = "X: " + std::string(100 * 1024, 'v');
    const std::string chunkSize = std::string(100 * 1024, '0') + "1";
    struct Case {
        std::string first;
        std::string second;
    };
    const std::vector<Case> cases = {
        {"GET " + longTarget.substr(0, 60000), longTarget.substr(60000) + " HTTP/1.1\r\n\r\n"},
        {"GET / HTTP/1.1\r\n" + longValue.substr(0, 60000), longValue.substr(60000) + "\r\n\r\n"},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkSize.substr(0, 60000),
         chunkSize.substr(60000) + "\r\nx\r\n0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        auto stream = streamOf({c.first, c.second});
        HTTPRequestReader reader(stream, kLimit);
        EXPECT_EQ(httpErrorOf([&] { reader.next(); }), HTTPError::headersTooLarge()) << c.first.substr(0, 40);
    }
    // The same split of a line at the limit still passes.
    const std::string target = "/" + std::string(65536 - 14, 'a');
    const std::string line = "GET " + target + " HTTP/1.1";
    ASSERT_EQ(line.size(), 65536u);
    auto stream = streamOf({line.substr(0, 60000), line.substr(60000) + "\r\n\r\n"});
    HTTPRequestReader reader(stream, kLimit);
    auto request = reader.next();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->target, target);
}

TEST(HTTPRequestReaderTest, ARequestHeadTrickledInPastItsTimeEndsTheConnection) {
    // One byte a second: each read is far inside any receive time-out, but the head as a whole is not.
    using std::chrono::seconds;
    const std::string head = "POST /ipp/print HTTP/1.1\r\nHost: printer\r\nContent-Length: 4\r\n"
                             "User-Agent: a slow client sending one byte at a time\r\n\r\n";
    ASSERT_GT(head.size(), 60u);
    const auto start = std::chrono::steady_clock::now();

    struct Case {
        std::string before;   // arrives at once
        std::string trickled; // one byte per read, each read a second later
        std::string after;    // arrives at once, a second after the last trickled byte
        bool complete;        // whether a request comes out
    };
    const std::vector<Case> cases = {
        {"", head + "body", "", false},
        // The head takes 58 seconds; the body trickles on past 60: the body is not bound by the head's time.
        {"", head.substr(0, 58), head.substr(58) + "b", true},
        {head, "", "body", true},
    };
    for (const auto& c : cases) {
        auto stream = std::make_shared<ScriptedStream>();
        if (!c.before.empty()) stream->addRead(c.before);
        for (char byte : c.trickled) stream->addRead(std::string(1, byte));
        if (!c.after.empty()) stream->addRead(c.after);
        for (char byte : std::string("ody")) stream->addRead(std::string(1, byte));
        // The clock moves one second with every read.
        HTTPRequestReader reader(stream, kLimit, [&] { return start + seconds(stream->readCount()); });
        if (c.complete) {
            auto request = reader.next();
            ASSERT_TRUE(request);
            EXPECT_EQ(request->body.size(), 4u);
        } else {
            EXPECT_EQ(httpErrorOf([&] { reader.next(); }), HTTPError::connectionClosed());
            EXPECT_LE(stream->readCount(), 61u);
        }
    }

    // A kept-alive connection that sends nothing but empty lines, slowly, ends as if the peer had closed it
    // once the time is up (before, the seventeenth empty line was a malformed request).
    auto idle = std::make_shared<ScriptedStream>();
    for (int i = 0; i < 100; ++i) idle->addRead("\r\n");
    HTTPRequestReader idleReader(idle, kLimit, [&] { return start + seconds(10 * idle->readCount()); });
    EXPECT_EQ(idleReader.next(), std::nullopt);
    EXPECT_EQ(idle->readCount(), 6u);
}

TEST(HTTPRequestReaderTest, ABodyBelowItsPaceAfterTheGraceEndsTheRequest) {
    // One read a second; the pace asks 500 bytes a second over every 20 s once the first 20 s are over.
    using std::chrono::seconds;
    const auto start = std::chrono::steady_clock::now();
    struct Case {
        std::string name;
        std::string framing;  // the header that frames the body
        std::vector<std::string> reads;
        bool complete;
    };
    const std::string chunk(600, 'x');
    std::vector<std::string> steady(50, chunk);                  // 600 bytes a second: 30000 in 50 s
    std::vector<std::string> trickle(200, "x");                  // a byte a second
    std::vector<std::string> early(19, "x");                     // done within the grace
    std::vector<std::string> stalls(steady.begin(), steady.begin() + 25);
    stalls.resize(60, "x");                                      // fast, then a byte a second
    std::vector<std::string> chunkedTrickle{"c8\r\n"};
    chunkedTrickle.resize(201, "x");
    const std::vector<Case> cases = {
        {"steady", "Content-Length: 30000", steady, true},
        {"trickle", "Content-Length: 200", trickle, false},
        {"within the grace", "Content-Length: 19", early, true},
        {"fast then stalling", "Content-Length: 15035", stalls, false},
        {"chunked trickle", "Transfer-Encoding: chunked", chunkedTrickle, false},
    };
    for (const auto& c : cases) {
        auto stream = std::make_shared<ScriptedStream>();
        stream->addRead("POST /ipp/print HTTP/1.1\r\n" + c.framing + "\r\n\r\n");
        for (const auto& read : c.reads) stream->addRead(read);
        stream->addRead("0\r\n\r\n");
        HTTPRequestReader reader(stream, 1 << 20, [&] { return start + seconds(stream->readCount()); });
        if (c.complete) {
            EXPECT_TRUE(reader.next()) << c.name;
        } else {
            EXPECT_EQ(httpErrorOf([&] { reader.next(); }), HTTPError::bodyTooSlow(500)) << c.name;
            // Found out at the end of the first window it failed, not at the end of the body.
            EXPECT_LE(stream->readCount(), 62u) << c.name;
        }
    }
    // The figures are the caller's: a pace of 10 bytes a second over 2 s windows after 1 s lets the trickle fail
    // within a few reads.
    auto stream = std::make_shared<ScriptedStream>();
    stream->addRead("POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n");
    for (int i = 0; i < 100; ++i) stream->addRead("x");
    HTTPRequestReader reader(stream, 1 << 20, [&] { return start + seconds(stream->readCount()); },
                             {.grace = seconds(1), .window = seconds(2), .bytesPerSecond = 10});
    EXPECT_EQ(httpErrorOf([&] { reader.next(); }), HTTPError::bodyTooSlow(10));
    EXPECT_LE(stream->readCount(), 5u);
}

// A bounded wait that passes without data (as every stream's does while a client pauses) is never the end of the
// stream: the head's deadline and the body's pace judge the pause, and only the stream's own end closes it.
TEST(HTTPRequestReaderTest, AWaitThatPassesIsNeverTakenForTheEndOfTheStream) {
    using std::chrono::seconds;
    const auto start = std::chrono::steady_clock::now();
    struct Case {
        std::string name;
        std::vector<std::string> steps;  // "" is a wait that passed, "<end>" the end of the stream
        std::optional<HTTPError> error;  // absent: the request comes out whole
    };
    const std::string head = "POST /ipp/print HTTP/1.1\r\nContent-Length: 36000\r\n\r\n";
    std::vector<std::string> paced{head};
    for (int i = 0; i < 30; ++i) {
        paced.push_back(std::string(1200, 'x'));
        paced.push_back("");  // 600 bytes a second, in bursts two seconds apart: above the pace of 500
    }
    std::vector<std::string> waitsInTheHead{"POST /ipp/print HTTP/1.1\r\n", "", "", "Content-Length: 2\r\n", "",
                                            "\r\nab"};
    std::vector<std::string> slow{head, "x"};
    slow.resize(80, "");  // a byte, then nothing for a whole window
    std::vector<std::string> ended{head, std::string(1000, 'x'), "", "<end>"};
    const std::vector<Case> cases = {
        {"paced in bursts", paced, std::nullopt},
        {"pauses in the head", waitsInTheHead, std::nullopt},
        {"below the pace", slow, HTTPError::bodyTooSlow(500)},
        {"ended mid-body", ended, HTTPError::connectionClosed()},
    };
    for (const auto& c : cases) {
        auto stream = std::make_shared<ScriptedStream>();
        for (const auto& step : c.steps) {
            if (step.empty()) {
                stream->addWait();
            } else if (step == "<end>") {
                stream->addEnd();
            } else {
                stream->addRead(step);
            }
        }
        // The clock moves one second with every read and every wait.
        HTTPRequestReader reader(stream, 1 << 20, [&] { return start + seconds(stream->readCount()); });
        if (!c.error) {
            const auto request = reader.next();
            ASSERT_TRUE(request) << c.name;
            EXPECT_EQ(request->body.size(), c.name == "paced in bursts" ? 36000u : 2u) << c.name;
        } else {
            EXPECT_EQ(httpErrorOf([&] { reader.next(); }), c.error) << c.name;
        }
    }
}

// A request being read gives up with ServiceStopping once the stop condition holds, its body or its head once a
// byte of it came, and not before; a wait for a request that has not begun is not its to end.
TEST(HTTPRequestReaderTest, ARequestUnderAStopConditionEndsWhenItHolds) {
    struct Case {
        std::string name;
        std::vector<std::string> steps;  // "" is a wait that passed
        bool stopping;
        bool stops;
    };
    const std::vector<Case> cases{
        {"body, stopping", {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\na", "", "b", "c"}, true, true},
        {"body, never stopping", {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\na", "", "b", "c"}, false, false},
        {"head begun, stopping", {"POST / HTTP/1.1\r\n", "", "Content-Length: 0\r\n\r\n"}, true, true},
        {"head not begun", {"", "", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto stream = std::make_shared<ScriptedStream>();
        for (const std::string& step : c.steps) {
            if (step.empty()) {
                stream->addWait();
            } else {
                stream->addRead(step);
            }
        }
        HTTPRequestReader reader(stream, kLimit);
        reader.stopRequestsWhen([&] { return c.stopping && stream->readCount() >= 2; });
        const auto read = [&] { return reader.next(); };
        if (c.stops) {
            EXPECT_TRUE(test::thrownError<ServiceStopping>(read));
        } else {
            const std::optional<HTTPRequest> request = read();
            ASSERT_TRUE(request);
            EXPECT_EQ(stringOf(request->body), c.steps.size() == 4 ? "abc" : "");
        }
    }
}

// A wait for the next request gives up once its stop condition holds, as if the stream had ended, but only while
// nothing of that request has arrived: a request begun before then is read to its end, and the request after it
// is not waited for.
TEST(HTTPRequestReaderTest, AWaitForTheNextRequestEndsUnderItsStopConditionUnlessTheRequestHasBegun) {
    struct Case {
        std::string name;
        std::vector<std::string> steps;  // "" is a wait that passed
        std::vector<std::string> paths;  // the requests that come out before the reader gives up
    };
    const std::vector<Case> cases = {
        {"nothing sent", {"", "", "", "GET /late HTTP/1.1\r\n\r\n"}, {}},
        {"head begun", {"GET /begun HTTP/1.1\r\n", "", "", "\r\n", "", "", "GET /late HTTP/1.1\r\n\r\n"},
         {"/begun"}},
        {"waits between lines", {"GET /split HTTP/1.1\r\nHost: x\r\n", "", "", "", "\r\n"}, {"/split"}},
    };
    for (const auto& c : cases) {
        auto stream = std::make_shared<ScriptedStream>();
        for (const auto& step : c.steps) {
            if (step.empty()) {
                stream->addWait();
            } else {
                stream->addRead(step);
            }
        }
        HTTPRequestReader reader(stream, kLimit);
        // Holds from the second wait on.
        reader.stopWaitingWhen([&] { return stream->readCount() >= 2; });
        std::vector<std::string> paths;
        while (auto request = reader.next()) paths.push_back(request->path());
        EXPECT_EQ(paths, c.paths) << c.name;
    }
}

TEST(HTTPRequestReaderTest, AHeadComesWithoutItsBodyAndWithoutContinueUntilTheBodyIsAskedFor) {
    struct Case {
        std::string framing;
        std::optional<int64_t> length;
        bool pending;
    };
    const std::vector<Case> cases = {
        {"Content-Length: 5\r\n", 5, true},
        {"Content-Length: 0\r\n", 0, false},
        {"", 0, false},
        {"Transfer-Encoding: chunked\r\n", std::nullopt, true},
    };
    for (const auto& c : cases) {
        const std::string body = c.framing.starts_with("Transfer") ? "5\r\nhello\r\n0\r\n\r\n"
                                                                   : std::string(c.length ? *c.length : 0, 'h');
        auto stream = std::make_shared<ScriptedStream>();
        stream->addRead("POST / HTTP/1.1\r\nExpect: 100-continue\r\n" + c.framing + "\r\n");
        if (!body.empty()) stream->addRead(body);
        stream->addRead("GET /next HTTP/1.1\r\n\r\n");
        HTTPRequestReader reader(stream, kLimit);
        auto head = reader.nextHead();
        ASSERT_TRUE(head) << c.framing;
        EXPECT_TRUE(head->body.empty());
        EXPECT_EQ(reader.pendingBodyLength(), c.length) << c.framing;
        EXPECT_EQ(reader.bodyPending(), c.pending) << c.framing;
        EXPECT_EQ(stream->written(), "") << "nothing is asked of the client before its head is judged";
        EXPECT_EQ(stream->readCount(), 1u);
        reader.readBody(*head);
        EXPECT_FALSE(reader.bodyPending());
        EXPECT_EQ(head->body.size(), c.pending ? 5u : 0u) << c.framing;
        EXPECT_EQ(stream->written(), "HTTP/1.1 100 Continue\r\n\r\n");
        EXPECT_EQ(reader.next()->target, "/next");
    }
}

TEST(HTTPRequestReaderTest, ContentLengthForms) {
    struct Case {
        std::string value;
        std::optional<std::string> body;  // absent: malformedHeader
    };
    const std::vector<Case> cases = {
        {"+5", "01234"}, {"007", "0123456"}, {"0", ""},         {"-0", ""},          {"5 ", "01234"},
        {"0x10", {}},    {"-1", {}},         {"", {}},          {"1 2", {}},         {"99999999999999999999", {}},
        {"abc", {}},     {"+", {}},          {"\xD9\xA3", {}},
    };
    for (const auto& c : cases) {
        auto stream = streamOf({"POST / HTTP/1.1\r\nContent-Length: " + c.value + "\r\n\r\n0123456789"});
        HTTPRequestReader reader(stream, kLimit);
        if (c.body) {
            auto request = reader.next();
            ASSERT_TRUE(request) << c.value;
            EXPECT_EQ(stringOf(request->body), *c.body) << c.value;
        } else {
            // The value reaches the error trimmed, as it was stored.
            const std::string stored(c.value.substr(0, c.value.find_last_not_of(' ') + 1));
            EXPECT_EQ(httpErrorOf([&] { reader.next(); }), HTTPError::malformedHeader("content-length: " + stored))
                << c.value;
        }
    }
}

// The head of a request whose framing is refused is still given, so that its sender can be judged first; the
// refusal comes from readBody(), before anything of the body is asked for or read.
TEST(HTTPRequestReaderTest, ARefusedFramingIsReportedByReadBodyAfterTheHead) {
    for (const std::string framing : {"Content-Length: 1025", "Content-Length: 12x"}) {
        auto stream = streamOf({"POST /p HTTP/1.1\r\nExpect: 100-continue\r\n" + framing + "\r\n\r\n"});
        stream->addError(std::make_exception_ptr(std::runtime_error("body must not be read")));
        HTTPRequestReader reader(stream, kLimit);
        auto head = reader.nextHead();
        ASSERT_TRUE(head) << framing;
        EXPECT_EQ(head->target, "/p");
        EXPECT_TRUE(reader.bodyPending()) << "an unread body: the connection cannot go on";
        EXPECT_EQ(reader.pendingBodyLength(), std::nullopt) << framing;
        const HTTPError expected = framing.ends_with("x") ? HTTPError::malformedHeader("content-length: 12x")
                                                          : HTTPError::bodyTooLarge(kLimit);
        EXPECT_EQ(httpErrorOf([&] { reader.readBody(*head); }), expected) << framing;
        EXPECT_EQ(stream->written(), "") << "no 100 Continue for a body that is refused";
        EXPECT_EQ(stream->readCount(), 1u);
    }
}

TEST(HTTPRequestReaderTest, ContentLengthAboveTheLimitFailsBeforeReadingTheBody) {
    auto stream = streamOf({"POST / HTTP/1.1\r\nContent-Length: 1025\r\n\r\n"});
    stream->addError(std::make_exception_ptr(std::runtime_error("body must not be read")));
    HTTPRequestReader reader(stream, kLimit);
    EXPECT_EQ(httpErrorOf([&] { reader.next(); }), HTTPError::bodyTooLarge(kLimit));

    auto exact = streamOf({"POST / HTTP/1.1\r\nContent-Length: 1024\r\n\r\n", std::string(1024, 'b')});
    HTTPRequestReader exactReader(exact, kLimit);
    EXPECT_EQ(exactReader.next()->body.size(), 1024u);
}

TEST(HTTPRequestReaderTest, GetWithContentLengthHasItsBodyRead) {
    auto stream = streamOf({"GET / HTTP/1.1\r\nContent-Length: 2\r\n\r\nhiGET /next HTTP/1.1\r\n\r\n"});
    HTTPRequestReader reader(stream, kLimit);
    EXPECT_EQ(stringOf(reader.next()->body), "hi");
    EXPECT_EQ(reader.next()->target, "/next");
}

// A body longer than the first read is read into its own buffer with reads that never ask for more than the
// body still lacks, so a request pipelined right behind it stays in the stream and is read whole afterwards.
TEST(HTTPRequestReaderTest, ALargeBodyIsReadWithoutTakingTheNextRequestsBytes) {
    const std::string body = repeat("0123456789", 10'000);
    auto stream = std::make_shared<ScriptedStream>();
    stream->addRead("POST /ipp/print HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + body.substr(0, 1000));
    stream->addRead(body.substr(1000) + "GET /next HTTP/1.1\r\n\r\n");
    HTTPRequestReader reader(stream, 200'000);

    auto first = reader.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(stringOf(first->body), body);
    EXPECT_EQ(stream->maxLengths(), (std::vector<size_t>{65536, 65536, 99000 - 65536}));
    auto second = reader.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->target, "/next");
}

TEST(HTTPRequestReaderTest, ExpectContinueIsAnsweredBeforeTheBodyIsRead) {
    auto stream = streamOf({"POST / HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 10\r\n\r\n", "0123456789"});
    HTTPRequestReader reader(stream, kLimit);
    auto request = reader.next();
    ASSERT_TRUE(request);
    EXPECT_EQ(stringOf(request->body), "0123456789");

    const auto transcript = stream->transcript();
    ASSERT_EQ(transcript.size(), 3u);
    EXPECT_EQ(transcript[0].kind, ScriptedStream::Event::Kind::read);
    EXPECT_EQ(transcript[1].kind, ScriptedStream::Event::Kind::write);
    EXPECT_EQ(stringOf(transcript[1].data), "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(transcript[2].kind, ScriptedStream::Event::Kind::read);
    EXPECT_EQ(stringOf(transcript[2].data), "0123456789");
}

TEST(HTTPRequestReaderTest, ExpectContinueForChunkedBodyIsAnswered) {
    auto stream = streamOf({"POST / HTTP/1.1\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n",
                            "2\r\nok\r\n0\r\n\r\n"});
    HTTPRequestReader reader(stream, kLimit);
    EXPECT_EQ(stringOf(reader.next()->body), "ok");
    EXPECT_EQ(stream->written(), "HTTP/1.1 100 Continue\r\n\r\n");
}

TEST(HTTPRequestReaderTest, ExpectContinueIsNotSentForABodyThatWillBeRefused) {
    // Telling the client to go on would make it upload a body we refuse, and then see a reset instead of 413.
    auto tooLarge = streamOf({"POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1025\r\n\r\n"});
    HTTPRequestReader reader(tooLarge, kLimit);
    EXPECT_EQ(httpErrorOf([&] { reader.next(); }), HTTPError::bodyTooLarge(kLimit));
    EXPECT_EQ(tooLarge->written(), "");

    auto malformed = streamOf({"POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: ten\r\n\r\n"});
    HTTPRequestReader malformedReader(malformed, kLimit);
    EXPECT_EQ(httpErrorOf([&] { malformedReader.next(); }), HTTPError::malformedHeader("content-length: ten"));
    EXPECT_EQ(malformed->written(), "");
}

TEST(HTTPRequestReaderTest, FailedContinueWriteFailsTheRequest) {
    auto stream = streamOf({"POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\nx"});
    stream->failWrites(std::make_exception_ptr(std::runtime_error("peer gone")));
    HTTPRequestReader reader(stream, kLimit);
    EXPECT_THROW(reader.next(), std::runtime_error);
}

TEST(HTTPRequestReaderTest, ChunkedBodies) {
    struct Case {
        std::string name;
        std::string chunks;
        std::optional<std::string> body;  // absent: malformedChunk
    };
    const std::vector<Case> cases = {
        {"extension ignored", "4;name=x\r\nWiki\r\n0\r\n\r\n", "Wiki"},
        {"several chunks, upper-case hex", "3\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n", "abc0123456789"},
        {"sign and blanks", "+2 \t\r\nhi\r\n-0\r\n\r\n", "hi"},
        {"leading semicolon", ";2\r\nhi\r\n0\r\n\r\n", "hi"},
        {"trailers discarded", "1\r\nx\r\n0\r\nX-Trailer: 1\r\nOther: 2\r\n\r\n", "x"},
        {"lone line feeds", "1\nx\n0\n\n", "x"},
        {"not hexadecimal", "G\r\n", std::nullopt},
        {"negative", "-1\r\nx\r\n", std::nullopt},
        {"empty size line", "\r\n", std::nullopt},
        {"semicolon alone", ";\r\n", std::nullopt},
        {"overflowing size", "10000000000000000\r\n", std::nullopt},
        {"data not followed by empty line", "1\r\nxx\r\n0\r\n\r\n", std::nullopt},
        {"data followed by text", "4\r\nWiki\r\nx\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        auto stream = streamOf({"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n" + c.chunks});
        HTTPRequestReader reader(stream, kLimit);
        if (c.body) {
            auto request = reader.next();
            ASSERT_TRUE(request) << c.name;
            EXPECT_EQ(stringOf(request->body), *c.body) << c.name;
            EXPECT_EQ(reader.next(), std::nullopt) << c.name << ": the trailer was consumed whole";
        } else {
            EXPECT_EQ(httpErrorOf([&] { reader.next(); }), HTTPError::malformedChunk()) << c.name;
        }
    }
}

TEST(HTTPRequestReaderTest, ChunkedBodyLimitIsExact) {
    auto body = [](int64_t firstChunk, int64_t secondChunk) {
        char sizes[64];
        std::snprintf(sizes, sizeof sizes, "%llx", static_cast<unsigned long long>(firstChunk));
        std::string text = std::string(sizes) + "\r\n" + std::string(firstChunk, 'a') + "\r\n";
        std::snprintf(sizes, sizeof sizes, "%llx", static_cast<unsigned long long>(secondChunk));
        text += std::string(sizes) + "\r\n" + std::string(secondChunk, 'b') + "\r\n0\r\n\r\n";
        return "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + text;
    };
    {
        auto stream = streamOf({body(1000, kLimit - 1000)});
        HTTPRequestReader reader(stream, kLimit);
        EXPECT_EQ(reader.next()->body.size(), static_cast<size_t>(kLimit));
    }
    {
        auto stream = streamOf({body(1000, kLimit - 999)});
        HTTPRequestReader reader(stream, kLimit);
        EXPECT_EQ(httpErrorOf([&] { reader.next(); }), HTTPError::bodyTooLarge(kLimit));
    }
    {
        // A huge announced chunk fails on its size line, before any of its data is awaited.
        auto stream = streamOf({"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n7fffffffffffffff\r\n"});
        HTTPRequestReader reader(stream, kLimit);
        EXPECT_EQ(httpErrorOf([&] { reader.next(); }), HTTPError::bodyTooLarge(kLimit));
    }
}

TEST(HTTPRequestReaderTest, ChunkedTrailerIsLimited) {
    std::string trailer;
    for (int i = 0; i < 3; ++i) trailer += "T: " + std::string(30000, 't') + "\r\n";
    auto stream = streamOf({"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" + trailer + "\r\n"});
    HTTPRequestReader reader(stream, kLimit);
    EXPECT_EQ(httpErrorOf([&] { reader.next(); }), HTTPError::headersTooLarge());
}

TEST(HTTPRequestReaderTest, EndOfStreamInsideAMessageIsConnectionClosed) {
    const std::vector<std::string> truncated = {
        "GET / HTTP/1.1",                                                  // inside the request line
        "GET / HTTP/1.1\r\nHost: a\r\n",                                   // inside the header block
        "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n01234",              // inside a body
        "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",    // inside a chunk
        "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: 1",  // inside the trailer
    };
    for (const auto& text : truncated) {
        // The end may be the peer's close or an expired receive time-out: both read as empty.
        auto stream = streamOf({text});
        stream->addEnd().addRead("never read");
        HTTPRequestReader reader(stream, kLimit);
        EXPECT_EQ(httpErrorOf([&] { reader.next(); }), HTTPError::connectionClosed()) << text;
    }
    auto idle = streamOf({});
    HTTPRequestReader reader(idle, kLimit);
    EXPECT_EQ(reader.next(), std::nullopt);
}

TEST(HTTPRequestReaderTest, StreamErrorsPassThrough) {
    auto stream = streamOf({"GET / HTTP/1.1\r\n"});
    stream->addError(std::make_exception_ptr(std::runtime_error("recv failed: Connection reset by peer")));
    HTTPRequestReader reader(stream, kLimit);
    try {
        reader.next();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "recv failed: Connection reset by peer");
    }
}

TEST(HTTPRequestReaderTest, InvalidUTF8InLinesIsReplaced) {
    auto stream = streamOf({"GET /caf\xE9/\xF0\x9F\x96\xA8 HTTP/1.1\r\nX-Name: \xC3(\r\n\r\n"});
    HTTPRequestReader reader(stream, kLimit);
    auto request = reader.next();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->target, "/caf\xEF\xBF\xBD/\xF0\x9F\x96\xA8");
    EXPECT_EQ(request->header("x-name"), "\xEF\xBF\xBD(");

    auto bad = streamOf({"GET\xFF/ HTTP/1.1\r\n\r\n"});
    HTTPRequestReader badReader(bad, kLimit);
    EXPECT_EQ(httpErrorOf([&] { badReader.next(); }), HTTPError::malformedRequestLine("GET\xEF\xBF\xBD/ HTTP/1.1"));
}

TEST(HTTPResponseReaderTest, InterimContinueIsSkippedAndBodyRunsUntilClose) {
    auto stream = streamOf({"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\n\r\nab",
                            "cd", "ef"});
    HTTPRequestReader reader(stream, kLimit);
    auto response = reader.nextResponse();
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers, (HTTPHeaders{{"content-type", "application/ipp"}}));
    EXPECT_EQ(stringOf(response.body), "abcdef");
}

TEST(HTTPResponseReaderTest, FramedBodiesLeaveTheRestInTheBuffer) {
    auto stream = streamOf({"\r\nHTTP/1.0 404 Not  Found Here\r\nContent-Length: 3\r\n\r\nabcHTTP/1.1 103 Early\r\n"
                            "Transfer-Encoding: chunked\r\n\r\n2\r\nxy\r\n0\r\n\r\n"});
    HTTPRequestReader reader(stream, kLimit);
    auto first = reader.nextResponse();
    EXPECT_EQ(first.status, 404);
    EXPECT_EQ(stringOf(first.body), "abc");
    auto second = reader.nextResponse();
    EXPECT_EQ(second.status, 103) << "1xx codes other than 100 are final";
    EXPECT_EQ(stringOf(second.body), "xy");
}

TEST(HTTPResponseReaderTest, StatusLineShapes) {
    const std::vector<std::pair<std::string, std::optional<int>>> cases = {
        {"HTTP/1.1 200", 200},        {"HTTP/1.1   204   No Content", 204}, {"HTTP/2 +201 Created", 201},
        {"HTTP/1.1 abc", std::nullopt}, {"HTTP/1.1", std::nullopt},         {"http/1.1 200 OK", std::nullopt},
        {"HTTP/1.1 2x0 OK", std::nullopt}, {"HTTP/1.1 99999999999 OK", std::nullopt},
    };
    for (const auto& [line, status] : cases) {
        auto stream = streamOf({line + "\r\nContent-Length: 0\r\n\r\n"});
        HTTPRequestReader reader(stream, kLimit);
        if (status) {
            EXPECT_EQ(reader.nextResponse().status, *status) << line;
        } else {
            EXPECT_EQ(httpErrorOf([&] { reader.nextResponse(); }), HTTPError::malformedRequestLine(line)) << line;
        }
    }
}

TEST(HTTPResponseReaderTest, EmptyLinesBeforeTheStatusLineAreCapped) {
    // A peer sending CR LF forever must not hold the client's thread.
    auto endless = std::make_shared<ScriptedStream>();
    for (int i = 0; i < 1000; ++i) endless->addRead("\r\n");
    HTTPRequestReader reader(endless, kLimit);
    EXPECT_EQ(httpErrorOf([&] { reader.nextResponse(); }), HTTPError::malformedRequestLine(""));
    EXPECT_LE(endless->readCount(), 17u);

    auto fifteen = streamOf({repeat("\r\n", 15) + "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
    HTTPRequestReader fifteenReader(fifteen, kLimit);
    EXPECT_EQ(fifteenReader.nextResponse().status, 200);
}

TEST(HTTPResponseReaderTest, EndsAndLimits) {
    {
        auto stream = streamOf({});
        HTTPRequestReader reader(stream, kLimit);
        EXPECT_EQ(httpErrorOf([&] { reader.nextResponse(); }), HTTPError::connectionClosed());
    }
    {
        auto stream = streamOf({"HTTP/1.1 200 OK\r\n\r\n" + std::string(1000, 'a'), std::string(24, 'b')});
        HTTPRequestReader reader(stream, kLimit);
        EXPECT_EQ(reader.nextResponse().body.size(), 1024u);
    }
    {
        auto stream = streamOf({"HTTP/1.1 200 OK\r\n\r\n" + std::string(1000, 'a'), std::string(25, 'b')});
        HTTPRequestReader reader(stream, kLimit);
        EXPECT_EQ(httpErrorOf([&] { reader.nextResponse(); }), HTTPError::bodyTooLarge(kLimit));
    }
    {
        auto stream = streamOf({"HTTP/1.1 200 OK\r\nContent-Length: 1025\r\n\r\n"});
        HTTPRequestReader reader(stream, kLimit);
        EXPECT_EQ(httpErrorOf([&] { reader.nextResponse(); }), HTTPError::bodyTooLarge(kLimit));
    }
}

}  // namespace
}  // namespace tarnix
