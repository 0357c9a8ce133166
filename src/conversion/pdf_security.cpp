// Decrypting PDFs that open without a password: the standard security handler, revisions 2 to 6.
#include "conversion/pdf_security.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

namespace tarnix {
namespace {

// The padding that stands for an empty password in revisions 2 to 4.
constexpr std::array<uint8_t, 32> kPadding = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E,
                                              0x56, 0xFF, 0xFA, 0x01, 0x08, 0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68,
                                              0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};

struct ContextFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

Bytes digest(const EVP_MD* md, std::span<const uint8_t> data) {
    std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!context || EVP_DigestInit_ex(context.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), out, &size) != 1) {
        throw PDFError::encrypted();
    }
    return Bytes(out, out + size);
}

// AES in CBC mode over whole blocks, without padding.
Bytes aes(bool encrypt, std::span<const uint8_t> key, std::span<const uint8_t> iv, std::span<const uint8_t> data) {
    // OpenSSL counts in int; a stream as large as that is no stream of a file this reader takes.
    if (data.size() > static_cast<size_t>(std::numeric_limits<int>::max() - 32)) return {};
    // A hostile dictionary may pair AES with a key of another length.
    if ((key.size() != 16 && key.size() != 32) || iv.size() != 16) return {};
    const EVP_CIPHER* cipher = key.size() == 32 ? EVP_aes_256_cbc() : EVP_aes_128_cbc();
    std::unique_ptr<EVP_CIPHER_CTX, ContextFree> context(EVP_CIPHER_CTX_new());
    Bytes out(data.size() + 32);
    int written = 0;
    int more = 0;
    if (!context || EVP_CipherInit_ex(context.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1 ||
        EVP_CipherUpdate(context.get(), out.data(), &written, data.data(), static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(context.get(), out.data() + written, &more) != 1) {
        return {};
    }
    out.resize(static_cast<size_t>(written + more));
    return out;
}

Bytes concat(std::initializer_list<std::span<const uint8_t>> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The hash of revision 6 (Algorithm 2.B): rounds of AES and SHA-2 over the password, the salt and, for the
// owner password, the user key; revision 5 takes plain SHA-256.
Bytes passwordHash(int revision, std::span<const uint8_t> password, std::span<const uint8_t> salt,
                   std::span<const uint8_t> userKey) {
    Bytes k = digest(EVP_sha256(), concat({password, salt, userKey}));
    if (revision < 6) return k;
    for (int round = 0;; ++round) {
        Bytes once = concat({password, k, userKey});
        Bytes repeated;
        repeated.reserve(once.size() * 64);
        for (int i = 0; i < 64; ++i) repeated.insert(repeated.end(), once.begin(), once.end());
        const Bytes e = aes(true, std::span(k).first(16), std::span(k).subspan(16, 16), repeated);
        if (e.size() < 16) throw PDFError::encrypted();
        int sum = 0;
        for (size_t i = 0; i < 16; ++i) sum += e[i];
        const EVP_MD* next = sum % 3 == 0 ? EVP_sha256() : sum % 3 == 1 ? EVP_sha384() : EVP_sha512();
        k = digest(next, e);
        if (round >= 63 && e.back() <= round - 31) break;
    }
    k.resize(32);
    return k;
}

std::optional<int64_t> integer(const PDFObject::Dict& dict, const std::string& key) {
    const auto it = dict.find(key);
    return it == dict.end() ? std::nullopt : it->second.intValue();
}

const Bytes* bytesOf(const PDFObject::Dict& dict, const std::string& key) {
    const auto it = dict.find(key);
    return it == dict.end() ? nullptr : it->second.stringBytes();
}

const std::string* nameOf(const PDFObject::Dict& dict, const std::string& key) {
    const auto it = dict.find(key);
    return it == dict.end() ? nullptr : it->second.name();
}

}  // namespace

Bytes PDFSecurity::rc4(std::span<const uint8_t> key, std::span<const uint8_t> data) {
    std::array<uint8_t, 256> s{};
    for (size_t i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
    if (!key.empty()) {
        uint8_t j = 0;
        for (size_t i = 0; i < 256; ++i) {
            j = static_cast<uint8_t>(j + s[i] + key[i % key.size()]);
            std::swap(s[i], s[j]);
        }
    }
    Bytes out(data.size());
    uint8_t i = 0;
    uint8_t j = 0;
    for (size_t k = 0; k < data.size(); ++k) {
        i = static_cast<uint8_t>(i + 1);
        j = static_cast<uint8_t>(j + s[i]);
        std::swap(s[i], s[j]);
        out[k] = data[k] ^ s[static_cast<uint8_t>(s[i] + s[j])];
    }
    return out;
}

PDFSecurity PDFSecurity::withEmptyPassword(const PDFObject::Dict& encrypt, const Bytes& firstID) {
    const std::string* filter = nameOf(encrypt, "Filter");
    if (filter == nullptr || *filter != "Standard") throw PDFError::encrypted();
    const int64_t v = integer(encrypt, "V").value_or(0);
    const int64_t r = integer(encrypt, "R").value_or(0);
    const Bytes* o = bytesOf(encrypt, "O");
    const Bytes* u = bytesOf(encrypt, "U");
    if (o == nullptr || u == nullptr || r < 2 || r > 6) throw PDFError::encrypted();
    PDFSecurity security;
    const auto metadata = encrypt.find("EncryptMetadata");
    security.plainMetadata_ = metadata != encrypt.end() && metadata->second.boolValue() == false;

    // The methods: one for everything before version 4, crypt filters named for strings and streams after.
    Method method = Method::rc4;
    if (v >= 4) {
        const auto filters = encrypt.find("CF");
        const auto methodOf = [&](const char* key) {
            const std::string* name = nameOf(encrypt, key);
            if (name == nullptr || *name == "Identity") return Method::none;
            const PDFObject::Dict* all = filters != encrypt.end() ? filters->second.dict() : nullptr;
            const auto entry = all ? all->find(*name) : PDFObject::Dict::const_iterator{};
            const PDFObject::Dict* filterDict = all && entry != all->end() ? entry->second.dict() : nullptr;
            const std::string* cfm = filterDict ? nameOf(*filterDict, "CFM") : nullptr;
            if (cfm == nullptr || *cfm == "None") return Method::none;
            if (*cfm == "V2") return Method::rc4;
            if (*cfm == "AESV2") return Method::aes128;
            if (*cfm == "AESV3") return Method::aes256;
            throw PDFError::encrypted();
        };
        security.strings_ = methodOf("StrF");
        security.streams_ = methodOf("StmF");
        method = security.streams_ != Method::none ? security.streams_ : security.strings_;
    } else if (v == 1 || v == 2) {
        security.strings_ = security.streams_ = Method::rc4;
    } else {
        throw PDFError::encrypted();
    }

    if (r >= 5) {
        // The file key is stored encrypted with a key made from the password and a salt of the user entry.
        const Bytes* ue = bytesOf(encrypt, "UE");
        if (u->size() < 48 || ue == nullptr || ue->size() < 32) throw PDFError::encrypted();
        const std::span<const uint8_t> user(*u);
        const Bytes check = passwordHash(static_cast<int>(r), {}, user.subspan(32, 8), {});
        if (!std::equal(check.begin(), check.begin() + 32, user.begin())) throw PDFError::passwordNeeded();
        const Bytes intermediate = passwordHash(static_cast<int>(r), {}, user.subspan(40, 8), {});
        const std::array<uint8_t, 16> zero{};
        security.key_ = aes(false, intermediate, zero, std::span(*ue).first(32));
        if (security.key_.size() != 32) throw PDFError::encrypted();
        return security;
    }

    // Revisions 2 to 4: the key from the padded empty password, the owner entry, the permissions and the ID.
    if (o->size() < 32 || u->size() < 16) throw PDFError::encrypted();
    int64_t bits = r == 2 ? 40 : integer(encrypt, "Length").value_or(40);
    if (method == Method::aes128) bits = 128;
    if (bits < 40 || bits > 128 || bits % 8 != 0) throw PDFError::encrypted();
    const size_t n = static_cast<size_t>(bits / 8);
    const auto p = static_cast<uint32_t>(integer(encrypt, "P").value_or(0));
    const std::array<uint8_t, 4> permissions = {static_cast<uint8_t>(p), static_cast<uint8_t>(p >> 8),
                                                static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 24)};
    Bytes input = concat({kPadding, std::span(*o).first(32), permissions, firstID});
    if (r >= 4 && security.plainMetadata_) input.insert(input.end(), 4, 0xFF);
    Bytes hash = digest(EVP_md5(), input);
    if (r >= 3) {
        for (int i = 0; i < 50; ++i) hash = digest(EVP_md5(), std::span(hash).first(n));
    }
    hash.resize(n);
    security.key_ = hash;

    // The empty password is the user password when the user entry is what it makes.
    bool opens = false;
    if (r == 2) {
        const Bytes made = rc4(security.key_, kPadding);
        opens = u->size() >= 32 && std::equal(made.begin(), made.end(), u->begin());
    } else {
        Bytes made = rc4(security.key_, digest(EVP_md5(), concat({kPadding, firstID})));
        for (uint8_t i = 1; i <= 19; ++i) {
            Bytes key = security.key_;
            for (uint8_t& b : key) b ^= i;
            made = rc4(key, made);
        }
        opens = std::equal(made.begin(), made.begin() + 16, u->begin());
    }
    if (!opens) throw PDFError::passwordNeeded();
    return security;
}

Bytes PDFSecurity::decrypt(Method method, std::span<const uint8_t> data, int64_t number, int64_t generation) const {
    if (method == Method::none) return Bytes(data.begin(), data.end());
    Bytes key = key_;
    if (method != Method::aes256) {
        // A key of each object's own, from the file key, its number and generation.
        const uint8_t salt[] = {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
                                static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(generation),
                                static_cast<uint8_t>(generation >> 8)};
        Bytes input = concat({key_, salt});
        if (method == Method::aes128) input.insert(input.end(), {'s', 'A', 'l', 'T'});
        key = digest(EVP_md5(), input);
        key.resize(std::min<size_t>(key_.size() + 5, 16));
    }
    if (method == Method::rc4) return rc4(key, data);
    // AES: a 16-byte initial vector, then whole blocks, the last padded.
    if (data.size() < 32) return {};
    const size_t blocks = (data.size() - 16) / 16 * 16;
    Bytes plain = aes(false, key, data.first(16), data.subspan(16, blocks));
    if (!plain.empty()) {
        const uint8_t pad = plain.back();
        if (pad >= 1 && pad <= 16 && pad <= plain.size()) plain.resize(plain.size() - pad);
    }
    return plain;
}

Bytes PDFSecurity::string(std::span<const uint8_t> data, int64_t number, int64_t generation) const {
    return decrypt(strings_, data, number, generation);
}

Bytes PDFSecurity::stream(std::span<const uint8_t> data, int64_t number, int64_t generation) const {
    return decrypt(streams_, data, number, generation);
}

}  // namespace tarnix
