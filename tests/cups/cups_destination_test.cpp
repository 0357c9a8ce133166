// The CUPS destination against a stand-in CUPS: the capabilities cache, forwarding with attributes dropped and
// media names put back, conversions, the owner CUPS records, refusals and their texts, status, cancel and
// readiness.
#include "cups/cups_destination.h"

#include <gtest/gtest.h>

#include "conversion/pdf_file.h"
#include "cups/fake_cups.h"
#include "cups/refreshed_answer.h"
#include "cups/stepped_clock.h"
#include "testkit/file_contents.h"
#include "testkit/temp_dir.h"
#include "testkit/thrown_error.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeCUPS;
using Clock = std::chrono::steady_clock;

const fs::path kFixtures = fs::path(TARNIX_FIXTURES) / "printer";


// A queue that takes PDF and JPEG, accepts only media and media-col as job attributes, and names one size
// with a blank in it.
std::vector<IPPAttribute> queueAttributes(std::vector<std::string> formats = {"application/pdf", "image/jpeg"}) {
    std::vector<IPPValue> formatValues;
    for (auto& format : formats) formatValues.push_back(IPPValue::mimeMediaType(format));
    return {
        IPPAttribute("printer-state", IPPValue::enumeration(3)),
        IPPAttribute("document-format-supported", formatValues),
        IPPAttribute("job-creation-attributes-supported", {IPPValue::keyword("media"), IPPValue::keyword("media-col")}),
        IPPAttribute("media-supported", {IPPValue::keyword("na_letter_8.5x11in"), IPPValue::keyword("na_Foo Bar_8x10in")}),
    };
}

struct Stand {
    std::vector<IPPAttribute> attributes = queueAttributes();
    uint16_t getStatus = 0;
    uint16_t printStatus = 0;
    bool printAnswersJobID = true;
    int32_t nextJob = 100;
    // Get-Job-Attributes answers with this status and no job.
    uint16_t jobStatus = 0;
};

class CUPSDestinationTest : public ::testing::Test {
protected:
    CUPSDestinationTest()
        : cups_([this](const FakeCUPS::Received& received) {
              std::lock_guard guard(lock_);
              if (received.request.code == 0x000B) {
                  if (stand_.getStatus >= 0x0100) return FakeCUPS::answer(received, stand_.getStatus);
                  return FakeCUPS::answer(received, 0, {IPPAttributeGroup(IPPGroupTag::printer, stand_.attributes)});
              }
              if (received.request.code == 0x0002) {
                  if (stand_.printStatus >= 0x0100) return FakeCUPS::answer(received, stand_.printStatus);
                  std::vector<IPPAttribute> job{IPPAttribute("job-state", IPPValue::enumeration(3))};
                  if (stand_.printAnswersJobID) job.emplace_back("job-id", IPPValue::integer(stand_.nextJob++));
                  return FakeCUPS::answer(received, 0, {IPPAttributeGroup(IPPGroupTag::job, job)});
              }
              if (received.request.code == 0x0009) {
                  if (stand_.jobStatus >= 0x0100) return FakeCUPS::answer(received, stand_.jobStatus);
                  return FakeCUPS::answer(received, 0, {IPPAttributeGroup(IPPGroupTag::job, {IPPAttribute(
                                                                                            "job-state", IPPValue::enumeration(9))})});
              }
              return FakeCUPS::answer(received, 0);
          }) {}
    // Asks under way in the background end before the stand-in CUPS goes.
    ~CUPSDestinationTest() override { EXPECT_TRUE(PrinterAsks::waitUntilIdle(std::chrono::seconds(60))); }

    std::shared_ptr<CUPSDestination> makeDestination() {
        return std::make_shared<CUPSDestination>(
            CUPSClient(IPPEndpoint::unixSocket(cups_.socket()), "svc"), CUPSQueue("Office Printer", ""),
            CUPSDestination::Options{.cacheLifetime = std::chrono::seconds(10), .clock = [this] { return now_(); }});
    }
    void change(const std::function<void(Stand&)>& edit) {
        std::lock_guard guard(lock_);
        edit(stand_);
    }
    // A lifetime later: the next read starts an ask in the background, which ends before this returns.
    void later(CUPSDestination& destination) {
        now_ += std::chrono::seconds(30);
        destination.capabilities();
        ASSERT_TRUE(PrinterAsks::waitUntilIdle(std::chrono::seconds(60)));
    }
    std::vector<FakeCUPS::Received> requests(uint16_t operation) const {
        std::vector<FakeCUPS::Received> found;
        for (auto& received : cups_.received()) {
            if (received.request.code == operation) found.push_back(received);
        }
        return found;
    }
    static ReceivedDocument document(const std::string& file, const std::string& format, std::string user = "ann") {
        return ReceivedDocument{.jobID = 1, .jobName = "Report", .userName = std::move(user), .format = format,
                                .data = SharedBytes(test::readBytes(kFixtures / file))};
    }

    std::mutex lock_;  // guards stand_
    Stand stand_;
    testing_support::SteppedClock now_;
    FakeCUPS cups_;
};

TEST_F(CUPSDestinationTest, CapabilitiesAreAskedOnceACacheLifetimeAndKeptWhileCUPSFails) {
    auto destination = makeDestination();
    auto first = destination->capabilities();
    ASSERT_TRUE(first);
    destination->capabilities();
    EXPECT_EQ(requests(0x000B).size(), 1u);
    // Media names are advertised repaired.
    EXPECT_EQ(first->at(3).values[1], IPPValue::keyword("na_foo-bar_8x10in"));

    // Due: the caller gets what is known while CUPS is asked in the background.
    change([](Stand& s) { s.attributes.pop_back(); });
    now_ += std::chrono::seconds(10);
    EXPECT_EQ(destination->capabilities(), first);
    ASSERT_TRUE(PrinterAsks::waitUntilIdle(std::chrono::seconds(60)));
    EXPECT_EQ(requests(0x000B).size(), 2u);
    const auto second = destination->capabilities();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->size(), first->size() - 1);

    change([](Stand& s) { s.getStatus = 0x0406; });
    now_ += std::chrono::seconds(11);
    EXPECT_EQ(destination->capabilities(), second);
    ASSERT_TRUE(PrinterAsks::waitUntilIdle(std::chrono::seconds(60)));
    EXPECT_EQ(destination->capabilities(), second);
    ASSERT_TRUE(PrinterAsks::waitUntilIdle(std::chrono::seconds(60)));
    EXPECT_EQ(requests(0x000B).size(), 4u);  // a failed ask is made again at the next call
}

TEST_F(CUPSDestinationTest, ForwardDropsUnacceptedAttributesAndPutsCUPSMediaNamesBack) {
    auto destination = makeDestination();
    const std::vector<IPPAttribute> job{
        IPPAttribute("sides", IPPValue::keyword("two-sided-long-edge")),
        IPPAttribute("media", IPPValue::keyword("na_foo-bar_8x10in")),
    };
    RemoteJobStatus status = destination->forward(document("page.pdf", "application/pdf", "ann\x1b[31m\xc2\x85x"), job);
    EXPECT_EQ(status.id, 100);
    EXPECT_EQ(status.state, IPPJobState::pending);

    auto prints = requests(0x0002);
    ASSERT_EQ(prints.size(), 1u);
    const IPPMessage& sent = prints[0].request;
    EXPECT_EQ(prints[0].path, "/printers/Office%20Printer");
    EXPECT_EQ(sent.attribute("printer-uri", IPPGroupTag::operation)->values[0],
              IPPValue::uri("ipp://localhost/printers/Office%20Printer"));
    // The owner CUPS records is the phone's user, without the control characters.
    EXPECT_EQ(sent.attribute("requesting-user-name", IPPGroupTag::operation)->values[0], IPPValue::name("ann[31mx"));
    EXPECT_EQ(sent.attribute("job-name", IPPGroupTag::operation)->values[0], IPPValue::name("Report"));
    EXPECT_EQ(sent.attribute("document-format", IPPGroupTag::operation)->values[0],
              IPPValue::mimeMediaType("application/pdf"));
    const IPPAttributeGroup* group = sent.group(IPPGroupTag::job);
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(group->attributes.size(), 1u);
    EXPECT_EQ(group->attributes[0], IPPAttribute("media", IPPValue::keyword("na_Foo Bar_8x10in")));
    EXPECT_EQ(prints[0].document, test::readBytes(kFixtures / "page.pdf"));

    // Without job-creation-attributes-supported every attribute goes on.
    change([](Stand& s) { s.attributes.erase(s.attributes.begin() + 2); });
    ASSERT_NO_FATAL_FAILURE(later(*destination));
    destination->forward(document("page.pdf", "application/pdf"), job);
    EXPECT_EQ(requests(0x0002).back().request.group(IPPGroupTag::job)->attributes.size(), 2u);
    // A list without a single name (here: a value of another kind) lets none through.
    change([](Stand& s) { s.attributes.push_back(IPPAttribute("job-creation-attributes-supported", IPPValue::integer(0))); });
    ASSERT_NO_FATAL_FAILURE(later(*destination));
    destination->forward(document("page.pdf", "application/pdf"), job);
    EXPECT_EQ(requests(0x0002).back().request.group(IPPGroupTag::job), nullptr);
}

TEST_F(CUPSDestinationTest, OwnerNames) {
    const std::pair<std::string, std::string> cases[] = {
        {"ann", "ann"},
        {"", "svc"},
        {"\n\t\x7f", "svc"},
        {"J\u00fcrgen\r\n", "J\u00fcrgen"},
        {std::string(300, 'a'), std::string(255, 'a')},
        // Cut on a character boundary: 127 two-byte characters fit, the 128th would end past byte 255.
        {"a" + [] { std::string s; for (int i = 0; i < 200; ++i) s += "\u00e9"; return s; }(),
         "a" + [] { std::string s; for (int i = 0; i < 127; ++i) s += "\u00e9"; return s; }()},
    };
    for (const auto& [given, expected] : cases) EXPECT_EQ(CUPSDestination::ownerName(given, "svc"), expected) << given;
}

TEST_F(CUPSDestinationTest, RasterAndJPEGAreConvertedOnlyWhereCUPSCannotTakeThem) {
    auto destination = makeDestination();
    const std::vector<IPPAttribute> indexCard{IPPAttribute("media", IPPValue::keyword("na_index-4x6_4x6in"))};
    destination->forward(document("page.pwg", "image/pwg-raster"), {});
    destination->forward(document("page.jpg", "image/jpeg"), indexCard);
    auto prints = requests(0x0002);
    ASSERT_EQ(prints.size(), 2u);
    EXPECT_EQ(prints[0].request.attribute("document-format", IPPGroupTag::operation)->values[0],
              IPPValue::mimeMediaType("application/pdf"));
    EXPECT_EQ(PDFFile(prints[0].document).pages().size(), 1u);
    EXPECT_EQ(prints[1].request.attribute("document-format", IPPGroupTag::operation)->values[0],
              IPPValue::mimeMediaType("image/jpeg"));

    // A queue that takes raster but not JPEG: raster goes as it is, JPEG becomes a PDF on the job's page.
    change([](Stand& s) { s.attributes = queueAttributes({"application/pdf", "image/pwg-raster"}); });
    ASSERT_NO_FATAL_FAILURE(later(*destination));
    destination->forward(document("page.pwg", "image/pwg-raster"), {});
    destination->forward(document("page.jpg", "image/jpeg"), indexCard);
    destination->forward(document("page.jpg", "image/jpeg"), {});
    prints = requests(0x0002);
    ASSERT_EQ(prints.size(), 5u);
    EXPECT_EQ(prints[2].request.attribute("document-format", IPPGroupTag::operation)->values[0],
              IPPValue::mimeMediaType("image/pwg-raster"));
    EXPECT_EQ(prints[2].document, test::readBytes(kFixtures / "page.pwg"));
    for (size_t i : {3u, 4u}) {
        EXPECT_EQ(prints[i].request.attribute("document-format", IPPGroupTag::operation)->values[0],
                  IPPValue::mimeMediaType("application/pdf"));
    }
    PDFFile card(prints[3].document);
    ASSERT_EQ(card.pages().size(), 1u);
    const PDFRect box = card.pages()[0].mediaBox;
    EXPECT_EQ(std::min(box.width, box.height), 288);
    EXPECT_EQ(std::max(box.width, box.height), 432);
    PDFFile letter(prints[4].document);
    EXPECT_EQ(std::max(letter.pages()[0].mediaBox.width, letter.pages()[0].mediaBox.height), 792);

    // An unknown format goes unchanged as application/octet-stream.
    destination->forward(document("page.pdf", "text/plain"), {});
    EXPECT_EQ(requests(0x0002).back().request.attribute("document-format", IPPGroupTag::operation)->values[0],
              IPPValue::mimeMediaType("application/octet-stream"));
}

TEST_F(CUPSDestinationTest, WhileCUPSCannotBeAskedRasterGoesAsPDFJPEGAsJPEGAndEveryAttributeGoesOn) {
    change([](Stand& s) { s.getStatus = 0x0406; });
    auto destination = makeDestination();
    EXPECT_FALSE(destination->capabilities());
    EXPECT_FALSE(destination->liveDocumentFormats());
    EXPECT_FALSE(destination->takesPDF());
    const std::vector<IPPAttribute> job{IPPAttribute("sides", IPPValue::keyword("one-sided"))};
    destination->forward(document("page.urf", "image/urf"), job);
    destination->forward(document("page.jpg", "image/jpeg"), job);
    auto prints = requests(0x0002);
    ASSERT_EQ(prints.size(), 2u);
    EXPECT_EQ(prints[0].request.attribute("document-format", IPPGroupTag::operation)->values[0],
              IPPValue::mimeMediaType("application/pdf"));
    EXPECT_EQ(prints[1].request.attribute("document-format", IPPGroupTag::operation)->values[0],
              IPPValue::mimeMediaType("image/jpeg"));
    for (const auto& print : prints) EXPECT_EQ(print.request.group(IPPGroupTag::job)->attributes, job);
}

TEST_F(CUPSDestinationTest, RefusalsAndTheirTexts) {
    auto destination = makeDestination();
    destination->capabilities();
    change([](Stand& s) { s.printStatus = 0x040A; });
    auto missing = test::thrownError<CUPSError>([&] { destination->forward(document("page.pdf", "application/pdf"), {}); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->kind(), CUPSError::Kind::missingFilters);
    EXPECT_EQ(missing->message(),
              "Print-Job failed with client-error-document-format-not-supported (CUPS on this computer has no filters "
              "to print PDFs with; install the cups package (sudo apt install cups))");
    auto jpeg = test::thrownError<CUPSError>([&] { destination->forward(document("page.jpg", "image/jpeg"), {}); });
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->kind(), CUPSError::Kind::status);
    EXPECT_EQ(jpeg->message(), "Print-Job failed with client-error-document-format-not-supported");

    change([](Stand& s) {
        s.printStatus = 0;
        s.printAnswersJobID = false;
    });
    auto noID = test::thrownError<CUPSError>([&] { destination->forward(document("page.pdf", "application/pdf"), {}); });
    ASSERT_TRUE(noID);
    EXPECT_EQ(noID->message(), "Print-Job failed with successful-ok");

    // A conversion that fails sends nothing.
    const size_t before = requests(0x0002).size();
    ReceivedDocument broken = document("page.pdf", "image/urf");
    EXPECT_THROW(destination->forward(broken, {}), std::exception);
    EXPECT_EQ(requests(0x0002).size(), before);
}

TEST_F(CUPSDestinationTest, StatusCancelAndReadiness) {
    auto destination = makeDestination();
    EXPECT_EQ(destination->status(7)->state, IPPJobState::completed);
    destination->cancel(7, "bob\x07");
    destination->cancel(8, std::nullopt);
    auto cancels = requests(0x0008);
    ASSERT_EQ(cancels.size(), 2u);
    EXPECT_EQ(cancels[0].request.attribute("requesting-user-name", IPPGroupTag::operation)->values[0], IPPValue::name("bob"));
    EXPECT_EQ(cancels[1].request.attribute("requesting-user-name", IPPGroupTag::operation)->values[0], IPPValue::name("svc"));
    EXPECT_EQ(destination->readiness(), (QueueReadiness{true, std::nullopt, false}));
    EXPECT_EQ(destination->forwardedJobName(7).text(), "cups job 7");
    // A job CUPS dropped from its history ended there; any other refusal tells nothing.
    change([](Stand& s) { s.jobStatus = 0x0406; });
    const auto dropped = destination->status(7);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(*dropped, RemoteJobStatus(7, IPPJobState::completed, {"job-completed-successfully"},
                                        CUPSDestination::kNoLongerListedMessage));
    change([](Stand& s) { s.jobStatus = 0x0401; });
    EXPECT_FALSE(destination->status(7));

    auto gone = std::make_shared<CUPSDestination>(CUPSClient(IPPEndpoint::unixSocket("/nonexistent/cups.sock"), "svc"),
                                                  CUPSQueue("q", ""));
    EXPECT_EQ(gone->readiness(), (QueueReadiness{false, "isn't answering", false}));
    EXPECT_FALSE(gone->status(7));
    EXPECT_THROW(gone->cancel(7, std::nullopt), std::exception);
}

TEST(CUPSDestination, LiveFormatsForQueuesWithoutPDF) {
    using Set = std::optional<std::set<std::string>>;
    using List = std::optional<std::vector<std::string>>;
    const std::pair<Set, List> cases[] = {
        {std::nullopt, std::nullopt},
        {Set({"application/octet-stream", "image/urf"}), List({"image/urf"})},
        {Set({"application/pdf", "image/urf"}), std::nullopt},
        {Set({"image/jpeg", "image/urf"}), List({"image/urf", "image/jpeg"})},
        {Set({"image/pwg-raster"}), std::nullopt},
    };
    for (const auto& [set, list] : cases) EXPECT_EQ(CUPSDestination::formats(set), list);
}

TEST(CUPSDestination, ThePageAJobAsksFor) {
    auto size = [](int x, int y) {
        return IPPAttribute("media-size", IPPValue::collection({IPPAttribute("x-dimension", IPPValue::integer(x)),
                                                                IPPAttribute("y-dimension", IPPValue::integer(y))}));
    };
    const std::pair<std::vector<IPPAttribute>, std::optional<PDFRect>> cases[] = {
        {{IPPAttribute("media", IPPValue::keyword("na_index-4x6_4x6in"))}, PDFRect{0, 0, 288, 432}},
        {{IPPAttribute("media-col", IPPValue::collection({size(21590, 27940)}))}, PDFRect{0, 0, 612, 792}},
        {{IPPAttribute("media-col", IPPValue::collection({size(0, 27940), IPPAttribute("media-size-name", IPPValue::keyword("na_index-4x6_4x6in"))}))},
         PDFRect{0, 0, 288, 432}},
        // An unreadable media falls through to the media-col.
        {{IPPAttribute("media", IPPValue::keyword("Letter")), IPPAttribute("media-col", IPPValue::collection({size(21590, 27940)}))},
         PDFRect{0, 0, 612, 792}},
        {{IPPAttribute("media-col", IPPValue::keyword("x"))}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& [job, page] : cases) {
        auto found = CUPSDestination::pageSize(job);
        ASSERT_EQ(found.has_value(), page.has_value());
        if (page) {
            EXPECT_NEAR(found->width, page->width, 0.01);
            EXPECT_NEAR(found->height, page->height, 0.01);
        }
    }
}

}  // namespace
}  // namespace tarnix
