// The console writer: whole lines from many threads, the quiet flag, and where each kind of line goes.
#include "common/console.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/captured_console.h"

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
