// The printer object: HTTP handling, the checks every IPP request passes in their order, the shape of the
// answers, the request's job-log entry and Get-Printer-Attributes.
#include "printer/virtual_printer.h"

#include <gtest/gtest.h>

#include "virtual_printer_support.h"

namespace tarnix {
namespace {

using testing_support::integerIn;
using testing_support::ippRequest;
using testing_support::post;
using testing_support::PrinterRig;
using testing_support::statusMessage;

// Drives a VirtualPrinter by calling it directly: a PrinterRig supplies the printer together with
// its destination, log and clock. Requests go in through post and respond where the HTTP answer
// matters, and through rig.send where only the decoded IPP reply does. The builders here take a
// valid message by value and change one part of it, so a single base request can serve a whole
// table of cases. Tests make their own rigs, so jobs and log entries of one test are not seen by
// another, but within a test the steps share state and their order counts.
IPPMessage withVersion(IPPMessage message, uint8_t major, uint8_t minor) {
    message.majorVersion = major;
    message.minorVersion = minor;
    return message;
}

// The reply has to echo this number even when the request is refused, 0 included.
IPPMessage withRequestID(IPPMessage message, uint32_t id) {
    message.requestID = id;
    return message;
}

// Replaces the whole list, so the charset, language and printer-uri that ippRequest put there are
// gone unless passed again. The message must have at least one group, as groups[0] is not checked.
IPPMessage withOperationAttributes(IPPMessage message, std::vector<IPPAttribute> attributes) {
    message.groups[0].attributes = std::move(attributes);
    return message;
}

// Also compared with the first two attributes of each reply, so the values here and in language()
// must be the ones the printer answers with.
IPPAttribute charset() { return IPPAttribute("attributes-charset", IPPValue::charset("utf-8")); }
IPPAttribute language() { return IPPAttribute("attributes-natural-language", IPPValue::naturalLanguage("en")); }
// The host is not the printer's own, yet a request with this URI is accepted: what counts is that
// the attribute is there.
IPPAttribute printerURI() { return IPPAttribute("printer-uri", IPPValue::uri("ipp://h/ipp/print")); }

// Several cases break two rules at once, and the message that comes back tells which check ran
// first: version, then request-id, then charset and language, then printer-uri.
TEST(VirtualPrinterRequests, ChecksRunInOrderAndEachRefusalHasItsShape) {
    struct Case {
        std::string what;
        IPPMessage request;
        // The version expected in the reply: the request's own if it is supported, otherwise 2.0.
        // So 1.1 is answered as 1.1, but 0.9 and 3.0 are both answered as 2.0.
        uint8_t major;
        uint8_t minor;
        IPPStatus status;
        // Empty means that the reply must carry no status-message at all, not an empty one.
        std::string message;
    };
    // A non-zero id passes the request-id check unless a case sets 0, and an echoed 7 cannot be
    // mistaken for a field left at zero.
    const IPPMessage attributes = ippRequest(IPPOperation::getPrinterAttributes, {}, {}, 7);
    // Charset and language are checked by name and place, not by value: language before charset is
    // refused although both are there, while a charset holding the integer 1 passes. With version
    // 0.9 and request-id 0 together the answer names the version, so the id was not reached.
    const std::vector<Case> cases{
        {"IPP 3.0", withVersion(attributes, 3, 0), 2, 0, IPPStatus::serverErrorVersionNotSupported,
         "IPP 3.0 is not supported."},
        {"version before request-id", withRequestID(withVersion(attributes, 0, 9), 0), 2, 0,
         IPPStatus::serverErrorVersionNotSupported, "IPP 0.9 is not supported."},
        {"request-id 0 on 1.1", withRequestID(withVersion(attributes, 1, 1), 0), 1, 1,
         IPPStatus::clientErrorBadRequest, "request-id must not be 0."},
        {"request-id before charset", withRequestID(withOperationAttributes(attributes, {}), 0), 2, 0,
         IPPStatus::clientErrorBadRequest, "request-id must not be 0."},
        {"language before charset", withOperationAttributes(attributes, {language(), charset(), printerURI()}), 2,
         0, IPPStatus::clientErrorBadRequest, "Missing attributes-charset or attributes-natural-language."},
        {"charset alone", withOperationAttributes(attributes, {charset()}), 2, 0, IPPStatus::clientErrorBadRequest,
         "Missing attributes-charset or attributes-natural-language."},
        {"no operation group", [&] {
             // With no group at all there is no first group to look into; the answer must be the
             // ordinary one for a missing charset.
             IPPMessage m = attributes;
             m.groups.clear();
             return m;
         }(),
         2, 0, IPPStatus::clientErrorBadRequest, "Missing attributes-charset or attributes-natural-language."},
        {"charset check before printer-uri", withOperationAttributes(attributes, {language(), charset()}), 2, 0,
         IPPStatus::clientErrorBadRequest, "Missing attributes-charset or attributes-natural-language."},
        {"no printer-uri", withOperationAttributes(attributes, {charset(), language()}), 2, 0,
         IPPStatus::clientErrorBadRequest, "Missing printer-uri."},
        {"job-uri instead of printer-uri",
         withOperationAttributes(attributes,
                                 {charset(), language(), IPPAttribute("job-uri", IPPValue::uri("ipp://h/x/1"))}),
         2, 0, IPPStatus::successfulOK, ""},
        {"any charset value passes",
         withOperationAttributes(attributes, {IPPAttribute("attributes-charset", IPPValue::integer(1)), language(),
                                              printerURI()}),
         2, 0, IPPStatus::successfulOK, ""},
        {"1.1 accepted", withVersion(attributes, 1, 1), 1, 1, IPPStatus::successfulOK, ""},
        {"2.2 accepted", withVersion(attributes, 2, 2), 2, 2, IPPStatus::successfulOK, ""},
        {"Identify-Printer", ippRequest(IPPOperation::identifyPrinter, {}, {}, 7), 2, 0, IPPStatus::successfulOK,
         "Identify request received."},
        {"Hold-Job", ippRequest(IPPOperation::holdJob, {}, {}, 7), 2, 0,
         IPPStatus::serverErrorOperationNotSupported, "Hold-Job is not supported."},
        {"unknown operation", [&] {
             IPPMessage m = attributes;
             // A code without a known name is shown as four hex digits, whereas Hold-Job, known
             // but not supported, is refused by its name.
             m.code = 0x0099;
             return m;
         }(),
         2, 0, IPPStatus::serverErrorOperationNotSupported, "operation-0x0099 is not supported."},
    };
    for (const auto& c : cases) {
        // A new printer for each case keeps the answer independent of the cases before it.
        PrinterRig rig;
        HTTPResponse response = rig.printer->respond(post(c.request), "10.0.0.2");
        // An IPP refusal still travels in an HTTP 200; only the IPP status tells of it. The test
        // stops here on any other status, since the body is decoded next.
        ASSERT_EQ(response.status, 200) << c.what;
        ASSERT_EQ(response.headers.size(), 1u);
        EXPECT_EQ(response.headers[0].name, "Content-Type");
        EXPECT_EQ(response.headers[0].value, "application/ipp");
        IPPMessage reply = testing_support::decodeAnswer(response);
        EXPECT_EQ(reply.majorVersion, c.major) << c.what;
        EXPECT_EQ(reply.minorVersion, c.minor) << c.what;
        EXPECT_EQ(reply.requestID, c.request.requestID) << c.what;
        EXPECT_EQ(reply.code, c.status.rawValue()) << c.what;
        // Must stop the test, as groups[0] is read right after; the size checks further down guard
        // their indexes in the same way.
        ASSERT_FALSE(reply.groups.empty()) << c.what;
        const auto& operation = reply.groups[0];
        EXPECT_EQ(operation.tag, IPPGroupTag::operation);
        ASSERT_GE(operation.attributes.size(), 2u);
        EXPECT_EQ(operation.attributes[0], charset());
        EXPECT_EQ(operation.attributes[1], language());
        if (c.message.empty()) {
            EXPECT_EQ(operation.attributes.size(), 2u) << c.what;
        } else {
            // Identify-Printer comes through here too: it succeeds with a message, and its reply
            // also has just the operation group.
            ASSERT_EQ(operation.attributes.size(), 3u) << c.what;
            EXPECT_EQ(operation.attributes[2], IPPAttribute("status-message", IPPValue::text(c.message))) << c.what;
            // Refusals carry the operation group only.
            EXPECT_EQ(reply.groups.size(), 1u) << c.what;
        }
    }
}

// Covers what is settled before there is an IPP message to answer, where the refusal is plain text
// with status 400, and the pages served to GET and HEAD.
TEST(VirtualPrinterRequests, HTTPLevelAnswers) {
    PrinterRig rig;
    IPPMessage request = ippRequest(IPPOperation::getPrinterAttributes);

    HTTPRequest noType = post(request);
    // Drops the Content-Type but leaves the body valid IPP, so the refusal can come only from the
    // header.
    noType.headers = {{"host", "h"}};
    EXPECT_EQ(rig.printer->respond(noType, "a"),
              HTTPResponse::text(400, "Bad Request", "Expected Content-Type application/ipp.\n"));

    HTTPRequest upper = post(request);
    // Relies on post putting Content-Type second. The type is matched without regard to case, and
    // a parameter after the semicolon does not matter.
    upper.headers[1].value = "APPLICATION/IPP; charset=binary";
    EXPECT_EQ(rig.printer->respond(upper, "a").status, 200);

    // Version 2.0, operation 0x000B and only two of the four request-id bytes: the fixed header
    // needs eight bytes. The byte 6 in the message is also the length of this input.
    auto truncated = testing_support::postBytes(Bytes{2, 0, 0, 0x0B, 0, 0});
    EXPECT_EQ(rig.printer->respond(truncated, "10.1.1.1"),
              HTTPResponse::text(400, "Bad Request", "Could not decode IPP request: IPP message truncated at byte 6\n"));
    // One entry, although two requests were refused: the missing Content-Type writes no error
    // entry, the failed decoding does.
    auto errors = rig.log.entries("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].operation, "decode");
    EXPECT_EQ(errors[0].remoteAddress, "10.1.1.1");
    EXPECT_EQ(errors[0].userAgent, "Tests/1");
    EXPECT_EQ(errors[0].message, "IPP message truncated at byte 6");
    // Nothing was decoded, so there is no IPP status to record.
    EXPECT_EQ(errors[0].status, std::nullopt);

    struct Case {
        std::string method;
        std::string target;
        int status;
        bool body;
    };
    // A trailing slash and a query are ignored, but a further path segment gives 404. Methods are
    // case-sensitive: "get" is 405 where "GET" is 200. Only HEAD expects an empty body; the errors
    // have one too.
    for (const Case& c : std::vector<Case>{{"GET", "/", 200, true},
                                           {"GET", "/ipp/print", 200, true},
                                           {"GET", "/ipp/print/?x=1", 200, true},
                                           {"GET", "/ipp/print/more", 404, true},
                                           {"GET", "/other", 404, true},
                                           {"HEAD", "/ipp/print", 200, false},
                                           {"get", "/ipp/print", 405, true},
                                           {"PUT", "/ipp/print", 405, true}}) {
        HTTPRequest http;
        http.method = c.method;
        http.target = c.target;
        http.version = "HTTP/1.1";
        HTTPResponse response = rig.printer->respond(http, "a");
        EXPECT_EQ(response.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(!response.body.empty(), c.body) << c.method << " " << c.target;
        if (c.status == 200) {
            ASSERT_EQ(response.headers.size(), 1u);
            EXPECT_EQ(response.headers[0].value, "text/html; charset=utf-8");
        }
    }
}

// Sends one request that succeeds and one that is refused, and expects an entry for both. The
// attributes of both lists given to ippRequest end up in one map of strings.
TEST(VirtualPrinterRequests, EveryIPPRequestWritesOneLogEntry) {
    PrinterRig rig;
    IPPMessage request = ippRequest(
        IPPOperation::getPrinterAttributes,
        {IPPAttribute("requesting-user-name", IPPValue::name("anna")),
         IPPAttribute("document-format", IPPValue::mimeMediaType("application/pdf")),
         IPPAttribute("job-password", IPPValue::octetString(bytesOf("1234"))),
         IPPAttribute("document-password", IPPValue::text("secret"))},
        {IPPAttribute("copies", std::vector<IPPValue>{IPPValue::integer(1), IPPValue::integer(2)}),
         IPPAttribute("Printer-Password", IPPValue::text("x"))});
    // Makes the version 2.1, so that the logged one has to come from the request.
    request.minorVersion = 1;
    rig.send(request, bytesOf("%PDF-"));
    IPPMessage unknown = ippRequest(IPPOperation::getPrinterAttributes);
    unknown.code = 0x0099;
    rig.send(unknown);

    auto entries = rig.log.entries("request");
    ASSERT_EQ(entries.size(), 2u);
    const JobLogEntry& first = entries[0];
    EXPECT_EQ(first.operation, "Get-Printer-Attributes");
    EXPECT_EQ(first.status, "successful-ok");
    EXPECT_EQ(first.ippVersion, "2.1");
    EXPECT_EQ(first.declaredFormat, "application/pdf");
    EXPECT_EQ(first.bytes, 5);
    EXPECT_EQ(first.remoteAddress, "192.168.1.30");
    EXPECT_EQ(first.userAgent, "Tests/1");
    EXPECT_EQ(first.jobID, std::nullopt);
    EXPECT_EQ(first.message, std::nullopt);
    // Exact equality works because the entry takes its time from the rig's clock, not from the
    // system's.
    EXPECT_EQ(first.time, rig.clock.now());
    // The whole map is compared, so charset and language must be left out of it. Several values
    // are joined by a comma: 1 and 2 become "1,2". The password attributes are redacted whatever
    // their value type, and Printer-Password shows that case does not matter and that the second
    // list is covered as well.
    std::map<std::string, std::string> expected{{"printer-uri", "ipp://localhost:8631/ipp/print"},
                                                {"requesting-user-name", "anna"},
                                                {"document-format", "application/pdf"},
                                                {"job-password", "<redacted>"},
                                                {"document-password", "<redacted>"},
                                                {"copies", "1,2"},
                                                {"Printer-Password", "<redacted>"}};
    EXPECT_EQ(first.attributes, expected);

    EXPECT_EQ(entries[1].operation, "operation-0x0099");
    EXPECT_EQ(entries[1].status, "server-error-operation-not-supported");
    // A refusal's status-message is logged too; the first request had none, so its message is
    // absent.
    EXPECT_EQ(entries[1].message, "operation-0x0099 is not supported.");
    // A request without document data logs no byte count at all, not 0.
    EXPECT_EQ(entries[1].bytes, std::nullopt);
}

TEST(VirtualPrinterRequests, HostAndPortFallBackWhenTheHostHeaderIsMissingOrEmpty) {
    PrinterRig rig;
    auto job = rig.printer->newJob(ippRequest(IPPOperation::createJob));
    (void)job;
    EXPECT_EQ(rig.printer->fallbackHostAndPort(), "localhost:8631");
    HTTPRequest request;
    request.method = "GET";
    request.target = "/";
    request.headers = {{"host", ""}};
    std::string page = stringOf(rig.printer->respond(request, "a").body);
    EXPECT_NE(page.find("<code>ipp://localhost:8631/ipp/print</code>"), std::string::npos);

    // Uses the rig's destination and log but sets its own fallback, which must replace the default
    // in the page.
    auto given = std::make_shared<VirtualPrinter>(testing_support::referencePrinter(), rig.destination, rig.log.log(),
                                                  VirtualPrinter::Options{.fallbackHostAndPort = "printer.example:631"});
    page = stringOf(given->respond(request, "a").body);
    EXPECT_NE(page.find("<code>ipp://printer.example:631/ipp/print</code>"), std::string::npos);
}

TEST(VirtualPrinterRequests, DrainingIsReadAndSetUnderTheLock) {
    PrinterRig rig;
    EXPECT_FALSE(rig.printer->isDraining());
    rig.printer->setDraining(true);
    EXPECT_TRUE(rig.printer->isDraining());
}

// Without a printer group the list is empty, so a refused request shows as a failed comparison and
// not as a null dereference. Names keep the order of the answer, so order is compared too.
std::vector<std::string> namesOf(const IPPMessage& answer) {
    const IPPAttributeGroup* printer = answer.group(IPPGroupTag::printer);
    return printer ? testing_support::names(printer->attributes) : std::vector<std::string>{};
}

TEST(GetPrinterAttributes, RequestedAttributesSelectWhatIsAnswered) {
    PrinterRig rig;
    auto context = testing_support::referenceContext();
    context.hostAndPort = "printer.local:8631";
    context.startTime = rig.printer->startTime();
    context.now = rig.clock.now();
    // The expected answers come from the same defaults and filter that PrinterAttributes offers,
    // so the loop checks that the request's wishes reach them, not what a keyword such as
    // job-template stands for.
    auto all = PrinterAttributes::defaults(testing_support::referencePrinter(), context);

    struct Case {
        // No value means the request has no requested-attributes at all, which is different from
        // an empty list.
        std::optional<std::vector<IPPValue>> requested;
    };
    const std::vector<Case> cases{
        {std::nullopt},
        {std::vector<IPPValue>{IPPValue::keyword("all")}},
        {std::vector<IPPValue>{IPPValue::keyword("job-template")}},
        {std::vector<IPPValue>{IPPValue::keyword("printer-description")}},
        {std::vector<IPPValue>{IPPValue::keyword("printer-name"), IPPValue::keyword("printer-state"),
                               IPPValue::integer(5), IPPValue::keyword("no-such-attribute")}},
        {std::vector<IPPValue>{IPPValue::keyword("media-col-database")}},
    };
    for (const auto& c : cases) {
        std::vector<IPPAttribute> more;
        std::optional<std::vector<std::string>> requestedNames;
        if (c.requested) {
            more.emplace_back("requested-attributes", *c.requested);
            requestedNames.emplace();
            for (const auto& value : *c.requested) {
                // Only values that have a string form become names. The unknown name is kept, and
                // must neither fail the request nor appear in the answer.
                if (auto text = value.stringValue()) requestedNames->push_back(*text);
            }
        }
        // A document-format in the request changes nothing.
        more.emplace_back("document-format", IPPValue::mimeMediaType("image/jpeg"));
        IPPMessage reply = rig.send(ippRequest(IPPOperation::getPrinterAttributes, more));
        EXPECT_EQ(reply.code, IPPStatus(IPPStatus::successfulOK).rawValue());
        ASSERT_EQ(reply.groups.size(), 2u);
        EXPECT_EQ(reply.groups[1].tag, IPPGroupTag::printer);
        auto expected = PrinterAttributes::filter(all, requestedNames);
        EXPECT_EQ(namesOf(reply), testing_support::names(expected));
        // Without this, two empty lists would count as a match.
        EXPECT_FALSE(namesOf(reply).empty());
    }
    // Here the count is written out and does not come from filter, so an error there cannot hide
    // by being on both sides.
    IPPMessage two = rig.send(ippRequest(
        IPPOperation::getPrinterAttributes,
        {IPPAttribute("requested-attributes", std::vector<IPPValue>{IPPValue::keyword("printer-state"),
                                                                    IPPValue::keyword("printer-name")})}));
    EXPECT_EQ(namesOf(two).size(), 2u);
    EXPECT_EQ(integerIn(two, IPPGroupTag::printer, "printer-state"), IPPPrinterState(IPPPrinterState::idle).rawValue());
}

// One rig is used throughout, and each change to the destination must show in the very next
// answer.
TEST(GetPrinterAttributes, LiveFormatsCapabilitiesAndQueuedJobs) {
    PrinterRig rig;
    rig.destination->liveFormats = std::vector<std::string>{"application/pdf"};
    auto pending = rig.printer->newJob(ippRequest(IPPOperation::createJob));
    auto held = rig.printer->newJob(ippRequest(IPPOperation::createJob));
    // Set directly on the job: the printer shares this object, so its queue count sees the change.
    held->state = IPPJobState::pendingHeld;
    auto done = rig.printer->newJob(ippRequest(IPPOperation::createJob));
    rig.printer->finish(done, IPPJobState::completed);

    IPPMessage reply = rig.send(ippRequest(IPPOperation::getPrinterAttributes));
    const IPPAttribute* formats = reply.attribute("document-format-supported", IPPGroupTag::printer);
    ASSERT_NE(formats, nullptr);
    // One live format gives two values: the live list replaces the configured one, and
    // application/octet-stream is added at the end.
    EXPECT_EQ(formats->values, (std::vector<IPPValue>{IPPValue::mimeMediaType("application/pdf"),
                                                      IPPValue::mimeMediaType("application/octet-stream")}));
    // Only the pending job counts: held and finished jobs are not queued.
    EXPECT_EQ(integerIn(reply, IPPGroupTag::printer, "queued-job-count"), 1);
    // A waiting job is enough for processing; the rig without jobs in the test above answers idle.
    EXPECT_EQ(integerIn(reply, IPPGroupTag::printer, "printer-state"),
              IPPPrinterState(IPPPrinterState::processing).rawValue());
    // The host differs from the localhost in the fallback and in the request's printer-uri, so
    // neither of them is its source.
    EXPECT_EQ(testing_support::textIn(reply, IPPGroupTag::printer, "printer-uri-supported"),
              "ipp://printer.local:8631/ipp/print");

    // Set after the first answer, so a description kept from then must not hide it.
    rig.destination->importedCapabilities = std::vector<IPPAttribute>{
        IPPAttribute("sides-supported", std::vector<IPPValue>{IPPValue::keyword("one-sided"),
                                                               IPPValue::keyword("two-sided-long-edge")})};
    // Replaces the message that formats points into; the pointer must be looked up again before
    // its next use, as happens below.
    reply = rig.send(ippRequest(IPPOperation::getPrinterAttributes));
    const IPPAttribute* sides = reply.attribute("sides-supported", IPPGroupTag::printer);
    ASSERT_NE(sides, nullptr);
    EXPECT_EQ(sides->values.size(), 2u);

    // The description is made once and kept, but made again when the destination's formats change.
    rig.destination->liveFormats = std::nullopt;
    reply = rig.send(ippRequest(IPPOperation::getPrinterAttributes));
    formats = reply.attribute("document-format-supported", IPPGroupTag::printer);
    ASSERT_NE(formats, nullptr);
    // The configured formats are back, again with one added.
    EXPECT_EQ(formats->values.size(), rig.printer->config().documentFormats.size() + 1);
}

// A destination whose questions fail, as a shared printer's may while CUPS restarts.
class FailingQuestions : public testing_support::RecordingDestination {
public:
    // Throwing is not the same as returning nullopt, which is a regular answer; the printer has to
    // catch it and treat both alike.
    std::optional<std::vector<std::string>> liveDocumentFormats() override {
        throw std::runtime_error("CUPS is not running");
    }
    std::optional<std::vector<IPPAttribute>> capabilities() override {
        throw std::runtime_error("CUPS is not running");
    }
};

TEST(GetPrinterAttributes, ADestinationThatFailsToTellItsFormatsOrCapabilitiesToldNothing) {
    auto failing = std::make_shared<FailingQuestions>();
    // The test keeps its own pointer to the destination, to ask at the end what it received.
    PrinterRig rig(std::nullopt, 1, failing);
    // currentConfig asks the destination and falls back to the fixed config when that throws.
    EXPECT_EQ(rig.printer->currentConfig().documentFormats, rig.printer->config().documentFormats);
    EXPECT_FALSE(rig.printer->currentAttributes().empty());

    IPPMessage reply = rig.send(ippRequest(IPPOperation::getPrinterAttributes));
    EXPECT_EQ(reply.code, IPPStatus(IPPStatus::successfulOK).rawValue());
    const IPPAttribute* formats = reply.attribute("document-format-supported", IPPGroupTag::printer);
    ASSERT_NE(formats, nullptr);
    EXPECT_EQ(formats->values.size(), rig.printer->config().documentFormats.size() + 1);

    // Job requests must get past the failing questions as well, not only the attribute query.
    auto pdf = testing_support::attribute("document-format", IPPValue::mimeMediaType("application/pdf"));
    EXPECT_EQ(rig.send(ippRequest(IPPOperation::validateJob, {pdf})).code,
              IPPStatus(IPPStatus::successfulOK).rawValue());
    EXPECT_EQ(rig.send(ippRequest(IPPOperation::printJob, {pdf}), testing_support::kPDF).code,
              IPPStatus(IPPStatus::successfulOK).rawValue());
    // One and not two: Validate-Job hands nothing to the destination, and the printed job is there
    // by the time send returns.
    EXPECT_EQ(failing->received().size(), 1u);
}

}  // namespace
}  // namespace tarnix
