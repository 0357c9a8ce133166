// Reading and writing operating-system versions.
#include "support_kit/system_version.h"

#include <charconv>
#include <vector>

#include "common/text.h"

namespace tarnix {

namespace {

int64_t piece(std::string_view text) {
    // One sign at most: from_chars reads a leading "-" itself but not a "+".
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        // Without this test "+-5" would read as -5, because from_chars accepts the "-" left after
        // the "+" is gone.
        if (text.starts_with('-')) return 0;
    }
    if (text.empty() || text.starts_with('+')) return 0;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it can't use, so "4x" yields 4 with `end` short of
    // the text; comparing `end` makes that 0, not 4. A number too large for 64 bits is reported
    // through `error`.
    if (error != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

}  // namespace

SystemVersion SystemVersion::parse(std::string_view text) {
    const std::vector<std::string_view> pieces = text::splitNonEmpty(text, '.');
    SystemVersion version;
    if (pieces.size() > 0) version.major = piece(pieces[0]);
    if (pieces.size() > 1) version.minor = piece(pieces[1]);
    if (pieces.size() > 2) version.patch = piece(pieces[2]);
    return version;
}

std::string SystemVersion::text() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

}  // namespace tarnix
