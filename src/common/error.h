// Base of every error the program throws: each carries its finished, human-readable text.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace tarnix {

class Error : public std::exception {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

}  // namespace tarnix
