// The texts of the general error of follow-up actions and external commands.
#include "common/follow_up_error.h"

#include <utility>

namespace tarnix {

// Private, so an error is made only through the factories below, each of which passes the finished
// message here and then fills the fields of its own case.
FollowUpError::FollowUpError(Case kind, std::string message) : Error(std::move(message)), kind_(kind) {}

FollowUpError FollowUpError::timedOut(std::string executable, int64_t seconds) {
    // The message is built before the name is moved into its field; the other way round it would
    // start with a moved-from string.
    FollowUpError error(Case::timedOut,
                        executable + " did not finish within " + std::to_string(seconds) + " seconds");
    error.executable_ = std::move(executable);
    error.seconds_ = seconds;
    return error;
}

FollowUpError FollowUpError::failed(std::string task, int32_t status, std::string output) {
    // A task "convert" with status 2 and output "no space" gives "convert (exit 2): no space";
    // without output the text ends after the bracket.
    std::string message = task + " (exit " + std::to_string(status) + ")";
    if (!output.empty()) message += ": " + output;
    FollowUpError error(Case::failed, std::move(message));
    error.task_ = std::move(task);
    error.status_ = status;
    error.output_ = std::move(output);
    return error;
}

FollowUpError FollowUpError::couldNot(std::string action, std::string reason) {
    FollowUpError error(Case::couldNot, "Could not " + action + ": " + reason);
    error.action_ = std::move(action);
    error.reason_ = std::move(reason);
    return error;
}

FollowUpError FollowUpError::reported(std::string text) {
    // Copied here, not moved, because the same text is still needed for text_.
    FollowUpError error(Case::reported, text);
    error.text_ = std::move(text);
    return error;
}

FollowUpError FollowUpError::nothingToHandOver(std::string recipient) {
    FollowUpError error(Case::nothingToHandOver, "Nothing was saved to hand to " + recipient);
    error.recipient_ = std::move(recipient);
    return error;
}

// The message is left out of the comparison: it is built from the case and these fields alone, so
// it is equal whenever they are.
bool operator==(const FollowUpError& a, const FollowUpError& b) noexcept {
    // Fields outside a case stay at their defaults, so comparing all of them compares the payload.
    return a.kind_ == b.kind_ && a.executable_ == b.executable_ && a.seconds_ == b.seconds_ &&
           a.task_ == b.task_ && a.status_ == b.status_ && a.output_ == b.output_ && a.action_ == b.action_ &&
           a.reason_ == b.reason_ && a.text_ == b.text_ && a.recipient_ == b.recipient_;
}

}  // namespace tarnix
