// The text rules that settings, CUPS sharing, the control channel and the printer folders share: the slug that
// turns a name or resource path into a folder-safe piece, the shared printers' own paths and folders, and the
// host and port of a printer URI.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnix::sharing {

// Every Unicode scalar outside "a-z A-Z 0-9 _ - ." becomes one "_" (runs are not collapsed; a letter with a
// combining accent gives the letter and one "_"). An empty result, and one made only of dots, is "printer":
// slugs name spool, archive and combine folders, where "." and ".." would be the parent folders themselves.
std::string slug(std::string_view text);

// The shared CUPS printers own every resource path at or below "printers" and every spool, archive and combine
// folder whose name begins with "printers_". Virtual printers stay out of both: a path there would answer for,
// or a folder there would hold the documents of, a printer someone else looks after. Letter case is ignored,
// since the shared paths are handed out unique ignoring case.
inline constexpr std::string_view kSharedPrinterPathPrefix = "printers/";
inline constexpr std::string_view kSharedPrinterFolderPrefix = "printers_";

// The resource path of a shared printer whose name slugs to `piece`: "printers/" + piece.
std::string sharedPrinterPath(std::string_view piece);
// The folder below the spool, archive and combine roots of the printer at `resourcePath`: its slug.
std::string printerFolder(std::string_view resourcePath);
// Whether a resource path, in the form requests are routed by (percent escapes decoded, "/" trimmed at both
// ends), is "printers" or lies below it.
bool isSharedPrinterPath(std::string_view path);
// Whether a printer folder name belongs to a shared printer.
bool isSharedPrinterFolder(std::string_view folder);

struct HostAndPort {
    // May be empty; an IPv6 literal keeps its brackets.
    std::string host;
    uint16_t port = 0;

    bool operator==(const HostAndPort&) const = default;
};

// The host and port of a URI's authority: absent without "://"; user information up to the last "@" is
// dropped; a missing or unreadable port is the scheme's default (443 for "ipps" and "https", 80 for "http",
// 631 for anything else; the scheme is compared as written).
std::optional<HostAndPort> hostAndPort(std::string_view uri);

}  // namespace tarnix::sharing
