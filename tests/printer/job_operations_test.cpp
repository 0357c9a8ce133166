// The IPP job operations through respond(), with encoded requests as a client sends them.
#include "printer/virtual_printer.h"

#include <gtest/gtest.h>

#include "common/follow_up_error.h"
#include "virtual_printer_support.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using testing_support::attribute;
using testing_support::integerIn;
using testing_support::ippRequest;
using testing_support::kPDF;
using testing_support::PrinterRig;
using testing_support::statusMessage;
using testing_support::textIn;

// Replies hold their status as a raw number, so an IPPStatus has to be turned into one before the
// two can be compared. VirtualPrinter::kNotAuthorized is compared without it further down.
uint16_t code(IPPStatus status) { return status.rawValue(); }

// Puts the user and job names ahead of the caller's operation attributes, while `job` travels in
// the job group. The second insert at begin() + 1 is valid even for an empty `more`, because the
// first insert has already put one element there.
IPPMessage printJob(std::vector<IPPAttribute> more = {}, std::vector<IPPAttribute> job = {}) {
    more.insert(more.begin(), attribute("requesting-user-name", IPPValue::name("anna")));
    more.insert(more.begin() + 1, attribute("job-name", IPPValue::name("Report")));
    return ippRequest(IPPOperation::printJob, std::move(more), std::move(job));
}

// Names the job by job-id, placed before whatever the caller adds. Attributes passed in `more`
// belong to the operation group; no job group is filled here.
IPPMessage forJob(IPPOperation operation, int32_t id, std::vector<IPPAttribute> more = {}) {
    more.insert(more.begin(), attribute("job-id", IPPValue::integer(id)));
    return ippRequest(operation, std::move(more));
}

// An empty `last` leaves last-document out altogether, which is a different request from sending
// false: the printer refuses the first and keeps the job open on the second. The user is anna for
// each document sent this way.
IPPMessage sendDocument(int32_t id, std::optional<bool> last, std::vector<IPPAttribute> more = {}) {
    more.push_back(attribute("requesting-user-name", IPPValue::name("anna")));
    if (last) more.push_back(attribute("last-document", IPPValue::boolean(*last)));
    return forJob(IPPOperation::sendDocument, id, std::move(more));
}

// Gives an empty string when the reply has no job-state, so a comparison with a keyword fails with
// a readable message instead of crashing. A state that is present must be one fromRaw knows, since
// its result is dereferenced unchecked.
std::string jobState(const IPPMessage& answer) {
    auto state = integerIn(answer, IPPGroupTag::job, "job-state");
    return state ? std::string(IPPJobState::fromRaw(*state)->keyword()) : "";
}

// Collects the ids in the order of the job groups, so a comparison checks the sorting of a listing
// as well as its members. A job group without a job-id is passed over and shows up as a missing
// number.
std::vector<int32_t> listedIDs(const IPPMessage& answer) {
    std::vector<int32_t> ids;
    for (const auto& group : answer.groups) {
        if (group.tag != IPPGroupTag::job) continue;
        if (const auto* id = group["job-id"]) ids.push_back(*id->value()->intValue());
    }
    return ids;
}

// A document is held once: what the destination reads is the request body's own bytes, not a copy of them.
TEST(PrintJob, TheDestinationReadsTheDocumentInsideTheRequestBody) {
    PrinterRig rig;
    // The request is a local here, sent through respond() directly, because the test needs the
    // address of its body afterwards. It must stay alive until the last check, as the received
    // data points into it.
    HTTPRequest request = testing_support::post(printJob(), kPDF);
    IPPMessage reply = testing_support::decodeAnswer(rig.printer->respond(request, "192.168.1.30"));
    EXPECT_EQ(reply.code, code(IPPStatus::successfulOK));
    auto received = rig.destination->received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].data, kPDF);
    // The document is the tail of the body, behind the encoded IPP message. With a body of 300
    // bytes and a document of 100 it would start at offset 200. Equal pointers prove there was no
    // copy, which equal contents could not.
    EXPECT_EQ(received[0].data.data(), request.body.data() + (request.body.size() - kPDF.size()));
}

TEST(PrintJob, DeliveredOnTheRequestThreadWhenThereIsNoSpool) {
    PrinterRig rig;
    IPPMessage reply = rig.send(printJob({}, {attribute("copies", IPPValue::integer(2))}), kPDF);
    EXPECT_EQ(reply.code, code(IPPStatus::successfulOK));
    // One group for the operation attributes and one for the job. IPP has each response open with
    // attributes-charset and attributes-natural-language, so two attributes in the first group
    // leave no room for a status-message on success.
    ASSERT_EQ(reply.groups.size(), 2u);
    EXPECT_EQ(reply.groups[0].attributes.size(), 2u);
    EXPECT_EQ(testing_support::names(reply.groups[1].attributes),
              (std::vector<std::string>{"job-id", "job-uri", "job-state", "job-state-message", "job-state-reasons"}));
    // The first reply already says completed, and the destination is read below without any wait:
    // delivery ended before respond() returned.
    EXPECT_EQ(jobState(reply), "completed");
    EXPECT_EQ(textIn(reply, IPPGroupTag::job, "job-state-message"), "Saved.");
    EXPECT_EQ(textIn(reply, IPPGroupTag::job, "job-state-reasons"), "job-completed-successfully");
    EXPECT_EQ(textIn(reply, IPPGroupTag::job, "job-uri"), "ipp://printer.local:8631/ipp/print/1");

    auto received = rig.destination->received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].jobID, 1);
    EXPECT_EQ(received[0].jobName, "Report");
    EXPECT_EQ(received[0].userName, "anna");
    EXPECT_EQ(received[0].format, "application/pdf");
    // The request named no document-format, so the declared format stays empty although the
    // delivered format is application/pdf. The two fields are separate, and code that needs the
    // client's own claim must read declaredFormat.
    EXPECT_EQ(received[0].declaredFormat, std::nullopt);
    EXPECT_EQ(received[0].data, kPDF);
    EXPECT_EQ(received[0].documentNumber, 1);
    EXPECT_EQ(received[0].printerName, "Tarnix Save to Folder");
    EXPECT_EQ(received[0].clientAddress, "192.168.1.30");

    auto documents = rig.log.entries("document");
    ASSERT_EQ(documents.size(), 1u);
    EXPECT_EQ(documents[0].operation, "deliver");
    EXPECT_EQ(documents[0].status, "saved");
    EXPECT_EQ(documents[0].savedTo, "/tmp/saved/job-1-1.pdf");
    EXPECT_EQ(documents[0].bytes, static_cast<int64_t>(kPDF.size()));
    // Read before the next send, while the print request is the only one this printer has handled.
    auto requests = rig.log.entries("request");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].jobID, 1);
    EXPECT_EQ(requests[0].jobName, "Report");
    EXPECT_EQ(requests[0].userName, "anna");

    // A finished job stays in the table and can still be asked about. The copies value of 2 comes
    // back from the job group of the original request, so template attributes outlive the
    // delivery.
    IPPMessage attributes = rig.send(forJob(IPPOperation::getJobAttributes, 1));
    EXPECT_EQ(integerIn(attributes, IPPGroupTag::job, "number-of-documents"), 1);
    EXPECT_EQ(textIn(attributes, IPPGroupTag::job, "document-format"), "application/pdf");
    EXPECT_EQ(integerIn(attributes, IPPGroupTag::job, "copies"), 2);
}

TEST(PrintJob, RefusalsMakeNoJobAndTakeNoNumber) {
    // An empty `unsupported` demands that the reply has no unsupported group at all, not merely an
    // empty one. An empty `message` stands for a reply without a status message.
    struct Case {
        std::vector<IPPAttribute> attributes;
        Bytes document;
        IPPStatus status;
        std::string message;
        std::optional<IPPAttribute> unsupported;
    };
    // Three refusals and one accepted request. The last entry declares application/octet-stream
    // and compression none, which shows that naming these attributes is no ground for refusal;
    // their values decide. The entry with no bytes is refused although its attributes are fine.
    const std::vector<Case> cases{
        {{attribute("document-format", IPPValue::mimeMediaType("image/gif"))}, kPDF,
         IPPStatus::clientErrorDocumentFormatNotSupported, "Document format image/gif is not supported.",
         attribute("document-format", IPPValue::mimeMediaType("image/gif"))},
        {{attribute("compression", IPPValue::keyword("gzip"))}, kPDF, IPPStatus::clientErrorCompressionNotSupported,
         "Compression gzip is not supported.", attribute("compression", IPPValue::keyword("gzip"))},
        {{}, {}, IPPStatus::clientErrorBadRequest, "No document data.", std::nullopt},
        {{attribute("document-format", IPPValue::mimeMediaType("application/octet-stream")),
          attribute("compression", IPPValue::keyword("none"))},
         kPDF, IPPStatus::successfulOK, "", std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case needs its own printer, because the check on the next job's number relies on
        // numbering that starts at 1.
        PrinterRig rig;
        IPPMessage reply = rig.send(printJob(c.attributes), c.document);
        EXPECT_EQ(reply.code, code(c.status)) << c.message;
        EXPECT_EQ(statusMessage(reply), c.message);
        const IPPAttributeGroup* unsupported = reply.group(IPPGroupTag::unsupported);
        if (c.unsupported) {
            ASSERT_NE(unsupported, nullptr);
            // The refused attribute comes back with the value the client sent and with nothing
            // beside it, so the client can tell which of its attributes was the cause.
            EXPECT_EQ(unsupported->attributes, std::vector<IPPAttribute>{*c.unsupported});
        } else {
            EXPECT_EQ(unsupported, nullptr);
        }
        // The next job still gets number 1 after a refusal, 2 after a job was made.
        IPPMessage next = rig.send(ippRequest(IPPOperation::createJob));
        EXPECT_EQ(integerIn(next, IPPGroupTag::job, "job-id"), c.status == IPPStatus::successfulOK ? 2 : 1);
    }

    // Validate-Job runs the format check of a print request but accepts an empty body, which
    // Print-Job refuses with "No document data.". Its reply has the operation group alone, since
    // there is no job to describe, and the job count stays at zero after both calls.
    PrinterRig validate;
    IPPMessage ok = validate.send(ippRequest(IPPOperation::validateJob));
    EXPECT_EQ(ok.code, code(IPPStatus::successfulOK));
    EXPECT_EQ(ok.groups.size(), 1u);
    IPPMessage gif = validate.send(
        ippRequest(IPPOperation::validateJob, {attribute("document-format", IPPValue::mimeMediaType("image/gif"))}));
    EXPECT_EQ(gif.code, code(IPPStatus::clientErrorDocumentFormatNotSupported));
    EXPECT_EQ(validate.printer->jobCount(), 0u);
}

TEST(PrintJob, AFailedDeliveryIsAnsweredWithTheJobsMessage) {
    // Failures are kept as exception_ptr because the two have unrelated types. FollowUpError means
    // the document was saved and a later step failed, so its message opens with "Saved, but". The
    // filesystem error's message shows the reason alone and leaves out the path /nowhere/x.pdf.
    struct Case {
        std::exception_ptr failure;
        std::string message;
    };
    const std::vector<Case> cases{
        {std::make_exception_ptr(FollowUpError::couldNot("open the app", "it is not installed")),
         "Saved, but could not open the app: it is not installed"},
        {std::make_exception_ptr(std::filesystem::filesystem_error(
             "open", "/nowhere/x.pdf", std::make_error_code(std::errc::permission_denied))),
         "Could not save: Permission denied"},
    };
    for (const auto& c : cases) {
        PrinterRig rig;
        // Must be set before the send: without a spool the delivery takes place inside it.
        rig.destination->failure = c.failure;
        IPPMessage reply = rig.send(printJob(), kPDF);
        EXPECT_EQ(reply.code, code(IPPStatus::serverErrorInternalError));
        EXPECT_EQ(statusMessage(reply), c.message);
        // The error reply still carries a job group. Unlike a refused request, a failed delivery
        // leaves a job behind, and the next request finds it under number 1 with the same message.
        EXPECT_EQ(jobState(reply), "aborted");
        IPPMessage later = rig.send(forJob(IPPOperation::getJobAttributes, 1));
        EXPECT_EQ(later.code, code(IPPStatus::successfulOK));
        EXPECT_EQ(textIn(later, IPPGroupTag::job, "job-state-message"), c.message);
        EXPECT_EQ(textIn(later, IPPGroupTag::job, "job-state-reasons"), "aborted-by-system");
        auto errors = rig.log.entries("error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].operation, "deliver");
        EXPECT_EQ(errors[0].status, "failed");
    }
}

// The steps share one printer and one clock, and each builds on the job state left by the step
// before, so their order matters.
TEST(MultiDocumentJobs, CreateSendAndClose) {
    PrinterRig rig;
    // The PDF sent along with Create-Job is not taken as a document. The job stays pending with
    // its waiting message, and the destination has received nothing.
    IPPMessage created = rig.send(ippRequest(
        IPPOperation::createJob, {attribute("requesting-user-name", IPPValue::name("anna"))}), kPDF);
    ASSERT_EQ(created.code, code(IPPStatus::successfulOK));
    EXPECT_EQ(jobState(created), "pending");
    EXPECT_EQ(textIn(created, IPPGroupTag::job, "job-state-message"), "Waiting for document.");
    EXPECT_TRUE(rig.destination->received().empty());

    // The clock moves 30 s here and 45 s after the first document, so the later requests come 75 s
    // after creation but 45 s after that document. Jobs expire after more than 60 s without
    // activity, so this one is still open just because the accepted document renewed its time.
    rig.clock.advance(30s);
    IPPMessage first = rig.send(sendDocument(1, false), kPDF);
    EXPECT_EQ(first.code, code(IPPStatus::successfulOK));
    EXPECT_EQ(jobState(first), "processing");
    // Without last-document: refused, and the activity time is not refreshed.
    rig.clock.advance(45s);
    IPPMessage missing = rig.send(sendDocument(1, std::nullopt), kPDF);
    EXPECT_EQ(missing.code, code(IPPStatus::clientErrorBadRequest));
    EXPECT_EQ(statusMessage(missing), "Missing last-document.");
    // A refused Send-Document describes no job, so the reply has the operation group alone.
    EXPECT_EQ(missing.groups.size(), 1u);
    IPPMessage gif = rig.send(sendDocument(1, false, {attribute("document-format", IPPValue::mimeMediaType("image/gif"))}),
                              kPDF);
    EXPECT_EQ(gif.code, code(IPPStatus::clientErrorDocumentFormatNotSupported));
    EXPECT_EQ(statusMessage(gif), "Document format image/gif is not supported.");
    // The same refusal as a job request's, with the attribute that was refused.
    ASSERT_NE(gif.group(IPPGroupTag::unsupported), nullptr);
    EXPECT_EQ(gif.group(IPPGroupTag::unsupported)->attributes,
              std::vector<IPPAttribute>{attribute("document-format", IPPValue::mimeMediaType("image/gif"))});
    IPPMessage gzip = rig.send(sendDocument(1, false, {attribute("compression", IPPValue::keyword("gzip"))}), kPDF);
    EXPECT_EQ(gzip.code, code(IPPStatus::clientErrorCompressionNotSupported));
    ASSERT_NE(gzip.group(IPPGroupTag::unsupported), nullptr);
    EXPECT_EQ(gzip.group(IPPGroupTag::unsupported)->attributes,
              std::vector<IPPAttribute>{attribute("compression", IPPValue::keyword("gzip"))});

    // A last document without data is accepted and closes the job. It adds no document: the
    // destination still has one, and neither the empty one nor the three refused ones above were
    // delivered.
    IPPMessage last = rig.send(sendDocument(1, true));
    EXPECT_EQ(last.code, code(IPPStatus::successfulOK));
    EXPECT_EQ(jobState(last), "completed");
    auto received = rig.destination->received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].documentNumber, 1);

    // A completed job takes no further document, even from its creator. The answer differs from
    // the one for number 9, which no job has: "not possible" against "not found".
    IPPMessage again = rig.send(sendDocument(1, true), kPDF);
    EXPECT_EQ(statusMessage(again), "Job is already completed.");
    EXPECT_EQ(again.code, code(IPPStatus::clientErrorNotPossible));
    IPPMessage unknown = rig.send(sendDocument(9, true), kPDF);
    EXPECT_EQ(unknown.code, code(IPPStatus::clientErrorNotFound));
    EXPECT_EQ(statusMessage(unknown), "Job not found.");

    // Closing a job that is already completed succeeds and changes nothing, so a client may repeat
    // Close-Job. Send-Document and Cancel-Job are refused in that state.
    IPPMessage closed = rig.send(forJob(IPPOperation::closeJob, 1,
                                        {attribute("requesting-user-name", IPPValue::name("anna"))}));
    EXPECT_EQ(closed.code, code(IPPStatus::successfulOK));
    EXPECT_EQ(jobState(closed), "completed");

    // Two documents, then Close-Job: both are numbered and the job completes on close.
    rig.send(ippRequest(IPPOperation::createJob, {attribute("requesting-user-name", IPPValue::name("anna"))}));
    // The new job is number 2, as the refused documents above took no job numbers.
    rig.send(sendDocument(2, false), kPDF);
    rig.send(sendDocument(2, false, {attribute("document-format", IPPValue::mimeMediaType("image/jpeg"))}),
             bytesOf("not a jpeg"));
    received = rig.destination->received();
    ASSERT_EQ(received.size(), 3u);
    // Index 2 is the third delivery overall, after one for job 1 and one for this job, yet its
    // document number is 2: documents are counted within their job. The declared image/jpeg is
    // kept as the format although the bytes are plain text.
    EXPECT_EQ(received[2].documentNumber, 2);
    EXPECT_EQ(received[2].format, "image/jpeg");
    EXPECT_EQ(received[2].declaredFormat, "image/jpeg");
    IPPMessage closedTwo = rig.send(forJob(IPPOperation::closeJob, 2,
                                           {attribute("requesting-user-name", IPPValue::name("anna"))}));
    EXPECT_EQ(jobState(closedTwo), "completed");
    IPPMessage attributes = rig.send(forJob(IPPOperation::getJobAttributes, 2));
    EXPECT_EQ(integerIn(attributes, IPPGroupTag::job, "number-of-documents"), 2);
}

TEST(MultiDocumentJobs, OnlyTheClientThatMadeAJobOrThisComputerMayChangeIt) {
    struct Case {
        std::string creator;
        std::string address;
        std::optional<std::string> user;
        bool allowed;
    };
    // The job is made as "anna" from `creator`; requesting-user-name proves nothing either way.
    const std::vector<Case> cases{
        {"192.168.1.30", "192.168.1.30", std::nullopt, true},
        {"192.168.1.30", "192.168.1.30", "bob", true},
        {"192.168.1.30", "::ffff:192.168.1.30", std::nullopt, true},
        {"::ffff:192.168.1.30", "192.168.1.30", std::nullopt, true},
        {"192.168.1.30", "192.168.1.31", "anna", false},
        {"192.168.1.30", "10.127.0.1", "bob", false},
        {"192.168.1.30", "", std::nullopt, false},
        {"192.168.1.30", "not an address", std::nullopt, false},
        {"192.168.1.30", "127.0.0.1", std::nullopt, true},
        {"192.168.1.30", "::1", "bob", true},
        {"192.168.1.30", "::ffff:127.0.0.1", "bob", true},
        {"192.168.1.30", "::ffff:c0a8:11e", std::nullopt, true},
        // Every phone of a home network shares its /64, and every link-local address lies in fe80::/64: only
        // the whole address tells two phones apart.
        {"2001:db8:1:2::10", "2001:db8:1:2::10", std::nullopt, true},
        {"2001:db8:1:2::10", "[2001:DB8:1:2:0:0:0:10]", std::nullopt, true},
        {"2001:db8:1:2::10", "2001:db8:1:2:a:b:c:d", std::nullopt, false},
        {"2001:db8:1:2::10", "[2001:db8:1:2::11]", "anna", false},
        {"fd77::a", "fd77::b", std::nullopt, false},
        {"2001:db8:1:2::10", "2001:db8:1:3::10", "anna", false},
        // The zone names this computer's interface, not the client.
        {"fe80::1%eth0", "fe80::1%eth1", std::nullopt, true},
        {"fe80::1%eth0", "fe80::1", std::nullopt, true},
        {"fe80::1%eth0", "fe80::2%eth0", std::nullopt, false},
        {"2001:db8:1:2::10", "192.168.1.30", std::nullopt, false},
    };
    for (const auto& c : cases) {
        // A new printer for each operation as well as each case, because an allowed operation ends
        // job 1 and the next one would then be answered for a finished job.
        for (IPPOperation operation : {IPPOperation::cancelJob, IPPOperation::closeJob, IPPOperation::sendDocument}) {
            PrinterRig rig;
            rig.sendFrom(c.creator,
                         ippRequest(IPPOperation::createJob, {attribute("requesting-user-name", IPPValue::name("anna"))}));
            std::vector<IPPAttribute> more;
            if (c.user) more.push_back(attribute("requesting-user-name", IPPValue::name(*c.user)));
            // Without last-document the request would be refused for that reason, and an allowed
            // case would fail. True with no data closes the job, so success is expected from all
            // three operations.
            if (operation == IPPOperation::sendDocument) more.push_back(attribute("last-document", IPPValue::boolean(true)));
            IPPMessage reply = rig.sendFrom(c.address, forJob(operation, 1, more));
            std::string what = std::string(operation.name()) + " of a job from " + c.creator + " by " + c.address +
                               " as " + c.user.value_or("-");
            if (c.allowed) {
                EXPECT_EQ(reply.code, code(IPPStatus::successfulOK)) << what;
            } else {
                EXPECT_EQ(reply.code, VirtualPrinter::kNotAuthorized) << what;
                EXPECT_EQ(statusMessage(reply), "Not authorized: job 1 belongs to another user.") << what;
                EXPECT_EQ(reply.groups.size(), 1u);
                // The creation was logged before, so the refusal is the latest entry. It has to be
                // read before the state request below is sent.
                EXPECT_EQ(rig.log.entries("request").back().status, "client-error-not-authorized");
                IPPMessage state = rig.send(forJob(IPPOperation::getJobAttributes, 1));
                EXPECT_EQ(jobState(state), "pending") << what;
            }
        }
    }
}

TEST(MultiDocumentJobs, TheUserWhoGaveThePrintingPasswordMayChangeTheirJobFromAnywhere) {
    // Sets authenticatedUser on the request by hand, in place of a password check, and lets the
    // caller choose the address. The rig's own send functions take no such user, so this goes to
    // respond() directly.
    auto from = [](PrinterRig& rig, const std::string& address, const std::optional<std::string>& user,
                   const IPPMessage& message) {
        HTTPRequest request = testing_support::post(message);
        request.authenticatedUser = user;
        return testing_support::decodeAnswer(rig.printer->respond(request, address));
    };
    struct Case {
        std::optional<std::string> creator;
        std::optional<std::string> user;
        bool allowed;
    };
    // Access from another address needs an authenticated user on both sides, and the same one. The
    // last case is refused although the job was made with requesting-user-name anna: that name is
    // a claim, and a job made without a password has no authenticated owner to match.
    const std::vector<Case> cases{
        {"anna", "anna", true}, {"anna", "bob", false}, {"anna", std::nullopt, false}, {std::nullopt, "anna", false}};
    for (const auto& c : cases) {
        PrinterRig rig;
        from(rig, "192.168.1.30", c.creator,
             ippRequest(IPPOperation::createJob, {attribute("requesting-user-name", IPPValue::name("anna"))}));
        // The phone moved to another network meanwhile.
        IPPMessage reply = from(rig, "172.20.10.2", c.user, forJob(IPPOperation::cancelJob, 1));
        EXPECT_EQ(reply.code, c.allowed ? code(IPPStatus::successfulOK) : VirtualPrinter::kNotAuthorized)
            << c.creator.value_or("-") << " / " << c.user.value_or("-");
    }
}

TEST(CancelJob, CancelsOnceAndSaysByWhom) {
    PrinterRig rig;
    rig.send(ippRequest(IPPOperation::createJob, {attribute("requesting-user-name", IPPValue::name("anna"))}));
    rig.send(ippRequest(IPPOperation::createJob, {attribute("requesting-user-name", IPPValue::name("anna"))}));

    // The request comes from this computer and names no user, so the job's message falls back to
    // "client". The reply has no job group, which is why the state is fetched with a request of
    // its own.
    IPPMessage local = rig.sendFrom("127.0.0.1", forJob(IPPOperation::cancelJob, 1));
    EXPECT_EQ(local.code, code(IPPStatus::successfulOK));
    EXPECT_EQ(local.groups.size(), 1u);
    IPPMessage state = rig.send(forJob(IPPOperation::getJobAttributes, 1));
    EXPECT_EQ(jobState(state), "canceled");
    EXPECT_EQ(textIn(state, IPPGroupTag::job, "job-state-message"), "Canceled by client.");
    EXPECT_EQ(textIn(state, IPPGroupTag::job, "job-state-reasons"), "job-canceled-by-user");

    // A second cancel is refused and does not count as a success, unlike a repeated Close-Job.
    IPPMessage second = rig.sendFrom("127.0.0.1", forJob(IPPOperation::cancelJob, 1));
    EXPECT_EQ(second.code, code(IPPStatus::clientErrorNotPossible));
    EXPECT_EQ(statusMessage(second), "Job is already canceled.");

    // The name in the message is taken from requesting-user-name. It serves as a label here; the
    // right to cancel comes from the address that made the job.
    rig.send(forJob(IPPOperation::cancelJob, 2, {attribute("requesting-user-name", IPPValue::name("anna"))}));
    EXPECT_EQ(textIn(rig.send(forJob(IPPOperation::getJobAttributes, 2)), IPPGroupTag::job, "job-state-message"),
              "Canceled by anna.");
    EXPECT_EQ(rig.send(forJob(IPPOperation::cancelJob, 3)).code, code(IPPStatus::clientErrorNotFound));
}

TEST(GetJobs, WhichJobsMyJobsLimitAndRequestedAttributes) {
    PrinterRig rig;
    // 1 completed (anna), 2 pending (bob), 3 held (anna), 4 pending (anna)
    rig.send(printJob(), kPDF);
    rig.send(ippRequest(IPPOperation::createJob, {attribute("requesting-user-name", IPPValue::name("bob"))}));
    rig.send(ippRequest(IPPOperation::createJob, {attribute("requesting-user-name", IPPValue::name("anna"))}));
    rig.send(ippRequest(IPPOperation::createJob, {attribute("requesting-user-name", IPPValue::name("anna"))}));
    // findJob takes a whole request, so one is built just to carry the id. The state is set
    // directly because this printer does not hold jobs by itself.
    rig.printer->findJob(forJob(IPPOperation::getJobAttributes, 3))->state = IPPJobState::pendingHeld;

    struct Case {
        std::vector<IPPAttribute> attributes;
        std::vector<int32_t> ids;
    };
    auto which = [](const char* value) { return attribute("which-jobs", IPPValue::keyword(value)); };
    auto limit = [](int32_t value) { return attribute("limit", IPPValue::integer(value)); };
    auto myJobs = attribute("my-jobs", IPPValue::boolean(true));
    auto anna = attribute("requesting-user-name", IPPValue::name("anna"));
    // Jobs are listed newest first. Without which-jobs the unfinished ones come, but held job 3
    // counts as completed. A limit of 0 or -1 gives an empty list, not an unlimited one. my-jobs
    // filters only together with a user name, compared with case, and a user name without my-jobs
    // filters nothing.
    const std::vector<Case> cases{
        {{}, {4, 2}},
        {{which("completed")}, {3, 1}},
        {{which("all")}, {4, 3, 2, 1}},
        {{which("all"), limit(2)}, {4, 3}},
        {{which("all"), limit(0)}, {}},
        {{which("all"), limit(-1)}, {}},
        {{which("all"), limit(9)}, {4, 3, 2, 1}},
        {{which("all"), myJobs}, {4, 3, 2, 1}},
        {{which("all"), myJobs, anna}, {4, 3, 1}},
        {{which("all"), myJobs, attribute("requesting-user-name", IPPValue::name("Anna"))}, {}},
        {{which("all"), anna}, {4, 3, 2, 1}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        IPPMessage reply = rig.send(ippRequest(IPPOperation::getJobs, cases[i].attributes));
        EXPECT_EQ(reply.code, code(IPPStatus::successfulOK));
        EXPECT_EQ(listedIDs(reply), cases[i].ids) << "case " << i;
    }

    // An unknown which-jobs value is refused and sent back. Falling back to the default list would
    // let the client take the wrong jobs for the ones it asked for.
    IPPMessage pending = rig.send(ippRequest(IPPOperation::getJobs, {which("pending")}));
    EXPECT_EQ(pending.code, code(IPPStatus::clientErrorAttributesOrValuesNotSupported));
    EXPECT_EQ(statusMessage(pending), "which-jobs pending is not supported.");
    ASSERT_NE(pending.group(IPPGroupTag::unsupported), nullptr);
    EXPECT_EQ(pending.group(IPPGroupTag::unsupported)->attributes,
              std::vector<IPPAttribute>{attribute("which-jobs", IPPValue::keyword("pending"))});

    // Without requested-attributes each job is cut down to its id and URI. Index 1 is the first
    // job group, behind the operation group.
    IPPMessage plain = rig.send(ippRequest(IPPOperation::getJobs));
    EXPECT_EQ(testing_support::names(plain.groups[1].attributes), (std::vector<std::string>{"job-id", "job-uri"}));
    auto requested = [](std::vector<IPPValue> values) {
        return IPPAttribute("requested-attributes", std::move(values));
    };
    // Asked for state and then id, the printer answers id and then state: it filters its own fixed
    // order and does not follow the request's.
    IPPMessage picked = rig.send(ippRequest(
        IPPOperation::getJobs, {requested({IPPValue::keyword("job-state"), IPPValue::keyword("job-id")})}));
    EXPECT_EQ(testing_support::names(picked.groups[1].attributes), (std::vector<std::string>{"job-id", "job-state"}));
    IPPMessage everything =
        rig.send(ippRequest(IPPOperation::getJobs, {requested({IPPValue::keyword("job-template")})}));
    // Asking for the job-template group gives the full set here. These 18 are the job attributes
    // without document-format and copies, which this job was made without. The count has to change
    // when an attribute is added to each job.
    EXPECT_EQ(everything.groups[1].attributes.size(), 18u);
    IPPMessage one = rig.send(forJob(IPPOperation::getJobAttributes, 3));
    EXPECT_EQ(jobState(one), "completed");
    EXPECT_EQ(textIn(one, IPPGroupTag::job, "job-state-message"), "Held on this computer until it's released in Tarnix.");
    EXPECT_EQ(one.groups[1].attributes.size(), 18u);
    // requested-attributes narrows Get-Job-Attributes as well; without it, the request above gives
    // the full set and not the short default of Get-Jobs.
    IPPMessage some = rig.send(forJob(IPPOperation::getJobAttributes, 3, {requested({IPPValue::keyword("job-name")})}));
    EXPECT_EQ(testing_support::names(some.groups[1].attributes), std::vector<std::string>{"job-name"});
}

TEST(Draining, RefusesNewJobsOnlyAndBeforeAnyOtherCheck) {
    PrinterRig rig;
    // Made before draining starts, so that there is an open job whose documents must still get
    // through.
    rig.send(ippRequest(IPPOperation::createJob, {attribute("requesting-user-name", IPPValue::name("anna"))}));
    rig.printer->setDraining(true);
    for (IPPOperation operation : {IPPOperation::printJob, IPPOperation::createJob}) {
        // image/gif would be refused as an unsupported format at any other time. The busy answer
        // without an unsupported group therefore shows that draining is checked first.
        IPPMessage reply = rig.send(ippRequest(
            operation, {attribute("document-format", IPPValue::mimeMediaType("image/gif"))}), kPDF);
        EXPECT_EQ(reply.code, code(IPPStatus::serverErrorBusy));
        EXPECT_EQ(statusMessage(reply), "Tarnix is restarting. Try again in a moment.");
        EXPECT_EQ(reply.groups.size(), 1u);
    }
    // A client in the middle of a job can finish it, and queries are answered too. The count of 1
    // confirms that neither refused request left a job behind.
    EXPECT_EQ(rig.send(sendDocument(1, true), kPDF).code, code(IPPStatus::successfulOK));
    EXPECT_EQ(rig.send(ippRequest(IPPOperation::getJobs)).code, code(IPPStatus::successfulOK));
    EXPECT_EQ(rig.printer->jobCount(), 1u);
}

}  // namespace
}  // namespace tarnix
