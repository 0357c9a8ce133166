// ipptool over ipps: CUPS's IPP client reaches the test printer through the IPPS listener, with the certificate
// the service makes, and prints a PDF the same way it does over plain IPP.
#include <gtest/gtest.h>

#include "access/tls_certificate.h"
#include "integration/ipptool_support.h"
#include "integration/test_server.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using testing_support::ServedPrinter;
using testing_support::TestServer;
using namespace testing_support::ipptool;

TEST(IpptoolOverIPPS, AsksForTheAttributesAndPrintsAPdf) {
    ASSERT_TRUE(fs::exists(kIpptool)) << "ipptool is missing: install the packages of scripts/packages";
    Folder work("tarnix-ipptool-ipps");
    ASSERT_NO_FATAL_FAILURE(makeDocuments(work.path(), {}));
    const auto certificate = TLSCertificate::ensure(work.path() / "tls", {"localhost", "127.0.0.1"});
    ServedPrinter served(work.path() / "saved", TestServer::Options{.ipps = certificate});
    ASSERT_TRUE(served.uri().starts_with("ipps://")) << served.uri();

    RunResult attributes = run(work.path(), served.uri(), {}, "get-printer-attributes.test");
    ASSERT_EQ(attributes.tests.size(), 1u) << attributes.diagnostics;
    EXPECT_EQ(attributes.failed, 0) << attributes.diagnostics;

    const fs::path document = work.path() / "document-a4.pdf";
    RunResult printed = run(work.path(), served.uri(), {"-f", document.string()}, "print-job-and-wait.test");
    ASSERT_EQ(printed.tests.size(), 2u) << printed.diagnostics;
    EXPECT_EQ(printed.failed, 0) << printed.diagnostics;
    auto saved = served.destination->saved();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].size, fs::file_size(document));
    EXPECT_GE(served.server->connectionCount(), 1u);
}

}  // namespace
}  // namespace tarnix
