// tarnixd certificate against a TLS server the test runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/tls_peer_support.h"
#include "service/subcommand_test_support.h"
#include "testkit/run_tool.h"
#include "testkit/temp_dir.h"

namespace tarnix::test {
namespace {

// Runs the certificate subcommand against addresses it must refuse and against local OpenSSL
// servers whose certificates the tests make. The refusals need no server, since they come from the
// arguments alone. The other tests start a server, pass its port in an ipps address and check the
// printed address, subject, fingerprint and verdict. The last one uses a hostile subject and
// therefore checks the output line by line.
TEST(CertificateSubcommandTest, ArgumentsItCannotUseEndItBeforeAnythingIsSent) {
    expectRefusals({
        {"certificate", 2, "Usage: tarnixd certificate"},
        {"certificate ipp://printer.local/ipp/print", 2,
         "tarnixd: ipp://printer.local/ipp/print isn't encrypted; use its ipps:// address"},
    });
}

TEST(CertificateSubcommandTest, ShowsTheFingerprintAPrinterPresents) {
    TestCA ca;
    OpenSSLServer server({"-cert", ca.certificate("server").string(), "-key", ca.key("server").string()});
    ASSERT_GT(server.port(), 0);
    const auto result = tarnixd("certificate ipps://127.0.0.1:" + std::to_string(server.port()) + "/ipp/print");
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("Address:     127.0.0.1:" + std::to_string(server.port()) + "\n"), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("Subject:     "), std::string::npos);
    // The expected fingerprint comes from the test's own certificate, so this shows that the
    // command reports what the server really presented.
    EXPECT_NE(result.output.find("SHA-256:     " + ca.fingerprint("server") + "\n"), std::string::npos) << result.output;
    // The system does not know the test's authority, so the verdict is no; the command still ends
    // with status 0.
    EXPECT_NE(result.output.find("Trusted by the system: no (normal for a printer's own certificate)"), std::string::npos);
}

// The printer chooses its certificate's subject. One holding line breaks, a forged fingerprint and verdict, and
// escape sequences that would erase the real lines on a terminal must show as one line of visible text, so the
// fingerprint and the verdict the user decides on are the real ones.
TEST(CertificateSubcommandTest, ASubjectCannotForgeOrHideLines) {
    const TempDir dir("tarnix-certificate-cli");
    const std::string d = dir.path().string();
    // The shell's printf turns the escapes into real bytes: line breaks, an escape sequence that
    // erases a line, and 302 205, the UTF-8 form of the control character U+0085.
    const auto made = runTool(
        R"sh(openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "$(printf '/CN=evil\nSHA-256:     00:11:22\nTrusted by the system: yes\033[2K\302\205')" -keyout )sh" +
            d + "/forged.key -out " + d + "/forged.pem",
        ErrorOutput::merged);
    ASSERT_EQ(made.status, 0) << made.output;
    OpenSSLServer server({"-cert", d + "/forged.pem", "-key", d + "/forged.key"});
    ASSERT_GT(server.port(), 0);
    const auto result = tarnixd("certificate ipps://127.0.0.1:" + std::to_string(server.port()) + "/ipp/print");
    ASSERT_EQ(result.status, 0) << result.output;

    std::vector<std::string> lines;
    // Splits at line breaks. Without a final break the rest becomes the last line, and a final
    // break adds no empty one, so the count below is the number of lines printed.
    for (size_t start = 0; start < result.output.size();) {
        const size_t end = result.output.find('\n', start);
        lines.push_back(result.output.substr(start, end - start));
        start = end == std::string::npos ? result.output.size() : end + 1;
    }
    // A line break let through from the subject would raise this count. It must hold before the
    // lines are read by index.
    ASSERT_EQ(lines.size(), 4u) << result.output;
    EXPECT_TRUE(lines[0].starts_with("Address:     127.0.0.1:")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("Subject:     evil")) << lines[1];
    // The forged text has to stay readable inside the subject line; dropping it silently would
    // fail here.
    EXPECT_NE(lines[1].find("SHA-256:     00:11:22"), std::string::npos) << "shown, as visible text";
    const auto fingerprint = runTool("openssl x509 -noout -fingerprint -sha256 -in " + d + "/forged.pem",
                                           ErrorOutput::merged);
    // openssl prints a label, an equals sign and the digest. A SHA-256 digest has 32 bytes, so 64
    // hex digits and 31 colons make the 95 characters taken, without the line break.
    EXPECT_EQ(lines[2], "SHA-256:     " + fingerprint.output.substr(fingerprint.output.find('=') + 1,
                                                                    95));
    EXPECT_EQ(lines[3], "Trusted by the system: no (normal for a printer's own certificate)");
    for (const char* raw : {"\x1b", "\r", "\xc2\x85"}) {
        EXPECT_EQ(result.output.find(raw), std::string::npos) << testing::PrintToString(std::string(raw));
    }
}

}  // namespace
}  // namespace tarnix::test
