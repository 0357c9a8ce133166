// The resource paths of virtual printers: handed out at start-up, and pinned into new settings before they are
// saved so that a running printer keeps its path whatever happens to the others.
#include <set>
#include <string>
#include <string_view>

#include "common/text.h"
#include "printer/printer_router.h"
#include "settings/sharing_names.h"
#include "settings/unicode_text.h"
#include "settings/virtual_printer_spec.h"

namespace tarnix {

namespace {

constexpr std::string_view kFirstPrinterPath = "ipp/print";
constexpr std::string_view kEmptyPath = "ipp/printer";

// "ipp/" and the slug of the name lower-cased with blanks as "-": Front Desk gives ipp/front-desk.
std::string generatedPath(std::string_view name) {
    std::string lowered = unicode::lowercased(name);
    for (char& c : lowered) {
        if (c == ' ') c = '-';
    }
    return "ipp/" + sharing::slug(lowered);
}

std::string numbered(const std::string& path, size_t number) { return path + "-" + std::to_string(number); }

// Paths already given away. A path is taken when an equal one is (compared as requests reach it, escapes
// decoded, and canonically equivalent forms counting as equal, so "ipp%2Fdesk" is "ipp/desk"), and also when
// one with the same slug is: the slug names the printer's spool, archive and combine folders, so "scans/a" and
// "scans_a" would share them and one printer's spool would be recovered as the other's jobs.
class TakenPaths {
public:
    bool contains(std::string_view path) const {
        return paths_.contains(key(path)) || slugs_.contains(sharing::slug(path));
    }
    void add(std::string_view path) {
        paths_.insert(key(path));
        slugs_.insert(sharing::slug(path));
    }

private:
    static std::string key(std::string_view path) { return unicode::canonicalKey(PrinterRouter::normalize(path)); }

    std::set<std::string> paths_;
    std::set<std::string> slugs_;
};

// `base`, or its first numbered variant (base-2, base-3, ...) that `free` accepts.
template <class Free>
std::string firstFree(const std::string& base, Free free) {
    if (free(base)) return base;
    for (size_t number = 2;; ++number) {
        std::string candidate = numbered(base, number);
        if (free(candidate)) return candidate;
    }
}

}  // namespace

std::vector<std::string> VirtualPrinterSpec::resourcePaths(const std::vector<VirtualPrinterSpec>& entries) {
    std::vector<std::string> result;
    result.reserve(entries.size());
    TakenPaths taken;
    for (size_t position = 0; position < entries.size(); ++position) {
        const VirtualPrinterSpec& entry = entries[position];
        std::string base;
        if (entry.path) {
            base = std::string(text::trimmed(*entry.path, "/"));
        } else {
            base = position == 0 ? std::string(kFirstPrinterPath) : generatedPath(entry.name);
        }
        if (base.empty()) base = kEmptyPath;
        std::string path = firstFree(base, [&](const std::string& p) { return !taken.contains(p); });
        taken.add(path);
        result.push_back(std::move(path));
    }
    return result;
}

std::vector<VirtualPrinterSpec> VirtualPrinterSpec::pinPaths(
    const std::vector<VirtualPrinterSpec>& entries,
    const std::vector<std::pair<VirtualPrinterSpec, std::string>>& running,
    const std::vector<VirtualPrinterSpec>& previous) {
    // Explicit paths are reserved from the start, so that no earlier entry is given one of them.
    TakenPaths reserved;
    for (const auto& entry : entries) {
        if (!entry.path) continue;
        const std::string path(text::trimmed(*entry.path, "/ "));
        if (!path.empty()) reserved.add(path);
    }

    std::vector<VirtualPrinterSpec> result = entries;
    for (auto& entry : result) {
        if (entry.path && !text::trimmed(*entry.path, "/ ").empty()) continue;

        std::optional<std::string> candidate;
        for (const auto& [printer, path] : running) {
            if (unicode::equalIgnoringCase(printer.name, entry.name)) {
                candidate = path;
                break;
            }
        }
        if (!candidate) {
            for (const auto& before : previous) {
                if (!before.path || !unicode::equalIgnoringCase(before.name, entry.name)) continue;
                std::string path(text::trimmed(*before.path, "/ "));
                if (!path.empty()) candidate = std::move(path);
                break;
            }
        }

        std::string chosen;
        if (candidate && !reserved.contains(*candidate)) {
            chosen = *candidate;
        } else {
            // A running printer of another name keeps its path; one of the same name does not block its own.
            TakenPaths othersRunning;
            for (const auto& [printer, path] : running) {
                if (!unicode::equalIgnoringCase(printer.name, entry.name)) othersRunning.add(path);
            }
            chosen = firstFree(generatedPath(entry.name), [&](const std::string& p) {
                return !reserved.contains(p) && !othersRunning.contains(p);
            });
        }
        reserved.add(chosen);
        entry.path = chosen;
    }
    return result;
}

}  // namespace tarnix
