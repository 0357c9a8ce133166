// The outbox's records, folders and heartbeat, the outbox destination against an agent in this process, and the
// agent's handling of jobs, names and folders it must not trust.
#include "outbox/outbox.h"

#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "common/delivery_progress.h"
#include "common/follow_up_error.h"
#include "common/whole_files.h"
#include "delivery/text_layer.h"
#include "outbox/outbox_agent.h"
#include "outbox/outbox_destination.h"
#include "outbox/outbox_files.h"
#include "testkit/run_tool.h"
#include "testkit/temp_dir.h"
#include "testkit/thrown_error.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

const std::string kPDF = "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";

std::string me() {
    const auto result = test::runTool("id -un", test::ErrorOutput::discarded);
    return result.output.substr(0, result.output.find('\n'));
}

void setModified(const fs::path& path, Clock::time_point time) {
    fs::last_write_time(path, std::chrono::file_clock::from_sys(time));
}

std::string readText(const fs::path& path) {
    const Bytes bytes = readWholeFile(path);
    return std::string(bytes.begin(), bytes.end());
}

ReceivedDocument document(int32_t job, const std::string& name) {
    return ReceivedDocument{.jobID = job,
                            .jobName = name,
                            .userName = "ann",
                            .format = "application/pdf",
                            .data = SharedBytes(bytesOf(kPDF)),
                            .receivedAt = Clock::now(),
                            .documentNumber = 1,
                            .printerName = "Scans"};
}

// The names in a folder, less the hidden temporaries of a record being rewritten (".tarnix-" + a UUID +
// ".partial": the agent's heartbeat is rewritten every few milliseconds while a test's agent runs).
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        const bool rewriting = name.size() == 8 + 36 + 8 && name.starts_with(".tarnix-") && name.ends_with(".partial");
        if (!rewriting) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// An outbox of this process's own account: the service and the agent are both us here, which is what the
// records and the waiting are about; the tests as another user are in agent_session_test.cpp.
class OutboxTest : public ::testing::Test {
protected:
    OutboxTest() {
        fs::create_directories(home);
        fs::create_directories(outbox);
    }

    VirtualPrinterSpec printer(std::optional<std::string> folder = std::nullopt) const {
        VirtualPrinterSpec entry;
        entry.name = "Scans";
        entry.owner = user;
        entry.folder = folder ? folder : std::optional<std::string>((home / "Scans").string());
        entry.fileName = "{job}";
        return entry;
    }
    OutboxDestination destination(VirtualPrinterSpec entry, double wait = 5, double firstContact = 0.4) const {
        return OutboxDestination({.outbox = outbox,
                                  .owner = user,
                                  .printer = std::move(entry),
                                  .renderer = nullptr,
                                  .wait = wait,
                                  .firstContact = firstContact,
                                  .pollInterval = 0.05});
    }
    OutboxAgent agent(std::shared_ptr<TextRecognizer> recognizer = nullptr, FollowUpTools tools = {}) const {
        return OutboxAgent({.outbox = outbox,
                            .user = user,
                            .home = home,
                            .ownFolders = {},
                            .runner = nullptr,
                            .textRecognizer = std::move(recognizer),
                            .resultLifetime = 300,
                            .tools = std::move(tools)});
    }
    // Writes a job folder by hand, as a service would.
    fs::path job(const std::string& name, const Outbox::Ticket& ticket, const std::vector<std::string>& files) const {
        const fs::path folder = outbox / name;
        fs::create_directories(folder);
        for (const auto& file : files) writeWholeFile(folder / file, std::string_view(kPDF));
        writeWholeFile(folder / Outbox::ticketName, Outbox::encode(ticket.toJSON()));
        return folder;
    }
    // Declares each file as large as job() writes it.
    Outbox::Ticket ticket(std::vector<std::string> files, VirtualPrinterSpec entry) const {
        std::vector<uint64_t> sizes(files.size(), kPDF.size());
        return Outbox::Ticket{.createdAt = Clock::now(), .files = std::move(files), .fileSizes = std::move(sizes),
                              .jobID = 42, .jobName = "Scan", .printer = std::move(entry), .version = 1};
    }

    test::TempDir dir{"tarnix-outbox"};
    std::string user = me();
    fs::path home = dir / "home";
    fs::path outbox = dir / "state" / "outbox" / user;
};

TEST_F(OutboxTest, TicketsAndResultsKeepTheirFieldsAndNeedEveryRequiredKey) {
    const Outbox::Ticket written = ticket({"a.pdf", "b.pdf"}, printer());
    const std::string text = Outbox::encode(written.toJSON());
    EXPECT_NE(text.find("\n  \"createdAt\""), std::string::npos) << "pretty, keys sorted:\n" << text;
    EXPECT_NE(text.find((home / "Scans").string()), std::string::npos) << "slashes are not escaped";
    EXPECT_EQ(Outbox::decode<Outbox::Ticket>(text).files, written.files);
    EXPECT_EQ(Outbox::decode<Outbox::Ticket>(text).printer, written.printer);
    EXPECT_EQ(Outbox::decode<Outbox::Ticket>(text).fileSizes, written.fileSizes);
    EXPECT_EQ(Outbox::decode<Outbox::Ticket>(text).documentID, std::nullopt);
    Outbox::Ticket followed = written;
    followed.documentID = "001765941071789-0A1B2C3D4E5F";
    EXPECT_EQ(Outbox::decode<Outbox::Ticket>(Outbox::encode(followed.toJSON())).documentID, followed.documentID);
    for (const char* key : {"createdAt", "files", "fileSizes", "jobID", "jobName", "printer", "version"}) {
        json::Value value = written.toJSON();
        value.erase(key);
        EXPECT_ANY_THROW(Outbox::decode<Outbox::Ticket>(Outbox::encode(value))) << key;
    }

    const Outbox::Result result{.error = std::nullopt, .files = {"/a"}, .finishedAt = Clock::now(), .notes = {"N."}};
    const std::string resultText = Outbox::encode(result.toJSON());
    EXPECT_EQ(resultText.find("error"), std::string::npos) << "no error, no key";
    EXPECT_EQ(Outbox::decode<Outbox::Result>(resultText).files, result.files);
}

TEST_F(OutboxTest, HeartbeatAgeAndFreshness) {
    const auto now = Clock::now();
    EXPECT_EQ(Outbox::heartbeatAge(outbox, now), std::nullopt);
    EXPECT_FALSE(Outbox::agentIsRunning(outbox, now));

    ASSERT_TRUE(agent().heartbeat(Clock::time_point(std::chrono::milliseconds(1740823200900))));
    EXPECT_EQ(readText(outbox / ".agent"), "1740823200\n");

    const auto written = Clock::now() - 100s;
    setModified(outbox / ".agent", written);
    EXPECT_NEAR(*Outbox::heartbeatAge(outbox, written + 42700ms), 42.7, 0.001);
    EXPECT_TRUE(Outbox::agentIsRunning(outbox, written + 14900ms));
    EXPECT_FALSE(Outbox::agentIsRunning(outbox, written + 15s)) << "15 seconds is stale";
    EXPECT_LT(*Outbox::heartbeatAge(outbox, written - 5s), 0) << "a time in the future gives a negative age";

    // A heartbeat the agent cannot replace is made again; one in the place of a link is never written through.
    const fs::path elsewhere = dir / "elsewhere";
    writeWholeFile(elsewhere, std::string_view("keep"));
    fs::remove(outbox / ".agent");
    fs::create_symlink(elsewhere, outbox / ".agent");
    EXPECT_TRUE(agent().heartbeat(Clock::now()));
    EXPECT_EQ(readText(elsewhere), "keep");
    EXPECT_FALSE(fs::is_symlink(outbox / ".agent"));
}

TEST_F(OutboxTest, WithoutAnAgentTheJobWaitsInTheOutbox) {
    const auto started = std::chrono::steady_clock::now();
    const Delivery delivery = destination(printer()).deliver(document(42, "42"));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms) << "waited for first contact";
    EXPECT_TRUE(delivery.files.empty());
    ASSERT_GE(delivery.notes.size(), 2u);
    EXPECT_EQ(delivery.notes[delivery.notes.size() - 2],
              "Kept for " + user + " until their login agent (tarnixd agent) runs; it is delivered then.");
    EXPECT_EQ(delivery.notes.back(), "No agent for " + user + " answered (no check-in found).");

    const auto names = namesIn(outbox);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("job-42-1-")) << names[0];
    EXPECT_EQ(names[0].size(), std::string("job-42-1-").size() + 8);
    EXPECT_EQ(Outbox::waitingJobs(outbox), 1);
    const auto ticketRead = Outbox::decode<Outbox::Ticket>(readText(outbox / names[0] / "ticket.json"));
    EXPECT_EQ(ticketRead.files, std::vector<std::string>{"42.pdf"}) << "saved files only, never ticket.json";
    EXPECT_EQ(ticketRead.fileSizes, std::vector<uint64_t>{fs::file_size(outbox / names[0] / "42.pdf")});
    EXPECT_EQ(ticketRead.printer, printer());

    // A stale heartbeat is told with its age.
    agent().heartbeat(Clock::now());
    setModified(outbox / ".agent", Clock::now() - 42s - 700ms);
    const Delivery stale = destination(printer(), 5, 0.1).deliver(document(43, "43"));
    EXPECT_TRUE(stale.notes.back().starts_with("No agent for " + user + " answered (last checked in 4")) << stale.notes.back();
    EXPECT_TRUE(stale.notes.back().ends_with(" s ago).")) << stale.notes.back();

    // The agent, once it runs, finishes both.
    const auto finished = agent().processPending(Clock::now());
    ASSERT_EQ(finished.size(), 2u);
    EXPECT_EQ(finished[0].result.error, std::nullopt);
    EXPECT_EQ(namesIn(home / "Scans"), (std::vector<std::string>{"42.pdf", "43.pdf"}));
    EXPECT_EQ(Outbox::waitingJobs(outbox), 0);
}

// Runs the agent's steps on a thread, as the agent subcommand does, until stopped.
class AgentThread {
public:
    explicit AgentThread(OutboxAgent agent) : agent_(std::move(agent)) {
        thread_ = std::thread([this] {
            while (!stop_) {
                agent_.heartbeat(Clock::now());
                agent_.processPending(Clock::now());
                std::this_thread::sleep_for(50ms);
            }
        });
    }
    ~AgentThread() {
        stop_ = true;
        thread_.join();
    }

private:
    OutboxAgent agent_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(OutboxTest, AnAgentThatAnswersGivesItsFilesAndNotesAndTheJobFolderGoes) {
    AgentThread running(agent());
    const Delivery delivery = destination(printer()).deliver(document(42, "42"));
    EXPECT_EQ(delivery.files, std::vector<fs::path>{home / "Scans" / "42.pdf"});
    EXPECT_EQ(readText(home / "Scans" / "42.pdf"), kPDF);
    EXPECT_EQ(namesIn(outbox), std::vector<std::string>{".agent"}) << "the job folder is gone";

    // The agent's notes reach the printer: one asking for searchable text, which this agent cannot add.
    VirtualPrinterSpec searchable = printer();
    searchable.searchable = true;
    const Delivery noted = destination(searchable).deliver(document(43, "43"));
    EXPECT_EQ(noted.files, std::vector<fs::path>{home / "Scans" / "43.pdf"});
    EXPECT_EQ(noted.notes,
              std::vector<std::string>{"Searchable text is not available on this computer; saved the PDF as it arrived."});
}

// In a session without a desktop the opener fails for every file, printing a line for each browser it tried: the
// printer's note says so in one line, with the opener's status, and only for the first of its documents.
TEST_F(OutboxTest, AnOpenerThatFailsIsNotedInOneLineOncePerPrinter) {
    const fs::path opener = dir / "xdg-open";
    writeWholeFile(opener, std::string_view("#!/bin/sh\necho \"$0: 882: www-browser: not found\"\n"
                                            "echo \"$0: 882: links2: not found\"\nexit 3\n"));
    fs::permissions(opener, fs::perms::owner_all);
    FollowUpTools tools;
    tools.xdgOpen = opener.string();
    AgentThread running(agent(nullptr, tools));
    VirtualPrinterSpec opening = printer();
    opening.openWith = "default";
    EXPECT_EQ(destination(opening).deliver(document(42, "42")).notes,
              std::vector<std::string>{"Could not open in the default app (exit 3): " + opener.string() +
                                       ": 882: www-browser: not found."});
    EXPECT_EQ(destination(opening).deliver(document(43, "43")).notes, std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(home / "Scans" / "43.pdf"));
}

TEST_F(OutboxTest, AnAgentThatCannotSaveIsNoFollowUpErrorAndTheFilesStay) {
    // The printer's folder cannot be made: a file lies where a folder should be.
    writeWholeFile(home / "blocked", std::string_view("x"));
    AgentThread running(agent());
    const auto error = test::thrownError<OutboxError>(
        [&] { destination(printer((home / "blocked" / "Scans").string())).deliver(document(42, "42")); });
    ASSERT_TRUE(error);
    EXPECT_TRUE(std::string(error->what()).starts_with("Could not save into " + (home / "blocked" / "Scans").string() + ": "))
        << error->what();
    // The job keeps its file, and its result keeps the agent from finishing it again.
    const auto names = namesIn(outbox);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(namesIn(outbox / names[1]), (std::vector<std::string>{"42.pdf", "result.json", "ticket.json"}));

    // A follow-up that fails after saving is a FollowUpError that names what was saved.
    VirtualPrinterSpec shortcut = printer();
    shortcut.shortcut = "Scan to Notes";
    const auto followUp = test::thrownError<FollowUpError>([&] { destination(shortcut).deliver(document(43, "43")); });
    ASSERT_TRUE(followUp);
    EXPECT_EQ(followUp->savedFiles(), std::vector<fs::path>{home / "Scans" / "43.pdf"});
    EXPECT_TRUE(fs::exists(home / "Scans" / "43.pdf"));
}

// A document delivered again after a stop (a new job number, its delivery marked as cut short) comes with the
// identity it was first delivered with: the job it was handed over as is waited for again, never staged a
// second time, and an answer the agent left meanwhile is taken at once.
TEST_F(OutboxTest, ADocumentHandedOverBeforeAStopIsWaitedForAgainNotHandedOverTwice) {
    ReceivedDocument first = document(42, "Phone print");
    first.documentID = "001765941071789-0A1B2C3D4E5F";
    const std::string jobFolder = "job-" + first.documentID;
    ReceivedDocument again = first;
    again.jobID = 77;
    again.deliveryInterrupted = true;

    // A stop while the job was still staging left its folder: that is no hand-over, and is made afresh.
    fs::create_directories(outbox / (jobFolder + ".partial"));
    writeWholeFile(outbox / (jobFolder + ".partial") / "Phone print.pdf", std::string_view("cut"));
    const Delivery kept = destination(printer(), 5, 0.1).deliver(first);
    EXPECT_EQ(kept.notes[kept.notes.size() - 2], OutboxDestination::keptNote(user));
    EXPECT_EQ(namesIn(outbox), std::vector<std::string>{jobFolder});
    const std::string ticketText = readText(outbox / jobFolder / "ticket.json");
    EXPECT_EQ(Outbox::decode<Outbox::Ticket>(ticketText).files, std::vector<std::string>{"Phone print.pdf"});
    EXPECT_EQ(readText(outbox / jobFolder / "Phone print.pdf"), kPDF);

    // Delivered again with no agent about: the same job waits, untouched.
    const Delivery keptAgain = destination(printer(), 5, 0.1).deliver(again);
    EXPECT_EQ(keptAgain.notes.back(), "No agent for " + user + " answered (no check-in found).");
    EXPECT_EQ(namesIn(outbox), std::vector<std::string>{jobFolder});
    EXPECT_EQ(readText(outbox / jobFolder / "ticket.json"), ticketText);

    // The agent ran once while the service was stopped: its answer is taken without waiting for a heartbeat.
    ASSERT_EQ(agent().processPending(Clock::now()).size(), 1u);
    fs::remove(outbox / ".agent");
    const auto started = std::chrono::steady_clock::now();
    const Delivery saved = destination(printer(), 5, 3).deliver(again);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(saved.files, std::vector<fs::path>{home / "Scans" / "Phone print.pdf"});
    EXPECT_EQ(namesIn(home / "Scans"), std::vector<std::string>{"Phone print.pdf"}) << "saved once";
    EXPECT_EQ(namesIn(outbox), std::vector<std::string>{jobFolder}) << "the answer stays until it is recorded";
    destination(printer()).settled(again);
    EXPECT_TRUE(namesIn(outbox).empty()) << "the answered job goes once recorded";

    // Without an identity every delivery is a job of its own, as before.
    destination(printer(), 5, 0.05).deliver(document(50, "A"));
    destination(printer(), 5, 0.05).deliver(document(50, "A"));
    EXPECT_EQ(Outbox::waitingJobs(outbox), 2);
}

// A job the service follows by its document's identity keeps the agent's answer, saved or failed, however long
// the service is away: the next start that delivers the document hears that answer and the job is saved once.
// Only once the printer has recorded it does the job folder go, and never before the agent has answered.
TEST_F(OutboxTest, AnAnswerStaysUntilTheServiceHasRecordedIt) {
    writeWholeFile(home / "blocked", std::string_view("x"));
    struct Case {
        const char* why;
        std::optional<std::string> folder;  // of the printer; absent for one it can save into
        bool saves;
    };
    for (const Case& c : {Case{"saved", std::nullopt, true},
                          Case{"failed", (home / "blocked" / "Scans").string(), false}}) {
        SCOPED_TRACE(c.why);
        fs::remove(outbox / ".agent");
        ReceivedDocument first = document(42, "Aged");
        first.documentID = std::string("001765941071789-AGED") + (c.saves ? "1" : "2");
        const std::string jobFolder = "job-" + first.documentID;
        const VirtualPrinterSpec entry = printer(c.folder);
        EXPECT_TRUE(destination(entry, 5, 0.05).deliver(first).handedOver);
        EXPECT_EQ(agent().processPending(Clock::now()).size(), 1u) << "saved, or not, while the service was away";
        // The agent, however much later it looks again, leaves the answer to the service.
        for (const auto later : {301s, 3600s, 86400s}) {
            EXPECT_TRUE(agent().processPending(Clock::now() + later).empty());
            EXPECT_TRUE(fs::exists(outbox / jobFolder / Outbox::resultName)) << later.count();
        }
        ReceivedDocument again = first;
        again.jobID = 77;
        again.deliveryInterrupted = true;
        if (c.saves) {
            const Delivery saved = destination(entry, 5, 0.05).deliver(again);
            EXPECT_EQ(saved.files, std::vector<fs::path>{home / "Scans" / "Aged.pdf"});
        } else {
            const auto error = test::thrownError<OutboxError>([&] { destination(entry, 5, 0.05).deliver(again); });
            ASSERT_TRUE(error);
            EXPECT_TRUE(std::string(error->what()).starts_with("Could not save into ")) << error->what();
        }
        EXPECT_TRUE(fs::exists(outbox / jobFolder)) << "kept until recorded";
        destination(entry).settled(again);
        EXPECT_FALSE(fs::exists(outbox / jobFolder)) << "gone once recorded, the unsaved document with it";
    }
    EXPECT_EQ(namesIn(home / "Scans"), std::vector<std::string>{"Aged.pdf"}) << "saved once";

    // Unanswered, a job stays whatever the printer says.
    ReceivedDocument waiting = document(43, "Waiting");
    waiting.documentID = "001765941071789-WAITING";
    destination(printer(), 5, 0.05).deliver(waiting);
    destination(printer()).settled(waiting);
    EXPECT_EQ(Outbox::waitingJobs(outbox), 1);
}

// Notes what the delivery attempt is told of a hand-over.
class HandOverNotes final : public DeliveryProgress {
public:
    void placing(const fs::path&, const struct stat&, const struct stat&) override {}
    void handingOver(const FileIdentity& place) override { place_ = place; }
    void handedOver() override {}
    std::optional<FileIdentity> place() const { return place_; }

private:
    std::optional<FileIdentity> place_;
};

// The answer to a job handed over counts only from the very folder handed over (noted with the attempt before the
// job got its name), with a ticket of the document's, and only with files of the sizes the ticket declares;
// anything else fails the job as not saved, whoever put it there. What the user does to the saved file before the
// answer is read (renames it, files it away, annotates or deletes it) changes nothing: the save stands.
TEST_F(OutboxTest, AnAnswerCountsOnlyFromTheFolderHandedOverAndWithTheFilesItNames) {
    struct Case {
        const char* why;
        // Done to the job folder `job` after the agent answered, its saved file being `saved`.
        std::function<void(const fs::path& job, const fs::path& saved)> meddle;
        // Part of the failure; empty for a save.
        std::string failure;
    };
    const auto rewriteAnswer = [](const fs::path& job, const std::function<void(Outbox::Result&)>& change) {
        auto result = Outbox::decode<Outbox::Result>(readText(job / Outbox::resultName));
        change(result);
        writeWholeFile(job / Outbox::resultName, Outbox::encode(result.toJSON()));
    };
    const std::vector<Case> cases{
        {"the agent's own answer", [](const fs::path&, const fs::path&) {}, ""},
        {"another folder under the job's name, with the job's ticket and answer",
         [](const fs::path& job, const fs::path&) {
             fs::rename(job, job.string() + ".aside");
             fs::create_directory(job);
             fs::copy_file(job.string() + ".aside/" + Outbox::ticketName, job / Outbox::ticketName);
             fs::copy_file(job.string() + ".aside/" + Outbox::resultName, job / Outbox::resultName);
         },
         "is not the job folder Tarnix handed over"},
        {"a link under the job's name", [](const fs::path& job, const fs::path&) {
             fs::rename(job, job.string() + ".aside");
             fs::create_directory_symlink(job.string() + ".aside", job);
         },
         "is not the job folder Tarnix handed over"},
        {"the job folder gone", [](const fs::path& job, const fs::path&) { fs::remove_all(job); },
         "is no longer in their outbox"},
        {"the saved file renamed since",
         [](const fs::path&, const fs::path& saved) { fs::rename(saved, saved.parent_path() / "Renamed.pdf"); }, ""},
        {"the saved file filed away since",
         [](const fs::path&, const fs::path& saved) {
             fs::create_directories(saved.parent_path().parent_path() / "Filed");
             fs::rename(saved, saved.parent_path().parent_path() / "Filed" / saved.filename());
         },
         ""},
        {"the saved file annotated since",
         [](const fs::path&, const fs::path& saved) { writeWholeFile(saved, kPDF + "% a note of the user's\n"); }, ""},
        {"the saved file deleted since", [](const fs::path&, const fs::path& saved) { fs::remove(saved); }, ""},
        // What a forger who may write in the job folder (the owner) gets from an answer that names a file of the
        // owner's other than the job's, under the job file's name, giving that file's own size.
        {"an answer naming another file of the owner's of its own size",
         [&](const fs::path& job, const fs::path& saved) {
             const std::string_view other = "the owner's own notes";
             writeWholeFile(saved, other);
             rewriteAnswer(job, [&](Outbox::Result& result) { result.fileSizes = std::vector<uint64_t>{other.size()}; });
         },
         "of 21 bytes where the job's "},
        // An agent of an earlier version reports no sizes: only the owner's folder, as it is now, can bear it out.
        {"an answer without sizes naming a file of another size",
         [&](const fs::path& job, const fs::path& saved) {
             writeWholeFile(saved, std::string_view("short"));
             rewriteAnswer(job, [](Outbox::Result& result) { result.fileSizes.reset(); });
         },
         "which holds 5 bytes where the job's "},
        {"an answer without sizes naming a file not there",
         [&](const fs::path& job, const fs::path& saved) {
             fs::remove(saved);
             rewriteAnswer(job, [](Outbox::Result& result) { result.fileSizes.reset(); });
         },
         "which is not there"},
        {"an answer naming no files",
         [&](const fs::path& job, const fs::path&) {
             rewriteAnswer(job, [](Outbox::Result& result) {
                 result.files.clear();
                 result.fileSizes.reset();
             });
         },
         "names 0 saved files where the job has 1"},
        {"an answer naming another file",
         [&](const fs::path& job, const fs::path& saved) {
             rewriteAnswer(job, [&](Outbox::Result& result) { result.files = {(saved.parent_path() / "other.pdf").string()}; });
         },
         "which is not a copy of it"},
        {"an answer while the job still has its file",
         [](const fs::path& job, const fs::path& saved) {
             writeWholeFile(job / saved.filename(), std::string_view(kPDF));
         },
         "still in the job"},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ++number;
        ReceivedDocument handed = document(60 + number, "Case" + std::to_string(number));
        handed.documentID = "001765941071789-CASE" + std::to_string(number);
        HandOverNotes notes;
        Delivery delivery;
        {
            const DeliveryProgress::Scope listening(&notes);
            delivery = destination(printer(), 5, 0.05).deliver(handed);
        }
        ASSERT_TRUE(delivery.handedOver);
        ASSERT_TRUE(notes.place());
        EXPECT_EQ(delivery.handedOverTo, notes.place());
        ASSERT_EQ(agent().processPending(Clock::now()).size(), 1u);
        const fs::path job = outbox / ("job-" + handed.documentID);
        const fs::path saved = home / "Scans" / ("Case" + std::to_string(number) + ".pdf");
        ASSERT_TRUE(fs::exists(saved));
        c.meddle(job, saved);

        ReceivedDocument again = handed;
        again.handedOverTo = notes.place();
        if (c.failure.empty()) {
            const std::optional<Delivery> outcome = destination(printer()).outcome(again);
            ASSERT_TRUE(outcome);
            EXPECT_EQ(outcome->files, std::vector<fs::path>{saved});
        } else {
            const auto error = test::thrownError<OutboxError>([&] { destination(printer()).outcome(again); });
            ASSERT_TRUE(error);
            EXPECT_NE(std::string(error->what()).find(c.failure), std::string::npos) << error->what();
        }
    }
}

// The job's ticket and files are the service's to write: created without write rights for the group bits, so the
// outbox's inherited ACL lets the owner read them and nothing more.
TEST_F(OutboxTest, TheJobsTicketAndFilesAreOnlyReadableThroughTheInheritedMask) {
    destination(printer(), 5, 0.05).deliver(document(70, "Ticket"));
    const auto names = namesIn(outbox);
    ASSERT_EQ(names.size(), 1u);
    for (const char* file : {Outbox::ticketName, "Ticket.pdf"}) {
        struct stat info{};
        ASSERT_EQ(::stat((outbox / names[0] / file).c_str(), &info), 0) << file;
        EXPECT_EQ(info.st_mode & 0022, 0u) << file << ": the group bits are the ACL's mask";
    }
}

// A restart in place hands over what waits for an agent instead of waiting; start-up clears staging folders a
// stop left, and nothing else.
TEST_F(OutboxTest, ARestartHandsWaitingJobsOverAndStartUpClearsLeftStaging) {
    // A fresh heartbeat from an agent that never answers.
    ASSERT_TRUE(agent().heartbeat(Clock::now()));
    OutboxDestination::handOverWaitingJobs(true);
    const auto started = std::chrono::steady_clock::now();
    Delivery handed;
    ASSERT_NO_THROW(handed = destination(printer(), 30, 3).deliver(document(42, "42")));
    OutboxDestination::handOverWaitingJobs(false);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(handed.notes.back(), "Handed to " + user + "'s session, which is still working on it.");
    EXPECT_EQ(Outbox::waitingJobs(outbox), 1);

    fs::create_directories(outbox / "job-7-1-AAAAAAAA.partial" / "inner");
    writeWholeFile(outbox / "job-7-1-AAAAAAAA.partial" / "a.pdf", std::string_view("cut"));
    fs::create_directories(outbox / "notes.partial");
    writeWholeFile(dir / "elsewhere.pdf", std::string_view("keep"));
    fs::create_symlink(dir.path(), outbox / "job-8-1-BBBBBBBB.partial");
    OutboxDestination::removeLeftStaging(outbox);
    const auto names = namesIn(outbox);
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& name) { return name.ends_with(".partial"); }),
              2)
        << "a link and what is not a job stay";
    EXPECT_FALSE(fs::exists(outbox / "job-7-1-AAAAAAAA.partial"));
    EXPECT_EQ(readText(dir / "elsewhere.pdf"), "keep");
    EXPECT_EQ(Outbox::waitingJobs(outbox), 1) << "the handed-over job stays";
}

// An agent stopped part-way through a job continues from its own record: the files it moved are not moved
// again nor reported missing, and actions it had begun are not run a second time.
TEST_F(OutboxTest, AnAgentStoppedPartWayContinuesFromItsRecord) {
    const fs::path scans = home / "Scans";
    fs::create_directories(scans);
    VirtualPrinterSpec shortcut = printer();
    shortcut.shortcut = "Scan to Notes";
    struct Case {
        const char* why;
        bool followUpsBegun;
        VirtualPrinterSpec entry;
    };
    for (const Case& c : {Case{"stopped while moving", false, printer()},
                          Case{"stopped during the actions", true, shortcut}}) {
        SCOPED_TRACE(c.why);
        for (const auto& entry : fs::directory_iterator(scans)) fs::remove(entry.path());
        // p1 moved and its job file gone; p2 given its name with its job file still there; p3 about to be given
        // its name when the agent stopped; p4 recorded under a name that another file of the user's holds.
        const fs::path job = this->job("job-9-1-CCCCCCCC", ticket({"p1.png", "p2.png", "p3.png", "p4.png"}, c.entry),
                                       {"p2.png", "p3.png", "p4.png"});
        writeWholeFile(scans / "p1.png", std::string_view(kPDF));
        writeWholeFile(scans / "p2.png", std::string_view(kPDF));
        writeWholeFile(scans / ".tarnix-agent-3.partial", std::string_view(kPDF));
        writeWholeFile(scans / "p4.png", std::string_view("the user's own"));
        const auto inode = [](const fs::path& file) {
            struct stat info{};
            EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
            return static_cast<uint64_t>(info.st_ino);
        };
        json::Value moved = json::Value::object();
        for (const auto& [name, copy] : std::vector<std::pair<std::string, fs::path>>{
                 {"p1.png", scans / "p1.png"}, {"p2.png", scans / "p2.png"}, {"p3.png", scans / ".tarnix-agent-3.partial"}}) {
            json::Value entry = json::Value::object();
            entry["name"] = name;
            entry["inode"] = inode(copy);
            moved[name] = entry;
        }
        json::Value other = json::Value::object();
        other["name"] = "p4.png";
        other["inode"] = inode(scans / "p4.png") + 1;
        moved["p4.png"] = other;
        json::Value progress = json::Value::object();
        progress["followUpsBegun"] = c.followUpsBegun;
        progress["moved"] = moved;
        writeWholeFile(job / OutboxAgent::kProgressName, Outbox::encode(progress));

        const auto finished = agent().processPending(Clock::now());
        ASSERT_EQ(finished.size(), 1u);
        const Outbox::Result& result = finished[0].result;
        EXPECT_EQ(result.error, std::nullopt);
        EXPECT_EQ(result.files, (std::vector<std::string>{(scans / "p1.png").string(), (scans / "p2.png").string(),
                                                          (scans / "p3.png").string(), (scans / "p4 (2).png").string()}));
        EXPECT_EQ(namesIn(scans), (std::vector<std::string>{"p1.png", "p2.png", "p3.png", "p4 (2).png", "p4.png"}))
            << "each file once, the user's own kept";
        EXPECT_EQ(readText(scans / "p4.png"), "the user's own");
        EXPECT_FALSE(fs::exists(job / "p2.png"));
        if (c.followUpsBegun) {
            EXPECT_EQ(result.notes, std::vector<std::string>{
                                        "The follow-up actions were cut short when the agent stopped; they were not run again."});
        }
        fs::remove_all(job);
    }
}

// Refuses every page.
class FailingRenderer final : public PageRenderer {
public:
    void renderPages(std::span<const uint8_t>, double, const PageHandler&) override { throw RenderError::failed("no pages"); }
};

TEST_F(OutboxTest, ADocumentThatCannotBeSavedLeavesNoStagingFolder) {
    VirtualPrinterSpec images = printer();
    images.save = SaveFormat::images;
    OutboxDestination failing({.outbox = outbox,
                               .owner = user,
                               .printer = images,
                               .renderer = std::make_shared<FailingRenderer>(),
                               .wait = 1,
                               .firstContact = 0.1,
                               .pollInterval = 0.05});
    EXPECT_ANY_THROW(failing.deliver(document(42, "42")));
    EXPECT_TRUE(namesIn(outbox).empty());
}

// Plays a hostile owner while the service saves: the staging folder is renamed away and a link to a folder of
// the service's own put in its place.
class SwappingRenderer final : public PageRenderer {
public:
    SwappingRenderer(fs::path outbox, fs::path target, fs::path movedTo)
        : outbox_(std::move(outbox)), target_(std::move(target)), movedTo_(std::move(movedTo)) {}
    void renderPages(std::span<const uint8_t>, double, const PageHandler& page) override {
        for (const auto& entry : fs::directory_iterator(outbox_)) {
            if (!entry.path().filename().string().ends_with(".partial")) continue;
            fs::rename(entry.path(), movedTo_);
            fs::create_directory_symlink(target_, entry.path());
        }
        page(1, 2, bytesOf("page one"));
        page(2, 2, bytesOf("page two"));
    }

private:
    fs::path outbox_, target_, movedTo_;
};

TEST_F(OutboxTest, AStagingFolderSwappedForALinkSendsNothingOutOfTheOutbox) {
    const fs::path own = dir / "service-own";
    fs::create_directories(own);
    VirtualPrinterSpec images = printer();
    images.save = SaveFormat::images;
    OutboxDestination swapped({.outbox = outbox,
                               .owner = user,
                               .printer = images,
                               .renderer = std::make_shared<SwappingRenderer>(outbox, own, outbox / "moved"),
                               .wait = 1,
                               .firstContact = 0.1,
                               .pollInterval = 0.05});
    const auto error = test::thrownError<OutboxError>([&] { swapped.deliver(document(42, "42")); });
    ASSERT_TRUE(error);
    EXPECT_NE(std::string(error->what()).find("replaced"), std::string::npos) << error->what();
    EXPECT_TRUE(namesIn(own).empty()) << "nothing written through the link";
    EXPECT_TRUE(namesIn(outbox / "moved").empty()) << "the job's own folder is emptied where it went";

    // The next job is delivered as ever.
    AgentThread running(agent());
    const Delivery delivery = destination(printer()).deliver(document(43, "43"));
    EXPECT_EQ(delivery.files, std::vector<fs::path>{home / "Scans" / "43.pdf"});
}

// Plays a hostile owner who answers every job handed over from now on with `plant` in place of a result; the
// jobs already there (an earlier owner's plantings) are left alone, so no plant lands on another's FIFO or link.
class PlantingOwner {
public:
    PlantingOwner(fs::path outbox, std::function<void(const fs::path&)> plant)
        : outbox_(std::move(outbox)), plant_(std::move(plant)) {
        std::set<std::string> done;
        for (const auto& entry : fs::directory_iterator(outbox_)) done.insert(entry.path().filename().string());
        thread_ = std::thread([this, done = std::move(done)]() mutable {
            while (!stop_) {
                writeWholeFile(outbox_ / ".agent", std::string_view("1\n"));
                std::error_code error;
                for (fs::directory_iterator it(outbox_, error), end; !error && it != end; it.increment(error)) {
                    const std::string name = it->path().filename().string();
                    if (name.starts_with("job-") && !name.ends_with(".partial") && done.insert(name).second) {
                        try {
                            plant_(it->path() / Outbox::resultName);
                        } catch (const std::exception&) {
                            // Nothing planted: the delivery then waits its whole time and the case fails.
                        }
                    }
                }
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    ~PlantingOwner() {
        stop_ = true;
        thread_.join();
    }

private:
    fs::path outbox_;
    std::function<void(const fs::path&)> plant_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(OutboxTest, AnAnswerThatIsNoSmallFileFailsTheJobAndTheNextJobIsDelivered) {
    const struct {
        std::string why;
        std::function<void(const fs::path&)> plant;
    } cases[] = {
        {"a FIFO, which would block a reader for good", [](const fs::path& path) { ::mkfifo(path.c_str(), 0666); }},
        {"a link to an endless device", [](const fs::path& path) { fs::create_symlink("/dev/zero", path); }},
        {"a file far larger than any answer, put in place whole",
         [](const fs::path& path) {
             const fs::path beside = path.parent_path() / "answer.tmp";
             writeWholeFile(beside, std::string_view("{\"files\": ["));
             fs::resize_file(beside, 1 << 30);
             fs::rename(beside, path);
         }},
    };
    int job = 0;
    for (const auto& c : cases) {
        PlantingOwner owner(outbox, c.plant);
        const auto error = test::thrownError<OutboxError>([&] { destination(printer(), 30).deliver(document(++job, "x")); });
        ASSERT_TRUE(error) << c.why;
        EXPECT_NE(std::string(error->what()).find("not one Tarnix can read"), std::string::npos) << error->what();
    }
    fs::remove(outbox / ".agent");
    AgentThread running(agent());
    const Delivery delivery = destination(printer()).deliver(document(43, "43"));
    EXPECT_EQ(delivery.files, std::vector<fs::path>{home / "Scans" / "43.pdf"});
}

TEST_F(OutboxTest, OnlyNamesTheSavingMakesCountAsSavedFiles) {
    const struct {
        std::string name;
        bool saved;
    } cases[] = {
        {"Scan.pdf", true},
        {"Scan (2).pdf", true},
        {"Scan - part 2 (3).pdf", true},
        {"Scan - page 07.png", true},
        {"Photo.jpg", true},
        {"Raw.urf", true},
        {"Raw.pwg", true},
        {"Other.bin", true},
        {"authorized_keys", false},
        {"x.desktop", false},
        {".profile.pdf", false},
        {"Scan.PDF", false},
        {".pdf", false},
        {"a/b.pdf", false},
        {"bell\x07.pdf", false},
        {std::string(252, 'a') + ".pdf", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Outbox::isSavedFileName(c.name), c.saved) << c.name;
}

TEST_F(OutboxTest, TheAgentSkipsWhatIsNotAWaitingJobAndAgesOutOldResults) {
    const auto now = Clock::now();
    job("job-1-1-AAAAAAAA.partial", ticket({"a.pdf"}, printer()), {"a.pdf"});
    const fs::path broken = outbox / "job-2-1-BBBBBBBB";
    fs::create_directories(broken);
    writeWholeFile(broken / "ticket.json", std::string_view("{\"files\": [}"));
    const fs::path kept = job("job-3-1-CCCCCCCC", ticket({}, printer()), {});
    writeWholeFile(kept / "result.json", std::string_view("{}"));
    setModified(kept / "result.json", now - 300s);
    const fs::path old = job("job-4-1-DDDDDDDD", ticket({}, printer()), {});
    writeWholeFile(old / "result.json", std::string_view("{}"));
    setModified(old / "result.json", now - 301s);
    // A failed save's job keeps its unmoved file however old its result.
    const fs::path failed = job("job-5-1-EEEEEEEE", ticket({"a.pdf"}, printer()), {"a.pdf"});
    writeWholeFile(failed / "result.json", std::string_view("{}"));
    setModified(failed / "result.json", now - 900s);

    EXPECT_TRUE(agent().processPending(now).empty());
    EXPECT_TRUE(fs::exists(outbox / "job-1-1-AAAAAAAA.partial" / "a.pdf"));
    EXPECT_EQ(namesIn(broken), std::vector<std::string>{"ticket.json"}) << "no result for a broken ticket";
    EXPECT_TRUE(fs::exists(kept)) << "300 seconds old is kept";
    EXPECT_FALSE(fs::exists(old)) << "301 seconds old goes";
    EXPECT_TRUE(fs::exists(failed / "a.pdf"));
}

TEST_F(OutboxTest, TakenNamesAreNumberedAndTargetsAreNeverReplaced) {
    const fs::path target = home / "Scans";
    fs::create_directories(target);
    const fs::path jobFolder = dir / "job";
    fs::create_directories(jobFolder);
    const int folder = ::open(jobFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const std::vector<std::pair<std::string, std::string>> cases{
        {"scan.pdf", "scan.pdf"}, {"scan.pdf", "scan (2).pdf"}, {"notes", "notes"}, {"notes", "notes (2)"}};
    for (const auto& [name, expected] : cases) {
        writeWholeFile(jobFolder / name, std::string_view(name));
        EXPECT_EQ(OutboxAgent::moveUnique(folder, name, target, std::nullopt), target / expected);
        EXPECT_FALSE(fs::exists(jobFolder / name)) << "moved, not copied";
    }
    // A link in the job folder is not followed, whoever owns it.
    writeWholeFile(dir / "secret", std::string_view("secret"));
    fs::create_symlink(dir / "secret", jobFolder / "link.pdf");
    EXPECT_ANY_THROW(OutboxAgent::moveUnique(folder, "link.pdf", target, std::nullopt));
    EXPECT_ANY_THROW(OutboxAgent::moveUnique(folder, "../secret", target, std::nullopt));
    EXPECT_EQ(namesIn(target), (std::vector<std::string>{"notes", "notes (2)", "scan (2).pdf", "scan.pdf"}));
    ::close(folder);
}

TEST_F(OutboxTest, TicketsThatReachOutsideTheJobOrTheHomeAreRefused) {
    writeWholeFile(dir / "secret.pdf", std::string_view("secret"));
    const struct {
        std::string why;
        std::vector<std::string> files;
        std::optional<std::string> folder;
        std::string error;
    } cases[] = {
        {"a name with a parent step", {"../../../secret.pdf"}, std::nullopt, "is not a file of the job"},
        {"a folder outside the home", {"a.pdf"}, (dir / "elsewhere").string(), "outside your home folder"},
        {"a folder that climbs out of the home", {"a.pdf"}, (home / ".." / "elsewhere").string(), "outside your home"},
        {"a symbolic link", {"link.pdf"}, std::nullopt, "Could not save into"},
    };
    int number = 0;
    for (const auto& c : cases) {
        const std::string name = "job-" + std::to_string(++number) + "-1-AAAAAAAA";
        const fs::path folder = job(name, ticket(c.files, printer(c.folder)), {"a.pdf"});
        fs::create_symlink(dir / "secret.pdf", folder / "link.pdf");
        const auto finished = agent().processPending(Clock::now());
        ASSERT_EQ(finished.size(), 1u) << c.why;
        EXPECT_TRUE(finished[0].result.files.empty()) << c.why;
        ASSERT_TRUE(finished[0].result.error) << c.why;
        EXPECT_NE(finished[0].result.error->find(c.error), std::string::npos) << c.why << ": " << *finished[0].result.error;
    }
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    EXPECT_FALSE(fs::exists(home / "Scans" / "secret.pdf"));
    EXPECT_FALSE(fs::exists(home / "Scans" / "link.pdf"));
    EXPECT_EQ(readText(dir / "secret.pdf"), "secret");

    // A ticket for another user's printer is left alone.
    VirtualPrinterSpec others = printer();
    others.owner = "somebody-else";
    const fs::path foreign = job("job-9-1-AAAAAAAA", ticket({"a.pdf"}, others), {"a.pdf"});
    EXPECT_TRUE(agent().processPending(Clock::now()).empty());
    EXPECT_FALSE(fs::exists(foreign / "result.json"));

    // The folder of one of the user's own printers is accepted outside the home.
    OutboxAgent trusting({.outbox = outbox,
                          .user = user,
                          .home = home,
                          .ownFolders = {dir / "shared"},
                          .runner = nullptr,
                          .textRecognizer = nullptr,
                          .resultLifetime = 300,
                          .tools = {}});
    job("job-10-1-AAAAAAAA", ticket({"a.pdf"}, printer((dir / "shared").string())), {"a.pdf"});
    const auto finished = trusting.processPending(Clock::now());
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].result.error, std::nullopt);
    EXPECT_TRUE(fs::exists(dir / "shared" / "a.pdf"));
}

TEST_F(OutboxTest, PreparingMakesTheFoldersAndLetsTheOwnerInThroughAnInheritedACL) {
    const fs::path root = dir / "prepared";
    EXPECT_TRUE(test::thrownError<OutboxError>([&] { Outbox::prepare(root, "no-such-account-here"); }));
    EXPECT_TRUE(test::thrownError<OutboxError>([&] { Outbox::prepare(root, ".."); }));

    // Our own account gets no entry.
    const fs::path own = Outbox::prepare(root, user);
    EXPECT_EQ(own, root / user);
    EXPECT_EQ(fs::status(root).permissions(), fs::perms(0711));
    EXPECT_EQ(fs::status(own).permissions(), fs::perms(0700));
    EXPECT_EQ(test::runTool("getfacl -cp " + own.string() + " | grep -c '^user:[^:]'", test::ErrorOutput::discarded).output,
              "0\n");

    if (::geteuid() != 0) GTEST_SKIP() << "another account's entry needs root";
    const fs::path theirs = Outbox::prepare(root, "nobody");
    const std::string acl = test::runTool("getfacl -cp " + theirs.string(), test::ErrorOutput::discarded).output;
    EXPECT_NE(acl.find("\nuser:nobody:rwx\n"), std::string::npos) << acl;
    EXPECT_NE(acl.find("default:user:nobody:rwx\n"), std::string::npos) << acl;
    // Made again, the folder is the same and keeps its entry.
    EXPECT_EQ(Outbox::prepare(root, "nobody"), theirs);
    // What the service makes inside later is the user's too, whatever the creation mask.
    const mode_t mask = ::umask(077);
    writeWholeFile(theirs / "later", std::string_view("x"));
    ::umask(mask);
    const std::string later = test::runTool("getfacl -cp " + (theirs / "later").string(), test::ErrorOutput::discarded).output;
    EXPECT_NE(later.find("user:nobody:rw"), std::string::npos) << later;
}

TEST_F(OutboxTest, ATicketDeclaresOneSizeForEachFile) {
    json::Value value = ticket({"a.pdf", "b.pdf"}, printer()).toJSON();
    value["fileSizes"] = std::vector<uint64_t>{12};
    EXPECT_ANY_THROW(Outbox::decode<Outbox::Ticket>(Outbox::encode(value)));
    value["fileSizes"] = std::vector<int64_t>{12, -1};
    EXPECT_ANY_THROW(Outbox::decode<Outbox::Ticket>(Outbox::encode(value)));
}

// A file that claims more than the service declared, however little it takes on disk, is not copied: the agent
// stops at the declared size. A job is saved whole or not at all: the copies it made before go again (never the
// user's own file under the same name), its files all stay in the job, and the answer says what became of them.
TEST_F(OutboxTest, AFileLargerThanTheTicketDeclaresIsNotCopied) {
    fs::create_directories(home / "Scans");
    writeWholeFile(home / "Scans" / "a.pdf", std::string_view("the user's own"));
    const fs::path folder =
        job("job-1-1-AAAAAAAA", ticket({"a.pdf", "b.pdf", "sparse.pdf"}, printer()), {"a.pdf", "b.pdf"});
    writeWholeFile(folder / "sparse.pdf", std::string_view(kPDF));
    fs::resize_file(folder / "sparse.pdf", uintmax_t{1} << 31);
    const auto finished = agent().processPending(Clock::now());
    ASSERT_EQ(finished.size(), 1u);
    ASSERT_TRUE(finished[0].result.error);
    EXPECT_EQ(*finished[0].result.error,
              "Could not save into " + (home / "Scans").string() + ": sparse.pdf is larger than the job declares (" +
                  std::to_string(kPDF.size()) +
                  " bytes). 2 of its 3 files had been saved and were removed again, so none of them is in the folder.");
    EXPECT_TRUE(finished[0].result.files.empty());
    EXPECT_EQ(namesIn(home / "Scans"), std::vector<std::string>{"a.pdf"}) << "no copy, partial or whole";
    EXPECT_EQ(readText(home / "Scans" / "a.pdf"), "the user's own");
    for (const char* name : {"a.pdf", "b.pdf", "sparse.pdf"}) EXPECT_TRUE(fs::exists(folder / name)) << name;
    fs::remove(home / "Scans" / "a.pdf");

    // One byte over its declared size is refused; at its size it is copied.
    const fs::path source = dir / "exact";
    fs::create_directories(source);
    writeWholeFile(source / "b.pdf", std::string_view(kPDF));
    const int jobFolder = ::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int target = ::open((home / "Scans").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(jobFolder, 0);
    ASSERT_GE(target, 0);
    EXPECT_ANY_THROW(OutboxAgent::moveUnique(jobFolder, "b.pdf", target, home / "Scans", std::nullopt, std::nullopt,
                                             kPDF.size() - 1));
    EXPECT_TRUE(namesIn(home / "Scans").empty());
    EXPECT_EQ(OutboxAgent::moveUnique(jobFolder, "b.pdf", target, home / "Scans", std::nullopt, std::nullopt,
                                      kPDF.size()),
              home / "Scans" / "b.pdf");
    ::close(target);
    ::close(jobFolder);
}

// Finds no text itself. Before each PDF of a job (numbered from 1) it runs `meddle`, as a user at work in the folder
// while the agent saves, and gives the first PDF `layered` as its copy with a text layer, when set.
class MeddlingRecognizer final : public TextRecognizer {
public:
    explicit MeddlingRecognizer(std::function<void(int)> meddle, std::optional<Bytes> layered = std::nullopt)
        : meddle_(std::move(meddle)), layered_(std::move(layered)) {}
    std::optional<TextLayerResult> addTextLayer(std::span<const uint8_t>) override {
        const int number = ++calls_;
        if (meddle_) meddle_(number);
        if (number == 1 && layered_) return TextLayerResult{.pdf = *layered_, .pages = 1};
        return std::nullopt;
    }

private:
    std::function<void(int)> meddle_;
    std::optional<Bytes> layered_;
    int calls_ = 0;
};

// A job that fails part-way says what became of each file it had saved, as it is then: removed again, or left as
// the user has it (filed away or annotated since it was saved), so that its counts are true.
TEST_F(OutboxTest, AJobThatFailsPartWayCountsWhatItRemovedAsItIs) {
    const fs::path scans = home / "Scans";
    const fs::path filed = home / "Filed";
    fs::create_directories(filed);
    VirtualPrinterSpec searchable = printer();
    searchable.searchable = true;
    const struct {
        const char* why;
        std::vector<std::string> files;  // sparse.pdf claims more than the ticket declares
        std::function<void(int)> meddle;
        std::string told;
        std::vector<std::string> left;
    } cases[] = {
        {"nothing done to the copies", {"a.pdf", "b.pdf", "sparse.pdf"}, nullptr,
         " 2 of its 3 files had been saved and were removed again, so none of them is in the folder.", {}},
        {"the first filed away before the second was saved", {"a.pdf", "b.pdf", "sparse.pdf"},
         [&](int number) {
             if (number == 2) fs::rename(scans / "a.pdf", filed / "a.pdf");
         },
         " 2 of its 3 files had been saved; 1 was removed again; 1 was moved, changed or deleted by then and left "
         "alone.",
         {}},
        {"the first two annotated before the third was saved", {"a.pdf", "b.pdf", "c.pdf", "sparse.pdf"},
         [&](int number) {
             if (number != 3) return;
             for (const char* name : {"a.pdf", "b.pdf"}) writeWholeFile(scans / name, kPDF + "% the user's note\n");
         },
         " 3 of its 4 files had been saved; 1 was removed again; 2 were moved, changed or deleted by then and left "
         "alone.",
         {"a.pdf", "b.pdf"}},
        {"the first file refused", {"sparse.pdf", "a.pdf"}, nullptr, " None of its 2 files was saved.", {}},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        fs::remove_all(scans);
        std::vector<std::string> plain;
        for (const std::string& file : c.files) {
            if (file != "sparse.pdf") plain.push_back(file);
        }
        const fs::path folder = job("job-" + std::to_string(++number) + "-1-AAAAAAAA", ticket(c.files, searchable), plain);
        writeWholeFile(folder / "sparse.pdf", std::string_view(kPDF));
        fs::resize_file(folder / "sparse.pdf", uintmax_t{1} << 20);
        const auto finished = agent(std::make_shared<MeddlingRecognizer>(c.meddle)).processPending(Clock::now());
        ASSERT_EQ(finished.size(), 1u);
        ASSERT_TRUE(finished[0].result.error);
        EXPECT_EQ(*finished[0].result.error,
                  "Could not save into " + scans.string() + ": sparse.pdf is larger than the job declares (" +
                      std::to_string(kPDF.size()) + " bytes)." + c.told);
        EXPECT_EQ(fs::exists(scans) ? namesIn(scans) : std::vector<std::string>{}, c.left);
        fs::remove_all(folder);
    }
    EXPECT_EQ(namesIn(filed), std::vector<std::string>{"a.pdf"}) << "what the user filed away stays theirs";
}

// The agent answers with the size of each copy as it wrote it, and the service takes the save by those and the
// ticket: a copy with a text layer has a size of its own, and a copy the user annotated while the agent still
// saved the job's next file is no failed save.
TEST_F(OutboxTest, ASaveIsJudgedByTheCopiesTheAgentWroteNotByWhatTheUserDidSince) {
    VirtualPrinterSpec searchable = printer();
    searchable.searchable = true;
    Outbox::Ticket handed = ticket({"a.pdf", "b.pdf"}, searchable);
    handed.documentID = "001765941071789-WROTE";
    job("job-" + *handed.documentID, handed, {"a.pdf", "b.pdf"});
    const Bytes layered = bytesOf(kPDF + "% an invisible text layer\n");
    const auto annotateFirst = [&](int number) {
        if (number == 2) writeWholeFile(home / "Scans" / "a.pdf", kPDF + "% the user's note, and more of it\n");
    };
    const auto finished =
        agent(std::make_shared<MeddlingRecognizer>(annotateFirst, layered)).processPending(Clock::now());
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].result.error, std::nullopt);
    EXPECT_EQ(finished[0].result.fileSizes, (std::vector<uint64_t>{layered.size(), kPDF.size()}));

    ReceivedDocument scan = document(42, "Scan");
    scan.documentID = *handed.documentID;
    const std::optional<Delivery> outcome = destination(searchable).outcome(scan);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->files, (std::vector<fs::path>{home / "Scans" / "a.pdf", home / "Scans" / "b.pdf"}));
}

// Without the kernel's no-replace flag a folder still moves, and no taken name is ever replaced.
TEST_F(OutboxTest, WithoutTheNoReplaceFlagNothingTakenIsReplaced) {
    const fs::path root = dir / "moves";
    fs::create_directories(root);
    const int folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const auto makeSource = [&](bool isFolder) {
        fs::remove_all(root / "source");
        if (isFolder) {
            fs::create_directories(root / "source");
            writeWholeFile(root / "source" / "inside", std::string_view("ours"));
        } else {
            writeWholeFile(root / "source", std::string_view("ours"));
        }
    };
    const struct {
        std::string what;
        bool folder;
        std::function<void(const fs::path&)> plant;
        int expected;
    } cases[] = {
        {"a folder to a free name", true, [](const fs::path&) {}, 0},
        {"a file to a free name", false, [](const fs::path&) {}, 0},
        {"a folder onto a file", true, [](const fs::path& to) { writeWholeFile(to, std::string_view("theirs")); }, EEXIST},
        {"a folder onto an empty folder", true, [](const fs::path& to) { fs::create_directories(to); }, EEXIST},
        {"a folder onto a full folder", true,
         [](const fs::path& to) {
             fs::create_directories(to);
             writeWholeFile(to / "kept", std::string_view("theirs"));
         },
         EEXIST},
        {"a folder onto a link", true, [&](const fs::path& to) { fs::create_directory_symlink(dir.path(), to); }, EEXIST},
        {"a file onto a file", false, [](const fs::path& to) { writeWholeFile(to, std::string_view("theirs")); }, EEXIST},
    };
    int number = 0;
    for (const auto& c : cases) {
        makeSource(c.folder);
        const std::string to = "target-" + std::to_string(++number);
        c.plant(root / to);
        EXPECT_EQ(OutboxFiles::renameWithoutReplacingByHand(folder, "source", to), c.expected) << c.what;
        if (c.expected == 0) {
            EXPECT_FALSE(fs::exists(root / "source")) << c.what;
            EXPECT_EQ(readText(c.folder ? root / to / "inside" : root / to), "ours") << c.what;
        } else {
            EXPECT_TRUE(fs::exists(root / "source")) << c.what;
            EXPECT_TRUE(fs::exists(fs::symlink_status(root / to))) << c.what;
        }
    }
    EXPECT_EQ(readText(root / "target-5" / "kept"), "theirs");
    EXPECT_TRUE(fs::is_symlink(root / "target-6"));
    ::close(folder);
}

// The agent learns its own printers' folders from the list the service writes into the outbox: a folder outside
// the home that one of them names is accepted with no settings file in sight.
TEST_F(OutboxTest, TheOwnersPrinterListLetsTheAgentSaveOutsideTheHome) {
    const fs::path shared = dir / "shared";
    job("job-1-1-AAAAAAAA", ticket({"a.pdf"}, printer(shared.string())), {"a.pdf"});
    auto refused = agent().processPending(Clock::now());
    ASSERT_EQ(refused.size(), 1u);
    ASSERT_TRUE(refused[0].result.error);
    EXPECT_NE(refused[0].result.error->find("none of your printers names it"), std::string::npos);

    // A link the owner put in the list's place is replaced, never written through.
    writeWholeFile(dir / "elsewhere.json", std::string_view("{}"));
    fs::create_symlink(dir / "elsewhere.json", outbox / Outbox::printersName);
    Outbox::writeOwnPrinters(outbox, {.printers = {{.name = "Scans", .folder = shared.string()},
                                                   {.name = "Home", .folder = std::nullopt}}});
    EXPECT_EQ(readText(dir / "elsewhere.json"), "{}");
    EXPECT_FALSE(fs::is_symlink(outbox / Outbox::printersName));
    const int folder = ::open(outbox.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const auto read = Outbox::readOwnPrinters(folder, ::geteuid());
    ::close(folder);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->printers.size(), 2u);
    EXPECT_EQ(read->printers[0].folder, shared.string());

    job("job-2-1-AAAAAAAA", ticket({"b.pdf"}, printer(shared.string())), {"b.pdf"});
    const auto finished = agent().processPending(Clock::now());
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].result.error, std::nullopt);
    EXPECT_TRUE(fs::exists(shared / "b.pdf"));

    // A list that is not the service's own file counts for nothing.
    if (::geteuid() != 0) GTEST_SKIP() << "a file of another account needs root";
    ASSERT_EQ(::lchown((outbox / Outbox::printersName).c_str(), 65534, 65534), 0);
    job("job-3-1-AAAAAAAA", ticket({"c.pdf"}, printer(shared.string())), {"c.pdf"});
    const auto foreign = agent().processPending(Clock::now());
    ASSERT_EQ(foreign.size(), 1u);
    EXPECT_TRUE(foreign[0].result.error);
    EXPECT_FALSE(fs::exists(shared / "c.pdf"));
}

}  // namespace
}  // namespace tarnix
