// Forwarded jobs reach their end with nobody asking: when a job is asked about again, the watch that asks about
// unfinished jobs in the background (a few at a time, never twice at once, not after it stopped) and the views
// that ask before they show a job.
#include "printer/remote_job_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "printer/virtual_printer.h"
#include "virtual_printer_support.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using testing_support::attribute;
using testing_support::ippRequest;
using testing_support::kPDF;
using testing_support::PrinterRig;

// A printer elsewhere: takes every job as processing, tells the status the test set, and can hold every status
// question until the test lets it go, counting how many are under way at once.
class RemotePrinter : public ForwardingDestination {
public:
    RemoteJobStatus forward(const ReceivedDocument&, const std::vector<IPPAttribute>&) override {
        std::lock_guard guard(lock);
        const int32_t id = next++;
        return RemoteJobStatus(id, IPPJobState::processing, {"job-printing"});
    }
    std::optional<RemoteJobStatus> status(int32_t remoteJob) override {
        std::unique_lock guard(lock);
        ++asks[remoteJob];
        ++underWay;
        mostAtOnce = std::max(mostAtOnce, underWay);
        changed.notify_all();
        changed.wait(guard, [&] { return !holding; });
        --underWay;
        auto found = statuses.find(remoteJob);
        if (found == statuses.end()) return std::nullopt;
        return found->second;
    }
    void cancel(int32_t, const std::optional<std::string>&) override {}
    ForwardedJobName forwardedJobName(int32_t remoteJob) override { return {remoteJob, false, std::nullopt}; }

    void set(int32_t id, IPPJobState state, std::optional<std::string> message = std::nullopt) {
        std::lock_guard guard(lock);
        statuses.insert_or_assign(id, RemoteJobStatus(id, state, {}, std::move(message)));
    }
    int askedAbout(int32_t id) {
        std::lock_guard guard(lock);
        return asks[id];
    }
    int totalAsks() {
        std::lock_guard guard(lock);
        int total = 0;
        for (const auto& [id, count] : asks) total += count;
        return total;
    }
    void hold(bool on) {
        std::lock_guard guard(lock);
        holding = on;
        changed.notify_all();
    }
    // Waits until `count` questions are held.
    bool waitUnderWay(int count) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 60s, [&] { return underWay >= count; });
    }

    std::mutex lock;
    std::condition_variable changed;
    int32_t next = 700;
    std::map<int32_t, RemoteJobStatus> statuses;
    std::map<int32_t, int> asks;
    bool holding = false;
    int underWay = 0;
    int mostAtOnce = 0;
};

// Waits until `done` holds, up to `seconds`.
bool eventually(const std::function<bool()>& done, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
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
    rig.printer->refreshRemoteJobs();
    EXPECT_EQ(remote->totalAsks(), asked);
}

TEST(RemoteJobWatch, AsksAFewAtATimeAndNeverTwiceAboutOneJobWhileAnAskIsUnderWay) {
    auto remote = std::make_shared<RemotePrinter>();
    auto watch = std::make_shared<RemoteJobWatch>(RemoteJobWatch::Options{.round = 1h, .every = 0ms, .inFlight = 2});
    PrinterRig rig(VirtualPrinter::Options{.watch = watch}, remote);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(rig.send(printJob(), kPDF).code, 0);
    remote->hold(true);
    watch->round();
    ASSERT_TRUE(remote->waitUnderWay(2));
    // The same jobs again while their asks wait: none is handed out twice.
    watch->round();
    // Views do not ask about jobs the watch is asking about either.
    rig.printer->refreshRemoteJobs();
    remote->hold(false);
    watch->waitUntilIdle();
    EXPECT_EQ(remote->mostAtOnce, 2);
    for (int32_t id = 700; id < 705; ++id) EXPECT_EQ(remote->askedAbout(id), 1) << id;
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
    remote->set(700, IPPJobState::completed);
    remote->hold(false);
    stopping.join();
    // The ask under way ended; the two queued behind it were dropped, not asked, and may be asked again later.
    EXPECT_EQ(remote->totalAsks(), 1);
    EXPECT_EQ(stateOf(*rig.printer, 1), "completed");
    rig.printer->refreshRemoteJobs();
    EXPECT_EQ(remote->askedAbout(701), 1);
    EXPECT_EQ(remote->askedAbout(702), 1);
}

TEST(RemoteJobWatch, TheStatusPageAndTheJobListShowHowForwardedJobsStandNow) {
    auto remote = std::make_shared<RemotePrinter>();
    PrinterRig rig(VirtualPrinter::Options{}, remote);
    ASSERT_EQ(rig.send(printJob(), kPDF).code, 0);
    remote->set(700, IPPJobState::completed);
    EXPECT_NE(page(*rig.printer).find("<td>completed</td>"), std::string::npos);
    EXPECT_EQ(stateOf(*rig.printer, 1), "completed");

    // What a view asked a moment ago is shown again without asking.
    ASSERT_EQ(rig.send(printJob(), kPDF).code, 0);
    const auto first = std::chrono::steady_clock::now();
    rig.printer->refreshRemoteJobs();
    rig.printer->refreshRemoteJobs();
    page(*rig.printer);
    if (std::chrono::steady_clock::now() - first < RemotePolling::kShownFreshness) {
        EXPECT_EQ(remote->askedAbout(701), 1);
    }
    EXPECT_EQ(remote->askedAbout(700), 1);
}

}  // namespace
}  // namespace tarnix
