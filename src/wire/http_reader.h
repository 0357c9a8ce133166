// Reads HTTP/1.1 requests (server side, kept-alive and pipelined) and responses (client side) from a ByteStream.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "wire/byte_stream.h"
#include "wire/http_message.h"

namespace tarnix {

// One reader per connection, used by one thread at a time. Bytes read beyond the current message stay in the
// buffer and begin the next one. After an error the position in the stream is undefined: close the connection.
class HTTPRequestReader {
public:
    // Limit for one line (however its bytes arrive), for a header block and for a chunked trailer.
    static constexpr size_t kMaxHeaderSize = 65536;
    // A request's line and headers must have arrived this long after next() began waiting for them, however the
    // bytes trickle in. The stream's receive time-out bounds each read only, so without it a client sending a
    // byte now and then would hold the connection's thread for ever. The body is not bound by it.
    static constexpr std::chrono::seconds kHeadTimeout{60};
    // Every read asks the stream for at most this many bytes.
    static constexpr size_t kReadSize = 65536;
    // The request or status line must be among the first this many lines; empty lines before it are skipped.
    static constexpr int kMaxLeadingLines = 16;

    // A response as the client side needs it; the reason phrase is not kept.
    struct Response {
        int status = 0;
        HTTPHeaders headers;
        Bytes body;
    };

    // Where the reader takes the time for kHeadTimeout; tests pass a clock of their own.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    HTTPRequestReader(std::shared_ptr<ByteStream> stream, int64_t maxBodySize, Clock clock = {});

    // The next request, or absent when the stream ended (or its receive time-out or kHeadTimeout passed) before
    // one began. A head still incomplete after kHeadTimeout reads as a stream that ended: connectionClosed.
    // Throws HTTPError or the stream's error.
    std::optional<HTTPRequest> next();

    // One final response; interim "100 Continue" answers are skipped. A body without Content-Length or chunked
    // framing runs until the peer closes. Throws HTTPError or the stream's error.
    Response nextResponse();

    int64_t maxBodySize() const noexcept { return maxBodySize_; }

private:
    // How a message's body is framed, decided from its headers before any body byte is read.
    struct Framing {
        bool chunked = false;
        std::optional<int64_t> contentLength;
    };

    std::optional<std::string> readLine(bool allowEOF);
    std::optional<std::string> readLeadingLine(bool allowEOF);
    HTTPHeaders readHeaders();
    Framing framing(const HTTPHeaders& headers) const;
    Bytes readBody(const Framing& framing, bool untilClose);
    Bytes readChunkedBody();
    Bytes readExactly(size_t count);
    // Appends one read to the buffer; false when the stream ended.
    bool fill();
    size_t buffered() const { return buffer_.size() - start_; }
    Bytes take(size_t count);

    std::shared_ptr<ByteStream> stream_;
    const int64_t maxBodySize_;
    const Clock clock_;
    // While a request's line and headers are read: when they must be complete.
    std::optional<std::chrono::steady_clock::time_point> headDeadline_;
    // Unconsumed bytes are buffer_[start_, end); consumed ones are dropped when a read needs room.
    Bytes buffer_;
    size_t start_ = 0;
    // How far past start_ the current line has already been searched for a line feed.
    size_t scanned_ = 0;
};

}  // namespace tarnix
