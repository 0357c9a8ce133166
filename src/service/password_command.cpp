// tarnixd password: a new printing password (or none) handed to the running service.
#include "service/password_command.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "access/password.h"
#include "common/describe.h"
#include "control/control_client.h"
#include "control/control_protocol.h"
#include "service/fatal.h"
#include "service/subcommand_support.h"
#include "settings/remote_access_settings.h"
#include "settings/service_configuration.h"
#include "settings/unicode_text.h"

namespace tarnix {

namespace {

// Changes the printing password of the running service through its control connection. runPassword
// reads the options, fetches the current settings, replaces the password hash in a copy and sends
// that copy back over the same client. The password is asked for only after the service has sent
// its settings, so a service that cannot be reached is reported before anything is typed. Each
// failure ends the process through fail().
constexpr std::string_view kPasswordUsage =
    "Usage: tarnixd password [--clear] [--state-dir PATH]\n"
    "\n"
    "Asks for a new printing password (or reads one line from standard input), and has the running\n"
    "service require it. Phones then print over IPPS only, and ask for the password once. Clients on\n"
    "this computer (loopback) are never asked for it, nor held to the rate limit: to try the password,\n"
    "print from another device. --clear removes the password.";

// One line from the terminal without echo; absent at the end of input.
std::optional<std::string> readHidden(const char* prompt) {
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    termios saved{};
    const bool terminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        // `saved` stays untouched for restoring the terminal. TCSAFLUSH also drops keys typed
        // before the prompt, which would otherwise become part of the password.
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        // The Enter that ended the line was not echoed, so the cursor is moved on here.
        std::fputs("\n", stderr);
    }
    // Checked only now, so that echo is back on even when the input ended.
    if (!got) return std::nullopt;
    return line;
}

// Piped input is read once, without a prompt or a second entry; with no input the result is empty,
// which runPassword refuses as too short.
std::string readPassword() {
    if (!::isatty(STDIN_FILENO)) {
        std::string line;
        if (!std::getline(std::cin, line)) return {};
        // A line ending in CR LF leaves "\r" behind: "abcd\r" would be hashed as five characters,
        // and typing "abcd" would never match it.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
    const auto first = readHidden("New printing password: ");
    if (!first) fail("no password given");
    const auto second = readHidden("Again: ");
    if (!second || *second != *first) fail("the passwords don't match");
    return *first;
}

}  // namespace

bool longEnoughPassword(std::string_view password) {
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
            // The next argument is taken as the value whatever it looks like, and a repeated
            // option replaces the earlier value.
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
        current = client->send(ControlOperation::getSettings);
    } catch (const std::exception& error) {
        failToReach(paths, error);
    }
    if (!current.ok || !current.settings) fail(current.error.value_or("Tarnix did not send its settings"));
    // setSettings is given the whole configuration, so the change starts from what the service
    // just sent; everything but the password hash goes back as it came.
    ServiceConfiguration settings = current.settings->settings;
    RemoteAccessSettings access = settings.remoteAccess.value_or(RemoteAccessSettings{});
    if (clear) {
        access.passwordHash.reset();
    } else {
        const std::string password = readPassword();
        // The message spells out kMinimumPasswordCharacters; change the two together.
        if (!longEnoughPassword(password)) fail("the password must be at least 4 characters");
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

}  // namespace tarnix
