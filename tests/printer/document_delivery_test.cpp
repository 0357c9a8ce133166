// Delivery of documents: through the spool and the delivery queue, into the archive, to a forwarding
// destination, the outcome in the job, and what happens when files cannot be written or read.
#include "printer/virtual_printer.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "common/follow_up_error.h"
#include "printer/retention.h"
#include "printer/spool_record.h"
#include "testkit/file_contents.h"
#include "virtual_printer_support.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using testing_support::attribute;
using testing_support::eventually;
using testing_support::integerIn;
using testing_support::ippRequest;
using testing_support::kPDF;
using testing_support::listing;
using testing_support::withoutMarkers;
using testing_support::PrinterRig;
using testing_support::statusMessage;
using testing_support::TemporaryFolder;
using testing_support::textIn;

uint16_t code(IPPStatus status) { return status.rawValue(); }

// A failed save that is no follow-up failure, as a user's agent reports one.
struct OutboxLikeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A spool listing without the markers of deliveries under way.

IPPMessage printJob(std::vector<IPPAttribute> job = {}) {
    return ippRequest(IPPOperation::printJob,
                      {attribute("requesting-user-name", IPPValue::name("anna")),
                       attribute("job-name", IPPValue::name("Report"))},
                      std::move(job));
}

IPPMessage forJob(IPPOperation operation, int32_t id, std::vector<IPPAttribute> more = {}) {
    more.insert(more.begin(), attribute("job-id", IPPValue::integer(id)));
    more.push_back(attribute("requesting-user-name", IPPValue::name("anna")));
    return ippRequest(operation, std::move(more));
}

std::string state(PrinterRig& rig, int32_t id) {
    auto job = rig.printer->findJob(forJob(IPPOperation::getJobAttributes, id));
    return job ? std::string(job->state.keyword()) : "";
}

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

using test::writeText;

// Lets a blocked destination go on when the test says so.
struct Gate {
    std::promise<void> opened;
    std::shared_future<void> waiting = opened.get_future().share();
    std::function<void()> wait() {
        auto future = waiting;
        return [future] { future.wait(); };
    }
    void open() { opened.set_value(); }
};

struct SpoolRig : PrinterRig {
    TemporaryFolder folder;
    fs::path spoolFolder = folder / "spool";
    fs::path archiveFolder = folder / "archive";
    explicit SpoolRig(bool holdJobs = false) : PrinterRig(std::nullopt) {
        start({.spool = spoolFolder, .archive = archiveFolder, .holdJobs = holdJobs});
    }
    fs::path day() const { return archiveFolder / Retention::dayFolder(clock.now()); }
};

TEST(SpooledDelivery, QueuedThenDeliveredAndArchivedWithItsSidecar) {
    SpoolRig rig;
    Gate gate;
    rig.destination->beforeDeliver = gate.wait();
    IPPMessage reply = rig.send(printJob({attribute("copies", IPPValue::integer(2))}), kPDF);
    EXPECT_EQ(reply.code, code(IPPStatus::successfulOK));
    EXPECT_EQ(textIn(reply, IPPGroupTag::job, "job-state-message"), "Saving.");
    EXPECT_EQ(state(rig, 1), "processing");
    gate.open();
    rig.printer->waitForDeliveries();
    EXPECT_EQ(state(rig, 1), "completed");

    EXPECT_EQ(listing(rig.spoolFolder), std::vector<std::string>{});
    EXPECT_EQ(listing(rig.day()), (std::vector<std::string>{"job-1-1.pdf", "job-1-1.pdf.json"}));
    EXPECT_EQ(readText(rig.day() / "job-1-1.pdf"), stringOf(kPDF));
    auto record = SpoolRecord::readBeside(rig.day() / "job-1-1.pdf");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->jobID, 1);
    EXPECT_EQ(record->jobName, "Report");
    EXPECT_EQ(record->format, "application/pdf");
    EXPECT_EQ(record->remoteAddress, "192.168.1.30");
    EXPECT_EQ(record->held, std::nullopt);
    EXPECT_EQ(record->attributes(), std::vector<IPPAttribute>{attribute("copies", IPPValue::integer(2))});

    auto received = rig.destination->received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].data, kPDF);
    auto documents = rig.log.entries("document");
    ASSERT_EQ(documents.size(), 1u);
    EXPECT_EQ(documents[0].status, "saved");
}

// A service killed after a document was saved but before its spool file went delivers it again at the next
// start. The spool file therefore goes the moment the destination is done, before the job log is written (which
// prints a line and appends to a file) or anything else that takes time.
// Saves one file per page of a long document.
class ManyFiles final : public Destination {
public:
    explicit ManyFiles(int count) : count_(count) {}
    Delivery deliver(const ReceivedDocument&) override {
        Delivery delivery;
        for (int page = 1; page <= count_; ++page) {
            char name[64];
            std::snprintf(name, sizeof name, "Scan - page %05d.png", page);
            delivery.files.push_back(fs::path("/home/ann/Scans") / name);
        }
        delivery.notes.push_back("Saved " + std::to_string(count_) + " pages as PNG at 150 dpi.");
        return delivery;
    }

private:
    int count_;
};

// A save of 20,000 files is logged in a line of its count and its first and last files, while the document's
// record in the archive, which the history reads, still names every file; a save of a few files names them all.
TEST(SpooledDelivery, ALargeSavesLogLineIsBoundedAndItsRecordNamesEveryFile) {
    struct Case {
        int files;
        std::string savedTo;
    };
    const std::vector<Case> cases{
        {2, "/home/ann/Scans/Scan - page 00001.png, /home/ann/Scans/Scan - page 00002.png"},
        {20000, "20000 files: /home/ann/Scans/Scan - page 00001.png ... /home/ann/Scans/Scan - page 20000.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.files);
        TemporaryFolder folder;
        PrinterRig rig(VirtualPrinter::Options{.spool = folder / "spool", .archive = folder / "archive"},
                       std::make_shared<ManyFiles>(c.files));
        EXPECT_EQ(rig.send(printJob(), kPDF).code, code(IPPStatus::successfulOK));
        rig.printer->waitForDeliveries();
        const auto documents = rig.log.entries("document");
        ASSERT_EQ(documents.size(), 1u);
        EXPECT_EQ(documents[0].savedTo, c.savedTo);
        EXPECT_LT(documents[0].json().size(), 1024u);
        // Every file is listed, read from the record a file at a time; a long list is not held by a record read.
        const auto archived = folder / "archive" / Retention::dayFolder(rig.clock.now()) / "job-1-1.pdf";
        const auto record = SpoolRecord::readBeside(archived);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->writtenIn.has_value(), static_cast<size_t>(c.files) > SpoolRecord::kWrittenHeld);
        std::vector<std::string> written;
        EXPECT_TRUE(SpoolRecord::forEachWritten(SpoolRecord::sidecar(archived), [&](std::string file) {
            written.push_back(std::move(file));
            return true;
        }));
        ASSERT_EQ(written.size(), static_cast<size_t>(c.files));
        EXPECT_EQ(written.back(), "/home/ann/Scans/Scan - page " + std::string(c.files < 10 ? "0000" : "") +
                                      std::to_string(c.files) + ".png");
    }
}

TEST(SpooledDelivery, TheSpoolFileIsGoneBeforeTheDeliveryIsLogged) {
    SpoolRig rig;
    std::vector<std::string> spoolWhenLogged{"not logged"};
    const auto record = rig.log.log()->onEntry;
    rig.log.log()->onEntry = [&, record](const JobLogEntry& entry) {
        if (entry.event == "document") spoolWhenLogged = listing(rig.spoolFolder);
        record(entry);
    };
    EXPECT_EQ(rig.send(printJob(), kPDF).code, code(IPPStatus::successfulOK));
    rig.printer->waitForDeliveries();
    EXPECT_EQ(state(rig, 1), "completed");
    EXPECT_EQ(spoolWhenLogged, std::vector<std::string>{});
    EXPECT_EQ(listing(rig.day()), (std::vector<std::string>{"job-1-1.pdf", "job-1-1.pdf.json"}));
}

TEST(SpooledDelivery, ManyClientsAtOnceEachGetTheirOwnJob) {
    SpoolRig rig;
    constexpr int kThreads = 4;
    constexpr int kJobsEach = 10;
    std::vector<std::thread> clients;
    std::mutex lock;
    std::set<int32_t> ids;
    for (int t = 0; t < kThreads; ++t) {
        clients.emplace_back([&] {
            for (int i = 0; i < kJobsEach; ++i) {
                IPPMessage reply = rig.send(printJob(), kPDF);
                std::lock_guard guard(lock);
                ids.insert(*integerIn(reply, IPPGroupTag::job, "job-id"));
            }
        });
    }
    for (auto& client : clients) client.join();
    rig.printer->waitForDeliveries();
    EXPECT_EQ(ids.size(), size_t{kThreads * kJobsEach});
    EXPECT_EQ(rig.destination->received().size(), size_t{kThreads * kJobsEach});
    for (int32_t id : ids) EXPECT_EQ(state(rig, id), "completed") << id;
    EXPECT_EQ(listing(rig.spoolFolder), std::vector<std::string>{});
    EXPECT_EQ(listing(rig.day()).size(), size_t{2 * kThreads * kJobsEach});
}

TEST(SpooledDelivery, UnknownBytesAreSpooledAsBinAndAnArchivedNameIsNeverReplaced) {
    SpoolRig rig;
    // Files of the same name already in the day folder (an earlier run's job 1) stay as they are.
    writeText(rig.day() / "job-1-1.bin", "earlier document");
    writeText(rig.day() / "job-1-1.bin.json", "earlier record");
    rig.send(printJob(), bytesOf("no known format"));
    rig.printer->waitForDeliveries();
    EXPECT_EQ(rig.destination->received().at(0).format, "application/octet-stream");
    EXPECT_EQ(listing(rig.day()), (std::vector<std::string>{"job-1-1 (2).bin", "job-1-1 (2).bin.json",
                                                            "job-1-1.bin", "job-1-1.bin.json"}));
    EXPECT_EQ(readText(rig.day() / "job-1-1.bin"), "earlier document");
    EXPECT_EQ(readText(rig.day() / "job-1-1.bin.json"), "earlier record");
    EXPECT_EQ(readText(rig.day() / "job-1-1 (2).bin"), "no known format");
    EXPECT_EQ(SpoolRecord::readBeside(rig.day() / "job-1-1 (2).bin")->jobID, 1);

    // Without an archive delivered files are deleted.
    rig.start({.firstJobID = 2, .spool = rig.spoolFolder});
    rig.send(printJob(), kPDF);
    rig.printer->waitForDeliveries();
    EXPECT_EQ(listing(rig.spoolFolder), std::vector<std::string>{});
    EXPECT_EQ(listing(rig.day()).size(), 4u);
}

TEST(SpooledDelivery, AJobAbortedByItsFirstDocumentDiscardsTheNext) {
    SpoolRig rig;
    Gate gate;
    rig.destination->beforeDeliver = gate.wait();
    rig.destination->failure = std::make_exception_ptr(std::runtime_error("disk full"));
    rig.send(ippRequest(IPPOperation::createJob, {attribute("requesting-user-name", IPPValue::name("anna"))}));
    rig.send(forJob(IPPOperation::sendDocument, 1, {attribute("last-document", IPPValue::boolean(false))}), kPDF);
    rig.send(forJob(IPPOperation::sendDocument, 1, {attribute("last-document", IPPValue::boolean(true))}), kPDF);
    // The first document's delivery may have begun (and put its marker beside it) or not.
    EXPECT_EQ(withoutMarkers(listing(rig.spoolFolder)),
              (std::vector<std::string>{"job-1-1.pdf", "job-1-1.pdf.json", "job-1-2.pdf", "job-1-2.pdf.json"}));
    gate.open();
    rig.printer->waitForDeliveries();
    EXPECT_EQ(state(rig, 1), "aborted");
    auto job = rig.printer->findJob(forJob(IPPOperation::getJobAttributes, 1));
    EXPECT_EQ(job->stateMessage, "Could not save: disk full");
    EXPECT_EQ(job->pendingDocuments, 0);
    EXPECT_EQ(rig.destination->received().size(), 1u);
    EXPECT_EQ(rig.log.entries("error").size(), 1u);
    EXPECT_EQ(listing(rig.spoolFolder), std::vector<std::string>{});
    // The document that failed is kept to be printed again; the one its failure discarded is not.
    EXPECT_EQ(listing(rig.day()), (std::vector<std::string>{"job-1-1.pdf", "job-1-1.pdf.json"}));
}

std::vector<std::string> printerStateReasons(const VirtualPrinter& printer) {
    for (const auto& attribute : printer.currentAttributes()) {
        if (attribute.name != "printer-state-reasons") continue;
        std::vector<std::string> reasons;
        for (const auto& value : attribute.values) reasons.push_back(value.stringValue().value_or(""));
        return reasons;
    }
    return {};
}

TEST(SpooledDelivery, AFailedSaveKeepsTheDocumentAndShowsTheProblemUntilASaveSucceeds) {
    struct Case {
        std::string name;
        bool archive;
        bool failedArchive;
        // Where the failed document lands, under the rig's folder; empty when it cannot be kept.
        std::string keptUnder;
    };
    const std::vector<Case> cases{
        {"kept documents", true, true, "archive"},
        {"nothing kept otherwise", false, true, "failed"},
        {"nowhere to keep", false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpoolRig rig;
        VirtualPrinter::Options options{.spool = rig.spoolFolder};
        if (c.archive) options.archive = rig.archiveFolder;
        if (c.failedArchive) options.failedArchive = rig.folder / "failed";
        rig.start(options);
        rig.destination->failure = std::make_exception_ptr(
            fs::filesystem_error("cannot create", "/home/anna/Print/x.pdf", std::make_error_code(std::errc::read_only_file_system)));
        EXPECT_EQ(printerStateReasons(*rig.printer), std::vector<std::string>{"none"});
        rig.send(printJob(), kPDF);
        rig.printer->waitForDeliveries();
        EXPECT_EQ(state(rig, 1), "aborted");
        EXPECT_EQ(listing(rig.spoolFolder), std::vector<std::string>{});
        const fs::path day = rig.folder / c.keptUnder / Retention::dayFolder(rig.clock.now());
        if (!c.keptUnder.empty()) {
            EXPECT_EQ(listing(day), (std::vector<std::string>{"job-1-1.pdf", "job-1-1.pdf.json"}));
            EXPECT_EQ(readText(day / "job-1-1.pdf"), stringOf(kPDF));
            // Marked, so that neither the days to keep nor a start that keeps nothing removes it.
            const auto record = SpoolRecord::readBeside(day / "job-1-1.pdf");
            ASSERT_TRUE(record);
            EXPECT_EQ(record->deliveryFailed, true);
        }
        // The next phone sees the trouble before it sends anything.
        EXPECT_EQ(printerStateReasons(*rig.printer), std::vector<std::string>{VirtualPrinter::kDeliveryProblemReason});
        EXPECT_EQ(rig.printer->deliveryProblem(), rig.printer->findJob(forJob(IPPOperation::getJobAttributes, 1))->stateMessage);
        // The one line the console shows names the job and the printer, and where the document now is.
        auto errors = rig.log.entries("error");
        ASSERT_EQ(errors.size(), 1u);
        ASSERT_TRUE(errors[0].message);
        EXPECT_NE(errors[0].message->find("job 1 on " + rig.printer->config().name), std::string::npos) << *errors[0].message;
        if (!c.keptUnder.empty()) {
            EXPECT_NE(errors[0].message->find("kept as " + (day / "job-1-1.pdf").string()), std::string::npos)
                << *errors[0].message;
        }

        rig.destination->failure = nullptr;
        rig.send(printJob(), kPDF);
        rig.printer->waitForDeliveries();
        EXPECT_EQ(state(rig, 2), "completed");
        EXPECT_EQ(printerStateReasons(*rig.printer), std::vector<std::string>{"none"});
        EXPECT_EQ(rig.printer->deliveryProblem(), std::nullopt);
    }
}

// Takes every document over to finish later, and tells how each ended when the test says so.
class HandingOver final : public HandingOverDestination {
public:
    Delivery deliver(const ReceivedDocument& document) override {
        std::lock_guard guard(lock_);
        identities.push_back(document.documentID);
        return Delivery{.files = {}, .notes = {"Kept for anna."}, .handedOver = true};
    }
    std::optional<Delivery> outcome(const ReceivedDocument& document) override {
        std::lock_guard guard(lock_);
        asked.push_back(document.documentID);
        if (ending) std::rethrow_exception(ending);
        return ended;
    }
    std::mutex lock_;
    std::vector<std::string> identities;
    std::vector<std::string> asked;
    std::optional<Delivery> ended;
    std::exception_ptr ending;
};

// A document taken over by someone who finishes it later stays in the spool until its end is known: a start
// before then delivers it again under the identity it was first delivered with, a save then leaves the spool as
// any other, and a failed save is kept to be printed again, fails the job and is the printer's problem.
TEST(SpooledDelivery, ADocumentHandedOverStaysInTheSpoolUntilItsEndIsKnown) {
    enum class End { saved, failedSave, followUpFailed };
    for (const End end : {End::saved, End::failedSave, End::followUpFailed}) {
        SCOPED_TRACE(static_cast<int>(end));
        SpoolRig rig;
        auto handing = std::make_shared<HandingOver>();
        VirtualPrinter::Options options{.spool = rig.spoolFolder, .archive = rig.archiveFolder};
        rig.start(options, handing);
        rig.send(printJob(), kPDF);
        rig.printer->waitForDeliveries();
        EXPECT_EQ(state(rig, 1), "completed");
        EXPECT_EQ(withoutMarkers(listing(rig.spoolFolder)), (std::vector<std::string>{"job-1-1.pdf", "job-1-1.pdf.json"}));
        ASSERT_EQ(handing->identities.size(), 1u);
        const std::string identity = handing->identities[0];
        EXPECT_TRUE(isDocumentID(identity)) << identity;
        EXPECT_EQ(SpoolRecord::readBeside(rig.spoolFolder / "job-1-1.pdf")->documentID, identity);
        // Its record says handed over, under its identity: its fate is the destination's, and no stop or crash
        // counts against it from here.
        const auto handed = SpoolRecord::readBeside(rig.spoolFolder / "job-1-1.pdf");
        EXPECT_EQ(handed->delivery, DeliveryStep::handedOver);
        EXPECT_EQ(handed->handedOverAs, identity);
        EXPECT_EQ(handed->deliveryAttempts, std::nullopt);
        EXPECT_EQ(rig.printer->checkHandedOver(), 1u) << "still under way";
        EXPECT_EQ(handing->asked, std::vector<std::string>{identity});

        // A start before the end: the document comes back under another job number and the same identity, and
        // the destination is asked how it ended; it is never handed over a second time.
        rig.start(options, handing);
        EXPECT_EQ(rig.printer->recoverSpool(), 1);
        rig.printer->waitForDeliveries();
        EXPECT_EQ(handing->identities.size(), 1u);
        const std::vector<std::string> spooled = withoutMarkers(listing(rig.spoolFolder));
        ASSERT_EQ(spooled.size(), 2u) << "still in the spool";
        for (const std::string& name : spooled) {
            if (!name.ends_with(".json")) {
                EXPECT_EQ(SpoolRecord::readBeside(rig.spoolFolder / name)->delivery, DeliveryStep::handedOver) << name;
            }
        }
        // The new printer numbers its jobs from 1 again.
        const int32_t job = 1;

        if (end == End::saved) {
            handing->ended = Delivery{.files = {"/home/anna/Print/Report.pdf"}, .notes = {}};
        } else if (end == End::failedSave) {
            handing->ending = std::make_exception_ptr(OutboxLikeError("Could not save into /home/anna/Print: read-only"));
        } else {
            FollowUpError error = FollowUpError::reported("Could not open it.");
            error.setSavedFiles({"/home/anna/Print/Report.pdf"});
            handing->ending = std::make_exception_ptr(error);
        }
        EXPECT_EQ(rig.printer->checkHandedOver(), 0u);
        EXPECT_EQ(withoutMarkers(listing(rig.spoolFolder)), std::vector<std::string>{});
        const auto reasons = printerStateReasons(*rig.printer);
        const auto errors = rig.log.entries("error");
        if (end == End::saved) {
            EXPECT_EQ(listing(rig.day()).size(), 2u) << "archived like any saved document";
            EXPECT_EQ(state(rig, job), "completed");
            EXPECT_EQ(reasons, std::vector<std::string>{"none"});
            EXPECT_TRUE(errors.empty());
            EXPECT_EQ(rig.log.entries("document").back().savedTo, "/home/anna/Print/Report.pdf");
        } else if (end == End::failedSave) {
            const auto kept = listing(rig.day());
            ASSERT_EQ(kept.size(), 2u);
            EXPECT_EQ(SpoolRecord::readBeside(rig.day() / kept[0])->deliveryFailed, true) << "failed in the history";
            EXPECT_EQ(state(rig, job), "aborted");
            EXPECT_EQ(reasons, std::vector<std::string>{VirtualPrinter::kDeliveryProblemReason});
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].status, "failed");
            EXPECT_NE(errors[0].message->find("kept as "), std::string::npos) << *errors[0].message;
        } else {
            EXPECT_TRUE(listing(rig.day()).empty()) << "saved already: nothing to print again";
            EXPECT_EQ(reasons, std::vector<std::string>{"none"});
            ASSERT_EQ(errors.size(), 1u);
        }
        // Settled once.
        handing->asked.clear();
        EXPECT_EQ(rig.printer->checkHandedOver(), 0u);
        EXPECT_TRUE(handing->asked.empty());
    }
}

// Keeps every document to be combined with the next ones, as a combining destination does.
class KeepsToCombine final : public Destination {
public:
    Delivery deliver(const ReceivedDocument&) override {
        return Delivery{.files = {}, .notes = {"Kept to combine with the next ones (1 waiting)."}, .keptToCombine = true};
    }
};

// Every line the log gets for a document names the document's format and size, however its save comes to be
// known: at once, by a later round, or after a stop, when the document's bytes have long left memory. A document
// kept to be combined is logged as kept; it is saved only with the combined PDF.
TEST(SpooledDelivery, EveryDocumentLineNamesTheDocumentsFormatAndSize) {
    using Steps = std::vector<std::pair<std::string, std::string>>;
    // Hands a document over, and learns later (after a new start, when `stopped`) that it was saved.
    const auto handedOver = [](SpoolRig& rig, const VirtualPrinter::Options& options, bool stopped) {
        auto handing = std::make_shared<HandingOver>();
        rig.start(options, handing);
        rig.send(printJob(), kPDF);
        rig.printer->waitForDeliveries();
        if (stopped) {
            rig.start(options, handing);
            EXPECT_EQ(rig.printer->recoverSpool(), 1);
            rig.printer->waitForDeliveries();
        }
        handing->ended = Delivery{.files = {"/home/anna/Print/Report.pdf"}, .notes = {}};
        EXPECT_EQ(rig.printer->checkHandedOver(), 0u);
    };
    const struct {
        const char* why;
        std::function<void(SpoolRig&, const VirtualPrinter::Options&)> deliver;
        Steps steps;  // operation and status of each document line, in order
    } cases[] = {
        {"saved at once", [](SpoolRig& rig, const VirtualPrinter::Options& options) { rig.start(options); },
         {{"deliver", "saved"}}},
        {"saved by the one it was handed to, learnt by a later round",
         [&](SpoolRig& rig, const VirtualPrinter::Options& options) { handedOver(rig, options, false); },
         {{"deliver", "kept"}, {"deliver", "saved"}}},
        {"saved by the one it was handed to, learnt after a stop",
         [&](SpoolRig& rig, const VirtualPrinter::Options& options) { handedOver(rig, options, true); },
         {{"deliver", "kept"}, {"deliver", "saved"}}},
        {"kept to be combined",
         [](SpoolRig& rig, const VirtualPrinter::Options& options) {
             rig.start(options, std::make_shared<KeepsToCombine>());
         },
         {{"combine", "kept"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        SpoolRig rig;
        const VirtualPrinter::Options options{.spool = rig.spoolFolder, .archive = rig.archiveFolder};
        c.deliver(rig, options);
        if (rig.log.entries("document").empty()) {
            rig.send(printJob(), kPDF);
            rig.printer->waitForDeliveries();
        }
        Steps steps;
        for (const JobLogEntry& entry : rig.log.entries("document")) {
            steps.emplace_back(entry.operation, entry.status.value_or(""));
            EXPECT_EQ(entry.detectedFormat, "application/pdf") << entry.operation << " " << *entry.status;
            EXPECT_EQ(entry.bytes, static_cast<int64_t>(kPDF.size())) << entry.operation << " " << *entry.status;
        }
        EXPECT_EQ(steps, c.steps);
    }
}

TEST(SpooledDelivery, ASpoolFileThatCannotBeReadBackIsKept) {
    SpoolRig rig(true);
    rig.send(printJob(), kPDF);
    fs::path file = rig.spoolFolder / "job-1-1.pdf";
    ASSERT_TRUE(fs::exists(file));
    // Reading a folder fails (EISDIR) even for root, as an exhausted descriptor table or a failing disk would.
    fs::remove(file);
    fs::create_directory(file);

    EXPECT_EQ(rig.printer->releaseHeldJobs(1), 1);
    rig.printer->waitForDeliveries();
    EXPECT_EQ(state(rig, 1), "aborted");
    auto job = rig.printer->findJob(forJob(IPPOperation::getJobAttributes, 1));
    EXPECT_EQ(job->stateMessage, "The spooled document could not be read back.");
    EXPECT_EQ(job->pendingDocuments, 0);
    EXPECT_TRUE(rig.destination->received().empty());
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(fs::exists(rig.spoolFolder / "job-1-1.pdf.json"));
    auto errors = rig.log.entries("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].operation, "deliver");
    EXPECT_EQ(errors[0].status, "failed");
    EXPECT_NE(errors[0].message->find("Is a directory"), std::string::npos) << *errors[0].message;
    EXPECT_NE(errors[0].message->find("it stays in the spool as " + file.string()), std::string::npos);
}

TEST(SpooledDelivery, ACrashBeforeTheSidecarIsInPlaceLeavesNoDocumentThatComesBackWithoutIt) {
    TemporaryFolder folder;
    fs::path spool = folder / "spool";
    // A sidecar larger than the limit and a document far smaller: the crash comes while the sidecar is written.
    constexpr rlim_t kLimit = 16 << 10;
    std::vector<IPPAttribute> large;
    for (int i = 0; i < 40; ++i) {
        large.push_back(attribute("x-note-" + std::to_string(i), IPPValue::text(std::string(1000, 'n'))));
    }

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_DFL);
        rlimit limit{kLimit, kLimit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        PrinterRig rig(VirtualPrinter::Options{.spool = spool, .holdJobs = true});
        rig.printer->respond(testing_support::post(printJob(large), kPDF), "192.168.1.30");
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);

    // The client never heard that its document was taken, so nothing comes back: above all no document
    // without its record, which would be delivered as an anonymous job without waiting for its release.
    PrinterRig rig(VirtualPrinter::Options{.spool = spool, .holdJobs = true});
    EXPECT_EQ(rig.printer->recoverSpool(), 0);
    rig.printer->waitForDeliveries();
    EXPECT_TRUE(rig.destination->received().empty());
    EXPECT_EQ(rig.printer->heldJobCount(), 0);
    // The hidden partial document and the temporary sidecar are gone too.
    EXPECT_EQ(listing(spool), std::vector<std::string>{});
}

TEST(SpooledDelivery, ASpoolThatCannotBeWrittenAbortsTheJob) {
    TemporaryFolder folder;
    writeText(folder / "spool", "a file where the spool folder should be");
    PrinterRig rig(folder / "spool");
    IPPMessage reply = rig.send(printJob(), kPDF);
    EXPECT_EQ(reply.code, code(IPPStatus::serverErrorInternalError));
    EXPECT_EQ(statusMessage(reply).rfind("Could not spool the document: ", 0), 0u) << statusMessage(reply);
    EXPECT_EQ(textIn(reply, IPPGroupTag::job, "job-state-reasons"), "aborted-by-system");
    auto errors = rig.log.entries("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].operation, "spool");
    EXPECT_EQ(errors[0].bytes, static_cast<int64_t>(kPDF.size()));
    EXPECT_TRUE(rig.destination->received().empty());
}

TEST(SpooledDelivery, ACrashWhileSpoolingLeavesOnlyAHiddenPartialFile) {
    TemporaryFolder folder;
    fs::path spool = folder / "spool";
    constexpr rlim_t kLimit = 1 << 20;
    Bytes big(4 << 20, 'x');
    std::copy(kPDF.begin(), kPDF.end(), big.begin());

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The file-size limit kills this process part-way through the write, as a crash or power loss would.
        std::signal(SIGXFSZ, SIG_DFL);
        rlimit limit{kLimit, kLimit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        PrinterRig rig(spool);
        rig.printer->respond(testing_support::post(printJob(), big), "192.168.1.30");
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    // Nothing with a document's name: whatever looks for spooled documents finds none.
    EXPECT_EQ(listing(spool), std::vector<std::string>{".job-1-1.pdf.partial"});
    EXPECT_EQ(fs::file_size(spool / ".job-1-1.pdf.partial"), kLimit);

    // The next run writes its own job 1 over the leftover and delivers the whole document.
    PrinterRig rig(spool);
    rig.send(printJob(), big);
    rig.printer->waitForDeliveries();
    auto received = rig.destination->received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].data.size(), big.size());
    EXPECT_EQ(listing(spool), std::vector<std::string>{});
}

// A destination that hands documents on to another printer and answers for its jobs there.
class FakeForwarding : public ForwardingDestination {
public:
    RemoteJobStatus forward(const ReceivedDocument& document, const std::vector<IPPAttribute>& attributes) override {
        std::function<void()> before;
        {
            std::lock_guard guard(lock);
            forwarded.push_back(document.jobID);
            sentAttributes = attributes;
            before = beforeForward;
        }
        if (before) before();
        std::lock_guard guard(lock);
        if (refuse) throw std::runtime_error("printer offline");
        if (unreachable) throw PrinterNotReached("192.168.1.20:631 isn't answering (connect failed: No route to host)");
        return RemoteJobStatus(nextRemote++, answerState, answerReasons, answerMessage);
    }
    std::optional<RemoteJobStatus> status(int32_t remoteJob) override {
        std::lock_guard guard(lock);
        auto found = statuses.find(remoteJob);
        if (found == statuses.end()) return std::nullopt;
        return found->second;
    }
    void cancel(int32_t remoteJob, const std::optional<std::string>& user) override {
        std::lock_guard guard(lock);
        cancelled.emplace_back(remoteJob, user.value_or("-"));
        if (cancelRefusal) std::rethrow_exception(cancelRefusal);
        if (refuseCancel) throw std::runtime_error("job is printing");
    }
    ForwardedJobName forwardedJobName(int32_t remoteJob) override {
        std::lock_guard guard(lock);
        return {remoteJob, cupsJobs, printerName};
    }

    std::mutex lock;
    // What the job log is told the jobs are: a CUPS queue's by default.
    bool cupsJobs = true;
    std::optional<std::string> printerName;
    int32_t nextRemote = 500;
    IPPJobState answerState = IPPJobState::completed;
    std::vector<std::string> answerReasons{"job-completed-successfully"};
    std::optional<std::string> answerMessage;
    bool refuse = false;
    bool unreachable = false;
    bool refuseCancel = false;
    std::exception_ptr cancelRefusal;
    std::function<void()> beforeForward;
    std::map<int32_t, RemoteJobStatus> statuses;
    std::vector<int32_t> forwarded;
    std::vector<IPPAttribute> sentAttributes;
    std::vector<std::pair<int32_t, std::string>> cancelled;
};

struct ForwardingRig : PrinterRig {
    std::shared_ptr<FakeForwarding> forwarding = std::make_shared<FakeForwarding>();
    ForwardingRig() : PrinterRig(std::nullopt) { start({}, forwarding); }
};

TEST(Forwarding, RemoteStatusesDecideTheJob) {
    ForwardingRig rig;
    IPPMessage done = rig.send(printJob({attribute("copies", IPPValue::integer(3))}), kPDF);
    EXPECT_EQ(done.code, code(IPPStatus::successfulOK));
    EXPECT_EQ(textIn(done, IPPGroupTag::job, "job-state-message"), "Printed.");
    EXPECT_EQ(integerIn(done, IPPGroupTag::job, "job-state"), 9);
    EXPECT_EQ(rig.forwarding->sentAttributes, std::vector<IPPAttribute>{attribute("copies", IPPValue::integer(3))});
    auto documents = rig.log.entries("document");
    ASSERT_EQ(documents.size(), 1u);
    EXPECT_EQ(documents[0].operation, "forward");
    EXPECT_EQ(documents[0].status, "forwarded");
    EXPECT_EQ(documents[0].savedTo, "cups job 500");

    // A destination whose numbers are not CUPS's (a network printer, a pool) names them itself.
    rig.forwarding->cupsJobs = false;
    rig.forwarding->printerName = "Hall Laser";
    rig.forwarding->answerState = IPPJobState::processing;
    rig.forwarding->answerReasons = {"job-printing", "media-low"};
    IPPMessage running = rig.send(printJob(), kPDF);
    EXPECT_EQ(integerIn(running, IPPGroupTag::job, "job-state"), 5);
    EXPECT_EQ(textIn(running, IPPGroupTag::job, "job-state-message"), "Sent to the printer.");
    documents = rig.log.entries("document");
    ASSERT_EQ(documents.size(), 2u);
    EXPECT_EQ(documents[1].savedTo, "job 501 on Hall Laser");
    // Asking about the job has the other printer asked, behind the answer: a later question sees what it said.
    {
        std::lock_guard guard(rig.forwarding->lock);
        rig.forwarding->statuses.insert_or_assign(
            501, RemoteJobStatus(501, IPPJobState::completed, {"none"}, "Finished at the printer.", 4));
    }
    IPPMessage later;
    EXPECT_TRUE(eventually([&] {
        later = rig.send(forJob(IPPOperation::getJobAttributes, 2));
        return integerIn(later, IPPGroupTag::job, "job-state") == 9;
    }));
    EXPECT_EQ(textIn(later, IPPGroupTag::job, "job-state-message"), "Finished at the printer.");
    EXPECT_EQ(textIn(later, IPPGroupTag::job, "job-state-reasons"), "job-completed-successfully");
    EXPECT_EQ(integerIn(later, IPPGroupTag::job, "job-impressions-completed"), 4);

    rig.forwarding->refuse = true;
    IPPMessage refused = rig.send(printJob(), kPDF);
    EXPECT_EQ(refused.code, code(IPPStatus::serverErrorInternalError));
    EXPECT_EQ(statusMessage(refused), "The printer refused the job: printer offline");
    // A printer that could not be reached refused nothing: the job was not sent.
    rig.forwarding->refuse = false;
    rig.forwarding->unreachable = true;
    IPPMessage unsent = rig.send(printJob(), kPDF);
    EXPECT_EQ(statusMessage(unsent),
              "Not sent to the printer: 192.168.1.20:631 isn't answering (connect failed: No route to host)");
}

// A job that ends at the other printer without a word of its own (CUPS tells none) says how it ended, never
// what it said while under way.
TEST(Forwarding, AJobThatEndsThereWithoutAMessageSaysHowItEnded) {
    const struct {
        IPPJobState state;
        std::string message;
    } cases[] = {
        {IPPJobState::completed, "Printed."},
        {IPPJobState::canceled, "Canceled at the printer."},
        {IPPJobState::aborted, "The printer stopped the job before it was done."},
    };
    for (const auto& c : cases) {
        ForwardingRig rig;
        rig.forwarding->answerState = IPPJobState::processing;
        rig.forwarding->answerReasons = {"job-printing"};
        IPPMessage sent = rig.send(printJob(), kPDF);
        EXPECT_EQ(textIn(sent, IPPGroupTag::job, "job-state-message"), "Sent to the printer.");
        {
            std::lock_guard guard(rig.forwarding->lock);
            rig.forwarding->statuses.insert_or_assign(500, RemoteJobStatus(500, c.state, {}));
        }
        IPPMessage ended;
        EXPECT_TRUE(eventually([&] {
            ended = rig.send(forJob(IPPOperation::getJobAttributes, 1));
            return integerIn(ended, IPPGroupTag::job, "job-state") == c.state.rawValue();
        })) << c.message;
        EXPECT_EQ(textIn(ended, IPPGroupTag::job, "job-state-message"), c.message);
    }
}

// Held by the other printer, not by us: shown held there, with its message, and among the jobs not completed.
TEST(Forwarding, AJobTheOtherPrinterHoldsIsShownAsItStandsThere) {
    ForwardingRig rig;
    rig.forwarding->answerState = IPPJobState::pendingHeld;
    rig.forwarding->answerReasons = {"job-hold-until-specified"};
    rig.forwarding->answerMessage = "Sent to Hall Laser.";
    IPPMessage sent = rig.send(printJob(), kPDF);
    EXPECT_EQ(integerIn(sent, IPPGroupTag::job, "job-state"), 4);
    EXPECT_EQ(textIn(sent, IPPGroupTag::job, "job-state-message"), "Sent to Hall Laser.");
    {
        std::lock_guard guard(rig.forwarding->lock);
        rig.forwarding->statuses.insert_or_assign(
            500, RemoteJobStatus(500, IPPJobState::pendingHeld, {"job-hold-until-specified"}, "Sent to Hall Laser."));
    }
    IPPMessage asked = rig.send(forJob(IPPOperation::getJobAttributes, 1));
    EXPECT_EQ(integerIn(asked, IPPGroupTag::job, "job-state"), 4);
    EXPECT_EQ(textIn(asked, IPPGroupTag::job, "job-state-reasons"), "job-hold-until-specified");
    IPPMessage open = rig.send(ippRequest(IPPOperation::getJobs, {}));
    ASSERT_NE(open.group(IPPGroupTag::job), nullptr) << open;
    EXPECT_EQ(integerIn(open, IPPGroupTag::job, "job-id"), 1);
}

TEST(Forwarding, CancelReachesTheOtherPrinterOrIsRefused) {
    ForwardingRig rig;
    rig.forwarding->answerState = IPPJobState::processing;
    rig.send(printJob(), kPDF);
    rig.forwarding->refuseCancel = true;
    IPPMessage refused = rig.send(forJob(IPPOperation::cancelJob, 1));
    EXPECT_EQ(refused.code, code(IPPStatus::clientErrorNotPossible));
    EXPECT_EQ(statusMessage(refused), "The printer would not cancel the job: job is printing");
    EXPECT_EQ(state(rig, 1), "processing");
    // A direct printer's "Could not cancel it: <reason>" is said once, by the lead.
    rig.forwarding->cancelRefusal =
        std::make_exception_ptr(FollowUpError::couldNot("cancel it", "the printer no longer has the job"));
    EXPECT_EQ(statusMessage(rig.send(forJob(IPPOperation::cancelJob, 1))),
              "The printer would not cancel the job: the printer no longer has the job");
    rig.forwarding->cancelRefusal = nullptr;
    rig.forwarding->refuseCancel = false;
    EXPECT_EQ(rig.sendFrom("127.0.0.1", forJob(IPPOperation::cancelJob, 1)).code, code(IPPStatus::successfulOK));
    EXPECT_EQ(state(rig, 1), "canceled");
    EXPECT_EQ(rig.forwarding->cancelled,
              (std::vector<std::pair<int32_t, std::string>>{{500, "anna"}, {500, "anna"}, {500, "anna"}}));
}

TEST(Forwarding, AJobCanceledWhileItsDocumentIsForwardedStaysCanceled) {
    ForwardingRig rig;
    TemporaryFolder folder;
    rig.start({.spool = folder / "spool", .archive = folder / "archive"}, rig.forwarding);
    Gate gate;
    std::promise<void> entered;
    auto proceed = gate.wait();
    rig.forwarding->beforeForward = [&entered, proceed] {
        entered.set_value();
        proceed();
    };
    rig.forwarding->answerState = IPPJobState::pending;
    rig.send(printJob(), kPDF);
    // The cancel arrives while the document is at the other printer.
    entered.get_future().wait();
    EXPECT_EQ(rig.sendFrom("127.0.0.1", forJob(IPPOperation::cancelJob, 1)).code, code(IPPStatus::successfulOK));
    gate.open();
    rig.printer->waitForDeliveries();
    EXPECT_EQ(state(rig, 1), "canceled");
    EXPECT_EQ(rig.forwarding->cancelled, (std::vector<std::pair<int32_t, std::string>>{{500, "anna"}}));
    EXPECT_EQ(listing(folder / "spool"), std::vector<std::string>{});
    EXPECT_EQ(listing(folder / "archive"), std::vector<std::string>{});
}

TEST(Forwarding, TheMostAdvancedUnfinishedRemoteJobLeads) {
    using S = IPPJobState;
    struct Case {
        std::vector<RemoteJobStatus> statuses;
        IPPJobState state;
        std::vector<std::string> reasons;
        std::optional<int32_t> impressions;
    };
    const std::vector<Case> cases{
        {{RemoteJobStatus(1, S::processing, {"job-printing"}), RemoteJobStatus(2, S::pending, {"job-incoming"})},
         S::processing, {"job-printing"}, std::nullopt},
        {{RemoteJobStatus(1, S::completed, {}, std::nullopt, 3), RemoteJobStatus(2, S::completed, {})},
         S::completed, {"job-completed-successfully"}, 3},
        {{RemoteJobStatus(1, S::completed, {}, std::nullopt, 3), RemoteJobStatus(2, S::completed, {}, std::nullopt, 4)},
         S::completed, {"job-completed-successfully"}, 7},
        {{RemoteJobStatus(1, S::aborted, {"none"}), RemoteJobStatus(2, S::completed, {})}, S::aborted,
         {"aborted-by-system"}, std::nullopt},
        {{RemoteJobStatus(1, S::completed, {}), RemoteJobStatus(2, S::aborted, {"job-aborted-by-system", "none"})},
         S::aborted, {"job-aborted-by-system"}, std::nullopt},
        {{RemoteJobStatus(1, S::canceled, {}), RemoteJobStatus(2, S::completed, {})}, S::canceled,
         {"job-canceled-by-user"}, std::nullopt},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        ForwardingRig rig;
        auto job = rig.printer->newJob(ippRequest(IPPOperation::createJob));
        job->remoteJobIDs = {1, 2};
        job->allDocumentsReceived = true;
        for (const auto& status : cases[i].statuses) rig.printer->apply(status, job);
        EXPECT_EQ(job->state, cases[i].state) << "case " << i;
        EXPECT_EQ(job->stateReasons, cases[i].reasons) << "case " << i;
        EXPECT_EQ(job->impressionsCompleted, cases[i].impressions) << "case " << i;
    }
    // A completed remote job does not complete a job that may still get documents.
    ForwardingRig rig;
    auto open = rig.printer->newJob(ippRequest(IPPOperation::createJob));
    open->remoteJobIDs = {1};
    rig.printer->apply(RemoteJobStatus(1, S::completed, {}), open);
    EXPECT_EQ(open->state, S::processing);
    EXPECT_EQ(open->stateReasons, std::vector<std::string>{"job-printing"});
    EXPECT_EQ(open->completedAt, std::nullopt);
}

TEST(PageCount, ByFormat) {
    Bytes urf = bytesOf("UNIRAST");
    urf.push_back(0);
    appendBE32(urf, 3);
    struct Case {
        std::string format;
        Bytes data;
        std::optional<int64_t> pages;
    };
    Bytes shortURF(urf.begin(), urf.begin() + 11);
    Bytes zeroURF = urf;
    zeroURF[11] = 0;
    // A PDF is never read here: its pages are what the counter given (the render helper's) says, or untold.
    const VirtualPrinter::PDFPageCounter counter = [](std::span<const uint8_t> pdf) -> std::optional<int64_t> {
        if (pdf.size() == 2) return std::nullopt;
        return static_cast<int64_t>(pdf.size());
    };
    for (const Case& c : std::vector<Case>{{"image/urf", urf, 3},
                                           {"image/urf", shortURF, std::nullopt},
                                           {"image/urf", zeroURF, std::nullopt},
                                           {"image/jpeg", bytesOf("x"), 1},
                                           {"image/pwg-raster", bytesOf("RaS2"), std::nullopt},
                                           {"application/pdf", bytesOf("seven"), 5},
                                           {"application/pdf", bytesOf("no"), std::nullopt}}) {
        ReceivedDocument document{.format = c.format, .data = Bytes(c.data)};
        EXPECT_EQ(VirtualPrinter::pageCount(document, counter), c.pages) << c.format << " " << c.data.size();
    }
    ReceivedDocument pdf{.format = "application/pdf", .data = bytesOf("%PDF-1.4 whatever")};
    EXPECT_EQ(VirtualPrinter::pageCount(pdf, nullptr), std::nullopt);
}

}  // namespace
}  // namespace tarnix
