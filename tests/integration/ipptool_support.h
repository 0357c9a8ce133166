// Runs CUPS's ipptool against the test printer server and reads its results: the sample documents the test
// files name, one ipptool run with its plist read by ipp/ippcount.py, and the comparison of the failures with
// a list of known ones. Also the test file of a single Print-Job that the printing tests send.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process_runner.h"
#include "testkit/temp_dir.h"

namespace tarnix::testing_support {

namespace ipptool {

namespace fs = std::filesystem;

inline const fs::path kTestFiles = "/usr/share/cups/ipptool";
inline const char* const kIpptool = "/usr/bin/ipptool";

inline fs::path scripts() { return fs::path(TARNIX_SOURCE_DIR) / "tests/integration/ipp"; }

// An ipptool test file of one Print-Job of the document named with -f: the job named `jobName`, asked for by
// `user`, of the document-format `format` ("$jobname", "$user", "$filetype" take ipptool's variables), and
// `expect` for what the answer must hold ("job-id OF-TYPE integer"; empty for nothing beyond the status).
inline std::string printJobTest(const std::string& jobName, const std::string& user = "phone",
                                const std::string& format = "application/pdf", const std::string& expect = "") {
    return "{\n NAME \"Print-Job\"\n OPERATION Print-Job\n GROUP operation-attributes-tag\n"
           " ATTR charset attributes-charset utf-8\n ATTR language attributes-natural-language en\n"
           " ATTR uri printer-uri $uri\n ATTR name requesting-user-name " + user + "\n ATTR name job-name " +
           jobName + "\n ATTR mimeMediaType document-format " + format + "\n FILE $filename\n STATUS successful-ok\n" +
           (expect.empty() ? "" : " EXPECT " + expect + "\n") + "}\n";
}

// A fresh folder removed with everything in it when the holder goes away. Others may enter and read it: the
// private cupsd runs its filters and backends as the unprivileged lp user, and they read the files inside.
class Folder : public test::TempDir {
public:
    explicit Folder(const std::string& prefix) : TempDir(prefix) {
        fs::permissions(path(),
                        fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec,
                        fs::perm_options::add);
    }
};

// Makes the sample documents in `folder`, with placeholders for every FILE of the given test files.
inline void makeDocuments(const fs::path& folder, const std::vector<std::string>& testFiles) {
    std::vector<std::string> arguments{(scripts() / "make-documents.sh").string(), folder.string()};
    for (const auto& file : testFiles) arguments.push_back((kTestFiles / file).string());
    CommandResult made = ProcessRunner().run("/bin/sh", arguments, 300);
    ASSERT_EQ(made.status, 0) << made.output;
}

struct TestResult {
    std::string outcome;  // PASS, FAIL or SKIP
    std::string name;
    std::vector<std::string> errors;
};

struct RunResult {
    std::vector<TestResult> tests;
    int passed = 0;
    int failed = 0;
    int skipped = 0;
    // ipptool's standard error and the counter's complaints, for failure messages.
    std::string diagnostics;
};

// Runs `ipptool -X -T 30 <options> <uri> <test file>` with `cwd` as working folder (where the FILE names of
// the test files are found) and reads its plist. Fails the calling test when the plist cannot be read.
inline RunResult run(const fs::path& cwd, const std::string& uri, const std::vector<std::string>& options,
                     const std::string& testFile, double timeout = 300) {
    RunResult result;
    fs::path plist = cwd / ("results-" + std::to_string(std::random_device()()) + ".plist");
    // sh -c: change into cwd and send standard output (the plist) to its file; $0 is cwd, $1 the file.
    std::vector<std::string> arguments{"-c", "cd \"$0\" && out=\"$1\" && shift && exec \"$@\" > \"$out\"",
                                       cwd.string(),    plist.string(),
                                       kIpptool,        "-X",
                                       "-T",            "30"};
    for (const auto& option : options) arguments.push_back(option);
    arguments.push_back(uri);
    arguments.push_back(testFile.find('/') == std::string::npos ? (kTestFiles / testFile).string() : testFile);
    CommandResult ran = ProcessRunner().run("/bin/sh", arguments, timeout);
    result.diagnostics = ran.output;

    CommandResult counted =
        ProcessRunner().run("/usr/bin/env", {"python3", (scripts() / "ippcount.py").string(), plist.string()}, 60);
    if (counted.status != 0) {
        ADD_FAILURE() << "ipptool's results could not be read (ipptool exit " << ran.status << "): "
                      << counted.output << "\n" << ran.output;
        return result;
    }
    std::istringstream lines(counted.output);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        if (fields.empty()) continue;
        if (fields[0] == "SUMMARY" && fields.size() == 4) {
            result.passed = std::stoi(fields[1]);
            result.failed = std::stoi(fields[2]);
            result.skipped = std::stoi(fields[3]);
            continue;
        }
        if (fields.size() < 2) continue;
        TestResult test{.outcome = fields[0], .name = fields[1], .errors = {}};
        if (fields.size() > 2) {
            std::string errors = fields[2];
            for (size_t at = 0; at <= errors.size();) {
                size_t next = errors.find(" | ", at);
                test.errors.push_back(errors.substr(at, next == std::string::npos ? std::string::npos : next - at));
                if (next == std::string::npos) break;
                at = next + 3;
            }
        }
        result.tests.push_back(std::move(test));
    }
    return result;
}

// A test of a suite that fails on our printer and why. `expected` lists the only "EXPECTED: ..." errors the
// failure may show (empty: any); an error outside it is a new fault and fails the calling test.
struct KnownFailure {
    std::string name;
    std::string reason;
    std::vector<std::string> expected;
    // Fails today because a part of the printer is not built yet: passing is news, not a fault.
    bool pending = false;
};

inline std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& text : texts) out += (out.empty() ? "" : "\n      ") + text;
    return out;
}

// The printers describe themselves with a fixed set of attributes, and IPP Everywhere asks for more than that set
// holds: no overrides, no supplies, no configuration or state change dates, no geo location or organization.
// Their operations are the ten they implement; Cancel-My-Jobs is answered operation-not-supported. Their PWG
// raster resolution and types are listed, so the file prints the raster samples at 300 dpi in black_1, sgray_8
// and srgb_8 (make-documents.sh makes them) and skips the other resolutions and colour spaces.
inline const KnownFailure kEverywhereDescription{
    .name = "PWG 5100.14 section 5.1/5.2 - Required Operations and Attributes",
    .reason = "the printer's fixed attribute set lacks the IPP Everywhere additions and Cancel-My-Jobs",
    .expected = {"EXPECTED: operations-supported WITH-VALUE \"0x0039\"",
                 "EXPECTED: ipp-features-supported",
                 "EXPECTED: preferred-attributes-supported",
                 "EXPECTED: overrides-supported",
                 "EXPECTED: page-ranges-supported",
                 "EXPECTED: print-content-optimize-default",
                 "EXPECTED: print-content-optimize-supported",
                 "EXPECTED: print-rendering-intent-default",
                 "EXPECTED: print-rendering-intent-supported",
                 "EXPECTED: printer-config-change-date-time",
                 "EXPECTED: printer-config-change-time",
                 "EXPECTED: printer-geo-location",
                 "EXPECTED: printer-get-attributes-supported",
                 "EXPECTED: printer-organization",
                 "EXPECTED: printer-organizational-unit",
                 "EXPECTED: printer-state-change-date-time",
                 "EXPECTED: printer-supply",
                 "EXPECTED: printer-supply-description"},
    .pending = false};

// Every failed test must be a known failure, with no EXPECTED error beyond the known ones; a known failure that
// is not pending must still fail. Prints the counts for the log.
inline void expectOnlyKnownFailures(const std::string& suite, const RunResult& run,
                                    const std::vector<KnownFailure>& known) {
    std::cout << suite << ": " << run.passed << " passed, " << run.failed << " failed, " << run.skipped
              << " skipped\n";
    for (const auto& test : run.tests) {
        if (test.outcome != "FAIL") continue;
        const KnownFailure* match = nullptr;
        for (const auto& failure : known) {
            if (failure.name == test.name) match = &failure;
        }
        if (!match) {
            ADD_FAILURE() << suite << ": \"" << test.name << "\" failed:\n      " << joined(test.errors);
            continue;
        }
        std::cout << "  known failure \"" << test.name << "\": " << match->reason << "\n";
        if (match->expected.empty()) continue;
        for (const auto& error : test.errors) {
            if (error.rfind("EXPECTED:", 0) != 0) continue;
            bool listed = false;
            for (const auto& allowed : match->expected) listed = listed || error == allowed;
            EXPECT_TRUE(listed) << suite << ": \"" << test.name << "\" fails beyond its known reason: " << error;
        }
    }
    for (const auto& failure : known) {
        bool failed = false, ran = false;
        for (const auto& test : run.tests) {
            if (test.name != failure.name) continue;
            ran = true;
            failed = failed || test.outcome == "FAIL";
        }
        if (failed) continue;
        if (failure.pending) {
            std::cout << "  \"" << failure.name << "\" listed as not yet built now "
                      << (ran ? "passes" : "did not run") << ": take it off the list\n";
        } else {
            ADD_FAILURE() << suite << ": \"" << failure.name << "\" is listed as failing by design but "
                          << (ran ? "passed" : "did not run") << "; update the list";
        }
    }
}

// Runs the conformance file `testFile` at IPP `version` against `uri` with the sample documents that
// makeDocuments made in `cwd`: only the `known` failures may fail, at least `minimumPassed` tests must pass (a
// lower bound that proves the file really ran rather than stopping early). -I goes on after a failed test, so one
// fault does not hide the rest. No -R: the printers queue jobs and never answer busy, so a busy answer is a
// failure. `label` names the run in messages. Call it inside ASSERT_NO_FATAL_FAILURE.
inline void runSuite(const fs::path& cwd, const std::string& uri, const std::string& testFile,
                     const std::string& version, const std::vector<KnownFailure>& known, int minimumPassed,
                     const std::string& label) {
    RunResult result = run(cwd, uri, {"-I", "-V", version, "-f", (cwd / "document-a4.pdf").string()}, testFile);
    ASSERT_FALSE(result.tests.empty()) << result.diagnostics;
    expectOnlyKnownFailures(label, result, known);
    EXPECT_GE(result.passed, minimumPassed) << result.diagnostics;
}

}  // namespace ipptool

}  // namespace tarnix::testing_support
