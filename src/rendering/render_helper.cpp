// The render helper: the service's side (starting the helper, handing it work, reading what comes back) and the
// helper's own loop (its queue, its document processes and how they ended).
#include "rendering/render_helper.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "common/service_stop.h"
#include "common/suspect_drawing.h"
#include "conversion/pdf_merger.h"
#include "conversion/raster_decoder.h"
#include "delivery/page_renderer.h"
#include "rendering/poppler_renderer.h"
#include "rendering/tesseract_recognizer.h"

extern char** environ;

namespace tarnix::RenderHelper {

// One life of a helper process: the sessions handed to it that have not ended, and, once it has ended, how many
// it held then. A session cut by the end is that end's only possible cause when it was all the helper held.
struct HelperLife {
    uint64_t held = 0;
    std::optional<uint64_t> heldAtEnd;
};

namespace {

// A request's message: at most this long (its parameters are small; the document goes by descriptor).
constexpr size_t kMaxRequest = 64 * 1024;
// The end of a document process, as the helper sends it: the wait status, its processor seconds, and whether the
// helper killed it for the service.
constexpr size_t kEndRecord = 8 + 8 + 1;
// The first descriptor of the helper after standard input, output and error: its channel.
constexpr int kChannel = 3;
constexpr size_t kReadChunk = 1 << 20;

void putNumber(Bytes& out, uint64_t value) {
    for (int b = 0; b < 8; ++b) out.push_back(static_cast<uint8_t>(value >> (8 * b)));
}

uint64_t getNumber(const uint8_t* data) {
    uint64_t value = 0;
    for (int b = 0; b < 8; ++b) value |= uint64_t{data[b]} << (8 * b);
    return value;
}

bool writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t put = ::send(fd, data, size, MSG_NOSIGNAL);
        if (put < 0 && errno == ENOTSOCK) {
            const ssize_t written = ::write(fd, data, size);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return false;
            data += written;
            size -= static_cast<size_t>(written);
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        data += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

// Reads exactly `size` bytes; false at an end before them.
bool readExactly(int fd, uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t got = ::read(fd, data, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        data += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

// ---- The service's side ----

// A helper process as the service runs it.
struct Instance {
    explicit Instance(const char* processName) : name(processName) {}
    const char* name;  // its first argument, as the process list shows it
    pid_t pid = -1;
    FileDescriptor channel;
    std::shared_ptr<HelperLife> life;
};

struct HelperState {
    std::mutex lock;  // guards the rest, and the HelperLife of each instance
    // The helper all work goes to, and the suspects' own (see SuspectDrawing), started while suspects draw.
    Instance shared{"tarnixd-render"};
    Instance suspects{"tarnixd-render-suspects"};
    std::string account = "nobody";
};

HelperState& state() {
    // Never destroyed: sessions on other threads may use it while the process exits.
    static HelperState* instance = new HelperState;
    return *instance;
}

// Reaps the helper when it has ended; true when it has (or is not ours to wait for any more).
bool helperEnded(Instance& helper) {
    if (helper.pid <= 0) return true;
    int status = 0;
    const pid_t got = ::waitpid(helper.pid, &status, WNOHANG);
    return got == helper.pid || (got < 0 && errno == ECHILD);
}

void forgetHelper(Instance& helper, bool kill) {
    if (helper.pid > 0) {
        if (kill) ::kill(helper.pid, SIGKILL);
        int status = 0;
        while (::waitpid(helper.pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    helper.pid = -1;
    helper.channel.reset();
    helper.life.reset();
}

// Whether the helper has closed its end of the channel, which it holds until it exits: the kernel closes it, the
// lowest of its descriptors, before the sockets of its work, so a session that finds its work cut finds this too
// when the helper has ended, and not when the helper only refused that work (it could not fork for it).
bool channelClosed(const Instance& helper) {
    if (!helper.channel) return true;
    pollfd watch{helper.channel.get(), POLLIN | POLLRDHUP, 0};
    return ::poll(&watch, 1, 0) > 0 && watch.revents != 0;
}

// Starts the helper: this very program again, in its hidden mode, with its end of the channel as descriptor 3 and
// nothing else of ours. Spawned (vfork and exec) rather than forked: the service has threads.
void startHelper(Instance& helper, const std::string& account) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        throw RenderError::failed("the page renderer could not be started (" + std::string(std::strerror(errno)) + ")");
    }
    FileDescriptor ours(ends[0]);
    FileDescriptor theirs(ends[1]);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, theirs.get(), kChannel);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, kChannel + 1);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::string name = helper.name;
    std::string mode(kModeArgument);
    std::string user = account;
    char* argv[] = {name.data(), mode.data(), user.data(), nullptr};
    pid_t pid = -1;
    const int result = ::posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, argv, environ);
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
        throw RenderError::failed("the page renderer could not be started (" + std::string(std::strerror(result)) + ")");
    }
    helper.pid = pid;
    helper.channel = std::move(ours);
    helper.life = std::make_shared<HelperLife>();
}

// The suspects' turns: the suspects' helper works for one suspect at a time, in the order they asked, so that
// whatever ends it was that one document's doing.
struct SuspectTurns {
    std::mutex lock;  // guards the rest; never held while the helper's is taken
    std::condition_variable changed;
    std::deque<uint64_t> waiting;
    uint64_t tickets = 0;
    bool taken = false;
};

SuspectTurns& suspectTurns() {
    static SuspectTurns* instance = new SuspectTurns;
    return *instance;
}

// The suspects' helper, once no suspect waits and no work is in it: it ends, rather than keep a process with
// poppler and the fonts set up for the next death, which is rare.
void retireSuspectsHelper() {
    HelperState& helper = state();
    std::lock_guard guard(helper.lock);
    if (helper.suspects.pid > 0 && (!helper.suspects.life || helper.suspects.life->held == 0)) {
        forgetHelper(helper.suspects, true);
    }
}

void giveSuspectsTurnBack() noexcept {
    SuspectTurns& turns = suspectTurns();
    bool idle = false;
    {
        std::lock_guard guard(turns.lock);
        turns.taken = false;
        idle = turns.waiting.empty();
        turns.changed.notify_all();
    }
    if (idle) retireSuspectsHelper();
}

// Waits for the suspects' turn; the turn is held while the result lives. Throws ServiceStopping when a stop begins.
std::shared_ptr<void> takeSuspectsTurn() {
    SuspectTurns& turns = suspectTurns();
    std::unique_lock guard(turns.lock);
    const uint64_t ticket = ++turns.tickets;
    turns.waiting.push_back(ticket);
    // Looked at again now and then: an orderly stop ends every wait without a notice of its own.
    constexpr auto kLookAgain = std::chrono::milliseconds(200);
    while (turns.taken || turns.waiting.front() != ticket) {
        if (ServiceStop::underway()) {
            std::erase(turns.waiting, ticket);
            turns.changed.notify_all();
            throw ServiceStopping();
        }
        turns.changed.wait_for(guard, kLookAgain);
    }
    turns.waiting.pop_front();
    turns.taken = true;
    static int held = 0;
    return std::shared_ptr<void>(&held, [](void*) { giveSuspectsTurnBack(); });
}

// The document in a sealed memfd, for the helper to map.
FileDescriptor documentDescriptor(std::span<const uint8_t> document) {
    FileDescriptor fd(::memfd_create("tarnix-document", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) throw std::system_error(errno, std::generic_category(), "holding a document for the page renderer");
    if (!writeAll(fd.get(), document.data(), document.size())) {
        throw std::system_error(errno ? errno : EIO, std::generic_category(), "holding a document for the page renderer");
    }
    ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    return fd;
}

// Sends data with descriptors over a unix socket: 0, or the errno that stopped it.
int sendWithDescriptors(int channel, const void* data, size_t size, std::span<const int> fds) {
    iovec part{const_cast<void*>(data), size};
    alignas(cmsghdr) char control[CMSG_SPACE(3 * sizeof(int))] = {};
    if (fds.size() > 3) return EINVAL;
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = CMSG_SPACE(fds.size_bytes());
    cmsghdr* rights = CMSG_FIRSTHDR(&header);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(fds.size_bytes());
    std::memcpy(CMSG_DATA(rights), fds.data(), fds.size_bytes());
    for (;;) {
        if (::sendmsg(channel, &header, MSG_NOSIGNAL) >= 0) return 0;
        if (errno != EINTR) return errno;
    }
}

// Sends the request with its three descriptors; false when the helper is gone.
bool sendRequest(int channel, const Bytes& message, const int (&fds)[3]) {
    return sendWithDescriptors(channel, message.data(), message.size(), fds) == 0;
}

// ---- The helper's side ----

// The slots of this document process (see Slots): the socket to the helper, or none outside one.
struct SlotState {
    int descriptor = -1;
    int held = 0;        // the opening's slot, until taken
    int localGrants = 0;  // outside a document process: asked for, and so granted
};

SlotState& slotState() {
    static SlotState instance;
    return instance;
}

void sendSlotMessages(uint8_t message, int count) {
    if (count <= 0) return;
    const Bytes messages(static_cast<size_t>(count), message);
    // A helper that is gone takes this process with it.
    writeAll(slotState().descriptor, messages.data(), messages.size());
}

struct Pending {
    Bytes message;
    FileDescriptor document;
    FileDescriptor end;
    FileDescriptor results;
};

// A document process as the helper sees it: the service's end socket, the slot messages, and its share.
struct Running {
    FileDescriptor end;
    FileDescriptor control;  // slots asked for and given back by the document process, granted by the helper
    int held = 1;            // the slot of its opening, from its start
    int asked = 0;           // asked for and not yet granted
    int most = 1;            // slots it may hold at once
    bool shortWork = false;  // a preview, or a document with at most one page to draw
    bool killed = false;     // by the helper, for a service that gave the work up
};

// The messages of the slot socket, a byte each: the document process asks for a slot, gives one back, or says it
// has at most one page to draw; the helper grants a slot.
constexpr uint8_t kAsk = 'W';
constexpr uint8_t kGiveBack = 'R';
constexpr uint8_t kShort = 'S';
constexpr uint8_t kGrant = 'G';
// The descriptor of the slot socket in a document process.
constexpr int kSlotDescriptor = 5;
// How much nicer than short work the processes of a long document are.
constexpr int kLongNice = 5;

// The document and page processes are the kernel's first choice when memory runs out, not the helper: it is small,
// and its end would cut every document in flight. A process that left root can no longer open its own
// oom_score_adj (its /proc files are root's then), so the helper opens its own before it leaves root, and sets it
// to 1000 only for each fork, which hands the figure on, and back at once.
struct OOMScore {
    int descriptor = -1;
    std::string own;  // the helper's figure, as it was at its start
};

OOMScore& oomScore() {
    static OOMScore instance;
    return instance;
}

void openOOMScore() {
    const int fd = ::open("/proc/self/oom_score_adj", O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    // Above the descriptors a document process keeps, which closes it with the rest.
    oomScore().descriptor = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    ::close(fd);
    char text[32] = {};
    if (::pread(oomScore().descriptor, text, sizeof text - 1, 0) > 0) oomScore().own = text;
    while (!oomScore().own.empty() && (oomScore().own.back() == '\n' || oomScore().own.back() == ' ')) {
        oomScore().own.pop_back();
    }
    if (oomScore().own.empty()) oomScore().own = "0";
}

void setOwnOOMScore(const std::string& value) {
    if (oomScore().descriptor < 0) return;
    [[maybe_unused]] const ssize_t put = ::pwrite(oomScore().descriptor, value.data(), value.size(), 0);
}

// In a process that may still write its own figure (one that never left root): the same directly.
void becomeFirstOOMChoice() {
    if (const int adjust = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC); adjust >= 0) {
        const char value[] = "1000";
        [[maybe_unused]] const ssize_t put = ::write(adjust, value, sizeof value - 1);
        ::close(adjust);
    }
}

// Root gives itself up for the account: a document is never worked on with root's rights.
bool leaveRoot(const std::string& account) {
    if (::geteuid() != 0 && ::getuid() != 0) return true;
    const passwd* entry = ::getpwnam(account.c_str());
    if (entry == nullptr) entry = ::getpwnam("nobody");
    if (entry == nullptr) return false;
    const uid_t uid = entry->pw_uid;
    const gid_t gid = entry->pw_gid;
    if (uid == 0) return false;
    return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0 &&
           ::geteuid() == uid && ::getuid() == uid;
}

// A small PDF of one page with a line in an unembedded standard font: drawing it once sets up poppler's global
// state and fontconfig's font list in the helper, which every child then starts with.
Bytes warmUpPDF() {
    const std::vector<std::string> objects{
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 50] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
        "<< /Length 38 >>\nstream\nBT /F1 12 Tf 10 20 Td (Tarnix) Tj ET\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    std::string text = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(text.size());
        text += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = text.size();
    text += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const size_t offset : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        text += line;
    }
    text += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
            std::to_string(xref) + "\n%%EOF\n";
    return Bytes(text.begin(), text.end());
}

void warmUp() {
    try {
        const Bytes pdf = warmUpPDF();
        RenderedDocument document(pdf, RenderedDocument::Encrypted::refuse);
        if (document.pageCount() > 0) (void)document.imageHere(0, 36);
    } catch (const std::exception&) {
        // Only speed is lost: each child sets up what it needs itself.
    }
}

#ifdef TARNIX_TEST_TRIGGERS
// For tests of a helper's end, in builds with the tests only: a document holding the text TARNIX_TEST_END_HELPER
// names ends its helper each time a document process starts on it, as a document that crashed the helper would.
void endHelperWhenAsked(std::span<const uint8_t> document, pid_t helper) {
    const char* marker = std::getenv("TARNIX_TEST_END_HELPER");
    if (marker == nullptr || *marker == '\0') return;
    const std::string_view text(marker);
    if (std::search(document.begin(), document.end(), text.begin(), text.end()) != document.end()) {
        ::kill(helper, SIGKILL);
    }
}
#endif

// The document process: the work of one request, with the document's limits, in a process group of its own so that
// the helper can end it with its page processes.
[[noreturn]] void documentMain(Pending& request, int control, int slots, const WorkerProcess::Limits& pageLimits,
                               pid_t helper) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != helper) ::_exit(1);
    becomeFirstOOMChoice();
    for (int number = 1; number < NSIG; ++number) {
        if (number != SIGKILL && number != SIGSTOP) ::signal(number, SIG_DFL);
    }
    ::signal(SIGPIPE, SIG_IGN);  // a service that went away is seen as a failed write
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Moved above the numbers they take, so that neither lands on the other's place.
    const int documentFd = ::fcntl(request.document.get(), F_DUPFD, 10);
    const int resultsFd = ::fcntl(request.results.get(), F_DUPFD, 10);
    const int slotFd = ::fcntl(control, F_DUPFD, 10);
    if (documentFd < 0 || resultsFd < 0 || slotFd < 0) ::_exit(2);
    // Only the document, the results pipe and the slot socket: the helper's channel and the other requests'
    // descriptors are not this document's. What a library says on standard error goes nowhere.
    const int quiet = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (quiet >= 0) ::dup2(quiet, STDERR_FILENO);
    ::dup2(documentFd, 3);
    ::dup2(resultsFd, 4);
    ::dup2(slotFd, kSlotDescriptor);
    ::close_range(kSlotDescriptor + 1, ~0u, 0);
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    ::fcntl(4, F_SETFD, FD_CLOEXEC);
    ::fcntl(kSlotDescriptor, F_SETFD, FD_CLOEXEC);
    slotState().descriptor = kSlotDescriptor;
    slotState().held = 1;

    // The document process parses the document: it has the page limits itself, with room above them for its page
    // processes, each of which has them again from where it starts.
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    const auto cpu = static_cast<rlim_t>(pageLimits.cpuSeconds);
    const rlimit time{cpu, static_cast<rlim_t>(kDocumentCPUSeconds) + 1};
    ::setrlimit(RLIMIT_CPU, &time);
    struct stat info {};
    if (::fstat(3, &info) != 0) ::_exit(2);
    std::string statm;
    {
        char text[128] = {};
        const int file = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
        if (file >= 0) {
            [[maybe_unused]] const ssize_t got = ::read(file, text, sizeof text - 1);
            ::close(file);
        }
        statm = text;
    }
    const uint64_t base = std::strtoull(statm.c_str(), nullptr, 10) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    const auto size = static_cast<uint64_t>(std::max<off_t>(0, info.st_size));
    const rlimit space{static_cast<rlim_t>(base + size + pageLimits.memoryBytes),
                       static_cast<rlim_t>(base + size + 2 * pageLimits.memoryBytes + (256ull << 20))};
    if (base == 0 || ::setrlimit(RLIMIT_AS, &space) != 0) ::_exit(2);

    std::span<const uint8_t> document;
    if (size > 0) {
        void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, 3, 0);
        if (mapped == MAP_FAILED) ::_exit(2);
        document = std::span<const uint8_t>(static_cast<const uint8_t*>(mapped), size);
    }
#ifdef TARNIX_TEST_TRIGGERS
    endHelperWhenAsked(document, helper);
#endif
    // Opening has the page's time on the clock too: SIGALRM ends a document process that has not opened the
    // document by then (announceOpened stops the clock).
    ::alarm(static_cast<unsigned>(pageLimits.wallSeconds > 0 ? pageLimits.wallSeconds : WorkerProcess::kWallSeconds));
    RecordWriter out(4);
    Unpacker message(request.message);
    int status = 0;
    try {
        const auto kind = static_cast<Kind>(message.number());
        DocumentTask task{document, Unpacker(message.rest()), slots, pageLimits, out};
        switch (kind) {
            case Kind::pages: drawPagesTask(task); break;
            case Kind::textLayer: textLayerTask(task); break;
            case Kind::preview: previewTask(task); break;
            case Kind::pageCount: pageCountTask(task); break;
            case Kind::photo: photoTask(task); break;
            case Kind::rasterPages: rasterPagesTask(task); break;
            case Kind::toPDF: toPDFTask(task); break;
            case Kind::merge: mergeTask(task); break;
            default: throw Error("the render helper's message is damaged");
        }
    } catch (const std::bad_alloc&) {
        out.failure(WorkerError(WorkerError::Kind::memory, "needs more than " +
                                                               WorkerProcess::describeMemory(pageLimits.memoryBytes) +
                                                               " of memory"));
    } catch (const std::exception& error) {
        out.failure(error);
    }
    ::_exit(status);
}

class Helper {
public:
    Helper(int channel, int signals) : channel_(channel), signals_(signals) {
        const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
        processors_ = static_cast<int>(std::max(1L, processors));
    }

    int loop() {
        for (;;) {
            std::vector<pollfd> watched{{channel_, POLLIN, 0}, {signals_, POLLIN, 0}};
            std::vector<pid_t> order;
            for (auto& [pid, running] : running_) {
                watched.push_back({running.end.get(), POLLIN | POLLRDHUP, 0});
                watched.push_back({running.control ? running.control.get() : -1, POLLIN, 0});
                order.push_back(pid);
            }
            const int ready = ::poll(watched.data(), watched.size(), 1000);
            if (ready < 0 && errno != EINTR) return 3;
            for (size_t i = 0; i < order.size(); ++i) {
                auto found = running_.find(order[i]);
                if (found == running_.end()) continue;
                if (watched[3 + 2 * i].revents != 0) readSlots(found->first, found->second);
                if (watched[2 + 2 * i].revents == 0 || found->second.killed) continue;
                // The service gave the work up (it never writes on this socket): its processes are ended.
                ::kill(-found->first, SIGKILL);
                found->second.killed = true;
            }
            if (watched[1].revents != 0) {
                signalfd_siginfo info{};
                while (::read(signals_, &info, sizeof info) == sizeof info) {
                }
            }
            reap();
            if (watched[0].revents & POLLIN) {
                if (!receive()) return end();
            } else if (watched[0].revents & (POLLHUP | POLLERR)) {
                return end();
            }
            schedule();
        }
    }

private:
    // Reads one request; false when the service is gone.
    bool receive() {
        Bytes message(kMaxRequest);
        iovec part{message.data(), message.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(3 * sizeof(int))] = {};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(channel_, &header, MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR) return true;
        if (got <= 0) return false;
        message.resize(static_cast<size_t>(got));
        std::vector<FileDescriptor> fds;
        for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                fds.emplace_back(fd);
            }
        }
        if (fds.size() != 3 || (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) return true;  // dropped: its
        // end socket closes, which the service reads as a helper that failed it
        Pending pending{std::move(message), std::move(fds[0]), std::move(fds[1]), std::move(fds[2])};
        // A preview or a page count is one page or less: it goes before the documents waiting to be opened.
        (isShort(pending) ? shortWork_ : waiting_).push_back(std::move(pending));
        return true;
    }

    static bool isShort(const Pending& pending) {
        try {
            Unpacker header(pending.message);
            for (int field = 0; field < 4; ++field) header.number();
            const uint64_t kind = header.number();
            return kind <= UINT8_MAX && isShortKind(static_cast<Kind>(kind));
        } catch (const Error&) {
            return false;
        }
    }

    // The slot messages of a document process.
    void readSlots(pid_t pid, Running& running) {
        uint8_t messages[256];
        const ssize_t got = ::recv(running.control.get(), messages, sizeof messages, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
            running.control.reset();  // the document process is ending; its reaping frees its slots
            return;
        }
        for (ssize_t i = 0; i < got; ++i) {
            switch (messages[i]) {
                case kAsk:
                    if (running.held + running.asked < running.most) ++running.asked;
                    break;
                case kGiveBack:
                    if (running.held > 0) --running.held;
                    break;
                case kShort: running.shortWork = true; break;
                default: break;
            }
        }
        if (running.asked > 0 && std::find(turns_.begin(), turns_.end(), pid) == turns_.end()) turns_.push_back(pid);
    }

    int used() const {
        int total = 0;
        for (const auto& [pid, running] : running_) total += running.held;
        return total;
    }

    int usedByLongDocuments() const {
        int total = 0;
        for (const auto& [pid, running] : running_) total += running.shortWork ? 0 : running.held;
        return total;
    }

    // Hands out free slots: a slot for each processor, and one more that the pages of long documents never take,
    // so that a preview, a document's opening or a one-page document never waits behind them. In this order:
    // short work (previews, page counts, single photos), the pages of short documents, the openings of documents (first come, first served), then the
    // pages of long documents, one page at a time round the documents that asked (each asks again for its next
    // page once one is done, and goes to the back).
    void schedule() {
        // Work the service gave up before it began is dropped.
        for (auto* queue : {&shortWork_, &waiting_}) {
            std::erase_if(*queue, [](const Pending& pending) {
                pollfd watch{pending.end.get(), POLLIN | POLLRDHUP, 0};
                return ::poll(&watch, 1, 0) > 0;
            });
        }
        const int total = processors_ + 1;
        int used = this->used();
        while (used < total) {
            if (!shortWork_.empty()) {
                if (start(shortWork_.front(), true)) ++used;
                shortWork_.pop_front();
                continue;
            }
            if (grantNext(true)) {
                ++used;
                continue;
            }
            if (!waiting_.empty() && running_.size() < kMostDocuments) {
                if (start(waiting_.front(), false)) ++used;
                waiting_.pop_front();
                continue;
            }
            if (usedByLongDocuments() < processors_ && grantNext(false)) {
                ++used;
                continue;
            }
            break;
        }
    }

    // Grants a slot to the first document in turn (of the short ones, or of the long ones) that asked for one.
    bool grantNext(bool shortWork) {
        for (auto it = turns_.begin(); it != turns_.end();) {
            auto found = running_.find(*it);
            if (found == running_.end() || found->second.asked == 0 || !found->second.control) {
                it = turns_.erase(it);
                continue;
            }
            Running& running = found->second;
            if (running.shortWork != shortWork) {
                ++it;
                continue;
            }
            const pid_t pid = *it;
            turns_.erase(it);
            --running.asked;
            ++running.held;
            if (::send(running.control.get(), &kGrant, 1, MSG_NOSIGNAL) != 1) {
                --running.held;  // gone: its reaping ends it
                running.control.reset();
                return true;
            }
            if (running.asked > 0) turns_.push_back(pid);
            return true;
        }
        return false;
    }

    // Starts the document process of a request, holding the slot it opens the document with; false when it
    // could not be started (the service is told by its end socket closing).
    bool start(Pending& request, bool shortWork) {
        Unpacker header(request.message);
        WorkerProcess::Limits limits;
        int wanted = 1;
        Bytes rest;
        try {
            limits.memoryBytes = header.number();
            limits.cpuSeconds = static_cast<int>(std::clamp<uint64_t>(header.number(), 1, 3600));
            limits.wallSeconds = static_cast<int>(std::clamp<uint64_t>(header.number(), 1, 86400));
            const uint64_t parallel = header.number();
            // 0: as many as there are processors.
            wanted = parallel == 0 ? processors_ : static_cast<int>(std::min<uint64_t>(parallel, 64));
            const auto remaining = header.rest();
            rest.assign(remaining.begin(), remaining.end());
        } catch (const Error&) {
            return false;  // dropped, as a damaged message is
        }
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
        FileDescriptor ours(ends[0]), theirs(ends[1]);
        request.message = std::move(rest);
        const pid_t helper = ::getpid();
        setOwnOOMScore("1000");
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(channel_);
            ::close(signals_);
            documentMain(request, theirs.get(), wanted, limits, helper);
        }
        setOwnOOMScore(oomScore().own);
        if (pid < 0) return false;
        ::setpgid(pid, pid);
        Running running;
        running.end = std::move(request.end);
        running.control = std::move(ours);
        running.most = std::max(1, wanted);
        running.shortWork = shortWork;
        running_.emplace(pid, std::move(running));
        return true;
    }

    void reap() {
        for (;;) {
            int status = 0;
            rusage usage{};
            const pid_t pid = ::wait4(-1, &status, WNOHANG, &usage);
            if (pid <= 0) return;
            auto found = running_.find(pid);
            if (found == running_.end()) continue;
            const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
            Bytes record;
            putNumber(record, static_cast<uint64_t>(static_cast<uint32_t>(status)));
            putNumber(record, static_cast<uint64_t>(std::llround(cpu * 1e6)));
            record.push_back(found->second.killed ? 1 : 0);
            writeAll(found->second.end.get(), record.data(), record.size());
            // Any page process left in the group goes with its document process; its slots are free again.
            ::kill(-pid, SIGKILL);
            running_.erase(found);
            std::erase(turns_, pid);
        }
    }

    int end() {
        for (const auto& [pid, running] : running_) ::kill(-pid, SIGKILL);
        return 0;
    }

    // Document processes alive at once: each holds its opened document (and page processes waiting for its next
    // page) while it waits for its turn; further documents wait to be opened.
    static constexpr size_t kMostDocuments = 64;

    int channel_;
    int signals_;
    int processors_ = 1;
    std::deque<Pending> shortWork_;
    std::deque<Pending> waiting_;
    std::map<pid_t, Running> running_;
    // Documents that asked for slots, in the order they get them.
    std::deque<pid_t> turns_;
};

}  // namespace

bool isShortKind(Kind kind) { return kind == Kind::preview || kind == Kind::pageCount || kind == Kind::photo; }

// ---- Slots ----

int Slots::takeHeld() { return std::exchange(slotState().held, 0); }

void Slots::ask(int count) {
    if (slotState().descriptor < 0) {
        slotState().localGrants += std::max(0, count);
        return;
    }
    sendSlotMessages(kAsk, count);
}

void Slots::release(int count) {
    if (slotState().descriptor >= 0) sendSlotMessages(kGiveBack, count);
}

void Slots::markShort() {
    if (slotState().descriptor >= 0) sendSlotMessages(kShort, 1);
}

void Slots::markLong() {
    // Only in a document process of the helper: elsewhere the caller's own priority is not ours to change.
    if (slotState().descriptor < 0) return;
    [[maybe_unused]] const int niceness = ::nice(kLongNice);
}

int Slots::descriptor() { return slotState().descriptor; }

int Slots::collect() {
    SlotState& slots = slotState();
    if (slots.descriptor < 0) return std::exchange(slots.localGrants, 0);
    int grants = 0;
    uint8_t messages[256];
    for (;;) {
        const ssize_t got = ::recv(slots.descriptor, messages, sizeof messages, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        grants += static_cast<int>(std::count(messages, messages + got, kGrant));
        if (static_cast<size_t>(got) < sizeof messages) break;
    }
    return grants;
}

// ---- Packing ----

Packer& Packer::number(uint64_t value) {
    putNumber(data_, value);
    return *this;
}

Packer& Packer::real(double value) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return number(bits);
}

Packer& Packer::text(std::string_view value) {
    number(value.size());
    data_.insert(data_.end(), value.begin(), value.end());
    return *this;
}

std::span<const uint8_t> Unpacker::take(size_t size) {
    if (size > data_.size() - at_) throw Error("the render helper's message is damaged");
    const auto part = data_.subspan(at_, size);
    at_ += size;
    return part;
}

uint64_t Unpacker::number() { return getNumber(take(8).data()); }

double Unpacker::real() {
    const uint64_t bits = number();
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::string Unpacker::text() {
    const uint64_t size = number();
    if (size > data_.size()) throw Error("the render helper's message is damaged");
    const auto part = take(static_cast<size_t>(size));
    return std::string(part.begin(), part.end());
}

void RecordWriter::write(RecordType type, std::span<const uint8_t> payload) { write(type, payload, {}); }

void RecordWriter::write(RecordType type, std::span<const uint8_t> first, std::span<const uint8_t> second) {
    Bytes header{static_cast<uint8_t>(type)};
    putNumber(header, first.size() + second.size());
    if (!writeAll(fd_, header.data(), header.size()) || !writeAll(fd_, first.data(), first.size()) ||
        !writeAll(fd_, second.data(), second.size())) {
        ::_exit(5);
    }
}

void RecordWriter::failure(const std::exception& error) {
    Packer payload;
    if (const auto* render = dynamic_cast<const RenderError*>(&error)) {
        payload.number(static_cast<uint8_t>(ErrorClass::render)).number(static_cast<uint8_t>(render->kind()));
        payload.text(render->reason());
    } else if (dynamic_cast<const TextRecognitionError*>(&error) != nullptr) {
        payload.number(static_cast<uint8_t>(ErrorClass::recognition)).number(0).text(error.what());
    } else if (const auto* worker = dynamic_cast<const WorkerError*>(&error)) {
        payload.number(static_cast<uint8_t>(ErrorClass::worker)).number(static_cast<uint8_t>(worker->kind()));
        payload.text(error.what());
    } else if (const auto* pdf = dynamic_cast<const PDFError*>(&error)) {
        const auto* inDocument = dynamic_cast<const PDFMerger::DocumentError*>(&error);
        payload.number(static_cast<uint8_t>(ErrorClass::pdf)).number(static_cast<uint8_t>(pdf->kind()));
        payload.number(inDocument ? static_cast<uint64_t>(inDocument->index()) + 1 : 0).text(pdf->detail());
    } else if (const auto* raster = dynamic_cast<const RasterError*>(&error)) {
        payload.number(static_cast<uint8_t>(ErrorClass::raster)).number(static_cast<uint8_t>(raster->kind));
        payload.number(static_cast<uint64_t>(raster->page)).text(raster->text);
    } else if (const auto* unwritten = dynamic_cast<const ResultWriteError*>(&error)) {
        payload.number(static_cast<uint8_t>(ErrorClass::write)).number(static_cast<uint64_t>(unwritten->errorNumber()));
        payload.number(unwritten->number());
    } else {
        payload.number(static_cast<uint8_t>(ErrorClass::other)).number(0).text(error.what());
    }
    write(RecordType::failure, payload);
}

void announceOpened(DocumentTask& task, int64_t pageCount) {
    ::alarm(0);
    Packer opened;
    opened.number(static_cast<uint64_t>(std::max<int64_t>(0, pageCount)));
    task.out.write(RecordType::opened, opened);
    const rlimit time{static_cast<rlim_t>(kDocumentCPUSeconds), static_cast<rlim_t>(kDocumentCPUSeconds) + 1};
    ::setrlimit(RLIMIT_CPU, &time);
    // The parsing is done; what is left is handing the pages on, which may hold a large page for a moment. The
    // page processes have their own limits from where they start.
    rlimit space{};
    if (::getrlimit(RLIMIT_AS, &space) == 0) {
        space.rlim_cur = space.rlim_max;
        ::setrlimit(RLIMIT_AS, &space);
    }
}

// ---- Sessions ----

Session::Session(Kind kind, std::span<const uint8_t> document, Bytes parameters, const WorkerProcess::Limits& limits,
                 int parallel)
    : limits_(limits) {
    // Before the document is copied for the helper, so that a suspect waiting for its turn holds no copy of it.
    enterSuspectsTurn();
    handOver(kind, documentDescriptor(document), std::move(parameters), parallel);
}

Session::Session(Kind kind, FileDescriptor document, Bytes parameters, const WorkerProcess::Limits& limits,
                 int parallel)
    : limits_(limits) {
    enterSuspectsTurn();
    handOver(kind, std::move(document), std::move(parameters), parallel);
}

void Session::enterSuspectsTurn() {
    // A suspect's work waits for the suspects' turn, which its delivery keeps until it ends (see SuspectDrawing).
    SuspectDrawing::Scope* const suspect = SuspectDrawing::current();
    if (suspect != nullptr && !suspect->turn) suspect->turn = takeSuspectsTurn();
    suspects_ = suspect != nullptr;
}

void Session::handOver(Kind kind, FileDescriptor documentFd, Bytes parameters, int parallel) {
    const WorkerProcess::Limits& limits = limits_;
    Packer message;
    message.number(limits.memoryBytes)
        .number(static_cast<uint64_t>(limits.cpuSeconds))
        .number(static_cast<uint64_t>(limits.wallSeconds > 0 ? limits.wallSeconds : WorkerProcess::kWallSeconds))
        .number(static_cast<uint64_t>(std::max(0, parallel)))
        .number(static_cast<uint8_t>(kind));
    message.bytes().insert(message.bytes().end(), parameters.begin(), parameters.end());
    if (message.bytes().size() > kMaxRequest) throw RenderError::failed("the work for the page renderer is too large");

    HelperState& helper = state();
    std::lock_guard guard(helper.lock);
    Instance& instance = suspects_ ? helper.suspects : helper.shared;
    for (int attempt = 0;; ++attempt) {
        if (ServiceStop::underway()) throw ServiceStopping();
        if (instance.pid > 0 && helperEnded(instance)) {
            instance.pid = -1;
            instance.channel.reset();
            instance.life.reset();
        }
        if (instance.pid <= 0) startHelper(instance, helper.account);
        int endEnds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, endEnds) != 0) {
            throw std::system_error(errno, std::generic_category(), "handing work to the page renderer");
        }
        FileDescriptor endOurs(endEnds[0]), endTheirs(endEnds[1]);
        // A socket rather than a pipe: the files for large results go back to the document process on it.
        int resultEnds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, resultEnds) != 0) {
            throw std::system_error(errno, std::generic_category(), "handing work to the page renderer");
        }
        FileDescriptor resultsOurs(resultEnds[0]), resultsTheirs(resultEnds[1]);
        const int fds[3] = {documentFd.get(), endTheirs.get(), resultsTheirs.get()};
        if (sendRequest(instance.channel.get(), message.bytes(), fds)) {
            results_ = std::move(resultsOurs);
            end_ = std::move(endOurs);
            life_ = instance.life;
            ++life_->held;
            return;
        }
        // The helper is gone: a new one is started, once.
        forgetHelper(instance, true);
        if (attempt == 1) throw RenderError::failed("the page renderer could not be started");
    }
}

Session::~Session() { leave(); }

void Session::leave() {
    if (!life_) return;
    HelperState& helper = state();
    std::lock_guard guard(helper.lock);
    --life_->held;
    life_.reset();
}

bool Session::endedAlone() {
    HelperState& helper = state();
    std::lock_guard guard(helper.lock);
    if (!life_) return false;
    Instance& instance = suspects_ ? helper.suspects : helper.shared;
    bool ended = instance.life != life_;
    if (!ended && channelClosed(instance)) {
        ended = true;
        // Closing its files is the last thing the helper does: it is reaped at once.
        forgetHelper(instance, true);
        // The helper everyone shares starts again now, setting itself up while the cut work is redelivered, so
        // that the next piece of work finds it ready. The suspects' starts with the next suspect's work.
        if (!suspects_ && !ServiceStop::underway()) {
            try {
                startHelper(instance, helper.account);
            } catch (const std::exception&) {
                // Started by the next piece of work instead.
            }
        }
    }
    // A helper that refused this work (it could not fork for it) lives on with what it holds now.
    if (!ended) return life_->held == 1;
    // What the helper held when it ended, counted by the first of its sessions to find it ended: none of those it
    // cut has left by then, and work handed over since went to another.
    if (!life_->heldAtEnd) life_->heldAtEnd = life_->held;
    return *life_->heldAtEnd == 1;
}

std::optional<Record> Session::readRecord() {
    // The header, then the payload, read as it comes: a length is only believed as far as bytes arrive.
    uint8_t header[9];
    size_t have = 0;
    Record record{RecordType::none, {}};
    uint64_t length = 0;
    bool inHeader = true;
    for (;;) {
        int timeout = -1;
        if (openedAt_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *openedAt_ + std::chrono::seconds(kDocumentWallSeconds) - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                throw RenderError::failed("the document took more than " +
                                          WorkerProcess::describeDuration(kDocumentWallSeconds));
            }
            timeout = static_cast<int>(std::min<int64_t>(left.count(), 60'000));
        }
        pollfd watch{results_.get(), POLLIN, 0};
        const int ready = ::poll(&watch, 1, timeout);
        if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "reading the page renderer");
        if (ready <= 0) continue;
        if (inHeader) {
            const ssize_t got = ::read(results_.get(), header + have, sizeof header - have);
            if (got < 0 && errno == EINTR) continue;
            // The end of the results, between records or inside one: the document process ended, and its end
            // says how.
            if (got <= 0) return std::nullopt;
            have += static_cast<size_t>(got);
            if (have < sizeof header) continue;
            record.type = static_cast<RecordType>(header[0]);
            length = getNumber(header + 1);
            if (length > kMaxRecordBytes) throw RenderError::failed("the page renderer's results are damaged");
            inHeader = false;
            have = 0;
            if (length == 0) return record;
            continue;
        }
        const size_t want = static_cast<size_t>(std::min<uint64_t>(length - record.payload.size(), kReadChunk));
        const size_t before = record.payload.size();
        record.payload.resize(before + want);
        const ssize_t got = ::read(results_.get(), record.payload.data() + before, want);
        if (got < 0 && errno == EINTR) {
            record.payload.resize(before);
            continue;
        }
        if (got <= 0) return std::nullopt;
        record.payload.resize(before + static_cast<size_t>(got));
        if (record.payload.size() == length) return record;
    }
}

std::optional<Record> Session::next() {
    if (finished_) return std::nullopt;
    std::optional<Record> record;
    try {
        record = readRecord();
    } catch (const RenderError&) {
        if (ServiceStop::underway()) throw ServiceStopping();
        throw;
    }
    if (!record) throwEnd();
    switch (record->type) {
        case RecordType::opened:
            if (!openedAt_) openedAt_ = std::chrono::steady_clock::now();
            break;
        case RecordType::result:
        case RecordType::none:
        case RecordType::failure: finished_ = true; break;
        default: break;
    }
    // The document process keeps the document's budget, its own processor time included.
    cpuSeconds_ += RenderHelper::readRecord(*record);
    return record;
}

void Session::throwEnd() {
    finished_ = true;
    uint8_t end[kEndRecord];
    const bool told = readExactly(end_.get(), end, sizeof end);
    if (ServiceStop::underway() || (told && end[16] != 0)) throw ServiceStopping();
    if (!told) {
        // The helper ended with the work in flight: killed from outside, or by another document's work.
        const bool alone = endedAlone();
        leave();
        throw HelperStopped("the page renderer stopped while it worked on the document", alone);
    }
    leave();
    const int status = static_cast<int>(static_cast<uint32_t>(getNumber(end)));
    const double cpu = static_cast<double>(getNumber(end + 8)) / 1e6;
    const std::string limits = WorkerProcess::describeMemory(limits_.memoryBytes) + " of memory and " +
                               WorkerProcess::describeDuration(limits_.cpuSeconds) + " of processor time";
    const int signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    // The limits the document process has: until it opened the document the page's processor time (SIGXCPU) and
    // time on the clock (SIGALRM); then the document's processor time (SIGXCPU). The hard limit, a second above
    // the document's, ends it with SIGKILL. Any other SIGKILL came from outside.
    const bool budgetSpent = cpu + 0.5 >= kDocumentCPUSeconds;
    if (signal == SIGXCPU || (signal == SIGKILL && budgetSpent)) {
        if (openedAt_ || budgetSpent) {
            throw RenderError::failed("the document needs more than " +
                                      WorkerProcess::describeDuration(kDocumentCPUSeconds) + " of processor time");
        }
        throw RenderError::failed("the PDF needs more than " + WorkerProcess::describeDuration(limits_.cpuSeconds) +
                                  " of processor time");
    }
    if (!openedAt_ && signal == SIGALRM) {
        const int wall = limits_.wallSeconds > 0 ? limits_.wallSeconds : WorkerProcess::kWallSeconds;
        throw RenderError::failed("the PDF took more than " + WorkerProcess::describeDuration(wall) + " to open");
    }
    const bool crash = signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL ||
                       signal == SIGABRT || signal == SIGTRAP || signal == SIGSYS;
    if (signal != 0 && !crash) {
        throw RenderError::failed("the page renderer was stopped by signal " + std::to_string(signal));
    }
    const std::string how = signal != 0 ? "signal " + std::to_string(signal) : "status " + std::to_string(WEXITSTATUS(status));
    throw RenderError::failed("the PDF could not be read within " + limits + " (the reading ended with " + how + ")");
}

// ---- Results in files ----

namespace {

// A document process writes one result at a time; a few more asked for at once are a damaged one.
constexpr size_t kMaxFilesGiven = 4;

// The errors of the document's reading as the document process met them, made again here from their kind and
// payload, so that callers decide on them as they would on the reader's own (a merge saves the documents one by
// one after a PDFError, a raster job that cannot be converted is saved as it arrived).
PDFError pdfError(uint64_t kind, const std::string& detail) {
    switch (kind) {
        case static_cast<uint64_t>(PDFError::Kind::unsupportedFilter): return PDFError::unsupportedFilter(detail);
        case static_cast<uint64_t>(PDFError::Kind::notPDF): return PDFError::notPDF();
        case static_cast<uint64_t>(PDFError::Kind::encrypted): return PDFError::encrypted();
        default: return PDFError::malformed(detail);
    }
}

RasterError rasterError(uint64_t kind, int64_t page, const std::string& text) {
    switch (kind) {
        case static_cast<uint64_t>(RasterError::Kind::truncatedHeader): return RasterError::truncatedHeader(page);
        case static_cast<uint64_t>(RasterError::Kind::notRaster): return RasterError::notRaster();
        default: return RasterError::unsupported(text);
    }
}

bool readAt(int fd, uint8_t* data, size_t size, uint64_t offset) {
    while (size > 0) {
        const ssize_t got = ::pread(fd, data, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        data += got;
        size -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return true;
}

}  // namespace

bool resultIsWhole(int fd, uint64_t size, ResultShape shape) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
        static_cast<uint64_t>(info.st_size) != size || size > WorkerProcess::kMaxResultBytes) {
        return false;
    }
    if (shape == ResultShape::any) return true;
    if (shape == ResultShape::png) {
        static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        static constexpr uint8_t kEnd[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
        uint8_t head[8], tail[12];
        return size >= sizeof head + sizeof tail && readAt(fd, head, sizeof head, 0) &&
               readAt(fd, tail, sizeof tail, size - sizeof tail) && std::memcmp(head, kSignature, sizeof head) == 0 &&
               std::memcmp(tail, kEnd, sizeof tail) == 0;
    }
    uint8_t head[5];
    uint8_t tail[32];
    const size_t tailSize = static_cast<size_t>(std::min<uint64_t>(sizeof tail, size));
    if (size < sizeof head || !readAt(fd, head, sizeof head, 0) || std::memcmp(head, "%PDF-", sizeof head) != 0 ||
        !readAt(fd, tail, tailSize, size - tailSize)) {
        return false;
    }
    const std::string_view end(reinterpret_cast<const char*>(tail), tailSize);
    return end.find("%%EOF") != std::string_view::npos;
}

void Session::giveInput(FileDescriptor file) {
    const uint8_t tag = static_cast<uint8_t>(RecordType::inputWanted);
    const int fds[1] = {file.get()};
    const int failure = sendWithDescriptors(results_.get(), &tag, 1, fds);
    // EPIPE or ECONNRESET: the document process is gone, and how it ended comes with the next record.
    if (failure != 0 && failure != EPIPE && failure != ECONNRESET) {
        throw std::system_error(failure, std::generic_category(), "handing a document to the page renderer");
    }
}

void Session::giveFile(const Record& wanted, FileDescriptor file) {
    Unpacker payload(wanted.payload);
    const uint64_t number = payload.number();
    if (files_.contains(number) || files_.size() >= kMaxFilesGiven) {
        throw RenderError::failed("the page renderer's results are damaged");
    }
    const uint8_t tag = static_cast<uint8_t>(RecordType::fileWanted);
    const int fds[1] = {file.get()};
    const int failure = sendWithDescriptors(results_.get(), &tag, 1, fds);
    // EPIPE or ECONNRESET: the document process is gone, and how it ended comes with the next record.
    if (failure != 0 && failure != EPIPE && failure != ECONNRESET) {
        throw std::system_error(failure, std::generic_category(), "handing a file to the page renderer");
    }
    files_.emplace(number, std::move(file));
}

FileDescriptor Session::takeFile(uint64_t number, uint64_t size, Shape shape, const std::string& subject) {
    const auto found = files_.find(number);
    if (found == files_.end()) throw RenderError::failed("the page renderer's results are damaged");
    FileDescriptor file = std::move(found->second);
    files_.erase(found);
    if (!resultIsWhole(file.get(), size, shape)) throw RenderError::failed(subject + " came back incomplete");
    return file;
}

namespace {

// A file or an input the service sends back on the results socket for a fileWanted or inputWanted record. Nothing,
// or no file: the service gave the work up, and this process ends.
FileDescriptor askForFile(DocumentTask& task, RecordType wanted, uint64_t number) {
    Packer payload;
    payload.number(number);
    task.out.write(wanted, payload);
    uint8_t tag = 0;
    iovec part{&tag, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t got = -1;
    do {
        got = ::recvmsg(task.out.descriptor(), &header, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    FileDescriptor file;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(sizeof(int))) continue;
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        file.reset(fd);
    }
    if (got != 1 || tag != static_cast<uint8_t>(wanted) || !file) ::_exit(5);
    return file;
}

}  // namespace

FileDescriptor resultFile(DocumentTask& task, uint64_t number) {
    // Even a document process gone wrong cannot make a file it is given longer than any result may be: past
    // the limit a write fails (EFBIG) rather than filling the disk.
    static const bool limited = [] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit size{static_cast<rlim_t>(WorkerProcess::kMaxResultBytes),
                          static_cast<rlim_t>(WorkerProcess::kMaxResultBytes)};
        return ::setrlimit(RLIMIT_FSIZE, &size) == 0;
    }();
    (void)limited;
    return askForFile(task, RecordType::fileWanted, number);
}

void resultFileDone(DocumentTask& task, RecordType type, uint64_t number, Packer fields, FileDescriptor file) {
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) throw ResultWriteError(number, errno);
    // Closed before the record: nothing of this process writes to the file once the service holds it whole.
    if (const int closed = file.close(); closed != 0 && closed != EINTR) throw ResultWriteError(number, closed);
    fields.number(static_cast<uint64_t>(std::max<off_t>(0, info.st_size)));
    task.out.write(type, fields);
}

FileDescriptor inputFile(DocumentTask& task, uint64_t index) { return askForFile(task, RecordType::inputWanted, index); }

void writeResultFile(DocumentTask& task, RecordType type, uint64_t number, Packer fields,
                     std::span<const uint8_t> content) {
    if (content.size() > WorkerProcess::kMaxResultBytes) {
        throw RenderError::failed("the result is larger than " + WorkerProcess::describeMemory(WorkerProcess::kMaxResultBytes));
    }
    FileDescriptor file = resultFile(task, number);
    uint64_t offset = 0;
    while (offset < content.size()) {
        const ssize_t put = ::pwrite(file.get(), content.data() + offset, content.size() - offset,
                                     static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) throw ResultWriteError(number, put < 0 ? errno : EIO);
        offset += static_cast<uint64_t>(put);
    }
    resultFileDone(task, type, number, std::move(fields), std::move(file));
}

double readRecord(const Record& record) {
    if (record.type == RecordType::cost) {
        Unpacker cost(record.payload);
        const double seconds = cost.real();
        return std::isfinite(seconds) && seconds > 0 && seconds < 1e9 ? seconds : 0;
    }
    if (record.type != RecordType::failure) return 0;
    Unpacker failure(record.payload);
    const auto errorClass = static_cast<ErrorClass>(failure.number());
    const uint64_t kind = failure.number();
    switch (errorClass) {
        case ErrorClass::render:
            // Written as one byte; anything larger is no kind of ours and reads as a failure.
            throw RenderError::ofKind(static_cast<RenderError::Kind>(std::min<uint64_t>(kind, 255)), failure.text());
        case ErrorClass::recognition: throw TextRecognitionError(failure.text());
        case ErrorClass::worker: {
            const std::string text = failure.text();
            // The document process's own limits, met while it opened the document.
            if (kind < static_cast<uint64_t>(WorkerError::Kind::failed)) throw RenderError::failed("the PDF " + text);
            throw WorkerError(WorkerError::Kind::failed, text);
        }
        case ErrorClass::pdf: {
            const uint64_t place = failure.number();
            const PDFError error = pdfError(kind, failure.text());
            if (place > 0) throw PDFMerger::DocumentError(error, static_cast<size_t>(place - 1));
            throw error;
        }
        case ErrorClass::raster: {
            const uint64_t page = failure.number();
            throw rasterError(kind, static_cast<int64_t>(std::min<uint64_t>(page, INT64_MAX)), failure.text());
        }
        case ErrorClass::write: throw ResultWriteError(failure.number(), static_cast<int>(std::min<uint64_t>(kind, INT32_MAX)));
        case ErrorClass::other: break;
    }
    throw WorkerError(WorkerError::Kind::failed, failure.text());
}

uint64_t numberOf(const Record& record) {
    Unpacker payload(record.payload);
    return payload.number();
}

void collectPageFiles(Session& session, const PageRenderer::PageFiles& files) {
    int64_t pageCount = 0;
    while (std::optional<Record> record = session.next()) {
        if (const auto count = pageCountOf(*record)) pageCount = *count;
        if (record->type == RecordType::fileWanted) {
            const auto number = static_cast<int64_t>(std::min<uint64_t>(numberOf(*record), INT64_MAX));
            session.giveFile(*record, files.open(number));
        }
        if (record->type == RecordType::page) {
            Unpacker payload(record->payload);
            const uint64_t number = payload.number();
            const uint64_t size = payload.number();
            session.takeFile(number, size, Session::Shape::png, "page " + std::to_string(number));
            files.done(static_cast<int64_t>(std::min<uint64_t>(number, INT64_MAX)), pageCount, size);
        }
        if (record->type == RecordType::none) return;
    }
}

std::optional<int64_t> pageCountOf(const Record& record) {
    if (record.type != RecordType::opened) return std::nullopt;
    Unpacker payload(record.payload);
    return static_cast<int64_t>(std::min<uint64_t>(payload.number(), INT32_MAX));
}

void stop() {
    ServiceStop::begin();
    {
        HelperState& helper = state();
        std::lock_guard guard(helper.lock);
        forgetHelper(helper.shared, true);
        forgetHelper(helper.suspects, true);
    }
    SuspectTurns& turns = suspectTurns();
    std::lock_guard guard(turns.lock);
    turns.changed.notify_all();
}

std::optional<pid_t> processId() {
    HelperState& helper = state();
    std::lock_guard guard(helper.lock);
    if (helper.shared.pid <= 0) return std::nullopt;
    return helper.shared.pid;
}

std::optional<pid_t> suspectsProcessId() {
    HelperState& helper = state();
    std::lock_guard guard(helper.lock);
    if (helper.suspects.pid <= 0) return std::nullopt;
    return helper.suspects.pid;
}

void setAccount(const std::string& name) {
    HelperState& helper = state();
    std::lock_guard guard(helper.lock);
    helper.account = name;
}

int serve(int channel, const std::string& account) {
    // The service's end is seen through the channel, which closes with the service's process; not through a
    // parent-death signal, which would come with the end of whichever service thread happened to start the helper.
    ::signal(SIGPIPE, SIG_IGN);
    openOOMScore();
    if (!leaveRoot(account)) return 2;
    sigset_t childSignals;
    sigemptyset(&childSignals);
    sigaddset(&childSignals, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &childSignals, nullptr);
    const int signals = ::signalfd(-1, &childSignals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signals < 0) return 3;
    ::fcntl(channel, F_SETFD, FD_CLOEXEC);
    warmUp();
    Helper helper(channel, signals);
    return helper.loop();
}

namespace {

// The hidden mode, entered before main: any program linking this library serves as the helper when started with
// kModeArgument, so the service, its tests and its benchmarks start it the same way. glibc passes the arguments
// to constructors.
__attribute__((constructor)) void enterHelperMode(int argc, char** argv, char**) {
    if (argc < 2 || argv == nullptr || argv[1] == nullptr || std::string_view(argv[1]) != kModeArgument) return;
    const std::string account = argc >= 3 && argv[2] != nullptr ? argv[2] : "nobody";
    ::_exit(serve(kChannel, account));
}

}  // namespace

}  // namespace tarnix::RenderHelper
