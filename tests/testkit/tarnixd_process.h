// The real tarnixd for tests: started with HOME and the XDG folders inside the test's folder, its output and
// errors in files there, nothing of the test process passed on but the standard streams, killed and reaped when
// the holder goes away. Also what tests ask of a running one: its descriptors and its unreaped children. The test
// binary defines TARNIXD_PATH.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testkit/file_contents.h"
#include "testkit/temp_dir.h"

namespace tarnix::test {

class Tarnixd {
public:
    // Starts TARNIXD_PATH with the arguments. `tag` names the output files ("<tag>.out", "<tag>.err") in `dir`;
    // `environment` sets further variables (PATH, for example) after HOME and the XDG folders. `beforeExec` runs
    // in the child just before the exec (to enter a private mount namespace, say); when it answers false the
    // child ends with status 126. `networkNamespace`, a descriptor of a network namespace the test made, runs it
    // there (where it may listen on every address).
    Tarnixd(const TempDir& dir, std::vector<std::string> arguments, const std::string& tag = "run",
            const std::map<std::string, std::string>& environment = {},
            const std::function<bool()>& beforeExec = nullptr, int networkNamespace = -1)
        : out_(dir / (tag + ".out")), err_(dir / (tag + ".err")) {
        const std::string home = dir.path().string();
        // Emptied here rather than in the child: a tag used again would otherwise show the previous run's output
        // until the child got round to it, and a wait for a line of that output would end before this run began.
        const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int in = ::open("/dev/null", O_RDONLY);
            if (out < 0 || err < 0 || in < 0) ::_exit(127);
            if (networkNamespace >= 0 && ::setns(networkNamespace, CLONE_NEWNET) != 0) ::_exit(126);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            // The service's own descriptors are what tests count.
            ::syscall(SYS_close_range, 3U, ~0U, 0U);
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
            ::setenv("XDG_STATE_HOME", (home + "/logs").c_str(), 1);
            // The test run itself may be a service manager's; the service must not think it is.
            ::unsetenv("INVOCATION_ID");
            ::unsetenv("XPC_SERVICE_NAME");
            for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
            if (beforeExec && !beforeExec()) ::_exit(126);
            std::vector<char*> argv{const_cast<char*>(TARNIXD_PATH)};
            for (auto& argument : arguments) argv.push_back(argument.data());
            argv.push_back(nullptr);
            ::execv(TARNIXD_PATH, argv.data());
            ::_exit(127);
        }
        if (out >= 0) ::close(out);
        if (err >= 0) ::close(err);
    }
    ~Tarnixd() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Tarnixd(const Tarnixd&) = delete;
    Tarnixd& operator=(const Tarnixd&) = delete;

    pid_t pid() const { return pid_; }

    // The exit status when the process ended by itself within `limit` (128 + the signal when a signal ended
    // it); absent otherwise (it then still runs).
    std::optional<int> exitStatus(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return status_;
    }

    // Waits until the output holds `text`; false when the process ended or `limit` passed first. The first start
    // in a state folder makes an RSA key for IPPS, which takes a while under the sanitizers.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (output().find(text) != std::string::npos) return true;
            if (exitStatus(std::chrono::milliseconds(0))) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Waits until `done` holds; false when the process ended or `limit` passed first.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done()) return true;
            if (exitStatus(std::chrono::milliseconds(0))) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // How often `part` occurs in `text`.
    static size_t occurrences(const std::string& text, const std::string& part) {
        size_t count = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
        return count;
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
    // Waits until `count` reaches `wanted`, as long as it keeps growing: false only once it stood still for `quiet`
    // (or the process ended). For many saves, each of which asks the render helper a question, whose pace a loaded
    // machine sets.
    bool waitWhileGrowing(const std::function<size_t()>& count, size_t wanted,
                          std::chrono::milliseconds quiet = std::chrono::seconds(60)) {
        for (size_t now = count(); now < wanted; now = count()) {
            if (!waitFor([&] { return count() > now; }, quiet)) return false;
        }
        return true;
    }

    // A child may be caught between its end and its reaping at any moment; a leaked one stays a zombie.
    bool reapsEveryChild(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return waitFor([this] { return zombieChildren().empty(); }, limit);
    }

    std::vector<pid_t> zombieChildren() const {
        std::vector<pid_t> zombies;
        std::error_code error;
        for (auto it = std::filesystem::directory_iterator("/proc", error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string stat = readText(it->path() / "stat");
            // "pid (name) S ppid ...": the name may hold blanks and parentheses, so the fields after the last ")".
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

private:
    std::filesystem::path out_;
    std::filesystem::path err_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// A TCP port nobody listens on now, on every address: the system's choice for a socket closed again at once.
inline uint16_t freePort() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    socklen_t length = sizeof address;
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok) throw std::runtime_error("no free port");
    return ntohs(address.sin6_port);
}

// Whether a TCP port can be bound on every address now.
inline bool portIsFree(uint16_t port) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    const bool free = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    return free;
}

// A free port whose next port is free too: tarnixd listens for IPPS on the port after the plain one.
inline uint16_t freePortPair() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const uint16_t port = freePort();
        if (port < 65534 && portIsFree(static_cast<uint16_t>(port + 1))) return port;
    }
    throw std::runtime_error("no two free ports in a row");
}

// Sends `request` to the port on 127.0.0.1 and reads until the other side closes; the answer's bytes as they
// came, empty when nobody answers.
inline std::string exchangeOverLoopback(uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            ssize_t n = 0;
            while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
        }
    }
    if (fd >= 0) ::close(fd);
    return answer;
}

// GET / over loopback; the answer's bytes as they came, empty when nobody answers.
inline std::string askRoot(uint16_t port) {
    return exchangeOverLoopback(port, "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
}

}  // namespace tarnix::test
