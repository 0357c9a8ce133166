// Tests of sending jobs straight to a network printer: the formats offered, what each request carries, the
// attribute cache, conversions and refusals, and a printer whose certificate is not trusted yet.
#include "cups/direct_printer_destination.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/follow_up_error.h"
#include "cups/cups_error.h"
#include "cups/fake_cups.h"
#include "cups/fake_printer.h"
#include "cups/refreshed_answer.h"
#include "cups/stepped_clock.h"
#include "testkit/file_contents.h"
#include "testkit/thrown_error.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeCUPS;
using testing_support::FakePrinter;
using Clock = std::chrono::steady_clock;

const fs::path kFixtures = fs::path(TARNIX_FIXTURES) / "printer";

IPPAttribute texts(const std::string& name, const std::vector<std::string>& values) {
    std::vector<IPPValue> list;
    for (const auto& value : values) list.push_back(IPPValue::keyword(value));
    // An attribute needs a value on the wire: an empty list goes out as no-value.
    if (list.empty()) list.push_back(IPPValue::outOfBand(IPPValueTag::noValue));
    return IPPAttribute(name, list);
}

struct Stand {
    std::optional<std::vector<std::string>> formats = std::vector<std::string>{"application/pdf"};
    std::optional<std::vector<std::string>> creationAttributes;
    uint16_t getStatus = 0;
    int32_t printerState = 3;
    bool printAnswersJobID = true;
    uint16_t cancelStatus = 0;
    int32_t nextJob = 1;
    // Print-Jobs answered server-error-busy before one is taken.
    int busyAnswers = 0;
    // The printer takes the job and its document, then closes the connection without an answer.
    bool closeAfterPrintJob = false;
    // ... and then lists no jobs any more.
    bool silentAfterClose = false;
    // ... but never made a job of it: it lists only what it had before.
    bool closedJobLost = false;
    // Get-Job-Attributes answers this state and these attributes besides, or client-error-not-found.
    bool jobNotFound = false;
    int32_t jobState = 5;
    std::vector<IPPAttribute> jobIdentity;
    // Get-Printer-Attributes tells the printer's printer-up-time.
    std::optional<int32_t> upTime;
    // Get-Printer-Attributes is dropped without an answer, as by a printer that went away.
    bool attributesDropped = false;
    // Get-Jobs lists the last job taken in this state; without one it is refused.
    std::optional<int32_t> listedJobState;
    // ... each listed job with this time-at-creation and job-printer-up-time.
    std::optional<std::pair<int32_t, int32_t>> listedTimes;
    // Get-Job-Attributes is dropped without an answer.
    bool statusDropped = false;
};

class DirectPrinterTest : public ::testing::Test {
protected:
    DirectPrinterTest()
        : printer_([this](const FakeCUPS::Received& received) {
              std::lock_guard guard(lock_);
              const uint16_t code = received.request.code;
              if (code == 0x000B) {
                  if (stand_.attributesDropped) throw std::runtime_error("not answering");
                  if (stand_.getStatus >= 0x0100) return FakeCUPS::answer(received, stand_.getStatus);
                  std::vector<IPPAttribute> attributes{IPPAttribute("printer-state", IPPValue::enumeration(stand_.printerState))};
                  if (stand_.upTime) attributes.emplace_back("printer-up-time", IPPValue::integer(*stand_.upTime));
                  if (stand_.formats) attributes.push_back(texts("document-format-supported", *stand_.formats));
                  if (stand_.creationAttributes) {
                      attributes.push_back(texts("job-creation-attributes-supported", *stand_.creationAttributes));
                  }
                  return FakeCUPS::answer(received, 0, {IPPAttributeGroup(IPPGroupTag::printer, attributes)});
              }
              if (code == 0x000A) {
                  if (!stand_.listedJobState) return FakeCUPS::answer(received, 0x0501);
                  std::vector<IPPAttributeGroup> jobs;
                  for (int32_t id = 1; id < stand_.nextJob; ++id) {
                      jobs.emplace_back(IPPGroupTag::job,
                                        std::vector<IPPAttribute>{
                                            IPPAttribute("job-id", IPPValue::integer(id)),
                                            IPPAttribute("job-name", IPPValue::name(id == stand_.nextJob - 1 ? "Report" : "Other")),
                                            IPPAttribute("job-originating-user-name", IPPValue::name("ann")),
                                            IPPAttribute("job-state", IPPValue::enumeration(*stand_.listedJobState))});
                      if (stand_.listedTimes) {
                          jobs.back().attributes.emplace_back("time-at-creation",
                                                              IPPValue::integer(stand_.listedTimes->first));
                          jobs.back().attributes.emplace_back("job-printer-up-time",
                                                              IPPValue::integer(stand_.listedTimes->second));
                      }
                  }
                  return FakeCUPS::answer(received, 0, std::move(jobs));
              }
              if (code == 0x0002 && stand_.closeAfterPrintJob) {
                  if (!stand_.closedJobLost) ++stand_.nextJob;
                  if (stand_.silentAfterClose) stand_.listedJobState.reset();
                  throw std::runtime_error("connection lost");
              }
              if (code == 0x0002) {
                  if (stand_.busyAnswers > 0) {
                      --stand_.busyAnswers;
                      return FakeCUPS::answer(received, 0x0507);
                  }
                  std::vector<IPPAttribute> job{IPPAttribute("job-state", IPPValue::enumeration(3))};
                  if (stand_.printAnswersJobID) job.emplace_back("job-id", IPPValue::integer(stand_.nextJob++));
                  return FakeCUPS::answer(received, 0, {IPPAttributeGroup(IPPGroupTag::job, job)});
              }
              if (code == 0x0009) {
                  if (stand_.statusDropped) throw std::runtime_error("not answering");
                  if (stand_.jobNotFound) return FakeCUPS::answer(received, 0x0406);
                  std::vector<IPPAttribute> job{IPPAttribute("job-state", IPPValue::enumeration(stand_.jobState)),
                                                IPPAttribute("job-impressions-completed", IPPValue::integer(2))};
                  job.insert(job.end(), stand_.jobIdentity.begin(), stand_.jobIdentity.end());
                  return FakeCUPS::answer(received, 0, {IPPAttributeGroup(IPPGroupTag::job, job)});
              }
              if (code == 0x0008) return FakeCUPS::answer(received, stand_.cancelStatus);
              return FakeCUPS::answer(received, 0x0501);
          }) {}
    // Asks under way in the background end before the stand-in printer and the trust store go.
    ~DirectPrinterTest() override { EXPECT_TRUE(PrinterAsks::waitUntilIdle(std::chrono::seconds(60))); }

    std::string uri(const std::string& scheme = "ipp") const {
        return scheme + "://127.0.0.1:" + std::to_string(printer_.port()) + "/ipp/print";
    }
    std::shared_ptr<DirectPrinterDestination> make(const std::string& scheme = "ipp",
                                                   std::chrono::milliseconds busyWait = std::chrono::seconds(1)) {
        return std::make_shared<DirectPrinterDestination>(
            uri(scheme), 10, trust_,
            DirectPrinterDestination::Options{.cacheLifetime = std::chrono::seconds(10),
                                              .clock = [this] { return now_(); },
                                              .busyRetry = std::chrono::milliseconds(10),
                                              .busyWait = busyWait});
    }
    void change(const std::function<void(Stand&)>& edit) {
        std::lock_guard guard(lock_);
        edit(stand_);
    }
    // Reads the attributes, which starts an ask in the background when they are due, and waits for that ask.
    static void refreshed(DirectPrinterDestination& destination) {
        destination.capabilities();
        ASSERT_TRUE(PrinterAsks::waitUntilIdle(std::chrono::seconds(60)));
    }
    static ReceivedDocument document(const std::string& file, const std::string& format, std::string user = "ann") {
        return ReceivedDocument{.jobID = 1, .jobName = "Report", .userName = std::move(user), .format = format,
                                .data = SharedBytes(test::readBytes(kFixtures / file))};
    }
    static std::optional<std::string> operationText(const IPPMessage& message, const std::string& name) {
        const auto* attribute = message.attribute(name, IPPGroupTag::operation);
        if (attribute == nullptr || attribute->values.empty()) return std::nullopt;
        return attribute->values.front().stringValue();
    }

    std::mutex lock_;  // guards stand_
    Stand stand_;
    testing_support::SteppedClock now_;
    CertificateTrust trust_;
    FakePrinter printer_;
};

TEST(DirectPrinterAddressTest, EndpointHostHeaderAndTrustKey) {
    CertificateTrust trust;
    struct Case {
        std::string uri;
        std::string host;
        uint16_t port;
        std::string path;
        std::string hostHeader;
        std::string address;
        bool secure;
    };
    const Case cases[] = {
        {"ipps://printer.local", "printer.local", 631, "/ipp/print", "printer.local:631", "printer.local:631", true},
        {"IPPS://Printer.local:8632/x?y", "Printer.local", 8632, "/x?y", "Printer.local:8632", "printer.local:8632", true},
        {"https://printer.local", "printer.local", 443, "/ipp/print", "printer.local:443", "printer.local:443", true},
        {"ipp://[fe80::1]:8631/ipp/print", "fe80::1", 8631, "/ipp/print", "[fe80::1]:8631", "[fe80::1]:8631", false},
        {"ipp://printer.local?x", "printer.local", 631, "/ipp/print", "printer.local:631", "printer.local:631", false},
    };
    for (const auto& c : cases) {
        DirectPrinterDestination destination(c.uri, 10, trust);
        ASSERT_NE(destination.client().endpoint.asTCP(), nullptr) << c.uri;
        EXPECT_EQ(destination.client().endpoint.asTCP()->host, c.host) << c.uri;
        EXPECT_EQ(destination.client().endpoint.asTCP()->port, c.port) << c.uri;
        EXPECT_EQ(destination.path(), c.path) << c.uri;
        EXPECT_EQ(destination.client().hostHeader, c.hostHeader) << c.uri;
        EXPECT_EQ(destination.address(), c.address) << c.uri;
        EXPECT_EQ(destination.client().tls.has_value(), c.secure) << c.uri;
        EXPECT_EQ(destination.client().connectTimeout, 5);
        EXPECT_EQ(destination.uri(), c.uri);
    }
    for (const std::string bad : {"lpd://printer.local/queue", "ipp://", "ipps://user:secret@printer.local"}) {
        EXPECT_THROW(DirectPrinterDestination(bad, 10, trust), DirectPrinterDestination::AddressError) << bad;
    }
}

TEST_F(DirectPrinterTest, FormatsOfferedFollowWhatThePrinterTakes) {
    using List = std::vector<std::string>;
    struct Case {
        std::optional<List> printerFormats;
        uint16_t getStatus;
        List offered;
        // Absent: the printer's configured formats stand.
        std::optional<List> live;
    };
    const List shared{"application/pdf", "image/urf", "image/jpeg"};
    const Case cases[] = {
        {List{"application/pdf"}, 0, shared, shared},
        {List{"image/pwg-raster", "image/urf"}, 0, {"image/urf", "image/pwg-raster"}, List{"image/urf", "image/pwg-raster"}},
        {List{"application/pdf", "image/pwg-raster"}, 0,
         {"application/pdf", "image/urf", "image/pwg-raster", "image/jpeg"},
         List{"application/pdf", "image/urf", "image/pwg-raster", "image/jpeg"}},
        {List{"application/postscript"}, 0, shared, shared},
        // Formats not known: what a shared queue offers, never a narrower list that turns PDFs away.
        {std::nullopt, 0, shared, std::nullopt},
        {List{"application/pdf"}, 0x0501, shared, std::nullopt},
    };
    for (const auto& c : cases) {
        change([&](Stand& stand) {
            stand.formats = c.printerFormats;
            stand.getStatus = c.getStatus;
        });
        auto destination = make();
        EXPECT_EQ(destination->documentFormats(), c.offered);
        EXPECT_EQ(destination->liveDocumentFormats(), c.live);
    }
}

// A printer nobody answers for is offered with the shared formats, shows stopped and offline with a message
// that says why, and a job to it fails as not answering: never as a format it cannot take.
TEST_F(DirectPrinterTest, APrinterThatDoesNotAnswerIsReportedAsNotAnswering) {
    auto gone = std::make_shared<DirectPrinterDestination>("ipp://127.0.0.1:1/ipp/print", 2, trust_);
    const std::vector<IPPAttribute> queue{IPPAttribute("printer-info", IPPValue::text("From CUPS")),
                                          IPPAttribute("printer-state", IPPValue::enumeration(3)),
                                          IPPAttribute("printer-is-accepting-jobs", IPPValue::boolean(true))};
    gone->setQueueCapabilities([queue] { return std::optional(queue); });
    EXPECT_EQ(gone->documentFormats(), (std::vector<std::string>{"application/pdf", "image/urf", "image/jpeg"}));
    EXPECT_EQ(gone->liveDocumentFormats(), std::nullopt);
    const auto shown = gone->capabilities();
    ASSERT_TRUE(shown);
    auto first = [&](const std::string& name) -> std::optional<IPPValue> {
        const IPPAttribute* attribute = firstAttribute(*shown, name);
        if (attribute == nullptr || attribute->values.empty()) return std::nullopt;
        return attribute->values.front();
    };
    EXPECT_EQ(first("printer-info")->stringValue(), "From CUPS");
    EXPECT_EQ(first("printer-state")->intValue(), 5);
    EXPECT_EQ(first("printer-state-reasons")->stringValue(), "offline-report");
    EXPECT_EQ(first("printer-state-message")->stringValue(), DirectPrinterDestination::kNotAnsweringMessage);
    EXPECT_EQ(first("printer-is-accepting-jobs")->boolValue(), false);
    size_t states = 0;
    for (const auto& attribute : *shown) states += attribute.name == "printer-state" ? 1 : 0;
    EXPECT_EQ(states, 1u);

    for (const auto& [file, format] : std::vector<std::pair<std::string, std::string>>{
             {"page.pdf", "application/pdf"}, {"page.jpg", "image/jpeg"}}) {
        auto failed = test::thrownError<DirectPrinterDestination::NotAnswering>(
            [&] { gone->forward(document(file, format), {}); });
        ASSERT_TRUE(failed) << format;
        EXPECT_TRUE(failed->message().starts_with("127.0.0.1:1 isn't answering (connect failed: ")) << failed->message();
    }
    EXPECT_EQ(gone->readiness(), (QueueReadiness{false, "isn't answering", false}));

    // A printer that answered once and then drops the connection: its last attributes with the state replaced,
    // once the ask in the background found it gone, until it answers again.
    auto printer = make();
    ASSERT_EQ(firstAttribute(*printer->capabilities(), "printer-state")->values.front().intValue(), 3);
    change([](Stand& stand) { stand.attributesDropped = true; });
    now_ += std::chrono::seconds(10);
    ASSERT_NO_FATAL_FAILURE(refreshed(*printer));
    auto away = printer->capabilities();
    ASSERT_TRUE(away);
    EXPECT_EQ(firstAttribute(*away, "printer-state")->values.front().intValue(), 5);
    EXPECT_NE(firstAttribute(*away, "document-format-supported"), nullptr) << "what it said before stays";
    EXPECT_EQ(printer->liveDocumentFormats(), (std::vector<std::string>{"application/pdf", "image/urf", "image/jpeg"}));
    change([](Stand& stand) { stand.attributesDropped = false; });
    now_ += std::chrono::seconds(10);
    ASSERT_NO_FATAL_FAILURE(refreshed(*printer));
    EXPECT_EQ(firstAttribute(*printer->capabilities(), "printer-state")->values.front().intValue(), 3);
    EXPECT_EQ(firstAttribute(*printer->capabilities(), "printer-is-accepting-jobs"), nullptr);
}

TEST_F(DirectPrinterTest, PrintJobCarriesTheDocumentAndOnlyTheAttributesThePrinterTakes) {
    const std::vector<IPPAttribute> job{IPPAttribute("media", IPPValue::keyword("iso_a4_210x297mm")),
                                        IPPAttribute("sides", IPPValue::keyword("two-sided-long-edge"))};
    struct Case {
        std::optional<std::vector<std::string>> creationAttributes;
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {std::nullopt, {"media", "sides"}},
        {std::vector<std::string>{"media"}, {"media"}},
        {std::vector<std::string>{}, {}},
    };
    int index = 0;
    for (const auto& c : cases) {
        change([&](Stand& stand) { stand.creationAttributes = c.creationAttributes; });
        auto destination = make();
        const RemoteJobStatus status = destination->forward(document("page.pdf", "application/pdf"), job);
        EXPECT_EQ(status.id, ++index);
        const auto sent = printer_.received(0x0002).back();
        EXPECT_EQ(sent.path, "/ipp/print");
        EXPECT_EQ(operationText(sent.request, "printer-uri"), uri());
        EXPECT_EQ(operationText(sent.request, "requesting-user-name"), "ann");
        EXPECT_EQ(operationText(sent.request, "job-name"), "Report");
        EXPECT_EQ(operationText(sent.request, "document-format"), "application/pdf");
        EXPECT_EQ(sent.document, test::readBytes(kFixtures / "page.pdf"));
        std::vector<std::string> names;
        if (const auto* group = sent.request.group(IPPGroupTag::job)) {
            for (const auto& attribute : group->attributes) names.push_back(attribute.name);
        }
        EXPECT_EQ(names, c.sent);
    }
    // No user and no job name: the service's own name and "Untitled".
    auto destination = make();
    ReceivedDocument anonymous = document("page.pdf", "application/pdf", "");
    anonymous.jobName.clear();
    destination->forward(anonymous, {});
    const auto sent = printer_.received(0x0002).back();
    EXPECT_EQ(operationText(sent.request, "requesting-user-name"), "Tarnix");
    EXPECT_EQ(operationText(sent.request, "job-name"), "Untitled");
}

// A printer busy with another job takes the document when it is free; one busy for longer fails the job.
TEST_F(DirectPrinterTest, ABusyPrinterIsOfferedTheJobAgainForAWhile) {
    change([](Stand& stand) { stand.busyAnswers = 2; });
    const RemoteJobStatus status = make()->forward(document("page.pdf", "application/pdf"), {});
    EXPECT_EQ(status.id, 1);
    const auto sent = printer_.received(0x0002);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent.back().document, test::readBytes(kFixtures / "page.pdf"));

    change([](Stand& stand) { stand.busyAnswers = 1000; });
    auto refused = test::thrownError<CUPSError>(
        [&] { make("ipp", std::chrono::milliseconds(50))->forward(document("page.pdf", "application/pdf"), {}); });
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->message().starts_with("Print-Job failed with server-error-busy")) << refused->message();
    EXPECT_EQ(printer_.received(0x0002).size(), 3u + 5u);
}

TEST_F(DirectPrinterTest, AJobThePrinterTookIsNeverFailedByABrokenConnection) {
    // Two jobs taken before, so that the one found again is told apart by its name and number.
    make()->forward(document("page.pdf", "application/pdf"), {});
    change([](Stand& stand) {
        stand.closeAfterPrintJob = true;
        stand.listedJobState = 5;
    });
    auto destination = make();
    const RemoteJobStatus found = destination->forward(document("page.pdf", "application/pdf"), {});
    EXPECT_EQ(found.id, 2);
    EXPECT_EQ(found.state, IPPJobState::processing);
    // The job log names the printer, whose own number this is, not CUPS.
    EXPECT_EQ(destination->forwardedJobName(found.id).text(), "job 2 on " + uri());

    // The printer stays silent: the job's state is unknown, not failed, until it lists the job again.
    change([](Stand& stand) { stand.silentAfterClose = true; });
    const RemoteJobStatus unknown = destination->forward(document("page.pdf", "application/pdf"), {});
    EXPECT_LT(unknown.id, 0);
    EXPECT_FALSE(unknown.state.isTerminal());
    EXPECT_EQ(unknown.message, std::string(DirectPrinterDestination::kUnconfirmedMessage));
    EXPECT_EQ(destination->forwardedJobName(unknown.id).text(), "unconfirmed job on " + uri());
    EXPECT_EQ(destination->status(unknown.id), std::nullopt);
    change([](Stand& stand) { stand.listedJobState = 9; });
    const auto later = destination->status(unknown.id);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->id, unknown.id);
    EXPECT_EQ(later->state, IPPJobState::completed);
    EXPECT_EQ(destination->forwardedJobName(unknown.id).text(), "job 3 on " + uri()) << "the number it is listed under";
    EXPECT_EQ(printer_.received(0x0002).size(), 3u) << "the document was sent again";
}

// A printer that drops the connection after taking the document and never makes a job of it (it restarted, say)
// still lists older jobs of the same name and user ("Untitled", "Photo" again and again): none of them is taken
// for the lost one, which stays "may still print", never completed. Only a job numbered above everything the
// printer listed before the send is this document's; a printer that could not list its jobs before the send
// gives no job that can be known to be it.
TEST_F(DirectPrinterTest, AnOlderJobOfTheSameNameIsNeverTakenForOneThePrinterLost) {
    change([](Stand& stand) { stand.listedJobState = 9; });
    auto destination = make();
    const RemoteJobStatus earlier = destination->forward(document("page.pdf", "application/pdf"), {});
    ASSERT_EQ(earlier.id, 1);

    change([](Stand& stand) {
        stand.closeAfterPrintJob = true;
        stand.closedJobLost = true;
    });
    const RemoteJobStatus lost = destination->forward(document("page.pdf", "application/pdf"), {});
    EXPECT_LT(lost.id, 0);
    EXPECT_EQ(lost.state, IPPJobState::processing);
    EXPECT_EQ(lost.message, std::string(DirectPrinterDestination::kUnconfirmedMessage));
    // Asked again and again, the printer lists job 1 "Report" by ann, completed: not this one.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(destination->status(lost.id), std::nullopt);
    EXPECT_EQ(destination->forwardedJobName(lost.id).text(), "unconfirmed job on " + uri());
    EXPECT_THROW(destination->cancel(lost.id, "ann"), FollowUpError);
    EXPECT_TRUE(printer_.received(0x0008).empty()) << "nobody's older job is cancelled in its place";

    // The printer could not list its jobs before the send: whatever it lists afterwards may be older.
    change([](Stand& stand) {
        stand.listedJobState.reset();
        stand.closedJobLost = false;
    });
    const RemoteJobStatus unknown = destination->forward(document("page.pdf", "application/pdf"), {});
    EXPECT_LT(unknown.id, 0);
    change([](Stand& stand) { stand.listedJobState = 9; });
    EXPECT_EQ(destination->status(unknown.id), std::nullopt);
}

IPPAttribute name(const std::string& attribute, const std::string& text) { return IPPAttribute(attribute, IPPValue::name(text)); }

// A job the printer lists under the number ours got is ours only when its name and owner are those sent and,
// when the printer tells its age, it is no older than the send.
TEST(DirectPrinterJobMatch, OnlyTheJobSentIsTakenForOurs) {
    using Match = DirectPrinterDestination::JobMatch;
    const auto sentAt = Clock::time_point(std::chrono::hours(5));
    const DirectPrinterDestination::SentJob sent{"Report", "ann", sentAt};
    const std::string longName(300, 'x');
    auto times = [](int64_t created, int64_t up) {
        return std::vector<IPPAttribute>{IPPAttribute("time-at-creation", IPPValue::integer(static_cast<int32_t>(created))),
                                         IPPAttribute("job-printer-up-time", IPPValue::integer(static_cast<int32_t>(up)))};
    };
    struct Case {
        std::string what;
        std::vector<IPPAttribute> job;
        std::chrono::seconds sinceSend;
        Match expected;
        DirectPrinterDestination::SentJob sent;
    };
    auto with = [](std::vector<IPPAttribute> a, const std::vector<IPPAttribute>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<IPPAttribute> ours{name("job-name", "Report"), name("job-originating-user-name", "ann")};
    const std::vector<Case> cases{
        {"name and owner", ours, std::chrono::seconds(30), Match::ours, sent},
        {"made after the send", with(ours, times(100, 120)), std::chrono::seconds(30), Match::ours, sent},
        {"made a second before the send, by the printer's whole seconds", with(ours, times(100, 131)),
         std::chrono::seconds(30), Match::ours, sent},
        {"made well before the send", with(ours, times(10, 120)), std::chrono::seconds(30), Match::lost, sent},
        {"another user's job", {name("job-name", "Report"), name("job-originating-user-name", "bob")},
         std::chrono::seconds(1), Match::lost, sent},
        {"another document of ann's", {name("job-name", "Photo"), name("job-originating-user-name", "ann")},
         std::chrono::seconds(1), Match::lost, sent},
        {"another name, the owner left out", {name("job-name", "Photo")}, std::chrono::seconds(1), Match::lost, sent},
        {"names differing in case", {name("job-name", "report"), name("job-originating-user-name", "ann")},
         std::chrono::seconds(1), Match::lost, sent},
        {"the owner left out", {name("job-name", "Report")}, std::chrono::seconds(1), Match::unknown, sent},
        {"nothing to tell it by", {}, std::chrono::seconds(1), Match::unknown, sent},
        {"a name value that is no text", {IPPAttribute("job-name", IPPValue::integer(1)), ours[1]},
         std::chrono::seconds(1), Match::unknown, sent},
        {"times that make no sense are not read", with(ours, times(200, 100)), std::chrono::seconds(1), Match::ours,
         sent},
        {"a long name the printer kept the start of", {name("job-name", longName.substr(0, 255)), ours[1]},
         std::chrono::seconds(1), Match::ours, {longName, "ann", sentAt}},
        {"a short name is never a start", {name("job-name", "Rep"), ours[1]}, std::chrono::seconds(1), Match::lost,
         sent},
    };
    for (const auto& c : cases) {
        const IPPAttributeGroup group(IPPGroupTag::job, c.job);
        EXPECT_EQ(DirectPrinterDestination::match(group, c.sent, c.sent.sentAt + c.sinceSend), c.expected) << c.what;
    }
}

// The printer is restarted while it holds our job 1 and gives number 1 to another client's job: our job is
// reported lost, never completed when that one completes, and cancelling ours leaves that job alone. Our own
// next job under a number still held by a job of ours is told apart from it.
TEST_F(DirectPrinterTest, ARestartedPrintersNewJobIsNeverTakenForTheLostOne) {
    auto destination = make();
    const RemoteJobStatus sent = destination->forward(document("page.pdf", "application/pdf"), {});
    ASSERT_EQ(sent.id, 1);
    change([](Stand& stand) {
        stand.jobIdentity = {name("job-name", "Report"), name("job-originating-user-name", "ann")};
    });
    auto printing = destination->status(1);
    ASSERT_TRUE(printing);
    EXPECT_EQ(printing->state, IPPJobState::processing);
    EXPECT_EQ(operationText(printer_.received(0x0009).back().request, "requesting-user-name"), "ann")
        << "asked as the job's owner";

    // Restarted: job 1 is now bob's, and it completes.
    change([](Stand& stand) {
        stand.jobIdentity = {name("job-name", "Holiday"), name("job-originating-user-name", "bob")};
        stand.jobState = 9;
    });
    for (int i = 0; i < 2; ++i) {
        auto lost = destination->status(1);
        ASSERT_TRUE(lost);
        EXPECT_EQ(lost->id, 1);
        EXPECT_EQ(lost->state, IPPJobState::aborted);
        EXPECT_EQ(lost->message, std::string(DirectPrinterDestination::kLostMessage));
    }
    EXPECT_THROW(destination->cancel(1, "ann"), FollowUpError);
    EXPECT_TRUE(printer_.received(0x0008).empty()) << "bob's job is not cancelled";

    // A job the printer no longer knows: lost when the printer says it started afresh since the send (one that
    // did not is below).
    change([](Stand& stand) {
        stand.nextJob = 3;
        stand.jobState = 5;
        stand.jobIdentity = {name("job-name", "Report"), name("job-originating-user-name", "ann")};
    });
    ASSERT_EQ(destination->forward(document("page.pdf", "application/pdf"), {}).id, 3);
    now_ += std::chrono::seconds(60);
    change([](Stand& stand) {
        stand.jobNotFound = true;
        stand.upTime = 20;
    });
    const auto gone = destination->status(3);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->state, IPPJobState::aborted);
    EXPECT_EQ(gone->message, std::string(DirectPrinterDestination::kLostMessage));
    change([](Stand& stand) { stand.jobNotFound = false; });

    // A number given again to a job of ours while our earlier job under it had not ended.
    change([](Stand& stand) {
        stand.nextJob = 5;
        stand.jobState = 5;
        stand.jobIdentity = {name("job-name", "Report"), name("job-originating-user-name", "ann")};
    });
    const RemoteJobStatus first = destination->forward(document("page.pdf", "application/pdf"), {});
    ASSERT_EQ(first.id, 5);
    change([](Stand& stand) { stand.nextJob = 5; });
    const RemoteJobStatus second = destination->forward(document("page.pdf", "application/pdf"), {});
    EXPECT_LT(second.id, 0);
    EXPECT_EQ(destination->forwardedJobName(second.id).text(), "job 5 on " + uri());
    EXPECT_EQ(destination->status(first.id)->state, IPPJobState::aborted);
    const auto current = destination->status(second.id);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->id, second.id);
    EXPECT_EQ(current->state, IPPJobState::processing);
    destination->cancel(second.id, "ann");
    ASSERT_EQ(printer_.received(0x0008).size(), 1u);
    EXPECT_EQ(printer_.received(0x0008).back().request.attribute("job-id", IPPGroupTag::operation)->values.front().intValue(), 5);

    // Once a job of ours is seen to end, its number is free for the next.
    change([](Stand& stand) { stand.jobState = 9; });
    EXPECT_EQ(destination->status(second.id)->state, IPPJobState::completed);
    change([](Stand& stand) { stand.nextJob = 6; });
    ASSERT_EQ(destination->forward(document("page.pdf", "application/pdf"), {}).id, 6);
    EXPECT_EQ(destination->status(6)->state, IPPJobState::completed);
    change([](Stand& stand) { stand.nextJob = 6; });
    EXPECT_EQ(destination->forward(document("page.pdf", "application/pdf"), {}).id, 6);
}

TEST_F(DirectPrinterTest, DocumentsThePrinterCannotTakeAreTurnedIntoPDFOrRefusedBeforeSending) {
    auto destination = make();
    destination->forward(document("page.urf", "image/urf"), {});
    destination->forward(document("page.jpg", "image/jpeg"), {});
    auto prints = printer_.received(0x0002);
    ASSERT_EQ(prints.size(), 2u);
    for (const auto& print : prints) {
        EXPECT_EQ(operationText(print.request, "document-format"), "application/pdf");
        ASSERT_GE(print.document.size(), 5u);
        EXPECT_EQ(std::string(print.document.begin(), print.document.begin() + 5), "%PDF-");
    }

    change([](Stand& stand) { stand.formats = std::vector<std::string>{"image/pwg-raster", "image/urf"}; });
    auto rasterOnly = make();
    auto refused = test::thrownError<FollowUpError>([&] { rasterOnly->forward(document("page.jpg", "image/jpeg"), {}); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message(),
              "Could not print it: the printer doesn't take image/jpeg, and Tarnix can only turn it into a PDF");

    change([](Stand& stand) { stand.formats = std::vector<std::string>{"application/pdf"}; });
    auto pdfOnly = make();
    auto other = test::thrownError<FollowUpError>(
        [&] { pdfOnly->forward(document("page.pdf", "application/octet-stream"), {}); });
    ASSERT_TRUE(other);
    EXPECT_EQ(other->message(), "Could not print it: the printer doesn't take application/octet-stream");
    EXPECT_EQ(printer_.received(0x0002).size(), 2u);

    // Formats unknown: the document goes out as it came.
    change([](Stand& stand) { stand.formats.reset(); });
    make()->forward(document("page.jpg", "image/jpeg"), {});
    EXPECT_EQ(operationText(printer_.received(0x0002).back().request, "document-format"), "image/jpeg");
}

TEST_F(DirectPrinterTest, AttributesAreAskedOnceACacheLifetimeInTheBackgroundAndFallBackWhenThePrinterFails) {
    change([](Stand& stand) { stand.getStatus = 0x0501; });
    auto destination = make();
    const std::vector<IPPAttribute> queue{IPPAttribute("printer-info", IPPValue::text("From CUPS"))};
    destination->setQueueCapabilities([queue] { return std::optional(queue); });
    EXPECT_EQ(destination->capabilities(), queue);
    change([](Stand& stand) { stand.getStatus = 0; });
    // Within the lifetime of the failed ask, nobody asks again.
    now_ += std::chrono::seconds(9);
    EXPECT_EQ(destination->capabilities(), queue);
    EXPECT_EQ(printer_.received(0x000B).size(), 1u);

    // Due: the caller gets what is known, and the printer is asked in the background, once.
    now_ += std::chrono::seconds(1);
    EXPECT_EQ(destination->capabilities(), queue);
    destination->documentFormats();
    ASSERT_TRUE(PrinterAsks::waitUntilIdle(std::chrono::seconds(60)));
    auto fresh = destination->capabilities();
    ASSERT_TRUE(fresh);
    EXPECT_NE(*fresh, queue);
    EXPECT_EQ(printer_.received(0x000B).size(), 2u);

    // A later failure keeps the older attributes.
    change([](Stand& stand) { stand.getStatus = 0x0501; });
    now_ += std::chrono::seconds(10);
    ASSERT_NO_FATAL_FAILURE(refreshed(*destination));
    EXPECT_EQ(destination->capabilities(), fresh);
    EXPECT_EQ(printer_.received(0x000B).size(), 3u);
}

// A printer whose attributes are asked in the background after its printer was let go (its queue was shared anew
// meanwhile): the ask keeps the destination until it ends.
TEST_F(DirectPrinterTest, AnAskInTheBackgroundOutlivesItsCaller) {
    auto destination = make();
    destination->capabilities();
    const std::weak_ptr<DirectPrinterDestination> watched = destination;
    now_ += std::chrono::seconds(10);
    change([](Stand& stand) { stand.formats = std::vector<std::string>{"image/urf"}; });
    destination->capabilities();
    destination.reset();
    ASSERT_TRUE(PrinterAsks::waitUntilIdle(std::chrono::seconds(60)));
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(printer_.received(0x000B).size(), 2u);
}

// What asking about a job of ours comes to, whatever the printer did: a job it no longer lists ended there unless
// it started afresh, and one it cannot be asked about keeps its last state with a message that says why.
TEST(DirectPrinterJudge, EveryAnswerGivesTheJobAStateThatSaysWhatIsKnown) {
    using Heard = DirectPrinterDestination::Heard;
    using Restarted = DirectPrinterDestination::Restarted;
    const RemoteJobStatus printing(4, IPPJobState::processing, {"job-printing"});
    const RemoteJobStatus queued(4, IPPJobState::pending, {"job-queued"}, "Waiting for paper.");
    const RemoteJobStatus printed(4, IPPJobState::completed, {"job-completed-successfully"});
    const std::string away = DirectPrinterDestination::kAwayMessage;
    struct Case {
        const char* what;
        Heard heard;
        Restarted restarted;
        std::optional<RemoteJobStatus> told;
        std::optional<RemoteJobStatus> lastSeen;
        bool wasAway;
        std::optional<RemoteJobStatus> expected;
    };
    const Case cases[] = {
        {"told, as it is", Heard::status, Restarted::unknown, printing, queued, false, printing},
        {"told after it was away: the sending message again", Heard::status, Restarted::unknown, printing, queued,
         true, RemoteJobStatus(-3, IPPJobState::processing, {"job-printing"}, "Sent to the printer.")},
        {"told its own message after it was away", Heard::status, Restarted::unknown, queued, printing, true, queued},
        {"told it ended after it was away", Heard::status, Restarted::unknown, printed, printing, true, printed},
        {"not listed, not restarted: it printed and was forgotten", Heard::notFound, Restarted::no, std::nullopt,
         printing, false,
         RemoteJobStatus(-3, IPPJobState::completed, {"job-completed-successfully"},
                         DirectPrinterDestination::kNoLongerListedMessage)},
        {"not listed, restarted: lost", Heard::notFound, Restarted::yes, std::nullopt, printing, false,
         RemoteJobStatus(-3, IPPJobState::aborted, {"aborted-by-system"}, DirectPrinterDestination::kLostMessage)},
        {"not listed, whether it restarted unknown: no news", Heard::notFound, Restarted::unknown, std::nullopt,
         printing, false, std::nullopt},
        {"unreachable: the last state, saying so", Heard::unreachable, Restarted::unknown, std::nullopt, queued, false,
         RemoteJobStatus(-3, IPPJobState::pending, {"job-queued"}, away)},
        {"unreachable before any state was seen: printing", Heard::unreachable, Restarted::unknown, std::nullopt,
         std::nullopt, false, RemoteJobStatus(-3, IPPJobState::processing, {"job-printing"}, away)},
        {"unreachable after it ended: as it ended", Heard::unreachable, Restarted::unknown, std::nullopt, printed,
         false, printed},
        {"a refusal: no news", Heard::other, Restarted::unknown, std::nullopt, printing, true, std::nullopt},
    };
    for (const Case& c : cases) {
        auto expected = c.expected;
        // Every status is reported under the number the job is known by here.
        if (expected) expected->id = -3;
        EXPECT_EQ(DirectPrinterDestination::judge(-3, c.heard, c.restarted, c.told, c.lastSeen, c.wasAway), expected)
            << c.what;
    }
}

// Left alone, a job ends: the printer forgets a finished job after a while without restarting, and the job is
// then told it most likely printed. While the printer does not answer, the job says so, and the printer is not
// asked again for a while; once it answers, the job shows its state there again.
TEST_F(DirectPrinterTest, AJobThePrinterForgetsEndsAndOneItCannotBeAskedAboutSaysSo) {
    auto destination = make();
    change([](Stand& stand) {
        stand.jobIdentity = {name("job-name", "Report"), name("job-originating-user-name", "ann")};
        stand.upTime = 3600;
    });
    ASSERT_EQ(destination->forward(document("page.pdf", "application/pdf"), {}).id, 1);
    ASSERT_EQ(destination->status(1)->state, IPPJobState::processing);

    change([](Stand& stand) { stand.statusDropped = true; });
    const size_t asked = printer_.received(0x0009).size();
    for (int i = 0; i < 2; ++i) {
        const auto away = destination->status(1);
        ASSERT_TRUE(away);
        EXPECT_EQ(away->state, IPPJobState::processing);
        EXPECT_EQ(away->message, std::string(DirectPrinterDestination::kAwayMessage));
    }
    EXPECT_EQ(printer_.received(0x0009).size(), asked + 1) << "not asked again at once";

    now_ += std::chrono::seconds(11);
    change([](Stand& stand) { stand.statusDropped = false; });
    const auto back = destination->status(1);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->state, IPPJobState::processing);
    EXPECT_EQ(back->message, "Sent to the printer.");

    now_ += std::chrono::seconds(60);
    change([](Stand& stand) { stand.jobNotFound = true; });
    const auto forgotten = destination->status(1);
    ASSERT_TRUE(forgotten);
    EXPECT_EQ(forgotten->state, IPPJobState::completed);
    EXPECT_EQ(forgotten->message, std::string(DirectPrinterDestination::kNoLongerListedMessage));

    // Whether the printer restarted cannot be told while it does not say: nothing is known yet. A printer that
    // never tells its up-time cannot have been seen to restart.
    change([](Stand& stand) {
        stand.jobNotFound = false;
        stand.nextJob = 2;
    });
    ASSERT_EQ(destination->forward(document("page.pdf", "application/pdf"), {}).id, 2);
    change([](Stand& stand) {
        stand.jobNotFound = true;
        stand.attributesDropped = true;
    });
    EXPECT_EQ(destination->status(2), std::nullopt);
    change([](Stand& stand) {
        stand.attributesDropped = false;
        stand.upTime.reset();
    });
    EXPECT_EQ(destination->status(2)->state, IPPJobState::completed);
}

// A printer that is frozen when a job is sent (it cannot list its jobs first, and takes the document without an
// answer) lists the job once it thaws: a job it made after the send is found and its end seen; one made before
// the send is not taken for it. A printer that answers but never lists the job gives it up after a while.
TEST_F(DirectPrinterTest, AJobSentWhileThePrinterWasFrozenIsFoundByWhenThePrinterMadeIt) {
    auto destination = make();
    change([](Stand& stand) { stand.closeAfterPrintJob = true; });
    const RemoteJobStatus sent = destination->forward(document("page.pdf", "application/pdf"), {});
    ASSERT_LT(sent.id, 0);
    now_ += std::chrono::seconds(30);
    change([](Stand& stand) {
        stand.listedJobState = 9;
        stand.listedTimes = std::pair<int32_t, int32_t>(10, 100);
    });
    EXPECT_EQ(destination->status(sent.id), std::nullopt) << "made 90 seconds ago: an older job";
    change([](Stand& stand) { stand.listedTimes = std::pair<int32_t, int32_t>(95, 100); });
    const auto done = destination->status(sent.id);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->id, sent.id);
    EXPECT_EQ(done->state, IPPJobState::completed);

    // Never listed while the printer answers: given up once the limit has passed since it first answered so.
    change([](Stand& stand) { stand.closedJobLost = true; });
    const RemoteJobStatus lost = destination->forward(document("page.pdf", "application/pdf"), {});
    ASSERT_LT(lost.id, 0);
    EXPECT_EQ(destination->status(lost.id), std::nullopt);
    now_ += DirectPrinterDestination::kUnlistedLimit;
    const auto givenUp = destination->status(lost.id);
    ASSERT_TRUE(givenUp);
    EXPECT_EQ(givenUp->state, IPPJobState::aborted);
    EXPECT_EQ(givenUp->message, std::string(DirectPrinterDestination::kNeverListedMessage));
}

TEST_F(DirectPrinterTest, StatusCancelReadinessAndRefusals) {
    auto destination = make();
    auto status = destination->status(7);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->id, 7);
    EXPECT_EQ(status->state, IPPJobState::processing);
    EXPECT_EQ(status->impressionsCompleted, 2);
    const auto asked = printer_.received(0x0009).back();
    EXPECT_EQ(asked.request.attribute("job-id", IPPGroupTag::operation)->values.front().intValue(), 7);

    destination->cancel(7, std::nullopt);
    EXPECT_EQ(operationText(printer_.received(0x0008).back().request, "requesting-user-name"), "Tarnix");
    destination->cancel(7, "bob");
    EXPECT_EQ(operationText(printer_.received(0x0008).back().request, "requesting-user-name"), "bob");
    change([](Stand& stand) { stand.cancelStatus = 0x0401; });
    auto refused = test::thrownError<CUPSError>([&] { destination->cancel(7, "bob"); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message().rfind("Cancel-Job failed with", 0), 0u);

    EXPECT_EQ(destination->readiness(), QueueReadiness::readyNow());
    change([](Stand& stand) { stand.printerState = 5; });
    EXPECT_FALSE(destination->readiness().ready);
    change([](Stand& stand) { stand.getStatus = 0x0501; });
    EXPECT_EQ(destination->readiness(), (QueueReadiness{false, "isn't answering", false}));

    change([](Stand& stand) { stand.printAnswersJobID = false; });
    auto noID = test::thrownError<CUPSError>([&] { destination->forward(document("page.pdf", "application/pdf"), {}); });
    ASSERT_TRUE(noID);
    EXPECT_EQ(noID->operation(), "Print-Job");

    // Nobody listening: status is absent, readiness says so.
    auto gone = std::make_shared<DirectPrinterDestination>("ipp://127.0.0.1:1/ipp/print", 2, trust_);
    EXPECT_FALSE(gone->status(1));
    EXPECT_EQ(gone->readiness().reason, "isn't answering");
}

// The TLS layer is replaced by a connector that shows a fixed certificate and then speaks plain TCP to the
// stand-in printer: what is tested here is what the destination makes of the store's decision.
TEST_F(DirectPrinterTest, AnUntrustedCertificateFailsWithTheNoticeUntilTheUserTrustsIt) {
    const PresentedCertificate certificate{
        "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89",
        "CN=printer", false};
    const auto previous = TLSClient::connector();
    TLSClient::setConnector([certificate](const std::string& host, uint16_t port, const std::string&, int timeout,
                                          std::optional<int>, const TLSClient::Accept& accept) -> std::shared_ptr<ByteStream> {
        if (!accept(certificate)) throw TLSClientError::refused(certificate);
        return SocketStream::connect(host, port, timeout);
    });
    auto destination = make("ipps");
    auto refused = test::thrownError<DirectPrinterDestination::UntrustedCertificate>(
        [&] { destination->forward(document("page.pdf", "application/pdf"), {}); });
    ASSERT_TRUE(refused);
    const std::string address = "127.0.0.1:" + std::to_string(printer_.port());
    EXPECT_EQ(refused->message(), address + " uses a certificate Tarnix hasn't been told to trust (SHA-256 " +
                                      certificate.fingerprint + "). Review it in Tarnix Settings > Printers.");
    const auto pending = trust_.pending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(refused->notice(), pending.front());
    EXPECT_EQ(destination->readiness(), (QueueReadiness{false, "is waiting for you to trust its certificate", false}));
    EXPECT_TRUE(printer_.received(0x0002).empty());

    trust_.trustAlways(address, certificate.fingerprint);
    EXPECT_EQ(destination->forward(document("page.pdf", "application/pdf"), {}).id, 1);
    TLSClient::setConnector(previous);
}

}  // namespace
}  // namespace tarnix
