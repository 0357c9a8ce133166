/*
 * Exercises AirPrintProfile::make from three sides: the tree a real plist parser reads from its
 * result, the raw text, and the bytes of repeated calls. Tests of the tree pass the bytes to
 * parsedByPlistlib, which saves them in a temporary folder, has Python turn them into JSON and
 * hands back the parsed value; without Python those tests are skipped. Tests of the text search
 * for exact strings, so they also pin tabs and line breaks. The expected UUID comes from the
 * sha256sum tool, independently of the project's own digest code.
 */
#include "printer/airprint_profile.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>

#include "printer/periphery_support.h"

namespace tarnix {
namespace {

using testing::PeripheryFolder;
using testing::writeText;
using nlohmann::json;

// The profile read back by Python's plistlib and handed over as JSON; absent when python3 is missing or the
// document does not parse.
bool havePython() {
    // A static local, so the shell is started once per process and later calls reuse the answer.
    static const bool found = std::system("python3 -c 'import plistlib' >/dev/null 2>&1") == 0;
    return found;
}

// A document plistlib refuses is not reported as absent: the failure is recorded here and a null
// json comes back, so has_value() alone does not tell a caller that parsing worked.
std::optional<json> parsedByPlistlib(const Bytes& profile) {
    if (!havePython()) return std::nullopt;
    PeripheryFolder folder;
    writeText(folder / "profile.mobileconfig", stringOf(profile));
    // The Python source sits in single quotes for the shell and therefore uses double quotes only.
    // Standard error joins the output so that a traceback ends up in the failure message.
    const std::string command = "python3 -c 'import json, plistlib, sys; "
                                "print(json.dumps(plistlib.load(open(sys.argv[1], \"rb\"))))' '" +
                                (folder / "profile.mobileconfig").string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    // pclose returns a wait status, not an exit code: WEXITSTATUS means something only once
    // WIFEXITED holds.
    int status = ::pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "plistlib refused the profile: " << output;
        return json();
    }
    return json::parse(output);
}

// The two entries differ in path, port and TLS flag, so a field taken from the wrong entry shows
// up in the comparison.
const std::vector<AirPrintProfile::Entry> kEntries{{"ipp/print", 8632, true}, {"photos", 8631, false}};

TEST(AirPrintProfileTest, TreeAsPlistlibReadsIt) {
    if (!havePython()) GTEST_SKIP() << "python3 with plistlib is not installed";
    auto tree = parsedByPlistlib(AirPrintProfile::make("Mac.Local", kEntries, "Anna's Mac"));
    ASSERT_TRUE(tree.has_value());
    const json& root = *tree;
    // Pins the exact number of keys, so an added key fails here. It also ends the test on the null
    // json of a refused document, whose size is 0.
    ASSERT_EQ(root.size(), 9u);
    EXPECT_EQ(root["PayloadType"], "Configuration");
    EXPECT_EQ(root["PayloadVersion"], 1);
    EXPECT_EQ(root["PayloadIdentifier"], "org.tarnix.airprint.mac.local");
    EXPECT_EQ(root["PayloadDisplayName"], "Tarnix on Anna's Mac");
    EXPECT_EQ(root["PayloadDescription"],
              "Adds the printers Tarnix offers on Anna's Mac at Mac.Local, so you can print to them away from its "
              "network.");
    EXPECT_EQ(root["PayloadOrganization"], "Tarnix");
    EXPECT_EQ(root["PayloadRemovalDisallowed"], false);
    ASSERT_EQ(root["PayloadContent"].size(), 1u);

    const json& payload = root["PayloadContent"][0];
    ASSERT_EQ(payload.size(), 6u);
    EXPECT_EQ(payload["PayloadType"], "com.apple.airprint");
    EXPECT_EQ(payload["PayloadVersion"], 1);
    EXPECT_EQ(payload["PayloadIdentifier"], "org.tarnix.airprint.mac.local.printer");
    EXPECT_EQ(payload["PayloadDisplayName"], "AirPrint");
    EXPECT_NE(payload["PayloadUUID"], root["PayloadUUID"]);
    // The order of keys inside an object does not matter to this comparison, but the order of the
    // array does: the entries must come out as they were passed in.
    EXPECT_EQ(payload["AirPrint"],
              json::parse(R"([
                  {"ForceTLS": true, "IPAddress": "Mac.Local", "Port": 8632, "ResourcePath": "ipp/print"},
                  {"ForceTLS": false, "IPAddress": "Mac.Local", "Port": 8631, "ResourcePath": "photos"}])"));

    // The third group must start with version 5 and the fourth with 8, 9, A or B, the variant
    // bits; lower-case hex digits do not match.
    const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-5[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    EXPECT_TRUE(std::regex_match(root["PayloadUUID"].get<std::string>(), uuid)) << root["PayloadUUID"];
    EXPECT_TRUE(std::regex_match(payload["PayloadUUID"].get<std::string>(), uuid)) << payload["PayloadUUID"];

    // The letter case of the host changes the addresses only.
    auto lower = parsedByPlistlib(AirPrintProfile::make("mac.local", kEntries, "Anna's Mac"));
    ASSERT_TRUE(lower.has_value());
    EXPECT_EQ((*lower)["PayloadUUID"], root["PayloadUUID"]);
    EXPECT_EQ((*lower)["PayloadIdentifier"], root["PayloadIdentifier"]);
    EXPECT_EQ((*lower)["PayloadContent"][0]["PayloadUUID"], payload["PayloadUUID"]);
    EXPECT_EQ((*lower)["PayloadContent"][0]["AirPrint"][0]["IPAddress"], "mac.local");
    // Another host, other identities.
    auto other = parsedByPlistlib(AirPrintProfile::make("studio.local", kEntries, "Anna's Mac"));
    ASSERT_TRUE(other.has_value());
    EXPECT_NE((*other)["PayloadUUID"], root["PayloadUUID"]);
}

TEST(AirPrintProfileTest, StableUuidIsTheMarkedDigestOfTheIdentifier) {
    // SHA-256("org.tarnix.airprint.mac.local") starts with the bytes below (checked with sha256sum); byte 6 gets
    // version 5 and byte 8 the variant bits.
    const std::string profile = stringOf(AirPrintProfile::make("mac.local", {}, "Mac"));
    // printf %s writes no line break; with one, the tool would digest a different text.
    std::FILE* pipe = ::popen("printf %s org.tarnix.airprint.mac.local | sha256sum", "r");
    ASSERT_NE(pipe, nullptr);
    char digest[65] = {};
    // Only the 64 hex digits are read; the file name column that sha256sum prints after them is
    // left in the pipe.
    ASSERT_EQ(std::fread(digest, 1, 64, pipe), 64u);
    ::pclose(pipe);
    // 32 hex digits are the first 16 bytes of the digest, the size of a UUID.
    std::string hex(digest, 32);
    // Upper case is needed twice: the profile writes its UUIDs that way, and nibble() below
    // understands only 0-9 and A-F.
    for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
    const char* digits = "0123456789ABCDEF";
    hex[12] = '5';
    // Keeps the low two bits of the digit and sets the top one: E is 14, 14 & 3 is 2, 2 | 8 is 10,
    // giving A.
    hex[16] = digits[(nibble(hex[16]) & 0x3) | 0x8];
    const std::string expected = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                                 hex.substr(16, 4) + "-" + hex.substr(20, 12);
    // Exactly one tab before the string element ties the match to the root's UUID, as the nested
    // payload is indented deeper.
    EXPECT_NE(profile.find("<key>PayloadUUID</key>\n\t<string>" + expected + "</string>"), std::string::npos)
        << expected << "\n"
        << profile;
}

// A time stamp or a random UUID in the profile would break the first comparison; the second shows
// that the entries do reach the bytes.
TEST(AirPrintProfileTest, SameArgumentsGiveTheSameBytes) {
    EXPECT_EQ(AirPrintProfile::make("mac.local", kEntries, "Mac"), AirPrintProfile::make("mac.local", kEntries, "Mac"));
    EXPECT_NE(AirPrintProfile::make("mac.local", kEntries, "Mac"), AirPrintProfile::make("mac.local", {}, "Mac"));
}

TEST(AirPrintProfileTest, DictionaryKeysAreInAscendingOrder) {
    const std::string profile = stringOf(AirPrintProfile::make("mac.local", kEntries, "Mac"));
    // rfind with position 0 can match only at the very start, so this is a prefix check.
    EXPECT_EQ(profile.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist", 0), 0u);
    EXPECT_NE(profile.find("<plist version=\"1.0\">"), std::string::npos);
    // The root's keys, at one tab of indentation.
    std::vector<std::string> keys;
    // A nested key has another tab where this pattern wants the tag, so it is not collected.
    std::regex rootKey("\n\t<key>([^<]*)</key>");
    for (auto it = std::sregex_iterator(profile.begin(), profile.end(), rootKey); it != std::sregex_iterator(); ++it) {
        keys.push_back((*it)[1]);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"PayloadContent", "PayloadDescription", "PayloadDisplayName",
                                              "PayloadIdentifier", "PayloadOrganization", "PayloadRemovalDisallowed",
                                              "PayloadType", "PayloadUUID", "PayloadVersion"}));
}

TEST(AirPrintProfileTest, EmptyEntryListAndHostileTexts) {
    if (!havePython()) GTEST_SKIP() << "python3 with plistlib is not installed";
    auto empty = parsedByPlistlib(AirPrintProfile::make("mac.local", {}, "Mac"));
    ASSERT_TRUE(empty.has_value());
    // No entries still give the AirPrint key, with an empty array.
    EXPECT_EQ((*empty)["PayloadContent"][0]["AirPrint"], json::array());
    EXPECT_EQ((*empty)["PayloadContent"][0].size(), 6u);

    // Holds what escaping must handle: markup characters, both kinds of quotes and the ]]> that
    // would end a CDATA section. The carriage return is the subtle one: an XML parser turns a
    // literal CR LF into LF, so it survives only when written as a character reference.
    const std::string name = "Tom & Jerry's <Mac> ]]> \"quoted\"\r\nline";
    const std::string host = "a&b<c>.local";
    auto tree = parsedByPlistlib(AirPrintProfile::make(host, {{"ipp/<print>&", 631, false}}, name));
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ((*tree)["PayloadDisplayName"], "Tarnix on " + name);
    EXPECT_EQ((*tree)["PayloadContent"][0]["AirPrint"][0]["IPAddress"], host);
    EXPECT_EQ((*tree)["PayloadContent"][0]["AirPrint"][0]["ResourcePath"], "ipp/<print>&");
    EXPECT_EQ((*tree)["PayloadIdentifier"], "org.tarnix.airprint.a&b<c>.local");

    // Characters XML cannot carry are left out, bad bytes replaced: the document still parses.
    auto odd = parsedByPlistlib(
        AirPrintProfile::make(std::string("mac\0.local\x01", 11), kEntries, "Mac \x1B[1m\xFF\xEF\xBF\xBE"));
    ASSERT_TRUE(odd.has_value());
    // The escape character goes but its printable rest "[1m" stays; the lone FF byte becomes
    // U+FFFD; EF BF BE is well-formed UTF-8 for U+FFFE, which XML forbids, so it is dropped.
    EXPECT_EQ((*odd)["PayloadDisplayName"], "Tarnix on Mac [1m\xEF\xBF\xBD");
    EXPECT_EQ((*odd)["PayloadContent"][0]["AirPrint"][0]["IPAddress"], "mac.local");
}

}  // namespace
}  // namespace tarnix
