// HTTP/1.1 message reading: request and status lines, header blocks, and bodies framed by Content-Length,
// chunked coding or (responses only) the end of the connection, each within its limit.
#include "wire/http_reader.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "common/checked.h"
#include "common/service_stop.h"
#include "common/text.h"
#include "common/utf8.h"

namespace tarnix {

namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Splits at the space character only, dropping empty parts; at most maxParts parts, the last one keeping the
// rest of the text (with its inner blanks).
std::vector<std::string_view> splitAtBlanks(std::string_view text, size_t maxParts) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        if (i == text.size()) break;
        if (parts.size() + 1 == maxParts) {
            parts.push_back(text.substr(i));
            break;
        }
        const auto end = text.find(' ', i);
        const size_t stop = end == std::string_view::npos ? text.size() : end;
        parts.push_back(text.substr(i, stop - i));
        i = stop;
    }
    return parts;
}

int digitValue(char c, int base) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    return v < base ? v : -1;
}

// An optional sign followed by at least one digit of the base, nothing else; absent when the text is not such a
// number, does not fit a signed 64-bit integer, or is negative.
std::optional<int64_t> parseNonNegative(std::string_view text, int base) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        const int digit = digitValue(c, base);
        if (digit < 0) return std::nullopt;
        auto shifted = checked::mul<int64_t>(value, base);
        if (!shifted) return std::nullopt;
        auto next = checked::add<int64_t>(*shifted, digit);
        if (!next) return std::nullopt;
        value = *next;
    }
    if (negative && value != 0) return std::nullopt;
    return value;
}

const std::string* firstHeader(const HTTPHeaders& headers, std::string_view name) {
    for (const auto& h : headers) {
        if (h.name == name) return &h.value;
    }
    return nullptr;
}

}  // namespace

HTTPRequestReader::HTTPRequestReader(std::shared_ptr<ByteStream> stream, int64_t maxBodySize, Clock clock,
                                     BodyPace pace)
    : stream_(std::move(stream)),
      maxBodySize_(maxBodySize),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      pace_(pace) {}

std::optional<HTTPRequest> HTTPRequestReader::next() {
    auto request = nextHead();
    if (request) readBody(*request);
    return request;
}

std::optional<int64_t> HTTPRequestReader::pendingBodyLength() const {
    if (framingError_) return std::nullopt;
    if (!pending_) return 0;
    if (pending_->chunked) return std::nullopt;
    return pending_->contentLength.value_or(0);
}

std::optional<HTTPRequest> HTTPRequestReader::nextHead() {
    pending_.reset();
    framingError_ = nullptr;
    // The deadline holds while the line and headers are read, and is lifted on every way out of that.
    struct HeadDeadline {
        std::optional<std::chrono::steady_clock::time_point>& deadline;
        ~HeadDeadline() { deadline.reset(); }
    } head{headDeadline_};
    headDeadline_ = clock_() + kHeadTimeout;
    headBegun_ = buffered() > 0;

    auto line = readLeadingLine(true);
    if (!line) return std::nullopt;

    const auto parts = splitAtBlanks(*line, SIZE_MAX);
    if (parts.size() != 3 || !parts[2].starts_with("HTTP/")) throw HTTPError::malformedRequestLine(*line);

    HTTPRequest request;
    request.method = std::string(parts[0]);
    request.target = std::string(parts[1]);
    request.version = std::string(parts[2]);
    request.headers = readHeaders();
    headDeadline_.reset();

    // The framing is checked before "100 Continue" goes out: a client told to go on would upload a body we are
    // going to refuse, and would then see the connection reset instead of our 413.
    try {
        pending_ = framing(request.headers);
    } catch (const HTTPError&) {
        framingError_ = std::current_exception();
    }
    return request;
}

void HTTPRequestReader::readBody(HTTPRequest& request) {
    if (framingError_) std::rethrow_exception(std::exchange(framingError_, nullptr));
    if (!pending_) return;
    const Framing bodyFraming = *pending_;
    pending_.reset();
    // The pace (and the drop of a body that could not be kept) is lifted on every way out, so the next head is read
    // under its own deadline only.
    struct Pace {
        std::optional<PaceCheck>& check;
        std::optional<std::chrono::steady_clock::time_point>& dropUntil;
        ~Pace() {
            check.reset();
            dropUntil.reset();
        }
    } pace{paceCheck_, dropUntil_};
    paceCheck_ = PaceCheck{.at = clock_() + pace_.grace};
    const bool framed = bodyFraming.chunked || bodyFraming.contentLength;
    const bool ipp = text::asciiLowercased(request.header("content-type").value_or("")).starts_with("application/ipp");
    // Made before "100 Continue": a body without room on disk is refused before the client sends it.
    std::optional<BodyCollector> body;
    if (framed) body.emplace(store_, ipp, bodyFraming.contentLength, owner_);
    if (auto expect = request.header("expect"); expect && text::asciiLowercased(*expect) == "100-continue") {
        stream_->write(bytesOf(kContinue));
    }
    if (!framed) {
        request.body = {};
        return;
    }
    BodySink sink{.collector = *body};
    if (bodyFraming.chunked) {
        readChunkedBody(sink);
    } else {
        readExactly(static_cast<size_t>(*bodyFraming.contentLength), sink);
    }
    // The whole body has been read, what could not be kept dropped: the connection is ready for the answer.
    if (sink.failure) std::rethrow_exception(sink.failure);
    BodyCollector::Body taken = body->finish();
    request.body = std::move(taken.body);
    request.spilledDocument = std::move(taken.document);
}

HTTPRequestReader::Response HTTPRequestReader::nextResponse() {
    for (;;) {
        const std::string line = *readLeadingLine(false);
        const auto parts = splitAtBlanks(line, 3);
        if (parts.size() < 2 || !parts[0].starts_with("HTTP/")) throw HTTPError::malformedRequestLine(line);

        std::string_view code = parts[1];
        bool negative = false;
        if (!code.empty() && (code[0] == '+' || code[0] == '-')) {
            negative = code[0] == '-';
            code.remove_prefix(1);
        }
        auto magnitude = parseNonNegative(code, 10);
        if (!magnitude || code.find_first_of("+-") != std::string_view::npos) {
            throw HTTPError::malformedRequestLine(line);
        }
        auto status = checked::cast<int>(negative ? -*magnitude : *magnitude);
        if (!status) throw HTTPError::malformedRequestLine(line);

        HTTPHeaders headers = readHeaders();
        // 100 is an interim answer: the final one follows. Other 1xx codes are taken as final.
        if (*status == 100) continue;

        Response response;
        response.status = *status;
        response.body = readBody(framing(headers), true);
        response.headers = std::move(headers);
        return response;
    }
}

std::optional<std::string> HTTPRequestReader::readLine(bool allowEOF) {
    for (;;) {
        const auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(start_);
        const auto lf = std::find(begin + static_cast<std::ptrdiff_t>(scanned_), buffer_.end(), uint8_t('\n'));
        if (lf != buffer_.end()) {
            const size_t through = static_cast<size_t>(lf - begin);
            size_t length = through;
            if (length > 0 && buffer_[start_ + length - 1] == '\r') --length;
            // The whole line counts, also when the bytes before its line feed came in several reads that each
            // stayed below the limit.
            if (length > kMaxHeaderSize) throw HTTPError::headersTooLarge();
            std::string line = decodeUTF8Lossy(buffer_.data() + start_, length);
            start_ += through + 1;
            scanned_ = 0;
            return line;
        }
        scanned_ = buffered();
        // A carriage return waiting for its line feed is not part of the line, so a line of exactly the limit
        // passes whatever way the peer's packets split it.
        size_t pending = buffered();
        if (pending > 0 && buffer_.back() == '\r') --pending;
        if (pending > kMaxHeaderSize) throw HTTPError::headersTooLarge();
        if (!fill()) {
            if (allowEOF && buffered() == 0) return std::nullopt;
            throw HTTPError::connectionClosed();
        }
    }
}

std::optional<std::string> HTTPRequestReader::readLeadingLine(bool allowEOF) {
    // Empty lines before a message are tolerated (some clients send CR LF after a body), but only a few: a peer
    // sending empty lines forever must not hold the connection's thread.
    for (int count = 1;; ++count) {
        auto line = readLine(allowEOF);
        if (!line) return std::nullopt;
        if (count > kMaxLeadingLines) throw HTTPError::malformedRequestLine("");
        if (!line->empty()) return line;
    }
}

HTTPHeaders HTTPRequestReader::readHeaders() {
    HTTPHeaders headers;
    size_t total = 0;
    for (;;) {
        const std::string line = *readLine(false);
        if (line.empty()) return headers;
        total += line.size();
        if (total > kMaxHeaderSize) throw HTTPError::headersTooLarge();
        const auto colon = line.find(':');
        if (colon == std::string::npos) throw HTTPError::malformedHeader(line);
        const std::string_view view(line);
        headers.push_back({text::asciiLowercased(text::trimmed(view.substr(0, colon))),
                           std::string(text::trimmed(view.substr(colon + 1)))});
    }
}

HTTPRequestReader::Framing HTTPRequestReader::framing(const HTTPHeaders& headers) const {
    Framing result;
    if (const auto* te = firstHeader(headers, "transfer-encoding");
        te && text::asciiLowercased(*te).find("chunked") != std::string::npos) {
        result.chunked = true;
        return result;
    }
    if (const auto* cl = firstHeader(headers, "content-length")) {
        auto length = parseNonNegative(*cl, 10);
        if (!length) throw HTTPError::malformedHeader("content-length: " + *cl);
        if (*length > maxBodySize_) throw HTTPError::bodyTooLarge(maxBodySize_);
        result.contentLength = *length;
    }
    return result;
}

Bytes HTTPRequestReader::readBody(const Framing& bodyFraming, bool untilClose) {
    if (bodyFraming.chunked || bodyFraming.contentLength) {
        BodyCollector body(nullptr, false, bodyFraming.contentLength);
        BodySink sink{.collector = body};
        if (bodyFraming.chunked) {
            readChunkedBody(sink);
        } else {
            readExactly(static_cast<size_t>(*bodyFraming.contentLength), sink);
        }
        if (sink.failure) std::rethrow_exception(sink.failure);
        return body.takeBytes();
    }
    if (!untilClose) return {};

    auto tooLarge = [this] {
        auto size = checked::cast<int64_t>(buffered());
        return !size || *size > maxBodySize_;
    };
    if (tooLarge()) throw HTTPError::bodyTooLarge(maxBodySize_);
    while (fill()) {
        if (tooLarge()) throw HTTPError::bodyTooLarge(maxBodySize_);
    }
    return take(buffered());
}

void HTTPRequestReader::readChunkedBody(BodySink& body) {
    for (;;) {
        const std::string line = *readLine(false);
        std::string_view sizeText;
        {
            const std::string_view view(line);
            const auto semicolon = view.find(';');
            std::string_view first = view.substr(0, semicolon);
            if (first.empty() && semicolon != std::string_view::npos) first = view.substr(semicolon + 1);
            sizeText = text::trimmed(first);
        }
        if (sizeText.empty()) throw HTTPError::malformedChunk();
        const auto size = parseNonNegative(sizeText, 16);
        if (!size) throw HTTPError::malformedChunk();

        if (*size > 0) {
            const int64_t room = maxBodySize_ - body.size;
            if (*size > room) throw HTTPError::bodyTooLarge(maxBodySize_);
            readExactly(static_cast<size_t>(*size), body);
            if (!readLine(false)->empty()) throw HTTPError::malformedChunk();
            continue;
        }

        size_t trailer = 0;
        for (;;) {
            const std::string field = *readLine(false);
            if (field.empty()) return;
            trailer += field.size();
            if (trailer > kMaxHeaderSize) throw HTTPError::headersTooLarge();
        }
    }
}

void HTTPRequestReader::keep(BodySink& body, std::span<const uint8_t> bytes) {
    body.size = checked::add<int64_t>(body.size, static_cast<int64_t>(bytes.size()))
                    .value_or(std::numeric_limits<int64_t>::max());
    if (body.failure) return;
    try {
        body.collector.append(bytes);
    } catch (const std::exception&) {
        body.failure = std::current_exception();
        dropped_ = body.failure;
        dropUntil_ = clock_() + kDropTime;
    }
}

void HTTPRequestReader::readExactly(size_t count, BodySink& body) {
    // What is buffered goes first; the rest is read straight into the body, so the read buffer never holds more
    // than one read. Each read asks for no more than the body still lacks, so the bytes of a pipelined request
    // stay in the stream.
    const size_t first = std::min(count, buffered());
    keep(body, std::span<const uint8_t>(buffer_).subspan(start_, first));
    start_ += first;
    scanned_ = 0;
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    size_t left = count - first;
    while (left > 0) {
        const Bytes more = readSome(std::min(kReadSize, left));
        if (more.empty()) throw HTTPError::connectionClosed();
        keep(body, more);
        left -= more.size();
    }
}

bool HTTPRequestReader::fill() {
    // Drop consumed bytes once they are at least half of the buffer, so compaction costs amortized O(1) a byte.
    if (start_ > 0 && start_ * 2 >= buffer_.size()) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    const Bytes more = readSome(kReadSize);
    if (more.empty()) return false;
    append(buffer_, more);
    return true;
}

Bytes HTTPRequestReader::readSome(size_t maxLength) {
    using std::chrono::milliseconds;
    if (headDeadline_) {
        for (;;) {
            auto left = std::chrono::ceil<milliseconds>(*headDeadline_ - clock_());
            if (left.count() <= 0) return {};
            if (stopWaiting_ && !headBegun_) {
                if (stopWaiting_()) return {};
                left = std::min<milliseconds>(left, kWaitCheck);
            }
            if (stop_ && headBegun_) {
                if (stop_()) throw ServiceStopping();
                left = std::min<milliseconds>(left, kStopCheck);
            }
            // Absent: the wait passed, which the deadline judges; empty: the stream ended.
            if (std::optional<Bytes> more = stream_->receiveWithin(maxLength, left)) {
                if (!more->empty()) headBegun_ = true;
                return std::move(*more);
            }
        }
    }
    if (!paceCheck_) return stream_->read(maxLength);
    PaceCheck& check = *paceCheck_;
    for (;;) {
        const auto now = clock_();
        if (stop_ && stop_()) throw ServiceStopping();
        // Dropping the rest of a body that could not be kept took too long: its failure ends the request now.
        if (dropUntil_ && now >= *dropUntil_) std::rethrow_exception(dropped_);
        if (now >= check.at) {
            if (check.received < check.required) {
                // A body being dropped ends with the reason it could not be kept, which is what its client needs.
                if (dropped_ && dropUntil_) std::rethrow_exception(dropped_);
                throw HTTPError::bodyTooSlow(pace_.bytesPerSecond);
            }
            // The grace is over or a window was kept: the next window starts now, with nothing brought yet.
            const int64_t windowMs = std::max<int64_t>(pace_.window.count(), 1);
            check.at = now + milliseconds(windowMs);
            check.required = checked::mul<int64_t>(pace_.bytesPerSecond, windowMs).value_or(std::numeric_limits<int64_t>::max()) / 1000;
            check.received = 0;
        }
        auto left = std::chrono::ceil<milliseconds>(check.at - now);
        if (stop_) left = std::min<milliseconds>(left, kStopCheck);
        if (dropUntil_) left = std::min(left, std::chrono::ceil<milliseconds>(*dropUntil_ - now));
        std::optional<Bytes> more = stream_->receiveWithin(maxLength, std::max(left, milliseconds(1)));
        // Nothing came in time: the window, the stop or the drop is measured above, and the wait goes on.
        if (!more) continue;
        // The stream ended.
        if (more->empty()) return {};
        check.received = checked::add<int64_t>(check.received, static_cast<int64_t>(more->size()))
                             .value_or(std::numeric_limits<int64_t>::max());
        return std::move(*more);
    }
}

Bytes HTTPRequestReader::take(size_t count) {
    Bytes out;
    if (start_ == 0 && count == buffer_.size()) {
        out.swap(buffer_);
    } else {
        const auto from = buffer_.begin() + static_cast<std::ptrdiff_t>(start_);
        out.assign(from, from + static_cast<std::ptrdiff_t>(count));
        start_ += count;
    }
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    scanned_ = 0;
    return out;
}

}  // namespace tarnix
