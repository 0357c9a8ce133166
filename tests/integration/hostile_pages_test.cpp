// The real tarnixd given pages that need more than a page's drawing may have: a 1.4 KB PDF whose progressive
// JPEG declares 65500 x 65500, and a page of a million nested saves. Printed to a printer saving page images and
// to one adding searchable text, and pictured from the history, each costs its worker only: the job fails (or
// keeps its PDF without text) with the page and the limit named, the service's memory stays near where it was,
// and a normal PDF printed next is saved. The service listens on every address, so it runs in a network
// namespace of the test's own.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <map>
#include <memory>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "integration/ipptool_support.h"
#include "platform/process_runner.h"
#include "testkit/file_contents.h"
#include "testkit/network_namespace.h"
#include "testkit/process_memory.h"
#include "testkit/sample_pdf.h"
#include "testkit/tarnixd_process.h"
#include "testkit/temp_dir.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ipptool::kIpptool;

constexpr uint16_t kPort = 8631;
// A document holding this text ends the service's render helper each time a document process starts on it (a
// trigger of builds with the tests), as a document that crashed it would.
constexpr const char* kEndsItsHelper = "tarnix-test: this document ends its helper";
// The helper every printer's work goes to, and the one the documents cut by its end are drawn in again.
constexpr const char* kSharedHelper = "tarnixd-render";
constexpr const char* kSuspectsHelper = "tarnixd-render-suspects";

size_t filesIn(const fs::path& folder) {
    std::error_code error;
    size_t count = 0;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (!it->path().filename().string().starts_with(".")) ++count;
    }
    return count;
}

class HostilePagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kIpptool)) GTEST_SKIP() << "ipptool is missing: install the packages of scripts/packages";
        if (!ns_.ready()) GTEST_SKIP() << "network namespaces need root and iproute2";
        state_ = dir_ / "state";
        fs::create_directories(state_);
        std::ofstream(state_ / "tarnix.json")
            << "{\"printers\": [{\"name\": \"Images\", \"path\": \"ipp/images\", \"folder\": \"" << (dir_ / "images").string()
            << "\", \"save\": \"images\"}, {\"name\": \"Text\", \"path\": \"ipp/text\", \"folder\": \""
            << (dir_ / "text").string() << "\", \"searchable\": true}, {\"name\": \"Innocent\", \"path\": \"ipp/innocent\", "
            << "\"folder\": \"" << (dir_ / "innocent").string() << "\", \"save\": \"images\"}, {\"name\": \"Third\", "
            << "\"path\": \"ipp/third\", \"folder\": \"" << (dir_ / "third").string() << "\", \"save\": \"images\"}, "
            << "{\"name\": \"Plain\", \"path\": \"ipp/plain\", \"folder\": \"" << (dir_ / "plain").string() << "\"}]}\n";
        daemon_ = std::make_unique<test::Tarnixd>(
            dir_,
            std::vector<std::string>{"--state-dir", state_.string(), "--log", (dir_ / "logs/jobs.jsonl").string(), "--port",
                                     std::to_string(kPort), "--no-bonjour", "--no-cups"},
            "run",
            std::map<std::string, std::string>{{"TARNIX_TEST_PAGE_LIMITS", "256,3,120"}, {"TARNIX_TEST_END_HELPER", kEndsItsHelper}},
            nullptr, ns_.fd());
        ASSERT_TRUE(daemon_->waitForOutput("  Control:  ", 90s)) << daemon_->output() << daemon_->errors();
        std::ofstream(dir_ / "print.test") << testing_support::ipptool::printJobTest("$jobname");
        std::ofstream(dir_ / "three.pdf", std::ios::binary)
            << stringOf(test::samplePDF({test::SamplePage{}, test::SamplePage{}, test::SamplePage{}}));
    }

    CommandResult print(const fs::path& file, const std::string& path, const std::string& jobName) {
        return ProcessRunner().run("/usr/sbin/ip",
                                   {"netns", "exec", ns_.name(), kIpptool, "-T", "60", "-d", "jobname=" + jobName, "-f",
                                    file.string(), "ipp://127.0.0.1:" + std::to_string(kPort) + "/" + path,
                                    (dir_ / "print.test").string()},
                                   120);
    }

    CommandResult control(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "control");
        arguments.push_back("--state-dir");
        arguments.push_back(state_.string());
        return ProcessRunner().run(TARNIXD_PATH, arguments, 120);
    }

    // The history id of the kept document of that job name; empty when it never shows.
    std::string keptId(const std::string& jobName) {
        for (int attempt = 0; attempt < 300; ++attempt) {
            const auto listed = control({"history", "--query", jobName});
            if (const auto at = listed.output.find("\"id\" : \""); at != std::string::npos) {
                return listed.output.substr(at + 8, listed.output.find('"', at + 8) - at - 8);
            }
            std::this_thread::sleep_for(200ms);
        }
        return "";
    }

    // The job log as it stands.
    std::string jobLog() { return test::readText(dir_ / "logs" / "jobs.jsonl"); }

    // The service's render helper of that name now; absent when none runs.
    std::optional<pid_t> helper(const std::string& name = kSharedHelper) {
        for (const pid_t child : test::childProcesses(daemon_->pid())) {
            const std::string command = test::readText("/proc/" + std::to_string(child) + "/cmdline");
            if (command.substr(0, command.find('\0')) == name) return child;
        }
        return std::nullopt;
    }

    // How many document processes the helper of that name runs now.
    size_t documentsDrawn(const std::string& name = kSharedHelper) {
        const auto pid = helper(name);
        return pid ? test::childProcesses(*pid).size() : 0;
    }

    bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 180s) {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            if (done()) return true;
            std::this_thread::sleep_for(200ms);
        }
        return done();
    }

    test::TempDir dir_{"tarnix-hostile-pages"};
    test::NetworkNamespace ns_;
    fs::path state_;
    std::unique_ptr<test::Tarnixd> daemon_;
};

TEST_F(HostilePagesTest, APageBeyondTheLimitsCostsOnlyItsJob) {
    const fs::path fixtures = fs::path(TARNIX_FIXTURES) / "rendering";
    const pid_t service = daemon_->pid();
    // The peak from here on: the kernel starts it again at the current figure.
    test::resetPeakMemory(service);
    const int64_t baseline = test::memoryFigure(service, "VmRSS");
    ASSERT_GT(baseline, 0);
    // The limits are made small (256 MiB, 3 s) so that the nested saves run into them in seconds; under the
    // sanitizers the processor time ends them.
    const std::string limits = "(needs more than (256 MiB of memory|3 s of processor time)|could not be drawn within "
                               "256 MiB of memory)";
    const std::regex limit("page 1 " + limits);

    size_t saved = 0;
    for (const char* file : {"huge-progressive-jpeg.pdf", "million-nested-saves.pdf"}) {
        SCOPED_TRACE(file);
        const std::string job = std::string("Hostile ") + file;
        const CommandResult printed = print(fixtures / file, "ipp/images", job);
        ASSERT_EQ(printed.status, 0) << printed.output;
        // The failure is the job's: on the console with the page and the limit, the document kept as a failed save.
        ASSERT_TRUE(waitFor([&] { return std::regex_search(daemon_->output(), limit) || daemon_->exitStatus(0ms); }))
            << daemon_->output() << daemon_->errors();
        const std::string id = keptId(job);
        ASSERT_FALSE(id.empty()) << "the failed document was never kept";
        EXPECT_NE(control({"history", "--query", job}).output.find("\"failed\" : true"), std::string::npos);
        // Its picture fails the same way, in a worker of its own.
        const CommandResult picture = control({"thumbnail", "--item", id});
        EXPECT_EQ(picture.status, 1) << picture.output;
        EXPECT_TRUE(std::regex_search(picture.output, std::regex("the preview " + limits))) << picture.output;

        // The searchable printer keeps the PDF as it arrived and says why.
        ASSERT_EQ(print(fixtures / file, "ipp/text", "Searchable " + std::string(file)).status, 0);
        ++saved;
        ASSERT_TRUE(waitFor([&] { return filesIn(dir_ / "text") >= saved || daemon_->exitStatus(0ms); }));
        EXPECT_TRUE(waitFor([&] {
            return std::regex_search(test::readText(dir_ / "logs" / "jobs.jsonl"),
                                     std::regex("Could not add searchable text \\(rendering failed: page 1 " + limits));
        })) << test::readText(dir_ / "logs" / "jobs.jsonl");

        ASSERT_FALSE(daemon_->exitStatus(0ms)) << daemon_->errors();
        EXPECT_LT(test::memoryFigure(service, "VmHWM") - baseline, 300ll * 1024 * 1024);
    }
    // A normal document printed next is saved, page by page.
    ASSERT_EQ(print(dir_ / "three.pdf", "ipp/images", "Normal").status, 0);
    EXPECT_TRUE(waitFor([&] { return filesIn(dir_ / "images") >= 3; })) << daemon_->output();
    EXPECT_TRUE(daemon_->reapsEveryChild()) << ::testing::PrintToString(daemon_->zombieChildren());
    EXPECT_LT(test::memoryFigure(service, "VmHWM") - baseline, 300ll * 1024 * 1024);
}

// Documents that would take gigabytes to open cost the render helper's processes, never the service: a 361-byte
// PDF whose cross-reference stream declares 33 million objects and whose page tree claims 33 million pages, to the
// images printer, the searchable printer and the history's preview, and a 161 KB page of noise 3600 points square
// to the searchable printer. Each ends its own job with its message; the service's peak memory and processor time
// stay small; a normal PDF printed next is saved.
TEST_F(HostilePagesTest, DocumentsThatWouldTakeGigabytesToOpenCostOnlyTheirJobs) {
    const fs::path fixtures = fs::path(TARNIX_FIXTURES) / "rendering";
    const pid_t service = daemon_->pid();
    test::resetPeakMemory(service);
    const int64_t baseline = test::memoryFigure(service, "VmRSS");
    const double cpuBefore = test::processorSeconds(service);
    const std::string beyond = "(the PDF|page 1) (needs more than (256 MiB of memory|3 s of processor time)|could not be "
                               "(read|drawn) within 256 MiB of memory)";

    ASSERT_EQ(print(fixtures / "huge-counts.pdf", "ipp/images", "Counts").status, 0);
    ASSERT_TRUE(waitFor([&] { return std::regex_search(daemon_->output(), std::regex(beyond)) || daemon_->exitStatus(0ms); }))
        << daemon_->output() << daemon_->errors();
    const std::string id = keptId("Counts");
    ASSERT_FALSE(id.empty()) << "the failed document was never kept";
    EXPECT_NE(control({"history", "--query", "Counts"}).output.find("\"failed\" : true"), std::string::npos);
    const CommandResult picture = control({"thumbnail", "--item", id});
    EXPECT_EQ(picture.status, 1) << picture.output;
    EXPECT_TRUE(std::regex_search(picture.output, std::regex("(the PDF|the preview) (needs more than|could not be)")))
        << picture.output;

    ASSERT_EQ(print(fixtures / "huge-counts.pdf", "ipp/text", "Searchable counts").status, 0);
    ASSERT_EQ(print(fixtures / "noise-page.pdf", "ipp/text", "Searchable noise").status, 0);
    ASSERT_TRUE(waitFor([&] { return filesIn(dir_ / "text") >= 2 || daemon_->exitStatus(0ms); }));
    EXPECT_TRUE(waitFor([&] {
        return test::Tarnixd::occurrences(jobLog(), "Could not add searchable text (rendering failed: ") >= 2;
    })) << jobLog();
    EXPECT_TRUE(std::regex_search(jobLog(), std::regex("Could not add searchable text \\(rendering failed: " + beyond)))
        << jobLog();

    ASSERT_FALSE(daemon_->exitStatus(0ms)) << daemon_->errors();
    EXPECT_LT(test::memoryFigure(service, "VmHWM") - baseline, 300ll * 1024 * 1024);
    // The service only handed the documents on: its own processor time stays that of a few requests.
    EXPECT_LT(test::processorSeconds(service) - cpuBefore, 20.0);
    ASSERT_EQ(print(dir_ / "three.pdf", "ipp/images", "Normal").status, 0);
    EXPECT_TRUE(waitFor([&] { return filesIn(dir_ / "images") >= 3; })) << daemon_->output();
    EXPECT_TRUE(daemon_->reapsEveryChild()) << ::testing::PrintToString(daemon_->zombieChildren());
}

// The memory controller of cgroup v2, where this system has one a test may use: the folder of a new group of the
// test's own, with at most `bytes` of memory; absent otherwise.
std::optional<fs::path> memoryGroup(const std::string& name, int64_t bytes) {
    for (const char* place : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
        const fs::path root(place);
        if (test::readText(root / "cgroup.controllers").find("memory") == std::string::npos) continue;
        std::error_code error;
        const fs::path group = root / name;
        fs::create_directory(group, error);
        if (error) continue;
        std::ofstream(group / "memory.max") << bytes;
        std::ofstream(group / "memory.swap.max") << 0;
        if (test::readText(group / "memory.max").starts_with(std::to_string(bytes))) return group;
        fs::remove(group, error);
    }
    return std::nullopt;
}

// Two hostile documents at once beside an innocent job of 200 pages: the service is never killed, the innocent
// job is saved whole and once. Where cgroup v2 has a memory controller, the service runs in a group of 3 GiB, and
// the kernel's out-of-memory killer takes a page process (oom_score_adj 1000) rather than the service.
TEST_F(HostilePagesTest, HostileDocumentsBesideAnInnocentJobLeaveTheServiceAndTheJobWhole) {
    const std::string groupName = "tarnix-test-" + std::to_string(::getpid());
    const std::optional<fs::path> group = memoryGroup(groupName, 3ll * 1024 * 1024 * 1024);
    if (group) {
        std::ofstream(*group / "cgroup.procs") << daemon_->pid();
    } else {
        std::cout << "No cgroup v2 memory controller here: the service runs without a 3 GiB group\n";
    }
    struct RemoveGroup {
        std::optional<fs::path> group;
        ~RemoveGroup() {
            if (!group) return;
            std::error_code error;
            // The group goes once the service has left it (the fixture stops the service after this).
            fs::remove(*group, error);
        }
    } removeGroup{group};

    const fs::path fixtures = fs::path(TARNIX_FIXTURES) / "rendering";
    const fs::path innocent = dir_ / "innocent.pdf";
    std::ofstream(innocent, std::ios::binary) << stringOf(test::samplePDF(std::vector<test::SamplePage>(200)));
    std::vector<std::thread> printing;
    std::vector<int> statuses(3, -1);
    printing.emplace_back([&] { statuses[0] = print(fixtures / "huge-counts.pdf", "ipp/images", "Hostile one").status; });
    printing.emplace_back([&] { statuses[1] = print(fixtures / "huge-counts.pdf", "ipp/images", "Hostile two").status; });
    printing.emplace_back([&] { statuses[2] = print(innocent, "ipp/innocent", "Innocent").status; });
    for (auto& thread : printing) thread.join();
    EXPECT_EQ(statuses, (std::vector<int>{0, 0, 0}));

    EXPECT_TRUE(waitFor([&] { return filesIn(dir_ / "innocent") >= 200 || daemon_->exitStatus(0ms); }, 600s))
        << daemon_->output();
    EXPECT_TRUE(waitFor([&] { return test::Tarnixd::occurrences(daemon_->output(), "rendering failed: ") >= 2; }))
        << daemon_->output();
    ASSERT_FALSE(daemon_->exitStatus(0ms)) << daemon_->errors();
    // Whole and once: no page is missing and none comes twice, also a little later.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(filesIn(dir_ / "innocent"), 200u);
    EXPECT_EQ(control({"history", "--query", "Innocent"}).output.find("\"failed\" : true"), std::string::npos);
}

// A restart in place while pages are drawn, three times over: every document is saved once and none is kept as
// failed.
TEST_F(HostilePagesTest, RestartsWhilePagesAreDrawnLoseAndDoubleNothing) {
    constexpr int kDocuments = 3;
    // Few enough pages that each document is drawn within the restart's wait for deliveries, however loaded
    // the computer: the restart then finds it saved, not cut short.
    constexpr size_t kPages = 12;
    const fs::path document = dir_ / "twelve.pdf";
    std::ofstream(document, std::ios::binary) << stringOf(test::samplePDF(std::vector<test::SamplePage>(kPages)));
    for (int round = 1; round <= kDocuments; ++round) {
        SCOPED_TRACE(round);
        const size_t before = filesIn(dir_ / "innocent");
        ASSERT_EQ(print(document, "ipp/innocent", "Restarted " + std::to_string(round)).status, 0);
        // Drawing has begun once the first page is there.
        ASSERT_TRUE(waitFor([&] { return filesIn(dir_ / "innocent") > before || daemon_->exitStatus(0ms); }));
        ASSERT_EQ(::kill(daemon_->pid(), SIGHUP), 0);
        ASSERT_TRUE(waitFor([&] {
            return test::Tarnixd::occurrences(daemon_->output(), "  Control:  ") >= static_cast<size_t>(round + 1) ||
                   daemon_->exitStatus(0ms);
        }, 300s)) << daemon_->output();
        ASSERT_TRUE(waitFor([&] { return filesIn(dir_ / "innocent") >= before + kPages; }, 300s)) << daemon_->output();
    }
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(filesIn(dir_ / "innocent"), kDocuments * kPages);
    EXPECT_EQ(control({"history", "--query", "Restarted"}).output.find("\"failed\" : true"), std::string::npos);
    EXPECT_EQ(daemon_->output().find("rendering failed"), std::string::npos) << daemon_->output();
}


// Long enough to be drawn for many minutes under the sanitizers, short enough that their first pages come within
// a few minutes on a loaded machine (the benchmark uses 20,000 pages).
constexpr size_t kLongPages = 5000;

// Two documents of 5,000 pages on two printers hold no other printer: a one-page document sent to a third is
// saved, and a history thumbnail is answered, while both are still drawn (the pages are handed out one at a time
// round the documents in flight, and a preview or a short document does not wait behind long ones).
TEST_F(HostilePagesTest, TwoLongDocumentsLeaveRoomForEveryOtherPrinter) {
    const fs::path longPDF = dir_ / "long.pdf";
    std::ofstream(longPDF, std::ios::binary)
        << stringOf(test::samplePDF(std::vector<test::SamplePage>(kLongPages, test::SamplePage{72, 72, std::nullopt, 0})));
    std::ofstream(dir_ / "one.pdf", std::ios::binary) << stringOf(test::samplePDF({test::SamplePage{}}));
    // A kept document to picture, saved before the long ones begin.
    ASSERT_EQ(print(dir_ / "one.pdf", "ipp/third", "Pictured").status, 0);
    ASSERT_TRUE(waitFor([&] { return filesIn(dir_ / "third") >= 1; })) << daemon_->output();
    const std::string pictured = keptId("Pictured");
    ASSERT_FALSE(pictured.empty());

    ASSERT_EQ(print(longPDF, "ipp/images", "Long one").status, 0);
    ASSERT_EQ(print(longPDF, "ipp/innocent", "Long two").status, 0);
    ASSERT_TRUE(waitFor([&] { return filesIn(dir_ / "images") >= 1 && filesIn(dir_ / "innocent") >= 1; }, 300s))
        << daemon_->output();

    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(print(dir_ / "one.pdf", "ipp/third", "Short").status, 0);
    EXPECT_TRUE(waitFor([&] { return filesIn(dir_ / "third") >= 2; }, 30s))
        << "the one-page document was not saved within 30 s beside two long ones";
    std::cout << "One page saved beside two long documents in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count()
              << " ms\n";

    const auto asked = std::chrono::steady_clock::now();
    const CommandResult picture = control({"thumbnail", "--item", pictured});
    const auto answeredIn = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(picture.status, 0) << picture.output;
    // Held behind the long documents, it would wait for minutes; a loaded machine may take seconds for any thumbnail.
    EXPECT_LT(answeredIn, 60s) << "the thumbnail took "
                               << std::chrono::duration_cast<std::chrono::milliseconds>(answeredIn).count() << " ms";
    // Both long documents were still being drawn, and both had advanced.
    EXPECT_LT(filesIn(dir_ / "images"), kLongPages);
    EXPECT_LT(filesIn(dir_ / "innocent"), kLongPages);
    ASSERT_FALSE(daemon_->exitStatus(0ms)) << daemon_->errors();
}

// kill -9 of the render helper while an image job and a searchable job are drawn costs neither: both are
// delivered again and saved whole and once (the searchable one with its text layer tried again, not given up),
// and nothing is kept as failed.
TEST_F(HostilePagesTest, AHelperKilledWhileItDrawsCostsNoDocument) {
    const fs::path document = dir_ / "two-hundred.pdf";
    std::ofstream(document, std::ios::binary) << stringOf(test::samplePDF(std::vector<test::SamplePage>(200)));
    ASSERT_EQ(print(document, "ipp/innocent", "Pictures").status, 0);
    ASSERT_EQ(print(dir_ / "three.pdf", "ipp/text", "Searchable").status, 0);
    // Both in the helper at once, the images under way and the text layer not yet done.
    ASSERT_TRUE(waitFor([&] { return filesIn(dir_ / "innocent") >= 1 && documentsDrawn() >= 2; }, 300s))
        << daemon_->output();
    const auto first = helper();
    ASSERT_TRUE(first);
    ASSERT_EQ(filesIn(dir_ / "text"), 0u) << "the text layer was done before the helper could be killed";
    ASSERT_EQ(::kill(*first, SIGKILL), 0);

    EXPECT_TRUE(waitFor([&] { return filesIn(dir_ / "innocent") >= 200 && filesIn(dir_ / "text") >= 1; }, 600s))
        << daemon_->output();
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(filesIn(dir_ / "innocent"), 200u);
    EXPECT_EQ(filesIn(dir_ / "text"), 1u);
    EXPECT_EQ(control({"history", "--query", "Pictures"}).output.find("\"failed\" : true"), std::string::npos);
    EXPECT_EQ(control({"history", "--query", "Searchable"}).output.find("\"failed\" : true"), std::string::npos);
    EXPECT_EQ(jobLog().find("Could not add searchable text"), std::string::npos) << jobLog();
    EXPECT_EQ(daemon_->output().find("the page renderer stopped"), std::string::npos) << daemon_->output();
    ASSERT_FALSE(daemon_->exitStatus(0ms)) << daemon_->errors();
}

// A document whose drawing ends the helper twice while its work was all the helper held is the one that kills it:
// it is kept to print again as interrupted, and the service goes on. The first end is the shared helper's; after
// it the document is drawn in the suspects' helper, whose end is the second.
TEST_F(HostilePagesTest, ADocumentThatEndsItsHelperTwiceAloneIsKeptAsInterrupted) {
    const fs::path document = dir_ / "two-hundred.pdf";
    std::ofstream(document, std::ios::binary) << stringOf(test::samplePDF(std::vector<test::SamplePage>(200)));
    ASSERT_EQ(print(document, "ipp/innocent", "Deadly").status, 0);
    std::optional<pid_t> killed;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        const char* drawing = round == 1 ? kSharedHelper : kSuspectsHelper;
        // Its drawing is under way in a helper not killed yet.
        ASSERT_TRUE(waitFor([&] {
            const auto now = helper(drawing);
            return now && now != killed && !test::childProcesses(*now).empty() && filesIn(dir_ / "innocent") >= 1;
        }, 300s)) << daemon_->output();
        killed = helper(drawing);
        ASSERT_TRUE(killed);
        ASSERT_EQ(::kill(*killed, SIGKILL), 0);
    }
    EXPECT_TRUE(waitFor([&] { return jobLog().find("delivery was interrupted twice") != std::string::npos; }))
        << jobLog();
    EXPECT_NE(control({"history", "--query", "Deadly"}).output.find("\"failed\" : true"), std::string::npos);
    EXPECT_EQ(filesIn(dir_ / "innocent"), 0u) << "the cut attempts' pages stayed";
    // The service goes on drawing.
    ASSERT_EQ(print(dir_ / "three.pdf", "ipp/images", "After").status, 0);
    EXPECT_TRUE(waitFor([&] { return filesIn(dir_ / "images") >= 3; })) << daemon_->output();
}

// kill -9 of the render helper while two long documents are drawn holds no other printer back: the two it cut are
// drawn again in the suspects' helper, one at a time, while a one-page job on a third printer and one on a plain
// printer are saved as they are beside long documents in a helper that lives.
TEST_F(HostilePagesTest, AHelpersEndHoldsNoOtherPrinterBack) {
    const fs::path longPDF = dir_ / "long.pdf";
    std::ofstream(longPDF, std::ios::binary)
        << stringOf(test::samplePDF(std::vector<test::SamplePage>(kLongPages, test::SamplePage{72, 72, std::nullopt, 0})));
    std::ofstream(dir_ / "one.pdf", std::ios::binary) << stringOf(test::samplePDF({test::SamplePage{}}));
    ASSERT_EQ(print(longPDF, "ipp/images", "Long one").status, 0);
    ASSERT_EQ(print(longPDF, "ipp/innocent", "Long two").status, 0);
    ASSERT_TRUE(waitFor([&] {
        return filesIn(dir_ / "images") >= 1 && filesIn(dir_ / "innocent") >= 1 && documentsDrawn() >= 2;
    }, 600s)) << filesIn(dir_ / "images") << " and " << filesIn(dir_ / "innocent") << " pages saved, "
              << documentsDrawn() << " documents drawn\n" << daemon_->output();
    const auto shared = helper();
    ASSERT_TRUE(shared);
    ASSERT_EQ(::kill(*shared, SIGKILL), 0);
    // The cut documents are drawn again, in a helper of their own.
    ASSERT_TRUE(waitFor([&] { return documentsDrawn(kSuspectsHelper) >= 1; }, 300s)) << daemon_->output();

    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(print(dir_ / "one.pdf", "ipp/third", "Short").status, 0);
    ASSERT_EQ(print(dir_ / "one.pdf", "ipp/plain", "Plain").status, 0);
    EXPECT_TRUE(waitFor([&] { return filesIn(dir_ / "third") >= 1; }, 60s))
        << "the one-page document was not saved within 60 s after the helper's end";
    EXPECT_TRUE(waitFor([&] { return filesIn(dir_ / "plain") >= 1; }, 60s))
        << "the plain printer's document was not saved within 60 s after the helper's end";
    std::cout << "One page and a plain save done "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count()
              << " ms after the helper's end beside two long documents\n";
    // Saved while the long documents were still drawn again, neither of them given up.
    EXPECT_TRUE(helper(kSuspectsHelper));
    EXPECT_LT(filesIn(dir_ / "images") + filesIn(dir_ / "innocent"), 2 * kLongPages);
    EXPECT_EQ(jobLog().find("\"failed\""), std::string::npos) << jobLog();
    ASSERT_FALSE(daemon_->exitStatus(0ms)) << daemon_->errors();
}

// An administrator's kill -9 of the render helper, five times 3 s apart while three documents are drawn, costs no
// document: every one is saved whole and once, none kept as interrupted (the kills after the first find the
// cut documents drawn in the suspects' helper, and nothing of theirs in the one they kill).
TEST_F(HostilePagesTest, FiveKillsOfTheHelperKeepNoDocument) {
    constexpr size_t kPages = 100;
    const fs::path document = dir_ / "hundred.pdf";
    std::ofstream(document, std::ios::binary) << stringOf(test::samplePDF(std::vector<test::SamplePage>(kPages)));
    const std::vector<std::string> printers{"images", "innocent", "third"};
    for (const std::string& printer : printers) ASSERT_EQ(print(document, "ipp/" + printer, "Killed " + printer).status, 0);
    ASSERT_TRUE(waitFor([&] {
        return documentsDrawn() >= 3 && filesIn(dir_ / "images") >= 1 && filesIn(dir_ / "innocent") >= 1 &&
               filesIn(dir_ / "third") >= 1;
    }, 300s)) << daemon_->output();
    int hit = 0;
    for (int kill = 1; kill <= 5; ++kill) {
        if (kill > 1) std::this_thread::sleep_for(3s);
        if (const auto pid = helper(); pid && ::kill(*pid, SIGKILL) == 0) ++hit;
    }
    std::cout << hit << " of the 5 kills found the render helper running\n";

    for (const std::string& printer : printers) {
        SCOPED_TRACE(printer);
        EXPECT_TRUE(waitFor([&] { return filesIn(dir_ / printer) >= kPages || daemon_->exitStatus(0ms); }, 600s))
            << daemon_->output();
    }
    std::this_thread::sleep_for(2s);
    for (const std::string& printer : printers) EXPECT_EQ(filesIn(dir_ / printer), kPages) << printer;
    EXPECT_EQ(control({"history", "--query", "Killed"}).output.find("\"failed\" : true"), std::string::npos);
    EXPECT_EQ(jobLog().find("interrupted"), std::string::npos) << jobLog();
    ASSERT_FALSE(daemon_->exitStatus(0ms)) << daemon_->errors();
}

// A document that ends its helper each time it is drawn, sent while another document is drawn and a thumbnail is
// asked for every second: it is kept as interrupted after at most two ends that were its own (the first end, beside
// the other document, is nobody's), the other document is saved whole, and no thumbnail fails (one cut by an end
// is drawn again, and none is drawn where the suspects are).
TEST_F(HostilePagesTest, ADocumentThatEndsItsHelperEachTimeIsKeptWhateverPreviewsAreAsked) {
    std::ofstream(dir_ / "one.pdf", std::ios::binary) << stringOf(test::samplePDF({test::SamplePage{}}));
    ASSERT_EQ(print(dir_ / "one.pdf", "ipp/plain", "Pictured").status, 0);
    const std::string pictured = keptId("Pictured");
    ASSERT_FALSE(pictured.empty());
    constexpr size_t kPages = 200;
    const fs::path innocent = dir_ / "innocent.pdf";
    std::ofstream(innocent, std::ios::binary) << stringOf(test::samplePDF(std::vector<test::SamplePage>(kPages)));
    const fs::path ending = dir_ / "ending.pdf";
    std::ofstream(ending, std::ios::binary)
        << stringOf(test::samplePDF({test::SamplePage{}, test::SamplePage{}, test::SamplePage{}})) << "\n%"
        << kEndsItsHelper << "\n";

    ASSERT_EQ(print(innocent, "ipp/innocent", "Innocent").status, 0);
    ASSERT_TRUE(waitFor([&] { return filesIn(dir_ / "innocent") >= 1; }, 300s)) << daemon_->output();
    std::atomic<bool> stop{false};
    std::vector<CommandResult> thumbnails;
    std::thread asking([&] {
        while (!stop) {
            thumbnails.push_back(control({"thumbnail", "--item", pictured}));
            std::this_thread::sleep_for(1s);
        }
    });
    ASSERT_EQ(print(ending, "ipp/images", "Ending").status, 0);
    EXPECT_TRUE(waitFor([&] { return jobLog().find("delivery was interrupted twice") != std::string::npos; }, 300s))
        << jobLog();
    EXPECT_TRUE(waitFor([&] { return filesIn(dir_ / "innocent") >= kPages; }, 600s)) << daemon_->output();
    stop = true;
    asking.join();

    EXPECT_NE(control({"history", "--query", "Ending"}).output.find("\"failed\" : true"), std::string::npos);
    EXPECT_EQ(filesIn(dir_ / "images"), 0u) << "the cut attempts' pages stayed";
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(filesIn(dir_ / "innocent"), kPages);
    EXPECT_EQ(control({"history", "--query", "Innocent"}).output.find("\"failed\" : true"), std::string::npos);
    EXPECT_FALSE(thumbnails.empty());
    for (const CommandResult& thumbnail : thumbnails) EXPECT_EQ(thumbnail.status, 0) << thumbnail.output;
    std::cout << thumbnails.size() << " thumbnails asked for meanwhile\n";
    ASSERT_FALSE(daemon_->exitStatus(0ms)) << daemon_->errors();
}

}  // namespace
}  // namespace tarnix
