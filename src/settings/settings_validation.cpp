// The rules a settings record must meet before it is used, checked in a fixed order so that the first reported
// fault is always the same.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/certificate_trust.h"
#include "common/text.h"
#include "delivery/file_name_template.h"
#include "delivery/follow_up.h"
#include "printer/printer_configuration.h"
#include "printer/printer_router.h"
#include "settings/printer_address.h"
#include "settings/service_configuration.h"
#include "settings/sharing_names.h"
#include "settings/unicode_text.h"

namespace tarnix {

namespace {

using Problem = ServiceConfiguration::Problem;

// Bonjour instance names are at most 63 bytes of UTF-8.
constexpr size_t kMaxBonjourNameBytes = 63;
// The messages below spell these limits out as plain text ("0 to 3650", "36 to 1200", "1 to 1440",
// "at most 20"), so changing a number here means changing its message too.
constexpr int64_t kMaxKeepDays = 3650;
constexpr double kMinResolution = 36;
constexpr double kMaxResolution = 1200;
constexpr int64_t kMaxCombineMinutes = 1440;
constexpr size_t kMaxEmailAddresses = 20;
// A longer location would be cut on the wire, and clients already fail to read answers far below the 65,535
// bytes an attribute can hold.
constexpr size_t kMaxIPPNameBytes = ServiceConfiguration::kMaxIPPNameBytes;
constexpr size_t kMaxIPPTextBytes = ServiceConfiguration::kMaxIPPTextBytes;

// Adds the quotes only; quotes already inside the text are not escaped.
std::string inQuotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The cast matters because isxdigit is undefined for negative values, and a byte of a non-ASCII
// UTF-8 character can be negative where char is signed.
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Whether an explicit resource path can name a printer: only the characters of URL paths (letters, digits,
// "-._~!$&'()*+,;=:@", "/" and %-escapes), and no segment that is "." or ".." (also when escaped). The path's
// slug names the printer's spool, archive and combine folders, and clients resolve such segments away.
bool isSafePrinterPath(std::string_view path) {
    // "%" is not in this list because the loop handles it first, as the start of an escape.
    static constexpr std::string_view kPathCharacters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=:@/";
    std::string decoded;
    for (size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        if (c == '%') {
            // An escape needs two more characters: in "%4" i + 2 is 2, the size, so the path is
            // refused, while "%41" has size 3 and goes on to the digit tests.
            if (i + 2 >= path.size() || !isHex(path[i + 1]) || !isHex(path[i + 2])) return false;
            // Both digits are known to be hex here, so stoi cannot throw, and the value is at most
            // 255. "%2E" becomes 46, which is ".".
            decoded += static_cast<char>(std::stoi(std::string(path.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else if (kPathCharacters.find(c) == std::string_view::npos) {
            return false;
        } else {
            decoded += c;
        }
    }
    size_t start = 0;
    // Segments are split after decoding, so "a%2F%2E%2E" is examined as "a/..": first "a", then
    // from start 2 to the end "..", which is refused. Without a further slash, find gives npos,
    // min turns it into the size, and start then moves past the size and ends the loop.
    while (start <= decoded.size()) {
        const size_t end = std::min(decoded.find('/', start), decoded.size());
        const std::string_view segment = std::string_view(decoded).substr(start, end - start);
        if (segment == "." || segment == "..") return false;
        start = end + 1;
    }
    return true;
}

// Built from the same table that the media check in checkPrinter searches, so the message lists
// exactly the accepted names.
std::string mediaNames() {
    std::string names;
    for (const auto& media : MediaSize::standard) {
        if (!names.empty()) names += ", ";
        names += media.name;
    }
    return names;
}

// An explicit path as the printers before it left it: the path routing compares, and the folder it names.
struct ClaimedPath {
    // Position in the printers list counted from 1, used to name the earlier printer in the
    // message.
    size_t printer = 0;
    // The decoded path in its canonical form; two printers with equal keys would answer to the
    // same requests.
    std::string normalKey;
    std::string folder;
};

// Checks one printer and throws at its first fault. The two lists carry the names and paths of the
// printers already passed; each call compares with them and then adds its own, so a clash is
// reported at the later printer.
void checkPrinter(const VirtualPrinterSpec& printer, size_t number, std::vector<std::string>& earlierNames,
                  std::vector<ClaimedPath>& earlierPaths) {
    const std::string label = "printer " + std::to_string(number);
    const std::string name = unicode::trimmed(printer.name);
    if (name.empty()) throw Problem(label + " needs a name");
    // The limit counts bytes after trimming, not characters: 32 times "é" at two bytes each makes
    // 64 and is refused.
    if (name.size() > kMaxBonjourNameBytes) {
        throw Problem(label + ": " + inQuotes(name) + " is longer than Bonjour's 63 bytes");
    }
    for (const auto& earlier : earlierNames) {
        if (unicode::equalLowercased(earlier, name)) throw Problem("two printers are named " + inQuotes(name));
    }
    earlierNames.push_back(name);

    if (printer.media) {
        bool known = false;
        for (const auto& media : MediaSize::standard) known = known || media.name == *printer.media;
        if (!known) throw Problem(label + ": media must be one of " + mediaNames());
    }
    if (printer.shortcut && unicode::trimmed(*printer.shortcut).empty()) throw Problem(label + ": shortcut is empty");
    // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
    if (printer.resolution && !(*printer.resolution >= kMinResolution && *printer.resolution <= kMaxResolution)) {
        throw Problem(label + ": resolution must be 36 to 1200");
    }
    if (printer.emailTo) {
        const auto addresses = FollowUp::emailAddresses(*printer.emailTo);
        if (addresses.empty()) throw Problem(label + ": emailTo has no address");
        // Each address is checked before the count, so a malformed one among 21 is reported rather
        // than the excess.
        for (const auto& address : addresses) {
            if (!FollowUp::isEmailAddress(address)) {
                throw Problem(label + ": " + inQuotes(address) + " is not an email address");
            }
        }
        if (addresses.size() > kMaxEmailAddresses) {
            throw Problem(label + ": emailTo can have at most 20 addresses");
        }
    }
    // An absent save or addToPhotos compares unequal here, so only an explicit setting counts as
    // producing images. Both combineMinutes and searchable depend on this.
    const bool images = printer.save == SaveFormat::images || printer.addToPhotos == true;
    if (printer.combineMinutes) {
        if (*printer.combineMinutes < 1 || *printer.combineMinutes > kMaxCombineMinutes) {
            throw Problem(label + ": combineMinutes must be 1 to 1440");
        }
        if (images) throw Problem(label + ": a printer that combines jobs saves PDFs, not images or Photos");
    }
    if (printer.searchable == true && images) {
        throw Problem(label +
                      ": searchable text goes into PDFs, so it can't be used when saving images or adding to Photos");
    }
    if (printer.fileName) {
        // problem() yields a message only when the template is unacceptable; the printer's label
        // is put in front of it.
        if (const auto problem = FileNameTemplate::problem(*printer.fileName)) throw Problem(label + ": " + *problem);
    }
    if (printer.path) {
        // Outer slashes are dropped first, so "/" ends up empty and is refused below. The
        // "printers/" prefix is tested on the text as written, the later checks use the trimmed
        // path.
        const std::string path(text::trimmed(*printer.path, "/"));
        if (unicode::trimmed(path).empty() || printer.path->starts_with("printers/")) {
            throw Problem(label + ": path must not be empty or start with printers/");
        }
        if (!isSafePrinterPath(path)) {
            throw Problem(label +
                          ": path may hold only letters, digits, \"/\" and -._~!$&'()*+,;=:@%, and no \".\" or \"..\" "
                          "between slashes");
        }
        // Requests reach a printer by the path with its escapes decoded and its slashes trimmed; one that is
        // nothing then ("%2F", "%20") could only be reached as the root.
        if (unicode::trimmed(PrinterRouter::normalize(path)).empty()) {
            throw Problem(label + ": path " + inQuotes(*printer.path) +
                          " names no printer once its %-escapes are decoded; use letters or digits");
        }
        // Requests are routed by the decoded path and documents kept by the folder, so both must stay clear of
        // the shared printers and of every other printer.
        const std::string folder = sharing::printerFolder(path);
        if (sharing::isSharedPrinterPath(path) || sharing::isSharedPrinterFolder(folder)) {
            throw Problem(label + ": path " + inQuotes(*printer.path) +
                          " is taken by this computer's shared printers (paths under printers/, folders printers_...)");
        }
        // The key puts differently written but equivalent paths into one form; "front" and
        // "%66ront" both decode to "front".
        const std::string normalKey = unicode::canonicalKey(PrinterRouter::normalize(path));
        for (const ClaimedPath& earlier : earlierPaths) {
            // Either match is enough: a shared key would make routing ambiguous, and a shared
            // folder would mix two printers' documents even where their paths differ.
            if (earlier.normalKey == normalKey || earlier.folder == folder) {
                throw Problem(label + ": path " + inQuotes(*printer.path) + " is the same as printer " +
                              std::to_string(earlier.printer) + "'s, or keeps its documents in the same folder");
            }
        }
        // Added only after the comparison, otherwise the printer would clash with itself.
        earlierPaths.push_back({number, normalKey, folder});
        // The path is a segment of the printer's URI and its slug a folder name, which Linux caps at 255 bytes.
        if (path.size() > kMaxIPPNameBytes) throw Problem(label + ": path is longer than 255 bytes");
    }
    if (printer.folder) {
        // A NUL would cut the name the system sees; a relative folder would depend on where the service was
        // started from.
        if (printer.folder->find('\0') != std::string::npos) throw Problem(label + ": folder holds a NUL character");
        const std::string& folder = *printer.folder;
        // "~" alone and "~/Scans" pass; "~anna/Scans", "Scans" and an empty text are refused.
        if (!folder.starts_with('/') && folder != "~" && !folder.starts_with("~/")) {
            throw Problem(label + ": folder must be a full path, beginning with / or ~/");
        }
    }
    if (printer.location && printer.location->size() > kMaxIPPTextBytes) {
        throw Problem(label + ": location is longer than IPP's 1023 bytes");
    }
}

// Works like checkPrinter, with names compared only among pools: the list passed in is separate
// from that of the printers, so a pool may share a printer's name.
void checkPool(const PoolSpec& pool, size_t number, std::vector<std::string>& earlierNames) {
    const std::string label = "pool " + std::to_string(number);
    const std::string name = unicode::trimmed(pool.name);
    if (name.empty()) throw Problem(label + ": name is empty");
    if (name.size() > kMaxBonjourNameBytes) {
        throw Problem(label + ": " + inQuotes(name) + " is longer than Bonjour's 63 bytes");
    }
    for (const auto& earlier : earlierNames) {
        if (unicode::equalLowercased(earlier, name)) throw Problem(label + ": another pool is also called " + name);
    }
    earlierNames.push_back(name);

    std::vector<std::string> members;
    // Members are compared trimmed and in lower case, so " Front " and "front" count as the same
    // printer. The pool itself keeps its original spelling.
    for (const auto& member : pool.members) members.push_back(unicode::lowercased(unicode::trimmed(member)));
    if (members.size() < 2) throw Problem(label + ": a pool needs at least two printers");
    for (size_t i = 0; i < members.size(); ++i) {
        // An empty member starts out as repeated, which skips the inner loop and reports it with
        // the same message as a duplicate. Otherwise only the members before it are compared.
        bool repeated = members[i].empty();
        for (size_t j = 0; j < i && !repeated; ++j) repeated = unicode::canonicallyEqual(members[i], members[j]);
        if (repeated) throw Problem(label + ": members must be different printers");
    }
}

}  // namespace

// Absent fields are skipped, and each check throws at once, so the order of the blocks decides
// which fault a user sees first. Values are trimmed only for checking; nothing is written back to
// the record.
void ServiceConfiguration::validate() const {
    // Only a newer version is refused; an absent one passes. The "(1)" in the message is literal
    // and has to follow currentVersion.
    if (version && *version > currentVersion) {
        throw Problem("settings version " + std::to_string(*version) +
                      " is newer than this Tarnix understands (1); update Tarnix");
    }
    if (keepDocumentsDays && (*keepDocumentsDays < 0 || *keepDocumentsDays > kMaxKeepDays)) {
        throw Problem("keepDocumentsDays must be 0 to 3650");
    }

    // The record's owner comes first, then the printers' owners in list order, all checked before
    // any other printer rule. A present but empty owner is collected too, and isAccountName
    // refuses it.
    std::vector<std::string> owners;
    if (owner) owners.push_back(*owner);
    if (printers) {
        for (const auto& printer : *printers) {
            if (printer.owner) owners.push_back(*printer.owner);
        }
    }
    for (const auto& name : owners) {
        if (!isAccountName(name)) throw Problem(inQuotes(name) + " is not an account name");
    }

    if (printers) {
        // Both lists live across the whole loop, which is what lets each printer be compared with
        // those before it.
        std::vector<std::string> names;
        std::vector<ClaimedPath> paths;
        for (size_t i = 0; i < printers->size(); ++i) checkPrinter((*printers)[i], i + 1, names, paths);
    }

    // Without the placeholder the printer's own name would be missing from the names of shared
    // printers. "{host}" is not required.
    if (nameFormat && nameFormat->find("{printer}") == std::string::npos) {
        throw Problem("nameFormat must contain {printer}");
    }
    // Measures the format as written, placeholders included, not the names made from it.
    if (nameFormat && nameFormat->size() > kMaxIPPNameBytes) throw Problem("nameFormat is longer than 255 bytes");

    if (remoteAccess) remoteAccess->validate();

    if (holdQueues) {
        for (const auto& queue : *holdQueues) {
            if (unicode::trimmed(queue).empty()) throw Problem("holdQueues has an empty name");
        }
    }

    // Maps are std::maps, so their entries come in ascending order of the keys' bytes: code-point order.
    if (direct) {
        for (const auto& [queue, address] : *direct) {
            // The parsed address is discarded; parsing serves only to find a fault, which is
            // rethrown as a Problem naming the queue.
            try {
                PrinterAddress::parse(unicode::trimmed(address));
            } catch (const PrinterAddressError& e) {
                throw Problem("direct: " + queue + ": " + e.message());
            }
        }
    }

    if (trustedCertificates) {
        for (const auto& [address, fingerprint] : *trustedCertificates) {
            // The scheme is added so that "printer.local:631" can be read as a URL. The colon is
            // looked for in the address itself, because the added scheme always contains one; a
            // bare "printer.local" is refused for lacking a port.
            const auto hostPort = sharing::hostAndPort("ipps://" + address);
            if (!hostPort || hostPort->host.empty() || address.find(':') == std::string::npos) {
                throw Problem("trustedCertificates: " + address +
                              ": use the printer's host and port, like printer.local:631");
            }
            // Only whether the fingerprint can be normalized matters here; the record keeps it as
            // written.
            if (!CertificateTrust::normalize(fingerprint)) {
                throw Problem("trustedCertificates: " + address + ": not a SHA-256 fingerprint");
            }
        }
    }

    if (pools) {
        std::vector<std::string> names;
        for (size_t i = 0; i < pools->size(); ++i) checkPool((*pools)[i], i + 1, names);
    }

    if (fallbacks) {
        for (const auto& [queue, backup] : *fallbacks) {
            const std::string trimmedBackup = unicode::trimmed(backup);
            if (unicode::trimmed(queue).empty() || trimmedBackup.empty()) {
                throw Problem("fallbacks: a printer or its backup is empty");
            }
            // Case is ignored, so "Office" with the backup " office " is refused as its own
            // backup.
            if (unicode::equalIgnoringCase(trimmedBackup, queue)) {
                throw Problem("fallbacks: " + queue + " can't be its own backup");
            }
        }
    }

    if (printerNames) {
        for (const auto& [queue, name] : *printerNames) {
            const std::string trimmed = unicode::trimmed(name);
            if (trimmed.empty()) throw Problem("printerNames: the name for " + queue + " is empty");
            // Bytes after trimming, as for the names of virtual printers and pools.
            if (trimmed.size() > kMaxBonjourNameBytes) {
                throw Problem("printerNames: " + inQuotes(trimmed) + " is longer than Bonjour's 63 bytes");
            }
        }
    }
}

}  // namespace tarnix
