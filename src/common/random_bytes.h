// Bytes from the kernel's random generator, for salts, names nobody may guess and MIME boundaries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bytes.h"

namespace tarnix {

// Fills `out` from getrandom, waiting for the generator only at early boot. Throws std::system_error
// ("getrandom") when the kernel gives none: without them there is nothing worth using in their place.
void fillRandom(std::span<uint8_t> out);

Bytes randomBytes(size_t count);

}  // namespace tarnix
