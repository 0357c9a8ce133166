#include "conversion/jpeg_thumbnail.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "testkit/file_contents.h"
#include "testkit/run_tool.h"
#include "testkit/temp_dir.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARNIX_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TARNIX_TEST_ASAN 1
#endif

#ifdef TARNIX_TEST_ASAN
// The sanitizer's own allocation interface; GCC does not install its header.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace tarnix {
namespace {

// The largest amount of heap a piece of work held at once in blocks of 64 KiB or more (a decoder's buffers;
// the small rest cannot add up to what is bounded here), counted by the sanitizer's allocation hooks, which
// cannot allocate themselves: the live blocks sit in a fixed table. Without the sanitizer, the growth of the
// process's peak resident size.
#ifdef TARNIX_TEST_ASAN
struct LiveBlock {
    std::atomic<uintptr_t> pointer{0};
    uint64_t size = 0;
};
#endif

class PeakMemory {
public:
#ifdef TARNIX_TEST_ASAN
    PeakMemory() {
        for (auto& slot : blocks_) slot.pointer = 0;
        used_ = 0;
        live_ = 0;
        peak_ = 0;
        // Hooks cannot be taken out again, and only a few may be added: ours is added once and counts only
        // while a PeakMemory lives.
        static const bool installed =
            __sanitizer_install_malloc_and_free_hooks(&PeakMemory::allocated, &PeakMemory::freed) != 0;
        EXPECT_TRUE(installed);
        active_ = true;
    }
    ~PeakMemory() { active_ = false; }
    uint64_t peakBytes() const { return peak_; }

private:
    static constexpr size_t kLarge = 64 * 1024;
    static void allocated(const volatile void* pointer, size_t size) {
        if (!active_ || size < kLarge) return;
        const uint64_t now = live_ += size;
        uint64_t seen = peak_;
        while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
        }
        for (size_t i = 0; i < blocks_.size(); ++i) {
            uintptr_t empty = 0;
            if (blocks_[i].pointer.compare_exchange_strong(empty, reinterpret_cast<uintptr_t>(pointer))) {
                blocks_[i].size = size;
                size_t high = used_;
                while (i + 1 > high && !used_.compare_exchange_weak(high, i + 1)) {
                }
                return;
            }
        }
    }
    static void freed(const volatile void* pointer) {
        const auto address = reinterpret_cast<uintptr_t>(pointer);
        if (!active_ || address == 0) return;
        for (size_t i = 0; i < used_; ++i) {
            uintptr_t expected = address;
            if (blocks_[i].pointer.load() == address) {
                const uint64_t size = blocks_[i].size;
                if (blocks_[i].pointer.compare_exchange_strong(expected, 0)) live_ -= size;
                return;
            }
        }
    }
    static inline std::array<LiveBlock, 4096> blocks_;
    static inline std::atomic<size_t> used_{0};
    static inline std::atomic<bool> active_{false};
    static inline std::atomic<uint64_t> live_{0};
    static inline std::atomic<uint64_t> peak_{0};
#else
    PeakMemory() : start_(maxResident()) {}
    uint64_t peakBytes() const { return maxResident() - start_; }

private:
    static uint64_t maxResident() {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
    }
    uint64_t start_;
#endif
};

// A small progressive JPEG whose frame header then declares `width` x `height`: a few hundred bytes that ask
// the decoder for the coefficients of the declared picture.
Bytes progressiveDeclaring(const test::TempDir& dir, uint16_t width, uint16_t height) {
    const auto path = dir / "small.jpg";
    const auto made = test::runTool("convert -size 16x16 xc:orange -interlace JPEG -quality 80 " + test::quotedPath(path),
                                    test::ErrorOutput::merged);
    EXPECT_EQ(made.status, 0) << made.output;
    Bytes jpeg = test::readBytes(path);
    for (size_t i = 0; i + 8 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC2) {  // progressive frame header: length, precision, height, width
            jpeg[i + 5] = static_cast<uint8_t>(height >> 8);
            jpeg[i + 6] = static_cast<uint8_t>(height);
            jpeg[i + 7] = static_cast<uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<uint8_t>(width);
            return jpeg;
        }
    }
    ADD_FAILURE() << "ImageMagick wrote no progressive frame";
    return jpeg;
}

constexpr uint64_t kExtraAllowed = 64ull * 1024 * 1024;

TEST(JPEGThumbnailTest, ProgressiveJPEGDeclaringAHugePictureIsRefusedWithinBoundedMemory) {
    test::TempDir dir("tarnix-thumbnail");
    struct Case {
        uint16_t width, height;
    };
    // Square at the side limit, and one long thin side whose area alone is too much.
    for (const Case& c : std::vector<Case>{{65500, 65500}, {65500, 20000}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const Bytes jpeg = progressiveDeclaring(dir, c.width, c.height);
        ASSERT_LT(jpeg.size(), 1000u);
        PeakMemory memory;
        try {
            const Bitmap thumbnail = JPEGThumbnail::make(jpeg, 256);
            EXPECT_LE(thumbnail.width, 256);
            EXPECT_LE(thumbnail.height, 256);
        } catch (const JPEGThumbnailError& e) {
            EXPECT_NE(std::string(e.what()).find("needs"), std::string::npos) << e.what();
        }
        const uint64_t peak = memory.peakBytes();
        EXPECT_LT(peak, kExtraAllowed);
    }
}

TEST(JPEGThumbnailTest, ProgressivePhotoOfOrdinarySizeStillGivesAThumbnail) {
    test::TempDir dir("tarnix-thumbnail");
    const auto path = dir / "photo.jpg";
    const auto made = test::runTool("convert -size 3000x2000 gradient:red-blue -interlace JPEG " + test::quotedPath(path),
                                    test::ErrorOutput::merged);
    ASSERT_EQ(made.status, 0) << made.output;
    const Bytes jpeg = test::readBytes(path);
    PeakMemory memory;
    const Bitmap thumbnail = JPEGThumbnail::make(jpeg, 300);
    const uint64_t peak = memory.peakBytes();
    EXPECT_EQ(thumbnail.width, 300);
    EXPECT_EQ(thumbnail.height, 200);
    // Its coefficients, 3000 x 2000 x 3 samples of two bytes, are what it needs.
    EXPECT_LT(peak, kExtraAllowed);
}

// A JPEG of `width` x `height` written by ImageMagick, progressive or not.
Bytes madeJPEG(const test::TempDir& dir, int width, int height, bool progressive) {
    const auto path = dir / "made.jpg";
    const auto made = test::runTool("convert -size " + std::to_string(width) + "x" + std::to_string(height) +
                                        " gradient:red-blue " + (progressive ? "-interlace JPEG " : "") +
                                        test::quotedPath(path),
                                    test::ErrorOutput::merged);
    EXPECT_EQ(made.status, 0) << made.output;
    return test::readBytes(path);
}

// The JPEG with its last scan repeated `times` times more before its end: each repeat is another pass for the
// decoder, and libjpeg only warns about it.
Bytes repeatingLastScan(const Bytes& jpeg, int times) {
    size_t lastScan = 0;
    for (size_t i = 0; i + 1 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) lastScan = i;
    }
    EXPECT_GT(lastScan, 0u);
    EXPECT_GE(jpeg.size(), 2u);
    const size_t end = jpeg.size() - 2;  // the end-of-image marker
    Bytes repeated(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(end));
    for (int i = 0; i < times; ++i) repeated.insert(repeated.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(lastScan), jpeg.begin() + static_cast<std::ptrdiff_t>(end));
    repeated.insert(repeated.end(), {0xFF, 0xD9});
    return repeated;
}

// The JPEG with the sides in its frame header (of either kind) replaced.
Bytes declaring(Bytes jpeg, uint16_t width, uint16_t height) {
    for (size_t i = 0; i + 8 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
            jpeg[i + 5] = static_cast<uint8_t>(height >> 8);
            jpeg[i + 6] = static_cast<uint8_t>(height);
            jpeg[i + 7] = static_cast<uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<uint8_t>(width);
            break;
        }
    }
    return jpeg;
}

// What would take long is refused before it is decoded, and the refusal says what the JPEG needs: thousands of
// scans (each a pass over the coefficients), and a picture declaring billions of pixels in a few hundred bytes
// (every block is read whatever the output scale). An ordinary number of scans and a large photo still pass.
TEST(JPEGThumbnailTest, JPEGsThatWouldTakeLongAreRefusedWithTheirReason) {
    test::TempDir dir("tarnix-thumbnail");
    const Bytes progressive = madeJPEG(dir, 64, 48, true);
    const Bytes baseline = madeJPEG(dir, 64, 48, false);
    struct Case {
        const char* name;
        Bytes jpeg;
        std::string reason;  // empty: a thumbnail comes out
    };
    const std::vector<Case> cases{
        {"2,000 repeated scans", repeatingLastScan(progressive, 2000), "the JPEG needs more than 100 scans"},
        {"90 repeated scans", repeatingLastScan(progressive, 90), ""},
        {"baseline 65500x65500", declaring(baseline, 65500, 65500), "the JPEG needs more than 250 megapixels"},
        {"baseline 65500x5000", declaring(baseline, 65500, 5000), "the JPEG needs more than 250 megapixels"},
        {"progressive 65500x65500", declaring(progressive, 65500, 65500), "the JPEG needs more than 250 megapixels"},
        {"baseline 16000x15000", declaring(baseline, 16000, 15000), ""},
    };
    for (const Case& c : cases) {
        try {
            const Bitmap thumbnail = JPEGThumbnail::make(c.jpeg, 256);
            EXPECT_TRUE(c.reason.empty()) << c.name << ": a thumbnail of " << thumbnail.width;
        } catch (const JPEGThumbnailError& error) {
            EXPECT_EQ(error.what(), c.reason) << c.name;
        }
    }
}

}  // namespace
}  // namespace tarnix
