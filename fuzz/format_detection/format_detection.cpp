// Fuzzes the recognition of a document's format from its first bytes, DocumentFormat::detect. The answer is
// absent or one of the four formats the service knows, each with its own file extension; it follows from the
// first 8 bytes alone and agrees with the signatures those formats start with.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "printer/printer_configuration.h"

namespace {

using namespace tarnix;

bool startsWith(std::string_view data, std::string_view signature) { return data.substr(0, signature.size()) == signature; }

std::optional<std::string_view> expected(std::string_view data) {
    if (startsWith(data, "%PDF")) return DocumentFormat::pdf;
    if (startsWith(data, "\xFF\xD8\xFF")) return DocumentFormat::jpeg;
    if (startsWith(data, "UNIRAST")) return DocumentFormat::urf;
    if (startsWith(data, "RaS2") || startsWith(data, "2SaR")) return DocumentFormat::pwgRaster;
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Bytes bytes(data, data + size);
    const std::optional<std::string> format = DocumentFormat::detect(bytes);

    const auto want = expected(std::string_view(reinterpret_cast<const char*>(data), size));
    if (format.has_value() != want.has_value()) __builtin_trap();
    if (format && *format != *want) __builtin_trap();
    if (format && DocumentFormat::fileExtension(*format) == "bin") __builtin_trap();

    const Bytes head(data, data + std::min<size_t>(size, 8));
    if (DocumentFormat::detect(head) != format) __builtin_trap();
    return 0;
}
