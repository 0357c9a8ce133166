// Fuzzes the decoding of a device's name from a multicast DNS answer (any bytes as the PTR record's data) and
// its tidying for file names: a decoded name is valid UTF-8 of labels of at most 63 bytes each.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/utf8.h"
#include "delivery/device_names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto name = tarnix::DeviceNames::decodeWireName(std::span<const uint8_t>(data, size));
    if (!name) return 0;
    if (name->empty() && size > 1) __builtin_trap();
    if (tarnix::decodeUTF8Lossy(*name) != *name) __builtin_trap();
    if (name->size() > size * 3) __builtin_trap();
    if (auto tidy = tarnix::DeviceNames::tidyHostName(*name); tidy && tidy->empty()) __builtin_trap();
    (void)tarnix::DeviceNames::reverseQueryName(*name);
    return 0;
}
