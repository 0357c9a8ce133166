// A private system bus with polkitd on it, for tests of the administrator unlock: the bus listens in a folder of
// the test's own, the process's DBUS_SYSTEM_BUS_ADDRESS points at it, and polkitd reads our action file and a
// rules file that grants the right to the members of one group the test makes. Everything the fixture made
// (daemons, group, users, files) goes when it is released.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testkit/peer_process.h"
#include "testkit/run_tool.h"
#include "testkit/temp_dir.h"

namespace tarnix::test {

class PrivatePolkit {
public:
    static bool available() {
        return ::geteuid() == 0 && ::access("/usr/lib/polkit-1/polkitd", X_OK) == 0 &&
               ::access("/usr/bin/dbus-daemon", X_OK) == 0 && ::access("/usr/bin/pkcheck", X_OK) == 0 &&
               ::access("/usr/sbin/useradd", X_OK) == 0;
    }

    PrivatePolkit() {
        const std::string tag = std::to_string(::getpid());
        group_ = "txunlock" + tag;
        granted_ = "txadm" + tag;
        refused_ = "txusr" + tag;
        rules_ = "/etc/polkit-1/rules.d/49-tarnix-test-" + tag + ".rules";

        // polkitd drops to its own account and must reach the bus socket.
        std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
        const std::string config = (dir_ / "system-bus.conf").string();
        const std::string socket = (dir_ / "system_bus_socket").string();
        runTool("sed -e '/<user>messagebus<\\/user>/d' -e '/<fork\\/>/d' -e '/<pidfile>/d' -e '/<syslog\\/>/d'"
                " -e '/<standard_system_servicedirs\\/>/d' -e '/<servicehelper>/d'"
                " -e 's|unix:path=/run/dbus/system_bus_socket|unix:path=" + socket + "|'"
                " -e 's|<includedir>system.d</includedir>|<includedir>/usr/share/dbus-1/system.d</includedir>|'"
                " /usr/share/dbus-1/system.conf > " + config,
                ErrorOutput::merged);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
        bus_ = std::make_unique<PeerProcess>(
            std::vector<std::string>{"dbus-daemon", "--config-file=" + config, "--nofork", "--nosyslog"});
        for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));

        runTool("install -m 0644 " + std::string(TARNIX_SOURCE_DIR) +
                    "/dist/polkit/org.tarnix.settings.policy /usr/share/polkit-1/actions/org.tarnix.settings.policy",
                ErrorOutput::merged);
        std::ofstream(rules_) << "polkit.addRule(function(action, subject) {\n"
                                 "    if (action.id == \"org.tarnix.settings\" && subject.isInGroup(\"" + group_ + "\")) {\n"
                                 "        return polkit.Result.YES;\n"
                                 "    }\n"
                                 "});\n";
        runTool("groupadd " + group_ + " && useradd -M -U -s /usr/sbin/nologin -G " + group_ + " " + granted_ +
                    " && useradd -M -U -s /usr/sbin/nologin " + refused_,
                ErrorOutput::merged);

        polkitd_ = std::make_unique<PeerProcess>(std::vector<std::string>{"/usr/lib/polkit-1/polkitd"});
        for (int i = 0; i < 200; ++i) {
            if (runTool("pkaction --action-id org.tarnix.settings", ErrorOutput::discarded).status == 0) {
                ready_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }

    ~PrivatePolkit() {
        polkitd_.reset();
        bus_.reset();
        std::filesystem::remove(rules_);
        runTool("userdel " + granted_ + "; userdel " + refused_ + "; groupdel " + group_, ErrorOutput::discarded);
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

    PrivatePolkit(const PrivatePolkit&) = delete;
    PrivatePolkit& operator=(const PrivatePolkit&) = delete;

    bool ready() const { return ready_; }
    // An account in the granted group, and one outside it.
    const std::string& granted() const { return granted_; }
    const std::string& refused() const { return refused_; }

private:
    TempDir dir_{"tarnix-polkit"};
    std::string group_;
    std::string granted_;
    std::string refused_;
    std::string rules_;
    std::unique_ptr<PeerProcess> bus_;
    std::unique_ptr<PeerProcess> polkitd_;
    bool ready_ = false;
};

}  // namespace tarnix::test
