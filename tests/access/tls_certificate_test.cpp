// The IPPS certificate as made in process: names, files and modes, reuse and renewal, a failure half-way that
// leaves the old set in place, the user's own certificate, and the server context made from the bundle.
#include "access/tls_certificate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "access/tls_stream.h"
#include "testkit/run_tool.h"
#include "testkit/temp_dir.h"
#include "testkit/thrown_error.h"
#include "testkit/tls_peer_support.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;

constexpr hours kDay{24};

// A non-zero exit is recorded as a test failure but does not stop the caller, so a bare call with
// its result unused is itself a check. Error output is merged in so that the failure message shows
// the tool's own reason.
std::string tool(const std::string& command) {
    auto result = test::runTool(command, test::ErrorOutput::merged);
    EXPECT_EQ(result.status, 0) << command << "\n" << result.output;
    return result.output;
}

unsigned modeOf(const fs::path& path) {
    // Zeroed first, so a path that cannot be read gives mode 0, which never equals the 0600 the
    // tests expect.
    struct stat info {};
    ::stat(path.c_str(), &info);
    // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
    return info.st_mode & 0777;
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(TLSCertificate, MakesASelfSignedCertificateForTheNamesWithPrivateKeyAndBundle) {
    test::TempDir dir("tarnix-tls-cert");
    // Five names go in and three come out: the empty one is dropped, and "Host.Local" and
    // "host.local" are one name once in lower case. The first that remains becomes the common
    // name.
    const auto made = TLSCertificate::ensure(dir / "tls", {"Host.Local", "", "host.local", "10.0.0.5", "fe80::1"});
    EXPECT_EQ(readAll(dir / "tls/names.txt"), "host.local\n10.0.0.5\nfe80::1");
    EXPECT_EQ(modeOf(made.key), 0600u);
    EXPECT_EQ(modeOf(made.bundle), 0600u);
    const std::string text = tool("openssl x509 -noout -subject -ext subjectAltName,basicConstraints,extendedKeyUsage "
                                  "-startdate -enddate -in " + made.certificate.string());
    EXPECT_NE(text.find("subject=CN = host.local, O = Tarnix"), std::string::npos) << text;
    // openssl prints IPv6 addresses in upper case without shortening, so fe80::1 shows up as eight
    // groups. The "IP Address" label also proves that literals are not stored as DNS names.
    EXPECT_NE(text.find("DNS:host.local, IP Address:10.0.0.5, IP Address:FE80:0:0:0:0:0:0:1"), std::string::npos)
        << text;
    EXPECT_NE(text.find("CA:FALSE"), std::string::npos) << text;
    EXPECT_NE(text.find("TLS Web Server Authentication"), std::string::npos) << text;
    EXPECT_NE(tool("openssl x509 -noout -text -in " + made.certificate.string()).find("sha256WithRSAEncryption"),
              std::string::npos);
    EXPECT_NE(tool("openssl x509 -noout -text -in " + made.certificate.string()).find("Public-Key: (2048 bit)"),
              std::string::npos);
    // 825 days: still valid in 824, not in 826.
    tool("openssl x509 -noout -checkend " + std::to_string(824 * 86400) + " -in " + made.certificate.string());
    // -checkend exits non-zero when the certificate expires within the given seconds. That exit is
    // wanted here, so runTool is called directly; tool() would count it as a failure.
    EXPECT_NE(test::runTool("openssl x509 -noout -checkend " + std::to_string(826 * 86400) + " -in " +
                                made.certificate.string(),
                            test::ErrorOutput::discarded)
                  .status,
              0);
    // The fingerprint as openssl prints it; the bundle opens with the passphrase and holds the key.
    const std::string printed = tool("openssl x509 -noout -fingerprint -sha256 -in " + made.certificate.string());
    // A SHA-256 fingerprint is 32 bytes: 64 hex digits and 31 colons make 95 characters. Cutting
    // there leaves out the label before '=' and the line break at the end.
    EXPECT_EQ(made.fingerprint(), printed.substr(printed.find('=') + 1, 95));
    tool("openssl pkcs12 -in " + made.bundle.string() + " -passin pass:qelvom -noout");
    EXPECT_NO_THROW(TLSContext::server(made.bundle, TLSCertificate::kDefaultBundlePassphrase));
}

TEST(TLSCertificate, WithoutNamesTheCommonNameIsTarnixForLocalhostAndNamesCannotSmuggleIn) {
    test::TempDir dir("tarnix-tls-cert");
    const auto bare = TLSCertificate::ensure(dir / "bare", {});
    EXPECT_EQ(readAll(dir / "bare/names.txt"), "");
    const std::string text = tool("openssl x509 -noout -subject -ext subjectAltName -in " + bare.certificate.string());
    EXPECT_NE(text.find("CN = Tarnix"), std::string::npos) << text;
    EXPECT_NE(text.find("DNS:localhost"), std::string::npos) << text;
    // The last entry is the prefix "IP:" followed directly by the address "::1", hence three
    // colons in a row.
    EXPECT_EQ(TLSCertificate::subjectAlternativeNames({"printer", "10.1.2.3", "::1"}),
              (std::vector<std::string>{"DNS:printer", "IP:10.1.2.3", "IP:::1"}));

    // A name is one value, never configuration text: a comma cannot add a second name.
    const auto odd = TLSCertificate::ensure(dir / "odd", {"printer,DNS:evil.example"});
    const std::string names = tool("openssl x509 -noout -ext subjectAltName -in " + odd.certificate.string());
    EXPECT_EQ(names.find("DNS:evil.example\n"), std::string::npos) << names;
}

TEST(TLSCertificate, ReusesTheCertificateWhileItFitsAndRenewsItOtherwise) {
    test::TempDir dir("tarnix-tls-cert");
    const auto folder = dir / "tls";
    const auto now = std::chrono::system_clock::now();
    // Fingerprints stand for identity throughout this test: an equal one means the set was reused,
    // a different one that a new certificate was made. Passing the time in lets certificates age
    // without waiting.
    const auto first = TLSCertificate::ensure(folder, {"a.local", "b.local"}, "qelvom", now).fingerprint();
    EXPECT_EQ(TLSCertificate::ensure(folder, {"a.local", "b.local"}, "qelvom", now).fingerprint(), first);
    // The same names in another order do not count as a fit, as the order decides which name comes
    // first in the certificate.
    const auto reordered = TLSCertificate::ensure(folder, {"b.local", "a.local"}, "qelvom", now).fingerprint();
    EXPECT_NE(reordered, first);

    // Made 794 days ago it has 31 days left and stays; made 796 days ago it has 29 and is replaced.
    const auto kept = TLSCertificate::ensure(folder, {"c.local"}, "qelvom", now - 794 * kDay).fingerprint();
    EXPECT_EQ(TLSCertificate::ensure(folder, {"c.local"}, "qelvom", now).fingerprint(), kept);
    const auto old = TLSCertificate::ensure(folder, {"d.local"}, "qelvom", now - 796 * kDay).fingerprint();
    EXPECT_NE(TLSCertificate::ensure(folder, {"d.local"}, "qelvom", now).fingerprint(), old);

    // A missing bundle, a key that is not the certificate's, or a bundle under another passphrase: all new.
    auto current = TLSCertificate::ensure(folder, {"d.local"}, "qelvom", now);
    const std::string oldKey = readAll(current.key);
    fs::remove(current.bundle);
    current = TLSCertificate::ensure(folder, {"d.local"}, "qelvom", now);
    // Comparing keys shows that the lost bundle is not simply packed again from the key and
    // certificate still in the folder; the whole set is replaced.
    EXPECT_NE(readAll(current.key), oldKey);
    const auto before = current.fingerprint();
    TLSCertificate::ensure(dir / "other", {"d.local"});
    // The foreign key belongs to a certificate for the same name, and the names, certificate and
    // bundle here stay untouched. Only a check of the key against the certificate can notice the
    // swap.
    fs::copy_file(dir / "other/key.pem", current.key, fs::copy_options::overwrite_existing);
    EXPECT_NE(TLSCertificate::ensure(folder, {"d.local"}, "qelvom", now).fingerprint(), before);
    // This call finds the set made just before, so in the next one the passphrase is the only
    // thing that differs.
    const auto underDefault = TLSCertificate::ensure(folder, {"d.local"}, "qelvom", now).fingerprint();
    EXPECT_NE(TLSCertificate::ensure(folder, {"d.local"}, "abcdef", now).fingerprint(), underDefault);
    // The object dates from an earlier call, but its path names the bundle that has just been
    // rewritten under the new passphrase, so the former one no longer opens it.
    EXPECT_THROW(TLSContext::server(current.bundle, "qelvom"), TLSError);
}

TEST(TLSCertificate, AFailureHalfWayLeavesASetNoNamesVouchForAndTheNextStartMakesANewOne) {
    test::TempDir dir("tarnix-tls-cert");
    const auto folder = dir / "tls";
    const auto first = TLSCertificate::ensure(folder, {"old.local"});
    // Taken before the failing run, because fingerprint() works from the certificate file, which
    // that run replaces.
    const auto oldPrint = first.fingerprint();
    // The bundle cannot take its place (a folder holds its name), after the key and certificate were replaced.
    fs::remove(first.bundle);
    // The entry inside keeps the folder from being empty, so neither a rename over it nor a plain
    // remove can clear the way.
    fs::create_directories(first.bundle / "in-the-way");
    auto error = test::thrownError<FollowUpError>([&] { TLSCertificate::ensure(folder, {"new.local"}); });
    ASSERT_TRUE(error);
    EXPECT_TRUE(std::string(error->what()).starts_with("Could not make a certificate: ")) << error->what();
    // Nothing vouches for a key beside another's certificate, and no temporary file stays.
    EXPECT_FALSE(fs::exists(folder / "names.txt"));
    // Temporary files are recognised by a leading dot in their name.
    for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
    }

    // With the obstacle gone the same call succeeds. The key and certificate left by the failed
    // run are no reason to reuse them, as names.txt is missing.
    fs::remove_all(first.bundle);
    const auto second = TLSCertificate::ensure(folder, {"new.local"});
    EXPECT_NE(second.fingerprint(), oldPrint);
    EXPECT_EQ(readAll(folder / "names.txt"), "new.local");
    EXPECT_NO_THROW(TLSContext::server(second.bundle, TLSCertificate::kDefaultBundlePassphrase));
}

TEST(TLSCertificate, PackagesTheUsersOwnCertificateAndKey) {
    test::TestCA ca;
    test::TempDir dir("tarnix-tls-cert");
    // The target folder does not exist yet; supplied() has to create it.
    const auto supplied = TLSCertificate::supplied(ca.certificate("server"), ca.key("server"), dir / "tls");
    EXPECT_EQ(supplied.bundle, dir / "tls/supplied.p12");
    EXPECT_EQ(modeOf(supplied.bundle), 0600u);
    // The user's certificate is packed as it is, not issued again, so its fingerprint stays the
    // same.
    EXPECT_EQ(supplied.fingerprint(), ca.fingerprint("server"));
    EXPECT_NO_THROW(TLSContext::server(supplied.bundle, TLSCertificate::kDefaultBundlePassphrase));

    // Each file is valid by itself and only the pairing is wrong, so the message names both paths.
    auto mismatch = test::thrownError<FollowUpError>(
        [&] { TLSCertificate::supplied(ca.certificate("server"), ca.key("other"), dir / "tls"); });
    ASSERT_TRUE(mismatch);
    EXPECT_EQ(std::string(mismatch->what()), "Could not read " + ca.certificate("server").string() + " and " +
                                                 ca.key("other").string() +
                                                 ": the key does not belong to the certificate");
    auto missing = test::thrownError<FollowUpError>(
        [&] { TLSCertificate::supplied(dir / "none.pem", ca.key("server"), dir / "tls"); });
    ASSERT_TRUE(missing);
    EXPECT_TRUE(std::string(missing->what()).starts_with("Could not read " + (dir / "none.pem").string()));
    // With no certificate file to read, fingerprint() returns an empty result instead of throwing.
    const TLSCertificate nothing{dir / "none.pem", {}, {}};
    EXPECT_FALSE(nothing.fingerprint());
}

TEST(TLSContext, ABundleUnderAnotherPassphraseOrNoneFailsTheSetUp) {
    test::TempDir dir("tarnix-tls-cert");
    const auto made = TLSCertificate::ensure(dir / "tls", {"x.local"}, "abcdef");
    auto error = test::thrownError<TLSError>([&] { TLSContext::server(made.bundle, "qelvom"); });
    ASSERT_TRUE(error);
    // Only the text up to the bracket is compared; the reason inside it is left open.
    EXPECT_TRUE(std::string(error->what()).starts_with("TLS setup failed: could not load " + made.bundle.string() +
                                                       " ("))
        << error->what();
}

}  // namespace
}  // namespace tarnix
