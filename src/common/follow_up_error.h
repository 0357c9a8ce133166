// The general error with a finished text: failed or timed-out commands, actions that cannot be done,
// errors reported by others, and hand-overs with nothing to hand over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tarnix {

class FollowUpError : public Error {
public:
    enum class Case { timedOut, failed, couldNot, reported, nothingToHandOver };

    // "<executable> did not finish within <seconds> seconds"; executable is the program's file name.
    static FollowUpError timedOut(std::string executable, int64_t seconds);
    // "<task> (exit <status>)", followed by ": <output>" when the output is not empty.
    static FollowUpError failed(std::string task, int32_t status, std::string output);
    // "Could not <action>: <reason>"
    static FollowUpError couldNot(std::string action, std::string reason);
    // The text itself.
    static FollowUpError reported(std::string text);
    // "Nothing was saved to hand to <recipient>"
    static FollowUpError nothingToHandOver(std::string recipient);

    Case kind() const noexcept { return kind_; }

    // Payloads; only the fields of the error's own case are set, the others stay empty or zero.
    const std::string& executable() const noexcept { return executable_; }  // timedOut
    int64_t seconds() const noexcept { return seconds_; }                  // timedOut
    const std::string& task() const noexcept { return task_; }              // failed: what was being done
    int32_t status() const noexcept { return status_; }                     // failed
    const std::string& output() const noexcept { return output_; }          // failed
    const std::string& action() const noexcept { return action_; }          // couldNot
    const std::string& reason() const noexcept { return reason_; }          // couldNot
    const std::string& text() const noexcept { return text_; }              // reported
    const std::string& recipient() const noexcept { return recipient_; }    // nothingToHandOver

    // The files that stay saved although the error came after saving them (a follow-up action failed), when
    // the thrower knows them. A caller holding a document back lets it go only when this is not empty: an
    // error without saved files may mean nothing was kept at all. Not part of the payload compared by ==.
    const std::vector<std::filesystem::path>& savedFiles() const noexcept { return savedFiles_; }
    void setSavedFiles(std::vector<std::filesystem::path> files) { savedFiles_ = std::move(files); }

    // Same case with equal payloads.
    friend bool operator==(const FollowUpError& a, const FollowUpError& b) noexcept;

private:
    FollowUpError(Case kind, std::string message);

    Case kind_;
    std::string executable_;
    int64_t seconds_ = 0;
    std::string task_;
    int32_t status_ = 0;
    std::string output_;
    std::string action_;
    std::string reason_;
    std::string text_;
    std::string recipient_;
    std::vector<std::filesystem::path> savedFiles_;
};

}  // namespace tarnix
