// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks), strict both ways.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace tarnix::base64 {

// The padded text of the bytes.
std::string encode(const Bytes& data);

// The bytes of a padded text whose length is a multiple of four; absent for anything else (blanks, line breaks,
// characters outside the alphabet, padding inside the text). The empty text gives no bytes.
std::optional<Bytes> decode(std::string_view text);

}  // namespace tarnix::base64
