// Forwarded jobs reach their end with nobody asking: when a job is asked about again, the watch that asks about
// unfinished jobs in the background (one ask per printer, a few printers at once, never twice about one job, not
// after it stopped), and the views that show what is known at once and have the watch ask about what they show.
#include "printer/remote_job_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "printer/virtual_printer.h"
#include "virtual_printer_support.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using testing_support::attribute;
using testing_support::eventually;
using testing_support::ippRequest;
using testing_support::kPDF;
using testing_support::PrinterRig;
using testing_support::textIn;

// What several printers elsewhere share: how many status questions are under way at once over all of them, and a
// switch that holds every question until the test lets it go.
struct Tally {
    std::mutex lock;
    std::condition_variable changed;
    bool holding = false;
    int underWay = 0;
    int mostAtOnce = 0;
};

// A printer elsewhere: takes every job as processing, tells the status the test set, and can hold every status
// question until the test lets it go, counting how many are under way at once, at it and over all printers.
class RemotePrinter : public ForwardingDestination {
public:
    explicit RemotePrinter(std::shared_ptr<Tally> shared = std::make_shared<Tally>(), int32_t first = 700)
        : tally(std::move(shared)), next(first) {}

    RemoteJobStatus forward(const ReceivedDocument&, const std::vector<IPPAttribute>&) override {
        std::lock_guard guard(tally->lock);
        const int32_t id = next++;
        return RemoteJobStatus(id, IPPJobState::processing, {"job-printing"});
    }
    std::optional<RemoteJobStatus> status(int32_t remoteJob) override {
        std::unique_lock guard(tally->lock);
        ++asks[remoteJob];
        ++underWay;
        ++tally->underWay;
        mostAtOnce = std::max(mostAtOnce, underWay);
        tally->mostAtOnce = std::max(tally->mostAtOnce, tally->underWay);
        tally->changed.notify_all();
        tally->changed.wait(guard, [&] { return !tally->holding; });
        --underWay;
        --tally->underWay;
        auto found = statuses.find(remoteJob);
        if (found == statuses.end()) return std::nullopt;
        return found->second;
    }
    void cancel(int32_t, const std::optional<std::string>&) override {}
    ForwardedJobName forwardedJobName(int32_t remoteJob) override { return {remoteJob, false, std::nullopt}; }

    void set(int32_t id, IPPJobState state, std::optional<std::string> message = std::nullopt) {
        std::lock_guard guard(tally->lock);
        statuses.insert_or_assign(id, RemoteJobStatus(id, state, {}, std::move(message)));
    }
    int askedAbout(int32_t id) {
        std::lock_guard guard(tally->lock);
        return asks[id];
    }
    int totalAsks() {
        std::lock_guard guard(tally->lock);
        int total = 0;
        for (const auto& [id, count] : asks) total += count;
        return total;
    }
    int most() {
        std::lock_guard guard(tally->lock);
        return mostAtOnce;
    }
    void hold(bool on) {
        std::lock_guard guard(tally->lock);
        tally->holding = on;
        tally->changed.notify_all();
    }
    // Waits until `count` questions are held, over all printers of the tally.
    bool waitUnderWay(int count) {
        std::unique_lock guard(tally->lock);
        return tally->changed.wait_for(guard, 60s, [&] { return tally->underWay >= count; });
    }

    const std::shared_ptr<Tally> tally;

private:
    // Guarded by the tally's lock.
    int32_t next;
    std::map<int32_t, RemoteJobStatus> statuses;
    std::map<int32_t, int> asks;
    int underWay = 0;
    int mostAtOnce = 0;
};

IPPMessage forJob(IPPOperation operation, int32_t id) {
    return ippRequest(operation, {attribute("job-id", IPPValue::integer(id)),
                                  attribute("requesting-user-name", IPPValue::name("anna"))});
}

IPPMessage printJob() {
    return ippRequest(IPPOperation::printJob, {attribute("requesting-user-name", IPPValue::name("anna")),
                                               attribute("job-name", IPPValue::name("Report"))});
}

std::string stateOf(VirtualPrinter& printer, int32_t id) {
    for (const Job& job : printer.recentJobs(100)) {
        if (job.id == id) return std::string(job.state.keyword());
    }
    return "";
}

std::string page(VirtualPrinter& printer) {
    HTTPRequest request;
    request.method = "GET";
    request.target = "/ipp/print";
    request.headers = {{"host", "printer.local:8631"}};
    return stringOf(printer.respond(request, "10.0.0.9").body);
}

TEST(RemotePolling, AForwardedJobIsAskedAboutUntilItEndsButNeverTwiceAtOnceNorTooOften) {
    const auto now = std::chrono::steady_clock::now();
    struct Case {
        const char* what;
        bool forwarded;
        IPPJobState state;
        bool asking;
        std::optional<std::chrono::steady_clock::duration> askedAgo;
        bool due;
    };
    const Case cases[] = {
        {"never asked", true, IPPJobState::processing, false, std::nullopt, true},
        {"pending there, never asked", true, IPPJobState::pending, false, std::nullopt, true},
        {"asked a while ago", true, IPPJobState::processing, false, 10s, true},
        {"asked exactly the interval ago", true, IPPJobState::processing, false, 3s, true},
        {"asked a moment ago", true, IPPJobState::processing, false, 2s, false},
        {"an ask under way", true, IPPJobState::processing, true, 10s, false},
        {"ended", true, IPPJobState::completed, false, 10s, false},
        {"canceled", true, IPPJobState::canceled, false, std::nullopt, false},
        {"saved here, never forwarded", false, IPPJobState::processing, false, std::nullopt, false},
    };
    for (const Case& c : cases) {
        Job job(1, "Report", "anna", std::chrono::system_clock::now(), std::nullopt, {});
        if (c.forwarded) job.remoteJobIDs.push_back(700);
        job.state = c.state;
        job.remoteAsking = c.asking;
        if (c.askedAgo) job.remoteAskedAt = now - *c.askedAgo;
        EXPECT_EQ(RemotePolling::due(job, now, 3s), c.due) << c.what;
    }
}

TEST(RemoteJobWatch, JobsLeftAloneEndWithNobodyAskingAndAreNotAskedAboutOnceEnded) {
    auto remote = std::make_shared<RemotePrinter>();
    auto watch = std::make_shared<RemoteJobWatch>(RemoteJobWatch::Options{.round = 20ms, .every = 0ms, .inFlight = 2});
    PrinterRig rig(VirtualPrinter::Options{.watch = watch}, remote);
    ASSERT_EQ(rig.send(printJob(), kPDF).code, IPPStatus(IPPStatus::successfulOK).rawValue());
    ASSERT_EQ(rig.send(printJob(), kPDF).code, IPPStatus(IPPStatus::successfulOK).rawValue());
    EXPECT_EQ(stateOf(*rig.printer, 1), "processing");
    remote->set(700, IPPJobState::completed);
    remote->set(701, IPPJobState::aborted, "Out of paper.");

    watch->start();
    ASSERT_TRUE(eventually([&] { return stateOf(*rig.printer, 2) == "aborted"; }, 60));
    ASSERT_TRUE(eventually([&] { return stateOf(*rig.printer, 1) == "completed"; }, 60));
    watch->stop();
    const auto jobs = rig.printer->recentJobs(10);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].stateMessage, "Out of paper.");
    EXPECT_EQ(jobs[1].stateMessage, "Printed.");

    // Ended jobs are never asked about again; a stopped watch asks about nothing.
    const int asked = remote->totalAsks();
    watch->round();
    watch->waitUntilIdle();
    rig.printer->refreshRemoteJobsInBackground();
    watch->waitUntilIdle();
    EXPECT_EQ(remote->totalAsks(), asked);
}

// Three printers with two unfinished jobs each, asked about while every question is held: each printer has one
// question under way at a time, two printers at once (the watch's limit), and no job is asked about twice, however
// many rounds and views come meanwhile.
TEST(RemoteJobWatch, AsksOneAtATimePerPrinterAFewPrintersAtOnceAndNeverTwiceAboutOneJob) {
    auto tally = std::make_shared<Tally>();
    auto watch = std::make_shared<RemoteJobWatch>(RemoteJobWatch::Options{.round = 1h, .every = 0ms, .inFlight = 2});
    std::vector<std::shared_ptr<RemotePrinter>> remotes;
    std::vector<std::unique_ptr<PrinterRig>> rigs;
    for (int32_t printer = 0; printer < 3; ++printer) {
        remotes.push_back(std::make_shared<RemotePrinter>(tally, 700 + 10 * printer));
        rigs.push_back(std::make_unique<PrinterRig>(VirtualPrinter::Options{.watch = watch}, remotes.back()));
        for (int i = 0; i < 2; ++i) ASSERT_EQ(rigs.back()->send(printJob(), kPDF).code, 0);
    }
    remotes[0]->hold(true);
    watch->round();
    ASSERT_TRUE(remotes[0]->waitUnderWay(2));
    // The same jobs again while their questions wait: none is handed out twice, and no printer gets a second
    // question under way, whether a round or a view asks.
    watch->round();
    for (const auto& rig : rigs) {
        rig->printer->refreshRemoteJobsInBackground();
        rig->send(ippRequest(IPPOperation::getJobs));
    }
    remotes[0]->hold(false);
    watch->waitUntilIdle();
    EXPECT_EQ(tally->mostAtOnce, 2);
    for (int32_t printer = 0; printer < 3; ++printer) {
        EXPECT_EQ(remotes[printer]->most(), 1) << printer;
        for (int32_t job = 0; job < 2; ++job) {
            EXPECT_EQ(remotes[printer]->askedAbout(700 + 10 * printer + job), 1) << printer << " " << job;
        }
    }
    watch->stop();
}

TEST(RemoteJobWatch, AStoppedWatchEndsItsRoundsAndWaitsForAsksUnderWay) {
    auto remote = std::make_shared<RemotePrinter>();
    auto watch = std::make_shared<RemoteJobWatch>(RemoteJobWatch::Options{.round = 1h, .every = 0ms, .inFlight = 1});
    PrinterRig rig(VirtualPrinter::Options{.watch = watch}, remote);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(rig.send(printJob(), kPDF).code, 0);
    remote->hold(true);
    watch->start();
    ASSERT_TRUE(remote->waitUnderWay(1));
    std::thread stopping([&] { watch->stop(); });
    EXPECT_TRUE(eventually([&] { return watch->stopping(); }, 60));
    remote->set(702, IPPJobState::completed);
    remote->hold(false);
    stopping.join();
    // The question under way (the newest job first) ended; the two behind it were dropped, not asked, and a view
    // that hands them to the stopped watch leaves them to be asked again later.
    EXPECT_EQ(remote->totalAsks(), 1);
    EXPECT_EQ(stateOf(*rig.printer, 3), "completed");
    rig.printer->refreshRemoteJobsInBackground();
    EXPECT_EQ(remote->totalAsks(), 1);
    const auto again = rig.printer->takeDueRemoteJobs(0ms);
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0]->id, 2);
    EXPECT_EQ(again[1]->id, 1);
    rig.printer->forgetRemoteAsk(again);
}

// A printer that takes the question and never answers: the status page, Get-Job-Attributes and Get-Jobs answer
// at once with what is known, and the job is asked about behind them, once for all of them; the answer shows in
// the views that come after it.
TEST(RemoteJobWatch, ViewsAnswerWithWhatIsKnownWhileTheirQuestionWaitsAndShowItsAnswerLater) {
    auto remote = std::make_shared<RemotePrinter>();
    // No watch given: the printer's own asks for it.
    PrinterRig rig(VirtualPrinter::Options{}, remote);
    ASSERT_EQ(rig.send(printJob(), kPDF).code, 0);
    remote->set(700, IPPJobState::completed);
    remote->hold(true);
    // Let go whatever happens below, so that the printer's own watch can end.
    const std::shared_ptr<void> release(nullptr, [&](void*) { remote->hold(false); });

    auto views = std::async(std::launch::async, [&] {
        std::vector<std::string> seen;
        seen.push_back(page(*rig.printer));
        seen.push_back(textIn(rig.send(forJob(IPPOperation::getJobAttributes, 1)), IPPGroupTag::job, "job-state-message"));
        seen.push_back(textIn(rig.send(ippRequest(IPPOperation::getJobs, {attribute("requested-attributes",
                                                                            IPPValue::keyword("job-state-message"))})),
                              IPPGroupTag::job, "job-state-message"));
        return seen;
    });
    // A view that waited for the printer would wait for as long as the question is held.
    ASSERT_EQ(views.wait_for(60s), std::future_status::ready) << "a view waited for the printer's answer";
    const auto seen = views.get();
    EXPECT_NE(seen[0].find("<td>processing</td>"), std::string::npos) << seen[0];
    EXPECT_EQ(seen[1], "Sent to the printer.");
    EXPECT_EQ(seen[2], "Sent to the printer.");
    EXPECT_TRUE(remote->waitUnderWay(1));
    EXPECT_EQ(remote->askedAbout(700), 1);

    remote->hold(false);
    EXPECT_TRUE(eventually([&] { return stateOf(*rig.printer, 1) == "completed"; }, 60));
    EXPECT_NE(page(*rig.printer).find("<td>completed</td>"), std::string::npos);
    EXPECT_EQ(textIn(rig.send(forJob(IPPOperation::getJobAttributes, 1)), IPPGroupTag::job, "job-state-message"),
              "Printed.");
    // Ended: never asked about again.
    EXPECT_EQ(remote->askedAbout(700), 1);
}

// What a view had asked about a moment ago is not asked about again for every look.
TEST(RemoteJobWatch, ViewsAskAboutAJobAgainOnlyOnceWhatTheyShowIsAFewSecondsOld) {
    auto remote = std::make_shared<RemotePrinter>();
    PrinterRig rig(VirtualPrinter::Options{}, remote);
    ASSERT_EQ(rig.send(printJob(), kPDF).code, 0);
    const auto first = std::chrono::steady_clock::now();
    rig.printer->refreshRemoteJobsInBackground();
    ASSERT_TRUE(eventually([&] { return remote->askedAbout(700) == 1; }, 60));
    ASSERT_TRUE(eventually([&] { return !rig.printer->recentJobs(1).at(0).remoteAsking; }, 60));
    rig.printer->refreshRemoteJobsInBackground();
    page(*rig.printer);
    rig.send(forJob(IPPOperation::getJobAttributes, 1));
    // Only meaningful while the first ask is fresh; a very slow run checks nothing here.
    if (std::chrono::steady_clock::now() - first < RemotePolling::kShownFreshness) {
        EXPECT_EQ(remote->askedAbout(700), 1);
    }
}

}  // namespace
}  // namespace tarnix
