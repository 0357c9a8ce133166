/*
 * Checks that encoding and decoding undo each other and that malformed text decodes to a false
 * result.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

namespace tarnix {
namespace {

TEST(Base64, RoundTripsAndRefusesAnythingButThePaddedAlphabet) {
    // Sizes 0 to 39 cover each remainder modulo 3, so endings with no, one and two padding signs
    // all occur.
    for (size_t size = 0; size < 40; ++size) {
        Bytes data(size);
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
        EXPECT_EQ(base64::decode(base64::encode(data)), data) << size;
    }
    EXPECT_EQ(base64::encode(bytesOf("ann:pw")), "YW5uOnB3");
    EXPECT_EQ(base64::encode(bytesOf("a")), "YQ==");
    for (const char* bad : {"YQ=", "Y===", "YQ==YQ==", "YW5u OnB3", "YW5u\nOnB3", "YW5*", "=QQQ"}) {
        EXPECT_FALSE(base64::decode(bad)) << bad;
    }
    EXPECT_EQ(base64::decode(""), Bytes{});
}

}  // namespace
}  // namespace tarnix
