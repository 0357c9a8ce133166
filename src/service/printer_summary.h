// The one-line description of a virtual printer that the banner and printer lists show: what it does with a
// job and where the files go.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "settings/virtual_printer_spec.h"

namespace tarnix {

// What the summary needs to know of the service besides the entry.
struct SummaryFacts {
    bool system = false;
    // The settings' owner, for entries without one of their own (the system service).
    std::optional<std::string> settingsOwner;
    // --folder as typed ("~/Downloads/Tarnix"), shown by the system service.
    std::string folderAsTyped;
    // The default save folder with "~" expanded, for the per-user service.
    std::filesystem::path defaultFolder;
};

// "saves to <folder>" (or "saves images to ...") followed by its follow-up actions, with holding and combining
// put first, the parts joined by ", then ". The system service names the folder as "<owner>'s <folder>".
std::string printerSummary(const VirtualPrinterSpec& entry, const SummaryFacts& facts);

}  // namespace tarnix
