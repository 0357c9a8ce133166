// The standard security handler of an encrypted PDF, for files that open without a password: those with an
// owner password only (they may be read by anyone; the owner password only guards changing them).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/bytes.h"
#include "conversion/pdf_object.h"

namespace tarnix {

class PDFSecurity {
public:
    // How the strings or the streams of a file are encrypted.
    enum class Method { none, rc4, aes128, aes256 };

    // The handler of the encryption dictionary `encrypt`, with the first element of the trailer's ID (empty
    // without one), checked against the empty user password. Throws PDFError::passwordNeeded when the file needs
    // a password, PDFError::encrypted when it uses a handler or method this reader does not have.
    static PDFSecurity withEmptyPassword(const PDFObject::Dict& encrypt, const Bytes& firstID);

    // The decrypted bytes of a string or of a stream's data of object `number` (generation `generation`).
    // Damaged data (AES data not a whole number of blocks, bad padding) gives what can be had of it.
    Bytes string(std::span<const uint8_t> data, int64_t number, int64_t generation) const;
    Bytes stream(std::span<const uint8_t> data, int64_t number, int64_t generation) const;

    // Whether a metadata stream is left unencrypted ("EncryptMetadata" false).
    bool plainMetadata() const { return plainMetadata_; }

    // RC4, which revisions 2 to 4 use (OpenSSL 3 keeps it only in its legacy provider).
    static Bytes rc4(std::span<const uint8_t> key, std::span<const uint8_t> data);

private:
    Bytes decrypt(Method method, std::span<const uint8_t> data, int64_t number, int64_t generation) const;

    Bytes key_;
    Method strings_ = Method::none;
    Method streams_ = Method::none;
    bool plainMetadata_ = false;
};

}  // namespace tarnix
