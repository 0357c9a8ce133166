// getrandom until the span is full: a call may give fewer bytes than asked or be interrupted.
#include "common/random_bytes.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace tarnix {

void fillRandom(std::span<uint8_t> out) {
    size_t filled = 0;
    while (filled < out.size()) {
        const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<size_t>(got);
    }
}

Bytes randomBytes(size_t count) {
    Bytes out(count);
    fillRandom(out);
    return out;
}

}  // namespace tarnix
