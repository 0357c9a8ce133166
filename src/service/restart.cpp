// Restart in place.
#include "service/restart.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "access/certificate_trust.h"
#include "access/connection_shares.h"
#include "common/console.h"
#include "outbox/outbox_destination.h"
#include "platform/process_runner.h"
#include "rendering/render_helper.h"
#include "printer/printer_router.h"
#include "printer/virtual_printer.h"
#include "service/banner.h"
#include "service/connection_serving.h"
#include "service/fatal.h"
#include "service/listener_hand_over.h"
#include "service/orderly_stop.h"
#include "service/state_folder_lock.h"

extern char** environ;

namespace tarnix {

namespace {

// How long requests cut off at the end of the wait for uploads get to have their answers written, and how long
// the connections taken before the listeners stopped get to end with theirs.
constexpr std::chrono::seconds kAnswerWait{10};

// How long the killed children get to be reaped: SIGKILL leaves them no choice, so this is only scheduling.
constexpr std::chrono::seconds kReapWait{3};

// How often the restart's waits end the answers that stalled since the last time.
constexpr std::chrono::milliseconds kStallSweep{250};

// The process-wide restart values. Written on the main thread during start-up; read by the thread that
// restarts, which a signal may start at any moment, hence the lock.
struct RestartValues {
    std::mutex lock;  // guards point and plan
    std::optional<StartingPoint> point;
    std::shared_ptr<const RestartPlan> plan;
    // Set by the first restart; there is no way back from one.
    std::atomic<bool> underway{false};
};

RestartValues& values() {
    // Never destroyed: the restarting thread may use it while the process ends.
    static RestartValues* instance = new RestartValues;
    return *instance;
}

std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Every printer's deliveries queued so far, waited for on a thread of its own, for at most `limit`: a delivery
// stuck in a follow-up action must not hold the restart for ever. True when all were done in time.
bool waitForDeliveries(const std::shared_ptr<PrinterRouter>& router, std::chrono::milliseconds limit) {
    struct Done {
        std::mutex lock;  // guards finished
        std::condition_variable changed;
        bool finished = false;
    };
    auto done = std::make_shared<Done>();
    std::vector<std::shared_ptr<VirtualPrinter>> printers;
    if (router) printers = router->printers();
    std::thread([done, printers] {
        for (const auto& printer : printers) printer->waitForDeliveries();
        // A combine runs on its destination's own queue, and may have been started by what was just delivered.
        for (const auto& printer : printers) printer->waitForDestination();
        std::lock_guard guard(done->lock);
        done->finished = true;
        done->changed.notify_all();
    }).detach();
    std::unique_lock guard(done->lock);
    return done->changed.wait_for(guard, limit, [&done] { return done->finished; });
}

// Waits with `wait` until it says everything is done, or until `until`; meanwhile the answers whose clients stopped
// reading are ended, again and again, since new ones stall while the restart waits. True when everything was done.
bool waitEndingStalls(const RestartPlan& steps, const std::function<bool(std::chrono::steady_clock::time_point)>& wait,
                      std::chrono::steady_clock::time_point until) {
    for (;;) {
        if (steps.connections) steps.connections->endStalledAnswers();
        const auto step = std::min(until, std::chrono::steady_clock::now() + kStallSweep);
        if (wait(step)) return true;
        if (step >= until) return false;
    }
}

// The end of serving before the exec: the listeners stop taking connections, whose queues then wait for the
// fresh start instead of meeting a closed port, and every connection taken ends with an answer: a request that
// arrives is answered 503 (the drain has begun), a connection waiting for its next request after an answer is
// closed, one that has not sent its first request yet gets a moment to send it. Only then may the exec close
// them: a connection closed with a request unread is reset, and its client never reads an answer.
void endConnections(const RestartPlan& steps) {
    if (steps.stopAccepting) steps.stopAccepting();
    if (steps.requests) {
        steps.requests->begin(std::chrono::steady_clock::now());
        steps.requests->handOver();
    }
    if (!steps.waitForConnections) return;
    if (!waitEndingStalls(steps, steps.waitForConnections, std::chrono::steady_clock::now() + kAnswerWait)) {
        console::line("A connection is still being answered; restarting anyway");
    }
}

// Kills every child the service still runs and reaps them, so that none is left as a zombie of the fresh
// start, which knows nothing of them.
void stopChildren() {
    // The render helper goes first, with its document and page processes: the work they did ends as stopped,
    // not failed, and is delivered again by the fresh start.
    RenderHelper::stop();
    ProcessRunner::terminateAll();
    const auto deadline = std::chrono::steady_clock::now() + kReapWait;
    while (ProcessRunner::runningCount() > 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A run that has let go of its child may not have reaped it yet; whatever is left is reaped here.
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
        if (pid > 0) continue;
        if (pid < 0 && errno == EINTR) continue;
        if (pid < 0) break;  // ECHILD: no child at all
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Marks every descriptor above 2 close-on-exec: the fresh start must find only standard input, output and
// error, or each restart would leak the listener, the log and every connection into the next image. Marking
// rather than closing keeps them usable by the other threads until the exec, and still open when it fails.
void closeOnExecAboveStandardStreams() {
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Kernels before 5.11 lack the flag: every open descriptor is marked one by one.
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return;
    const int own = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        const int fd = std::atoi(entry->d_name);
        if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
    ::closedir(folder);
}

// Replaces the process with a fresh start of `point`, with this environment (and the restart's mark when
// `markRestart`).
[[noreturn]] void execStartingPoint(std::optional<StartingPoint>& point, bool markRestart) {
    if (!point || point->executable.empty()) fail("could not restart (the running program is not known)");
    std::vector<char*> argv;
    for (std::string& argument : point->arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const std::string mark = std::string(StartingPoint::kRestartedInPlace) + "=1";
    const int lock = StateFolderLock::heldDescriptor();
    const std::string lockMark = std::string(StateFolderLock::kHandedOver) + "=" + std::to_string(lock);
    std::vector<char*> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) environment.push_back(*entry);
    if (markRestart) environment.push_back(const_cast<char*>(mark.c_str()));
    closeOnExecAboveStandardStreams();
    // The lock of the state folder goes through the exec open: another tarnixd waiting for the folder must not
    // get in between the two images.
    if (lock > 2 && ::fcntl(lock, F_SETFD, 0) == 0) environment.push_back(const_cast<char*>(lockMark.c_str()));
    // So do the listening sockets, with the connections in their queues: nobody is refused while the new image
    // starts.
    std::string listeners = ListenerHandOver::passOn();
    if (!listeners.empty()) environment.push_back(listeners.data());
    environment.push_back(nullptr);
    // The fresh start must not begin with SIGPIPE ignored, which an exec would pass on. SIGHUP, SIGTERM and SIGINT stay
    // blocked through the exec, whatever the mask the process was started with: one arriving before the new
    // image waits for them stays pending for it instead of ending the process.
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t mask = point->signalMask;
    sigaddset(&mask, SIGHUP);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    ::execve(point->executable.c_str(), argv.data(), environment.data());
    const int error = errno;
    fail("could not restart (" + std::string(std::strerror(error)) + ")");
}

}  // namespace

StartingPoint StartingPoint::capture(int argc, char** argv) {
    StartingPoint point;
    for (int i = 0; i < argc; ++i) point.arguments.emplace_back(argv[i]);
    char link[4096];
    const ssize_t n = ::readlink("/proc/self/exe", link, sizeof link - 1);
    if (n > 0) {
        point.executable = Restart::runningExecutable(std::string(link, static_cast<size_t>(n)));
    } else if (!point.arguments.empty()) {
        point.executable = point.arguments.front();
    }
    pthread_sigmask(SIG_SETMASK, nullptr, &point.signalMask);
    if (const char* flag = std::getenv(kRestartedInPlace)) {
        point.restartedInPlace = std::string_view(flag) == "1";
        ::unsetenv(kRestartedInPlace);
    }
    return point;
}

namespace Restart {

std::optional<std::string> serviceManager(const std::map<std::string, std::string>& environment) {
    const auto startedBy = [&environment](const char* name) {
        const auto found = environment.find(name);
        return found != environment.end() && !found->second.empty() && found->second != "0";
    };
    if (startedBy("XPC_SERVICE_NAME")) return "launchd";
    if (startedBy("INVOCATION_ID")) return "systemd";
    return std::nullopt;
}

std::string runningExecutable(const std::string& linkText) {
    constexpr std::string_view kDeleted = " (deleted)";
    if (linkText.ends_with(kDeleted)) return linkText.substr(0, linkText.size() - kDeleted.size());
    return linkText;
}

void setStartingPoint(StartingPoint point) {
    std::lock_guard guard(values().lock);
    values().point = std::move(point);
}

void setPlan(RestartPlan plan) {
    std::lock_guard guard(values().lock);
    values().plan = std::make_shared<const RestartPlan>(std::move(plan));
}

void request(const std::string& reason) {
    {
        std::lock_guard guard(values().lock);
        if (!values().plan || !values().point) return;
    }
    if (values().underway) return;
    std::thread([reason] { inPlace(reason); }).detach();
}

void inPlace(const std::string& reason) {
    // Only the first restart runs; a later caller waits here for the end of the process.
    if (values().underway.exchange(true)) {
        while (true) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    std::shared_ptr<const RestartPlan> plan;
    std::optional<StartingPoint> point;
    {
        std::lock_guard guard(values().lock);
        plan = values().plan;
        point = values().point;
    }
    const RestartPlan empty;
    const RestartPlan& steps = plan ? *plan : empty;

    console::line(internetDateTime(std::chrono::system_clock::now()) + " Restarting " + reason);

    // Uploads under way finish, and their documents are taken in, before the printers drain: a client whose
    // upload began before the restart is answered as before it, and every later request gets 503 with
    // Retry-After. Requests arriving slower than a phone sends are answered so at once, and answers nobody reads
    // end, so that a crowd holds the restart up no longer than a phone's upload would; past the wait, uploads
    // still arriving are answered 503 too, which takes a moment.
    if (steps.requests) {
        const auto begun = std::chrono::steady_clock::now();
        steps.requests->begin(begun + steps.drainWait);
        if (steps.connections) steps.connections->judgePacesFromNow();
        const auto idle = [&steps](std::chrono::steady_clock::time_point until) {
            return steps.requests->waitUntilIdle(until);
        };
        if (!waitEndingStalls(steps, idle, begun + steps.drainWait + kAnswerWait)) {
            console::line("A request is still being answered; restarting anyway");
        }
    }

    std::vector<std::shared_ptr<VirtualPrinter>> printers;
    if (steps.router) printers = steps.router->printers();
    for (const auto& printer : printers) printer->setDraining(true);
    // A job handed to a user's outbox is delivered: the agent finishes it from there, and the fresh start finds
    // it there should it be asked for it again. Waiting for the agent's answer would only cut it short.
    OutboxDestination::handOverWaitingJobs(true);
    if (!waitForDeliveries(steps.router, steps.drainWait)) {
        console::line("A delivery is still running; restarting anyway, and it will be delivered again");
    }

    // Whatever still runs is stopped, not interrupted: its record says so before the children it waits on end,
    // and it gets a moment to remove what it wrote; the fresh start delivers it whole.
    OrderlyStop::windDownDeliveries();

    if (steps.withdrawAdvertising) steps.withdrawAdvertising();
    if (steps.stopControl) steps.stopControl();
    if (!steps.trustedUntilRestartFile.empty()) CertificateTrust::shared().handOver(steps.trustedUntilRestartFile);
    stopChildren();
    endConnections(steps);
    std::fflush(nullptr);

    std::map<std::string, std::string> environment;
    for (const char* name : {"XPC_SERVICE_NAME", "INVOCATION_ID"}) environment[name] = environmentValue(name);
    if (const auto manager = serviceManager(environment)) {
        console::line("Exiting so " + *manager + " starts Tarnix again with the new settings");
        std::fflush(nullptr);
        ::_exit(0);
    }

    execStartingPoint(point, true);
}

bool restartedInPlace() {
    std::lock_guard guard(values().lock);
    return values().point && values().point->restartedInPlace;
}

void startAgain() {
    std::optional<StartingPoint> point;
    {
        std::lock_guard guard(values().lock);
        point = values().point;
    }
    std::fflush(nullptr);
    execStartingPoint(point, false);
}

}  // namespace Restart

}  // namespace tarnix
