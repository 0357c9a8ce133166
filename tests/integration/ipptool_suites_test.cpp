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

    ASSERT_NO_FATAL_FAILURE(
        runSuite(work.path(), served.uri(), suite.file, suite.version, suite.known, suite.minimumPassed, suite.file));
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
