// CUPS's own IPP conformance files run by ipptool against the test printer over loopback HTTP: ipp-1.1.test,
// ipp-2.0.test and ipp-everywhere.test. Every test either passes, is skipped by the file itself (for features
// the printer does not advertise), or is listed below with the reason it fails on purpose.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "integration/ipptool_support.h"
#include "integration/test_server.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using testing_support::ServedPrinter;
using namespace testing_support::ipptool;

// The printer describes itself with a fixed set of attributes, and IPP Everywhere asks for more than that set
// holds: no overrides, no supplies, no configuration or state change dates, no geo location or organization.
// Its operations are the ten it implements; Cancel-My-Jobs is answered operation-not-supported. Its PWG raster
// resolution and types are listed, so the file prints the raster samples at 300 dpi in black_1, sgray_8 and
// srgb_8 (make-documents.sh makes them) and skips the other resolutions and colour spaces.
const KnownFailure kEverywhereDescription{
    .name = "PWG 5100.14 section 5.1/5.2 - Required Operations and Attributes",
    .reason = "the printer's fixed attribute set lacks the IPP Everywhere additions and Cancel-My-Jobs",
    .expected = {"EXPECTED: operations-supported WITH-VALUE \"0x0039\"",
                 "EXPECTED: ipp-features-supported",
                 "EXPECTED: preferred-attributes-supported",
                 "EXPECTED: overrides-supported",
                 "EXPECTED: page-ranges-supported",
                 "EXPECTED: print-content-optimize-default",
                 "EXPECTED: print-content-optimize-supported",
                 "EXPECTED: print-rendering-intent-default",
                 "EXPECTED: print-rendering-intent-supported",
                 "EXPECTED: printer-config-change-date-time",
                 "EXPECTED: printer-config-change-time",
                 "EXPECTED: printer-geo-location",
                 "EXPECTED: printer-get-attributes-supported",
                 "EXPECTED: printer-organization",
                 "EXPECTED: printer-organizational-unit",
                 "EXPECTED: printer-state-change-date-time",
                 "EXPECTED: printer-supply",
                 "EXPECTED: printer-supply-description"},
    .pending = false};

// CUPS's Get-Printer-Attributes mini suite asks for 'all' in the test named after media-col-database and then
// expects media-col-database alone; 'all' leaves media-col-database out (it must be asked for by name) and
// returns every other attribute, so the test's expectations contradict its own request.
const KnownFailure kRequestsAllButExpectsMediaColDatabase{
    .name = "Get-Printer-Attributes (requested-attributes='media-col-database')",
    .reason = "the test file requests 'all' but expects media-col-database alone",
    .expected = {"EXPECTED: media-col-database"},
    .pending = false};

struct Suite {
    std::string file;
    std::string version;
    // The printer spools documents and delivers them on its delivery queue, as the daemon's printers do.
    bool spooled;
    std::vector<KnownFailure> known;
    // Lower bounds that prove the file really ran against the printer rather than stopping early.
    int minimumPassed;
    size_t minimumDocuments;
};

// Keeps ctest's test names readable.
void PrintTo(const Suite& suite, std::ostream* out) { *out << suite.file << (suite.spooled ? " spooled" : ""); }

class IpptoolSuite : public ::testing::TestWithParam<Suite> {};

TEST_P(IpptoolSuite, PassesAllButTheKnownFailures) {
    ASSERT_TRUE(fs::exists(kIpptool)) << "ipptool is missing: install the packages of scripts/packages";
    const Suite& suite = GetParam();
    Folder work("tarnix-ipptool");
    std::optional<fs::path> spool;
    if (suite.spooled) spool = work.path() / "spool";
    ServedPrinter served(work.path() / "saved", {}, spool);
    ASSERT_NO_FATAL_FAILURE(makeDocuments(work.path(), {suite.file}));

    // -I: go on after a failed test, so one fault does not hide the rest. No -R: the printer queues jobs and
    // never answers busy, so a busy answer is a failure.
    RunResult result = run(work.path(), served.uri(),
                           {"-I", "-V", suite.version, "-f", (work.path() / "document-a4.pdf").string()},
                           suite.file);
    ASSERT_FALSE(result.tests.empty()) << result.diagnostics;
    expectOnlyKnownFailures(suite.file, result, suite.known);
    EXPECT_GE(result.passed, suite.minimumPassed) << result.diagnostics;
    // ipptool does not wait for the last jobs; a spooling printer may still be delivering them.
    served.printer->waitForDeliveries();
    // The suites' Print-Job tests reached the destination with documents whose format was recognised.
    auto saved = served.destination->saved();
    EXPECT_GE(saved.size(), suite.minimumDocuments);
    for (const auto& document : saved) {
        EXPECT_GT(document.size, 0u) << document.file;
        EXPECT_NE(document.document.format, "application/octet-stream") << document.file;
    }
    // Every spooled document was delivered and its spool file removed.
    if (spool && fs::exists(*spool)) {
        EXPECT_TRUE(fs::is_empty(*spool)) << *spool;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cups, IpptoolSuite,
    ::testing::Values(Suite{.file = "get-printer-attributes-suite.test", .version = "2.0", .spooled = false,
                            .known = {kRequestsAllButExpectsMediaColDatabase}, .minimumPassed = 6,
                            .minimumDocuments = 0},
                      Suite{.file = "ipp-1.1.test", .version = "1.1", .spooled = false, .known = {},
                            .minimumPassed = 30, .minimumDocuments = 5},
                      Suite{.file = "ipp-1.1.test", .version = "1.1", .spooled = true, .known = {},
                            .minimumPassed = 30, .minimumDocuments = 5},
                      Suite{.file = "ipp-2.0.test", .version = "2.0", .spooled = false, .known = {},
                            .minimumPassed = 32, .minimumDocuments = 5},
                      Suite{.file = "ipp-everywhere.test", .version = "2.0", .spooled = false,
                            .known = {kEverywhereDescription}, .minimumPassed = 51, .minimumDocuments = 21},
                      Suite{.file = "ipp-everywhere.test", .version = "2.0", .spooled = true,
                            .known = {kEverywhereDescription}, .minimumPassed = 51, .minimumDocuments = 21}),
    [](const ::testing::TestParamInfo<Suite>& info) {
        std::string name = info.param.file.substr(0, info.param.file.find(".test"));
        for (auto& c : name) {
            if (c == '-' || c == '.') c = '_';
        }
        return name + (info.param.spooled ? "_spooled" : "");
    });

}  // namespace
}  // namespace tarnix
