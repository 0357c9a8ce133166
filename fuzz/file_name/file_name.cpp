// Fuzzes the names of saved files from what clients send: any bytes as job, user and device name through the
// standard pattern and a pattern of every token. A name is never empty, ".", or "..", never holds "/", a
// control character or invalid UTF-8, and stays within 200 bytes, so that every suffix still fits a file name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "delivery/file_name_template.h"

namespace {

void check(const std::string& name) {
    if (name.empty() || name == "." || name == "..") __builtin_trap();
    if (name.size() > static_cast<size_t>(tarnix::kMaxNameBytes)) __builtin_trap();
    for (unsigned char c : name) {
        if (c == '/' || c < 0x20 || c == 0x7F) __builtin_trap();
    }
    if (tarnix::decodeUTF8Lossy(name) != name) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The bytes split in three at the first two zero bytes: job, user, device.
    const size_t first = text.find('\0');
    const size_t second = first == std::string_view::npos ? first : text.find('\0', first + 1);
    tarnix::FileNameTemplate::Values values;
    values.job = std::string(text.substr(0, first));
    if (first != std::string_view::npos) values.user = std::string(text.substr(first + 1, second - first - 1));
    if (second != std::string_view::npos) values.device = std::string(text.substr(second + 1));
    values.printer = values.job;
    check(tarnix::FileNameTemplate::standard().render(values));
    check(tarnix::FileNameTemplate("{job} - {user} - {device} {printer}").render(values));
    const std::string cleaned = tarnix::sanitizeFileName(text, 120);
    if (cleaned.size() > 200 || cleaned == "." || cleaned == ".." || cleaned.find('/') != std::string::npos) __builtin_trap();
    // The pattern check never fails on any text.
    (void)tarnix::FileNameTemplate::problem(text);
    return 0;
}
