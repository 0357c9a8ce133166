// The console writer: whole lines from many threads, the quiet flag, and where each kind of line goes.
#include "common/console.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/captured_console.h"

namespace tarnix {
namespace {

using test::CapturedConsole;

TEST(Console, EachKindOfLineGoesWhereItBelongsAndQuietSilencesOnlyNotes) {
    for (bool quiet : {false, true}) {
        CapturedConsole capture(quiet);
        console::line("Saved job-1-1.pdf");
        console::note("refused a connection from 203.0.113.9 (internet, plain IPP)");
        console::error("accept failed: Too many open files (open files: 4096)\n");
        console::line("");
        auto [out, err] = capture.finish();
        EXPECT_EQ(out, quiet ? "Saved job-1-1.pdf\n\n"
                             : "Saved job-1-1.pdf\nrefused a connection from 203.0.113.9 (internet, plain IPP)\n\n");
        EXPECT_EQ(err, "accept failed: Too many open files (open files: 4096)\n");
    }
}

TEST(Console, LinesFromManyThreadsNeverInterleave) {
    CapturedConsole capture;
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Long lines: a line that went out in pieces would show another thread's text inside it.
            const std::string body(3000, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) console::line(std::to_string(t) + ":" + body);
        });
    }
    for (auto& thread : threads) thread.join();
    auto [out, err] = capture.finish();
    std::istringstream lines(out);
    std::string text;
    int count = 0;
    while (std::getline(lines, text)) {
        ++count;
        ASSERT_GE(text.size(), 2u);
        const int t = text[0] - '0';
        ASSERT_EQ(text, std::to_string(t) + ":" + std::string(3000, static_cast<char>('a' + t)));
    }
    EXPECT_EQ(count, kThreads * kLines);
    EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace tarnix

namespace tarnix {
namespace {

// Lines carry text from clients; none of it may reach a terminal as a control sequence, while line feeds
// inside a message (a fatal message and its second sentence) still break the line.
TEST(Console, EveryLineIsSafeForATerminal) {
    test::CapturedConsole capture;
    console::line("job \x1b[2J\x1b]0;title\x07 from \xc2\x9b" "31m and \xff\xc3(\r");
    console::error("tarnixd: refused\nThe new settings are kept as tarnix.json.rejected");
    console::line("Größe 日本 😀");
    auto [out, err] = capture.finish();
    EXPECT_EQ(out, "job \\x1b[2J\\x1b]0;title\\x07 from \\xc2\\x9b31m and \\xff\\xc3(\\x0d\nGröße 日本 😀\n");
    EXPECT_EQ(err, "tarnixd: refused\nThe new settings are kept as tarnix.json.rejected\n");
    EXPECT_EQ(console::escaped("a\nb\tc\x7f"), "a\\x0ab\\x09c\\x7f");
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    EXPECT_EQ(console::escaped("\xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80"),
              "\\xc0\\xaf \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80");
}

// Output for programs goes out as the JSON writer made it: escaping it again for a terminal would turn "\u007f"
// into something no JSON reader takes, while a line for people of the same text is escaped.
TEST(Console, DataGoesOutAsItIs) {
    test::CapturedConsole capture;
    console::data("{\n  \"name\" : \"a\\u007f\\u0085\\u001b\"\n}");
    console::line("name a\x7f");
    auto [out, err] = capture.finish();
    EXPECT_EQ(out, "{\n  \"name\" : \"a\\u007f\\u0085\\u001b\"\n}\nname a\\x7f\n");
    EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace tarnix
