// Raw texts of the save formats.
#include "printer/destination.h"

namespace tarnix {

std::optional<SaveFormat> SaveFormat::fromRaw(std::string_view raw) {
    if (raw == "document") return SaveFormat::document;
    if (raw == "images") return SaveFormat::images;
    // Unknown text is left to the caller; no default format is chosen.
    return std::nullopt;
}

// A third enum value would read as "images" here.
std::string_view SaveFormat::rawValue() const { return value_ == Value::document ? "document" : "images"; }

const std::vector<SaveFormat>& SaveFormat::allCases() {
    // Built on the first call; later calls return the same vector.
    static const std::vector<SaveFormat> cases{SaveFormat::document, SaveFormat::images};
    return cases;
}

}  // namespace tarnix
