// The one error of reading and checking settings.
#pragma once

#include <string>

#include "common/error.h"

namespace tarnix {

// A refused settings value: its message is a lower-case fragment without a final full stop ("keepDocumentsDays
// must be 0 to 3650"), shown unchanged by every caller. Two problems are equal when their messages are.
class SettingsProblem : public Error {
public:
    using Error::Error;

    const std::string& description() const { return message(); }
    bool operator==(const SettingsProblem& other) const { return message() == other.message(); }
};

}  // namespace tarnix
