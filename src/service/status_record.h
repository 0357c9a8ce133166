// How the running service describes itself: the status record for status.json and the control channel, the
// build on disk, and the remote-access information. (The one-line description of a printer is printerSummary.)
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "control/control_records.h"
#include "platform/tailscale.h"
#include "service/service_context.h"
#include "service/service_status.h"
#include "settings/remote_access_settings.h"

namespace tarnix {

class AccessGate;
class PrinterRouter;
class VirtualPrinter;

// Whether CUPS answered the last sharing refresh. One instance; the sharing thread is its only writer.
class CUPSState final {
public:
    struct Value {
        // Absent until the first refresh ends.
        std::optional<bool> reachable;
        std::optional<std::string> error;
        bool operator==(const Value&) const = default;
    };

    Value value() const {
        std::lock_guard guard(lock_);
        return value_;
    }
    void set(Value value) {
        std::lock_guard guard(lock_);
        value_ = std::move(value);
    }

private:
    // Guards value_.
    mutable std::mutex lock_;
    Value value_;
};

// What the status record and the remote-access information read of the running service besides its context.
// Filled once by start-up before any thread that reads it starts; read without a lock afterwards. The objects
// it points to guard their own state.
struct StatusSources {
    // The port, the kind of service, whether CUPS is shared, the outbox root, the remote-access settings.
    std::shared_ptr<const ServiceContext> context = std::make_shared<const ServiceContext>();
    std::shared_ptr<PrinterRouter> router;
    std::chrono::system_clock::time_point startedAt{};
    // System service only: each printer's owner's outbox folder.
    std::map<std::string, std::filesystem::path> outboxes;
    std::shared_ptr<CUPSState> cupsState;
    std::shared_ptr<AccessGate> gate;
    // The IPPS listener's port while it runs.
    std::optional<uint16_t> ippsPort;
    std::optional<std::string> certificateFingerprint;
    // The VPN status found at start-up, and the watcher that keeps the latest.
    std::optional<Tailscale::Status> tailscale;
    std::shared_ptr<TailscaleWatcher> tailscaleWatcher;
    // This computer's host name as URLs carry it.
    std::string host;
    // Shared printers taken down while they held jobs (their queue went away); none when empty.
    std::function<std::vector<std::shared_ptr<VirtualPrinter>>()> retiredPrinters;
    // The addresses of this computer's interfaces, IPv6 ones possibly in brackets; none when empty.
    std::function<std::vector<std::string>()> interfaceAddresses;
    // The process id written into the record: getpid() when absent.
    std::optional<int32_t> pid;
    // The current time; the system clock when empty.
    std::function<std::chrono::system_clock::time_point()> clock;
};

// The status record, made now on the calling thread from each object under its own lock. Never throws.
// Retired printers follow the router's, of kind "retired", so that their held jobs stay in sight.
ServiceStatus currentStatus(const StatusSources& sources);

// Jobs waiting in an owner's outbox folder: entries named "job-..." that are no ".partial" and hold no
// "result.json" yet. An unreadable folder counts as empty.
int64_t outboxJobsWaiting(const std::filesystem::path& folder);

// The build number of the installed application. This service is not installed as an application bundle,
// so there is none: absent.
std::optional<std::string> appBuildOnDisk();

// The remote-access information the companion application shows.
RemoteAccessInfo remoteAccessInfo(const StatusSources& sources);

}  // namespace tarnix
