// Keeps the service's printers advertised over DNS-SD: registers their records, updates a changed TXT record in
// place, renames a printer whose name another device holds, registers lost records again and withdraws them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bonjour/registration_error.h"
#include "printer/bonjour_record.h"

namespace tarnix {

class BonjourAdvertiser final : public std::enable_shared_from_this<BonjourAdvertiser> {
public:
    // The name to advertise a printer under when its own (`taken`) is used by another device; absent keeps it.
    using NameOnConflict = std::function<std::optional<std::string>(const std::string& taken)>;

    // A record the DNS-SD service dropped is tried again no more often than this.
    static constexpr std::chrono::seconds kRetryInterval{5};
    // The "Bonjour" thread waits this long for replies in one round, and idles this long with nothing registered.
    static constexpr int kPollMilliseconds = 500;
    static constexpr int kIdleMilliseconds = 250;

    // Also asks the DNS-SD library not to warn on standard error that it is a compatibility layer; call it on the
    // main thread before other threads read the environment.
    static std::shared_ptr<BonjourAdvertiser> make(NameOnConflict nameOnConflict);
    ~BonjourAdvertiser();
    BonjourAdvertiser(const BonjourAdvertiser&) = delete;
    BonjourAdvertiser& operator=(const BonjourAdvertiser&) = delete;

    // Registers the record under the key, or updates the TXT record of the registration already there when only
    // the TXT differs. True when something was registered or updated, false when the same record stands already.
    // A pending retry of the key is dropped. Throws RegistrationError when the record cannot be registered; the
    // key is then neither registered nor retried.
    bool advertise(const BonjourRecord& record, const std::string& key);
    // Drops the key's registration and its pending retry.
    void withdraw(const std::string& key);
    // Drops every registration and every pending retry.
    void withdrawAll();
    // Starts the "Bonjour" thread once; it serves the replies of the DNS-SD service and registers lost records
    // again, for as long as the advertiser is owned by anyone.
    void startThreadIfNeeded();

    // The names the keys are registered under now: the name the DNS-SD service confirmed, else the one asked for.
    std::map<std::string, std::string> registeredNames() const;
    // The keys whose records wait to be registered again.
    std::set<std::string> lostKeys() const;
    bool threadStarted() const;

private:
    struct Registration;

    explicit BonjourAdvertiser(NameOnConflict nameOnConflict);

    // With lock_ held. Lines to print once the lock is released are added to `lines`.
    std::unique_ptr<Registration> registration(const BonjourRecord& record, const std::optional<std::string>& name,
                                               std::vector<std::string>& lines);
    void retryLost(std::vector<std::string>& lines);
    // One round of the "Bonjour" thread: retries, then replies for at most kPollMilliseconds.
    void processOnce();

    const NameOnConflict nameOnConflict_;

    mutable std::mutex lock_;  // guards everything below, and every call on a registration's DNS-SD reference
    std::map<std::string, std::unique_ptr<Registration>> registrations_;
    std::map<std::string, BonjourRecord> lost_;
    std::optional<std::chrono::steady_clock::time_point> lastRetry_;
    bool threadStarted_ = false;
    uint64_t nextSerial_ = 1;  // tells registrations apart across a round's unlocked poll
};

}  // namespace tarnix
