/*
 * Checks SHA-256, HMAC and PBKDF2 against fixed hex results, against OpenSSL on generated data,
 * and engine against engine. The reference helpers call OpenSSL and return the same Bytes type as
 * the code under test, and most comparisons go through hex text so that a failure prints readable
 * digests. Each randomized test seeds its own generator with a constant, so a failing size can be
 * reproduced by running that test again. Sizes cluster around 55, 56, 64 and 65 bytes, where
 * padding or key handling changes.
 */
#include "common/sha256.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>
#include <string>

namespace tarnix {
namespace {

// The high nibble comes first and each byte gives two digits, so 0x0b becomes "0b". The PBKDF2
// prefix check relies on that fixed width.
std::string hex(const Bytes& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t byte : bytes) {
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 15]);
    }
    return out;
}

Bytes repeated(uint8_t byte, size_t count) { return Bytes(count, byte); }

// OpenSSL's results, the reference the program's own implementation is checked against.
Bytes referenceHash(const Bytes& message) {
    // Room for the largest digest OpenSSL has; the call reports the real size, 32 for SHA-256, and
    // the resize below drops the rest.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in a
    // function that returns Bytes.
    EXPECT_EQ(EVP_Digest(message.data(), message.size(), out.data(), &size, EVP_sha256(), nullptr), 1);
    out.resize(size);
    return out;
}

Bytes referenceHmac(const Bytes& key, const Bytes& message) {
    // The data pointer of an empty vector may be null, and OpenSSL's HMAC interface can take a
    // null key to mean that none was given. Empty input therefore points at a real byte while its
    // length stays 0.
    static const uint8_t kNothing = 0;
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    EXPECT_NE(HMAC(EVP_sha256(), key.empty() ? &kNothing : key.data(), static_cast<int>(key.size()),
                   message.empty() ? &kNothing : message.data(), message.size(), out.data(), &size),
              nullptr);
    out.resize(size);
    return out;
}

Bytes referencePbkdf2(const Bytes& password, const Bytes& salt, int iterations) {
    static const uint8_t kNothing = 0;
    // 32 bytes is exactly one SHA-256 output, so only the first PBKDF2 block is ever derived. The
    // same number is passed as the key length below and must match this size.
    Bytes out(32);
    EXPECT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.empty() ? &kNothing : password.data()),
                                static_cast<int>(password.size()), salt.empty() ? &kNothing : salt.data(),
                                static_cast<int>(salt.size()), iterations, EVP_sha256(), 32, out.data()),
              1);
    return out;
}

// The generator comes by reference so that successive calls go on through its sequence; a copy
// would give a key and a message the same leading bytes.
Bytes randomBytes(std::mt19937& random, size_t size) {
    // The standard does not allow uint8_t as this distribution's type, so it draws an int from 0
    // to 255 and narrows it.
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes out(size);
    for (uint8_t& b : out) b = static_cast<uint8_t>(byte(random));
    return out;
}

TEST(SHA256Test, PublishedDigests) {
    struct Row {
        Bytes message;
        std::string digest;
    };
    // Padding adds one marker byte and an eight-byte length. The 56-letter message thus needs 56 +
    // 9 = 65 bytes and spills into a second block, and the million bytes fill 15625 blocks
    // exactly, leaving a last block of padding alone.
    const Row rows[] = {
        {bytesOf(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {bytesOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {bytesOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {repeated('a', 1000000), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // A failure prints the message's size, since its content may be a million bytes long.
    for (const Row& row : rows) EXPECT_EQ(hex(SHA256::hash(row.message)), row.digest) << row.message.size();
}

TEST(SHA256Test, AgreesWithOpenSSLAcrossPaddingBoundaries) {
    std::mt19937 random(20251216);
    // Sizes 0 to 300 meet each remainder modulo 64 at least four times. At 55 bytes the padding
    // just fits (55 + 9 = 64); at 56 it takes another block.
    for (size_t size = 0; size <= 300; ++size) {
        Bytes message = randomBytes(random, size);
        Bytes digest = SHA256::hash(message);
        ASSERT_EQ(digest.size(), 32u);
        EXPECT_EQ(hex(digest), hex(referenceHash(message))) << size;
    }
    // Longer runs of whole blocks: 4095 is one byte short of 64 blocks, and 65537 is 1024 blocks
    // and one byte.
    for (size_t size : {1000u, 4095u, 4096u, 65537u}) {
        Bytes message = randomBytes(random, size);
        EXPECT_EQ(hex(SHA256::hash(message)), hex(referenceHash(message))) << size;
    }
}

TEST(SHA256Test, HmacPublishedCases) {
    Bytes key4;
    for (uint8_t i = 1; i <= 25; ++i) key4.push_back(i);
    struct Row {
        Bytes key;
        Bytes message;
        std::string mac;
    };
    // The keys of 20, 4 and 25 bytes are shorter than the 64-byte block and get zero padding;
    // those of 131 bytes are longer and are hashed first.
    const Row rows[] = {
        {repeated(0x0b, 20), bytesOf("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {repeated(0xaa, 20), repeated(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {key4, repeated(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {repeated(0xaa, 131), bytesOf("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {repeated(0xaa, 131),
         bytesOf("This is a test using a larger than block-size key and a larger than block-size data. The key "
                 "needs to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const Row& row : rows) EXPECT_EQ(hex(SHA256::hmac(row.key, row.message)), row.mac);
}

TEST(SHA256Test, HmacAgreesWithOpenSSLForKeysAroundTheBlockSize) {
    std::mt19937 random(4231);
    for (size_t keySize : {0u, 1u, 20u, 32u, 55u, 56u, 63u, 64u, 65u, 100u, 128u, 131u, 500u}) {
        // The inner hash takes a 64-byte key block before the message, so the padding boundary
        // stays at the same message sizes: 64 + 55 + 9 = 128 fills two blocks, and one more byte
        // needs a third.
        for (size_t messageSize : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 200u}) {
            Bytes key = randomBytes(random, keySize);
            Bytes message = randomBytes(random, messageSize);
            Bytes mac = SHA256::hmac(key, message);
            ASSERT_EQ(mac.size(), 32u);
            EXPECT_EQ(hex(mac), hex(referenceHmac(key, message))) << keySize << " " << messageSize;
        }
    }
    // A key longer than the block acts as its digest would.
    Bytes longKey = randomBytes(random, 65);
    EXPECT_EQ(SHA256::hmac(longKey, bytesOf("m")), SHA256::hmac(SHA256::hash(longKey), bytesOf("m")));
}

TEST(SHA256Test, Pbkdf2PublishedVectors) {
    struct Row {
        std::string password;
        std::string salt;
        int iterations;
        std::string prefix;  // the published key, or as much of it as it has
    };
    // The last row gives its lengths, 9 and 5, because a plain literal would end at the embedded
    // zero and never test that such bytes count.
    const Row rows[] = {
        {"password", "salt", 1, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
        {"password", "salt", 2, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
        {"password", "salt", 4096, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, "89b69d0516f829893c696226650a8687"},
    };
    for (const Row& row : rows) {
        Bytes key = SHA256::pbkdf2(bytesOf(row.password), bytesOf(row.salt), row.iterations);
        ASSERT_EQ(key.size(), 32u);
        // The last row has only 32 digits, so just the first 16 bytes of its key are compared; the
        // other rows compare all 32.
        EXPECT_EQ(hex(key).substr(0, row.prefix.size()), row.prefix) << row.iterations;
    }
}

TEST(SHA256Test, Pbkdf2AgreesWithOpenSSL) {
    std::mt19937 random(8018);
    for (int iterations : {1, 2, 3, 17, 1000}) {
        for (size_t passwordSize : {0u, 8u, 64u, 65u, 150u}) {
            Bytes password = randomBytes(random, passwordSize);
            // The salt length varies with the password, from 16 bytes for an empty one to 19 for
            // 150 bytes (150 % 7 = 3).
            Bytes salt = randomBytes(random, 16 + passwordSize % 7);
            EXPECT_EQ(hex(SHA256::pbkdf2(password, salt, iterations)),
                      hex(referencePbkdf2(password, salt, iterations)))
                << iterations << " " << passwordSize;
        }
    }
}

// The processor's SHA instructions, where it has them, and their block code with the instructions modelled
// (which runs on any x86-64 processor) give what the portable code gives, at every padding boundary and for
// keys either side of the block size; the portable code itself agrees with OpenSSL.
TEST(SHA256Test, EveryEngineAgreesWithThePortableCode) {
    std::mt19937 random(180);
    for (size_t size = 0; size <= 300; ++size) {
        const Bytes message = randomBytes(random, size);
        EXPECT_EQ(hex(SHA256::hashWith(SHA256::Engine::portable, message)), hex(referenceHash(message))) << size;
    }
    int enginesTested = 0;
    for (const auto engine : {SHA256::Engine::shaInstructions, SHA256::Engine::modelledShaInstructions}) {
        // Moves on to the next engine instead of ending the test, so one missing engine does not
        // hide the other.
        if (!SHA256::engineAvailable(engine)) continue;
        ++enginesTested;
        // Names the engine in each failure below, whose own messages carry only sizes and
        // iteration counts.
        SCOPED_TRACE(static_cast<int>(engine));
        for (size_t size : {0u, 1u, 3u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u, 10000u}) {
            const Bytes message = randomBytes(random, size);
            EXPECT_EQ(hex(SHA256::hashWith(engine, message)), hex(SHA256::hashWith(SHA256::Engine::portable, message)))
                << size;
        }
        for (int iterations : {1, 2, 3, 100}) {
            for (size_t passwordSize : {0u, 8u, 64u, 65u, 150u}) {
                const Bytes password = randomBytes(random, passwordSize);
                const Bytes salt = randomBytes(random, 16);
                EXPECT_EQ(hex(SHA256::pbkdf2With(engine, password, salt, iterations)),
                          hex(SHA256::pbkdf2With(SHA256::Engine::portable, password, salt, iterations)))
                    << iterations << " " << passwordSize;
            }
        }
    }
    // Decided last, as GTEST_SKIP returns at once and the portable code's comparison with OpenSSL
    // must have run by then.
    if (enginesTested == 0) GTEST_SKIP() << "no engine but the portable one runs on this processor";
}

TEST(SHA256Test, Pbkdf2BelowTwoIterationsIsOneRound) {
    Bytes password = bytesOf("password");
    Bytes salt = bytesOf("salt");
    Bytes one = SHA256::pbkdf2(password, salt, 1);
    // Zero and negative counts are treated as 1. Read as an unsigned 32-bit number, -5 would ask
    // for 4294967291 rounds.
    EXPECT_EQ(SHA256::pbkdf2(password, salt, 0), one);
    EXPECT_EQ(SHA256::pbkdf2(password, salt, -5), one);
    Bytes firstInput = salt;
    // PBKDF2's first block starts from the salt followed by the block number 1 as four big-endian
    // bytes, here "salt" 00 00 00 01. With a single round nothing is XORed in, so the key is that
    // one HMAC.
    appendBE32(firstInput, 1);
    EXPECT_EQ(one, SHA256::hmac(password, firstInput));
}

}  // namespace
}  // namespace tarnix
