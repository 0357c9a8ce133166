// Reads arrays of small objects of growing length and prints the bytes and the CPU milliseconds of each read,
// so that compare-json.sh can show the work grows with the length of the text.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "json/json.h"

namespace {

double cpuMilliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t largest = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (4u << 20);
    for (size_t bytes = largest / 8; bytes <= largest; bytes *= 2) {
        const std::string element = R"({"a":1},)";
        std::string text = "[";
        while (text.size() + element.size() + 3 < bytes) text += element;
        text += "{}]";
        const double start = cpuMilliseconds();
        const auto value = tarnix::json::parse(text);
        const double spent = cpuMilliseconds() - start;
        std::printf("%zu bytes, %zu objects: %.1f ms\n", text.size(), value.size(), spent);
    }
    return 0;
}
