// The CUPS client: where it finds CUPS, the printer URIs of queue names, the requests it sends (to a stand-in
// on a socket of the test's) and how it reads every kind of answer, good, odd and refused.
#include "cups/cups_client.h"

#include <gtest/gtest.h>

#include "cups/fake_cups.h"
#include "testkit/temp_dir.h"
#include "testkit/thrown_error.h"
#include "wire/socket_stream.h"

namespace tarnix {
namespace {

using testing_support::FakeCUPS;

// The vector is taken by value and moved on, so a test can write its attributes as a braced list
// in the call.
IPPAttributeGroup printerGroup(std::vector<IPPAttribute> attributes) {
    return IPPAttributeGroup(IPPGroupTag::printer, std::move(attributes));
}

// Builds the answer to a default-constructed request, so the static readers can be tested with no
// socket and no client. The status is a raw 16-bit code, which lets a test send one that the error
// text can't name, such as 0x0502.
IPPMessage answerWith(uint16_t status, std::vector<IPPAttributeGroup> groups = {},
                      std::optional<std::string> statusMessage = std::nullopt) {
    return FakeCUPS::answer(FakeCUPS::Received{}, status, std::move(groups), std::move(statusMessage));
}

// The candidate socket paths are passed in, so the choices don't depend on whether the machine
// running the test has CUPS.
TEST(CUPSClient, FindsCUPSThroughCUPS_SERVERThenTheFirstSocketThatExistsThenTCP) {
    test::TempDir folder("cups-endpoint");
    const std::string present = (folder.path() / "cups.sock").string();
    { std::ofstream(present) << ""; }
    // Nothing creates this path. Listed before the present one it shows that the search goes on,
    // and listed alone it forces the TCP fallback.
    const std::string missing = (folder.path() / "missing.sock").string();

    // The present socket is offered as well, so these two lines also show that a non-empty
    // CUPS_SERVER wins over the list. A path becomes a socket endpoint, and "printserver:632" is
    // split into host and port.
    EXPECT_EQ(CUPSClient::endpointFor("/tmp/cups.sock", {present}), IPPEndpoint::unixSocket("/tmp/cups.sock"));
    EXPECT_EQ(CUPSClient::endpointFor("printserver:632", {present}), IPPEndpoint::tcp("printserver", 632));
    // An empty CUPS_SERVER counts as unset; a plain file is enough, no socket test is made.
    EXPECT_EQ(CUPSClient::endpointFor("", {missing, present}), IPPEndpoint::unixSocket(present));
    EXPECT_EQ(CUPSClient::endpointFor(std::nullopt, {missing}), IPPEndpoint::tcp("localhost", 631));
    // Order counts in this list because the first path that exists is taken, so moving an entry
    // can change which CUPS a machine reaches.
    EXPECT_EQ(CUPSClient::socketPaths().size(), 4u);
    EXPECT_EQ(CUPSClient::socketPaths()[2], "/run/cups/cups.sock");
}

TEST(CUPSClient, PrinterURIsEncodeEveryCharacterOutsideTheSafeSet) {
    // A slash has to be encoded or "a/b" would become two path segments, and a percent sign so
    // that a name can't be read as already escaped. Encoding goes by UTF-8 byte, not by character:
    // "ü" is the two bytes C3 BC and gives "%C3%BC".
    const std::pair<std::string, std::string> cases[] = {
        {"Office Printer", "Office%20Printer"},
        {"a/b#c?d;e", "a%2Fb%23c%3Fd%3Be"},
        {"ok-._~!$&'()*+,=:@", "ok-._~!$&'()*+,=:@"},
        {"Büro", "B%C3%BCro"},
        {"100%", "100%25"},
    };
    for (const auto& [name, encoded] : cases) {
        // The URI and the request path must encode a name the same way, since a request carries
        // both. The host is localhost whatever endpoint a client connects to.
        EXPECT_EQ(CUPSClient::printerURI(name), "ipp://localhost/printers/" + encoded) << name;
        EXPECT_EQ(CUPSClient::printerPath(name), "/printers/" + encoded) << name;
    }
}

TEST(CUPSClient, QueuesAreReadWithTheirDefaults) {
    // Five groups go in and two queues come out: a group counts only if it is a printer group and
    // has a printer-name that is text.
    IPPMessage answer = answerWith(
        0,
        {printerGroup({IPPAttribute("printer-name", IPPValue::name("office")),
                       IPPAttribute("printer-info", IPPValue::stringWithLanguage(IPPValueTag::textWithLanguage, "de",
                                                                                 "Büro")),
                       IPPAttribute("printer-location", IPPValue::text("Hall")),
                       IPPAttribute("printer-make-and-model", IPPValue::text("Laser 1")),
                       IPPAttribute("device-uri", IPPValue::uri("ipp://10.0.0.9/ipp/print")),
                       IPPAttribute("printer-uuid", IPPValue::uri("urn:uuid:1234")),
                       IPPAttribute("printer-type", IPPValue::enumeration(0x100c)),
                       IPPAttribute("printer-is-temporary", IPPValue::boolean(true))}),
         // No description, a printer-type that is a keyword, a printer-is-temporary that is not a boolean.
         printerGroup({IPPAttribute("printer-name", IPPValue::name("bare")),
                       IPPAttribute("printer-info", IPPValue::text("")),
                       IPPAttribute("printer-type", IPPValue::keyword("class")),
                       IPPAttribute("printer-is-temporary", IPPValue::integer(1))}),
         // Without a name, or with a name that is no text: not a queue.
         printerGroup({IPPAttribute("printer-info", IPPValue::text("nameless"))}),
         printerGroup({IPPAttribute("printer-name", IPPValue::integer(3))}),
         IPPAttributeGroup(IPPGroupTag::job, {IPPAttribute("printer-name", IPPValue::name("in a job group"))})});
    const auto queues = CUPSClient::queuesFrom(answer);
    ASSERT_EQ(queues.size(), 2u);
    // The language tag "de" is dropped and only the text "Büro" is kept. The printer-type bits
    // pass through as they came.
    EXPECT_EQ(queues[0], CUPSQueue("office", "Büro", "Hall", "Laser 1", "ipp://10.0.0.9/ipp/print", "urn:uuid:1234",
                                   0x100c, true));
    // An empty printer-info is replaced by the queue's name. Values of the wrong type are treated
    // as absent, so the keyword type and the integer flag leave the defaults and the queue is
    // still listed.
    EXPECT_EQ(queues[1], CUPSQueue("bare", "bare"));
    EXPECT_EQ(queues[1].info, "bare");

    // CUPS answers client-error-not-found when it has no printers at all.
    EXPECT_TRUE(CUPSClient::queuesFrom(answerWith(0x0406)).empty());
    // Any leniency ends with not-found: this answer has no groups either, but it must throw, or a
    // refusal would look like a computer without printers.
    auto refused = test::thrownError<CUPSError>([] { CUPSClient::queuesFrom(answerWith(0x0401)); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message(), "CUPS-Get-Printers failed with client-error-forbidden");
}

TEST(CUPSClient, ErrorTextsQuoteTheStatusAndCUPSsOwnMessage) {
    struct Case {
        std::function<void()> call;
        std::string text;
    };
    // A status without a known name is printed as four hex digits. Success can fail too: an answer
    // with status 0 but no job group gives nothing to read a job status from, so the text ends in
    // "successful-ok".
    const Case cases[] = {
        {[] { CUPSClient::printerAttributesFrom(answerWith(0x0502)); }, "Get-Printer-Attributes failed with 0x0502"},
        {[] { CUPSClient::printerAttributesFrom(answerWith(0x0502, {}, "busy")); },
         "Get-Printer-Attributes failed with 0x0502: busy"},
        // An empty message adds nothing, and the line feed or control characters a printer ends one with go.
        {[] { CUPSClient::printerAttributesFrom(answerWith(0x0406, {}, "")); },
         "Get-Printer-Attributes failed with client-error-not-found"},
        {[] { CUPSClient::printerAttributesFrom(answerWith(0x0502, {}, "busy, try later\r\n\x1b ")); },
         "Get-Printer-Attributes failed with 0x0502: busy, try later"},
        {[] { CUPSClient::jobStatusFrom(5, answerWith(0)); }, "Get-Job-Attributes failed with successful-ok"},
        {[] { CUPSClient::checkCancelAnswer(answerWith(0x0401, {}, "Not authorized")); },
         "Cancel-Job failed with client-error-forbidden: Not authorized"},
        {[] {
             // The group has a state but no job-id. A print answer is the only source of the new
             // job's id, so this is an error, whereas a status answer can do without one because
             // the caller supplies the id.
             CUPSClient::printJobFrom(answerWith(0, {IPPAttributeGroup(IPPGroupTag::job, {IPPAttribute(
                                                                                            "job-state", IPPValue::enumeration(3))})}));
         },
         "Print-Job failed with successful-ok"},
    };
    for (const auto& c : cases) {
        auto error = test::thrownError<CUPSError>(c.call);
        // Stops here when nothing was thrown, because the next lines dereference the error.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->message(), c.text);
        // The kind is the same for a refused request and for a successful answer that lacks what
        // was needed.
        EXPECT_EQ(error->kind(), CUPSError::Kind::status);
    }
    // The hint is added in parentheses after the text passed in, which stays unchanged at the
    // front.
    EXPECT_EQ(CUPSError::missingFilters("Print-Job failed with client-error-document-format-not-supported").message(),
              "Print-Job failed with client-error-document-format-not-supported (CUPS on this computer has no "
              "filters to print PDFs with; install the cups package (sudo apt install cups))");
}

TEST(CUPSClient, AJobGroupAsAStatus) {
    struct Case {
        std::vector<IPPAttribute> group;
        RemoteJobStatus expected;
    };
    // Reasons that are not text are skipped, so the integer 4 goes while "x" stays without its
    // language. A state counts as an enum or as an integer, but 10 lies past the last IPP job
    // state, 9, and falls back to pending, as do a keyword and a missing state. An empty message
    // equals none, and a page count sent as text is ignored.
    const Case cases[] = {
        {{IPPAttribute("job-state", IPPValue::enumeration(9)),
          IPPAttribute("job-state-reasons", {IPPValue::keyword("job-completed-successfully"), IPPValue::integer(4),
                                             IPPValue::stringWithLanguage(IPPValueTag::nameWithLanguage, "en", "x")}),
          IPPAttribute("job-state-message", IPPValue::text("Done.")),
          IPPAttribute("job-impressions-completed", IPPValue::integer(3))},
         RemoteJobStatus(7, IPPJobState::completed, {"job-completed-successfully", "x"}, "Done.", 3)},
        {{IPPAttribute("job-state", IPPValue::integer(5))}, RemoteJobStatus(7, IPPJobState::processing, {})},
        {{IPPAttribute("job-state", IPPValue::enumeration(10)), IPPAttribute("job-state-message", IPPValue::text(""))},
         RemoteJobStatus(7, IPPJobState::pending, {})},
        {{IPPAttribute("job-state", IPPValue::keyword("completed")),
          IPPAttribute("job-impressions-completed", IPPValue::text("3"))},
         RemoteJobStatus(7, IPPJobState::pending, {})},
        {{}, RemoteJobStatus(7, IPPJobState::pending, {})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CUPSClient::status(7, IPPAttributeGroup(IPPGroupTag::job, c.group)), c.expected);
    }
    // The id asked for is the status's id, whatever the answer says.
    IPPMessage answer = answerWith(0, {IPPAttributeGroup(IPPGroupTag::job, {IPPAttribute("job-id", IPPValue::integer(99))})});
    // The same answer is read both ways: the status keeps the 12 it was asked for, while the print
    // job takes 99 from the group.
    EXPECT_EQ(CUPSClient::jobStatusFrom(12, answer).id, 12);
    EXPECT_EQ(CUPSClient::printJobFrom(answer).id, 99);
}

TEST(CUPSClient, SendsEachOperationWithItsAttributesToItsPath) {
    // Code 0x0009 is Get-Job-Attributes, the one request here that needs a job group back.
    // Everything else gets a printer group, including the cancels, which look only for success.
    FakeCUPS cups([](const FakeCUPS::Received& received) {
        if (received.request.code == 0x0009) {
            return FakeCUPS::answer(received, 0, {IPPAttributeGroup(IPPGroupTag::job, {IPPAttribute("job-state", IPPValue::enumeration(5))})});
        }
        return FakeCUPS::answer(received, 0, {printerGroup({IPPAttribute("printer-name", IPPValue::name("q"))})});
    });
    // "svc" is the user name sent with a request unless the call gives another.
    CUPSClient client(IPPEndpoint::unixSocket(cups.socket()), "svc");
    // The order of these six calls fixes the indexes into the recorded requests below, so a call
    // added in between shifts the checks after it.
    EXPECT_EQ(client.queues().size(), 1u);
    EXPECT_EQ(client.attributes("Office Printer").size(), 1u);
    EXPECT_EQ(client.state("q").size(), 1u);
    EXPECT_EQ(client.jobStatus(42).state, IPPJobState::processing);
    client.cancelJob(42, std::nullopt);
    client.cancelJob(43, "ann");

    auto received = cups.received();
    ASSERT_EQ(received.size(), 6u);
    // Keeps the order of the attributes, because IPP wants the charset first and the natural
    // language second in the operation group.
    auto names = [](const IPPMessage& message) {
        std::vector<std::string> list;
        for (const auto& attribute : message.groups.at(0).attributes) list.push_back(attribute.name);
        return list;
    };
    // The attribute must be present in the operation group, since the lookup's result is
    // dereferenced directly.
    auto value = [](const IPPMessage& message, const char* name) {
        return message.attribute(name, IPPGroupTag::operation)->values;
    };
    using Names = std::vector<std::string>;
    // 0x4002 is CUPS-Get-Printers. It concerns the whole server, so it goes to the root path and
    // names no printer.
    EXPECT_EQ(received[0].request.code, 0x4002);
    EXPECT_EQ(received[0].path, "/");
    EXPECT_EQ(names(received[0].request),
              (Names{"attributes-charset", "attributes-natural-language", "requesting-user-name", "requested-attributes"}));
    // Only the number is checked here, and it matches the eight attributes that the full queue
    // above is read from.
    EXPECT_EQ(value(received[0].request, "requested-attributes").size(), 8u);
    EXPECT_EQ(received[1].request.code, 0x000B);
    EXPECT_EQ(received[1].path, "/printers/Office%20Printer");
    EXPECT_EQ(value(received[1].request, "printer-uri")[0], IPPValue::uri("ipp://localhost/printers/Office%20Printer"));
    // "all" does not cover media-col-database in IPP: a printer leaves it out unless it is asked
    // for by name, so both keywords are needed.
    EXPECT_EQ(value(received[1].request, "requested-attributes"),
              (std::vector<IPPValue>{IPPValue::keyword("all"), IPPValue::keyword("media-col-database")}));
    EXPECT_EQ(value(received[2].request, "requested-attributes").size(), 3u);
    EXPECT_EQ(received[3].path, "/jobs/42");
    // The job is identified by its job-uri alone, with no printer-uri, so a status can be asked
    // for without knowing the queue.
    EXPECT_EQ(names(received[3].request), (Names{"attributes-charset", "attributes-natural-language",
                                                 "requesting-user-name", "job-uri", "requested-attributes"}));
    EXPECT_EQ(value(received[3].request, "job-uri")[0], IPPValue::uri("ipp://localhost/jobs/42"));
    EXPECT_EQ(received[4].request.code, 0x0008);
    // No user was given for job 42, so the client's own name is sent. For job 43 "ann" replaces it
    // in that request.
    EXPECT_EQ(value(received[4].request, "requesting-user-name")[0], IPPValue::name("svc"));
    EXPECT_EQ(value(received[5].request, "requesting-user-name")[0], IPPValue::name("ann"));
    EXPECT_EQ(received[5].path, "/jobs/43");
    for (const auto& r : received) {
        EXPECT_EQ(r.request.majorVersion, 2);
        EXPECT_EQ(r.request.minorVersion, 0);
        // IPP request ids start at 1, so zero would not be a valid id.
        EXPECT_NE(r.request.requestID, 0u);
    }
}

// The folder is empty, so there is no socket to connect to. The error must arrive as a SocketError
// and not as a CUPSError, which lets callers tell an unreachable CUPS from one that refused.
TEST(CUPSClient, TransportFailuresPassThroughUnchanged) {
    test::TempDir folder("cups-gone");
    CUPSClient client(IPPEndpoint::unixSocket((folder.path() / "cups.sock").string()), "svc");
    auto error = test::thrownError<SocketError>([&] { client.queues(); });
    ASSERT_TRUE(error);
    // Only the word "connect" is required, which leaves the rest of the message free to differ.
    EXPECT_NE(error->message().find("connect"), std::string::npos);
}

}  // namespace
}  // namespace tarnix
