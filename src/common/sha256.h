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

// How 64-byte blocks are compressed: the processor's SHA instructions where it has them (x86-64 SHA-NI), else
// portable code. Every function above uses the best one this processor has; the rest is for tests, which hold
// the engines to the same results. The modelled engine is the SHA-instruction code with the three instructions
// computed in portable code as the processor manual defines them, so that it is tested on processors without
// them too.
enum class Engine { portable, shaInstructions, modelledShaInstructions };
Engine bestEngine();
bool engineAvailable(Engine engine);
Bytes hashWith(Engine engine, const Bytes& message);
Bytes pbkdf2With(Engine engine, const Bytes& password, const Bytes& salt, int64_t iterations);

}  // namespace tarnix::SHA256
