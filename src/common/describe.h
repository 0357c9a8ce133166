// The one-line text of any error, used wherever an error becomes a note, a job message or a log line.
#pragma once

#include <exception>
#include <string>

namespace tarnix {

// System-call and file errors (std::system_error and std::filesystem::filesystem_error of the generic or
// system category) give the C library's text for their error number, except a file error for a missing
// file with its path known, which gives "<path> does not exist". Every other error gives its own finished
// text (what()). Never throws.
std::string describe(const std::exception& error) noexcept;

// The same for a caught error of any type; an error that is not a std::exception gives "unknown error".
std::string describe(const std::exception_ptr& error) noexcept;

}  // namespace tarnix
