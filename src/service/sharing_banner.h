// The banner lines of CUPS sharing: what the sharing thread is about to do, said before it starts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/service_context.h"

namespace tarnix {

// The lines printed when CUPS sharing starts, in order: the certificates trusted just once that a restart handed
// over (when `handedOverTrust` is above 0), each "direct" printer, each certificate trusted for good, each backup
// queue, then where CUPS is asked and how often. None at all when sharing is off, whatever the settings hold.
//
// The settings' maps are shown as the operator wrote them, in ascending code-point order of their keys; the
// sharing manager gets them lower-cased and trimmed (cupsSharingFacts), which the console does not show.
std::vector<std::string> sharingBannerLines(const ServiceContext& context, int64_t handedOverTrust);

}  // namespace tarnix
