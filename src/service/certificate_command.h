// The `certificate` subcommand: shows the fingerprint of the certificate an IPPS printer presents.
#pragma once

#include <string>
#include <vector>

namespace tarnix {

// Takes the arguments after "certificate"; ends the process itself (status 0, or 2 through fail()).
[[noreturn]] void runCertificate(const std::vector<std::string>& arguments);

}  // namespace tarnix
