// Raster decoding: signatures, page headers, refusals, the run-length line coding and colour conversion,
// on small hand-made PWG and Apple raster jobs.
#include "conversion/raster_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnix {
namespace {

// The defaults describe one 8-bit gray pixel at 300 dpi, so a test names just the fields it is
// about. Designated initialisers must follow the declaration order, which matters when a field is
// added or moved.
struct PWGPage {
    uint32_t width = 1;
    uint32_t height = 1;
    uint32_t bitsPerColor = 8;
    uint32_t bitsPerPixel = 8;
    uint32_t colorSpace = 18;  // sGray
    uint32_t colors = 1;
    uint32_t xResolution = 300;
    uint32_t yResolution = 300;
    Bytes lines = {};  // encoded lines: repeat byte, then runs
};

// Overwrites four bytes in place, so the buffer must already reach offset + 4. For 300, which is
// 0x12C, big-endian order gives 00 00 01 2C and little-endian order gives 2C 01 00 00.
void put32(Bytes& out, size_t offset, uint32_t value, bool bigEndian) {
    for (int i = 0; i < 4; ++i) {
        const int shift = bigEndian ? 24 - 8 * i : 8 * i;
        out[offset + i] = static_cast<uint8_t>(value >> shift);
    }
}

// Builds a job from the signature and then, for each page, a 1796-byte header followed by its
// encoded lines. The signature tells the decoder the byte order of the header fields, so both must
// follow the same flag. The lines go in exactly as given, which lets tests cut them short or leave
// them out.
Bytes pwgJob(const std::vector<PWGPage>& pages, bool bigEndian = true) {
    Bytes out = bytesOf(bigEndian ? "RaS2" : "2SaR");
    for (const PWGPage& page : pages) {
        Bytes header(1796, 0);
        put32(header, 276, page.xResolution, bigEndian);
        put32(header, 280, page.yResolution, bigEndian);
        put32(header, 372, page.width, bigEndian);
        put32(header, 376, page.height, bigEndian);
        put32(header, 384, page.bitsPerColor, bigEndian);
        put32(header, 388, page.bitsPerPixel, bigEndian);
        // Bytes per line, rounded up to whole bytes: 10 pixels of 1 bit give (10 + 7) / 8 = 2.
        put32(header, 392, (page.width * page.bitsPerPixel + 7) / 8, bigEndian);
        put32(header, 400, page.colorSpace, bigEndian);
        put32(header, 420, page.colors, bigEndian);
        append(out, header);
        append(out, page.lines);
    }
    return out;
}

// There is no bits-per-colour field here, unlike in PWGPage, and one resolution serves both axes.
struct ApplePage {
    uint8_t bitsPerPixel = 8;
    uint8_t colorSpace = 0;  // W8
    uint32_t width = 1;
    uint32_t height = 1;
    uint32_t resolution = 300;
    Bytes lines = {};
};

// The file header is 12 bytes: seven letters, a zero and the page count. Each page then adds a
// 32-byte header and its lines, with numbers in big-endian order throughout.
Bytes appleJob(const std::vector<ApplePage>& pages) {
    Bytes out = bytesOf("UNIRAST");
    out.push_back(0);
    appendBE32(out, static_cast<uint32_t>(pages.size()));
    for (const ApplePage& page : pages) {
        Bytes header(32, 0);
        header[0] = page.bitsPerPixel;
        header[1] = page.colorSpace;
        put32(header, 12, page.width, true);
        put32(header, 16, page.height, true);
        put32(header, 20, page.resolution, true);
        append(out, header);
        append(out, page.lines);
    }
    return out;
}

// Turns the outcome of a decode into text, so accepted and refused jobs can share one table. An
// exception other than RasterError is not caught and fails the calling test.
std::string errorText(const Bytes& data) {
    try {
        RasterDecoder::decodeAll(data);
    } catch (const RasterError& error) {
        return error.what();
    }
    return "no error";
}

TEST(RasterDecoderTest, RecognisesTheThreeSignatures) {
    EXPECT_TRUE(RasterDecoder::isRaster(bytesOf("UNIRAST")));
    // Bytes after the signature do not matter, nor does the zero that follows UNIRAST in a real
    // job. One letter too few does.
    EXPECT_TRUE(RasterDecoder::isRaster(bytesOf("RaS2xyz")));
    EXPECT_TRUE(RasterDecoder::isRaster(bytesOf("2SaR")));
    EXPECT_FALSE(RasterDecoder::isRaster(bytesOf("UNIRAS")));
    EXPECT_FALSE(RasterDecoder::isRaster(bytesOf("RaS3")));
    EXPECT_FALSE(RasterDecoder::isRaster(bytesOf("%PDF-1.4")));
    EXPECT_FALSE(RasterDecoder::isRaster(Bytes{}));
    EXPECT_EQ(errorText(bytesOf("%PDF-1.4")), "not Apple or PWG raster data");
    EXPECT_EQ(errorText(Bytes{}), "not Apple or PWG raster data");
}

TEST(RasterDecoderTest, ErrorsCompareByCaseAndPayload) {
    // Equality needs the same kind and the same payload, here the page number or the text.
    EXPECT_EQ(RasterError::truncatedHeader(2), RasterError::truncatedHeader(2));
    EXPECT_FALSE(RasterError::truncatedHeader(2) == RasterError::truncatedHeader(3));
    EXPECT_EQ(RasterError::unsupported("x"), RasterError::unsupported("x"));
    EXPECT_FALSE(RasterError::unsupported("x") == RasterError::unsupported("y"));
    EXPECT_FALSE(RasterError::notRaster() == RasterError::truncatedHeader(0));
    EXPECT_EQ(RasterError::truncatedHeader(0).kind, RasterError::Kind::truncatedHeader);
}

// How the end of a job is read: trailing zeros are padding, anything else a cut-short header.
TEST(RasterDecoderTest, JobEndsAndCutShortHeaders) {
    // One gray pixel: line repeat 0, run code 0 for a single pixel, then its value 0x42.
    const Bytes onePage = pwgJob({PWGPage{.lines = {0x00, 0x00, 0x42}}});
    struct Case {
        std::string name;
        Bytes data;
        int64_t pagesHandedOver;
        std::string error;
    };
    Bytes zeroPadded = onePage;
    // 100 bytes are far fewer than the 1796 of a page header, so the tail is either padding or a
    // broken header, never a page.
    zeroPadded.resize(onePage.size() + 100, 0);
    Bytes dirtyTail = zeroPadded;
    dirtyTail[onePage.size() + 50] = 1;
    const Bytes appleHeader = appleJob({});
    Bytes appleShortHeader = appleHeader;
    // 12 bytes of file header and 10 of the 32 in a page header. The added bytes are all zero and
    // the file header announces no pages, yet this counts as a cut-short header: the padding rule
    // holds for PWG and not for Apple jobs.
    appleShortHeader.resize(22, 0);
    // Page 0 in a message stands for the Apple file header; real pages count from 1. The string
    // with embedded zeros needs its explicit length of 7, or it would end at the first zero.
    const std::vector<Case> cases = {
        {"PWG signature only", bytesOf("RaS2"), 0, "no error"},
        {"PWG signature and zeros", bytesOf(std::string("RaS2\0\0\0", 7)), 0, "no error"},
        {"PWG signature and a stray byte", bytesOf("RaS2x"), 0, "page 1 header is cut short"},
        {"PWG page then zero padding", zeroPadded, 1, "no error"},
        {"PWG page then a non-zero byte", dirtyTail, 1, "page 2 header is cut short"},
        {"Apple 11 bytes", Bytes(appleHeader.begin(), appleHeader.begin() + 11), 0, "page 0 header is cut short"},
        {"Apple file header only", appleHeader, 0, "no error"},
        {"Apple page header cut short", appleShortHeader, 0, "page 1 header is cut short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted outside the try block so that pages delivered before an error still show. With
        // the dirty tail, page 1 reaches the handler and then page 2 fails.
        int64_t handed = 0;
        std::string error = "no error";
        try {
            const int64_t count = RasterDecoder::decode(c.data, [&](Bitmap) { ++handed; });
            EXPECT_EQ(count, handed);
        } catch (const RasterError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(handed, c.pagesHandedOver);
    }
}

TEST(RasterDecoderTest, RefusesUnsupportedPages) {
    struct Case {
        std::string name;
        Bytes data;
        std::string error;
    };
    // These pages carry no lines, so the refusal has to come from the header. An unknown colour
    // space is named first; otherwise the message gives the depth. PWG messages quote bits per
    // colour from the header, while Apple messages quote the number of colours that belongs to the
    // colour space, such as 4 for space 6.
    const std::vector<Case> cases = {
        {"PWG RGBA", pwgJob({PWGPage{.bitsPerPixel = 32, .colorSpace = 2, .colors = 4}}),
         "unsupported raster: PWG color space 2"},
        {"PWG RGB claiming 32 bits", pwgJob({PWGPage{.bitsPerPixel = 32, .colorSpace = 19, .colors = 3}}),
         "unsupported raster: 32 bits per pixel, 8 per color"},
        {"PWG gray claiming 3 colours", pwgJob({PWGPage{.colors = 3}}),
         "unsupported raster: 8 bits per pixel, 8 per color"},
        {"PWG 4 bits per colour", pwgJob({PWGPage{.bitsPerColor = 4, .bitsPerPixel = 4}}),
         "unsupported raster: 4 bits per pixel, 4 per color"},
        {"PWG 1-bit RGB", pwgJob({PWGPage{.bitsPerColor = 1, .bitsPerPixel = 3, .colorSpace = 19, .colors = 3}}),
         "unsupported raster: 3 bits per pixel, 1 per color"},
        {"Apple colour space 2", appleJob({ApplePage{.colorSpace = 2}}),
         "unsupported raster: Apple Raster color space 2"},
        {"Apple colour space 7", appleJob({ApplePage{.colorSpace = 7}}),
         "unsupported raster: Apple Raster color space 7"},
        {"Apple CMYK with 24 bits", appleJob({ApplePage{.bitsPerPixel = 24, .colorSpace = 6}}),
         "unsupported raster: 24 bits per pixel with 4 colors"},
        {"Apple 1-bit gray", appleJob({ApplePage{.bitsPerPixel = 1}}),
         "unsupported raster: 1 bits per pixel with 1 colors"},
        {"Apple 0 bits", appleJob({ApplePage{.bitsPerPixel = 0}}),
         "unsupported raster: 0 bits per pixel with 1 colors"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorText(c.data), c.error);
    }
}

// The size limits are checked from the header before any pixel is allocated: the refused sizes below
// would need gigabytes, which the sanitizer build would not hand out.
TEST(RasterDecoderTest, PageSizeLimits) {
    struct Case {
        uint32_t width;
        uint32_t height;
        bool accepted;
    };
    // Two limits apply: 100000 on a side and 400 million pixels on a page. 20000x20000 meets the
    // second exactly, 20001x20000 exceeds it by 20000 pixels, and 100000x100000 passes the side
    // check but not the pixel count. Zero on either side is refused as well.
    const std::vector<Case> cases = {
        {100001, 10, false}, {10, 100001, false}, {10, 0, false},        {0, 10, false},
        {20001, 20000, false}, {100000, 100000, false}, {0xFFFFFFFF, 0xFFFFFFFF, false},
        {100000, 1, true},   {20000, 20000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const std::string expected = c.accepted ? "no error"
                                                : "unsupported raster: page size " + std::to_string(c.width) + "x" +
                                                      std::to_string(c.height);
        // The accepted pages have no line data, which is not an error: rows the data never reaches
        // stay blank. Both formats must give the same answer and the same wording.
        EXPECT_EQ(errorText(pwgJob({PWGPage{.width = c.width, .height = c.height}})), expected);
        EXPECT_EQ(errorText(appleJob({ApplePage{.width = c.width, .height = c.height}})), expected);
    }
}

TEST(RasterDecoderTest, LowerPixelLimitForCallersThatAskForIt) {
    const Bytes data = pwgJob({PWGPage{.width = 100, .height = 100}});
    // The limit is inclusive: 100 x 100 pixels pass at 10,000 and fail at 9,999.
    EXPECT_EQ(RasterDecoder::decode(data, [](Bitmap) {}, 10'000), 1);
    EXPECT_THROW(RasterDecoder::decode(data, [](Bitmap) {}, 9'999), RasterError);
}

TEST(RasterDecoderTest, OneBitGrayAndBlack) {
    // One line: repeat byte 0, one literal unit (code 255) of 0x0F.
    const Bytes line = {0x00, 0xFF, 0x0F};
    const auto black = RasterDecoder::decodeAll(
        pwgJob({PWGPage{.width = 8, .bitsPerColor = 1, .bitsPerPixel = 1, .colorSpace = 3, .lines = line}}));
    ASSERT_EQ(black.size(), 1u);
    // In colour space 3 a set bit is ink, so 0x0F, binary 00001111, gives four white pixels and
    // then four black ones.
    EXPECT_EQ(black[0].pixels, (Bytes{255, 255, 255, 255, 0, 0, 0, 0}));
    EXPECT_EQ(black[0].channels, 1);
    const auto gray = RasterDecoder::decodeAll(
        pwgJob({PWGPage{.width = 8, .bitsPerColor = 1, .bitsPerPixel = 1, .colorSpace = 18, .lines = line}}));
    ASSERT_EQ(gray.size(), 1u);
    // In gray a set bit is light, so the same byte gives the reverse of the result above.
    EXPECT_EQ(gray[0].pixels, (Bytes{0, 0, 0, 0, 255, 255, 255, 255}));
    // Width 10 needs two bytes a line; the unused low bits of the second are ignored.
    const auto odd = RasterDecoder::decodeAll(pwgJob({PWGPage{.width = 10, .bitsPerColor = 1, .bitsPerPixel = 1,
                                                              .colorSpace = 3, .lines = {0x00, 0xFF, 0xFF, 0x7F}}}));
    // The run unit is a byte at this depth. 0xFF fills the first eight pixels with black, and the
    // top bits of 0x7F, 0 then 1, give white and black.
    EXPECT_EQ(odd[0].pixels, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 255, 0}));
}

// "Rest of the line blank" means paper white for every model, ink-free for black and CMYK.
TEST(RasterDecoderTest, BlankLinesAreWhiteInEveryModel) {
    struct Case {
        std::string name;
        Bytes data;
        int64_t channels;
    };
    const Bytes lines = {0x02, 0x80};  // one line, three rows, all blank
    const std::vector<Case> cases = {
        {"gray", pwgJob({PWGPage{.width = 2, .height = 3, .lines = lines}}), 1},
        {"black", pwgJob({PWGPage{.width = 2, .height = 3, .colorSpace = 3, .lines = lines}}), 1},
        {"black 1-bit", pwgJob({PWGPage{.width = 2, .height = 3, .bitsPerColor = 1, .bitsPerPixel = 1,
                                        .colorSpace = 3, .lines = lines}}), 1},
        {"RGB", pwgJob({PWGPage{.width = 2, .height = 3, .bitsPerPixel = 24, .colorSpace = 19, .colors = 3,
                                .lines = lines}}), 3},
        {"CMYK", pwgJob({PWGPage{.width = 2, .height = 3, .bitsPerPixel = 32, .colorSpace = 6, .colors = 4,
                                 .lines = lines}}), 3},
        {"Apple CMYK 16-bit", appleJob({ApplePage{.bitsPerPixel = 64, .colorSpace = 6, .width = 2, .height = 3,
                                                  .lines = lines}}), 3},
    };
    // Ink models store blank as 0 and light models as full value, so filling the line with one
    // constant before conversion would turn some of these pages black.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pages = RasterDecoder::decodeAll(c.data);
        ASSERT_EQ(pages.size(), 1u);
        // CMYK comes out as RGB, hence three channels for four inks.
        EXPECT_EQ(pages[0].channels, c.channels);
        EXPECT_EQ(pages[0].pixels, Bytes(static_cast<size_t>(2 * 3 * c.channels), 255));
    }
}

TEST(RasterDecoderTest, ColourConversion) {
    // CMYK (100, 0, 0, 200) and (0, 0, 0, 0).
    const auto cmyk = RasterDecoder::decodeAll(pwgJob({PWGPage{
        .width = 2, .bitsPerPixel = 32, .colorSpace = 6, .colors = 4,
        .lines = {0x00, 0xFF, 100, 0, 0, 200, 0, 0, 0, 0}}}));
    // Each of red, green and blue is 255 minus its ink plus black, held at 0: 100 + 200 exceeds
    // 255 and gives 0, while 0 + 200 gives 55. No ink at all gives white.
    EXPECT_EQ(cmyk[0].pixels, (Bytes{0, 55, 55, 255, 255, 255}));
    // 8-bit black is ink: 255 - sample.
    const auto black = RasterDecoder::decodeAll(
        pwgJob({PWGPage{.width = 2, .colorSpace = 3, .lines = {0x00, 0xFF, 0, 200}}}));
    EXPECT_EQ(black[0].pixels, (Bytes{255, 55}));
    // RGB passes through; colour spaces 1, 19 and 20 are all RGB.
    for (uint32_t space : {1u, 19u, 20u}) {
        // The colour count is left at 0 here, and the decoder accepts that for RGB.
        const auto rgb = RasterDecoder::decodeAll(pwgJob({PWGPage{
            .bitsPerPixel = 24, .colorSpace = space, .colors = 0, .lines = {0x00, 0x00, 10, 20, 30}}}));
        EXPECT_EQ(rgb[0].pixels, (Bytes{10, 20, 30})) << "colour space " << space;
    }
}

TEST(RasterDecoderTest, SixteenBitSamplesUseTheirHighByte) {
    const Bytes line = {0x00, 0x00, 0x12, 0x34};  // one pixel, sample bytes 12 34
    const PWGPage page{.bitsPerColor = 16, .bitsPerPixel = 16, .lines = line};
    // The same two line bytes are read in the order the signature announces: big-endian puts the
    // high byte first, so 0x12 is kept, and little-endian puts it second, so 0x34 is kept.
    EXPECT_EQ(RasterDecoder::decodeAll(pwgJob({page}, true))[0].pixels, Bytes{0x12});
    EXPECT_EQ(RasterDecoder::decodeAll(pwgJob({page}, false))[0].pixels, Bytes{0x34});
    // Apple raster is always big-endian; 48-bit RGB.
    const auto apple = RasterDecoder::decodeAll(appleJob({ApplePage{
        .bitsPerPixel = 48, .colorSpace = 1, .lines = {0x00, 0x00, 1, 2, 3, 4, 5, 6}}}));
    // The samples are 01 02, 03 04 and 05 06, and the first byte of each pair survives.
    EXPECT_EQ(apple[0].pixels, (Bytes{1, 3, 5}));
}

// Runs count whole pixels; repeats past the line's end are dropped; literals past it are not consumed.
TEST(RasterDecoderTest, RunLengthLines) {
    struct Case {
        std::string name;
        uint32_t width;
        uint32_t height;
        Bytes lines;
        Bytes pixels;
    };
    // A line starts with a repeat byte n, meaning n + 1 rows. A run code such as 0x02 then repeats
    // the next pixel three times, 0xFF brings two literal pixels, and 0x80 blanks the rest of the
    // line. When data runs out, a repeated pixel that is incomplete is dropped and stays white,
    // while a literal keeps the bytes that did arrive, as in 7, 255, 255.
    const std::vector<Case> cases = {
        {"repeat of an RGB pixel", 3, 1, {0x00, 0x02, 1, 2, 3}, {1, 2, 3, 1, 2, 3, 1, 2, 3}},
        {"literal of two then one repeated", 3, 1, {0x00, 0xFF, 9, 9, 9, 1, 1, 1, 0x00, 7, 7, 7},
         {9, 9, 9, 1, 1, 1, 7, 7, 7}},
        {"repeat then literal cut by the line", 3, 1, {0x00, 0x01, 7, 7, 7, 0xFF, 9, 9, 9},
         {7, 7, 7, 7, 7, 7, 9, 9, 9}},
        {"repeat past the line's end is dropped, its unit consumed", 2, 2,
         {0x00, 0x05, 1, 1, 1, 0x00, 0x01, 2, 2, 2}, {1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2}},
        // A literal of three pixels on a one-pixel line: the surplus is read as the next line.
        {"literal longer than the line", 1, 2, {0x00, 0xFD, 1, 1, 1, 0x00, 0x00, 5, 5, 5}, {1, 1, 1, 5, 5, 5}},
        {"line repeat copies rows, not past the page", 1, 3, {0x01, 0x00, 4, 4, 4, 0x05, 0x00, 6, 6, 6},
         {4, 4, 4, 4, 4, 4, 6, 6, 6}},
        {"blank after some pixels", 2, 1, {0x00, 0x00, 8, 8, 8, 0x80}, {8, 8, 8, 255, 255, 255}},
        {"data ends inside a unit", 2, 1, {0x00, 0x00, 8, 8, 8, 0x00, 8}, {8, 8, 8, 255, 255, 255}},
        {"data ends inside a literal", 2, 1, {0x00, 0xFF, 8, 8, 8, 7}, {8, 8, 8, 7, 255, 255}},
        {"job ends inside the page", 1, 3, {0x00, 0x00, 3, 3, 3}, {3, 3, 3, 255, 255, 255, 255, 255, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pages = RasterDecoder::decodeAll(pwgJob({PWGPage{
            .width = c.width, .height = c.height, .bitsPerPixel = 24, .colorSpace = 19, .colors = 3,
            .lines = c.lines}}));
        // Cut-short data still yields a whole page, so the count is 1 in every case, including
        // those that end early.
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(pages[0].pixels, c.pixels);
    }
}

TEST(RasterDecoderTest, PagesAndResolutions) {
    // Little-endian job with two pages back to back. The second header is found just where the
    // first page's lines end, so a line decoder that consumes one byte too many or too few breaks
    // the second page.
    const auto pwg = RasterDecoder::decodeAll(pwgJob({
        PWGPage{.width = 2, .xResolution = 300, .yResolution = 150, .lines = {0x00, 0x01, 7}},
        PWGPage{.xResolution = 0, .yResolution = 300, .lines = {0x00, 0x00, 9}},
    }, false));
    ASSERT_EQ(pwg.size(), 2u);
    EXPECT_EQ(pwg[0], Bitmap(2, 1, 1, Bytes{7, 7}, Bitmap::Resolution{300, 150}));
    // A zero on one axis discards the resolution as a whole, even though the other axis says 300.
    EXPECT_EQ(pwg[1], Bitmap(1, 1, 1, Bytes{9}));
    const auto apple = RasterDecoder::decodeAll(appleJob({
        ApplePage{.resolution = 600, .lines = {0x00, 0x00, 1}},
        ApplePage{.bitsPerPixel = 24, .colorSpace = 5, .resolution = 0, .lines = {0x00, 0x00, 1, 2, 3}},
    }));
    ASSERT_EQ(apple.size(), 2u);
    // The single Apple resolution applies to both axes.
    EXPECT_EQ(apple[0], Bitmap(1, 1, 1, Bytes{1}, Bitmap::Resolution{600, 600}));
    // Colour space 5 passes through as three channels, and a resolution of 0 leaves the bitmap
    // without one.
    EXPECT_EQ(apple[1], Bitmap(1, 1, 3, Bytes{1, 2, 3}));
}

// A caller that hands each page's buffer back gets every page in the one buffer, and nothing of an
// earlier page shows through rows a later page's data never reaches.
TEST(RasterDecoderTest, ReusedBufferShowsNothingOfTheEarlierPage) {
    // Both pages hold six one-channel pixels in different shapes, so one buffer fits both without
    // growing. The first turns the whole buffer to 0, which makes any leftover visible in the
    // second page, where just the first row has data.
    const Bytes data = pwgJob({
        PWGPage{.width = 3, .height = 2, .colorSpace = 3, .lines = {0x01, 0x02, 0xFF}},  // all black
        PWGPage{.width = 2, .height = 3, .lines = {0x00, 0x01, 0x40}},                   // cut short after row 1
    });
    Bytes spare;
    std::vector<Bitmap> pages;
    std::vector<const uint8_t*> buffers;
    RasterDecoder::decode(data, [&](Bitmap page) {
        buffers.push_back(page.pixels.data());
        // The copy has to be made before the move below, which takes the pixels out of the page.
        pages.push_back(page);
        // Hands the buffer back through the same variable that was passed to decode, ready for the
        // next page. Moving a vector keeps its storage address, so the pointers recorded above can
        // be compared.
        spare = std::move(page.pixels);
    }, RasterDecoder::kMaxPagePixels, spare);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].pixels, Bytes(6, 0));
    // Two pixels come from the data; the other four must be white and not the 0 left by page 1.
    EXPECT_EQ(pages[1].pixels, (Bytes{0x40, 0x40, 255, 255, 255, 255}));
    EXPECT_EQ(buffers[0], buffers[1]);
}

TEST(RasterDecoderTest, HandlerErrorEndsDecodingUnchanged) {
    // Unrelated to RasterError and std::exception, so the test passes only if decode lets a
    // foreign exception through with its type intact.
    struct Stop {};
    const Bytes data = pwgJob({PWGPage{.lines = {0x00, 0x00, 1}}, PWGPage{.lines = {0x00, 0x00, 2}}});
    int calls = 0;
    EXPECT_THROW(RasterDecoder::decode(data, [&](Bitmap) {
        ++calls;
        throw Stop{};
    }), Stop);
    // The second page is well formed, but the handler must not be called again after it has
    // thrown.
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tarnix
