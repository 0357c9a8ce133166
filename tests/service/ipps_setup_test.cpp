// The IPPS set-up: the certificate's names in their order, IPPS turned off, and every failure turned into one
// line while the service goes on.
#include "service/ipps_setup.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "testkit/temp_dir.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The inputs overlap on purpose: "desk.local" comes both from the computer name and from allNames,
// yet appears once. The IPv6 addresses are dropped, and the IPv4 ones come out in ascending order,
// not as listed.
TEST(IPPSSetUp, CertificateNamesAreTheLocalNamesThenPublicAndVPNNamesThenIPv4Addresses) {
    const CertificateNames names{.host = "desk.example.org",
                                 .computerName = "desk",
                                 .vpnName = "desk.tail1234.ts.net",
                                 .allNames = {"desk.local", "192.168.1.20", "fe80::1", "10.0.0.7", "::1", "127.0.0.1"}};
    RemoteAccessSettings remote;
    remote.publicHost = "print.example.org";
    EXPECT_EQ(certificateHostNames(names, remote),
              (std::vector<std::string>{"desk.example.org", "desk.local", "print.example.org", "desk.tail1234.ts.net",
                                        "localhost", "10.0.0.7", "127.0.0.1", "192.168.1.20"}));
    // With allNames empty, "desk.local" can only come from the computer name with ".local" added,
    // and "localhost" is there without being given.
    CertificateNames plain = names;
    plain.vpnName.reset();
    plain.allNames.clear();
    EXPECT_EQ(certificateHostNames(plain, std::nullopt), (std::vector<std::string>{"desk.example.org", "desk.local", "localhost"}));
}

// The DNS names among the certificate's subject alternative names.
std::set<std::string> dnsNames(const fs::path& pem) {
    // A file that cannot be opened or parsed yields an empty set, so a caller looking for a name
    // fails its expectation instead of crashing.
    std::set<std::string> names;
    FILE* file = std::fopen(pem.c_str(), "r");
    if (file == nullptr) return names;
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (certificate == nullptr) return names;
    // OpenSSL returns a newly allocated list that the caller must free, or null when the
    // certificate has no such extension; the loop condition covers the null.
    auto* alternatives =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; alternatives != nullptr && i < sk_GENERAL_NAME_num(alternatives); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(alternatives, i);
        // The value is a union selected by type, so dNSName may be read only for GEN_DNS entries.
        // IP addresses sit in the same list under another type.
        if (name->type != GEN_DNS) continue;
        const ASN1_IA5STRING* text = name->d.dNSName;
        // The length is passed explicitly because an ASN.1 string may hold NUL bytes. The set
        // keeps its own copy, which outlives the frees below.
        names.emplace(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                      static_cast<size_t>(ASN1_STRING_length(text)));
    }
    GENERAL_NAMES_free(alternatives);
    X509_free(certificate);
    return names;
}

// Port 0 lets the system choose a free port, so tests do not collide with a running service, and
// the listener binds to loopback only. The TLS folder lies in the test's temporary folder, so
// calls with the same dir share one certificate.
IPPSFacts factsIn(const TempDir& dir) {
    return {.remoteAccess = std::nullopt,
            .names = {.host = "localhost.localdomain", .computerName = "localhost", .vpnName = std::nullopt,
                      .allNames = {"127.0.0.1"}},
            .tlsFolder = dir / "tls",
            .port = 0,
            .system = false,
            .bind = SocketServer::Bind::loopback};
}

TEST(IPPSSetUp, RunsWithItsOwnCertificateUnlessTurnedOff) {
    TempDir dir("tarnix-ipps-setup");
    std::vector<std::string> printed;
    const auto print = [&](const std::string& line) { printed.push_back(line); };

    IPPSFacts facts = factsIn(dir);
    const IPPSListener running = setUpIPPS(facts, print);
    ASSERT_TRUE(running.server);
    // The listener reports the port it really got, not the 0 it was asked for.
    EXPECT_NE(running.server->port(), 0);
    ASSERT_TRUE(running.fingerprint);
    EXPECT_EQ(running.fingerprint->size(), 95u);
    EXPECT_TRUE(fs::exists(dir / "tls/certificate.pem"));
    EXPECT_TRUE(printed.empty());
    // The README's ipps://localhost:8632 is a name the certificate carries.
    EXPECT_TRUE(dnsNames(dir / "tls/certificate.pem").contains("localhost"));

    // The first call left a certificate in the same folder, yet with IPPS off no fingerprint is
    // reported. Nothing is printed either, since turning it off is a choice and not a failure.
    RemoteAccessSettings off;
    off.ipps = false;
    facts.remoteAccess = off;
    const IPPSListener none = setUpIPPS(facts, print);
    EXPECT_FALSE(none.server);
    EXPECT_FALSE(none.fingerprint);
    EXPECT_TRUE(printed.empty());
}

TEST(IPPSSetUp, FailuresLeaveOneLineAndNoListener) {
    TempDir dir("tarnix-ipps-setup");
    std::vector<std::string> printed;
    const auto print = [&](const std::string& line) { printed.push_back(line); };
    // The leading parenthesis closes the one opened in "IPPS: not available (", so the reason
    // between them can vary while both ends of the line are checked.
    const std::string tail = "); printing works over plain IPP on the local network";

    // The user's certificate cannot be read.
    IPPSFacts facts = factsIn(dir);
    RemoteAccessSettings own;
    own.certificateFile = (dir / "missing.pem").string();
    own.keyFile = (dir / "missing.key").string();
    facts.remoteAccess = own;
    const IPPSListener unreadable = setUpIPPS(facts, print);
    EXPECT_FALSE(unreadable.server);
    // This has to be an ASSERT, because the checks below index printed[0].
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_TRUE(printed[0].starts_with("IPPS: not available (")) << printed[0];
    EXPECT_TRUE(printed[0].ends_with(tail)) << printed[0];
    EXPECT_NE(printed[0].find("missing.pem"), std::string::npos) << printed[0];

    // The port is taken: the certificate was made, so its fingerprint stays known.
    facts.remoteAccess.reset();
    // This listener stays in scope to the end of the test and so keeps its port occupied while the
    // second set-up asks for the same one.
    const IPPSListener first = setUpIPPS(facts, print);
    ASSERT_TRUE(first.server);
    facts.port = first.server->port();
    // Drops the line from the unreadable certificate, so that the count below covers the port
    // failure alone.
    printed.clear();
    const IPPSListener taken = setUpIPPS(facts, print);
    EXPECT_FALSE(taken.server);
    // Equal fingerprints show that the second set-up used the certificate already in the folder
    // instead of making another.
    EXPECT_EQ(taken.fingerprint, first.fingerprint);
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_TRUE(printed[0].starts_with("IPPS: not available (")) << printed[0];
    EXPECT_TRUE(printed[0].ends_with(tail)) << printed[0];
}

}  // namespace
}  // namespace tarnix
