/*
 * Checks how follow-up actions turn saved files into commands, notes or errors, and how a delivery
 * puts saving before those actions. Tests of opening, Photos and Shortcuts use a runner that
 * records commands, while the mail tests start real processes with shell scripts in the place of
 * sendmail. A failed open ends up as a note and the run goes on, whereas a failed mail, Photos or
 * Shortcut action throws FollowUpError. Where a destination is tested, it first asks its saving
 * part for a Delivery, then appends the notes of the actions to it. Scripted answers are used up
 * in order, so the order of calls within a test matters.
 */
#include "delivery/follow_up.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/follow_up_error.h"
#include "platform/process_runner.h"
#include "testkit/file_contents.h"
#include "testkit/run_tool.h"
#include "testkit/temp_dir.h"
#include "testkit/thrown_error.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;

// Records every command and answers with fixed results, in order (status 0 once they run out).
class RecordingRunner final : public CommandRunner {
public:
    struct Call {
        std::string executable;
        std::vector<std::string> arguments;
        double timeout;
        // Lets a whole call list be compared with EXPECT_EQ, so program, argument order and
        // timeout must match exactly.
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> calls;
    std::vector<CommandResult> answers;

    CommandResult run(const std::string& executable, const std::vector<std::string>& arguments, double timeout) override {
        calls.push_back({executable, arguments, timeout});
        if (answers.empty()) return {};
        // Copied before the erase, which would otherwise destroy the element being returned. Each
        // run uses up one answer, so a test needs as many answers as commands it expects to start,
        // up to the last one that must not succeed.
        CommandResult next = answers.front();
        answers.erase(answers.begin());
        return next;
    }
};

TEST(FollowUpTest, EmailAddressesAndTheirCheck) {
    // Commas, semicolons and line ends separate addresses, and empty pieces between them are
    // dropped, so the trailing "; \n" adds nothing.
    EXPECT_EQ(FollowUp::emailAddresses("a@b.org, c@d.net; \n"), (std::vector<std::string>{"a@b.org", "c@d.net"}));
    EXPECT_EQ(FollowUp::emailAddresses(" ,;, ;"), std::vector<std::string>{});
    // CR LF, U+2028 and U+0085 separate too. A repeated address is kept and "x" comes through, so
    // splitting neither removes duplicates nor validates. The literals are broken up because a hex
    // escape takes in every hex digit after it: "\xA8a" would be read as one escape.
    EXPECT_EQ(FollowUp::emailAddresses("a@b.org\r\nc@d.net\xE2\x80\xA8" "a@b.org\xC2\x85x"),
              (std::vector<std::string>{"a@b.org", "c@d.net", "a@b.org", "x"}));
    // Addresses are trimmed of white space of every script: an ideographic space typed after a comma, an Ogham
    // space mark or a medium mathematical space pasted around an address.
    EXPECT_EQ(FollowUp::emailAddresses("\xE3\x80\x80" "a@b.org,\xE1\x9A\x80" "c@d.net\xE2\x81\x9F;\xE3\x80\x80"),
              (std::vector<std::string>{"a@b.org", "c@d.net"}));
    struct Case {
        std::string text;
        bool valid;
    };
    // The domain needs an inner dot and may neither start nor end with one. Line breaks are
    // refused because they would start a new header line in the message. Length is limited to 254
    // bytes: 242 letters plus the 12 of "@example.com" pass, 243 do not. Letters outside ASCII are
    // accepted, as the last row shows.
    const std::vector<Case> cases{
        {"me@example.com", true},   {"me@localhost", false},      {"@example.com", false},
        {"me@.example.com", false}, {"me@example.com.", false},   {"me@you@example.com", false},
        {"me @example.com", false}, {"me@exa\nmple.com", false},  {"me\r\nBcc: x@y.z@example.com", false},
        {"<me>@example.com", false}, {"\"me\"@example.com", false}, {"me@exa\xC2\xA0mple.com", false},
        {std::string(243, 'a') + "@example.com", false}, {std::string(242, 'a') + "@example.com", true},
        // White space of every script, not only the blanks of one block.
        {"me@exa\xE1\x9A\x80mple.com", false}, {"me\xE2\x81\x9F@example.com", false},
        {"me@example.com\xE3\x80\x80", false}, {"me@exa\xE2\x80\xAFmple.com", false},
        {"m\xC3\xA9@example.com", true},
    };
    // The text is added to the failure message, since the line number is the same for every row.
    for (const auto& c : cases) EXPECT_EQ(FollowUp::isEmailAddress(c.text), c.valid) << c.text;
}

TEST(FollowUpTest, LabelsAndSubjects) {
    EXPECT_EQ(FollowUp::open().label(), "open in the default app");
    EXPECT_EQ(FollowUp::open("Viewer").label(), "open in Viewer");
    EXPECT_EQ(FollowUp::addToPhotos().label(), "add to Photos");
    EXPECT_EQ(FollowUp::addToPhotos("Trips").label(), "add to the Photos album \"Trips\"");
    EXPECT_EQ(FollowUp::runShortcut("Scan").label(), "run the Shortcut \"Scan\"");
    EXPECT_EQ(FollowUp::email({"a@b.org", "c@d.net"}).label(), "email it to a@b.org, c@d.net");
    // Decides what a failure does: that of a non-essential action becomes a note, that of an
    // essential one throws and ends the run.
    EXPECT_FALSE(FollowUp::open().isEssential());
    EXPECT_TRUE(FollowUp::email({"a@b.org"}).isEssential());
    EXPECT_EQ(FollowUp::subject({}), "Printed with Tarnix");
    // The subject is the file name without its extension and without a " - page N" ending. With
    // several files the first one gives the name, as the mail test below shows with two different
    // stems.
    EXPECT_EQ(FollowUp::subject({"/x/Scan - page 1.png", "/x/Scan - page 2.png"}), "Scan");
    // Just the last page ending is removed, so a document whose own name ends like one keeps that
    // part.
    EXPECT_EQ(FollowUp::subject({"/x/Report - page 01 - page 02.png"}), "Report - page 01");
    EXPECT_EQ(FollowUp::subject({"/x/Minutes.pdf"}), "Minutes");
}

TEST(FollowUpTest, OpenRunsOnePerFileOrTheNamedApplicationAndOnlyLeavesNotes) {
    test::TempDir dir("tarnix-followup");
    fs::create_directories(dir / "apps");
    {
        // The inner scope closes the stream, so the entry is completely on disk before runAll
        // looks for applications.
        std::ofstream entry(dir / "apps" / "org.example.Viewer.desktop");
        entry << "[Desktop Entry]\nType=Application\nName=Document Viewer\nExec=viewer %F\n";
    }
    FollowUpTools tools;
    tools.applicationFolders = {dir / "apps"};
    const std::vector<fs::path> files{"/f/a.pdf", "/f/b.pdf"};
    RecordingRunner runner;
    // The program's line feed and trailing control characters are not quoted.
    runner.answers = {{0, ""}, {0, ""}, {0, ""}, {0, ""}, {4, "no display\n\x1b \r\n"}};
    // Five answers serve these five actions: the first open takes two, one per file, each named
    // viewer takes one for both files, and "Missing" takes none because it starts no command. The
    // last open gets status 4 on a.pdf and does not go on to b.pdf.
    const auto notes = FollowUp::runAll({FollowUp::open(), FollowUp::open("document viewer"), FollowUp::open("viewer"),
                                         FollowUp::open("Missing"), FollowUp::open()},
                                        files, runner, tools);
    const std::string entry = (dir / "apps" / "org.example.Viewer.desktop").string();
    // A named application is looked up without regard to case, and is found both by its full Name
    // and by the shorter "viewer". It is started through its desktop entry with the files in one
    // command, unlike the default opener.
    EXPECT_EQ(runner.calls, (std::vector<RecordingRunner::Call>{
                                {"/usr/bin/xdg-open", {"/f/a.pdf"}, 30},
                                {"/usr/bin/xdg-open", {"/f/b.pdf"}, 30},
                                {"/usr/bin/gio", {"launch", entry, "/f/a.pdf", "/f/b.pdf"}, 30},
                                {"/usr/bin/gio", {"launch", entry, "/f/a.pdf", "/f/b.pdf"}, 30},
                                {"/usr/bin/xdg-open", {"/f/a.pdf"}, 30},
                            }));
    EXPECT_EQ(notes, (std::vector<std::string>{
                         "Did open in the default app.",
                         "Did open in document viewer.",
                         "Did open in viewer.",
                         "Could not open in Missing: this computer has no application named \"Missing\".",
                         "Could not open in the default app (exit 4): no display.",
                     }));
    RecordingRunner none;
    // Having no files is also just a note for an open, and it is noticed before a command is
    // started.
    EXPECT_EQ(FollowUp::runAll({FollowUp::open()}, {}, none),
              std::vector<std::string>{"Could not open in the default app: Nothing was saved to hand to open in the default app."});
    EXPECT_TRUE(none.calls.empty());
}

TEST(FollowUpTest, PhotosAndShortcutsAreNotAvailableAndStopTheRun) {
    RecordingRunner runner;
    struct Case {
        std::vector<FollowUp> followUps;
        std::vector<fs::path> files;
        std::string error;
    };
    // A PDF is refused as not being a picture before availability is considered, while ".PNG"
    // counts as one, so the extension's case is ignored. In the third row the open after the
    // Shortcut must not run. The last row shows that mail without files throws, where an open
    // would leave a note.
    const std::vector<Case> cases{
        {{FollowUp::addToPhotos()}, {"/f/a.pdf"}, "Nothing was saved to hand to Photos (only pictures can be added)"},
        {{FollowUp::addToPhotos("Trips")}, {"/f/a.PNG"}, "Could not add to the Photos album \"Trips\": Photos is not available on this computer"},
        {{FollowUp::runShortcut("Scan"), FollowUp::open()}, {"/f/a.pdf"},
         "Could not run the Shortcut \"Scan\": Shortcuts are not available on this computer"},
        {{FollowUp::email({"a@b.org"})}, {}, "Nothing was saved to hand to email it to a@b.org"},
    };
    for (const auto& c : cases) {
        auto error = test::thrownError<FollowUpError>([&] { FollowUp::runAll(c.followUps, c.files, runner); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->what(), c.error);
    }
    // One runner serves all rows, so this single check covers them together.
    EXPECT_TRUE(runner.calls.empty());
}

// A stand-in sendmail keeps what it is given; python's email package reads the message back.
TEST(FollowUpTest, MailGoesToSendmailAsAMimeMessageWithTheFiles) {
    test::TempDir dir("tarnix-followup");
    const fs::path received = dir / "received.eml";
    const fs::path arguments = dir / "arguments.txt";
    const fs::path sendmail = dir / "sendmail";
    {
        // The script has to be closed before it is run: its text could still be in the buffer, and
        // Linux can refuse to execute a file that is open for writing.
        std::ofstream script(sendmail);
        script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << arguments.string() << "'\ncat > '" << received.string()
               << "'\n";
    }
    fs::permissions(sendmail, fs::perms::owner_all);
    const fs::path pdf = dir.write("Scan - page 1.pdf", bytesOf("%PDF-1.4 one"));
    Bytes binary;
    // The cast keeps the low eight bits, so 36 gives 252 and 37 gives 3. As 7 is odd, each run of
    // 256 bytes holds every byte value, including zero, CR and LF, which an attachment encoding
    // must carry unchanged.
    for (int i = 0; i < 5000; ++i) binary.push_back(static_cast<uint8_t>(i * 7));
    const fs::path png = dir.write("Scan \xC3\xBC\xE6\x9B\xB8 - page 2.png", binary);

    FollowUpTools tools;
    tools.sendmail = sendmail.string();
    tools.workFolder = dir.path();
    ProcessRunner runner;
    const auto notes = FollowUp::runAll({FollowUp::email({"a@example.org", "b@example.net"})}, {pdf, png}, runner, tools);
    EXPECT_EQ(notes, std::vector<std::string>{"Did email it to a@example.org, b@example.net."});
    // With -t sendmail takes the recipients from the message headers, so no address appears among
    // the arguments; -i stops a line with a single dot from ending the message.
    EXPECT_EQ(test::readText(arguments), "-t\n-i\n");

    const fs::path reader = dir / "read.py";
    {
        std::ofstream script(reader);
        // The default policy decodes headers and file names, so the UTF-8 name prints as it was
        // given. Multipart containers are skipped because they have no content of their own.
        script << "import email, email.policy, hashlib, sys\n"
                  "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)\n"
                  "print('to', m['To'])\nprint('subject', m['Subject'])\n"
                  "for part in m.walk():\n"
                  "    if part.get_content_maintype() == 'multipart': continue\n"
                  "    data = part.get_payload(decode=True)\n"
                  "    print(part.get_content_type(), part.get_filename(), len(data), hashlib.sha256(data).hexdigest()[:16])\n";
    }
    const auto parsed = test::runTool("python3 '" + reader.string() + "' '" + received.string() + "'", test::ErrorOutput::merged);
    // The line feed that ends the tool's output is kept on purpose: it ends each expected line
    // below.
    const auto digest = [](const fs::path& file) {
        return test::runTool("sha256sum '" + file.string() + "' | cut -c1-16", test::ErrorOutput::discarded).output;
    };
    // The text part is "Printed with Tarnix." plus a line feed, 21 bytes, and has no file name,
    // hence None. The PDF has 12 bytes. Equal digests show that the attachments arrive byte for
    // byte.
    EXPECT_EQ(parsed.output, "to a@example.org, b@example.net\nsubject Scan\ntext/plain None 21 " +
                                 test::runTool("printf 'Printed with Tarnix.\\n' | sha256sum | cut -c1-16",
                                               test::ErrorOutput::discarded).output +
                                 "application/pdf Scan - page 1.pdf 12 " + digest(pdf) +
                                 "image/png Scan \xC3\xBC\xE6\x9B\xB8 - page 2.png 5000 " + digest(png));
    // The message file is gone once sendmail has read it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 6);
}

// The message holds the files themselves: while sendmail reads it, no other account may, and afterwards neither
// it nor its folder is left.
TEST(FollowUpTest, TheMailMessageIsPrivateWhileSendmailReadsItAndGoneAfterwards) {
    test::TempDir dir("tarnix-followup");
    const fs::path seen = dir / "seen.txt";
    const fs::path sendmail = dir / "sendmail";
    {
        std::ofstream script(sendmail);
        // Standard input is resolved through /proc to the path of the message, which works because
        // the message is handed over as a named file and not through a pipe. Both modes are read
        // while sendmail is still running, the only time they can be observed.
        script << "#!/bin/sh\nfile=$(readlink /proc/self/fd/0)\nfolder=$(dirname \"$file\")\n"
                  "printf '%s %s %s\\n' \"$(stat -c %a \"$file\")\" \"$(stat -c %a \"$folder\")\" \"$folder\" > '"
               << seen.string() << "'\ncat > /dev/null\n";
    }
    fs::permissions(sendmail, fs::perms::owner_all);
    const fs::path pdf = dir.write("Scan.pdf", bytesOf("%PDF-1.4 one"));
    FollowUpTools tools;
    tools.sendmail = sendmail.string();
    tools.workFolder = dir.path();
    ProcessRunner runner;
    // A permissive creation mask is what every account may have; the files must not depend on it.
    const mode_t mask = ::umask(0);
    // The mask belongs to the whole process, so it is put back directly after this call and before
    // the checks.
    FollowUp::runAll({FollowUp::email({"a@example.org"})}, {pdf}, runner, tools);
    ::umask(mask);

    std::istringstream line(test::readText(seen));
    std::string fileMode, folderMode, folder;
    // Extraction splits at white space, so the path of the temporary folder must not contain a
    // space.
    line >> fileMode >> folderMode >> folder;
    // With a mask of 0 nothing is taken away from the requested mode, so 600 and 700 must have
    // been asked for explicitly.
    EXPECT_EQ(fileMode, "600");
    EXPECT_EQ(folderMode, "700");
    EXPECT_EQ(fs::path(folder).parent_path(), dir.path()) << folder;
    EXPECT_FALSE(fs::exists(folder)) << "the folder goes with the message";
}

TEST(FollowUpTest, MailWithoutATransferAgentOrWithAFailingOneFails) {
    test::TempDir dir("tarnix-followup");
    const fs::path file = dir.write("a.pdf", bytesOf("%PDF-"));
    FollowUpTools tools;
    // This path is never created, so the error names it instead of giving an exit status.
    tools.sendmail = (dir / "no-sendmail").string();
    ProcessRunner runner;
    auto missing = test::thrownError<FollowUpError>(
        [&] { FollowUp::runAll({FollowUp::email({"a@b.org"}), FollowUp::open()}, {file}, runner, tools); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->what(), "Could not email it to a@b.org: this computer has no mail transfer agent (" + tools.sendmail +
                                   " is missing)");
    {
        std::ofstream script(dir / "failing-sendmail");
        // The script reads its whole input before failing, so the exit status 75 is what gets
        // reported and not a broken pipe while writing.
        script << "#!/bin/sh\ncat > /dev/null\necho 'queue full'\nexit 75\n";
    }
    fs::permissions(dir / "failing-sendmail", fs::perms::owner_all);
    tools.sendmail = (dir / "failing-sendmail").string();
    tools.workFolder = dir.path();
    auto failed = test::thrownError<FollowUpError>([&] { FollowUp::runAll({FollowUp::email({"a@b.org"})}, {file}, runner, tools); });
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->what(), std::string("Could not email it to a@b.org (exit 75): queue full"));
    // Only a.pdf and the failing script remain, so the message and its folder are removed after a
    // failure too.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// Saving whose result the test sets: with no answer it throws, otherwise it returns a copy, so one
// answer serves several deliveries. Tests share the object with the destination and can change the
// answer between calls.
class FixedSaving final : public Destination {
public:
    std::optional<Delivery> answer;
    Delivery deliver(const ReceivedDocument&) override {
        if (!answer) throw FollowUpError::reported("disk on fire");
        return *answer;
    }
};

TEST(FollowUpDestinationTest, SavesFirstThenRunsTheActions) {
    auto saving = std::make_shared<FixedSaving>();
    auto runner = std::make_shared<RecordingRunner>();
    FollowUpDestination destination(saving, {FollowUp::open(), FollowUp::runShortcut("S")}, runner);
    // An error from saving passes through with its own text, and neither action is tried.
    auto failed = test::thrownError<FollowUpError>([&] { destination.deliver({}); });
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->what(), std::string("disk on fire"));
    EXPECT_TRUE(failed->savedFiles().empty()) << "nothing was saved";
    EXPECT_TRUE(runner->calls.empty());

    saving->answer = Delivery{{"/f/a.pdf"}, {"Converted image/urf to PDF."}};
    auto shortcut = test::thrownError<FollowUpError>([&] { destination.deliver({}); });
    ASSERT_TRUE(shortcut);
    // The open came first and used the recorder's default success; the Shortcut then threw without
    // starting a command.
    EXPECT_EQ(runner->calls.size(), 1u);
    // A failed action after saving says what stays saved, so that a combining printer lets its documents go.
    EXPECT_EQ(shortcut->savedFiles(), std::vector<fs::path>{"/f/a.pdf"});

    FollowUpDestination opening(saving, {FollowUp::open()}, runner);
    // The notes from saving stay in front, and those of the actions follow.
    EXPECT_EQ(opening.deliver({}), (Delivery{{"/f/a.pdf"}, {"Converted image/urf to PDF.", "Did open in the default app."}}));
}

// On a computer without a desktop xdg-open lists every browser it tried, one line each: the note quotes the first
// line that says anything, cut short, with the exit status; and a printer says so once, then again only after an
// open worked.
TEST(FollowUpDestinationTest, AFailingOpenerIsToldInOneShortLineOncePerPrinterUntilAnOpenWorks) {
    auto saving = std::make_shared<FixedSaving>();
    saving->answer = Delivery{{"/f/a.pdf"}, {}};
    auto runner = std::make_shared<RecordingRunner>();
    // The output starts with an empty line and an indented one, so finding the quoted text takes
    // skipping the first and trimming the second.
    const CommandResult headless{3,
                                 "\n  /usr/bin/xdg-open: 882: www-browser: not found\n"
                                 "/usr/bin/xdg-open: 882: links2: not found\n"
                                 "xdg-open: no method available for opening '/f/a.pdf'\n"};
    const std::string told = "Could not open in the default app (exit 3): /usr/bin/xdg-open: 882: www-browser: not found.";
    using Notes = std::vector<std::string>;
    // The seven answers are shared by three printers: four for the first, two for the second, one
    // for the third. In the last, the two-byte é fills bytes 200 and 201, so a cut after 200 bytes
    // would leave half a character; the quote ends after the 199 x's instead.
    runner->answers = {headless, headless, {0, ""}, headless, headless, headless,
                       {4, std::string(199, 'x') + "\xc3\xa9" + std::string(100, 'x') + "\nmore"}};
    FollowUpDestination printer(saving, {FollowUp::open()}, runner);
    EXPECT_EQ(printer.deliver({}).notes, Notes{told});
    // The delivery still succeeds and the opener is still run; just the repeated note is left out.
    EXPECT_EQ(printer.deliver({}).notes, Notes{});
    EXPECT_EQ(printer.deliver({}).notes, Notes{"Did open in the default app."});
    // The success before this cleared the memory of the earlier failure, so the same text is told
    // again.
    EXPECT_EQ(printer.deliver({}).notes, Notes{told});
    // Another printer tells its own failure; a long line is cut between characters.
    FollowUpDestination another(saving, {FollowUp::open()}, runner);
    EXPECT_EQ(another.deliver({}).notes, Notes{told});
    EXPECT_EQ(another.deliver({}).notes, Notes{});
    FollowUpDestination third(saving, {FollowUp::open()}, runner);
    EXPECT_EQ(third.deliver({}).notes,
              Notes{"Could not open in the default app (exit 4): " + std::string(199, 'x') + "..."});
    // 4 + 2 + 1 runs: a silenced failure does not stop later documents from being opened.
    EXPECT_EQ(runner->calls.size(), 7u);
}

}  // namespace
}  // namespace tarnix
