// CUPS sharing against the real thing: private CUPS schedulers whose queues print to ippeveprinter network
// printers, all inside a network namespace of the test's. Queues are listed with their states, documents
// forwarded as PDF, as raster and as JPEG converted reach the printer, job status and Cancel-Job reach the one
// job they name (also under Debian's own cupsd policy), and a paused queue's jobs go to its backup.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "cups/cups_client.h"
#include "cups/cups_destination.h"
#include "cups/fallback_destination.h"
#include "integration/sharing_peers.h"
#include "testkit/file_contents.h"
#include "testkit/thrown_error.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using testing_support::eventually;
using testing_support::SharingPeers;
using testing_support::ipptool::Folder;

const fs::path kDocuments = fs::path(TARNIX_FIXTURES) / "printer";
const fs::path kPPD = fs::path(TARNIX_SOURCE_DIR) / "tests/integration/ipp/pdf-and-raster.ppd";

ReceivedDocument document(const std::string& file, const std::string& format, const std::string& user = "ann") {
    return ReceivedDocument{.jobID = 1, .jobName = "Sharing " + file, .userName = user, .format = format,
                            .data = SharedBytes(test::readBytes(kDocuments / file))};
}

CUPSQueue queueNamed(const CUPSClient& cups, const std::string& name) {
    for (auto& queue : cups.queues()) {
        if (queue.name == name) return queue;
    }
    ADD_FAILURE() << "no queue " << name;
    return CUPSQueue(name, "");
}

// What CUPS records about a job, asked with our own client.
std::vector<IPPAttribute> jobAttributes(const CUPSClient& cups, int32_t id) {
    IPPMessage request = IPPClient::request(
        IPPOperation(IPPOperation::getJobAttributes).rawValue(), std::nullopt, "root",
        {IPPAttribute("job-uri", IPPValue::uri("ipp://localhost/jobs/" + std::to_string(id))),
         IPPAttribute("requested-attributes", {IPPValue::keyword("job-originating-user-name"), IPPValue::keyword("job-state")})});
    IPPMessage answer = cups.send(request, "/jobs/" + std::to_string(id));
    const IPPAttributeGroup* group = answer.group(IPPGroupTag::job);
    return group != nullptr ? group->attributes : std::vector<IPPAttribute>{};
}

std::string text(const std::vector<IPPAttribute>& attributes, const std::string& name) {
    for (const auto& attribute : attributes) {
        if (attribute.name == name && attribute.value() != nullptr) return attribute.value()->stringValue().value_or("");
    }
    return "";
}

class CUPSSharing : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists("/usr/sbin/cupsd") && fs::exists("/usr/sbin/ippeveprinter"))
            << "cupsd or ippeveprinter is missing: install the packages of scripts/packages";
        ASSERT_EQ(::geteuid(), 0u) << "network namespaces need root";
        peers_ = std::make_unique<SharingPeers>(folder_.path() / "peers");
        ASSERT_TRUE(peers_->started()) << peers_->output();
    }
    std::string cupsd(const std::string& name, const std::string& mode = "") {
        std::string socket = peers_->cupsd(name, mode);
        EXPECT_FALSE(socket.empty()) << peers_->output();
        return socket;
    }

    Folder folder_{"tarnix-sharing"};
    std::unique_ptr<SharingPeers> peers_;
};

TEST_F(CUPSSharing, QueuesAreListedWithTheirAttributesAndStates) {
    const std::string socket = cupsd("c1");
    // Before any queue is set up, tarnixd --list-printers says so.
    CommandResult empty = ProcessRunner().run(TARNIXD_PATH, {"--list-printers", "--cups-server", socket}, 60);
    ASSERT_EQ(empty.status, 0) << empty.output;
    // The runner hands back its output without the last line break.
    EXPECT_EQ(empty.output, "CUPS at " + socket + "\nNo printers are set up in CUPS here.");

    ASSERT_TRUE(peers_->addQueue("c1", "office", 'a'));
    ASSERT_TRUE(peers_->addQueue("c1", "paused", 'a'));
    ASSERT_TRUE(peers_->addQueue("c1", "closed", 'b'));
    ASSERT_EQ(SharingPeers::tool(socket, "lpadmin", {"-p", "office", "-D", "Office Inkjet", "-L", "Hall"}).status, 0);
    ASSERT_EQ(SharingPeers::tool(socket, "cupsdisable", {"paused"}).status, 0);
    ASSERT_EQ(SharingPeers::tool(socket, "cupsreject", {"closed"}).status, 0);

    CUPSClient cups(IPPEndpoint::unixSocket(socket), "root");
    const auto queues = cups.queues();
    ASSERT_EQ(queues.size(), 3u);
    const CUPSQueue office = queueNamed(cups, "office");
    EXPECT_EQ(office.info, "Office Inkjet");
    EXPECT_EQ(office.location, "Hall");
    EXPECT_EQ(office.deviceURI, "ipp://127.0.0.1:8701/ipp/print");
    EXPECT_FALSE(office.makeAndModel.empty());
    ASSERT_TRUE(office.uuid);
    EXPECT_TRUE(office.uuid->starts_with("urn:uuid:"));
    EXPECT_FALSE(office.isTemporary);
    EXPECT_EQ(queueNamed(cups, "paused").info, "paused");

    auto readiness = [&](const std::string& name) { return CUPSDestination(cups, queueNamed(cups, name)).readiness(); };
    EXPECT_EQ(readiness("office"), (QueueReadiness{true, std::nullopt, false}));
    EXPECT_EQ(readiness("paused"), (QueueReadiness{false, "is paused", false}));
    EXPECT_EQ(readiness("closed"), (QueueReadiness{false, "isn't accepting jobs", false}));

    // The queue's attributes come whole, and media-col-database with them.
    auto attributes = CUPSDestination(cups, office).capabilities();
    ASSERT_TRUE(attributes);
    auto has = [&](const char* name) {
        return std::any_of(attributes->begin(), attributes->end(), [&](const IPPAttribute& a) { return a.name == name; });
    };
    EXPECT_TRUE(has("media-col-database"));
    EXPECT_TRUE(has("document-format-supported"));

    // tarnixd --list-printers prints the plan of these queues, naming the one that points back at it.
    ASSERT_EQ(SharingPeers::tool(socket, "lpadmin", {"-p", "loop", "-E", "-v", "ipp://localhost:8631/printers/x",
                                                     "-m", "raw"}).status, 0);
    CommandResult listed = ProcessRunner().run(TARNIXD_PATH, {"--list-printers", "--cups-server", socket, "--port", "8631"}, 60);
    ASSERT_EQ(listed.status, 0) << listed.output;
    EXPECT_NE(listed.output.find("CUPS at " + socket + "\n"), std::string::npos) << listed.output;
    const size_t shared = listed.output.find("  share  office  as \"Office Inkjet via ");
    ASSERT_NE(shared, std::string::npos) << listed.output;
    EXPECT_NE(listed.output.find("\" at /printers/office\n", shared), std::string::npos) << listed.output;
    EXPECT_NE(listed.output.find("  skip   loop  (prints back into Tarnix)"), std::string::npos) << listed.output;

    // A name of --only that matches no queue is warned about, and only that one.
    CommandResult only = ProcessRunner().run(
        TARNIXD_PATH, {"--list-printers", "--cups-server", socket, "--port", "8631", "--only", "OFFICE,ofice"}, 60);
    ASSERT_EQ(only.status, 0) << only.output;
    EXPECT_NE(only.output.find("  share  office  as "), std::string::npos) << only.output;
    EXPECT_NE(only.output.find("Warning: --only names no printer here: \"ofice\" (a CUPS queue name or description, "
                               "case ignored; tarnixd --list-printers shows them)"),
              std::string::npos)
        << only.output;
    EXPECT_EQ(only.output.find("\"OFFICE\""), std::string::npos) << only.output;
}

TEST_F(CUPSSharing, DocumentsReachThePrinterAsPDFAsRasterAndAsJPEGConverted) {
    const std::string full = cupsd("c1");
    const std::string bare = cupsd("c3", "nofilters");
    ASSERT_TRUE(peers_->addQueue("c1", "office", 'a'));
    // Without filters a queue takes only what its PPD passes straight on: PDF and PWG raster here, and
    // nothing but raster and JPEG for the IPP Everywhere queue, which needs a filter for PDF.
    ASSERT_TRUE(peers_->addQueue("c3", "raster", 'a', kPPD.string()));
    ASSERT_TRUE(peers_->addQueue("c3", "nopdf", 'a'));

    CUPSClient cupsFull(IPPEndpoint::unixSocket(full), "root");
    CUPSClient cupsBare(IPPEndpoint::unixSocket(bare), "root");
    auto office = std::make_shared<CUPSDestination>(cupsFull, queueNamed(cupsFull, "office"));
    auto raster = std::make_shared<CUPSDestination>(cupsBare, queueNamed(cupsBare, "raster"));
    auto nopdf = std::make_shared<CUPSDestination>(cupsBare, queueNamed(cupsBare, "nopdf"));

    RemoteJobStatus pdf = office->forward(document("page.pdf", "application/pdf"), {});
    EXPECT_GT(pdf.id, 0);
    auto jobs = peers_->waitForJobs('a', 1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_NE(jobs[0].find("format=application/pdf"), std::string::npos) << jobs[0];
    EXPECT_NE(jobs[0].find("user=ann"), std::string::npos) << jobs[0];
    EXPECT_TRUE(eventually([&] {
        auto status = office->status(pdf.id);
        return status && status->state == IPPJobState::completed;
    }));

    EXPECT_EQ(raster->takesPDF(), true);
    EXPECT_FALSE(raster->liveDocumentFormats());
    raster->forward(document("page.pwg", "image/pwg-raster"), {});
    jobs = peers_->waitForJobs('a', 2);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_NE(jobs[1].find("format=image/pwg-raster"), std::string::npos) << jobs[1];
    EXPECT_NE(jobs[1].find("head=RaS2"), std::string::npos) << jobs[1];

    // (The printer has no 4 x 6 paper; a job asking for it would be cancelled by CUPS's own checks.)
    RemoteJobStatus converted = raster->forward(document("page.jpg", "image/jpeg"),
                                                {IPPAttribute("media", IPPValue::keyword("na_letter_8.5x11in"))});
    jobs = peers_->waitForJobs('a', 3);
    ASSERT_EQ(jobs.size(), 3u) << raster->status(converted.id)->message.value_or("") << " "
                               << raster->status(converted.id)->state.keyword();
    EXPECT_NE(jobs[2].find("format=application/pdf"), std::string::npos) << jobs[2];
    EXPECT_NE(jobs[2].find("head=%PDF"), std::string::npos) << jobs[2];

    // CUPS without PDF filters: phones are offered raster and JPEG, and a PDF is refused with the hint.
    EXPECT_EQ(nopdf->takesPDF(), false);
    EXPECT_EQ(nopdf->liveDocumentFormats(), (std::vector<std::string>{"image/urf", "image/jpeg"}));
    auto refused = test::thrownError<CUPSError>([&] { nopdf->forward(document("page.pdf", "application/pdf"), {}); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind(), CUPSError::Kind::missingFilters);
    EXPECT_TRUE(refused->message().starts_with("Print-Job failed with client-error-document-format-not-supported"))
        << refused->message();
    EXPECT_TRUE(refused->message().ends_with("(" + std::string(CUPSDestination::filtersHint) + ")")) << refused->message();
    nopdf->forward(document("page.jpg", "image/jpeg"), {});
    jobs = peers_->waitForJobs('a', 4);
    ASSERT_EQ(jobs.size(), 4u);
    EXPECT_NE(jobs[3].find("format=image/jpeg"), std::string::npos) << jobs[3];
}

TEST_F(CUPSSharing, StatusAndCancelReachTheJobTheyName) {
    const std::string socket = cupsd("c1");
    ASSERT_TRUE(peers_->addQueue("c1", "paused", 'a'));
    ASSERT_EQ(SharingPeers::tool(socket, "cupsdisable", {"paused"}).status, 0);
    CUPSClient cups(IPPEndpoint::unixSocket(socket), "root");
    auto destination = std::make_shared<CUPSDestination>(cups, queueNamed(cups, "paused"));

    RemoteJobStatus first = destination->forward(document("page.pdf", "application/pdf"), {});
    RemoteJobStatus second = destination->forward(document("page.pdf", "application/pdf", "bob"), {});
    ASSERT_NE(first.id, second.id);
    destination->cancel(first.id, "ann");
    EXPECT_EQ(destination->status(first.id)->state, IPPJobState::canceled);
    EXPECT_EQ(destination->status(second.id)->state, IPPJobState::pending);
    EXPECT_EQ(text(jobAttributes(cups, second.id), "job-originating-user-name"), "bob");
    // A job CUPS does not list (it drops old finished ones from its history) has ended there.
    const auto unlisted = destination->status(99999);
    ASSERT_TRUE(unlisted);
    EXPECT_EQ(unlisted->state, IPPJobState::completed);
    EXPECT_EQ(unlisted->message, "CUPS no longer lists this job; it most likely printed.");
}

TEST_F(CUPSSharing, CancelJobUnderDebiansOwnCupsdPolicy) {
    const std::string socket = cupsd("c4", "stock");
    ASSERT_TRUE(peers_->addQueue("c4", "paused", 'a'));
    ASSERT_EQ(SharingPeers::tool(socket, "cupsdisable", {"paused"}).status, 0);
    CUPSClient cups(IPPEndpoint::unixSocket(socket), "root");
    auto destination = std::make_shared<CUPSDestination>(cups, queueNamed(cups, "paused"));

    // The phone's user name is no account here; CUPS records it as the job's owner all the same.
    RemoteJobStatus job = destination->forward(document("page.pdf", "application/pdf", "ann"), {});
    EXPECT_EQ(text(jobAttributes(cups, job.id), "job-originating-user-name"), "ann");
    // The owner may cancel it, as the phone's Cancel-Job does through the printer.
    destination->cancel(job.id, "ann");
    EXPECT_EQ(destination->status(job.id)->state, IPPJobState::canceled);

    // Somebody else may not.
    RemoteJobStatus other = destination->forward(document("page.pdf", "application/pdf", "ann"), {});
    std::string refusal;
    try {
        destination->cancel(other.id, "mallory");
    } catch (const std::exception& error) {
        refusal = error.what();
    }
    EXPECT_FALSE(refusal.empty());
    EXPECT_EQ(destination->status(other.id)->state, IPPJobState::pending) << refusal;
}

TEST_F(CUPSSharing, APausedPrimarySendsJobsToItsBackupAndEqualJobNumbersAreToldApart) {
    // Two schedulers, each numbering its jobs from 1, as two network printers would.
    const std::string primarySocket = cupsd("c5");
    const std::string backupSocket = cupsd("c2");
    ASSERT_TRUE(peers_->addQueue("c5", "inkjet", 'a'));
    ASSERT_TRUE(peers_->addQueue("c2", "hall", 'b'));
    // The backup holds what it gets, so its job stays open to be followed and cancelled.
    ASSERT_EQ(SharingPeers::tool(backupSocket, "lpadmin", {"-p", "hall", "-o", "job-hold-until-default=indefinite"}).status, 0);
    CUPSClient primaryCUPS(IPPEndpoint::unixSocket(primarySocket), "root");
    CUPSClient backupCUPS(IPPEndpoint::unixSocket(backupSocket), "root");
    auto primary = std::make_shared<CUPSDestination>(primaryCUPS, queueNamed(primaryCUPS, "inkjet"));
    auto backup = std::make_shared<CUPSDestination>(backupCUPS, queueNamed(backupCUPS, "hall"));
    FallbackDestination fallback(primary, "Office Inkjet", backup, "Hall Laser");

    RemoteJobStatus onPrimary = fallback.forward(document("page.pdf", "application/pdf"), {});
    // Pausing a queue stops the job it is printing, so the first job must have ended first.
    ASSERT_TRUE(eventually([&] {
        auto status = fallback.status(onPrimary.id);
        return status && status->state == IPPJobState::completed;
    }));
    ASSERT_EQ(SharingPeers::tool(primarySocket, "cupsdisable", {"inkjet"}).status, 0);
    RemoteJobStatus onBackup = fallback.forward(document("page.pdf", "application/pdf"), {});
    ASSERT_TRUE(onBackup.message);
    EXPECT_TRUE(onBackup.message->starts_with("Sent to Hall Laser because Office Inkjet is paused.")) << *onBackup.message;
    EXPECT_NE(onPrimary.id, onBackup.id);
    // Both schedulers gave their job the number 1.
    ASSERT_TRUE(primary->status(1));
    ASSERT_TRUE(backup->status(1));
    EXPECT_EQ(backup->status(1)->state, IPPJobState::pendingHeld);

    auto held = fallback.status(onBackup.id);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->state, IPPJobState::pendingHeld);
    EXPECT_TRUE(held->message->starts_with("Sent to Hall Laser because Office Inkjet is paused.")) << *held->message;

    fallback.cancel(onBackup.id, "ann");
    EXPECT_EQ(backup->status(1)->state, IPPJobState::canceled);
    EXPECT_EQ(primary->status(1)->state, IPPJobState::completed);
    EXPECT_TRUE(peers_->jobs('b').empty());
}

}  // namespace
}  // namespace tarnix
