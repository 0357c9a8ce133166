// Taking the one photo out of a PDF as phones print it: JPEGs come back byte for byte with the orientation
// the page shows them in, other images as upright bitmaps; anything else on the page gives nothing.
#include "conversion/photo_extraction.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "conversion/analysis_pdf_builder.h"
#include "conversion/image_pdf_writer.h"
#include "conversion/jpeg_info.h"
#include "testkit/encrypted_pdf.h"

namespace tarnix {
namespace {

using analysis_testing::TestPDF;

// The orientation exiftool reads from a JPEG, as a number; 0 when the file has no orientation tag.
int exiftoolOrientation(const Bytes& jpeg) {
    analysis_testing::ScratchFolder folder;
    const auto path = folder.write("photo.jpg", jpeg);
    const analysis_testing::CommandResult tool =
        analysis_testing::runCommand("exiftool -s3 -n -Orientation " + analysis_testing::inQuotes(path));
    EXPECT_EQ(tool.status, 0);
    return tool.output.empty() ? 0 : std::stoi(tool.output);
}

// The JPEG bytes with the orientation's two value bytes (or an added EXIF segment) taken out again.
Bytes withoutAddedOrientation(const Bytes& jpeg, const Bytes& original) {
    if (jpeg.size() == original.size() + 36) {
        // The added segment sits after the JFIF segment or right after the start of image.
        for (size_t at : {size_t{2}, size_t{4} + readBE16(&original[4])}) {
            Bytes copy = jpeg;
            copy.erase(copy.begin() + static_cast<long>(at), copy.begin() + static_cast<long>(at + 36));
            if (copy == original) return copy;
        }
    }
    return jpeg;
}

struct FixtureCase {
    const char* file;
    int orientation;
    const char* embedded;  // the JPEG the PDF carries
};

TEST(PhotoExtractionTest, PhotosPlacedByRealToolsComeBackWithTheirOrientation) {
    if (!analysis_testing::hasTool("exiftool")) GTEST_SKIP() << "exiftool (libimage-exiftool-perl) is not installed";
    const Bytes plain = analysis_testing::fixtureBytes("photo.jpg");
    const FixtureCase cases[] = {
        // clang-format off
        {"img2pdf-plain.pdf", 1, "photo.jpg"},
        {"img2pdf-rotate90.pdf", 6, "photo.jpg"},     // /Rotate 90
        {"img2pdf-rotate270.pdf", 8, "photo.jpg"},    // /Rotate 270
        {"img2pdf-exif6.pdf", 6, "photo-exif6.jpg"},  // the EXIF tag turned into /Rotate 90
        {"cairo-rotate90.pdf", 6, "photo.jpg"},       // the turn in the placement matrix, no /Rotate
        // clang-format on
    };
    for (const FixtureCase& c : cases) {
        SCOPED_TRACE(c.file);
        std::optional<ExtractedPhoto> photo = PhotoExtractor::singlePhoto(analysis_testing::fixtureBytes(c.file));
        ASSERT_TRUE(photo.has_value());
        EXPECT_EQ(photo->orientation, c.orientation);
        EXPECT_EQ(photo->pixelWidth, 96);
        EXPECT_EQ(photo->pixelHeight, 64);
        const Bytes* jpeg = photo->image.jpegData();
        ASSERT_NE(jpeg, nullptr);
        const Bytes embedded = analysis_testing::fixtureBytes(c.embedded);
        if (c.orientation == 1 || std::string(c.embedded) != "photo.jpg") {
            EXPECT_EQ(*jpeg, embedded);  // nothing to change: exactly the embedded bytes
        } else {
            EXPECT_EQ(withoutAddedOrientation(*jpeg, plain), plain);
        }
        EXPECT_EQ(exiftoolOrientation(*jpeg), c.orientation == 1 ? 0 : c.orientation);
        EXPECT_EQ(JPEGInfo::read(*jpeg)->orientation, c.orientation);
    }
}

// A photo PDF with an owner password only opens for anyone, and its photo comes out as it does from the plain
// PDF, in every encryption method: the same JPEG bytes, turned the same way. With a user password there is
// nothing to take out.
TEST(PhotoExtractionTest, AnOwnerPasswordKeepsThePhotoRoute) {
    if (!analysis_testing::hasTool("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    analysis_testing::ScratchFolder folder;
    for (const char* name : {"img2pdf-plain.pdf", "img2pdf-rotate90.pdf"}) {
        const std::optional<ExtractedPhoto> plain = PhotoExtractor::singlePhoto(analysis_testing::fixtureBytes(name));
        ASSERT_TRUE(plain && plain->image.jpegData()) << name;
        const auto source = std::filesystem::path(TARNIX_FIXTURES) / "photo" / name;
        for (const test::EncryptionMethod& method : test::encryptionMethods()) {
            SCOPED_TRACE(std::string(name) + ", " + method.name);
            test::encryptPDF(source, folder.file("owner.pdf"), "", method);
            const std::optional<ExtractedPhoto> photo =
                PhotoExtractor::singlePhoto(analysis_testing::fileBytes(folder.file("owner.pdf")));
            ASSERT_TRUE(photo.has_value());
            ASSERT_NE(photo->image.jpegData(), nullptr);
            EXPECT_EQ(*photo->image.jpegData(), *plain->image.jpegData());
            EXPECT_EQ(photo->orientation, plain->orientation);
            EXPECT_EQ(photo->pixelWidth, 96);
            test::encryptPDF(source, folder.file("user.pdf"), "secret", method);
            EXPECT_FALSE(PhotoExtractor::singlePhoto(analysis_testing::fileBytes(folder.file("user.pdf"))));
        }
    }
}

TEST(PhotoExtractionTest, EveryWriterOrientationComesBack) {
    if (!analysis_testing::hasTool("exiftool")) GTEST_SKIP() << "exiftool (libimage-exiftool-perl) is not installed";
    const Bytes original = analysis_testing::fixtureBytes("photo.jpg");
    const JPEGInfo info = *JPEGInfo::read(original);
    for (int orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE(orientation);
        PDFWriter writer;
        // The frame is the picture as seen upright: turned sizes for 5 to 8.
        const PDFRect frame = orientation >= 5 ? PDFRect{20, 30, 64, 96} : PDFRect{20, 30, 96, 64};
        writer.addPage(PDFRect{0, 0, 200, 200}, PDFWriter::Image::jpeg(original, info), frame, orientation);
        std::optional<ExtractedPhoto> photo = PhotoExtractor::singlePhoto(writer.data());
        ASSERT_TRUE(photo.has_value());
        EXPECT_EQ(photo->orientation, orientation);
        const auto placement = PDFWriter::matrix(frame, orientation);
        for (size_t i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(photo->placement[i], placement[i]);
        ASSERT_NE(photo->image.jpegData(), nullptr);
        EXPECT_EQ(exiftoolOrientation(*photo->image.jpegData()), orientation == 1 ? 0 : orientation);
    }
}

TEST(PhotoExtractionTest, ExistingExifOrientationIsOverwritten) {
    if (!analysis_testing::hasTool("exiftool")) GTEST_SKIP() << "exiftool (libimage-exiftool-perl) is not installed";
    // A JPEG that says 6 placed upright by the page: the page shows the stored pixels unturned.
    const Bytes tagged = analysis_testing::fixtureBytes("photo-exif6.jpg");
    PDFWriter writer;
    writer.addPage(PDFRect{0, 0, 96, 64}, PDFWriter::Image::jpeg(tagged, *JPEGInfo::read(tagged)),
                   PDFRect{0, 0, 96, 64}, 1);
    std::optional<ExtractedPhoto> photo = PhotoExtractor::singlePhoto(writer.data());
    ASSERT_TRUE(photo.has_value());
    ASSERT_NE(photo->image.jpegData(), nullptr);
    EXPECT_EQ(photo->image.jpegData()->size(), tagged.size());
    EXPECT_EQ(exiftoolOrientation(*photo->image.jpegData()), 1);
}

TEST(PhotoExtractionTest, FlateImageFromGhostscriptComesBackAsBitmap) {
    std::optional<ExtractedPhoto> photo =
        PhotoExtractor::singlePhoto(analysis_testing::fixtureBytes("flate-ghostscript.pdf"));
    ASSERT_TRUE(photo.has_value());
    const Bitmap* bitmap = photo->image.bitmapValue();
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(bitmap->width, 96);
    EXPECT_EQ(bitmap->height, 64);
    EXPECT_EQ(bitmap->channels, 3);
    const auto pixel = [&](int64_t x, int64_t y) {
        const size_t i = static_cast<size_t>((y * bitmap->width + x) * 3);
        return std::array<int, 3>{bitmap->pixels[i], bitmap->pixels[i + 1], bitmap->pixels[i + 2]};
    };
    EXPECT_EQ(pixel(2, 2), (std::array<int, 3>{255, 255, 255}));  // white square, top left
    EXPECT_EQ(pixel(20, 40), (std::array<int, 3>{255, 0, 0}));    // red left half
    EXPECT_EQ(pixel(80, 10), (std::array<int, 3>{0, 0, 255}));    // blue right half
}

// A one-page PDF drawing one Flate image (object 4) with the given content, plus further resources.
Bytes flatePhotoPage(TestPDF& pdf, int imageNumber, const std::string& content, const std::string& extraResources = "",
                     const std::string& pageExtra = "") {
    return pdf.onePage(
        content, "<< /XObject << /Im0 " + std::to_string(imageNumber) + " 0 R >> " + extraResources + " >>", pageExtra);
}

// 64 x 2 RGB: the left half red, the right half blue; the second row green.
Bytes twoRowPicture() {
    Bytes samples;
    for (int x = 0; x < 64; ++x) {
        samples.insert(samples.end(),
                       {static_cast<uint8_t>(x < 32 ? 255 : 0), 0, static_cast<uint8_t>(x < 32 ? 0 : 255)});
    }
    for (int x = 0; x < 64; ++x) samples.insert(samples.end(), {0, 255, 0});
    return samples;
}

TEST(PhotoExtractionTest, BitmapIsTurnedUprightButKeepsItsStoredSize) {
    TestPDF pdf;
    const int image = pdf.addImage(64, 2, "/DeviceRGB", 8, twoRowPicture());
    std::optional<ExtractedPhoto> photo =
        PhotoExtractor::singlePhoto(flatePhotoPage(pdf, image, "q 64 0 0 2 0 0 cm /Im0 Do Q", "", "/Rotate 90"));
    ASSERT_TRUE(photo.has_value());
    EXPECT_EQ(photo->orientation, 6);
    EXPECT_EQ(photo->pixelWidth, 64);
    EXPECT_EQ(photo->pixelHeight, 2);
    const Bitmap* bitmap = photo->image.bitmapValue();
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(bitmap->width, 2);
    EXPECT_EQ(bitmap->height, 64);
    // Turned clockwise: the stored first row (red, then blue) runs down the right-hand column.
    EXPECT_EQ(bitmap->pixels[(0 * 2 + 1) * 3 + 0], 255);
    EXPECT_EQ(bitmap->pixels[(63 * 2 + 1) * 3 + 2], 255);
    EXPECT_EQ(bitmap->pixels[(0 * 2 + 0) * 3 + 1], 255);  // the green row on the left
}

struct RefusedCase {
    const char* what;
    std::string content;
    std::string extraResources;
};

TEST(PhotoExtractionTest, PagesWithAnythingElseGiveNothing) {
    const RefusedCase cases[] = {
        {"text", "/Im0 Do BT /F1 12 Tf (Hi) Tj ET", ""},
        {"two images", "/Im0 Do 1 0 0 1 10 10 cm /Im0 Do", ""},
        {"inline image", "/Im0 Do BI /W 1 /H 1 /BPC 8 /CS /G ID x EI", ""},
        {"shading", "/Im0 Do /Sh0 sh", ""},
        {"no image", "0 0 10 10 re f", ""},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.what);
        TestPDF pdf;
        const int image = pdf.addImage(64, 2, "/DeviceRGB", 8, twoRowPicture());
        EXPECT_FALSE(PhotoExtractor::singlePhoto(flatePhotoPage(pdf, image, c.content, c.extraResources)).has_value());
    }
    // The same image on each of two pages.
    TestPDF twoPages;
    const int image = twoPages.addImage(64, 2, "/DeviceRGB", 8, twoRowPicture());
    EXPECT_FALSE(
        PhotoExtractor::singlePhoto(
            twoPages.pages({"/Im0 Do", "/Im0 Do"}, "<< /XObject << /Im0 " + std::to_string(image) + " 0 R >> >>"))
            .has_value());
    // The real-tool pages without a photo.
    for (const char* file :
         {"text-ghostscript.pdf", "text-cairo.pdf", "drawing-cairo.pdf", "shading-ghostscript.pdf"}) {
        EXPECT_FALSE(PhotoExtractor::singlePhoto(analysis_testing::fixtureBytes(file)).has_value()) << file;
    }
    EXPECT_FALSE(PhotoExtractor::singlePhoto(bytesOf("not a pdf at all")).has_value());
    EXPECT_FALSE(PhotoExtractor::singlePhoto(Bytes{}).has_value());
}

TEST(PhotoExtractionTest, OneSideOfAtLeast64PixelsQualifies) {
    const struct {
        int width;
        int height;
        bool qualifies;
    } cases[] = {{64, 10, true}, {10, 64, true}, {63, 63, false}, {3000, 2000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        TestPDF pdf;
        const Bytes jpeg = analysis_testing::jpegHeaders(c.width, c.height);
        const int image = pdf.addStream("/Type /XObject /Subtype /Image /Width " + std::to_string(c.width) +
                                            " /Height " + std::to_string(c.height) +
                                            " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode",
                                        jpeg);
        std::optional<ExtractedPhoto> photo = PhotoExtractor::singlePhoto(flatePhotoPage(pdf, image, "/Im0 Do"));
        ASSERT_EQ(photo.has_value(), c.qualifies);
        if (photo) {
            ASSERT_NE(photo->image.jpegData(), nullptr);
            EXPECT_EQ(*photo->image.jpegData(), jpeg);
        }
    }
}

TEST(PhotoExtractionTest, FlateWrappedJPEGIsInflatedButNotDecoded) {
    TestPDF pdf;
    const Bytes jpeg = analysis_testing::jpegHeaders(100, 80);
    const int image = pdf.addStream(
        "/Subtype /Image /Width 100 /Height 80 /ColorSpace /DeviceRGB "
        "/BitsPerComponent 8 /Filter [/FlateDecode /DCTDecode]",
        Zlib::deflate(jpeg, 6));
    std::optional<ExtractedPhoto> photo = PhotoExtractor::singlePhoto(flatePhotoPage(pdf, image, "/Im0 Do"));
    ASSERT_TRUE(photo.has_value());
    ASSERT_NE(photo->image.jpegData(), nullptr);
    EXPECT_EQ(*photo->image.jpegData(), jpeg);

    // A DCT image whose bytes are no readable JPEG gives nothing; the decode route is not tried.
    TestPDF broken;
    const int bad = broken.addStream(
        "/Subtype /Image /Width 100 /Height 80 /ColorSpace /DeviceGray "
        "/BitsPerComponent 8 /Filter /DCTDecode",
        Bytes(8000, 0x11));
    EXPECT_FALSE(PhotoExtractor::singlePhoto(flatePhotoPage(broken, bad, "/Im0 Do")).has_value());
}

// A JPEG whose PDF image names an ICC profile comes back with that profile embedded, so that it shows the
// colours the PDF showed; one that carries a profile of its own keeps it, byte for byte.
TEST(PhotoExtractionTest, JPEGsKeepTheColourProfileThePDFGivesThem) {
    if (!analysis_testing::hasTool("exiftool")) GTEST_SKIP() << "exiftool (libimage-exiftool-perl) is not installed";
    const Bytes jpeg = analysis_testing::fixtureBytes("plain-gray.jpg");
    const Bytes profile = analysis_testing::fixtureBytes("gray.icc");
    ASSERT_FALSE(JPEGInfo::read(jpeg)->hasICCProfile);
    // The photo of a page showing `picture` in a colour space based on `iccData`.
    const auto photoOf = [](const Bytes& picture, const Bytes& iccData, bool compressedProfile) {
        TestPDF pdf;
        const int icc = compressedProfile ? pdf.addFlateStream("/N 1", iccData) : pdf.addStream("/N 1", iccData);
        const int image = pdf.addStream("/Subtype /Image /Width 80 /Height 64 /ColorSpace [/ICCBased " +
                                            std::to_string(icc) + " 0 R] /BitsPerComponent 8 /Filter /DCTDecode",
                                        picture);
        return PhotoExtractor::singlePhoto(
            pdf.onePage("q 80 0 0 64 0 0 cm /Im0 Do Q", "<< /XObject << /Im0 " + std::to_string(image) + " 0 R >> >>"));
    };
    for (const bool compressedProfile : {false, true}) {
        std::optional<ExtractedPhoto> photo = photoOf(jpeg, profile, compressedProfile);
        ASSERT_TRUE(photo.has_value());
        ASSERT_NE(photo->image.jpegData(), nullptr);
        const Bytes& saved = *photo->image.jpegData();
        EXPECT_TRUE(JPEGInfo::read(saved)->hasICCProfile);

        analysis_testing::ScratchFolder folder;
        const auto path = folder.write("photo.jpg", saved);
        const auto extracted = folder.write("profile.icc", Bytes{});
        ASSERT_EQ(analysis_testing::runCommand("exiftool -q -b -ICC_Profile " + analysis_testing::inQuotes(path) +
                                               " > " + analysis_testing::inQuotes(extracted))
                      .status,
                  0);
        EXPECT_EQ(analysis_testing::fileBytes(extracted), profile);
        EXPECT_EQ(analysis_testing::runCommand("exiftool -s3 -ProfileDescription " + analysis_testing::inQuotes(path))
                      .output,
                  "Gray\n");
        // The picture itself is the PDF's, untouched: only the profile's segment was added.
        const long at = jpeg[3] == 0xE0 ? 4 + readBE16(&jpeg[4]) : 2;  // after the JFIF segment
        Bytes without = saved;
        without.erase(without.begin() + at, without.begin() + at + 4 + 14 + static_cast<long>(profile.size()));
        EXPECT_EQ(without, jpeg);
    }

    // A JPEG that has a profile of its own keeps it and gets no second one.
    const Bytes tagged = JPEGInfo::addingICCProfile(profile, jpeg);
    std::optional<ExtractedPhoto> photo = photoOf(tagged, Bytes(200, 7), false);
    ASSERT_TRUE(photo.has_value());
    EXPECT_EQ(*photo->image.jpegData(), tagged);
}

// Decodes a 64 x 1 image through the whole route and returns its bitmap.
std::optional<Bitmap> decodeRow(const std::string& colorSpace, int bits, const Bytes& samples,
                                const std::string& extra = "", const std::string& extraObjects = "") {
    TestPDF pdf;
    if (!extraObjects.empty()) pdf.add(extraObjects);  // object 4, for colour spaces that refer to it
    const int image = pdf.addImage(64, 1, colorSpace, bits, samples, extra);
    std::optional<ExtractedPhoto> photo = PhotoExtractor::singlePhoto(flatePhotoPage(pdf, image, "/Im0 Do"));
    if (!photo || !photo->image.bitmapValue()) return std::nullopt;
    return *photo->image.bitmapValue();
}

TEST(PhotoExtractionTest, SampleDepthsAndColourSpaces) {
    // 1-bit gray: 0 or 255.
    Bytes oneBit(8, 0);
    oneBit[0] = 0xA0;  // pixels 0 and 2 set
    std::optional<Bitmap> gray1 = decodeRow("/DeviceGray", 1, oneBit);
    ASSERT_TRUE(gray1.has_value());
    EXPECT_EQ(gray1->channels, 1);
    EXPECT_EQ((std::vector<int>{gray1->pixels[0], gray1->pixels[1], gray1->pixels[2], gray1->pixels[3]}),
              (std::vector<int>{255, 0, 255, 0}));

    // 4-bit gray: multiples of 17.
    Bytes fourBit(32, 0);
    fourBit[0] = 0x1F;
    std::optional<Bitmap> gray4 = decodeRow("/G", 4, fourBit);
    ASSERT_TRUE(gray4.has_value());
    EXPECT_EQ(gray4->pixels[0], 17);
    EXPECT_EQ(gray4->pixels[1], 255);

    // 16-bit RGB: the high byte of each sample.
    Bytes sixteen(64 * 6, 0);
    sixteen[0] = 0x12, sixteen[1] = 0xFF, sixteen[2] = 0x34, sixteen[4] = 0x56;
    std::optional<Bitmap> rgb16 = decodeRow("/DeviceRGB", 16, sixteen);
    ASSERT_TRUE(rgb16.has_value());
    EXPECT_EQ((std::vector<int>{rgb16->pixels[0], rgb16->pixels[1], rgb16->pixels[2]}),
              (std::vector<int>{0x12, 0x34, 0x56}));

    // CMYK to RGB, never below 0.
    Bytes cmyk(64 * 4, 0);
    cmyk[0] = 100, cmyk[1] = 0, cmyk[2] = 200, cmyk[3] = 60;
    std::optional<Bitmap> fromCMYK = decodeRow("/DeviceCMYK", 8, cmyk);
    ASSERT_TRUE(fromCMYK.has_value());
    EXPECT_EQ(fromCMYK->channels, 3);
    EXPECT_EQ((std::vector<int>{fromCMYK->pixels[0], fromCMYK->pixels[1], fromCMYK->pixels[2]}),
              (std::vector<int>{95, 195, 0}));

    // ICCBased by its component count.
    std::optional<Bitmap> icc =
        decodeRow("[/ICCBased 4 0 R]", 8, Bytes(64 * 3, 7), "", "<< /N 3 /Length 0 >>\nstream\n\nendstream");
    ASSERT_TRUE(icc.has_value());
    EXPECT_EQ(icc->channels, 3);
}

TEST(PhotoExtractionTest, IndexedColours) {
    Bytes indexes(64, 0);
    indexes[1] = 1;
    indexes[2] = 5;  // beyond hival: clamped to the last entry
    std::optional<Bitmap> bitmap = decodeRow("[/Indexed /DeviceRGB 1 <0A0B0C 141516>]", 8, indexes);
    ASSERT_TRUE(bitmap.has_value());
    EXPECT_EQ(bitmap->channels, 3);
    EXPECT_EQ(Bytes(bitmap->pixels.begin(), bitmap->pixels.begin() + 9),
              (Bytes{0x0A, 0x0B, 0x0C, 0x14, 0x15, 0x16, 0x14, 0x15, 0x16}));

    // A table shorter than hival says reads 0 beyond its end.
    std::optional<Bitmap> shortTable = decodeRow("[/I /G 3 <FF>]", 8, Bytes(64, 2));
    ASSERT_TRUE(shortTable.has_value());
    EXPECT_EQ(shortTable->pixels[0], 0);

    // Refused: a base that refers back to the same Indexed array, a negative hival, a CMYK base.
    EXPECT_FALSE(decodeRow("4 0 R", 8, indexes, "", "[/Indexed 4 0 R 1 <0000>]").has_value());
    EXPECT_FALSE(decodeRow("[/Indexed /DeviceRGB -1 <0A0B0C>]", 8, indexes).has_value());
    EXPECT_FALSE(decodeRow("[/Indexed /DeviceCMYK 1 <0A0B0C0D>]", 8, indexes).has_value());
}

TEST(PhotoExtractionTest, SoftMaskBecomesAlphaWhenItFits) {
    for (int maskWidth : {64, 32}) {
        SCOPED_TRACE(maskWidth);
        TestPDF pdf;
        const int mask = pdf.addImage(maskWidth, 2, "/DeviceGray", 8, Bytes(static_cast<size_t>(maskWidth * 2), 0x40));
        const int image =
            pdf.addImage(64, 2, "/DeviceRGB", 8, twoRowPicture(), "/SMask " + std::to_string(mask) + " 0 R");
        std::optional<ExtractedPhoto> photo = PhotoExtractor::singlePhoto(flatePhotoPage(pdf, image, "/Im0 Do"));
        ASSERT_TRUE(photo.has_value());
        const Bitmap* bitmap = photo->image.bitmapValue();
        ASSERT_NE(bitmap, nullptr);
        if (maskWidth == 64) {
            ASSERT_EQ(bitmap->channels, 4);
            EXPECT_EQ((Bytes(bitmap->pixels.begin(), bitmap->pixels.begin() + 4)), (Bytes{255, 0, 0, 0x40}));
        } else {
            EXPECT_EQ(bitmap->channels, 3);
        }
    }
}

TEST(PhotoExtractionTest, ImagesThatCannotBeDecodedGiveNothing) {
    const struct {
        const char* what;
        std::string colorSpace;
        int bits;
        std::string extra;
        size_t sampleBytes;
    } cases[] = {
        {"stencil mask", "/DeviceGray", 1, "/ImageMask true", 8},
        {"separation", "[/Separation /Spot /DeviceCMYK 0 0 R]", 8, "", 64},
        {"lab", "[/Lab << /WhitePoint [1 1 1] >>]", 8, "", 192},
        {"unknown name", "/Pattern", 8, "", 64},
        {"no colour space", "", 8, "", 64},
        {"bit depth 3", "/DeviceGray", 3, "", 64},
        {"too little data", "/DeviceRGB", 8, "", 100},
        {"ICC with two components", "[/ICCBased << /N 2 >>]", 8, "", 128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string space = c.colorSpace.empty() ? "" : c.colorSpace;
        TestPDF pdf;
        const int image =
            pdf.addFlateStream("/Subtype /Image /Width 64 /Height 1 /BitsPerComponent " + std::to_string(c.bits) +
                                   (space.empty() ? "" : " /ColorSpace " + space) + " " + c.extra,
                               Bytes(c.sampleBytes, 0x55));
        EXPECT_FALSE(PhotoExtractor::singlePhoto(flatePhotoPage(pdf, image, "/Im0 Do")).has_value());
    }
    // Other encodings than Flate and DCT, and sizes beyond the limits.
    TestPDF jpx;
    const int image = jpx.addStream(
        "/Subtype /Image /Width 64 /Height 64 /ColorSpace /DeviceRGB "
        "/BitsPerComponent 8 /Filter /JPXDecode",
        Bytes(100, 0));
    EXPECT_FALSE(PhotoExtractor::singlePhoto(flatePhotoPage(jpx, image, "/Im0 Do")).has_value());
    TestPDF huge;
    const int big = huge.addFlateStream(
        "/Subtype /Image /Width 100001 /Height 1 /ColorSpace /DeviceGray "
        "/BitsPerComponent 8",
        Bytes(100001, 0));
    EXPECT_FALSE(PhotoExtractor::singlePhoto(flatePhotoPage(huge, big, "/Im0 Do")).has_value());
    TestPDF tooMany;
    const int many = tooMany.addStream(
        "/Subtype /Image /Width 20000 /Height 20000 /ColorSpace /DeviceGray "
        "/BitsPerComponent 8",
        Bytes(10, 0));
    EXPECT_FALSE(PhotoExtractor::singlePhoto(flatePhotoPage(tooMany, many, "/Im0 Do")).has_value());
}

}  // namespace
}  // namespace tarnix
