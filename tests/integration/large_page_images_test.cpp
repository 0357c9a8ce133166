// The real tarnixd saving large page images: four printers that save images each given a PDF of a few hundred
// bytes whose four pages of noise come out as PNGs of about 27 MB, all at once. The pages are written by the render
// helper's processes straight into the printers' folders, so the service's own peak memory stays within a few MB
// of where it was, however large the images. The service listens on every address, so it runs in a network
// namespace of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "integration/ipptool_support.h"
#include "platform/process_runner.h"
#include "testkit/file_contents.h"
#include "testkit/network_namespace.h"
#include "testkit/noise_pdf.h"
#include "testkit/process_memory.h"
#include "testkit/tarnixd_process.h"
#include "testkit/temp_dir.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ipptool::kIpptool;

constexpr uint16_t kPort = 8641;
constexpr int kPrinters = 4;
constexpr int kPages = 4;

// The PNGs in a folder that have their names (staged files have none, or a hidden one), and their sizes.
std::map<std::string, uintmax_t> imagesIn(const fs::path& folder) {
    std::map<std::string, uintmax_t> images;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(".") || !name.ends_with(".png")) continue;
        images[name] = it->file_size(error);
    }
    return images;
}

// The last eight bytes of a file: a whole PNG's end chunk.
Bytes tailOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(-8, std::ios::end);
    Bytes tail(8);
    in.read(reinterpret_cast<char*>(tail.data()), 8);
    return in ? tail : Bytes{};
}

std::vector<std::string> hiddenIn(const fs::path& folder) {
    std::vector<std::string> hidden;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename().string().starts_with(".")) hidden.push_back(it->path().filename().string());
    }
    return hidden;
}

class LargePageImagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kIpptool)) GTEST_SKIP() << "ipptool is missing: install the packages of scripts/packages";
        if (!ns_.ready()) GTEST_SKIP() << "network namespaces need root and iproute2";
        state_ = dir_ / "state";
        fs::create_directories(state_);
        std::ofstream config(state_ / "tarnix.json");
        config << "{\"printers\": [";
        for (int printer = 1; printer <= kPrinters; ++printer) {
            config << (printer > 1 ? ", " : "") << "{\"name\": \"Images " << printer << "\", \"path\": \"ipp/images"
                   << printer << "\", \"folder\": \"" << folder(printer).string() << "\", \"save\": \"images\"}";
        }
        config << "]}\n";
        config.close();
        // Generous page limits: the pages are heavy for a loaded computer running the sanitizers, and what is
        // looked at here is where the images go, not how long they take.
        daemon_ = std::make_unique<test::Tarnixd>(
            dir_,
            std::vector<std::string>{"--state-dir", state_.string(), "--log", (dir_ / "logs/jobs.jsonl").string(), "--port",
                                     std::to_string(kPort), "--no-bonjour", "--no-cups"},
            "run", std::map<std::string, std::string>{{"TARNIX_TEST_PAGE_LIMITS", "1024,600,3600"}}, nullptr, ns_.fd());
        ASSERT_TRUE(daemon_->waitForOutput("  Control:  ", 90s)) << daemon_->output() << daemon_->errors();
        std::ofstream(dir_ / "print.test") << testing_support::ipptool::printJobTest("$jobname");
    }

    fs::path folder(int printer) const { return dir_ / ("images-" + std::to_string(printer)); }

    CommandResult print(const fs::path& file, const std::string& path, const std::string& jobName) {
        return ProcessRunner().run("/usr/sbin/ip",
                                   {"netns", "exec", ns_.name(), kIpptool, "-T", "120", "-d", "jobname=" + jobName, "-f",
                                    file.string(), "ipp://127.0.0.1:" + std::to_string(kPort) + "/" + path,
                                    (dir_ / "print.test").string()},
                                   300);
    }

    bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            if (done()) return true;
            std::this_thread::sleep_for(500ms);
        }
        return done();
    }

    test::TempDir dir_{"tarnix-large-pages"};
    test::NetworkNamespace ns_;
    fs::path state_;
    std::unique_ptr<test::Tarnixd> daemon_;
};

TEST_F(LargePageImagesTest, SixteenLargeImagesAtOnceLeaveTheServicesMemoryWhereItWas) {
    const Bytes noise = test::noisePDF(kPages);
    ASSERT_LT(noise.size(), 4096u);
    const fs::path pdf = dir_ / "noise.pdf";
    std::ofstream(pdf, std::ios::binary) << stringOf(noise);

    const pid_t service = daemon_->pid();
    // The peak from here on: the kernel starts it again at the current figure.
    test::resetPeakMemory(service);
    const int64_t baseline = test::memoryFigure(service, "VmRSS");
    ASSERT_GT(baseline, 0);

    std::vector<std::thread> printing;
    std::vector<int> statuses(kPrinters, -1);
    for (int printer = 1; printer <= kPrinters; ++printer) {
        printing.emplace_back([&, printer] {
            statuses[static_cast<size_t>(printer - 1)] =
                print(pdf, "ipp/images" + std::to_string(printer), "Noise " + std::to_string(printer)).status;
        });
    }
    for (auto& thread : printing) thread.join();
    ASSERT_EQ(statuses, std::vector<int>(kPrinters, 0));

    const auto allSaved = [&] {
        for (int printer = 1; printer <= kPrinters; ++printer) {
            if (imagesIn(folder(printer)).size() < static_cast<size_t>(kPages)) return false;
        }
        return true;
    };
    ASSERT_TRUE(waitFor([&] { return allSaved() || daemon_->exitStatus(0ms); }, 1800s))
        << daemon_->output() << daemon_->errors();
    ASSERT_FALSE(daemon_->exitStatus(0ms)) << daemon_->errors();

    // Sixteen whole images of about 27 MB, and nothing staged left beside them.
    for (int printer = 1; printer <= kPrinters; ++printer) {
        SCOPED_TRACE(printer);
        const auto images = imagesIn(folder(printer));
        EXPECT_EQ(images.size(), static_cast<size_t>(kPages));
        for (const auto& [name, size] : images) {
            EXPECT_GT(size, 25'000'000u) << name;
            EXPECT_EQ(tailOf(folder(printer) / name), (Bytes{'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82})) << name;
        }
        EXPECT_TRUE(hiddenIn(folder(printer)).empty());
    }
    // The service's peak grew by less than one such image: none passed through it.
    const int64_t grown = test::memoryFigure(service, "VmHWM") - baseline;
    std::cout << "The service's peak memory grew by " << grown / 1024 << " KiB over " << baseline / 1024
              << " KiB for " << kPrinters * kPages << " images\n";
    EXPECT_LT(grown, 30ll * 1024 * 1024);
}

}  // namespace
}  // namespace tarnix
