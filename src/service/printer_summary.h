// The one-line description of a virtual printer that the banner and printer lists show: what it does with a
// job and where the files go.
#pragma once

#include <string>

#include "service/service_context.h"
#include "settings/virtual_printer_spec.h"

namespace tarnix {

// "saves to <folder>" (or "saves images to ...") followed by its follow-up actions, with holding and combining
// put first, the parts joined by ", then ". The system service names the folder as "<owner>'s <folder>".
// The system service names the settings' owner for entries without one of their own, and --folder as typed; the
// per-user service the default save folder with "~" expanded.
std::string printerSummary(const VirtualPrinterSpec& entry, const ServiceContext& context);

}  // namespace tarnix
