// The console writer: whole lines, one write each, serialized across threads.
#include "common/console.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace tarnix::console {

namespace {

Settings current;

// Guards the descriptors while a line is written: a write to a pipe or a terminal may be partial, and the rest
// of a line must follow it before another thread's line begins.
std::mutex& writeLock() {
    static std::mutex lock;
    return lock;
}

void writeLine(int fd, std::string_view text) {
    std::string whole(text);
    if (whole.empty() || whole.back() != '\n') whole.push_back('\n');
    std::lock_guard guard(writeLock());
    size_t written = 0;
    while (written < whole.size()) {
        const ssize_t n = ::write(fd, whole.data() + written, whole.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        written += static_cast<size_t>(n);
    }
}

}  // namespace

void configure(const Settings& settings) { current = settings; }

const Settings& settings() { return current; }

void line(std::string_view text) { writeLine(current.outputFD, text); }

void note(std::string_view text) {
    if (!current.quiet) writeLine(current.outputFD, text);
}

void error(std::string_view text) { writeLine(current.errorFD, text); }

}  // namespace tarnix::console
