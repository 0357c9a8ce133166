// The real tarnixd under hostile and unlucky conditions, inside network namespaces of the test's own: many idle
// connections from one LAN address, a client that trickles its request, client text meant for the operator's
// terminal, and the service killed with SIGKILL in the middle of its work and started again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "common/file_descriptor.h"
#include "json/json.h"
#include "testkit/file_contents.h"
#include "testkit/ipp_requests.h"
#include "testkit/network_namespace.h"
#include "testkit/pdf_builder.h"
#include "testkit/run_tool.h"
#include "testkit/tarnixd_process.h"
#include "testkit/temp_dir.h"
#include "testkit/process_memory.h"
#include "wire/http_reader.h"
#include "wire/ipp_message.h"
#include "wire/socket_stream.h"
#include "access/password.h"
#include "access/tls_stream.h"
#include "access/certificate_trust.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Daemon = test::Tarnixd;
using test::NetworkNamespace;
using test::TempDir;

constexpr const char* kServerAddress = "10.77.0.1";
// The crowd's address and a second client's, both on the server's LAN.
constexpr const char* kCrowdAddress = "10.77.0.2";
constexpr const char* kOtherAddress = "10.77.0.3";
constexpr uint16_t kPort = 8631;  // inside the test's own namespace no one else listens

// Further LAN clients, 10.77.0.10 and up, each its own address.
std::string clientAddress(int index) { return "10.77.0." + std::to_string(10 + index); }
constexpr int kClientAddresses = 21;

std::vector<std::string> lanAddresses() {
    std::vector<std::string> addresses{kCrowdAddress, kOtherAddress};
    for (int i = 0; i < kClientAddresses; ++i) addresses.push_back(clientAddress(i));
    return addresses;
}

std::shared_ptr<SocketStream> streamIn(const NetworkNamespace& ns, const std::string& to,
                                       const std::string& from = "") {
    const int fd = test::connectIn(ns, to, kPort, from);
    if (fd < 0) throw std::runtime_error("cannot connect to " + to);
    return std::make_shared<SocketStream>(fd, 30);
}

// A one-page PDF whose text carries `marker`, so that each saved file can be told apart.
Bytes pdfWith(const std::string& marker) {
    const std::string content = "BT /F1 24 Tf 72 700 Td (" + marker + ") Tj ET";
    const std::vector<std::string> objects{
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        test::streamBody(content),
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    return test::buildPDF(objects);
}

// The bytes of one HTTP request: a Print-Job with `jobName` and the document, or a Get-Printer-Attributes
// without a document.
Bytes ippRequest(uint16_t operation, const std::string& jobName, const Bytes& document,
                 const std::string& userAgent = "RobustnessTest/1", const std::string& path = "ipp/print") {
    const IPPMessage request =
        test::ippRequest(operation, std::string("ipp://") + kServerAddress + "/" + path, "tester",
                         jobName.empty() ? std::vector<IPPAttribute>{} : test::pdfJobAttributes(jobName));
    return test::httpPost("/" + path, std::string(kServerAddress) + ":" + std::to_string(kPort),
                          test::ippBody(request, document), "User-Agent: " + userAgent + "\r\n");
}

constexpr uint16_t kPrintJob = 0x0002;
constexpr uint16_t kGetPrinterAttributes = 0x000B;

test::IPPAnswer ask(const std::shared_ptr<ByteStream>& stream, const Bytes& request) {
    stream->write(request);
    return test::readIPPAnswer(stream);
}

// A PDF of `pages` pages, each carrying `marker` and its number.
Bytes pagesWith(const std::string& marker, int pages) {
    // 1 catalog, 2 page tree, 3 font, then each page and its contents.
    std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>", "",
                                     "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    std::string kids;
    for (int page = 0; page < pages; ++page) {
        const int pageObject = 4 + 2 * page;
        kids += std::to_string(pageObject) + " 0 R ";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " +
                          std::to_string(pageObject + 1) + " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
        objects.push_back(test::streamBody("BT /F1 24 Tf 72 700 Td (" + marker + " page " + std::to_string(page + 1) +
                                           ") Tj ET"));
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
    return test::buildPDF(objects);
}

// A watch on a folder, set before whatever it is to see begins: new names made in it or moved into it.
class FolderWatch {
public:
    explicit FolderWatch(const fs::path& folder) : watch_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        ready_ = watch_ && ::inotify_add_watch(watch_.get(), folder.c_str(), IN_MOVED_TO | IN_CREATE) >= 0;
    }
    // Waits for a name `wanted` accepts, with the event's mask; false after `limit`.
    bool waitFor(const std::function<bool(uint32_t mask, const std::string& name)>& wanted,
                 std::chrono::milliseconds limit) {
        if (!ready_) return false;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd ready{.fd = watch_.get(), .events = POLLIN, .revents = 0};
            if (::poll(&ready, 1, 100) <= 0) continue;
            const ssize_t n = ::read(watch_.get(), buffer, sizeof buffer);
            for (ssize_t at = 0; n > 0 && at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && wanted(event->mask, std::string(event->name))) return true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return false;
    }

private:
    FileDescriptor watch_;
    bool ready_ = false;
};

// Waits until a file whose name holds `part` is moved into (or made in) `folder`; false after `limit`.
bool waitForFileNamed(const fs::path& folder, const std::string& part, std::chrono::milliseconds limit) {
    FolderWatch watch(folder);
    return watch.waitFor([&](uint32_t, const std::string& name) { return name.find(part) != std::string::npos; },
                         limit);
}

void killAndReap(Daemon& daemon) {
    daemon.signal(SIGKILL);
    daemon.exitStatus(30s);
}

// A tarnixd with one folder printer at ipp/print, in a namespace of its own (nothing of it reaches the
// machine's networks), and a second namespace joined to it by a veth pair that plays the LAN.
class TarnixdInNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0 || !server_.ready() || !lan_.ready() ||
            !test::joinWithVeth(server_, kServerAddress, lan_, lanAddresses())) {
            GTEST_SKIP() << "network namespaces need root and iproute2";
        }
        // Hundreds of sockets at once.
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 4096));
        ::setrlimit(RLIMIT_NOFILE, &limit);
        test::writeText(dir_ / "state/tarnix.json",
                        "{\"version\": 1, \"shareMacPrinters\": false, \"remoteAccess\": {\"ipps\": false},\n"
                        " \"printers\": [{\"name\": \"Robust\", \"folder\": \"" +
                            saved().string() + "\"}]}\n");
    }

    fs::path saved() const { return dir_ / "saved"; }

    // Unmounts a tmpfs when it goes: held from before the service starts, so that it goes after the service.
    struct Unmount {
        fs::path path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    };
    // The state folder on a tmpfs of `size` ("64m"), with the settings it held; absent where none can be mounted.
    std::unique_ptr<Unmount> stateOnTmpfs(const std::string& size) {
        const fs::path state = dir_ / "state";
        const std::string settings = test::readText(state / "tarnix.json");
        if (::mount("tmpfs", state.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) != 0) return nullptr;
        test::writeText(state / "tarnix.json", settings);
        return std::unique_ptr<Unmount>(new Unmount{state});  // made in place: a moved-from copy would unmount
    }

    // Waits for the banner unless told not to (for a start expected to die).
    std::unique_ptr<Daemon> start(const std::string& tag = "run",
                                  const std::map<std::string, std::string>& environment = {},
                                  bool waitForBanner = true) {
        auto daemon = std::make_unique<Daemon>(
            dir_,
            std::vector<std::string>{"--state-dir", (dir_ / "state").string(), "--port", std::to_string(kPort),
                                     "--no-bonjour", "--no-cups"},
            tag, environment, nullptr, server_.fd());
        if (waitForBanner && !daemon->waitForOutput("  Bonjour:  off\n")) {
            ADD_FAILURE() << "tarnixd did not start:\n" << daemon->output() << daemon->errors();
        }
        return daemon;
    }

    // The files a printer saved, by name; hidden (partial) files are not saved files.
    std::map<std::string, Bytes> savedFiles() const {
        std::map<std::string, Bytes> files;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(saved(), error)) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with(".")) files[name] = test::readBytes(entry.path());
        }
        return files;
    }

    TempDir dir_{"tarnix-robust"};
    NetworkNamespace server_;
    NetworkNamespace lan_;
};

// Idle connections from one LAN address: 32 of them are served, every other one is refused with 503 at once,
// and a client at another address prints all the while.
TEST_F(TarnixdInNamespace, IdleConnectionsFromOneAddressAreCappedWhileAnotherClientPrints) {
    auto daemon = start();
    constexpr int kCrowd = 600;
    std::vector<std::shared_ptr<SocketStream>> crowd;
    for (int i = 0; i < kCrowd; ++i) {
        const int fd = test::connectIn(lan_, kServerAddress, kPort, kCrowdAddress);
        ASSERT_GE(fd, 0) << "connection " << i;
        crowd.push_back(std::make_shared<SocketStream>(fd, 30));
    }
    // A refused connection gets its 503 and is closed; an admitted one hears nothing until it asks. Read
    // whatever comes until every connection has either been closed or stayed silent for a second.
    std::map<int, std::string> heard;
    std::vector<bool> closed(crowd.size(), false);
    auto quietSince = std::chrono::steady_clock::now();
    const auto deadline = quietSince + 60s;
    while (std::chrono::steady_clock::now() - quietSince < 1s && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> waiting;
        std::vector<size_t> which;
        for (size_t i = 0; i < crowd.size(); ++i) {
            if (closed[i]) continue;
            waiting.push_back({crowd[i]->fd(), POLLIN, 0});
            which.push_back(i);
        }
        if (::poll(waiting.data(), waiting.size(), 200) <= 0) continue;
        for (size_t k = 0; k < waiting.size(); ++k) {
            if (waiting[k].revents == 0) continue;
            const Bytes bytes = crowd[which[k]]->read(4096);
            if (bytes.empty()) closed[which[k]] = true;
            heard[static_cast<int>(which[k])].append(bytes.begin(), bytes.end());
            quietSince = std::chrono::steady_clock::now();
        }
    }
    int refused = 0, waiting = 0;
    std::vector<std::shared_ptr<SocketStream>> admitted;
    for (size_t i = 0; i < crowd.size(); ++i) {
        const std::string& text = heard[static_cast<int>(i)];
        if (text.empty() && !closed[i]) {
            ++waiting;
            admitted.push_back(crowd[i]);
            continue;
        }
        EXPECT_TRUE(closed[i]) << text;
        EXPECT_TRUE(text.starts_with("HTTP/1.1 503 ")) << text;
        EXPECT_TRUE(text.ends_with("\r\n\r\nToo many connections; try again in a minute.\n")) << text;
        ++refused;
    }
    EXPECT_EQ(waiting, 32);
    EXPECT_EQ(refused, kCrowd - 32);

    // Another address prints while the crowd holds its 32 connections.
    auto other = streamIn(lan_, kServerAddress, kOtherAddress);
    const test::IPPAnswer printed = ask(other, ippRequest(kPrintJob, "beside the crowd", pdfWith("beside")));
    EXPECT_EQ(printed.http, 200);
    EXPECT_EQ(printed.ipp(), 0);
    // And the crowd's admitted connections are served when they ask.
    for (const auto& stream : admitted) {
        const test::IPPAnswer answer = ask(stream, ippRequest(kGetPrinterAttributes, "", {}));
        EXPECT_EQ(answer.http, 200);
        EXPECT_EQ(answer.ipp(), 0);
    }
    // A slot given back is free again.
    admitted.front()->close();
    admitted.erase(admitted.begin());
    std::shared_ptr<SocketStream> again;
    for (int attempt = 0; attempt < 100; ++attempt) {
        again = streamIn(lan_, kServerAddress, kCrowdAddress);
        if (again->readWithin(4096, 100ms).empty()) break;
        again.reset();
    }
    ASSERT_TRUE(again) << "the slot of a closed connection was not given back";
    EXPECT_EQ(ask(again, ippRequest(kGetPrinterAttributes, "", {})).http, 200);
}

// A client that sends its request one byte a second has a connection of its own; everyone else is answered
// while it is still sending, and it is answered too once its request is whole.
TEST_F(TarnixdInNamespace, ASlowClientHoldsNobodyUp) {
    auto daemon = start();
    auto slow = streamIn(lan_, kServerAddress, kCrowdAddress);
    const Bytes request = ippRequest(kGetPrinterAttributes, "", {});
    std::atomic<size_t> sent{0};
    std::atomic<bool> othersDone{false};
    std::thread trickle([&] {
        // Two bytes a second apart, then nothing until the others have been served, then the rest.
        for (size_t i = 0; i < request.size(); ++i) {
            slow->write(Bytes{request[i]});
            sent = i + 1;
            if (i == 0) std::this_thread::sleep_for(1s);
            while (i == 1 && !othersDone) std::this_thread::sleep_for(10ms);
        }
    });
    while (sent < 2) std::this_thread::sleep_for(10ms);
    // Meanwhile: a print job and a query from the LAN, and one over loopback inside the server's namespace. With
    // the slow request holding up the service, these would wait for ever (the streams give up after 30 s).
    auto printer = streamIn(lan_, kServerAddress, kOtherAddress);
    const test::IPPAnswer printed = ask(printer, ippRequest(kPrintJob, "while trickling", pdfWith("trickle")));
    EXPECT_EQ(printed.http, 200);
    EXPECT_EQ(printed.ipp(), 0);
    auto local = streamIn(server_, "127.0.0.1");
    EXPECT_EQ(ask(local, ippRequest(kGetPrinterAttributes, "", {})).http, 200);
    othersDone = true;
    trickle.join();
    const test::IPPAnswer answer = test::readIPPAnswer(slow);
    EXPECT_EQ(answer.http, 200);
    EXPECT_EQ(answer.ipp(), 0);
}

// Job names, user names and User-Agent headers are the client's to choose: on the console they come out with
// every control character escaped, so no escape sequence reaches the operator's terminal or log.
TEST_F(TarnixdInNamespace, HostileJobNamesAndUserAgentsAreEscapedOnTheConsole) {
    auto daemon = start();
    const std::string hostileName = "report\x1b]0;owned\x07\x1b[2J\xc2\x9b""31m";
    const std::string hostileAgent = "Agent\x1b[31m\x7f\x01";
    auto client = streamIn(lan_, kServerAddress, kCrowdAddress);
    const test::IPPAnswer printed = ask(client, ippRequest(kPrintJob, hostileName, pdfWith("hostile"), hostileAgent));
    EXPECT_EQ(printed.http, 200);
    EXPECT_EQ(printed.ipp(), 0);
    ASSERT_TRUE(daemon->waitForOutput(" saved job ")) << daemon->output();
    EXPECT_TRUE(daemon->waitForOutput("[Agent\\x1b[31m\\x7f\\x01]")) << daemon->output();
    const std::string console = daemon->output() + daemon->errors();
    for (const char control : {'\x1b', '\x07', '\x7f', '\x01'}) {
        EXPECT_EQ(console.find(control), std::string::npos) << "raw control " << int(control) << " in:\n" << console;
    }
    EXPECT_EQ(console.find("\xc2\x9b"), std::string::npos) << console;
    // The file name is cleaned of the controls as well.
    for (const auto& [name, bytes] : savedFiles()) {
        EXPECT_TRUE(std::none_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
            << name;
    }
}

// SIGKILL while a document is being uploaded, and right after the answer that accepted one, twenty times,
// each followed by a new start on the same state folder: every accepted document is saved exactly once and
// whole (or, killed twice while it alone was delivered, kept whole to be printed again), and no document whose
// upload was cut off is saved at all.
TEST_F(TarnixdInNamespace, KilledAndStartedAgainLosesAndRepeatsNothing) {
    constexpr int kRounds = 20;
    std::map<std::string, Bytes> accepted;
    std::vector<std::string> cutOff;
    for (int round = 0; round < kRounds; ++round) {
        auto daemon = start("round-" + std::to_string(round));
        const std::string marker = "round " + std::to_string(round);
        const Bytes document = pdfWith(marker);
        const Bytes request = ippRequest(kPrintJob, "round-" + std::to_string(round), document);
        auto client = streamIn(lan_, kServerAddress, kCrowdAddress);
        if (round % 2 == 0) {
            // Cut off inside the document: the service has the head and part of the body.
            client->write(Bytes(request.begin(), request.end() - static_cast<std::ptrdiff_t>(document.size() / 2)));
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + round));
            killAndReap(*daemon);
            cutOff.push_back(marker);
        } else {
            const test::IPPAnswer answer = ask(client, request);
            ASSERT_EQ(answer.http, 200) << marker;
            ASSERT_EQ(answer.ipp(), 0) << marker;
            // At once, or a moment later, while the delivery may be anywhere on its way.
            if (round % 4 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(round / 2));
            killAndReap(*daemon);
            accepted[marker] = document;
        }
    }
    // A last start delivers what the spool still holds.
    auto daemon = start("last");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (savedFiles().size() < accepted.size() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    // Anything delivered twice would come now.
    std::this_thread::sleep_for(500ms);
    const auto files = savedFiles();
    std::map<std::string, int> copies;
    for (const auto& [name, bytes] : files) {
        const std::string text(bytes.begin(), bytes.end());
        bool known = false;
        for (const auto& [marker, document] : accepted) {
            if (text.find("(" + marker + ")") == std::string::npos) continue;
            known = true;
            ++copies[marker];
            EXPECT_EQ(bytes, document) << name << " is not the whole document of " << marker;
        }
        for (const std::string& marker : cutOff) {
            EXPECT_EQ(text.find("(" + marker + ")"), std::string::npos) << name << ": a cut-off upload was saved";
            known = known || text.find("(" + marker + ")") != std::string::npos;
        }
        EXPECT_TRUE(known) << name << " is none of the documents sent (half-written?)";
    }
    // A document the service was killed delivering twice, with nothing else in flight, is kept to be printed
    // again instead of being delivered a third time (a kill from outside looks the same as a document that
    // crashes the service): not saved, but not lost either, whole in the archive and reported.
    std::set<std::string> keptJobs;
    std::istringstream lines(test::readText(dir_ / "logs/tarnix/jobs.jsonl"));
    for (std::string line; std::getline(lines, line);) {
        if (line.find("delivery was interrupted twice") != std::string::npos) {
            keptJobs.insert(json::parse(line).value("jobName", ""));
        }
    }
    std::vector<Bytes> archived;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "state/archive", error)) {
        if (entry.is_regular_file() && entry.path().extension() == ".pdf") archived.push_back(test::readBytes(entry.path()));
    }
    size_t kept = 0;
    for (const auto& [marker, document] : accepted) {
        std::string job = marker;
        std::replace(job.begin(), job.end(), ' ', '-');
        if (keptJobs.count(job)) {
            ++kept;
            EXPECT_EQ(copies[marker], 0) << marker;
            EXPECT_NE(std::find(archived.begin(), archived.end(), document), archived.end()) << marker << " was lost";
        } else {
            EXPECT_EQ(copies[marker], 1) << marker;
        }
    }
    EXPECT_EQ(files.size() + kept, accepted.size());
    if (::testing::Test::HasFailure()) std::cerr << test::readText(dir_ / "logs/tarnix/jobs.jsonl");
}

// A document whose delivery kills the service (the test seam plays such a document) costs two starts at most:
// the first dies delivering it, the next dies delivering it again at recovery, the third keeps it as a failed
// save, says so on the console and prints what comes next.
TEST_F(TarnixdInNamespace, ADocumentThatKilledTheServiceTwiceIsKeptAndTheNextStartServes) {
    const std::map<std::string, std::string> deadly{{"TARNIX_TEST_DIE_IN_DELIVERY", "deadly"}};
    auto first = start("deadly-1", deadly);
    {
        auto client = streamIn(lan_, kServerAddress, kCrowdAddress);
        try {
            // The answer may or may not get out before the delivery queue kills the service.
            ask(client, ippRequest(kPrintJob, "deadly", pdfWith("deadly")));
        } catch (const std::exception&) {
        }
    }
    EXPECT_EQ(first->exitStatus(30s), 128 + SIGKILL) << first->output() << first->errors();
    auto second = start("deadly-2", deadly, false);
    EXPECT_EQ(second->exitStatus(30s), 128 + SIGKILL) << second->output() << second->errors();

    auto third = start("deadly-3", deadly);
    ASSERT_TRUE(third->waitForOutput("delivery was interrupted twice; kept to print again (job ", 30s))
        << third->output() << third->errors();
    EXPECT_NE(third->output().find("kept as "), std::string::npos) << third->output();
    auto client = streamIn(lan_, kServerAddress, kCrowdAddress);
    const test::IPPAnswer answer = ask(client, ippRequest(kPrintJob, "harmless", pdfWith("harmless")));
    ASSERT_EQ(answer.ipp(), 0);
    ASSERT_TRUE(third->waitFor([&] { return savedFiles().size() == 1; }, 30s)) << third->output();
    const auto files = savedFiles();
    const std::string text(files.begin()->second.begin(), files.begin()->second.end());
    EXPECT_NE(text.find("(harmless)"), std::string::npos) << files.begin()->first;
    EXPECT_FALSE(third->exitStatus(0ms));
    // Nothing of it is left in the spool for a fourth start to deliver (the harmless one leaves it a moment
    // after its file appeared, once its record says saved).
    const auto spooled = [&] {
        std::vector<fs::path> files;
        std::error_code error;
        for (const auto& entry : fs::recursive_directory_iterator(dir_ / "state/spool", error)) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
        return files;
    };
    third->waitFor([&] { return spooled().empty(); }, 30s);
    for (const fs::path& file : spooled()) ADD_FAILURE() << file;
}

// SIGKILL the moment the first page image of a twelve-page document appears, ten times, each followed by a new
// start: every page of every document is saved once (or, for a document killed twice while delivered alone,
// none), and no half-written hidden file stays in the folder.
TEST_F(TarnixdInNamespace, KilledAsAPageImageAppearsSavesEveryPageOnce) {
    constexpr int kRounds = 10;
    constexpr int kPages = 12;
    const fs::path pages = dir_ / "pages";
    fs::create_directories(pages);
    test::writeText(dir_ / "state/tarnix.json",
                    "{\"version\": 1, \"shareMacPrinters\": false, \"remoteAccess\": {\"ipps\": false},\n"
                    " \"printers\": [{\"name\": \"Pages\", \"save\": \"images\", \"resolution\": 36, "
                    "\"path\": \"ipp/pages\", \"folder\": \"" + pages.string() + "\"}]}\n");
    int killed = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto daemon = start("pages-" + std::to_string(round));
        const std::string name = "pages-" + std::to_string(round);
        auto client = streamIn(lan_, kServerAddress, kCrowdAddress);
        const test::IPPAnswer answer =
            ask(client, ippRequest(kPrintJob, name, pagesWith(name, kPages), "RobustnessTest/1", "ipp/pages"));
        ASSERT_EQ(answer.ipp(), 0) << name;
        if (waitForFileNamed(pages, name + " - page 01", 30s)) ++killed;
        killAndReap(*daemon);
    }
    EXPECT_GT(killed, 0) << "no kill came while pages were being written";
    auto daemon = start("pages-last");
    std::map<std::string, int> saved;
    const auto count = [&] {
        saved.clear();
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(pages, error)) saved[entry.path().filename().string()] += 1;
        return saved.size();
    };
    // A document killed twice while it alone was delivered (a page worker that hangs can hold the next round's
    // kill back until it lands on the recovered document again) is kept to be printed again: none of its pages
    // may stay in the folder.
    const auto keptJobs = [&] {
        std::set<std::string> kept;
        std::istringstream lines(test::readText(dir_ / "logs/tarnix/jobs.jsonl"));
        for (std::string line; std::getline(lines, line);) {
            if (line.find("delivery was interrupted twice") != std::string::npos) {
                kept.insert(json::parse(line).value("jobName", ""));
            }
        }
        return kept;
    };
    daemon->waitFor([&] { return count() + keptJobs().size() * kPages >= static_cast<size_t>(kRounds * kPages); },
                    120s);
    // Anything saved twice would come now.
    std::this_thread::sleep_for(500ms);
    count();
    const std::set<std::string> kept = keptJobs();
    for (const auto& [name, copies] : saved) {
        EXPECT_FALSE(name.starts_with(".")) << name << ": a half-written file stayed";
        EXPECT_EQ(name.find(" (2)"), std::string::npos) << name << ": a page was saved twice";
        for (const std::string& job : kept) {
            EXPECT_EQ(name.find(job + " - page"), std::string::npos) << name << ": a page of a kept document stayed";
        }
    }
    EXPECT_EQ(saved.size() + kept.size() * kPages, static_cast<size_t>(kRounds * kPages));
    if (::testing::Test::HasFailure()) std::cerr << test::readText(dir_ / "logs/tarnix/jobs.jsonl");
}

// The daemon's resident memory in kB, from /proc.
int64_t residentKB(pid_t pid) { return test::memoryFigure(pid, "VmRSS") / 1024; }

// A connection over IPPS from `ns` to `server`, as a phone makes one: any certificate is taken. Its address is
// the one the namespace's routes choose.
std::shared_ptr<TLSStream> ippsIn(const NetworkNamespace& ns, const std::string& server = kServerAddress) {
    std::shared_ptr<TLSStream> stream;
    ns.run([&] {
        stream = TLSStream::connect(server, kPort + 1, server, 30, 30, [](const PresentedCertificate&) { return true; });
    });
    return stream;
}

// A file system's size and what is used of it, in bytes.
int64_t usedBytes(const fs::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return -1;
    return static_cast<int64_t>(info.f_blocks - info.f_bfree) * static_cast<int64_t>(info.f_frsize);
}

// A PDF of about `size` bytes: one page whose contents end in a comment that pads them.
Bytes paddedPDF(const std::string& marker, size_t size) {
    return test::buildPDF({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        test::streamBody("BT /F1 24 Tf 72 700 Td (" + marker + ") Tj ET\n%" + std::string(size, 'p')),
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    });
}

// The head of a Print-Job whose body is `length` bytes, without the body.
std::string printJobHead(int64_t length, bool expectContinue) {
    return std::string("POST /ipp/print HTTP/1.1\r\nHost: ") + kServerAddress +
           "\r\nContent-Type: application/ipp\r\n" + (expectContinue ? "Expect: 100-continue\r\n" : "") +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// With a printing password, a client without it is answered before its document is taken in: a 150 MB upload
// is refused after little of it was sent and the service's memory stays where it was; a client that waits for
// "100 Continue" gets the refusal instead. A request for the printer's attributes is still served.
TEST_F(TarnixdInNamespace, AnUploadWithoutThePasswordIsRefusedBeforeItsBodyIsTakenIn) {
    test::writeText(dir_ / "state/tarnix.json",
                    "{\"version\": 1, \"shareMacPrinters\": false, \"remoteAccess\": {\"ipps\": true, "
                    "\"passwordHash\": \"" + PasswordHash::make("secret", 1000).encoded() +
                        "\"},\n \"printers\": [{\"name\": \"Robust\", \"folder\": \"" + saved().string() + "\"}]}\n");
    auto daemon = start();
    const auto ipps = [&] { return ippsIn(lan_); };
    constexpr int64_t kUpload = 150'000'000;

    // Waiting for "100 Continue": the refusal comes instead, and nothing else before it.
    {
        auto stream = ipps();
        stream->write(bytesOf(printJobHead(kUpload, true)));
        HTTPRequestReader reader(stream, 1 << 20);
        const auto answer = reader.nextResponse();
        EXPECT_EQ(answer.status, 401);
        EXPECT_EQ(stringOf(answer.body), "This printer needs its password.\n");
    }
    {
        // The raw bytes: no interim answer at all.
        auto stream = ipps();
        stream->write(bytesOf(printJobHead(kUpload, true)));
        const Bytes first = stream->readWithin(4096, 10s);
        EXPECT_TRUE(stringOf(first).starts_with("HTTP/1.1 401 Unauthorized\r\n")) << stringOf(first);
    }

    // Sending straight on: the answer arrives while the upload has barely begun, and the memory stays flat.
    const int64_t before = residentKB(daemon->pid());
    auto stream = ipps();
    stream->write(bytesOf(printJobHead(kUpload, false)));
    int64_t sent = 0;
    std::string heard;
    const Bytes piece(1 << 16, 'x');
    try {
        while (sent < kUpload && heard.empty()) {
            stream->write(piece);
            sent += static_cast<int64_t>(piece.size());
            heard = stringOf(stream->readWithin(4096, 1ms));
        }
    } catch (const std::exception&) {
        // The service closed the connection after its answer.
    }
    const int64_t sentWhenAnswered = sent;
    Bytes rest = stream->readWithin(4096, 5s);
    heard += stringOf(rest);
    EXPECT_TRUE(heard.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << heard;
    EXPECT_LT(sentWhenAnswered, kUpload / 10);
    const int64_t after = residentKB(daemon->pid());
    EXPECT_LT(after - before, 50'000) << before << " kB before, " << after << " kB after";

    // Still public: the printer's attributes, whose request needs no password.
    auto query = ipps();
    EXPECT_EQ(ask(query, ippRequest(kGetPrinterAttributes, "", {})).http, 200);
}

// The descriptors the daemon holds on request-body files: unnamed files in the spool folder.
int bodyFiles(pid_t pid, const fs::path& spool) {
    int count = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code unreadable;
        const std::string target = fs::read_symlink(entry.path(), unreadable).string();
        if (!unreadable && target.starts_with(spool.string() + "/") && target.ends_with(" (deleted)")) ++count;
    }
    return count;
}

// Four addresses fill 32 connections with large bodies, all but their last MiB sent: the bodies wait on disk,
// not in the service's memory, and the files of the uploads given up are gone with them.
TEST_F(TarnixdInNamespace, LargeBodiesInFlightWaitOnDiskAndGoWithTheirUploads) {
    auto daemon = start("run", {{"ASAN_OPTIONS", test::smallQuarantine()}});
    constexpr int kConnections = 32;
    // A quarter of the size the service allows, enough that 32 of them held in memory would pass the bound.
    constexpr int64_t kBody = int64_t{16} << 20;
    const Bytes head = ippRequest(kPrintJob, "large", {});
    const std::string headText(head.begin(), head.end());
    const auto bodyStart = headText.find("\r\n\r\n") + 4;
    const std::string ippHead = headText.substr(bodyStart);
    const std::string httpHead = printJobHead(static_cast<int64_t>(ippHead.size()) + kBody, false);
    const fs::path spool = fs::canonical(dir_ / "state") / "spool";
    // Let the service settle before its memory is taken as the baseline.
    std::this_thread::sleep_for(500ms);
    const int64_t before = residentKB(daemon->pid());

    std::vector<std::shared_ptr<SocketStream>> uploads(kConnections);
    std::vector<std::thread> senders;
    std::atomic<int> failed{0};
    for (int i = 0; i < kConnections; ++i) {
        senders.emplace_back([&, i] {
            try {
                // Four addresses of eight uploads each: one client's bodies on disk are held to twice the
                // largest body.
                uploads[i] = streamIn(lan_, kServerAddress, clientAddress(i % 4));
                uploads[i]->write(bytesOf(httpHead + ippHead));
                const Bytes piece(1 << 16, static_cast<uint8_t>('a' + i % 26));
                for (int64_t sent = 0; sent < kBody - (int64_t{1} << 20); sent += static_cast<int64_t>(piece.size())) {
                    uploads[i]->write(piece);
                }
            } catch (const std::exception&) {
                ++failed;
            }
        });
    }
    for (auto& sender : senders) sender.join();
    ASSERT_EQ(failed.load(), 0);
    // Every body is in a file of its own once the service has taken in what was sent.
    EXPECT_TRUE(daemon->waitFor([&] { return bodyFiles(daemon->pid(), spool) == kConnections; }, 30s))
        << bodyFiles(daemon->pid(), spool) << " body files";
    const int64_t during = residentKB(daemon->pid());
    EXPECT_LT(during - before, 300'000) << before << " kB before, " << during << " kB with the uploads in flight";

    // Given up: the files go with their connections, and no name of theirs is left in the spool.
    uploads.clear();
    EXPECT_TRUE(daemon->waitFor([&] { return bodyFiles(daemon->pid(), spool) == 0; }, 30s))
        << bodyFiles(daemon->pid(), spool) << " body files left";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(spool, error)) {
        EXPECT_TRUE(entry.is_directory()) << entry.path();
    }
    // And a document sent whole is still printed.
    auto client = streamIn(lan_, kServerAddress, kOtherAddress);
    EXPECT_EQ(ask(client, ippRequest(kPrintJob, "after", pdfWith("after"))).ipp(), 0);
}

// Sixteen addresses try to fill every connection with bodies that trickle in a byte at a time: once half the
// connections are taken, each address gets no more than are still free, so the last ones are refused at once
// and a third client prints while the others trickle. Each trickling body is dropped once it falls below the
// pace (shortened here to one second of grace and one-second windows), with a console line, and the third
// client prints again.
TEST_F(TarnixdInNamespace, TricklingBodiesFromSixteenAddressesDoNotKeepAnotherClientFromPrinting) {
    auto daemon = start("run", {{"TARNIX_TEST_BODY_PACE", "1,1,500"}});
    std::vector<std::shared_ptr<SocketStream>> tricklers;
    for (int address = 0; address < 16; ++address) {
        for (int i = 0; i < 32; ++i) {
            auto stream = streamIn(lan_, kServerAddress, clientAddress(address));
            stream->write(bytesOf(printJobHead(100000, false) + "%"));
            tricklers.push_back(stream);
        }
    }
    {
        auto printer = streamIn(lan_, kServerAddress, kOtherAddress);
        const test::IPPAnswer printed = ask(printer, ippRequest(kPrintJob, "beside the tricklers", pdfWith("beside")));
        EXPECT_EQ(printed.http, 200);
        EXPECT_EQ(printed.ipp(), 0);
    }
    // A byte each now and then, until the service has dropped them all.
    std::vector<std::string> heard(tricklers.size());
    std::vector<bool> ended(tricklers.size(), false);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::count(ended.begin(), ended.end(), true) < static_cast<long>(tricklers.size()) &&
           std::chrono::steady_clock::now() < deadline) {
        for (size_t i = 0; i < tricklers.size(); ++i) {
            if (ended[i]) continue;
            try {
                tricklers[i]->write(bytesOf("P"));
            } catch (const std::exception&) {
            }
            heard[i] += stringOf(tricklers[i]->readWithin(4096, 1ms));
            ended[i] = !heard[i].empty();
        }
        std::this_thread::sleep_for(200ms);
    }
    size_t timedOut = 0;
    for (size_t i = 0; i < tricklers.size(); ++i) {
        const bool slow = heard[i].starts_with("HTTP/1.1 408 Request Timeout\r\n");
        timedOut += slow ? 1 : 0;
        EXPECT_TRUE(slow || heard[i].starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << i << ": " << heard[i];
    }
    EXPECT_GE(timedOut, 448u) << "fourteen addresses of 32 each fit before the rule holds any of them back";
    EXPECT_TRUE(daemon->waitForOutput("Request body slower than 500 bytes a second; closed")) << daemon->output();

    auto printer = streamIn(lan_, kServerAddress, kOtherAddress);
    const test::IPPAnswer printed = ask(printer, ippRequest(kPrintJob, "after the tricklers", pdfWith("after")));
    EXPECT_EQ(printed.http, 200);
    EXPECT_EQ(printed.ipp(), 0);
}

// The settings with IPPS on and the one folder printer.
std::string ippsSettings(const fs::path& saved) {
    return "{\"version\": 1, \"shareMacPrinters\": false, \"remoteAccess\": {\"ipps\": true},\n"
           " \"printers\": [{\"name\": \"Robust\", \"folder\": \"" +
           saved.string() + "\"}]}\n";
}

// Over IPPS a body keeps the same pace rules as over plain IPP, with the service's own figures (20 s of grace,
// then 500 bytes a second over every 20 s): an upload at 1000 bytes a second that lasts 30 s is read to its end
// and saved, and one at a few bytes a second gets 408, which the client reads.
TEST_F(TarnixdInNamespace, IPPSUploadsKeepThePaceRulesOfPlainOnes) {
    test::writeText(dir_ / "state/tarnix.json", ippsSettings(saved()));
    auto daemon = start();
    const std::string url = std::string("https://") + kServerAddress + ":" + std::to_string(kPort + 1) + "/ipp/print";
    const IPPMessage request = test::ippRequest(kPrintJob, url, "tester", test::pdfJobAttributes("paced"));
    const Bytes body = test::ippBody(request, paddedPDF("paced over IPPS", 29'000));
    test::IPPAnswer paced;
    std::thread upload([&] { paced = test::postWithCurl(lan_, dir_, url, body, {"-k", "--limit-rate", "1000"}); });

    const auto start = std::chrono::steady_clock::now();
    auto slow = ippsIn(lan_);
    slow->write(bytesOf(printJobHead(100'000, false) + "%"));
    std::string heard;
    while (heard.empty() && std::chrono::steady_clock::now() - start < 90s) {
        try {
            slow->write(bytesOf("P"));
        } catch (const std::exception&) {
        }
        heard = stringOf(slow->readWithin(4096, 200ms));
    }
    heard += stringOf(slow->readWithin(4096, 2s));
    upload.join();
    const auto slowEnded = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(heard.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << heard;
    EXPECT_GE(slowEnded, 39s) << "the grace and a whole window pass first";
    EXPECT_EQ(paced.http, 200) << paced.output;
    EXPECT_EQ(paced.ipp(), 0) << paced.output;
    EXPECT_TRUE(daemon->waitFor([&] { return savedFiles().size() == 1; }, 30s)) << daemon->output();
}

// A disk that fills in the middle of a body (another program takes what is left once the body's room was given),
// over plain IPP and IPPS, with a declared length and chunked: the rest of the body is read and dropped, and the
// client, which reads only once it has sent everything, reads the 503.
TEST_F(TarnixdInNamespace, AFullDiskMidBodyIsAnsweredSoTheClientReadsIt) {
    const fs::path state = dir_ / "state";
    const auto unmount = stateOnTmpfs("64m");
    if (!unmount) GTEST_SKIP() << "cannot mount a tmpfs here";
    test::writeText(state / "tarnix.json", ippsSettings(saved()));
    auto daemon = start();
    const Bytes pdf = paddedPDF("too large for the disk", 4 << 20);
    struct Case {
        bool secure;
        bool chunked;
    };
    for (const Case c : {Case{false, false}, Case{true, true}}) {
        const std::string name = std::string(c.secure ? "IPPS" : "plain") + (c.chunked ? ", chunked" : "");
        std::shared_ptr<ByteStream> stream;
        if (c.secure) {
            stream = ippsIn(lan_);
        } else {
            stream = streamIn(lan_, kServerAddress, kOtherAddress);
        }
        Bytes message = ippRequest(kPrintJob, "full disk", pdf);
        if (c.chunked) {
            const std::string text = stringOf(message);
            const size_t bodyStart = text.find("\r\n\r\n") + 4;
            std::string head = text.substr(0, bodyStart);
            head.replace(head.find("Content-Length: "), head.find("\r\n", head.find("Content-Length: ")) -
                                                            head.find("Content-Length: "),
                         "Transfer-Encoding: chunked");
            std::string chunked = head;
            for (size_t at = bodyStart; at < text.size(); at += 65536) {
                const std::string piece = text.substr(at, 65536);
                char size[32];
                std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
                chunked += size + piece + "\r\n";
            }
            message = bytesOf(chunked + "0\r\n\r\n");
        }
        // The whole request first, as most clients send it, then the answer. Once 2 MiB of the body are on the
        // disk, a file of another program takes all the room that is left.
        const fs::path filler = state / "filler";
        const int64_t before = usedBytes(state);
        try {
            for (size_t at = 0; at < message.size(); at += 65536) {
                if (at == (size_t{2} << 20)) {
                    EXPECT_TRUE(daemon->waitFor([&] { return usedBytes(state) >= before + (1 << 20); }, 30s))
                        << name << ": the body never reached the disk";
                    FileDescriptor fill(::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
                    const std::string block(1 << 16, 'f');
                    while (fill.get() >= 0 && ::write(fill.get(), block.data(), block.size()) > 0) {
                    }
                }
                const size_t end = std::min(message.size(), at + 65536);
                stream->write(Bytes(message.begin() + static_cast<std::ptrdiff_t>(at),
                                    message.begin() + static_cast<std::ptrdiff_t>(end)));
            }
        } catch (const std::exception& error) {
            ADD_FAILURE() << name << ": the upload was cut off: " << error.what();
            fs::remove(filler);
            continue;
        }
        HTTPRequestReader reader(stream, 1 << 20);
        try {
            const auto answer = reader.nextResponse();
            EXPECT_EQ(answer.status, 503) << name;
            // A declared body has its room from the start and meets the full disk; a chunked one may instead be
            // refused room for its next part. Either way the client reads why.
            const std::string text = stringOf(answer.body);
            if (!c.chunked) {
                EXPECT_NE(text.find("No space left on device"), std::string::npos) << name << ": " << text;
            }
            EXPECT_FALSE(text.empty()) << name;
        } catch (const std::exception& error) {
            ADD_FAILURE() << name << ": no answer: " << error.what();
        }
        fs::remove(filler);
    }
    EXPECT_TRUE(savedFiles().empty());
}

// SIGHUP while a document is being uploaded: the upload goes on to its end and the document is saved before the
// service starts again; a request that comes meanwhile gets 503 with Retry-After.
TEST_F(TarnixdInNamespace, ARestartLetsAnUploadUnderWayFinishAndTurnsNewcomersAway) {
    auto daemon = start();
    const std::string url = std::string("http://") + kServerAddress + ":" + std::to_string(kPort) + "/ipp/print";
    const IPPMessage request = test::ippRequest(kPrintJob, url, "tester", test::pdfJobAttributes("restarted"));
    // 600 kB at 60 kB a second: about ten seconds.
    const Bytes body = test::ippBody(request, paddedPDF("uploaded across a restart", 600'000));
    test::IPPAnswer uploaded;
    std::thread upload([&] { uploaded = test::postWithCurl(lan_, dir_, url, body, {"--limit-rate", "60000"}); });
    // Once the upload is well under way.
    std::this_thread::sleep_for(3s);
    daemon->signal(SIGHUP);
    ASSERT_TRUE(daemon->waitForOutput(" Restarting to apply new settings\n", 10s)) << daemon->output();
    auto newcomer = streamIn(lan_, kServerAddress, kCrowdAddress);
    newcomer->write(ippRequest(kGetPrinterAttributes, "", {}));
    HTTPRequestReader reader(newcomer, 1 << 20);
    const auto turnedAway = reader.nextResponse();
    EXPECT_EQ(turnedAway.status, 503);
    EXPECT_TRUE(std::any_of(turnedAway.headers.begin(), turnedAway.headers.end(),
                            [](const HTTPHeader& header) { return header.name == "retry-after"; }));
    upload.join();
    EXPECT_EQ(uploaded.http, 200) << uploaded.output;
    EXPECT_EQ(uploaded.ipp(), 0) << uploaded.output;
    ASSERT_TRUE(daemon->waitFor([&] { return Daemon::occurrences(daemon->output(), "  Bonjour:  off\n") >= 2; }, 60s))
        << daemon->output() << daemon->errors();
    EXPECT_FALSE(daemon->exitStatus(0ms)) << "restarted in place";
    EXPECT_TRUE(daemon->waitFor([&] { return savedFiles().size() == 1; }, 30s)) << daemon->output();
    // And the fresh start serves.
    auto after = streamIn(lan_, kServerAddress, kOtherAddress);
    EXPECT_EQ(ask(after, ippRequest(kGetPrinterAttributes, "", {})).http, 200);
}

// Twenty LAN addresses with thirty idle connections each and a flood from the computer itself fill the service
// (its total shortened to 128): a phone at a fresh address still gets a connection, by ending the idlest one of
// whoever holds the most, and prints.
TEST_F(TarnixdInNamespace, AFullServiceMakesRoomForAFreshPhone) {
    auto daemon = start("run", {{"TARNIX_TEST_CONNECTIONS", "128"}});
    std::vector<std::shared_ptr<SocketStream>> crowd;
    for (int address = 0; address < 20; ++address) {
        for (int i = 0; i < 30; ++i) crowd.push_back(streamIn(lan_, kServerAddress, clientAddress(address)));
    }
    for (int i = 0; i < 300; ++i) crowd.push_back(streamIn(server_, "127.0.0.1"));

    auto phone = streamIn(lan_, kServerAddress, kOtherAddress);
    const test::IPPAnswer printed = ask(phone, ippRequest(kPrintJob, "beside the flood", pdfWith("flood")));
    EXPECT_EQ(printed.http, 200);
    EXPECT_EQ(printed.ipp(), 0);
    // So does a second newcomer, while the phone keeps its connection; the flood from the computer itself,
    // holding its share already, gets a new connection only in place of one of its own idle ones, once they have
    // waited a few seconds (before that, a connection may still have its first request on the way).
    auto tablet = streamIn(lan_, kServerAddress, clientAddress(20));
    EXPECT_EQ(ask(tablet, ippRequest(kGetPrinterAttributes, "", {})).http, 200);
    EXPECT_EQ(ask(phone, ippRequest(kGetPrinterAttributes, "", {})).http, 200);
    std::this_thread::sleep_for(4s);
    auto local = streamIn(server_, "127.0.0.1");
    EXPECT_EQ(ask(local, ippRequest(kGetPrinterAttributes, "", {})).http, 200);
}

// Whatever a connection hears until the service closes it, or `limit` passes.
std::string hearUntilClosed(const std::shared_ptr<SocketStream>& stream, std::chrono::milliseconds limit = 10s) {
    std::string heard;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{.fd = stream->fd(), .events = POLLIN, .revents = 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(stream->fd(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        heard.append(buffer, static_cast<size_t>(n));
    }
    return heard;
}

size_t occurrences(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// 200 addresses of 127/8 with one connection each fill the service (its total shortened to 128): the computer
// itself is one neighbourhood, so a phone on the LAN still gets a connection and prints, while a further loopback
// address is refused.
TEST_F(TarnixdInNamespace, ManyLoopbackAddressesCountAsOneNeighbourhood) {
    auto daemon = start("run", {{"TARNIX_TEST_CONNECTIONS", "128"}});
    std::vector<std::shared_ptr<SocketStream>> local;
    for (int i = 0; i < 200; ++i) {
        local.push_back(streamIn(server_, "127.0.0.1", "127.0." + std::to_string(1 + i / 250) + "." +
                                                           std::to_string(2 + i % 250)));
    }
    // Let every one of them be admitted or refused before the phone comes.
    std::this_thread::sleep_for(500ms);
    auto phone = streamIn(lan_, kServerAddress, kOtherAddress);
    const test::IPPAnswer printed = ask(phone, ippRequest(kPrintJob, "beside loopback", pdfWith("loopback")));
    EXPECT_EQ(printed.http, 200);
    EXPECT_EQ(printed.ipp(), 0);
    auto tablet = streamIn(lan_, kServerAddress, clientAddress(3));
    EXPECT_EQ(ask(tablet, ippRequest(kGetPrinterAttributes, "", {})).http, 200);
    auto another = streamIn(server_, "127.0.0.1", "127.9.9.9");
    EXPECT_EQ(ask(another, ippRequest(kGetPrinterAttributes, "", {})).http, 503);
}

// One host with 160 addresses of one IPv6 /64 on the LAN, one connection on each, fills the service (its total
// shortened to 128): the /64 is one neighbourhood, so a phone at an IPv4 address still prints, while a further
// address of the /64 is refused.
TEST_F(TarnixdInNamespace, ManyAddressesOfOneSlashSixtyFourCountAsOneNeighbourhood) {
    std::vector<std::string> host;
    for (int i = 0; i < 160; ++i) host.push_back("fd77::" + std::to_string(100 + i));
    host.push_back("fd77::9");
    if (!test::joinWithVeth(server_, "fd77::1", lan_, host)) GTEST_SKIP() << "no IPv6 in the namespaces";
    auto daemon = start("run", {{"TARNIX_TEST_CONNECTIONS", "128"}});
    std::vector<std::shared_ptr<SocketStream>> crowd;
    for (int i = 0; i < 160; ++i) crowd.push_back(streamIn(lan_, "fd77::1", host[static_cast<size_t>(i)]));
    std::this_thread::sleep_for(500ms);
    auto phone = streamIn(lan_, kServerAddress, kOtherAddress);
    const test::IPPAnswer printed = ask(phone, ippRequest(kPrintJob, "beside the /64", pdfWith("slash64")));
    EXPECT_EQ(printed.http, 200);
    EXPECT_EQ(printed.ipp(), 0);
    auto another = streamIn(lan_, "fd77::1", "fd77::9");
    EXPECT_EQ(ask(another, ippRequest(kGetPrinterAttributes, "", {})).http, 503);
}

// A laptop uploads three documents on connections of the address holding the most, pausing mid-body, while
// newcomers arrive at a full service: the idle connections give way, the uploads never do, and every document
// is saved once.
TEST_F(TarnixdInNamespace, UploadsSurviveAFloodOfNewcomersWhenTheServiceIsFull) {
    // The uploads pause while the newcomers are served, which a loaded machine can stretch past the pace a body
    // must keep; slow bodies giving way is judged by other tests, so the pace is out of the way here.
    auto daemon = start("run", {{"TARNIX_TEST_CONNECTIONS", "16"}, {"TARNIX_TEST_BODY_PACE", "600,600,1"}});
    struct Upload {
        std::shared_ptr<SocketStream> stream;
        Bytes request;
    };
    std::vector<Upload> uploads;
    for (int i = 0; i < 3; ++i) {
        // A megabyte of PDF: one page whose contents end in a comment that pads them.
        const std::string marker = "upload " + std::to_string(i);
        const Bytes pdf = paddedPDF(marker, 1 << 20);
        uploads.push_back({streamIn(lan_, kServerAddress, kCrowdAddress), ippRequest(kPrintJob, marker, pdf)});
    }
    // The first 192 KiB of each, then the laptop's idle connections, opened after the uploads' last bytes.
    constexpr size_t kFirst = 192 << 10;
    for (auto& upload : uploads) {
        upload.stream->write(Bytes(upload.request.begin(), upload.request.begin() + kFirst));
    }
    std::this_thread::sleep_for(200ms);
    std::vector<std::shared_ptr<SocketStream>> idle;
    for (int i = 0; i < 9; ++i) idle.push_back(streamIn(lan_, kServerAddress, kCrowdAddress));
    for (int i = 0; i < 4; ++i) idle.push_back(streamIn(server_, "127.0.0.1"));
    std::this_thread::sleep_for(200ms);
    // Newcomers at twelve other addresses, each asking for the printer's attributes.
    std::vector<std::shared_ptr<SocketStream>> newcomers;
    int served = 0;
    for (int i = 0; i < 12; ++i) {
        auto newcomer = streamIn(lan_, kServerAddress, clientAddress(i));
        if (ask(newcomer, ippRequest(kGetPrinterAttributes, "", {})).http == 200) ++served;
        newcomers.push_back(newcomer);
    }
    EXPECT_GE(served, 9) << "the idle connections made room";
    // Three seconds of silence mid-body, then the rest.
    std::this_thread::sleep_for(3s);
    for (auto& upload : uploads) {
        try {
            upload.stream->write(Bytes(upload.request.begin() + kFirst, upload.request.end()));
        } catch (const std::exception& error) {
            ADD_FAILURE() << "an upload was cut off: " << error.what();
        }
    }
    for (auto& upload : uploads) {
        const test::IPPAnswer answer = test::readIPPAnswer(upload.stream);
        EXPECT_EQ(answer.http, 200);
        EXPECT_EQ(answer.ipp(), 0);
    }
    EXPECT_TRUE(daemon->waitFor([&] { return savedFiles().size() >= 3; }, 30s)) << daemon->output();
    EXPECT_EQ(savedFiles().size(), 3u);
}

// Reads what each stream has been answered so far, a moment each, into `heard`.
void hearEach(const std::vector<std::shared_ptr<SocketStream>>& streams, std::vector<std::string>& heard) {
    for (size_t i = 0; i < streams.size(); ++i) {
        try {
            heard[i] += stringOf(streams[i]->readWithin(4096, 1ms));
        } catch (const std::exception&) {
        }
    }
}

// A host with 512 addresses of one IPv6 /64 opens an upload on each and keeps every one of them sending, a
// kilobyte a second, above the slowest pace: no connection of it is ever idle. It gets half of the service's 512
// connections but the computer's own 8, and the rest are refused at once, so phones at IPv4 addresses, over plain IPP and IPPS, and the
// computer itself are still served, and the phones print. The time the phone waited for its answer is recorded.
TEST_F(TarnixdInNamespace, SlowUploadsFromAWholeSlashSixtyFourLeaveRoomForAPhone) {
    constexpr int kAddresses = 512;
    std::vector<std::string> host;
    for (int i = 0; i < kAddresses; ++i) host.push_back("fd78::" + std::to_string(1000 + i));
    if (!test::joinWithVeth(server_, "fd78::1", lan_, host)) GTEST_SKIP() << "no IPv6 in the namespaces";
    const fs::path settings = dir_ / "state/tarnix.json";
    std::string text = test::readText(settings);
    const std::string plainOnly = "\"ipps\": false";
    text.replace(text.find(plainOnly), plainOnly.size(), "\"ipps\": true");
    test::writeText(settings, text);
    // The pace a body must keep is the service's to judge elsewhere; here the uploads only have to stay open and
    // sending, which a starved test thread on a loaded machine could not promise at a kilobyte a second.
    auto daemon = start("run", {{"TARNIX_TEST_BODY_PACE", "600,600,1"}});
    std::mutex mutex;
    std::vector<std::shared_ptr<SocketStream>> uploads;
    std::atomic<bool> done{false};
    // Each upload is kept sending from the moment it has begun, while the others are still being opened.
    std::thread trickle([&] {
        const Bytes piece(1024, '%');
        while (!done) {
            std::vector<std::shared_ptr<SocketStream>> now;
            {
                const std::lock_guard lock(mutex);
                now = uploads;
            }
            for (const auto& upload : now) {
                try {
                    upload->write(piece);
                } catch (const std::exception&) {
                }
            }
            std::this_thread::sleep_for(1s);
        }
    });
    struct Stop {
        std::atomic<bool>& done;
        std::thread& thread;
        ~Stop() {
            done = true;
            thread.join();
        }
    } stop{done, trickle};
    for (const std::string& address : host) {
        auto stream = streamIn(lan_, "fd78::1", address);
        // Of a size the budget for bodies on disk lets every one of them take in.
        stream->write(bytesOf(printJobHead(1'000'000, false) + std::string(1024, '%')));
        const std::lock_guard lock(mutex);
        uploads.push_back(stream);
    }

    // Half of the slots the computer does not keep for itself are theirs; the rest are refused, each at once with
    // 503.
    constexpr int kServed = (512 - 8) / 2;
    std::vector<std::string> heard(uploads.size());
    const auto refused = [&] {
        return std::count_if(heard.begin(), heard.end(), [](const std::string& text) {
            return text.starts_with("HTTP/1.1 503 Service Unavailable\r\n") &&
                   text.find("Too many connections; try again in a minute.\n") != std::string::npos;
        });
    };
    EXPECT_TRUE(daemon->waitFor([&] { return hearEach(uploads, heard), refused() >= kAddresses - kServed; }, 180s));
    std::this_thread::sleep_for(500ms);
    hearEach(uploads, heard);
    EXPECT_EQ(refused(), kAddresses - kServed);
    const auto silent = std::count_if(heard.begin(), heard.end(), [](const std::string& text) { return text.empty(); });
    EXPECT_EQ(silent, kServed) << [&] {
        for (const std::string& text : heard) {
            if (!text.empty() && !text.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) return "one heard: " + text;
        }
        return std::string();
    }() << daemon->output();

    const auto began = std::chrono::steady_clock::now();
    auto phone = streamIn(lan_, kServerAddress, kOtherAddress);
    const test::IPPAnswer printed = ask(phone, ippRequest(kPrintJob, "beside the uploads", pdfWith("beside")));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    EXPECT_EQ(printed.http, 200);
    EXPECT_EQ(printed.ipp(), 0);
    RecordProperty("phone_answered_ms", static_cast<int>(waited.count()));
    std::cout << "[ figures  ] the phone's Print-Job was answered in " << waited.count() << " ms beside "
              << kAddresses << " uploads of one /64\n";
    // So is a phone over IPPS, and the computer itself.
    const auto ippsPhone = ippsIn(lan_);
    ASSERT_TRUE(ippsPhone);
    const test::IPPAnswer secure = ask(ippsPhone, ippRequest(kPrintJob, "over IPPS", pdfWith("secure")));
    EXPECT_EQ(secure.http, 200);
    EXPECT_EQ(secure.ipp(), 0);
    auto local = streamIn(server_, "127.0.0.1");
    EXPECT_EQ(ask(local, ippRequest(kGetPrinterAttributes, "", {})).http, 200);
    EXPECT_TRUE(daemon->waitFor([&] { return savedFiles().size() == 2; }, 30s)) << daemon->output();
}


// A crowd on the LAN, run by one thread of its own inside the LAN's namespace: from each of its addresses it keeps
// `perAddress` connections open to the service, and opens again at once (on its next round, every 100 ms) every
// one that the service ends, refuses or answers. What each connection does:
//   slowBodies:  sends a Print-Job whose body trickles in at 600 bytes a second, just above the slowest pace the
//                service takes;
//   idle:        sends nothing;
//   slowReaders: sends 12 pipelined GETs of the largest icon with a receive buffer as small as the system allows,
//                and never reads: it sees its connection end only as the service's close or reset;
//   slowHeads:   sends a request head that never ends, 20 bytes a second.
class Crowd {
public:
    enum class Kind { slowBodies, idle, slowReaders, slowHeads };
    static constexpr int64_t kBytesPerSecond = 600;
    static constexpr int64_t kHeadBytesPerSecond = 20;
    static constexpr int kPipelined = 12;
    static constexpr int kConnectsAtOnce = 16;

    Crowd(const NetworkNamespace& ns, std::string server, const std::vector<std::string>& addresses, int perAddress,
          Kind kind)
        : server_(std::move(server)), kind_(kind) {
        for (const std::string& address : addresses) {
            for (int i = 0; i < perAddress; ++i) {
                connections_.push_back(Connection{
                    .from = address, .fd = FileDescriptor(), .connecting = false, .opened = {}, .sent = 0, .heard = {}});
            }
        }
        thread_ = std::thread([this, fd = ns.fd()] {
            if (::setns(fd, CLONE_NEWNET) != 0) return;
            run();
        });
    }
    ~Crowd() { stop(); }
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Connections open for at least a second now.
    int settled() const { return settled_.load(); }
    // Connections the service ended, refused or answered; and of them those it ended or answered after they had
    // been open a second (they gave way to a newcomer, or timed out), not at once.
    int64_t ended() const { return ended_.load(); }
    int64_t endedWhenHeld() const { return endedWhenHeld_.load(); }

private:
    struct Connection {
        std::string from;
        FileDescriptor fd;
        // Its connect has not completed yet (a full listen queue holds it back); `opened` is when it began.
        bool connecting = false;
        std::chrono::steady_clock::time_point opened{};
        int64_t sent = 0;
        std::string heard;
    };

    void open(Connection& connection) {
        const bool v6 = connection.from.find(':') != std::string::npos;
        FileDescriptor fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) return;
        if (kind_ == Kind::slowReaders) {
            // Set before connecting, so that the window it offers is as small as it is.
            const int least = 1;
            ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &least, sizeof least);
        }
        sockaddr_storage local{}, remote{};
        socklen_t length = 0;
        if (v6) {
            auto* l = reinterpret_cast<sockaddr_in6*>(&local);
            auto* r = reinterpret_cast<sockaddr_in6*>(&remote);
            l->sin6_family = r->sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, connection.from.c_str(), &l->sin6_addr);
            ::inet_pton(AF_INET6, server_.c_str(), &r->sin6_addr);
            r->sin6_port = htons(kPort);
            length = sizeof(sockaddr_in6);
        } else {
            auto* l = reinterpret_cast<sockaddr_in*>(&local);
            auto* r = reinterpret_cast<sockaddr_in*>(&remote);
            l->sin_family = r->sin_family = AF_INET;
            ::inet_pton(AF_INET, connection.from.c_str(), &l->sin_addr);
            ::inet_pton(AF_INET, server_.c_str(), &r->sin_addr);
            r->sin_port = htons(kPort);
            length = sizeof(sockaddr_in);
        }
        // Without waiting: a connect the service's listen queue holds back must not hold up the whole crowd.
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), length) != 0 ||
            (::connect(fd.get(), reinterpret_cast<sockaddr*>(&remote), length) != 0 && errno != EINPROGRESS)) {
            return;
        }
        connection.fd = std::move(fd);
        connection.connecting = true;
        connection.opened = std::chrono::steady_clock::now();
    }

    // Whether a connect under way has completed; once it has, the connection begins what it does. A connect
    // that failed, or has not completed in 10 s, is given up (and made again next round).
    bool connected(Connection& connection) {
        if (!connection.connecting) return true;
        pollfd entry{.fd = connection.fd.get(), .events = POLLOUT, .revents = 0};
        int failure = 0;
        socklen_t size = sizeof failure;
        if (::poll(&entry, 1, 0) <= 0) {
            if (std::chrono::steady_clock::now() - connection.opened >= 10s) connection.fd = FileDescriptor();
            return false;
        }
        if (::getsockopt(connection.fd.get(), SOL_SOCKET, SO_ERROR, &failure, &size) != 0 || failure != 0) {
            connection.fd = FileDescriptor();
            return false;
        }
        connection.connecting = false;
        connection.opened = std::chrono::steady_clock::now();
        connection.sent = 0;
        connection.heard.clear();
        std::string first;
        if (kind_ == Kind::slowBodies) first = printJobHead(100'000, false);
        if (kind_ == Kind::slowHeads) first = "POST /ipp/print HTTP/1.1\r\nHost: crowd\r\nX-Trickle: ";
        for (int i = 0; kind_ == Kind::slowReaders && i < kPipelined; ++i) {
            first += "GET /icons/tarnix-512.png HTTP/1.1\r\nHost: crowd\r\n\r\n";
        }
        if (!first.empty()) (void)::send(connection.fd.get(), first.data(), first.size(), MSG_NOSIGNAL);
        return true;
    }

    // Whether the service ended, refused or answered the connection.
    bool over(Connection& connection) {
        if (kind_ == Kind::slowReaders) {
            pollfd entry{.fd = connection.fd.get(), .events = POLLRDHUP, .revents = 0};
            return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
        }
        char buffer[4096];
        const ssize_t n = ::recv(connection.fd.get(), buffer, sizeof buffer, 0);
        if (n > 0) connection.heard.append(buffer, static_cast<size_t>(n));
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || !connection.heard.empty();
    }

    // What a slow body or head owes by now.
    void trickle(Connection& connection, std::chrono::steady_clock::duration age) {
        const int64_t pace = kind_ == Kind::slowBodies  ? kBytesPerSecond
                             : kind_ == Kind::slowHeads ? kHeadBytesPerSecond
                                                        : 0;
        if (pace == 0) return;
        static const std::string filler(4096, 'h');
        const int64_t owed =
            pace * std::chrono::duration_cast<std::chrono::milliseconds>(age).count() / 1000 - connection.sent;
        if (owed <= 0) return;
        const ssize_t sent = ::send(connection.fd.get(), filler.data(),
                                    std::min<size_t>(filler.size(), static_cast<size_t>(owed)), MSG_NOSIGNAL);
        if (sent > 0) connection.sent += sent;
    }

    void run() {
        while (!done_) {
            const auto now = std::chrono::steady_clock::now();
            int settled = 0;
            int connecting = 0;
            for (const Connection& connection : connections_) connecting += connection.fd && connection.connecting;
            for (Connection& connection : connections_) {
                // A few at a time, as a crowd's hosts would connect: hundreds of connects at once would overflow
                // the service's listen queue, whose connections the crowd would then take for open ones.
                if (!connection.fd && connecting < kConnectsAtOnce) {
                    open(connection);
                    connecting += connection.fd ? 1 : 0;
                }
                if (!connection.fd || !connected(connection)) continue;
                const auto age = now - connection.opened;
                if (over(connection)) {
                    // Over for the crowd, which opens it again next round.
                    ++ended_;
                    if (age >= 1s) ++endedWhenHeld_;
                    connection.fd = FileDescriptor();
                    continue;
                }
                if (age >= 1s) ++settled;
                trickle(connection, age);
            }
            settled_ = settled;
            std::this_thread::sleep_for(100ms);
        }
    }

    const std::string server_;
    const Kind kind_;
    std::vector<Connection> connections_;
    std::atomic<bool> done_{false};
    std::atomic<int> settled_{0};
    std::atomic<int64_t> ended_{0};
    std::atomic<int64_t> endedWhenHeld_{0};
    std::thread thread_;
};

// One Print-Job of a phone: its job's name, what the service answered (HTTP 0: no answer at all), whether a 503
// said when to try again, and how long the phone waited.
struct Print {
    std::string job;
    int http = 0;
    int ipp = -1;
    bool retryAfter = false;
    std::string failure;
    std::chrono::milliseconds waited{0};

    bool ok() const { return http == 200 && ipp == 0; }
};

Print failed(const std::string& job, const std::string& why) {
    Print print;
    print.job = job;
    print.failure = why;
    return print;
}

// Phones printing beside a crowd, all at once, round after round: each Print-Job a new connection and a document
// named by the phone and the round, so that what was saved tells which Print-Job it came from.
class PhonesBesideACrowd {
public:
    // A phone of a round: the start of its jobs' names, and how it prints one.
    struct Phone {
        std::string who;
        std::function<Print(const std::string& job)> print;
    };

    static constexpr const char* kFarServer = "10.78.0.1";
    static constexpr const char* kFarPhone = "10.78.0.5";

    PhonesBesideACrowd(const NetworkNamespace& server, const NetworkNamespace& lan, const fs::path& dir)
        : server_(server), lan_(lan), dir_(dir) {
        // CUPS's own print-job.test names no job; this one does.
        test::writeText(dir_ / "print-job.test",
                        "{\n NAME \"Print-Job\"\n OPERATION Print-Job\n GROUP operation-attributes-tag\n"
                        " ATTR charset attributes-charset utf-8\n ATTR language attributes-natural-language en\n"
                        " ATTR uri printer-uri $uri\n ATTR name requesting-user-name $user\n"
                        " ATTR name job-name $jobname\n ATTR mimeMediaType document-format $filetype\n"
                        " FILE $filename\n STATUS successful-ok\n}\n");
    }

    // A phone on a network of its own (kFarPhone, the test joins it), one at `from` on the LAN, one over IPPS from
    // the LAN's first address (in the crowd's /24), and ipptool on the computer itself.
    PhonesBesideACrowd& usual() {
        return plain("far", kFarServer, kFarPhone).plain("near", kServerAddress, kOtherAddress).ipps("ipps").local();
    }
    // A phone sending its Print-Job over plain IPP from `from` to `server`, `pause` after it connected.
    PhonesBesideACrowd& plain(const std::string& who, const std::string& server, const std::string& from,
                              std::chrono::milliseconds pause = 0ms) {
        phones_.push_back({who, [this, server, from, pause](const std::string& job) {
                               const auto stream = streamIn(lan_, server, from);
                               std::this_thread::sleep_for(pause);
                               return printOver(stream, server, job);
                           }});
        return *this;
    }
    // A phone over IPPS to `server` from the address the LAN's routes choose.
    PhonesBesideACrowd& ipps(const std::string& who, const std::string& server = kServerAddress) {
        phones_.push_back({who, [this, server](const std::string& job) {
                               const auto stream = ippsIn(lan_, server);
                               if (!stream) return failed(job, "no TLS connection");
                               return printOver(stream, server, job);
                           }});
        return *this;
    }
    // ipptool on the computer itself.
    PhonesBesideACrowd& local() {
        test::writeText(dir_ / "local.pdf", stringOf(pdfWith("local ipptool")));
        phones_.push_back({"local", [this](const std::string& job) {
                               const test::ToolResult result = server_.exec(
                                   "ipptool -T 30 -t -f " + (dir_ / "local.pdf").string() + " -d jobname=" + job +
                                   " -d filetype=application/pdf ipp://127.0.0.1:" + std::to_string(kPort) +
                                   "/ipp/print " + (dir_ / "print-job.test").string());
                               Print print;
                               print.job = job;
                               // ipptool names no HTTP status; a passed test is a 200 with successful-ok.
                               if (result.status == 0) {
                                   print.http = 200;
                                   print.ipp = 0;
                               } else {
                                   print.failure = result.output;
                               }
                               return print;
                           }});
        return *this;
    }

    // Rounds until `period` has passed, each phone printing once a round, all at once; `between` after each round.
    void printFor(std::chrono::milliseconds period, std::chrono::milliseconds between = 0ms) {
        const auto until = std::chrono::steady_clock::now() + period;
        while (std::chrono::steady_clock::now() < until) {
            const int round = rounds_++;
            std::vector<std::thread> phones;
            for (const Phone& phone : phones_) {
                phones.emplace_back([&, round] {
                    const std::string job = phone.who + "-" + std::to_string(round);
                    const auto began = std::chrono::steady_clock::now();
                    Print print;
                    try {
                        print = phone.print(job);
                    } catch (const std::exception& error) {
                        print = failed(job, error.what());
                    }
                    print.waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - began);
                    std::lock_guard guard(lock_);
                    prints_.push_back(std::move(print));
                });
            }
            for (auto& phone : phones) phone.join();
            std::this_thread::sleep_for(between);
        }
    }

    std::vector<Print> prints() const {
        std::lock_guard guard(lock_);
        return prints_;
    }
    // The waits of the Print-Jobs that printed, shortest first.
    std::vector<std::chrono::milliseconds> waits() const {
        std::vector<std::chrono::milliseconds> sorted;
        for (const Print& print : prints()) {
            if (print.ok()) sorted.push_back(print.waited);
        }
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }

private:
    static Print printOver(const std::shared_ptr<ByteStream>& stream, const std::string& server,
                           const std::string& job) {
        Print print;
        print.job = job;
        try {
            const IPPMessage request = test::ippRequest(kPrintJob, "ipp://" + hostInURL(server) + "/ipp/print", "phone",
                                                        test::pdfJobAttributes(job));
            stream->write(test::httpPost("/ipp/print", hostInURL(server) + ":" + std::to_string(kPort),
                                         test::ippBody(request, pdfWith(job)), "User-Agent: Phone/1\r\n"));
            HTTPRequestReader reader(stream, 1 << 20);
            const HTTPRequestReader::Response response = reader.nextResponse();
            print.http = response.status;
            print.retryAfter = std::any_of(response.headers.begin(), response.headers.end(),
                                           [](const HTTPHeader& header) { return header.name == "retry-after"; });
            if (response.status == 200) print.ipp = test::ippAnswer(200, response.body).ipp();
        } catch (const std::exception& error) {
            print.failure = error.what();
        }
        return print;
    }
    static std::string hostInURL(const std::string& address) {
        return address.find(':') == std::string::npos ? address : "[" + address + "]";
    }

    const NetworkNamespace& server_;
    const NetworkNamespace& lan_;
    const fs::path dir_;
    std::vector<Phone> phones_;
    int rounds_ = 0;
    mutable std::mutex lock_;  // guards prints_
    std::vector<Print> prints_;
};

void reportWaits(const std::string& beside, const std::vector<std::chrono::milliseconds>& waits) {
    if (waits.empty()) return;
    std::cout << "[ figures  ] " << waits.size() << " Print-Jobs beside " << beside << ": median "
              << waits[waits.size() / 2].count() << " ms, longest " << waits.back().count() << " ms\n";
    ::testing::Test::RecordProperty("phone_median_ms", static_cast<int>(waits[waits.size() / 2].count()));
    ::testing::Test::RecordProperty("phone_longest_ms", static_cast<int>(waits.back().count()));
}

// The settings of the crowd tests: IPPS on, the one folder printer, files named by their job alone, so that a
// document saved twice shows as "<job> (2).pdf" and each file tells whose Print-Job it came from.
std::string crowdSettings(const fs::path& saved) {
    return "{\"version\": 1, \"shareMacPrinters\": false, \"remoteAccess\": {\"ipps\": true},\n"
           " \"printers\": [{\"name\": \"Robust\", \"folder\": \"" +
           saved.string() + "\", \"fileName\": \"{job}\"}]}\n";
}

// The addresses of `count` IPv6 /64s of fd79::/48, one host of each, ::2.
std::vector<std::string> slashSixtyFours(int count) {
    std::vector<std::string> hosts;
    for (int i = 0; i < count; ++i) {
        char address[64];
        std::snprintf(address, sizeof address, "fd79:0:0:%x::2", i + 1);
        hosts.emplace_back(address);
    }
    return hosts;
}

// The names of the files a folder holds; hidden (partial) files are not saved files.
std::multiset<std::string> savedNamesIn(const fs::path& folder) {
    std::multiset<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(".")) names.insert(name);
    }
    return names;
}

// Every phone's Print-Job answered 200 with successful-ok (or, across a restart, 503 with when to try again) and
// its document saved once; no document saved for a Print-Job that got no answer or was turned away. Both counts
// are printed.
void expectEachPrintSavedOnce(Daemon& daemon, const fs::path& folder, const std::vector<Print>& prints,
                              bool acrossARestart = false) {
    std::multiset<std::string> expected;
    std::set<std::string> notPrinted;
    int unanswered = 0;
    int turnedAway = 0;
    for (const Print& print : prints) {
        if (print.ok()) {
            expected.insert(print.job + ".pdf");
            continue;
        }
        notPrinted.insert(print.job + ".pdf");
        if (print.http == 0) {
            ++unanswered;
            ADD_FAILURE() << print.job << " got no answer: " << print.failure;
        } else if (acrossARestart && print.http == 503 && print.retryAfter) {
            ++turnedAway;
        } else {
            ADD_FAILURE() << print.job << ": HTTP " << print.http << ", IPP " << print.ipp << " " << print.failure;
        }
    }
    EXPECT_TRUE(daemon.waitWhileGrowing([&] { return savedNamesIn(folder).size(); }, expected.size()))
        << savedNamesIn(folder).size() << " of " << expected.size() << "\n" << daemon.output();
    // Time for a document saved late, or twice, to show.
    std::this_thread::sleep_for(1s);
    const std::multiset<std::string> saved = savedNamesIn(folder);
    int savedUnanswered = 0;
    for (const std::string& name : saved) {
        if (notPrinted.contains(name)) ++savedUnanswered;
    }
    EXPECT_EQ(saved, expected);
    std::cout << "[ figures  ] " << prints.size() << " phone Print-Jobs: " << expected.size() << " answered 200 and "
              << "saved once, " << turnedAway << " turned away with 503, " << unanswered << " without an answer, "
              << savedUnanswered << " documents saved for a Print-Job that was not answered 200\n";
}

// Removes what a folder holds, so that the next crowd's phones are counted alone.
void emptyFolder(const fs::path& folder) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) fs::remove(entry.path(), ignored);
}

// What the service said of the addresses given, when a test failed.
void showWhatTheServiceSaid(const Daemon& daemon, const std::regex& about) {
    if (!::testing::Test::HasFailure()) return;
    std::istringstream lines(daemon.errors() + daemon.output());
    for (std::string line; std::getline(lines, line);) {
        if (line.find("-> successful-ok") == std::string::npos && std::regex_search(line, about)) {
            std::cerr << "service: " << line << "\n";
        }
    }
}

// The LAN's addresses of the crowd of 21 (10.77.0.10 and up).
std::vector<std::string> twentyOneAddresses() {
    std::vector<std::string> addresses;
    for (int i = 0; i < kClientAddresses; ++i) addresses.push_back(clientAddress(i));
    return addresses;
}

// The crowd's IPv6 LAN beside the IPv4 one: the service at `server` (with its prefix), the crowd's and the phones'
// addresses in the LAN's namespace, and IPPS connections to the service from `ippsFrom`. False when the
// namespaces have no IPv6.
bool joinIPv6(const NetworkNamespace& server, const NetworkNamespace& lan, const std::string& serverAddress,
              const std::vector<std::string>& addresses, const std::string& ippsFrom) {
    const auto ends = test::joinWithVeth(server, serverAddress, lan, addresses);
    if (!ends) return false;
    const std::string to = serverAddress.substr(0, serverAddress.find('/'));
    const std::string from = ippsFrom.substr(0, ippsFrom.find('/'));
    return lan.exec("ip -6 route replace " + to + "/128 dev " + ends->b + " src " + from).status == 0;
}

// 512 /64s of fd79::/48 with the service at fd79::1, and two phones' addresses in the crowd's first two /64s:
// IPPS connections come from fd79:0:0:1::99, a plain phone prints from fd79:0:0:2::99.
bool join512SlashSixtyFours(const NetworkNamespace& server, const NetworkNamespace& lan) {
    std::vector<std::string> addresses;
    for (const std::string& host : slashSixtyFours(512)) addresses.push_back(host + "/48");
    addresses.push_back("fd79:0:0:1::99/48");
    addresses.push_back("fd79:0:0:2::99/48");
    return joinIPv6(server, lan, "fd79::1/48", addresses, "fd79:0:0:1::99/48");
}

// The LAN of the 512 /64s and the far phone's network beside it.
bool join512SlashSixtyFoursAndAFarNetwork(const NetworkNamespace& server, const NetworkNamespace& lan) {
    return join512SlashSixtyFours(server, lan) &&
           test::joinWithVeth(server, PhonesBesideACrowd::kFarServer, lan, {PhonesBesideACrowd::kFarPhone});
}

// The crowd's phones of the 512 /64s: on another network, on the IPv4 LAN, over IPPS from that LAN and from an
// address of a /64 of the crowd, plain from an address of another /64 of the crowd a tenth of a second after it
// connected (as a phone's request may come), and ipptool on the computer itself.
void phonesBeside512(PhonesBesideACrowd& phones) {
    phones.usual()
        .ipps("ipps-crowd-64", "fd79::1")
        .plain("paused-crowd-64", "fd79::1", "fd79:0:0:2::99", 100ms);
}

// Twenty-one addresses of the LAN open 32 connections each, more than the service's 512 slots, and keep every
// one busy with a body at 600 bytes a second, opening every ended connection again at once. Fifteen seconds of
// rounds of phones print all the while (a minute in the benchmark): a full service makes room for each by
// asking the slowest body of the address holding the most to give way (answered 503, which the crowd reads),
// and the computer itself prints on slots of its own.
TEST_F(TarnixdInNamespace, SlowBodiesFromTwentyOneAddressesGiveWayToPhones) {
    if (!test::joinWithVeth(server_, PhonesBesideACrowd::kFarServer, lan_, {PhonesBesideACrowd::kFarPhone})) {
        GTEST_SKIP() << "no second veth pair";
    }
    test::writeText(dir_ / "state/tarnix.json", crowdSettings(saved()));
    auto daemon = start();
    Crowd crowd(lan_, kServerAddress, twentyOneAddresses(), 32, Crowd::Kind::slowBodies);
    // The crowd holds every slot it can get (it cannot hold the computer's few of its own).
    EXPECT_TRUE(daemon->waitFor([&] { return crowd.settled() >= 490; }, 60s)) << crowd.settled();

    PhonesBesideACrowd phones(server_, lan_, dir_.path());
    phones.usual().plain("paused", kServerAddress, kCrowdAddress, 100ms);
    phones.printFor(15s);
    reportWaits("21 addresses x 32 slow bodies", phones.waits());
    std::cout << "[ figures  ] the crowd's connections ended " << crowd.ended() << " times, " << crowd.endedWhenHeld()
              << " of them after a second or more (given way)\n";
    crowd.stop();
    expectEachPrintSavedOnce(*daemon, saved(), phones.prints());
    showWhatTheServiceSaid(*daemon, std::regex(R"((10\.77\.0\.[23]|10\.78\.0\.5)\b)"));
}

// 512 IPv6 /64s hold one idle connection each, and open it again at once whenever the service ends it: every
// neighbourhood holds one connection, as many as its fair share, so only an exchange of equals makes room. Phones
// (and ipptool on the computer) print round after round, each at once.
TEST_F(TarnixdInNamespace, IdleConnectionsOf512SlashSixtyFoursGiveWayToPhones) {
    if (!join512SlashSixtyFoursAndAFarNetwork(server_, lan_)) GTEST_SKIP() << "no IPv6 in the namespaces";
    test::writeText(dir_ / "state/tarnix.json", crowdSettings(saved()));
    auto daemon = start();
    Crowd crowd(lan_, "fd79::1", slashSixtyFours(512), 1, Crowd::Kind::idle);
    // Full: the eight /64s left over take the place of others, which come back at once, and so on.
    EXPECT_TRUE(daemon->waitFor([&] { return crowd.settled() >= 400 && crowd.ended() >= 8; }, 60s))
        << crowd.settled() << " " << crowd.ended();

    PhonesBesideACrowd phones(server_, lan_, dir_.path());
    phonesBeside512(phones);
    phones.printFor(15s);
    reportWaits("512 /64s x 1 idle connection", phones.waits());
    crowd.stop();
    expectEachPrintSavedOnce(*daemon, saved(), phones.prints());
    showWhatTheServiceSaid(*daemon, std::regex(R"((10\.77\.0\.[23]|10\.78\.0\.5|fd79:0:0:[12]::99)\b)"));
}

// Crowds that hold their connections without sending anything a request needs, each beside phones printing round
// after round (every Print-Job answered 200 and saved once, none saved without an answer):
// - 21 addresses x 32 and 512 /64s x 1 slow readers: 12 pipelined GETs of the largest icon, never read. Their
//   answers stall; one to a request that only read is cheap to end, and ends by itself after the send stall.
// - 512 /64s x 1 slow heads: request heads that never end, 20 bytes a second, ranked as slow bodies are. A
//   phone's connection that has sent nothing yet (its TLS handshake, or its request a tenth of a second away) is
//   never taken before them, and a request whose connection gave way is never handled.
TEST_F(TarnixdInNamespace, SlowReadersAndSlowHeadsGiveWayToPhones) {
    if (!join512SlashSixtyFoursAndAFarNetwork(server_, lan_)) GTEST_SKIP() << "no IPv6 in the namespaces";
    test::writeText(dir_ / "state/tarnix.json", crowdSettings(saved()));
    auto daemon = start();
    struct Case {
        std::string what;
        std::string tag;
        Crowd::Kind kind;
        bool slashSixtyFours;
        // Connections of the crowd open for a second once it holds what it can.
        int holding;
    };
    const std::vector<Case> cases{
        {"21 addresses x 32 slow readers", "r21", Crowd::Kind::slowReaders, false, 490},
        {"512 /64s x 1 slow reader", "r512", Crowd::Kind::slowReaders, true, 400},
        {"512 /64s x 1 slow head", "h512", Crowd::Kind::slowHeads, true, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Crowd crowd(lan_, c.slashSixtyFours ? "fd79::1" : kServerAddress,
                    c.slashSixtyFours ? slashSixtyFours(512) : twentyOneAddresses(), c.slashSixtyFours ? 1 : 32,
                    c.kind);
        EXPECT_TRUE(daemon->waitFor([&] { return crowd.settled() >= c.holding; }, 60s)) << crowd.settled();
        // The job names of each crowd's phones start with its tag.
        PhonesBesideACrowd phones(server_, lan_, dir_.path());
        phones.plain(c.tag + "-far", PhonesBesideACrowd::kFarServer, PhonesBesideACrowd::kFarPhone)
            .plain(c.tag + "-near", kServerAddress, kOtherAddress)
            .plain(c.tag + "-paused", kServerAddress, kCrowdAddress, 100ms)
            .ipps(c.tag + "-ipps")
            .ipps(c.tag + "-ipps-crowd-64", "fd79::1")
            .plain(c.tag + "-paused-crowd-64", "fd79::1", "fd79:0:0:2::99", 100ms)
            .local();
        phones.printFor(15s);
        reportWaits(c.what, phones.waits());
        std::cout << "[ figures  ] the crowd's connections ended " << crowd.ended() << " times, "
                  << crowd.endedWhenHeld() << " of them after a second or more\n";
        crowd.stop();
        expectEachPrintSavedOnce(*daemon, saved(), phones.prints());
        emptyFolder(saved());
    }
    showWhatTheServiceSaid(*daemon, std::regex(R"((10\.77\.0\.[23]|10\.78\.0\.5|fd79:0:0:[12]::99)\b)"));
}

// One device of a home's /64 with 8 addresses x 32 slow bodies, beside 21 IPv4 addresses x 32: the /64 holds no
// more than its share, and inside it a phone at another of its addresses takes the slow bodies of the richer
// clients there, plain and over IPPS, as phones of other networks take the others'.
TEST_F(TarnixdInNamespace, SlowBodiesOfOneDeviceOfAPhonesSlashSixtyFourGiveWayToThePhone) {
    std::vector<std::string> device;
    for (int i = 0; i < 8; ++i) device.push_back("fd7a::" + std::to_string(10 + i));
    std::vector<std::string> addresses = device;
    addresses.insert(addresses.end(), {"fd7a::3", "fd7a::4", "fd7a::5"});
    if (!joinIPv6(server_, lan_, "fd7a::1", addresses, "fd7a::4") ||
        !test::joinWithVeth(server_, PhonesBesideACrowd::kFarServer, lan_, {PhonesBesideACrowd::kFarPhone})) {
        GTEST_SKIP() << "no IPv6 in the namespaces";
    }
    test::writeText(dir_ / "state/tarnix.json", crowdSettings(saved()));
    auto daemon = start();
    Crowd neighbour(lan_, "fd7a::1", device, 32, Crowd::Kind::slowBodies);
    Crowd others(lan_, kServerAddress, twentyOneAddresses(), 32, Crowd::Kind::slowBodies);
    EXPECT_TRUE(daemon->waitFor([&] { return neighbour.settled() + others.settled() >= 490; }, 60s))
        << neighbour.settled() << " + " << others.settled();

    PhonesBesideACrowd phones(server_, lan_, dir_.path());
    phones.plain("far", PhonesBesideACrowd::kFarServer, PhonesBesideACrowd::kFarPhone)
        .plain("home-64", "fd7a::1", "fd7a::3")
        .plain("home-64-paused", "fd7a::1", "fd7a::5", 100ms)
        .ipps("home-64-ipps", "fd7a::1")
        .ipps("ipps")
        .local();
    phones.printFor(15s);
    reportWaits("8 addresses of the phone's /64 x 32 and 21 addresses x 32 slow bodies", phones.waits());
    neighbour.stop();
    others.stop();
    expectEachPrintSavedOnce(*daemon, saved(), phones.prints());
    showWhatTheServiceSaid(*daemon, std::regex(R"((10\.77\.0\.2|10\.78\.0\.5|fd7a::[345])\b)"));
}

// A restart in place under a crowd that holds every connection it can, slow readers and then slow bodies (21
// addresses x 32 each), while phones print round after round: the requests arriving slower than a phone sends are
// answered 503 at once and the stalled answers end, so the new image's banner comes within seconds (a generous
// bound here; the benchmark times it), and every phone's Print-Job is answered, 200 and saved once or 503 with
// Retry-After and nothing kept.
TEST_F(TarnixdInNamespace, ARestartUnderACrowdIsBackWithinSecondsAndAnswersEveryPhone) {
    if (!test::joinWithVeth(server_, PhonesBesideACrowd::kFarServer, lan_, {PhonesBesideACrowd::kFarPhone})) {
        GTEST_SKIP() << "no second veth pair";
    }
    test::writeText(dir_ / "state/tarnix.json", crowdSettings(saved()));
    auto daemon = start();
    const std::string banner = "  Bonjour:  off\n";
    struct Case {
        std::string what;
        std::string tag;
        Crowd::Kind kind;
    };
    const std::vector<Case> cases{{"slow readers", "readers", Crowd::Kind::slowReaders},
                                  {"slow bodies", "bodies", Crowd::Kind::slowBodies}};
    size_t starts = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Crowd crowd(lan_, kServerAddress, twentyOneAddresses(), 32, c.kind);
        EXPECT_TRUE(daemon->waitFor([&] { return crowd.settled() >= 490; }, 60s)) << crowd.settled();
        PhonesBesideACrowd phones(server_, lan_, dir_.path());
        // Not ipptool: during a restart CUPS's library meets a 503 where it waits for "100 Continue", and tells it
        // apart from no answer at all no better than as "No request sent".
        phones.plain(c.tag + "-far", PhonesBesideACrowd::kFarServer, PhonesBesideACrowd::kFarPhone)
            .plain(c.tag + "-near", kServerAddress, kOtherAddress)
            .plain(c.tag + "-paused", kServerAddress, kCrowdAddress, 100ms)
            .ipps(c.tag + "-ipps");
        std::atomic<bool> printing{true};
        std::thread rounds([&] {
            while (printing) phones.printFor(1ms, 100ms);
        });
        std::this_thread::sleep_for(2s);
        const auto signalled = std::chrono::steady_clock::now();
        daemon->signal(SIGHUP);
        ++starts;
        const bool back = daemon->waitFor([&] { return Daemon::occurrences(daemon->output(), banner) >= starts; }, 120s);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                               signalled);
        // The new image serves phones a while before the crowd goes.
        std::this_thread::sleep_for(5s);
        printing = false;
        rounds.join();
        crowd.stop();
        ASSERT_TRUE(back) << daemon->output() << daemon->errors();
        std::cout << "[ figures  ] restart in place under " << c.what << ": the new image's banner after "
                  << took.count() << " ms\n";
        RecordProperty("restart_ms_" + c.tag, static_cast<int>(took.count()));
        // Far from the minute and more a drain used to wait for uploads that never finish.
        EXPECT_LT(took, 40s);
        expectEachPrintSavedOnce(*daemon, saved(), phones.prints(), true);
        emptyFolder(saved());
    }
    EXPECT_FALSE(daemon->exitStatus(0ms)) << "restarted in place";
    showWhatTheServiceSaid(*daemon, std::regex(R"((10\.77\.0\.[23]|10\.78\.0\.5|estart|still being answered))"));
}

// The service is full of idle connections, one from each of 200 other addresses (its total shortened to 128), so
// that every neighbourhood holds its fair share: three phones behind one address (a home's NAT) each open a
// connection and print, none refused; then a phone prints twenty jobs in a row, each on a new connection while it
// keeps the old ones open.
TEST_F(TarnixdInNamespace, PhonesOfOneHouseholdAreNotRefusedBesideOthersIdleConnections) {
    std::vector<std::string> others;
    for (int i = 0; i < 200; ++i) others.push_back("10.79.0." + std::to_string(10 + i));
    if (!test::joinWithVeth(server_, "10.79.0.1", lan_, others)) GTEST_SKIP() << "no second veth pair";
    auto daemon = start("run", {{"TARNIX_TEST_CONNECTIONS", "128"}});
    std::vector<std::shared_ptr<SocketStream>> crowd;
    for (const std::string& address : others) crowd.push_back(streamIn(lan_, "10.79.0.1", address));
    // Eighty more than the slots: each of them took the place of one before it, which was closed.
    // Others' connections count as idle once they have waited a few seconds.
    std::this_thread::sleep_for(4s);

    std::vector<std::shared_ptr<SocketStream>> household;
    for (int i = 0; i < 3; ++i) household.push_back(streamIn(lan_, kServerAddress, kOtherAddress));
    for (size_t i = 0; i < household.size(); ++i) {
        const test::IPPAnswer answer =
            ask(household[i], ippRequest(kPrintJob, "household " + std::to_string(i), pdfWith("household")));
        EXPECT_EQ(answer.http, 200) << "phone " << i;
        EXPECT_EQ(answer.ipp(), 0) << "phone " << i;
    }
    std::vector<std::shared_ptr<SocketStream>> jobs;
    for (int i = 0; i < 20; ++i) {
        jobs.push_back(streamIn(lan_, kServerAddress, kCrowdAddress));
        const test::IPPAnswer answer = ask(jobs.back(), ippRequest(kPrintJob, "in a row " + std::to_string(i),
                                                                   pdfWith("row " + std::to_string(i))));
        EXPECT_EQ(answer.http, 200) << "job " << i;
        EXPECT_EQ(answer.ipp(), 0) << "job " << i;
    }
    EXPECT_TRUE(daemon->waitWhileGrowing([&] { return savedFiles().size(); }, 23)) << savedFiles().size();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(savedFiles().size(), 23u);
}

// The state folder on a file system of 300 MB (75 MB of it kept free, so 225 MB for bodies and a client's half
// of that): one address starts twenty uploads of 100 MB and one chunked upload that runs on. The first 100 MB
// is taken in; the other nineteen are refused at once with 503 and Retry-After, and the chunked one as it grows
// past the address's room. Meanwhile two other phones print a 20 MB document each and a small one; when the
// uploads are given up, nothing of them is left on the file system.
TEST_F(TarnixdInNamespace, UploadsFromOneAddressLeaveRoomOnASmallDiskForOtherPhones) {
    const fs::path state = dir_ / "state";
    const auto unmount = stateOnTmpfs("300m");
    if (!unmount) GTEST_SKIP() << "cannot mount a tmpfs here";
    // The taken upload stops sending once its 60 MB are in; the pace a body must keep would end it (and free its
    // room) before a loaded machine's test thread has measured the room, and is judged by other tests.
    auto daemon = start("run", {{"TARNIX_TEST_BODY_PACE", "600,600,1"}});
    const int64_t usedAtStart = usedBytes(state);

    constexpr int64_t kLarge = 100'000'000;
    const Bytes head = ippRequest(kPrintJob, "large", {});
    const std::string headText(head.begin(), head.end());
    const std::string ippHead = headText.substr(headText.find("\r\n\r\n") + 4);
    const std::string largeHead = printJobHead(static_cast<int64_t>(ippHead.size()) + kLarge, false) + ippHead;
    std::vector<std::shared_ptr<SocketStream>> crowd;
    for (int i = 0; i < 20; ++i) {
        crowd.push_back(streamIn(lan_, kServerAddress, kCrowdAddress));
        crowd.back()->write(bytesOf(largeHead));
    }
    std::vector<std::string> heard(crowd.size());
    const auto refused = [&] {
        return std::count_if(heard.begin(), heard.end(), [](const std::string& text) {
            return text.starts_with("HTTP/1.1 503 Service Unavailable\r\n") &&
                   text.find("Retry-After: 60\r\n") != std::string::npos;
        });
    };
    EXPECT_TRUE(daemon->waitFor([&] { return hearEach(crowd, heard), refused() >= 19; }, 30s));
    std::this_thread::sleep_for(500ms);
    hearEach(crowd, heard);
    ASSERT_EQ(refused(), 19);
    const auto taken = std::find(heard.begin(), heard.end(), std::string());
    ASSERT_NE(taken, heard.end());
    std::shared_ptr<SocketStream> upload = crowd[static_cast<size_t>(taken - heard.begin())];
    // 60 MB of it now; the rest never comes.
    const Bytes piece(1 << 16, 'u');
    for (int64_t sent = 0; sent < 60'000'000; sent += static_cast<int64_t>(piece.size())) upload->write(piece);

    // A chunked upload of the same address is refused as it grows, within its room and a step.
    auto chunked = streamIn(lan_, kServerAddress, kCrowdAddress);
    std::string chunkedHeard;
    int64_t chunkedSent = 0;
    try {
        chunked->write(bytesOf(std::string("POST /ipp/print HTTP/1.1\r\nHost: ") + kServerAddress +
                               "\r\nContent-Type: application/ipp\r\nTransfer-Encoding: chunked\r\n\r\n"));
        const std::string size = "100000\r\n";  // 1 MiB
        while (chunkedSent < 100'000'000 && chunkedHeard.empty()) {
            chunked->write(bytesOf(size + std::string(1 << 20, 'c') + "\r\n"));
            chunkedSent += 1 << 20;
            chunkedHeard = stringOf(chunked->readWithin(4096, 1ms));
        }
        // Refused as it grew, the rest of the body is read and dropped, so that the client reads the answer once
        // it has sent all.
        chunked->write(bytesOf("0\r\n\r\n"));
        for (int i = 0; i < 30 && chunkedHeard.find("\r\n\r\n") == std::string::npos; ++i) {
            chunkedHeard += stringOf(chunked->readWithin(4096, 1s));
        }
    } catch (const std::exception& error) {
        ADD_FAILURE() << "the chunked upload was cut off: " << error.what();
    }
    EXPECT_TRUE(chunkedHeard.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << chunkedHeard;
    const int64_t usedByCrowd = usedBytes(state) - usedAtStart;
    EXPECT_GT(usedByCrowd, 50'000'000);

    // Two other phones print beside it: a 20 MB document each, and a small one.
    std::vector<std::thread> phones;
    std::vector<test::IPPAnswer> answers(3);
    const std::vector<std::string> addresses{kOtherAddress, clientAddress(5), kOtherAddress};
    for (size_t i = 0; i < 3; ++i) {
        phones.emplace_back([&, i] {
            try {
                auto phone = streamIn(lan_, kServerAddress, addresses[i]);
                const Bytes pdf = i < 2 ? paddedPDF("phone " + std::to_string(i), 20'000'000)
                                        : pdfWith("small one");
                answers[i] = ask(phone, ippRequest(kPrintJob, "phone " + std::to_string(i), pdf));
            } catch (const std::exception& error) {
                answers[i].output = error.what();
            }
        });
    }
    for (auto& phone : phones) phone.join();
    for (const auto& answer : answers) {
        EXPECT_EQ(answer.http, 200) << answer.output;
        EXPECT_EQ(answer.ipp(), 0);
    }
    EXPECT_TRUE(daemon->waitFor([&] { return savedFiles().size() == 3; }, 120s)) << daemon->output();
    size_t large = 0;
    for (const auto& [name, bytes] : savedFiles()) large += bytes.size() > 20'000'000 ? 1 : 0;
    EXPECT_EQ(large, 2u);

    // The uploads given up take their room with them.
    crowd.clear();
    upload.reset();
    chunked.reset();
    const fs::path spool = fs::canonical(state) / "spool";
    EXPECT_TRUE(daemon->waitFor([&] { return bodyFiles(daemon->pid(), spool) == 0; }, 30s))
        << bodyFiles(daemon->pid(), spool) << " body files left";
    EXPECT_TRUE(daemon->waitFor([&] { return usedBytes(state) - usedAtStart < 60'000'000; }, 30s))
        << usedBytes(state) - usedAtStart << " bytes still used of the small disk, " << usedByCrowd
        << " while the uploads ran";
    // And a document sent whole afterwards is printed.
    auto after = streamIn(lan_, kServerAddress, kCrowdAddress);
    EXPECT_EQ(ask(after, ippRequest(kPrintJob, "after", pdfWith("after"))).ipp(), 0);
}

// Oversized uploads from a client the gate refuses get the gate's answer, not 413; a client the gate lets
// through gets 413 for each, and a hundred refusals give one console line.
TEST_F(TarnixdInNamespace, TheGateJudgesOversizedUploadsAndRefusalLinesAreFew) {
    test::writeText(dir_ / "state/tarnix.json",
                    "{\"version\": 1, \"shareMacPrinters\": false, \"remoteAccess\": {\"ipps\": false, "
                    "\"maxDocumentMB\": 1, \"requestsPerMinute\": 100},\n \"printers\": [{\"name\": \"Robust\", "
                    "\"folder\": \"" + saved().string() + "\"}]}\n");
    auto daemon = start();
    // Oversized heads on up to 25 connections at once; the answers, each after the client stopped sending.
    const auto oversized = [&](const std::string& from, int count) {
        std::vector<std::string> answers;
        for (int done = 0; done < count;) {
            std::vector<std::shared_ptr<SocketStream>> batch;
            for (int i = 0; i < 25 && done < count; ++i, ++done) {
                auto stream = streamIn(lan_, kServerAddress, from);
                stream->write(bytesOf(printJobHead(3 << 20, false)));
                ::shutdown(stream->fd(), SHUT_WR);
                batch.push_back(stream);
            }
            for (auto& stream : batch) answers.push_back(hearUntilClosed(stream));
        }
        return answers;
    };
    // The first client spends its rate on small requests first.
    auto small = streamIn(lan_, kServerAddress, kCrowdAddress);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(ask(small, ippRequest(kGetPrinterAttributes, "", {})).http, 200) << i;
    for (const std::string& answer : oversized(kCrowdAddress, 30)) {
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer;
        EXPECT_TRUE(answer.ends_with("Too many requests; try again in a minute.\n")) << answer;
    }
    for (const std::string& answer : oversized(kOtherAddress, 100)) {
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << answer;
        EXPECT_TRUE(answer.ends_with("Documents may be at most 1 MB.\n")) << answer;
    }
    std::this_thread::sleep_for(200ms);
    const std::string output = daemon->output();
    EXPECT_EQ(occurrences(output, "refused a document from"), 1u) << output;
    EXPECT_NE(output.find(std::string("refused a document from ") + kOtherAddress + ": larger than 1 MB\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find(std::string("refused a document from ") + kCrowdAddress), std::string::npos) << output;
}

// A printer that combines what it gets into one PDF, released through the control channel, as the tests of
// combines below use it.
class CombiningTarnixd : public TarnixdInNamespace {
protected:
    void SetUp() override {
        TarnixdInNamespace::SetUp();
        if (IsSkipped()) return;
        fs::create_directories(combined());
        test::writeText(dir_ / "state/tarnix.json",
                        "{\"version\": 1, \"shareMacPrinters\": false, \"remoteAccess\": {\"ipps\": false},\n"
                        " \"printers\": [{\"name\": \"Combine\", \"path\": \"ipp/combine\", \"combineMinutes\": 600, "
                        "\"folder\": \"" + combined().string() + "\"}]}\n");
    }

    fs::path combined() const { return dir_ / "combined"; }

    // The documents the printer holds to combine.
    size_t heldCount() const {
        size_t count = 0;
        std::error_code error;
        for (fs::recursive_directory_iterator it(dir_ / "state/combine", error), end; !error && it != end;
             it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (!name.starts_with(".") && it->path().extension() == ".pdf") ++count;
        }
        return count;
    }

    // Sends each document as a job of its own, named as the document, and waits until all are held.
    void sendAndHold(Daemon& daemon, const std::vector<std::string>& names, int pages) {
        const size_t before = heldCount();
        for (const std::string& name : names) {
            auto client = streamIn(lan_, kServerAddress, kCrowdAddress);
            const test::IPPAnswer answer =
                ask(client, ippRequest(kPrintJob, name, pagesWith(name, pages), "RobustnessTest/1", "ipp/combine"));
            ASSERT_EQ(answer.ipp(), 0) << name;
        }
        ASSERT_TRUE(daemon.waitFor([&] { return heldCount() >= before + names.size(); }, 60s))
            << daemon.output() << daemon.errors();
    }

    // Asks the service to combine what it holds now; the combine runs after the answer.
    void release() {
        const auto result = test::runTool(std::string(TARNIXD_PATH) + " control release --printer ipp/combine --state-dir '" +
                                              (dir_ / "state").string() + "' </dev/null",
                                          test::ErrorOutput::merged);
        EXPECT_EQ(result.status, 0) << result.output;
    }

    // Releases until nothing is held any more, then checks the folder: every document in exactly one saved PDF,
    // no name saved twice, nothing hidden left behind.
    void expectEveryDocumentOnce(Daemon& daemon, const std::vector<std::string>& names) {
        for (int attempt = 0; attempt < 10 && heldCount() > 0; ++attempt) {
            release();
            daemon.waitFor([&] { return heldCount() == 0; }, 30s);
        }
        EXPECT_EQ(heldCount(), 0u);
        // What a second save would bring comes now.
        std::this_thread::sleep_for(500ms);
        std::map<std::string, int> copies;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(combined(), error)) {
            const std::string name = entry.path().filename().string();
            EXPECT_FALSE(name.starts_with(".")) << name << ": a half-written file stayed";
            EXPECT_EQ(name.find(" (2)"), std::string::npos) << name << ": saved twice";
            if (name.starts_with(".")) continue;
            // The pages' text is in the saved PDF as it was sent, uncompressed.
            const auto text = test::runTool("qpdf --qdf --object-streams=disable '" + entry.path().string() + "' -",
                                            test::ErrorOutput::discarded)
                                  .output;
            for (const std::string& document : names) {
                if (text.find("(" + document + " page 1)") != std::string::npos) ++copies[document];
            }
        }
        for (const std::string& document : names) EXPECT_EQ(copies[document], 1) << document;
        if (::testing::Test::HasFailure()) std::cerr << test::readText(dir_ / "logs/tarnix/jobs.jsonl");
    }
};

// SIGKILL the moment a combine begins to write its PDF, or the moment the PDF is in place, ten times, each
// followed by a new start: every document ends up in exactly one saved PDF, and nothing half-written stays.
TEST_F(CombiningTarnixd, KilledAsTheCombinedPDFAppearsSavesEveryDocumentOnce) {
    constexpr int kRounds = 10;
    std::vector<std::string> names;
    int killed = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto daemon = start("combine-" + std::to_string(round));
        const std::vector<std::string> sent{"combine-" + std::to_string(round) + "-a",
                                            "combine-" + std::to_string(round) + "-b"};
        ASSERT_NO_FATAL_FAILURE(sendAndHold(*daemon, sent, 3));
        names.insert(names.end(), sent.begin(), sent.end());
        FolderWatch watch(combined());
        release();
        // Even rounds: while the hidden file is written; odd rounds: once the PDF has its name.
        const bool whileWriting = round % 2 == 0;
        if (watch.waitFor(
                [&](uint32_t mask, const std::string& name) {
                    if (whileWriting) return (mask & IN_CREATE) != 0 && name.starts_with(".tarnix-");
                    return (mask & IN_MOVED_TO) != 0 && !name.starts_with(".");
                },
                30s)) {
            ++killed;
        }
        killAndReap(*daemon);
    }
    EXPECT_GT(killed, 0) << "no kill came while a combine saved";
    auto daemon = start("combine-last");
    expectEveryDocumentOnce(*daemon, names);
}

// SIGKILL the moment a document's held copy gets its name, before the spool hears that it is held, ten times,
// each followed by a new start that delivers the document again from the spool (under a new job number, its
// receipt time in whole seconds): the printer knows its own held copy, and each document is combined once.
TEST_F(CombiningTarnixd, KilledAsAHeldCopyAppearsCombinesEachDocumentOnce) {
    constexpr int kRounds = 10;
    std::vector<std::string> names;
    int killed = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto daemon = start("held-" + std::to_string(round));
        fs::path held;
        for (const auto& entry : fs::directory_iterator(dir_ / "state/combine")) {
            if (entry.is_directory()) held = entry.path();
        }
        ASSERT_FALSE(held.empty()) << daemon->output();
        FolderWatch watch(held);
        const std::string name = "held-" + std::to_string(round);
        auto client = streamIn(lan_, kServerAddress, kCrowdAddress);
        const test::IPPAnswer answer =
            ask(client, ippRequest(kPrintJob, name, pagesWith(name, 2), "RobustnessTest/1", "ipp/combine"));
        ASSERT_EQ(answer.ipp(), 0) << name;
        names.push_back(name);
        if (watch.waitFor(
                [](uint32_t mask, const std::string& file) {
                    return (mask & IN_MOVED_TO) != 0 && !file.starts_with(".") && file.ends_with(".pdf");
                },
                30s)) {
            ++killed;
        }
        killAndReap(*daemon);
    }
    EXPECT_GT(killed, 0) << "no kill came as a copy was held";
    auto daemon = start("held-last");
    expectEveryDocumentOnce(*daemon, names);
}

// SIGHUP while a combine writes its PDF: the restart waits for it, and the next start does not save it again.
TEST_F(CombiningTarnixd, ARestartDuringACombineSavesItOnce) {
    auto daemon = start("combine-restart");
    const std::vector<std::string> names{"restart-a", "restart-b"};
    // Long enough that the restart is asked for while the combined PDF is being written.
    ASSERT_NO_FATAL_FAILURE(sendAndHold(*daemon, names, 200));
    FolderWatch watch(combined());
    release();
    const bool writing = watch.waitFor(
        [](uint32_t mask, const std::string& name) { return (mask & IN_CREATE) != 0 && name.starts_with(".tarnix-"); },
        60s);
    daemon->signal(SIGHUP);
    ASSERT_TRUE(daemon->waitFor([&] { return Daemon::occurrences(daemon->output(), "  Bonjour:  off\n") >= 2; }, 60s))
        << daemon->output() << daemon->errors();
    EXPECT_FALSE(daemon->exitStatus(0ms)) << "restarted in place";
    expectEveryDocumentOnce(*daemon, names);
    // Whether the restart came while the PDF was written (else after it): a figure, not a condition.
    RecordProperty("restartWhileWriting", writing ? 1 : 0);
}

// The names in a folder, hidden ones included; empty when it cannot be listed.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The spool records of one printer's spool folder, as JSON.
std::vector<json::Value> spoolRecords(const fs::path& spool) {
    std::vector<json::Value> records;
    for (const std::string& name : namesIn(spool)) {
        if (name.starts_with("job-") && name.ends_with(".json")) records.push_back(json::parse(test::readText(spool / name)));
    }
    return records;
}

// Every page of `name`, once: "... name - page 01.png" up to the count, nothing else of it, nothing hidden.
void expectEveryPageOnce(const fs::path& folder, const std::string& name, int pages) {
    std::set<std::string> expected;
    const int width = static_cast<int>(std::to_string(pages).size());
    for (int page = 1; page <= pages; ++page) {
        std::string digits = std::to_string(page);
        digits.insert(0, static_cast<size_t>(width) - digits.size(), '0');
        expected.insert(name + " - page " + digits + ".png");
    }
    std::set<std::string> found;
    for (const std::string& file : namesIn(folder)) {
        EXPECT_FALSE(file.starts_with(".")) << file << ": a half-written file stayed";
        // Saved names begin with the date and time of the default pattern.
        const size_t at = file.find(name);
        if (at == std::string::npos) continue;
        const std::string own = file.substr(at);
        EXPECT_TRUE(expected.count(own)) << file << ": a stray or repeated page";
        found.insert(own);
    }
    EXPECT_EQ(found.size(), expected.size()) << name;
}

// The settings of a second printer that saves each page as an image into `pages`, at ipp/pages.
std::string withPagesPrinter(const fs::path& saved, const fs::path& pages) {
    return "{\"version\": 1, \"shareMacPrinters\": false, \"remoteAccess\": {\"ipps\": false},\n"
           " \"printers\": [{\"name\": \"Robust\", \"folder\": \"" + saved.string() + "\"},\n"
           "  {\"name\": \"Pages\", \"save\": \"images\", \"resolution\": 36, \"path\": \"ipp/pages\", "
           "\"folder\": \"" + pages.string() + "\"}]}\n";
}

// An orderly stop (SIGTERM, as `systemctl stop` and `systemctl restart` send; SIGINT, as Ctrl-C does) in the
// middle of a long images job is no death of the service: twice in a row, and the job is still delivered once,
// whole, by the next start, with no stray page left of the cut attempts and nothing kept as failed.
TEST_F(TarnixdInNamespace, OrderlyStopsDuringALongImagesJobDeliverItOnceWhole) {
    constexpr int kPages = 60;
    const fs::path pages = dir_ / "pages";
    fs::create_directories(pages);
    test::writeText(dir_ / "state/tarnix.json", withPagesPrinter(saved(), pages));
    std::vector<std::string> names;
    for (const int signal : {SIGTERM, SIGINT}) {
        const std::string name = std::string("long-images-") + (signal == SIGTERM ? "term" : "int");
        names.push_back(name);
        auto daemon = start(name);
        auto client = streamIn(lan_, kServerAddress, kCrowdAddress);
        ASSERT_EQ(ask(client, ippRequest(kPrintJob, name, pagesWith(name, kPages), "RobustnessTest/1", "ipp/pages")).ipp(),
                  0);
        ASSERT_TRUE(waitForFileNamed(pages, name + " - page ", 120s)) << daemon->output() << daemon->errors();
        daemon->signal(signal);
        EXPECT_EQ(daemon->exitStatus(60s), 0) << daemon->output() << daemon->errors();
        // Stopped, not interrupted: a document still in the spool waits, with no death counted against it (one
        // the stop let finish is saved, whole, and gone from the spool).
        for (const json::Value& record : spoolRecords(dir_ / "state/spool/ipp_pages")) {
            EXPECT_EQ(record.value("delivery", ""), "received") << record.dump();
            EXPECT_FALSE(record.contains("interruptions")) << record.dump();
        }
    }
    auto daemon = start("stopped-last");
    ASSERT_TRUE(daemon->waitFor([&] { return namesIn(dir_ / "state/spool/ipp_pages").empty(); }, 240s))
        << daemon->output() << daemon->errors();
    for (const std::string& name : names) expectEveryPageOnce(pages, name, kPages);
    const std::string log = test::readText(dir_ / "logs/tarnix/jobs.jsonl");
    EXPECT_EQ(log.find("\"failed\""), std::string::npos) << log;
    EXPECT_EQ(daemon->output().find("interrupted"), std::string::npos) << daemon->output();
}

// An orderly stop cuts the save of a thirty-page images job that the user changed under it: a page renamed and a
// file of the user's renamed into the page's name, then the printer's folder renamed and a link to another folder
// of the user's, holding files under the pages' names, put in its place. The cut save removes the pages it wrote,
// and only those, from the folder it wrote them into: everything of the user's stays where it was.
TEST_F(TarnixdInNamespace, AStopDuringASaveRemovesOnlyThePagesItWroteAndNothingOfTheUsers) {
    constexpr int kPages = 30;
    constexpr int kHeldAfter = 5;
    const fs::path pages = dir_ / "pages";
    const fs::path other = dir_ / "other";
    const fs::path moved = dir_ / "pages.old";
    fs::create_directories(pages);
    fs::create_directories(other);
    test::writeText(dir_ / "state/tarnix.json", withPagesPrinter(saved(), pages));
    const std::string name = "cut-images";
    // The save waits, once it has named five pages, until the stop begins: the user's changes come in between.
    auto daemon = start(name, {{"TARNIX_TEST_HOLD_SAVE", std::to_string(kHeldAfter) + "," + name}});
    auto client = streamIn(lan_, kServerAddress, kCrowdAddress);
    ASSERT_EQ(ask(client, ippRequest(kPrintJob, name, pagesWith(name, kPages), "RobustnessTest/1", "ipp/pages")).ipp(), 0);
    std::vector<std::string> named;
    ASSERT_TRUE(daemon->waitFor(
        [&] {
            named.clear();
            for (const std::string& file : namesIn(pages)) {
                if (!file.starts_with(".")) named.push_back(file);
            }
            return named.size() == kHeldAfter;
        },
        240s))
        << testing::PrintToString(namesIn(pages)) << daemon->errors();
    // Page names as the printer gives them ("<date> <time> cut-images - page 01.png"): the other folder holds
    // files of the user's under the first seven.
    const std::string first = named.front();
    ASSERT_NE(first.find(" - page 01.png"), std::string::npos) << first;
    const std::string prefix = first.substr(0, first.size() - std::string("01.png").size());
    std::map<std::string, std::string> othersOwn;
    for (const std::string& number : std::vector<std::string>{"01", "02", "03", "04", "05", "06", "07"}) {
        othersOwn[prefix + number + ".png"] = "the user's own " + number;
    }
    for (const auto& [file, text] : othersOwn) test::writeText(other / file, text);

    fs::rename(pages / (prefix + "02.png"), pages / "kept.png");
    test::writeText(pages / "mine.txt", "the user's own file");
    fs::rename(pages / "mine.txt", pages / (prefix + "02.png"));
    fs::rename(pages, moved);
    fs::create_directory_symlink(other, pages);
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->exitStatus(120s), 0) << daemon->output() << daemon->errors();

    // The other folder is as the user left it.
    std::map<std::string, std::string> inOther;
    for (const std::string& file : namesIn(other)) inOther[file] = test::readText(other / file);
    EXPECT_EQ(inOther, othersOwn);
    // The printer's folder keeps the user's file under the page's name, and the page the user renamed; none of the
    // pages the save still held by their names, and nothing hidden.
    EXPECT_EQ(namesIn(moved), (std::vector<std::string>{prefix + "02.png", "kept.png"}));
    EXPECT_EQ(test::readText(moved / (prefix + "02.png")), "the user's own file");
    // Stopped, not failed: the document waits in the spool for the next start.
    for (const json::Value& record : spoolRecords(dir_ / "state/spool/ipp_pages")) {
        EXPECT_EQ(record.value("delivery", ""), "received") << record.dump();
    }
    EXPECT_FALSE(namesIn(dir_ / "state/spool/ipp_pages").empty());
}

// A restart in place (SIGHUP) while pages are being drawn saves the document: the fresh start (or the restart's
// own wait for deliveries) finishes it, every page once.
TEST_F(TarnixdInNamespace, ARestartInPlaceDuringDrawingSavesTheDocument) {
    constexpr int kPages = 30;
    const fs::path pages = dir_ / "pages";
    fs::create_directories(pages);
    test::writeText(dir_ / "state/tarnix.json", withPagesPrinter(saved(), pages));
    const std::string name = "drawn-across-a-restart";
    auto daemon = start("restarted");
    auto client = streamIn(lan_, kServerAddress, kCrowdAddress);
    ASSERT_EQ(ask(client, ippRequest(kPrintJob, name, pagesWith(name, kPages), "RobustnessTest/1", "ipp/pages")).ipp(), 0);
    ASSERT_TRUE(waitForFileNamed(pages, name + " - page ", 120s)) << daemon->output() << daemon->errors();
    daemon->signal(SIGHUP);
    ASSERT_TRUE(daemon->waitForOutput(" Restarting ", 30s)) << daemon->output();
    ASSERT_TRUE(daemon->waitFor([&] { return namesIn(dir_ / "state/spool/ipp_pages").empty(); }, 240s))
        << daemon->output() << daemon->errors();
    expectEveryPageOnce(pages, name, kPages);
    EXPECT_FALSE(daemon->exitStatus(0ms)) << daemon->output() << daemon->errors();
}

// Two deaths of the service with two documents in flight: only the document the service dies on is kept as
// interrupted; the innocent one beside it (a long images job on another printer) is delivered, whole, once.
// After the first death nobody can tell which one it was, so each is delivered alone; the guilty one is kept
// after it killed the service twice alone.
TEST_F(TarnixdInNamespace, TwoDeathsWithTwoDocumentsInFlightKeepOnlyTheGuiltyOne) {
    constexpr int kPages = 60;
    const fs::path pages = dir_ / "pages";
    fs::create_directories(pages);
    test::writeText(dir_ / "state/tarnix.json", withPagesPrinter(saved(), pages));
    const std::map<std::string, std::string> deadly{{"TARNIX_TEST_DIE_IN_DELIVERY", "deadly"}};
    const std::string innocent = "innocent-pages";
    {
        auto first = start("two-in-flight", deadly);
        auto client = streamIn(lan_, kServerAddress, kCrowdAddress);
        ASSERT_EQ(ask(client, ippRequest(kPrintJob, innocent, pagesWith(innocent, kPages), "RobustnessTest/1", "ipp/pages"))
                      .ipp(),
                  0);
        ASSERT_TRUE(waitForFileNamed(pages, innocent + " - page ", 120s)) << first->output() << first->errors();
        auto other = streamIn(lan_, kServerAddress, kOtherAddress);
        try {
            ask(other, ippRequest(kPrintJob, "deadly", pdfWith("deadly")));
        } catch (const std::exception&) {
            // The answer may or may not get out before the delivery kills the service.
        }
        ASSERT_EQ(first->exitStatus(60s), 128 + SIGKILL) << first->output() << first->errors();
    }
    // Each start delivers them again one at a time; the guilty one dies alone twice, in two or three starts.
    std::unique_ptr<Daemon> last;
    for (int run = 0; run < 4 && !last; ++run) {
        auto daemon = start("again-" + std::to_string(run), deadly, false);
        daemon->waitFor([&] { return daemon->exitStatus(0ms) || daemon->output().find("interrupted twice") != std::string::npos; },
                        240s);
        if (!daemon->exitStatus(0ms)) last = std::move(daemon);
    }
    ASSERT_TRUE(last) << "the service never survived the guilty document";
    ASSERT_TRUE(last->waitFor([&] { return namesIn(dir_ / "state/spool/ipp_pages").empty(); }, 240s))
        << last->output() << last->errors();
    expectEveryPageOnce(pages, innocent, kPages);
    const std::string output = last->output();
    EXPECT_NE(output.find("delivery was interrupted twice; kept to print again"), std::string::npos) << output;
    // Kept: the guilty document alone, in the spool of its own printer no longer.
    const std::string log = test::readText(dir_ / "logs/tarnix/jobs.jsonl");
    std::vector<std::string> failures;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("\"failed\"") != std::string::npos) failures.push_back(line);
    }
    ASSERT_EQ(failures.size(), 1u) << log;
    EXPECT_NE(failures[0].find("\"deadly\""), std::string::npos) << failures[0];
    EXPECT_TRUE(spoolRecords(dir_ / "state/spool/ipp_print").empty());
}

// What a stop at the worst moment leaves, a record whose document was already moved to its next name, is put
// back together by the next start: the document is delivered under its own job's name and user, not as an
// anonymous one, and no record is deleted as an orphan.
TEST_F(TarnixdInNamespace, ARecordSplitFromItsDocumentByAStopIsRecovered) {
    const fs::path spool = dir_ / "state/spool/ipp_print";
    fs::create_directories(spool);
    const Bytes document = pdfWith("split");
    test::writeText(spool / "job-9-1.pdf", std::string(document.begin(), document.end()));
    test::writeText(spool / "job-4-1.pdf.json",
                    "{\"version\": 1, \"printer\": \"Robust\", \"jobID\": 4, \"jobName\": \"split-minutes\", "
                    "\"userName\": \"anna\", \"format\": \"application/pdf\", \"receivedAt\": \"2026-12-01T09:30:00Z\", "
                    "\"documentNumber\": 1, \"templateAttributes\": \"\", \"delivery\": \"received\", "
                    "\"movingTo\": \"" + (spool / "job-9-1.pdf").string() + "\"}");
    auto daemon = start("split");
    ASSERT_TRUE(daemon->waitFor([&] { return savedFiles().size() == 1; }, 60s)) << daemon->output();
    const auto files = savedFiles();
    EXPECT_NE(files.begin()->first.find("split-minutes"), std::string::npos) << files.begin()->first;
    EXPECT_EQ(files.begin()->second, document);
    EXPECT_EQ(test::readText(dir_ / "logs/tarnix/jobs.jsonl").find("Recovered document"), std::string::npos);
}

}  // namespace
}  // namespace tarnix
