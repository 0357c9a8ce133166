// The status record built from running printers, the printer summaries and the remote-access information.
#include "service/status_record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "printer/printer_router.h"
#include "printer/virtual_printer_support.h"
#include "access/access_gate.h"
#include "service/access_wiring.h"
#include "access/password.h"
#include "settings/service_configuration.h"
#include "testkit/temp_dir.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::kPDF;
using testing_support::PrinterRig;
using testing_support::ippRequest;
using test::TempDir;

// Only the name and the path differ between printers made here. They share one UUID, so tests must
// tell them apart by name, path or position.
PrinterConfiguration configurationAt(const std::string& name, const std::string& path) {
    return PrinterConfiguration(name, *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), "Office", name, path, 8631,
                                {"application/pdf"}, MediaSize::standard, "na_letter_8.5x11in", {0, 635}, 635, true,
                                300);
}

// Carries only the attributes, with "anna" as the user the held-job list must show; the document's
// bytes are handed to send() separately.
IPPMessage printJob(const std::string& name) {
    return ippRequest(IPPOperation::printJob,
                      {IPPAttribute("requesting-user-name", IPPValue::name("anna")),
                       IPPAttribute("job-name", IPPValue::name(name)),
                       IPPAttribute("document-format", IPPValue::mimeMediaType("application/pdf"))});
}

TEST(StatusRecord, PrintersHeldJobsAndCUPSFollowTheRunningService) {
    TempDir dir("tarnix-status-record");
    // One printer holding jobs, one that holds nothing, and one at a shared-queue path.
    PrinterRig holding(VirtualPrinter::Options{.spool = dir / "spool", .holdJobs = true});
    const auto printerAt = [](const std::string& name, const std::string& path) {
        return std::make_shared<VirtualPrinter>(configurationAt(name, path),
                                                std::make_shared<testing_support::RecordingDestination>(),
                                                std::make_shared<JobLog>(std::nullopt), VirtualPrinter::Options{});
    };
    auto plain = printerAt("Plain", "ipp/plain");
    auto shared = printerAt("Lab", "printers/lab");
    // Moves the rig's clock before the job is sent, so the last job's time checked below differs
    // from the moment the rig was set up.
    holding.clock.advance(5s);
    ASSERT_EQ(holding.send(printJob("tax return"), kPDF).code, IPPStatus(IPPStatus::successfulOK).rawValue());

    // The order given here is the order of status.printers, on which the indexes 0, 1 and 2 below
    // rely.
    auto router = std::make_shared<PrinterRouter>(std::vector<std::shared_ptr<VirtualPrinter>>{
        holding.printer, plain, shared});
    auto cups = std::make_shared<CUPSState>();
    // The test keeps its own pointer to the context and the CUPS state, and changes both later.
    // currentStatus reads them afresh on each call, so `sources` needn't be rebuilt.
    auto context = std::make_shared<ServiceContext>();
    context->port = 8631;
    context->cups = false;
    StatusSources sources;
    sources.context = context;
    sources.router = router;
    sources.cupsState = cups;
    sources.startedAt = holding.clock.now();
    // A fixed time unrelated to the rig's clock: updatedAt must come from this one and lastJobAt
    // from the printer's.
    sources.clock = [] { return std::chrono::system_clock::time_point(1'800'000'000s); };

    // Without CUPS sharing every printer is virtual and there is no CUPS figure.
    ServiceStatus status = currentStatus(sources);
    EXPECT_EQ(status.pid, ::getpid());
    EXPECT_EQ(status.updatedAt, std::chrono::system_clock::time_point(1'800'000'000s));
    // cupsReachable is optional, and this checks that it has no value. The later comparison with
    // false checks the other case: a value is present and says CUPS can't be reached.
    EXPECT_FALSE(status.cupsReachable);
    ASSERT_EQ(status.printers.size(), 3u);
    const ServiceStatus::Printer& held = status.printers[0];
    EXPECT_EQ(held.kind, "virtual");
    // The one held job counts in all three figures: it is still active, its document is still
    // pending, and it is held.
    EXPECT_EQ(held.activeJobs, 1);
    EXPECT_EQ(held.pendingDocuments, 1);
    EXPECT_EQ(held.heldJobs, 1);
    ASSERT_TRUE(held.heldJobList);
    ASSERT_EQ(held.heldJobList->size(), 1u);
    EXPECT_EQ(held.heldJobList->front().name, "tax return");
    EXPECT_EQ(held.heldJobList->front().user, "anna");
    // Nothing held and no holding: both held figures are left out.
    EXPECT_FALSE(status.printers[1].heldJobs);
    EXPECT_FALSE(status.printers[1].heldJobList);
    EXPECT_FALSE(status.printers[1].held);
    // The same printer at "printers/lab" is reported as "shared" further down, once sharing is on;
    // nothing about the printer itself changes in between.
    EXPECT_EQ(status.printers[2].kind, "virtual");
    EXPECT_EQ(status.lastJobAt, holding.clock.now());
    EXPECT_TRUE(status.outboxWaiting.empty());
    EXPECT_TRUE(status.openFiles);

    // With sharing on, the path tells shared queues apart; the CUPS state is reported once it is known.
    context->cups = true;
    status = currentStatus(sources);
    EXPECT_EQ(status.printers[2].kind, "shared");
    // Sharing is on but nothing has been set in the CUPS state yet, so the figure is still left
    // out rather than reported as false.
    EXPECT_FALSE(status.cupsReachable);
    cups->set({.reachable = false, .error = "connection refused"});
    status = currentStatus(sources);
    EXPECT_EQ(status.cupsReachable, false);
    EXPECT_EQ(status.cupsError, "connection refused");

    // A holding printer with nothing held reports 0 and an empty list.
    holding.printer->releaseHeldJobs(std::nullopt);
    // Waits for the released job's delivery before the next status is taken, so the figures don't
    // depend on how far it has got.
    holding.printer->waitForDeliveries();
    status = currentStatus(sources);
    EXPECT_EQ(status.printers[0].heldJobs, 0);
    // An empty list, unlike the missing one of the printer that doesn't hold jobs: a reader can
    // tell "holds, but nothing now" from "doesn't hold".
    EXPECT_EQ(status.printers[0].heldJobList, std::vector<HeldJob>{});
}

// A shared printer taken down while it held a job (its queue went away) follows the running printers, so the
// job stays in sight; once a running printer answers at that path again, only that one is listed.
TEST(StatusRecord, RetiredPrintersFollowWithTheirHeldJobs) {
    TempDir dir("tarnix-status-retired");
    PrinterRig retired(VirtualPrinter::Options{.spool = dir / "spool", .holdJobs = true});
    ASSERT_EQ(retired.send(printJob("minutes"), kPDF).code, IPPStatus(IPPStatus::successfulOK).rawValue());
    auto plain = std::make_shared<VirtualPrinter>(configurationAt("Plain", "ipp/plain"),
                                                  std::make_shared<testing_support::RecordingDestination>(),
                                                  std::make_shared<JobLog>(std::nullopt), VirtualPrinter::Options{});
    auto router = std::make_shared<PrinterRouter>(std::vector<std::shared_ptr<VirtualPrinter>>{plain});
    auto context = std::make_shared<ServiceContext>();
    context->cups = true;
    StatusSources sources;
    sources.context = context;
    sources.router = router;
    // Returns the retired printer on every call, also after the router has it again. Leaving out
    // the second entry is therefore up to currentStatus, not to this source.
    sources.retiredPrinters = [&retired] { return std::vector<std::shared_ptr<VirtualPrinter>>{retired.printer}; };

    ServiceStatus status = currentStatus(sources);
    // The running printer comes first and the retired one after it, hence index 1 below.
    ASSERT_EQ(status.printers.size(), 2u);
    const ServiceStatus::Printer& gone = status.printers[1];
    EXPECT_EQ(gone.kind, "retired");
    EXPECT_EQ(gone.path, retired.printer->config().resourcePath);
    EXPECT_EQ(gone.heldJobs, 1);
    ASSERT_TRUE(gone.heldJobList);
    ASSERT_EQ(gone.heldJobList->size(), 1u);
    EXPECT_EQ(gone.heldJobList->front().name, "minutes");
    // The health is passed in as running, so the summary's text doesn't depend on checking a
    // process or the age of the record.
    EXPECT_NE(status.summary(status.updatedAt, ServiceStatus::Health::running()).find("  retired "),
              std::string::npos);

    // The router now answers at the retired printer's path. The count stays at two, the plain
    // printer and this one, where listing both sources in full would give three.
    router->add(retired.printer);
    status = currentStatus(sources);
    ASSERT_EQ(status.printers.size(), 2u);
    for (const auto& printer : status.printers) EXPECT_NE(printer.kind, "retired") << printer.path;
}

TEST(StatusRecord, OutboxCountsUnfinishedJobsOncePerOwner) {
    TempDir dir("tarnix-outbox");
    const fs::path lab = dir / "outbox/lab";
    // Of these four folders only job-1 counts. job-2 gets a result.json below and so is finished,
    // and neither the ".partial" folder nor "ticket" is a waiting job.
    for (const char* name : {"job-1", "job-2", "job-3.partial", "ticket"}) fs::create_directories(lab / name);
    std::ofstream(lab / "job-2/result.json") << "{}";
    fs::create_directories(dir / "outbox/desk");

    auto context = std::make_shared<ServiceContext>();
    context->stateDir = dir.path();
    StatusSources sources;
    sources.context = context;
    // Scans and Photos share one folder, which is counted once. The keys are the folders' last
    // path components and not the printers' names: "lab" gets 1, "desk" is empty and gets 0, and
    // "gone", which was never created, gets 0 as well instead of failing.
    sources.outboxes = {{"Scans", lab}, {"Photos", lab}, {"Desk", dir / "outbox/desk"}, {"Gone", dir / "outbox/gone"}};
    EXPECT_TRUE(currentStatus(sources).outboxWaiting.empty()) << "a user's own service has no outbox";
    // The outboxes were already listed for the call above; this flag alone makes the difference
    // between an empty map and the counts.
    context->system = true;
    EXPECT_EQ(currentStatus(sources).outboxWaiting,
              (std::map<std::string, int64_t>{{"desk", 0}, {"gone", 0}, {"lab", 1}}));
}

TEST(StatusRecord, NoApplicationBundleMeansNoBuildOnDisk) { EXPECT_FALSE(appBuildOnDisk()); }

// The plain profile address is offered only where the gate serves it to phones.
TEST(StatusRecord, RemoteAccessListsOnlyAddressesThatAreServed) {
    const auto remote = [](const std::string& json) {
        const auto value = json::parse(json);
        return RemoteAccessSettings::fromJSON(json::Reader(value));
    };
    const std::string plainURL = "http://tarnix.example.:8631/profile.mobileconfig";
    const std::string hash = PasswordHash::make("secret", 1000).encoded();
    // The HTTPS addresses need the IPPS port and take their hosts from the VPN name and the
    // publicHost setting, sorted and without repeats. In the first row the VPN name is known but
    // there is no such port, so only the plain address remains. In the last, plain IPP is off and
    // there is no host name for HTTPS, so the list is empty.
    const struct {
        const char* what;
        std::optional<RemoteAccessSettings> settings;
        bool ipps;
        std::optional<std::string> vpnName;
        std::vector<std::string> urls;
    } cases[] = {
        {"defaults without IPPS", std::nullopt, false, "mac.tail.ts.net", {plainURL}},
        {"same name once", remote(R"({"publicHost":"mac.tail.ts.net"})"), true, "mac.tail.ts.net",
         {plainURL, "https://mac.tail.ts.net:8632/profile.mobileconfig"}},
        {"sorted hosts", remote(R"({"publicHost":"print.example.org"})"), true, "mac.tail.ts.net",
         {plainURL, "https://mac.tail.ts.net:8632/profile.mobileconfig",
          "https://print.example.org:8632/profile.mobileconfig"}},
        {"password: plain refused", remote(R"({"passwordHash":")" + hash + R"("})"), true, "mac.tail.ts.net",
         {"https://mac.tail.ts.net:8632/profile.mobileconfig"}},
        {"plain IPP off", remote(R"({"plainIPP":false})"), true, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        auto context = std::make_shared<ServiceContext>();
        context->port = 8631;
        context->settings.remoteAccess = c.settings;
        // Set from the same settings the gate's rules are made from, so the two can't disagree
        // about whether a password is needed.
        context->requiresPassword = c.settings && c.settings->passwordHash;
        StatusSources sources;
        sources.context = context;
        sources.host = "tarnix.example.";
        // Left unset otherwise: a missing port, not a zero, is what says that IPPS isn't served.
        if (c.ipps) sources.ippsPort = 8632;
        // The real gate, built from the row's settings, decides whether the plain address is
        // listed. A password or "plainIPP" false in the settings is enough to remove it.
        sources.gate = std::make_shared<AccessGate>(accessRules(c.settings));
        sources.tailscale = Tailscale::Status{.name = c.vpnName, .addresses = {}};
        sources.interfaceAddresses = [] {
            return std::vector<std::string>{"[fd7a:115c:a1e0::1]", "100.101.102.103", "192.168.1.20", "127.0.0.1"};
        };
        const RemoteAccessInfo info = remoteAccessInfo(sources);
        EXPECT_EQ(info.profileURLs, c.urls) << c.what;
        EXPECT_EQ(info.ippsPort.has_value(), c.ipps) << c.what;
        EXPECT_EQ(info.tailscaleName, c.vpnName) << c.what;
        EXPECT_EQ(info.vpnAddresses, (std::vector<std::string>{"100.101.102.103", "fd7a:115c:a1e0::1"})) << c.what;
        EXPECT_EQ(info.passwordSet, context->requiresPassword) << c.what;
        // No row sets a size or rate limit, so these are the defaults, which must also apply when
        // there are no remote-access settings at all.
        EXPECT_EQ(info.maxDocumentMB, 200) << c.what;
        EXPECT_EQ(info.requestsPerMinute, 600) << c.what;
        EXPECT_EQ(info.reach, AccessPolicy::Reach::lanAndVPN) << c.what;
    }

    // The watcher's latest status wins over the one found at start-up.
    StatusSources sources;
    sources.gate = std::make_shared<AccessGate>(AccessGate::Rules{});
    sources.interfaceAddresses = [] { return std::vector<std::string>{}; };
    // The two sources give different names, so the result shows which one was used.
    sources.tailscale = Tailscale::Status{.name = "old.ts.net", .addresses = {}};
    sources.tailscaleWatcher = std::make_shared<TailscaleWatcher>(Tailscale::Status{.name = "new.ts.net", .addresses = {}});
    EXPECT_EQ(remoteAccessInfo(sources).tailscaleName, "new.ts.net");
    // Its JSON form reads back as it was.
    const RemoteAccessInfo info = remoteAccessInfo(sources);
    const json::Value value = info.toJSON();
    // Compares the whole structure, so a field that toJSON leaves out or fromJSON doesn't read
    // shows up here when its value differs from the default.
    EXPECT_EQ(RemoteAccessInfo::fromJSON(json::Reader(value)), info);
}

}  // namespace
}  // namespace tarnix
