// CUPS as a client of the printer: a private cupsd makes an IPP Everywhere queue from the printer's
// Get-Printer-Attributes answer and prints a PDF and a JPEG through it, the way a Linux desktop would. CUPS
// checks the job with Validate-Job, sends it as Create-Job and a chunked Send-Document after
// "Expect: 100-continue", and polls Get-Job-Attributes until the job is done.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "conversion/pdf_merger.h"
#include "integration/ipptool_support.h"
#include "integration/private_cupsd.h"
#include "integration/test_server.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using testing_support::ServedPrinter;
using testing_support::TestServer;
using testing_support::ipptool::Folder;
using testing_support::ipptool::makeDocuments;
using testing_support::ipptool::scripts;
using testing_support::PrivateCupsd;

constexpr const char* kQueue = "tarnix";

Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(CupsClient, PrintsAPdfAndAJpegThroughAnEverywhereQueue) {
    ASSERT_TRUE(fs::exists("/usr/sbin/cupsd")) << "cupsd is missing: install the packages of scripts/packages";
    Folder work("tarnix-cups-client");
    ASSERT_NO_FATAL_FAILURE(makeDocuments(work.path(), {}));
    ServedPrinter served(work.path() / "saved", TestServer::Options{.recordRequests = true});
    PrivateCupsd cups(work.path() / "cups");
    ASSERT_TRUE(cups.started()) << cups.output();

    // The queue's PPD is made by cupsd from our Get-Printer-Attributes answer; lpadmin returns before that and
    // succeeds even when it fails, so the PPD itself is the proof.
    CommandResult added = cups.run("lpadmin", {"-p", kQueue, "-E", "-v", served.uri(), "-m", "everywhere"});
    ASSERT_EQ(added.status, 0) << added.output;
    fs::path ppd = work.path() / "cups/ppd" / (std::string(kQueue) + ".ppd");
    for (int i = 0; i < 200 && !fs::exists(ppd); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(ppd)) << cups.errorLog();

    struct Print {
        std::string file;
        std::string title;
        std::string format;
    };
    const std::vector<Print> prints{{"document-a4.pdf", "CUPS PDF", "application/pdf"},
                                    {"color.jpg", "CUPS JPEG", "image/jpeg"}};
    for (const auto& print : prints) {
        CommandResult queued = cups.run(
            "lp", {"-d", kQueue, "-o", "media=A4", "-t", print.title, (work.path() / print.file).string()});
        ASSERT_EQ(queued.status, 0) << queued.output;
    }
    // Both jobs complete in CUPS, which it decides from our Get-Job-Attributes answers.
    std::string completed;
    for (int i = 0; i < 600; ++i) {
        completed = cups.run("lpstat", {"-W", "completed", "-o", kQueue}).output;
        size_t lines = completed.empty() ? 0 : 1 + static_cast<size_t>(std::count(completed.begin(),
                                                                                   completed.end(), '\n'));
        if (lines >= prints.size()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto saved = served.destination->saved();
    ASSERT_EQ(saved.size(), prints.size()) << completed << "\n" << cups.errorLog();

    for (const auto& print : prints) {
        const testing_support::FolderDestination::Saved* document = nullptr;
        for (const auto& candidate : saved) {
            if (candidate.document.jobName == print.title) document = &candidate;
        }
        ASSERT_TRUE(document) << print.title << " did not arrive";
        EXPECT_EQ(document->document.format, print.format);
        EXPECT_EQ(document->document.userName, "root");
        Bytes bytes = readFile(document->file);
        if (print.format == "application/pdf") {
            // CUPS runs the PDF through its own filter; the pages stay three.
            EXPECT_EQ(PDFMerger::pageCount(bytes), 3) << document->file;
        } else {
            // A JPEG goes to an IPP Everywhere printer unchanged.
            EXPECT_TRUE(bytes == readFile(work.path() / print.file)) << document->file;
        }
    }
    EXPECT_EQ(static_cast<size_t>(std::count(completed.begin(), completed.end(), '\n')) + 1, prints.size())
        << completed;

    // What CUPS sent: Validate-Job and Create-Job, and each document in a chunked Send-Document that asked to
    // be told to go on first.
    int sendDocuments = 0;
    for (const auto& request : served.server->recorded()) {
        bool chunked = false, expectContinue = false;
        for (const auto& header : request.headers) {
            chunked = chunked || (header.name == "transfer-encoding" && header.value == "chunked");
            expectContinue = expectContinue || (header.name == "expect" && header.value == "100-continue");
        }
        if (chunked && expectContinue && request.bodySize > 1000) ++sendDocuments;
    }
    EXPECT_EQ(sendDocuments, 2);
}

}  // namespace
}  // namespace tarnix
