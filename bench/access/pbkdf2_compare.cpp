// PBKDF2-HMAC-SHA256 at the printing password's 60,000 rounds: our implementation against OpenSSL's
// PKCS5_PBKDF2_HMAC, same password, salt and rounds, alternating so both see the same machine state. Prints the
// best time of each and the ratio (ours / OpenSSL's; the target is at most 1.5).
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "access/password.h"
#include "common/sha256.h"

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
    const int64_t iterations = tarnix::PasswordHash::defaultIterations;
    const tarnix::Bytes password = tarnix::bytesOf("correct horse battery staple");
    const tarnix::Bytes salt(16, 0x5a);
    using Clock = std::chrono::steady_clock;
    double ours = 1e9, theirs = 1e9;
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        const tarnix::Bytes mine = tarnix::SHA256::pbkdf2(password, salt, iterations);
        ours = std::min(ours, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        tarnix::Bytes reference(32);
        start = Clock::now();
        PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                          salt.data(), static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(), 32,
                          reference.data());
        theirs = std::min(theirs, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (mine != reference) {
            std::fprintf(stderr, "pbkdf2_compare: the two results differ\n");
            return 1;
        }
    }
    const bool instructions = tarnix::SHA256::bestEngine() == tarnix::SHA256::Engine::shaInstructions;
    std::printf("PBKDF2-HMAC-SHA256, %lld rounds, best of %d: tarnix %.1f ms (%s), OpenSSL %.1f ms, ratio %.2f (target <= 1.5)\n",
                static_cast<long long>(iterations), rounds, ours, instructions ? "SHA instructions" : "portable code",
                theirs, ours / theirs);
    return 0;
}
