// Captures what the console writer prints during one test: the output and the error output each go to a pipe
// that a thread of its own drains, so writers never wait.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "common/console.h"
#include "common/file_descriptor.h"

namespace tarnix::test {

// Points the console at two pipes while it lives and collects what is printed; restores the settings after.
class CapturedConsole {
public:
    explicit CapturedConsole(bool quiet = false) : saved_(console::settings()) {
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        FileDescriptor outRead(out[0]), errRead(err[0]);
        outWrite_.reset(out[1]);
        errWrite_.reset(err[1]);
        outReader_ = std::thread([this, fd = std::move(outRead)] { out_ = drain(fd.get()); });
        errReader_ = std::thread([this, fd = std::move(errRead)] { err_ = drain(fd.get()); });
        console::configure({.outputFD = outWrite_.get(), .errorFD = errWrite_.get(), .quiet = quiet});
    }
    ~CapturedConsole() { finish(); }

    // Everything printed on the output and on the error output; ends the capture.
    std::pair<std::string, std::string> finish() {
        if (outReader_.joinable()) {
            console::configure(saved_);
            outWrite_.reset();
            errWrite_.reset();
            outReader_.join();
            errReader_.join();
        }
        return {out_, err_};
    }

private:
    static std::string drain(int fd) {
        std::string text;
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
        return text;
    }

    console::Settings saved_;
    FileDescriptor outWrite_, errWrite_;
    std::string out_, err_;
    std::thread outReader_, errReader_;
};

}  // namespace tarnix::test
