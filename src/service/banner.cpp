// The start-up banner.
#include "service/banner.h"

#include "common/console.h"
#include "common/text.h"
#include "common/time_format.h"

namespace tarnix {

namespace {

// Labels are padded so that every value starts in the thirteenth column.
std::string labelled(std::string_view label, std::string_view value) {
    std::string line = "  ";
    line += label;
    // "Printer:" has 8 characters and makes 10 with the indent, so two blanks follow. resize()
    // also shortens: a label of more than ten characters would lose its end.
    line.resize(12, ' ');
    line += value;
    return line;
}

}  // namespace

// Gives other files the same layout as the lines built here, whose helper is local to this file.
std::string labelledBannerLine(std::string_view label, std::string_view value) { return labelled(label, value); }

std::string internetDateTime(std::chrono::system_clock::time_point time) {
    return timefmt::formatLocalWithOffset(time, "%Y-%m-%dT%H:%M:%S", timefmt::ZeroOffset::zulu);
}

// The build, the IPPS line and the settings line are left out when their fact is absent, so the
// number of lines varies and callers can't rely on a line's position after the second.
std::vector<std::string> bannerHeadLines(const ServiceContext& context, const BannerFacts& facts) {
    std::vector<std::string> lines;
    std::string headline = "Tarnix service";
    if (facts.startedBuild) headline += ", build " + console::escaped(*facts.startedBuild);
    headline += ", started " + internetDateTime(facts.startedAt);
    lines.push_back(headline);
    lines.push_back("  Listening on " + facts.listening + ", " + facts.hostAndPort);
    if (facts.ippsPort) {
        lines.push_back(labelled("IPPS:", "[::]:" + std::to_string(*facts.ippsPort) +
                                              (context.requiresPassword
                                                   ? ", with a printing password (clients on this computer print "
                                                     "without it)"
                                                   : "")));
    }
    // Shifting by 20 bits divides by 1,048,576 and rounds down: 104,857,600 bytes show as 100 MB,
    // and anything below 1,048,576 bytes as 0 MB.
    lines.push_back(labelled("Access:", facts.reach + ", documents up to " +
                                            std::to_string(facts.maxDocumentBytes >> 20) + " MB, " +
                                            std::to_string(facts.requestsPerMinute) +
                                            " requests a minute per address (clients on this computer have no limit)"));
    // Unlike the settings line, this one is printed even without a path, so that a missing job log
    // is stated outright.
    lines.push_back(labelled("Job log:", facts.jobLogPath ? console::escaped(*facts.jobLogPath) : "none"));
    if (facts.settingsPath) lines.push_back(labelled("Settings:", console::escaped(*facts.settingsPath)));
    return lines;
}

std::optional<std::string> bannerAddress(const std::set<std::string>& addresses) {
    // IPv4 addresses are told by having no colon. The set is sorted as text, so among several the
    // first in text order wins, and the same set gives the same answer each time.
    for (const std::string& address : addresses) {
        if (address.find(':') == std::string::npos && !address.starts_with("127.")) return address;
    }
    // Reached only when no IPv4 address qualified. The loop variable is a copy because the
    // brackets are cut from it.
    for (std::string address : addresses) {
        // The interface list writes IPv6 addresses in brackets; the printer lines add their own.
        if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
            address = address.substr(1, address.size() - 2);
        }
        // The comparisons need the form without brackets; "[::1]" would otherwise not match "::1"
        // and a loopback address would be shown.
        if (address.find(':') != std::string::npos && address != "::1" && !address.starts_with("fe80:")) {
            return address;
        }
    }
    return std::nullopt;
}

std::vector<std::string> printerAddresses(const PrinterAddressFacts& facts, std::string_view resourcePath) {
    // The last colon is the one before the port, also when the host is an IPv6 address in
    // brackets. "desk.local:8631" splits into "desk.local" and ":8631"; the port keeps its colon,
    // so an absent port adds nothing to the URL.
    const size_t colon = facts.hostAndPort.rfind(':');
    const std::string host = colon == std::string::npos ? facts.hostAndPort : facts.hostAndPort.substr(0, colon);
    const std::string port = colon == std::string::npos ? std::string() : facts.hostAndPort.substr(colon);
    std::optional<std::string> numeric = facts.numericAddress;
    // A URL needs brackets around an IPv6 address, or its colons would run into the port.
    if (numeric && numeric->find(':') != std::string::npos) numeric = "[" + *numeric + "]";
    // Compared after the brackets are added, so that both sides have the form used in a URL. When
    // they match, the second address would only repeat the first.
    if (numeric && *numeric == host) numeric.reset();
    const std::string path(resourcePath);
    auto address = [&](const std::string& scheme, const std::string& portText) {
        std::string text = scheme + "://" + host + portText + "/" + path;
        if (numeric) text += " (" + scheme + "://" + *numeric + portText + "/" + path + ")";
        return text;
    };
    // The IPP address always comes first and the IPPS one, if any, second; bannerPrinterLines()
    // relies on this order and on the list never being empty.
    std::vector<std::string> addresses{address("ipp", port)};
    if (facts.ippsPort) addresses.push_back(address("ipps", ":" + std::to_string(*facts.ippsPort)));
    return addresses;
}

std::vector<std::string> bannerPrinterLines(const BannerFacts& facts, const BannerPrinter& printer) {
    const std::vector<std::string> addresses = printerAddresses(
        {.hostAndPort = facts.hostAndPort, .ippsPort = facts.ippsPort, .numericAddress = facts.numericAddress},
        printer.resourcePath);
    // The second line has no label, so twelve blanks bring it under the value of the first.
    std::vector<std::string> lines{
        labelled("Printer:", console::escaped(printer.name) + ": " + console::escaped(printer.summary)),
        std::string(12, ' ') + addresses.front() + ", UUID " + text::asciiLowercased(printer.uuid)};
    if (addresses.size() > 1) lines.push_back(std::string(12, ' ') + addresses[1]);
    return lines;
}

std::string bannerKeepingLine(const ServiceContext& context) {
    // Zero and negative values both mean that no documents are kept; from 1 upwards the line names
    // the days and the archive folder.
    if (context.keepDays < 1) return labelled("Keeping:", "no documents; log entries for 30 days");
    return labelled("Keeping:", "documents and log entries for " + std::to_string(context.keepDays) + " days, in " +
                                    console::escaped(context.archiveRoot().string()));
}

std::string bannerSpoolLine(const std::string& printerName, int count) {
    return labelled("Spool:", "delivering " + std::to_string(count) + " document(s) an earlier run left for " +
                                  console::escaped(printerName));
}

std::optional<std::string> bannerBonjourLine(const ServiceContext& context) {
    // With advertising on there is no line here; the records themselves are announced as they are
    // registered.
    if (context.bonjour) return std::nullopt;
    return labelled("Bonjour:", "off");
}

std::string bannerHandedOverTrustLine(int64_t count) {
    return labelled("Trusted:", std::to_string(count) +
                                    " certificate(s) trusted just this once, kept through the restart to apply settings");
}

}  // namespace tarnix
