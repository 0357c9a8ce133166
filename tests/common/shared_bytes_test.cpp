#include "common/shared_bytes.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

namespace tarnix {
namespace {

TEST(SharedBytes, TakesABufferOverAndSharesItWithoutCopying) {
    Bytes buffer = bytesOf("header|document");
    const uint8_t* where = buffer.data();
    SharedBytes whole(std::move(buffer));
    EXPECT_EQ(whole.data(), where) << "the buffer moved in is the one held";
    EXPECT_EQ(whole, bytesOf("header|document"));

    SharedBytes share = whole;
    EXPECT_EQ(share.data(), where);
    SharedBytes document = whole.from(7);
    EXPECT_EQ(document.data(), where + 7);
    EXPECT_EQ(stringOf(document), "document");
    EXPECT_EQ(document.size(), 8u);
    EXPECT_EQ(document[0], 'd');
    EXPECT_EQ(document.span().back(), 't');

    // A part past the end is empty and holds nothing.
    EXPECT_TRUE(whole.from(whole.size()).empty());
    EXPECT_TRUE(whole.from(1000).empty());
    EXPECT_TRUE(SharedBytes().from(0).empty());

    // A copy made on purpose is another buffer with the same bytes.
    Bytes copied = document.copy();
    EXPECT_NE(copied.data(), document.data());
    EXPECT_EQ(document, copied);
    EXPECT_EQ(SharedBytes(bytesOf("a")), SharedBytes(bytesOf("a")));
    EXPECT_FALSE(SharedBytes(bytesOf("a")) == SharedBytes(bytesOf("b")));
}

TEST(SharedBytes, TheBytesLiveWhileAnyShareOrPartDoes) {
    SharedBytes whole(bytesOf("0123456789"));
    SharedBytes tail = whole.from(5);
    whole.reset();
    EXPECT_TRUE(whole.empty());
    // The part keeps the buffer alive on its own (AddressSanitizer reports a read of freed bytes otherwise).
    EXPECT_EQ(stringOf(tail), "56789");
    tail.reset();
    EXPECT_EQ(tail.size(), 0u);
}

}  // namespace
}  // namespace tarnix
