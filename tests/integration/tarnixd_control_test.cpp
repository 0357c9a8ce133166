// tarnixd's control channel end to end, with the service in a network namespace of the test's own (it listens on
// every address): settings changed through `tarnixd control` restart the same process with the new printers,
// while the same settings sent back change nothing, and settings the fresh start refuses are rolled back without
// ending the service; certificates are trusted for now and for good; the printing
// password set by `tarnixd password` lets curl print over IPPS from the LAN only with it; `tarnixd certificate`
// shows the fingerprint ippeveprinter's own certificate really has; and the service's control socket answers
// lines it cannot read and goes on.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "common/file_descriptor.h"
#include "json/json.h"
#include "platform/process_runner.h"
#include "testkit/avahi_ground.h"
#include "testkit/file_contents.h"
#include "testkit/ipp_requests.h"
#include "testkit/network_namespace.h"
#include "testkit/tarnixd_process.h"
#include "testkit/temp_dir.h"
#include "wire/ipp_codec.h"
#include "wire/ipp_message.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::NetworkNamespace;
using test::readText;
using test::Tarnixd;
using test::TempDir;
using test::writeText;

// Inside a namespace of the test's own nobody else listens, so the service keeps its usual ports.
constexpr uint16_t kPort = 8631;
constexpr uint16_t kIPPSPort = kPort + 1;
constexpr const char* kServerAddress = "10.77.0.1";
constexpr const char* kPhoneAddress = "10.77.0.2";
constexpr const char* kStarted = "Tarnix service, started ";

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// `tarnixd ARGUMENTS...` run as this process's account, in the network namespace when one is named.
CommandResult tarnixd(std::vector<std::string> arguments, const NetworkNamespace* ns = nullptr) {
    if (ns == nullptr) return ProcessRunner().run(TARNIXD_PATH, arguments, 120);
    arguments.insert(arguments.begin(), {"netns", "exec", ns->name(), TARNIXD_PATH});
    return ProcessRunner().run("/usr/sbin/ip", arguments, 120);
}

// The JSON answer `tarnixd control` printed; null when it printed something else.
json::Value answerOf(const CommandResult& result) {
    try {
        return json::parseDocument(result.output);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// A Print-Job of a one-page PDF, or a Get-Printer-Attributes when `jobName` is empty, for the printer at `uri`.
Bytes ippRequest(const std::string& uri, const std::string& jobName) {
    if (jobName.empty()) return test::ippBody(test::ippRequest(0x000B, uri, "phone", {}, 7));
    const std::string pdf =
        "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
        "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";
    return test::ippBody(test::ippRequest(0x0002, uri, "phone", test::pdfJobAttributes(jobName), 7), bytesOf(pdf));
}

std::string printerName(const IPPMessage& answer) {
    const IPPAttribute* name = answer.attribute("printer-name", IPPGroupTag::printer);
    return name != nullptr && name->value() != nullptr ? name->value()->stringValue().value_or("") : "";
}

// tarnixd as a per-user service in a namespace of its own, with one folder printer "Office" at ipp/office.
class TarnixdControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0 || !server_.ready()) GTEST_SKIP() << "network namespaces need root and iproute2";
        state_ = dir_ / "state";
        original_ = "{\n  \"version\": 1,\n  \"remoteAccess\": {\"ipps\": false},\n  \"printers\": [\n"
                    "    {\"name\": \"Office\", \"path\": \"ipp/office\", \"folder\": \"" +
                    (dir_ / "office").string() + "\"}\n  ]\n}\n";
        writeText(state_ / "tarnix.json", original_);
    }

    void start(const std::vector<std::string>& more = {}) {
        std::vector<std::string> arguments{"--state-dir", state_.string(), "--log", (dir_ / "logs/jobs.jsonl").string(),
                                           "--port", std::to_string(kPort), "--no-bonjour", "--no-cups"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        daemon_ = std::make_unique<Tarnixd>(dir_, arguments, "run", std::map<std::string, std::string>{}, nullptr,
                                            server_.fd());
        ASSERT_TRUE(daemon_->waitForOutput("  Control:  ", 90s)) << daemon_->output() << daemon_->errors();
    }

    CommandResult control(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "control");
        arguments.push_back("--state-dir");
        arguments.push_back(state_.string());
        return tarnixd(arguments);
    }

    // The service's status record as the control channel gives it.
    json::Value status() {
        const json::Value answer = answerOf(control({"status"}));
        return answer.is_object() && answer.contains("status") ? answer["status"] : json::Value();
    }

    size_t starts() const { return Tarnixd::occurrences(daemon_->output(), kStarted); }

    // Get-Printer-Attributes of the printer at `path`, over plain IPP on the namespace's loopback.
    test::IPPAnswer attributesOf(const std::string& path) {
        const std::string url = "http://127.0.0.1:" + std::to_string(kPort) + "/" + path;
        return test::postWithCurl(server_, dir_, url, ippRequest("ipp://127.0.0.1/" + path, ""));
    }

    TempDir dir_{"tarnix-control-e2e"};
    NetworkNamespace server_;
    fs::path state_;
    std::string original_;
    std::unique_ptr<Tarnixd> daemon_;
};

TEST_F(TarnixdControlTest, ChangedSettingsRestartTheSameProcessWithTheNewPrinters) {
    ASSERT_NO_FATAL_FAILURE(start());
    json::Value before = status();
    ASSERT_TRUE(before.is_object()) << daemon_->output();
    ASSERT_EQ(before["pid"], daemon_->pid());
    const test::IPPAnswer office = attributesOf("ipp/office");
    ASSERT_EQ(office.http, 200) << office.output;
    ASSERT_TRUE(office.message);
    EXPECT_EQ(printerName(*office.message), "Office");

    // The same settings, written another way (other order and layout, an empty list the file did not have): the
    // service answers that nothing restarts, and neither the file nor the process changes.
    writeText(dir_ / "same.json", "{\"printers\":[{\"folder\":\"" + (dir_ / "office").string() +
                                      "\",\"path\":\"ipp/office\",\"name\":\"Office\"}],\"only\":[],"
                                      "\"remoteAccess\":{\"ipps\":false},\"version\":1}");
    auto result = control({"setSettings", (dir_ / "same.json").string()});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(answerOf(result)["restarting"], false) << result.output;
    EXPECT_EQ(readText(state_ / "tarnix.json"), original_);
    EXPECT_FALSE(fs::exists(state_ / "tarnix.json.previous"));

    // Renaming Office and adding Lab: saved with the old file kept beside it, and the process restarts in place.
    // The start time is kept in whole seconds, so the change waits for the next second.
    std::this_thread::sleep_for(1100ms);
    writeText(dir_ / "new.json", "{\"version\": 1, \"remoteAccess\": {\"ipps\": false}, \"printers\": [\n"
                                 " {\"name\": \"Front Desk\", \"path\": \"ipp/office\", \"folder\": \"" +
                                     (dir_ / "office").string() + "\"},\n {\"name\": \"Lab\", \"folder\": \"" +
                                     (dir_ / "lab").string() + "\"}]}\n");
    result = control({"setSettings", (dir_ / "new.json").string()});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(answerOf(result)["restarting"], true) << result.output;
    EXPECT_EQ(readText(state_ / "tarnix.json.previous"), original_);
    EXPECT_NE(readText(state_ / "tarnix.json").find("\"name\" : \"Lab\""), std::string::npos);
    ASSERT_TRUE(daemon_->waitFor([&] { return starts() == 2 && daemon_->output().rfind("  Control:  ") >
                                                                   daemon_->output().rfind(kStarted); }))
        << daemon_->output() << daemon_->errors();
    EXPECT_NE(daemon_->output().find(" Settings changed by root: printers\n"), std::string::npos) << daemon_->output();
    EXPECT_FALSE(daemon_->exitStatus(0ms)) << "the process itself goes on";

    json::Value after = status();
    ASSERT_TRUE(after.is_object());
    EXPECT_EQ(after["pid"], daemon_->pid());
    EXPECT_GT(after["startedAt"].get<std::string>(), before["startedAt"].get<std::string>());
    const test::IPPAnswer renamed = attributesOf("ipp/office");
    ASSERT_EQ(renamed.http, 200) << renamed.output;
    EXPECT_EQ(printerName(*renamed.message), "Front Desk");
    const test::IPPAnswer added = attributesOf("ipp/lab");
    ASSERT_EQ(added.http, 200) << added.output;
    EXPECT_EQ(printerName(*added.message), "Lab");
    EXPECT_EQ(daemon_->errors(), "");
}

// Settings the control channel accepts but the fresh start refuses (a printer folder that cannot be made): the
// start puts the previous settings back and, with no service manager to start it again, starts again itself,
// so the same process goes on serving with them and the refusal is reported; the next save clears it.
TEST_F(TarnixdControlTest, SettingsTheRestartRefusesAreRolledBackAndTheSameProcessGoesOn) {
    ASSERT_NO_FATAL_FAILURE(start());
    writeText(dir_ / "blocker", "a file, not a folder\n");
    const fs::path unusable = dir_ / "blocker/office";
    writeText(dir_ / "bad.json", "{\"version\": 1, \"remoteAccess\": {\"ipps\": false}, \"printers\": [{\"name\": "
                                 "\"Office\", \"path\": \"ipp/office\", \"folder\": \"" + unusable.string() + "\"}]}\n");
    auto result = control({"setSettings", (dir_ / "bad.json").string()});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(answerOf(result)["restarting"], true) << result.output;

    ASSERT_TRUE(daemon_->waitFor([&] { return starts() == 2 && daemon_->output().rfind("  Control:  ") >
                                                                   daemon_->output().rfind(kStarted); }))
        << daemon_->output() << daemon_->errors();
    EXPECT_FALSE(daemon_->exitStatus(0ms)) << daemon_->errors();
    const std::string reason = "cannot create " + unusable.string() + " for Office: Not a directory";
    EXPECT_EQ(daemon_->errors(), "tarnixd: " + reason + "\nThe new settings are kept as tarnix.json.rejected; Tarnix "
                                 "goes back to the previous ones when it starts again.\n");
    EXPECT_EQ(readText(state_ / "tarnix.json"), original_);
    EXPECT_NE(readText(state_ / "tarnix.json.rejected").find(unusable.string()), std::string::npos);
    EXPECT_EQ(status()["pid"], daemon_->pid());
    const test::IPPAnswer office = attributesOf("ipp/office");
    EXPECT_EQ(office.http, 200) << office.output;

    result = control({"getSettings"});
    ASSERT_EQ(result.status, 0) << result.output;
    json::Value snapshot = answerOf(result)["settings"];
    EXPECT_EQ(snapshot["rejected"], reason);
    EXPECT_EQ(snapshot["settings"]["printers"][0]["folder"], (dir_ / "office").string());

    // A save that works removes the note at once.
    writeText(dir_ / "good.json", "{\"version\": 1, \"keepDocumentsDays\": 5, \"remoteAccess\": {\"ipps\": false}, "
                                  "\"printers\": [{\"name\": \"Office\", \"path\": \"ipp/office\", \"folder\": \"" +
                                      (dir_ / "office").string() + "\"}]}\n");
    result = control({"setSettings", (dir_ / "good.json").string()});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_FALSE(answerOf(result)["settings"].contains("rejected")) << result.output;
    EXPECT_FALSE(fs::exists(state_ / "tarnix.json.rejected-reason"));
}

// The same refusal where nothing was saved before: a service started without a settings file (its first save),
// and one whose file is named with --config. Either way the fresh start puts back what the service ran with and
// the same process goes on; a later start runs with those settings too.
TEST_F(TarnixdControlTest, SettingsTheRestartRefusesBringBackWhatTheServiceRanWithWhateverTheFile) {
    writeText(dir_ / "blocker", "a file, not a folder\n");
    const fs::path unusable = dir_ / "blocker/office";
    writeText(dir_ / "bad.json", "{\"version\": 1, \"remoteAccess\": {\"ipps\": false}, \"printers\": [{\"name\": "
                                 "\"Office\", \"path\": \"ipp/office\", \"folder\": \"" + unusable.string() + "\"}]}\n");
    const fs::path named = dir_ / "named.json";
    const struct {
        const char* what;
        fs::path file;
        std::vector<std::string> arguments;
        const char* servedPath;
    } cases[] = {
        {"started without a settings file", state_ / "tarnix.json", {"--folder", (dir_ / "office").string()},
         "ipp/print"},
        {"settings named with --config", named, {"--config", named.string()}, "ipp/office"},
    };
    for (const auto& c : cases) {
        fs::remove(state_ / "tarnix.json");
        if (c.file == named) writeText(named, original_);
        ASSERT_NO_FATAL_FAILURE(start(c.arguments)) << c.what;
        const std::string before = fs::exists(c.file) ? readText(c.file) : "";

        auto result = control({"setSettings", (dir_ / "bad.json").string()});
        ASSERT_EQ(result.status, 0) << c.what << ": " << result.output;
        ASSERT_TRUE(daemon_->waitFor([&] { return starts() == 2 && daemon_->output().rfind("  Control:  ") >
                                                                       daemon_->output().rfind(kStarted); }))
            << c.what << ": " << daemon_->output() << daemon_->errors();
        EXPECT_FALSE(daemon_->exitStatus(0ms)) << c.what << ": " << daemon_->errors();
        EXPECT_NE(daemon_->errors().find("tarnixd: cannot create " + unusable.string() + " for Office: "),
                  std::string::npos)
            << c.what << ": " << daemon_->errors();
        EXPECT_EQ(status()["pid"], daemon_->pid()) << c.what;
        const test::IPPAnswer served = attributesOf(c.servedPath);
        EXPECT_EQ(served.http, 200) << c.what << ": " << served.output;
        if (before.empty()) {
            // Nothing was saved before: what goes back is the defaults the service ran with, not its printers.
            EXPECT_FALSE(json::parseDocument(readText(c.file)).contains("printers")) << readText(c.file);
        } else {
            EXPECT_EQ(readText(c.file), before) << c.what;
        }
        EXPECT_NE(readText(fs::path(c.file.string() + ".rejected")).find(unusable.string()), std::string::npos)
            << c.what;

        // Started again from nothing, it runs with the settings put back.
        daemon_->signal(SIGTERM);
        ASSERT_EQ(daemon_->exitStatus(), 0) << c.what;
        ASSERT_NO_FATAL_FAILURE(start(c.arguments)) << c.what;
        EXPECT_EQ(attributesOf(c.servedPath).http, 200) << c.what;
        daemon_->signal(SIGTERM);
        ASSERT_EQ(daemon_->exitStatus(), 0) << c.what;
    }
}

TEST_F(TarnixdControlTest, CertificatesAreTrustedForNowOrForGoodWithoutARestart) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::string fingerprint;
    for (int i = 0; i < 32; ++i) fingerprint += (i == 0 ? "" : ":") + std::string("ab");
    const std::string upper = [&] {
        std::string text = fingerprint;
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    }();

    auto result = control({"trustCertificate", "--address", " Printer.Example:631 ", "--fingerprint", fingerprint});
    ASSERT_EQ(result.status, 0) << result.output;
    result = control({"printers"});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(answerOf(result)["printers"]["certificatesTrustedUntilRestart"],
              json::Value({{"printer.example:631", upper}}))
        << result.output;
    EXPECT_FALSE(fs::exists(state_ / "tarnix.json.previous")) << "trusted for now: nothing is saved";

    result = control({"trustCertificate", "--address", "other.example:8632", "--fingerprint", fingerprint, "--remember"});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(answerOf(result)["settings"]["settings"]["trustedCertificates"],
              json::Value({{"other.example:8632", upper}}))
        << result.output;
    EXPECT_EQ(readText(state_ / "tarnix.json.previous"), original_);
    EXPECT_EQ(json::parseDocument(readText(state_ / "tarnix.json"))["trustedCertificates"],
              json::Value({{"other.example:8632", upper}}));

    // Half a fingerprint is refused, and nothing changes.
    result = control({"trustCertificate", "--address", "third.example:631", "--fingerprint", fingerprint.substr(0, 47)});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(answerOf(result)["error"],
              "Say which printer (host:port) and which certificate (its SHA-256 fingerprint) to trust.");

    // Trust is taken at once; the service did not restart for it.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(starts(), 1u) << daemon_->output();
}

// One connection to the running service's control socket: lines it cannot read are answered and the next line
// is served; a request naming another protocol version is served as any other (the service compares no
// version); a line past the 4 MiB limit ends that connection unanswered, and the service serves the next one.
TEST_F(TarnixdControlTest, TheControlSocketAnswersLinesItCannotReadAndGoesOn) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string socketPath = (state_ / "control.sock").string();
    auto connectToService = [&] {
        FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fd.reset();
        timeval wait{.tv_sec = 60, .tv_usec = 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        return fd;
    };
    auto send = [](const FileDescriptor& fd, const std::string& bytes) {
        for (size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(fd.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    };
    std::string pending;
    // The next answer line; empty when the service closed the connection first.
    auto nextLine = [&pending](const FileDescriptor& fd) {
        for (;;) {
            if (const size_t end = pending.find('\n'); end != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                return line;
            }
            char buffer[4096];
            const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
            if (n <= 0) return std::string();
            pending.append(buffer, static_cast<size_t>(n));
        }
    };

    const FileDescriptor fd = connectToService();
    ASSERT_TRUE(fd);
    const struct {
        const char* line;
        const char* answerStart;
    } rows[] = {
        {"{\"op\":\"hello\"\n", R"({"error":"could not read the request: )"},
        {"{\"op\":\"hello\",\"protocolVersion\":2,\"version\":99}\n", R"({"hello":{"canChangeSettings":true,)"},
        {"[\"hello\"]\n", R"({"error":"could not read the request: )"},
        {"{\"op\":\"Hello\"}\n", R"({"error":"could not read the request: )"},
        {"\n", R"({"error":"could not read the request: )"},
        {"{\"op\":\"jobs\",\"limit\":20.5}\n", R"({"error":"could not read the request: )"},
        {"{\"op\":\"getSettings\"}\n", R"({"ok":true,"settings":{)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        ASSERT_TRUE(send(fd, row.line));
        const std::string line = nextLine(fd);
        EXPECT_TRUE(line.starts_with(row.answerStart)) << line;
        if (line.starts_with("{\"error\"")) {
            EXPECT_TRUE(line.ends_with(",\"ok\":false}")) << line;
        }
    }

    {
        const FileDescriptor flooding = connectToService();
        ASSERT_TRUE(flooding);
        std::string flood(5u << 20, 'x');
        std::thread writer([&] { send(flooding, flood); });
        std::string unanswered;
        pending.clear();
        unanswered = nextLine(flooding);
        ::shutdown(flooding.get(), SHUT_RDWR);
        writer.join();
        EXPECT_EQ(unanswered, "") << "closed without an answer";
    }
    pending.clear();
    ASSERT_TRUE(send(fd, "{\"op\":\"status\"}\n"));
    EXPECT_TRUE(nextLine(fd).starts_with(R"({"ok":true,"status":{)"));
    const FileDescriptor again = connectToService();
    ASSERT_TRUE(again && send(again, "{\"op\":\"hello\"}\n"));
    EXPECT_TRUE(nextLine(again).starts_with(R"({"hello":{)"));
}

// The printing password set with `tarnixd password`: the service restarts with it, and a phone on the LAN
// prints over IPPS (curl trusting the service's own certificate) only with Basic credentials; plain IPP from the
// LAN is refused, since the password would travel in the clear.
TEST(TarnixdPasswordTest, CurlPrintsOverIPPSOnlyWithThePassword) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    TempDir dir("tarnix-password-e2e");
    NetworkNamespace server;
    NetworkNamespace lan;
    if (!server.ready() || !lan.ready() || !test::joinWithVeth(server, kServerAddress, lan, {kPhoneAddress})) {
        GTEST_SKIP() << "network namespaces need root and iproute2";
    }
    const fs::path state = dir / "state";
    const fs::path saved = dir / "saved";
    writeText(state / "tarnix.json", "{\"version\": 1, \"printers\": [{\"name\": \"Desk\", \"path\": \"ipp/desk\", "
                                     "\"folder\": \"" + saved.string() + "\"}]}\n");
    Tarnixd daemon(dir,
                   {"--state-dir", state.string(), "--log", (dir / "logs/jobs.jsonl").string(), "--port",
                    std::to_string(kPort), "--no-bonjour", "--no-cups"},
                   "run", {}, nullptr, server.fd());
    ASSERT_TRUE(daemon.waitForOutput("  Control:  ", 90s)) << daemon.output() << daemon.errors();

    const CommandResult set = ProcessRunner().run(
        "/bin/sh", {"-c", "echo 'correct horse' | \"$0\" password --state-dir \"$1\"", TARNIXD_PATH, state.string()},
        120);
    ASSERT_EQ(set.status, 0) << set.output;
    EXPECT_NE(set.output.find("Printing now needs the password"), std::string::npos) << set.output;
    const std::string settings = readText(state / "tarnix.json");
    EXPECT_NE(settings.find("\"passwordHash\" : \""), std::string::npos) << settings;
    EXPECT_EQ(settings.find("correct horse"), std::string::npos) << "only a hash is saved";
    ASSERT_TRUE(daemon.waitFor([&] {
        const std::string out = daemon.output();
        return Tarnixd::occurrences(out, kStarted) == 2 && out.rfind("  Control:  ") > out.rfind(kStarted);
    })) << daemon.output() << daemon.errors();

    // The certificate names the computer; curl reaches that name at the server's LAN address.
    const std::string host = readText(state / "tls/names.txt").substr(0, readText(state / "tls/names.txt").find('\n'));
    ASSERT_FALSE(host.empty());
    const std::string url = "https://" + host + ":" + std::to_string(kIPPSPort) + "/ipp/desk";
    const std::vector<std::string> tls{"--cacert", (state / "tls/certificate.pem").string(), "--resolve",
                                       host + ":" + std::to_string(kIPPSPort) + ":" + kServerAddress};
    auto with = [&tls](std::vector<std::string> more) {
        more.insert(more.begin(), tls.begin(), tls.end());
        return more;
    };
    const Bytes job = ippRequest("ipps://" + host + ":" + std::to_string(kIPPSPort) + "/ipp/desk", "By curl");

    const struct {
        const char* what;
        std::vector<std::string> credentials;
        int http;
    } refused[] = {
        {"no credentials", {}, 401},
        {"a wrong password", {"-u", "phone:horse"}, 401},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.what);
        const test::IPPAnswer answer = test::postWithCurl(lan, dir, url, job, with(row.credentials));
        EXPECT_EQ(answer.http, row.http) << answer.output;
    }
    const std::string plainURL = "http://" + std::string(kServerAddress) + ":" + std::to_string(kPort) + "/ipp/desk";
    const Bytes plainJob = ippRequest("ipp://" + std::string(kServerAddress) + "/ipp/desk", "Plain");
    const test::IPPAnswer plain = test::postWithCurl(lan, dir, plainURL, plainJob, {"-u", "phone:correct horse"});
    EXPECT_EQ(plain.http, 403) << plain.output;
    EXPECT_FALSE(fs::exists(saved) && !fs::is_empty(saved)) << "nothing refused was saved";

    const test::IPPAnswer printed = test::postWithCurl(lan, dir, url, job, with({"-u", "phone:correct horse"}));
    ASSERT_EQ(printed.http, 200) << printed.output;
    ASSERT_TRUE(printed.message);
    EXPECT_EQ(printed.message->code, 0) << "successful-ok";
    ASSERT_TRUE(daemon.waitFor([&] { return fs::exists(saved) && !fs::is_empty(saved); }, 30s)) << daemon.output();
    EXPECT_EQ(daemon.errors(), "");
}

// `tarnixd certificate` against ippeveprinter over IPPS, with the certificate ippeveprinter makes itself: the
// fingerprint it shows is the SHA-256 of the certificate the server presents, as openssl reads it.
TEST(TarnixdCertificateTest, ShowsTheFingerprintOfTheCertificateIppeveprinterPresents) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    ASSERT_TRUE(fs::exists("/usr/sbin/ippeveprinter")) << "install the packages of scripts/packages";
    TempDir dir("tarnix-certificate-e2e");
    NetworkNamespace ns;
    if (!ns.ready()) GTEST_SKIP() << "network namespaces need root and iproute2";

    // ippeveprinter needs a system bus even without DNS-SD; a private one, whose socket is a path in the folder.
    std::string config = readText("/usr/share/dbus-1/system.conf");
    auto replace = [&config](const std::string& from, const std::string& to) {
        if (const size_t at = config.find(from); at != std::string::npos) config.replace(at, from.size(), to);
    };
    const std::string busSocket = (dir / "bus.sock").string();
    replace("<listen>unix:path=/run/dbus/system_bus_socket</listen>", "<listen>unix:path=" + busSocket + "</listen>");
    for (const char* line : {"<pidfile>/run/dbus/pid</pidfile>", "<user>messagebus</user>", "<fork/>", "<syslog/>"}) {
        replace(line, "");
    }
    replace("<includedir>system.d</includedir>", "<includedir>/usr/share/dbus-1/system.d</includedir>");
    writeText(dir / "bus.conf", config);
    test::Spawned bus({"dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--nofork", "--nopidfile"},
                      dir / "bus.log");
    ASSERT_TRUE(waitUntil([&] { return fs::exists(busSocket); }, 10s)) << readText(dir / "bus.log");

    fs::create_directories(dir / "keys");
    fs::create_directories(dir / "spool");
    const std::string port = "8632";
    test::Spawned printer({"ip", "netns", "exec", ns.name(), "ippeveprinter", "-r", "off", "-p", port, "-n",
                           "localhost", "-K", (dir / "keys").string(), "-d", (dir / "spool").string(), "Tarnix Test"},
                          dir / "printer.log", {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + busSocket}});
    const std::string uri = "ipps://127.0.0.1:" + port + "/ipp/print";
    CommandResult shown;
    ASSERT_TRUE(waitUntil([&] {
        shown = tarnixd({"certificate", uri}, &ns);
        return shown.status == 0;
    }, 20s)) << shown.output << readText(dir / "printer.log");

    const std::string label = "SHA-256:     ";
    const size_t at = shown.output.find(label);
    ASSERT_NE(at, std::string::npos) << shown.output;
    const std::string fingerprint = shown.output.substr(at + label.size(), 95);
    EXPECT_NE(shown.output.find("Address:     127.0.0.1:" + port + "\n"), std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find("Trusted by the system: no"), std::string::npos) << shown.output;

    // What openssl sees the server present, and the certificate file ippeveprinter made for it.
    const test::ToolResult presented = ns.exec(
        "sh -c 'openssl s_client -connect 127.0.0.1:" + port +
        " -servername localhost </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256'");
    ASSERT_EQ(presented.status, 0) << presented.output;
    EXPECT_EQ(presented.output, "sha256 Fingerprint=" + fingerprint + "\n");
    const test::ToolResult made = test::runTool(
        "openssl x509 -noout -fingerprint -sha256 -in " + (dir / "keys/localhost.crt").string(), test::ErrorOutput::merged);
    EXPECT_EQ(made.output, "sha256 Fingerprint=" + fingerprint + "\n");
}

}  // namespace
}  // namespace tarnix
