// An in-memory ByteStream for tests: reads follow a script, writes are recorded.
//
// Each scripted step is one read result: bytes (handed out at most maxLength at a time; the rest stays for the next
// read), an end (an empty read: the peer closed or the receive time-out passed), a wait that passed without data
// (receiveWithin answers absent; a plain read skips it), or an error to throw. Once the
// script is used up every read is empty. The transcript records reads and writes in the order they happened, so a
// test can check that something was written before a given read.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "wire/byte_stream.h"

namespace tarnix::test {

class ScriptedStream final : public ByteStream {
public:
    struct Event {
        enum class Kind { read, write };
        Kind kind;
        Bytes data;  // what the read returned or what was written
    };

    ScriptedStream() = default;
    // Each text becomes one read step.
    explicit ScriptedStream(std::initializer_list<std::string_view> reads) {
        for (auto r : reads) addRead(r);
    }

    ScriptedStream& addRead(std::string_view data) { return addRead(bytesOf(data)); }
    ScriptedStream& addRead(Bytes data) {
        std::lock_guard lock(mutex_);
        steps_.push_back(Step{std::move(data), false, nullptr});
        return *this;
    }
    // An empty read in the middle of the script (end of stream or expired receive time-out).
    ScriptedStream& addEnd() {
        std::lock_guard lock(mutex_);
        steps_.push_back(Step{{}, true, nullptr});
        return *this;
    }
    // A bounded wait that passes without data while the stream stays open.
    ScriptedStream& addWait() {
        std::lock_guard lock(mutex_);
        steps_.push_back(Step{{}, false, nullptr, true});
        return *this;
    }
    // A read that throws, as a broken connection does.
    ScriptedStream& addError(std::exception_ptr error) {
        std::lock_guard lock(mutex_);
        steps_.push_back(Step{{}, false, std::move(error)});
        return *this;
    }
    // Makes every write throw this error from now on.
    void failWrites(std::exception_ptr error) {
        std::lock_guard lock(mutex_);
        writeError_ = std::move(error);
    }

    std::optional<Bytes> receiveWithin(size_t maxLength, std::chrono::milliseconds) override {
        {
            std::lock_guard lock(mutex_);
            if (!steps_.empty() && !closed_ && steps_.front().wait) {
                steps_.pop_front();
                ++readCount_;
                return std::nullopt;
            }
        }
        return read(maxLength);
    }

    Bytes read(size_t maxLength) override {
        std::lock_guard lock(mutex_);
        while (!steps_.empty() && steps_.front().wait) steps_.pop_front();
        ++readCount_;
        maxLengths_.push_back(maxLength);
        Bytes out;
        if (!steps_.empty() && !closed_) {
            Step& step = steps_.front();
            if (step.error) {
                auto error = step.error;
                steps_.pop_front();
                std::rethrow_exception(error);
            }
            if (step.end) {
                steps_.pop_front();
            } else {
                const size_t n = std::min(maxLength, step.data.size());
                out.assign(step.data.begin(), step.data.begin() + static_cast<std::ptrdiff_t>(n));
                step.data.erase(step.data.begin(), step.data.begin() + static_cast<std::ptrdiff_t>(n));
                if (step.data.empty()) steps_.pop_front();
            }
        }
        transcript_.push_back(Event{Event::Kind::read, out});
        return out;
    }

    void write(const Bytes& data) override {
        std::lock_guard lock(mutex_);
        if (closed_) throw std::runtime_error("write on a closed stream");
        if (writeError_) std::rethrow_exception(writeError_);
        append(written_, data);
        transcript_.push_back(Event{Event::Kind::write, data});
    }

    // Reads from now on are empty and writes fail, as on a connection that was shut down.
    void close() override {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    // Everything written so far, as text.
    std::string written() const {
        std::lock_guard lock(mutex_);
        return stringOf(written_);
    }
    size_t readCount() const {
        std::lock_guard lock(mutex_);
        return readCount_;
    }
    // The maxLength of every read so far.
    std::vector<size_t> maxLengths() const {
        std::lock_guard lock(mutex_);
        return maxLengths_;
    }
    std::vector<Event> transcript() const {
        std::lock_guard lock(mutex_);
        return transcript_;
    }
    // Scripted steps not yet consumed (a partly consumed step counts as one).
    size_t pendingSteps() const {
        std::lock_guard lock(mutex_);
        return steps_.size();
    }

private:
    struct Step {
        Bytes data;
        bool end = false;
        std::exception_ptr error;
        bool wait = false;
    };

    mutable std::mutex mutex_;  // guards every field below
    std::deque<Step> steps_;
    std::exception_ptr writeError_;
    bool closed_ = false;
    Bytes written_;
    size_t readCount_ = 0;
    std::vector<size_t> maxLengths_;
    std::vector<Event> transcript_;
};

}  // namespace tarnix::test
