// Restart in place: new settings (or a new build) take effect when the service starts again. The running service
// lets its deliveries finish, withdraws its Bonjour records, closes the control socket, hands over the
// certificates trusted until restart, stops its children, and then either exits for its service manager to start
// it again or replaces itself with a fresh start of the same executable, keeping its process id.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnix {

class ConnectionShares;
class PrinterRouter;
class RequestDrain;

struct RestartPlan {
    std::shared_ptr<PrinterRouter> router;
    // Withdraws every Bonjour record; empty while nothing is advertised.
    std::function<void()> withdrawAdvertising;
    // Stops the control server (closes the socket, removes its file); empty while there is none.
    std::function<void()> stopControl;
    // Where the certificates trusted until restart are handed to the next start.
    std::filesystem::path trustedUntilRestartFile;
    // The longest wait for deliveries to finish, and for requests under way (uploads) to finish before them.
    std::chrono::milliseconds drainWait = std::chrono::seconds(60);
    // The requests of both listeners: new ones are turned away with 503 from the start of the restart, those under
    // way finish first (or are answered 503 after drainWait); absent: requests are not waited for.
    std::shared_ptr<RequestDrain> requests;
    // The connections of both listeners: from the start of the restart on, requests arriving slower than a phone
    // sends are judged by what they bring (and answered 503), and answers whose clients have stopped reading are
    // ended, again and again while the restart waits, since it waits for no client that does not listen. Absent:
    // neither is done.
    std::shared_ptr<ConnectionShares> connections;
    // The listeners, whose sockets pass to the fresh start with the connections waiting in their queues.
    // stopAccepting: they stop taking connections (and return once they have); waitForConnections: until every
    // connection they took has ended, or until the time given, true when all have. Empty while there are none.
    std::function<void()> stopAccepting = nullptr;
    std::function<bool(std::chrono::steady_clock::time_point)> waitForConnections = nullptr;
};

// What the process was started as, taken once at the very start: the running executable, the arguments and the
// signal mask, which the process changes for itself and must not pass on to its fresh start.
struct StartingPoint {
    // /proc/self/exe resolved, " (deleted)" cut, so that an executable replaced by an upgrade starts the new
    // file; argv[0] when it cannot be resolved.
    std::string executable;
    std::vector<std::string> arguments;
    // The mask at capture; SIGHUP, SIGTERM and SIGINT are in it already (blocked before main), and stay blocked
    // through every exec of a restart.
    sigset_t signalMask{};
    // This start is the fresh start of a restart in place (told by kRestartedInPlace in the environment, which
    // capture() takes out again so that no child inherits it).
    bool restartedInPlace = false;

    // The environment variable a restart in place hands its fresh start.
    static constexpr const char* kRestartedInPlace = "TARNIX_RESTARTED_IN_PLACE";

    // Call on the main thread before any other thread starts: it changes the environment.
    static StartingPoint capture(int argc, char** argv);
};

namespace Restart {

// Whether a service manager started the service and restarts it when it exits: XPC_SERVICE_NAME (launchd) or
// INVOCATION_ID (systemd) present, not empty and not "0". The name of that manager, or absent.
std::optional<std::string> serviceManager(const std::map<std::string, std::string>& environment);

// The executable behind a /proc/self/exe link text: " (deleted)" at the end is cut, since an upgrade that
// replaced the file leaves the old inode under that name and the new file at the path.
std::string runningExecutable(const std::string& linkText);

// Set once on the main thread during start-up: the starting point first, the plan when the service objects
// exist. A restart asked for before the plan is set is ignored.
void setStartingPoint(StartingPoint point);
void setPlan(RestartPlan plan);

// Asks for a restart from any thread without waiting: the restart runs on a thread of its own. A second request
// while one runs, or one before the plan is set, does nothing. For the signal that asks for new settings.
void request(const std::string& reason);

// Whether this start is the fresh start of a restart in place.
bool restartedInPlace();

// Starts the starting point again at once, in place of this process, nothing of it passed on but the standard
// streams; for start-up, which has no service objects yet. A failed exec ends with "could not restart (<error>)"
// and status 2.
[[noreturn]] void startAgain();

// Runs the restart on the calling thread; never returns. Steps: the restart line; new requests turned away and up
// to drainWait for the requests under way (requests arriving slower than a phone sends answered 503 at once, those
// still arriving after drainWait too, and stalled answers ended all the while); every printer draining; up to
// drainWait for the deliveries; Bonjour withdrawn; control socket closed; trust handed over; children killed
// and reaped; the listeners stop taking connections and every connection they took ends with its answer; then
// exit 0 under a service manager, or exec of the starting point with the current environment, every descriptor
// above 2 closed but the state folder's lock and the listening sockets, which pass to the fresh start (see
// ListenerHandOver). A failed exec ends with "could not restart (<error>)" and status 2.
[[noreturn]] void inPlace(const std::string& reason);

}  // namespace Restart

}  // namespace tarnix
