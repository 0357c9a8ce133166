// Fuzzes the reading of spool sidecars, SpoolRecord::fromJSON: the files beside spooled documents are read
// back at start-up, after whatever happened to them on disk. A record that is read writes itself back
// (json()) as text that reads again to the same record and writes the same text; its template attributes
// decode without throwing. The reader of sidecar files (readFile), which takes the list of written files a
// piece at a time, reads no record the whole-text reader does not, and the same record and list where it does.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "printer/spool_record.h"

namespace {

// What readFile makes of `text`, its list of written files brought back into memory from the file.
std::optional<tarnix::SpoolRecord> readAsFile(std::string_view text) {
    const int fd = ::memfd_create("sidecar", MFD_CLOEXEC);
    if (fd < 0) __builtin_trap();
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) __builtin_trap();
    // The memory file by a path, as the reader opens one, without touching any folder.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    std::optional<tarnix::SpoolRecord> record = tarnix::SpoolRecord::readFile(path);
    if (record && record->writtenIn) {
        if (record->writtenIn->string() != path) __builtin_trap();
        const bool listed = tarnix::SpoolRecord::forEachWritten(path, [&](std::string name) {
            record->written.push_back(std::move(name));
            return true;
        });
        if (!listed) __builtin_trap();
        record->writtenIn.reset();
    }
    ::close(fd);
    return record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto record = tarnix::SpoolRecord::fromJSON(text);
    const auto fromFile = readAsFile(text);
    if (fromFile && !(fromFile == record)) __builtin_trap();
    if (!record) return 0;

    const std::string written = record->json();
    const auto again = tarnix::SpoolRecord::fromJSON(written);
    if (!again) __builtin_trap();
    if (!(*again == *record)) __builtin_trap();
    if (again->json() != written) __builtin_trap();
    // What we write the file reader reads too (names of files are far shorter than the longest it takes).
    const bool named = std::all_of(record->written.begin(), record->written.end(),
                                   [](const std::string& name) { return name.size() < 60'000; });
    if (named && !(readAsFile(written) == record)) __builtin_trap();

    (void)record->attributes();
    return 0;
}
