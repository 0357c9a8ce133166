// What the rest of the service reads of a printer: activity, its newest jobs, its configuration and IPP
// description as they stand now, draining for a restart and waiting for queued deliveries.
#include "printer/virtual_printer.h"

#include <gtest/gtest.h>

#include <thread>

#include "virtual_printer_support.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::attribute;
using testing_support::Gate;
using testing_support::ippRequest;
using testing_support::kPDF;
using testing_support::listing;
using testing_support::PrinterRig;
using testing_support::TemporaryFolder;

IPPMessage printJob(const std::string& name = "Report") {
    return ippRequest(IPPOperation::printJob, {attribute("requesting-user-name", IPPValue::name("anna")),
                                               attribute("job-name", IPPValue::name(name))});
}

IPPMessage sendDocument(int32_t id, bool last) {
    return ippRequest(IPPOperation::sendDocument, {attribute("job-id", IPPValue::integer(id)),
                                                   attribute("requesting-user-name", IPPValue::name("anna")),
                                                   attribute("last-document", IPPValue::boolean(last))});
}

// A rig whose printer keeps its documents in a spool folder. The base is constructed before the
// members, so start() waits for the constructor body, when spoolFolder is set; folder in turn must
// be declared before spoolFolder, which is built from it.
struct SpoolRig : PrinterRig {
    TemporaryFolder folder;
    fs::path spoolFolder = folder / "spool";
    explicit SpoolRig(bool holdJobs = false) : PrinterRig(std::nullopt) { start(1, holdJobs); }
    // A new printer on the same spool folder, as after a restart.
    void start(int32_t firstJobID, bool holdJobs = false) {
        // This start() hides the base's, hence the qualified call. The folder is the same each
        // time, so a second start() finds what the previous printer left there.
        PrinterRig::start({.firstJobID = firstJobID, .spool = spoolFolder, .holdJobs = holdJobs});
    }
};

TEST(PrinterState, ActivityCountsUnfinishedJobsAndWaitingDocuments) {
    SpoolRig rig(true);
    EXPECT_EQ(rig.printer->activity(), VirtualPrinter::Activity{});

    rig.send(printJob(), kPDF);
    EXPECT_EQ(rig.printer->releaseHeldJobs(1), 1);
    rig.printer->waitForDeliveries();
    // The step moves the clock past everything that happened to job 1, so the time expected below
    // cannot be left over from that job.
    rig.clock.advance(5s);
    rig.send(ippRequest(IPPOperation::createJob, {attribute("requesting-user-name", IPPValue::name("anna"))}));
    rig.send(sendDocument(2, false), kPDF);
    rig.send(sendDocument(2, true), kPDF);

    auto jobs = rig.printer->recentJobs(10);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[1].state, IPPJobState::completed);
    EXPECT_EQ(jobs[0].state, IPPJobState::pendingHeld);
    // One unfinished job and two waiting documents: job 1 is completed and counts no more, job 2
    // is held with both of its documents.
    EXPECT_EQ(rig.printer->activity(), (VirtualPrinter::Activity{1, 2, rig.clock.now()}));
}

TEST(PrinterState, RecentJobsAreTheNewestFirst) {
    PrinterRig rig;
    for (const char* name : {"One", "Two", "Three"}) rig.send(printJob(name), kPDF);
    // Ids follow the order of sending, so "Three" is job 3. Zero and negative limits give an empty
    // list, and 500 gives the three there are.
    const std::vector<std::pair<int64_t, std::vector<int32_t>>> cases{
        {-1, {}}, {0, {}}, {1, {3}}, {2, {3, 2}}, {3, {3, 2, 1}}, {500, {3, 2, 1}}};
    for (const auto& [limit, expected] : cases) {
        std::vector<int32_t> ids;
        for (const auto& job : rig.printer->recentJobs(limit)) ids.push_back(job.id);
        EXPECT_EQ(ids, expected) << "limit " << limit;
    }
    auto newest = rig.printer->recentJobs(1).at(0);
    EXPECT_EQ(newest.name, "Three");
    // Nothing waits for deliveries here, so on the plain rig the job has to be completed by the
    // time send() returns.
    EXPECT_EQ(newest.state, IPPJobState::completed);
}

TEST(PrinterState, TheConfigurationTakesTheDestinationsFormatsAsTheyAreNow) {
    const std::vector<std::string> configured{"application/pdf", "image/urf", "image/jpeg"};
    // Without live formats the configured ones stand. Otherwise the live list replaces them whole,
    // in its own order: the third case moves JPEG to the front and the fourth leaves only PDF.
    const std::vector<std::pair<std::optional<std::vector<std::string>>, std::vector<std::string>>> cases{
        {std::nullopt, configured},
        {configured, configured},
        {std::vector<std::string>{"image/jpeg", "application/pdf", "image/urf"},
         {"image/jpeg", "application/pdf", "image/urf"}},
        {std::vector<std::string>{"application/pdf"}, {"application/pdf"}},
    };
    for (const auto& [live, expected] : cases) {
        PrinterRig rig;
        rig.destination->liveFormats = live;
        PrinterConfiguration current = rig.printer->currentConfig();
        EXPECT_EQ(current.documentFormats, expected);
        EXPECT_EQ(current.name, rig.printer->config().name);
        EXPECT_EQ(current.media, rig.printer->config().media);
    }
}

TEST(PrinterState, CurrentAttributesAreWhatAClientOfThisComputerGets) {
    PrinterRig rig;
    // Start time and current time must differ, or an exchange of the two in the context would go
    // unnoticed.
    rig.clock.advance(90s);
    rig.destination->liveFormats = std::vector<std::string>{"application/pdf"};
    PrinterContext context{.hostAndPort = "localhost:8631",
                           .state = IPPPrinterState::idle,
                           .stateReasons = {"none"},
                           .queuedJobCount = 0,
                           .startTime = rig.printer->startTime(),
                           .now = rig.clock.now(),
                           .secure = false};
    auto attributes = rig.printer->currentAttributes();
    // The expected list is built by the same defaults(), so this checks the context and formats
    // passed in rather than the attributes themselves.
    EXPECT_EQ(attributes, PrinterAttributes::defaults(rig.printer->currentConfig(), context));
    const IPPAttribute* uri = testing_support::find(attributes, "printer-uri-supported");
    ASSERT_NE(uri, nullptr);
    EXPECT_EQ(uri->value()->stringValue(), "ipp://localhost:8631/ipp/print");

    // An empty list of capabilities changes nothing; a job waiting for its document makes the printer busy.
    rig.destination->importedCapabilities = std::vector<IPPAttribute>{};
    rig.send(ippRequest(IPPOperation::createJob, {attribute("requesting-user-name", IPPValue::name("anna"))}));
    context.state = IPPPrinterState::processing;
    context.queuedJobCount = 1;
    EXPECT_EQ(rig.printer->currentAttributes(), PrinterAttributes::defaults(rig.printer->currentConfig(), context));

    std::vector<IPPAttribute> imported{attribute("sides-supported",
                                                 IPPValue::keyword("one-sided")),
                                       attribute("color-supported", IPPValue::boolean(false))};
    rig.destination->importedCapabilities = imported;
    // The expectation calls merge() as well, so this shows that a non-empty list is merged with
    // the defaults, not how merge() settles a conflict.
    EXPECT_EQ(rig.printer->currentAttributes(),
              PrinterAttributes::merge(PrinterAttributes::defaults(rig.printer->currentConfig(), context), imported));
}

TEST(PrinterState, WaitingForDeliveriesReturnsOnlyOnceEveryQueuedOneHasRun) {
    SpoolRig rig;
    rig.printer->waitForDeliveries();  // idle: returns at once

    Gate gate;
    rig.destination->beforeDeliver = gate.waiter();
    for (int i = 0; i < 3; ++i) rig.send(printJob(), kPDF);
    size_t seenByTheWaiter = 0;
    std::thread waiter([&] {
        rig.printer->waitForDeliveries();
        seenByTheWaiter = rig.destination->received().size();
    });
    // Deliveries wait at the gate and the waiter waits for them, so join() before open() would
    // never return. Whether the waiter gets there before or after the opening, it has to see all
    // three.
    gate.open();
    waiter.join();
    EXPECT_EQ(seenByTheWaiter, 3u);
    EXPECT_EQ(rig.printer->activity().pendingDocuments, 0);
}

TEST(PrinterState, ADrainingPrinterTakesNoNewJobAndWhatItHoldsComesBackAfterTheRestart) {
    SpoolRig rig(true);
    rig.send(printJob("Kept"), kPDF);
    EXPECT_FALSE(rig.printer->isDraining());
    rig.printer->setDraining(true);
    EXPECT_TRUE(rig.printer->isDraining());

    IPPMessage refused = rig.send(printJob("Late"), kPDF);
    EXPECT_EQ(refused.code, IPPStatus(IPPStatus::serverErrorBusy).rawValue());
    EXPECT_EQ(rig.printer->activity(), (VirtualPrinter::Activity{1, 1, rig.clock.now()}));
    // The held document is not a queued delivery, so this returns even though it was never
    // delivered.
    rig.printer->waitForDeliveries();
    EXPECT_TRUE(rig.destination->received().empty());

    // The new printer numbers from 50 and is not set to hold jobs, yet the recovered job comes
    // back held. It takes the number 50, and the spool files carry that number too, with none left
    // under another.
    rig.start(50);
    EXPECT_FALSE(rig.printer->isDraining());
    EXPECT_EQ(rig.printer->recoverSpool(), 1);
    EXPECT_EQ(rig.printer->heldJobs().at(0).id, 50);
    EXPECT_EQ(rig.printer->heldJobs().at(0).name, "Kept");
    EXPECT_EQ(listing(rig.spoolFolder), (std::vector<std::string>{"job-50-1.pdf", "job-50-1.pdf.json"}));
}

}  // namespace
}  // namespace tarnix
