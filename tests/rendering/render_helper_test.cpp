#include "rendering/render_helper.h"

#include <signal.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/service_stop.h"
#include "common/suspect_drawing.h"
#include "conversion/conversion.h"
#include "conversion/pdf_merger.h"
#include "conversion/photo_extraction.h"
#include "conversion/png_writer.h"
#include "conversion/raster_decoder.h"
#include "rendering/helper_document_reader.h"
#include "rendering/poppler_renderer.h"
#include "rendering/preview.h"
#include "rendering/tesseract_recognizer.h"
#include "testkit/file_contents.h"
#include "testkit/process_memory.h"
#include "testkit/pdf_builder.h"
#include "testkit/sample_pdf.h"
#include "testkit/thrown_error.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kFixtures = fs::path(TARNIX_FIXTURES) / "rendering";

// Documents holding this text end their helper each time a document process starts on them (a trigger of builds
// with the tests), as a document that crashed it would. Set before any helper starts, so every helper has it.
constexpr const char* kEndsItsHelper = "tarnix-test: this document ends its helper";
const bool endingAsked = [] { return ::setenv("TARNIX_TEST_END_HELPER", kEndsItsHelper, 1) == 0; }();

// A one-page PDF that ends its helper.
Bytes endingHelper() {
    Bytes pdf = test::samplePDF({{}});
    const std::string comment = std::string("\n%") + kEndsItsHelper + "\n";
    pdf.insert(pdf.end(), comment.begin(), comment.end());
    return pdf;
}

// How drawing the PDF ended: "(no error)", or the error's text, and for a helper's end whether the work was all
// the helper held.
struct Ending {
    std::string message = "(no error)";
    std::optional<bool> alone;
};

Ending endingOf(const std::function<void()>& work) {
    Ending ending;
    try {
        work();
    } catch (const HelperStopped& error) {
        ending.message = error.what();
        ending.alone = error.alone();
    } catch (const std::exception& error) {
        ending.message = error.what();
    }
    return ending;
}

// A field of /proc/<pid>/status as text ("Threads", "Uid"); empty when the process is gone.
std::string statusField(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(name + ":")) return line.substr(name.size() + 1);
    }
    return "";
}

double ownProcessorSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::shared_ptr<TextRecognizer> recognizer() {
    TesseractTextRecognizer::Options options;
    options.dataFolder = TesseractTextRecognizer::findDataFolder().value_or("/nonexistent");
    return std::make_shared<TesseractTextRecognizer>(options);
}

// Documents that would take gigabytes or minutes to open or read cost the helper's processes, not the caller:
// a 361-byte PDF whose cross-reference stream declares 33 million objects and whose page tree claims 33 million
// pages, to each of the three kinds of work, and a 161 KB page of noise 3600 points square to the text layer.
// Each fails with its own message; the caller's peak memory and processor time stay small; a normal document
// draws afterwards.
TEST(RenderHelperTest, HostileDocumentsCostTheHelperNotTheCaller) {
    const Bytes counts = test::readBytes(kFixtures / "huge-counts.pdf");
    const Bytes noise = test::readBytes(kFixtures / "noise-page.pdf");
    // Small limits, so that the noise runs into them in seconds under the sanitizers too.
    PageWorker::setLimits({512ull * 1024 * 1024, 10, 0});
    struct Case {
        const char* name;
        std::function<void()> work;
        std::string message;  // a pattern of the whole message
    };
    const std::string beyond =
        "rendering failed: (the PDF|page 1) (needs more than (512 MiB of memory|10 s of processor time)|could not "
        "be (read|drawn) within 512 MiB of memory and 10 s of processor time \\(the (reading|drawing) ended with "
        "(signal|status) \\d+\\))";
    const std::vector<Case> cases{
        {"the counts drawn", [&] { PopplerRenderer().renderPNG(counts, 150); }, beyond},
        {"the counts read", [&] { recognizer()->addTextLayer(counts); }, beyond},
        {"the counts previewed", [&] { Preview::draw(counts, "application/pdf", 256); },
         "rendering failed: (the PDF|the preview) (needs more than (512 MiB of memory|10 s of processor time)|could "
         "not be (read|drawn) within 512 MiB of memory and 10 s of processor time \\(the (reading|drawing) ended "
         "with (signal|status) \\d+\\))"},
        {"the noise read", [&] { recognizer()->addTextLayer(noise); }, beyond},
    };
    for (const Case& c : cases) {
        test::resetPeakMemory(::getpid());
        const int64_t before = test::memoryFigure(::getpid(), "VmHWM");
        const double cpuBefore = ownProcessorSeconds();
        std::string message = "(no error)";
        try {
            c.work();
        } catch (const std::exception& error) {
            message = error.what();
        }
        EXPECT_TRUE(std::regex_match(message, std::regex(c.message))) << c.name << ": " << message;
        EXPECT_LT(test::memoryFigure(::getpid(), "VmHWM") - before, 100ll * 1024 * 1024) << c.name;
        EXPECT_LT(ownProcessorSeconds() - cpuBefore, 3.0) << c.name;
    }
    PageWorker::setLimits(WorkerProcess::kPageLimits);
    EXPECT_EQ(PopplerRenderer().renderPNG(test::samplePDF({{}, {}, {}}), 72).size(), 3u);
}

// The helper forks its document processes with one thread, and works as an account other than root.
TEST(RenderHelperTest, TheHelperHasOneThreadAndIsNotRoot) {
    std::vector<test::SamplePage> pages(24);
    const Bytes pdf = test::samplePDF(pages);
    std::atomic<bool> done{false};
    size_t drawn = 0;
    std::thread drawing([&] {
        drawn = PopplerRenderer().renderPNG(pdf, 150).size();
        done = true;
    });
    std::vector<std::string> threads;
    std::set<std::string> documentScores;
    std::string helperScore;
    while (!done) {
        if (const auto pid = RenderHelper::processId()) {
            const std::string count = statusField(*pid, "Threads");
            if (!count.empty()) threads.push_back(count);
            helperScore = test::readText("/proc/" + std::to_string(*pid) + "/oom_score_adj");
            for (const pid_t child : test::childProcesses(*pid)) {
                const std::string score = test::readText("/proc/" + std::to_string(child) + "/oom_score_adj");
                if (!score.empty()) documentScores.insert(score);
            }
        }
        std::this_thread::sleep_for(5ms);
    }
    // The kernel's out-of-memory killer takes a document or page process first, never the helper, whose end
    // would cut every document in flight.
    EXPECT_NE(helperScore, "1000\n");
    EXPECT_FALSE(helperScore.empty());
    EXPECT_EQ(documentScores, std::set<std::string>{"1000\n"});
    drawing.join();
    // Read once it has worked: it leaves root before it takes its first piece of work.
    const auto pid = RenderHelper::processId();
    ASSERT_TRUE(pid);
    const std::string uid = statusField(*pid, "Uid");
    EXPECT_EQ(drawn, pages.size());
    ASSERT_FALSE(threads.empty());
    for (const std::string& count : threads) EXPECT_EQ(std::stoi(count), 1);
    ASSERT_FALSE(uid.empty());
    EXPECT_NE(std::stoi(uid), 0) << uid;
}

// A helper that dies ends the work in flight as cut short by it (not as the document's failure), saying whether
// the work had the helper to itself; the next piece of work starts a new one.
TEST(RenderHelperTest, AHelperThatDiesIsReplacedAndOnlyTheWorkInFlightFails) {
    std::vector<test::SamplePage> pages(400);
    const Bytes pdf = test::samplePDF(pages);
    std::optional<pid_t> first;
    std::string message;
    std::optional<bool> alone;
    std::thread drawing([&] {
        try {
            PopplerRenderer().renderPages(pdf, 150, [&](int64_t, int64_t, Bytes) {
                if (!first) {
                    first = RenderHelper::processId();
                    if (first) ::kill(*first, SIGKILL);
                }
            });
            message = "(no error)";
        } catch (const HelperStopped& error) {
            message = error.what();
            alone = error.alone();
        } catch (const std::exception& error) {
            message = error.what();
        }
    });
    drawing.join();
    ASSERT_TRUE(first);
    EXPECT_EQ(message, "the page renderer stopped while it worked on the document");
    EXPECT_EQ(alone, std::optional<bool>(true));
    EXPECT_EQ(PopplerRenderer().renderPNG(test::samplePDF({{}, {}}), 72).size(), 2u);
    EXPECT_NE(RenderHelper::processId(), first);
}

// A helper's end is laid only at work it held alone: a document that ends the shared helper while another is drawn
// there cuts both, and neither is said to be alone; drawn as a suspect, it ends the suspects' helper, where it is
// alone by construction, and the document drawn in the shared helper goes on untouched.
TEST(RenderHelperTest, AHelpersEndIsLaidOnlyAtTheWorkItHeldAlone) {
    ASSERT_TRUE(endingAsked);
    const Bytes longPDF = test::samplePDF(std::vector<test::SamplePage>(3000, test::SamplePage{72, 72, std::nullopt, 0}));
    const Bytes ending = endingHelper();
    const std::string cut = "the page renderer stopped while it worked on the document";
    struct Case {
        const char* name;
        bool beside;   // a long document is drawn in the shared helper meanwhile
        bool suspect;  // the ending document is drawn as a suspect
        std::optional<bool> alone;
        std::string besideEnding;
    };
    const std::vector<Case> cases{
        {"alone in the shared helper", false, false, true, ""},
        {"beside another document", true, false, false, cut},
        {"as a suspect, beside another document", true, true, true, "enough"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> drawn{0};
        std::atomic<bool> enough{false};
        std::atomic<bool> besideOver{false};
        Ending besideEnding;
        std::thread beside;
        if (c.beside) {
            beside = std::thread([&] {
                besideEnding = endingOf([&] {
                    PopplerRenderer().renderPages(longPDF, 72, [&](int64_t, int64_t, Bytes) {
                        ++drawn;
                        if (enough) throw std::runtime_error("enough");
                    });
                });
                besideOver = true;
            });
            while (drawn == 0 && !besideOver) std::this_thread::sleep_for(10ms);
        }
        const Ending ended = endingOf([&] {
            const SuspectDrawing::Scope suspect(c.suspect);
            PopplerRenderer().renderPNG(ending, 72);
        });
        EXPECT_EQ(ended.message, cut);
        EXPECT_EQ(ended.alone, c.alone);
        if (c.beside) {
            // Still drawn after the end, unless the end cut it.
            const int after = drawn;
            while (c.besideEnding == "enough" && drawn < after + 5 && !besideOver) {
                std::this_thread::sleep_for(10ms);
            }
            enough = true;
            beside.join();
            EXPECT_EQ(besideEnding.message, c.besideEnding);
            EXPECT_EQ(besideEnding.alone, c.besideEnding == cut ? std::optional<bool>(false) : std::nullopt);
        }
    }
    EXPECT_EQ(PopplerRenderer().renderPNG(test::samplePDF({{}}), 72).size(), 1u);
}

// Suspects are drawn in a helper of their own, one document at a time (each keeps the turn for as long as its
// scope lives), while other work goes on in the shared helper; once no suspect is left, their helper ends.
TEST(RenderHelperTest, SuspectsAreDrawnOneAtATimeInAHelperOfTheirOwn) {
    const Bytes pdf = test::samplePDF(std::vector<test::SamplePage>(30, test::SamplePage{72, 72, std::nullopt, 0}));
    std::mutex lock;
    int owner = -1;  // the suspect drawing now, guarded by lock
    bool overlapped = false;
    bool ownHelper = true;
    size_t pages[3] = {0, 0, 0};
    std::vector<std::thread> suspects;
    for (int i = 0; i < 3; ++i) {
        suspects.emplace_back([&, i] {
            const SuspectDrawing::Scope suspect(true);
            pages[i] = PopplerRenderer().renderPNG(pdf, 72).size();
            // A second piece of work of the same suspect keeps its turn.
            PopplerRenderer().renderPages(pdf, 72, [&](int64_t, int64_t, Bytes) {
                std::lock_guard guard(lock);
                ++pages[i];
                if (owner != -1 && owner != i) overlapped = true;
                owner = i;
                const auto own = RenderHelper::suspectsProcessId();
                if (!own || own == RenderHelper::processId()) ownHelper = false;
            });
            std::lock_guard guard(lock);
            owner = -1;
        });
    }
    // The shared helper is not held back meanwhile.
    EXPECT_EQ(PopplerRenderer().renderPNG(test::samplePDF({{}}), 72).size(), 1u);
    EXPECT_FALSE(Preview::draw(test::samplePDF({{}}), "application/pdf", 64).empty());
    for (auto& thread : suspects) thread.join();
    for (const size_t count : pages) EXPECT_EQ(count, 60u);
    EXPECT_FALSE(overlapped) << "two suspects were drawn at once";
    EXPECT_TRUE(ownHelper) << "a suspect was drawn in the shared helper";
    EXPECT_EQ(RenderHelper::suspectsProcessId(), std::nullopt);
}

// A preview cut by the helper's end is drawn once more, in the helper started after it: cut once, it ends as its
// own drawing does (here at the preview's limits, which the second drawing reaches); cut twice, with the end.
TEST(RenderHelperTest, APreviewCutByAHelpersEndIsDrawnOnceMore) {
    const Bytes slow = test::readBytes(kFixtures / "million-nested-saves.pdf");
    PageWorker::setLimits({256ull * 1024 * 1024, 3, 0});
    const std::string limit = "rendering failed: the preview (needs more than (256 MiB of memory|3 s of processor time)|"
                              "could not be drawn within 256 MiB of memory.*)";
    const std::vector<std::pair<int, std::string>> cases{
        {1, limit},
        {2, "the page renderer stopped while it worked on the document"},
    };
    for (const auto& [kills, pattern] : cases) {
        SCOPED_TRACE(kills);
        Ending ended;
        std::atomic<bool> done{false};
        std::thread previewing([&] {
            ended = endingOf([&] { Preview::draw(slow, "application/pdf", 256); });
            done = true;
        });
        std::optional<pid_t> killed;
        int killings = 0;
        while (killings < kills && !done) {
            // The preview is drawn in a helper not killed yet.
            const auto helper = RenderHelper::processId();
            if (helper && helper != killed && !test::childProcesses(*helper).empty() && ::kill(*helper, SIGKILL) == 0) {
                killed = helper;
                ++killings;
            }
            std::this_thread::sleep_for(10ms);
        }
        previewing.join();
        EXPECT_EQ(killings, kills) << "the preview ended before it could be cut: " << ended.message;
        EXPECT_TRUE(std::regex_match(ended.message, std::regex(pattern))) << ended.message;
    }
    PageWorker::setLimits(WorkerProcess::kPageLimits);
}

// The slots go round the documents in flight a page at a time: while two long documents are drawn, a one-page
// document and a preview are done, and the long ones go on advancing beside each other.
TEST(RenderHelperTest, LongDocumentsShareTheProcessorsWithEveryOtherDocument) {
    constexpr int kPages = 6000;
    const Bytes longPDF = test::samplePDF(std::vector<test::SamplePage>(kPages, test::SamplePage{72, 72, std::nullopt, 0}));
    std::atomic<bool> enough{false};
    std::atomic<int> drawn[2] = {0, 0};
    std::string endings[2];
    std::vector<std::thread> drawing;
    for (int i = 0; i < 2; ++i) {
        drawing.emplace_back([&, i] {
            try {
                PopplerRenderer().renderPages(longPDF, 72, [&](int64_t, int64_t, Bytes) {
                    ++drawn[i];
                    if (enough) throw std::runtime_error("enough");
                });
            } catch (const std::exception& error) {
                endings[i] = error.what();
            }
        });
    }
    const auto advanced = [&](int a, int b) {
        for (int i = 0; i < 3000 && (drawn[0] <= a || drawn[1] <= b); ++i) std::this_thread::sleep_for(100ms);
        return drawn[0] > a && drawn[1] > b;
    };
    EXPECT_TRUE(advanced(0, 0));
    EXPECT_EQ(PopplerRenderer().renderPNG(test::samplePDF({{}}), 72).size(), 1u);
    EXPECT_FALSE(Preview::draw(test::samplePDF({{}}), "application/pdf", 128).empty());
    const int after[2] = {drawn[0], drawn[1]};
    EXPECT_LT(after[0], kPages);
    EXPECT_LT(after[1], kPages);
    EXPECT_TRUE(advanced(after[0] + 10, after[1] + 10));
    enough = true;
    for (auto& thread : drawing) thread.join();
    EXPECT_EQ(endings[0], "enough");
    EXPECT_EQ(endings[1], "enough");
}

// A page process draws one page after another: forty pages take a few processes, not forty, and come back in
// page order.
TEST(RenderHelperTest, APageProcessDrawsPageAfterPage) {
    std::vector<int> indices(40);
    for (int i = 0; i < 40; ++i) indices[static_cast<size_t>(i)] = i;
    std::vector<int> order;
    std::set<std::string> processes;
    PageWorker::forEach(
        indices, 3,
        [](int) {
            const std::string pid = std::to_string(::getpid());
            return Bytes(pid.begin(), pid.end());
        },
        [&](int index, Bytes result, double) {
            order.push_back(index);
            processes.insert(std::string(result.begin(), result.end()));
        });
    EXPECT_EQ(order, indices);
    EXPECT_LE(processes.size(), 3u);
    EXPECT_EQ(processes.count(std::to_string(::getpid())), 0u);
}

// A document or page process killed from outside is reported as such, not as a limit it never reached.
TEST(RenderHelperTest, AProcessKilledFromOutsideIsSaidToBeSo) {
    const Bytes pdf = test::samplePDF(std::vector<test::SamplePage>(3000, test::SamplePage{72, 72, std::nullopt, 0}));
    struct Case {
        const char* name;
        bool pageProcess;
        std::string pattern;
    };
    const std::vector<Case> cases{
        {"the document process", false, "rendering failed: the page renderer was stopped by signal 9"},
        {"a page process", true, "rendering failed: the page renderer was stopped by signal 9 while it drew page \\d+"},
    };
    for (const Case& c : cases) {
        std::string message = "(no error)";
        try {
            PopplerRenderer().renderPages(pdf, 72, [&](int64_t, int64_t, Bytes) {
                const auto helper = RenderHelper::processId();
                if (!helper) return;
                for (const pid_t document : test::childProcesses(*helper)) {
                    if (!c.pageProcess) {
                        ::kill(document, SIGKILL);
                        continue;
                    }
                    for (const pid_t page : test::childProcesses(document)) ::kill(page, SIGKILL);
                }
            });
        } catch (const std::exception& error) {
            message = error.what();
        }
        EXPECT_TRUE(std::regex_match(message, std::regex(c.pattern))) << c.name << ": " << message;
    }
}

// The service's stop ends the helper with the work in flight: that work ends as stopped, not failed, and no
// document or page process is left. Run in a child of its own: the stop, once begun, is the process's for good.
TEST(RenderHelperTest, TheServicesStopEndsWorkAsStoppedNotFailed) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::vector<test::SamplePage> pages(400);
        const Bytes pdf = test::samplePDF(pages);
        int outcome = 1;
        try {
            PopplerRenderer().renderPages(pdf, 150, [&](int64_t number, int64_t, Bytes) {
                if (number == 1) std::thread([] { RenderHelper::stop(); }).detach();
            });
            outcome = 2;
        } catch (const ServiceStopping&) {
            outcome = 0;
        } catch (...) {
            outcome = 3;
        }
        // No work starts once the stop began.
        try {
            PopplerRenderer().renderPNG(test::samplePDF({{}}), 72);
            outcome = outcome == 0 ? 4 : outcome;
        } catch (const ServiceStopping&) {
        }
        ::_exit(outcome);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: nothing ran, 2: no error, 3: another error, 4: work after the stop";
}

// A file of these bytes without a name, read and written through its descriptor.
FileDescriptor fileHolding(const Bytes& bytes) {
    FileDescriptor file(::memfd_create("tarnix-test-result", MFD_CLOEXEC));
    EXPECT_TRUE(file);
    EXPECT_EQ(::write(file.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return file;
}

// A result is taken only when its file holds exactly what the document process said it wrote and ends as a whole
// PNG or PDF does: a file cut short, one said to be longer or shorter than it is, one that ends in zeros where
// a write never came, and what is not a plain file are all refused.
TEST(RenderHelperTest, OnlyWholeResultFilesAreTaken) {
    const Bytes png = PopplerRenderer().renderPNG(test::samplePDF({{}}), 36).at(0);
    const Bytes pdf = test::samplePDF({{}});
    Bytes zeros = png;
    std::fill(zeros.end() - 12, zeros.end(), 0);
    const Bytes cutPNG(png.begin(), png.end() - 1);
    const Bytes cutPDF(pdf.begin(), pdf.end() - 8);
    struct Case {
        std::string name;
        Bytes content;
        uint64_t size;
        RenderHelper::ResultShape shape;
        bool whole;
    };
    using Shape = RenderHelper::ResultShape;
    const std::vector<Case> cases{
        {"a PNG", png, png.size(), Shape::png, true},
        {"a PDF", pdf, pdf.size(), Shape::pdf, true},
        {"a PNG said to be longer", png, png.size() + 1, Shape::png, false},
        {"a PNG said to be shorter", png, png.size() - 1, Shape::png, false},
        {"a PNG cut short", cutPNG, cutPNG.size(), Shape::png, false},
        {"a PNG ending in zeros", zeros, zeros.size(), Shape::png, false},
        {"a PDF cut short", cutPDF, cutPDF.size(), Shape::pdf, false},
        {"a PDF taken for a PNG", pdf, pdf.size(), Shape::png, false},
        {"nothing", {}, 0, Shape::pdf, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FileDescriptor file = fileHolding(c.content);
        EXPECT_EQ(RenderHelper::resultIsWhole(file.get(), c.size, c.shape), c.whole);
    }
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const FileDescriptor readEnd(ends[0]), writeEnd(ends[1]);
    EXPECT_FALSE(RenderHelper::resultIsWhole(readEnd.get(), 0, RenderHelper::ResultShape::png));
}

// Pages go into the files the caller gives, whole, first page first, and are the pages renderPNG hands over; a
// file the document process cannot write fails the work with the write's error.
TEST(RenderHelperTest, PagesAreWrittenIntoTheFilesGiven) {
    const Bytes pdf = test::samplePDF({{}, {612, 792, std::nullopt, 90}, {}});
    std::map<int64_t, FileDescriptor> held;
    std::vector<std::pair<int64_t, uint64_t>> done;
    PageRenderer::PageFiles files;
    files.open = [&](int64_t number) {
        held[number] = FileDescriptor(::memfd_create("tarnix-test-page", MFD_CLOEXEC));
        return FileDescriptor(::fcntl(held[number].get(), F_DUPFD_CLOEXEC, 0));
    };
    files.done = [&](int64_t number, int64_t pageCount, uint64_t size) {
        EXPECT_EQ(pageCount, 3);
        done.emplace_back(number, size);
    };
    PopplerRenderer().renderPageFiles(pdf, 72, files);
    ASSERT_EQ(done.size(), 3u);
    const std::vector<Bytes> expected = PopplerRenderer().renderPNG(pdf, 72);
    for (size_t i = 0; i < done.size(); ++i) {
        const auto [number, size] = done[i];
        EXPECT_EQ(number, static_cast<int64_t>(i + 1));
        EXPECT_TRUE(RenderHelper::resultIsWhole(held[number].get(), size, RenderHelper::ResultShape::png));
        Bytes written(static_cast<size_t>(size));
        ASSERT_EQ(::pread(held[number].get(), written.data(), written.size(), 0), static_cast<ssize_t>(size));
        EXPECT_EQ(written, expected.at(i));
    }

    files.open = [](int64_t) {
        return FileDescriptor(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    };
    const auto error = test::thrownError<ResultWriteError>([&] { PopplerRenderer().renderPageFiles(pdf, 72, files); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->number(), 1u);
    EXPECT_EQ(error->errorNumber(), EBADF) << error->what();
}

// The bytes of a file from its start.
Bytes contentsOf(int fd) {
    Bytes bytes;
    uint8_t buffer[65536];
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
        if (got <= 0) return bytes;
        bytes.insert(bytes.end(), buffer, buffer + got);
        at += got;
    }
}

// A new file without a name, and a second descriptor of it for whoever writes it.
struct HeldFile {
    FileDescriptor file{::memfd_create("tarnix-test-held", MFD_CLOEXEC)};
    FileDescriptor writer() const { return FileDescriptor(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0)); }
};

// Every reading of a document the service needs is done in the helper, and what comes back is what the program's
// own reader makes of the document in this process: a PDF's page count, its single photo (written into the file
// given for its extension), raster pages and raster or JPEG as PDF (written into the files given), PDFs merged
// from inputs handed over one at a time. What cannot be read says so as the reader does, and the caller's memory
// stays where it was.
TEST(RenderHelperTest, DocumentsAreReadInTheHelperAndOnlyAnswersComeBack) {
    HelperDocumentReader reader;
    const Bytes threePages = test::samplePDF({{}, {}, {}});
    const Bytes photoPDF = test::readBytes(fs::path(TARNIX_FIXTURES) / "photo/img2pdf-plain.pdf");
    const Bytes urf = test::readBytes(fs::path(TARNIX_FIXTURES) / "printer/page.urf");
    const Bytes pwg = test::readBytes(fs::path(TARNIX_FIXTURES) / "printer/page.pwg");
    const Bytes jpeg = test::readBytes(fs::path(TARNIX_FIXTURES) / "printer/page.jpg");
    Bytes twoPagePWG = pwg;
    twoPagePWG.insert(twoPagePWG.end(), pwg.begin() + 4, pwg.end());

    // Page counts, as the reader counts them; what it cannot read has none. Counting 20,000 pages costs the
    // caller nothing of the reader's page list.
    EXPECT_EQ(reader.pageCount(threePages), std::optional<int64_t>(3));
    EXPECT_EQ(reader.pageCount(bytesOf("not a PDF")), std::nullopt);
    const Bytes longPDF = test::samplePDF(std::vector<test::SamplePage>(20000, test::SamplePage{72, 72, std::nullopt, 0}));
    test::resetPeakMemory(::getpid());
    const int64_t before = test::memoryFigure(::getpid(), "VmHWM");
    EXPECT_EQ(reader.pageCount(longPDF), std::optional<int64_t>(20000));
    EXPECT_LT(test::memoryFigure(::getpid(), "VmHWM") - before, 8ll * 1024 * 1024);

    // The single photo, exactly as the extractor gives it here; none for a page that is no photo.
    std::map<std::string, HeldFile> photos;
    const auto openPhoto = [&](const std::string& ext) { return photos[ext].writer(); };
    const auto photo = reader.singlePhoto(photoPDF, openPhoto);
    const auto expected = PhotoExtractor::singlePhoto(photoPDF);
    ASSERT_TRUE(photo && expected && expected->image.jpegData());
    EXPECT_TRUE(photo->jpeg);
    EXPECT_EQ(photo->pixelWidth, expected->pixelWidth);
    EXPECT_EQ(photo->pixelHeight, expected->pixelHeight);
    EXPECT_EQ(contentsOf(photos.at("jpg").file.get()), *expected->image.jpegData());
    EXPECT_EQ(photo->size, expected->image.jpegData()->size());
    EXPECT_EQ(reader.singlePhoto(threePages, openPhoto), std::nullopt);

    // Raster pages, each a PNG of the page the decoder gives here, named with the count.
    std::map<int64_t, HeldFile> pages;
    std::vector<std::pair<int64_t, int64_t>> done;
    PageRenderer::PageFiles files;
    files.open = [&](int64_t number) { return pages[number].writer(); };
    files.done = [&](int64_t number, int64_t count, uint64_t) { done.emplace_back(number, count); };
    reader.rasterPageFiles(twoPagePWG, files);
    EXPECT_EQ(done, (std::vector<std::pair<int64_t, int64_t>>{{1, 2}, {2, 2}}));
    const std::vector<Bitmap> decoded = RasterDecoder::decodeAll(twoPagePWG);
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_EQ(contentsOf(pages.at(2).file.get()), PNGWriter::encode(decoded[1]));
    EXPECT_THROW(reader.rasterPageFiles(bytesOf("UNIRAST\0broken"), files), RasterError);

    // Raster and JPEG as PDF, byte for byte what the conversion makes here.
    struct ToPDF {
        const char* format;
        const Bytes& data;
        Bytes expected;
    };
    const std::vector<ToPDF> conversions{
        {"image/urf", urf, Conversion::rasterToPDF(urf, "Report")},
        {"image/pwg-raster", pwg, Conversion::rasterToPDF(pwg, "Report")},
        {"image/jpeg", jpeg, Conversion::jpegToPDF(jpeg, std::nullopt, 18, "Report")},
    };
    std::vector<SharedBytes> held;
    for (const auto& c : conversions) {
        SCOPED_TRACE(c.format);
        HeldFile converted;
        const uint64_t size = reader.toPDF(c.data, c.format, {.title = "Report", .margin = 18}, [&] { return converted.writer(); });
        EXPECT_EQ(size, c.expected.size());
        EXPECT_EQ(contentsOf(converted.file.get()), c.expected);
        // The same held in memory to be sent on, in a file nothing can change any more, for as long as it is held.
        held.push_back(reader.toPDFInMemory(c.data, c.format, {.title = "Report", .margin = 18}));
        EXPECT_EQ(::fcntl(held.back().wholeFile(), F_GET_SEALS) & (F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW),
                  F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW);
    }
    for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i], conversions[i].expected) << conversions[i].format;
    HeldFile unused;
    const auto notRaster = test::thrownError<RasterError>(
        [&] { reader.toPDF(bytesOf("not raster at all"), "image/urf", {}, [&] { return unused.writer(); }); });
    ASSERT_TRUE(notRaster);
    EXPECT_EQ(std::string(notRaster->what()), "not Apple or PWG raster data");

    // A merge reads its inputs as they are handed over, leaves an encrypted one out and names the one at fault.
    const std::vector<Bytes> inputs{test::samplePDF({{}}), test::buildPDF({"<< >>"}, " /Encrypt << >>"), threePages};
    const auto openInput = [&](const std::vector<Bytes>& documents) {
        return [&documents](size_t index) {
            FileDescriptor file(::memfd_create("tarnix-test-input", MFD_CLOEXEC));
            EXPECT_EQ(::write(file.get(), documents.at(index).data(), documents.at(index).size()),
                      static_cast<ssize_t>(documents.at(index).size()));
            return file;
        };
    };
    HeldFile merged;
    const DocumentReader::Merged result =
        reader.merge({"Report", std::nullopt, "Invoice"}, openInput(inputs), merged.writer());
    EXPECT_EQ(result.pages, 4);
    EXPECT_EQ(result.encrypted, std::vector<size_t>{1});
    const Bytes combined = contentsOf(merged.file.get());
    EXPECT_EQ(PDFMerger::pageCount(combined), std::optional<int64_t>(4));
    EXPECT_NE(stringOf(combined).find(PDFWriter::pdfString("Report and 1 more")), std::string::npos);
    const std::vector<Bytes> damaged{threePages, bytesOf("not a PDF")};
    HeldFile never;
    const auto atFault = test::thrownError<PDFMerger::DocumentError>(
        [&] { reader.merge({"A", "B"}, openInput(damaged), never.writer()); });
    ASSERT_TRUE(atFault);
    EXPECT_EQ(atFault->index(), 1u);
    EXPECT_EQ(atFault->kind(), PDFError::Kind::notPDF);
}

// The helper's end cuts the reading of documents as it cuts drawing: as HelperStopped, for the caller to deliver
// the document again; a page count cut so goes without (it is never worth a failure). Read for a suspect, the work
// goes to the suspects' helper as drawing does, where its end is laid at that work alone, and the shared helper
// goes on.
TEST(RenderHelperTest, TheHelpersEndCutsReadingAsItCutsDrawing) {
    HelperDocumentReader reader;
    const Bytes pdf = test::samplePDF({{}, {}});
    // The helper and its document processes are gone before the work goes on: a document process outlives its
    // helper only for the moment its end signal takes, in which small work could still finish.
    bool suspects = false;  // the helper killed is the suspects'
    const auto killHelper = [&] {
        const auto helper = suspects ? RenderHelper::suspectsProcessId() : RenderHelper::processId();
        if (!helper) return;
        const std::vector<pid_t> documents = test::childProcesses(*helper);
        ::kill(*helper, SIGKILL);
        for (const pid_t document : documents) {
            for (int i = 0; i < 1000 && test::readText("/proc/" + std::to_string(document) + "/stat").find(") Z") ==
                                            std::string::npos &&
                            ::kill(document, 0) == 0;
                 ++i) {
                std::this_thread::sleep_for(10ms);
            }
        }
    };
    // Two copies of the PDF merged; the helper is killed while the merge waits for the second.
    const auto mergeCut = [&] {
        HeldFile merged;
        reader.merge({"A", "B"},
                     [&](size_t index) {
                         if (index == 1) killHelper();
                         FileDescriptor file(::memfd_create("tarnix-test-input", MFD_CLOEXEC));
                         EXPECT_EQ(::write(file.get(), pdf.data(), pdf.size()), static_cast<ssize_t>(pdf.size()));
                         return file;
                     },
                     merged.writer());
    };
    const Ending cut = endingOf(mergeCut);
    EXPECT_EQ(cut.message, "the page renderer stopped while it worked on the document");
    EXPECT_TRUE(cut.alone.has_value()) << "not thrown as HelperStopped";

    std::map<std::string, HeldFile> photos;
    const Bytes photoPDF = test::readBytes(fs::path(TARNIX_FIXTURES) / "photo/img2pdf-plain.pdf");
    EXPECT_THROW(reader.singlePhoto(photoPDF,
                                    [&](const std::string& ext) {
                                        killHelper();
                                        return photos[ext].writer();
                                    }),
                 HelperStopped);
    // The next piece of work starts a new helper.
    EXPECT_EQ(reader.pageCount(pdf), std::optional<int64_t>(2));

    const auto shared = RenderHelper::processId();
    suspects = true;
    const Ending suspect = endingOf([&] {
        const SuspectDrawing::Scope scope(true);
        EXPECT_EQ(reader.pageCount(pdf), std::optional<int64_t>(2));
        mergeCut();
    });
    EXPECT_EQ(suspect.message, "the page renderer stopped while it worked on the document");
    EXPECT_EQ(suspect.alone, std::optional<bool>(true));
    EXPECT_EQ(RenderHelper::processId(), shared) << "the shared helper ended with the suspects'";
}

}  // namespace
}  // namespace tarnix
