// What a printer, or CUPS, last said of itself (its attributes, whether it can take a job), kept for the questions
// phones and views ask far more often than the answer changes, so that none of them waits on a printer that takes
// connections and never answers. Once the answer is older than its lifetime, the next reader gets it as it is and
// starts one ask in the background; one answer never has two asks at a time. The asks run on a few process-wide
// workers, each ask holding what it asks for; the service's orderly stop drops the asks not yet begun and waits
// for none under way, which end by their own time-outs.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/service_stop.h"

namespace tarnix {

namespace PrinterAsks {

// Asks under way at once over all printers. A printer that does not answer holds one worker for its time-out;
// each answer has at most one ask queued or under way, so the queue is never longer than the answers kept.
inline constexpr size_t kWorkers = 4;

// Queues `ask` on the workers, which run asks in the order queued; false (and the ask is dropped) once the
// service's orderly stop began.
bool run(std::function<void()> ask);

// Waits at most `timeout` until no ask is queued or under way; true when that happened. For tests.
bool waitUntilIdle(std::chrono::milliseconds timeout);

}  // namespace PrinterAsks

template <typename T>
class RefreshedAnswer {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Asks the printer: its answer, or absent when it gave none (the last answer then stays; a throw counts as
    // none). It holds whatever it needs to stay valid on a worker, after the reader has returned.
    using Ask = std::function<std::optional<T>()>;

    // How long a reader may wait for an ask that is due.
    enum class Wait {
        // Never: the ask runs in the background, and with nothing known yet the reader gets absent.
        never,
        // Only for the very first ask, with nothing ever asked; every later one runs in the background.
        forFirst,
        // For every ask that is due. Only for an owner that no shared_ptr holds: nothing could keep it alive
        // for an ask on a worker.
        whenDue,
    };

    struct Options {
        // How long an answer serves, from the end of the ask that brought it.
        std::chrono::duration<double> lifetime = std::chrono::seconds(10);
        // A failed ask leaves the answer due, to be asked again at the next read; otherwise the failure is
        // not asked again within a lifetime either.
        bool retryAtOnce = false;
        // The steady clock when empty.
        Clock clock = {};
    };

    explicit RefreshedAnswer(Options options) : state_(std::make_shared<State>(std::move(options))) {}

    // The answer as it stands. When it is due (older than its lifetime, or never asked) and no ask is under way,
    // an ask starts: in place when `wait` says so, else on a worker, and then the reader gets the answer as it
    // stood when the ask began.
    std::optional<T> read(Ask ask, Wait wait) {
        const std::shared_ptr<State> state = state_;
        std::optional<T> known;
        bool inPlace = false;
        {
            std::lock_guard guard(state->lock);
            if (state->asking) return state->answer;
            if (state->freshUntil && state->now() < *state->freshUntil) return state->answer;
            inPlace = wait == Wait::whenDue || (wait == Wait::forFirst && !state->askedEver);
            state->asking = true;
            state->askedEver = true;
            if (!inPlace) known = state->answer;
        }
        if (inPlace) return settle(*state, ask);
        const bool queued = PrinterAsks::run([state, ask = std::move(ask)] {
            // Dropped once the service is stopping: the answer will not be read for long.
            settle(*state, ServiceStop::underway() ? Ask() : ask);
        });
        if (!queued) {
            std::lock_guard guard(state->lock);
            state->asking = false;
        }
        return known;
    }

private:
    struct State {
        explicit State(Options given) : options(std::move(given)) {}
        std::chrono::steady_clock::time_point now() const {
            return options.clock ? options.clock() : std::chrono::steady_clock::now();
        }

        const Options options;
        std::mutex lock;  // guards the fields below
        std::optional<T> answer;
        // Until when the answer is served without asking; absent while nothing answered or a failure left it due.
        std::optional<std::chrono::steady_clock::time_point> freshUntil;
        bool asking = false;
        bool askedEver = false;
    };

    static std::optional<T> settle(State& state, const Ask& ask) {
        std::optional<T> answer;
        if (ask) {
            try {
                answer = ask();
            } catch (const std::exception&) {
                answer.reset();
            }
        }
        std::lock_guard guard(state.lock);
        state.asking = false;
        if (answer) {
            state.answer = std::move(answer);
            state.freshUntil = state.now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                   state.options.lifetime);
        } else if (!state.options.retryAtOnce) {
            // Stamped after the failure: an ask that waited out a time-out would otherwise have used up the
            // lifetime, and the next reader would start another at once.
            state.freshUntil = state.now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                   state.options.lifetime);
        }
        return state.answer;
    }

    // Shared with the asks on the workers, which may end after the owner is gone.
    const std::shared_ptr<State> state_;
};

}  // namespace tarnix
