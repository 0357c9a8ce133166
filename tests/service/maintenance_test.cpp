// The maintenance round (pruning by the day, the status file and its failures) and the CUPS sharing round.
#include "service/maintenance.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "printer/retention.h"
#include "testkit/captured_console.h"
#include "testkit/file_contents.h"
#include "testkit/temp_dir.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;
using test::TempDir;

constexpr auto kDay = std::chrono::hours(24);

// An archive with one printer's day folders and a job log with one line per given age in days.
struct KeptThings {
    TempDir dir{"tarnix-maintenance"};
    fs::path archive = dir / "archive";
    fs::path logFile = dir / "logs/jobs.jsonl";
    std::shared_ptr<JobLog> log = std::make_shared<JobLog>(logFile);

    void addDay(TimePoint day) { fs::create_directories(archive / "ipp_print" / Retention::dayFolder(day)); }
    void addLogLine(TimePoint time) {
        JobLogEntry entry;
        entry.time = time;
        entry.event = "received";
        entry.operation = "Print-Job";
        log->append(entry);
    }
    size_t days() const {
        return static_cast<size_t>(std::distance(fs::directory_iterator(archive / "ipp_print"), fs::directory_iterator()));
    }
    size_t logLines() const {
        const std::string text = test::readText(logFile);
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }
};

struct Clock {
    std::shared_ptr<TimePoint> now = std::make_shared<TimePoint>(std::chrono::sys_days{std::chrono::year{2026} / 3 / 15} + 12h);
    std::function<TimePoint()> function() const {
        return [now = now] { return *now; };
    }
};

Maintenance::Options options(const KeptThings& kept, const Clock& clock, int64_t keepDays,
                             std::function<ServiceStatus()> status = [] { return ServiceStatus{}; }) {
    // The state folder does not exist yet: the first write makes it.
    return Maintenance::Options{.statusFile = kept.dir / "state/status.json",
                                .archiveRoot = kept.archive,
                                .keepDays = keepDays,
                                .log = kept.log,
                                .status = std::move(status),
                                .clock = clock.function()};
}

TEST(Maintenance, PrunesOnTheFirstRoundAndThenOnlyAfterMoreThanADay) {
    KeptThings kept;
    Clock clock;
    const TimePoint now = *clock.now;
    for (int age : {0, 1, 2, 3, 10}) kept.addDay(now - age * kDay);
    for (int age : {1, 29, 31, 50}) kept.addLogLine(now - age * kDay);

    auto maintenance = std::make_shared<Maintenance>(options(kept, clock, 2));
    test::CapturedConsole console;
    maintenance->round();
    // Days older than two days before today go; the log keeps its 30 days.
    EXPECT_EQ(kept.days(), 3u);
    EXPECT_EQ(kept.logLines(), 2u);
    EXPECT_TRUE(fs::exists(kept.dir / "state/status.json"));

    // Within the day nothing is pruned, exactly a day later neither; a second more, and it is.
    kept.addDay(now - 5 * kDay);
    *clock.now = now + kDay;
    maintenance->round();
    EXPECT_EQ(kept.days(), 4u);
    *clock.now = now + kDay + 1s;
    maintenance->round();
    // The new old day and the one that has aged out since go, and so does the log line now past 30 days.
    EXPECT_EQ(kept.days(), 2u);
    EXPECT_EQ(kept.logLines(), 1u);
    EXPECT_EQ(console.finish().first,
              "Pruned 2 day(s) of documents and 2 log entries older than 30 days\n"
              "Pruned 2 day(s) of documents and 1 log entries older than 30 days\n");
}

TEST(Maintenance, KeepDaysDecideWhatIsPruned) {
    const struct {
        int64_t keepDays;
        size_t days;
        size_t logLines;
        std::string line;
    } cases[] = {
        // Nothing is kept in the archive: it is left alone; the log still loses what is older than 30 days.
        {0, 3, 1, "Pruned 0 day(s) of documents and 3 log entries older than 30 days\n"},
        {45, 2, 3, "Pruned 1 day(s) of documents and 1 log entries older than 45 days\n"},
        {365, 3, 4, ""},
    };
    for (const auto& c : cases) {
        KeptThings kept;
        Clock clock;
        for (int age : {1, 40, 50}) kept.addDay(*clock.now - age * kDay);
        for (int age : {1, 35, 44, 60}) kept.addLogLine(*clock.now - age * kDay);
        auto maintenance = std::make_shared<Maintenance>(options(kept, clock, c.keepDays));
        test::CapturedConsole console;
        maintenance->round();
        EXPECT_EQ(kept.days(), c.days) << c.keepDays;
        EXPECT_EQ(kept.logLines(), c.logLines) << c.keepDays;
        EXPECT_EQ(console.finish().first, c.line) << c.keepDays;
    }
}

// A run of failed writes is told once, with the open-files figures, and its end once.
TEST(Maintenance, StatusWriteFailuresAreToldOncePerEpisode) {
    KeptThings kept;
    Clock clock;
    int round = 0;
    ServiceStatus status;
    status.pid = 77;
    auto maintenance = std::make_shared<Maintenance>(options(kept, clock, 0, [&round, &status] {
        ++round;
        status.updatedAt = TimePoint(std::chrono::seconds(round));
        return status;
    }));
    const fs::path file = kept.dir / "state/status.json";
    test::CapturedConsole console;
    maintenance->round();
    EXPECT_EQ(ServiceStatus::read(file).updatedAt, TimePoint(1s));
    // A folder in the file's place makes every write fail.
    fs::remove(file);
    fs::create_directories(file / "inside");
    maintenance->round();
    maintenance->round();
    fs::remove_all(file);
    maintenance->round();
    maintenance->round();
    EXPECT_EQ(ServiceStatus::read(file).updatedAt, TimePoint(5s));
    const std::string output = console.finish().first;
    const std::string failure = "Could not write " + file.string() + ": ";
    ASSERT_TRUE(output.starts_with(failure)) << output;
    EXPECT_EQ(output.find(failure, 1), std::string::npos) << output;
    EXPECT_NE(output.find(" (open files: "), std::string::npos) << output;
    EXPECT_TRUE(output.ends_with("\nWriting " + file.string() + " works again\n")) << output;
}

}  // namespace
}  // namespace tarnix
