// Fuzzes the reading of spool sidecars, SpoolRecord::fromJSON: the files beside spooled documents are read
// back at start-up, after whatever happened to them on disk. A record that is read writes itself back
// (json()) as text that reads again to the same record and writes the same text; its template attributes
// decode without throwing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "printer/spool_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto record = tarnix::SpoolRecord::fromJSON(text);
    if (!record) return 0;

    const std::string written = record->json();
    const auto again = tarnix::SpoolRecord::fromJSON(written);
    if (!again) __builtin_trap();
    if (!(*again == *record)) __builtin_trap();
    if (again->json() != written) __builtin_trap();

    (void)record->attributes();
    return 0;
}
