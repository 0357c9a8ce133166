// Outgoing IPP requests, each on a connection of its own.
#include "access/ipp_client.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>
#include <mutex>

#include "access/tls_stream.h"
#include "common/utf8.h"
#include "wire/http_reader.h"
#include "wire/socket_stream.h"

namespace tarnix {
namespace {

// Sends one IPP message over HTTP per connection and turns the reply into a decoded message or an
// exception. The send overloads differ in how they write the document; they all end in exchange,
// which connects by Unix socket, TLS or plain TCP, writes the head, attributes and document, then
// reads the answer through AnswerDeadline. IPPClient::request builds a message for them and draws
// its id from a counter shared by the whole process, which is the one piece of static state here
// and has its own mutex.
std::optional<uint16_t> portNumber(std::string_view text) {
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    // Parsing stops at the first character that is not a digit, so end tells a full match from
    // "631x", and a value too large for unsigned comes back as an error. "65535" passes; "65536"
    // parses but fails the range test.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

// Closes the stream at the end of an exchange, so that a TLS connection ends with its close_notify at once
// rather than whenever the last holder lets go.
void closeStream(ByteStream& stream) { stream.close(); }

// The answer's side of an exchange held to one deadline: every read waits at most until then, and a read at or
// after it fails with the peer not answering, however the bytes trickle in.
class AnswerDeadline final : public ByteStream {
public:
    using Clock = std::chrono::steady_clock;

    AnswerDeadline(std::shared_ptr<ByteStream> stream, const IPPEndpoint& endpoint, int seconds)
        : stream_(std::move(stream)),
          endpoint_(endpoint.description()),
          seconds_(seconds),
          deadline_(Clock::now() + std::chrono::seconds(seconds)) {}

    Bytes read(size_t maxLength) override { return readWithin(maxLength, std::chrono::milliseconds::max()); }

    Bytes readWithin(size_t maxLength, std::chrono::milliseconds wait) override {
        // Rounded up, so that 0.4 ms left becomes a wait of 1 ms and not of 0, which the next line
        // would take for an expired deadline. The steady clock keeps the limit unaffected by
        // changes of the system time.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
        if (left <= std::chrono::milliseconds(0)) throw IPPClientError::notAnswering(endpoint_, seconds_);
        Bytes got = stream_->readWithin(maxLength, std::min(wait, left));
        // An empty read before the deadline is passed on to the reader unchanged; at or after the
        // deadline it counts as no answer.
        if (got.empty() && Clock::now() >= deadline_) throw IPPClientError::notAnswering(endpoint_, seconds_);
        return got;
    }

    void write(const Bytes& data) override { stream_->write(data); }
    void close() override { stream_->close(); }

private:
    const std::shared_ptr<ByteStream> stream_;
    const std::string endpoint_;
    const int seconds_;
    const Clock::time_point deadline_;
};

}  // namespace

IPPEndpoint IPPEndpoint::parse(const std::string& text) {
    if (text.starts_with("/")) return unixSocket(text);
    if (text.starts_with("[")) {
        const size_t close = text.find(']');
        if (close != std::string::npos) {
            // "[::1]:8631" has its closing bracket at index 4, which gives the host "::1" and the
            // rest ":8631". Without a usable port after the bracket the host is still taken, with
            // port 631.
            std::string host = text.substr(1, close - 1);
            const std::string rest = text.substr(close + 1);
            if (rest.starts_with(":")) {
                if (auto port = portNumber(std::string_view(rest).substr(1))) return tcp(std::move(host), *port);
            }
            return tcp(std::move(host), 631);
        }
    }
    // Text that opens a bracket without closing it gets here too. "printer:9100" splits at the
    // last colon, while "printer:ipp" has no number after it and becomes the host as a whole.
    const size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        if (auto port = portNumber(std::string_view(text).substr(colon + 1))) return tcp(text.substr(0, colon), *port);
    }
    return tcp(text, 631);
}

std::string IPPEndpoint::description() const {
    if (const auto* socket = asUnix()) return socket->path;
    const auto* host = asTCP();
    return host->host + ":" + std::to_string(host->port);
}

IPPClientError::IPPClientError(Kind kind, std::string message, int status, std::string body)
    : Error(std::move(message)), kind_(kind), status_(status), body_(std::move(body)) {}

IPPClientError IPPClientError::http(int status, std::string body) {
    std::string message = "HTTP " + std::to_string(status);
    // Must be built before body is moved into the error below. Only the message is shortened;
    // body() keeps all the text passed in.
    if (!body.empty()) message += ": " + std::string(firstCharacters(body, 200));
    return IPPClientError(Kind::http, std::move(message), status, std::move(body));
}

IPPClientError IPPClientError::notAnswering(const std::string& endpoint, int seconds) {
    return IPPClientError(Kind::notAnswering,
                          endpoint + " isn't answering (no answer within " + std::to_string(seconds) +
                              (seconds == 1 ? " second)" : " seconds)"), 0,
                          "");
}

IPPClientError IPPClientError::decoding(const IPPDecodingError& error) {
    // The status is 0 although exchange starts decoding only after an HTTP 200: status() is filled
    // in for Kind::http alone.
    return IPPClientError(Kind::decoding, "bad IPP response: " + error.message(), 0, "");
}

uint32_t IPPClient::nextRequestID() {
    static std::mutex mutex;  // guards value
    static uint32_t value = 0;
    std::lock_guard lock(mutex);
    // Tested before adding, because 4294967295 + 1 would wrap to 0.
    value = value == UINT32_MAX ? 1 : value + 1;
    return value;
}

IPPMessage IPPClient::request(uint16_t operation, const std::optional<std::string>& printerURI,
                              const std::optional<std::string>& user, std::vector<IPPAttribute> operationAttributes,
                              std::vector<IPPAttribute> jobAttributes) {
    IPPMessage message;
    message.majorVersion = 2;
    message.minorVersion = 0;
    message.code = operation;
    message.requestID = nextRequestID();
    // IPP requires the charset and then the natural language as the first two attributes of the
    // operation group, so everything else, the caller's attributes included, is appended after
    // them.
    std::vector<IPPAttribute> first = {
        IPPAttribute("attributes-charset", IPPValue::charset("utf-8")),
        IPPAttribute("attributes-natural-language", IPPValue::naturalLanguage("en")),
    };
    if (printerURI) first.emplace_back("printer-uri", IPPValue::uri(*printerURI));
    if (user) first.emplace_back("requesting-user-name", IPPValue::name(*user));
    for (auto& attribute : operationAttributes) first.push_back(std::move(attribute));
    message.groups.emplace_back(IPPGroupTag::operation, std::move(first));
    if (!jobAttributes.empty()) message.groups.emplace_back(IPPGroupTag::job, std::move(jobAttributes));
    return message;
}

std::string IPPClient::head(const std::string& path, size_t contentLength) const {
    return "POST " + path + " HTTP/1.1\r\n" + "Host: " + hostHeader + "\r\n" +
           "Content-Type: application/ipp\r\n" + "Content-Length: " + std::to_string(contentLength) + "\r\n" +
           "User-Agent: Tarnix IPP/2.0\r\n" + "Connection: close\r\n\r\n";
}

IPPMessage IPPClient::send(const IPPMessage& message, const std::string& path, const Bytes* document) const {
    // The explicit span type selects the overload for views; being empty, it makes exchange skip
    // the document step.
    if (document == nullptr) return send(message, path, std::span<const uint8_t>());
    return exchange(message, path, document->size(), [&](ByteStream& stream) {
        if (!document->empty()) stream.write(*document);
    });
}

IPPMessage IPPClient::send(const IPPMessage& message, const std::string& path, std::span<const uint8_t> document) const {
    bool documentSent = false;
    return send(message, path, document, documentSent);
}

IPPMessage IPPClient::send(const IPPMessage& message, const std::string& path, std::span<const uint8_t> document,
                           bool& documentSent) const {
    // Cleared before connecting, so that a value left from an earlier call cannot survive a failed
    // connection.
    documentSent = false;
    return exchange(message, path, document.size(), [&](ByteStream& stream) {
        Bytes piece;
        // A document of 600 KiB goes out as 256, 256 and 88 KiB. The stream takes Bytes, not a
        // view, hence the copy into piece, whose storage is reused from one round to the next.
        for (size_t at = 0; at < document.size(); at += kDocumentPieceBytes) {
            const auto part = document.subspan(at, std::min(kDocumentPieceBytes, document.size() - at));
            piece.assign(part.begin(), part.end());
            stream.write(piece);
        }
        // A write that throws skips this line and leaves the flag false; a failure while reading
        // the answer comes later and leaves it true.
        documentSent = true;
    });
}

// documentSize goes into Content-Length before writeDocument runs, so the callback must write
// exactly that many bytes or the peer will misjudge where the request ends.
IPPMessage IPPClient::exchange(const IPPMessage& message, const std::string& path, size_t documentSize,
                               const std::function<void(ByteStream&)>& writeDocument) const {
    std::shared_ptr<ByteStream> stream;
    // A Unix endpoint is tested first, so the tls and connectTimeout settings have no effect on
    // it. In the other branches asTCP() cannot be null, as the endpoint holds one of just two
    // types.
    if (const auto* socket = endpoint.asUnix()) {
        stream = SocketStream::connectUnixPath(socket->path, timeout);
    } else if (tls) {
        auto connector = TLSClient::connector();
        if (!connector) throw TLSClientError::unavailable();
        const auto* host = endpoint.asTCP();
        stream = (*connector)(host->host, host->port, tls->serverName, timeout, connectTimeout, tls->accept);
    } else {
        const auto* host = endpoint.asTCP();
        stream = SocketStream::connect(host->host, host->port, timeout, connectTimeout);
    }
    // Closes the connection on every way out, exceptions included. It is declared after stream and
    // so destroyed before it, while the reference is still valid.
    struct Closer {
        ByteStream& stream;
        ~Closer() { closeStream(stream); }
    } closer{*stream};

    // The head and the IPP attributes go in one write, the document after it, so that it is never copied whole.
    const Bytes encoded = IPPEncoder::encode(message);
    // The attributes are encoded first because the head must state their size plus the document's.
    Bytes request = bytesOf(head(path, encoded.size() + documentSize));
    append(request, encoded);
    stream->write(request);
    if (documentSize > 0) writeDocument(*stream);

    // The deadline starts here, once the request has been written, so a slow upload does not use
    // up the time allowed for the answer. The stream is shared with the wrapper, not handed over.
    HTTPRequestReader reader(std::make_shared<AnswerDeadline>(stream, endpoint, timeout), kMaxResponseBody);
    auto response = reader.nextResponse();
    if (response.status != 200) {
        // A cut at 512 bytes can fall inside a multi-byte character, which is why the text is
        // decoded leniently.
        const size_t size = std::min(response.body.size(), kErrorBodyBytes);
        throw IPPClientError::http(response.status, decodeUTF8Lossy(response.body.data(), size));
    }
    try {
        // The IPP status inside the message is not examined: a refusal by the printer is returned
        // like a success, and the caller has to check it.
        return IPPDecoder::decode(response.body).message;
    } catch (const IPPDecodingError& error) {
        throw IPPClientError::decoding(error);
    }
}

}  // namespace tarnix
