// Printer description, paper-size names and format sniffing.
#include "printer/printer_configuration.h"

#include "common/text.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace tarnix {

namespace {

bool startsWith(std::span<const uint8_t> data, std::string_view signature) {
    return data.size() >= signature.size() && std::memcmp(data.data(), signature.data(), signature.size()) == 0;
}

}  // namespace

MediaSize::MediaSize(std::string name, int32_t width, int32_t length, bool isPhoto)
    : name(std::move(name)), width(width), length(length), isPhoto(isPhoto) {}

std::optional<std::pair<double, double>> MediaSize::dimensionsInMillimeters(std::string_view pwgName) {
    auto pieces = text::splitNonEmpty(pwgName, '_');
    if (pieces.empty()) return std::nullopt;
    std::string_view size = pieces.back();
    double millimetresPerUnit = 0;
    if (size.ends_with("in")) {
        millimetresPerUnit = 25.4;
    } else if (size.ends_with("mm")) {
        millimetresPerUnit = 1.0;
    } else {
        return std::nullopt;
    }
    size.remove_suffix(2);
    auto sides = text::splitNonEmpty(size, 'x');
    if (sides.size() != 2) return std::nullopt;
    auto first = text::decimal(sides[0]);
    auto second = text::decimal(sides[1]);
    if (!first || !second) return std::nullopt;
    // A point is 1/72 inch. The bounds allow for the rounding of a size given in millimetres.
    auto inBounds = [&](double value) {
        double points = value * millimetresPerUnit * 72.0 / 25.4;
        return std::isfinite(points) && points >= kMinimumPoints * (1 - 1e-9) &&
               points <= kMaximumPoints * (1 + 1e-9);
    };
    if (!inBounds(*first) || !inBounds(*second)) return std::nullopt;
    return std::make_pair(*first * millimetresPerUnit, *second * millimetresPerUnit);
}

namespace DocumentFormat {

std::optional<std::string> detect(std::span<const uint8_t> data) {
    // Only the first 8 bytes are looked at; every signature is shorter.
    if (startsWith(data, "%PDF")) return std::string(pdf);
    if (startsWith(data, "\xFF\xD8\xFF")) return std::string(jpeg);
    // The Apple raster signature is "UNIRAST" and a zero byte; the zero byte is not required.
    if (startsWith(data, "UNIRAST")) return std::string(urf);
    // PWG raster is written big-endian ("RaS2") by most producers, little-endian ("2SaR") by some; the raster
    // decoder reads both.
    if (startsWith(data, "RaS2") || startsWith(data, "2SaR")) return std::string(pwgRaster);
    return std::nullopt;
}

std::string fileExtension(std::string_view format) {
    if (format == pdf) return "pdf";
    if (format == jpeg) return "jpg";
    if (format == urf) return "urf";
    if (format == pwgRaster) return "pwg";
    return "bin";
}

}  // namespace DocumentFormat

PrinterConfiguration::PrinterConfiguration(std::string name, UUID uuid, std::string location,
                                           std::string makeAndModel, std::string resourcePath, uint16_t port,
                                           std::vector<std::string> documentFormats, std::vector<MediaSize> media,
                                           std::string defaultMediaName, std::vector<int32_t> marginsSupported,
                                           int32_t defaultMargin, bool color, int32_t resolutionDPI)
    : name(std::move(name)),
      uuid(uuid),
      location(std::move(location)),
      makeAndModel(std::move(makeAndModel)),
      port(port),
      documentFormats(std::move(documentFormats)),
      media(std::move(media)),
      defaultMediaName(std::move(defaultMediaName)),
      marginsSupported(std::move(marginsSupported)),
      defaultMargin(defaultMargin),
      color(color),
      resolutionDPI(resolutionDPI) {
    this->resourcePath = std::string(text::trimmed(resourcePath, "/"));
}

MediaSize PrinterConfiguration::defaultMedia() const {
    for (const auto& size : media) {
        if (size.name == defaultMediaName) return size;
    }
    if (!media.empty()) return media.front();
    return MediaSize::letter;
}

}  // namespace tarnix
