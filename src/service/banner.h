// The start-up banner: a headline and one line per fact of the running service.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "service/service_context.h"

namespace tarnix {

// What the banner shows of the running service besides its context.
struct BannerFacts {
    std::optional<std::string> startedBuild;
    std::chrono::system_clock::time_point startedAt{};
    // The plain listener's bound description ("[::]:8631").
    std::string listening;
    // This computer's host name and the IPP port, as printers' URLs show them.
    std::string hostAndPort;
    // The IPPS listener's port, when it runs.
    std::optional<uint16_t> ippsPort;
    // A numeric address of this computer (IPv4 preferred), shown beside the host name: a ".local" name does not
    // resolve on a computer without mDNS name lookup.
    std::optional<std::string> numericAddress;
    // The access policy: its reach's raw value, largest document, requests a minute per address.
    std::string reach = "lanAndVPN";
    int64_t maxDocumentBytes = 0;
    int requestsPerMinute = 0;
    // The job log's file; absent when the log writes none.
    std::optional<std::string> jobLogPath;
    // The settings file, when one exists.
    std::optional<std::string> settingsPath;
};

// What a printer's addresses are made of: the host name and IPP port, the IPPS port while IPPS runs, and a
// numeric address of this computer shown beside the name.
struct PrinterAddressFacts {
    std::string hostAndPort;
    std::optional<uint16_t> ippsPort;
    std::optional<std::string> numericAddress;
};

// One printer's two lines.
struct BannerPrinter {
    std::string name;
    std::string summary;
    std::string resourcePath;
    std::string uuid;
};

// "  " + the label padded with blanks to ten characters + the value: values start in the thirteenth column.
std::string labelledBannerLine(std::string_view label, std::string_view value);

// The date and time in the local time zone: "2026-03-01T14:03:22+02:00", or "...Z" in UTC.
std::string internetDateTime(std::chrono::system_clock::time_point time);

// Lines 1 to 6: headline, listening, IPPS, access, job log, settings.
std::vector<std::string> bannerHeadLines(const ServiceContext& context, const BannerFacts& facts);
// The two lines of one printer.
// The address the banner shows beside the host name: the first IPv4 address that is not a loopback one, else
// the first IPv6 address that is neither loopback nor link-local (given with or without brackets, returned
// without); absent when there is none.
std::optional<std::string> bannerAddress(const std::set<std::string>& addresses);
// A printer's addresses as the console shows them: "ipp://desk.local:8631/ipp/print (ipp://192.168.1.20:8631/
// ipp/print)", then the IPPS one while IPPS runs; the numeric form only when one is known and differs.
std::vector<std::string> printerAddresses(const PrinterAddressFacts& facts, std::string_view resourcePath);
// The printer's name and summary, its IPP address with the UUID, and its IPPS address while IPPS runs.
std::vector<std::string> bannerPrinterLines(const BannerFacts& facts, const BannerPrinter& printer);
// The line on kept documents.
std::string bannerKeepingLine(const ServiceContext& context);
// The line of a printer whose spool recovery re-queued `count` documents (count > 0).
std::string bannerSpoolLine(const std::string& printerName, int count);
// The Bonjour line, when advertising is off; absent otherwise.
std::optional<std::string> bannerBonjourLine(const ServiceContext& context);
// The line on certificates trusted just once that a restart handed over (count > 0).
std::string bannerHandedOverTrustLine(int64_t count);

}  // namespace tarnix
