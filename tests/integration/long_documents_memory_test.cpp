// The real tarnixd given a PDF of 100,000 one-line pages (about 16 MB) on each kind of printer: one that saves
// the document, one that adds searchable text, one that combines, one that saves images. Counting the pages,
// looking for a single photo, looking for text and merging are the render helper's, so the service's peak memory
// grows by no more than it does for a one-page PDF of the same size. The service listens on every address, so it
// runs in a network namespace of the test's own.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "integration/ipptool_support.h"
#include "json/json.h"
#include "platform/process_runner.h"
#include "testkit/file_contents.h"
#include "testkit/network_namespace.h"
#include "testkit/pdf_builder.h"
#include "testkit/process_memory.h"
#include "testkit/tarnixd_process.h"
#include "testkit/temp_dir.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ipptool::kIpptool;

constexpr uint16_t kPort = 8651;
constexpr int kLongPages = 100'000;

// A PDF of `pages` small pages, each showing one line in a standard font (the box and the font inherited from
// the page tree), and, when `padding` is given, an object no page uses holding that many bytes: a one-page
// document as large as a long one.
Bytes linesPDF(int pages, size_t padding = 0) {
    std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>", "",
                                     "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    std::string kids;
    for (int page = 0; page < pages; ++page) {
        const size_t dict = objects.size() + 1;
        kids += std::to_string(dict) + " 0 R ";
        objects.push_back("<< /Type /Page /Parent 2 0 R /Contents " + std::to_string(dict + 1) + " 0 R >>");
        objects.push_back(test::streamBody("BT /F1 9 Tf 4 6 Td (" + std::to_string(page + 1) + ") Tj ET"));
    }
    objects[1] = "<< /Type /Pages /MediaBox [0 0 200 20] /Resources << /Font << /F1 3 0 R >> >> /Kids [" + kids +
                 "] /Count " + std::to_string(pages) + " >>";
    if (padding > 0) objects.push_back(test::streamBody(std::string(padding, '%')));
    return test::buildPDF(objects);
}

class LongDocumentsMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kIpptool)) GTEST_SKIP() << "ipptool is missing: install the packages of scripts/packages";
        if (!ns_.ready()) GTEST_SKIP() << "network namespaces need root and iproute2";
        state_ = dir_ / "state";
        fs::create_directories(state_);
        // Files are named by their job alone; the images printer draws the small pages at the lowest resolution.
        const auto printer = [&](const std::string& name, const std::string& settings) {
            return "{\"name\": \"" + name + "\", \"path\": \"ipp/" + text::asciiLowercased(name) + "\", \"folder\": \"" +
                   folder(text::asciiLowercased(name)).string() + "\", \"fileName\": \"{job}\"" + settings + "}";
        };
        std::ofstream(state_ / "tarnix.json")
            << "{\"printers\": [" << printer("Plain", "") << ", " << printer("Text", ", \"searchable\": true") << ", "
            << printer("Combine", ", \"combineMinutes\": 600") << ", "
            << printer("Images", ", \"save\": \"images\", \"resolution\": 36") << "]}\n";
        // Generous page limits: reading 100,000 pages is slow on a loaded computer running the sanitizers, and
        // what is looked at here is whose memory it costs, not how long it takes.
        daemon_ = std::make_unique<test::Tarnixd>(
            dir_,
            std::vector<std::string>{"--state-dir", state_.string(), "--log", log().string(), "--port",
                                     std::to_string(kPort), "--no-bonjour", "--no-cups"},
            "run",
            std::map<std::string, std::string>{{"TARNIX_TEST_PAGE_LIMITS", "1024,600,3600"},
                                               {"ASAN_OPTIONS", test::smallQuarantine()}},
            nullptr, ns_.fd());
        ASSERT_TRUE(daemon_->waitForOutput("  Control:  ", 90s)) << daemon_->output() << daemon_->errors();
        std::ofstream(dir_ / "print.test") << testing_support::ipptool::printJobTest("$jobname");
        const Bytes longPDF = linesPDF(kLongPages);
        const Bytes onePage = linesPDF(1);
        ASSERT_GT(longPDF.size(), onePage.size());
        std::ofstream(longFile(), std::ios::binary) << stringOf(longPDF);
        std::ofstream(onePageFile(), std::ios::binary) << stringOf(linesPDF(1, longPDF.size() - onePage.size()));
    }

    fs::path folder(const std::string& name) const { return dir_ / name; }
    fs::path log() const { return dir_ / "logs" / "jobs.jsonl"; }
    fs::path longFile() const { return dir_ / "long.pdf"; }
    fs::path onePageFile() const { return dir_ / "one.pdf"; }

    void print(const fs::path& file, const std::string& path, const std::string& jobName) {
        const CommandResult printed =
            ProcessRunner().run("/usr/sbin/ip",
                                {"netns", "exec", ns_.name(), kIpptool, "-T", "120", "-d", "jobname=" + jobName, "-f",
                                 file.string(), "ipp://127.0.0.1:" + std::to_string(kPort) + "/" + path,
                                 (dir_ / "print.test").string()},
                                300);
        ASSERT_EQ(printed.status, 0) << printed.output;
    }

    CommandResult control(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "control");
        arguments.push_back("--state-dir");
        arguments.push_back(state_.string());
        return ProcessRunner().run(TARNIXD_PATH, arguments, 120);
    }

    // The job log's line of the document entry of that job that holds `part`; empty while there is none.
    std::string logLine(const std::string& jobName, const std::string& part) {
        std::istringstream lines(test::readText(log()));
        for (std::string line; std::getline(lines, line);) {
            if (line.find("\"event\":\"document\"") != std::string::npos &&
                line.find("\"jobName\":\"" + jobName + "\"") != std::string::npos && line.find(part) != std::string::npos) {
                return line;
            }
        }
        return "";
    }

    // Waits until `done` holds, looking every 200 ms; false when the service ended or `limit` passed first.
    bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = 1800s) {
        for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            if (done()) return true;
            if (daemon_->exitStatus(0ms)) return false;
            std::this_thread::sleep_for(200ms);
        }
        return done();
    }

    // The service's peak memory while the one-page document is done and while the long one is, `print` sending
    // each (with the job name it is given) and waiting until it is done.
    void comparePeaks(const std::string& printer,
                      const std::function<void(const fs::path& file, const std::string& job)>& print) {
        const int64_t one = peakDuring([&] { print(onePageFile(), "One"); });
        const int64_t many = peakDuring([&] { print(longFile(), "Long"); });
        std::cout << printer << ": the service's peak was " << one / 1024 << " KiB for one page and " << many / 1024
                  << " KiB for " << kLongPages << " pages of " << fs::file_size(longFile()) / 1024 << " KiB\n";
        EXPECT_LT(many - one, kAllowance) << printer;
    }

    // Prints and waits until the job log says the document was saved.
    void printAndWait(const std::string& path, const fs::path& file, const std::string& job) {
        print(file, path, job);
        ASSERT_TRUE(waitFor([&] { return !logLine(job, "\"status\":\"saved\"").empty(); })) << daemon_->output();
    }

    // The most the long document may cost the service beyond what the one-page document of its size costs.
    static constexpr int64_t kAllowance = 8ll * 1024 * 1024;

    // The service's peak memory while `work` ran: the kernel starts the peak again at the current figure first.
    int64_t peakDuring(const std::function<void()>& work) {
        const pid_t service = daemon_->pid();
        test::resetPeakMemory(service);
        work();
        return test::memoryFigure(service, "VmHWM");
    }

    test::TempDir dir_{"tarnix-long-documents"};
    test::NetworkNamespace ns_;
    fs::path state_;
    std::unique_ptr<test::Tarnixd> daemon_;
};

// Saved as it arrived, its pages counted for the job: the count is the helper's, and a tree larger than the
// reader walks is no count rather than a wrong one.
TEST_F(LongDocumentsMemoryTest, ADocumentSavedAsItArrivedCostsNoMoreThanOnePage) {
    comparePeaks("Plain", [&](const fs::path& file, const std::string& job) { printAndWait("ipp/plain", file, job); });
    EXPECT_EQ(test::readBytes(folder("plain") / "Long.pdf"), test::readBytes(longFile()));
}

// Every page shows text of its own, but the page tree is larger than the reader walks: the text layer is not
// added, and the PDF is saved as it arrived, saying why.
TEST_F(LongDocumentsMemoryTest, ASearchableCopyCostsNoMoreThanOnePage) {
    comparePeaks("Searchable", [&](const fs::path& file, const std::string& job) { printAndWait("ipp/text", file, job); });
    EXPECT_NE(logLine("One", "Found no text to add"), "");
    EXPECT_NE(logLine("Long", "the PDF has more pages than are read"), "") << test::readText(log());
    EXPECT_EQ(test::readBytes(folder("text") / "Long.pdf"), test::readBytes(longFile()));
}

// Held, then merged when released: the merge reads the held documents in the helper. The long one has more pages
// than the reader walks, so rather than losing its last pages it is saved on its own, whole.
TEST_F(LongDocumentsMemoryTest, ACombineCostsNoMoreThanOnePage) {
    comparePeaks("Combining", [&](const fs::path& file, const std::string& job) {
        print(file, "ipp/combine", job);
        ASSERT_TRUE(waitFor([&] { return !logLine(job, "Kept to combine").empty(); }));
        const CommandResult released = control({"release", "--printer", "ipp/combine"});
        ASSERT_EQ(released.status, 0) << released.output;
        // The release is logged once the document is saved.
        const std::string savedTo = "\"savedTo\":\"" + (folder("combine") / (job + ".pdf")).string() + "\"";
        ASSERT_TRUE(waitFor([&] { return test::readText(log()).find(savedTo) != std::string::npos; }))
            << daemon_->output();
    });
    EXPECT_NE(test::readText(log()).find("Combined 1 document into one PDF of 1 page."), std::string::npos);
    EXPECT_NE(test::readText(log()).find("Could not combine them (\\\"Long\\\": malformed PDF: its page tree is larger "
                                         "than the reader reads); saved 1 separately."),
              std::string::npos)
        << test::readText(log());
    EXPECT_EQ(test::readBytes(folder("combine") / "Long.pdf"), test::readBytes(longFile()));
}

// Looked at for a single photo, then drawn. Drawing is the helper's and is not what is measured here: the peak is
// read once the first pages are saved (all the service does before drawing is done by then), and the service is
// stopped, which removes those pages and keeps the document to draw at the next start.
TEST_F(LongDocumentsMemoryTest, PageImagesCostNoMoreThanOnePage) {
    comparePeaks("Images", [&](const fs::path& file, const std::string& job) {
        print(file, "ipp/images", job);
        if (job == "One") {
            ASSERT_TRUE(waitFor([&] { return !logLine(job, "\"status\":\"saved\"").empty(); }));
            return;
        }
        ASSERT_TRUE(waitFor([&] { return test::namedFiles(folder("images")).size() >= 11; })) << daemon_->output();
    });
    EXPECT_TRUE(fs::exists(folder("images") / "One.png"));
    ASSERT_FALSE(daemon_->exitStatus(0ms)) << daemon_->errors();
    daemon_->signal(SIGTERM);
    EXPECT_EQ(daemon_->exitStatus(300s), std::optional<int>(0)) << daemon_->errors();
    EXPECT_EQ(test::namedFiles(folder("images")).size(), 1u) << "the pages of the stopped save stayed";
}

// Saved whole as page images: what the service keeps of each file saved (the names the save wrote, the job's
// list, the spool record's, the job log's line) is a few dozen bytes a file or bounded, so 20,000 tiny pages cost
// it hardly more than 2,000 of the same size, while the archived record still lists every file. (The pages are
// tiny so that drawing them all stays quick under the sanitizers: it is the count of files that is measured. The
// sanitizers' allocator keeps megabytes of its own after the first save of many pages, which a build without them
// does not; the save of 2,000 pays for that, and the figure is what 18,000 more files cost.)
TEST_F(LongDocumentsMemoryTest, EveryPageImageSavedCostsAFewBytes) {
    constexpr int kPages = 20'000;
    constexpr int kFewPages = 2'000;
    const Bytes many = linesPDF(kPages);
    const Bytes few = linesPDF(kFewPages);
    std::ofstream(dir_ / "many.pdf", std::ios::binary) << stringOf(many);
    std::ofstream(dir_ / "few.pdf", std::ios::binary) << stringOf(linesPDF(kFewPages, many.size() - few.size()));
    const int64_t fewPeak = peakDuring([&] { printAndWait("ipp/images", dir_ / "few.pdf", "Few"); });
    const int64_t manyPeak = peakDuring([&] { printAndWait("ipp/images", dir_ / "many.pdf", "Many"); });
    std::cout << "Images: the service's peak was " << fewPeak / 1024 << " KiB for " << kFewPages << " pages and "
              << manyPeak / 1024 << " KiB for " << kPages << " pages saved\n";
    EXPECT_LT(manyPeak - fewPeak, kAllowance);
    EXPECT_EQ(test::namedFiles(folder("images")).size(), static_cast<size_t>(kPages + kFewPages));
    EXPECT_NE(logLine("Many", "\"savedTo\":\"" + std::to_string(kPages) + " files: "), "");

    // The archived record lists every page, first to last.
    std::vector<json::Value> records;
    for (const auto& entry : fs::recursive_directory_iterator(state_ / "archive")) {
        if (entry.path().extension() != ".json") continue;
        json::Value record = json::parse(test::readText(entry.path()));
        if (record.value("jobName", "") == "Many") records.push_back(std::move(record));
    }
    ASSERT_EQ(records.size(), 1u);
    const json::Value& written = records.front().at("written");
    ASSERT_EQ(written.size(), static_cast<size_t>(kPages));
    EXPECT_EQ(fs::path(written.front().get<std::string>()).filename(), "Many - page 00001.png");
    EXPECT_EQ(fs::path(written.back().get<std::string>()).filename(), "Many - page 20000.png");
}

}  // namespace
}  // namespace tarnix
