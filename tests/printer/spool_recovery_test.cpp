// Documents brought back as new jobs: what an earlier run left in the spool, and kept documents printed again.
#include "printer/virtual_printer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "common/concurrent_queue.h"
#include "printer/spool_files.h"
#include "printer/spool_record.h"
#include "testkit/file_contents.h"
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
using testing_support::withoutMarkers;
using testing_support::PrinterRig;
using testing_support::residentBytes;
using testing_support::TemporaryFolder;
using testing_support::TimePoint;

const Bytes kJPEG = bytesOf("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xFF\xD9");
const TimePoint kEarlier = TimePoint(std::chrono::seconds(1'772'300'000));

Bytes withMark(Bytes document, char mark) {
    document.push_back(static_cast<uint8_t>(mark));
    return document;
}

void writeBytes(const fs::path& path, const Bytes& data) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                 static_cast<std::streamsize>(data.size()));
}

using test::writeText;


// The sidecar an earlier run wrote for one of its documents.
SpoolRecord recordOf(int32_t jobID, const std::string& jobName, const std::string& user, bool held = false) {
    ReceivedDocument document;
    document.jobID = jobID;
    document.jobName = jobName;
    document.userName = user;
    document.declaredFormat = "application/pdf";
    document.format = "application/pdf";
    document.receivedAt = kEarlier;
    document.documentNumber = 1;
    RequestContext context;
    context.remoteAddress = "192.168.1.40";
    context.userAgent = "Client/1";
    SpoolRecord record("Tarnix Save to Folder", document, {attribute("copies", IPPValue::integer(2))}, context);
    if (held) record.held = true;
    return record;
}

// A printer with a spool folder, numbering its jobs from `firstJobID`, as a service starts it.
struct RecoveryRig : PrinterRig {
    TemporaryFolder folder;
    fs::path spoolFolder = folder / "spool";
    explicit RecoveryRig(int32_t firstJobID = 100) : PrinterRig(std::nullopt) {
        fs::create_directories(spoolFolder);
        start(firstJobID);
    }
    // A new printer on the same spool folder, as after a restart.
    void start(int32_t firstJobID, bool holdJobs = false) {
        PrinterRig::start({.firstJobID = firstJobID, .spool = spoolFolder, .holdJobs = holdJobs});
    }
    void leave(const std::string& name, const Bytes& data, const std::optional<SpoolRecord>& record = {}) {
        writeBytes(spoolFolder / name, data);
        if (record) record->writeBeside(spoolFolder / name);
    }
    std::optional<Job> job(int32_t id) const {
        for (auto& job : printer->recentJobs(1000)) {
            if (job.id == id) return job;
        }
        return std::nullopt;
    }
};

TEST(SpoolRecovery, EveryLeftoverComesBackAsANewJobInNameOrder) {
    RecoveryRig rig;
    rig.leave("job-10-1.pdf", withMark(kPDF, 'a'), recordOf(10, "Minutes", "bob"));
    rig.leave("job-3-1.pdf", {}, recordOf(3, "Empty", "bob"));
    rig.leave("job-4-1.bin", kJPEG);
    rig.leave("job-5-1.pdf", withMark(kPDF, 'b'), recordOf(5, "Contract", "carl", true));
    rig.leave("job-7-1.pdf", withMark(kPDF, 'c'));
    writeText(rig.spoolFolder / "job-7-1.pdf.json", "{\"jobID\": 7,");
    writeText(rig.spoolFolder / "job-9-2.pdf.json", recordOf(9, "Orphan", "bob").json());
    writeText(rig.spoolFolder / "notes.txt", "left alone");
    writeText(rig.spoolFolder / "notes.json", "{}");
    writeText(rig.spoolFolder / "other.json", "{}");
    writeText(rig.spoolFolder / "other", "beside its json");
    // The service stopped while spooling this one: its client never heard that it was taken.
    writeBytes(rig.spoolFolder / ".job-8-1.pdf.partial", kPDF);
    // ... or while writing a sidecar, of a document spooled or one being recovered.
    writeText(rig.spoolFolder / ".job-8-1.pdf.json.4242.0.1234567", "{\"version\": 1, \"prin");
    writeText(rig.spoolFolder / ".job-10-1.pdf.json.4242.3.7654321", "");

    // Nothing is delivered until the test has looked at the new jobs as recovery made them.
    Gate gate;
    rig.destination->beforeDeliver = gate.waiter();
    rig.clock.advance(1h);
    const TimePoint now = rig.clock.now();
    EXPECT_EQ(rig.printer->recoverSpool(), 4);

    // job-10-1.pdf sorts first; the empty job-3-1.pdf takes no number.
    std::vector<int32_t> ids;
    for (const auto& job : rig.printer->recentJobs(10)) ids.insert(ids.begin(), job.id);
    EXPECT_EQ(ids, (std::vector<int32_t>{100, 101, 102, 103}));
    auto minutes = rig.job(100);
    ASSERT_TRUE(minutes);
    EXPECT_EQ(minutes->name, "Minutes");
    EXPECT_EQ(minutes->userName, "bob");
    EXPECT_EQ(minutes->declaredFormat, "application/pdf");
    EXPECT_EQ(minutes->templateAttributes, (std::vector<IPPAttribute>{attribute("copies", IPPValue::integer(2))}));
    EXPECT_EQ(minutes->state, IPPJobState::processing);
    EXPECT_EQ(minutes->stateReasons, std::vector<std::string>{"job-printing"});
    EXPECT_EQ(minutes->stateMessage, "Recovered after a restart.");
    EXPECT_EQ(minutes->createdAt, now);
    EXPECT_EQ(minutes->processingAt, now);
    EXPECT_EQ(minutes->detectedFormat, "application/pdf");
    EXPECT_EQ(minutes->documentCount, 1);
    EXPECT_EQ(minutes->pendingDocuments, 1);
    EXPECT_EQ(minutes->totalBytes, static_cast<int64_t>(kPDF.size() + 1));
    EXPECT_TRUE(minutes->allDocumentsReceived);
    auto photo = rig.job(101);
    ASSERT_TRUE(photo);
    EXPECT_EQ(photo->name, "Recovered document");
    EXPECT_EQ(photo->userName, "anonymous");
    EXPECT_EQ(photo->declaredFormat, std::nullopt);
    EXPECT_EQ(photo->detectedFormat, "image/jpeg");
    EXPECT_TRUE(photo->templateAttributes.empty());
    EXPECT_EQ(rig.job(102)->state, IPPJobState::pendingHeld);
    EXPECT_EQ(rig.job(103)->name, "Recovered document");

    // Renamed after their new jobs, each with its own sidecar; the orphan sidecars and the partial copy are gone.
    EXPECT_EQ(withoutMarkers(listing(rig.spoolFolder)),
              (std::vector<std::string>{"job-100-1.pdf", "job-100-1.pdf.json", "job-101-1.jpg", "job-102-1.pdf",
                                        "job-102-1.pdf.json", "job-103-1.pdf", "job-103-1.pdf.json", "notes.txt",
                                        "other", "other.json"}));
    // The sidecar is moved, not rewritten anew: it still names the earlier job. (Its delivery, under way, may
    // have counted its attempt in it by now.) A record from before documents had an identity is given one, which
    // every later start then finds.
    std::optional<SpoolRecord> moved = SpoolRecord::readBeside(rig.spoolFolder / "job-100-1.pdf");
    ASSERT_TRUE(moved);
    moved->deliveryAttempts.reset();
    moved->delivery.reset();
    moved->attempt.reset();
    moved->deliveredAlone.reset();
    moved->movingTo.reset();
    ASSERT_TRUE(moved->documentID);
    EXPECT_TRUE(isDocumentID(*moved->documentID));
    moved->documentID.reset();
    EXPECT_EQ(moved, recordOf(10, "Minutes", "bob"));

    std::vector<std::string> messages;
    for (const auto& entry : rig.log.entries("recover")) {
        EXPECT_EQ(entry.operation, "recover");
        EXPECT_EQ(entry.status, "queued");
        EXPECT_EQ(entry.declaredFormat, std::nullopt);
        EXPECT_EQ(entry.remoteAddress, std::nullopt);
        messages.push_back(std::to_string(*entry.jobID) + " " + *entry.jobName + " " + *entry.userName + " " +
                           *entry.detectedFormat + " " + std::to_string(entry.bytes.value_or(-1)) + ": " +
                           *entry.message);
    }
    const std::string left = "Delivering a document left in the spool by an earlier run (originally job ";
    const std::string size = std::to_string(kPDF.size() + 1);
    EXPECT_EQ(messages,
              (std::vector<std::string>{
                  "100 Minutes bob application/pdf " + size + ": " + left + "10).",
                  "101 Recovered document anonymous image/jpeg " + std::to_string(kJPEG.size()) + ": " + left +
                      "unknown).",
                  "102 Contract carl application/pdf " + size + ": " + left + "5).",
                  "103 Recovered document anonymous application/pdf " + size + ": " + left + "unknown).",
              }));
    auto holds = rig.log.entries("document");
    ASSERT_EQ(holds.size(), 1u);
    EXPECT_EQ(holds[0].operation, "hold");
    EXPECT_EQ(holds[0].jobID, 102);
    EXPECT_EQ(holds[0].userAgent, "Tarnix recovery");

    gate.open();
    rig.printer->waitForDeliveries();
    auto received = rig.destination->received();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].jobID, 100);
    EXPECT_EQ(received[0].data, withMark(kPDF, 'a'));
    EXPECT_EQ(received[0].jobName, "Minutes");
    EXPECT_EQ(received[0].userName, "bob");
    EXPECT_EQ(received[0].declaredFormat, "application/pdf");
    EXPECT_EQ(received[0].receivedAt, kEarlier);
    EXPECT_EQ(received[0].documentNumber, 1);
    EXPECT_EQ(received[0].printerName, "Tarnix Save to Folder");
    EXPECT_EQ(received[0].clientAddress, "192.168.1.40");
    EXPECT_EQ(received[1].jobID, 101);
    EXPECT_EQ(received[1].data, kJPEG);
    EXPECT_EQ(received[1].format, "image/jpeg");
    EXPECT_EQ(received[1].receivedAt, now);
    EXPECT_EQ(received[1].clientAddress, std::nullopt);
    EXPECT_EQ(received[2].jobID, 103);
    EXPECT_EQ(received[2].data, withMark(kPDF, 'c'));
    for (const auto& entry : rig.log.entries("document")) {
        if (entry.operation != "deliver") continue;
        EXPECT_EQ(entry.remoteAddress, "");
        EXPECT_EQ(entry.userAgent, "Tarnix recovery");
    }
    EXPECT_EQ(rig.job(100)->state, IPPJobState::completed);
    EXPECT_EQ(rig.job(103)->state, IPPJobState::completed);

    // The held document waits for its release, whatever the printer does now.
    EXPECT_EQ(rig.printer->heldJobCount(), 1);
    EXPECT_EQ(rig.printer->releaseHeldJobs(102), 1);
    rig.printer->waitForDeliveries();
    received = rig.destination->received();
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(received[3].data, withMark(kPDF, 'b'));
    EXPECT_EQ(listing(rig.spoolFolder), (std::vector<std::string>{"notes.txt", "other", "other.json"}));
}

// A document whose delivery began in the earlier run (its marker beside it) may already be with the
// destination, which is told so; the marker stays with the document while it is delivered again, and goes with
// it. A marker whose document is gone is removed.
TEST(SpoolRecovery, ADeliveryCutShortIsToldToTheDestination) {
    RecoveryRig rig;
    SpoolRecord cutShort = recordOf(10, "Cut short", "bob");
    cutShort.documentID = "001700000000000-ABCDEF012345";
    rig.leave("job-10-1.pdf", withMark(kPDF, 'a'), cutShort);
    writeText(rig.spoolFolder / "job-10-1.pdf.delivering", "");
    rig.leave("job-11-1.pdf", withMark(kPDF, 'b'), recordOf(11, "Never begun", "bob"));
    writeText(rig.spoolFolder / "job-12-1.pdf.delivering", "");
    std::vector<std::vector<std::string>> spoolDuringDelivery;
    Gate gate;
    rig.destination->beforeDeliver = [&, wait = gate.waiter()] {
        wait();
        spoolDuringDelivery.push_back(listing(rig.spoolFolder));
    };
    EXPECT_EQ(rig.printer->recoverSpool(), 2);
    gate.open();
    rig.printer->waitForDeliveries();

    const auto received = rig.destination->received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].jobName, "Cut short");
    EXPECT_TRUE(received[0].deliveryInterrupted);
    EXPECT_EQ(received[1].jobName, "Never begun");
    EXPECT_FALSE(received[1].deliveryInterrupted);
    // Each comes with the identity it was first delivered with, by which the destination knows it.
    EXPECT_EQ(received[0].documentID, "001700000000000-ABCDEF012345");
    EXPECT_TRUE(isDocumentID(received[1].documentID));
    // Killed during either delivery, the next start would know that it had begun: the record says so now, and
    // no marker stands beside it.
    ASSERT_EQ(spoolDuringDelivery.size(), 2u);
    EXPECT_EQ(spoolDuringDelivery[0], (std::vector<std::string>{"job-100-1.pdf", "job-100-1.pdf.json",
                                                                "job-101-1.pdf", "job-101-1.pdf.json"}));
    EXPECT_EQ(spoolDuringDelivery[1], (std::vector<std::string>{"job-101-1.pdf", "job-101-1.pdf.json"}));
    EXPECT_EQ(listing(rig.spoolFolder), std::vector<std::string>{});
}

// Each delivery is counted in the sidecar before it begins. Records of an earlier build counted every begun delivery
// as one the service died in: a document still in the spool after two such counted
// deliveries is one the service died delivering twice: it is kept as a failed save instead of being delivered
// (and dying) again, and a reprint of it counts from nothing.
TEST(SpoolRecovery, ADocumentTheServiceDiedDeliveringTwiceIsKeptInsteadOfDeliveredAgain) {
    TemporaryFolder kept;
    RecoveryRig rig;
    rig.PrinterRig::start({.firstJobID = 100, .spool = rig.spoolFolder, .failedArchive = kept.path()});
    auto attemptsOf = [](const fs::path& file) {
        auto record = SpoolRecord::readBeside(file);
        return record ? record->attempt : std::optional<int64_t>(-1);
    };
    SpoolRecord once = recordOf(10, "Died once", "bob");
    once.deliveryAttempts = 1;
    SpoolRecord twice = recordOf(11, "Died twice", "bob");
    twice.deliveryAttempts = 2;
    rig.leave("job-10-1.pdf", withMark(kPDF, 'a'), once);
    rig.leave("job-11-1.pdf", withMark(kPDF, 'b'), twice);
    writeText(rig.spoolFolder / "job-11-1.pdf.delivering", "");
    rig.leave("job-12-1.pdf", withMark(kPDF, 'c'), recordOf(12, "Never begun", "bob"));
    std::vector<std::optional<int64_t>> attemptsDuringDelivery;
    // Held back until the kept one's failure has been looked at: a save that works clears the printer's warning.
    Gate gate;
    rig.destination->beforeDeliver = [&, wait = gate.waiter()] {
        wait();
        const int32_t id = rig.destination->received().back().jobID;
        attemptsDuringDelivery.push_back(attemptsOf(rig.spoolFolder / ("job-" + std::to_string(id) + "-1.pdf")));
    };
    EXPECT_EQ(rig.printer->recoverSpool(), 3);
    EXPECT_EQ(rig.printer->deliveryProblem(), "Could not save: delivery was interrupted twice; kept to print again");
    gate.open();
    rig.printer->waitForDeliveries();

    const auto received = rig.destination->received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].jobName, "Died once");
    EXPECT_EQ(received[1].jobName, "Never begun");
    EXPECT_EQ(attemptsDuringDelivery, (std::vector<std::optional<int64_t>>{2, 1}));

    auto job = rig.job(101);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->name, "Died twice");
    EXPECT_EQ(job->state, IPPJobState::aborted);
    EXPECT_EQ(job->stateMessage, "Could not save: delivery was interrupted twice; kept to print again");
    const auto failures = rig.log.entries("error");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].jobID, 101);
    ASSERT_TRUE(failures[0].message);
    EXPECT_TRUE(failures[0].message->starts_with("delivery was interrupted twice; kept to print again (job 101 on "))
        << *failures[0].message;
    EXPECT_NE(failures[0].message->find("kept as " + kept.path().string()), std::string::npos) << *failures[0].message;
    EXPECT_EQ(listing(rig.spoolFolder), std::vector<std::string>{});

    // Kept where reprint finds it, marked failed, its count gone with the spool.
    fs::path keptFile;
    for (const auto& entry : fs::recursive_directory_iterator(kept.path())) {
        if (entry.path().filename() == "job-101-1.pdf") keptFile = entry.path();
    }
    ASSERT_FALSE(keptFile.empty());
    EXPECT_EQ(test::readBytes(keptFile), withMark(kPDF, 'b'));
    auto keptRecord = SpoolRecord::readBeside(keptFile);
    ASSERT_TRUE(keptRecord);
    EXPECT_EQ(keptRecord->deliveryFailed, true);
    EXPECT_EQ(keptRecord->delivery, DeliveryStep::failed);
    EXPECT_EQ(keptRecord->deliveryAttempts, std::nullopt);
    EXPECT_EQ(keptRecord->attempt, std::nullopt);
    EXPECT_FALSE(fs::exists(SpoolFiles::deliveryMarker(rig.spoolFolder / "job-11-1.pdf")));

    // Printed again, it starts from one attempt however often the service died on it before.
    attemptsDuringDelivery.clear();
    rig.destination->beforeDeliver = [&] { attemptsDuringDelivery.push_back(attemptsOf(rig.spoolFolder / "job-103-1.pdf")); };
    SpoolRecord again = *keptRecord;
    again.deliveryAttempts = 5;
    EXPECT_EQ(rig.printer->reprint(test::readBytes(keptFile), again, again.printer), 103);
    ASSERT_TRUE(ConcurrentQueue::global().waitUntilIdle(std::chrono::minutes(10)));
    rig.printer->waitForDeliveries();
    EXPECT_EQ(attemptsDuringDelivery, (std::vector<std::optional<int64_t>>{1}));
    EXPECT_EQ(rig.job(103)->state, IPPJobState::completed);
}

TEST(SpoolRecovery, NothingComesBackWithoutASpoolFolderOrFromAMissingOne) {
    PrinterRig unspooled;
    EXPECT_EQ(unspooled.printer->recoverSpool(), 0);
    RecoveryRig rig;
    fs::remove(rig.spoolFolder);
    EXPECT_EQ(rig.printer->recoverSpool(), 0);
    EXPECT_TRUE(rig.log.entries().empty());
}

TEST(SpoolRecovery, ANewNameThatIsTakenIsNeverReplaced) {
    // The first recovered document's new name, job-7-1.pdf, is another leftover waiting its turn.
    RecoveryRig rig(7);
    rig.leave("job-5-1.pdf", withMark(kPDF, '5'), recordOf(5, "Five", "bob"));
    rig.leave("job-7-1.pdf", withMark(kPDF, '7'), recordOf(7, "Seven", "bob"));
    Gate gate;
    rig.destination->beforeDeliver = gate.waiter();
    EXPECT_EQ(rig.printer->recoverSpool(), 2);
    EXPECT_EQ(withoutMarkers(listing(rig.spoolFolder)),
              (std::vector<std::string>{"job-7-1 (2).pdf", "job-7-1 (2).pdf.json", "job-8-1.pdf", "job-8-1.pdf.json"}));
    EXPECT_EQ(SpoolRecord::readBeside(rig.spoolFolder / "job-7-1 (2).pdf")->jobName, "Five");
    EXPECT_EQ(SpoolRecord::readBeside(rig.spoolFolder / "job-8-1.pdf")->jobName, "Seven");
    gate.open();
    rig.printer->waitForDeliveries();
    auto received = rig.destination->received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].jobID, 7);
    EXPECT_EQ(received[0].jobName, "Five");
    EXPECT_EQ(received[0].data, withMark(kPDF, '5'));
    EXPECT_EQ(received[1].jobID, 8);
    EXPECT_EQ(received[1].data, withMark(kPDF, '7'));
}

TEST(SpoolRecovery, ADocumentThatCannotBeReadBackIsKeptAndItsJobFails) {
    RecoveryRig rig;
    // Reading a folder fails (EISDIR) even for root, as an exhausted descriptor table or a failing disk would.
    fs::create_directory(rig.spoolFolder / "job-6-1.pdf");
    recordOf(6, "Scans", "bob").writeBeside(rig.spoolFolder / "job-6-1.pdf");
    EXPECT_EQ(rig.printer->recoverSpool(), 1);
    rig.printer->waitForDeliveries();

    auto job = rig.job(100);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->state, IPPJobState::aborted);
    EXPECT_EQ(job->stateMessage, "The spooled document could not be read back.");
    EXPECT_EQ(job->pendingDocuments, 0);
    EXPECT_TRUE(rig.destination->received().empty());
    const fs::path kept = rig.spoolFolder / "job-100-1.pdf";
    EXPECT_TRUE(fs::is_directory(kept));
    EXPECT_EQ(SpoolRecord::readBeside(kept)->jobName, "Scans");
    auto errors = rig.log.entries("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].operation, "deliver");
    EXPECT_EQ(errors[0].status, "failed");
    EXPECT_EQ(errors[0].jobID, 100);
    EXPECT_NE(errors[0].message->find("it stays in the spool as " + kept.string()), std::string::npos)
        << *errors[0].message;

    // The next start tries it again.
    fs::remove(kept);
    writeBytes(kept, kPDF);
    rig.start(200);
    EXPECT_EQ(rig.printer->recoverSpool(), 1);
    rig.printer->waitForDeliveries();
    ASSERT_EQ(rig.destination->received().size(), 1u);
    EXPECT_EQ(rig.destination->received()[0].jobName, "Scans");
    EXPECT_EQ(rig.job(200)->state, IPPJobState::completed);
}

TEST(SpoolRecovery, FilesOfThisRunsOwnJobsAreLeftAlone) {
    RecoveryRig rig(1);
    rig.start(1, true);
    rig.send(ippRequest(IPPOperation::printJob, {attribute("requesting-user-name", IPPValue::name("anna"))}), kPDF);
    // Another document of job 1 being written right now.
    writeBytes(rig.spoolFolder / ".job-1-2.pdf.partial", kPDF);
    writeText(rig.spoolFolder / ".job-1-2.pdf.json.4242.0.1234567", "{");
    auto before = listing(rig.spoolFolder);
    ASSERT_EQ(before, (std::vector<std::string>{".job-1-2.pdf.json.4242.0.1234567", ".job-1-2.pdf.partial",
                                                "job-1-1.pdf", "job-1-1.pdf.json"}));

    EXPECT_EQ(rig.printer->recoverSpool(), 0);
    EXPECT_EQ(listing(rig.spoolFolder), before);
    EXPECT_EQ(rig.printer->heldJobCount(), 1);
    EXPECT_EQ(rig.printer->recentJobs(10).size(), 1u);
    EXPECT_TRUE(rig.log.entries("recover").empty());
}

TEST(SpoolRecovery, ManyLargeDocumentsCostTheMemoryOfTheOneBeingDelivered) {
    constexpr size_t kDocuments = 16;
    constexpr size_t kSize = 16 << 20;
    RecoveryRig rig;
    rig.destination->keepData = false;
    {
        // Bytes of no known format: the destination gets them without any page counting in between.
        Bytes document(kSize, 'x');
        for (size_t i = 0; i < kDocuments; ++i) {
            document.back() = static_cast<uint8_t>('a' + i);
            SpoolRecord record = recordOf(static_cast<int32_t>(10 + i), "Big", "bob");
            record.declaredFormat = std::nullopt;
            record.format = "application/octet-stream";
            rig.leave("job-" + std::to_string(10 + i) + "-1.bin", document, record);
        }
    }
    std::mutex lock;
    std::vector<int64_t> during;
    Gate gate;
    auto waitForGate = gate.waiter();
    rig.destination->beforeDeliver = [&, waitForGate] {
        waitForGate();
        std::lock_guard guard(lock);
        during.push_back(residentBytes());
    };
    residentBytes();
    const int64_t before = residentBytes();

    EXPECT_EQ(rig.printer->recoverSpool(), static_cast<int64_t>(kDocuments));
    // The first delivery has its document in hand and waits; every other one is still only a file.
    const int64_t queued = residentBytes();
    EXPECT_LT(queued - before, static_cast<int64_t>(2 * kSize)) << "before " << before << ", queued " << queued;

    gate.open();
    rig.printer->waitForDeliveries();
    auto received = rig.destination->received();
    ASSERT_EQ(received.size(), kDocuments);
    EXPECT_EQ(received.back().jobID, static_cast<int32_t>(100 + kDocuments - 1));
    EXPECT_EQ(received.back().format, "application/octet-stream");
    EXPECT_EQ(listing(rig.spoolFolder), std::vector<std::string>{});
    std::lock_guard guard(lock);
    ASSERT_EQ(during.size(), kDocuments);
    for (size_t i = 0; i < kDocuments; ++i) {
        EXPECT_LT(during[i] - before, static_cast<int64_t>(2 * kSize)) << "delivery " << i << ": " << during[i];
    }
}

struct ReprintCase {
    std::string from;
    bool holdJobs;
    std::string message;
};

TEST(Reprint, AKeptDocumentIsPrintedAgainAsANewJob) {
    const std::vector<ReprintCase> cases{
        {"Tarnix Save to Folder", false, "Printing again (originally job 12)."},
        {"Office Laser", false, "Printing again, from Office Laser (originally job 12)."},
        {"Tarnix Save to Folder", true, "Printing again (originally job 12)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from + (c.holdJobs ? ", holding" : ""));
        RecoveryRig rig(40);
        rig.start(40, c.holdJobs);
        SpoolRecord record = recordOf(12, "Invoice", "dora");
        record.remoteAddress = "192.168.1.41";

        int32_t id = rig.printer->reprint(withMark(kPDF, 'r'), record, c.from);
        EXPECT_EQ(id, 40);
        auto queued = rig.log.entries("document").at(0);
        EXPECT_EQ(queued.operation, "reprint");
        EXPECT_EQ(queued.status, "queued");
        EXPECT_EQ(queued.jobID, 40);
        EXPECT_EQ(queued.jobName, "Invoice");
        EXPECT_EQ(queued.userName, "dora");
        EXPECT_EQ(queued.detectedFormat, "application/pdf");
        EXPECT_EQ(queued.declaredFormat, std::nullopt);
        EXPECT_EQ(queued.remoteAddress, std::nullopt);
        EXPECT_EQ(queued.userAgent, std::nullopt);
        EXPECT_EQ(queued.bytes, static_cast<int64_t>(kPDF.size() + 1));
        EXPECT_EQ(queued.message, c.message);

        ASSERT_TRUE(ConcurrentQueue::global().waitUntilIdle(std::chrono::minutes(10)));
        rig.printer->waitForDeliveries();
        auto job = rig.job(40);
        ASSERT_TRUE(job);
        EXPECT_EQ(job->name, "Invoice");
        EXPECT_EQ(job->userName, "dora");
        EXPECT_EQ(job->templateAttributes, (std::vector<IPPAttribute>{attribute("copies", IPPValue::integer(2))}));
        EXPECT_TRUE(job->allDocumentsReceived);
        if (c.holdJobs) {
            // Held like any other document, with a spool file and sidecar of its own.
            EXPECT_EQ(job->state, IPPJobState::pendingHeld);
            EXPECT_TRUE(rig.destination->received().empty());
            EXPECT_EQ(listing(rig.spoolFolder), (std::vector<std::string>{"job-40-1.pdf", "job-40-1.pdf.json"}));
            auto sidecar = SpoolRecord::readBeside(rig.spoolFolder / "job-40-1.pdf");
            ASSERT_TRUE(sidecar);
            EXPECT_EQ(sidecar->jobID, 40);
            EXPECT_EQ(sidecar->userAgent, "Tarnix job history");
            EXPECT_EQ(sidecar->remoteAddress, "192.168.1.41");
            EXPECT_EQ(sidecar->held, true);
            continue;
        }
        EXPECT_EQ(job->state, IPPJobState::completed);
        auto received = rig.destination->received();
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].jobID, 40);
        EXPECT_EQ(received[0].data, withMark(kPDF, 'r'));
        EXPECT_EQ(received[0].declaredFormat, "application/pdf");
        EXPECT_EQ(received[0].clientAddress, "192.168.1.41");
        auto delivered = rig.log.entries("document").back();
        EXPECT_EQ(delivered.operation, "deliver");
        EXPECT_EQ(delivered.remoteAddress, "192.168.1.41");
        EXPECT_EQ(delivered.userAgent, "Tarnix job history");
        EXPECT_EQ(listing(rig.spoolFolder), std::vector<std::string>{});
    }
}

// Two printers of one path share its spool folder: the one CUPS sharing builds when a queue comes back while
// the printer it had before is still sending that queue's last job.
TEST(SpoolRecovery, ADocumentAnotherPrinterIsStillDeliveringIsLeftToIt) {
    TemporaryFolder folder;
    const fs::path spool = folder / "spool";
    PrinterRig old(VirtualPrinter::Options{.firstJobID = 1, .spool = spool});
    Gate gate;
    old.destination->beforeDeliver = gate.waiter();
    old.send(ippRequest(IPPOperation::printJob, {attribute("requesting-user-name", IPPValue::name("anna"))}), kPDF);
    old.send(ippRequest(IPPOperation::printJob, {attribute("requesting-user-name", IPPValue::name("anna"))}), kPDF);

    PrinterRig replacement(VirtualPrinter::Options{.firstJobID = 50, .spool = spool});
    EXPECT_EQ(replacement.printer->recoverSpool(), 0);
    gate.open();
    old.printer->waitForDeliveries();
    replacement.printer->waitForDeliveries();
    EXPECT_EQ(old.destination->received().size(), 2u);
    EXPECT_TRUE(replacement.destination->received().empty()) << "a document was delivered twice";
    EXPECT_TRUE(replacement.log.entries("recover").empty());
    EXPECT_EQ(listing(spool), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarnix
