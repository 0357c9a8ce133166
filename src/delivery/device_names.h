// The names of the phones and tablets that print, found from their network addresses and cached per address,
// for the {device} token of file names. IPP clients do not send their device's name.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace tarnix {

class DeviceNames final {
public:
    // Finds a raw host name for an address; may block; is called from threads of its own.
    using Lookup = std::function<std::optional<std::string>(const std::string& address)>;
    using Clock = std::chrono::system_clock;

    static constexpr double kDefaultTimeout = 2;     // seconds a print job waits for a name
    static constexpr double kDefaultLifetime = 600;  // seconds an answer (or a silence) is reused

    DeviceNames();

    // The process-wide cache every folder printer asks.
    static const std::shared_ptr<DeviceNames>& shared();

    // The device name of a client address: the cached name while it is younger than the lifetime, else a new
    // lookup given at most the time-out, tidied; the address itself when nothing usable came back in time;
    // the empty text without an address. Never throws.
    std::string name(const std::optional<std::string>& address, Clock::time_point now);

    // Replaces the lookup; the daemon sets a multicast query followed by reverseDNS when it builds its host
    // names. Lookups already running keep the hook they started with.
    void setLookup(Lookup lookup);
    void setTimeout(double seconds);
    void setLifetime(double seconds);

    // The name as file names show it: without a trailing root dot and one local suffix (".local", ".lan",
    // ".home", ".home.arpa"); absent when nothing is left or what is left is only digits, dots and colons.
    static std::optional<std::string> tidyHostName(const std::string& name);
    // getnameinfo with a name required; absent for text that is no address or an address without a name.
    static std::optional<std::string> reverseDNS(const std::string& address);
    // "20.1.168.192.in-addr.arpa." or the 32 nibbles of an IPv6 address + "ip6.arpa."; absent for no address.
    static std::optional<std::string> reverseQueryName(const std::string& address);
    // A name in DNS wire format as dotted text ("iPhone.local"); absent for compression pointers, labels that
    // run past the end, or no label at all.
    static std::optional<std::string> decodeWireName(std::span<const uint8_t> wire);

private:
    struct Entry {
        std::string name;
        Clock::time_point stored;
    };

    std::mutex lock_;  // guards everything below
    Lookup lookup_;
    double timeout_ = kDefaultTimeout;
    double lifetime_ = kDefaultLifetime;
    std::map<std::string, Entry> cache_;
};

}  // namespace tarnix
