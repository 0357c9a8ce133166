// Tests of keeping a printer's answer for readers that must not wait on it: a stale answer is served while one ask
// runs in the background, a failed ask keeps the last answer, and only the very first ask may be waited for.
#include "cups/refreshed_answer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "cups/stepped_clock.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using Answer = RefreshedAnswer<int>;
using Wait = Answer::Wait;

// Far longer than anything here takes; only an ask that is never let go reaches it.
constexpr auto kHang = 60s;

// A printer whose answers the test hands out: each ask takes the next one, and while held, an ask waits until let go.
class Printer {
public:
    Answer::Ask ask() {
        return [this]() -> std::optional<int> {
            std::unique_lock guard(lock_);
            ++asked_;
            changed_.notify_all();
            changed_.wait(guard, [this] { return !held_; });
            if (throws_) throw std::runtime_error("connection reset");
            return next_;
        };
    }
    void answer(std::optional<int> next, bool throws = false) {
        std::lock_guard guard(lock_);
        next_ = next;
        throws_ = throws;
    }
    void hold() {
        std::lock_guard guard(lock_);
        held_ = true;
    }
    void letGo() {
        {
            std::lock_guard guard(lock_);
            held_ = false;
        }
        changed_.notify_all();
    }
    int asked() {
        std::lock_guard guard(lock_);
        return asked_;
    }
    // Waits until `count` asks began.
    bool askedAtLeast(int count) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, kHang, [&] { return asked_ >= count; });
    }

private:
    std::mutex lock_;  // guards everything below
    std::condition_variable changed_;
    std::optional<int> next_;
    bool throws_ = false;
    bool held_ = false;
    int asked_ = 0;
};

// Reads on a thread of its own: a read that waited on the held printer would never come back by itself.
std::optional<int> readAtOnce(Answer& answer, Printer& printer, Wait wait) {
    auto reading = std::async(std::launch::async, [&] { return answer.read(printer.ask(), wait); });
    if (reading.wait_for(kHang) != std::future_status::ready) {
        ADD_FAILURE() << "the read waited for the printer";
        printer.letGo();
    }
    return reading.get();
}

class RefreshedAnswerTest : public ::testing::Test {
protected:
    ~RefreshedAnswerTest() override { EXPECT_TRUE(PrinterAsks::waitUntilIdle(kHang)); }
    Answer make(bool retryAtOnce = false) {
        return Answer({.lifetime = 10s, .retryAtOnce = retryAtOnce, .clock = [this] { return now_(); }});
    }
    void settled() { ASSERT_TRUE(PrinterAsks::waitUntilIdle(kHang)); }

    testing_support::SteppedClock now_;
    Printer printer_;
};

TEST_F(RefreshedAnswerTest, AStaleAnswerIsServedWhileOneAskRunsInTheBackground) {
    Answer answer = make();
    printer_.answer(1);
    // The very first ask is waited for: there is nothing to serve yet.
    EXPECT_EQ(answer.read(printer_.ask(), Wait::forFirst), 1);
    now_ += 9s;
    EXPECT_EQ(answer.read(printer_.ask(), Wait::forFirst), 1);
    EXPECT_EQ(printer_.asked(), 1);

    // Due: the printer now takes its time. Every reader gets the last answer at once, and it is asked only once.
    now_ += 1s;
    printer_.answer(2);
    printer_.hold();
    EXPECT_EQ(readAtOnce(answer, printer_, Wait::forFirst), 1);
    ASSERT_TRUE(printer_.askedAtLeast(2));
    std::vector<std::future<std::optional<int>>> readers;
    for (int i = 0; i < 8; ++i) {
        readers.push_back(std::async(std::launch::async, [&] { return readAtOnce(answer, printer_, Wait::forFirst); }));
    }
    for (auto& reader : readers) EXPECT_EQ(reader.get(), 1);
    now_ += 30s;
    EXPECT_EQ(readAtOnce(answer, printer_, Wait::whenDue), 1) << "not even a reader that may wait asks twice";
    EXPECT_EQ(printer_.asked(), 2);

    printer_.letGo();
    settled();
    EXPECT_EQ(answer.read(printer_.ask(), Wait::forFirst), 2);
    // Fresh again from the end of that ask.
    EXPECT_EQ(printer_.asked(), 2);
}

// A printer that refuses, answers nothing or breaks the connection leaves the last answer as it was; asked again a
// lifetime later, or at the next read where failures are over in a moment.
TEST_F(RefreshedAnswerTest, AFailedAskKeepsTheLastAnswer) {
    for (const bool retryAtOnce : {false, true}) {
        for (const bool throws : {false, true}) {
            SCOPED_TRACE(testing::Message() << "retry at once " << retryAtOnce << ", throws " << throws);
            Printer printer;
            Answer answer = Answer({.lifetime = 10s, .retryAtOnce = retryAtOnce, .clock = [this] { return now_(); }});
            printer.answer(1);
            EXPECT_EQ(answer.read(printer.ask(), Wait::forFirst), 1);
            printer.answer(std::nullopt, throws);
            now_ += 10s;
            EXPECT_EQ(answer.read(printer.ask(), Wait::forFirst), 1);
            settled();
            EXPECT_EQ(printer.asked(), 2);
            EXPECT_EQ(answer.read(printer.ask(), Wait::forFirst), 1) << "the failure keeps what was known";
            settled();
            EXPECT_EQ(printer.asked(), retryAtOnce ? 3 : 2);

            printer.answer(5);
            now_ += 10s;
            answer.read(printer.ask(), Wait::forFirst);
            settled();
            EXPECT_EQ(answer.read(printer.ask(), Wait::forFirst), 5);
        }
    }
}

TEST_F(RefreshedAnswerTest, OnlyAReaderThatMayWaitWaitsAndOnlyWhereItMay) {
    // A reader that never waits gets nothing before the first answer, and the answer once it came.
    Answer never = make();
    printer_.answer(7);
    printer_.hold();
    EXPECT_EQ(readAtOnce(never, printer_, Wait::never), std::nullopt);
    ASSERT_TRUE(printer_.askedAtLeast(1));
    EXPECT_EQ(readAtOnce(never, printer_, Wait::forFirst), std::nullopt) << "the first ask is under way already";
    printer_.letGo();
    settled();
    EXPECT_EQ(never.read(printer_.ask(), Wait::never), 7);

    // A first ask that failed is not waited for again.
    Printer failing;
    Answer first = make(true);
    failing.answer(std::nullopt);
    EXPECT_EQ(first.read(failing.ask(), Wait::forFirst), std::nullopt);
    failing.hold();
    EXPECT_EQ(readAtOnce(first, failing, Wait::forFirst), std::nullopt);
    ASSERT_TRUE(failing.askedAtLeast(2));
    failing.answer(3);
    failing.letGo();
    settled();
    EXPECT_EQ(first.read(failing.ask(), Wait::forFirst), 3);

    // An owner nothing could keep alive for a worker asks in place whenever the answer is due.
    Printer inPlace;
    Answer due = make();
    inPlace.answer(1);
    EXPECT_EQ(due.read(inPlace.ask(), Wait::whenDue), 1);
    inPlace.answer(2);
    now_ += 10s;
    EXPECT_EQ(due.read(inPlace.ask(), Wait::whenDue), 2);
    EXPECT_EQ(inPlace.asked(), 2);
}

}  // namespace
}  // namespace tarnix
