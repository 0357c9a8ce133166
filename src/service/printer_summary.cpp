// The printer summary line.
#include "service/printer_summary.h"

#include <vector>

#include "service/printer_assembly.h"

namespace tarnix {

// Collects phrases in a fixed order (combining, holding, saving, follow-ups) and joins them, so an
// entry that holds jobs and saves to /srv/a gives "holds jobs until released, then saves to
// /srv/a". The saving phrase goes in unconditionally, so the result is never empty.
std::string printerSummary(const VirtualPrinterSpec& entry, const ServiceContext& context) {
    std::string where;
    // The owner falls back from the entry to the settings and then to "?".
    if (context.system) {
        where = entry.owner.value_or(context.settings.owner.value_or("?")) + "'s " +
                entry.folder.value_or(context.folderAsTyped);
    } else {
        where = folderFor(entry, context.defaultFolder, false).string();
    }
    std::vector<std::string> parts;
    if (entry.combineMinutes) {
        parts.push_back("combines jobs into one PDF (released by tarnixd control release, or after " +
                        std::to_string(*entry.combineMinutes) + " min)");
    }
    if (entry.hold == true) parts.push_back("holds jobs until released");
    // Adding to Photos counts as saving images, whatever save format the entry names.
    const bool images = entry.save == SaveFormat::images || entry.addToPhotos == true;
    parts.push_back((images ? "saves images to " : "saves to ") + where);
    for (const FollowUp& action : entry.followUps()) parts.push_back(action.label());
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : ", then ") + part;
    return text;
}

}  // namespace tarnix
