// tarnixd control, password, certificate and icon.
#include "service/control_subcommands.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "access/certificate_trust.h"
#include "access/password.h"
#include "access/tls_stream.h"
#include "common/console.h"
#include "common/describe.h"
#include "conversion/icon_art.h"
#include "control/control_client.h"
#include "control/control_protocol.h"
#include "service/fatal.h"
#include "service/service_options.h"
#include "settings/printer_address.h"
#include "settings/service_configuration.h"
#include "settings/unicode_text.h"
#include "support/service_paths.h"

namespace tarnix {

namespace {

// Runs four subcommands, each of which parses its own arguments and ends the process. control and
// password talk to the running service: socketPaths picks the sockets to try, reachService
// connects, and the request goes over that client. password makes two exchanges on one connection,
// reading the settings and sending them back with only the password hash changed. certificate
// connects to the printer itself and reports what it presents, and icon only writes a local PNG.
// Errors leave through fail, and texts for people through printAndExit.
constexpr std::string_view kControlUsage =
    "Usage: tarnixd control OP [--state-dir PATH] [--limit N] [--printer PATH] [--query WORDS] [--item ID] [--job ID]\n"
    "       tarnixd control setSettings FILE [--state-dir PATH]\n"
    "       tarnixd control trustCertificate --address HOST:PORT --fingerprint SHA256 [--remember]\n"
    "\n"
    "OP is one of: hello, status, printers, jobs, getSettings, archive, emptyArchive, remoteAccess,\n"
    "release, cancelHeld, history, thumbnail, reprint. release lets held jobs go and saves what\n"
    "printers are holding to combine; --printer limits it to one printer, by its path (such as\n"
    "ipp/combine), and --job to one held job. cancelHeld cancels held job --job. history lists kept\n"
    "documents, newest first, matching --query; reprint prints --item again, on --printer or where\n"
    "it was printed first; thumbnail returns a PNG of --item as base64. trustCertificate trusts a\n"
    "printer's certificate for printing straight to it over IPPS: until the service restarts, or\n"
    "for good with --remember. `tarnixd certificate URI` shows a printer's fingerprint.";

constexpr std::string_view kPasswordUsage =
    "Usage: tarnixd password [--clear] [--state-dir PATH]\n"
    "\n"
    "Asks for a new printing password (or reads one line from standard input), and has the running\n"
    "service require it. Phones then print over IPPS only, and ask for the password once.\n"
    "--clear removes the password.";

constexpr std::string_view kCertificateUsage =
    "Usage: tarnixd certificate ipps://PRINTER[:PORT][/PATH]\n"
    "\n"
    "Shows the SHA-256 fingerprint of the printer's certificate and whether this computer already trusts\n"
    "it. Compare the fingerprint with the one on the printer's web page, then trust it in Tarnix's\n"
    "settings, or with `tarnixd control trustCertificate`.";

constexpr std::string_view kIconUsage =
    "Usage: tarnixd icon --output FILE.png [--size PIXELS] [--inset]\n"
    "\n"
    "--inset leaves the margin application icons have.";

// Text for people: through the console writer, which leaves no control sequence of a peer's text working.
[[noreturn]] void printAndExit(std::string_view text, int status) {
    // _exit discards what stdio still buffers, so output already written to stdout is pushed out
    // first, ahead of this text.
    std::fflush(stdout);
    console::line(text);
    ::_exit(status);
}

// A decimal whole number with an optional sign, all of the text.
template <class Integer>
std::optional<Integer> wholeNumber(std::string_view text) {
    // from_chars takes a minus sign but no plus, so "+12" is cut to "12" first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    Integer value{};
    // from_chars skips no blanks and ignores the locale. It stops at the first character that
    // doesn't fit, and reports a number too large for Integer as an error instead of wrapping it.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end must be the end of the text: "12x" parses as 12 but stops one character early, so it
    // is refused. For int32_t, 2147483647 passes and 2147483648 is out of range.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The sockets to try: only the given state folder's, or the system service's then this user's.
std::vector<std::string> socketPaths(const std::optional<std::string>& stateDir) {
    // A given folder yields a single path, so a command meant for one service can't end up at
    // another when that one is down.
    if (stateDir) return {expandTilde(*stateDir, false) + "/" + std::string(control::kSocketName)};
    return ControlClient::candidatePaths(expandTilde("~", false), ServicePaths::current());
}

std::string joined(const std::vector<std::string>& paths, std::string_view separator) {
    std::string out;
    // The separator goes in front of each path but the first: "a" and "b" with " or " give "a or
    // b". An empty list gives empty text.
    for (const auto& path : paths) out += (out.empty() ? "" : std::string(separator)) + path;
    return out;
}

std::unique_ptr<ControlClient> reachService(const std::vector<std::string>& paths) {
    try {
        // The catch has no return value to give, so this function depends on fail ending the
        // process.
        return ControlClient::connectToService(paths);
    } catch (const std::exception& error) {
        fail("cannot reach Tarnix (" + joined(paths, " or ") + "): " + describe(error));
    }
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Opening a stream need not set errno; ENOENT stands in for 0 so that the message isn't
    // "Success".
    if (!in) throw std::runtime_error(std::string(std::strerror(errno != 0 ? errno : ENOENT)));
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

// One line from the terminal without echo; absent at the end of input.
std::optional<std::string> readHidden(const char* prompt) {
    // The prompt goes to stderr, which keeps it out of standard output when that is redirected.
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    termios saved{};
    // This succeeds only when standard input is a terminal, and it also fetches the settings to
    // put back afterwards. Without a terminal there is no echo to turn off.
    const bool terminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        // Only ECHO is cleared, so the terminal still edits and delivers whole lines, and
        // backspace works while typing. TCSAFLUSH throws away what was typed before the prompt.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    // A last line without a line break still counts as read; only an end of input with no
    // characters before it gives false.
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    // The terminal is restored before the result is looked at, because the callers may end the
    // process on it and would leave the shell without echo.
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        // The user's Enter wasn't echoed either, so the cursor is moved to a new line by hand.
        std::fputs("\n", stderr);
    }
    if (!got) return std::nullopt;
    return line;
}

// Typed input is asked for twice, since the user can't see it; piped input is one line taken as it
// is.
std::string readPassword() {
    if (!::isatty(STDIN_FILENO)) {
        std::string line;
        // End of input gives an empty password, which runPassword then refuses as too short.
        if (!std::getline(std::cin, line)) return {};
        // getline removes only the line feed, so a line ending in CR LF would otherwise leave a
        // carriage return in the password.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
    const auto first = readHidden("New printing password: ");
    // Absent means that input ended. An empty line is a value here, and the length check in
    // runPassword turns it down later.
    if (!first) fail("no password given");
    const auto second = readHidden("Again: ");
    // The check for a value comes first, since *second on an absent one is undefined; input that
    // ends here counts as a mismatch.
    if (!second || *second != *first) fail("the passwords don't match");
    return *first;
}

}  // namespace

std::string controlAnswerText(const ControlResponse& answer) {
    return json::write(answer.toJSON(), json::kFileStyle) + "\n";
}

void runControl(const std::vector<std::string>& arguments) {
    if (arguments.empty()) printAndExit(kControlUsage, 2);
    if (arguments[0] == "--help" || arguments[0] == "-h") printAndExit(kControlUsage, 0);
    // The operation is the first argument here, and options follow it.
    const auto op = ControlOperation::fromRaw(arguments[0]);
    if (!op) fail("unknown control operation " + arguments[0] + "\n\n" + std::string(kControlUsage));
    ControlRequest request(*op);
    // Index of the first option: 1 after a plain operation, 2 when setSettings has used
    // arguments[1] as its file.
    size_t next = 1;
    if (*op == ControlOperation::setSettings) {
        if (arguments.size() < 2) fail("setSettings needs a settings file");
        const std::string& file = arguments[1];
        try {
            // Parsed before connecting, so a bad settings file is reported without anything being
            // sent.
            request.settings = ServiceConfiguration::parse(readFile(expandTilde(file, false)));
        } catch (const std::exception& error) {
            fail(file + ": " + describe(error));
        }
        next = 2;
    }
    std::optional<std::string> stateDir;
    for (size_t i = next; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        // Returns the following argument and moves i onto it. The loop's own ++i then steps past
        // the value, so it is never read as an option.
        auto value = [&](std::string_view message) -> const std::string& {
            if (i + 1 >= arguments.size()) fail(message);
            return arguments[++i];
        };
        if (option == "--state-dir") {
            stateDir = value("--state-dir needs a value");
        } else if (option == "--limit") {
            const auto limit = wholeNumber<int64_t>(value("--limit needs a number"));
            // Absent covers text that is no number as well as one beyond 64 bits, and both get the
            // same message.
            if (!limit) fail("--limit needs a number");
            request.limit = limit;
        } else if (option == "--printer") {
            request.printer = value("--printer needs a printer's path");
        } else if (option == "--query") {
            request.query = value("--query needs words to look for");
        } else if (option == "--item") {
            request.item = value("--item needs an id from history");
        } else if (option == "--address") {
            request.address = value("--address needs the printer's host:port");
        } else if (option == "--fingerprint") {
            request.fingerprint = value("--fingerprint needs the certificate's SHA-256 fingerprint");
        } else if (option == "--job") {
            // Job numbers are parsed as 32-bit, so a larger one is refused here and not cut down
            // to some other job's number.
            const auto job = wholeNumber<int32_t>(value("--job needs a job number"));
            if (!job) fail("--job needs a job number");
            request.job = job;
        } else if (option == "--remember") {
            request.remember = true;
        } else {
            fail("unknown option " + option + " for control");
        }
    }
    const auto paths = socketPaths(stateDir);
    auto client = reachService(paths);
    ControlResponse answer;
    try {
        // A connection that breaks during the exchange is reported in the same words as one that
        // never opened, with every path tried.
        answer = client->send(request);
    } catch (const std::exception& error) {
        fail("cannot reach Tarnix (" + joined(paths, " or ") + "): " + describe(error));
    }
    console::data(controlAnswerText(answer));
    ::_exit(answer.ok ? 0 : 1);
}

bool longEnoughPassword(std::string_view password) {
    // In UTF-8 "äöü" takes six bytes but is three characters, so it is refused; a byte count would
    // have let it through.
    return unicode::characterCount(password) >= kMinimumPasswordCharacters;
}

void runPassword(const std::vector<std::string>& arguments) {
    bool clear = false;
    std::optional<std::string> stateDir;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (option == "--clear") {
            clear = true;
        } else if (option == "--state-dir") {
            if (i + 1 >= arguments.size()) fail("--state-dir needs a value");
            stateDir = arguments[++i];
        } else if (option == "--help" || option == "-h") {
            printAndExit(kPasswordUsage, 0);
        } else {
            fail("unknown option " + option + "\n\n" + std::string(kPasswordUsage));
        }
    }
    const auto paths = socketPaths(stateDir);
    auto client = reachService(paths);
    ControlResponse current;
    try {
        // The current settings are fetched first because setSettings is sent a whole
        // configuration, not a single changed value.
        current = client->send(ControlOperation::getSettings);
    } catch (const std::exception& error) {
        fail("cannot reach Tarnix (" + joined(paths, " or ") + "): " + describe(error));
    }
    // An answer can be ok and still carry no settings, so both are checked before they are
    // dereferenced below. The fixed text is used when the service gave no reason.
    if (!current.ok || !current.settings) fail(current.error.value_or("Tarnix did not send its settings"));
    ServiceConfiguration settings = current.settings->settings;
    // Starts from the existing remote access settings, so only the password hash differs when they
    // go back; defaults serve when there are none yet.
    RemoteAccessSettings access = settings.remoteAccess.value_or(RemoteAccessSettings{});
    if (clear) {
        access.passwordHash.reset();
    } else {
        // Asked for only now that the service has answered, so nobody types a password twice just
        // to learn that it isn't running.
        const std::string password = readPassword();
        if (!longEnoughPassword(password)) fail("the password must be at least 4 characters");
        // Only the encoded hash enters the settings; the password itself isn't sent to the
        // service.
        access.passwordHash = PasswordHash::make(password, PasswordHash::defaultIterations).encoded();
    }
    settings.remoteAccess = access;
    ControlRequest change(ControlOperation::setSettings);
    change.settings = std::move(settings);
    ControlResponse answer;
    try {
        answer = client->send(change);
    } catch (const std::exception& error) {
        fail("cannot reach Tarnix: " + describe(error));
    }
    if (!answer.ok) fail(answer.error.value_or("Tarnix did not accept the password"));
    printAndExit(clear ? "Printing no longer needs a password. Tarnix is restarting to apply it."
                       : "Printing now needs the password, over IPPS only. Tarnix is restarting to apply it.",
                 0);
}

void runCertificate(const std::vector<std::string>& arguments) {
    if (arguments.empty()) printAndExit(kCertificateUsage, 2);
    if (arguments[0] == "--help" || arguments[0] == "-h") printAndExit(kCertificateUsage, 0);
    const std::string& uri = arguments[0];
    PrinterAddress address;
    try {
        address = PrinterAddress::parse(uri);
    } catch (const std::exception& error) {
        fail(describe(error));
    }
    // Without TLS there is no certificate to show, so this stops before connecting.
    if (!address.secure) fail(uri + " isn't encrypted; use its ipps:// address");

    // Guards `stored`, which the callback writes and this function reads, so the exchange holds
    // whichever thread the callback runs on.
    std::mutex lock;
    std::optional<PresentedCertificate> stored;
    const std::string where = address.host + ":" + std::to_string(address.port);
    try {
        // The certificate arrives through the callback during connect. It keeps a copy and returns
        // true whatever it is given, since this command only reports the certificate.
        auto stream = TLSStream::connect(address.host, address.port, address.host, 15, 10,
                                         [&](const PresentedCertificate& certificate) {
                                             std::lock_guard guard(lock);
                                             stored = certificate;
                                             return true;
                                         });
        // Nothing is sent over the connection; it was needed only for the certificate.
        stream->close();
    } catch (const std::exception& error) {
        fail("could not connect to " + where + ": " + describe(error));
    }
    std::optional<PresentedCertificate> seen;
    {
        std::lock_guard guard(lock);
        seen = stored;
    }
    // A connection can succeed without the callback having run, and then there is nothing to
    // compare.
    if (!seen) fail(where + " sent no certificate");
    // The printer chose its subject, and the user decides on trust by what is shown here: a line break or an
    // escape sequence in it must not be able to add a line or hide one.
    const std::string text =
        "Address:     " + console::escaped(CertificateTrust::address(address.host, address.port)) + "\n" +
        "Subject:     " + (seen->subject.empty() ? std::string("(none)") : console::escaped(seen->subject)) + "\n" +
        "SHA-256:     " + console::escaped(seen->fingerprint) + "\n" + "Trusted by the system: " +
        (seen->systemTrusted ? "yes, so Tarnix needs no decision" : "no (normal for a printer's own certificate)");
    // The status is 0 whether or not the system trusts the certificate, so a script has to read
    // the text.
    printAndExit(text, 0);
}

void runIcon(const std::vector<std::string>& arguments) {
    int64_t size = 512;
    bool inset = false;
    std::optional<std::string> output;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (option == "--size") {
            // With --size as the last word there is no next argument, which gives the same absent
            // value as text that is no number. The limits are inclusive: 16 and 2048 pass, 15 and
            // 2049 fail.
            const auto value = i + 1 < arguments.size() ? wholeNumber<int64_t>(arguments[++i]) : std::nullopt;
            if (!value || *value < 16 || *value > 2048) fail("--size must be 16 to 2048");
            size = *value;
        } else if (option == "--inset") {
            inset = true;
        } else if (option == "--output") {
            if (i + 1 >= arguments.size()) fail("--output needs a path");
            output = arguments[++i];
        } else if (option == "--help" || option == "-h") {
            printAndExit(kIconUsage, 0);
        } else {
            fail("unknown option " + option + " for icon");
        }
    }
    if (!output) fail("icon needs --output FILE.png");
    try {
        // The image is made before the file is opened, because opening with trunc empties an
        // existing file; a failure here leaves the old one as it was.
        const Bytes png = IconArt::png(size, inset);
        std::ofstream out(expandTilde(*output, false), std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error(std::strerror(errno != 0 ? errno : EACCES));
        out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
        // Closed by hand so that the check below sees errors from the final flush, such as a full
        // disk. The destructor would swallow them.
        out.close();
        if (!out) throw std::runtime_error(std::strerror(errno != 0 ? errno : EIO));
    } catch (const std::exception& error) {
        fail("cannot write " + *output + ": " + describe(error));
    }
    ::_exit(0);
}

}  // namespace tarnix
