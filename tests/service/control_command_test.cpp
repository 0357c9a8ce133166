// tarnixd control against a control socket the test serves.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "json/json.h"
#include "control/control_protocol.h"
#include "service/subcommand_test_support.h"
#include "testkit/temp_dir.h"

namespace tarnix::test {
namespace {

// Runs tarnixd's control subcommand and checks its exit status, its output and the requests that
// reach the service. The first test needs no service, because its commands fail or print help
// before any answer could come. The other two start a FakeService in a temporary folder, set its
// answer, and then pass that folder as --state-dir so that the command finds the socket; what was
// asked is read back afterwards. Status 0 stands for an accepted request or help, 1 for a refusal
// by the service, and 2 for arguments it cannot use or a service it cannot reach.
TEST(ControlSubcommandTest, ArgumentsItCannotUseEndItBeforeAnythingIsSent) {
    const TempDir dir("tarnix-subcommands");
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before a command reads it.
    std::ofstream(dir / "bad.json") << R"({"noSuchSetting": 1})";
    // Each row holds the arguments, the exit status and the expected text. Job 2147483648 is one
    // more than a signed 32-bit number can hold. Operation names are case-sensitive, so Hello is
    // unknown while hello gets as far as connecting. The folder "none" is not created, which is
    // why the connection fails.
    expectRefusals({
        {"control", 2, "Usage: tarnixd control OP"},
        {"control --help", 0, "Usage: tarnixd control OP"},
        {"control Hello", 2, "tarnixd: unknown control operation Hello\n\nUsage: tarnixd control OP"},
        {"control jobs --limit many", 2, "tarnixd: --limit needs a number"},
        {"control cancelHeld --job 2147483648", 2, "tarnixd: --job needs a job number"},
        {"control jobs --printer", 2, "tarnixd: --printer needs a printer's path"},
        {"control jobs --frobnicate", 2, "tarnixd: unknown option --frobnicate for control"},
        {"control setSettings", 2, "tarnixd: setSettings needs a settings file"},
        {"control setSettings " + (dir / "bad.json").string(), 2, (dir / "bad.json").string() + ": unknown setting"},
        {"control reprint", 2,
         "tarnixd: reprint needs --item ID, the id of a kept document (tarnixd control history lists them)\n"},
        {"control thumbnail --printer ipp/print", 2,
         "tarnixd: thumbnail needs --item ID, the id of a kept document (tarnixd control history lists them)\n"},
        {"control cancelHeld", 2,
         "tarnixd: cancelHeld needs --job N, the number of a held job (tarnixd control jobs lists them)\n"},
        {"control trustCertificate --address printer:631", 2,
         "tarnixd: trustCertificate needs --address HOST:PORT and --fingerprint SHA256 (tarnixd certificate "
         "ipps://PRINTER shows both)\n"},
        {"control hello --state-dir " + (dir / "none").string(), 2,
         "tarnixd: cannot reach Tarnix (" + (dir / "none/control.sock").string() + "): connect failed"},
        // Options may come before the operation.
        {"control --state-dir " + (dir / "none").string() + " hello", 2,
         "tarnixd: cannot reach Tarnix (" + (dir / "none/control.sock").string() + "): connect failed"},
        {"control --state-dir " + (dir / "none").string(), 2, "tarnixd: control needs an operation\n\nUsage: tarnixd control OP"},
        {"control jobs history", 2, "tarnixd: control takes one operation; history is a second (options begin with --)"},
    });
}

TEST(ControlSubcommandTest, SendsTheOperationWithItsOptionsAndPrintsTheAnswer) {
    const TempDir dir("tarnix-control-cli");
    FakeService service(dir.path());
    service.answer = [](const ControlRequest& request) {
        // One operation is refused so that the same service can show both outcomes.
        if (request.op == ControlOperation::cancelHeld) return ControlResponse::failure("Job 7 isn't held.");
        ControlResponse answer(true);
        answer.released = 3;
        return answer;
    };
    const std::string stateDir = " --state-dir " + dir.path().string();
    // Repeats --limit on purpose: the last one counts, so the request below must carry 4 and not
    // 1.
    auto result = tarnixd("control release --printer ipp/combine --job 12 --limit 1 --limit 4 --remember" + stateDir);
    EXPECT_EQ(result.status, 0) << result.output;
    // Compared as a whole, so fields the answer did not set must be absent rather than printed as
    // null.
    EXPECT_EQ(result.output, "{\n  \"ok\" : true,\n  \"released\" : 3\n}\n");

    result = tarnixd("control cancelHeld --job 7" + stateDir);
    EXPECT_EQ(result.status, 1) << "a refusal exits 1 and is still printed";
    EXPECT_NE(result.output.find("\"error\" : \"Job 7 isn't held.\""), std::string::npos) << result.output;

    EXPECT_EQ(tarnixd("control restartForUpdate" + stateDir).status, 0);
    // An operation without what it needs is not sent: the service would only say the document had gone.
    result = tarnixd("control reprint --printer ipp/print" + stateDir);
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(result.output.starts_with("tarnixd: reprint needs --item ID")) << result.output;

    const auto requests = service.requests();
    // Four commands ran but three requests arrived, as the reprint without --item stopped on the
    // client's side. The check must end the test on failure, since the lines below index the list.
    ASSERT_EQ(requests.size(), 3u);
    ControlRequest expected(ControlOperation::release);
    expected.printer = "ipp/combine";
    expected.job = 12;
    expected.limit = 4;
    expected.remember = true;
    // Comparing the whole request also catches an option that sets a field it should not.
    EXPECT_EQ(requests[0], expected);
    EXPECT_EQ(requests[2].op, ControlOperation::restartForUpdate);
}

// A phone names its job; `control jobs` prints JSON a program reads, whatever the name holds.
TEST(ControlSubcommandTest, HostileJobNamesComeOutAsJSON) {
    const TempDir dir("tarnix-control-cli");
    FakeService service(dir.path());
    // Covers DEL, the two-byte controls U+0085 and U+009B, escape sequences, line breaks and a
    // tab. The literal is split before 31m so that the digits don't join the hex escape.
    const std::vector<std::string> names{"del\x7f", "nel\xc2\x85 csi\xc2\x9b" "31m", "esc\x1b[2J\x1b]0;t\x07",
                                         "two\nlines\r", "tab\tend"};
    service.answer = [&](const ControlRequest&) {
        ControlResponse answer(true);
        // The optional list has to be created before jobs can be added to it.
        answer.jobs = std::vector<JobSummary>{};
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
    // Reading the output back must give the exact bytes of each name, so escaping may not lose or
    // replace anything.
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(read.at("jobs").at(i).at("name"), names[i]);
    // The newline is missing from this list because the indented JSON contains real ones between
    // its fields.
    for (const char* raw : {"\x7f", "\x1b", "\x07", "\xc2\x85", "\xc2\x9b", "\r", "\t"}) {
        // PrintToString escapes the bytes, so that a failure doesn't send them to the terminal.
        EXPECT_EQ(result.output.find(raw), std::string::npos) << testing::PrintToString(std::string(raw));
    }
}

}  // namespace
}  // namespace tarnix::test
