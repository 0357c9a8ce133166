// The one-line text of any error.
#include "common/describe.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/error.h"

namespace tarnix {
namespace {

bool isSystemCategory(const std::error_code& code) {
    return code.category() == std::generic_category() || code.category() == std::system_category();
}

// The C library's text for an error number; strerror itself is not thread-safe.
std::string systemText(int number) {
    char buffer[256] = {};
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(number, buffer, sizeof buffer);
    return text != nullptr ? std::string(text) : "Unknown error " + std::to_string(number);
}

}  // namespace

std::string describe(const std::exception& error) noexcept {
    try {
        if (const auto* fileError = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
            const std::error_code& code = fileError->code();
            if (isSystemCategory(code)) {
                if (code.value() == ENOENT && !fileError->path1().empty()) {
                    return fileError->path1().string() + " does not exist";
                }
                return systemText(code.value());
            }
        } else if (const auto* systemError = dynamic_cast<const std::system_error*>(&error)) {
            const std::error_code& code = systemError->code();
            if (isSystemCategory(code)) return systemText(code.value());
        }
        return error.what();
    } catch (...) {
        return "unknown error";
    }
}

std::string describe(const std::exception_ptr& error) noexcept {
    if (!error) return "unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return describe(e);
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace tarnix
