// The e-mail that carries saved files: a MIME message (RFC 2045-2049) with a short text and each file as a
// Base64 attachment, written for `sendmail -t`, which takes the recipients from its To header.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tarnix::MailMessage {

// Writes the message to `output` (created or replaced). Each recipient must pass FollowUp::isEmailAddress, so
// no address can carry a line break or a second header; a non-ASCII subject or file name is encoded
// (RFC 2047 words, RFC 2231 parameters). Throws std::invalid_argument for a recipient that is no address and
// std::filesystem::filesystem_error when a file cannot be read or the message cannot be written.
void write(const std::filesystem::path& output, const std::vector<std::string>& recipients, const std::string& subject,
           const std::vector<std::filesystem::path>& files, std::chrono::system_clock::time_point date);

// The MIME type an attachment is sent as, by its extension.
std::string contentType(const std::filesystem::path& file);

}  // namespace tarnix::MailMessage
