// Readiness from printer attributes, and a primary queue with its backup: where jobs go, the sentences their
// messages carry, the state phones are shown, and status and cancel reaching the one printer that has the job
// even when both printers use the same job numbers.
#include "cups/fallback_destination.h"

#include <gtest/gtest.h>

#include "cups/stepped_clock.h"
#include "testkit/thrown_error.h"

namespace tarnix {
namespace {

using Clock = std::chrono::steady_clock;

TEST(QueueReadiness, FromPrinterAttributes) {
    auto state = [](int value) { return IPPAttribute("printer-state", IPPValue::enumeration(value)); };
    auto reasons = [](std::vector<IPPValue> values) { return IPPAttribute("printer-state-reasons", std::move(values)); };
    const IPPAttribute notAccepting("printer-is-accepting-jobs", IPPValue::boolean(false));
    const std::pair<std::vector<IPPAttribute>, QueueReadiness> cases[] = {
        {{notAccepting, state(5)}, {false, "isn't accepting jobs", false}},
        {{state(5)}, {false, "is paused", false}},
        {{state(4), reasons({IPPValue::integer(1), IPPValue::keyword("offline-report")})}, {false, "is offline", false}},
        {{reasons({IPPValue::keyword("shutdown")})}, {false, "is offline", false}},
        {{state(4)}, {true, std::nullopt, true}},
        {{state(3), reasons({IPPValue::keyword("media-empty-warning")})}, {true, std::nullopt, false}},
        {{IPPAttribute("printer-state", IPPValue::keyword("stopped")),
          IPPAttribute("printer-is-accepting-jobs", IPPValue::integer(0))},
         {true, std::nullopt, false}},
        {{}, {true, std::nullopt, false}},
    };
    for (const auto& [attributes, expected] : cases) EXPECT_EQ(QueueReadiness::from(attributes), expected);
}

// A printer standing in for a queue: numbers its jobs from 1 as every printer does, and records what it gets.
class FakeMember final : public ForwardingMember {
public:
    QueueReadiness ready = QueueReadiness::readyNow();
    bool refuses = false;
    bool refusesAttributes = false;
    std::vector<IPPAttribute> attributes{IPPAttribute("printer-state", IPPValue::enumeration(3))};
    std::vector<std::vector<IPPAttribute>> forwarded;
    std::vector<int32_t> canceled;
    std::map<int32_t, RemoteJobStatus> jobs;
    int readinessAsked = 0;
    std::string name;

    explicit FakeMember(std::string name) : name(std::move(name)) {}

    QueueReadiness readiness() override {
        ++readinessAsked;
        return ready;
    }
    std::optional<std::vector<IPPAttribute>> capabilities() override { return attributes; }
    std::optional<std::vector<std::string>> liveDocumentFormats() override {
        return std::vector<std::string>{"image/urf"};
    }
    RemoteJobStatus forward(const ReceivedDocument&, const std::vector<IPPAttribute>& job) override {
        if (refuses || (refusesAttributes && !job.empty())) throw std::runtime_error(name + " refused");
        forwarded.push_back(job);
        const int32_t id = static_cast<int32_t>(forwarded.size());
        RemoteJobStatus status(id, IPPJobState::pending, {}, name + " job " + std::to_string(id));
        jobs.insert_or_assign(id, status);
        return status;
    }
    std::optional<RemoteJobStatus> status(int32_t id) override {
        auto found = jobs.find(id);
        if (found == jobs.end()) return std::nullopt;
        return found->second;
    }
    void cancel(int32_t id, const std::optional<std::string>&) override { canceled.push_back(id); }
    ForwardedJobName forwardedJobName(int32_t id) override { return {id, true, std::nullopt}; }
};

class FallbackTest : public ::testing::Test {
protected:
    // Asks under way in the background end before the members and the clock go.
    ~FallbackTest() override { settled(); }
    static void settled() { EXPECT_TRUE(PrinterAsks::waitUntilIdle(std::chrono::seconds(60))); }

    std::shared_ptr<FakeMember> primary = std::make_shared<FakeMember>("primary");
    std::shared_ptr<FakeMember> backup = std::make_shared<FakeMember>("backup");
    testing_support::SteppedClock now;
    FallbackDestination fallback{primary, "Office Inkjet", backup, "Hall Laser", [this] { return now(); }};
    const ReceivedDocument document{.jobID = 1, .jobName = "doc", .userName = "ann", .format = "application/pdf"};
    const std::vector<IPPAttribute> job{IPPAttribute("sides", IPPValue::keyword("one-sided"))};
};

TEST_F(FallbackTest, APausedPrimarySendsJobsToTheBackupWithASentence) {
    primary->ready = {false, "is paused", false};
    RemoteJobStatus status = fallback.forward(document, job);
    EXPECT_EQ(backup->forwarded.size(), 1u);
    EXPECT_TRUE(primary->forwarded.empty());
    EXPECT_EQ(status.message, "Sent to Hall Laser because Office Inkjet is paused. backup job 1");

    backup->jobs.at(1) = RemoteJobStatus(1, IPPJobState::completed, {}, "Done.");
    EXPECT_EQ(fallback.status(status.id)->message, "Printed on Hall Laser because Office Inkjet is paused.");
    // Ended otherwise there, it says so.
    backup->jobs.at(1) = RemoteJobStatus(1, IPPJobState::canceled, {});
    EXPECT_EQ(fallback.status(status.id)->message, "Sent to Hall Laser because Office Inkjet is paused; canceled there.");
    backup->jobs.at(1) = RemoteJobStatus(1, IPPJobState::aborted, {}, "Filter failed");
    EXPECT_EQ(fallback.status(status.id)->message,
              "Sent to Hall Laser because Office Inkjet is paused; stopped there before it was done. Filter failed");

    // A not-ready primary without a phrase; a backup that does not take the job's attributes.
    primary->ready = {false, std::nullopt, false};
    backup->refusesAttributes = true;
    RemoteJobStatus second = fallback.forward(document, job);
    EXPECT_EQ(second.message, "Sent to Hall Laser because Office Inkjet isn't ready. backup job 2");
    EXPECT_TRUE(backup->forwarded.back().empty());

    // Neither ready: the primary gets it all the same, and its error is the one seen.
    backup->ready = {false, "is offline", false};
    fallback.forward(document, job);
    EXPECT_EQ(primary->forwarded.size(), 1u);
    primary->refuses = true;
    auto error = test::thrownError<std::runtime_error>([&] { fallback.forward(document, job); });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "primary refused");
}

TEST_F(FallbackTest, ARefusedJobGoesToTheBackupAndOnlyThePrimarysErrorIsSeenWhenBothRefuse) {
    primary->refuses = true;
    RemoteJobStatus status = fallback.forward(document, job);
    EXPECT_EQ(status.message, "Sent to Hall Laser because Office Inkjet refused the job. backup job 1");
    EXPECT_EQ(backup->readinessAsked, 0);

    backup->refuses = true;
    auto error = test::thrownError<std::runtime_error>([&] { fallback.forward(document, job); });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "primary refused");
}

TEST_F(FallbackTest, JobsWithEqualNumbersOnBothPrintersAreToldApart) {
    // Job 1 on the primary, then job 1 on the backup: the printer must be able to follow and cancel both.
    RemoteJobStatus onPrimary = fallback.forward(document, job);
    primary->ready = {false, "is paused", false};
    RemoteJobStatus onBackup = fallback.forward(document, job);
    ASSERT_EQ(primary->forwarded.size(), 1u);
    ASSERT_EQ(backup->forwarded.size(), 1u);
    EXPECT_NE(onPrimary.id, onBackup.id);

    EXPECT_EQ(fallback.status(onPrimary.id)->message, "primary job 1");
    EXPECT_EQ(fallback.status(onPrimary.id)->id, onPrimary.id);
    EXPECT_EQ(fallback.status(onBackup.id)->message, "Sent to Hall Laser because Office Inkjet is paused. backup job 1");
    EXPECT_EQ(fallback.status(onBackup.id)->id, onBackup.id);
    // The job log names each queue's own CUPS job and the queue that took it.
    EXPECT_EQ(fallback.forwardedJobName(onPrimary.id).text(), "cups job 1 on Office Inkjet");
    EXPECT_EQ(fallback.forwardedJobName(onBackup.id).text(), "cups job 1 on Hall Laser");
    EXPECT_EQ(fallback.forwardedJobName(9999).text(), "job 9999");

    fallback.cancel(onBackup.id, "ann");
    EXPECT_EQ(backup->canceled, std::vector<int32_t>{1});
    EXPECT_TRUE(primary->canceled.empty());
    fallback.cancel(onPrimary.id, "ann");
    EXPECT_EQ(primary->canceled, std::vector<int32_t>{1});

    // An id never handed out reaches neither printer.
    EXPECT_FALSE(fallback.status(9999));
    EXPECT_THROW(fallback.cancel(9999, "ann"), ForwardedJobError);
    EXPECT_EQ(backup->canceled.size() + primary->canceled.size(), 2u);
}

TEST_F(FallbackTest, PhonesSeeTheBackupTakingOverOnlyWhileItIsReady) {
    EXPECT_EQ(fallback.capabilities(), primary->attributes);
    EXPECT_EQ(backup->readinessAsked, 0) << "a ready primary needs no backup";

    primary->attributes = {IPPAttribute("printer-state", IPPValue::enumeration(5)),
                           IPPAttribute("color-supported", IPPValue::boolean(true)),
                           IPPAttribute("printer-state-message", IPPValue::text("Paused"))};
    // Not heard from yet, the backup is asked in the background; meanwhile phones see the primary as it is.
    EXPECT_EQ(fallback.capabilities(), primary->attributes);
    settled();
    auto shown = fallback.capabilities();
    ASSERT_TRUE(shown);
    const std::vector<IPPAttribute> expected{
        IPPAttribute("color-supported", IPPValue::boolean(true)),
        IPPAttribute("printer-state", IPPValue::enumeration(3)),
        IPPAttribute("printer-state-reasons", IPPValue::keyword("none")),
        IPPAttribute("printer-is-accepting-jobs", IPPValue::boolean(true)),
        IPPAttribute("printer-state-message", IPPValue::text("Office Inkjet is paused, so jobs print on Hall Laser.")),
    };
    EXPECT_EQ(*shown, expected);
    fallback.capabilities();
    settled();
    EXPECT_EQ(backup->readinessAsked, 1);  // once within ten seconds

    backup->ready = {false, "is offline", false};
    EXPECT_EQ(fallback.capabilities(), expected);  // still the remembered answer
    now += std::chrono::seconds(10);
    EXPECT_EQ(fallback.capabilities(), expected);  // and while the backup is asked again
    settled();
    EXPECT_EQ(fallback.capabilities(), primary->attributes);
    EXPECT_EQ(backup->readinessAsked, 2);
    EXPECT_EQ(fallback.liveDocumentFormats(), std::vector<std::string>{"image/urf"});
}

}  // namespace
}  // namespace tarnix
