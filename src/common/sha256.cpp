// The program's own SHA-256 and the two constructions built on it.
#include "common/sha256.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace tarnix::SHA256 {
namespace {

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

constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
constexpr uint32_t bigSigma0(uint32_t x) { return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22); }
constexpr uint32_t bigSigma1(uint32_t x) { return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25); }
constexpr uint32_t smallSigma0(uint32_t x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
constexpr uint32_t smallSigma1(uint32_t x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }
constexpr uint32_t choice(uint32_t x, uint32_t y, uint32_t z) { return (x & y) ^ (~x & z); }
constexpr uint32_t majority(uint32_t x, uint32_t y, uint32_t z) { return (x & y) ^ (x & z) ^ (y & z); }

void processBlock(std::array<uint32_t, 8>& state, const uint8_t* block) {
    std::array<uint32_t, 64> w;
    for (size_t t = 0; t < 16; ++t) w[t] = readBE32(block + 4 * t);
    for (size_t t = 16; t < 64; ++t) {
        w[t] = smallSigma1(w[t - 2]) + w[t - 7] + smallSigma0(w[t - 15]) + w[t - 16];
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (size_t t = 0; t < 64; ++t) {
        uint32_t t1 = h + bigSigma1(e) + choice(e, f, g) + k[t] + w[t];
        uint32_t t2 = bigSigma0(a) + majority(a, b, c);
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

}  // namespace

Bytes hash(const Bytes& message) {
    // Padding: 0x80, zeros up to 56 modulo 64, then the length in bits as a 64-bit big-endian number.
    Bytes padded(message);
    uint64_t bitLength = static_cast<uint64_t>(message.size()) * 8;
    padded.push_back(0x80);
    while (padded.size() % kBlockSize != 56) padded.push_back(0);
    appendBE32(padded, static_cast<uint32_t>(bitLength >> 32));
    appendBE32(padded, static_cast<uint32_t>(bitLength));

    std::array<uint32_t, 8> state = kInitialHash;
    for (size_t offset = 0; offset < padded.size(); offset += kBlockSize) processBlock(state, padded.data() + offset);

    Bytes digest;
    digest.reserve(kDigestSize);
    for (uint32_t word : state) appendBE32(digest, word);
    return digest;
}

Bytes hmac(const Bytes& key, const Bytes& message) {
    Bytes blockKey = key.size() > kBlockSize ? hash(key) : key;
    blockKey.resize(kBlockSize, 0);

    Bytes inner;
    inner.reserve(kBlockSize + message.size());
    for (uint8_t byte : blockKey) inner.push_back(byte ^ 0x36);
    append(inner, message);

    Bytes outer;
    outer.reserve(kBlockSize + kDigestSize);
    for (uint8_t byte : blockKey) outer.push_back(byte ^ 0x5c);
    append(outer, hash(inner));
    return hash(outer);
}

Bytes pbkdf2(const Bytes& password, const Bytes& salt, int64_t iterations) {
    Bytes firstInput(salt);
    appendBE32(firstInput, 1);  // the index of the one block derived
    const Bytes first = hmac(password, firstInput);

    // Every later round is an HMAC of a 32-byte value under the same key, so the states after the key's inner
    // and outer pad blocks are computed once, and each round costs two compressions of one fixed-layout block
    // with nothing allocated: the cost that the printing password's 60,000 rounds are made of.
    Bytes blockKey = password.size() > kBlockSize ? hash(password) : password;
    blockKey.resize(kBlockSize, 0);
    std::array<uint8_t, kBlockSize> pad;
    std::array<uint32_t, 8> innerStart = kInitialHash;
    for (size_t i = 0; i < kBlockSize; ++i) pad[i] = blockKey[i] ^ 0x36;
    processBlock(innerStart, pad.data());
    std::array<uint32_t, 8> outerStart = kInitialHash;
    for (size_t i = 0; i < kBlockSize; ++i) pad[i] = blockKey[i] ^ 0x5c;
    processBlock(outerStart, pad.data());

    // One block holding a 32-byte message after a 64-byte pad block: the message, 0x80, zeros, and the
    // length of 96 bytes in bits.
    std::array<uint8_t, kBlockSize> block{};
    block[kDigestSize] = 0x80;
    block[kBlockSize - 2] = (96 * 8) >> 8;
    block[kBlockSize - 1] = (96 * 8) & 0xff;
    auto writeDigest = [&block](const std::array<uint32_t, 8>& state) {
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
    for (int64_t i = 2; i <= iterations; ++i) {
        std::array<uint32_t, 8> state = innerStart;
        processBlock(state, block.data());
        writeDigest(state);
        state = outerStart;
        processBlock(state, block.data());
        writeDigest(state);
        for (size_t j = 0; j < kDigestSize; ++j) result[j] ^= block[j];
    }
    return Bytes(result.begin(), result.end());
}

}  // namespace tarnix::SHA256
