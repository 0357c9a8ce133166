// Print-Job from ipptool, CUPS's IPP client, with a PDF, a JPEG and a PWG raster file, each sent once with
// chunked transfer coding and once with a Content-Length: the job completes and the destination saves exactly
// the bytes that were sent, recognised as the format they are.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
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
using testing_support::TestServer;
using namespace testing_support::ipptool;

Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct PrintCase {
    std::string file;
    std::string format;
    bool chunked;
    // The printer spools the document and delivers it on its delivery queue.
    bool spooled = false;
};

// Keeps ctest's test names readable.
void PrintTo(const PrintCase& test, std::ostream* out) {
    *out << test.file << (test.chunked ? " chunked" : " with Content-Length") << (test.spooled ? ", spooled" : "");
}

class IpptoolPrintJob : public ::testing::TestWithParam<PrintCase> {};

TEST_P(IpptoolPrintJob, SavesTheDocumentAsSentAndCompletesTheJob) {
    ASSERT_TRUE(fs::exists(kIpptool)) << "ipptool is missing: install the packages of scripts/packages";
    const PrintCase& test = GetParam();
    Folder work("tarnix-ipptool-print");
    std::optional<fs::path> spool;
    if (test.spooled) spool = work.path() / "spool";
    ServedPrinter served(work.path() / "saved", TestServer::Options{.recordRequests = true}, spool);
    ASSERT_NO_FATAL_FAILURE(makeDocuments(work.path(), {}));
    fs::path document = work.path() / test.file;

    // print-job-and-wait.test: Print-Job, then Get-Job-Attributes until the job is in a final state (it asks
    // for job-state above 5, and 6 processing-stopped would pass too, so the state is checked below).
    RunResult result = run(work.path(), served.uri(), {test.chunked ? "-C" : "-L", "-f", document.string()},
                           "print-job-and-wait.test");
    ASSERT_EQ(result.tests.size(), 2u) << result.diagnostics;
    expectOnlyKnownFailures("print-job-and-wait.test", result, {});

    // The document went over the wire the way asked for.
    std::optional<TestServer::Recorded> printJob;
    for (const auto& request : served.server->recorded()) {
        if (!printJob || request.bodySize > printJob->bodySize) printJob = request;
    }
    ASSERT_TRUE(printJob);
    auto header = [&](const std::string& name) -> std::optional<std::string> {
        for (const auto& h : printJob->headers) {
            if (h.name == name) return h.value;
        }
        return std::nullopt;
    };
    if (test.chunked) {
        EXPECT_EQ(header("transfer-encoding"), "chunked");
        EXPECT_FALSE(header("content-length"));
    } else {
        EXPECT_FALSE(header("transfer-encoding"));
        EXPECT_EQ(header("content-length"), std::to_string(printJob->bodySize));
    }

    // The destination got the very bytes of the file, once, with the declared and the detected format.
    auto saved = served.destination->saved();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].document.format, test.format);
    EXPECT_EQ(saved[0].document.declaredFormat, test.format);
    EXPECT_EQ(saved[0].document.documentNumber, 1);
    EXPECT_EQ(saved[0].document.clientAddress, "127.0.0.1");
    Bytes sent = readFile(document);
    ASSERT_FALSE(sent.empty());
    EXPECT_TRUE(readFile(saved[0].file) == sent) << saved[0].file << " differs from " << document;

    if (spool && fs::exists(*spool)) {
        EXPECT_TRUE(fs::is_empty(*spool)) << "the spool file stayed behind";
    }

    // ipptool showed the final state it saw; the job completed.
    auto job = served.printer->findJob([&] {
        IPPMessage request;
        request.groups.emplace_back(IPPGroupTag::operation,
                                    std::vector<IPPAttribute>{IPPAttribute("job-id", IPPValue::integer(
                                                                                         saved[0].document.jobID))});
        return request;
    }());
    ASSERT_TRUE(job);
    auto attributes = served.printer->jobStatusAttributes(*job, RequestContext{.hostAndPort = "127.0.0.1"});
    for (const auto& attribute : attributes) {
        if (attribute.name == "job-state") {
            ASSERT_TRUE(attribute.value());
            EXPECT_EQ(attribute.value()->intValue(), 9) << "job-state";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Documents, IpptoolPrintJob,
                         ::testing::Values(PrintCase{"document-a4.pdf", "application/pdf", true},
                                           PrintCase{"document-a4.pdf", "application/pdf", false},
                                           PrintCase{"color.jpg", "image/jpeg", true},
                                           PrintCase{"color.jpg", "image/jpeg", false},
                                           PrintCase{"document-a4-srgb-8-300dpi.pwg", "image/pwg-raster", true},
                                           PrintCase{"document-a4-srgb-8-300dpi.pwg", "image/pwg-raster", false},
                                           PrintCase{"document-a4.pdf", "application/pdf", true, true},
                                           PrintCase{"document-a4-srgb-8-300dpi.pwg", "image/pwg-raster", false, true}),
                         [](const ::testing::TestParamInfo<PrintCase>& info) {
                             std::string name = info.param.file.substr(info.param.file.rfind('.') + 1);
                             return name + (info.param.chunked ? "_chunked" : "_content_length") +
                                    (info.param.spooled ? "_spooled" : "");
                         });

}  // namespace
}  // namespace tarnix
