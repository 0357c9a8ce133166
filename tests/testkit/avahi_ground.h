// A private DNS-SD world for one test: a network namespace of its own with only loopback, a private system bus
// and an avahi-daemon inside the namespace, so that nothing is announced beyond the test. The test process and
// the Avahi tools reach the daemon over the bus, whose socket is a path in the test's folder.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testkit/file_contents.h"
#include "testkit/run_tool.h"
#include "testkit/temp_dir.h"

namespace tarnix::test {

// A program started with its output in a file, stopped with SIGTERM and reaped when the holder goes away.
class Spawned {
public:
    Spawned() = default;
    Spawned(std::vector<std::string> arguments, const std::filesystem::path& log,
            const std::map<std::string, std::string>& environment = {}) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            const int in = ::open("/dev/null", O_RDONLY);
            if (out < 0 || in < 0) ::_exit(127);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            // The test run itself may be a service manager's; a tarnixd started here must not think it is one,
            // or SIGHUP would end it instead of restarting it in place.
            ::unsetenv("INVOCATION_ID");
            ::unsetenv("XPC_SERVICE_NAME");
            for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
            std::vector<char*> argv;
            for (auto& argument : arguments) argv.push_back(argument.data());
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
    }
    Spawned(Spawned&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    Spawned& operator=(Spawned&& other) noexcept {
        if (this != &other) {
            stop();
            pid_ = std::exchange(other.pid_, -1);
        }
        return *this;
    }
    ~Spawned() { stop(); }

    pid_t pid() const { return pid_; }
    bool running() const {
        return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0;
    }
    // SIGTERM, then SIGKILL after two seconds; reaped either way.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) != 0) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// One service as `avahi-browse -p -r` shows it.
struct BrowsedService {
    std::string name;
    std::string type;
    std::string host;
    std::string address;
    int port = 0;
    std::vector<std::string> txt;  // "key=value" entries, in the order the tool prints them
};

class AvahiGround {
public:
    static constexpr const char* kHostName = "tarnix-ground";

    // `hostName` is the name the daemon announces this "computer" under.
    explicit AvahiGround(std::string hostName = kHostName) : dir_("tarnix-avahi"), hostName_(std::move(hostName)) {
        static std::atomic<int> counter{0};
        netns_ = "tarnix-bj-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        busSocket_ = (dir_ / "system_bus_socket").string();
        busAddress_ = "unix:path=" + busSocket_;
        if (::geteuid() != 0) {
            problem_ = "network namespaces need root";
            return;
        }
        if (runTool("ip netns add " + netns_, ErrorOutput::merged).status != 0 ||
            runTool("ip -n " + netns_ + " link set lo up", ErrorOutput::merged).status != 0) {
            problem_ = "cannot make the network namespace " + netns_;
            return;
        }
        madeNetns_ = true;
        writeBusConfig();
        writeAvahiConfig("lo");
        bus_ = Spawned({"dbus-daemon", "--config-file=" + (dir_ / "dbus.conf").string(), "--nofork", "--nopidfile"},
                       dir_ / "dbus.log");
        if (!waitFor([&] { return std::filesystem::exists(busSocket_); }, std::chrono::seconds(10))) {
            problem_ = "the private system bus did not start: " + readText(dir_ / "dbus.log");
            return;
        }
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress_.c_str(), 1);
        ::setenv("AVAHI_COMPAT_NOWARN", "1", 1);
        if (!startAvahi()) problem_ = "avahi-daemon did not start: " + readText(dir_ / "avahi.log");
    }
    ~AvahiGround() {
        for (auto& process : helpers_) process.stop();
        avahi_.stop();
        bus_.stop();
        if (madeNetns_) runTool("ip netns del " + netns_, ErrorOutput::discarded);
        if (madeEtc_) {
            std::error_code ignored;
            std::filesystem::remove_all(etcFolder(), ignored);
        }
    }
    AvahiGround(const AvahiGround&) = delete;
    AvahiGround& operator=(const AvahiGround&) = delete;

    // Why the ground could not be made; absent when it stands.
    const std::optional<std::string>& problem() const { return problem_; }
    const std::string& netns() const { return netns_; }
    const std::string& busAddress() const { return busAddress_; }
    const TempDir& dir() const { return dir_; }

    // Points this process's DNS-SD and Avahi clients at this ground's bus (the last ground made is chosen already).
    void choose() const { ::setenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress_.c_str(), 1); }

    // Joins two grounds by a virtual Ethernet link (10.77.0.1 and 10.77.0.2) that carries multicast, and
    // restarts both daemons on it: two computers on one small network, so that a name can be taken by the other.
    static bool link(AvahiGround& a, AvahiGround& b) {
        static std::atomic<int> counter{0};
        const std::string tag = std::to_string(::getpid() % 100000) + "x" + std::to_string(counter++);
        const std::string left = "tva" + tag, right = "tvb" + tag;  // interface names have at most 15 characters
        const std::string commands[] = {
            "ip -n " + a.netns_ + " link add " + left + " type veth peer name " + right + " netns " + b.netns_,
            "ip -n " + a.netns_ + " addr add 10.77.0.1/24 dev " + left,
            "ip -n " + b.netns_ + " addr add 10.77.0.2/24 dev " + right,
            "ip -n " + a.netns_ + " link set " + left + " up",
            "ip -n " + b.netns_ + " link set " + right + " up",
            "ip -n " + a.netns_ + " route add 224.0.0.0/4 dev " + left,
            "ip -n " + b.netns_ + " route add 224.0.0.0/4 dev " + right,
        };
        for (const std::string& command : commands) {
            if (runTool(command, ErrorOutput::merged).status != 0) return false;
        }
        for (auto [ground, interface] : {std::pair{&a, left}, std::pair{&b, right}}) {
            ground->stopAvahi();
            ground->writeAvahiConfig("lo," + interface);
            if (!ground->startAvahi()) return false;
        }
        return true;
    }

    // The hosts file that programs started in the namespace with `ip netns exec` read in place of /etc/hosts
    // (ip bind-mounts /etc/netns/<name>/hosts over it): the reverse-DNS names of this network. Removed with
    // the ground.
    void setHosts(const std::string& text) {
        std::filesystem::create_directories(etcFolder());
        madeEtc_ = true;
        std::ofstream(etcFolder() / "hosts") << text;
    }

    // Starts avahi-daemon in the namespace and waits until it serves; false when it did not within 10 s.
    bool startAvahi() {
        std::filesystem::create_directories("/run/avahi-daemon");
        const auto log = dir_ / "avahi.log";
        const size_t before = readText(log).size();
        // `ip netns exec` gives the command a mount namespace of its own, so the tmpfs keeps this daemon's pid
        // file and socket apart from every other daemon's.
        avahi_ = Spawned({"ip", "netns", "exec", netns_, "sh", "-c",
                          "mount -t tmpfs tmpfs /run/avahi-daemon && exec avahi-daemon -f " +
                              (dir_ / "avahi-daemon.conf").string() + " --no-drop-root --no-chroot --no-rlimits"},
                         log, {{"DBUS_SYSTEM_BUS_ADDRESS", busAddress_}});
        return waitFor(
            [&] { return readText(log).find("Server startup complete", before) != std::string::npos; },
            std::chrono::seconds(10));
    }
    void stopAvahi() { avahi_.stop(); }
    pid_t avahiPid() const { return avahi_.pid(); }

    // `command` run inside the namespace with the private bus; its output.
    ToolResult inNetns(const std::string& command) const {
        return runTool("DBUS_SYSTEM_BUS_ADDRESS=" + busAddress_ + " ip netns exec " + netns_ + " " + command,
                       ErrorOutput::merged);
    }

    // A service started inside the namespace (`ip netns exec` becomes the program, so signals reach it) with HOME
    // and the XDG data and state folders inside `home`, the ground's bus unless `bus` names another, and its
    // output in `log`; stopped when the holder goes away.
    Spawned spawnInside(const std::string& program, const std::vector<std::string>& arguments,
                        const std::filesystem::path& home, const std::filesystem::path& log,
                        const std::string& bus = "") const {
        std::vector<std::string> command{"ip", "netns", "exec", netns_, program};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return Spawned(command, log,
                       {{"HOME", home.string()},
                        {"XDG_DATA_HOME", (home / "data").string()},
                        {"XDG_STATE_HOME", (home / "logs").string()},
                        {"DBUS_SYSTEM_BUS_ADDRESS", bus.empty() ? busAddress_ : bus}});
    }

    // A long-running Avahi tool (avahi-publish) started in the namespace; stopped with the ground. True once it
    // says it is established.
    bool publish(const std::vector<std::string>& arguments) {
        const auto log = dir_ / ("publish-" + std::to_string(helpers_.size()) + ".log");
        std::vector<std::string> command{"ip", "netns", "exec", netns_, "avahi-publish"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        helpers_.emplace_back(command, log, std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", busAddress_}});
        return waitFor([&] { return readText(log).find("Established") != std::string::npos; },
                       std::chrono::seconds(10));
    }

    // Every resolved service of the type (subtypes as "_universal._sub._ipp._tcp"), as avahi-browse lists them now.
    std::vector<BrowsedService> browse(const std::string& type) const {
        const ToolResult result = inNetns("avahi-browse -p -r -t " + type);
        std::vector<BrowsedService> services;
        std::istringstream lines(result.output);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("=;", 0) != 0) continue;
            std::vector<std::string> fields;
            size_t start = 0;
            for (int i = 0; i < 9; ++i) {
                const size_t end = line.find(';', start);
                fields.push_back(line.substr(start, end - start));
                if (end == std::string::npos) break;
                start = end + 1;
            }
            if (fields.size() < 9) continue;
            BrowsedService service;
            service.name = unescaped(fields[3]);
            service.type = fields[4];
            service.host = fields[6];
            service.address = fields[7];
            service.port = std::atoi(fields[8].c_str());
            if (start <= line.size()) service.txt = txtEntries(line.substr(start));
            services.push_back(std::move(service));
        }
        return services;
    }

    // The names of the resolved services of the type, each once.
    std::vector<std::string> browseNames(const std::string& type) const {
        std::vector<std::string> names;
        for (const auto& service : browse(type)) {
            if (std::find(names.begin(), names.end(), service.name) == names.end()) names.push_back(service.name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    template <typename Predicate>
    static bool waitFor(Predicate done, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

private:
    // avahi-browse writes "\032" (decimal) for a blank and "\." style escapes for punctuation.
    static std::string unescaped(const std::string& text) {
        std::string out;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\\' && i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
                std::isdigit(static_cast<unsigned char>(text[i + 2])) &&
                std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
                out += static_cast<char>(std::stoi(text.substr(i + 1, 3)));
                i += 3;
            } else if (text[i] == '\\' && i + 1 < text.size()) {
                out += text[++i];
            } else {
                out += text[i];
            }
        }
        return out;
    }

    // "\"a=1\" \"b=2\"" as {"a=1", "b=2"}.
    static std::vector<std::string> txtEntries(const std::string& text) {
        std::vector<std::string> entries;
        size_t i = 0;
        while ((i = text.find('"', i)) != std::string::npos) {
            const size_t end = text.find("\" ", i + 1);
            const size_t close = end == std::string::npos ? text.rfind('"') : end;
            if (close <= i) break;
            entries.push_back(text.substr(i + 1, close - i - 1));
            i = close + 1;
        }
        return entries;
    }

    std::filesystem::path etcFolder() const { return std::filesystem::path("/etc/netns") / netns_; }

    void writeBusConfig() {
        std::string config = readText("/usr/share/dbus-1/system.conf");
        auto replace = [&](const std::string& from, const std::string& to) {
            if (const size_t at = config.find(from); at != std::string::npos) config.replace(at, from.size(), to);
        };
        replace("<listen>unix:path=/run/dbus/system_bus_socket</listen>", "<listen>" + busAddress_ + "</listen>");
        replace("<pidfile>/run/dbus/pid</pidfile>", "");
        replace("<user>messagebus</user>", "");
        replace("<fork/>", "");
        replace("<syslog/>", "");
        // Relative to the configuration file otherwise, and without it avahi's bus policy is missing.
        replace("<includedir>system.d</includedir>", "<includedir>/usr/share/dbus-1/system.d</includedir>");
        std::ofstream(dir_ / "dbus.conf") << config;
    }

    void writeAvahiConfig(const std::string& interfaces) {
        std::ofstream(dir_ / "avahi-daemon.conf") << "[server]\nhost-name=" << hostName_
                                                   << "\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=" << interfaces
                                                   << "\nratelimit-interval-usec=1000000\nratelimit-burst=1000\n"
                                                      "[wide-area]\nenable-wide-area=no\n"
                                                      "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    }

    TempDir dir_;
    std::string hostName_;
    std::string netns_;
    std::string busSocket_;
    std::string busAddress_;
    bool madeNetns_ = false;
    bool madeEtc_ = false;
    std::optional<std::string> problem_;
    Spawned bus_;
    Spawned avahi_;
    std::vector<Spawned> helpers_;
};

}  // namespace tarnix::test
