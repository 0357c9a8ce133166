// The real tarnixd sharing the queues of a private cupsd, all inside a network namespace of the test's own with
// its own avahi-daemon: network printers are ippeveprinters, phones are our IPP client, ipptool and
// avahi-browse. Shared printers appear, change and go with their queues and keep their held jobs; a pool sends
// jobs by readiness and rotation, offers what every member can do and tells apart members' jobs of one number;
// queues whose paths clash keep their printers; a printer rebuilt while its job is on the way still delivers it;
// a direct IPPS printer waits for its certificate to be trusted; ipptool follows and cancels a job on the
// network printer through the shared printer, and a printer that takes only PDF gets raster and JPEG as PDF.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "access/ipp_client.h"
#include "cups/cups_client.h"
#include "cups/cups_destination.h"
#include "integration/sharing_peers.h"
#include "testkit/avahi_ground.h"
#include "testkit/file_contents.h"
#include "testkit/tarnixd_process.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::AvahiGround;
using testing_support::SharingPeers;

const fs::path kDocuments = fs::path(TARNIX_FIXTURES) / "printer";
// A PPD with US Letter only, one-sided, passing PDF and PWG raster straight on: no question to the printer.
const std::string kLetterPPD = (fs::path(TARNIX_SOURCE_DIR) / "tests/integration/ipp/pdf-and-raster.ppd").string();
// tarnixd's plain port inside the namespace, where every port is the test's.
constexpr uint16_t kPort = 8631;
// A held job reads as done to the phone that sent it, with this message.
const std::string kHeld = "Held on this computer until it's released in Tarnix.";
constexpr int32_t kStopped = 5;
constexpr int32_t kAborted = 8;
constexpr int32_t kCompleted = 9;

// Runs `work` on a thread of its own that has entered the namespace: the sockets it makes belong there.
template <typename Work>
auto inNetns(const std::string& netns, Work work) -> decltype(work()) {
    std::optional<decltype(work())> result;
    std::exception_ptr error;
    std::thread([&] {
        try {
            const int fd = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
            const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0) ::close(fd);
            if (!entered) throw std::runtime_error("cannot enter the network namespace " + netns);
            result.emplace(work());
        } catch (...) {
            error = std::current_exception();
        }
    }).join();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

// The text of every value of an attribute (integers and enumerations as numbers).
std::vector<std::string> values(const std::vector<IPPAttribute>& attributes, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& attribute : attributes) {
        if (attribute.name != name) continue;
        for (const auto& value : attribute.values) {
            if (auto text = value.stringValue()) {
                out.push_back(*text);
            } else if (auto number = value.intValue()) {
                out.push_back(std::to_string(*number));
            } else if (auto flag = value.boolValue()) {
                out.push_back(*flag ? "true" : "false");
            }
        }
        break;
    }
    return out;
}
std::string first(const std::vector<IPPAttribute>& attributes, const std::string& name) {
    auto all = values(attributes, name);
    return all.empty() ? "" : all.front();
}
bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

class TarnixdSharing : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        ASSERT_FALSE(ground_.problem()) << *ground_.problem();
        ASSERT_TRUE(fs::exists("/usr/sbin/cupsd") && fs::exists("/usr/sbin/ippeveprinter"))
            << "cupsd or ippeveprinter is missing: install the packages of scripts/packages";
        // CUPS's filters run as lp and must reach the queues' files.
        fs::permissions(ground_.dir().path(), fs::perms(0755));
        peers_ = std::make_unique<SharingPeers>(ground_.dir() / "peers", ground_.netns(), ground_.busAddress());
        ASSERT_TRUE(peers_->started()) << peers_->output();
        socket_ = peers_->cupsd("c1");
        ASSERT_FALSE(socket_.empty()) << peers_->output();
    }

    // tarnixd in the namespace with the settings' JSON members, sharing the cupsd's queues every second.
    void start(const std::string& settings, const std::string& tag = "run") {
        const fs::path config = home_.path() / "tarnix.json";
        std::ofstream(config) << R"({"version": 1, "nameFormat": "{printer}")" << (settings.empty() ? "" : ", ")
                              << settings << "}";
        const std::string netns = ground_.netns();
        daemon_.reset();
        daemon_ = std::make_unique<test::Tarnixd>(
            home_,
            std::vector<std::string>{"--config", config.string(), "--state-dir", state().string(), "--no-folder",
                                     "--cups-server", socket_, "--refresh", "1", "--port", std::to_string(kPort)},
            tag, std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", ground_.busAddress()}},
            [netns] {
                const int fd = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
                return fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
            });
    }
    fs::path state() const { return home_.path() / "state"; }
    std::string output() const { return daemon_ ? daemon_->output() + daemon_->errors() : ""; }
    // Waits until the service has printed a line beginning with `text` `times` times (the banner comes first).
    bool said(const std::string& text, size_t times = 1) {
        return daemon_->waitFor(
            [&] { return test::Tarnixd::occurrences(daemon_->output(), "\n" + text) >= times; }, 45s);
    }

    // One IPP request to the shared printer at `path`, from inside the namespace; absent when it got no IPP
    // answer (no printer there answers HTTP 404).
    std::optional<IPPMessage> ask(const std::string& path, uint16_t operation, const std::string& user,
                                  std::vector<IPPAttribute> attributes = {}, const Bytes* document = nullptr) {
        const std::string uri = "ipp://127.0.0.1:" + std::to_string(kPort) + "/" + path;
        const IPPMessage request = IPPClient::request(operation, uri, user, std::move(attributes));
        return inNetns(ground_.netns(), [&]() -> std::optional<IPPMessage> {
            try {
                return IPPClient(IPPEndpoint::tcp("127.0.0.1", kPort), 20).send(request, "/" + path, document);
            } catch (const IPPClientError&) {
                return std::nullopt;
            }
        });
    }
    // The printer's attributes; absent when no printer answers at the path.
    std::optional<std::vector<IPPAttribute>> printerAttributes(const std::string& path) {
        auto answer = ask(path, IPPOperation(IPPOperation::getPrinterAttributes).rawValue(), "ann");
        if (!answer || answer->code >= 0x0100) return std::nullopt;
        const IPPAttributeGroup* group = answer->group(IPPGroupTag::printer);
        if (group == nullptr) return std::nullopt;
        return group->attributes;
    }
    // Prints a fixture document; the job id, or 0 when the printer refused it.
    int32_t print(const std::string& path, const std::string& file, const std::string& format,
                  const std::string& user = "ann") {
        const Bytes document = test::readBytes(kDocuments / file);
        auto answer = ask(path, IPPOperation(IPPOperation::printJob).rawValue(), user,
                          {IPPAttribute("job-name", IPPValue::name("Shared " + file)),
                           IPPAttribute("document-format", IPPValue::mimeMediaType(format))},
                          &document);
        if (!answer || answer->code >= 0x0100) {
            ADD_FAILURE() << "Print-Job to " << path << " refused: " << (answer ? ::testing::PrintToString(*answer) : "no answer");
            return 0;
        }
        const IPPAttribute* id = answer->attribute("job-id", IPPGroupTag::job);
        return id != nullptr && id->value() != nullptr ? id->value()->intValue().value_or(0) : 0;
    }
    std::vector<IPPAttribute> job(const std::string& path, int32_t id) {
        auto answer = ask(path, IPPOperation(IPPOperation::getJobAttributes).rawValue(), "ann",
                          {IPPAttribute("job-id", IPPValue::integer(id))});
        if (!answer) return {};
        const IPPAttributeGroup* group = answer->group(IPPGroupTag::job);
        return group != nullptr ? group->attributes : std::vector<IPPAttribute>{};
    }
    // Waits until the job's state is `state`; its attributes then (or the last ones seen).
    std::vector<IPPAttribute> jobInState(const std::string& path, int32_t id, int32_t state) {
        std::vector<IPPAttribute> attributes;
        AvahiGround::waitFor([&] { return first(attributes = job(path, id), "job-state") == std::to_string(state); },
                             30s);
        return attributes;
    }
    // The names avahi-browse finds for IPP printers, once they equal `names` (or the last seen after 15 s).
    std::vector<std::string> browsed(const std::vector<std::string>& names) {
        std::vector<std::string> found;
        AvahiGround::waitFor([&] { return (found = ground_.browseNames("_ipp._tcp")) == names; }, 15s);
        return found;
    }
    CommandResult lpadmin(std::vector<std::string> arguments) {
        return SharingPeers::tool(socket_, "lpadmin", std::move(arguments));
    }
    // `tarnixd control ...` against the running service, as root.
    CommandResult control(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "control");
        arguments.insert(arguments.end(), {"--state-dir", state().string()});
        return ProcessRunner().run(TARNIXD_PATH, arguments, 60);
    }

    // ipptool, in the namespace, running one of its own small test files as user "ann": "Print-Job" (the file
    // given with -f, as a PDF), "Get-Job-Attributes" or "Cancel-Job" (the job given with -d job=N). Its output.
    std::string ipptool(const std::string& uri, const std::string& options, const std::string& operation) {
        const fs::path file = home_.path() / "ipptool" / (operation + ".test");
        if (!fs::exists(file)) {
            fs::create_directories(file.parent_path());
            std::ofstream test(file);
            test << "{\n  NAME \"" << operation << "\"\n  OPERATION " << operation
                 << "\n  GROUP operation-attributes-tag\n"
                    "  ATTR charset attributes-charset utf-8\n"
                    "  ATTR naturalLanguage attributes-natural-language en\n"
                    "  ATTR uri printer-uri $uri\n"
                    "  ATTR name requesting-user-name ann\n";
            if (operation == "Print-Job") {
                test << "  ATTR name job-name \"Whole road\"\n"
                        "  ATTR mimeMediaType document-format application/pdf\n"
                        "  FILE $filename\n  STATUS successful-ok\n  EXPECT job-id\n}\n";
            } else {
                test << "  ATTR integer job-id $job\n  STATUS successful-ok\n"
                        "  DISPLAY job-state\n  DISPLAY job-state-message\n}\n";
            }
        }
        return ground_.inNetns("ipptool -T 20 -tv " + options + " " + uri + " " + file.string()).output;
    }
    // Waits until ipptool finds job `id` at `uri` in `state` (its keyword), up to `limit`; ipptool's last output
    // goes to `text`.
    bool ipptoolSees(const std::string& uri, int id, const std::string& state, std::string& text,
                     std::chrono::seconds limit = 30s) {
        return AvahiGround::waitFor(
            [&] {
                text = ipptool(uri, "-d job=" + std::to_string(id), "Get-Job-Attributes");
                return text.find("job-state (enum) = " + state) != std::string::npos;
            },
            limit);
    }
    static int ipptoolJobID(const std::string& text) {
        const size_t at = text.find("job-id (integer) = ");
        return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + 19);
    }

    AvahiGround ground_;
    test::TempDir home_{"tarnix-sharing-home"};
    std::unique_ptr<SharingPeers> peers_;
    std::string socket_;
    std::unique_ptr<test::Tarnixd> daemon_;
};

TEST_F(TarnixdSharing, SharedPrintersAppearChangeAndGoWithTheirQueuesAndKeepTheirHeldJobs) {
    ASSERT_TRUE(peers_->addQueue("c1", "office", 'a'));
    ASSERT_TRUE(peers_->addQueue("c1", "hall", 'b'));
    // Stays throughout: with one printer left, the router would answer every path with it.
    ASSERT_TRUE(peers_->addQueue("c1", "lab", 'a', kLetterPPD));
    ASSERT_EQ(lpadmin({"-p", "office", "-D", "Office Inkjet"}).status, 0);
    // An address of this "computer" besides loopback, which the console shows beside the .local name.
    for (const std::string command : {"link add tnx0 type veth peer name tnx1", "addr add 192.0.2.7/24 dev tnx0",
                                      "link set tnx1 up", "link set tnx0 up"}) {
        ASSERT_EQ(test::runTool("ip -n " + ground_.netns() + " " + command, test::ErrorOutput::merged).status, 0);
    }
    start(R"("holdQueues": ["hall"])");

    // The first refresh: both in the router and on Bonjour.
    ASSERT_TRUE(said("Sharing hall as \"hall\" at ipp://")) << output();
    ASSERT_TRUE(said("Sharing office as \"Office Inkjet\" at ipp://")) << output();
    // Each shared printer's addresses are told as a virtual printer's are: IPP and IPPS, each also by number, for
    // phones on computers that do not resolve .local names.
    {
        const std::string ipp = ":" + std::to_string(kPort) + "/printers/office";
        const std::string ipps = ":" + std::to_string(kPort + 1) + "/printers/office";
        // The printer's line and the one after it, once both are out.
        const auto shown = [&]() -> std::pair<std::string, std::string> {
            const std::string console = daemon_->output();
            const size_t line = console.find("\nSharing office as ");
            const size_t second = line == std::string::npos ? line : console.find('\n', line + 1);
            const size_t end = second == std::string::npos ? second : console.find('\n', second + 1);
            if (end == std::string::npos) return {};
            return {console.substr(line + 1, second - line - 1), console.substr(second + 1, end - second - 1)};
        };
        ASSERT_TRUE(daemon_->waitFor([&] { return !shown().second.empty(); }, 10s)) << output();
        const auto [printerLine, nextLine] = shown();
        EXPECT_TRUE(printerLine.ends_with(ipp + " (ipp://192.0.2.7" + ipp + ")")) << printerLine;
        EXPECT_TRUE(nextLine.starts_with("  and at ipps://")) << nextLine;
        EXPECT_TRUE(nextLine.ends_with(ipps + " (ipps://192.0.2.7" + ipps + ")")) << nextLine;
    }
    auto office = printerAttributes("printers/office");
    ASSERT_TRUE(office) << output();
    EXPECT_EQ(first(*office, "printer-name"), "Office Inkjet");
    EXPECT_EQ(first(*office, "printer-state"), "3");
    ASSERT_TRUE(printerAttributes("printers/hall"));
    EXPECT_EQ(browsed({"Office Inkjet", "hall", "lab"}), (std::vector<std::string>{"Office Inkjet", "hall", "lab"})) << output();

    // A held job stays held when its printer is rebuilt for a new description.
    const int32_t held = print("printers/hall", "page.pdf", "application/pdf");
    ASSERT_GT(held, 0);
    EXPECT_EQ(first(job("printers/hall", held), "job-state-message"), kHeld);
    ASSERT_EQ(lpadmin({"-p", "hall", "-D", "Hall Laser"}).status, 0);
    ASSERT_TRUE(said("Sharing hall as \"Hall Laser\" at ipp://")) << output();
    EXPECT_EQ(first(*printerAttributes("printers/hall"), "printer-name"), "Hall Laser");
    EXPECT_EQ(first(job("printers/hall", held), "job-state-message"), kHeld);
    EXPECT_EQ(browsed({"Hall Laser", "Office Inkjet", "lab"}),
              (std::vector<std::string>{"Hall Laser", "Office Inkjet", "lab"}));

    // A paused queue shows as stopped, to clients and in its Bonjour record.
    ASSERT_EQ(SharingPeers::tool(socket_, "cupsdisable", {"office"}).status, 0);
    std::optional<std::vector<IPPAttribute>> paused;
    EXPECT_TRUE(AvahiGround::waitFor(
        [&] { return (paused = printerAttributes("printers/office")) && first(*paused, "printer-state") == "5"; },
        15s));
    EXPECT_TRUE(AvahiGround::waitFor(
        [&] {
            for (const auto& service : ground_.browse("_ipp._tcp")) {
                if (service.name == "Office Inkjet" && contains(service.txt, "printer-state=" + std::to_string(kStopped))) {
                    return true;
                }
            }
            return false;
        },
        15s));

    // A removed queue's printer is gone from the router and from Bonjour.
    ASSERT_EQ(lpadmin({"-x", "office"}).status, 0);
    ASSERT_TRUE(said("Stopped sharing office")) << output();
    EXPECT_FALSE(printerAttributes("printers/office"));
    EXPECT_EQ(browsed({"Hall Laser", "lab"}), (std::vector<std::string>{"Hall Laser", "lab"}));

    // A queue removed and added again gets its held document back, which then prints when released.
    ASSERT_EQ(lpadmin({"-x", "hall"}).status, 0);
    ASSERT_TRUE(said("Stopped sharing hall")) << output();
    // (The one printer left answers every path now.)
    auto gone = printerAttributes("printers/hall");
    EXPECT_TRUE(!gone || first(*gone, "printer-name") == "lab");
    ASSERT_TRUE(peers_->addQueue("c1", "hall", 'b'));
    ASSERT_TRUE(said("Sharing hall as \"hall\" at ipp://", 2)) << output();
    auto jobs = ask("printers/hall", IPPOperation(IPPOperation::getJobs).rawValue(), "ann",
                    {IPPAttribute("which-jobs", IPPValue::keyword("all")),
                     IPPAttribute("requested-attributes", {IPPValue::keyword("job-state-message")})});
    ASSERT_TRUE(jobs);
    std::vector<std::string> messages;
    for (const auto& group : jobs->groups) {
        if (group.tag == IPPGroupTag::job) messages.push_back(first(group.attributes, "job-state-message"));
    }
    EXPECT_EQ(messages, std::vector<std::string>{kHeld}) << ::testing::PrintToString(*jobs);
    EXPECT_TRUE(peers_->jobs('b').empty());
    CommandResult released = control({"release", "--printer", "printers/hall"});
    EXPECT_EQ(released.status, 0) << released.output;
    auto printed = peers_->waitForJobs('b', 1);
    ASSERT_EQ(printed.size(), 1u) << output();
    EXPECT_NE(printed[0].find("format=application/pdf"), std::string::npos) << printed[0];
}

TEST_F(TarnixdSharing, APoolSendsJobsByReadinessAndRotationAndOffersWhatEveryMemberCan) {
    // Office: one-sided, US Letter only, through CUPS. Hall: a two-sided printer reached directly.
    ASSERT_TRUE(peers_->printer("d", 8704, {"-2"}));
    ASSERT_TRUE(peers_->addQueue("c1", "office", 'a', kLetterPPD));
    ASSERT_TRUE(peers_->addQueue("c1", "hall", "ipp://127.0.0.1:8704/ipp/print", kLetterPPD));
    ASSERT_TRUE(peers_->addQueue("c1", "lab+a", 'a', kLetterPPD));
    start(R"("pools": [{"name": "x", "members": ["office", "hall"]}],
             "direct": {"hall": "ipp://127.0.0.1:8704/ipp/print"})");
    ASSERT_TRUE(said("Sharing pool x as \"x\" at ipp://")) << output();
    ASSERT_NE(output().find("/printers/pool-x\n"), std::string::npos) << output();

    // What the pool offers: only what both members can do.
    auto pool = printerAttributes("printers/pool-x");
    auto hall = printerAttributes("printers/hall");
    ASSERT_TRUE(pool && hall) << output();
    EXPECT_EQ(values(*pool, "sides-supported"), std::vector<std::string>{"one-sided"});
    EXPECT_TRUE(contains(values(*hall, "sides-supported"), "two-sided-long-edge"));
    EXPECT_EQ(values(*pool, "media-supported"), std::vector<std::string>{"na_letter_8.5x11in"});
    EXPECT_TRUE(contains(values(*hall, "media-supported"), "iso_a4_210x297mm"));
    for (const auto& entry : {"media-col-database", "media-col-ready"}) {
        for (const auto& attribute : *pool) {
            if (attribute.name != entry) continue;
            EXPECT_EQ(::testing::PrintToString(attribute).find("21000"), std::string::npos) << attribute;
        }
    }
    const auto formats = values(*pool, "document-format-supported");
    EXPECT_TRUE(contains(formats, "application/pdf")) << ::testing::PrintToString(formats);
    EXPECT_FALSE(contains(formats, "image/pwg-raster")) << ::testing::PrintToString(formats);
    EXPECT_TRUE(contains(values(*hall, "document-format-supported"), "image/pwg-raster"));

    // Both ready and idle: the members take turns. Each job is awaited, so that its member is idle again.
    const std::vector<std::pair<std::string, std::string>> turns{{"a", "office"}, {"d", "hall"}, {"a", "office"}};
    size_t onA = 0, onD = 0;
    for (const auto& [printer, name] : turns) {
        const int32_t id = print("printers/pool-x", "page.pdf", "application/pdf");
        ASSERT_GT(id, 0);
        (printer == "a" ? onA : onD) += 1;
        EXPECT_EQ(peers_->waitForJobs("a", onA).size(), onA);
        EXPECT_EQ(peers_->waitForJobs("d", onD).size(), onD);
        const auto done = jobInState("printers/pool-x", id, kCompleted);
        EXPECT_EQ(first(done, "job-state-message"), "Printed on " + name + ".") << ::testing::PrintToString(done);
    }
    // A paused member is passed over even on its turn.
    ASSERT_EQ(SharingPeers::tool(socket_, "cupsdisable", {"office"}).status, 0);
    ASSERT_GT(print("printers/pool-x", "page.pdf", "application/pdf"), 0);
    EXPECT_EQ(peers_->waitForJobs("d", onD + 1).size(), onD + 1);
    EXPECT_EQ(peers_->jobs('a').size(), onA);

    // A queue "pool-x" takes the pool's path, and a queue "lab_a", slugged like "lab+a" but sorted before it,
    // takes that one's: the printers moved away and the ones built in their place all keep serving.
    ASSERT_NE(output().find("/printers/lab_a\n"), std::string::npos) << output();
    ASSERT_TRUE(peers_->addQueue("c1", "pool-x", 'a', kLetterPPD));
    ASSERT_TRUE(peers_->addQueue("c1", "lab_a", 'a', kLetterPPD));
    ASSERT_TRUE(said("Sharing pool-x as \"pool-x\" at ipp://")) << output();
    ASSERT_TRUE(said("Sharing lab_a as \"lab_a\" at ipp://")) << output();
    for (int round = 0; round < 2; ++round) {
        for (const auto& [path, name] : std::vector<std::pair<std::string, std::string>>{
                 {"printers/pool-x", "pool-x"}, {"printers/pool-x_2", "x"}, {"printers/lab_a", "lab_a"},
                 {"printers/lab_a_2", "lab+a"}}) {
            auto attributes = printerAttributes(path);
            ASSERT_TRUE(attributes) << path << "\n" << output();
            EXPECT_EQ(first(*attributes, "printer-name"), name) << path;
        }
        EXPECT_EQ(browsed({"hall", "lab+a", "lab_a", "office", "pool-x", "x"}),
                  (std::vector<std::string>{"hall", "lab+a", "lab_a", "office", "pool-x", "x"}))
            << output();
        // And still after two more refreshes.
        std::this_thread::sleep_for(2500ms);
    }
}

TEST_F(TarnixdSharing, PoolMembersThatNumberTheirJobsAlikeNeverAnswerForEachOther) {
    // CUPS holds office's job and the network printer behind hall prints slowly: both stay open, each its
    // member's job 1.
    ASSERT_TRUE(peers_->printer("d", 8704, {"slow"}));
    ASSERT_TRUE(peers_->addQueue("c1", "office", 'a', kLetterPPD));
    ASSERT_EQ(lpadmin({"-p", "office", "-o", "job-hold-until-default=indefinite"}).status, 0);
    ASSERT_TRUE(peers_->addQueue("c1", "hall", "ipp://127.0.0.1:8704/ipp/print", kLetterPPD));
    start(R"("pools": [{"name": "x", "members": ["office", "hall"]}],
             "direct": {"hall": "ipp://127.0.0.1:8704/ipp/print"})");
    ASSERT_TRUE(said("Sharing pool x as \"x\" at ipp://")) << output();

    const int32_t onOffice = print("printers/pool-x", "page.pdf", "application/pdf");
    ASSERT_GT(onOffice, 0);
    std::vector<IPPAttribute> attributes;
    ASSERT_TRUE(AvahiGround::waitFor(
        [&] { return first(attributes = job("printers/pool-x", onOffice), "job-state-message").starts_with("Sent to office."); },
        20s))
        << ::testing::PrintToString(attributes) << output();
    const int32_t onHall = print("printers/pool-x", "page.pdf", "application/pdf");
    ASSERT_GT(onHall, 0);
    ASSERT_TRUE(AvahiGround::waitFor(
        [&] { return first(attributes = job("printers/pool-x", onHall), "job-state-message").starts_with("Sent to hall."); },
        20s))
        << ::testing::PrintToString(attributes) << output();
    CUPSClient cups(IPPEndpoint::unixSocket(socket_), "root");
    CUPSDestination officeQueue(cups, CUPSQueue("office", "office"));
    ASSERT_TRUE(officeQueue.status(1));
    EXPECT_EQ(officeQueue.status(1)->state, IPPJobState::pendingHeld);
    const std::string remote = "ipp://127.0.0.1:8704/ipp/print";
    EXPECT_NE(ipptool(remote, "-d job=1", "Get-Job-Attributes").find("job-state (enum) = processing"), std::string::npos);

    // Cancelling the job on office cancels office's job 1, not the network printer's.
    auto cancelled = ask("printers/pool-x", IPPOperation(IPPOperation::cancelJob).rawValue(), "ann",
                         {IPPAttribute("job-id", IPPValue::integer(onOffice))});
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->code, 0) << ::testing::PrintToString(*cancelled);
    EXPECT_EQ(officeQueue.status(1)->state, IPPJobState::canceled);
    std::string text = ipptool(remote, "-d job=1", "Get-Job-Attributes");
    EXPECT_NE(text.find("job-state (enum) = processing"), std::string::npos) << text;
    EXPECT_EQ(text.find("processing-to-stop-point"), std::string::npos) << text;
    EXPECT_TRUE(first(job("printers/pool-x", onHall), "job-state-message").starts_with("Sent to hall."));

    // And cancelling the job on hall reaches the network printer.
    cancelled = ask("printers/pool-x", IPPOperation(IPPOperation::cancelJob).rawValue(), "ann",
                    {IPPAttribute("job-id", IPPValue::integer(onHall))});
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->code, 0) << ::testing::PrintToString(*cancelled);
    EXPECT_TRUE(AvahiGround::waitFor(
        [&] { return (text = ipptool(remote, "-d job=1", "Get-Job-Attributes")).find("job-state (enum) = canceled") !=
                     std::string::npos; },
        20s))
        << text;
    EXPECT_EQ(officeQueue.status(1)->state, IPPJobState::canceled);
}

TEST_F(TarnixdSharing, APrinterRebuiltWhileItsJobIsOnTheWayStillDeliversIt) {
    ASSERT_TRUE(peers_->printer("h", 8707));
    ASSERT_TRUE(peers_->addQueue("c1", "hall", "ipp://127.0.0.1:8707/ipp/print", kLetterPPD));
    start(R"("direct": {"hall": "ipp://127.0.0.1:8707/ipp/print"})");
    ASSERT_TRUE(said("Sharing hall as \"hall\" at ipp://")) << output();

    // The printer stops answering: the job waits on its way there, and so does the rebuild that asks the
    // printer what it can do, until the printer goes on.
    const pid_t printer = std::stoi(SharingPeers::readFile(peers_->folder() / "eve-h.pid"));
    ASSERT_EQ(::kill(printer, SIGSTOP), 0);
    const int32_t id = print("printers/hall", "page.pdf", "application/pdf");
    ASSERT_GT(id, 0);
    ASSERT_EQ(lpadmin({"-p", "hall", "-D", "Hall Laser"}).status, 0);
    std::this_thread::sleep_for(2500ms);
    ASSERT_EQ(::kill(printer, SIGCONT), 0);

    ASSERT_TRUE(said("Sharing hall as \"Hall Laser\" at ipp://")) << output();
    auto jobs = peers_->waitForJobs("h", 1);
    ASSERT_EQ(jobs.size(), 1u) << output();
    EXPECT_NE(jobs[0].find("format=application/pdf"), std::string::npos) << jobs[0];
    EXPECT_TRUE(daemon_->waitForOutput("sent job " + std::to_string(id) + " ")) << output();
    // The rebuilt printer serves.
    ASSERT_GT(print("printers/hall", "page.pdf", "application/pdf"), 0);
    EXPECT_EQ(peers_->waitForJobs("h", 2).size(), 2u) << output();
}

TEST_F(TarnixdSharing, ADirectIPPSPrinterPrintsOnceItsCertificateIsTrusted) {
    ASSERT_TRUE(peers_->printer("c", 8703, {"tls"}));
    ASSERT_TRUE(peers_->addQueue("c1", "secure", "ipps://localhost:8703/ipp/print", kLetterPPD));
    const fs::path certificate = peers_->folder() / "certs-c" / "localhost.crt";
    CommandResult fingerprinted =
        ProcessRunner().run("/usr/bin/openssl", {"x509", "-noout", "-fingerprint", "-sha256", "-in", certificate.string()}, 30);
    ASSERT_EQ(fingerprinted.status, 0) << fingerprinted.output;
    const std::string fingerprint = fingerprinted.output.substr(fingerprinted.output.find('=') + 1, 95);

    // An address with a user name and password is refused at start, without showing them.
    start(R"("direct": {"secure": "ipps://ann:hunter2@localhost:8703/ipp/print"})", "userinfo");
    EXPECT_EQ(daemon_->exitStatus(60s), 2) << output();
    EXPECT_NE(daemon_->errors().find("leave the user name and password out"), std::string::npos) << output();
    EXPECT_EQ(output().find("hunter2"), std::string::npos) << output();

    start(R"("direct": {"secure": "ipps://localhost:8703/ipp/print"})");
    ASSERT_TRUE(said("Sharing secure as \"secure\" at ipp://")) << output();

    // Not trusted: the job fails with the notice, and the control channel lists it for the user's decision.
    const int32_t refused = print("printers/secure", "page.urf", "image/urf");
    ASSERT_GT(refused, 0);
    const auto failed = jobInState("printers/secure", refused, kAborted);
    EXPECT_TRUE(first(failed, "job-state-message")
                    .ends_with(": localhost:8703 uses a certificate Tarnix hasn't been told to trust (SHA-256 " +
                               fingerprint + "). Review it in Tarnix Settings > Printers."))
        << ::testing::PrintToString(failed);
    CommandResult listed = control({"printers"});
    EXPECT_NE(listed.output.find(fingerprint), std::string::npos) << listed.output;
    EXPECT_TRUE(peers_->jobs("c").empty());

    // Trusted over the control channel: the next job prints.
    CommandResult trusted = control({"trustCertificate", "--address", "localhost:8703", "--fingerprint", fingerprint});
    ASSERT_EQ(trusted.status, 0) << trusted.output;
    const int32_t printed = print("printers/secure", "page.urf", "image/urf");
    ASSERT_GT(printed, 0);
    EXPECT_EQ(first(jobInState("printers/secure", printed, kCompleted), "job-state"), std::to_string(kCompleted))
        << output();
    auto jobs = peers_->waitForJobs("c", 1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_NE(jobs[0].find("format=image/urf"), std::string::npos) << jobs[0];

    // Trusted in the settings the service reads at start: printed at once.
    daemon_.reset();
    start(R"("direct": {"secure": "ipps://localhost:8703/ipp/print"},
             "trustedCertificates": {"localhost:8703": ")" + fingerprint + R"("})", "again");
    ASSERT_TRUE(said("Sharing secure as \"secure\" at ipp://")) << output();
    ASSERT_GT(print("printers/secure", "page.pdf", "application/pdf"), 0);
    jobs = peers_->waitForJobs("c", 2);
    ASSERT_EQ(jobs.size(), 2u) << output();
    EXPECT_NE(jobs[1].find("format=application/pdf"), std::string::npos) << jobs[1];
}

TEST_F(TarnixdSharing, IpptoolPrintsFollowsAndCancelsAJobOnTheNetworkPrinterAndDocumentsAreMadePDFForIt) {
    ASSERT_TRUE(peers_->printer("s", 8705, {"slow"}));
    ASSERT_TRUE(peers_->printer("p", 8706, {}, "application/pdf"));
    ASSERT_TRUE(peers_->addQueue("c1", "office", 'a'));
    ASSERT_TRUE(peers_->addQueue("c1", "slow", "ipp://127.0.0.1:8705/ipp/print", kLetterPPD));
    ASSERT_TRUE(peers_->addQueue("c1", "pdfonly", "ipp://127.0.0.1:8706/ipp/print", kLetterPPD));
    start(R"("direct": {"slow": "ipp://127.0.0.1:8705/ipp/print", "pdfonly": "ipp://127.0.0.1:8706/ipp/print"})");
    ASSERT_TRUE(said("Sharing office as \"office\" at ipp://")) << output();
    ASSERT_TRUE(said("Sharing slow as \"slow\" at ipp://")) << output();
    ASSERT_TRUE(said("Sharing pdfonly as \"pdfonly\" at ipp://")) << output();

    // A network printer that takes only PDF is offered raster and JPEG too, and gets them as PDF.
    auto pdfOnly = printerAttributes("printers/pdfonly");
    ASSERT_TRUE(pdfOnly);
    EXPECT_EQ(values(*pdfOnly, "document-format-supported"),
              (std::vector<std::string>{"application/pdf", "image/urf", "image/jpeg", "application/octet-stream"}));
    // Sent at once: ippeveprinter prints one job at a time and answers the next with server-error-busy until
    // it is free, which must not fail the job.
    for (const auto& [file, format] : std::vector<std::pair<std::string, std::string>>{
             {"page.urf", "image/urf"}, {"page.jpg", "image/jpeg"}}) {
        ASSERT_GT(print("printers/pdfonly", file, format), 0) << file;
    }
    auto converted = peers_->waitForJobs("p", 2);
    ASSERT_EQ(converted.size(), 2u) << output();
    for (const auto& line : converted) {
        EXPECT_NE(line.find("format=application/pdf"), std::string::npos) << line;
        EXPECT_NE(line.find("head=%PDF"), std::string::npos) << line;
    }

    const std::string office = "ipp://127.0.0.1:" + std::to_string(kPort) + "/printers/office";
    const std::string slow = "ipp://127.0.0.1:" + std::to_string(kPort) + "/printers/slow";

    // Through CUPS: the job reaches the printer, and its state there ends the job here.
    std::string text = ipptool(office, "-f " + (kDocuments / "page.pdf").string(), "Print-Job");
    ASSERT_NE(text.find("[PASS]"), std::string::npos) << text;
    const int printedID = ipptoolJobID(text);
    ASSERT_GT(printedID, 0) << text;
    auto jobs = peers_->waitForJobs('a', 1);
    ASSERT_EQ(jobs.size(), 1u) << output();
    EXPECT_NE(jobs[0].find("format=application/pdf user=ann name=Whole road"), std::string::npos) << jobs[0];
    EXPECT_TRUE(AvahiGround::waitFor(
        [&] {
            text = ipptool(office, "-d job=" + std::to_string(printedID), "Get-Job-Attributes");
            return text.find("job-state (enum) = completed") != std::string::npos;
        },
        30s))
        << text;

    // Straight to a network printer that takes its time: followed while it prints, cancelled there.
    text = ipptool(slow, "-f " + (kDocuments / "page.pdf").string(), "Print-Job");
    ASSERT_NE(text.find("[PASS]"), std::string::npos) << text;
    const int slowID = ipptoolJobID(text);
    ASSERT_GT(slowID, 0) << text;
    const std::string remote = "ipp://127.0.0.1:8705/ipp/print";
    ASSERT_TRUE(AvahiGround::waitFor(
        [&] {
            text = ipptool(slow, "-d job=" + std::to_string(slowID), "Get-Job-Attributes");
            return text.find("job-state (enum) = processing") != std::string::npos;
        },
        30s))
        << text << output();
    text = ipptool(slow, "-d job=" + std::to_string(slowID), "Cancel-Job");
    EXPECT_NE(text.find("[PASS]"), std::string::npos) << text;
    // The printer numbers its first job 1; it stops printing it in a moment.
    EXPECT_TRUE(ipptoolSees(remote, 1, "canceled", text, 20s)) << text;
    EXPECT_NE(text.find("job-originating-user-name (nameWithoutLanguage) = ann"), std::string::npos) << text;
    text = ipptool(slow, "-d job=" + std::to_string(slowID), "Get-Job-Attributes");
    EXPECT_NE(text.find("job-state (enum) = canceled"), std::string::npos) << text;
}

// A network printer that stops answering, under a raw queue and a Generic PDF queue alike: jobs are still taken
// as the formats they are, the printer shows stopped with a message that says it isn't answering, and a job to
// it ends as not answering, never as a document format it cannot take.
TEST_F(TarnixdSharing, APrinterThatStopsAnsweringIsToldAsSuchNeverAsAFormatItCannotTake) {
    ASSERT_TRUE(peers_->printer("g", 8708));
    const std::string printer = "ipp://127.0.0.1:8708/ipp/print";
    ASSERT_EQ(lpadmin({"-p", "raw", "-E", "-v", printer, "-m", "raw"}).status, 0);
    ASSERT_TRUE(peers_->addQueue("c1", "genpdf", printer, "/usr/share/ppd/cupsfilters/Generic-PDF_Printer-PDF.ppd"));
    start(R"("direct": {"raw": "ipp://127.0.0.1:8708/ipp/print", "genpdf": "ipp://127.0.0.1:8708/ipp/print",
                        "late": "ipp://127.0.0.1:8708/ipp/print"})");
    ASSERT_TRUE(said("Sharing raw as \"raw\" at ipp://")) << output();
    ASSERT_TRUE(said("Sharing genpdf as \"genpdf\" at ipp://")) << output();
    const pid_t eve = std::stoi(SharingPeers::readFile(peers_->folder() / "eve-g.pid"));

    // Stopped: it takes connections and never answers. A queue shared meanwhile never heard from it.
    ASSERT_EQ(::kill(eve, SIGSTOP), 0);
    ASSERT_EQ(lpadmin({"-p", "late", "-E", "-v", printer, "-m", "raw"}).status, 0);
    // Each refresh waits out the printer's time-out for what it can do, for every queue sent to it.
    ASSERT_TRUE(daemon_->waitFor(
        [&] { return test::Tarnixd::occurrences(daemon_->output(), "\nSharing late as \"late\" at ipp://") >= 1; },
        150s))
        << output();
    for (const std::string path : {"printers/raw", "printers/genpdf", "printers/late"}) {
        const Bytes document = test::readBytes(kDocuments / "page.pdf");
        auto answer = ask(path, IPPOperation(IPPOperation::printJob).rawValue(), "ann",
                          {IPPAttribute("job-name", IPPValue::name("Away")),
                           IPPAttribute("document-format", IPPValue::mimeMediaType("application/pdf"))},
                          &document);
        ASSERT_TRUE(answer) << path;
        EXPECT_NE(answer->code, IPPStatus(IPPStatus::clientErrorDocumentFormatNotSupported).rawValue())
            << path << ::testing::PrintToString(*answer);
        EXPECT_LT(answer->code, 0x0100) << path << ::testing::PrintToString(*answer);
        std::optional<std::vector<IPPAttribute>> shown;
        EXPECT_TRUE(AvahiGround::waitFor(
            [&] {
                shown = printerAttributes(path);
                return shown && first(*shown, "printer-state") == std::to_string(kStopped);
            },
            60s))
            << path << (shown ? ::testing::PrintToString(*shown) : "");
        ASSERT_TRUE(shown);
        EXPECT_EQ(first(*shown, "printer-state-message"), "The printer isn't answering.") << path;
        EXPECT_TRUE(contains(values(*shown, "printer-state-reasons"), "offline-report")) << path;
        EXPECT_EQ(first(*shown, "printer-is-accepting-jobs"), "false") << path;
        EXPECT_TRUE(contains(values(*shown, "document-format-supported"), "application/pdf")) << path;
    }

    // Gone: a job to it ends as not answering.
    ASSERT_EQ(::kill(eve, SIGKILL), 0);
    for (const std::string path : {"printers/raw", "printers/genpdf"}) {
        const int32_t id = print(path, "page.pdf", "application/pdf");
        ASSERT_GT(id, 0) << path;
        const auto ended = jobInState(path, id, kAborted);
        const std::string message = first(ended, "job-state-message");
        // Not sent, and so refused by nobody.
        EXPECT_TRUE(message.starts_with("Not sent to the printer: 127.0.0.1:8708 isn't answering"))
            << path << ::testing::PrintToString(ended);
        EXPECT_EQ(message.find("format"), std::string::npos) << message;
    }
}

// The network printer is killed while it prints our job 1 and started again; another client's job takes
// number 1 there and completes. Ours is reported lost, never completed.
TEST_F(TarnixdSharing, ARestartedPrintersNewJobIsNeverTakenForTheLostOne) {
    ASSERT_TRUE(peers_->printer("k", 8710, {"slow"}));
    const std::string remote = "ipp://127.0.0.1:8710/ipp/print";
    ASSERT_TRUE(peers_->addQueue("c1", "hall", remote, kLetterPPD));
    start(R"("direct": {"hall": "ipp://127.0.0.1:8710/ipp/print"})");
    ASSERT_TRUE(said("Sharing hall as \"hall\" at ipp://")) << output();

    const int32_t id = print("printers/hall", "page.pdf", "application/pdf");
    ASSERT_GT(id, 0);
    std::string text;
    ASSERT_TRUE(ipptoolSees(remote, 1, "processing", text)) << text << output();
    EXPECT_EQ(first(jobInState("printers/hall", id, 5), "job-state"), "5");

    const pid_t eve = std::stoi(SharingPeers::readFile(peers_->folder() / "eve-k.pid"));
    ASSERT_EQ(::kill(eve, SIGKILL), 0);
    ASSERT_TRUE(AvahiGround::waitFor([&] { return !fs::exists("/proc/" + std::to_string(eve)); }, 20s));
    ASSERT_TRUE(peers_->printer("k", 8710));
    text = ipptool(remote, "-f " + (kDocuments / "page.pdf").string(), "Print-Job");
    ASSERT_EQ(ipptoolJobID(text), 1) << text;
    ASSERT_TRUE(ipptoolSees(remote, 1, "completed", text)) << text;

    const auto ended = jobInState("printers/hall", id, kAborted);
    EXPECT_EQ(first(ended, "job-state-message"),
              "The printer lost this job (it was restarted or dropped the job), so it may not have printed.")
        << ::testing::PrintToString(ended);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(first(job("printers/hall", id), "job-state"), std::to_string(kAborted));
}

// Queues that print to this service's IPPS port, by address or by name, print back into it: they are left
// out, as those at its IPP port are, rather than offered again under this computer's name.
TEST_F(TarnixdSharing, QueuesAtTheServicesIPPSPortAreNotSharedAgain) {
    const std::string ipps = std::to_string(kPort + 1);
    ASSERT_TRUE(peers_->addQueue("c1", "office", 'a', kLetterPPD));
    ASSERT_TRUE(peers_->addQueue("c1", "byaddress", "ipps://127.0.0.1:" + ipps + "/printers/office", kLetterPPD));
    ASSERT_TRUE(peers_->addQueue("c1", "byname", "ipps://localhost:" + ipps + "/printers/office", kLetterPPD));
    ASSERT_TRUE(peers_->addQueue("c1", "byplain", "ipp://localhost:" + std::to_string(kPort) + "/printers/office",
                                 kLetterPPD));
    start("");
    ASSERT_TRUE(said("Sharing office as \"office\" at ipp://")) << output();
    for (const std::string queue : {"byaddress", "byname", "byplain"}) {
        EXPECT_TRUE(said("Not sharing " + queue + ": prints back into Tarnix")) << queue << "\n" << output();
        EXPECT_EQ(output().find("Sharing " + queue + " as"), std::string::npos) << output();
        EXPECT_FALSE(printerAttributes("printers/" + queue) &&
                     first(*printerAttributes("printers/" + queue), "printer-name") == queue);
    }
    // The plan printed by --list-printers, with no listener running, says the same.
    CommandResult listed = ProcessRunner().run(
        TARNIXD_PATH, {"--list-printers", "--cups-server", socket_, "--port", std::to_string(kPort)}, 60);
    for (const std::string queue : {"byaddress", "byname", "byplain"}) {
        EXPECT_NE(listed.output.find("skip   " + queue + "  (prints back into Tarnix)"), std::string::npos)
            << listed.output;
    }
}

}  // namespace
}  // namespace tarnix
