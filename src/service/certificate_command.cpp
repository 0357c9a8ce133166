// tarnixd certificate: the fingerprint of a printer's certificate, for deciding to trust it.
#include "service/certificate_command.h"

#include <mutex>
#include <optional>
#include <string>

#include "access/certificate_trust.h"
#include "access/tls_stream.h"
#include "common/console.h"
#include "common/describe.h"
#include "service/fatal.h"
#include "service/subcommand_support.h"
#include "settings/printer_address.h"

namespace tarnix {

namespace {

constexpr std::string_view kCertificateUsage =
    "Usage: tarnixd certificate ipps://PRINTER[:PORT][/PATH]\n"
    "\n"
    "Shows the SHA-256 fingerprint of the printer's certificate and whether this computer already trusts\n"
    "it. Compare the fingerprint with the one on the printer's web page, then trust it in Tarnix's\n"
    "settings, or with `tarnixd control trustCertificate`.";

}  // namespace

// The function is declared [[noreturn]], so every path has to end in fail() or printAndExit();
// running off its end would be undefined behaviour.
void runCertificate(const std::vector<std::string>& arguments) {
    // A missing address is a usage error and ends with status 2, while asking for help ends with
    // 0, though both print the same text.
    if (arguments.empty()) printAndExit(kCertificateUsage, 2);
    if (arguments[0] == "--help" || arguments[0] == "-h") printAndExit(kCertificateUsage, 0);
    const std::string& uri = arguments[0];
    PrinterAddress address;
    try {
        address = PrinterAddress::parse(uri);
    } catch (const std::exception& error) {
        fail(describe(error));
    }
    // Only an encrypted connection presents a certificate, so a plain address is refused before
    // anything is connected.
    if (!address.secure) fail(uri + " isn't encrypted; use its ipps:// address");

    // Guards `stored`, which the callback writes and the code below reads, so the handover is
    // sound even if the callback runs on another thread.
    std::mutex lock;
    std::optional<PresentedCertificate> stored;
    const std::string where = address.host + ":" + std::to_string(address.port);
    try {
        // The callback returns true for whatever certificate it gets, because one that isn't
        // trusted yet is just what the user wants to look at. That answer serves this connection
        // only: no trust decision is saved here, and no request is sent before the stream is
        // closed.
        auto stream = TLSStream::connect(address.host, address.port, address.host, 15, 10,
                                         [&](const PresentedCertificate& certificate) {
                                             std::lock_guard guard(lock);
                                             stored = certificate;
                                             return true;
                                         });
        stream->close();
    } catch (const std::exception& error) {
        fail("could not connect to " + where + ": " + describe(error));
    }
    std::optional<PresentedCertificate> seen;
    {
        std::lock_guard guard(lock);
        // Copied under the lock, so that the text below can be built without holding it.
        seen = stored;
    }
    // The connection may succeed without the callback having been called; there is then no
    // fingerprint to show.
    if (!seen) fail(where + " sent no certificate");
    // The printer chose its subject, and the user decides on trust by what is shown here: a line break or an
    // escape sequence in it must not be able to add a line or hide one.
    const std::string text =
        "Address:     " + console::escaped(CertificateTrust::address(address.host, address.port)) + "\n" +
        "Subject:     " + (seen->subject.empty() ? std::string("(none)") : console::escaped(seen->subject)) + "\n" +
        "SHA-256:     " + console::escaped(seen->fingerprint) + "\n" + "Trusted by the system: " +
        (seen->systemTrusted ? "yes, so Tarnix needs no decision" : "no (normal for a printer's own certificate)");
    printAndExit(text, 0);
}

}  // namespace tarnix
