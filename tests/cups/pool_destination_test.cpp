// Tests of pools: the order members are tried in, jobs of members that number alike, formats and the merged
// capabilities.
#include "cups/pool_destination.h"

#include <gtest/gtest.h>

#include "testkit/thrown_error.h"

namespace tarnix {
namespace {

// A member whose answers the test sets; every member numbers its jobs from 1, as network printers do.
class Member final : public ForwardingMember {
public:
    QueueReadiness ready = QueueReadiness::readyNow();
    // When set, forward throws this before it takes a number, so a refused job leaves nextJob as
    // it was.
    std::optional<std::string> failWith;
    // Unset here or in formats means the member gives no answer; the pool then goes by the members
    // that do answer.
    std::optional<std::vector<IPPAttribute>> attributes;
    std::optional<std::vector<std::string>> formats;
    std::optional<std::string> statusMessage;
    // Shared by the member's jobs: status reads it on each call, so changing it after a forward
    // changes what earlier jobs report.
    IPPJobState state = IPPJobState::processing;
    int32_t nextJob = 1;
    // Holds ids in the member's own numbering, which shows whether the pool translated its id
    // before passing the cancel on.
    std::vector<int32_t> cancelled;

    QueueReadiness readiness() override { return ready; }
    RemoteJobStatus forward(const ReceivedDocument&, const std::vector<IPPAttribute>&) override {
        if (failWith) throw Error(*failWith);
        return RemoteJobStatus(nextJob++, state, {}, statusMessage, std::nullopt);
    }
    // Answers for whatever id it is given, even one it never handed out. An empty status from the
    // pool for an unknown id therefore comes from the pool's own records, not from here.
    std::optional<RemoteJobStatus> status(int32_t id) override {
        return RemoteJobStatus(id, state, {}, statusMessage, std::nullopt);
    }
    void cancel(int32_t id, const std::optional<std::string>&) override { cancelled.push_back(id); }
    ForwardedJobName forwardedJobName(int32_t id) override { return {id, false, "ipp://member.local/ipp/print"}; }
    std::optional<std::vector<IPPAttribute>> capabilities() override { return attributes; }
    std::optional<std::vector<std::string>> liveDocumentFormats() override { return formats; }
};

// Keeps its own hold on the members next to the pool, so a test can change a member's answers
// after the pool is built. Member i is called "Printer i", so the names in expected messages give
// the index.
struct Pool {
    std::vector<std::shared_ptr<Member>> members;
    std::shared_ptr<PoolDestination> pool;

    explicit Pool(size_t count) {
        std::vector<PoolDestination::Named> named;
        for (size_t i = 0; i < count; ++i) {
            members.push_back(std::make_shared<Member>());
            named.push_back({members.back(), "Printer " + std::to_string(i)});
        }
        pool = std::make_shared<PoolDestination>(std::move(named));
    }
};

// Busy still counts as ready: such a member comes after idle ones but before one that isn't ready,
// like kPaused.
const QueueReadiness kBusy{true, std::nullopt, true};
const QueueReadiness kPaused{false, "is paused", false};

// Each call of order() takes a turn, and the turn decides where among equally ready members the
// list starts. With three idle members, turn 1 gives 1, 2, 0, and turn 3 wraps round to 0, 1, 2.
// Readiness outranks the turn: in the last row busy member 1 leads at turn 2, and the paused ones
// follow as 0, 2.
TEST(PoolDestinationTest, MembersAreTriedReadyAndIdleFirstTakingTurns) {
    struct Case {
        std::vector<QueueReadiness> readiness;
        int turnsBefore;
        std::vector<size_t> order;
    };
    const QueueReadiness idle = QueueReadiness::readyNow();
    const Case cases[] = {
        {{idle, idle, idle}, 0, {0, 1, 2}},
        {{idle, idle, idle}, 1, {1, 2, 0}},
        {{idle, idle, idle}, 2, {2, 0, 1}},
        {{idle, idle, idle}, 3, {0, 1, 2}},
        {{kBusy, idle, kBusy}, 0, {1, 0, 2}},
        {{kPaused, kBusy, kPaused}, 2, {1, 0, 2}},
    };
    for (const auto& c : cases) {
        // The turn count lives in the pool, so each case needs a new one to start from turn 0.
        Pool pool(3);
        for (size_t i = 0; i < 3; ++i) pool.members[i]->ready = c.readiness[i];
        for (int i = 0; i < c.turnsBefore; ++i) pool.pool->order();
        EXPECT_EQ(pool.pool->order(), c.order) << c.turnsBefore;
    }
    // A pool without members is refused when it is built, not when its first job arrives.
    EXPECT_THROW(PoolDestination({}), std::invalid_argument);
}

TEST(PoolDestinationTest, JobsGoToTheFirstMemberThatTakesThemAndKeepTheirOwnIdentity) {
    Pool pool(3);
    pool.members[0]->failWith = "first refused";
    pool.members[1]->failWith = "second refused";
    pool.members[2]->statusMessage = "Warming up";
    // Turn 0 tries members 0, 1 and 2 in that order. The first two throw, so member 2 takes the
    // job as its own number 1, and its status message follows the pool's sentence.
    auto third = pool.pool->forward({}, {});
    EXPECT_EQ(third.message, "Sent to Printer 2. Warming up");

    // Both remaining members number their jobs from 1: the pool tells the jobs apart by ids of its own.
    pool.members[0]->failWith.reset();
    pool.members[1]->failWith.reset();
    auto first = pool.pool->forward({}, {});   // turn 1 -> member 1
    auto second = pool.pool->forward({}, {});  // turn 2 -> member 2
    // Member 1 gave the first job number 1, which is also the number member 2 gave the third, so
    // passing member numbers through would make these two collide.
    EXPECT_NE(first.id, second.id);
    EXPECT_NE(first.id, third.id);
    EXPECT_EQ(first.message, "Sent to Printer 1.");
    // The job log names the member's own number and the member, never the pool's id as a CUPS job.
    EXPECT_EQ(pool.pool->forwardedJobName(first.id).text(), "job 1 on Printer 1");
    EXPECT_EQ(pool.pool->forwardedJobName(second.id).text(), "job 2 on Printer 2");
    EXPECT_EQ(pool.pool->forwardedJobName(third.id).text(), "job 1 on Printer 2");
    EXPECT_EQ(pool.pool->forwardedJobName(9999).text(), "job 9999");
    pool.pool->cancel(first.id, "ann");
    // The pool's id has been turned back into member 1's own number, 1.
    EXPECT_EQ(pool.members[1]->cancelled, std::vector<int32_t>{1});
    EXPECT_TRUE(pool.members[2]->cancelled.empty());
    pool.members[2]->state = IPPJobState::completed;
    auto status = pool.pool->status(second.id);
    ASSERT_TRUE(status);
    // Member 2 knows this job as number 2; the status has to come back under the pool's id, or the
    // caller could not match it to the job it sent.
    EXPECT_EQ(status->id, second.id);
    // The member still says "Warming up", but a completed job's message leaves the member's words
    // out.
    EXPECT_EQ(status->message, "Printed on Printer 2.");

    // Ids the pool never handed out reach no member.
    EXPECT_FALSE(pool.pool->status(9999));
    // An unknown id is an empty answer for status but an error for cancel, so a caller is not left
    // believing that something was canceled.
    EXPECT_TRUE(test::thrownError<ForwardedJobError>([&] { pool.pool->cancel(9999, std::nullopt); }));
    EXPECT_TRUE(pool.members[0]->cancelled.empty());

    // Every member refuses: the error of the first one tried. This turn starts at member 0, which is paused and
    // so tried last: member 1's error is the pool's.
    pool.members[0]->ready = kPaused;
    pool.members[0]->failWith = "zero";
    pool.members[1]->failWith = "one";
    pool.members[2]->failWith = "two";
    // Three jobs went before, so this is turn 3, and 3 mod 3 is 0. With paused member 0 moved to
    // the end the order is 1, 2, 0.
    auto error = test::thrownError<Error>([&] { pool.pool->forward({}, {}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "one");
}

// A job's message says where it went and, once it ended, how: canceled or stopped at the member is never left
// reading as merely sent.
TEST(PoolDestinationTest, AJobsMessageSaysHowItEndedAtItsMember) {
    // What the member said is added while the job runs and after it was stopped, but dropped once
    // it completed: "Done" does not appear in the third message.
    const struct {
        IPPJobState state;
        std::optional<std::string> said;
        std::string message;
    } cases[] = {
        {IPPJobState::processing, std::nullopt, "Sent to Printer 0."},
        {IPPJobState::processing, "Warming up", "Sent to Printer 0. Warming up"},
        {IPPJobState::completed, "Done", "Printed on Printer 0."},
        {IPPJobState::canceled, std::nullopt, "Sent to Printer 0; canceled there."},
        {IPPJobState::aborted, "Filter failed", "Sent to Printer 0; stopped there before it was done. Filter failed"},
    };
    for (const auto& c : cases) {
        Pool pool(1);
        // The job is sent while the member still has its default state, and only then does the
        // state change, so the message checked is one the pool composes anew when status is
        // called.
        const auto sent = pool.pool->forward({}, {});
        pool.members[0]->state = c.state;
        pool.members[0]->statusMessage = c.said;
        EXPECT_EQ(pool.pool->status(sent.id)->message, c.message);
    }
}

TEST(PoolDestinationTest, LiveFormatsAreThoseEveryMemberTakes) {
    using List = std::vector<std::string>;
    struct Case {
        std::optional<List> a, b;
        std::optional<List> pool;
    };
    // A member that gives no list does not narrow the other's. Lists with nothing in common give
    // image/urf, which neither member named, rather than an empty list. With no list at all the
    // pool has no answer either. Shared formats keep the first member's order, as the last row
    // shows.
    const Case cases[] = {
        {List{"application/pdf", "image/urf"}, std::nullopt, List{"application/pdf", "image/urf"}},
        {List{"application/pdf"}, List{"image/pwg-raster"}, List{"image/urf"}},
        {std::nullopt, std::nullopt, std::nullopt},
        {List{"image/jpeg", "application/pdf"}, List{"application/pdf", "image/jpeg"}, List{"image/jpeg", "application/pdf"}},
    };
    for (const auto& c : cases) {
        Pool pool(2);
        pool.members[0]->formats = c.a;
        pool.members[1]->formats = c.b;
        EXPECT_EQ(pool.pool->liveDocumentFormats(), c.pool);
    }
}

IPPAttribute keywords(const std::string& name, const std::vector<std::string>& values) {
    std::vector<IPPValue> list;
    for (const auto& value : values) list.push_back(IPPValue::keyword(value));
    return IPPAttribute(name, list);
}

// Dimensions are in hundredths of a millimetre: A4, 210 by 297 mm, is 21000 by 29700, and Letter,
// 8.5 by 11 inches at 2540 to the inch, is 21590 by 27940.
IPPValue mediaCol(int32_t x, int32_t y) {
    return IPPValue::collection({IPPAttribute(
        "media-size", IPPValue::collection({IPPAttribute("x-dimension", IPPValue::integer(x)),
                                            IPPAttribute("y-dimension", IPPValue::integer(y))}))});
}

// The result points into the list, so the list must outlive it. Null means the attribute is
// absent, which is how the test below sees that a capability was dropped.
const IPPAttribute* find(const std::vector<IPPAttribute>& list, const std::string& name) {
    for (const auto& attribute : list) {
        if (attribute.name == name) return &attribute;
    }
    return nullptr;
}

TEST(PoolCapabilitiesTest, TheFirstMembersCapabilitiesAreNarrowedToWhatAllHonour) {
    const IPPValue a4 = mediaCol(21000, 29700);
    const IPPValue letter = mediaCol(21590, 27940);
    // The checks below refer to entries by position: media-supported must stay at index 5,
    // media-ready at 6 and printer-state last.
    const std::vector<IPPAttribute> first{
        keywords("sides-supported", {"one-sided", "two-sided-long-edge"}),
        keywords("sides-default", {"two-sided-long-edge"}),
        IPPAttribute("copies-supported", IPPValue::range(1, 999)),
        IPPAttribute("page-ranges-supported", IPPValue::boolean(true)),
        IPPAttribute("color-supported", IPPValue::boolean(true)),
        keywords("media-supported", {"iso_a4_210x297mm"}),
        keywords("media-ready", {"iso_a4_210x297mm"}),
        IPPAttribute("media-col-database", {a4, letter}),
        IPPAttribute("media-col-ready", {a4, letter}),
        keywords("print-quality-supported", {"draft"}),
        IPPAttribute("printer-state", IPPValue::enumeration(5)),
    };
    // Has no sides-default, media-ready, media-col-ready or printer-state, yet those survive the
    // merge; of the attributes missing here, just print-quality-supported is dropped.
    const std::vector<IPPAttribute> second{
        keywords("sides-supported", {"one-sided"}),
        IPPAttribute("copies-supported", IPPValue::range(1, 99)),
        IPPAttribute("page-ranges-supported", IPPValue::boolean(true)),
        IPPAttribute("color-supported", IPPValue::boolean(false)),
        keywords("media-supported", {"na_letter_8.5x11in"}),
        IPPAttribute("media-col-database", {letter}),
    };
    const auto merged = PoolCapabilities::intersect({first, second});
    EXPECT_EQ(find(merged, "sides-supported")->values, std::vector<IPPValue>{IPPValue::keyword("one-sided")});
    // The first member's default, two-sided-long-edge, is no longer among the supported values, so
    // the default moves to one that is left.
    EXPECT_EQ(find(merged, "sides-default")->values, std::vector<IPPValue>{IPPValue::keyword("one-sided")});
    EXPECT_EQ(find(merged, "copies-supported")->values, std::vector<IPPValue>{IPPValue::range(1, 99)});
    EXPECT_EQ(find(merged, "page-ranges-supported")->values, std::vector<IPPValue>{IPPValue::boolean(true)});
    // A yes-or-no capability holds for the pool when both members say yes, so true and false give
    // false.
    EXPECT_EQ(find(merged, "color-supported")->values, std::vector<IPPValue>{IPPValue::boolean(false)});
    // No media name in common: the first member's list stays, and media-ready with it.
    EXPECT_EQ(*find(merged, "media-supported"), first[5]);
    EXPECT_EQ(*find(merged, "media-ready"), first[6]);
    EXPECT_EQ(find(merged, "media-col-database")->values, std::vector<IPPValue>{letter});
    // The second member reports no media-col-ready; the first member's list is still cut down to
    // the sizes left in media-col-database, so A4 goes.
    EXPECT_EQ(find(merged, "media-col-ready")->values, std::vector<IPPValue>{letter});
    // A capability the other member lacks is dropped; live state stays as the first member gave it.
    EXPECT_EQ(find(merged, "print-quality-supported"), nullptr);
    EXPECT_EQ(*find(merged, "printer-state"), first.back());

    // Ranges 1-10 and 20-30 do not overlap: the higher start, 20, lies past the lower end, 10. The
    // result is the single copy 1-1 instead of a reversed range.
    const auto apart = PoolCapabilities::intersect(
        {{IPPAttribute("copies-supported", IPPValue::range(1, 10))}, {IPPAttribute("copies-supported", IPPValue::range(20, 30))}});
    EXPECT_EQ(apart.front().values, std::vector<IPPValue>{IPPValue::range(1, 1)});
    // With one member there is nothing to narrow, so its attributes come back unchanged, in order.
    EXPECT_EQ(PoolCapabilities::intersect({first}), first);
}

TEST(PoolCapabilitiesTest, ThePoolReadsReadyWhileAnyMemberIs) {
    Pool pool(2);
    const std::vector<IPPAttribute> paused{IPPAttribute("printer-state", IPPValue::enumeration(5)),
                                           IPPAttribute("printer-state-message", IPPValue::text("Paused"))};
    const std::vector<IPPAttribute> busy{IPPAttribute("printer-state", IPPValue::enumeration(4))};
    pool.members[0]->attributes = paused;
    EXPECT_EQ(pool.pool->capabilities(), paused);  // one member answering, not ready: unchanged
    pool.members[1]->attributes = busy;
    const auto merged = pool.pool->capabilities();
    ASSERT_TRUE(merged);
    // Member 0 leads the list, but its state 5 gives way to ready member 1's state 4, and its
    // "Paused" message is gone. The reasons and the accepting flag are filled in, though neither
    // member sent them.
    EXPECT_EQ(*merged, (std::vector<IPPAttribute>{IPPAttribute("printer-state", IPPValue::enumeration(4)),
                                                  IPPAttribute("printer-state-reasons", IPPValue::keyword("none")),
                                                  IPPAttribute("printer-is-accepting-jobs", IPPValue::boolean(true))}));
    pool.members[0]->attributes.reset();
    pool.members[1]->attributes.reset();
    // With no member answering there are no capabilities, and the merged list from the call before
    // is not handed out again.
    EXPECT_FALSE(pool.pool->capabilities());
}

}  // namespace
}  // namespace tarnix
