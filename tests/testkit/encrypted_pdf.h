// Encrypted copies of PDFs, made by qpdf in each method of the standard security handler: the files phones and
// PDF tools hand over with an owner password only (anyone may open them) or with a user password.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "testkit/run_tool.h"

namespace tarnix::test {

struct EncryptionMethod {
    const char* name;
    const char* arguments;  // qpdf's key length and options after the two passwords
};

// RC4 with 40 and 128 bit keys (revisions 2 and 3), AES with 128 bits (revision 4) and 256 bits (revision 6).
inline const std::vector<EncryptionMethod>& encryptionMethods() {
    static const std::vector<EncryptionMethod> methods{
        {"RC4 40", "40"}, {"RC4 128", "128 --use-aes=n"}, {"AES 128", "128 --use-aes=y"}, {"AES 256", "256"}};
    return methods;
}

// Writes `target`: `source` encrypted with `method`, the user password `user` (empty: it opens without one) and
// an owner password. The passwords are the test's own words, without quotes.
inline void encryptPDF(const std::filesystem::path& source, const std::filesystem::path& target,
                       const std::string& user, const EncryptionMethod& method) {
    runOrFail("qpdf --allow-weak-crypto --encrypt '" + user + "' owner " + method.arguments + " -- " +
              quotedPath(source) + " " + quotedPath(target));
}

}  // namespace tarnix::test
