/*
 * Checks the HTTP message types without a connection. Requests are filled in by hand and asked for
 * headers, path and keep-alive; responses are built, then compared byte for byte with their
 * serialized form or field by field. The last test covers the errors' text, data and equality.
 * Each test builds its own values, so their order does not matter.
 */
#include "wire/http_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/ipp_codec.h"
#include "wire/ipp_message.h"

namespace tarnix {
namespace {

// Fills the fields directly, with no parsing, so header names stay exactly as passed. Callers give
// them in lower case, and the lookups under test have to find them from there.
HTTPRequest requestWith(std::string version, HTTPHeaders headers, std::string target = "/") {
    HTTPRequest r;
    r.method = "GET";
    r.target = std::move(target);
    r.version = std::move(version);
    r.headers = std::move(headers);
    return r;
}

TEST(HTTPRequestTest, HeaderLookupIgnoresCaseOfTheQuestionAndReturnsTheFirst) {
    const auto r = requestWith("HTTP/1.1", {{"content-type", "application/ipp"},
                                            {"expect", "100-continue"},
                                            {"expect", "other"}});
    EXPECT_EQ(r.header("Content-Type"), "application/ipp");
    EXPECT_EQ(r.header("CONTENT-TYPE"), "application/ipp");
    EXPECT_EQ(r.header("Expect"), "100-continue");
    // An absent header gives nullopt, not an empty string, so callers can tell it from a header
    // sent without a value.
    EXPECT_EQ(r.header("host"), std::nullopt);
}

TEST(HTTPRequestTest, PathDropsTheQueryWithoutDecoding) {
    // The path is the first non-empty piece between question marks: "/a?b?c" gives "/a", but "?x"
    // gives "x" because the piece before the mark is empty. "?" has no such piece and gives "".
    // Percent escapes stay as they are.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/ipp/print?x=1", "/ipp/print"}, {"/a?b?c", "/a"},  {"?x", "x"},          {"", ""},
        {"?", ""},                        {"/p%20q", "/p%20q"}, {"/plain", "/plain"},
    };
    for (const auto& [target, path] : cases) {
        EXPECT_EQ(requestWith("HTTP/1.1", {}, target).path(), path) << target;
    }
}

TEST(HTTPRequestTest, KeepAliveFollowsVersionAndConnectionHeader) {
    struct Case {
        std::string version;
        std::optional<std::string> connection;
        bool keepAlive;
    };
    // Without a Connection header the version decides: "HTTP/1.0" closes and "HTTP/1.1" stays
    // open. The version is matched with its case, so "http/1.0" isn't taken for 1.0 and stays
    // open. The header's value is matched in any case, and "close" also counts inside a list such
    // as "upgrade, close".
    const std::vector<Case> cases = {
        {"HTTP/1.1", std::nullopt, true},   {"HTTP/1.1", "Close", false},
        {"HTTP/1.1", "keep-alive", true},   {"HTTP/1.1", "upgrade, close", false},
        {"HTTP/1.0", std::nullopt, false},  {"HTTP/1.0", "Keep-Alive", true},
        {"HTTP/1.0", "close", false},       {"http/1.0", std::nullopt, true},
    };
    for (const auto& c : cases) {
        HTTPHeaders headers;
        // The header is added only when the case has one, so nullopt tests the version's default
        // rather than an empty value.
        if (c.connection) headers.push_back({"connection", *c.connection});
        EXPECT_EQ(requestWith(c.version, headers).keepAlive(), c.keepAlive)
            << c.version << " " << c.connection.value_or("(none)");
    }
}

TEST(HTTPResponseTest, SerializesTheExactHead) {
    // The length comes from the body, nine bytes here, and the flag passed to serialized() picks
    // the Connection value.
    HTTPResponse r(200, "OK", std::string("application/ipp"), bytesOf("123456789"));
    EXPECT_EQ(stringOf(r.serialized(true)),
              "HTTP/1.1 200 OK\r\n"
              "Content-Type: application/ipp\r\n"
              "Content-Length: 9\r\n"
              "Connection: keep-alive\r\n"
              "Server: Tarnix\r\n"
              "\r\n"
              "123456789");
}

TEST(HTTPResponseTest, ContentTypeComesFirstAndOwnHeadersAreWrittenEvenWhenGiven) {
    HTTPResponse r(404, "Not Found", std::string("text/html"), bytesOf("x"),
                   {{"X-Extra", "1"}, {"Content-Length", "99"}});
    EXPECT_EQ(stringOf(r.serialized(false)),
              "HTTP/1.1 404 Not Found\r\n"
              "Content-Type: text/html\r\n"
              "X-Extra: 1\r\n"
              "Content-Length: 99\r\n"
              "Content-Length: 1\r\n"
              "Connection: close\r\n"
              "Server: Tarnix\r\n"
              "\r\n"
              "x");
}

TEST(HTTPResponseTest, EmptyBodyEndsAfterTheEmptyLine) {
    // With no content type that line is left out, but a length of 0 is still written: on a
    // kept-alive connection it tells the client where the response ends.
    HTTPResponse r(204, "No Content", std::nullopt, {});
    EXPECT_EQ(stringOf(r.serialized(true)),
              "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: keep-alive\r\nServer: Tarnix\r\n\r\n");
}

TEST(HTTPResponseTest, TextAnswerIsPlainUTF8) {
    // The three escaped bytes are one UTF-8 character and must reach the body unchanged.
    const auto r = HTTPResponse::text(403, "Forbidden", "Not allowed \xE2\x9C\x8B\n");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.reason, "Forbidden");
    // Has to stop the test on failure, because the next line indexes the first header.
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0], (HTTPHeader{"Content-Type", "text/plain; charset=utf-8"}));
    EXPECT_EQ(stringOf(r.body), "Not allowed \xE2\x9C\x8B\n");
}

TEST(HTTPResponseTest, IPPAnswerCarriesTheEncodedMessage) {
    IPPMessage message;
    message.majorVersion = 2;
    message.minorVersion = 0;
    message.code = 0x0406;
    message.requestID = 7;
    const auto r = HTTPResponse::ipp(message);
    // The HTTP status is 200 although the message carries a code of its own; that code travels in
    // the body.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.reason, "OK");
    EXPECT_EQ(r.headers, (HTTPHeaders{{"Content-Type", "application/ipp"}}));
    EXPECT_EQ(r.body, IPPEncoder::encode(message));
    // Spelled out so that a mistake in the encoder can't hide behind the comparison above: version
    // 2.0 in two bytes, the code and the request ID with the high byte first in two and four, then
    // 0x03, which ends the attributes, of which there are none.
    EXPECT_EQ(r.body, (Bytes{2, 0, 0x04, 0x06, 0, 0, 0, 7, 0x03}));
}

TEST(HTTPErrorTest, CasesCarryTheirTextAndData) {
    struct Case {
        HTTPError error;
        HTTPError::Kind kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {HTTPError::malformedRequestLine("GET /"), HTTPError::Kind::malformedRequestLine,
         "Malformed request line: GET /"},
        {HTTPError::malformedHeader("x"), HTTPError::Kind::malformedHeader, "Malformed header: x"},
        {HTTPError::bodyTooLarge(1048576), HTTPError::Kind::bodyTooLarge, "Request body larger than 1048576 bytes"},
        {HTTPError::connectionClosed(), HTTPError::Kind::connectionClosed, "Connection closed"},
        {HTTPError::malformedChunk(), HTTPError::Kind::malformedChunk, "Malformed chunked body"},
        {HTTPError::headersTooLarge(), HTTPError::Kind::headersTooLarge, "Request headers too large"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        // Compares characters; EXPECT_EQ on two C strings would compare their pointers.
        EXPECT_STREQ(c.error.what(), c.message.c_str());
    }
    EXPECT_EQ(HTTPError::bodyTooLarge(5).limit(), 5);
    EXPECT_EQ(HTTPError::bodyTooLarge(5), HTTPError::bodyTooLarge(5));
    // Equality covers the data as well as the kind: here only the limit differs, in the next check
    // only the kind.
    EXPECT_FALSE(HTTPError::bodyTooLarge(5) == HTTPError::bodyTooLarge(6));
    EXPECT_FALSE(HTTPError::malformedHeader("a") == HTTPError::malformedRequestLine("a"));
}

}  // namespace
}  // namespace tarnix
