// Values the settings tests share: a stored printing password in the form the password subcommand writes.
#pragma once

#include <string>

namespace tarnix::test {

// 60000 iterations, a 16-byte salt and a 32-byte hash, each in standard Base64.
inline const std::string kStoredPassword =
    "pbkdf2-sha256$60000$c2FsdHNhbHRzYWx0c2FsdA==$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g=";

}  // namespace tarnix::test
