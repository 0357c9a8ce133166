// One printer's fixed description, its paper sizes, and the document formats the service knows by their bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "printer/uuid.h"

namespace tarnix {

// One paper size by its PWG 5101.1 self-describing name; dimensions in hundredths of a millimetre.
struct MediaSize {
    std::string name;
    int32_t width = 0;
    int32_t length = 0;
    bool isPhoto = false;

    MediaSize(std::string name, int32_t width, int32_t length, bool isPhoto);

    // The six sizes every printer of the service offers, and the list of them in advertising order.
    static const MediaSize letter;
    static const MediaSize legal;
    static const MediaSize a4;
    static const MediaSize a5;
    static const MediaSize photo4x6;
    static const MediaSize photo5x7;
    static const std::vector<MediaSize> standard;

    // Smallest and largest side accepted from a media name, in points: a media name comes from clients and
    // peer printers, and a size outside these bounds (or not finite) is no paper.
    static constexpr double kMinimumPoints = 1;
    static constexpr double kMaximumPoints = 14400;

    // Width and length in millimetres read from the size part of a PWG name ("na_letter_8.5x11in" gives
    // 215.9 and 279.4); absent when the name carries no readable size or a side is not a finite size from
    // kMinimumPoints to kMaximumPoints.
    static std::optional<std::pair<double, double>> dimensionsInMillimeters(std::string_view pwgName);

    bool operator==(const MediaSize&) const = default;
};

inline const MediaSize MediaSize::letter{"na_letter_8.5x11in", 21590, 27940, false};
inline const MediaSize MediaSize::legal{"na_legal_8.5x14in", 21590, 35560, false};
inline const MediaSize MediaSize::a4{"iso_a4_210x297mm", 21000, 29700, false};
inline const MediaSize MediaSize::a5{"iso_a5_148x210mm", 14800, 21000, false};
inline const MediaSize MediaSize::photo4x6{"na_index-4x6_4x6in", 10160, 15240, true};
inline const MediaSize MediaSize::photo5x7{"na_5x7_5x7in", 12700, 17780, true};
inline const std::vector<MediaSize> MediaSize::standard{MediaSize::letter, MediaSize::legal, MediaSize::a4,
                                                        MediaSize::a5, MediaSize::photo4x6, MediaSize::photo5x7};

// The MIME types the service knows, recognition of a document's format from its first bytes, and the file
// extension a format is written with.
namespace DocumentFormat {

inline constexpr std::string_view pdf = "application/pdf";
inline constexpr std::string_view urf = "image/urf";
inline constexpr std::string_view jpeg = "image/jpeg";
inline constexpr std::string_view pwgRaster = "image/pwg-raster";
inline constexpr std::string_view octetStream = "application/octet-stream";

// Every format a printer of this service can take, and the ones it offers unless told otherwise, most preferred
// first.
inline constexpr std::string_view printable[] = {pdf, urf, jpeg, pwgRaster};
inline constexpr std::string_view offeredByDefault[] = {pdf, urf, jpeg};

// The format recognised from the first bytes: PDF, JPEG, Apple raster, PWG raster (either byte order);
// absent when none matches.
std::optional<std::string> detect(std::span<const uint8_t> data);

// "pdf", "jpg", "urf", "pwg" for the four known formats (exact, case-sensitive match), "bin" for any other.
std::string fileExtension(std::string_view format);

}  // namespace DocumentFormat

// The fixed description of one printer the service offers over IPP. A plain value, copied freely.
struct PrinterConfiguration {
    std::string name;
    UUID uuid;
    std::string location;
    std::string makeAndModel;
    // Path part of the printer's URL, never with a leading or trailing "/" ("ipp/print").
    std::string resourcePath;
    uint16_t port = 0;
    // MIME types accepted, in advertising order.
    std::vector<std::string> documentFormats;
    std::vector<MediaSize> media;
    std::string defaultMediaName;
    // Hundredths of a millimetre.
    std::vector<int32_t> marginsSupported;
    int32_t defaultMargin = 0;
    bool color = false;
    int32_t resolutionDPI = 0;
    // Printing needs the printing password; set by the owner right after construction.
    bool requiresPassword = false;

    // Stores the arguments; every "/" is trimmed from both ends of the resource path.
    PrinterConfiguration(std::string name, UUID uuid, std::string location, std::string makeAndModel,
                         std::string resourcePath, uint16_t port, std::vector<std::string> documentFormats,
                         std::vector<MediaSize> media, std::string defaultMediaName,
                         std::vector<int32_t> marginsSupported, int32_t defaultMargin, bool color,
                         int32_t resolutionDPI);

    // The media named defaultMediaName (exact match), else the first media, else MediaSize::letter.
    MediaSize defaultMedia() const;
};

}  // namespace tarnix
