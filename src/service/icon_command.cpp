// tarnixd icon: the printer icon art written as a PNG.
#include "service/icon_command.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/bytes.h"
#include "common/describe.h"
#include "conversion/icon_art.h"
#include "service/fatal.h"
#include "service/service_options.h"
#include "service/subcommand_support.h"

namespace tarnix {

namespace {

// Reads the options left to right, draws the icon in memory and writes it to the named file. No
// path returns to the caller: a finished write leaves with status 0, and a bad option or a failed
// step leaves through fail().
constexpr std::string_view kIconUsage =
    "Usage: tarnixd icon --output FILE.png [--size PIXELS] [--inset]\n"
    "\n"
    "--inset leaves the margin application icons have.";

}  // namespace

void runIcon(const std::vector<std::string>& arguments) {
    int64_t size = 512;
    bool inset = false;
    std::optional<std::string> output;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (option == "--size") {
            // Stepping i consumes the value, so the loop does not read it as an option. A --size
            // at the very end and a value that is no whole number both become nullopt and share
            // one message.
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
        // Drawn before the output is opened, since opening truncates: a failed drawing leaves an
        // existing file as it was.
        const Bytes png = IconArt::png(size, inset);
        std::ofstream out(expandTilde(*output, false), std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error(std::strerror(errno != 0 ? errno : EACCES));
        out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
        // Closing flushes what the stream still buffers, so a full disk may show only now; hence
        // the check after it.
        out.close();
        if (!out) throw std::runtime_error(std::strerror(errno != 0 ? errno : EIO));
    } catch (const std::exception& error) {
        fail("cannot write " + *output + ": " + describe(error));
    }
    ::_exit(0);
}

}  // namespace tarnix
