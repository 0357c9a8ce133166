// Fuzzes the two readers of self-describing media names from clients and peer printers: the millimetres of
// MediaSize::dimensionsInMillimeters and the page of Conversion::pageSize. Each result is absent or finite and
// from 1 to 14,400 points a side; where one reader takes a name whose sides lie inside those bounds, the other
// takes it too, and both give the same size.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "conversion/conversion.h"
#include "printer/printer_configuration.h"

namespace {

constexpr double kPointsPerMillimetre = 72.0 / 25.4;
// dimensionsInMillimeters lets a side given in millimetres overshoot a bound by this fraction, for rounding.
constexpr double kRoundingAllowance = 1e-9;

bool near(double a, double b) { return std::fabs(a - b) <= 1e-9 * std::fmax(std::fabs(a), std::fabs(b)); }

bool strictlyInBounds(double points) {
    return points >= tarnix::Conversion::kMinPageSide && points <= tarnix::Conversion::kMaxPageSide;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view name(reinterpret_cast<const char*>(data), size);

    const auto millimetres = tarnix::MediaSize::dimensionsInMillimeters(name);
    if (millimetres) {
        for (double side : {millimetres->first, millimetres->second}) {
            const double points = side * 72.0 / 25.4;
            if (!std::isfinite(points)) __builtin_trap();
            if (points < tarnix::MediaSize::kMinimumPoints * (1 - kRoundingAllowance)) __builtin_trap();
            if (points > tarnix::MediaSize::kMaximumPoints * (1 + kRoundingAllowance)) __builtin_trap();
        }
    }

    const auto page = tarnix::Conversion::pageSize(name);
    if (page) {
        if (page->x != 0 || page->y != 0) __builtin_trap();
        if (!std::isfinite(page->width) || !std::isfinite(page->height)) __builtin_trap();
        if (!strictlyInBounds(page->width) || !strictlyInBounds(page->height)) __builtin_trap();
        // The page reader is the stricter of the two.
        if (!millimetres) __builtin_trap();
        if (!near(page->width, millimetres->first * kPointsPerMillimetre)) __builtin_trap();
        if (!near(page->height, millimetres->second * kPointsPerMillimetre)) __builtin_trap();
    } else if (millimetres && strictlyInBounds(millimetres->first * 72.0 / 25.4) &&
               strictlyInBounds(millimetres->second * 72.0 / 25.4)) {
        // A size the printer advertises and that lies inside the page bounds must also make a page.
        __builtin_trap();
    }
    return 0;
}
