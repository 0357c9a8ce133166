// Fuzzes the reader of the stored printing-password text, which comes from the settings file: any text gives a
// hash or nothing, and a hash read writes back to a text that reads as the same hash.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "access/password.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto hash = tarnix::PasswordHash::fromEncoded(text);
    if (!hash) return 0;
    if (hash->hash.size() != 32 || hash->iterations < tarnix::PasswordHash::kMinIterations ||
        hash->iterations > tarnix::PasswordHash::kMaxIterations) {
        std::abort();
    }
    if (tarnix::PasswordHash::fromEncoded(hash->encoded()) != hash) std::abort();
    return 0;
}
