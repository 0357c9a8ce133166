/*
 * Pins the JSON lines spoken on the control socket: which requests decode, which fail with
 * ControlDecodeError, how answers are written, and how received bytes are cut into lines. Most
 * messages are checked by round trip, encoding, decoding and comparing, so a field lost on either
 * side shows as an inequality; a few exact strings fix key order and escaping. The LineBuffer
 * tests append a piece, then drain nextLine until it yields nothing before appending the next.
 */
#include "control/control_protocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix {
namespace {

using namespace std::chrono_literals;

struct DecodeRow {
    std::string line;
    // False means decode must throw ControlDecodeError; another exception type fails the row just
    // as a normal return does.
    bool decodes;
};

TEST(ControlRequestTest, DecodesOnlyWhatTheProtocolAllows) {
    // The rows sit at the edges of the rules. Job 2147483647 is the largest signed 32-bit number
    // and passes, one more fails. Limit 20.0 has no fraction and passes, 20.5 and the string "5"
    // fail. A null is fine for the optional remember but not for op.
    const DecodeRow rows[] = {
        {R"({"op":"hello"})", true},
        {R"({"op":"hello","noSuchField":[1,2]})", true},  // unknown keys are ignored
        {R"({"op":"release","printer":"ipp/combine","job":2147483647,"remember":null})", true},
        {R"({"op":"reprint","item":"a/b","limit":20.0})", true},
        {R"({"op":"Hello"})", false},
        {R"({"op":"nothing"})", false},
        {R"({})", false},
        {"", false},
        {R"(["op","hello"])", false},
        {R"("hello")", false},
        {R"({"op":"cancelHeld","job":2147483648})", false},
        {R"({"op":"jobs","limit":20.5})", false},
        {R"({"op":"jobs","limit":"5"})", false},
        {R"({"op":"hello","authorization":"not base64!"})", false},
        {R"({"op":null})", false},
        {R"({"op":"setSettings","settings":{"keepDocumentsDays":"30"}})", false},
    };
    for (const auto& row : rows) {
        // The rows share the same two expectations, so a failure needs the line itself in its
        // message to tell which row broke.
        SCOPED_TRACE(row.line);
        if (row.decodes) {
            EXPECT_NO_THROW(ControlRequest::decode(row.line));
        } else {
            EXPECT_THROW(ControlRequest::decode(row.line), ControlDecodeError);
        }
    }
    const auto request = ControlRequest::decode(R"({"op":"hello","x":1})");
    EXPECT_EQ(request, ControlRequest(ControlOperation::hello));
    // A null leaves the field without a value, the same as a missing key; it must not turn into
    // false.
    EXPECT_FALSE(ControlRequest::decode(R"({"op":"trustCertificate","remember":null})").remember.has_value());
}

TEST(ControlRequestTest, EveryOperationAndFieldSurvivesTheRoundTrip) {
    // Walks allCases(), so an operation added there is covered without a change here.
    for (const ControlOperation op : ControlOperation::allCases()) {
        EXPECT_EQ(ControlRequest::decode(ControlRequest(op).encode()).op, op) << op;
    }
    ControlRequest request(ControlOperation::trustCertificate);
    request.limit = 7;
    request.printer = "printers/office";
    request.query = "tax 2025";
    request.item = "2026-01-02/doc.pdf";
    request.address = "printer.local:631";
    request.fingerprint = "AB:CD";
    request.remember = true;
    request.job = -4;
    // A run of 0xA5 is not valid UTF-8, so these bytes survive only if they travel in a text form
    // and are turned back on decoding.
    request.authorization = Bytes(32, 0xA5);
    request.settings = ServiceConfiguration{};
    const std::string line = request.encode();
    // A line feed ends a request on the socket, so one inside the encoded text would split it in
    // two. JSON also permits a slash to be written with a backslash before it, which the next
    // check rules out.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_NE(line.find("\"printer\":\"printers/office\""), std::string::npos) << "slashes stay plain: " << line;
    EXPECT_EQ(ControlRequest::decode(line), request);
}

TEST(ControlResponseTest, EncodesOnlyWhatIsPresentInKeyOrder) {
    EXPECT_EQ(ControlResponse(true).encode(), R"({"ok":true})");
    EXPECT_EQ(ControlResponse::failure("no such printer").encode(), R"({"error":"no such printer","ok":false})");
    ControlResponse multiline(true);
    // The line feed has to leave as the two-character JSON escape; a raw one would make the reader
    // see two broken answers.
    multiline.error = "two\nlines";
    EXPECT_EQ(multiline.encode().find('\n'), std::string::npos);
}

TEST(ControlResponseTest, PayloadsSurviveTheRoundTrip) {
    ControlResponse response(true);
    response.hello = ControlHello{.protocolVersion = 1,
                                  .serviceVersion = "0.9.4",
                                  .serviceBuild = std::nullopt,
                                  .system = true,
                                  .user = "ann",
                                  .canChangeSettings = false,
                                  .unlockedBy = "root",
                                  .settingsPath = "/var/lib/tarnix/tarnix.json",
                                  .port = 8631};
    PrinterList printers;
    printers.shared.push_back({"office", "Office", "Office via host", "printers/office", "HP"});
    printers.skipped.push_back({"fax", "Fax", "a fax"});
    printers.virtualPrinters.push_back({"Save", "ipp/print", std::nullopt, "saves to ~/Downloads/Tarnix"});
    // The date form carries whole seconds only, so the times here are built from whole seconds.
    // One taken from the running clock would normally not compare equal after the trip.
    printers.untrustedCertificates = std::vector<CertificateNotice>{
        {"p.local:631", "AA:BB", "CN=p", std::nullopt, std::chrono::system_clock::time_point(1700000000s)}};
    printers.certificatesTrustedUntilRestart = std::map<std::string, std::string>{{"q.local:631", "CC:DD"}};
    response.printers = printers;
    JobSummary job;
    job.id = 12;
    job.printer = "Save";
    job.printerPath = "ipp/print";
    job.name = "report";
    job.user = "ann";
    job.state = "completed";
    job.createdAt = std::chrono::system_clock::time_point(1700000000s);
    job.completedAt = job.createdAt + 5s;
    job.files = {"/home/ann/Downloads/Tarnix/report.pdf"};
    job.format = "application/pdf";
    // A long save lists its first files and its latest, and says how many it saved.
    JobSummary pages = job;
    pages.id = 13;
    pages.files = {"/home/ann/p1.png", "/home/ann/p20000.png"};
    // The count differs from the length of the list, 20000 against 2, so it has to travel by
    // itself and cannot be worked out again from files.
    pages.fileCount = 20000;
    response.jobs = std::vector<JobSummary>{job, pages};
    response.archive = ArchiveInfo{.path = "/a", .bytes = 1300, .files = 1, .keepDays = 30};
    response.remoteAccess = RemoteAccessInfo{.reach = AccessPolicy::Reach::lanAndVPN,
                                             .ippsPort = 8632,
                                             .fingerprint = "AA",
                                             .passwordSet = true,
                                             .maxDocumentMB = 200,
                                             .requestsPerMinute = 600,
                                             .vpnAddresses = {"100.64.0.1"},
                                             .tailscaleName = std::nullopt,
                                             .publicHost = "print.example.org",
                                             .profileURLs = {"http://host.local:8631/profile.mobileconfig"}};
    response.settings = SettingsSnapshot{.settings = {}, .path = "/x/tarnix.json", .fixedByCommandLine = {"port"},
                                         .rejected = std::nullopt};
    response.restarting = false;
    response.released = 3;
    response.thumbnail = Bytes{0x89, 'P', 'N', 'G'};
    response.jobID = 44;
    response.status = json::Value{{"version", 1}};
    response.history = std::vector<json::Value>{json::Value{{"id", "x"}}};
    // One comparison covers all the payloads set above. When it fails, compare the members one at
    // a time to find the one that changed.
    EXPECT_EQ(ControlResponse::decode(response.encode()), response);
}

// The received bytes cut into pieces of every size from one byte up give the same lines, and every byte is
// searched for the line feed exactly once: a line trickled in tiny pieces is not searched again with each one.
TEST(ControlLineBufferTest, CutsLinesFromPiecesOfAnySizeSearchingEachByteOnce) {
    // 5031 bytes: a line of 14, an empty line, 5000 q's, two short lines and 10 bytes without an
    // end. The long line is longer than the 4096-byte piece, so it is cut at every size but the
    // last.
    const std::string stream = "{\"op\":\"Hello\"}\n\n" + std::string(5000, 'q') + "\nx\ny\nunfinished";
    for (const size_t piece : {size_t{1}, size_t{2}, size_t{16}, size_t{4096}, stream.size()}) {
        control::LineBuffer lines;
        std::vector<std::string> got;
        for (size_t offset = 0; offset < stream.size(); offset += piece) {
            // One append can complete several lines, hence the inner loop. With 4096-byte pieces
            // the first append yields two lines and stops inside the q's; the second brings the
            // other 935 bytes and yields three.
            lines.append(bytesOf(std::string_view(stream).substr(offset, piece)));
            while (auto line = lines.nextLine()) got.push_back(*line);
        }
        SCOPED_TRACE(piece);
        EXPECT_EQ(got, (std::vector<std::string>{"{\"op\":\"Hello\"}", "", std::string(5000, 'q'), "x", "y"}));
        EXPECT_EQ(lines.pending(), std::string_view("unfinished").size());
        // The count is 5031 whatever the piece size. Starting again at the head of the line with
        // each single byte would cost over twelve million for the q's alone.
        EXPECT_EQ(lines.bytesSearched(), stream.size());
    }
}

TEST(ControlLineBufferTest, AFourMebibyteLineInSixteenBytePiecesIsSearchedOnce) {
    control::LineBuffer lines;
    const std::string piece(16, 'z');
    // The division drops any remainder, so the line is made of whole pieces. Four mebibytes are
    // 262144 pieces; searching the whole line again after each would add up to about half a
    // trillion bytes.
    const size_t pieces = (control::kMaxPendingLine + 1) / piece.size();
    for (size_t i = 0; i < pieces; ++i) {
        lines.append(bytesOf(piece));
        // An assertion rather than an expectation, so a wrong buffer stops the test at once
        // instead of reporting a failure for each piece.
        ASSERT_FALSE(lines.nextLine());
    }
    lines.append(bytesOf("\n"));
    const auto line = lines.nextLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->size(), pieces * piece.size());
    // The extra one is the line feed: it is searched like other bytes but is not part of the
    // returned line.
    EXPECT_EQ(lines.bytesSearched(), pieces * piece.size() + 1);
    EXPECT_EQ(lines.pending(), 0u);
}

TEST(ControlRecordsTest, RequiredListsAreWrittenEmptyAndAbsentFieldsLeftOut) {
    JobSummary job;
    job.state = "pending-held";
    const json::Value encoded = job.toJSON();
    ASSERT_TRUE(encoded.contains("files"));
    EXPECT_TRUE(encoded["files"].is_array() && encoded["files"].empty());
    EXPECT_FALSE(encoded.contains("completedAt"));
    EXPECT_FALSE(encoded.contains("format"));

    const json::Value list = PrinterList{}.toJSON();
    // The two certificate members have no value here and leave no key, while the three lists are
    // written even when empty. The key of virtualPrinters is "virtual".
    EXPECT_EQ(json::write(list), R"({"shared":[],"skipped":[],"virtual":[]})");

    const json::Value remote = RemoteAccessInfo{}.toJSON();
    EXPECT_FALSE(remote.contains("ippsPort"));
}

TEST(ControlRecordsTest, DatesMustBeWholeSecondsInInternetForm) {
    // Ends right after the createdAt key, so each case below adds its own date and closes the
    // brackets.
    const std::string base =
        R"({"id":1,"printer":"P","printerPath":"ipp/print","name":"n","user":"u","state":"completed","message":"","files":[],"createdAt":)";
    EXPECT_NO_THROW(ControlResponse::decode(R"({"ok":true,"jobs":[)" + base + R"("2026-03-01T09:30:00Z"}]})"));
    // An offset from UTC is accepted as well as Z: 10:30 at +01:00 is the same moment as 09:30Z.
    // Only the reading is checked here, not the resulting time.
    EXPECT_NO_THROW(ControlResponse::decode(R"({"ok":true,"jobs":[)" + base + R"("2026-03-01T10:30:00+01:00"}]})"));
    EXPECT_THROW(ControlResponse::decode(R"({"ok":true,"jobs":[)" + base + R"("2026-03-01T09:30:00.5Z"}]})"),
                 ControlDecodeError);
    EXPECT_THROW(ControlResponse::decode(R"({"ok":true,"jobs":[)" + base + R"("yesterday"}]})"), ControlDecodeError);
    // A payload missing a required field makes the whole answer unreadable.
    EXPECT_THROW(ControlResponse::decode(R"({"ok":true,"archive":{"path":"/a","bytes":1,"files":1}})"),
                 ControlDecodeError);
    // Here it is ok that is missing; an error text alone does not make an answer.
    EXPECT_THROW(ControlResponse::decode(R"({"error":"x"})"), ControlDecodeError);
}

}  // namespace
}  // namespace tarnix
