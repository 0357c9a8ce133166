// The one way the program prints: every console line goes through here, whole, in one write. Lines for people
// are made safe for a terminal here; output for programs is JSON, made safe by the JSON writer.
#pragma once

#include <string>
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

// Every line is made safe for a terminal before it goes out: control characters other than the line feed
// (escape sequences above all), DEL, the C1 controls and bytes that are not UTF-8 are written as "\xNN" (C1
// controls as their UTF-8 bytes), since lines carry text from clients: job names, user names, User-Agent
// headers, error texts that quote a request.

// `text` with every control character, line feeds included, escaped as above: for a piece of outside text
// placed inside a line, which must not break the line in two.
std::string escaped(std::string_view text);

// On the output, whatever --quiet says.
void line(std::string_view text);
// On the output as it is, for programs that read it: text from the JSON writer, which escapes every control
// character itself; escaping here as well would make it something else than JSON. Nothing else goes here.
void data(std::string_view text);
// On the output, unless quiet.
void note(std::string_view text);
// On the error output, whatever --quiet says.
void error(std::string_view text);

}  // namespace tarnix::console
