// DNS-SD registrations of the printers, through the dns_sd.h interface (Avahi's compatibility library here).
#include "bonjour/bonjour_advertiser.h"

#include <arpa/inet.h>
#include <dns_sd.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>

#include <exception>
#include <thread>
#include <utility>

#include "bonjour/instance_name.h"
#include "common/console.h"

namespace tarnix {

namespace {

// The TXT record's length travels as 16 bits.
constexpr size_t kMaxTXTBytes = 65535;

std::string quoted(const std::string& text) { return "\"" + console::escaped(text) + "\""; }

void printAll(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) console::line(line);
}

// An owned DNS-SD reference, deallocated when dropped: with Avahi that also ends the reference's helper thread
// and its bus connection, and the daemon withdraws what it registered.
class ServiceRef {
public:
    explicit ServiceRef(DNSServiceRef ref) : ref_(ref) {}
    ~ServiceRef() {
        if (ref_ != nullptr) DNSServiceRefDeallocate(ref_);
    }
    ServiceRef(const ServiceRef&) = delete;
    ServiceRef& operator=(const ServiceRef&) = delete;
    DNSServiceRef get() const { return ref_; }

private:
    DNSServiceRef ref_;
};

// Filled by the reply hook, which DNSServiceProcessResult runs on the "Bonjour" thread with lock_ held.
struct RegistrationResult {
    // The name the DNS-SD service registered the record under.
    std::optional<std::string> name;
    // The error the hook reported last, 0 for none. Avahi reports a registration it lost (the daemon went
    // away, the client failed) here while DNSServiceProcessResult itself succeeds.
    int32_t error = 0;
    // The hook's console lines, printed once the lock is released.
    std::vector<std::string> lines;
};

}  // namespace

struct BonjourAdvertiser::Registration {
    std::unique_ptr<RegistrationResult> result;  // the reply hook's context; outlives the reference
    std::unique_ptr<ServiceRef> ref;
    // As the service asked for it, with its own service name even when registered under another.
    BonjourRecord record;
    // The name this service chose after a conflict; absent under the record's own name.
    std::optional<std::string> renamed;
    uint64_t serial = 0;
};

namespace {

void DNSSD_API replyHook(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error, const char* name,
                         const char* type, const char* domain, void* context) {
    auto* result = static_cast<RegistrationResult*>(context);
    if (result == nullptr) return;
    const std::string nameText = name != nullptr ? name : "?";
    if (error == kDNSServiceErr_NoError) {
        result->name = nameText;
        result->error = 0;
        result->lines.push_back("Bonjour: registered " + quoted(nameText) + " as " +
                                console::escaped(type != nullptr ? type : "?") + " in " +
                                console::escaped(domain != nullptr ? domain : "?"));
    } else {
        result->error = error;
        result->lines.push_back("Bonjour: registration error " + std::to_string(error) + " for " + quoted(nameText));
    }
}

}  // namespace

std::shared_ptr<BonjourAdvertiser> BonjourAdvertiser::make(NameOnConflict nameOnConflict) {
    // Avahi's compatibility library otherwise prints a three-line warning on standard error at every registration.
    ::setenv("AVAHI_COMPAT_NOWARN", "1", 0);
    return std::shared_ptr<BonjourAdvertiser>(new BonjourAdvertiser(std::move(nameOnConflict)));
}

BonjourAdvertiser::BonjourAdvertiser(NameOnConflict nameOnConflict) : nameOnConflict_(std::move(nameOnConflict)) {}

BonjourAdvertiser::~BonjourAdvertiser() = default;

std::unique_ptr<BonjourAdvertiser::Registration> BonjourAdvertiser::registration(
    const BonjourRecord& record, const std::optional<std::string>& name, std::vector<std::string>& lines) {
    const std::string registeredName = bonjour::instanceName(name.value_or(record.serviceName));
    const Bytes txt = record.txtData();
    if (txt.size() > kMaxTXTBytes) throw RegistrationError(kDNSServiceErr_BadParam);

    auto made = std::make_unique<Registration>();
    made->result = std::make_unique<RegistrationResult>();
    DNSServiceRef ref = nullptr;
    const DNSServiceErrorType error = DNSServiceRegister(
        &ref, 0, kDNSServiceInterfaceIndexAny, registeredName.c_str(), record.registrationType.c_str(), nullptr,
        nullptr, htons(record.port), static_cast<uint16_t>(txt.size()), txt.empty() ? nullptr : txt.data(),
        replyHook, made->result.get());
    if (error == kDNSServiceErr_NoError && ref != nullptr) {
        made->ref = std::make_unique<ServiceRef>(ref);
        made->record = record;
        made->renamed = name;
        made->serial = nextSerial_++;
        return made;
    }
    if (ref != nullptr) DNSServiceRefDeallocate(ref);
    const int32_t code = error != kDNSServiceErr_NoError ? error : kDNSServiceErr_Unknown;
    if (code == RegistrationError::kNameConflict && !name && nameOnConflict_) {
        if (const auto other = nameOnConflict_(record.serviceName)) {
            lines.push_back("Bonjour: " + quoted(record.serviceName) + " is taken; advertising it as " + quoted(*other));
            return registration(record, *other, lines);
        }
    }
    throw RegistrationError(code);
}

bool BonjourAdvertiser::advertise(const BonjourRecord& record, const std::string& key) {
    std::vector<std::string> lines;
    std::exception_ptr failure;
    bool changed = false;
    {
        std::lock_guard guard(lock_);
        lost_.erase(key);
        if (auto found = registrations_.find(key); found != registrations_.end()) {
            Registration& current = *found->second;
            if (current.record == record) return false;
            if (current.record.serviceName == record.serviceName &&
                current.record.registrationType == record.registrationType && current.record.port == record.port) {
                const Bytes txt = record.txtData();
                if (txt.size() <= kMaxTXTBytes &&
                    DNSServiceUpdateRecord(current.ref->get(), nullptr, 0, static_cast<uint16_t>(txt.size()),
                                           txt.empty() ? nullptr : txt.data(), 0) == kDNSServiceErr_NoError) {
                    current.record = record;
                    return true;
                }
            }
            registrations_.erase(found);
        }
        try {
            registrations_[key] = registration(record, std::nullopt, lines);
            changed = true;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    printAll(lines);
    if (failure) std::rethrow_exception(failure);
    return changed;
}

// Dropped registrations are deallocated once the lock is released (each takes a bus round trip); out of the map,
// nothing else reaches them, and the "Bonjour" thread finds them gone when it looks under the lock.
void BonjourAdvertiser::withdraw(const std::string& key) {
    std::unique_ptr<Registration> dropped;
    std::lock_guard guard(lock_);
    lost_.erase(key);
    if (auto found = registrations_.find(key); found != registrations_.end()) {
        dropped = std::move(found->second);
        registrations_.erase(found);
    }
}

void BonjourAdvertiser::withdrawAll() {
    std::map<std::string, std::unique_ptr<Registration>> dropped;
    std::lock_guard guard(lock_);
    lost_.clear();
    dropped.swap(registrations_);
}

void BonjourAdvertiser::startThreadIfNeeded() {
    {
        std::lock_guard guard(lock_);
        if (threadStarted_) return;
        threadStarted_ = true;
    }
    std::weak_ptr<BonjourAdvertiser> weak = weak_from_this();
    std::thread([weak] {
        ::pthread_setname_np(::pthread_self(), "Bonjour");
        while (true) {
            const std::shared_ptr<BonjourAdvertiser> self = weak.lock();
            if (!self) return;
            self->processOnce();
        }
    }).detach();
}

void BonjourAdvertiser::retryLost(std::vector<std::string>& lines) {
    const auto now = std::chrono::steady_clock::now();
    if (lost_.empty() || (lastRetry_ && now - *lastRetry_ < kRetryInterval)) return;
    lastRetry_ = now;
    for (auto it = lost_.begin(); it != lost_.end();) {
        try {
            registrations_[it->first] = registration(it->second, std::nullopt, lines);
            lines.push_back("Bonjour: registered " + quoted(it->second.serviceName) + " again");
            it = lost_.erase(it);
        } catch (const std::exception&) {
            ++it;  // stays lost; tried again after the next interval
        }
    }
}

void BonjourAdvertiser::processOnce() {
    struct Watched {
        std::string key;
        uint64_t serial;
    };
    std::vector<std::string> lines;
    std::vector<Watched> watched;
    std::vector<pollfd> sockets;
    {
        std::lock_guard guard(lock_);
        retryLost(lines);
        for (const auto& [key, registration] : registrations_) {
            const int fd = DNSServiceRefSockFD(registration->ref->get());
            if (fd < 0) continue;
            watched.push_back({key, registration->serial});
            sockets.push_back({fd, POLLIN, 0});
        }
    }
    printAll(lines);
    lines.clear();
    if (sockets.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kIdleMilliseconds));
        return;
    }
    // A descriptor may be closed and reused by another registration while we wait; the serial checked under
    // the lock below keeps a stale event from touching anything but a harmless extra round.
    if (::poll(sockets.data(), sockets.size(), kPollMilliseconds) <= 0) return;

    for (size_t i = 0; i < sockets.size(); ++i) {
        if (sockets[i].revents == 0) continue;
        std::unique_ptr<Registration> dropped;
        std::lock_guard guard(lock_);
        auto found = registrations_.find(watched[i].key);
        if (found == registrations_.end() || found->second->serial != watched[i].serial) continue;
        Registration& current = *found->second;
        const DNSServiceErrorType error = DNSServiceProcessResult(current.ref->get());
        RegistrationResult& result = *current.result;
        lines.insert(lines.end(), result.lines.begin(), result.lines.end());
        result.lines.clear();

        // The DNS-SD service renamed the record by itself ("Name #2"); this service prefers a name that says
        // which computer the printer is on.
        const std::string ownName = bonjour::instanceName(current.record.serviceName);
        if (!current.renamed && result.error == 0 && result.name && *result.name != ownName && nameOnConflict_) {
            const auto other = nameOnConflict_(current.record.serviceName);
            if (other && *other != *result.name) {
                lines.push_back("Bonjour: " + quoted(current.record.serviceName) +
                                " is taken on this network; advertising it as " + quoted(*other) + " instead of " +
                                quoted(*result.name));
                const BonjourRecord record = current.record;
                dropped = std::move(found->second);
                registrations_.erase(found);
                dropped.reset();
                try {
                    registrations_[watched[i].key] = registration(record, *other, lines);
                } catch (const std::exception&) {
                    lost_[watched[i].key] = record;
                }
                continue;
            }
        }
        // A failed round, or an error the reply hook reported: the registration is gone at the DNS-SD service.
        if (error != kDNSServiceErr_NoError || result.error != 0) {
            const int32_t code = error != kDNSServiceErr_NoError ? error : result.error;
            lines.push_back("Bonjour: lost the registration for " + quoted(current.record.serviceName) + " (error " +
                            std::to_string(code) + "); will register it again");
            lost_[watched[i].key] = current.record;
            dropped = std::move(found->second);
            registrations_.erase(found);
        }
    }
    printAll(lines);
}

std::map<std::string, std::string> BonjourAdvertiser::registeredNames() const {
    std::lock_guard guard(lock_);
    std::map<std::string, std::string> names;
    for (const auto& [key, registration] : registrations_) {
        // The name the DNS-SD service confirmed, else the one asked for.
        names[key] = registration->result->name.value_or(
            registration->renamed.value_or(bonjour::instanceName(registration->record.serviceName)));
    }
    return names;
}

std::set<std::string> BonjourAdvertiser::lostKeys() const {
    std::set<std::string> keys;
    std::lock_guard guard(lock_);
    for (const auto& [key, record] : lost_) keys.insert(key);
    return keys;
}

bool BonjourAdvertiser::threadStarted() const {
    std::lock_guard guard(lock_);
    return threadStarted_;
}

}  // namespace tarnix
