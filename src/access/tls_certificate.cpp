// The IPPS certificate made with libcrypto in this process: no command line ever carries the bundle's
// passphrase, and a new certificate replaces the old files only once all of it has been made.
#include "access/tls_certificate.h"
#include "common/file_descriptor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "access/certificate_trust.h"
#include "access/network_kind.h"
#include "common/text.h"
#include "common/whole_files.h"
#include "wire/client_address.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using PKCS12Ptr = std::unique_ptr<PKCS12, Deleter<PKCS12, PKCS12_free>>;

void freeChain(STACK_OF(X509) * chain) { sk_X509_pop_free(chain, X509_free); }
using ChainPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), freeChain>>;

constexpr const char* kCertificateFile = "certificate.pem";
constexpr const char* kKeyFile = "key.pem";
constexpr const char* kBundleFile = "identity.p12";
constexpr const char* kNamesFile = "names.txt";
constexpr const char* kSuppliedFile = "supplied.p12";
// Left by the command-line maker of earlier versions; nothing reads it.
constexpr const char* kLeftoverConfig = "openssl.cnf";
// X.509 limits a common name to 64 characters (ub-common-name).
constexpr size_t kMaxCommonName = 64;

FollowUpError unreadable(const fs::path& certificate, const fs::path& key, const std::string& reason) {
    return FollowUpError::couldNot("read " + certificate.string() + " and " + key.string(), reason);
}

std::string lastOpenSSLError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    const char* reason = ERR_reason_error_string(code);
    return reason != nullptr ? reason : "error " + std::to_string(code);
}

// A private key file is never read with a prompt for its passphrase.
int noPassphrase(char*, int, int, void*) { return 0; }

// Keys, certificates and bundles are a few kilobytes; a chain of many certificates stays far below this.
constexpr size_t kMaxPEMBytes = 4 * 1024 * 1024;

// The file's text, or empty when it cannot be read (missing, not a regular file, a link, too large).
std::string readText(const fs::path& path) {
    try {
        const Bytes bytes = readWholeFile(path, kMaxPEMBytes);
        return std::string(bytes.begin(), bytes.end());
    } catch (const std::exception&) {
        return "";
    }
}

// A file the settings name, where a link is usual (certificates renewed by a tool are linked to their latest
// copy): the link is resolved first, and the file it leads to is read like ours.
std::string readNamedText(const fs::path& path) {
    std::error_code error;
    const fs::path resolved = fs::canonical(path, error);
    return readText(error ? path : resolved);
}

BIOPtr memoryOf(const std::string& data) {
    return BIOPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

std::string memoryText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(size > 0 ? size : 0));
}

X509Ptr readCertificate(const std::string& pem) {
    auto bio = memoryOf(pem);
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr));
}

KeyPtr readKey(const std::string& pem) {
    auto bio = memoryOf(pem);
    return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
}

std::string pemOf(X509* certificate) {
    BIOPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), certificate);
    return memoryText(bio.get());
}

std::string pemOf(EVP_PKEY* key) {
    BIOPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    return memoryText(bio.get());
}

// The PKCS#12 bundle of key and certificate (and chain), with OpenSSL 3's default algorithms.
std::optional<std::string> bundleOf(EVP_PKEY* key, X509* certificate, STACK_OF(X509) * chain,
                                    const std::string& passphrase) {
    PKCS12Ptr p12(PKCS12_create(passphrase.c_str(), TLSCertificate::kFriendlyName, key, certificate, chain, 0, 0,
                                0, 0, 0));
    if (!p12) return std::nullopt;
    BIOPtr bio(BIO_new(BIO_s_mem()));
    if (i2d_PKCS12_bio(bio.get(), p12.get()) != 1) return std::nullopt;
    return memoryText(bio.get());
}

// Replaces the file whole, with its mode from the start whatever the creation mask.
void writeCertificateFile(const fs::path& path, const std::string& data, mode_t mode) {
    try {
        writeFileAtomically(path, data, mode);
    } catch (const fs::filesystem_error& error) {
        throw FollowUpError::couldNot("make a certificate", path.string() + ": " + error.code().message());
    }
}

// The certificate folder holds the private key: only the service's account may look into it, whatever the
// creation mask.
void makePrivateFolder(const fs::path& folder) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
}

std::vector<std::string> normalizedNames(const std::vector<std::string>& hosts) {
    std::vector<std::string> names;
    for (const auto& host : hosts) {
        if (host.empty()) continue;
        std::string name = text::asciiLowercased(host);
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    return names;
}

std::vector<std::string> recordedNames(const fs::path& folder) {
    std::vector<std::string> names;
    const std::string text = readText(folder / kNamesFile);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) names.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) text += (i ? "\n" : "") + names[i];
    return text;
}

// Whether the three files in the folder belong together and stay valid beyond the renewal margin: the key is
// the certificate's, and the bundle opens with the passphrase and holds that certificate.
bool stillFits(const fs::path& folder, const std::string& passphrase, TLSCertificate::TimePoint now) {
    auto certificate = readCertificate(readText(folder / kCertificateFile));
    auto key = readKey(readText(folder / kKeyFile));
    if (!certificate || !key || X509_check_private_key(certificate.get(), key.get()) != 1) return false;
    time_t horizon = std::chrono::system_clock::to_time_t(now + TLSCertificate::kRenewBefore);
    if (X509_cmp_time(X509_get0_notAfter(certificate.get()), &horizon) != 1) return false;
    const std::string bundle = readText(folder / kBundleFile);
    auto bio = memoryOf(bundle);
    PKCS12Ptr p12(d2i_PKCS12_bio(bio.get(), nullptr));
    EVP_PKEY* bundledKey = nullptr;
    X509* bundled = nullptr;
    STACK_OF(X509)* chain = nullptr;
    const bool opened = p12 && PKCS12_parse(p12.get(), passphrase.c_str(), &bundledKey, &bundled, &chain) == 1;
    KeyPtr ownedKey(bundledKey);
    X509Ptr ownedCertificate(bundled);
    ChainPtr ownedChain(chain);
    return opened && bundled != nullptr && X509_cmp(bundled, certificate.get()) == 0;
}

// One subject alternative name, or absent for a name that can be neither (an address with a port, a name
// outside ASCII).
GENERAL_NAME* generalName(const std::string& name) {
    Bytes address;
    if (auto v4 = ClientAddress::ipv4(name)) {
        address.assign(v4->begin(), v4->end());
    } else if (name.find(':') != std::string::npos) {
        address.resize(16);
        if (::inet_pton(AF_INET6, name.c_str(), address.data()) != 1) return nullptr;
    }
    GENERAL_NAME* general = GENERAL_NAME_new();
    if (!address.empty()) {
        ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(octets, address.data(), static_cast<int>(address.size()));
        GENERAL_NAME_set0_value(general, GEN_IPADD, octets);
        return general;
    }
    for (unsigned char c : name) {
        if (c < 0x21 || c > 0x7e) {
            GENERAL_NAME_free(general);
            return nullptr;
        }
    }
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    ASN1_STRING_set(text, name.data(), static_cast<int>(name.size()));
    GENERAL_NAME_set0_value(general, GEN_DNS, text);
    return general;
}

void addExtension(X509* certificate, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr) throw FollowUpError::couldNot("make a certificate", lastOpenSSLError());
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

struct Made {
    std::string certificate;
    std::string key;
    std::string bundle;
};

Made makeSelfSigned(const std::vector<std::string>& names, const std::string& passphrase,
                    TLSCertificate::TimePoint now) {
    KeyPtr key(EVP_RSA_gen(2048));
    X509Ptr certificate(X509_new());
    if (!key || !certificate) throw FollowUpError::couldNot("make a certificate", lastOpenSSLError());
    X509* x = certificate.get();
    X509_set_version(x, 2);
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) throw FollowUpError::couldNot("make a certificate", lastOpenSSLError());
    serial[0] &= 0x7f;  // a positive serial number
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(x));
    BN_free(number);
    const time_t start = std::chrono::system_clock::to_time_t(now);
    ASN1_TIME_set(X509_getm_notBefore(x), start);
    ASN1_TIME_adj(X509_getm_notAfter(x), start, TLSCertificate::kValidDays, 0);

    const std::string commonName =
        !names.empty() && names.front().size() <= kMaxCommonName ? names.front() : TLSCertificate::kFriendlyName;
    X509_NAME* subject = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Tarnix"), -1, -1,
                               0);
    X509_set_issuer_name(x, subject);
    X509_set_pubkey(x, key.get());

    // Built as values rather than configuration text, so that no host name can add names of its own.
    GENERAL_NAMES* alternatives = sk_GENERAL_NAME_new_null();
    for (const auto& name : names) {
        if (GENERAL_NAME* general = generalName(name)) sk_GENERAL_NAME_push(alternatives, general);
    }
    if (sk_GENERAL_NAME_num(alternatives) == 0) sk_GENERAL_NAME_push(alternatives, generalName("localhost"));
    X509_add1_ext_i2d(x, NID_subject_alt_name, alternatives, 0, X509V3_ADD_DEFAULT);
    GENERAL_NAMES_free(alternatives);
    addExtension(x, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(x, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(x, NID_ext_key_usage, "serverAuth");
    addExtension(x, NID_subject_key_identifier, "hash");
    if (X509_sign(x, key.get(), EVP_sha256()) <= 0) throw FollowUpError::couldNot("make a certificate", lastOpenSSLError());

    auto bundle = bundleOf(key.get(), x, nullptr, passphrase);
    if (!bundle) throw FollowUpError::couldNot("make a certificate", "packaging failed: " + lastOpenSSLError());
    return {pemOf(x), pemOf(key.get()), std::move(*bundle)};
}

}  // namespace

std::vector<std::string> TLSCertificate::subjectAlternativeNames(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const auto& name : names) {
        const bool address = ClientAddress::ipv4(name).has_value() || name.find(':') != std::string::npos;
        out.push_back((address ? "IP:" : "DNS:") + name);
    }
    if (out.empty()) out.push_back("DNS:localhost");
    return out;
}

TLSCertificate TLSCertificate::ensure(const fs::path& folder, const std::vector<std::string>& hosts,
                                      const std::string& passphrase, TimePoint now) {
    makePrivateFolder(folder);
    TLSCertificate result{folder / kCertificateFile, folder / kKeyFile, folder / kBundleFile};
    const auto names = normalizedNames(hosts);
    if (fs::exists(result.certificate) && fs::exists(result.key) && fs::exists(result.bundle) &&
        recordedNames(folder) == names && stillFits(folder, passphrase, now)) {
        return result;
    }
    ERR_clear_error();
    const Made made = makeSelfSigned(names, passphrase, now);

    // The names vouch for the set: they go first and come back last, so that a failure or a crash half-way
    // leaves a set no names vouch for, which the next start makes again, never a key beside another's
    // certificate. Each file is replaced whole.
    const fs::path namesFile = folder / kNamesFile;
    if (::unlink(namesFile.c_str()) != 0 && errno != ENOENT) {
        throw fs::filesystem_error("cannot remove", namesFile, std::error_code(errno, std::generic_category()));
    }
    writeCertificateFile(result.key, made.key, 0600);
    writeCertificateFile(result.certificate, made.certificate, 0600);
    writeCertificateFile(result.bundle, made.bundle, 0600);
    writeCertificateFile(namesFile, joined(names), 0600);
    std::error_code ignored;
    fs::remove(folder / kLeftoverConfig, ignored);
    return result;
}

TLSCertificate TLSCertificate::supplied(const fs::path& certificate, const fs::path& key, const fs::path& folder,
                                        const std::string& passphrase) {
    makePrivateFolder(folder);
    ERR_clear_error();
    const std::string certificateText = readNamedText(certificate);
    auto bio = memoryOf(certificateText);
    X509Ptr leaf(PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr));
    if (!leaf) throw unreadable(certificate, key, "no PEM certificate in " + certificate.string());
    ChainPtr chain(sk_X509_new_null());
    while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr)) sk_X509_push(chain.get(), next);
    ERR_clear_error();
    auto privateKey = readKey(readNamedText(key));
    if (!privateKey) {
        throw unreadable(certificate, key, "no unencrypted PEM private key in " + key.string());
    }
    if (X509_check_private_key(leaf.get(), privateKey.get()) != 1) {
        ERR_clear_error();
        throw unreadable(certificate, key, "the key does not belong to the certificate");
    }
    auto bundle = bundleOf(privateKey.get(), leaf.get(), sk_X509_num(chain.get()) > 0 ? chain.get() : nullptr,
                           passphrase);
    if (!bundle) throw unreadable(certificate, key, lastOpenSSLError());
    TLSCertificate result{certificate, key, folder / kSuppliedFile};
    writeCertificateFile(result.bundle, *bundle, 0600);
    return result;
}

std::optional<std::string> TLSCertificate::fingerprint() const {
    auto x = readCertificate(readText(certificate));
    ERR_clear_error();
    if (!x) return std::nullopt;
    unsigned char* der = nullptr;
    const int size = i2d_X509(x.get(), &der);
    if (size <= 0) return std::nullopt;
    Bytes bytes(der, der + size);
    OPENSSL_free(der);
    return CertificateTrust::fingerprint(bytes);
}

}  // namespace tarnix
