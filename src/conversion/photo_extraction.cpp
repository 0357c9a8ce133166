/*
 * Accepts a PDF only if its single page analyses to exactly one image and nothing else that draws,
 * then takes one of two paths by the image's last filter. JPEG data is kept compressed and only
 * gets its orientation and, where there is one, a colour profile. Other encodings are unpacked
 * sample by sample through a ColorSpace into a bitmap, which is then turned upright. Helpers
 * report what they cannot handle as an empty optional, and exceptions that get past them are
 * caught in singlePhoto, so each failure ends as no photo.
 */
#include "conversion/photo_extraction.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "common/checked.h"
#include "conversion/jpeg_info.h"
#include "conversion/pdf_file.h"

namespace tarnix::PhotoExtractor {

namespace {

// The colour spaces an image can be decoded from.
struct ColorSpace {
    // Calibrated and ICC-based spaces are reduced to one of these by their channel count, so the
    // pixel code has four cases to handle.
    enum class Kind { gray, rgb, cmyk, indexed };
    Kind kind = Kind::gray;
    // Indexed only: the base's channel count (1 or 3), the highest index and the lookup table.
    int64_t baseChannels = 0;
    int64_t hival = 0;
    Bytes lookup;

    // Samples stored per pixel, which sets the row size. An indexed pixel stores one sample, its
    // table index, whatever its base is.
    int64_t components() const {
        switch (kind) {
            case Kind::cmyk: return 4;
            case Kind::rgb: return 3;
            default: return 1;
        }
    }
    // Samples written per pixel, not counting alpha. CMYK reads 4 and writes 3; an indexed pixel
    // over an RGB base reads 1 and writes 3.
    int64_t outputChannels() const {
        switch (kind) {
            case Kind::gray: return 1;
            case Kind::indexed: return baseChannels;
            default: return 3;
        }
    }

    // One pixel's component values to output samples at `out`. With maxValue 255 the values are used as
    // they are; smaller depths are scaled to 0...255. Indexed values are table indexes and not scaled.
    void write(const int64_t* values, int64_t maxValue, uint8_t* out) const {
        // Scaling maps the largest sample to 255: a 4-bit 7 becomes 7 * 255 / 15 = 119, and a
        // 1-bit 1 becomes 255.
        const auto scaled = [maxValue](int64_t v) -> int64_t {
            return maxValue == 255 ? std::clamp<int64_t>(v, 0, 255) : v * 255 / maxValue;
        };
        switch (kind) {
            case Kind::gray:
                out[0] = static_cast<uint8_t>(scaled(values[0]));
                break;
            case Kind::rgb:
                for (int k = 0; k < 3; ++k) out[k] = static_cast<uint8_t>(scaled(values[k]));
                break;
            case Kind::cmyk: {
                // Black is subtracted from each channel together with that channel's ink. Cyan 100
                // with black 50 gives red 255 - 100 - 50 = 105; cyan 200 with black 100 would give
                // -45 and is held at 0, since the cast to a byte would otherwise wrap.
                const int64_t k = scaled(values[3]);
                for (int i = 0; i < 3; ++i) {
                    out[i] = static_cast<uint8_t>(std::max<int64_t>(0, 255 - scaled(values[i]) - k));
                }
                break;
            }
            case Kind::indexed: {
                // hival is never negative here (refused when the colour space is read).
                const int64_t index = std::clamp<int64_t>(values[0], 0, hival) * baseChannels;
                // The table holds baseChannels bytes per colour. With hival 3 and an RGB base, a
                // sample of 9 is held to 3 and reads bytes 9, 10 and 11. A table shorter than
                // hival promises gives 0 for the missing bytes instead of a read past its end.
                for (int64_t k = 0; k < baseChannels; ++k) {
                    const uint64_t at = static_cast<uint64_t>(index + k);
                    out[k] = at < lookup.size() ? lookup[at] : 0;
                }
                break;
            }
        }
    }
};

ColorSpace plain(ColorSpace::Kind kind) {
    ColorSpace space;
    space.kind = kind;
    return space;
}

bool isName(const std::optional<PDFObject>& value, std::initializer_list<const char*> names) {
    const std::string* name = value ? value->name() : nullptr;
    if (!name) return false;
    return std::any_of(names.begin(), names.end(), [&](const char* n) { return *name == n; });
}

// Calls itself only for the base of an indexed space, and that base has already been refused if it
// is indexed too, so the recursion goes one level deep at most.
std::optional<ColorSpace> colorSpace(const std::optional<PDFObject>& given, PDFFile& file) {
    std::optional<PDFObject> value = file.resolve(given);
    if (!value) return std::nullopt;
    if (const std::string* name = value->name()) {
        if (*name == "DeviceGray" || *name == "CalGray" || *name == "G") return plain(ColorSpace::Kind::gray);
        if (*name == "DeviceRGB" || *name == "CalRGB" || *name == "RGB") return plain(ColorSpace::Kind::rgb);
        if (*name == "DeviceCMYK" || *name == "CMYK") return plain(ColorSpace::Kind::cmyk);
        return std::nullopt;
    }
    const PDFObject::Array* array = value->array();
    if (!array || array->empty()) return std::nullopt;
    std::optional<PDFObject> family = file.resolve(&(*array)[0]);
    if (isName(family, {"ICCBased"})) {
        if (array->size() < 2) return std::nullopt;
        std::shared_ptr<const PDFObject::Dict> profile = file.dict((*array)[1]);
        if (!profile) return std::nullopt;
        std::optional<PDFObject> n = file.resolve(*profile, "N");
        // An absent or non-integer N leaves the count empty, which equals none of the numbers
        // below, so the space is refused rather than guessed.
        const std::optional<int64_t> count =
            n && n->kind() == PDFObject::Kind::integer ? n->intValue() : std::nullopt;
        if (count == 1) return plain(ColorSpace::Kind::gray);
        if (count == 3) return plain(ColorSpace::Kind::rgb);
        if (count == 4) return plain(ColorSpace::Kind::cmyk);
        return std::nullopt;
    }
    if (isName(family, {"CalGray"})) return plain(ColorSpace::Kind::gray);
    if (isName(family, {"CalRGB"})) return plain(ColorSpace::Kind::rgb);
    if (isName(family, {"Indexed", "I"})) {
        if (array->size() < 4) return std::nullopt;
        // A base that is itself indexed could never qualify, and one naming this very array would never end.
        std::optional<PDFObject> base = file.resolve(&(*array)[1]);
        if (!base) return std::nullopt;
        if (const PDFObject::Array* baseArray = base->array();
            baseArray && !baseArray->empty() && isName(file.resolve(&(*baseArray)[0]), {"Indexed", "I"})) {
            return std::nullopt;
        }
        std::optional<ColorSpace> baseSpace = colorSpace(base, file);
        // Table bytes are copied to the output unconverted, which works only for bases whose
        // stored and output channels are the same. A CMYK base has four bytes per colour and would
        // be read out of step.
        if (!baseSpace || (baseSpace->kind != ColorSpace::Kind::gray && baseSpace->kind != ColorSpace::Kind::rgb)) {
            return std::nullopt;
        }
        std::optional<PDFObject> hival = file.resolve(&(*array)[2]);
        // The kind is checked before the value is dereferenced. A negative hival would also give
        // the clamp in write() an upper bound below its lower one, which std::clamp does not
        // allow.
        if (!hival || hival->kind() != PDFObject::Kind::integer || *hival->intValue() < 0) return std::nullopt;

        ColorSpace indexed = plain(ColorSpace::Kind::indexed);
        indexed.baseChannels = baseSpace->outputChannels();
        indexed.hival = *hival->intValue();
        std::optional<PDFObject> lookup = file.resolve(&(*array)[3]);
        if (!lookup) return std::nullopt;
        // The table may be a string or a stream. An unreadable stream still leaves a usable space,
        // while a value of any other kind refuses it.
        if (const Bytes* bytes = lookup->stringBytes()) {
            indexed.lookup = *bytes;
        } else if (const PDFObject::Stream* stream = lookup->stream()) {
            try {
                indexed.lookup = file.decodedData(stream->dict, stream->data);
            } catch (const std::exception&) {
                indexed.lookup.clear();  // every colour reads 0
            }
        } else {
            return std::nullopt;
        }
        return indexed;
    }
    return std::nullopt;
}

// A value of another kind counts as absent, so callers need only one test for both.
std::optional<int64_t> integerEntry(PDFFile& file, const PDFObject::Dict& dict, const char* key) {
    std::optional<PDFObject> value = file.resolve(dict, key);
    if (!value || value->kind() != PDFObject::Kind::integer) return std::nullopt;
    return value->intValue();
}

// Decodes to 8-bit interleaved samples in the stored orientation, with alpha last if there is a
// mask. It calls itself for the soft mask with allowMask false, so a mask's own mask is ignored
// and masks that refer to each other cannot recurse.
std::optional<Bitmap> decodeImage(const PDFObject::Dict& dict, const PDFStreamData& data, PDFFile& file,
                                  bool allowMask) {
    if (std::optional<PDFObject> mask = file.resolve(dict, "ImageMask"); mask && mask->boolValue() == true) {
        return std::nullopt;  // a stencil, not a picture
    }
    const std::optional<int64_t> width = integerEntry(file, dict, "Width");
    const std::optional<int64_t> height = integerEntry(file, dict, "Height");
    // Both sides are limited before they are multiplied, so the product is at most 10,000,000,000
    // and cannot overflow. The check also precedes decoding, so oversized images cost nothing.
    if (!width || !height || *width < 1 || *height < 1 || *width > kMaxSide || *height > kMaxSide ||
        *width * *height > kMaxPixels) {
        return std::nullopt;
    }
    const std::optional<int64_t> bits = integerEntry(file, dict, "BitsPerComponent");
    if (!bits || (*bits != 1 && *bits != 2 && *bits != 4 && *bits != 8 && *bits != 16)) return std::nullopt;
    auto space = dict.find("ColorSpace");
    const std::optional<ColorSpace> colors =
        colorSpace(space == dict.end() ? std::nullopt : std::optional<PDFObject>(space->second), file);
    if (!colors) return std::nullopt;

    Bytes samples;
    try {
        samples = file.decodedData(dict, data);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const int64_t components = colors->components();
    // Sizes are bounded above (100,000 a side, 4 components of 16 bits), so these products fit easily.
    const std::optional<int64_t> rowBits = checked::mul<int64_t>(components, *width, *bits);
    if (!rowBits) return std::nullopt;
    // Each row starts on a byte boundary: 10 one-bit gray pixels are 10 bits and take 2 bytes, the
    // last 6 bits being padding.
    const int64_t rowBytes = (*rowBits + 7) / 8;
    const std::optional<int64_t> needed = checked::mul<int64_t>(rowBytes, *height);
    // Surplus data is accepted, but too little refuses the image. The pixel loop relies on this,
    // as it reads the rows without further bounds checks.
    if (!needed || static_cast<int64_t>(samples.size()) < *needed) return std::nullopt;

    // A soft mask of the same size becomes the alpha channel.
    std::optional<Bitmap> alpha;
    if (allowMask) {
        if (std::optional<PDFObject> smask = file.resolve(dict, "SMask"); smask && smask->stream()) {
            alpha = decodeImage(smask->stream()->dict, smask->stream()->data, file, false);
            // Alpha is copied pixel for pixel with no resampling, so a mask of another size or
            // with several channels is dropped. The image itself is kept, without alpha.
            if (alpha && (alpha->channels != 1 || alpha->width != *width || alpha->height != *height)) alpha.reset();
        }
    }

    const int64_t colorChannels = colors->outputChannels();
    const int64_t channels = colorChannels + (alpha ? 1 : 0);
    const std::optional<int64_t> outputSize = checked::mul<int64_t>(*width, *height, channels);
    if (!outputSize) return std::nullopt;
    Bytes pixels(static_cast<size_t>(*outputSize));

    // 16-bit samples are cut to their high byte below, so their range is that of 8-bit ones. For
    // the smaller depths this is also the bit mask: 4 bits give 15.
    const int64_t maxValue = *bits == 16 ? 255 : (int64_t{1} << *bits) - 1;
    std::vector<int64_t> values(static_cast<size_t>(components));
    uint8_t* out = pixels.data();
    for (int64_t row = 0; row < *height; ++row) {
        const uint8_t* line = samples.data() + row * rowBytes;
        for (int64_t pixel = 0; pixel < *width; ++pixel) {
            for (int64_t c = 0; c < components; ++c) {
                const int64_t sample = pixel * components + c;
                int64_t v;
                if (*bits == 8) {
                    v = line[sample];
                } else if (*bits == 16) {
                    v = line[sample * 2];  // the most significant byte
                } else {
                    const int64_t bitOffset = *bits * sample;
                    // Samples are packed from the high bit down. For 2 bits, sample 5 starts at
                    // bit 10, which is byte 1, bit 2, so the shift is 8 - 2 - 2 = 4. Depths 1, 2
                    // and 4 divide 8, so a sample never straddles two bytes.
                    const int shift = static_cast<int>(8 - *bits - bitOffset % 8);
                    v = (line[bitOffset / 8] >> shift) & maxValue;
                }
                values[static_cast<size_t>(c)] = v;
            }
            colors->write(values.data(), maxValue, out);
            // The mask has one channel and the image's width, so the pixel's position is its
            // index. This fills the slot after the colour channels, which write() leaves
            // untouched.
            if (alpha) out[colorChannels] = alpha->pixels[static_cast<size_t>(row * *width + pixel)];
            out += channels;
        }
    }
    return Bitmap(*width, *height, channels, std::move(pixels));
}

// The ICC profile of an image whose colour space is ICC-based, decoded; nothing for any other colour space
// or a profile that cannot be read or would not fit into a JPEG.
std::optional<Bytes> iccProfile(PDFFile& file, const PDFObject::Dict& dict) {
    const std::optional<PDFObject> space = file.resolve(dict, "ColorSpace");
    const PDFObject::Array* array = space ? space->array() : nullptr;
    if (array == nullptr || array->size() < 2 || !isName(file.resolve(&(*array)[0]), {"ICCBased"})) {
        return std::nullopt;
    }
    const std::optional<PDFObject> stream = file.resolve(&(*array)[1]);
    if (!stream || !stream->stream()) return std::nullopt;
    try {
        // The size limit goes to the decoder, so an oversized profile fails there and counts as
        // none, as does an empty one.
        Bytes profile = file.decodedData(stream->stream()->dict, stream->stream()->data, {},
                                         static_cast<int64_t>(JPEGInfo::kMaxICCProfileBytes));
        if (profile.empty()) return std::nullopt;
        return profile;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<ExtractedPhoto> singlePhoto(std::span<const uint8_t> pdf) {
    try {
        // A photo in a file with only an owner password is as much the user's photo as in a plain one: its
        // JPEG comes out decrypted.
        PDFFile file(pdf, PDFFile::Encrypted::emptyPassword);
        const std::vector<PDFFile::Page>& pages = file.pages();
        if (pages.size() != 1) return std::nullopt;
        const PDFFile::Page& page = pages[0];
        std::optional<PageAnalysis> analysis = PageAnalysis::analyze(file, page);
        // Two images, or one image with text, are a composed page rather than a photo, and taking
        // the image alone would lose the rest.
        if (!analysis || analysis->images.size() != 1 || analysis->hasText || analysis->hasInlineImages ||
            analysis->hasShadings) {
            return std::nullopt;
        }
        const PlacedImage& placed = analysis->images[0];
        // Refused only when both sides are short: 40 by 200 passes, 63 by 63 does not.
        if (placed.pixelWidth() < minimumSide && placed.pixelHeight() < minimumSide) return std::nullopt;

        // The orientation combines the placing matrix with the page's own rotation, since both
        // decide how the image appears.
        ExtractedPhoto photo{ExtractedImage{}, placed.pixelWidth(), placed.pixelHeight(),
                             Orientation::from(placed.ctm, page.rotate), placed.ctm, std::nullopt};
        const std::vector<std::string> filters = file.filterNames(*placed.dict);
        // Only the last filter matters. JPEG data wrapped in another filter, such as FlateDecode
        // followed by DCTDecode, has the outer one undone and stays a JPEG.
        if (!filters.empty() && (filters.back() == "DCTDecode" || filters.back() == "DCT")) {
            Bytes jpeg = file.decodedData(*placed.dict, placed.data, {"DCTDecode", "DCT"});
            // The filter name alone is not enough: data that does not read as a JPEG gives no
            // photo, and it is not tried as samples either.
            if (!JPEGInfo::read(jpeg)) return std::nullopt;
            jpeg = JPEGInfo::settingOrientation(photo.orientation, jpeg);
            // The colours are what the image's profile says they are; a JPEG that does not carry it gets it,
            // or viewers take its samples for plain sRGB.
            if (std::optional<Bytes> profile = iccProfile(file, *placed.dict)) {
                jpeg = JPEGInfo::addingICCProfile(*profile, jpeg);
            }
            photo.image = ExtractedImage::jpeg(std::move(jpeg));
        } else {
            std::optional<Bitmap> bitmap = decodeImage(*placed.dict, placed.data, file, true);
            if (!bitmap) return std::nullopt;
            // The pixels themselves are turned here, whereas the JPEG path only marks the
            // orientation in the data. The photo's orientation field keeps the original value, so
            // it must not be applied to this bitmap again.
            photo.image = ExtractedImage::bitmap(bitmap->oriented(photo.orientation));
            photo.iccProfile = iccProfile(file, *placed.dict);
        }
        return photo;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace tarnix::PhotoExtractor
