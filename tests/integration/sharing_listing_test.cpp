// What the real tarnixd tells `tarnixd control` about CUPS sharing: the queues and pools it shares and the queues
// it skips with their reasons, as its last refresh planned them, and why CUPS could not be asked while sharing is on; and the
// held jobs of a shared printer whose queue CUPS dropped. A private cupsd, a network printer and tarnixd itself
// run inside a network namespace of the test's (tarnixd listens on every address); the control socket and
// cupsd's socket are files, reached from outside it.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "integration/ipptool_support.h"
#include "integration/sharing_peers.h"
#include "json/json.h"
#include "platform/process_runner.h"
#include "testkit/tarnixd_process.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::SharingPeers;

// Waits until `done` holds, up to `limit`, however long each try takes (each asks tarnixd through a process).
bool within(std::chrono::seconds limit, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

// Enters the network namespace `name` (made by `ip netns add`); run in the child before tarnixd starts.
bool enterNamespace(const std::string& name) {
    const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return entered;
}

class SharingListing : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists("/usr/sbin/cupsd") && fs::exists("/usr/sbin/ippeveprinter"))
            << "cupsd or ippeveprinter is missing: install the packages of scripts/packages";
        ASSERT_EQ(::geteuid(), 0u) << "network namespaces need root";
        peers_ = std::make_unique<SharingPeers>(dir_ / "peers");
        ASSERT_TRUE(peers_->started()) << peers_->output();
        socket_ = peers_->cupsd("c1");
        ASSERT_FALSE(socket_.empty()) << peers_->output();
        port_ = test::freePortPair();
        state_ = dir_ / "state";
    }

    // tarnixd sharing the private cupsd's queues, refreshing every second, in the peers' namespace.
    void startTarnixd(std::vector<std::string> more = {}) {
        std::vector<std::string> arguments{"--state-dir", state_.string(), "--log", (dir_ / "logs/jobs.jsonl").string(),
                                           "--port", std::to_string(port_), "--no-bonjour", "--cups-server", socket_,
                                           "--refresh", "1", "--folder", (dir_ / "out").string()};
        arguments.insert(arguments.end(), more.begin(), more.end());
        daemon_ = std::make_unique<test::Tarnixd>(dir_, arguments, "tarnixd", std::map<std::string, std::string>{},
                                                  [ns = peers_->ns()] { return enterNamespace(ns); });
        ASSERT_TRUE(daemon_->waitForOutput("  Control:  ", 90s)) << daemon_->output() << daemon_->errors();
    }

    // `tarnixd control OP ARGUMENTS...` as root: its exit status and its answer, parsed (an empty object when
    // it printed no JSON).
    std::pair<int, json::Value> control(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "control");
        arguments.insert(arguments.end(), {"--state-dir", state_.string()});
        const CommandResult answered = ProcessRunner().run(TARNIXD_PATH, arguments, 60);
        try {
            return {answered.status, json::parse(answered.output)};
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what() << ": " << answered.output;
        }
        return {answered.status, json::Value::object()};
    }
    // The printer list of `tarnixd control printers`.
    json::Value printers() {
        auto [status, answer] = control({"printers"});
        EXPECT_EQ(status, 0) << answer.dump();
        return answer.contains("printers") ? answer.at("printers") : json::Value::object();
    }
    // The status record's entry for the printer at `path`; null when there is none.
    json::Value statusOf(const std::string& path) {
        auto [status, answer] = control({"status"});
        EXPECT_EQ(status, 0) << answer.dump();
        if (!answer.contains("status") || !answer.at("status").contains("printers")) return nullptr;
        for (const json::Value& printer : answer.at("status").at("printers")) {
            if (text(printer, "path") == path) return printer;
        }
        return nullptr;
    }
    // The ids of the jobs held in a status entry, in hold order.
    static std::vector<int32_t> heldIDs(const json::Value& printer) {
        std::vector<int32_t> ids;
        if (!printer.is_object() || !printer.contains("heldJobList")) return ids;
        for (const json::Value& job : printer.at("heldJobList")) ids.push_back(job.at("id").get<int32_t>());
        return ids;
    }

    // Prints a one-page PDF named `name` to the shared printer at `path`, from inside the namespace.
    void print(const std::string& path, const std::string& name) {
        // A page CUPS's own filters take as it is.
        const fs::path pdf = fs::path(TARNIX_FIXTURES) / "printer" / "page.pdf";
        const fs::path request = dir_ / (name + ".test");
        std::ofstream(request) << testing_support::ipptool::printJobTest(name);
        const CommandResult printed = ProcessRunner().run(
            "/usr/sbin/ip", {"netns", "exec", peers_->ns(), "ipptool", "-T", "30", "-f", pdf.string(),
                             "ipp://127.0.0.1:" + std::to_string(port_) + "/" + path, request.string()},
            90);
        ASSERT_EQ(printed.status, 0) << printed.output;
    }

    static size_t count(const json::Value& list, const char* key) {
        return list.contains(key) && list.at(key).is_array() ? list.at(key).size() : 0;
    }
    static std::string text(const json::Value& item, const char* key) {
        return item.contains(key) && item.at(key).is_string() ? item.at(key).get<std::string>() : std::string();
    }
    // The entry for `queue` in the list's `key` ("shared" or "skipped"); null when there is none.
    static json::Value find(const json::Value& list, const char* key, const std::string& queue) {
        if (count(list, key) == 0) return nullptr;
        for (const json::Value& item : list.at(key)) {
            if (item.is_object() && text(item, "queue") == queue) return item;
        }
        return nullptr;
    }

    test::TempDir dir_{"tarnix-sharing-listing"};
    std::unique_ptr<SharingPeers> peers_;
    std::string socket_;
    uint16_t port_ = 0;
    fs::path state_;
    std::unique_ptr<test::Tarnixd> daemon_;
};

TEST_F(SharingListing, SharedAndSkippedQueuesAndTheLastCUPSError) {
    ASSERT_TRUE(peers_->addQueue("c1", "office", 'a'));
    ASSERT_EQ(SharingPeers::tool(socket_, "lpadmin", {"-p", "office", "-D", "Office Inkjet", "-L", "Hall"}).status, 0);
    ASSERT_TRUE(peers_->addQueue("c1", "attic", 'b'));
    // A queue that prints into this very service, and one the command line leaves out.
    ASSERT_EQ(SharingPeers::tool(socket_, "lpadmin",
                                 {"-p", "loop", "-E", "-v", "ipp://localhost:" + std::to_string(port_) + "/printers/x",
                                  "-m", "raw"})
                  .status,
              0);
    startTarnixd({"--exclude", "attic"});

    json::Value list;
    ASSERT_TRUE(within(30s, [&] {
        list = printers();
        return count(list, "shared") > 0;
    })) << daemon_->output();

    ASSERT_EQ(count(list, "shared"), 1u) << list.dump();
    const json::Value office = find(list, "shared", "office");
    ASSERT_TRUE(office.is_object()) << list.dump();
    EXPECT_EQ(text(office, "macName"), "Office Inkjet");
    EXPECT_EQ(text(office, "path"), "printers/office");
    EXPECT_TRUE(text(office, "advertisedName").starts_with("Office Inkjet")) << office.dump();
    EXPECT_FALSE(text(office, "makeAndModel").empty()) << office.dump();
    // The advertised name and path are those the printer really answers under.
    EXPECT_NE(daemon_->output().find("Sharing office as \"" + text(office, "advertisedName") + "\" at ipp://"),
              std::string::npos)
        << daemon_->output();

    const json::Value loop = find(list, "skipped", "loop");
    ASSERT_TRUE(loop.is_object()) << list.dump();
    EXPECT_EQ(text(loop, "macName"), "loop");
    EXPECT_EQ(text(loop, "reason"), "prints back into Tarnix");
    const json::Value attic = find(list, "skipped", "attic");
    ASSERT_TRUE(attic.is_object()) << list.dump();
    EXPECT_FALSE(text(attic, "reason").empty());
    EXPECT_FALSE(list.contains("cupsError")) << list.dump();

    // CUPS goes away: the plan of the last refresh that reached it stays, with the reason it cannot be asked.
    std::ifstream pidFile(peers_->folder() / "c1" / "pid");
    pid_t cupsd = 0;
    ASSERT_TRUE(pidFile >> cupsd);
    ASSERT_GT(cupsd, 1);
    ASSERT_EQ(::kill(cupsd, SIGTERM), 0);
    ASSERT_TRUE(within(30s, [&] {
        list = printers();
        return list.contains("cupsError");
    })) << daemon_->output();
    EXPECT_FALSE(text(list, "cupsError").empty()) << list.dump();
    EXPECT_EQ(count(list, "shared"), 1u) << list.dump();
    EXPECT_TRUE(find(list, "shared", "office").is_object()) << list.dump();
    EXPECT_TRUE(find(list, "skipped", "loop").is_object()) << list.dump();
}

// A pool is a shared printer like a queue: `control printers` lists it with every other printer the status lists
// as shared, and the console names it as the settings do, never by the key the manager keeps it under.
TEST_F(SharingListing, APoolIsListedWithEverySharedPrinterTheStatusLists) {
    ASSERT_TRUE(peers_->addQueue("c1", "office", 'a'));
    ASSERT_TRUE(peers_->addQueue("c1", "hall", 'b'));
    fs::create_directories(state_);
    std::ofstream(state_ / "tarnix.json") << R"({"pools": [{"name": "QA Pool", "members": ["office", "hall"]}]})";
    startTarnixd();
    ASSERT_TRUE(daemon_->waitForOutput("Sharing pool QA Pool as \"QA Pool", 60s)) << daemon_->output();
    EXPECT_EQ(daemon_->output().find("pool:"), std::string::npos) << daemon_->output();

    json::Value list;
    ASSERT_TRUE(within(30s, [&] { return count(list = printers(), "shared") == 3; })) << list.dump();
    const json::Value pool = find(list, "shared", "pool:QA Pool");
    ASSERT_TRUE(pool.is_object()) << list.dump();
    EXPECT_EQ(text(pool, "macName"), "QA Pool");
    EXPECT_TRUE(text(pool, "path").starts_with("printers/pool-")) << pool.dump();
    EXPECT_TRUE(text(pool, "advertisedName").starts_with("QA Pool")) << pool.dump();
    EXPECT_EQ(text(pool, "makeAndModel"), "Tarnix pool of 2 printers");

    // Every printer the status lists as shared, the list has, at the same path.
    auto [status, answer] = control({"status"});
    ASSERT_EQ(status, 0) << answer.dump();
    size_t shared = 0;
    for (const json::Value& printer : answer.at("status").at("printers")) {
        if (text(printer, "kind") != "shared") continue;
        ++shared;
        bool listed = false;
        for (const json::Value& item : list.at("shared")) listed = listed || text(item, "path") == text(printer, "path");
        EXPECT_TRUE(listed) << text(printer, "path") << " " << list.dump();
    }
    EXPECT_EQ(shared, 3u) << answer.dump();
}

TEST_F(SharingListing, WithoutSharingThereIsNothingToTell) {
    ASSERT_TRUE(peers_->addQueue("c1", "office", 'a'));
    startTarnixd({"--no-cups"});
    // Long enough for a refresh, had sharing been on.
    std::this_thread::sleep_for(1500ms);
    const json::Value list = printers();
    ASSERT_TRUE(list.contains("shared") && list.at("shared").is_array()) << list.dump();
    EXPECT_EQ(count(list, "shared"), 0u) << list.dump();
    EXPECT_EQ(count(list, "skipped"), 0u) << list.dump();
    EXPECT_FALSE(list.contains("cupsError")) << list.dump();
}

// A queue CUPS drops while its shared printer holds two jobs: the status and the job list keep them in sight; one
// is cancelled there, the other is not released to a queue that is gone but comes back, under its own number,
// when the queue does, and released then it goes to CUPS.
TEST_F(SharingListing, HeldJobsOfADroppedQueueStayInSightUntilItComesBack) {
    ASSERT_TRUE(peers_->addQueue("c1", "office", 'a'));
    fs::create_directories(state_);
    std::ofstream(state_ / "tarnix.json") << "{\"holdQueues\": [\"office\"]}\n";
    startTarnixd();
    ASSERT_TRUE(daemon_->waitForOutput("Sharing office as ", 30s)) << daemon_->output();
    print("printers/office", "first");
    print("printers/office", "second");
    std::vector<int32_t> held = heldIDs(statusOf("printers/office"));
    ASSERT_EQ(held.size(), 2u) << statusOf("printers/office").dump();

    ASSERT_EQ(SharingPeers::tool(socket_, "lpadmin", {"-x", "office"}).status, 0);
    ASSERT_TRUE(daemon_->waitForOutput("Stopped sharing office", 30s)) << daemon_->output();
    const json::Value retired = statusOf("printers/office");
    EXPECT_EQ(text(retired, "kind"), "retired") << retired.dump();
    EXPECT_EQ(heldIDs(retired), held);
    auto [listed, jobs] = control({"jobs"});
    ASSERT_EQ(listed, 0) << jobs.dump();
    size_t shown = 0;
    for (const json::Value& job : jobs.at("jobs")) {
        if (text(job, "printerPath") == "printers/office" && text(job, "state") == "pending-held") ++shown;
    }
    EXPECT_EQ(shown, 2u) << jobs.dump();

    auto [refused, refusal] = control({"release", "--job", std::to_string(held[0])});
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(text(refusal, "error"), "No printer you can release is at printers/office.") << refusal.dump();
    auto [canceled, cancel] = control({"cancelHeld", "--job", std::to_string(held[0])});
    ASSERT_EQ(canceled, 0) << cancel.dump();
    EXPECT_EQ(heldIDs(statusOf("printers/office")), std::vector<int32_t>{held[1]});

    ASSERT_TRUE(peers_->addQueue("c1", "office", 'a'));
    json::Value back;
    ASSERT_TRUE(within(30s, [&] {
        back = statusOf("printers/office");
        return text(back, "kind") == "shared";
    })) << daemon_->output();
    EXPECT_EQ(heldIDs(back), std::vector<int32_t>{held[1]}) << back.dump();
    auto [released, release] = control({"release", "--job", std::to_string(held[1])});
    ASSERT_EQ(released, 0) << release.dump();
    EXPECT_EQ(release.value("released", 0), 1) << release.dump();
    // The released job went to the queue, which CUPS took.
    EXPECT_TRUE(daemon_->waitForOutput("sent job " + std::to_string(held[1]) + " ", 30s)) << daemon_->output();
    EXPECT_NE(daemon_->output().find(") to cups job "), std::string::npos) << daemon_->output();
}

}  // namespace
}  // namespace tarnix
