// Writing a record's text out whole.
#include "printer/record_writing.h"

#include <unistd.h>

#include <cerrno>

namespace tarnix {

// Each write starts at `done`: a 100-byte record cut short after 60 bytes continues with the last
// 40, and empty text succeeds without writing.
bool writeRecord(int fd, std::string_view text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace tarnix
