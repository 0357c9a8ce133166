// The program's own SHA-256 and the two constructions built on it.
#include "common/sha256.h"

#include <algorithm>
#include <array>
#include <cstddef>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace tarnix::SHA256 {
namespace {

// Computes SHA-256 digests, HMACs and one-block PBKDF2 keys over interchangeable block functions:
// a portable one and, on x86-64, a template run on the SHA instructions or on a model of them.
// Each computation starts from kInitialHash and feeds 64-byte blocks to a block function that
// updates the eight-word state in place. hash, hmac and pbkdf2 follow bestEngine(). hashWith and
// pbkdf2With take the caller's engine without testing the processor, so engineAvailable() has to
// be asked first.
constexpr size_t kBlockSize = 64;
constexpr size_t kDigestSize = 32;

constexpr std::array<uint32_t, 64> k = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::array<uint32_t, 8> kInitialHash = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// n must stay within 1 to 31, as a shift by 32 is undefined; the sigmas below pass 2 to 25.
constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
constexpr uint32_t bigSigma0(uint32_t x) { return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22); }
constexpr uint32_t bigSigma1(uint32_t x) { return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25); }
constexpr uint32_t smallSigma0(uint32_t x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
constexpr uint32_t smallSigma1(uint32_t x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }
// Each bit of x selects: 1 takes the bit of y, 0 that of z. With x = 1100, y = 1010 and z = 0110
// (binary) the result is 1010.
constexpr uint32_t choice(uint32_t x, uint32_t y, uint32_t z) { return (x & y) ^ (~x & z); }
constexpr uint32_t majority(uint32_t x, uint32_t y, uint32_t z) { return (x & y) ^ (x & z) ^ (y & z); }

using State = std::array<uint32_t, 8>;

void portableBlock(State& state, const uint8_t* block) {
    std::array<uint32_t, 64> w;
    for (size_t t = 0; t < 16; ++t) w[t] = readBE32(block + 4 * t);
    for (size_t t = 16; t < 64; ++t) {
        // The first word made here is w[16], from w[14], w[9], w[1] and w[0]. The sums rely on
        // unsigned arithmetic wrapping at 32 bits, which the algorithm requires.
        w[t] = smallSigma1(w[t - 2]) + w[t - 7] + smallSigma0(w[t - 15]) + w[t - 16];
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (size_t t = 0; t < 64; ++t) {
        uint32_t t1 = h + bigSigma1(e) + choice(e, f, g) + k[t] + w[t];
        uint32_t t2 = bigSigma0(a) + majority(a, b, c);
        // The order matters: each variable takes its neighbour's old value before that neighbour
        // is overwritten, and e needs d before d becomes c.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The rounds' result is added to the state that came in, which chains the blocks together;
    // replacing the state instead would give another hash.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

#if defined(__x86_64__)
// Lets single functions use these instructions while the rest of the file is built for the plain
// target, so the processor must be checked before any of them is called.
#define TARNIX_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// The three SHA instructions as the block code below calls them.
struct ShaInstructions {
    // Does two rounds with the two low lanes of `words` and returns the new ABEF. The new CDGH
    // needs no computing: it is the ABEF that was passed in.
    TARNIX_SHA_TARGET static __m128i rounds(__m128i cdgh, __m128i abef, __m128i words) {
        return _mm_sha256rnds2_epu32(cdgh, abef, words);
    }
    TARNIX_SHA_TARGET static __m128i schedule1(__m128i a, __m128i b) { return _mm_sha256msg1_epu32(a, b); }
    TARNIX_SHA_TARGET static __m128i schedule2(__m128i a, __m128i b) { return _mm_sha256msg2_epu32(a, b); }
};

// The same three computed in portable code as the processor manual defines them (lane 0 is bits 31 to 0), so that
// tests on a processor without them still hold the block code below to the portable code.
struct ModelledShaInstructions {
    using Lanes = std::array<uint32_t, 4>;
    TARNIX_SHA_TARGET static Lanes lanes(__m128i value) {
        Lanes result;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(result.data()), value);
        return result;
    }
    TARNIX_SHA_TARGET static __m128i value(const Lanes& lanes) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(lanes.data()));
    }
    TARNIX_SHA_TARGET static __m128i rounds(__m128i first, __m128i second, __m128i words) {
        const Lanes cdgh = lanes(first), abef = lanes(second), wk = lanes(words);
        uint32_t a = abef[3], b = abef[2], c = cdgh[3], d = cdgh[2];
        uint32_t e = abef[1], f = abef[0], g = cdgh[1], h = cdgh[0];
        for (size_t i = 0; i < 2; ++i) {
            const uint32_t t = choice(e, f, g) + bigSigma1(e) + wk[i] + h;
            const uint32_t nextA = t + majority(a, b, c) + bigSigma0(a);
            const uint32_t nextE = t + d;
            h = g;
            g = f;
            f = e;
            e = nextE;
            d = c;
            c = b;
            b = a;
            a = nextA;
        }
        // Lane 0 comes first, so A lands in the highest lane. c, d, g and h are not returned
        // because after two rounds they equal the a, b, e and f that came in.
        return value({f, e, b, a});
    }
    // The first part of the schedule step, w[t-16] + smallSigma0(w[t-15]) for four words. The last
    // one needs the word after `first`, which is lane 0 of `second`.
    TARNIX_SHA_TARGET static __m128i schedule1(__m128i first, __m128i second) {
        const Lanes w = lanes(first);
        const uint32_t w4 = lanes(second)[0];
        return value({w[0] + smallSigma0(w[1]), w[1] + smallSigma0(w[2]), w[2] + smallSigma0(w[3]),
                      w[3] + smallSigma0(w4)});
    }
    TARNIX_SHA_TARGET static __m128i schedule2(__m128i first, __m128i second) {
        const Lanes w = lanes(first), later = lanes(second);
        // `first` already holds every term but smallSigma1(w[t-2]). The upper two words depend on
        // the lower two made here, so w16 and w17 must be finished before them.
        const uint32_t w16 = w[0] + smallSigma1(later[2]);
        const uint32_t w17 = w[1] + smallSigma1(later[3]);
        return value({w16, w17, w[2] + smallSigma1(w16), w[3] + smallSigma1(w17)});
    }
};

// The SHA extensions keep the state as two registers, ABEF and CDGH (A in the highest lane), and do two rounds
// per instruction; the message schedule is four registers of four words, each extended by SHA256MSG1 and
// SHA256MSG2 four words at a time.
template <class Sha>
TARNIX_SHA_TARGET void shaBlock(State& state, const uint8_t* block) {
    // Reverses the bytes within each 32-bit lane: block bytes 01 02 03 04 become the word
    // 0x01020304, as readBE32 gives in the portable code.
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // These two names list the lanes from lane 0 upwards, while abef and cdgh list them from the
    // highest lane down. The shuffles, the align and the blend together turn a..d and e..h into
    // lanes f, e, b, a and h, g, d, c.
    const __m128i badc = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0])), 0xB1);
    const __m128i hgfe = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4])), 0x1B);
    __m128i abef = _mm_alignr_epi8(badc, hgfe, 8);
    __m128i cdgh = _mm_blend_epi16(hgfe, badc, 0xF0);
    const __m128i abefBefore = abef;
    const __m128i cdghBefore = cdgh;

    // A ring holding the latest sixteen schedule words: message[1] has words 4 to 7 in group 1 and
    // words 20 to 23 in group 5.
    __m128i message[4];
#pragma GCC unroll 16
    for (int group = 0; group < 16; ++group) {
        // Words 4 * group to 4 * group + 3 of the schedule are in message[group % 4].
        __m128i& current = message[group % 4];
        if (group < 4) {
            current = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * group)),
                                       byteSwap);
        }
        __m128i words = _mm_add_epi32(current, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&k[4 * group])));
        // The result is really the new ABEF, kept in the variable cdgh, while abef now plays CDGH.
        // The second call below swaps the roles back, so after each group of four rounds both
        // names are true again.
        cdgh = Sha::rounds(cdgh, abef, words);
        // Completes the next group's words by adding w[t-7] and then the smallSigma1 part. In
        // group 3 the align picks words 9 to 12 out of 8 to 15, for words 16 to 19. It ends at
        // group 14, since group 15 uses the last words, 60 to 63.
        if (group >= 3 && group <= 14) {
            __m128i& next = message[(group + 1) % 4];
            next = _mm_add_epi32(next, _mm_alignr_epi8(current, message[(group + 3) % 4], 4));
            next = Sha::schedule2(next, current);
        }
        // Moves the two upper words down, where the instruction reads them, for the group's third
        // and fourth rounds.
        words = _mm_shuffle_epi32(words, 0x0E);
        abef = Sha::rounds(abef, cdgh, words);
        // Begins the words that will replace the previous group: in group 1, words 0 to 3 become
        // the start of 16 to 19. This must follow the align above, which still reads the previous
        // group unchanged. After group 12 there is nothing left to begin, as its step starts words
        // 60 to 63.
        if (group >= 1 && group <= 12) {
            __m128i& previous = message[(group + 3) % 4];
            previous = Sha::schedule1(previous, current);
        }
    }

    abef = _mm_add_epi32(abef, abefBefore);
    cdgh = _mm_add_epi32(cdgh, cdghBefore);
    // Undoes the lane order of the entry: the blend gives a, b, c, d from lane 0 up and the align
    // e, f, g, h, the layout State has in memory.
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), _mm_alignr_epi8(dchg, feba, 8));
}

void shaInstructionsBlock(State& state, const uint8_t* block) { shaBlock<ShaInstructions>(state, block); }
void modelledShaBlock(State& state, const uint8_t* block) { shaBlock<ModelledShaInstructions>(state, block); }

// Leaf 1 reports SSSE3 in bit 9 and SSE4.1 in bit 19 of ecx. The byte shuffle and align need the
// first, the blend the second. An unsupported leaf makes the call return 0 and so counts as
// absent.
bool processorHasSSE41() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & (1u << 9)) && (ecx & (1u << 19));
}

// Bit 29 of ebx in leaf 7 reports the SHA extensions. The older sets are asked for too, because
// shaBlock mixes their instructions with the SHA ones.
bool processorHasSHA() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return processorHasSSE41() && __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx & (1u << 29));
}
#endif

// The constructions are templates of the block function, so that each engine's compression is called directly
// in the PBKDF2 loop.
using BlockFunction = void (*)(State&, const uint8_t*);

template <BlockFunction processBlock>
Bytes hashBlocks(const Bytes& message) {
    // Padding: 0x80, zeros up to 56 modulo 64, then the length in bits as a 64-bit big-endian number.
    Bytes padded(message);
    uint64_t bitLength = static_cast<uint64_t>(message.size()) * 8;
    // A 55-byte message still fits one block (55 + 1 + 8 = 64). At 56 bytes the 0x80 makes 57, the
    // zeros run on to 120 and the length fills a second block.
    padded.push_back(0x80);
    while (padded.size() % kBlockSize != 56) padded.push_back(0);
    appendBE32(padded, static_cast<uint32_t>(bitLength >> 32));
    appendBE32(padded, static_cast<uint32_t>(bitLength));

    State state = kInitialHash;
    for (size_t offset = 0; offset < padded.size(); offset += kBlockSize) processBlock(state, padded.data() + offset);

    Bytes digest;
    digest.reserve(kDigestSize);
    for (uint32_t word : state) appendBE32(digest, word);
    return digest;
}

template <BlockFunction processBlock>
Bytes hmacBlocks(const Bytes& key, const Bytes& message) {
    // HMAC wants a key of exactly one block: a longer one is replaced by its 32-byte digest, and
    // then whatever is shorter, even an empty key, is filled up with zeros.
    Bytes blockKey = key.size() > kBlockSize ? hashBlocks<processBlock>(key) : key;
    blockKey.resize(kBlockSize, 0);

    Bytes inner;
    inner.reserve(kBlockSize + message.size());
    for (uint8_t byte : blockKey) inner.push_back(byte ^ 0x36);
    append(inner, message);

    Bytes outer;
    outer.reserve(kBlockSize + kDigestSize);
    for (uint8_t byte : blockKey) outer.push_back(byte ^ 0x5c);
    append(outer, hashBlocks<processBlock>(inner));
    return hashBlocks<processBlock>(outer);
}

// Derives exactly one block, so the key is always 32 bytes long. With `iterations` at 1 or below
// the loop does not run and the first HMAC is the result.
template <BlockFunction processBlock>
Bytes pbkdf2Blocks(const Bytes& password, const Bytes& salt, int64_t iterations) {
    Bytes firstInput(salt);
    appendBE32(firstInput, 1);  // the index of the one block derived
    const Bytes first = hmacBlocks<processBlock>(password, firstInput);

    // Every later round is an HMAC of a 32-byte value under the same key, so the states after the key's inner
    // and outer pad blocks are computed once, and each round costs two compressions of one fixed-layout block
    // with nothing allocated: the cost that the printing password's 60,000 rounds are made of.
    Bytes blockKey = password.size() > kBlockSize ? hashBlocks<processBlock>(password) : password;
    blockKey.resize(kBlockSize, 0);
    std::array<uint8_t, kBlockSize> pad;
    State innerStart = kInitialHash;
    for (size_t i = 0; i < kBlockSize; ++i) pad[i] = blockKey[i] ^ 0x36;
    processBlock(innerStart, pad.data());
    State outerStart = kInitialHash;
    for (size_t i = 0; i < kBlockSize; ++i) pad[i] = blockKey[i] ^ 0x5c;
    processBlock(outerStart, pad.data());

    // One block holding a 32-byte message after a 64-byte pad block: the message, 0x80, zeros, and the
    // length of 96 bytes in bits.
    std::array<uint8_t, kBlockSize> block{};
    block[kDigestSize] = 0x80;
    // 768 bits is 0x0300, so these bytes are 3 and 0; the six higher bytes of the length stay
    // zero.
    block[kBlockSize - 2] = (96 * 8) >> 8;
    block[kBlockSize - 1] = (96 * 8) & 0xff;
    // Overwrites only the first 32 bytes, so the padding and length set above serve every
    // compression.
    auto writeDigest = [&block](const State& state) {
        for (size_t i = 0; i < 8; ++i) {
            block[4 * i] = static_cast<uint8_t>(state[i] >> 24);
            block[4 * i + 1] = static_cast<uint8_t>(state[i] >> 16);
            block[4 * i + 2] = static_cast<uint8_t>(state[i] >> 8);
            block[4 * i + 3] = static_cast<uint8_t>(state[i]);
        }
    };

    std::array<uint8_t, kDigestSize> result;
    std::copy(first.begin(), first.end(), result.begin());
    std::copy(first.begin(), first.end(), block.begin());
    // Starts at 2 because `first` was round 1. Each round copies the saved states, hashes the
    // previous digest into the inner one, puts that digest in the block for the outer one, and
    // leaves the outcome there both for the XOR and as the next round's message.
    for (int64_t i = 2; i <= iterations; ++i) {
        State state = innerStart;
        processBlock(state, block.data());
        writeDigest(state);
        state = outerStart;
        processBlock(state, block.data());
        writeDigest(state);
        for (size_t j = 0; j < kDigestSize; ++j) result[j] ^= block[j];
    }
    return Bytes(result.begin(), result.end());
}

}  // namespace

Engine bestEngine() {
#if defined(__x86_64__)
    // A function-local static: the processor is asked once, at the first call, and C++ makes that
    // initialization thread-safe.
    static const Engine best = processorHasSHA() ? Engine::shaInstructions : Engine::portable;
    return best;
#else
    return Engine::portable;
#endif
}

bool engineAvailable(Engine engine) {
    switch (engine) {
    case Engine::portable:
        return true;
    case Engine::shaInstructions:
        // bestEngine() picks this engine whenever the processor has it, so being the best and
        // being available are the same here.
        return bestEngine() == engine;
    case Engine::modelledShaInstructions:
#if defined(__x86_64__)
        // The model replaces only the SHA instructions; the shuffles and blends around them still
        // run on the processor.
        return processorHasSSE41();
#else
        return false;
#endif
    }
    return false;
}

// Portable code is the fallback: outside x86-64 every engine value ends there, with the same
// digest.
Bytes hashWith(Engine engine, const Bytes& message) {
#if defined(__x86_64__)
    if (engine == Engine::shaInstructions) return hashBlocks<shaInstructionsBlock>(message);
    if (engine == Engine::modelledShaInstructions) return hashBlocks<modelledShaBlock>(message);
#endif
    (void)engine;
    return hashBlocks<portableBlock>(message);
}

Bytes pbkdf2With(Engine engine, const Bytes& password, const Bytes& salt, int64_t iterations) {
#if defined(__x86_64__)
    if (engine == Engine::shaInstructions) return pbkdf2Blocks<shaInstructionsBlock>(password, salt, iterations);
    if (engine == Engine::modelledShaInstructions) return pbkdf2Blocks<modelledShaBlock>(password, salt, iterations);
#endif
    (void)engine;
    return pbkdf2Blocks<portableBlock>(password, salt, iterations);
}

Bytes hash(const Bytes& message) { return hashWith(bestEngine(), message); }

Bytes hmac(const Bytes& key, const Bytes& message) {
#if defined(__x86_64__)
    // The modelled engine needs no case, since bestEngine() never returns it.
    if (bestEngine() == Engine::shaInstructions) return hmacBlocks<shaInstructionsBlock>(key, message);
#endif
    return hmacBlocks<portableBlock>(key, message);
}

Bytes pbkdf2(const Bytes& password, const Bytes& salt, int64_t iterations) {
    return pbkdf2With(bestEngine(), password, salt, iterations);
}

}  // namespace tarnix::SHA256
