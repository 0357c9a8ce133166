// Held documents: holding, releasing, cancelling and adopting them, the holding destination's release, and
// that waiting documents cost no memory.
#include "printer/virtual_printer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "common/concurrent_queue.h"
#include "printer/retention.h"
#include "printer/spool_record.h"

#include "virtual_printer_support.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::attribute;
using testing_support::ippRequest;
using testing_support::kPDF;
using testing_support::listing;
using testing_support::PrinterRig;
using testing_support::residentBytes;
using testing_support::TemporaryFolder;
using testing_support::textIn;

// The job name is "Report" for every call, so a test that sends several jobs tells them apart by
// user and by job number.
IPPMessage printJob(const std::string& user = "anna") {
    return ippRequest(IPPOperation::printJob, {attribute("requesting-user-name", IPPValue::name(user)),
                                               attribute("job-name", IPPValue::name("Report"))});
}

// Puts job-id in front of the caller's attributes and the user at the end. That user is anna
// whoever owns the job, so a cancel built here acts in anna's name even on carl's job.
IPPMessage forJob(IPPOperation operation, int32_t id, std::vector<IPPAttribute> more = {}) {
    more.insert(more.begin(), attribute("job-id", IPPValue::integer(id)));
    more.push_back(attribute("requesting-user-name", IPPValue::name("anna")));
    return ippRequest(operation, std::move(more));
}

// A printer that holds every document it spools.
struct HoldingRig : PrinterRig {
    TemporaryFolder folder;
    fs::path spoolFolder;

    // The base class is built before `folder` exists, so it gets no options; start() is called in
    // the body, once the spool path is known. The name lets a test with two rigs tell their spools
    // apart.
    explicit HoldingRig(std::shared_ptr<Destination> other = nullptr, const std::string& name = "spool")
        : PrinterRig(std::nullopt) {
        spoolFolder = folder / name;
        start({.spool = spoolFolder, .holdJobs = true}, std::move(other));
    }
    // Finds the job as a request would, through its job-id. The result is null once the job has
    // left the printer's table, which the adoption test relies on.
    std::shared_ptr<Job> job(int32_t id) { return printer->findJob(forJob(IPPOperation::getJobAttributes, id)); }
};

// Create-Job opens one job and three Send-Document requests fill it, so the test can tell what is
// counted by job and what by document.
TEST(HeldDocuments, AJobOfThreeDocumentsIsHeldThenReleasedInOrder) {
    HoldingRig rig;
    rig.send(ippRequest(IPPOperation::createJob, {attribute("requesting-user-name", IPPValue::name("anna")),
                                                  attribute("job-name", IPPValue::name("Scans"))}));
    // Taken before the loop moves the clock. The job must report this time t, although its third
    // document arrives at t + 2 s.
    auto firstArrival = rig.clock.now();
    for (int i = 1; i <= 3; ++i) {
        Bytes document = kPDF;
        // Ends the copies in '1', '2' and '3', so that the delivery order can be read from the
        // last byte. It also makes each one a byte longer than kPDF, which the log's byte count
        // has to match.
        document.push_back(static_cast<uint8_t>('0' + i));
        IPPMessage reply = rig.send(
            forJob(IPPOperation::sendDocument, 1, {attribute("last-document", IPPValue::boolean(i == 3))}), document);
        // Clients see a held job as done with their part.
        EXPECT_EQ(textIn(reply, IPPGroupTag::job, "job-state-message"), "Held on this computer until it's released in Tarnix.");
        rig.clock.advance(1s);
    }
    // The same job object is looked at again after the release, so its state must change in place.
    auto job = rig.job(1);
    EXPECT_EQ(job->state, IPPJobState::pendingHeld);
    EXPECT_EQ(job->stateReasons, std::vector<std::string>{"job-hold-until-specified"});
    EXPECT_EQ(job->stateMessage, "Held until it's released in Tarnix.");
    // Counts jobs, not documents: three documents of one job make 1.
    EXPECT_EQ(rig.printer->heldJobCount(), 1);
    EXPECT_EQ(rig.printer->heldJobs(), (std::vector<HeldJob>{HeldJob{1, "Scans", "anna", firstArrival}}));
    // This count belongs to a destination that holds documents back itself. The rig's plain one
    // doesn't, which gives no value rather than 0.
    EXPECT_EQ(rig.printer->heldCount(), std::nullopt);
    auto holds = rig.log.entries("document");
    ASSERT_EQ(holds.size(), 3u);
    EXPECT_EQ(holds[0].operation, "hold");
    EXPECT_EQ(holds[0].status, "held");
    EXPECT_EQ(holds[0].bytes, static_cast<int64_t>(kPDF.size() + 1));
    EXPECT_EQ(holds[0].remoteAddress, "192.168.1.30");
    EXPECT_TRUE(rig.destination->received().empty());

    // A job number that isn't held releases nothing and leaves no line in the log.
    EXPECT_EQ(rig.printer->releaseHeldJobs(42), 0);
    EXPECT_EQ(rig.log.entries().size(), 7u);  // four requests, three holds: nothing new

    // The result counts jobs as well, so 1 although three documents go out.
    EXPECT_EQ(rig.printer->releaseHeldJobs(1), 1);
    EXPECT_EQ(rig.printer->heldJobCount(), 0);
    // Released documents are delivered in the background; what the destination received and the
    // job's final state may be read only after this wait.
    rig.printer->waitForDeliveries();
    auto received = rig.destination->received();
    ASSERT_EQ(received.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(received[i].documentNumber, i + 1);
        // For i = 0 the last byte must be '1', for i = 2 it must be '3': the order of arrival
        // survives the release.
        EXPECT_EQ(received[i].data.span().back(), '1' + i);
    }
    EXPECT_EQ(job->state, IPPJobState::completed);
    int releases = 0;
    // The comparison adds 1 or 0, so this counts the release lines: one for each document, not one
    // for the job.
    for (const auto& entry : rig.log.entries("document")) releases += entry.operation == "release";
    EXPECT_EQ(releases, 3);
    // Delivery takes the documents and their records out of the spool folder.
    EXPECT_EQ(listing(rig.spoolFolder), std::vector<std::string>{});
}

// Three jobs go three ways: cancelled here, cancelled here after having finished, and cancelled by
// a client's request. None may reach the destination or leave files behind.
TEST(HeldDocuments, CancelledFromThisComputerOrByTheClient) {
    HoldingRig rig;
    rig.send(printJob("anna"), kPDF);
    rig.send(printJob("bob"), kPDF);
    rig.send(printJob("carl"), kPDF);
    // A held document takes two files, itself and its record, so three documents make six.
    EXPECT_EQ(listing(rig.spoolFolder).size(), 6u);

    // False means that no held job had this number, so nothing was cancelled.
    EXPECT_FALSE(rig.printer->cancelHeldJob(9, "Admin"));
    EXPECT_TRUE(rig.printer->cancelHeldJob(1, "Admin"));
    EXPECT_EQ(rig.job(1)->state, IPPJobState::canceled);
    EXPECT_EQ(rig.job(1)->stateMessage, "Canceled on this computer by Admin.");
    EXPECT_EQ(rig.job(1)->pendingDocuments, 0);
    // The job is still in the table but no longer held, so a second cancel finds nothing to do.
    EXPECT_FALSE(rig.printer->cancelHeldJob(1, "Admin"));

    // A held job that finished meanwhile keeps its state; its files still go.
    rig.printer->finish(rig.job(2), IPPJobState::completed);
    // True says that the job was still among the held ones, not that its state changed: the line
    // below finds it completed.
    EXPECT_TRUE(rig.printer->cancelHeldJob(2, "Admin"));
    EXPECT_EQ(rig.job(2)->state, IPPJobState::completed);

    // Cancel-Job from the client drops the held document too.
    rig.sendFrom("127.0.0.1", forJob(IPPOperation::cancelJob, 3));
    EXPECT_EQ(rig.job(3)->state, IPPJobState::canceled);
    EXPECT_EQ(rig.printer->heldJobCount(), 0);
    EXPECT_EQ(listing(rig.spoolFolder), std::vector<std::string>{});
    rig.printer->waitForDeliveries();
    EXPECT_TRUE(rig.destination->received().empty());

    // Each cancelled document answers its hold line in the log, with who cancelled it.
    struct Line {
        // A log entry cut down to the fields that matter here, leaving out the time, which would
        // make the expected lines harder to write.
        std::string operation;
        std::optional<int32_t> job;
        std::optional<std::string> user;
        std::optional<std::string> message;
        // Comparing two vectors of Line with EXPECT_EQ needs this operator.
        bool operator==(const Line&) const = default;
    };
    std::vector<Line> lines;
    for (const auto& entry : rig.log.entries("document")) {
        if (entry.operation == "cancel") {
            // Checked here because Line doesn't carry the status.
            EXPECT_EQ(entry.status, "canceled");
        }
        lines.push_back({entry.operation, entry.jobID, entry.userName, entry.message});
    }
    // The user stays the owner of the job while the message names whoever cancelled it, so job 3
    // has carl as its user and "Canceled by anna." as its message.
    EXPECT_EQ(lines, (std::vector<Line>{
                         {"hold", 1, "anna", std::nullopt},
                         {"hold", 2, "bob", std::nullopt},
                         {"hold", 3, "carl", std::nullopt},
                         {"cancel", 1, "anna", "Canceled on this computer by Admin."},
                         {"cancel", 2, "bob", "Canceled on this computer by Admin."},
                         {"cancel", 3, "carl", "Canceled by anna."},
                     }));
}

TEST(HeldDocuments, AReplacingPrinterAdoptsThemAndDeliversFromTheOldSpool) {
    // Must outlive the delivery below, because the adopted document's file stays in this rig's
    // spool folder. Declared first, it is also destroyed last.
    HoldingRig old(nullptr, "old-spool");
    old.send(printJob(), kPDF);
    ASSERT_EQ(old.printer->heldJobCount(), 1);

    HoldingRig replacement(nullptr, "new-spool");
    // The job moves with its number and name; the file isn't moved. Afterwards the new printer
    // answers for job 1 and the old one no longer knows it.
    replacement.printer->adoptHeld(*old.printer);
    EXPECT_EQ(old.printer->heldJobCount(), 0);
    EXPECT_EQ(replacement.printer->heldJobCount(), 1);
    EXPECT_EQ(replacement.printer->heldJobs().at(0).name, "Report");
    ASSERT_NE(replacement.job(1), nullptr);
    // The job left the old printer's table: no request to the old printer reaches it under the old lock.
    EXPECT_EQ(old.job(1), nullptr);
    EXPECT_EQ(old.printer->jobCount(), 0u);
    EXPECT_EQ(old.printer->activity(), VirtualPrinter::Activity{});
    // The old printer must answer "not found", and the cancel must not reach through to the
    // adopted job, which is still held below.
    IPPMessage canceled = old.sendFrom("127.0.0.1", forJob(IPPOperation::cancelJob, 1));
    EXPECT_EQ(canceled.code, IPPStatus(IPPStatus::clientErrorNotFound).rawValue());
    EXPECT_EQ(replacement.job(1)->state, IPPJobState::pendingHeld);

    // Without a job number everything held is released, here the one adopted job.
    EXPECT_EQ(replacement.printer->releaseHeld(), 1);
    replacement.printer->waitForDeliveries();
    auto received = replacement.destination->received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].data, kPDF);
    EXPECT_EQ(replacement.job(1)->state, IPPJobState::completed);
    // The replacement clears the file out of the old printer's folder once it is delivered,
    // although its own spool is elsewhere.
    EXPECT_EQ(listing(old.spoolFolder), std::vector<std::string>{});
    EXPECT_TRUE(old.destination->received().empty());
}

// Keeps documents back until released, like the combining destination.
class FakeHolding : public HoldingDestination {
public:
    // Takes a document without raising `held`, so a test sets that count by hand to whatever it
    // needs.
    Delivery deliver(const ReceivedDocument&) override { return {}; }
    int64_t heldCount() const override { return held; }
    std::optional<Delivery> release() override {
        releases += 1;
        if (failure) std::rethrow_exception(failure);
        Delivery delivery;
        delivery.files = {"/Users/x/Print/Combined.pdf"};
        delivery.notes = {"Combined 2 documents."};
        return delivery;
    }
    // Tells logRelease whose kept copies to mark when a release has failed, since a failed release
    // returns no Delivery that could name them.
    std::vector<HeldDocumentRef> lastAttempt() const override { return attempt; }
    // Atomic, as is `releases`, because release() runs on the global queue while the test's thread
    // sets and reads these.
    std::atomic<int64_t> held{0};
    std::atomic<int> releases{0};
    std::exception_ptr failure;
    // Set before the release it stands for.
    std::vector<HeldDocumentRef> attempt;
};

// Both kinds of holding meet here: the printer holds a spooled job, and the destination holds
// documents of its own.
TEST(HeldDocuments, AHoldingDestinationIsReleasedOnTheGlobalQueueAndLogged) {
    auto holding = std::make_shared<FakeHolding>();
    HoldingRig rig(holding);
    // With nothing held on either side the destination isn't even asked, as the unchanged counter
    // shows.
    EXPECT_EQ(rig.printer->releaseHeld(), 0);
    EXPECT_EQ(holding->releases, 0);

    rig.send(printJob(), kPDF);
    holding->held = 2;
    EXPECT_EQ(rig.printer->heldCount(), 2);
    // The sum of both kinds: 1 job held by the printer and 2 documents held by the destination.
    EXPECT_EQ(rig.printer->releaseHeld(), 3);
    rig.printer->waitForDeliveries();
    // The destination's release is queued separately from the deliveries, so it needs a wait of
    // its own. Ten minutes is just a ceiling for slow machines.
    ASSERT_TRUE(ConcurrentQueue::global().waitUntilIdle(std::chrono::minutes(10)));
    EXPECT_EQ(holding->releases, 1);
    // The release runs on the global queue while the spooled document may still be on its way to the
    // destination, so the release's entry need not be the last one.
    auto documents = rig.log.entries("document");
    auto release = std::find_if(documents.rbegin(), documents.rend(),
                                [](const JobLogEntry& entry) { return entry.operation == "release"; });
    // Stops the test before the iterator is dereferenced if there is no such entry.
    ASSERT_NE(release, documents.rend());
    const JobLogEntry& saved = *release;
    EXPECT_EQ(saved.status, "saved");
    EXPECT_EQ(saved.savedTo, "/Users/x/Print/Combined.pdf");
    // The message is a fixed first sentence followed by the notes of the Delivery.
    EXPECT_EQ(saved.message, "Saved when released. Combined 2 documents.");

    // The last argument chooses the wording: true speaks of documents saved "after waiting", where
    // the release above said "when released". An exception turns the entry into an error whose
    // message ends in the exception's text.
    rig.printer->logRelease(std::nullopt, std::make_exception_ptr(std::runtime_error("disk full")), true);
    auto failed = rig.log.entries("error").back();
    EXPECT_EQ(failed.operation, "release");
    EXPECT_EQ(failed.status, "failed");
    EXPECT_EQ(failed.message, "Could not save what Tarnix Save to Folder was holding after waiting: disk full");
    // Neither a delivery nor an error means there was nothing to release, so the log must not
    // grow.
    size_t before = rig.log.entries().size();
    rig.printer->logRelease(std::nullopt, nullptr, true);
    EXPECT_EQ(rig.log.entries().size(), before);
    // An empty Delivery still counts as a success. Its entry has an empty savedTo rather than
    // none, and without notes the message ends after its first sentence.
    rig.printer->logRelease(Delivery{}, nullptr, true);
    EXPECT_EQ(rig.log.entries().back().savedTo, "");
    EXPECT_EQ(rig.log.entries().back().message, "Saved after waiting.");
}

// A combine that fails after the printer took its documents in (an owner's agent that could not save it) marks
// their kept copies failed, so that the history shows them so and keeps them whatever the days to keep; the
// combine that later saves them takes the mark away, and its log line names their jobs.
TEST(HeldDocuments, AFailedReleaseMarksItsDocumentsKeptCopiesUntilAReleaseSavesThem) {
    TemporaryFolder folder;
    auto holding = std::make_shared<FakeHolding>();
    // Holding jobs isn't switched on here, so the documents go straight to the destination, and
    // the archive keeps a copy of each with its record.
    PrinterRig rig(VirtualPrinter::Options{.spool = folder / "spool", .archive = folder / "archive"}, holding);
    rig.send(printJob(), kPDF);
    rig.send(printJob("bob"), kPDF);
    rig.printer->waitForDeliveries();
    // The folder is named after the rig's clock, not the real date, so the test must ask the same
    // clock.
    const fs::path day = folder / "archive" / Retention::dayFolder(rig.clock.now());
    ASSERT_EQ(listing(day), (std::vector<std::string>{"job-1-1.pdf", "job-1-1.pdf.json", "job-2-1.pdf",
                                                      "job-2-1.pdf.json"}));
    const auto first = SpoolRecord::readBeside(day / "job-1-1.pdf");
    ASSERT_TRUE(first && first->documentID);
    // Names job 1 alone, with the values of its own record; job 2 is there to show that other
    // copies stay unmarked.
    holding->attempt = {HeldDocumentRef{.jobID = 1, .documentID = *first->documentID, .receivedAt = first->receivedAt}};

    rig.printer->logRelease(std::nullopt, std::make_exception_ptr(std::runtime_error("anna's agent could not save it")),
                            true);
    const auto marked = SpoolRecord::readBeside(day / "job-1-1.pdf");
    ASSERT_TRUE(marked);
    // The mark has three parts that must agree: the step, the flag and the reason. Retention must
    // also take the copy for a failure to keep.
    EXPECT_EQ(marked->step(), DeliveryStep::failed);
    EXPECT_EQ(marked->deliveryFailed, true);
    EXPECT_EQ(marked->failure, "anna's agent could not save it");
    EXPECT_TRUE(Retention::isKeptFailure(day / "job-1-1.pdf"));
    // Only the documents of the failed attempt.
    EXPECT_EQ(SpoolRecord::readBeside(day / "job-2-1.pdf")->deliveryFailed, std::nullopt);

    Delivery saved;
    saved.files = {"/home/anna/Print/Combined.pdf"};
    // Job 2 is named too, so that the log line has to list both jobs, in the order given here.
    saved.combined = {holding->attempt.front(), HeldDocumentRef{.jobID = 2, .documentID = "", .receivedAt = {}}};
    rig.printer->logRelease(saved, nullptr, true);
    const auto cleared = SpoolRecord::readBeside(day / "job-1-1.pdf");
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->step(), DeliveryStep::archived);
    // The flag and the reason are removed, not set to false or emptied, so the record looks as if
    // no attempt had failed.
    EXPECT_EQ(cleared->deliveryFailed, std::nullopt);
    EXPECT_EQ(cleared->failure, std::nullopt);
    EXPECT_FALSE(Retention::isKeptFailure(day / "job-1-1.pdf"));
    const JobLogEntry line = rig.log.entries("document").back();
    EXPECT_EQ(line.operation, "release");
    EXPECT_EQ(line.status, "saved");
    EXPECT_EQ(line.combinedJobs, (std::vector<int32_t>{1, 2}));

    // Handed on to be saved later: kept, not saved, and the marks stay as they are until the answer comes.
    Delivery handed;
    handed.handedOver = true;
    handed.combined = saved.combined;
    rig.printer->logRelease(handed, nullptr, true);
    EXPECT_EQ(rig.log.entries("document").back().status, "kept");
}

TEST(HeldDocuments, TheHeldJobRecordAsJSON) {
    // 1740821400 seconds are 2025-03-01T09:30:00Z, the text expected below. The quotes in the name
    // show that it is escaped.
    HeldJob job{42, "Report \"Q3\"", "anna", std::chrono::system_clock::time_point(std::chrono::seconds(1740821400))};
    EXPECT_EQ(job.json(), R"({"id":42,"name":"Report \"Q3\"","receivedAt":"2025-03-01T09:30:00Z","user":"anna"})");
    EXPECT_EQ(HeldJob::fromJSON(job.json()), job);
    // A record without its arrival time is refused as a whole, not filled in with a default.
    EXPECT_EQ(HeldJob::fromJSON(R"({"id":42,"name":"x","user":"y"})"), std::nullopt);
    // 4294967296 is 2^32 and would become 0 if cut down to 32 bits; it must be refused instead.
    EXPECT_EQ(HeldJob::fromJSON(R"({"id":4294967296,"name":"x","user":"y","receivedAt":"2025-03-01T09:30:00Z"})"),
              std::nullopt);
}

TEST(HeldDocuments, WaitingDocumentsKeepNoneOfTheirBytesInMemory) {
    constexpr size_t kDocuments = 20;
    // 20 << 20 is 20,971,520 bytes, so the twenty documents come to 400 MiB while the growth
    // allowed at the end is half of one, 10,485,760 bytes.
    constexpr size_t kSize = 20 << 20;
    HoldingRig rig;
    // This first reading is thrown away, so that memory the measuring itself needs is already in
    // use when `before` is taken.
    residentBytes();
    int64_t before = residentBytes();
    for (size_t i = 0; i < kDocuments; ++i) {
        // Filling with a letter other than zero makes the memory really used, so that keeping it
        // would show in the reading.
        Bytes document(kSize, static_cast<uint8_t>('a' + i));
        // Puts the PDF's bytes over the start, so that the document is still recognised and
        // spooled as a .pdf.
        std::copy(kPDF.begin(), kPDF.end(), document.begin());
        HTTPRequest request = testing_support::post(printJob(), document);
        // Gives back the test's own copy before the printer takes the request in.
        document = Bytes();
        rig.printer->respond(request, "192.168.1.30");
    }
    int64_t after = residentBytes();
    EXPECT_EQ(rig.printer->heldJobCount(), static_cast<int64_t>(kDocuments));
    EXPECT_EQ(listing(rig.spoolFolder).size(), 2 * kDocuments);
    // The last document is on disk at its full size, so the low memory use doesn't come from a
    // document cut short.
    EXPECT_EQ(fs::file_size(rig.spoolFolder / "job-20-1.pdf"), kSize);
    // Holding them in memory would take 400 MB; allow far less than a single document for everything else.
    EXPECT_LT(after - before, static_cast<int64_t>(kSize / 2)) << "before " << before << ", after " << after;
}

}  // namespace
}  // namespace tarnix
