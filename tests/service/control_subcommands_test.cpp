// The control, password, certificate and icon subcommands of the real tarnixd, against a control socket this
// test serves itself, a TLS server of its own and files it reads back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "access/password.h"
#include "control/control_server.h"
#include "json/json.h"
#include "service/control_subcommands.h"
#include "testkit/run_tool.h"
#include "testkit/temp_dir.h"
#include "testkit/tls_peer_support.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;

// Runs the real tarnixd through a shell and judges it by its exit status, its merged output, and
// what it sent or wrote. The control and password tests start a FakeService in a temporary folder
// and pass that folder as --state-dir; the service records each request before answering, so the
// test can read them once the command has ended. The certificate tests point the command at a
// local TLS server, and the icon test reads the header of the files it drew. One test calls
// longEnoughPassword directly, without starting a process.
test::ToolResult tarnixd(const std::string& arguments, const std::string& input = "") {
    // Without input the command reads from /dev/null, so one that asks for input gets an end of
    // file instead of waiting on the terminal.
    const std::string feed = input.empty() ? " </dev/null" : "";
    // With '%s' printf passes the text on as it is, without reading backslashes or percent signs
    // in it. The input stands in single quotes, so it must not contain one itself.
    const std::string pipe = input.empty() ? "" : "printf '%s' '" + input + "' | ";
    // A pipeline's status is that of its last command, which is tarnixd here. The arguments are
    // pasted in unquoted, so the shell splits them at spaces and a path with a space would become
    // two arguments.
    return test::runTool(pipe + std::string(TARNIXD_PATH) + " " + arguments + feed, test::ErrorOutput::merged);
}

TEST(ControlSubcommandTest, ArgumentsItCannotUseEndItBeforeAnythingIsSent) {
    const test::TempDir dir("tarnix-subcommands");
    std::ofstream(dir / "bad.json") << R"({"noSuchSetting": 1})";
    // The sizes 15 and 2049 lie just outside the accepted range of 16 to 2048; the icon test at
    // the end draws both limits themselves.
    const struct {
        std::string arguments;
        int status;
        std::string says;
    } rows[] = {
        {"control", 2, "Usage: tarnixd control OP"},
        {"control --help", 0, "Usage: tarnixd control OP"},
        {"control Hello", 2, "tarnixd: unknown control operation Hello\n\nUsage: tarnixd control OP"},
        {"control jobs --limit many", 2, "tarnixd: --limit needs a number"},
        {"control cancelHeld --job 2147483648", 2, "tarnixd: --job needs a job number"},
        {"control jobs --printer", 2, "tarnixd: --printer needs a printer's path"},
        {"control jobs --frobnicate", 2, "tarnixd: unknown option --frobnicate for control"},
        {"control setSettings", 2, "tarnixd: setSettings needs a settings file"},
        {"control setSettings " + (dir / "bad.json").string(), 2, (dir / "bad.json").string() + ": unknown setting"},
        {"control hello --state-dir " + (dir / "none").string(), 2,
         "tarnixd: cannot reach Tarnix (" + (dir / "none/control.sock").string() + "): connect failed"},
        {"password --bogus", 2, "tarnixd: unknown option --bogus\n\nUsage: tarnixd password"},
        {"certificate", 2, "Usage: tarnixd certificate"},
        {"certificate ipp://printer.local/ipp/print", 2,
         "tarnixd: ipp://printer.local/ipp/print isn't encrypted; use its ipps:// address"},
        {"icon", 2, "tarnixd: icon needs --output FILE.png"},
        {"icon --output", 2, "tarnixd: --output needs a path"},
        {"icon --size 15 --output x.png", 2, "tarnixd: --size must be 16 to 2048"},
        {"icon --size 2049 --output x.png", 2, "tarnixd: --size must be 16 to 2048"},
        {"icon --size big --output x.png", 2, "tarnixd: --size must be 16 to 2048"},
    };
    for (const auto& row : rows) {
        // Adds the row's arguments to a failure's message.
        SCOPED_TRACE(row.arguments);
        const auto result = tarnixd(row.arguments);
        EXPECT_EQ(result.status, row.status) << result.output;
        // Looks for the text anywhere in the output, since a usage text can be much longer than
        // the part given in the row.
        EXPECT_NE(result.output.find(row.says), std::string::npos) << result.output;
    }
}

// A control socket served by the test, answering from a table and remembering what it was asked.
class FakeService {
public:
    // The socket must be called control.sock, the name the command looks for in its state folder.
    // It is started here so that a test can run a command as soon as the object exists.
    explicit FakeService(const fs::path& folder) {
        server_ = std::make_shared<ControlServer>((folder / "control.sock").string(),
                                                  [this](const ControlRequest& request, const ControlPeer&) {
                                                      // The handler can run on a different thread from the
                                                      // test, so the lock guards the list. It is held
                                                      // while answer runs too: an answer that called
                                                      // requests() would wait for itself forever.
                                                      std::lock_guard lock(mutex_);
                                                      requests_.push_back(request);
                                                      // Without an answer set, each request simply
                                                      // succeeds.
                                                      return answer ? answer(request) : ControlResponse(true);
                                                  });
        // Only the owner may open the socket.
        server_->start(0600);
    }
    // The handler uses this object's members, so the server has to be stopped before they are
    // destroyed.
    ~FakeService() { server_->stop(); }

    // Returns a copy made under the lock, which later requests don't change. A test has to call it
    // again to see new ones.
    std::vector<ControlRequest> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // Set it before running a command, since the handler reads it on the server's side while the
    // test assigns it without the lock.
    std::function<ControlResponse(const ControlRequest&)> answer;

private:
    std::mutex mutex_;
    std::vector<ControlRequest> requests_;
    std::shared_ptr<ControlServer> server_;
};

TEST(ControlSubcommandTest, SendsTheOperationWithItsOptionsAndPrintsTheAnswer) {
    const test::TempDir dir("tarnix-control-cli");
    FakeService service(dir.path());
    service.answer = [](const ControlRequest& request) {
        if (request.op == ControlOperation::cancelHeld) return ControlResponse::failure("Job 7 isn't held.");
        ControlResponse answer(true);
        answer.released = 3;
        return answer;
    };
    const std::string stateDir = " --state-dir " + dir.path().string();
    // Of the two limits the last one wins, which the comparison with 4 below relies on.
    auto result = tarnixd("control release --printer ipp/combine --job 12 --limit 1 --limit 4 --remember" + stateDir);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "{\n  \"ok\" : true,\n  \"released\" : 3\n}\n");

    result = tarnixd("control cancelHeld --job 7" + stateDir);
    EXPECT_EQ(result.status, 1) << "a refusal exits 1 and is still printed";
    EXPECT_NE(result.output.find("\"error\" : \"Job 7 isn't held.\""), std::string::npos) << result.output;

    EXPECT_EQ(tarnixd("control restartForUpdate" + stateDir).status, 0);

    const auto requests = service.requests();
    // One request per command, in the order they ran: release, cancelHeld, restartForUpdate. That
    // order is why index 2 is the restart.
    ASSERT_EQ(requests.size(), 3u);
    ControlRequest expected(ControlOperation::release);
    expected.printer = "ipp/combine";
    expected.job = 12;
    expected.limit = 4;
    expected.remember = true;
    EXPECT_EQ(requests[0], expected);
    EXPECT_EQ(requests[2].op, ControlOperation::restartForUpdate);
}

// A phone names its job; `control jobs` prints JSON a program reads, whatever the name holds.
TEST(ControlSubcommandTest, HostileJobNamesComeOutAsJSON) {
    const test::TempDir dir("tarnix-control-cli");
    FakeService service(dir.path());
    const std::vector<std::string> names{"del\x7f", "nel\xc2\x85 csi\xc2\x9b" "31m", "esc\x1b[2J\x1b]0;t\x07",
                                         "two\nlines\r", "tab\tend"};
    // Captures the names by reference, which works because they outlive the command that triggers
    // the call.
    service.answer = [&](const ControlRequest&) {
        ControlResponse answer(true);
        answer.jobs = std::vector<JobSummary>{};
        // Numbers the jobs from 1 in the order of the names, and the loop below expects the same
        // order back.
        int32_t id = 1;
        for (const std::string& name : names) {
            JobSummary job;
            job.id = id++;
            job.printer = "Home";
            job.printerPath = "ipp/home";
            job.name = name;
            job.user = "phone";
            job.state = "pending-held";
            answer.jobs->push_back(job);
        }
        return answer;
    };
    const auto result = tarnixd("control jobs --state-dir " + dir.path().string());
    ASSERT_EQ(result.status, 0) << result.output;
    const json::Value read = json::parseDocument(result.output);
    ASSERT_EQ(read.at("jobs").size(), names.size()) << result.output;
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(read.at("jobs").at(i).at("name"), names[i]);
    // The names must survive parsing, yet none of these bytes may appear unescaped. A real tab is
    // ruled out as well, so the indentation has to be made of spaces.
    for (const char* raw : {"\x7f", "\x1b", "\x07", "\xc2\x85", "\xc2\x9b", "\r", "\t"}) {
        EXPECT_EQ(result.output.find(raw), std::string::npos) << testing::PrintToString(std::string(raw));
    }
}

// Saving takes two requests: the command fetches the current settings, changes the password hash
// alone and sends everything back. A request holding just the hash would lose the user's other
// settings.
TEST(PasswordSubcommandTest, FetchesTheSettingsThenSavesTheNewHash) {
    const test::TempDir dir("tarnix-password-cli");
    FakeService service(dir.path());
    ServiceConfiguration held;
    // A recognisable value that has nothing to do with passwords, to show that it comes back
    // unchanged.
    held.keepDocumentsDays = 9;
    RemoteAccessSettings access;
    access.ipps = true;
    held.remoteAccess = access;
    // Captures held by reference, so the change made to it further down is what the next
    // getSettings returns. setSettings gets a plain success and stores nothing.
    service.answer = [&](const ControlRequest& request) {
        ControlResponse answer(true);
        if (request.op == ControlOperation::getSettings) {
            answer.settings = SettingsSnapshot{.settings = held, .path = "x", .fixedByCommandLine = {}, .rejected = {}};
        }
        return answer;
    };
    const std::string stateDir = " --state-dir " + dir.path().string();

    // The line break ends the input and isn't part of the password: the hash has to match "secret"
    // without it.
    auto result = tarnixd("password" + stateDir, "secret\n");
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "Printing now needs the password, over IPPS only. Tarnix is restarting to apply it.\n");
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].op, ControlOperation::getSettings);
    ASSERT_EQ(requests[1].op, ControlOperation::setSettings);
    const auto sent = requests[1].settings.value();
    EXPECT_EQ(sent.keepDocumentsDays, 9) << "the rest of the settings goes back as it came";
    const auto hash = PasswordHash::fromEncoded(sent.remoteAccess->passwordHash.value());
    ASSERT_TRUE(hash);
    // The hash is checked by matching the password against it, as the sent form doesn't show the
    // password.
    EXPECT_TRUE(hash->matches("secret"));

    // Too short: refused once the settings were fetched, and nothing is saved.
    result = tarnixd("password" + stateDir, "abc\n");
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.output.find("tarnixd: the password must be at least 4 characters"), std::string::npos);
    requests = service.requests();
    // Just one more than the two before: the fetch happened, but no setSettings followed.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].op, ControlOperation::getSettings);

    // The fake service didn't keep the hash it was sent, so the test puts it into the held
    // settings. Otherwise --clear would have nothing to remove.
    access.passwordHash = hash->encoded();
    held.remoteAccess = access;
    result = tarnixd("password --clear" + stateDir);
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "Printing no longer needs a password. Tarnix is restarting to apply it.\n");
    // The remote access settings are still sent; the hash alone is gone from them.
    EXPECT_FALSE(service.requests().back().settings->remoteAccess->passwordHash);
}

TEST(PasswordSubcommandTest, TheMinimumLengthCountsCharactersNotBytes) {
    // A character is what a reader sees as one. The third "ä" case has 9 bytes and 6 code points
    // but 3 characters, so counting code points would wrongly accept it. Its literal is split
    // because the following "a" is a hex digit and would be read as part of \x88.
    const std::pair<std::string, bool> cases[] = {
        {"", false},
        {"abc", false},
        {"abcd", true},
        {"\xC3\xA4\xC3\xA4", false},                    // "ää": 4 bytes, 2 characters
        {"\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4", true},          // "ääää"
        {"a\xCC\x88" "a\xCC\x88" "a\xCC\x88", false},        // three "ä" written with a combining mark
        {"\xF0\x9F\x94\x91\xF0\x9F\x94\x91\xF0\x9F\x94\x91", false},  // three keys, 12 bytes
    };
    for (const auto& [password, accepted] : cases) EXPECT_EQ(longEnoughPassword(password), accepted) << password;
}

// The command exits 0 even though the system doesn't trust the certificate: it reports what it
// finds and leaves the decision to the user.
TEST(CertificateSubcommandTest, ShowsTheFingerprintAPrinterPresents) {
    test::TestCA ca;
    test::OpenSSLServer server({"-cert", ca.certificate("server").string(), "-key", ca.key("server").string()});
    // Ends the test if the server has no port, as the address below would be meaningless.
    ASSERT_GT(server.port(), 0);
    const auto result = tarnixd("certificate ipps://127.0.0.1:" + std::to_string(server.port()) + "/ipp/print");
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("Address:     127.0.0.1:" + std::to_string(server.port()) + "\n"), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("Subject:     "), std::string::npos);
    EXPECT_NE(result.output.find("SHA-256:     " + ca.fingerprint("server") + "\n"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("Trusted by the system: no (normal for a printer's own certificate)"), std::string::npos);
}

// The printer chooses its certificate's subject. One holding line breaks, a forged fingerprint and verdict, and
// escape sequences that would erase the real lines on a terminal must show as one line of visible text, so the
// fingerprint and the verdict the user decides on are the real ones.
TEST(CertificateSubcommandTest, ASubjectCannotForgeOrHideLines) {
    const test::TempDir dir("tarnix-certificate-cli");
    const std::string d = dir.path().string();
    // The shell's printf turns \n, \033 and \302\205 into a newline, an escape and U+0085 inside
    // the subject. The raw string needs its own delimiter, sh, because the command contains a
    // closing bracket followed by a quote, which would end a plain one.
    const auto made = test::runTool(
        R"sh(openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "$(printf '/CN=evil\nSHA-256:     00:11:22\nTrusted by the system: yes\033[2K\302\205')" -keyout )sh" +
            d + "/forged.key -out " + d + "/forged.pem",
        test::ErrorOutput::merged);
    ASSERT_EQ(made.status, 0) << made.output;
    test::OpenSSLServer server({"-cert", d + "/forged.pem", "-key", d + "/forged.key"});
    ASSERT_GT(server.port(), 0);
    const auto result = tarnixd("certificate ipps://127.0.0.1:" + std::to_string(server.port()) + "/ipp/print");
    ASSERT_EQ(result.status, 0) << result.output;

    std::vector<std::string> lines;
    // Splits the output into lines. A final newline adds no empty entry, and a last line without
    // one is still taken: find then returns npos, substr stops at the end of the text, and start
    // is set to the size to end the loop.
    for (size_t start = 0; start < result.output.size();) {
        const size_t end = result.output.find('\n', start);
        lines.push_back(result.output.substr(start, end - start));
        start = end == std::string::npos ? result.output.size() : end + 1;
    }
    // Address, subject, fingerprint and verdict make four. A line break let through from the
    // subject would make more.
    ASSERT_EQ(lines.size(), 4u) << result.output;
    EXPECT_TRUE(lines[0].starts_with("Address:     127.0.0.1:")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("Subject:     evil")) << lines[1];
    EXPECT_NE(lines[1].find("SHA-256:     00:11:22"), std::string::npos) << "shown, as visible text";
    // openssl reads the fingerprint from the file itself, which gives a value to compare with that
    // doesn't depend on tarnixd.
    const auto fingerprint = test::runTool("openssl x509 -noout -fingerprint -sha256 -in " + d + "/forged.pem",
                                           test::ErrorOutput::merged);
    // The fingerprint follows the equals sign and is 95 characters long: 32 bytes of two hex
    // digits each, with 31 colons between them. The cut also removes the newline at the end.
    EXPECT_EQ(lines[2], "SHA-256:     " + fingerprint.output.substr(fingerprint.output.find('=') + 1,
                                                                    95));
    EXPECT_EQ(lines[3], "Trusted by the system: no (normal for a printer's own certificate)");
    for (const char* raw : {"\x1b", "\r", "\xc2\x85"}) {
        EXPECT_EQ(result.output.find(raw), std::string::npos) << testing::PrintToString(std::string(raw));
    }
}

TEST(IconSubcommandTest, DrawsPNGsOfTheSizeAskedFor) {
    const test::TempDir dir("tarnix-icon");
    // The smallest and largest sizes allowed, and one in between.
    for (const int size : {16, 512, 2048}) {
        const fs::path file = dir / ("icon-" + std::to_string(size) + ".png");
        const auto result = tarnixd("icon --size " + std::to_string(size) + " --inset --output " + file.string());
        ASSERT_EQ(result.status, 0) << result.output;
        std::ifstream in(file, std::ios::binary);
        // These 24 bytes are enough: the PNG signature takes 8, the first chunk's length and type
        // another 8, then come the width and the height with 4 each.
        std::string header(24, '\0');
        in.read(header.data(), 24);
        // The signature's first byte isn't a letter, so the name starts at index 1.
        ASSERT_EQ(header.substr(1, 3), "PNG");
        // PNG stores numbers with the highest byte first. Each char goes through uint8_t before it
        // is widened, since a signed char of 0x80 or more would otherwise fill the upper bits with
        // ones. For 2048 the bytes are 0, 0, 8, 0, and 8 shifted by 8 gives 2048.
        auto bigEndian = [&](size_t at) {
            return (static_cast<uint32_t>(static_cast<uint8_t>(header[at])) << 24) |
                   (static_cast<uint32_t>(static_cast<uint8_t>(header[at + 1])) << 16) |
                   (static_cast<uint32_t>(static_cast<uint8_t>(header[at + 2])) << 8) |
                   static_cast<uint32_t>(static_cast<uint8_t>(header[at + 3]));
        };
        // The width is at offset 16 and the height at 20; both must equal the size, as the icon is
        // square even with --inset.
        EXPECT_EQ(bigEndian(16), static_cast<uint32_t>(size));
        EXPECT_EQ(bigEndian(20), static_cast<uint32_t>(size));
    }
}

}  // namespace
}  // namespace tarnix
