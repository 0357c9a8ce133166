// The update feed: the maker's JSON list of downloadable builds, and the decisions an updater makes from it
// (which release to take, where the feed may move, which downloads and checksums to accept). No network traffic
// happens here; the application fetches the feed and the download.
//
// An update's integrity rests on HTTPS to the feed's host: the feed carries no signature, and the checksum it
// lists only proves that the download is the file that same feed named.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "json/json_reader.h"
#include "support_kit/system_version.h"

namespace tarnix {

struct UpdateFeed {
    struct Release {
        std::string version;  // shown to people, not compared
        int64_t build = 0;    // greater is newer; 1 or more
        std::string url;
        std::string sha256;  // 64 hex digits, either case
        std::optional<int64_t> size = std::nullopt;
        // The oldest operating-system version the release runs on ("12", "12.4"), compared with
        // DeviceInfo::systemVersion(): on Linux the VERSION_ID of os-release.
        std::optional<std::string> minimumSystemVersion = std::nullopt;
        std::optional<std::string> date = std::nullopt;
        std::optional<std::string> notes = std::nullopt;

        static Release fromJSON(const json::Reader& reader);
        json::Value toJSON() const;
        bool operator==(const Release&) const = default;
    };

    // Why a feed cannot be used; the message is the text shown for it.
    class Problem : public Error {
    public:
        enum class Kind { unreadable, newerFeed, badRelease };

        static Problem unreadable(std::string reason);
        static Problem newerFeed(int64_t format);
        static Problem badRelease(std::string reason);

        Kind kind() const { return kind_; }
        // The text of unreadable and badRelease; the feed's format for newerFeed.
        const std::string& reason() const { return reason_; }
        int64_t format() const { return format_; }

        bool operator==(const Problem& other) const {
            return kind_ == other.kind_ && reason_ == other.reason_ && format_ == other.format_;
        }

    private:
        Problem(Kind kind, std::string message, std::string reason, int64_t format);

        Kind kind_;
        std::string reason_;
        int64_t format_ = 0;
    };

    // The newest format of feed this build reads.
    static constexpr int64_t currentFeedVersion = 1;
    // The maker's own domains: the only ones the feed may move to (sub-domains included).
    static constexpr std::array<std::string_view, 2> movableDomains = {"marrowby.com", "tarnix.app"};
    // Hosts to which a plain-HTTP download is allowed: this computer only, for tests and local mirrors.
    static constexpr std::array<std::string_view, 4> loopbackHosts = {"localhost", "127.0.0.1", "::1", "[::1]"};

    int64_t feedVersion = currentFeedVersion;
    std::optional<std::string> moved = std::nullopt;
    std::vector<Release> releases;

    // Reads a feed; throws Problem (unreadable with the reader's description, or newerFeed). Releases are not
    // checked here.
    static UpdateFeed decode(std::string_view bytes);
    // Pretty-printed, keys sorted, "/" plain, absent fields left out.
    std::string encoded() const;

    // The usable release with the highest build above `currentBuild` that runs on `system`; of equal builds the
    // first in the feed.
    std::optional<Release> newestUpdate(int64_t currentBuild, const SystemVersion& system) const;
    // Why `release` cannot be used, or nothing when it can.
    static std::optional<std::string> validate(const Release& release);
    // The address to fetch the feed from from now on: `moved`, when it is an https address on the default port,
    // without user or password, on a host within movableDomains and other than `from`.
    std::optional<std::string> movedURL(std::string_view from) const;
    // Whether the lower-case `host` (one trailing "." allowed) is one of movableDomains or below one.
    static bool isMovableHost(std::string_view host);
    // https with a host, or http to a loopback host.
    static bool isAllowedDownload(std::string_view address);
    // Whether `digest` (hex) is the release's checksum, in either case. A release whose checksum is not 64 hex
    // digits matches nothing, so an empty or cut digest never passes.
    static bool checksum(std::string_view digest, const Release& release);
    // Whether `system` is at least the version `required` names (read as SystemVersion::parse does).
    static bool systemVersion(const SystemVersion& system, std::string_view required);
    // The SHA-256 of the file as 64 lower-case hex digits; absent when it cannot be read.
    static std::optional<std::string> fileDigest(const std::filesystem::path& path);

    bool operator==(const UpdateFeed&) const = default;
};

}  // namespace tarnix
