#include "conversion/zlib.h"

#include <zlib.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tarnix {

namespace {

// Output is collected through one area of this size per pass, so memory stays at the result plus one area
// and inflate's limit is checked at least once per area.
constexpr size_t kOutputArea = 65536;

std::string failureText(int32_t code, Zlib::Failure::Operation operation) {
    return "zlib " + Zlib::Failure::operationName(operation) + " failed (" + std::to_string(code) + ")";
}

// zlib's input counter is 32 bits wide.
void setInput(z_stream& stream, std::span<const uint8_t> data, Zlib::Failure::Operation operation) {
    if (data.size() > UINT_MAX) throw Zlib::Failure(Z_BUF_ERROR, operation);
    stream.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
}

// One compression step over `data`; with Z_FINISH it runs until the stream ends. The second form appends to
// `result`, whose reserved room then takes the output without moving what is there.
Bytes deflateStep(z_stream& stream, std::span<const uint8_t> data, int flush);
void deflateStepInto(z_stream& stream, std::span<const uint8_t> data, int flush, Bytes& result);

// Input longer than zlib's 32-bit counter is fed in pieces that fit it.
Bytes deflatePieces(z_stream& stream, std::span<const uint8_t> data, int flush) {
    Bytes result;
    while (data.size() > UINT_MAX) {
        append(result, deflateStep(stream, data.first(UINT_MAX), Z_NO_FLUSH));
        data = data.subspan(UINT_MAX);
    }
    append(result, deflateStep(stream, data, flush));
    return result;
}

Bytes deflateStep(z_stream& stream, std::span<const uint8_t> data, int flush) {
    Bytes result;
    deflateStepInto(stream, data, flush, result);
    return result;
}

void deflateStepInto(z_stream& stream, std::span<const uint8_t> data, int flush, Bytes& result) {
    setInput(stream, data, Zlib::Failure::Operation::deflate);
    uint8_t area[kOutputArea];
    for (;;) {
        stream.next_out = area;
        stream.avail_out = kOutputArea;
        int code = ::deflate(&stream, flush);
        if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR)
            throw Zlib::Failure(code, Zlib::Failure::Operation::deflate);
        size_t produced = kOutputArea - stream.avail_out;
        result.insert(result.end(), area, area + produced);
        if (flush == Z_FINISH) {
            if (code == Z_STREAM_END) break;
            // No progress without the end means zlib is stuck; a finish that cannot end is an error.
            if (code == Z_BUF_ERROR && produced == 0) throw Zlib::Failure(code, Zlib::Failure::Operation::deflate);
        } else if (stream.avail_out != 0) {
            break;
        }
    }
}

// deflate's window: a piece compressed on its own starts from this much of the input before it.
constexpr size_t kWindowBytes = 32768;

// One piece of a parallel compression: raw deflate (no header, no checksum) primed with the window before
// it, ended on a byte boundary by a sync flush unless it is the last.
struct Piece {
    Bytes packed;
    uint32_t adler = 1;
    std::exception_ptr failure;
};

// One thread's compressor for pieces, set up once and reset between pieces: a fresh deflate state costs some
// 270 KiB of new memory, every page of it a page fault.
class PieceCompressor {
public:
    explicit PieceCompressor(int32_t level) : level_(level) {
        std::memset(&stream_, 0, sizeof stream_);
        const int code = deflateInit2(&stream_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        if (code != Z_OK) throw Zlib::Failure(code, Zlib::Failure::Operation::deflateInit);
    }
    ~PieceCompressor() { deflateEnd(&stream_); }
    PieceCompressor(const PieceCompressor&) = delete;
    PieceCompressor& operator=(const PieceCompressor&) = delete;

    void compress(std::span<const uint8_t> data, size_t begin, size_t end, Piece& piece) {
        if (used_) deflateReset(&stream_);
        used_ = true;
        if (begin > 0) {
            const size_t from = begin > kWindowBytes ? begin - kWindowBytes : 0;
            deflateSetDictionary(&stream_, data.data() + from, static_cast<uInt>(begin - from));
        }
        const std::span<const uint8_t> input = data.subspan(begin, end - begin);
        // Room for the worst case up front, so the output never moves while it grows.
        piece.packed.clear();
        piece.packed.reserve(deflateBound(&stream_, static_cast<uLong>(input.size())) + 16);
        deflateStepInto(stream_, input, end == data.size() ? Z_FINISH : Z_SYNC_FLUSH, piece.packed);
        piece.adler = static_cast<uint32_t>(::adler32(1, input.data(), static_cast<uInt>(input.size())));
    }

    int32_t level() const { return level_; }

private:
    z_stream stream_;
    bool used_ = false;
    int32_t level_ = 0;
};

// Each thread keeps its compressor from one page to the next: a page then costs no new zlib memory.
PieceCompressor& threadCompressor(int32_t level) {
    thread_local std::optional<PieceCompressor> compressor;
    if (!compressor || compressor->level() != level) {
        compressor.reset();
        compressor.emplace(level);
    }
    return *compressor;
}

// One parallel compression's pieces, shared with the pool threads that help with it. Pieces are claimed one at
// a time; a thread that takes the batch up after every piece was claimed finds nothing to do and never touches
// what `compress` refers to, which lives only until the caller has seen every piece done.
struct Batch {
    size_t count = 0;
    // Compresses piece i; never throws (a failure is kept with the piece).
    std::function<void(size_t)> compress;
    std::atomic<size_t> next{0};
    std::mutex lock;
    std::condition_variable finished;
    size_t done = 0;  // guarded by lock

    void work() {
        for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
            compress(i);
            std::lock_guard guard(lock);
            if (++done == count) finished.notify_all();
        }
    }
    void waitUntilDone() {
        std::unique_lock guard(lock);
        finished.wait(guard, [&] { return done == count; });
    }
};

// The compressor threads of the process, started on the first parallel compression and kept until exit, so
// that a page starts no threads. Several compressions may share them at once; each also works on its own
// thread, so it finishes even when every pool thread is busy elsewhere.
class CompressorPool {
public:
    explicit CompressorPool(size_t size) {
        threads_.reserve(size);
        for (size_t i = 0; i < size; ++i) threads_.emplace_back([this] { serve(); });
    }
    ~CompressorPool() {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }
    CompressorPool(const CompressorPool&) = delete;
    CompressorPool& operator=(const CompressorPool&) = delete;

    size_t size() const { return threads_.size(); }

    // Asks `helpers` pool threads (at most the pool's size) to work on the batch.
    void offer(const std::shared_ptr<Batch>& batch, size_t helpers) {
        {
            std::lock_guard guard(lock_);
            for (size_t i = 0; i < std::min(helpers, threads_.size()); ++i) queue_.push_back(batch);
        }
        wake_.notify_all();
    }

    static CompressorPool& shared() {
        static CompressorPool pool(Zlib::compressionThreads() - 1);
        return pool;
    }

private:
    void serve() {
        for (;;) {
            std::shared_ptr<Batch> batch;
            {
                std::unique_lock guard(lock_);
                wake_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
                if (stopping_) return;
                batch = std::move(queue_.front());
                queue_.pop_front();
            }
            batch->work();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Batch>> queue_;  // guarded by lock_
    bool stopping_ = false;                      // guarded by lock_
    std::vector<std::thread> threads_;
};

}  // namespace

namespace Zlib {

Failure::Failure(int32_t code, Operation operation)
    : Error(failureText(code, operation)), code(code), operation(operation) {}

std::string Failure::operationName(Operation operation) {
    switch (operation) {
        case Operation::deflateInit: return "deflateInit";
        case Operation::deflate: return "deflate";
        case Operation::inflateInit: return "inflateInit";
        case Operation::inflate: return "inflate";
        case Operation::inflateOutputTooLarge: return "inflate (output too large)";
    }
    return "inflate";
}

Bytes deflate(std::span<const uint8_t> data, int32_t level) {
    Deflater deflater(level);
    Bytes result = deflater.add(data);
    append(result, deflater.finish());
    return result;
}

PiecedStream deflateInPieces(std::span<const uint8_t> data, int32_t level, unsigned threads) {
    const size_t count = (data.size() + kParallelPieceBytes - 1) / kParallelPieceBytes;
    PiecedStream stream;
    if (count <= 2 || level < 0 || level > 9) {
        stream.pieces.push_back(deflate(data, level));
        stream.size = stream.pieces.back().size();
        return stream;
    }

    std::vector<Piece> pieces(count);
    const auto compressPiece = [&](size_t i) {
        try {
            const size_t begin = i * kParallelPieceBytes;
            threadCompressor(level).compress(data, begin, std::min(data.size(), begin + kParallelPieceBytes), pieces[i]);
        } catch (...) {
            pieces[i].failure = std::current_exception();
        }
    };
    if (threads <= 1) {
        // The same pieces, one after another: the stream must not depend on how many threads made it.
        for (size_t i = 0; i < count; ++i) compressPiece(i);
    } else {
        auto batch = std::make_shared<Batch>();
        batch->count = count;
        batch->compress = compressPiece;
        CompressorPool::shared().offer(batch, std::min<size_t>(threads, count) - 1);
        batch->work();
        batch->waitUntilDone();
    }

    // The zlib header as deflateInit writes it for this level (32 KiB window, no dictionary), the pieces,
    // and the Adler-32 of the whole input combined from the pieces' own.
    const uint8_t method = 0x78;
    const uint8_t levelFlags = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    uint8_t flags = static_cast<uint8_t>(levelFlags << 6);
    flags = static_cast<uint8_t>(flags + 31 - (method * 256 + flags) % 31);
    uLong adler = 1;
    stream.pieces.reserve(count + 1);
    stream.pieces.push_back(Bytes{method, flags});
    stream.size = 6;
    for (size_t i = 0; i < count; ++i) {
        if (pieces[i].failure) std::rethrow_exception(pieces[i].failure);
        const size_t length = std::min(kParallelPieceBytes, data.size() - i * kParallelPieceBytes);
        adler = adler32_combine(adler, pieces[i].adler, static_cast<z_off_t>(length));
        stream.size += pieces[i].packed.size();
        stream.pieces.push_back(std::move(pieces[i].packed));
    }
    Bytes& last = stream.pieces.back();
    for (int shift = 24; shift >= 0; shift -= 8) last.push_back(static_cast<uint8_t>(adler >> shift));
    return stream;
}

Bytes deflateParallel(std::span<const uint8_t> data, int32_t level, unsigned threads) {
    PiecedStream stream = deflateInPieces(data, level, threads);
    if (stream.pieces.size() == 1) return std::move(stream.pieces.front());
    Bytes result;
    result.reserve(stream.size);
    for (Bytes& piece : stream.pieces) {
        append(result, piece);
        Bytes().swap(piece);
    }
    return result;
}

unsigned compressionThreads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    int available = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0) available = CPU_COUNT(&set);
    if (available <= 0) available = static_cast<int>(std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::clamp(available, 1, 8));
}

Bytes inflate(std::span<const uint8_t> data, int64_t limit) {
    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    int code = inflateInit(&stream);
    if (code != Z_OK) throw Failure(code, Failure::Operation::inflateInit);
    struct Ender {
        z_stream& stream;
        ~Ender() { inflateEnd(&stream); }
    } ender{stream};

    setInput(stream, data, Failure::Operation::inflate);
    Bytes result;
    uint8_t area[kOutputArea];
    for (;;) {
        stream.next_out = area;
        stream.avail_out = kOutputArea;
        const uInt inputBefore = stream.avail_in;
        code = ::inflate(&stream, Z_NO_FLUSH);
        size_t produced = kOutputArea - stream.avail_out;
        // Checked before the bytes are kept, so a hostile stream never holds more than the limit.
        if (limit < 0 || static_cast<uint64_t>(result.size()) + produced > static_cast<uint64_t>(limit))
            throw Failure(Z_MEM_ERROR, Failure::Operation::inflateOutputTooLarge);
        result.insert(result.end(), area, area + produced);
        if (code == Z_STREAM_END) break;
        if (code == Z_BUF_ERROR && stream.avail_in == 0) break;
        if (code != Z_OK && code != Z_BUF_ERROR) {
            // A damaged stream keeps what was decoded before the damage.
            if (!result.empty()) break;
            throw Failure(code, Failure::Operation::inflate);
        }
        if (produced == 0 && (stream.avail_in == 0 || stream.avail_in == inputBefore)) break;  // no progress
    }
    return result;
}

uint32_t crc32(std::span<const uint8_t> data, uint32_t initial) {
    uLong crc = initial;
    const uint8_t* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        uInt piece = left > UINT_MAX ? UINT_MAX : static_cast<uInt>(left);
        crc = ::crc32(crc, reinterpret_cast<const Bytef*>(p), piece);
        p += piece;
        left -= piece;
    }
    return static_cast<uint32_t>(crc);
}

}  // namespace Zlib

class Deflater::Box {
public:
    z_stream stream;
    bool finished = false;

    Box() { std::memset(&stream, 0, sizeof stream); }
    ~Box() {
        if (!finished) deflateEnd(&stream);
    }
    Box(const Box&) = delete;
    Box& operator=(const Box&) = delete;
};

Deflater::Deflater(int32_t level) {
    auto fresh = std::make_shared<Box>();
    int code = deflateInit(&fresh->stream, level);
    if (code != Z_OK) {
        fresh->finished = true;  // nothing to end
        throw Zlib::Failure(code, Zlib::Failure::Operation::deflateInit);
    }
    box = std::move(fresh);
}

Bytes Deflater::add(std::span<const uint8_t> data) {
    // A finished stream takes no more input; zlib would report a stream error.
    if (box->finished) throw Zlib::Failure(Z_STREAM_ERROR, Zlib::Failure::Operation::deflate);
    return deflatePieces(box->stream, data, Z_NO_FLUSH);
}

Bytes Deflater::finish() {
    if (box->finished) throw Zlib::Failure(Z_STREAM_ERROR, Zlib::Failure::Operation::deflate);
    Bytes result = deflateStep(box->stream, {}, Z_FINISH);
    deflateEnd(&box->stream);
    box->finished = true;
    return result;
}

}  // namespace tarnix
