// JPEG thumbnails: libjpeg's scaled decoding, then area averaging row by row, then the EXIF orientation.
#include "conversion/jpeg_thumbnail.h"

#include <csetjmp>
#include <cstdio>
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "conversion/jpeg_info.h"

namespace tarnix::JPEGThumbnail {
namespace {

// libjpeg reports a fatal error by calling error_exit, which must not return; it jumps back to decode(),
// which then returns the message. Nothing of C++ with a destructor lives in the frames jumped over.
struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// libjpeg calls this between rows of blocks while it reads the scans of a multi-scan file; it is where the scan
// count is seen as it grows, before the next scan is read.
struct ScanWatch {
    jpeg_progress_mgr base;
    ErrorManager* errors = nullptr;
};

void watchScans(j_common_ptr common) {
    auto* info = reinterpret_cast<j_decompress_ptr>(common);
    auto* watch = reinterpret_cast<ScanWatch*>(common->progress);
    if (info->input_scan_number > kMaxScans) {
        std::snprintf(watch->errors->message, sizeof watch->errors->message, "the JPEG needs more than %d scans",
                      kMaxScans);
        std::longjmp(watch->errors->jump, 1);
    }
}

void errorExit(j_common_ptr info) {
    auto* manager = reinterpret_cast<ErrorManager*>(info->err);
    (*info->err->format_message)(info, manager->message);
    std::longjmp(manager->jump, 1);
}

void silentMessage(j_common_ptr, int) {}

// Sums the pixels of the scaled image into the cells of the thumbnail as rows arrive; a thumbnail pixel is
// the mean of the source pixels that fall into its cell.
struct Reducer {
    int64_t sourceWidth = 0;
    int64_t sourceHeight = 0;
    int64_t width = 0;
    int64_t height = 0;
    std::vector<uint64_t> sums;     // one row of cells, 3 per cell
    std::vector<uint32_t> columns;  // how many source columns fall into each cell
    std::vector<uint8_t> pixels;    // the thumbnail, RGB
    int64_t currentRow = -1;        // the thumbnail row being summed
    uint32_t rowsInCell = 0;
    std::vector<int64_t> cellOf;    // source column to cell

    void start() {
        sums.assign(static_cast<size_t>(width) * 3, 0);
        columns.assign(static_cast<size_t>(width), 0);
        cellOf.resize(static_cast<size_t>(sourceWidth));
        for (int64_t x = 0; x < sourceWidth; ++x) {
            cellOf[static_cast<size_t>(x)] = x * width / sourceWidth;
            ++columns[static_cast<size_t>(cellOf[static_cast<size_t>(x)])];
        }
        pixels.assign(static_cast<size_t>(width * height) * 3, 0xFF);
    }

    void flush() {
        if (currentRow < 0 || rowsInCell == 0) return;
        uint8_t* out = pixels.data() + static_cast<size_t>(currentRow * width) * 3;
        for (int64_t c = 0; c < width; ++c) {
            const uint64_t count = uint64_t{columns[static_cast<size_t>(c)]} * rowsInCell;
            for (int k = 0; k < 3; ++k) {
                const size_t i = static_cast<size_t>(c) * 3 + static_cast<size_t>(k);
                out[i] = count == 0 ? 0xFF : static_cast<uint8_t>((sums[i] + count / 2) / count);
                sums[i] = 0;
            }
        }
        rowsInCell = 0;
    }

    // One row of RGB samples of the scaled image.
    void row(int64_t y, const uint8_t* rgb) {
        const int64_t target = y * height / sourceHeight;
        if (target != currentRow) {
            flush();
            currentRow = target;
        }
        ++rowsInCell;
        for (int64_t x = 0; x < sourceWidth; ++x) {
            uint64_t* cell = sums.data() + static_cast<size_t>(cellOf[static_cast<size_t>(x)]) * 3;
            cell[0] += rgb[x * 3];
            cell[1] += rgb[x * 3 + 1];
            cell[2] += rgb[x * 3 + 2];
        }
    }
};

struct Decoding {
    jpeg_decompress_struct info;
    ErrorManager errors;
    ScanWatch scans;
    Reducer reducer;
    std::vector<uint8_t> line;  // one decoded row as libjpeg gives it
    std::vector<uint8_t> rgb;   // the same row as RGB
    bool cmyk = false;
    bool inverted = false;
    int64_t pixels = 0;
};

// What libjpeg holds for a JPEG of several scans (progressive ones among them): every DCT coefficient of the
// whole picture, two bytes each, at any output scale, since a later scan refines what an earlier one gave.
// A JPEG of one scan is decoded one row of blocks at a time and needs none of this.
uint64_t coefficientBytes(jpeg_decompress_struct& info) {
    if (!jpeg_has_multiple_scans(&info)) return 0;
    uint64_t total = 0;
    for (int i = 0; i < info.num_components; ++i) {
        const jpeg_component_info& component = info.comp_info[i];
        // libjpeg rounds each side up to whole groups of the largest sampling factor.
        const uint64_t h = static_cast<uint64_t>(std::max(1, info.max_h_samp_factor));
        const uint64_t v = static_cast<uint64_t>(std::max(1, info.max_v_samp_factor));
        const uint64_t across = (uint64_t{component.width_in_blocks} + h - 1) / h * h;
        const uint64_t down = (uint64_t{component.height_in_blocks} + v - 1) / v * v;
        total += across * down * DCTSIZE2 * sizeof(JCOEF);
    }
    return total;
}

// Returns false with errors.message set when libjpeg fails.
bool decode(Decoding& d, std::span<const uint8_t> jpeg) {
    d.info.err = jpeg_std_error(&d.errors.base);
    d.errors.base.error_exit = errorExit;
    d.errors.base.emit_message = silentMessage;
    d.errors.message[0] = '\0';
    if (setjmp(d.errors.jump) != 0) {
        jpeg_destroy_decompress(&d.info);
        return false;
    }
    jpeg_create_decompress(&d.info);
    d.scans.base.progress_monitor = watchScans;
    d.scans.errors = &d.errors;
    d.info.progress = &d.scans.base;
    // Whatever the check below misses, libjpeg itself refuses: with no backing store, a request beyond this
    // ends the decoding with an error instead of an allocation.
    d.info.mem->max_memory_to_use = static_cast<long>(kMaxDecoderBytes);
    jpeg_mem_src(&d.info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&d.info, TRUE);
    if (d.info.image_width == 0 || d.info.image_height == 0 || d.info.image_width > kMaxSide ||
        d.info.image_height > kMaxSide) {
        std::snprintf(d.errors.message, sizeof d.errors.message, "the JPEG is %ux%u pixels", d.info.image_width,
                      d.info.image_height);
        jpeg_destroy_decompress(&d.info);
        return false;
    }
    if (uint64_t{d.info.image_width} * d.info.image_height > static_cast<uint64_t>(kMaxArea)) {
        std::snprintf(d.errors.message, sizeof d.errors.message, "the JPEG needs more than %lld megapixels",
                      static_cast<long long>(kMaxArea / 1'000'000));
        jpeg_destroy_decompress(&d.info);
        return false;
    }
    if (const uint64_t need = coefficientBytes(d.info); need > kMaxDecoderBytes) {
        std::snprintf(d.errors.message, sizeof d.errors.message,
                      "the JPEG of %ux%u pixels in several scans needs %llu MB to decode", d.info.image_width,
                      d.info.image_height, static_cast<unsigned long long>(need / 1'000'000));
        jpeg_destroy_decompress(&d.info);
        return false;
    }
    // The smallest of libjpeg's scales 1/1, 1/2, 1/4 and 1/8 whose longer side still reaches the thumbnail's:
    // the DCT then skips most of the work and the rows are at most eight times the thumbnail's width.
    const int64_t longer = std::max<int64_t>(d.info.image_width, d.info.image_height);
    unsigned denominator = 1;
    while (denominator < 8 && (longer + denominator * 2 - 1) / (denominator * 2) >= d.pixels) denominator *= 2;
    d.info.scale_num = 1;
    d.info.scale_denom = denominator;
    d.info.dct_method = JDCT_IFAST;
    d.info.do_fancy_upsampling = FALSE;
    if (d.info.jpeg_color_space == JCS_CMYK || d.info.jpeg_color_space == JCS_YCCK) {
        d.info.out_color_space = JCS_CMYK;
        d.cmyk = true;
        d.inverted = d.info.saw_Adobe_marker;
    } else {
        d.info.out_color_space = JCS_RGB;
    }
    jpeg_start_decompress(&d.info);

    Reducer& r = d.reducer;
    r.sourceWidth = d.info.output_width;
    r.sourceHeight = d.info.output_height;
    const int64_t scaledLonger = std::max(r.sourceWidth, r.sourceHeight);
    const int64_t side = std::min(d.pixels, scaledLonger);
    r.width = std::max<int64_t>(1, std::llround(static_cast<double>(r.sourceWidth) * side / scaledLonger));
    r.height = std::max<int64_t>(1, std::llround(static_cast<double>(r.sourceHeight) * side / scaledLonger));
    r.start();
    d.line.resize(static_cast<size_t>(r.sourceWidth) * static_cast<size_t>(d.info.output_components));
    d.rgb.resize(static_cast<size_t>(r.sourceWidth) * 3);
    while (d.info.output_scanline < d.info.output_height) {
        const int64_t y = d.info.output_scanline;
        JSAMPROW row = d.line.data();
        if (jpeg_read_scanlines(&d.info, &row, 1) != 1) break;
        const uint8_t* rgb = d.line.data();
        if (d.cmyk) {
            for (int64_t x = 0; x < r.sourceWidth; ++x) {
                const uint8_t* p = d.line.data() + x * 4;
                // Adobe writes CMYK inverted (0 is full ink); otherwise 255 is full ink.
                const unsigned k = d.inverted ? p[3] : 255u - p[3];
                for (int c = 0; c < 3; ++c) {
                    const unsigned ink = d.inverted ? p[c] : 255u - p[c];
                    d.rgb[static_cast<size_t>(x * 3 + c)] = static_cast<uint8_t>(ink * k / 255);
                }
            }
            rgb = d.rgb.data();
        }
        r.row(y, rgb);
    }
    r.flush();
    jpeg_finish_decompress(&d.info);
    jpeg_destroy_decompress(&d.info);
    return true;
}

}  // namespace

Bitmap make(std::span<const uint8_t> jpeg, int64_t pixels) {
    if (pixels < 1 || pixels > kMaxPixels) {
        throw JPEGThumbnailError("a thumbnail of " + std::to_string(pixels) + " pixels cannot be made");
    }
    if (jpeg.empty()) throw JPEGThumbnailError("the JPEG is empty");
    auto decoding = std::make_unique<Decoding>();
    decoding->pixels = pixels;
    if (!decode(*decoding, jpeg)) {
        const std::string reason = decoding->errors.message;
        // The bounds say what the JPEG needs; libjpeg's own errors say what it found.
        if (reason.starts_with("the JPEG")) throw JPEGThumbnailError(reason);
        throw JPEGThumbnailError("the JPEG cannot be decoded: " + reason);
    }
    Reducer& r = decoding->reducer;
    Bitmap bitmap(r.width, r.height, 3, std::move(r.pixels));
    const auto info = JPEGInfo::read(jpeg);
    const int orientation = info ? info->orientation : 1;
    if (orientation >= 2 && orientation <= 8) return bitmap.oriented(orientation);
    return bitmap;
}

}  // namespace tarnix::JPEGThumbnail
