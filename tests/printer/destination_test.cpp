#include "printer/destination.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <unordered_set>

namespace tarnix {
namespace {

// Leaves `declaredFormat` and `clientAddress` unset on purpose: a later test expects both to be
// absent. The job name also decides the path `Folder` reports, "/tmp/Report.pdf".
ReceivedDocument document() {
    return ReceivedDocument{.jobID = 7,
                            .jobName = "Report",
                            .userName = "anna",
                            .format = "application/pdf",
                            .data = bytesOf("%PDF-1.7"),
                            .documentNumber = 1,
                            .printerName = "Office"};
}

class Folder : public Destination {
public:
    // Only composes a path from the job name; nothing is written to disk.
    Delivery deliver(const ReceivedDocument& doc) override {
        return Delivery{{"/tmp/" + doc.jobName + ".pdf"}, {"Saved as it arrived."}};
    }
};

class Queue : public ForwardingDestination {
public:
    bool refuse = false;
    // Starts with one entry so that finding the list empty after a delivery proves `forward` ran
    // and was given no attributes.
    std::vector<IPPAttribute> lastAttributes{IPPAttribute("stale", IPPValue::integer(1))};

    RemoteJobStatus forward(const ReceivedDocument&, const std::vector<IPPAttribute>& jobAttributes) override {
        // Throws before the assignment below, so a refused job leaves the attributes of the
        // previous one in place.
        if (refuse) throw std::runtime_error("queue refused the job");
        lastAttributes = jobAttributes;
        return RemoteJobStatus(42, IPPJobState::pending, {"none"}, "Queued.");
    }
    std::optional<RemoteJobStatus> status(int32_t) override { return std::nullopt; }
    void cancel(int32_t, const std::optional<std::string>&) override {}
    ForwardedJobName forwardedJobName(int32_t remoteJob) override { return {remoteJob, true, std::nullopt}; }
};

// Holds back and forwards: nothing in the contract makes the two exclude each other.
class HoldingQueue : public Queue, public HoldingDestination {
public:
    int64_t heldCount() const override { return 2; }
    std::optional<Delivery> release() override { return Delivery{}; }
};

TEST(Destination, KindsAreFoundByAskingTheObject) {
    std::shared_ptr<Destination> folder = std::make_shared<Folder>();
    std::shared_ptr<Destination> queue = std::make_shared<Queue>();
    // This conversion compiles only while `HoldingQueue` has a single, unambiguous `Destination`
    // base.
    std::shared_ptr<Destination> both = std::make_shared<HoldingQueue>();

    EXPECT_FALSE(std::dynamic_pointer_cast<ForwardingDestination>(folder));
    EXPECT_FALSE(std::dynamic_pointer_cast<HoldingDestination>(folder));
    EXPECT_FALSE(folder->capabilities());
    EXPECT_FALSE(folder->liveDocumentFormats());
    EXPECT_EQ(folder->deliver(document()).files, std::vector<std::filesystem::path>{"/tmp/Report.pdf"});

    EXPECT_TRUE(std::dynamic_pointer_cast<ForwardingDestination>(queue));
    EXPECT_FALSE(std::dynamic_pointer_cast<HoldingDestination>(queue));

    auto holding = std::dynamic_pointer_cast<HoldingDestination>(both);
    ASSERT_TRUE(holding);
    EXPECT_EQ(holding->heldCount(), 2);
    EXPECT_TRUE(std::dynamic_pointer_cast<ForwardingDestination>(both));
    // `HoldingQueue` defines no `deliver` of its own, so being able to hold does not change the
    // result: the document is forwarded and an empty delivery comes back.
    EXPECT_EQ(both->deliver(document()), Delivery{});
}

TEST(ForwardingDestination, DeliverForwardsWithoutAttributesAndReportsNothing) {
    auto queue = std::make_shared<Queue>();
    // Both pointers share one object: delivery goes through the base interface, while `queue`
    // gives access to the recorded attributes and the `refuse` switch.
    std::shared_ptr<Destination> destination = queue;
    EXPECT_EQ(destination->deliver(document()), Delivery{});
    EXPECT_TRUE(queue->lastAttributes.empty());

    queue->refuse = true;
    // The exception from `forward` must reach the caller of `deliver`, not turn into an empty
    // delivery.
    EXPECT_THROW(destination->deliver(document()), std::runtime_error);
}

TEST(ReceivedDocument, OptionalFieldsStayAbsentWhenLeftOut) {
    auto doc = document();
    EXPECT_FALSE(doc.declaredFormat);
    EXPECT_FALSE(doc.clientAddress);
    // Neither side has files, so the note alone must make them unequal.
    EXPECT_NE(Delivery({}, {"Converted to PDF."}), Delivery{});
}

TEST(SaveFormat, OnlyTheExactRawTextsNameACase) {
    EXPECT_EQ(SaveFormat::fromRaw("document"), SaveFormat::document);
    EXPECT_EQ(SaveFormat::fromRaw("images"), SaveFormat::images);
    // Parsing neither folds case nor trims: "Document" and "images " with its trailing space both
    // give no value.
    for (const char* other : {"Document", "image", "", "images "}) EXPECT_FALSE(SaveFormat::fromRaw(other)) << other;
    ASSERT_EQ(SaveFormat::allCases().size(), 2u);
    EXPECT_EQ(SaveFormat::allCases()[0].rawValue(), "document");
    EXPECT_EQ(SaveFormat::allCases()[1].rawValue(), "images");
    // Needs a hash that agrees with equality; the two equal values then collapse into one element.
    std::unordered_set<SaveFormat> set{SaveFormat::images, SaveFormat::images};
    EXPECT_EQ(set.size(), 1u);
}

TEST(ForwardedJobName, OnlyTheSchedulersNumbersAreCalledCUPSJobs) {
    // Each name is job number, CUPS flag, then place. A missing number gives "unconfirmed", the
    // flag adds "cups", and a missing place drops the "on" part, so {3, false, nullopt} reads "job
    // 3".
    const struct {
        ForwardedJobName name;
        const char* text;
    } cases[] = {
        {{12, true, std::nullopt}, "cups job 12"},
        {{12, true, "Office"}, "cups job 12 on Office"},
        {{7, false, "ipp://192.168.1.20/ipp/print"}, "job 7 on ipp://192.168.1.20/ipp/print"},
        {{std::nullopt, false, "ipp://printer.local/ipp/print"}, "unconfirmed job on ipp://printer.local/ipp/print"},
        {{std::nullopt, true, "Office"}, "unconfirmed cups job on Office"},
        {{3, false, std::nullopt}, "job 3"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.name.text(), c.text);
}

TEST(RemoteJobStatus, ComparesEveryField) {
    RemoteJobStatus a(5, IPPJobState::processing, {"job-printing"});
    EXPECT_FALSE(a.message);
    EXPECT_FALSE(a.impressionsCompleted);
    EXPECT_EQ(a, RemoteJobStatus(5, IPPJobState::processing, {"job-printing"}));
    // Zero impressions is a reported count and differs from no count at all.
    EXPECT_NE(a, RemoteJobStatus(5, IPPJobState::processing, {"job-printing"}, std::nullopt, 0));
    EXPECT_NE(a, RemoteJobStatus(5, IPPJobState::completed, {"job-printing"}));
}

}  // namespace
}  // namespace tarnix
