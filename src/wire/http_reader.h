// Reads HTTP/1.1 requests (server side, kept-alive and pipelined) and responses (client side) from a ByteStream.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/bytes.h"
#include "wire/body_store.h"
#include "wire/byte_stream.h"
#include "wire/http_message.h"

namespace tarnix {

// The slowest a request body may arrive. A body is free for `grace` after its head; from then on every `window`
// must bring at least bytesPerSecond x window bytes, or the body fails with bodyTooSlow. Without it a client
// sending a byte now and then, within the receive time-out, holds its connection for ever.
struct HTTPBodyPace {
    std::chrono::milliseconds grace{20000};
    std::chrono::milliseconds window{20000};
    int64_t bytesPerSecond = 500;
};

// The pace and the waits are the reader's, the same over every stream (plain or TLS): a wait that passes without
// data is never taken for the end of the stream, which only the stream itself tells (see
// ByteStream::receiveWithin).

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
    // When a request body cannot be kept (a full disk), the rest of it is still read, and dropped, for at most
    // this long, keeping the pace: a client most often reads its answer only once it has sent the whole body,
    // and closing while it still sends would reset the connection and destroy the answer. The bytes are bounded
    // by the body's own limit.
    static constexpr std::chrono::seconds kDropTime{60};
    // While a request is read under a stop condition (stopRequestsWhen), it is looked at at least this often.
    static constexpr std::chrono::seconds kStopCheck{1};
    // While the next request is waited for under a stop condition (stopWaitingWhen), it is looked at this often.
    static constexpr std::chrono::milliseconds kWaitCheck{500};

    // A response as the client side needs it; the reason phrase is not kept.
    struct Response {
        int status = 0;
        HTTPHeaders headers;
        Bytes body;
    };

    using BodyPace = HTTPBodyPace;
    static constexpr BodyPace kDefaultBodyPace{};

    // Where the reader takes the time for kHeadTimeout and the body pace; tests pass a clock of their own.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    HTTPRequestReader(std::shared_ptr<ByteStream> stream, int64_t maxBodySize, Clock clock = {},
                      BodyPace pace = kDefaultBodyPace);

    // The next request, or absent when the stream ended (or its receive time-out or kHeadTimeout passed) before
    // one began. A head still incomplete after kHeadTimeout reads as a stream that ended: connectionClosed.
    // Throws HTTPError or the stream's error. The same as nextHead() followed by readBody().
    std::optional<HTTPRequest> next();

    // The line and headers of the next request, its body still unread (and empty in the result); absent as for
    // next(). A body whose framing is refused (a declared length over the limit, or one that is no number) is
    // refused by readBody(), before anything of it is asked for: the caller can judge the request's head first,
    // and refuse it on other grounds. Follow with readBody() before the next request.
    std::optional<HTTPRequest> nextHead();
    // Reads the body of the request nextHead() gave, after "100 Continue" when the client waits for it. When the
    // body cannot be kept, the rest of it is read and dropped (within kDropTime) before the failure is thrown.
    void readBody(HTTPRequest& request);
    // Whether the request nextHead() gave announced a body that readBody() has not read yet.
    bool bodyPending() const noexcept {
        return framingError_ || (pending_ && (pending_->chunked || pending_->contentLength > 0));
    }
    // The length of that body when its head declared one (0 when it has none); absent while a chunked body is
    // pending, whose length nobody knows before it has been read, or a body whose framing is refused.
    std::optional<int64_t> pendingBodyLength() const;

    // One final response; interim "100 Continue" answers are skipped. A body without Content-Length or chunked
    // framing runs until the peer closes. Throws HTTPError or the stream's error.
    Response nextResponse();

    int64_t maxBodySize() const noexcept { return maxBodySize_; }

    // Request bodies from now on are taken in by the store: a large one goes to a file as it arrives (see
    // BodyStore). Without one, every body is held in memory.
    // `owner`: whose room on disk they take.
    void storeBodiesIn(std::shared_ptr<BodyStore> store, BodyOwner owner = {}) {
        store_ = std::move(store);
        owner_ = std::move(owner);
    }

    // A request being read, its head once a byte of it arrived or its body, ends with ServiceStopping
    // (common/service_stop.h) once `stop` answers true; it is asked at least every kStopCheck while the request
    // arrives. For a stop that lets uploads under way run until a deadline, or cuts off slow ones, and for a
    // connection told to give way while its request arrives.
    void stopRequestsWhen(std::function<bool()> stop) { stop_ = std::move(stop); }

    // While nothing of the next request has arrived, nextHead() gives up waiting for it once `stop` answers true,
    // as if the stream had ended (absent); it is asked at least every kWaitCheck. Once a byte of the request is
    // in, the request is read to its end as usual. For a restart in place, which ends the connections that are
    // waiting for a request and no other.
    void stopWaitingWhen(std::function<bool()> stop) { stopWaiting_ = std::move(stop); }

private:
    // How a message's body is framed, decided from its headers before any body byte is read.
    struct Framing {
        bool chunked = false;
        std::optional<int64_t> contentLength;
    };
    // Where a request body stands against the pace: when it is next measured, what it must have brought by then
    // and what it has brought since the last measure.
    struct PaceCheck {
        std::chrono::steady_clock::time_point at;
        int64_t required = 0;
        int64_t received = 0;
    };

    // Where a body's bytes go: the collector until it fails to keep them; from then on they are counted and
    // dropped, and the failure waits for the end of the body.
    struct BodySink {
        BodyCollector& collector;
        int64_t size = 0;
        std::exception_ptr failure = nullptr;
    };

    std::optional<std::string> readLine(bool allowEOF);
    std::optional<std::string> readLeadingLine(bool allowEOF);
    HTTPHeaders readHeaders();
    Framing framing(const HTTPHeaders& headers) const;
    Bytes readBody(const Framing& framing, bool untilClose);
    void readChunkedBody(BodySink& body);
    void readExactly(size_t count, BodySink& body);
    void keep(BodySink& body, std::span<const uint8_t> bytes);
    // Appends one read to the buffer; false when the stream ended.
    bool fill();
    // One read of at most maxLength bytes within the head's deadline or the body's pace; empty when the stream
    // ended. Throws bodyTooSlow, ServiceStopping, or the failure of a body being dropped that took too long.
    Bytes readSome(size_t maxLength);
    size_t buffered() const { return buffer_.size() - start_; }
    Bytes take(size_t count);

    std::shared_ptr<ByteStream> stream_;
    const int64_t maxBodySize_;
    const Clock clock_;
    // While a request's line and headers are read: when they must be complete.
    std::optional<std::chrono::steady_clock::time_point> headDeadline_;
    const BodyPace pace_;
    // While a request body is read: its pace.
    std::optional<PaceCheck> paceCheck_;
    // The framing of the body of the request nextHead() gave, until readBody() has read it.
    std::optional<Framing> pending_;
    // Why readBody() refuses the body of the request nextHead() gave, when it does.
    std::exception_ptr framingError_;
    std::shared_ptr<BodyStore> store_;
    std::function<bool()> stop_;
    std::function<bool()> stopWaiting_;
    // Whether a byte of the request nextHead() reads has arrived (or was in the buffer when it began).
    bool headBegun_ = false;
    // While the rest of a body that could not be kept is dropped: until when, and why it could not be kept.
    std::optional<std::chrono::steady_clock::time_point> dropUntil_;
    std::exception_ptr dropped_;
    BodyOwner owner_;
    // Unconsumed bytes are buffer_[start_, end); consumed ones are dropped when a read needs room.
    Bytes buffer_;
    size_t start_ = 0;
    // How far past start_ the current line has already been searched for a line feed.
    size_t scanned_ = 0;
};

}  // namespace tarnix
