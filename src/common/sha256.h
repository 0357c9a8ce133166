// SHA-256 (FIPS 180-4), HMAC-SHA-256 (RFC 2104) and PBKDF2-HMAC-SHA-256 (RFC 8018) over whole byte arrays:
// printing-password hashes, certificate fingerprints and stable UUIDs. Pure functions, safe on any thread.
#pragma once

#include <cstdint>

#include "common/bytes.h"

namespace tarnix::SHA256 {

// The 32-byte digest of the message.
Bytes hash(const Bytes& message);

// The 32-byte HMAC-SHA-256; a key longer than the 64-byte block is replaced by its digest.
Bytes hmac(const Bytes& key, const Bytes& message);

// PBKDF2 with HMAC-SHA-256 and the password as the HMAC key, fixed to one 32-byte block. An iteration count
// below 2 (0 and negative counts too) computes the first round alone.
Bytes pbkdf2(const Bytes& password, const Bytes& salt, int64_t iterations);

}  // namespace tarnix::SHA256
