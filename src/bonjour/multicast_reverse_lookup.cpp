// A one-shot multicast PTR query through avahi-client under a simple poll with a deadline.
#include "bonjour/multicast_reverse_lookup.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/defs.h>
#include <avahi-common/simple-watch.h>

#include <chrono>
#include <cmath>
#include <span>

#include "delivery/device_names.h"

namespace tarnix {

namespace {

constexpr uint16_t kClassIN = 1;
constexpr uint16_t kTypePTR = 12;

// Filled by the browser's hook on the calling thread, inside avahi_simple_poll_iterate.
struct Answer {
    std::optional<std::string> name;
    bool failed = false;
};

void recordHook(AvahiRecordBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event, const char*, uint16_t,
                uint16_t, const void* rdata, size_t size, AvahiLookupResultFlags, void* context) {
    auto* answer = static_cast<Answer*>(context);
    if (answer == nullptr) return;
    if (event == AVAHI_BROWSER_FAILURE) {
        answer->failed = true;
        return;
    }
    if (event != AVAHI_BROWSER_NEW || rdata == nullptr || answer->name) return;  // the first answer wins
    answer->name = DeviceNames::decodeWireName(std::span(static_cast<const uint8_t*>(rdata), size));
}

// Owners of the avahi objects, freed in reverse order of making.
struct PollHolder {
    AvahiSimplePoll* poll = avahi_simple_poll_new();
    ~PollHolder() {
        if (poll != nullptr) avahi_simple_poll_free(poll);
    }
};
struct ClientHolder {
    AvahiClient* client = nullptr;
    ~ClientHolder() {
        if (client != nullptr) avahi_client_free(client);  // frees its browsers too
    }
};

}  // namespace

std::optional<std::string> MulticastReverseLookup::name(const std::string& address, double seconds) {
    const auto queryName = DeviceNames::reverseQueryName(address);
    if (!queryName) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<int64_t>(std::llround(std::max(0.0, seconds) * 1000)));
    PollHolder poll;
    if (poll.poll == nullptr) return std::nullopt;
    ClientHolder client;
    int error = 0;
    // No flags: without a daemon this fails at once instead of waiting for one.
    client.client = avahi_client_new(avahi_simple_poll_get(poll.poll), static_cast<AvahiClientFlags>(0), nullptr,
                                     nullptr, &error);
    if (client.client == nullptr) return std::nullopt;
    Answer answer;
    // Avahi's names carry no final dot.
    std::string name = *queryName;
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (avahi_record_browser_new(client.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, name.c_str(), kClassIN, kTypePTR,
                                 AVAHI_LOOKUP_USE_MULTICAST, recordHook, &answer) == nullptr) {
        return std::nullopt;
    }
    while (!answer.name && !answer.failed) {
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (remaining.count() < 1) break;
        if (avahi_simple_poll_iterate(poll.poll, static_cast<int>(remaining.count())) != 0) break;
    }
    return answer.name;
}

std::optional<std::string> deviceNameLookup(const std::string& address) {
    if (auto name = MulticastReverseLookup::name(address, MulticastReverseLookup::kQuerySeconds)) return name;
    return DeviceNames::reverseDNS(address);
}

}  // namespace tarnix
