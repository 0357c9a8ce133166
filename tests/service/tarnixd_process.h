// The real tarnixd as a test runs it: its own home and XDG folders, extra environment, output and errors in
// files, an optional step in the child before the exec (a private mount namespace, say), killed and reaped at the
// end. Also what the tests ask of a running one: its descriptors, its zombie children, a GET on its port.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/file_contents.h"
#include "support/temp_dir.h"

namespace tarnix::test {

class TarnixdProcess {
public:
    struct Setup {
        std::vector<std::string> arguments;
        std::map<std::string, std::string> environment{};
        // Runs in the child before the exec; a false answer ends the child with status 126.
        std::function<bool()> beforeExec{};
        std::string tag = "run";
    };

    TarnixdProcess(const TempDir& dir, Setup setup)
        : out_(dir / (setup.tag + ".out")), err_(dir / (setup.tag + ".err")) {
        const std::string home = dir.path().string();
        pid_ = ::fork();
        if (pid_ == 0) {
            const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int in = ::open("/dev/null", O_RDONLY);
            if (out < 0 || err < 0 || in < 0) ::_exit(127);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            // Nothing of the test process is passed on: the service's own descriptors are counted.
            ::syscall(SYS_close_range, 3U, ~0U, 0U);
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
            ::setenv("XDG_STATE_HOME", (home + "/logs").c_str(), 1);
            // Whoever runs the tests may itself run under a service manager.
            ::unsetenv("INVOCATION_ID");
            ::unsetenv("XPC_SERVICE_NAME");
            for (const auto& [name, value] : setup.environment) ::setenv(name.c_str(), value.c_str(), 1);
            if (setup.beforeExec && !setup.beforeExec()) ::_exit(126);
            std::vector<char*> argv{const_cast<char*>(TARNIXD_PATH)};
            for (auto& argument : setup.arguments) argv.push_back(argument.data());
            argv.push_back(nullptr);
            ::execv(TARNIXD_PATH, argv.data());
            ::_exit(127);
        }
    }
    ~TarnixdProcess() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    TarnixdProcess(const TarnixdProcess&) = delete;
    TarnixdProcess& operator=(const TarnixdProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The exit status when the process ended within `limit` (128 + signal when killed); absent otherwise.
    std::optional<int> exitStatus(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return status_;
    }

    // Waits until `done` holds; false when the process ended or `limit` passed first.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done()) return true;
            if (exitStatus(std::chrono::milliseconds(0))) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Waits until the output holds `text` `times` times.
    bool waitForOutput(const std::string& text, size_t times = 1,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return waitFor([&] { return occurrences(output(), text) >= times; }, limit);
    }

    void signal(int number) const { ::kill(pid_, number); }
    std::string output() const { return readText(out_); }
    std::string errors() const { return readText(err_); }

    // Descriptors the process has open now.
    size_t openDescriptors() const {
        std::error_code error;
        size_t count = 0;
        for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
            ++count;
        }
        return count;
    }

    // Children of the process that have ended and were not reaped.
    std::vector<pid_t> zombieChildren() const {
        std::vector<pid_t> zombies;
        std::error_code error;
        for (auto it = std::filesystem::directory_iterator("/proc", error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string stat = readText(it->path() / "stat");
            // "pid (comm) S ppid ...": the name may hold blanks and parentheses, so the fields after the last ")".
            const size_t close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream fields(stat.substr(close + 1));
            std::string state;
            pid_t parent = 0;
            fields >> state >> parent;
            if (parent == pid_ && state == "Z") zombies.push_back(std::stoi(name));
        }
        return zombies;
    }

    static size_t occurrences(const std::string& text, const std::string& part) {
        size_t count = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
        return count;
    }

private:
    std::filesystem::path out_;
    std::filesystem::path err_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// A port nobody listens on now: the system's choice for a socket closed again at once.
inline uint16_t unusedPort() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(address.sin6_port);
}

// GET / over loopback; the answer's bytes as they came, empty when nobody answers.
inline std::string getRoot(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            ssize_t n = 0;
            while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
        }
    }
    if (fd >= 0) ::close(fd);
    return answer;
}

}  // namespace tarnix::test
