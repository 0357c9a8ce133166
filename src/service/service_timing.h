// The intervals of the service's background threads. The service runs with the defaults; tests of the real
// executable shorten them through two environment variables, read once at start-up, so that a day's pruning or
// an hour of back-off takes seconds:
//   TARNIX_TEST_MAINTENANCE="STATUS,PRUNE"               seconds between status writes and between prunings
//   TARNIX_TEST_VPN="EVERY,SLOW_AFTER,MAX_INTERVAL,TIMEOUT"  the VPN watcher's pacing
//   TARNIX_TEST_BODY_PACE="GRACE,WINDOW,BYTES_PER_SECOND"  the slowest request body (seconds, seconds, bytes)
//   TARNIX_TEST_CONNECTIONS="TOTAL[,PER_CLIENT]"          open connections in all (and of one client), so a full
//                                                         service takes few
//   TARNIX_TEST_DIE_IN_DELIVERY="JOB NAME"                the service kills itself as a spooled document of a job
//                                                         of that name begins its delivery, as a document that
//                                                         crashes the service would
//   TARNIX_TEST_HOLD_SAVE="FILES,JOB NAME"               a spooled save of a job of that name waits, once it
//                                                         has named that many files, until an orderly stop
//                                                         begins, so a test can change the folder under it
//   TARNIX_TEST_PAGE_LIMITS="MEBIBYTES,SECONDS[,WALL]"    a page process's memory, processor time and (optional)
//                                                         time on the clock, so a page beyond them fails in seconds
// Each figure is a positive number of seconds; a variable that does not read as such is ignored whole.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "access/access_gate.h"
#include "platform/tailscale.h"
#include "platform/worker_process.h"
#include "wire/http_reader.h"

namespace tarnix {

struct ServiceTiming {
    // Seconds between two writes of the status file.
    double statusInterval = 30;
    // Seconds between two prunings of the archive and the job log: one day.
    double pruneInterval = 86400;
    TailscaleWatcher::Timing vpn{};
    // The slowest a request body may come in.
    HTTPRequestReader::BodyPace bodyPace = HTTPRequestReader::kDefaultBodyPace;
    // Open connections of every client and listener together, and of one client.
    int64_t connectionsInAll = kConnectionsInAll;
    int64_t connectionsPerClient = AccessGate::kConnectionsPerAddress;
    // The job whose delivery kills the service; absent (the default) for none.
    std::optional<std::string> dieInDeliveryOf = std::nullopt;
    // The job whose save waits for a stop, and after how many files; absent (the default) for none.
    struct HeldSave {
        int64_t files = 0;
        std::string jobName;
    };
    std::optional<HeldSave> holdSave = std::nullopt;
    // The limits of a page worker; absent: the worker's own (WorkerProcess::kPageLimits).
    std::optional<WorkerProcess::Limits> pageLimits;

    static constexpr int64_t kConnectionsInAll = 512;

    // The defaults with what `environment` overrides.
    static ServiceTiming fromEnvironment(const std::map<std::string, std::string>& environment);
    // The same for the process environment.
    static ServiceTiming fromEnvironment();
};

}  // namespace tarnix
