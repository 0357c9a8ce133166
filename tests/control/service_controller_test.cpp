/*
 * Tests the service controller by handing it requests as chosen callers and comparing the answers.
 * The fixture builds real printers and a router over a temporary folder, with tables and counters
 * in place of accounts, kept documents, restarts and time. A request goes from ask() into the
 * controller's handle(), which reaches the fixture again through the callbacks and the replaced
 * hooks, so a test reads the effect from fields such as applied_. Values handed over at
 * construction need another build() after a change, while those the callbacks and hooks read, such
 * as retired_, installedBuild_ and now_, take effect at once.
 */
#include "control/service_controller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "access/certificate_trust.h"
#include "printer/printer_router.h"
#include "printer/retention.h"
#include "printer/spool_record.h"
#include "settings/sharing_names.h"
#include "printer/virtual_printer_support.h"
#include "testkit/captured_console.h"
#include "testkit/temp_dir.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ippRequest;
using testing_support::kPDF;

// kServiceUID is given to the controller as the service's own account. kAnn and kBob are in the
// fixture's account table; kStranger is not, so no owner's name leads to that number.
constexpr uint32_t kServiceUID = 990;
constexpr uint32_t kAnn = 1001;
constexpr uint32_t kBob = 1002;
constexpr uint32_t kStranger = 2000;

// Two peers made with the same uid count as the same process, because the pid is taken from the
// uid and the start time is fixed at 77. A test that needs a second process of one account has to
// change processStart itself.
ControlPeer peer(uint32_t uid, std::string name, bool admin = false) {
    return ControlPeer{.uid = uid, .gid = uid, .userName = std::move(name), .isAdmin = admin, .unlockedBy = std::nullopt,
                       .pid = static_cast<int32_t>(uid), .processStart = 77};
}

// Kept documents from a table: item id -> (folder, file).
class TableOfKeptDocuments final : public KeptDocuments {
public:
    // Stands in for reading the archive: the folder and the third argument are ignored, and
    // documents come in the order of their ids. The printers map goes from folder name to printer
    // path, so a document in "ipp_ann" is offered to visible() as "ipp/ann", and one whose folder
    // is not in the map as no path at all.
    std::vector<json::Value> items(const fs::path&, const std::map<std::string, std::string>& printers,
                                   const std::optional<std::string>&, int64_t limit, const Visible& visible) override {
        seenPrinters = printers;
        std::vector<json::Value> out;
        for (const auto& [id, entry] : documents) {
            const auto found = printers.find(entry.first);
            const std::optional<std::string> path =
                found == printers.end() ? std::nullopt : std::optional<std::string>(found->second);
            // Visibility is asked before the limit counts, so documents the caller may not see use
            // up none of it.
            if (!visible(path) || static_cast<int64_t>(out.size()) >= limit) continue;
            json::Value item{{"id", id}};
            // The mark is read from the record beside the file. With keepDays_ at 0 the
            // controller's history holds just the items that carry "failed", so it must be set
            // here for that case to work.
            if (Retention::isKeptFailure(entry.second)) item["failed"] = true;
            out.push_back(std::move(item));
        }
        return out;
    }
    // Gives the path as the table has it, without looking whether the file exists; nullopt means
    // the id is unknown.
    std::optional<fs::path> file(const std::string& item, const fs::path&) override {
        const auto found = documents.find(item);
        if (found == documents.end()) return std::nullopt;
        return found->second.second;
    }
    // The folder is the part of the id before the first slash: "ipp_ann/2026-01-01/a.pdf" gives
    // "ipp_ann". An id without a slash is returned whole.
    std::string folder(const std::string& item) override { return item.substr(0, item.find('/')); }
    // The length tells a test which size was asked for: 256 pixels give 256 / 64 = 4 bytes.
    Bytes thumbnail(const fs::path&, int pixels) override { return Bytes(static_cast<size_t>(pixels / 64), 0x89); }

    std::map<std::string, std::pair<std::string, fs::path>> documents;
    // What the latest items() call was given, kept so that a test can check the folder names the
    // controller worked out.
    std::map<std::string, std::string> seenPrinters;
};

// The members are destroyed in reverse order, so the controller and the printers go before the
// log, the clock and the temporary folder they were made with. Keep dir_ first and controller_
// after what it uses.
class ServiceControllerTest : public ::testing::Test {
protected:
    void SetUp() override { build(false); }

    // Makes a printer that writes to the shared destination and spools in a folder named by the
    // slug of its path. With hold set, its jobs wait until they are released or canceled. It is
    // not put in the router here; the caller does that, or leaves it out to play a printer that
    // was taken down.
    std::shared_ptr<VirtualPrinter> makePrinter(const std::string& name, const std::string& path, bool hold) {
        PrinterConfiguration config = testing_support::referencePrinter();
        config.name = name;
        config.resourcePath = path;
        VirtualPrinter::Options options;
        options.clock = clock_.function();
        options.holdJobs = hold;
        // One counter for all the printers keeps job numbers unique across them. A request that
        // names a job by number alone depends on this, and so does the check that the newest job
        // has the highest number.
        options.jobNumbers = jobNumbers_;
        options.spool = dir_ / ("spool-" + sharing::slug(path));
        fs::create_directories(*options.spool);
        return std::make_shared<VirtualPrinter>(config, destination_, log_.log(), std::move(options));
    }

    // Makes new printers, a new router and a new controller, so jobs printed before a second call
    // are no longer reachable through them. Counters, kept documents and the temporary folder
    // carry over. Of settings_ it sets the owner, the printers and the version; other fields a
    // test filled in first, such as remoteAccess, reach the controller as they are.
    void build(bool system) {
        router_ = std::make_shared<PrinterRouter>();
        ann_ = makePrinter("Ann's Folder", annPath_, true);
        bob_ = makePrinter("Bob's Folder", "ipp/bob", true);
        shared_ = makePrinter("Office", "printers/office", false);
        for (const auto& printer : {ann_, bob_, shared_}) router_->add(printer);

        VirtualPrinterSpec annEntry;
        annEntry.name = "Ann's Folder";
        annEntry.owner = "ann";
        VirtualPrinterSpec bobEntry;
        bobEntry.name = "Bob's Folder";  // owned through the settings' owner
        settings_.owner = "bob";
        settings_.printers = std::vector<VirtualPrinterSpec>{annEntry, bobEntry};
        settings_.version = 1;

        // The build "100" is what installedBuild_ is held against when a restart for an update is
        // asked for. Settings and archive both lie in the temporary folder; neither the state nor
        // the archive folder is created here.
        ServiceController::Environment environment{.serviceVersion = "0.9.4",
                                                   .serviceBuild = "100",
                                                   .system = system,
                                                   .port = 8631,
                                                   .settingsURL = dir_ / "state/tarnix.json",
                                                   .fixedByCommandLine = {"keepDocumentsDays"},
                                                   .archiveRoot = dir_ / "archive",
                                                   .keepDays = keepDays_};
        // The callbacks that capture this read the fixture's fields when they are called, so a
        // test may set installedBuild_ or retired_ after build(). Applying settings and restarting
        // only add to a counter, which lets the test carry on and count them.
        ServiceController::Callbacks callbacks;
        callbacks.status = [] { return json::Value{{"version", 1}}; };
        callbacks.sharing = [] {
            return SharingListing{.shared = {{"office", "Office", "Office via host", "printers/office", "HP"}},
                                  .skipped = {{"fax", "Fax", "a fax"}},
                                  .error = std::nullopt};
        };
        callbacks.describe = [](const VirtualPrinterSpec& entry) { return "saves for " + entry.name; };
        callbacks.apply = [this] { ++applied_; };
        callbacks.remote = [] { return RemoteAccessInfo{}; };
        callbacks.installedBuild = [this] { return installedBuild_; };
        callbacks.restartForUpdate = [this] { ++updated_; };
        callbacks.retired = [this] { return retired_; };
        // Ties the two owned entries to a path and a printer object. The shared printer is left
        // out, so the controller knows it through the router alone and no owner's rights attach to
        // it.
        controller_ = std::make_shared<ServiceController>(
            environment, settings_, router_,
            std::vector<ServiceController::VirtualPrinterEntry>{{annEntry, annPath_, ann_}, {bobEntry, "ipp/bob", bob_}},
            callbacks, kServiceUID, trust_, kept_);
        // Replaces the lookup of accounts, so results don't depend on who exists on the computer
        // running the tests. A name outside the table, such as "user2", gives nullopt, which is
        // how an unknown account is played.
        controller_->accountUID = [](const std::string& name) -> std::optional<uid_t> {
            static const std::map<std::string, uid_t> accounts{{"ann", kAnn}, {"bob", kBob}, {"root", 0}};
            const auto found = accounts.find(name);
            if (found == accounts.end()) return std::nullopt;
            return found->second;
        };
        // Runs the work at once and ignores the delay, so applied_ and updated_ already have their
        // new values when ask() returns.
        controller_->schedule = [](std::chrono::milliseconds, std::function<void()> work) { work(); };
        // Time stands still unless a test adds to now_, which is how the unlock test steps past
        // the remembered period without waiting.
        controller_->now = [this] { return now_; };
    }

    // Sends a Print-Job request with a small PDF straight to the printer, past the router and the
    // controller. The user is "phone" for every job, so what an owner sees can't come from the
    // name on the job, only from the printer it went to. The answer is not checked.
    void print(const std::shared_ptr<VirtualPrinter>& printer, const std::string& name) {
        IPPMessage request = ippRequest(IPPOperation::printJob,
                                        {IPPAttribute("requesting-user-name", IPPValue::name("phone")),
                                         IPPAttribute("job-name", IPPValue::name(name)),
                                         IPPAttribute("document-format", IPPValue::mimeMediaType("application/pdf"))});
        printer->respond(testing_support::post(request, kPDF), "192.168.1.30");
    }

    // A bare ControlOperation converts to a request with nothing else filled in, which is why
    // tests can pass either. The request is taken by value, so a test can change one field of its
    // own and send it again.
    ControlResponse ask(ControlRequest request, const ControlPeer& caller) {
        return controller_->handle(request, caller);
    }

    test::TempDir dir_{"tarnix-controller"};
    testing_support::ManualClock clock_;
    testing_support::MemoryLog log_;
    std::shared_ptr<testing_support::RecordingDestination> destination_ =
        std::make_shared<testing_support::RecordingDestination>();
    std::shared_ptr<JobNumbers> jobNumbers_ = std::make_shared<JobNumbers>(1);
    std::shared_ptr<PrinterRouter> router_;
    std::shared_ptr<VirtualPrinter> ann_, bob_, shared_;
    // Where Ann's printer answers; a test may move it before calling build() again.
    std::string annPath_ = "ipp/ann";
    // Shared printers taken down while they held jobs.
    std::vector<std::shared_ptr<VirtualPrinter>> retired_;
    ServiceConfiguration settings_;
    CertificateTrust trust_;
    std::shared_ptr<TableOfKeptDocuments> kept_ = std::make_shared<TableOfKeptDocuments>();
    std::shared_ptr<ServiceController> controller_;
    std::optional<std::string> installedBuild_;
    int applied_ = 0;
    int updated_ = 0;
    // Read by build(): set it to 0 and build again to get a service that keeps no documents.
    int64_t keepDays_ = 30;
    std::chrono::system_clock::time_point now_{std::chrono::seconds(1'800'000'000)};
};

// Sends each operation in the table without further fields, as four kinds of caller. Permission
// has to be settled before the fields are looked at, otherwise the stranger would hear about a
// missing job or item instead of the refusal.
TEST_F(ServiceControllerTest, EachOperationIsRefusedToThoseWhoMayNotUseIt) {
    const ControlPeer stranger = peer(kStranger, "eve");
    const ControlPeer owner = peer(kAnn, "ann");
    // Has the stranger's uid on purpose: the admin flag alone makes the difference between the
    // two.
    const ControlPeer admin = peer(kStranger, "admin", true);
    const ControlPeer service = peer(kServiceUID, "_tarnix");
    struct Row {
        ControlOperation op;
        std::string refusal;  // to the stranger; empty: allowed to anyone
        // False means the owner must get the same refusal as the stranger. True merely skips the
        // check, since a bare request may still fail for another reason, as thumbnail does when it
        // names no document.
        bool ownerAllowed;
    };
    // The list is written by hand and nothing checks that it is complete, so a new operation needs
    // its own row here. The restartForUpdate row expects success because installedBuild_ is unset,
    // which answers without a restart.
    const Row rows[] = {
        {ControlOperation::hello, "", true},
        {ControlOperation::status, "", true},
        {ControlOperation::printers, "", true},
        {ControlOperation::restartForUpdate, "", true},
        {ControlOperation::jobs, "Only an administrator, or someone a printer saves for, can see jobs.", true},
        {ControlOperation::getSettings, "Only an administrator can see Tarnix's settings.", true},
        {ControlOperation::setSettings, "Only an administrator can change Tarnix's settings.", false},
        {ControlOperation::archive, "Only an administrator can see the kept documents.", false},
        {ControlOperation::emptyArchive, "Only an administrator can delete the kept documents.", false},
        {ControlOperation::remoteAccess, "Only an administrator can see how Tarnix is reached from elsewhere.", false},
        {ControlOperation::release, "Only an administrator, or someone a printer saves for, can release held jobs.", true},
        {ControlOperation::cancelHeld, "Only an administrator, or someone a printer saves for, can cancel held jobs.", true},
        {ControlOperation::history, "Only an administrator, or someone a printer saves for, can see the job history.", true},
        {ControlOperation::thumbnail, "Only an administrator, or someone a printer saves for, can see the job history.", true},
        {ControlOperation::reprint, "Only an administrator, or someone a printer saves for, can see the job history.", true},
        {ControlOperation::trustCertificate, "Only an administrator can trust a printer's certificate.", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.op.name()));
        const ControlResponse forStranger = ask(row.op, stranger);
        if (row.refusal.empty()) {
            EXPECT_TRUE(forStranger.ok);
        } else {
            EXPECT_EQ(forStranger, ControlResponse::failure(row.refusal));
        }
        const ControlResponse forOwner = ask(row.op, owner);
        if (!row.ownerAllowed) {
            EXPECT_EQ(forOwner, ControlResponse::failure(row.refusal));
        }
        // Whatever an administrator or the service's own account is told, it is never a permission refusal.
        for (const auto& privileged : {admin, service}) {
            const ControlResponse answer = ask(row.op, privileged);
            // A successful answer has no error and so compares as "". For rows with an empty
            // refusal that would be equal, so "-" takes its place, a text no answer is expected to
            // have.
            EXPECT_NE(answer.error.value_or(""), row.refusal.empty() ? "-" : row.refusal);
        }
    }
    EXPECT_TRUE(ask(ControlOperation::hello, service).hello->canChangeSettings);
    EXPECT_FALSE(ask(ControlOperation::hello, owner).hello->canChangeSettings);
}

// The owner's name in the settings is turned into a uid by accountUID, and that number is compared
// with the caller's. Ann's entry names her directly; Bob's has no owner of its own and falls back
// to the owner of the settings.
TEST_F(ServiceControllerTest, OwnersAreMatchedByUserIdNeverByAName) {
    EXPECT_EQ(controller_->ownedPaths(peer(kAnn, "ann")), (std::set<std::string>{"ipp/ann"}));
    EXPECT_EQ(controller_->ownedPaths(peer(kBob, "bob")), (std::set<std::string>{"ipp/bob"}));
    // A caller whose uid has no account is named by its number; an owner written as that number is no match.
    settings_.owner = "1234";
    build(false);
    EXPECT_TRUE(controller_->ownedPaths(peer(1234, "1234")).empty());
    // And a name alone proves nothing: another uid calling itself "ann".
    EXPECT_TRUE(controller_->ownedPaths(peer(kStranger, "ann")).empty());
}

TEST_F(ServiceControllerTest, JobsAreNewestFirstLimitedAndOnlyTheOwnersOwn) {
    for (int i = 0; i < 3; ++i) print(ann_, "ann " + std::to_string(i));
    for (int i = 0; i < 2; ++i) print(bob_, "bob " + std::to_string(i));
    print(shared_, "office");

    const ControlPeer admin = peer(0, "root", true);
    const auto all = ask(ControlOperation::jobs, admin).jobs.value();
    ASSERT_EQ(all.size(), 6u);
    // The printers' clock is never moved here, so all six jobs have the same time and their
    // numbers decide the order.
    for (size_t i = 1; i < all.size(); ++i) EXPECT_GT(all[i - 1].id, all[i].id) << "same moment: higher number first";

    ControlRequest one(ControlOperation::jobs);
    // Limits below one are raised to one rather than refused or read as "no limit", so 0, -5 and 1
    // all return a single job. A limit far above the number of jobs, as below, returns all six.
    for (const int64_t limit : {0, -5, 1}) {
        one.limit = limit;
        EXPECT_EQ(ask(one, admin).jobs->size(), 1u);
    }
    one.limit = 10000;
    EXPECT_EQ(ask(one, admin).jobs->size(), 6u);

    const auto own = ask(ControlOperation::jobs, peer(kAnn, "ann")).jobs.value();
    ASSERT_EQ(own.size(), 3u);
    for (const auto& job : own) EXPECT_EQ(job.printerPath, "ipp/ann");
}

// The order of the steps matters: the refused requests come first and must leave both jobs held,
// because the later release by Ann and cancel by Bob depend on them.
TEST_F(ServiceControllerTest, HeldJobsAreReleasedAndCanceledOnlyWhereTheCallerMay) {
    print(ann_, "ann");
    print(bob_, "bob");
    const ControlPeer ann = peer(kAnn, "ann");

    ControlRequest releaseBob(ControlOperation::release);
    releaseBob.printer = "ipp/bob";
    EXPECT_EQ(ask(releaseBob, ann), ControlResponse::failure("No printer you can release is at ipp/bob."));

    // Job numbers are unique across the printers, so this one can't also be a job of Ann's, and
    // the refusal below is about Bob's printer.
    const int32_t bobJob = bob_->recentJobs(1).front().id;
    ControlRequest cancelBob(ControlOperation::cancelHeld);
    cancelBob.job = bobJob;
    EXPECT_EQ(ask(cancelBob, ann),
              ControlResponse::failure("Job " + std::to_string(bobJob) + " isn't held on a printer you can change."));
    EXPECT_EQ(ask(ControlOperation::cancelHeld, peer(0, "root", true)), ControlResponse::failure("No job was named."));

    // A job she may not release, or one held nowhere, is refused as cancelHeld refuses it, never "released 0".
    ControlRequest releaseBobsJob(ControlOperation::release);
    releaseBobsJob.job = bobJob;
    EXPECT_EQ(ask(releaseBobsJob, ann),
              ControlResponse::failure("Job " + std::to_string(bobJob) + " isn't held on a printer you can release."));
    ControlRequest releaseNone(ControlOperation::release);
    releaseNone.job = 987654;
    EXPECT_EQ(ask(releaseNone, peer(0, "root", true)),
              ControlResponse::failure("Job 987654 isn't held on a printer you can release."));

    EXPECT_EQ(ask(ControlOperation::release, ann).released, 1);  // her own job only
    EXPECT_EQ(ask(cancelBob, peer(kBob, "bob")), ControlResponse(true));
    // Ann's job was released and Bob's canceled, so nothing is left. A release that names no job
    // or printer then succeeds with 0, while one that names a job not held is a failure.
    EXPECT_EQ(ask(ControlOperation::release, peer(0, "root", true)).released, 0);
}

// A shared printer whose queue went away keeps its held jobs in sight: an administrator sees them among the jobs
// and may cancel them; a release, whose documents would go to a queue that is gone, is refused with the path.
TEST_F(ServiceControllerTest, HeldJobsOfARetiredPrinterAreListedAndCanceledButNotReleased) {
    // This printer is never added to the router. The retired callback is the controller's only way
    // to it, which is what sets it apart from a running printer.
    const auto attic = makePrinter("Attic", "printers/attic", true);
    print(attic, "first");
    print(attic, "second");
    print(ann_, "ann");
    retired_ = {attic};
    const ControlPeer root = peer(0, "root", true);
    const ControlPeer ann = peer(kAnn, "ann");

    const auto all = ask(ControlOperation::jobs, root).jobs.value();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const JobSummary& job) { return job.printerPath == "printers/attic"; }),
              2);
    const auto own = ask(ControlOperation::jobs, ann).jobs.value();
    for (const auto& job : own) EXPECT_EQ(job.printerPath, "ipp/ann");

    const auto held = attic->heldJobs();
    ASSERT_EQ(held.size(), 2u);
    // One answer serves both ways of asking: a release by job number finds the retired printer and
    // names its path, just as a release by path does.
    const ControlResponse refused = ControlResponse::failure("No printer you can release is at printers/attic.");
    ControlRequest releaseOne(ControlOperation::release);
    releaseOne.job = held[0].id;
    EXPECT_EQ(ask(releaseOne, root), refused);
    ControlRequest releaseThere(ControlOperation::release);
    releaseThere.printer = "printers/attic";
    EXPECT_EQ(ask(releaseThere, root), refused);
    // Releasing everything releases what the running printers hold and leaves the retired one's jobs held.
    EXPECT_EQ(ask(ControlOperation::release, root).released, 1);
    EXPECT_EQ(attic->heldJobCount(), 2);

    ControlRequest cancel(ControlOperation::cancelHeld);
    cancel.job = held[0].id;
    EXPECT_EQ(ask(cancel, ann), ControlResponse::failure("Job " + std::to_string(held[0].id) +
                                                         " isn't held on a printer you can change."));
    EXPECT_EQ(ask(cancel, root), ControlResponse(true));
    // Canceling one job must leave the other as it was, so the whole remaining entry is compared
    // and not just the count.
    EXPECT_EQ(attic->heldJobs(), std::vector<HeldJob>{held[1]});
}

// The replaced check counts its calls and answers by the grant flag, so the test can tell a
// remembered unlock from a new one. The count goes to 1 at the first request, stays there 5 s
// later, and reaches 2 after a further 20 s.
TEST_F(ServiceControllerTest, AnUnlockIsCheckedForTheCallingProcessAndRememberedBriefly) {
    int checks = 0;
    bool grant = true;
    controller_->checkUnlock = [&](const Bytes&, const ControlPeer&) -> std::optional<AdminUnlock> {
        ++checks;
        if (!grant) return std::nullopt;
        return AdminUnlock{};
    };
    ControlRequest request(ControlOperation::archive);
    // This marker asks for the check. Without it the controller treats the caller as an ordinary
    // account, even shortly after a successful unlock.
    request.authorization = AdminUnlock::externalForm();
    const ControlPeer ann = peer(kAnn, "ann");

    test::CapturedConsole console;
    EXPECT_TRUE(ask(request, ann).ok);
    now_ += 5s;
    const auto hello = [&] {
        ControlRequest helloRequest(ControlOperation::hello);
        helloRequest.authorization = request.authorization;
        return ask(helloRequest, ann).hello.value();
    }();
    EXPECT_TRUE(hello.canChangeSettings);
    // The AdminUnlock returned above names nobody, so the general wording is used here and in the
    // log line.
    EXPECT_EQ(hello.unlockedBy, "an administrator");
    EXPECT_EQ(checks, 1) << "a second request within 15 s is not checked again";

    // This is 25 s after the check and 20 s after the last request, past the 15 s however they are
    // counted.
    now_ += 20s;
    EXPECT_TRUE(ask(request, ann).ok);
    EXPECT_EQ(checks, 2);

    // Another process of the same account is checked on its own.
    ControlPeer otherProcess = ann;
    // Account and pid stay the same and just the start time differs, 78 instead of 77. The unlock
    // of the first process is still fresh at this moment, so sharing it would let this request
    // through.
    otherProcess.processStart += 1;
    grant = false;
    EXPECT_FALSE(ask(request, otherProcess).ok);
    EXPECT_EQ(checks, 3);
    // Without the marker nothing is checked; an administrator and the service account are never checked.
    EXPECT_FALSE(ask(ControlOperation::archive, ann).ok);
    EXPECT_TRUE(ask(request, peer(kServiceUID, "_tarnix")).ok);
    EXPECT_EQ(checks, 3);

    const std::string out = console.finish().first;
    size_t lines = 0;
    // The first search wants the full wording, the following ones just its beginning, so a second
    // line with other words would be counted too. Two checks were granted, yet one line is
    // expected: renewing an unlock for the same process isn't logged again.
    for (size_t at = out.find("Settings unlocked for ann by an administrator"); at != std::string::npos;
         at = out.find("Settings unlocked for", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << out;
}

// Saves twice with a change and once without. The first save starts from the file written here,
// which gives the controller something to copy to tarnix.json.previous, and the rejected reason
// beside it is read with its outer spaces removed.
TEST_F(ServiceControllerTest, SettingsAreSavedPrivatelyWithACopyAndOnlyWhenTheyChange) {
    const ControlPeer admin = peer(0, "root", true);
    fs::create_directories(dir_ / "state");
    std::ofstream(dir_ / "state/tarnix.json") << "{}\n";
    std::ofstream(dir_ / "state/tarnix.json.rejected-reason") << "  port is wrong \n";

    const auto got = ask(ControlOperation::getSettings, admin).settings.value();
    EXPECT_EQ(got.rejected, "port is wrong");
    ControlRequest same(ControlOperation::setSettings);
    same.settings = got.settings;
    // The running printers' paths get pinned into the entries; what was sent back is otherwise the same.
    const auto first = ask(same, admin);
    ASSERT_TRUE(first.ok) << first.error.value_or("");

    ControlRequest change(ControlOperation::setSettings);
    // Starts from the answer to the first save, which already has the paths filled in, so the
    // number of days is the one real difference and the log line can name it alone.
    change.settings = first.settings->settings;
    change.settings->keepDocumentsDays = 7;
    // The version a caller sends is not taken over: 9 goes in and 1 comes back.
    change.settings->version = 9;
    test::CapturedConsole console;
    const auto answer = ask(change, admin);
    ASSERT_TRUE(answer.ok) << answer.error.value_or("");
    EXPECT_EQ(answer.restarting, true);
    EXPECT_EQ(answer.settings->settings.version, 1);
    // At least one and not exactly one, because the first save may already have applied the paths
    // it filled in.
    EXPECT_GE(applied_, 1);
    EXPECT_NE(console.finish().first.find(" Settings changed by root: keepDocumentsDays"), std::string::npos);

    struct stat info {};
    ASSERT_EQ(::stat((dir_ / "state/tarnix.json").c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries. Both the settings and the copy
    // must be readable and writable by their owner alone, since settings can hold a password hash.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir_ / "state/tarnix.json.previous").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(dir_ / "state/tarnix.json.rejected-reason"));
    const auto saved = ServiceConfiguration::load(dir_ / "state/tarnix.json");
    EXPECT_EQ(saved.keepDocumentsDays, 7);

    // Sent again unchanged: nothing is written, no restart.
    const int appliedBefore = applied_;
    ControlRequest again(ControlOperation::setSettings);
    again.settings = answer.settings->settings;
    EXPECT_EQ(ask(again, admin).restarting, false);
    EXPECT_EQ(applied_, appliedBefore);
    EXPECT_EQ(ask(ControlOperation::setSettings, admin), ControlResponse::failure("No settings were sent."));
}

// prepare() is called directly to see the settings before anything is saved. With no owner sent,
// an ordinary caller becomes the owner, while for root the owner stays empty.
TEST_F(ServiceControllerTest, TheSystemServiceFillsInTheOwnerAndRefusesUnknownAccounts) {
    build(true);
    ServiceConfiguration sent;
    auto prepared = controller_->prepare(sent, peer(kAnn, "ann"));
    EXPECT_EQ(prepared.owner, "ann");
    EXPECT_EQ(controller_->prepare(sent, peer(0, "root", true)).owner, std::nullopt);

    VirtualPrinterSpec one;
    one.name = "One";
    one.owner = "user9";
    VirtualPrinterSpec two;
    two.name = "Two";
    two.owner = "user2";
    sent.printers = std::vector<VirtualPrinterSpec>{one, two};
    try {
        controller_->prepare(sent, peer(0, "root", true));
        ADD_FAILURE() << "unknown owners were taken";
    } catch (const ServiceConfiguration::Problem& problem) {
        // Neither owner has an account, but one problem is reported. It names user2, the first by
        // name, although the printer of user9 comes first in the list.
        EXPECT_EQ(problem.message(), "There's no account named user2 on this computer, so Tarnix couldn't save files for it.");
    }
}

TEST_F(ServiceControllerTest, OwnersReadTheSettingsWithoutThePasswordHash) {
    RemoteAccessSettings access;
    access.passwordHash = "pbkdf2-sha256$1000$AAAA$BBBB";
    settings_.remoteAccess = access;
    build(false);
    const auto forOwner = ask(ControlOperation::getSettings, peer(kAnn, "ann")).settings.value();
    ASSERT_TRUE(forOwner.settings.remoteAccess);
    // Just the hash is taken out for the owner; the rest of the remote access settings stays,
    // which is why the check above needs the section to be there.
    EXPECT_FALSE(forOwner.settings.remoteAccess->passwordHash);
    EXPECT_TRUE(ask(ControlOperation::getSettings, peer(0, "root", true)).settings->settings.remoteAccess->passwordHash);
}

TEST_F(ServiceControllerTest, CertificatesAreTrustedUnderTheCleanedAddress) {
    const ControlPeer admin = peer(0, "root", true);
    const std::string fingerprint(64, 'a');
    ControlRequest request(ControlOperation::trustCertificate);
    // Spaces and the tab are cut off and the letters made lower case, so this is stored as
    // "printer.local:631". The lookups below use that form.
    request.address = "  Printer.LOCAL:631\t";
    // Leaves 63 characters, one short of a SHA-256 in hex, so the request is refused before any
    // trust is given.
    request.fingerprint = fingerprint.substr(1);
    EXPECT_EQ(ask(request, admin),
              ControlResponse::failure("Say which printer (host:port) and which certificate (its SHA-256 fingerprint) to trust."));

    request.fingerprint = fingerprint;
    EXPECT_TRUE(ask(request, admin).ok);
    EXPECT_EQ(trust_.trustedUntilRestart().count("printer.local:631"), 1u);

    // Without this the certificate is held in trust_ until the service restarts. With it the
    // address also goes into the settings file, and saving has to create the state folder, which
    // this test doesn't make.
    request.remember = true;
    const auto answer = ask(request, admin);
    ASSERT_TRUE(answer.ok) << answer.error.value_or("");
    EXPECT_EQ(answer.settings->settings.trustedCertificates->count("printer.local:631"), 1u);
    EXPECT_EQ(ServiceConfiguration::load(dir_ / "state/tarnix.json").trustedCertificates->size(), 1u);
    EXPECT_EQ(applied_, 0) << "no restart for a certificate";
}

TEST_F(ServiceControllerTest, KeptDocumentsBelongToThePrinterWhoseFolderTheyLieIn) {
    const fs::path annFile = dir_ / "ann.pdf";
    std::ofstream(annFile) << "x";
    // The archive names folders by the slug of the printer's path, so "ipp_ann" is Ann's printer.
    kept_->documents = {{"ipp_ann/2026-01-01/a.pdf", {"ipp_ann", annFile}},
                        {"ipp_bob/2026-01-01/b.pdf", {"ipp_bob", annFile}}};
    const ControlPeer ann = peer(kAnn, "ann");
    const auto items = ask(ControlOperation::history, ann).history.value();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["id"], "ipp_ann/2026-01-01/a.pdf");
    EXPECT_EQ(kept_->seenPrinters.at("ipp_ann"), "ipp/ann");

    ControlRequest picture(ControlOperation::thumbnail);
    picture.item = "ipp_ann/2026-01-01/a.pdf";
    EXPECT_EQ(ask(picture, ann).thumbnail->size(), 4u);
    picture.item = "ipp_bob/2026-01-01/b.pdf";
    EXPECT_EQ(ask(picture, ann), ControlResponse::failure("That document is no longer kept."));
    // An id that never existed gets the same words as Bob's document, so the answer doesn't tell
    // Ann that his exists.
    picture.item = "ipp_ann/nothing.pdf";
    EXPECT_EQ(ask(picture, ann), ControlResponse::failure("That document is no longer kept."));
    // One that names no document is told what it left out, not that a document is gone.
    for (const ControlOperation op : {ControlOperation::thumbnail, ControlOperation::reprint}) {
        EXPECT_EQ(ask(ControlRequest(op), ann),
                  ControlResponse::failure("Name the kept document with its item, as the history lists it."))
            << op.name();
    }

    ControlRequest reprint(ControlOperation::reprint);
    reprint.item = "ipp_ann/2026-01-01/a.pdf";
    // The file is there but has no record beside it, and a reprint needs that record; the picture
    // above was made without one.
    EXPECT_EQ(ask(reprint, ann), ControlResponse::failure("That document can't be read back.")) << "no sidecar";
}

// An owner whose printer was set up at a shared printer's path, or at a path naming the same folder, gets rights
// over her own printer object only: nothing of the shared printer's jobs, held jobs or kept documents.
TEST_F(ServiceControllerTest, AnOwnerOfAPrinterAtASharedPrintersPathOrFolderSeesNothingOfIt) {
    // The first path is the shared printer's own; the second is a different path whose slug names
    // the same folder, "printers_office". The one tests a clash of paths, the other a clash of
    // folders.
    for (const std::string path : {"printers/office", "printers_office"}) {
        SCOPED_TRACE(path);
        annPath_ = path;
        build(false);
        // A second Office that holds its jobs, because the one from build() doesn't and would
        // leave nothing to release or cancel.
        const auto office = makePrinter("Office", "printers/office", true);
        router_->add(office);  // at "printers/office" it takes the place of Ann's printer in the router
        print(office, "payroll");
        print(office, "contract");
        const fs::path kept = dir_ / "payroll.pdf";
        std::ofstream(kept) << "x";
        kept_->documents = {{"printers_office/2026-01-01/payroll.pdf", {"printers_office", kept}}};
        const ControlPeer ann = peer(kAnn, "ann");

        const auto jobs = ask(ControlOperation::jobs, ann).jobs.value();
        for (const auto& job : jobs) EXPECT_NE(job.printerPath, "printers/office");
        EXPECT_TRUE(ask(ControlOperation::history, ann).history.value().empty());

        ControlRequest release(ControlOperation::release);
        release.printer = "printers/office";
        EXPECT_EQ(ask(release, ann), ControlResponse::failure("No printer you can release is at printers/office."));
        // Ann may release, but her own printer holds nothing, so this succeeds with 0 and must not
        // touch the two jobs at the Office.
        EXPECT_EQ(ask(ControlOperation::release, ann).released, 0);
        const int32_t held = office->heldJobs().front().id;
        ControlRequest cancel(ControlOperation::cancelHeld);
        cancel.job = held;
        EXPECT_EQ(ask(cancel, ann),
                  ControlResponse::failure("Job " + std::to_string(held) + " isn't held on a printer you can change."));
        for (const ControlOperation op : {ControlOperation::thumbnail, ControlOperation::reprint}) {
            ControlRequest request(op);
            request.item = "printers_office/2026-01-01/payroll.pdf";
            EXPECT_EQ(ask(request, ann), ControlResponse::failure("That document is no longer kept.")) << op.name();
        }
        EXPECT_EQ(office->heldJobCount(), 2);
        // An administrator still sees and reaches everything.
        EXPECT_EQ(ask(ControlOperation::history, peer(0, "root", true)).history->size(), 1u);
    }
}

// The figures come from the files on disk, not from the table of kept documents, which is empty
// here: "12345" counts as 5 bytes. Emptying removes the folders inside the archive but leaves the
// archive folder itself, or is_empty would throw.
TEST_F(ServiceControllerTest, NoHistoryWhileNothingIsKeptAndTheArchiveEmpties) {
    fs::create_directories(dir_ / "archive/ipp_ann/2026-01-01");
    std::ofstream(dir_ / "archive/ipp_ann/2026-01-01/a.pdf") << "12345";
    const ControlPeer admin = peer(0, "root", true);
    EXPECT_EQ(ask(ControlOperation::archive, admin).archive->bytes, 5);
    const auto emptied = ask(ControlOperation::emptyArchive, admin);
    ASSERT_TRUE(emptied.ok);
    EXPECT_EQ(emptied.archive->files, 0);
    EXPECT_TRUE(fs::is_empty(dir_ / "archive"));
}

// Keeping nothing still keeps what could not be delivered: those documents alone are listed, pictured and
// printed again, and a reprint makes the original an ordinary kept document, gone at the next start.
TEST_F(ServiceControllerTest, WhileNothingIsKeptDocumentsWhoseDeliveryFailedAreStillListedAndReprinted) {
    // The controller gets the number of days when it is built, so the value from SetUp() stays in
    // force until build() runs again.
    keepDays_ = 0;
    build(false);
    const ControlPeer ann = peer(kAnn, "ann");
    const fs::path day = dir_ / "archive/ipp_ann/2026-01-01";
    fs::create_directories(day);
    // Puts a document in all the places the controller looks: the file, the record beside it and
    // the table entry. The file is a real PDF because one of them is printed again, and
    // deliveryFailed is set just for those that failed.
    const auto keep = [&](const std::string& name, bool failed) {
        std::ofstream(day / name, std::ios::binary) << stringOf(kPDF);
        SpoolRecord record;
        record.printer = "Ann's Folder";
        record.jobID = 4;
        record.jobName = name;
        record.format = "application/pdf";
        if (failed) record.deliveryFailed = true;
        record.writeBeside(day / name);
        kept_->documents["ipp_ann/2026-01-01/" + name] = {"ipp_ann", day / name};
    };
    const ControlResponse notKeeping = ControlResponse::failure(
        "Tarnix isn't keeping documents, so there is no job history. Set keepDocumentsDays in the settings file (or "
        "--keep-days) to keep them.");
    keep("delivered.pdf", false);
    // With no failed document to show, the answer is a refusal that explains the setting and not
    // an empty list.
    EXPECT_EQ(ask(ControlOperation::history, ann), notKeeping);

    keep("failed.pdf", true);
    const auto items = ask(ControlOperation::history, ann).history.value();
    // The table offers both documents, since visible() judges by printer alone. It is the
    // controller that drops the delivered one, by its missing "failed" mark.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["id"], "ipp_ann/2026-01-01/failed.pdf");

    ControlRequest picture(ControlOperation::thumbnail);
    picture.item = "ipp_ann/2026-01-01/delivered.pdf";
    EXPECT_EQ(ask(picture, ann), notKeeping);
    picture.item = "ipp_ann/2026-01-01/failed.pdf";
    EXPECT_TRUE(ask(picture, ann).ok);

    ControlRequest reprint(ControlOperation::reprint);
    reprint.item = "ipp_ann/2026-01-01/delivered.pdf";
    EXPECT_EQ(ask(reprint, ann), notKeeping);
    reprint.item = "ipp_ann/2026-01-01/failed.pdf";
    // The reprint takes the failure mark off the record. No failed document is left after that, so
    // the last request for the history gets the same refusal as at the start.
    const auto reprinted = ask(reprint, ann);
    ASSERT_TRUE(reprinted.ok) << reprinted.error.value_or("");
    EXPECT_TRUE(reprinted.jobID);
    EXPECT_FALSE(Retention::isKeptFailure(day / "failed.pdf"));
    EXPECT_TRUE(SpoolRecord::readBeside(day / "failed.pdf")) << "the record stays, without the mark";
    EXPECT_EQ(ask(ControlOperation::history, ann), notKeeping);
}

// The installed build is compared with the running one, "100". No known build and the same build
// both answer without a restart; "101" differs and restarts. Of the three requests one restarts,
// so updated_ ends at 1.
TEST_F(ServiceControllerTest, RestartForUpdateOnlyWhenAnotherBuildIsInstalled) {
    const ControlPeer anyone = peer(kStranger, "eve");
    EXPECT_EQ(ask(ControlOperation::restartForUpdate, anyone).restarting, false);  // nothing readable on disk
    installedBuild_ = "100";
    EXPECT_EQ(ask(ControlOperation::restartForUpdate, anyone).restarting, false);
    installedBuild_ = "101";
    EXPECT_EQ(ask(ControlOperation::restartForUpdate, anyone).restarting, true);
    EXPECT_EQ(updated_, 1);
}

}  // namespace
}  // namespace tarnix
