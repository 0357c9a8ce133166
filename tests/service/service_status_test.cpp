// The status record: its file as other programs read it, the health verdict and the summary text.
#include "service/service_status.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/describe.h"
#include "common/time_format.h"
#include "json/json.h"
#include "json/json_reader.h"
#include "testkit/file_contents.h"
#include "testkit/temp_dir.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Health = ServiceStatus::Health;
using test::TempDir;

// The parse result is dereferenced without a check, so the argument has to be a valid ISO 8601
// date.
ServiceStatus::TimePoint at(const char* iso) { return *timefmt::parseISO8601(iso); }

// The summary's dates are local; the tests run in UTC so that the expected texts are fixed.
class ServiceStatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* zone = std::getenv("TZ");
        // TZ belongs to the whole process, so the old value is kept for TearDown. It is copied
        // into a string because the setenv below may overwrite what getenv points to, and an unset
        // variable is kept apart from an empty one.
        savedZone_ = zone ? std::optional<std::string>(zone) : std::nullopt;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    void TearDown() override {
        // An unset TZ has to be unset again, as an empty value is not the same as none. tzset runs
        // afterwards so that the C library picks up the restored zone.
        if (savedZone_) {
            ::setenv("TZ", savedZone_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

    // Shared by the summary, the round trip and the broken records. Its times are whole seconds,
    // since the file drops fractions and the record read back must equal this one.
    static ServiceStatus sample() {
        ServiceStatus status;
        status.pid = 4242;
        status.startedAt = at("2026-03-01T08:00:00Z");
        status.updatedAt = at("2026-03-01T09:31:00Z");
        status.port = 8631;
        status.system = true;
        ServiceStatus::Printer front{.name = "Front Desk", .path = "ipp/print", .kind = "virtual", .activeJobs = 2,
                                     .pendingDocuments = 3};
        front.held = 2;
        front.heldJobs = 1;
        front.heldJobList = std::vector<HeldJob>{{7, "scan/1", "anna", at("2026-03-01T09:29:00Z")}};
        status.printers = {front,
                           {.name = "Lab Laser", .path = "printers/lab", .kind = "shared", .activeJobs = 1,
                            .pendingDocuments = 0},
                           {.name = "Idle", .path = "ipp/idle", .kind = "odd", .activeJobs = 0, .pendingDocuments = 0},
                           {.name = "Attic", .path = "printers/attic", .kind = "retired", .activeJobs = 1,
                            .pendingDocuments = 1}};
        status.printers[2].deliveryProblem = "Could not save: Read-only file system";
        status.cupsReachable = false;
        status.lastJobAt = at("2026-03-01T09:30:00Z");
        // The account with 0 waiting jobs gets no line in the summary, and the other two come out
        // by name, desk before lab, not in the order written here.
        status.outboxWaiting = {{"lab", 2}, {"desk", 1}, {"ops", 0}};
        status.openFiles = 3277;
        status.openFilesLimit = 4096;
        return status;
    }

private:
    std::optional<std::string> savedZone_;
};

TEST_F(ServiceStatusTest, SummaryHasOneLinePerFactInOrder) {
    const ServiceStatus status = sample();
    // Idle's kind "odd" is shown as shared, and with no active jobs its line has no count. The
    // kinds are padded to one width so that the names line up. A false cupsReachable with no
    // cupsError gives "unknown error". Pending documents and held jobs are in the record but do
    // not appear in the text.
    EXPECT_EQ(status.summary(status.updatedAt, Health::running()),
              "Tarnix is running (pid 4242, system service, port 8631).\n"
              "Up since 2026-03-01 08:00:00.\n"
              "CUPS: not reachable (unknown error).\n"
              "  virtual Front Desk, 2 active jobs\n"
              "  shared  Lab Laser, 1 active job\n"
              "  shared  Idle; Could not save: Read-only file system (kept to print again)\n"
              "  retired Attic, 1 active job\n"
              "1 job waiting for desk to log in.\n"
              "2 jobs waiting for lab to log in.\n"
              "Last job: 2026-03-01 09:30:00.\n"
              "Open files: 3277 of 4096. Near the limit: printing may start failing.\n");
}

TEST_F(ServiceStatusTest, SummaryVariants) {
    // Leaves the optional facts unset, so the summary comes down to two lines and each case shows
    // the one line its change or health adds or alters.
    ServiceStatus bare;
    bare.pid = 9;
    bare.port = 8631;
    bare.startedAt = at("2026-03-01T08:00:00Z");
    bare.updatedAt = at("2026-03-01T10:00:05Z");
    const std::string upSince = "Up since 2026-03-01 08:00:00.\n";

    struct Case {
        const char* what;
        std::function<void(ServiceStatus&)> change;
        Health health;
        std::string expected;
    };
    const Case cases[] = {
        {"user session", [](ServiceStatus&) {}, Health::running(),
         "Tarnix is running (pid 9, user session, port 8631).\n" + upSince},
        {"not running", [](ServiceStatus&) {}, Health::notRunning(),
         "Tarnix is not running (last pid 9, last report 2026-03-01 10:00:05).\n" + upSince},
        {"stale", [](ServiceStatus&) {}, Health::stale(91),
         "Tarnix (pid 9) has not reported for 91 seconds; it may be stuck.\n" + upSince},
        {"CUPS reachable", [](ServiceStatus& s) { s.cupsReachable = true; }, Health::running(),
         "Tarnix is running (pid 9, user session, port 8631).\n" + upSince + "CUPS: reachable.\n"},
        {"CUPS error", [](ServiceStatus& s) { s.cupsReachable = false; s.cupsError = "connection refused"; },
         Health::running(),
         "Tarnix is running (pid 9, user session, port 8631).\n" + upSince +
             "CUPS: not reachable (connection refused).\n"},
        {"one below the warning", [](ServiceStatus& s) { s.openFiles = 3276; s.openFilesLimit = 4096; },
         Health::running(), "Tarnix is running (pid 9, user session, port 8631).\n" + upSince +
                                "Open files: 3276 of 4096.\n"},
        {"no limit", [](ServiceStatus& s) { s.openFiles = 12; }, Health::running(),
         "Tarnix is running (pid 9, user session, port 8631).\n" + upSince + "Open files: 12.\n"},
        {"figures at the edge of 64 bits",
         [](ServiceStatus& s) {
             // With both figures at the largest 64-bit value, a share worked out by multiplying
             // first would overflow; the warning has to appear and the numbers print whole. The
             // ordinary threshold is pinned by 3276 and 3277 of 4096: four fifths would be 3276.8,
             // and the first gives no warning while the second does.
             s.openFiles = std::numeric_limits<int64_t>::max();
             s.openFilesLimit = std::numeric_limits<int64_t>::max();
         },
         Health::running(),
         "Tarnix is running (pid 9, user session, port 8631).\n" + upSince +
             "Open files: 9223372036854775807 of 9223372036854775807. Near the limit: printing may start failing.\n"},
    };
    for (const Case& c : cases) {
        ServiceStatus status = bare;
        c.change(status);
        EXPECT_EQ(status.summary(status.updatedAt, c.health), c.expected) << c.what;
    }
}

TEST_F(ServiceStatusTest, HealthTurnsStaleAfterNinetySecondsAndNotRunningWinsOverAge) {
    ServiceStatus status = sample();
    const auto alive = [](int32_t) { return true; };
    const auto gone = [](int32_t) { return false; };
    const struct {
        // Ages are in milliseconds because the limit is finer than a second: 90 s is still
        // running, while 90.5 s is stale and reported as 90, the whole seconds.
        std::chrono::milliseconds age;
        bool processAlive;
        Health expected;
    } cases[] = {
        {0ms, true, Health::running()},
        {90s, true, Health::running()},
        {90'500ms, true, Health::stale(90)},
        {91s, true, Health::stale(91)},
        {3600s, true, Health::stale(3600)},
        // A record from the future (a clock set back) is no sign of a stuck service.
        {-600s, true, Health::running()},
        {0ms, false, Health::notRunning()},
        {3600s, false, Health::notRunning()},
    };
    for (const auto& c : cases) {
        // The two lambdas have different types, so each is wrapped in std::function to give the
        // conditional a common type.
        const auto health = status.health(status.updatedAt + c.age, c.processAlive ? std::function<bool(int32_t)>(alive)
                                                                                     : std::function<bool(int32_t)>(gone));
        EXPECT_EQ(health, c.expected) << c.age.count() << " ms, alive " << c.processAlive;
    }
    // The pid asked about is the record's.
    int32_t asked = 0;
    (void)status.health(status.updatedAt, [&asked](int32_t pid) { asked = pid; return true; });
    EXPECT_EQ(asked, 4242);
}

TEST_F(ServiceStatusTest, IsAliveSendsNoSignalToGroupsAndSeesAReapedChildAsGone) {
    // kill() takes 0 as the caller's own process group, -1 as whatever it may signal, and other
    // negative numbers as groups. A probe with such a pid could succeed without the recorded
    // process existing, so these are answered with false.
    EXPECT_FALSE(ServiceStatus::isAlive(0));
    EXPECT_FALSE(ServiceStatus::isAlive(-1));
    EXPECT_FALSE(ServiceStatus::isAlive(-::getpgrp()));
    EXPECT_TRUE(ServiceStatus::isAlive(::getpid()));
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    // A child that has ended keeps its pid as a zombie until it is waited for, and a probe would
    // still find it; the check below therefore has to come after waitpid.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_FALSE(ServiceStatus::isAlive(child));
}

TEST_F(ServiceStatusTest, FileRoundTripsWithMode0644UnderAStrictMask) {
    TempDir dir("tarnix-status");
    const fs::path file = dir / "status.json";
    const ServiceStatus status = sample();
    // A mask of 077 would cut a newly made file to 0600 at most, so the 0644 below shows that
    // write does not leave the mode to the mask. The old mask is put back at once because it
    // applies to the whole process.
    const mode_t mask = ::umask(077);
    status.write(file);
    ::umask(mask);
    EXPECT_EQ(ServiceStatus::read(file), status);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);

    // Written again, the file is replaced and no temporary file stays beside it.
    ServiceStatus later = status;
    later.updatedAt += 30s;
    later.printers.clear();
    later.write(file);
    EXPECT_EQ(ServiceStatus::read(file), later);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Other programs read the file: its layout is pinned here. Absent fields are left out, empty lists and maps
// are written, "/" stays plain and fractions of a second are dropped.
TEST_F(ServiceStatusTest, EncodedTextIsSortedPrettyAndLeavesAbsentFieldsOut) {
    ServiceStatus status;
    status.pid = 12;
    status.startedAt = at("2026-03-01T08:00:00Z") + 250ms;
    status.updatedAt = at("2026-03-01T08:00:30Z");
    status.port = 8631;
    // heldJobs of 0 and an empty heldJobList are set, so they are written as 0 and []; held and
    // deliveryProblem are left unset and have no key. A reader can thus tell nothing held from not
    // reported.
    status.printers = {{.name = "Scans", .path = "ipp/scans/a", .kind = "virtual", .activeJobs = 0,
                        .pendingDocuments = 0, .heldJobs = 0, .heldJobList = std::vector<HeldJob>{}}};
    EXPECT_EQ(status.encoded(),
              "{\n"
              "  \"outboxWaiting\" : {},\n"
              "  \"pid\" : 12,\n"
              "  \"port\" : 8631,\n"
              "  \"printers\" : [\n"
              "    {\n"
              "      \"activeJobs\" : 0,\n"
              "      \"heldJobList\" : [],\n"
              "      \"heldJobs\" : 0,\n"
              "      \"kind\" : \"virtual\",\n"
              "      \"name\" : \"Scans\",\n"
              "      \"path\" : \"ipp/scans/a\",\n"
              "      \"pendingDocuments\" : 0\n"
              "    }\n"
              "  ],\n"
              "  \"startedAt\" : \"2026-03-01T08:00:00Z\",\n"
              "  \"system\" : false,\n"
              "  \"updatedAt\" : \"2026-03-01T08:00:30Z\",\n"
              "  \"version\" : 1\n"
              "}");
}

TEST_F(ServiceStatusTest, ReadingRefusesBrokenRecordsAndIgnoresUnknownKeys) {
    TempDir dir("tarnix-status");
    const fs::path file = dir / "status.json";
    try {
        (void)ServiceStatus::read(file);
        ADD_FAILURE() << "a missing file was read";
    } catch (const std::exception& error) {
        EXPECT_EQ(describe(error), file.string() + " does not exist");
    }

    json::Value good = json::parse(sample().encoded());
    // An unknown key must not break decoding, so that a record with added fields can still be
    // read. The key stays in the copies made below, where the refusals come from the change alone.
    good["comingLater"] = {{"x", 1}};
    EXPECT_EQ(ServiceStatus::decode(json::write(good)), sample());

    const struct {
        const char* what;
        std::function<void(json::Value&)> change;
        std::string message;
    } cases[] = {
        {"no pid", [](json::Value& v) { v.erase("pid"); }, "pid is missing"},
        {"no outbox map", [](json::Value& v) { v.erase("outboxWaiting"); }, "outboxWaiting is missing"},
        {"port out of range", [](json::Value& v) { v["port"] = 70000; }, "port: 70000 is out of range"},
        {"date", [](json::Value& v) { v["updatedAt"] = "yesterday"; }, "updatedAt: not an ISO 8601 date"},
        {"held job without user", [](json::Value& v) { v["printers"][0]["heldJobList"][0].erase("user"); },
         "printers, item 1, heldJobList, item 1, user is missing"},
    };
    for (const auto& c : cases) {
        json::Value broken = good;
        c.change(broken);
        try {
            (void)ServiceStatus::decode(json::write(broken));
            ADD_FAILURE() << c.what << " was read";
        } catch (const json::DecodeError& error) {
            // Compared as a prefix, so the error text may go on after the part pinned here.
            // Messages count items from 1: the user erased at index 0 of both lists is reported
            // under item 1 twice.
            EXPECT_EQ(std::string(error.what()).substr(0, c.message.size()), c.message) << c.what;
        }
    }
    // Text that is cut off raises SyntaxError, while the cases above are well-formed JSON with
    // wrong content and raise DecodeError.
    EXPECT_THROW(ServiceStatus::decode("{\"pid\": 1"), json::SyntaxError);
}

TEST_F(ServiceStatusTest, AFailedWriteLeavesThePreviousFileAndNoTemporary) {
    TempDir dir("tarnix-status");
    const fs::path file = dir / "status.json";
    const ServiceStatus status = sample();
    status.write(file);
    const std::string before = test::readText(file);

    // A folder in place of the file: the rename fails after the temporary file was written.
    const fs::path blocked = dir / "blocked";
    // Creates blocked as a folder with something in it, so a file cannot be renamed over it.
    fs::create_directories(blocked / "inside");
    EXPECT_THROW(status.write(blocked), fs::filesystem_error);
    // A file in place of the folder: the temporary file cannot even be made.
    EXPECT_THROW(status.write(file / "status.json"), fs::filesystem_error);

    EXPECT_EQ(test::readText(file), before);
    // The two entries are status.json and blocked; a temporary file left behind would raise the
    // count. The folder inside blocked is not counted, since the iterator does not descend.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace tarnix
