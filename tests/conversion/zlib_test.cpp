#include "conversion/zlib.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <random>
#include <thread>
#include <vector>

namespace tarnix {
namespace {

Bytes randomBytes(size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(count);
    for (auto& b : out) b = static_cast<uint8_t>(rng() % 7);  // compressible but not trivially
    return out;
}

TEST(ZlibTest, RoundTripsAcrossSeveralPasses) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{200000}}) {
        Bytes input = randomBytes(size, 7);
        Bytes packed = Zlib::deflate(input, 6);
        ASSERT_GE(packed.size(), 2u);
        EXPECT_EQ(packed[0], 0x78) << "zlib format, not raw deflate or gzip";
        EXPECT_EQ(Zlib::inflate(packed, 1 << 20), input) << size;
    }
}

// The Adler-32 a zlib stream ends with, worked out here so that a wrong trailer is not taken on trust from an
// inflater that keeps what it decoded.
uint32_t adler32Of(const Bytes& data) {
    uint32_t a = 1, b = 0;
    for (uint8_t byte : data) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

// Like a page of samples: a block of noise repeated, so that a piece compressed without the window before it
// would cost a block of literals and show in the size.
Bytes pageLike(size_t count) {
    const Bytes block = randomBytes(20000, 11);
    Bytes out(count);
    for (size_t i = 0; i < count; ++i) out[i] = block[(i * 7 + i / 20000) % block.size()];
    return out;
}

TEST(ZlibTest, ParallelDeflateMakesOneStreamEqualToTheSerialOne) {
    const size_t piece = Zlib::kParallelPieceBytes;
    struct Case {
        size_t size;
        unsigned threads;
        int32_t level;
    };
    const Case cases[] = {
        {0, 8, 6},                   // nothing: the serial path
        {2 * piece, 8, 6},           // two pieces: still serial
        {2 * piece + 1, 3, 6},       // three pieces, the last one byte
        {5 * piece + 12345, 8, 6},   // more threads than needed pieces' worth of work
        {5 * piece + 12345, 2, 1},   // fewer threads than pieces; another level's header
        {4 * piece, 8, 9},
        {3 * piece + 7, 1, 6},       // one thread: serial
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes, " << c.threads << " threads, level " << c.level);
        const Bytes input = pageLike(c.size);
        const Bytes serial = Zlib::deflate(input, c.level);
        const Bytes packed = Zlib::deflateParallel(input, c.level, c.threads);
        ASSERT_GE(packed.size(), 6u);
        EXPECT_EQ(packed[0], serial[0]);
        EXPECT_EQ(packed[1], serial[1]) << "the header deflateInit writes for the level";
        EXPECT_EQ(Zlib::inflate(packed, static_cast<int64_t>(c.size)), input);
        const uint32_t trailer = readBE32(packed.data() + packed.size() - 4);
        EXPECT_EQ(trailer, adler32Of(input));
        EXPECT_LE(packed.size(), serial.size() + serial.size() / 100 + 64) << "pieces start from the window before them";
    }
}

// The stream is the same however many threads made it: a page converted on one processor and on eight gives
// the same bytes, so the same document converted again compares equal.
TEST(ZlibTest, ParallelDeflateBytesDoNotDependOnTheThreads) {
    const size_t piece = Zlib::kParallelPieceBytes;
    for (const size_t size : {2 * piece + 1, 5 * piece + 12345}) {
        SCOPED_TRACE(size);
        const Bytes input = pageLike(size);
        const Bytes one = Zlib::deflateParallel(input, 6, 1);
        for (const unsigned threads : {2u, 3u, 8u}) EXPECT_EQ(Zlib::deflateParallel(input, 6, threads), one) << threads;
        const Zlib::PiecedStream pieces = Zlib::deflateInPieces(input, 6, 4);
        Bytes joined;
        for (const Bytes& part : pieces.pieces) append(joined, part);
        EXPECT_EQ(joined.size(), pieces.size);
        EXPECT_EQ(joined, one);
    }
}

// Conversions on several threads share the process's compressor threads, each kept with the level it last used:
// every caller still gets its own stream, the same as when it compresses alone.
TEST(ZlibTest, ParallelDeflatesAtOnceOnSeveralThreadsGiveEachItsOwnStream) {
    struct Job {
        Bytes input;
        int32_t level;
        Bytes alone;
        std::vector<Bytes> together;
    };
    std::vector<Job> jobs;
    for (int32_t i = 0; i < 4; ++i) {
        Job job{.input = pageLike(3 * Zlib::kParallelPieceBytes + 1000 * static_cast<size_t>(i) + 1),
                .level = i % 2 == 0 ? 6 : 1, .alone = {}, .together = {}};
        job.alone = Zlib::deflateParallel(job.input, job.level, 8);
        jobs.push_back(std::move(job));
    }
    {
        std::vector<std::jthread> threads;
        for (Job& job : jobs) {
            threads.emplace_back([&job] {
                for (int round = 0; round < 3; ++round) job.together.push_back(Zlib::deflateParallel(job.input, job.level, 8));
            });
        }
    }
    for (size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Zlib::inflate(jobs[i].alone, static_cast<int64_t>(jobs[i].input.size())), jobs[i].input);
        for (const Bytes& packed : jobs[i].together) EXPECT_EQ(packed, jobs[i].alone);
    }
}

TEST(ZlibTest, IncompressibleInputSpansManyOutputAreas) {
    std::mt19937 rng(3);
    Bytes input(300000);
    for (auto& b : input) b = static_cast<uint8_t>(rng());
    EXPECT_EQ(Zlib::inflate(Zlib::deflate(input, 6), 1 << 20), input);
}

TEST(ZlibTest, InflateLimitIsExact) {
    Bytes input = randomBytes(100000, 1);
    Bytes packed = Zlib::deflate(input, 6);
    EXPECT_EQ(Zlib::inflate(packed, 100000), input);
    try {
        Zlib::inflate(packed, 99999);
        FAIL() << "limit not enforced";
    } catch (const Zlib::Failure& failure) {
        EXPECT_EQ(failure.code, -4);
        EXPECT_EQ(failure.operation, Zlib::Failure::Operation::inflateOutputTooLarge);
        EXPECT_STREQ(failure.what(), "zlib inflate (output too large) failed (-4)");
    }
}

// 1 GiB of zeros squeezed into about a megabyte: the limit stops it once the output passes the limit, so
// the process never holds more than the limit plus one output area.
TEST(ZlibTest, DecompressionBombFailsInBoundedMemory) {
    Deflater deflater(9);
    Bytes bomb;
    const Bytes zeros(1 << 20, 0);
    for (int i = 0; i < 1024; ++i) append(bomb, deflater.add(zeros));
    append(bomb, deflater.finish());
    ASSERT_LT(bomb.size(), 2u << 20);

    const int64_t limit = 16 << 20;
    struct rusage before {};
    getrusage(RUSAGE_SELF, &before);
    EXPECT_THROW(Zlib::inflate(bomb, limit), Zlib::Failure);
    struct rusage after {};
    getrusage(RUSAGE_SELF, &after);
    // Peak resident size grows by at most the limit's worth of output (plus vector doubling slack).
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 3 * limit / 1024);
}

TEST(ZlibTest, DamagedStreams) {
    Bytes input = randomBytes(50000, 2);
    Bytes packed = Zlib::deflate(input, 6);

    // Cut short: what was decoded before the cut, no error.
    Bytes cut(packed.begin(), packed.end() - 10);
    Bytes partial = Zlib::inflate(cut, 1 << 20);
    EXPECT_FALSE(partial.empty());
    EXPECT_LE(partial.size(), input.size());
    EXPECT_TRUE(std::equal(partial.begin(), partial.end(), input.begin()));

    // Trailing bytes after the end are ignored.
    Bytes trailing = packed;
    append(trailing, "garbage after the stream");
    EXPECT_EQ(Zlib::inflate(trailing, 1 << 20), input);

    // Not a zlib stream at all.
    try {
        Zlib::inflate(bytesOf("this is not zlib data"), 1 << 20);
        FAIL() << "accepted non-zlib data";
    } catch (const Zlib::Failure& failure) {
        EXPECT_EQ(failure.code, -3);
        EXPECT_EQ(failure.operation, Zlib::Failure::Operation::inflate);
        EXPECT_STREQ(failure.what(), "zlib inflate failed (-3)");
    }

    // Damage in the middle after some output: the good prefix comes back without an error.
    Bytes damaged = packed;
    for (size_t i = packed.size() / 2; i < packed.size(); ++i) damaged[i] = 0xFF;
    Bytes prefix = Zlib::inflate(damaged, 1 << 20);
    ASSERT_GE(prefix.size(), 1000u);
    EXPECT_TRUE(std::equal(input.begin(), input.begin() + 1000, prefix.begin()));

    EXPECT_TRUE(Zlib::inflate(Bytes{}, 10).empty());
}

TEST(ZlibTest, DeflaterStreamsInPieces) {
    Bytes input = randomBytes(300000, 9);
    Deflater deflater(6);
    Bytes packed;
    for (size_t at = 0; at < input.size(); at += 1000) {
        const size_t n = std::min<size_t>(1000, input.size() - at);
        append(packed, deflater.add(std::span<const uint8_t>(input.data() + at, n)));
    }
    append(packed, deflater.finish());
    EXPECT_EQ(Zlib::inflate(packed, 1 << 20), input);
    // One stream per Deflater: it takes nothing after finish().
    EXPECT_THROW(deflater.add(input), Zlib::Failure);

    // Copies share the stream.
    Deflater first(6);
    Deflater copy = first;
    Bytes shared = first.add(bytesOf("hello "));
    append(shared, copy.add(bytesOf("world")));
    append(shared, first.finish());
    EXPECT_EQ(stringOf(Zlib::inflate(shared, 100)), "hello world");

    // An abandoned Deflater ends its stream (the sanitizer build would report a leak otherwise).
    { Deflater abandoned(6); abandoned.add(input); }
}

TEST(ZlibTest, BadLevelFailsToStart) {
    try {
        Deflater deflater(42);
        FAIL() << "level 42 accepted";
    } catch (const Zlib::Failure& failure) {
        EXPECT_EQ(failure.operation, Zlib::Failure::Operation::deflateInit);
        EXPECT_STREQ(failure.what(), "zlib deflateInit failed (-2)");
    }
    EXPECT_THROW(Zlib::deflate(bytesOf("x"), -5), Zlib::Failure);
}

TEST(ZlibTest, Crc32) {
    EXPECT_EQ(Zlib::crc32(bytesOf("123456789"), 0), 0xCBF43926u);  // the standard check value
    EXPECT_EQ(Zlib::crc32(bytesOf("IEND"), 0), 0xAE426082u);       // as in every PNG's last chunk
    Bytes data = randomBytes(1000, 4);
    const uint32_t whole = Zlib::crc32(data, 0);
    const uint32_t first = Zlib::crc32(std::span<const uint8_t>(data.data(), 300), 0);
    EXPECT_EQ(Zlib::crc32(std::span<const uint8_t>(data.data() + 300, 700), first), whole);
    EXPECT_EQ(Zlib::crc32(Bytes{}, 0), 0u);
}

}  // namespace
}  // namespace tarnix
