// Job numbering, the job table (making, finding, trimming, expiring jobs) and the attributes a job answers with.
#include "printer/job.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <thread>

#include "virtual_printer_support.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using testing_support::attribute;
using testing_support::ippRequest;
using testing_support::kPDF;
using testing_support::PrinterRig;
using testing_support::TemporaryFolder;

// The largest value an IPP integer can hold, and so the last job number before the count returns
// to 1.
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

TEST(JobNumbers, StartAndWrap) {
    // `taken` lists the numbers expected from successive calls after starting at `first`. Job
    // numbers run from 1 to kMax: a start of 0 or -5 is raised to 1, and a start of kMax - 1 gives
    // kMax - 1, kMax and then 1.
    struct Case {
        int32_t first;
        std::vector<int32_t> taken;
    };
    for (const Case& c : std::vector<Case>{{kMax, {kMax, 1, 2}}, {0, {1, 2}}, {-5, {1, 2}}, {1, {1, 2}},
                                           {2, {2, 3}}, {kMax - 1, {kMax - 1, kMax, 1}}}) {
        JobNumbers numbers(c.first);
        for (int32_t expected : c.taken) EXPECT_EQ(numbers.take(), expected) << "first " << c.first;
    }
}

TEST(JobNumbers, ConcurrentTakersNeverShareANumber) {
    // Four threads take 250 numbers each, 1000 in all. From kMax - 500 to kMax there are 501, and
    // the remaining 499 are 1 to 499, so the wrap happens while the threads compete.
    JobNumbers numbers(kMax - 500);
    // Each thread fills a list of its own, so the lists need no lock. The outer vector has its
    // full size from the start, which keeps the references captured by the threads valid.
    std::vector<std::vector<int32_t>> taken(4);
    std::vector<std::thread> threads;
    for (auto& list : taken) {
        threads.emplace_back([&numbers, &list] {
            for (int i = 0; i < 250; ++i) list.push_back(numbers.take());
        });
    }
    for (auto& thread : threads) thread.join();
    // A set drops duplicates, so its size equals the number of calls only if no number was given
    // out twice. The check for at least 1 catches a wrap that runs into zero or negative values.
    std::set<int32_t> all;
    for (auto& list : taken) {
        for (int32_t n : list) {
            EXPECT_GE(n, 1);
            all.insert(n);
        }
    }
    EXPECT_EQ(all.size(), 1000u);
}

TEST(JobNumbers, SeedCountsSecondsSince2025) {
    using TP = std::chrono::system_clock::time_point;
    struct Case {
        TP now;
        int32_t seed;
    };
    const TP newYear = TP(std::chrono::seconds(1735689600));
    // The seed is held between 1 and kMax. Times before 2025 give 1, and 2100 lies 2,366,755,200
    // seconds after the start, more than the 2,147,483,647 that fit. The extreme time points make
    // sure that the subtraction itself does not overflow.
    for (const Case& c : std::vector<Case>{{newYear + 900ms, 1},
                                           {newYear + 1s, 1},
                                           {newYear + 5s, 5},
                                           {newYear - 1000s, 1},
                                           {TP(std::chrono::seconds(4102444800)), kMax},  // 2100-01-01
                                           {TP::min(), 1},
                                           {TP::max(), kMax}}) {
        EXPECT_EQ(VirtualPrinter::jobIDSeed(c.now), c.seed);
    }
    // The test does not choose where the shared numbers start, so it can check only that the
    // number is a valid one.
    EXPECT_GE(JobNumbers::shared()->take(), 1);
}

// A job keeps the first files of its saves and the latest, with their count: a save of a hundred thousand page
// images costs the job table no more than one of ten.
TEST(JobTable, KeepsTheFirstAndLatestSavedFilesWithTheirCount) {
    Job job(1, "Scan", "anna", std::chrono::system_clock::now(), std::nullopt, {});
    const auto page = [](int n) { return std::filesystem::path("/p/" + std::to_string(n) + ".png"); };
    std::vector<std::filesystem::path> first;
    for (int n = 1; n <= 4; ++n) first.push_back(page(n));
    job.addSavedFiles(first);
    EXPECT_EQ(job.savedFiles, first) << "a short save is kept whole";
    std::vector<std::filesystem::path> more;
    for (int n = 5; n <= 20'000; ++n) more.push_back(page(n));
    job.addSavedFiles(more);
    // A save without files must change neither the count nor the file kept as the latest.
    job.addSavedFiles({});
    EXPECT_EQ(job.savedFilesInAll(), 20'000);
    ASSERT_EQ(job.savedFiles.size(), Job::kNamedSavedFiles);
    EXPECT_EQ(job.savedFiles.front(), page(1));
    // All places but the last belong to the earliest files, and the last is overwritten by the
    // newest. With a limit of 10, places 0 to 8 would hold pages 1 to 9 and place 9 page 20,000.
    // The list therefore has a gap, and the true total has to come from savedFilesInAll().
    EXPECT_EQ(job.savedFiles[Job::kNamedSavedFiles - 2], page(Job::kNamedSavedFiles - 1));
    EXPECT_EQ(job.savedFiles.back(), page(20'000));
}

TEST(JobTable, NameUserFormatAndTemplateFromTheRequest) {
    struct Case {
        std::vector<IPPAttribute> operation;
        std::string name;
        std::string user;
        std::optional<std::string> format;
    };
    // The name is taken from job-name, then document-name, then "Untitled"; a missing user becomes
    // "anonymous". A name with a language gives its text, "Bericht", without the language. The
    // format stays empty unless the request declares one.
    const std::vector<Case> cases{
        {{IPPAttribute("job-name", IPPValue::name("Report")), IPPAttribute("document-name", IPPValue::name("doc"))},
         "Report",
         "anonymous",
         std::nullopt},
        {{IPPAttribute("document-name", IPPValue::name("doc.pdf"))}, "doc.pdf", "anonymous", std::nullopt},
        {{}, "Untitled", "anonymous", std::nullopt},
        // job-name that is not text, or has no values, falls through to document-name.
        {{IPPAttribute("job-name", IPPValue::integer(3)), IPPAttribute("document-name", IPPValue::name("d"))},
         "d",
         "anonymous",
         std::nullopt},
        {{IPPAttribute("job-name", std::vector<IPPValue>{})}, "Untitled", "anonymous", std::nullopt},
        {{IPPAttribute("job-name",
                       IPPValue::stringWithLanguage(IPPValueTag::nameWithLanguage, "de", "Bericht")),
          IPPAttribute("requesting-user-name", IPPValue::name("anna")),
          IPPAttribute("document-format", IPPValue::mimeMediaType("application/pdf"))},
         "Bericht",
         "anna",
         "application/pdf"},
    };
    for (const auto& c : cases) {
        PrinterRig rig;
        auto job = rig.printer->newJob(ippRequest(IPPOperation::createJob, c.operation,
                                                  {IPPAttribute("copies", IPPValue::integer(2))}));
        EXPECT_EQ(job->name, c.name);
        EXPECT_EQ(job->userName, c.user);
        EXPECT_EQ(job->declaredFormat, c.format);
        EXPECT_EQ(job->state, IPPJobState::pending);
        EXPECT_EQ(job->stateReasons, std::vector<std::string>{"job-incoming"});
        EXPECT_EQ(job->stateMessage, "Waiting for document.");
        // The rig's clock moves only when a test advances it, so exact equality is possible.
        // lastActivity starts at the creation time, which lets a job expire even if no document
        // comes.
        EXPECT_EQ(job->createdAt, rig.clock.now());
        EXPECT_EQ(job->lastActivity, rig.clock.now());
        // Only the job group's attributes are kept as template attributes. The name, user and
        // format of the operation group are read into fields and are not repeated here.
        ASSERT_EQ(job->templateAttributes.size(), 1u);
        EXPECT_EQ(job->templateAttributes[0].name, "copies");
    }
}

TEST(JobTable, FindsJobsByIdOrByTheEndOfTheirURI) {
    // Starts the numbering at 7, so that a lookup cannot succeed by falling back to job 1.
    PrinterRig rig(std::nullopt, 7);
    auto seven = rig.printer->newJob(ippRequest(IPPOperation::createJob));
    ASSERT_EQ(seven->id, 7);
    struct Case {
        std::vector<IPPAttribute> attributes;
        bool found;
    };
    // The last path segment of a job-uri decides; host, port and the path before it are not
    // compared, and a closing slash is allowed. The whole segment must be a number, so 7x fails,
    // and 99999999999 does not fit in 32 bits.
    const std::vector<Case> cases{
        {{IPPAttribute("job-id", IPPValue::integer(7))}, true},
        {{IPPAttribute("job-id", IPPValue::enumeration(7))}, true},
        {{IPPAttribute("job-id", IPPValue::integer(8))}, false},
        {{IPPAttribute("job-uri", IPPValue::uri("ipp://elsewhere:1/print/7/"))}, true},
        {{IPPAttribute("job-uri", IPPValue::uri("ipp://h/ipp/print"))}, false},
        {{IPPAttribute("job-uri", IPPValue::uri("ipp://h/ipp/print/7x"))}, false},
        {{IPPAttribute("job-uri", IPPValue::uri("ipp://h/ipp/print/99999999999"))}, false},
        {{IPPAttribute("job-uri", IPPValue::integer(7))}, false},
        // A job-id that is not a number gives way to the job-uri.
        {{IPPAttribute("job-id", IPPValue::text("8")), IPPAttribute("job-uri", IPPValue::uri("ipp://h/x/7"))}, true},
        {{}, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        auto found = rig.printer->findJob(ippRequest(IPPOperation::getJobAttributes, cases[i].attributes));
        // Compares the pointers: the lookup must return the very job that was made, not an equal
        // one.
        EXPECT_EQ(found == seven, cases[i].found) << "case " << i;
    }
}

TEST(JobTable, TrimsFinishedJobsBeyondTheLimitAndPassesOverUnfinishedOnes) {
    // Numbers start at 1, so made[i] is job i + 1. The vector keeps each job object alive after
    // the table drops it, which is why the checks below ask the table and not the pointers.
    PrinterRig rig(VirtualPrinter::Options{.jobHistoryLimit = 3});
    std::vector<std::shared_ptr<Job>> made;
    for (int i = 0; i < 3; ++i) made.push_back(rig.printer->newJob(ippRequest(IPPOperation::createJob)));
    // The oldest job never finishes; the next two do.
    rig.printer->finish(made[1], IPPJobState::completed);
    // An aborted job counts as finished just as a completed one does. With three jobs the table is
    // at its limit, not over it, so nothing has to go yet.
    rig.printer->finish(made[2], IPPJobState::aborted);
    made.push_back(rig.printer->newJob(ippRequest(IPPOperation::createJob)));
    made.push_back(rig.printer->newJob(ippRequest(IPPOperation::createJob)));
    // Over the limit: the finished jobs 2 and 3 go, the unfinished job 1 stays.
    EXPECT_EQ(rig.printer->jobCount(), 3u);
    auto find = [&](int32_t id) {
        return rig.printer->findJob(ippRequest(IPPOperation::getJobAttributes,
                                               {IPPAttribute("job-id", IPPValue::integer(id))}));
    };
    EXPECT_EQ(find(1), made[0]);
    EXPECT_EQ(find(2), nullptr);
    EXPECT_EQ(find(3), nullptr);
    // With nothing finished left to drop the table grows past the limit rather than drop live jobs.
    made.push_back(rig.printer->newJob(ippRequest(IPPOperation::createJob)));
    EXPECT_EQ(rig.printer->jobCount(), 4u);
    // Finishing a job trims again.
    rig.printer->finish(made[3], IPPJobState::completed);
    EXPECT_EQ(rig.printer->jobCount(), 3u);
    EXPECT_EQ(find(4), nullptr);
    EXPECT_EQ(find(1), made[0]);
}

TEST(JobTable, NumbersWrapFromTheLargestToOne) {
    PrinterRig rig;
    // A second printer, because the rig's own does not start from chosen numbers. It shares the
    // rig's destination, log and clock, so the rig must outlive it. The first id is kMax, which
    // shows that the given JobNumbers decide although firstJobID is 0.
    auto printer = std::make_shared<VirtualPrinter>(
        testing_support::referencePrinter(), rig.destination, rig.log.log(),
        VirtualPrinter::Options{.jobNumbers = std::make_shared<JobNumbers>(kMax), .firstJobID = 0,
                                .clock = rig.clock.function()});
    EXPECT_EQ(printer->newJob(ippRequest(IPPOperation::createJob))->id, kMax);
    auto wrapped = printer->newJob(ippRequest(IPPOperation::createJob));
    EXPECT_EQ(wrapped->id, 1);
    EXPECT_EQ(printer->findJob(ippRequest(IPPOperation::getJobAttributes,
                                          {IPPAttribute("job-id", IPPValue::integer(1))})),
              wrapped);
    // The wrapped job joins the table beside the one numbered kMax and does not replace it.
    EXPECT_EQ(printer->jobCount(), 2u);
}

TEST(JobTable, OpenJobsExpireOnlyAfterMoreThanTheTimeout) {
    PrinterRig rig;
    // Three jobs that differ only in what has arrived: nothing, one document, or everything.
    // Expiry has to treat each differently.
    auto empty = rig.printer->newJob(ippRequest(IPPOperation::createJob));
    auto withDocument = rig.printer->newJob(ippRequest(IPPOperation::createJob));
    auto closed = rig.printer->newJob(ippRequest(IPPOperation::createJob));
    // Stand-ins for what document delivery records (this test does not deliver).
    withDocument->documentCount = 1;
    closed->allDocumentsReceived = true;

    // Exactly 60 seconds is still in time; the extra millisecond below is what makes a job stale.
    rig.clock.advance(60s);
    rig.printer->expireStaleJobs();
    EXPECT_EQ(empty->state, IPPJobState::pending);
    EXPECT_EQ(withDocument->state, IPPJobState::pending);

    rig.clock.advance(1ms);
    rig.printer->expireStaleJobs();
    // A job without documents has produced nothing and is aborted. One with a document counts as
    // completed, with the same message about the wait. The job that already has all its documents
    // is left alone, since it is not waiting for any.
    EXPECT_EQ(empty->state, IPPJobState::aborted);
    EXPECT_EQ(empty->stateReasons, std::vector<std::string>{"aborted-by-system"});
    EXPECT_EQ(empty->stateMessage, "No more documents arrived within 60 seconds.");
    EXPECT_EQ(empty->completedAt, rig.clock.now());
    // Expiry also closes the job to further documents, so it cannot be picked as stale a second
    // time.
    EXPECT_TRUE(empty->allDocumentsReceived);
    EXPECT_EQ(withDocument->state, IPPJobState::completed);
    EXPECT_EQ(withDocument->stateReasons, std::vector<std::string>{"job-completed-successfully"});
    EXPECT_EQ(withDocument->stateMessage, "No more documents arrived within 60 seconds.");
    EXPECT_EQ(closed->state, IPPJobState::pending);
}

TEST(JobTable, ADocumentAcceptedAfterExpiryPickedItsJobKeepsTheJobOpen) {
    // Expiry picks stale jobs under the lock and closes them under it again later; a Send-Document can be
    // accepted in between. Held documents show it best: nothing is delivered until the release.
    TemporaryFolder folder;
    // The folder is declared before the rig so that it is destroyed after it; the printer keeps
    // its spool inside.
    PrinterRig rig(VirtualPrinter::Options{.spool = folder / "spool", .holdJobs = true});
    rig.send(ippRequest(IPPOperation::createJob, {attribute("requesting-user-name", IPPValue::name("anna"))}));
    // The other request's expiry looks a moment later than the Send-Document's own, which finds nothing.
    rig.clock.advance(60s);
    // The clock itself stays at exactly 60 seconds, so the expiry run by the Send-Document finds
    // the job still in time. Only the simulated other request looks 1 ms later, when it is stale.
    const auto later = rig.clock.now() + 1ms;
    // The peer calls the two halves of expiry separately, which puts the Send-Document between
    // them without threads or timing.
    auto stale = VirtualPrinterTestPeer::staleJobs(*rig.printer, later);
    ASSERT_EQ(stale.size(), 1u);

    IPPMessage sent = rig.send(ippRequest(IPPOperation::sendDocument,
                                          {attribute("job-id", IPPValue::integer(1)),
                                           attribute("requesting-user-name", IPPValue::name("anna")),
                                           attribute("last-document", IPPValue::boolean(false))}),
                               kPDF);
    EXPECT_EQ(sent.code, IPPStatus(IPPStatus::successfulOK).rawValue());
    // Passes on the list picked before the document came. The job's last activity is now the
    // 60-second mark, 1 ms before `later`, so the second check under the lock must spare it.
    // Without that check, a job with a fresh document would be closed.
    VirtualPrinterTestPeer::expire(*rig.printer, stale, later);
    EXPECT_EQ(stale[0]->state, IPPJobState::pendingHeld);
    EXPECT_FALSE(stale[0]->allDocumentsReceived);

    EXPECT_EQ(rig.printer->releaseHeldJobs(1), 1);
    // With a spool, delivery is not finished when the release returns. Reading the destination
    // without this wait could find it still empty.
    rig.printer->waitForDeliveries();
    EXPECT_EQ(rig.destination->received().size(), 1u);
    auto saved = rig.log.entries("document");
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(saved.back().status, "saved");

    // Once idle again it expires as any open job does.
    rig.clock.advance(61s);
    rig.printer->expireStaleJobs();
    EXPECT_EQ(stale[0]->state, IPPJobState::completed);
}

TEST(JobTable, ExpiryRunsForEveryRequestPastTheVersionAndRequestIdChecks) {
    struct Case {
        std::string what;
        std::function<void(IPPMessage&)> change;
        bool expires;
    };
    // The edits rely on the order in which ippRequest places its attributes: the charset first and
    // printer-uri last. A request without either one still triggers expiry, while a wrong version
    // or a request-id of 0 ends the request before that point.
    const std::vector<Case> cases{
        {"good request", [](IPPMessage&) {}, true},
        {"bad version", [](IPPMessage& m) { m.majorVersion = 3; }, false},
        {"request-id 0", [](IPPMessage& m) { m.requestID = 0; }, false},
        {"no charset", [](IPPMessage& m) { m.groups[0].attributes.erase(m.groups[0].attributes.begin()); }, true},
        {"no printer-uri", [](IPPMessage& m) { m.groups[0].attributes.pop_back(); }, true},
    };
    for (const auto& c : cases) {
        PrinterRig rig;
        auto job = rig.printer->newJob(ippRequest(IPPOperation::createJob));
        rig.clock.advance(61s);
        IPPMessage request = ippRequest(IPPOperation::getPrinterAttributes);
        c.change(request);
        rig.send(request);
        // Only the old job is examined, not the reply: having ended is the visible trace of
        // expiry.
        EXPECT_EQ(job->state.isTerminal(), c.expires) << c.what;
    }
}

TEST(JobTable, FullAttributesInTheirOrderWithTemplateAttributesLast) {
    PrinterRig rig;
    // The clock has not moved since the printer started, so this is also the creation time of the
    // job and can be compared exactly below.
    auto start = rig.printer->startTime();
    // The job group tries to bring in its own job-name and job-state. Neither may replace or
    // repeat the printer's values, so the list below has each name once and keeps copies as the
    // one template attribute.
    auto job = rig.printer->newJob(ippRequest(
        IPPOperation::createJob,
        {IPPAttribute("job-name", IPPValue::name("Report")),
         IPPAttribute("requesting-user-name", IPPValue::name("anna")),
         IPPAttribute("document-format", IPPValue::mimeMediaType("application/pdf"))},
        {IPPAttribute("job-name", IPPValue::name("forged")), IPPAttribute("job-state", IPPValue::enumeration(9)),
         IPPAttribute("copies", IPPValue::integer(2))}));
    rig.clock.advance(2500ms);
    // Both URIs are built from the host and port the client used, so that it can reach the printer
    // again by the same way. A secure connection turns the scheme into ipps.
    RequestContext context{.hostAndPort = "10.0.0.5:8632", .remoteAddress = "10.0.0.9", .secure = true};
    auto attributes = rig.printer->jobAttributes(*job, context);
    EXPECT_EQ(testing_support::names(attributes),
              (std::vector<std::string>{"job-id", "job-uri", "job-printer-uri", "job-name",
                                        "job-originating-user-name", "job-state", "job-state-message",
                                        "job-state-reasons", "job-printer-up-time", "time-at-creation",
                                        "time-at-processing", "time-at-completed", "date-time-at-creation",
                                        "date-time-at-processing", "date-time-at-completed", "job-k-octets",
                                        "job-impressions-completed", "number-of-documents", "document-format",
                                        "copies"}));
    using testing_support::find;
    EXPECT_EQ(*find(attributes, "job-uri")->value(), IPPValue::uri("ipps://10.0.0.5:8632/ipp/print/1"));
    EXPECT_EQ(*find(attributes, "job-printer-uri")->value(), IPPValue::uri("ipps://10.0.0.5:8632/ipp/print"));
    EXPECT_EQ(*find(attributes, "job-name")->value(), IPPValue::name("Report"));
    EXPECT_EQ(*find(attributes, "job-state")->value(), IPPValue::enumeration(3));
    // 2.5 seconds after the start rounds away from zero.
    EXPECT_EQ(*find(attributes, "job-printer-up-time")->value(), IPPValue::integer(3));
    // Created zero seconds after the start, yet shown as 1, the smallest time the printer reports.
    // Times not reached yet are sent as no-value, so a client cannot mistake them for a moment.
    EXPECT_EQ(*find(attributes, "time-at-creation")->value(), IPPValue::integer(1));
    EXPECT_EQ(*find(attributes, "time-at-processing")->value(), IPPValue::outOfBand(IPPValueTag::noValue));
    EXPECT_EQ(*find(attributes, "date-time-at-creation")->value(), IPPValue::date(start));
    EXPECT_EQ(*find(attributes, "date-time-at-completed")->value(), IPPValue::outOfBand(IPPValueTag::noValue));
    EXPECT_EQ(*find(attributes, "document-format")->value(), IPPValue::mimeMediaType("application/pdf"));

    struct Octets {
        int64_t bytes;
        int32_t kOctets;
    };
    // Sizes are rounded up to whole units of 1024 bytes, so 1 byte counts as 1 and 1025 bytes as
    // 2. 2^50 bytes would be 2^40 units, far more than 32 bits hold, and is capped at kMax.
    for (const Octets& o : std::vector<Octets>{{0, 0}, {1, 1}, {1024, 1}, {1025, 2}, {int64_t(1) << 50, kMax}}) {
        job->totalBytes = o.bytes;
        EXPECT_EQ(*find(rig.printer->jobAttributes(*job, context), "job-k-octets")->value(),
                  IPPValue::integer(o.kOctets))
            << o.bytes;
    }
}

TEST(JobTable, SecondsSinceStartRoundHalvesAwayFromZero) {
    PrinterRig rig;
    auto start = rig.printer->startTime();
    struct Case {
        std::chrono::milliseconds after;
        int32_t seconds;
    };
    // 2500 ms separates the rounding rules: rounding halves to even would give 2, away from zero
    // gives 3. 400 ms rounds to 0 and is raised to 1, as is a time before the start.
    for (const Case& c : std::vector<Case>{{400ms, 1}, {1500ms, 2}, {2500ms, 3}, {-5000ms, 1}, {0ms, 1}}) {
        EXPECT_EQ(rig.printer->seconds(start + c.after), IPPValue::integer(c.seconds)) << c.after.count();
    }
    // A hundred years of 365 days are 3,153,600,000 seconds, beyond a 32-bit integer. The value
    // stops at kMax and does not wrap to a negative one.
    EXPECT_EQ(rig.printer->seconds(start + std::chrono::hours(24 * 365 * 100)), IPPValue::integer(kMax));
    EXPECT_EQ(rig.printer->seconds(std::nullopt), IPPValue::outOfBand(IPPValueTag::noValue));
}

TEST(JobTable, AHeldJobIsShownAsCompleted) {
    PrinterRig rig;
    auto job = rig.printer->newJob(ippRequest(IPPOperation::createJob));
    job->state = IPPJobState::pendingHeld;
    // The hold is known to the printer alone. The client gets state 9, completed, and the matching
    // reason in place of this one, so it does not wait for a job that may be held for long; only
    // the message tells of the hold.
    job->stateReasons = {"job-hold-until-specified"};
    auto status = rig.printer->jobStatusAttributes(*job, RequestContext{.hostAndPort = "h:1"});
    EXPECT_EQ(testing_support::names(status),
              (std::vector<std::string>{"job-id", "job-uri", "job-state", "job-state-message", "job-state-reasons"}));
    EXPECT_EQ(*testing_support::find(status, "job-uri")->value(), IPPValue::uri("ipp://h:1/ipp/print/1"));
    EXPECT_EQ(*testing_support::find(status, "job-state")->value(), IPPValue::enumeration(9));
    EXPECT_EQ(testing_support::texts(status, "job-state-message"),
              std::vector<std::string>{"Held on this computer until it's released in Tarnix."});
    EXPECT_EQ(testing_support::texts(status, "job-state-reasons"),
              std::vector<std::string>{"job-completed-successfully"});
}

}  // namespace
}  // namespace tarnix
