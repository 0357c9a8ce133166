// Jobs handed on by the real tarnixd reach their end with no client asking about them: a job to a shared CUPS
// queue, to a pool, to a queue whose jobs go to its backup and to a network printer reached directly show
// completed in `tarnixd control jobs` and on the status page once printed; and a job at a network printer that
// forgets it without restarting ends, telling that it most likely printed. A private cupsd, ippeveprinters, a
// stand-in network printer of the test's and tarnixd run inside a network namespace of the test's; the control
// socket and cupsd's socket are files, reached from outside it.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "access/ipp_client.h"
#include "control/control_client.h"
#include "cups/direct_printer_destination.h"
#include "cups/fake_printer.h"
#include "integration/ipptool_support.h"
#include "integration/sharing_peers.h"
#include "json/json.h"
#include "platform/process_runner.h"
#include "testkit/tarnixd_process.h"
#include "wire/http_reader.h"
#include "wire/socket_stream.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::FakeIPPServer;
using testing_support::FakePrinter;
using testing_support::SharingPeers;

// A PPD with US Letter only, one-sided, passing PDF straight on: no question to the printer, no filter to wait for.
const std::string kLetterPPD = (fs::path(TARNIX_SOURCE_DIR) / "tests/integration/ipp/pdf-and-raster.ppd").string();
constexpr const char* kUnconfirmed =
    "Sent to the printer, which stopped answering before it confirmed the job; it may still print.";
constexpr const char* kAway = "The printer isn't answering; the job goes on once it answers again.";
constexpr const char* kForgotten = "The printer no longer lists this job; it most likely printed.";

// Waits until `done` holds, up to `limit`, however long each try takes.
bool within(std::chrono::seconds limit, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(200ms);
    }
    return done();
}

bool enterNamespace(const std::string& name) {
    const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return entered;
}

// Runs `work` on a thread of its own that has entered the namespace: the sockets it makes belong there.
template <typename Work>
auto inNamespace(const std::string& name, Work work) -> decltype(work()) {
    std::optional<decltype(work())> result;
    std::exception_ptr error;
    std::thread([&] {
        try {
            if (!enterNamespace(name)) throw std::runtime_error("cannot enter the network namespace " + name);
            result.emplace(work());
        } catch (...) {
            error = std::current_exception();
        }
    }).join();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

// How long a view may take to answer while the printer behind it is frozen. A view that waited for the printer
// would take its 10-second time-out; answering from what is known takes milliseconds, and 3 seconds leaves a
// sanitizer build on a loaded machine ample room without coming near the stall.
constexpr auto kPrompt = 3s;

// The longest each kind of question took to be answered.
class Slowest {
public:
    using Clock = std::chrono::steady_clock;

    // Runs one question, timed; false when it was not answered as a phone expects.
    bool timed(const std::string& what, const std::function<bool()>& question) {
        const auto began = Clock::now();
        const bool answered = question();
        longest_[what] = std::max(longest_[what], Clock::now() - began);
        return answered;
    }
    // Every one of `kinds` kinds of question was answered within kPrompt each time; prints the figures.
    void expectPrompt(size_t kinds, size_t polls) const {
        for (const auto& [what, longest] : longest_) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(longest).count();
            EXPECT_LT(longest, kPrompt) << what << " took " << ms << " ms";
            std::cout << what << ": at most " << ms << " ms over " << polls << " polls\n";
        }
        EXPECT_EQ(longest_.size(), kinds);
    }

private:
    std::map<std::string, Clock::duration> longest_;
};

// Runs `poll` every half second for 45 seconds, long enough for every ask of a frozen printer to wait out its
// time-out more than once, and on until `done` holds, up to 150 seconds in all; the number of polls.
size_t pollWhileFrozen(const std::function<void()>& poll, const std::function<bool()>& done) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + 45s;
    const auto limit = Clock::now() + 150s;
    size_t polls = 0;
    while ((Clock::now() < until || !done()) && Clock::now() < limit) {
        ++polls;
        poll();
        std::this_thread::sleep_for(500ms);
    }
    return polls;
}

// A network printer that keeps a job it took as printing and, once told to, forgets it as a printer forgets a
// finished job: Get-Job-Attributes answers client-error-not-found, while its up-time goes on from its start.
class ForgetfulPrinter {
public:
    explicit ForgetfulPrinter(const std::string& ns)
        : started_(std::chrono::steady_clock::now()),
          printer_(inNamespace(ns, [this] {
              return std::make_unique<FakePrinter>([this](const FakeIPPServer::Received& received) {
                  return answer(received);
              });
          })) {}

    uint16_t port() const { return printer_->port(); }
    void forget() { forgotten_ = true; }
    // Get-Job-Attributes asked so far.
    size_t statusAsks() const { return printer_->received(0x0009).size(); }

private:
    int32_t upTime() const {
        return static_cast<int32_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count() + 1);
    }
    IPPMessage answer(const FakeIPPServer::Received& received) {
        const uint16_t code = received.request.code;
        if (code == 0x000B) {
            return FakeIPPServer::answer(
                received, 0,
                {IPPAttributeGroup(IPPGroupTag::printer,
                                   {IPPAttribute("printer-state", IPPValue::enumeration(3)),
                                    IPPAttribute("printer-state-reasons", IPPValue::keyword("none")),
                                    IPPAttribute("printer-is-accepting-jobs", IPPValue::boolean(true)),
                                    IPPAttribute("printer-up-time", IPPValue::integer(upTime())),
                                    IPPAttribute("document-format-supported",
                                                 std::vector<IPPValue>{IPPValue::mimeMediaType("application/pdf"),
                                                                       IPPValue::mimeMediaType("image/urf")})})});
        }
        if (code == 0x000A) return FakeIPPServer::answer(received, 0);
        if (code == 0x0002) {
            const IPPAttribute* name = received.request.attribute("job-name", IPPGroupTag::operation);
            const IPPAttribute* user = received.request.attribute("requesting-user-name", IPPGroupTag::operation);
            jobName_ = name && !name->values.empty() ? name->values.front().stringValue().value_or("") : "";
            user_ = user && !user->values.empty() ? user->values.front().stringValue().value_or("") : "";
            createdAt_ = upTime();
            return FakeIPPServer::answer(received, 0,
                                         {IPPAttributeGroup(IPPGroupTag::job,
                                                            {IPPAttribute("job-id", IPPValue::integer(1)),
                                                             IPPAttribute("job-state", IPPValue::enumeration(3))})});
        }
        if (code == 0x0009) {
            if (forgotten_) return FakeIPPServer::answer(received, 0x0406);
            return FakeIPPServer::answer(
                received, 0,
                {IPPAttributeGroup(IPPGroupTag::job,
                                   {IPPAttribute("job-state", IPPValue::enumeration(5)),
                                    IPPAttribute("job-state-reasons", IPPValue::keyword("job-printing")),
                                    IPPAttribute("job-name", IPPValue::name(jobName_)),
                                    IPPAttribute("job-originating-user-name", IPPValue::name(user_)),
                                    IPPAttribute("time-at-creation", IPPValue::integer(createdAt_)),
                                    IPPAttribute("job-printer-up-time", IPPValue::integer(upTime()))})});
        }
        return FakeIPPServer::answer(received, 0x0501);
    }

    const std::chrono::steady_clock::time_point started_;
    std::atomic<bool> forgotten_{false};
    // Written and read on the printer's one serving thread.
    std::string jobName_;
    std::string user_;
    int32_t createdAt_ = 1;
    std::unique_ptr<FakePrinter> printer_;
};

class ForwardedJobEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists("/usr/sbin/cupsd") && fs::exists("/usr/sbin/ippeveprinter"))
            << "cupsd or ippeveprinter is missing: install the packages of scripts/packages";
        ASSERT_EQ(::geteuid(), 0u) << "network namespaces need root";
        // CUPS's filters and backends run as lp and must reach the queues' files.
        fs::permissions(dir_.path(), fs::perms(0755));
        peers_ = std::make_unique<SharingPeers>(dir_ / "peers");
        ASSERT_TRUE(peers_->started()) << peers_->output();
        socket_ = peers_->cupsd("c1");
        ASSERT_FALSE(socket_.empty()) << peers_->output();
        port_ = test::freePortPair();
        state_ = dir_ / "state";
    }

    void startTarnixd(const std::string& settings) {
        fs::create_directories(state_);
        std::ofstream(state_ / "tarnix.json") << settings;
        std::vector<std::string> arguments{"--state-dir", state_.string(), "--log", (dir_ / "logs/jobs.jsonl").string(),
                                           "--port", std::to_string(port_), "--no-bonjour", "--cups-server", socket_,
                                           "--refresh", "1", "--no-folder"};
        daemon_ = std::make_unique<test::Tarnixd>(dir_, arguments, "tarnixd", std::map<std::string, std::string>{},
                                                  [ns = peers_->ns()] { return enterNamespace(ns); });
        ASSERT_TRUE(daemon_->waitForOutput("  Control:  ", 90s)) << daemon_->output() << daemon_->errors();
    }

    // Prints a one-page PDF named `name` to the shared printer at `path`, from inside the namespace.
    void print(const std::string& path, const std::string& name) {
        const fs::path pdf = fs::path(TARNIX_FIXTURES) / "printer" / "page.pdf";
        const fs::path request = dir_ / (name + ".test");
        std::ofstream(request) << testing_support::ipptool::printJobTest(name);
        const CommandResult printed = ProcessRunner().run(
            "/usr/sbin/ip", {"netns", "exec", peers_->ns(), "ipptool", "-T", "90", "-f", pdf.string(),
                             "ipp://127.0.0.1:" + std::to_string(port_) + "/" + path, request.string()},
            120);
        ASSERT_EQ(printed.status, 0) << printed.output;
    }

    // A network printer that prints each job for a minute (long), the raw queue `queue` in front of it
    // sent to it directly, and tarnixd printing the job `name` there: the printer's process id, and the job as
    // `control jobs` lists it once the printer prints it.
    void printingDirectly(const std::string& tag, uint16_t port, const std::string& queue, const std::string& name,
                          pid_t* printer, json::Value* job) {
        ASSERT_TRUE(peers_->printer(tag, port, {"long"}));
        const std::string address = "ipp://127.0.0.1:" + std::to_string(port) + "/ipp/print";
        ASSERT_EQ(SharingPeers::tool(socket_, "lpadmin", {"-p", queue, "-E", "-v", address, "-m", "raw"}).status, 0);
        ASSERT_NO_FATAL_FAILURE(startTarnixd(R"({"direct": {")" + queue + R"(": ")" + address + R"("}})"));
        ASSERT_TRUE(daemon_->waitForOutput("Sharing " + queue + " as ", 60s)) << daemon_->output();
        *printer = std::stoi(SharingPeers::readFile(peers_->folder() / ("eve-" + tag + ".pid")));
        ASSERT_NO_FATAL_FAILURE(print("printers/" + queue, name));
        json::Value list;
        ASSERT_TRUE(within(60s, [&] { return text(named(list = jobs(), name), "state") == "processing"; }))
            << list.dump();
        *job = named(list, name);
    }

    // `tarnixd control jobs` as root: the jobs, newest first.
    json::Value jobs() {
        const CommandResult answered =
            ProcessRunner().run(TARNIXD_PATH, {"control", "jobs", "--state-dir", state_.string()}, 60);
        try {
            const json::Value answer = json::parse(answered.output);
            if (answer.contains("jobs") && answer.at("jobs").is_array()) return answer.at("jobs");
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what() << ": " << answered.output;
        }
        return json::Value::array();
    }
    // The job named `name` in the list; null when there is none.
    static json::Value named(const json::Value& list, const std::string& name) {
        for (const json::Value& job : list) {
            if (text(job, "name") == name) return job;
        }
        return nullptr;
    }
    static std::string text(const json::Value& item, const char* key) {
        return item.is_object() && item.contains(key) && item.at(key).is_string() ? item.at(key).get<std::string>()
                                                                                   : std::string();
    }
    // The status page of the printer at `path`, fetched from inside the namespace.
    std::string page(const std::string& path) {
        return ProcessRunner()
            .run("/usr/sbin/ip", {"netns", "exec", peers_->ns(), "curl", "-s", "--max-time", "60",
                                  "http://127.0.0.1:" + std::to_string(port_) + "/" + path},
                 90)
            .output;
    }

    // A request as a phone sends it to the printer at `path`, from the calling thread's namespace. Waits far longer
    // than a view may take, so that one that stalls is measured rather than cut off.
    IPPMessage ask(const std::string& path, IPPOperationValue operation, std::vector<IPPAttribute> attributes = {}) {
        const std::string uri = "ipp://127.0.0.1:" + std::to_string(port_) + "/" + path;
        const IPPMessage request =
            IPPClient::request(IPPOperation(operation).rawValue(), uri, "ann", std::move(attributes));
        return IPPClient(IPPEndpoint::tcp("127.0.0.1", port_), 30).send(request, "/" + path);
    }
    // Whether the page at `path` (the index page at ""), fetched as a browser does from the calling thread's
    // namespace, came and holds `text`.
    bool pageHolds(const std::string& path, const std::string& text) {
        auto stream = SocketStream::connect("127.0.0.1", port_, 30, 5);
        stream->write(bytesOf("GET /" + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                              "\r\nConnection: close\r\n\r\n"));
        const auto page = HTTPRequestReader(stream, 1 << 20).nextResponse();
        return page.status == 200 && stringOf(page.body).find(text) != std::string::npos;
    }
    ControlResponse control(ControlOperation operation) {
        return ControlClient((state_ / "control.sock").string(), 30).send(ControlRequest(operation));
    }

    test::TempDir dir_{"tarnix-forwarded-end"};
    std::unique_ptr<SharingPeers> peers_;
    std::string socket_;
    uint16_t port_ = 0;
    fs::path state_;
    std::unique_ptr<test::Tarnixd> daemon_;
};

// One job to each kind of forwarding printer, then nobody asks: each shows completed once its printer printed it.
TEST_F(ForwardedJobEnd, JobsPrintedAndLeftAloneShowCompletedWithNobodyAsking) {
    ASSERT_TRUE(peers_->addQueue("c1", "office", 'a', kLetterPPD));
    ASSERT_TRUE(peers_->addQueue("c1", "hall", 'b', kLetterPPD));
    ASSERT_TRUE(peers_->addQueue("c1", "spare", 'a', kLetterPPD));
    ASSERT_TRUE(peers_->addQueue("c1", "desk", 'a', kLetterPPD));
    // Paused in CUPS: its jobs go to its backup, hall.
    ASSERT_EQ(SharingPeers::tool(socket_, "cupsdisable", {"spare"}).status, 0);
    startTarnixd(R"({"pools": [{"name": "x", "members": ["office", "hall"]}],
                     "fallbacks": {"spare": "hall"},
                     "direct": {"desk": "ipp://127.0.0.1:8702/ipp/print"}})");
    for (const std::string queue : {"office", "spare", "desk", "pool x"}) {
        ASSERT_TRUE(daemon_->waitForOutput("Sharing " + queue + " as ", 60s)) << daemon_->output();
    }
    // One-word names: ipptool's test files take them unquoted.
    const std::map<std::string, std::string> printed{{"printers/office", "LeftAtOffice"},
                                                     {"printers/pool-x", "LeftAtThePool"},
                                                     {"printers/spare", "LeftAtSpare"},
                                                     {"printers/desk", "LeftAtDesk"}};
    for (const auto& [path, name] : printed) print(path, name);
    // Printed where they went: office's on a, spare's and desk's on b, the pool's on either.
    EXPECT_TRUE(within(90s, [&] { return peers_->jobs('a').size() + peers_->jobs('b').size() >= 4; }))
        << SharingPeers::tool(socket_, "lpstat", {"-W", "all", "-o"}).output;

    // Left alone, every one of them shows completed within a minute of printing.
    json::Value list;
    EXPECT_TRUE(within(90s, [&] {
        list = jobs();
        for (const auto& [path, name] : printed) {
            if (text(named(list, name), "state") != "completed") return false;
        }
        return true;
    })) << list.dump() << daemon_->output();
    EXPECT_EQ(text(named(list, "LeftAtSpare"), "message"), "Printed on hall because spare is paused.")
        << list.dump();
    for (const auto& [path, name] : printed) {
        const std::string html = page(path);
        EXPECT_NE(html.find("<td>" + name + "</td>"), std::string::npos) << html;
        EXPECT_NE(html.find("<td>completed</td>"), std::string::npos) << path << html;
        EXPECT_EQ(html.find("<td>processing</td>"), std::string::npos) << path << html;
        EXPECT_EQ(html.find("<td>pending</td>"), std::string::npos) << path << html;
    }
}

// A network printer forgets a job it printed, without restarting, before anybody asked how it ended: the job
// ends within two minutes with a message that says what is known, never "printing" for ever.
TEST_F(ForwardedJobEnd, AJobThePrinterForgetsWithoutRestartingEndsAsMostLikelyPrinted) {
    ForgetfulPrinter forgetful(peers_->ns());
    const std::string address = "ipp://127.0.0.1:" + std::to_string(forgetful.port()) + "/ipp/print";
    ASSERT_EQ(SharingPeers::tool(socket_, "lpadmin", {"-p", "lost", "-E", "-v", address, "-m", "raw"}).status, 0);
    startTarnixd(R"({"direct": {"lost": ")" + address + R"("}})");
    ASSERT_TRUE(daemon_->waitForOutput("Sharing lost as ", 60s)) << daemon_->output();
    print("printers/lost", "Forgotten");

    // Asked about in the background while it prints, though nobody asks.
    ASSERT_TRUE(within(60s, [&] { return forgetful.statusAsks() >= 1; })) << daemon_->output();
    forgetful.forget();
    const size_t before = forgetful.statusAsks();
    ASSERT_TRUE(within(120s, [&] { return forgetful.statusAsks() > before; })) << daemon_->output();

    json::Value list;
    EXPECT_TRUE(within(30s, [&] { return text(named(list = jobs(), "Forgotten"), "state") == "completed"; }))
        << list.dump();
    EXPECT_EQ(text(named(list, "Forgotten"), "message"), kForgotten) << list.dump();
    EXPECT_NE(page("printers/lost").find("<td>completed</td>"), std::string::npos);
}

// A network printer frozen (SIGSTOP) while a job is sent to it takes the document without confirming it; once it
// thaws it prints the job, and the job, found again among the printer's jobs by when the printer made it, shows
// completed with nobody asking, rather than "it may still print" for ever.
TEST_F(ForwardedJobEnd, AJobSentWhileThePrinterWasFrozenEndsOnceItAnswers) {
    ASSERT_TRUE(peers_->printer("f", 8705));
    const std::string address = "ipp://127.0.0.1:8705/ipp/print";
    ASSERT_EQ(SharingPeers::tool(socket_, "lpadmin", {"-p", "frozen", "-E", "-v", address, "-m", "raw"}).status, 0);
    startTarnixd(R"({"direct": {"frozen": ")" + address + R"("}})");
    ASSERT_TRUE(daemon_->waitForOutput("Sharing frozen as ", 60s)) << daemon_->output();
    const pid_t eve = std::stoi(SharingPeers::readFile(peers_->folder() / "eve-f.pid"));

    ASSERT_EQ(::kill(eve, SIGSTOP), 0);
    // Thawed whatever happens below, so that it can be stopped at the end.
    const std::shared_ptr<void> thaw(nullptr, [eve](void*) { ::kill(eve, SIGCONT); });
    print("printers/frozen", "WhileFrozen");
    json::Value list;
    // Each ask of the frozen printer waits out its time-out.
    ASSERT_TRUE(within(150s, [&] { return text(named(list = jobs(), "WhileFrozen"), "message") == kUnconfirmed; }))
        << list.dump() << daemon_->output();

    ASSERT_EQ(::kill(eve, SIGCONT), 0);
    EXPECT_TRUE(peers_->waitForJobs('f', 1).size() == 1 ||
                within(60s, [&] { return peers_->jobs('f').size() == 1; }));
    EXPECT_TRUE(within(120s, [&] { return text(named(list = jobs(), "WhileFrozen"), "state") == "completed"; }))
        << list.dump() << daemon_->output();
}

// A network printer that stops answering while it prints a job: the job keeps its state and says the printer is
// not answering, and goes on to its end once the printer answers again.
TEST_F(ForwardedJobEnd, AJobAtAPrinterThatStopsAnsweringSaysSoUntilItAnswersAgain) {
    // Slow: the job is still printing when the printer freezes.
    pid_t eve = 0;
    json::Value printing;
    std::string name = "Interrupted";
    ASSERT_NO_FATAL_FAILURE(printingDirectly("s", 8706, "away", name, &eve, &printing));
    json::Value list;

    const std::shared_ptr<void> thaw(nullptr, [eve](void*) { ::kill(eve, SIGCONT); });
    // A job that ends completed while the printer is frozen had ended before the freeze (a loaded machine may see
    // it printing late): then another is printed.
    for (int attempt = 1;; ++attempt) {
        ASSERT_EQ(::kill(eve, SIGSTOP), 0);
        ASSERT_TRUE(within(120s, [&] {
            list = jobs();
            return text(named(list, name), "message") == kAway || text(named(list, name), "state") == "completed";
        })) << list.dump();
        if (text(named(list, name), "message") == kAway) break;
        ASSERT_LT(attempt, 4) << "every job ended before the printer was frozen\n" << list.dump();
        ASSERT_EQ(::kill(eve, SIGCONT), 0);
        name = "Interrupted " + std::to_string(attempt + 1);
        ASSERT_NO_FATAL_FAILURE(print("printers/away", name));
        ASSERT_TRUE(within(60s, [&] { return text(named(list = jobs(), name), "state") == "processing"; }))
            << list.dump();
    }
    EXPECT_EQ(text(named(list, name), "state"), "processing") << list.dump();

    ASSERT_EQ(::kill(eve, SIGCONT), 0);
    EXPECT_TRUE(within(120s, [&] { return text(named(list = jobs(), name), "state") == "completed"; }))
        << list.dump();
    EXPECT_NE(text(named(list, name), "message"), kAway) << list.dump();
}

// A job held in CUPS and canceled there, in CUPS's own tool: it ends canceled here too, and says it was canceled
// rather than still reading "Sent to the printer.".
TEST_F(ForwardedJobEnd, AJobCanceledInCUPSEndsCanceledAndSaysSo) {
    ASSERT_TRUE(peers_->addQueue("c1", "held", 'a', kLetterPPD));
    ASSERT_EQ(SharingPeers::tool(socket_, "lpadmin", {"-p", "held", "-o", "job-hold-until-default=indefinite"}).status,
              0);
    startTarnixd("{}");
    ASSERT_TRUE(daemon_->waitForOutput("Sharing held as ", 60s)) << daemon_->output();
    print("printers/held", "CanceledThere");
    json::Value list;
    ASSERT_TRUE(within(60s, [&] { return text(named(list = jobs(), "CanceledThere"), "state") == "pending-held"; }))
        << list.dump();
    EXPECT_EQ(text(named(list, "CanceledThere"), "message"), "Sent to the printer.") << list.dump();

    ASSERT_EQ(SharingPeers::tool(socket_, "cancel", {"-a", "held"}).status, 0);
    EXPECT_TRUE(within(60s, [&] { return text(named(list = jobs(), "CanceledThere"), "state") == "canceled"; }))
        << list.dump();
    EXPECT_EQ(text(named(list, "CanceledThere"), "message"), "Canceled at the printer.") << list.dump();
}

// A phone polls its job at a network printer that froze (SIGSTOP: it takes connections and never answers) while
// printing it. Every Get-Job-Attributes, Get-Jobs, status page and `control jobs` is answered at once with what is
// known, while the printer is asked in the background; the job comes to say the printer isn't answering.
TEST_F(ForwardedJobEnd, APhonePollingItsJobAtAFrozenPrinterIsAnsweredAtOnce) {
    // Slow: the job is still printing when the printer freezes.
    pid_t eve = 0;
    json::Value job;
    ASSERT_NO_FATAL_FAILURE(printingDirectly("p", 8709, "polled", "Polled", &eve, &job));
    const int32_t id = job.at("id").get<int32_t>();

    ASSERT_EQ(::kill(eve, SIGSTOP), 0);
    const std::shared_ptr<void> thaw(nullptr, [eve](void*) { ::kill(eve, SIGCONT); });

    const std::string path = "printers/polled";
    Slowest slowest;
    std::string message;
    const size_t polls = pollWhileFrozen(
        [&] {
            inNamespace(peers_->ns(), [&] {
                EXPECT_TRUE(slowest.timed("Get-Job-Attributes", [&] {
                    const IPPMessage answer =
                        ask(path, IPPOperation::getJobAttributes, {IPPAttribute("job-id", IPPValue::integer(id))});
                    const IPPAttribute* said = answer.attribute("job-state-message", IPPGroupTag::job);
                    if (said != nullptr && said->value() != nullptr) message = said->value()->stringValue().value_or("");
                    return answer.code == 0;
                }));
                EXPECT_TRUE(slowest.timed("Get-Jobs", [&] { return ask(path, IPPOperation::getJobs).code == 0; }));
                EXPECT_TRUE(slowest.timed("the status page", [&] { return pageHolds(path, "<td>Polled</td>"); }));
                return true;
            });
            EXPECT_TRUE(slowest.timed("control jobs", [&] {
                const ControlResponse answer = control(ControlOperation::jobs);
                return answer.ok && answer.jobs && !answer.jobs->empty();
            }));
        },
        // ... and until the job says that the printer isn't answering.
        [&] { return message == kAway; });
    EXPECT_EQ(message, kAway) << daemon_->output();
    EXPECT_GT(polls, 10u);
    slowest.expectPrompt(4, polls);
}

// Two network printers freeze (SIGSTOP: they take connections and never answer): one that tarnixd prints to
// directly, which is also the backup of a paused queue and a member of a pool, and one behind a CUPS queue shared
// through CUPS. Every question a phone, a browser or the control channel asks about them is answered at once from
// what is known, while the printers are asked in the background; the direct printer comes to show that it isn't
// answering, and once it thaws, its own state again.
TEST_F(ForwardedJobEnd, QuestionsAboutFrozenPrintersAreAnsweredAtOnceAndTheirStateFollowsInTheBackground) {
    ASSERT_TRUE(peers_->printer("d", 8712));
    ASSERT_TRUE(peers_->printer("c", 8713));
    const std::string direct = "ipp://127.0.0.1:8712/ipp/print";
    const std::string behind = "ipp://127.0.0.1:8713/ipp/print";
    for (const auto& [queue, address] :
         std::map<std::string, std::string>{{"stiff", direct}, {"behind", behind}, {"spare", behind}}) {
        ASSERT_EQ(SharingPeers::tool(socket_, "lpadmin", {"-p", queue, "-E", "-v", address, "-m", "raw"}).status, 0);
    }
    // Paused: phones are told whether its backup, the frozen direct printer, would take its jobs.
    ASSERT_EQ(SharingPeers::tool(socket_, "cupsdisable", {"spare"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(startTarnixd(R"({"direct": {"stiff": ")" + direct + R"("},
                                             "fallbacks": {"spare": "stiff"},
                                             "pools": [{"name": "x", "members": ["stiff", "behind"]}]})"));
    for (const std::string queue : {"stiff", "behind", "spare", "pool x"}) {
        ASSERT_TRUE(daemon_->waitForOutput("Sharing " + queue + " as ", 60s)) << daemon_->output();
    }
    // The direct printer's state as a phone is told it: printer-state and printer-state-message.
    const auto stateOf = [](const IPPMessage& answer) {
        std::string shown;
        const IPPAttribute* state = answer.attribute("printer-state", IPPGroupTag::printer);
        if (state != nullptr && state->value() != nullptr) shown = std::to_string(state->value()->intValue().value_or(0));
        const IPPAttribute* message = answer.attribute("printer-state-message", IPPGroupTag::printer);
        if (message != nullptr && message->value() != nullptr) shown += " " + message->value()->stringValue().value_or("");
        return shown;
    };
    const auto askStiff = [&] {
        return inNamespace(peers_->ns(), [&] { return stateOf(ask("printers/stiff", IPPOperation::getPrinterAttributes)); });
    };
    const std::string awake = askStiff();
    ASSERT_TRUE(awake.starts_with("3")) << awake;
    const std::string away = std::string("5 ") + DirectPrinterDestination::kNotAnsweringMessage;

    std::vector<pid_t> frozen;
    for (const char* tag : {"d", "c"}) {
        frozen.push_back(std::stoi(SharingPeers::readFile(peers_->folder() / ("eve-" + std::string(tag) + ".pid"))));
    }
    // Thawed whatever happens below, so that they can be stopped at the end.
    const std::shared_ptr<void> thaw(nullptr, [frozen](void*) {
        for (const pid_t eve : frozen) ::kill(eve, SIGCONT);
    });
    for (const pid_t eve : frozen) ASSERT_EQ(::kill(eve, SIGSTOP), 0);

    Slowest slowest;
    std::string shown;
    const size_t polls = pollWhileFrozen(
        [&] {
            inNamespace(peers_->ns(), [&] {
                EXPECT_TRUE(slowest.timed("Get-Printer-Attributes", [&] {
                    const IPPMessage answer = ask("printers/stiff", IPPOperation::getPrinterAttributes);
                    shown = stateOf(answer);
                    return answer.code == 0;
                }));
                const std::map<std::string, std::string> others{{"behind CUPS", "printers/behind"},
                                                                {"of a queue backed by it", "printers/spare"},
                                                                {"of a pool", "printers/pool-x"}};
                for (const auto& [which, path] : others) {
                    EXPECT_TRUE(slowest.timed("Get-Printer-Attributes " + which, [&] {
                        return ask(path, IPPOperation::getPrinterAttributes).code == 0;
                    }));
                }
                EXPECT_TRUE(slowest.timed("Validate-Job", [&] {
                    return ask("printers/stiff", IPPOperation::validateJob,
                               {IPPAttribute("document-format", IPPValue::mimeMediaType("application/pdf"))})
                               .code == 0;
                }));
                EXPECT_TRUE(slowest.timed("the status page", [&] { return pageHolds("printers/stiff", "Recent jobs"); }));
                EXPECT_TRUE(slowest.timed("the index page", [&] { return pageHolds("", "printers/behind"); }));
                return true;
            });
            EXPECT_TRUE(slowest.timed("control printers", [&] {
                const ControlResponse answer = control(ControlOperation::printers);
                return answer.ok && answer.printers && answer.printers->shared.size() == 4;
            }));
            EXPECT_TRUE(slowest.timed("control status", [&] { return control(ControlOperation::status).ok; }));
        },
        // ... and until the direct printer shows that it isn't answering.
        [&] { return shown == away; });
    EXPECT_EQ(shown, away) << daemon_->output();
    EXPECT_GT(polls, 10u);
    slowest.expectPrompt(9, polls);

    // Thawed, the direct printer is asked again in the background and shows its own state once more.
    for (const pid_t eve : frozen) ASSERT_EQ(::kill(eve, SIGCONT), 0);
    EXPECT_TRUE(within(60s, [&] { return (shown = askStiff()).starts_with("3"); })) << shown;
}

}  // namespace
}  // namespace tarnix
