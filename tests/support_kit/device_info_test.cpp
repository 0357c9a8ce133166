// Device information on this machine, and the readers of os-release and firmware values behind it.
#include "support_kit/device_info.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <regex>

#include "testkit/file_contents.h"
#include "testkit/temp_dir.h"

namespace tarnix {
namespace {

// The expected values are derived from the machine's own system files, so the test holds on
// different distributions and hardware. Where a source file lacks a value, the check either
// expects the fallback or is skipped.
TEST(DeviceInfoTest, DescribesThisMachine) {
    const std::string osRelease = test::readText("/etc/os-release");
    const auto name = DeviceInfo::osReleaseValue(osRelease, "NAME");
    EXPECT_EQ(DeviceInfo::osName(), name.value_or("Linux"));
    EXPECT_TRUE(std::regex_match(DeviceInfo::osVersion(), std::regex(R"(\d+\.\d+\.\d+)"))) << DeviceInfo::osVersion();
    // Some distributions have no VERSION_ID; then there is nothing to compare with.
    if (const auto version = DeviceInfo::osReleaseValue(osRelease, "VERSION_ID")) {
        EXPECT_EQ(DeviceInfo::systemVersion(), SystemVersion::parse(*version));
    }
#if defined(__x86_64__)
    EXPECT_EQ(DeviceInfo::architecture(), "x86_64");
#endif
    const std::string model = DeviceInfo::modelIdentifier();
    const std::string product = test::readText("/sys/class/dmi/id/product_name");
    if (!product.empty()) {
        // The raw file text goes through the same clean-up as the model itself, since the file may
        // end in a line feed. "unknown" is expected only when both the product name and the device
        // tree model are empty.
        EXPECT_EQ(model, DeviceInfo::systemValueText(product));
    } else if (test::readText("/sys/firmware/devicetree/base/model").empty()) {
        EXPECT_EQ(model, "unknown");
    }

    // The environment's model wins, even when empty.
    ASSERT_EQ(::setenv("SIMULATOR_MODEL_IDENTIFIER", "", 1), 0);
    // The model was already read once above, so this also shows that the variable is looked up
    // again on each call. A variable that is set but empty still counts as given.
    EXPECT_EQ(DeviceInfo::modelIdentifier(), "");
    ::unsetenv("SIMULATOR_MODEL_IDENTIFIER");
}

TEST(DeviceInfoTest, ReadsOSReleaseValuesAsTheShellWould) {
    // Each line holds one difficulty: escapes inside double quotes, surrounding spaces with single
    // quotes, a carriage return at the end, an empty value and a byte that is not UTF-8.
    const std::string text = "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
                             "NAME=\"Debian \\\"GNU\\\"/Linux \\$x\"\n"
                             "  VERSION_ID='12.4'  \n"
                             "ID=debian\r\n"
                             "EMPTY=\n"
                             "BROKEN=\"\xFF\"\n";
    // Keys must match whole: "PRETTY" and "VERSION" are only the beginnings of keys in the text
    // and give nothing, and "NAME" must not stop at PRETTY_NAME. An empty value is a value, unlike
    // a missing key.
    const struct {
        const char* key;
        std::optional<std::string> value;
    } cases[] = {
        {"NAME", "Debian \"GNU\"/Linux $x"},
        {"VERSION_ID", "12.4"},
        {"ID", "debian"},
        {"EMPTY", ""},
        {"BROKEN", "\xEF\xBF\xBD"},
        {"VERSION", std::nullopt},
        {"PRETTY", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DeviceInfo::osReleaseValue(text, c.key), c.value) << c.key;
    }
    EXPECT_EQ(SystemVersion::parse("12").text(), "12.0.0");
    // Each part is read as a number, so "04" becomes 4, and the absent third part becomes 0.
    EXPECT_EQ(SystemVersion::parse("22.04").text(), "22.4.0");
    EXPECT_EQ(SystemVersion::parse("bookworm").text(), "0.0.0");
}

TEST(DeviceInfoTest, TheModelComesFromTheFirstFirmwareValueThatHoldsOne) {
    test::TempDir dir("tarnix-device");
    const std::string empty = (dir / "empty").string();
    const std::string withZero = (dir / "with-zero").string();
    const std::string zeroFirst = (dir / "zero-first").string();
    const std::string line = (dir / "line").string();
    const std::string missing = (dir / "missing").string();
    std::ofstream(empty) << "";
    // The length is given because a plain C string would end at the zero byte: 11 characters, the
    // zero, then 11 more make 23. Only the text before the zero is expected back.
    std::ofstream(withZero, std::ios::binary) << std::string("Board Model\0serial 1234", 23);
    std::ofstream(zeroFirst, std::ios::binary) << std::string("\0Model", 6);
    std::ofstream(line) << "ThinkPad X1\n";

    EXPECT_EQ(DeviceInfo::modelFrom(nullptr, {missing.c_str(), empty.c_str(), withZero.c_str()}), "Board Model");
    EXPECT_EQ(DeviceInfo::modelFrom(nullptr, {line.c_str(), withZero.c_str()}), "ThinkPad X1");
    // The zero-first file is not empty, so it counts as holding a value, although the text before
    // its zero byte is "". The search ends there and never reaches the second file.
    EXPECT_EQ(DeviceInfo::modelFrom(nullptr, {zeroFirst.c_str(), line.c_str()}), "");
    EXPECT_EQ(DeviceInfo::modelFrom(nullptr, {missing.c_str(), empty.c_str()}), "unknown");
    EXPECT_EQ(DeviceInfo::modelFrom("Simulated", {line.c_str()}), "Simulated");
}

}  // namespace
}  // namespace tarnix
