// Reading the update feed and choosing from it.
#include "support_kit/update_feed.h"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "common/text.h"
#include "support_kit/web_address.h"

namespace tarnix {

namespace {

// The length is tested as well as the characters, since 64 digits are the 32 bytes of a SHA-256.
bool isHexDigest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

}  // namespace

// The Error base gets the whole sentence, while reason_ keeps the bare cause, so callers can use
// it without cutting it out of the message.
UpdateFeed::Problem::Problem(Kind kind, std::string message, std::string reason, int64_t format)
    : Error(std::move(message)), kind_(kind), reason_(std::move(reason)), format_(format) {}

UpdateFeed::Problem UpdateFeed::Problem::unreadable(std::string reason) {
    return Problem(Kind::unreadable, "the update feed couldn't be read: " + reason, reason, 0);
}

UpdateFeed::Problem UpdateFeed::Problem::newerFeed(int64_t format) {
    return Problem(Kind::newerFeed,
                   "the update feed is format " + std::to_string(format) +
                       ", newer than this Tarnix understands; download the latest Tarnix once",
                   {}, format);
}

UpdateFeed::Problem UpdateFeed::Problem::badRelease(std::string reason) {
    return Problem(Kind::badRelease, "the update feed lists a release Tarnix can't use: " + reason, reason, 0);
}

UpdateFeed::Release UpdateFeed::Release::fromJSON(const json::Reader& reader) {
    Release release;
    release.version = reader.get<std::string>("version");
    release.build = reader.get<int64_t>("build");
    release.url = reader.get<std::string>("url");
    release.sha256 = reader.get<std::string>("sha256");
    release.size = reader.getOptional<int64_t>("size");
    release.minimumSystemVersion = reader.getOptional<std::string>("minimumSystemVersion");
    release.date = reader.getOptional<std::string>("date");
    release.notes = reader.getOptional<std::string>("notes");
    return release;
}

json::Value UpdateFeed::Release::toJSON() const {
    json::Value object = json::Value::object();
    object["version"] = version;
    object["build"] = build;
    object["url"] = url;
    object["sha256"] = sha256;
    json::putOptional(object, "size", size);
    json::putOptional(object, "minimumSystemVersion", minimumSystemVersion);
    json::putOptional(object, "date", date);
    json::putOptional(object, "notes", notes);
    return object;
}

UpdateFeed UpdateFeed::decode(std::string_view bytes) {
    UpdateFeed feed;
    try {
        const json::Value document = json::parse(bytes);
        const json::Reader reader(document);
        feed.feedVersion = reader.get<int64_t>("feedVersion");
        feed.moved = reader.getOptional<std::string>("moved");
        feed.releases = reader.get<std::vector<Release>>("releases");
    } catch (const json::SyntaxError& e) {
        // Malformed JSON and JSON of the wrong shape both come out as Kind::unreadable, so a
        // caller needn't know the JSON library's exceptions to tell that the feed is no use.
        throw Problem::unreadable(e.what());
    } catch (const json::DecodeError& e) {
        throw Problem::unreadable(e.what());
    }
    // Only a higher number is refused: with currentFeedVersion at 1, a feed stating 2 throws.
    if (feed.feedVersion > currentFeedVersion) throw Problem::newerFeed(feed.feedVersion);
    return feed;
}

std::string UpdateFeed::encoded() const {
    json::Value object = json::Value::object();
    object["feedVersion"] = feedVersion;
    json::putOptional(object, "moved", moved);
    object["releases"] = json::toValue(releases);
    return json::write(object, json::kFileStyle);
}

std::optional<UpdateFeed::Release> UpdateFeed::newestUpdate(int64_t currentBuild, const SystemVersion& system) const {
    // Points into `releases`, which this const method leaves alone, so it stays valid through the
    // loop; the release is copied only on return.
    const Release* best = nullptr;
    for (const Release& release : releases) {
        // validate returns a reason when something is wrong, so a value here means "skip". One bad
        // entry is passed over and doesn't spoil the rest of the feed. With currentBuild 40 and
        // usable builds 41, 43 and 40, the result is 43.
        if (release.build <= currentBuild || validate(release)) continue;
        // A release that states no minimum runs anywhere. A minimum is read leniently: "12.x"
        // counts as 12.0.0.
        if (release.minimumSystemVersion && !systemVersion(system, *release.minimumSystemVersion)) continue;
        // Strictly greater: of equal builds the first in the feed stays.
        if (best == nullptr || release.build > best->build) best = &release;
    }
    if (best == nullptr) return std::nullopt;
    return *best;
}

// The checks run in order and the first failure is the one reported, so a release with several
// faults yields one reason.
std::optional<std::string> UpdateFeed::validate(const Release& release) {
    if (release.build < 1) return "build " + std::to_string(release.build);
    if (!isAllowedDownload(release.url)) return release.url + " isn't an https address";
    if (!isHexDigest(release.sha256)) {
        return "the SHA-256 of build " + std::to_string(release.build) + " isn't 64 hex digits";
    }
    return std::nullopt;
}

std::optional<std::string> UpdateFeed::movedURL(std::string_view from) const {
    if (!moved) return std::nullopt;
    // WebAddress keeps the text as written, so letter case is dealt with here: the scheme is
    // compared ignoring case, and the host is lower-cased before isMovableHost, which compares
    // exactly.
    const auto address = WebAddress::parse(*moved);
    if (!address || !text::equalIgnoringASCIICase(address->scheme, "https")) return std::nullopt;
    if (*moved == from) return std::nullopt;
    if (address->user || address->password) return std::nullopt;
    // A written ":443" is as good as no port; ":8443" refuses the move.
    if (address->port && *address->port != 443) return std::nullopt;
    if (!address->host || !isMovableHost(text::asciiLowercased(*address->host))) return std::nullopt;
    return *moved;
}

bool UpdateFeed::isMovableHost(std::string_view host) {
    // A fully qualified name may end in a dot, so "tarnix.app." has to match "tarnix.app".
    if (host.ends_with('.')) host.remove_suffix(1);
    return std::any_of(movableDomains.begin(), movableDomains.end(), [host](std::string_view domain) {
        if (host == domain) return true;
        // The character before the suffix must be a dot, or a foreign name that merely ends alike
        // would pass. "dl.tarnix.app" has 13 characters and the domain 10, so index 2 is looked at
        // and is "."; in "nottarnix.app" it is "t", which is refused. The size test comes first
        // because the unsigned index would otherwise wrap below zero.
        return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
    });
}

bool UpdateFeed::isAllowedDownload(std::string_view text) {
    const auto address = WebAddress::parse(text);
    if (!address) return false;
    if (text::equalIgnoringASCIICase(address->scheme, "https")) return address->host && !address->host->empty();
    if (text::equalIgnoringASCIICase(address->scheme, "http")) {
        if (!address->host) return false;
        const std::string host = text::asciiLowercased(*address->host);
        // The whole host must equal an entry: "localhost.example" is not loopback. Parsed IPv6
        // hosts keep their brackets, so "[::1]" is the entry they match.
        return std::find(loopbackHosts.begin(), loopbackHosts.end(), host) != loopbackHosts.end();
    }
    return false;
}

bool UpdateFeed::checksum(std::string_view digest, const Release& release) {
    // Testing one side is enough, because a digest equal to 64 hex digits is itself 64 hex digits.
    return isHexDigest(release.sha256) && text::equalIgnoringASCIICase(digest, release.sha256);
}

bool UpdateFeed::systemVersion(const SystemVersion& system, std::string_view required) {
    // The numbers are compared, not the text: 15.10 satisfies "15.9" because 10 is greater than 9,
    // where a string comparison would say the opposite.
    return system >= SystemVersion::parse(required);
}

std::optional<std::string> UpdateFeed::fileDigest(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // The unique_ptr frees the context on every return below. The EVP calls report success as 1.
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    char buffer[65536];
    while (in) {
        in.read(buffer, sizeof buffer);
        // The last read usually comes up short and puts the stream in a failed state, yet its
        // bytes still count, so gcount is used before the loop tests the stream again. A file of
        // 70000 bytes arrives as 65536 and then 4464. An empty file adds nothing and gets the
        // digest of no bytes.
        const std::streamsize got = in.gcount();
        if (got > 0 && EVP_DigestUpdate(context.get(), buffer, static_cast<size_t>(got)) != 1) return std::nullopt;
    }
    // Reaching the end sets the fail bit too, so testing `!in` would reject every file. Only the
    // bad bit means a read error, and without this check the digest of a partly read file would be
    // returned.
    if (in.bad()) return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xA7 becomes "a7", and 32 bytes make 64 digits.
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0F];
    }
    return text;
}

}  // namespace tarnix
