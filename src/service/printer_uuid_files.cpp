// Printer UUID files in the state folder.
#include "service/printer_uuid_files.h"

#include "common/sha256.h"
#include "common/text.h"
#include "common/private_folders.h"
#include "common/whole_files.h"
#include "delivery/file_name_template.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;

std::string hexDigits(const Bytes& bytes, size_t count) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        if (text.size() >= count) break;
        text += kHex[b >> 4];
        text += kHex[b & 15];
    }
    text.resize(std::min(text.size(), count));
    return text;
}

// A UUID file holds 37 bytes; anything much longer is no UUID file of ours.
constexpr size_t kMaxUUIDFileBytes = 256;

std::optional<UUID> readUUID(const fs::path& file) {
    const Bytes bytes = readWholeFile(file, kMaxUUIDFileBytes);
    const std::string text(bytes.begin(), bytes.end());
    const std::string_view uuid = text::trimmed(text, text::kASCIIWhiteSpace);
    if (uuid.empty()) return std::nullopt;
    return UUID::parse(uuid);
}

}  // namespace

PrinterUUIDFiles::PrinterUUIDFiles(fs::path folder) : folder_(std::move(folder)) {}

fs::path PrinterUUIDFiles::fileLocked(const std::string& name) {
    std::string slashless = name;
    for (char& c : slashless) {
        if (c == '/') c = '_';
    }
    const std::string clean = sanitizeFileName(slashless, kNameLimit);
    std::string fileName = "printer-uuid-" + clean + ".txt";
    auto [at, inserted] = claimed_.emplace(fileName, name);
    if (!inserted && at->second != name) {
        fileName = "printer-uuid-" + clean + "-" + hexDigits(SHA256::hash(bytesOf(name)), kHashDigits) + ".txt";
        claimed_.emplace(fileName, name);
    }
    return folder_ / fileName;
}

fs::path PrinterUUIDFiles::file(const std::string& name) {
    std::lock_guard guard(lock_);
    return fileLocked(name);
}

UUID PrinterUUIDFiles::persistentUUID(const std::string& name) {
    const fs::path path = file(name);
    try {
        if (auto kept = readUUID(path)) return *kept;
    } catch (...) {
        // Unreadable: a new UUID below.
    }
    const UUID made = UUID::random();
    try {
        std::error_code ignored;
        createPrivateFolders(folder_, ignored);
        // Not secret (the printer announces it on the network), but nobody else's to change.
        writeFileAtomically(path, made.uuidString() + "\n", 0600);
    } catch (...) {
        // Not kept: the printer shows a new UUID at the next start, which is all that is lost.
    }
    return made;
}

}  // namespace tarnix
