// The one way the program prints: every console line goes through here, whole, in one write.
#pragma once

#include <string_view>

namespace tarnix::console {

// Where lines go and whether the lines that --quiet silences are printed. Configured once, on the main thread,
// before any thread that prints is started (the daemon applies --quiet and --output here); read without a lock
// afterwards.
struct Settings {
    // Start-up notes, the banner, document and job lines.
    int outputFD = 1;
    // Fatal messages and reports of failures the service lives through.
    int errorFD = 2;
    // Silences note(): the per-request and per-connection lines a busy service would otherwise print.
    bool quiet = false;
};

void configure(const Settings& settings);
const Settings& settings();

// Each of these prints `text` as one line: a line feed is added unless the text ends with one, and the whole
// line goes out in one write under the writer's lock, so lines from several threads never interleave. A line
// that cannot be written is dropped; printing never fails.

// On the output, whatever --quiet says.
void line(std::string_view text);
// On the output, unless quiet.
void note(std::string_view text);
// On the error output, whatever --quiet says.
void error(std::string_view text);

}  // namespace tarnix::console
