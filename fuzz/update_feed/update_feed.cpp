// Fuzzes the reading of the update feed, UpdateFeed::decode: the feed comes from the network. A feed that is
// read writes itself as text that reads back to the same feed; every decision on it answers without failing, and
// the release it chooses is one that validates.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support_kit/update_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    tarnix::UpdateFeed feed;
    try {
        feed = tarnix::UpdateFeed::decode(text);
    } catch (const tarnix::UpdateFeed::Problem&) {
        return 0;
    }

    const std::string written = feed.encoded();
    const auto again = tarnix::UpdateFeed::decode(written);
    if (!(again == feed) || again.encoded() != written) __builtin_trap();

    for (const auto& release : feed.releases) {
        (void)tarnix::UpdateFeed::validate(release);
        (void)tarnix::UpdateFeed::checksum(release.sha256, release);
        (void)tarnix::UpdateFeed::systemVersion({12, 0, 0}, release.minimumSystemVersion.value_or(release.version));
    }
    if (const auto chosen = feed.newestUpdate(0, {12, 0, 0})) {
        if (tarnix::UpdateFeed::validate(*chosen) || chosen->build < 1) __builtin_trap();
    }
    if (const auto moved = feed.movedURL("https://feeds.tarnix.app/feed.json")) {
        if (!tarnix::UpdateFeed::isAllowedDownload(*moved)) __builtin_trap();
    }
    return 0;
}
