// Fuzzes the reader of HTTP Basic credentials, which every request of a password-protected printer passes
// through: any header gives credentials or nothing, never a crash, and what it gives re-encodes to itself.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "access/password.h"
#include "common/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string header(reinterpret_cast<const char*>(data), size);
    auto credentials = tarnix::BasicCredentials::parse(header);
    if (!credentials) return 0;
    if (credentials->user + ":" + credentials->password != credentials->text) std::abort();
    auto again = tarnix::BasicCredentials::parse("Basic " + tarnix::base64::encode(tarnix::bytesOf(credentials->text)));
    if (!again || again->text != credentials->text) std::abort();
    return 0;
}
