// The printer icons phones show next to each printer: their sizes, their paths on the service's host, and the
// PNG of each size, drawn once per process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"

namespace tarnix::PrinterIcons {

// The sizes offered, in this order.
const std::vector<int64_t>& sizes();

// "icons/tarnix-<size>.png", without a leading "/".
std::string path(int64_t size);

// The size whose path() equals the normalised path exactly (no case folding); absent for any other path.
std::optional<int64_t> sizeForPath(std::string_view path);

// The PNG of the icon at that size, drawn and encoded on the first call and cached for the rest of the process;
// absent when encoding failed (a later call tries again). Concurrent first calls wait for one drawing.
std::optional<Bytes> png(int64_t size);

// How many times an icon has been drawn in this process: a success is never drawn again.
int64_t drawCount();

}  // namespace tarnix::PrinterIcons
