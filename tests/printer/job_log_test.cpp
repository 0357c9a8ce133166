/*
 * Checks how a job log entry becomes one line of JSON and is read back, and how the log keeps
 * those lines in a file. Entries pass through json() into append(), which adds a line feed, and
 * fromJSON() reads them again, both here and as the measure of what a prune may remove. The log
 * tests then put that file under stress: several writers at once, no free descriptors, a prune
 * during appends, remains of an interrupted prune, and files left open to everyone. Tests that
 * touch the disk work in a temporary folder of their own and compare the file byte for byte where
 * its exact text matters.
 */
#include "printer/job_log.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "common/time_format.h"
#include "testkit/file_contents.h"
#include "testkit/temp_dir.h"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// The parsed value is used without a check, so pass well-formed times only. A fraction of a second
// is accepted, unlike in the lines that fromJSON() reads.
Clock::time_point at(const char* iso) { return *timefmt::parseISO8601(iso); }

class TemporaryFolder : public test::TempDir {
public:
    TemporaryFolder() : TempDir("tarnix-joblog") {}
};

// Reads in binary, so that line feeds and missing ones compare exactly. A file that doesn't exist
// gives an empty string, just as an empty one does.
std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

using test::writeText;

// Sets every field, with values chosen for the edges: 2147483647 is the largest 32-bit job number,
// 5,000,000,000 bytes don't fit in 32 bits, and the attributes are given out of order. The time is
// a whole second, because the JSON holds no fraction and the entry must compare equal after a
// round trip.
JobLogEntry fullEntry() {
    return JobLogEntry{.time = at("2026-03-01T09:30:00Z"),
                       .event = "document",
                       .operation = "deliver",
                       .status = "saved",
                       .jobID = 2147483647,
                       .jobName = "Report",
                       .userName = "anna",
                       .declaredFormat = "application/octet-stream",
                       .detectedFormat = "application/pdf",
                       .bytes = 5'000'000'000,
                       .savedTo = "/home/anna/Print/Report.pdf, /home/anna/Print/Report (2).pdf",
                       .remoteAddress = "192.168.1.20",
                       .userAgent = "CUPS/2.4 IPP/2.0",
                       .ippVersion = "2.0",
                       .attributes = std::map<std::string, std::string>{{"zeta", "1"}, {"copies", "2"}},
                       .message = "Saved.",
                       .combinedJobs = std::vector<int32_t>{4, 2147483647}};
}

TEST(JobLogEntry, WritesOnlyTheRequiredKeysWhenNothingElseIsSet) {
    // The 750 milliseconds are cut off, not rounded up: the line says 09:30:00, not 09:30:01.
    JobLogEntry entry{.time = at("2026-03-01T09:30:00.750Z"), .event = "request", .operation = "Get-Jobs"};
    EXPECT_EQ(entry.json(), R"({"event":"request","operation":"Get-Jobs","time":"2026-03-01T09:30:00Z"})");

    // Set but empty is not the same as unset: an empty string, and further down an empty map,
    // still get their key.
    entry.status = "";
    EXPECT_EQ(entry.json(),
              R"({"event":"request","operation":"Get-Jobs","status":"","time":"2026-03-01T09:30:00Z"})");
    entry.status.reset();
    entry.attributes = std::map<std::string, std::string>{};
    EXPECT_EQ(entry.json(),
              R"({"attributes":{},"event":"request","operation":"Get-Jobs","time":"2026-03-01T09:30:00Z"})");
}

TEST(JobLogEntry, EveryFieldHasItsDocumentedKeyAndTypeInSortedOrder) {
    std::string line = fullEntry().json();
    // The file holds one entry to a line, so a raw line feed within an entry would split it in
    // two.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_NE(line.find(R"("detectedFormat":"application/pdf")"), std::string::npos);  // "/" not escaped

    auto object = nlohmann::json::parse(line);
    std::vector<std::string> keys;
    // nlohmann::json keeps an object's keys sorted by default, so this list comes out in order
    // whatever the text looks like. It proves which keys there are; the search below proves their
    // order.
    for (const auto& item : object.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"attributes", "bytes", "combinedJobs", "declaredFormat",
                                              "detectedFormat", "event", "ippVersion", "jobID", "jobName", "message",
                                              "operation", "remoteAddress", "savedTo", "status", "time", "userAgent",
                                              "userName"}));
    // The keys appear in the text in that order, not only in the parsed object.
    size_t position = 0;
    for (const auto& key : keys) {
        // Each search starts where the previous key was found, so a key written too early in the
        // line isn't found and the test stops there.
        size_t found = line.find("\"" + key + "\":", position);
        ASSERT_NE(found, std::string::npos) << key;
        position = found;
    }
    // The keys inside "attributes" are sorted too, although fullEntry() names zeta first.
    EXPECT_LT(line.find("\"copies\""), line.find("\"zeta\""));
    EXPECT_TRUE(object["jobID"].is_number_integer());
    EXPECT_EQ(object["jobID"], 2147483647);
    EXPECT_EQ(object["bytes"], 5'000'000'000);
    EXPECT_TRUE(object["attributes"].is_object());
    EXPECT_EQ(object["time"], "2026-03-01T09:30:00Z");
    // Ties the published list of keys to what is really written: a key in codingKeys that json()
    // leaves out fails here.
    for (auto key : JobLogEntry::codingKeys) EXPECT_TRUE(object.contains(std::string(key))) << key;

    EXPECT_EQ(JobLogEntry::fromJSON(line), fullEntry());
}

TEST(JobLogEntry, ControlCharactersAndInvalidUTF8StayOneLineOfValidJSON) {
    JobLogEntry entry = fullEntry();
    entry.jobName = "line one\nline two\r\ttab\x01\x1f\x7f \"quoted\" back\\slash";
    // The two bytes after "caf" form a valid é and must survive. 0xFF and 0xFE can't occur in
    // UTF-8, and each is replaced by a U+FFFD of its own.
    entry.userName = std::string("caf\xC3\xA9 \xFF\xFE end");
    // The first two bytes of a three-byte character, as when a text is cut in the middle. Together
    // they become a single U+FFFD.
    entry.message = std::string("cut \xE2\x82");
    // Keys need the same repair as values, or the line would still be invalid.
    entry.attributes = std::map<std::string, std::string>{{std::string("k\xFF"), "v\n"}};
    std::string line = entry.json();

    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.find('\r'), std::string::npos);
    EXPECT_NE(line.find(R"(line one\nline two\r\ttab\u0001\u001f)"), std::string::npos);
    auto object = nlohmann::json::parse(line);  // throws on invalid UTF-8
    EXPECT_EQ(object["jobName"], *entry.jobName);
    EXPECT_EQ(object["userName"], "caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD end");
    EXPECT_EQ(object["message"], "cut \xEF\xBF\xBD");
    EXPECT_EQ(object["attributes"]["k\xEF\xBF\xBD"], "v\n");

    auto back = JobLogEntry::fromJSON(line);
    ASSERT_TRUE(back);
    // Only the job name is compared, because the repaired texts hold U+FFFD where the original
    // bytes were.
    EXPECT_EQ(back->jobName, entry.jobName);
}

TEST(JobLogEntry, ReadsOnlyLinesOfItsOwnShape) {
    // The two required texts without braces or a time, so that each case can add its own time and
    // ending.
    const char* base = R"("event":"request","operation":"Get-Jobs")";
    struct Case {
        std::string line;
        bool decodes;
    };
    // Unknown keys are passed over and null counts as absent, but a wrong type, a fraction in the
    // time or a job number of 2147483648, one above the 32-bit limit, refuses the line. The offset
    // is applied before the year is checked: 1678-01-01T00:00:00+00:01 is 23:59 on the last day of
    // 1677, and 2261-12-31T23:59:59-00:01 falls into 2262, so both are refused although the year
    // they show is allowed.
    const Case cases[] = {
        {std::string("{") + base + R"(,"time":"2026-03-01T09:30:00Z"})", true},
        {std::string("{") + base + R"(,"time":"2026-03-01T10:30:00+01:00"})", true},
        {std::string("{") + base + R"(,"time":"2026-03-01T09:30:00Z","future":[1,2],"jobID":null})", true},
        {std::string("{") + base + R"(,"time":"2026-03-01T09:30:00.250Z"})", false},
        {std::string("{") + base + R"(,"time":"2026-03-01 09:30:00"})", false},
        {std::string("{") + base + R"(,"time":1772357400})", false},
        {std::string("{") + base + "}", false},
        {R"({"event":"request","time":"2026-03-01T09:30:00Z"})", false},
        {R"({"event":5,"operation":"x","time":"2026-03-01T09:30:00Z"})", false},
        {std::string("{") + base + R"(,"time":"2026-03-01T09:30:00Z","jobID":"7"})", false},
        {std::string("{") + base + R"(,"time":"2026-03-01T09:30:00Z","jobID":2147483648})", false},
        {std::string("{") + base + R"(,"time":"2026-03-01T09:30:00Z","jobID":1.5})", false},
        {std::string("{") + base + R"(,"time":"2026-03-01T09:30:00Z","attributes":{"a":1}})", false},
        {std::string("{") + base + R"(,"time":"2026-03-01T09:30:00Z","bytes":-1})", true},
        {std::string("{") + base + R"(,"time":"2026-03-01T09:30:00Z")", false},  // cut short by a crash
        // Only years the clock holds: beyond them the time would overflow it.
        {std::string("{") + base + R"(,"time":"1678-01-01T00:00:00Z"})", true},
        {std::string("{") + base + R"(,"time":"2261-12-31T23:59:59Z"})", true},
        {std::string("{") + base + R"(,"time":"1678-01-01T00:00:00+00:01"})", false},
        {std::string("{") + base + R"(,"time":"2261-12-31T23:59:59-00:01"})", false},
        {std::string("{") + base + R"(,"time":"4404-03-01T09:30:00Z"})", false},
        {std::string("{") + base + R"(,"time":"1600-03-01T09:30:00Z"})", false},
        {std::string("{") + base + R"(,"time":"0999-03-01T09:30:00Z"})", false},
        {"[]", false},
        {"", false},
        {"garbage", false},
    };
    for (const auto& c : cases) EXPECT_EQ(JobLogEntry::fromJSON(c.line).has_value(), c.decodes) << c.line;

    // Uses the second row and, further down, the third by index, so new cases belong after them.
    // 10:30 at +01:00 is 09:30 UTC.
    auto entry = JobLogEntry::fromJSON(cases[1].line);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->time, at("2026-03-01T09:30:00Z"));
    EXPECT_FALSE(JobLogEntry::fromJSON(cases[2].line)->jobID);
}

// A log without a path keeps nothing, but whoever listens through onEntry still hears of every
// append.
TEST(JobLog, WithoutLocationOnlyCallsTheHook) {
    JobLog log(std::nullopt);
    int calls = 0;
    log.onEntry = [&](const JobLogEntry& entry) {
        EXPECT_EQ(entry.event, "request");
        ++calls;
    };
    log.append({.time = Clock::now(), .event = "request", .operation = "Print-Job"});
    log.append({.time = Clock::now(), .event = "request", .operation = "Print-Job"});
    EXPECT_EQ(calls, 2);
    // The cut-off lies a day ahead, so both entries would count as old if they had been kept
    // anywhere.
    EXPECT_EQ(log.prune(Clock::now() + 24h), 0);
}

TEST(JobLog, AppendCreatesFolderAndFileThenAddsLines) {
    TemporaryFolder folder;
    // Two levels are missing, so creating just the last folder wouldn't be enough.
    auto path = folder.path() / "logs" / "deeper" / "jobs.jsonl";
    JobLog log(path);
    EXPECT_TRUE(std::filesystem::is_directory(path.parent_path()));
    // The constructor makes the folder but not the file; the first append does that.
    EXPECT_FALSE(std::filesystem::exists(path));

    JobLogEntry first{.time = at("2026-03-01T09:30:00Z"), .event = "request", .operation = "Print-Job"};
    log.append(first);
    EXPECT_EQ(readAll(path), first.json() + "\n");
    log.append(fullEntry());
    // The second append goes after the first line and doesn't replace it.
    EXPECT_EQ(readAll(path), first.json() + "\n" + fullEntry().json() + "\n");
}

TEST(JobLog, ConcurrentAppendsNeverInterleave) {
    TemporaryFolder folder;
    auto path = folder.path() / "jobs.jsonl";
    JobLog log(path);
    // Atomic because the hook can be called from several writers' threads.
    std::atomic<int> hooks{0};
    log.onEntry = [&](const JobLogEntry&) { ++hooks; };
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        // `t` is captured by value, since the loop changes it while the threads are running.
        writers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                auto entry = fullEntry();
                entry.jobID = t * 1000 + i;
                // Long lines of a single letter for each writer make a mixture likely to show,
                // were two writes ever to overlap.
                entry.message = std::string(2000, static_cast<char>('a' + t));
                log.append(entry);
            }
        });
    }
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(hooks, 200);
    std::istringstream lines(readAll(path));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        // A line made of parts of two entries wouldn't parse. Together with the count, 4 × 50 =
        // 200, this shows that no line was torn or lost.
        ASSERT_TRUE(JobLogEntry::fromJSON(line)) << line.substr(0, 80);
        ++count;
    }
    EXPECT_EQ(count, 200);
}

TEST(JobLog, FailedOpenDropsTheLineKeepsTheHistoryAndSaysSoOnce) {
    TemporaryFolder folder;
    auto path = folder.path() / "jobs.jsonl";
    JobLog log(path);
    log.append(fullEntry());
    const std::string history = readAll(path);

    // Exhaust the descriptors: the next open fails with EMFILE, as under load.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // open() gives the lowest free number, so `probe` is the first descriptor still to be had; it
    // is closed again at once and serves as the new limit.
    int probe = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(probe, 0);
    ::close(probe);
    // Must come before the limit is lowered, because capturing needs descriptors of its own.
    testing::internal::CaptureStderr();
    rlimit tight = saved;
    // New descriptors must be below the soft limit and all numbers under `probe` are taken, so
    // every open fails. The hard limit stays as it was, which allows the soft one to be raised
    // again.
    tight.rlim_cur = static_cast<rlim_t>(probe);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    JobLogEntry dropped{.time = at("2026-03-02T00:00:00Z"), .event = "request", .operation = "Get-Jobs"};
    log.append(dropped);
    // The second failure must stay silent, so that a log that can't be opened doesn't repeat its
    // message for every request.
    log.append(dropped);
    // Put back before anything else is read, since the captured text and the log file both need a
    // descriptor.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    std::string said = testing::internal::GetCapturedStderr();

    EXPECT_EQ(readAll(path), history);
    EXPECT_NE(said.find("cannot open the job log " + path.string()), std::string::npos) << said;
    // The first line feed is the last character, so exactly one line was written.
    EXPECT_EQ(said.find('\n'), said.size() - 1) << said;  // once

    log.append(dropped);  // descriptors back: appending goes on after the history
    EXPECT_EQ(readAll(path), history + dropped.json() + "\n");
}

TEST(JobLog, PruneRemovesOnlyEntriesBeforeTheCutOff) {
    TemporaryFolder folder;
    auto path = folder.path() / "jobs.jsonl";
    JobLog log(path);
    auto entry = [](const char* time, const char* operation) {
        return JobLogEntry{.time = at(time), .event = "request", .operation = operation}.json();
    };
    const std::string old1 = entry("2026-01-01T00:00:00Z", "old-1");
    const std::string old2 = entry("2026-01-31T23:59:59Z", "old-2");
    const std::string edge = entry("2026-02-01T00:00:00Z", "edge");
    const std::string fresh = entry("2026-03-01T00:00:00Z", "fresh");
    // Mixes what a prune may meet: old entries, empty lines, a line that isn't JSON, an entry cut
    // short, one dated exactly at the cut-off and a last line without a line feed.
    const std::string original =
        old1 + "\n\nnot json\n" + old2 + "\n" + R"({"event":"cut short)" + "\n" + edge + "\n\n" + fresh;
    // Written past the log, because append() would never produce a file like this.
    writeText(path, original);

    // Nothing old enough: the file stays byte for byte, empty lines and missing final line feed included.
    EXPECT_EQ(log.prune(at("2026-01-01T00:00:00Z")), 0);
    EXPECT_EQ(readAll(path), original);

    // The two old entries count; the empty lines that go with them don't. The edge entry equals
    // the cut-off and stays.
    EXPECT_EQ(log.prune(at("2026-02-01T00:00:00Z")), 2);
    // Lines that can't be read have no time to judge them by, so they are kept rather than lost.
    // Once the file is rewritten, the empty lines are gone and the last line ends in a line feed.
    EXPECT_EQ(readAll(path), "not json\n" + std::string(R"({"event":"cut short)") + "\n" + edge + "\n" + fresh +
                                 "\n");
    // The new file must stay writable for its owner, or later appends would fail.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::owner_write,
              std::filesystem::perms::owner_write);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

TEST(JobLog, PruneNeverLosesALineAppendedMeanwhile) {
    TemporaryFolder folder;
    auto path = folder.path() / "jobs.jsonl";
    JobLog log(path);
    const auto cutOff = at("2026-02-01T00:00:00Z");
    // Written before the writer starts, so that the prunes have lines to remove and a file to
    // rewrite while new ones are coming in.
    for (int i = 0; i < 300; ++i) {
        log.append({.time = at("2026-01-01T00:00:00Z"), .event = "request", .operation = "old"});
    }
    std::thread writer([&] {
        for (int i = 0; i < 300; ++i) {
            log.append({.time = at("2026-03-01T00:00:00Z"), .event = "request", .operation = "new", .jobID = i});
        }
    });
    int64_t removed = 0;
    // How appends and prunes fall together differs from run to run, but the removed lines must add
    // up to 300 in any case.
    for (int i = 0; i < 20; ++i) removed += log.prune(cutOff);
    writer.join();
    // One more prune after the writer is done; whatever the timing was, no old line is left after
    // it.
    removed += log.prune(cutOff);
    EXPECT_EQ(removed, 300);

    std::istringstream lines(readAll(path));
    std::vector<int32_t> ids;
    for (std::string line; std::getline(lines, line);) {
        auto entry = JobLogEntry::fromJSON(line);
        ASSERT_TRUE(entry) << line;
        EXPECT_EQ(entry->operation, "new");
        // A missing number becomes -1, which can't match an index below.
        ids.push_back(entry->jobID.value_or(-1));
    }
    // Has to hold before the loop below reads up to index 299.
    ASSERT_EQ(ids.size(), 300u);
    // The numbers must come in the order they were appended, so a prune neither drops a line nor
    // moves one.
    for (int32_t i = 0; i < 300; ++i) EXPECT_EQ(ids[i], i);
}

TEST(JobLog, PruneRemovesTheTemporaryFilesOfAPruneThatWasCutShort) {
    TemporaryFolder folder;
    auto path = folder.path() / "jobs.jsonl";
    JobLog log(path);
    const std::string history = JobLogEntry{.time = at("2026-03-01T00:00:00Z"), .event = "request",
                                            .operation = "kept"}.json() + "\n";
    writeText(path, history);
    // The pattern is a dot, the log's file name, another dot and six letters or digits. This one
    // and the next fit it and must go, whether they hold text or not.
    writeText(folder.path() / ".jobs.jsonl.Ab12Cd", "half a copy");
    writeText(folder.path() / ".jobs.jsonl.zzzzzz", "");
    // Not the prune's: another name, another ending, or not hidden.
    for (const char* name : {".jobs.jsonl.Ab12C", ".jobs.jsonl.Ab12Cde", ".jobs.jsonl.Ab-2Cd", ".other.jsonl.Ab12Cd",
                             "jobs.jsonl.Ab12Cd"}) {
        // Near misses with five or seven characters, a hyphen, another log's name or no leading
        // dot: these files may belong to someone else and must stay.
        writeText(folder.path() / name, "someone else's");
    }

    // No entry is old enough, so the result is 0; the left-over files are removed all the same and
    // aren't counted.
    EXPECT_EQ(log.prune(at("2026-01-01T00:00:00Z")), 0);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        names.push_back(entry.path().filename().string());
    }
    // A directory is listed in no particular order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".jobs.jsonl.Ab-2Cd", ".jobs.jsonl.Ab12C", ".jobs.jsonl.Ab12Cde",
                                               ".other.jsonl.Ab12Cd", "jobs.jsonl", "jobs.jsonl.Ab12Cd"}));
    EXPECT_EQ(readAll(path), history);
}

TEST(JobLog, PruneOfAMissingFileRemovesNothing) {
    TemporaryFolder folder;
    JobLog log(folder.path() / "jobs.jsonl");
    // Nothing to prune isn't an error, and the prune must not create the file either.
    EXPECT_EQ(log.prune(Clock::now()), 0);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "jobs.jsonl"));
}

// Who may read the log: a per-user service's log is its own alone, the system service's its group's too. A log
// an earlier version left readable by everyone, and its folder when it is the service's own, are closed at the
// start, and a prune writes the new file with the same mode; a folder that is not the service's keeps its mode.
TEST(JobLog, TheLogIsReadableByItsAccountAndAtMostItsGroup) {
    namespace fs = std::filesystem;
    // Keeps the nine permission bits and leaves out special ones such as the sticky bit.
    const auto modeOf = [](const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; };
    // With groupReads the file is 0640 and the folder 0750, without it 0600 and 0700. In the last
    // case the folder isn't the service's own, so its 0755 must stay while the log in it is closed
    // to 0600.
    const struct {
        const char* why;
        JobLogAccess access;
        bool leftOpen;
        fs::perms file;
        fs::perms folder;
    } cases[] = {
        {"a user's new log", {.groupReads = false, .ownFolder = true}, false, fs::perms(0600), fs::perms(0700)},
        {"a user's log left open", {.groupReads = false, .ownFolder = true}, true, fs::perms(0600), fs::perms(0700)},
        {"the system service's new log", {.groupReads = true, .ownFolder = true}, false, fs::perms(0640),
         fs::perms(0750)},
        {"the system service's log left open", {.groupReads = true, .ownFolder = true}, true, fs::perms(0640),
         fs::perms(0750)},
        {"a log left open in a shared folder", {.groupReads = false, .ownFolder = false}, true, fs::perms(0600),
         fs::perms(0755)},
    };
    for (const auto& c : cases) {
        TemporaryFolder folder;
        const fs::path path = folder.path() / "logs" / "jobs.jsonl";
        // With the mask at 0 the system takes no permission away, so the modes checked below come
        // from the log itself. The mask belongs to the whole process and is put back right after
        // the append.
        const mode_t mask = ::umask(0);
        if (c.leftOpen) {
            fs::create_directories(path.parent_path());
            fs::permissions(path.parent_path(), fs::perms(0755));
            // Dated 2020, so that the prune at the end has an entry to remove and must write a new
            // file.
            writeText(path, JobLogEntry{.time = at("2020-01-01T00:00:00Z"), .event = "request", .operation = "Old"}
                                    .json() +
                                "\n");
            fs::permissions(path, fs::perms(0644));
        }
        JobLog log(path, c.access);
        log.append(JobLogEntry{.time = at("2026-03-01T09:30:00Z"), .event = "request", .operation = "Print-Job"});
        ::umask(mask);
        EXPECT_EQ(modeOf(path), c.file) << c.why;
        EXPECT_EQ(modeOf(path.parent_path()), c.folder) << c.why;
        if (c.leftOpen) {
            // The usual mask is back by now, and the rewritten file must have the same mode as
            // before. The entry from 2026-03-01 is after the cut-off, so just the old one is
            // removed.
            EXPECT_EQ(log.prune(at("2026-01-01T00:00:00Z")), 1) << c.why;
            EXPECT_EQ(modeOf(path), c.file) << c.why << ", after a prune";
        }
    }
}

}  // namespace
}  // namespace tarnix
