// Advertises COUNT printers, each with its IPPS twin, the way start-up does, keeps them for SECONDS while the
// "Bonjour" thread serves them, and then says how many are registered, lost and never made.
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "bonjour/bonjour_advertiser.h"
#include "bonjour/instance_name.h"
#include "common/console.h"
#include "printer/bonjour_record.h"
#include "printer/printer_configuration.h"
#include "printer/uuid.h"
#include "service/advertising.h"

using namespace tarnix;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: tarnix-bonjour-load COUNT SECONDS\n");
        return 2;
    }
    const int count = std::atoi(argv[1]);
    const int seconds = std::atoi(argv[2]);
    // Console messages go to standard error, so standard output carries only the two result lines.
    console::configure({.outputFD = 2, .errorFD = 2, .quiet = true});
    auto advertiser = BonjourAdvertiser::make(
        [](const std::string& taken) { return bonjour::renamedOnConflict(taken, "Bench", bonjour::kDefaultNameFormat); });
    const Advertising advertising(advertiser, {.enabled = true, .plainVisible = true, .ippsPort = 8632});

    // The time covers building each configuration and handing it over, not the wait for
    // registrations to finish.
    const auto started = std::chrono::steady_clock::now();
    for (int i = 1; i <= count; ++i) {
        // Padded to three digits, so printer 7 becomes "Bench Printer 007" at ipp/bench/007; above
        // 999 the number simply grows wider.
        char number[16];
        std::snprintf(number, sizeof number, "%03d", i);
        const PrinterConfiguration config(std::string("Bench Printer ") + number, UUID::random(), "Bench room",
                                          "Tarnix Virtual Printer", std::string("ipp/bench/") + number, 8631,
                                          {"application/pdf", "image/urf", "image/jpeg", "image/pwg-raster"},
                                          MediaSize::standard, MediaSize::a4.name, {0, 423}, 423, true, 300);
        // The configuration holds its path without a leading slash, so one is added here:
        // "/ipp/bench/007".
        advertising.advertise(BonjourRecord(config), "/" + config.resourcePath);
    }
    const auto calls = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::printf("calls=%lld ms\n", static_cast<long long>(calls.count()));
    // Flushed before the sleep, so a reader on a pipe gets the call time at once.
    std::fflush(stdout);

    // Whatever has not registered when this wait ends counts as failed below, so SECONDS must
    // leave time for COUNT printers.
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const size_t registered = advertiser->registeredNames().size();
    const size_t lost = advertiser->lostKeys().size();
    // Each printer should yield two registrations, plain and IPPS: with COUNT 50, 97 registered
    // and 1 lost leave 2 failed.
    std::printf("registered=%zu lost=%zu failed=%zu\n", registered, lost,
                static_cast<size_t>(2 * count) - registered - lost);
    std::fflush(stdout);
    return 0;
}
