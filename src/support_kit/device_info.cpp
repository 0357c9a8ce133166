// The computer's description from os-release, the firmware and the build.
#include "support_kit/device_info.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>

#include "common/file_descriptor.h"
#include "common/text.h"
#include "common/utf8.h"

namespace tarnix::DeviceInfo {

namespace {

// os-release is a few hundred bytes and a firmware value a line; more than this is not what we look for.
constexpr size_t kMaxFileBytes = 64 * 1024;

// The start of the file, up to kMaxFileBytes; absent when it cannot be read.
std::optional<std::string> readSmallFile(const char* path) {
    FileDescriptor file(::open(path, O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    std::string contents;
    char buffer[4096];
    while (contents.size() < kMaxFileBytes) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        contents.append(buffer, static_cast<size_t>(n));
    }
    if (contents.size() > kMaxFileBytes) contents.resize(kMaxFileBytes);
    return contents;
}

std::optional<std::string> osRelease() {
    // /etc/os-release is the place to look; /usr/lib/os-release the fallback the format names.
    if (auto text = readSmallFile("/etc/os-release")) return text;
    return readSmallFile("/usr/lib/os-release");
}

// A value as the shell would read it: quoted with " (\ escapes ", \, $ and `), quoted with ' (nothing escaped),
// or bare.
std::string unquoted(std::string_view value) {
    value = text::trimmedEnd(value, " \t\r");
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
        return std::string(value.substr(1, value.size() - 2));
    }
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
        std::string out;
        for (size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '\\' && i + 1 < value.size() &&
                std::string_view("\"\\$`").find(value[i + 1]) != std::string_view::npos) {
                ++i;
            }
            out += value[i];
        }
        return out;
    }
    return std::string(value);
}

}  // namespace

std::optional<std::string> osReleaseValue(std::string_view text, std::string_view key) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        line = text::trimmedStart(line);
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
            return decodeUTF8Lossy(unquoted(line.substr(key.size() + 1)));
        }
    }
    return std::nullopt;
}

std::string systemValueText(std::string_view bytes) {
    bytes = bytes.substr(0, bytes.find('\0'));
    if (bytes.ends_with('\n')) bytes.remove_suffix(1);
    return decodeUTF8Lossy(bytes);
}

std::string modelFrom(const char* environmentValue, std::initializer_list<const char*> files) {
    if (environmentValue != nullptr) return environmentValue;
    for (const char* path : files) {
        const auto contents = readSmallFile(path);
        if (!contents || contents->empty()) continue;
        return systemValueText(*contents);
    }
    return "unknown";
}

std::string osName() {
    const auto text = osRelease();
    if (text) {
        if (auto name = osReleaseValue(*text, "NAME")) return *name;
    }
    return "Linux";
}

SystemVersion systemVersion() {
    const auto text = osRelease();
    if (!text) return {};
    return SystemVersion::parse(osReleaseValue(*text, "VERSION_ID").value_or(""));
}

std::string osVersion() { return systemVersion().text(); }

std::string modelIdentifier() {
    // The firmware's product name is a model ("ThinkPad X1 Carbon Gen 9"); the serial numbers and UUIDs beside it
    // in the same folder are never read.
    return modelFrom(std::getenv("SIMULATOR_MODEL_IDENTIFIER"),
                     {"/sys/class/dmi/id/product_name", "/sys/firmware/devicetree/base/model"});
}

std::string_view architecture() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "arm64";
#elif defined(__i386__)
    return "i386";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return "ppc64le";
#elif defined(__s390x__)
    return "s390x";
#else
    return "unknown";
#endif
}

}  // namespace tarnix::DeviceInfo
