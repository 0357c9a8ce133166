// The combining destination: what it keeps, when the timer combines, release, and its failures.
#include "delivery/combining_destination.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "common/follow_up_error.h"
#include "common/whole_files.h"
#include "conversion/pdf_merger.h"
#include "delivery/folder_destination.h"
#include "rendering/helper_document_reader.h"
#include "testkit/file_contents.h"
#include "testkit/run_tool.h"
#include "testkit/sample_pdf.h"
#include "testkit/temp_dir.h"
#include "testkit/thrown_error.h"

namespace tarnix {
namespace {

// The reader the service uses: converting and merging in the render helper.
std::shared_ptr<DocumentReader> reader() { return std::make_shared<HelperDocumentReader>(); }

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records what it is given; fails documents whose job name is in `failing` the way it is told to.
class RecordingDestination final : public Destination {
public:
    enum class Failure { none, plain, followUpAfterSaving, followUpNothingSaved };

    Delivery deliver(const ReceivedDocument& document) override {
        std::lock_guard guard(lock_);
        const Failure failure = failing_.contains(document.jobName) ? failing_.at(document.jobName) : Failure::none;
        if (failure == Failure::plain) throw std::runtime_error("disk full");
        if (failure == Failure::followUpNothingSaved) throw FollowUpError::reported("Could not save into /x: denied");
        documents_.push_back(document);
        const fs::path file = "/saved/" + document.jobName + ".pdf";
        if (failure == Failure::followUpAfterSaving) {
            FollowUpError error = FollowUpError::couldNot("email it to a@b.c", "no mail");
            error.setSavedFiles({file});
            throw error;
        }
        return Delivery{.files = {file}, .notes = {"Saved " + document.jobName + "."}};
    }

    void fail(const std::string& jobName, Failure failure) {
        std::lock_guard guard(lock_);
        failing_[jobName] = failure;
    }
    std::vector<ReceivedDocument> documents() const {
        std::lock_guard guard(lock_);
        return documents_;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& document : documents()) out.push_back(document.jobName);
        return out;
    }

private:
    mutable std::mutex lock_;
    std::map<std::string, Failure> failing_;
    std::vector<ReceivedDocument> documents_;
};

// Collects the outcomes of timer-driven combines.
class Outcomes {
public:
    void add(const CombiningDestination::Outcome& outcome) {
        std::lock_guard guard(lock_);
        outcomes_.push_back(outcome);
        changed_.notify_all();
    }
    bool waitFor(size_t count, std::chrono::milliseconds wait = 10s) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, wait, [&] { return outcomes_.size() >= count; });
    }
    size_t size() const {
        std::lock_guard guard(lock_);
        return outcomes_.size();
    }
    CombiningDestination::Outcome at(size_t i) const {
        std::lock_guard guard(lock_);
        return outcomes_.at(i);
    }

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<CombiningDestination::Outcome> outcomes_;
};

// The names in a folder, sorted; empty when it is missing.
std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

ReceivedDocument pdfDocument(int32_t job, const std::string& name, int pages = 1,
                             std::chrono::system_clock::time_point at = std::chrono::system_clock::now()) {
    return ReceivedDocument{.jobID = job,
                            .jobName = name,
                            .userName = "user" + std::to_string(job),
                            .format = "application/pdf",
                            .data = SharedBytes(test::samplePDF(std::vector<test::SamplePage>(pages))),
                            .receivedAt = at,
                            .documentNumber = 1,
                            .printerName = "Combiner",
                            .clientAddress = "192.0.2." + std::to_string(job)};
}

// A document to hold by its job name, and the bytes it holds.
struct NamedPDF {
    std::string name;
    Bytes pdf;
};

// Hands each document to the destination as job 1, 2, ... received a second apart from `start`.
void holdInTurn(Destination& destination, const std::vector<NamedPDF>& documents,
                std::chrono::system_clock::time_point start) {
    for (size_t i = 0; i < documents.size(); ++i) {
        ReceivedDocument document = pdfDocument(static_cast<int32_t>(i + 1), documents[i].name, 1,
                                                start + std::chrono::seconds(i));
        document.data = SharedBytes(Bytes(documents[i].pdf));
        destination.deliver(document);
    }
}

class CombiningDestinationTest : public ::testing::Test {
protected:
    std::shared_ptr<CombiningDestination> make(double window) {
        auto destination = CombiningDestination::make(inner, folder.path() / "combine", window, "Combiner", reader());
        destination->setOnAutomaticRelease([this](const auto& outcome) { outcomes.add(outcome); });
        return destination;
    }
    // Files other than the list of documents saved, which stays to recognise them after a stop.
    size_t filesIn(const fs::path& path) const {
        size_t count = 0;
        for (const auto& entry : fs::directory_iterator(path)) {
            if (entry.path().filename() == CombiningDestination::kCombinedList) continue;
            count += entry.is_regular_file() ? 1 : 0;
        }
        return count;
    }

    test::TempDir folder{"tarnix-combine"};
    std::shared_ptr<RecordingDestination> inner = std::make_shared<RecordingDestination>();
    Outcomes outcomes;
};

TEST_F(CombiningDestinationTest, ThreeDocumentsAreCombinedOnceAfterTheQuietWindowFollowingTheLast) {
    auto destination = make(1.5);
    const auto start = std::chrono::system_clock::now();
    destination->deliver(pdfDocument(7, "Report", 2, start));
    std::this_thread::sleep_for(300ms);
    destination->deliver(pdfDocument(8, "Invoice", 1, start + 1s));
    std::this_thread::sleep_for(300ms);
    const Delivery third = destination->deliver(pdfDocument(9, "Receipt", 1, start + 2s));
    ASSERT_EQ(third.notes.size(), 1u);
    EXPECT_EQ(third.notes[0],
              "Kept to combine with the next ones (3 waiting). They're saved as one PDF when released (tarnixd "
              "control release), or after 0 minutes with nothing new.");
    EXPECT_TRUE(third.files.empty());
    EXPECT_TRUE(third.keptToCombine) << "kept, not saved: its printer logs it so";
    EXPECT_EQ(destination->heldCount(), 3);
    // The first document's window has passed by now, but each arrival started it again.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(outcomes.size(), 0u);

    ASSERT_TRUE(outcomes.waitFor(1));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(outcomes.size(), 1u) << "combined once";
    const auto outcome = outcomes.at(0);
    const auto* delivery = std::get_if<Delivery>(&outcome);
    ASSERT_NE(delivery, nullptr);
    EXPECT_EQ(delivery->notes.at(0), "Combined 3 documents into one PDF of 4 pages.");
    EXPECT_EQ(delivery->notes.at(1), "Saved Report and 2 more.");

    const auto documents = inner->documents();
    ASSERT_EQ(documents.size(), 1u);
    const ReceivedDocument& combined = documents[0];
    EXPECT_EQ(combined.jobName, "Report and 2 more");
    EXPECT_EQ(combined.jobID, 9) << "the last job's id";
    EXPECT_EQ(combined.userName, "user7") << "the first job's user";
    EXPECT_EQ(combined.clientAddress, "192.0.2.7");
    EXPECT_EQ(std::chrono::time_point_cast<std::chrono::seconds>(combined.receivedAt),
              std::chrono::time_point_cast<std::chrono::seconds>(start));
    EXPECT_EQ(combined.format, "application/pdf");
    EXPECT_EQ(combined.printerName, "Combiner");
    EXPECT_EQ(PDFMerger::pageCount(combined.data.span()), 4);
    EXPECT_EQ(destination->heldCount(), 0);
    EXPECT_EQ(filesIn(folder.path() / "combine"), 0u) << "PDFs and sidecars are gone";
}

TEST_F(CombiningDestinationTest, ReleaseCombinesAtOnceAndTheTimerThenFindsNothing) {
    auto destination = make(0.5);
    EXPECT_EQ(destination->release(), std::nullopt) << "nothing held";
    destination->deliver(pdfDocument(1, "Report"));
    destination->deliver(pdfDocument(2, "Report"));
    const auto released = destination->release();
    ASSERT_TRUE(released.has_value());
    EXPECT_EQ(released->notes.at(0), "Combined 2 documents into one PDF of 2 pages.");
    EXPECT_EQ(released->files, std::vector<fs::path>{"/saved/Report.pdf"});
    EXPECT_EQ(inner->names(), std::vector<std::string>{"Report"}) << "equal names give that name";
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(outcomes.size(), 0u) << "the pending timer found nothing held";
    EXPECT_EQ(inner->documents().size(), 1u);
}

TEST_F(CombiningDestinationTest, ADamagedPDFFallsBackToSeparateSavesWithoutSavingAnyDocumentTwice) {
    auto destination = make(0.4);
    const auto start = std::chrono::system_clock::now();
    destination->deliver(pdfDocument(1, "First", 1, start));
    ReceivedDocument damaged = pdfDocument(2, "Damaged", 1, start + 1s);
    damaged.data = SharedBytes(bytesOf("%PDF-1.4 this is no PDF at all"));
    destination->deliver(damaged);
    destination->deliver(pdfDocument(3, "Third", 1, start + 2s));
    // The damaged one cannot be saved for now either.
    inner->fail("Damaged", RecordingDestination::Failure::plain);

    ASSERT_TRUE(outcomes.waitFor(2)) << "a failed combine is tried again one window later";
    for (size_t i = 0; i < 2; ++i) {
        const auto outcome = outcomes.at(i);
        EXPECT_NE(std::get_if<std::exception_ptr>(&outcome), nullptr);
    }
    EXPECT_EQ(inner->names(), std::vector<std::string>{"First"}) << "First was saved once, not at every retry";
    EXPECT_EQ(destination->heldCount(), 2);

    inner->fail("Damaged", RecordingDestination::Failure::none);
    ASSERT_TRUE(outcomes.waitFor(3));
    const auto outcome = outcomes.at(2);
    const auto* delivery = std::get_if<Delivery>(&outcome);
    ASSERT_NE(delivery, nullptr);
    // The note names the document that could not be combined, and why.
    EXPECT_TRUE(delivery->notes.at(0).starts_with("Could not combine them (\"Damaged\": malformed PDF: "))
        << delivery->notes.at(0);
    EXPECT_TRUE(delivery->notes.at(0).ends_with("); saved 2 separately.")) << delivery->notes.at(0);
    EXPECT_EQ(inner->names(), (std::vector<std::string>{"First", "Damaged", "Third"}));
    EXPECT_EQ(destination->heldCount(), 0);
}

TEST_F(CombiningDestinationTest, HeldDocumentsGoOnAFollowUpFailureOnlyWhenTheInnerDestinationSavedFiles) {
    auto destination = make(60);
    destination->deliver(pdfDocument(1, "Report"));

    inner->fail("Report", RecordingDestination::Failure::followUpNothingSaved);
    EXPECT_TRUE(test::thrownError<FollowUpError>([&] { destination->release(); }));
    EXPECT_EQ(destination->heldCount(), 1) << "nothing was saved, so the document stays for a later try";

    inner->fail("Report", RecordingDestination::Failure::plain);
    EXPECT_THROW(destination->release(), std::runtime_error);
    EXPECT_EQ(destination->heldCount(), 1);

    inner->fail("Report", RecordingDestination::Failure::followUpAfterSaving);
    const auto error = test::thrownError<FollowUpError>([&] { destination->release(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "Could not email it to a@b.c: no mail");
    EXPECT_EQ(destination->heldCount(), 0) << "saved, so the held document goes";
}

TEST_F(CombiningDestinationTest, AFormatThatCannotBecomeAPDFIsRefusedBeforeAnythingIsWritten) {
    auto destination = make(60);
    ReceivedDocument png = pdfDocument(1, "Picture");
    png.format = "image/png";
    const auto error = test::thrownError<FollowUpError>([&] { destination->deliver(png); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "Could not combine it: image/png can't be added to a PDF");
    EXPECT_EQ(filesIn(folder.path() / "combine"), 0u);
}

TEST_F(CombiningDestinationTest, TheNoteTellsTheWindowInWholeMinutesRoundedAwayFromZero) {
    const std::vector<std::pair<double, std::string>> cases{
        {60, "after 1 minute with"}, {90, "after 2 minutes with"}, {150, "after 3 minutes with"}};
    for (const auto& [window, expected] : cases) {
        test::TempDir own("tarnix-combine-note");
        auto destination = CombiningDestination::make(inner, own.path(), window, "Combiner", reader());
        const Delivery kept = destination->deliver(pdfDocument(1, "Report"));
        EXPECT_NE(kept.notes.at(0).find(expected), std::string::npos) << window << ": " << kept.notes.at(0);
    }
}

TEST(CombiningTitle, FollowsTheJobNamesOfTheRecordsThatDecoded) {
    using Held = CombiningDestination::Held;
    const auto named = [](const std::string& name) { Held held;
        held.jobName = name;
        return std::optional<Held>(held); };
    const struct {
        std::vector<std::optional<Held>> records;
        std::string title;
    } cases[] = {
        {{std::nullopt, std::nullopt}, "Combined"},
        {{named("Report"), named("Report")}, "Report"},
        {{named(""), named("")}, ""},
        {{named("Report"), named("Invoice"), std::nullopt}, "Report and 2 more"},
        {{named(""), named("Invoice")}, "Combined"},
    };
    for (const auto& c : cases) EXPECT_EQ(CombiningDestination::title(c.records), c.title);
}

TEST_F(CombiningDestinationTest, DocumentsWithoutSidecarsAreCombinedAfterARestartUnderDefaults) {
    {
        auto first = make(3600);
        first->deliver(pdfDocument(5, "Report"));
        first->deliver(pdfDocument(6, "Invoice"));
    }
    for (const auto& entry : fs::directory_iterator(folder.path() / "combine")) {
        if (entry.path().extension() == ".json") fs::remove(entry.path());
    }
    // A lone sidecar and a hidden partial never count as held.
    writeWholeFile(folder.path() / "combine" / "000000000000001-1-1-ABCDEF.json", std::string_view("{}"));
    writeWholeFile(folder.path() / "combine" / ".000000000000002-1-1-ABCDEF.partial", std::string_view("x"));

    const auto before = std::chrono::system_clock::now();
    auto again = make(0.3);
    EXPECT_EQ(again->heldCount(), 2);
    ASSERT_TRUE(outcomes.waitFor(1)) << "held documents are combined one window after start";
    const auto documents = inner->documents();
    ASSERT_EQ(documents.size(), 1u);
    EXPECT_EQ(documents[0].jobName, "Combined");
    EXPECT_EQ(documents[0].jobID, 0);
    EXPECT_EQ(documents[0].userName, "");
    EXPECT_EQ(documents[0].clientAddress, std::nullopt);
    EXPECT_GE(documents[0].receivedAt, std::chrono::time_point_cast<std::chrono::seconds>(before));
}

TEST(CombiningHeld, SidecarsKeepTheirFieldsAndNamesSortByArrival) {
    using Held = CombiningDestination::Held;
    const Held held{.jobID = 42,
                    .jobName = "a/b",
                    .userName = "ann",
                    .clientAddress = std::nullopt,
                    .receivedAt = std::chrono::sys_seconds(std::chrono::seconds(1740823200))};
    const std::string text = json::write(held.toJSON(), json::kEscapedLineStyle);
    EXPECT_NE(text.find("\"a\\/b\""), std::string::npos) << text;
    EXPECT_EQ(text.find("clientAddress"), std::string::npos);
    EXPECT_EQ(json::Reader(json::parseDocument(text)).as<Held>(), held);

    ReceivedDocument document = pdfDocument(42, "x");
    document.receivedAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(1740823200123));
    const std::string name = CombiningDestination::heldName(document);
    EXPECT_TRUE(name.starts_with("001740823200123-42-1-")) << name;
    EXPECT_EQ(name.size(), std::string("001740823200123-42-1-").size() + 6);
}

TEST_F(CombiningDestinationTest, ADocumentHeldBeforeAStopIsNotHeldAgain) {
    const auto at = std::chrono::system_clock::now();
    auto destination = make(3600);
    destination->deliver(pdfDocument(5, "Report", 2, at));
    // The same document comes back from the spool under a new job number, its delivery marked as cut short.
    auto again = pdfDocument(9, "Report", 2, at);
    again.deliveryInterrupted = true;
    destination->deliver(again);
    EXPECT_EQ(destination->heldCount(), 1);
    // Other bytes, or no mark, are another document.
    auto other = pdfDocument(9, "Report", 3, at);
    other.deliveryInterrupted = true;
    destination->deliver(other);
    destination->deliver(pdfDocument(5, "Report", 2, at));
    EXPECT_EQ(destination->heldCount(), 3);
}

TEST_F(CombiningDestinationTest, ACombineCutShortAfterItsSaveIsNotSavedAgain) {
    const fs::path combine = folder.path() / "combine";
    const fs::path out = folder.path() / "out";
    FolderDestination::Options options;
    options.folder = out;
    auto saving = std::make_shared<FolderDestination>(options);
    const auto at = std::chrono::system_clock::now();
    const fs::path copy = folder.path() / "copy";
    std::vector<std::string> held;
    {
        auto first = CombiningDestination::make(saving, combine, 3600, "Combiner", reader());
        first->deliver(pdfDocument(5, "Report", 1, at));
        first->deliver(pdfDocument(6, "Report", 2, at + 1s));
        fs::copy(combine, copy);
        for (const auto& entry : fs::directory_iterator(combine)) {
            if (entry.path().extension() == ".pdf") held.push_back(entry.path().filename().string());
        }
        ASSERT_TRUE(first->release());
    }
    ASSERT_EQ(fs::directory_iterator(out)->path().extension(), ".pdf");
    // As if the service had stopped after saving the combined PDF but before the held copies went (and before
    // the combine listed them as saved): they are back, with the mark the combine set before it began, and a
    // third document arrived since.
    for (const auto& entry : fs::directory_iterator(copy)) fs::copy(entry.path(), combine / entry.path().filename());
    fs::remove(combine / CombiningDestination::kCombinedList);
    std::sort(held.begin(), held.end());
    writeWholeFile(combine / CombiningDestination::kCombineMarker, held[0] + "\n" + held[1] + "\n");
    writeWholeFile(combine / ".000000000000002-1-1-ABCDEF.partial", std::string_view("cut"));

    auto again = CombiningDestination::make(saving, combine, 0.2, "Combiner", reader());
    again->setOnAutomaticRelease([this](const auto& outcome) { outcomes.add(outcome); });
    again->deliver(pdfDocument(7, "Invoice", 1, at + 2s));
    ASSERT_TRUE(outcomes.waitFor(2)) << "the cut combine, then the newer document";
    std::set<std::string> saved;
    for (const auto& entry : fs::directory_iterator(out)) saved.insert(entry.path().filename().string());
    EXPECT_EQ(saved.size(), 2u) << "the combined PDF was saved a second time";
    for (const auto& name : saved) EXPECT_EQ(name.find(" (2)"), std::string::npos) << name;
    EXPECT_EQ(listing(combine), std::vector<std::string>{CombiningDestination::kCombinedList})
        << "held copies, the mark or a partial file stayed";
}

// Stops at the two places where a document may already be in a saved PDF while a copy of it is still about:
// part-way through the removal of the held copies, and before the spool heard that a document was held (it
// comes again, marked as interrupted, after the combine took it). Neither is combined a second time.
TEST_F(CombiningDestinationTest, ADocumentAlreadyCombinedIsNotCombinedAgainAfterAStop) {
    struct Case {
        const char* name;
        bool redelivered;  // else: one held copy is back, as before its removal
    };
    for (const Case& c : {Case{"removal cut short", false}, Case{"spool not yet told", true}}) {
        SCOPED_TRACE(c.name);
        test::TempDir dir("tarnix-combine-stop");
        const fs::path combine = dir / "combine";
        const fs::path out = dir / "out";
        FolderDestination::Options options;
        options.folder = out;
        auto saving = std::make_shared<FolderDestination>(options);
        const auto at = std::chrono::system_clock::now();
        ReceivedDocument report = pdfDocument(5, "Report", 1, at);
        {
            auto first = CombiningDestination::make(saving, combine, 3600, "Combiner", reader());
            first->deliver(report);
            first->deliver(pdfDocument(6, "Report", 2, at + 1s));
            const auto names = listing(combine);
            const auto pdf = std::find_if(names.begin(), names.end(), [](const std::string& name) {
                return name.ends_with(".pdf");
            });
            ASSERT_NE(pdf, names.end());
            const fs::path held = combine / *pdf;
            const Bytes copy = test::readBytes(held);
            const Bytes record = test::readBytes(fs::path(held).replace_extension(".json"));
            ASSERT_TRUE(first->release());
            if (!c.redelivered) {
                writeWholeFile(held, copy);
                writeWholeFile(fs::path(held).replace_extension(".json"), record);
            }
        }
        auto again = CombiningDestination::make(saving, combine, 3600, "Combiner", reader());
        if (c.redelivered) {
            // After a stop the job has another number; the receipt time and the bytes are the document's own.
            report.jobID = 41;
            report.deliveryInterrupted = true;
            again->deliver(report);
        }
        EXPECT_EQ(again->heldCount(), 0);
        EXPECT_FALSE(again->release());
        EXPECT_EQ(listing(out).size(), 1u);
    }
}

// A document recovered from the spool has a new job number and its receipt time in whole seconds, while the
// held copy was named at the millisecond it arrived: only its identity tells that the copy is its own, both
// while the copy is held and once it was combined.
TEST_F(CombiningDestinationTest, ARecoveredDocumentIsKnownByItsIdentityNotItsReceiptTime) {
    const auto arrived = std::chrono::system_clock::time_point(std::chrono::milliseconds(1765941071789));
    const auto fromSpool = std::chrono::floor<std::chrono::seconds>(arrived);
    for (const bool combinedBefore : {false, true}) {
        SCOPED_TRACE(combinedBefore ? "combined before the stop" : "held before the stop");
        test::TempDir dir("tarnix-combine-identity");
        FolderDestination::Options options;
        options.folder = dir / "out";
        auto saving = std::make_shared<FolderDestination>(options);
        ReceivedDocument minutes = pdfDocument(5, "Minutes", 2, arrived);
        minutes.documentID = "001765941071789-0A1B2C3D4E5F";
        {
            auto first = CombiningDestination::make(saving, dir / "combine", 3600, "Combiner", reader());
            first->deliver(minutes);
            first->deliver(pdfDocument(6, "Agenda", 1, arrived + 2s));
            if (combinedBefore) {
                ASSERT_TRUE(first->release());
            }
        }
        auto again = CombiningDestination::make(saving, dir / "combine", 3600, "Combiner", reader());
        ReceivedDocument recovered = minutes;
        recovered.jobID = 77;
        recovered.receivedAt = fromSpool;
        recovered.deliveryInterrupted = true;
        again->deliver(recovered);
        EXPECT_EQ(again->heldCount(), combinedBefore ? 0 : 2);
        // Another document with the same receipt second and bytes but its own identity is held.
        ReceivedDocument other = recovered;
        other.documentID = "001765941071789-FFFFFFFFFFFF";
        again->deliver(other);
        EXPECT_EQ(again->heldCount(), combinedBefore ? 1 : 3);
    }
}

// A combine done again after a stop hands the destination the same identity, by which it can tell the combined
// document it may have been given already.
TEST_F(CombiningDestinationTest, ACombineDoneAgainCarriesTheSameIdentity) {
    const fs::path combine = folder.path() / "combine";
    const fs::path copy = folder.path() / "copy";
    {
        auto first = CombiningDestination::make(inner, combine, 3600, "Combiner", reader());
        first->deliver(pdfDocument(5, "Minutes"));
        first->deliver(pdfDocument(6, "Agenda"));
        fs::copy(combine, copy);
        ASSERT_TRUE(first->release());
    }
    std::vector<std::string> held;
    for (const auto& entry : fs::directory_iterator(copy)) {
        fs::copy(entry.path(), combine / entry.path().filename());
        if (entry.path().extension() == ".pdf") held.push_back(entry.path().filename().string());
    }
    fs::remove(combine / CombiningDestination::kCombinedList);
    std::sort(held.begin(), held.end());
    // The mark names the attempt's identity, which a combine done again after a stop carries once more.
    const std::string identity = inner->documents().at(0).documentID;
    writeWholeFile(combine / CombiningDestination::kCombineMarker,
                   held[0] + "\n" + held[1] + "\n" + CombiningDestination::kMarkerIdentity + identity + "\n");
    auto again = CombiningDestination::make(inner, combine, 3600, "Combiner", reader());
    ASSERT_TRUE(again->release());
    const auto documents = inner->documents();
    ASSERT_EQ(documents.size(), 2u);
    EXPECT_TRUE(documents[0].documentID.starts_with("combined-")) << documents[0].documentID;
    EXPECT_TRUE(isDocumentID(documents[0].documentID));
    EXPECT_EQ(documents[1].documentID, documents[0].documentID);
    EXPECT_TRUE(documents[1].deliveryInterrupted);
}

// Hands every document over to be finished later, as a user's session does; its answer for each identity is
// set by the test: none yet, saved, or failed.
class HandingDestination final : public HandingOverDestination {
public:
    enum class Answer { none, saved, failed };

    Delivery deliver(const ReceivedDocument& document) override {
        std::lock_guard guard(lock_);
        identities_.push_back(document.documentID);
        return Delivery{.files = {}, .notes = {"Kept for ann."}, .handedOver = true};
    }
    std::optional<Delivery> outcome(const ReceivedDocument& document) override {
        std::lock_guard guard(lock_);
        const Answer answer = answers_.contains(document.documentID) ? answers_.at(document.documentID) : Answer::none;
        if (answer == Answer::failed) throw std::runtime_error("Could not save into /home/ann/Print: Permission denied");
        if (answer == Answer::none) return std::nullopt;
        return Delivery{.files = {"/home/ann/Print/Combined.pdf"}, .notes = {"Saved by ann's session."}};
    }
    void settled(const ReceivedDocument& document) override {
        std::lock_guard guard(lock_);
        settled_.push_back(document.documentID);
    }
    void answer(const std::string& identity, Answer answer) {
        std::lock_guard guard(lock_);
        answers_[identity] = answer;
    }
    std::vector<std::string> identities() const {
        std::lock_guard guard(lock_);
        return identities_;
    }
    std::vector<std::string> settledIdentities() const {
        std::lock_guard guard(lock_);
        return settled_;
    }

private:
    mutable std::mutex lock_;
    std::map<std::string, Answer> answers_;
    std::vector<std::string> identities_;
    std::vector<std::string> settled_;
};

// A combine handed to a session that finishes it later keeps its documents held until the answer comes. A late
// failure is reported like any failed combine (by the timer's hook, or to a release that finds it), leaves the
// documents held, and the next combine is a new attempt with its own identity, which the old answer never
// stands for; the one that saves removes them. Each answer is settled once it is taken.
TEST_F(CombiningDestinationTest, ACombineHandedOverStaysHeldUntilItsAnswerAndAFailureIsANewAttemptNext) {
    auto handing = std::make_shared<HandingDestination>();
    auto destination = CombiningDestination::make(handing, folder.path() / "combine", 3600, "Combiner", reader());
    destination->setOnAutomaticRelease([this](const auto& outcome) { outcomes.add(outcome); });
    destination->deliver(pdfDocument(1, "Minutes"));
    destination->deliver(pdfDocument(2, "Agenda"));

    const std::optional<Delivery> handed = destination->release();
    ASSERT_TRUE(handed);
    EXPECT_TRUE(handed->handedOver);
    EXPECT_EQ(handed->notes.back(), "Kept for ann.");
    EXPECT_EQ(destination->heldCount(), 2) << "held until the session answers";
    const std::optional<Delivery> still = destination->release();
    ASSERT_TRUE(still);
    EXPECT_TRUE(still->handedOver);
    ASSERT_EQ(handing->identities().size(), 1u) << "no second hand-over while the first is out";
    const std::string first = handing->identities()[0];

    // The session fails: the check that follows the hand-over reports it.
    handing->answer(first, HandingDestination::Answer::failed);
    ASSERT_TRUE(outcomes.waitFor(1, 30s));
    const CombiningDestination::Outcome reported = outcomes.at(0);
    const auto* failure = std::get_if<std::exception_ptr>(&reported);
    ASSERT_TRUE(failure);
    EXPECT_EQ(test::thrownError<std::runtime_error>([&] { std::rethrow_exception(*failure); })->what(),
              std::string("Could not save into /home/ann/Print: Permission denied"));
    EXPECT_EQ(destination->heldCount(), 2);
    EXPECT_EQ(handing->settledIdentities(), std::vector<std::string>{first});

    // The owner mends the folder: the next release is a new attempt, and its answer decides.
    ASSERT_TRUE(destination->release());
    ASSERT_EQ(handing->identities().size(), 2u);
    const std::string second = handing->identities()[1];
    EXPECT_NE(second, first);
    EXPECT_TRUE(isDocumentID(second)) << second;
    handing->answer(second, HandingDestination::Answer::saved);
    ASSERT_TRUE(outcomes.waitFor(2, 30s));
    const CombiningDestination::Outcome answered = outcomes.at(1);
    const auto* saved = std::get_if<Delivery>(&answered);
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->handedOver);
    EXPECT_EQ(saved->files, std::vector<fs::path>{"/home/ann/Print/Combined.pdf"});
    EXPECT_EQ(saved->notes.front(), "Combined 2 documents into one PDF.");
    EXPECT_EQ(destination->heldCount(), 0);
    EXPECT_EQ(handing->settledIdentities(), (std::vector<std::string>{first, second}));
    EXPECT_EQ(listing(folder.path() / "combine"), std::vector<std::string>{CombiningDestination::kCombinedList});
}

// After a merge that failed each document is saved on its own; one handed to the session stays held until its
// answer comes like a combined PDF, and the documents after it wait: none is lost to a failure nobody reads, and
// none is saved twice.
TEST_F(CombiningDestinationTest, ADocumentSavedOnItsOwnAndHandedOverStaysHeldUntilItsAnswer) {
    auto handing = std::make_shared<HandingDestination>();
    auto destination = CombiningDestination::make(handing, folder.path() / "combine", 3600, "Combiner", reader());
    destination->setOnAutomaticRelease([this](const auto& outcome) { outcomes.add(outcome); });
    const auto start = std::chrono::system_clock::now();
    destination->deliver(pdfDocument(1, "First", 1, start));
    ReceivedDocument damaged = pdfDocument(2, "Damaged", 1, start + 1s);
    damaged.data = SharedBytes(bytesOf("%PDF-1.4 this is no PDF at all"));
    destination->deliver(damaged);

    const std::optional<Delivery> handed = destination->release();
    ASSERT_TRUE(handed);
    EXPECT_TRUE(handed->handedOver);
    EXPECT_TRUE(handed->notes.front().starts_with("Could not combine them (")) << handed->notes.front();
    ASSERT_EQ(handing->identities().size(), 1u) << "the next waits for the answer";
    EXPECT_EQ(destination->heldCount(), 2);

    const std::string first = handing->identities()[0];
    handing->answer(first, HandingDestination::Answer::failed);
    ASSERT_TRUE(outcomes.waitFor(1, 30s));
    const CombiningDestination::Outcome failed = outcomes.at(0);
    EXPECT_NE(std::get_if<std::exception_ptr>(&failed), nullptr);
    EXPECT_EQ(destination->heldCount(), 2) << "a failed save keeps it held";
    EXPECT_EQ(handing->settledIdentities(), std::vector<std::string>{first});

    handing->answer(first, HandingDestination::Answer::saved);
    ASSERT_TRUE(destination->release());
    ASSERT_EQ(handing->identities().size(), 2u) << "handed over again";
    EXPECT_EQ(handing->identities()[1], first) << "known by the held copy's own name";
    ASSERT_TRUE(outcomes.waitFor(2, 30s));
    const CombiningDestination::Outcome answered = outcomes.at(1);
    const auto* saved = std::get_if<Delivery>(&answered);
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->handedOver);
    EXPECT_EQ(saved->notes.front(), "Saved the document it held.");
    EXPECT_EQ(destination->heldCount(), 1) << "only the one saved goes";
}

// Holds every save until the test lets it go, and says when one has begun.
class BlockingDestination final : public Destination {
public:
    Delivery deliver(const ReceivedDocument& document) override {
        began_.set_value();
        opened_.get_future().wait();
        std::lock_guard guard(lock_);
        saved_.push_back(document.jobName);
        return Delivery{.files = {"/saved/" + document.jobName + ".pdf"}, .notes = {}};
    }
    std::future<void> began() { return began_.get_future(); }
    void open() { opened_.set_value(); }
    std::vector<std::string> saved() const {
        std::lock_guard guard(lock_);
        return saved_;
    }

private:
    std::promise<void> began_;
    std::promise<void> opened_;
    mutable std::mutex lock_;  // guards saved_
    std::vector<std::string> saved_;
};

TEST_F(CombiningDestinationTest, ARestartWaitsForACombineUnderWay) {
    auto blocking = std::make_shared<BlockingDestination>();
    auto destination = CombiningDestination::make(blocking, folder.path() / "combine", 3600, "Combiner", reader());
    destination->deliver(pdfDocument(5, "Report"));
    auto began = blocking->began();
    auto released = std::async(std::launch::async, [destination] { return destination->release(); });
    began.wait();
    std::atomic<bool> idle{false};
    auto waiting = std::async(std::launch::async, [destination, &idle] {
        destination->waitUntilIdle();
        idle = true;
    });
    // The combine is inside its save: nothing the wait can return on yet.
    EXPECT_FALSE(idle.load());
    blocking->open();
    waiting.get();
    EXPECT_TRUE(idle.load());
    EXPECT_EQ(blocking->saved(), std::vector<std::string>{"Report"});
    EXPECT_TRUE(released.get());
    EXPECT_EQ(destination->heldCount(), 0);
}

// With a real folder behind it: the file saved is the merge of the held documents, made and copied as files;
// a merge that fails still saves every document, each as it was held.
class CombiningIntoAFolderTest : public ::testing::Test {
protected:
    std::shared_ptr<CombiningDestination> make() {
        FolderDestination::Options options;
        options.folder = folder.path() / "saved";
        auto saving = std::make_shared<FolderDestination>(std::move(options));
        return CombiningDestination::make(saving, folder.path() / "combine", 3600, "Combiner", reader());
    }
    std::map<std::string, Bytes> saved() const {
        std::map<std::string, Bytes> files;
        for (const auto& entry : fs::directory_iterator(folder.path() / "saved")) {
            files[entry.path().filename().string()] = readWholeFile(entry.path());
        }
        return files;
    }
    std::vector<std::string> namesIn(const fs::path& path) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(path)) names.push_back(entry.path().filename().string());
        return names;
    }

    test::TempDir folder{"tarnix-combine-folder"};
};

TEST_F(CombiningIntoAFolderTest, TheSavedFileIsTheMergeOfTheHeldDocuments) {
    const fs::path combine = folder.path() / "combine";
    // What a stop in the middle of an earlier combine left: its combined file and the merge's temporary.
    fs::create_directories(combine);
    writeWholeFile(combine / ".combined-0123abcd.pdf", std::string_view("%PDF-1.7 cut"));
    writeWholeFile(combine / "..combined-0123abcd.pdf.Xy12Zq", std::string_view("%PDF-1.7 cut"));
    auto destination = make();
    EXPECT_TRUE(namesIn(combine).empty()) << "leftovers of a cut combine are removed at start";

    const auto start = std::chrono::system_clock::now();
    std::vector<Bytes> held;
    for (int i = 0; i < 3; ++i) {
        ReceivedDocument document = pdfDocument(10 + i, "Report", i + 1, start + std::chrono::seconds(i));
        held.push_back(document.data.copy());
        destination->deliver(document);
    }
    const auto released = destination->release();
    ASSERT_TRUE(released.has_value());
    EXPECT_EQ(released->notes.at(0), "Combined 3 documents into one PDF of 6 pages.");
    ASSERT_EQ(released->files.size(), 1u);
    const fs::path file = released->files[0];
    EXPECT_EQ(file.parent_path(), folder.path() / "saved");
    EXPECT_EQ(file.extension(), ".pdf");
    EXPECT_EQ(readWholeFile(file), PDFMerger::merge(held, std::string("Report")));
    EXPECT_EQ(namesIn(folder.path() / "saved"), std::vector<std::string>{file.filename().string()})
        << "no hidden file left beside it";
    // Only the list of what was saved stays, for a stop before the held copies went.
    EXPECT_EQ(namesIn(combine), std::vector<std::string>{CombiningDestination::kCombinedList})
        << "held documents, sidecars, marker and combined file are gone";
    // Saved as every other file of the folder: a new file under the creation mask, not the combine's private one.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(static_cast<mode_t>(fs::status(file).permissions()), 0666 & ~mask);
}

TEST_F(CombiningIntoAFolderTest, AMergeThatFailsSavesEachDocumentAsItWasHeld) {
    auto destination = make();
    const auto start = std::chrono::system_clock::now();
    const std::vector<NamedPDF> documents = {
        {"First", test::samplePDF(std::vector<test::SamplePage>(2))},
        {"Damaged", bytesOf("%PDF-1.4 this is no PDF at all")},
        {"Third", test::samplePDF({test::SamplePage{.width = 300, .height = 400, .crop = std::nullopt}})},
    };
    holdInTurn(*destination, documents, start);
    const auto released = destination->release();
    ASSERT_TRUE(released.has_value());
    EXPECT_TRUE(released->notes.at(0).ends_with("); saved 3 separately.")) << released->notes.at(0);
    ASSERT_EQ(released->files.size(), 3u);
    const auto files = saved();
    ASSERT_EQ(files.size(), 3u) << "no combined file and no hidden file in the folder";
    for (size_t i = 0; i < documents.size(); ++i) {
        const std::string name = released->files[i].filename().string();
        EXPECT_NE(name.find(documents[i].name), std::string::npos) << name;
        ASSERT_TRUE(files.contains(name)) << name;
        EXPECT_EQ(files.at(name), documents[i].pdf) << name;
    }
    // Only the list of what was saved stays, for a stop before the held copies went.
    EXPECT_EQ(namesIn(folder.path() / "combine"), std::vector<std::string>{CombiningDestination::kCombinedList});
}

// A document that opens only with the empty password is no reason to save the others one by one: they are
// combined, it is saved on its own as it was held, and the note names it.
TEST_F(CombiningIntoAFolderTest, AnEncryptedDocumentIsSavedOnItsOwnAndTheOthersCombined) {
    if (test::runTool("command -v qpdf", test::ErrorOutput::discarded).status != 0) GTEST_SKIP() << "no qpdf";
    // A document of `pages` pages that opens with the empty password.
    const auto lockedPDF = [&](int pages) {
        const fs::path plain = folder.path() / "plain.pdf";
        const fs::path locked = folder.path() / "locked.pdf";
        writeWholeFile(plain, test::samplePDF(std::vector<test::SamplePage>(static_cast<size_t>(pages))));
        test::runOrFail("qpdf --encrypt '' owner 256 -- " + test::quotedPath(plain) + " " + test::quotedPath(locked));
        Bytes bytes = readWholeFile(locked);
        fs::remove(plain);
        fs::remove(locked);
        return bytes;
    };

    auto destination = make();
    const auto start = std::chrono::system_clock::now();
    const std::vector<NamedPDF> documents = {
        {"First", test::samplePDF(std::vector<test::SamplePage>(2))},
        {"Locked", lockedPDF(1)},
        {"Third", test::samplePDF({test::SamplePage{.width = 300, .height = 400, .crop = std::nullopt}})},
    };
    holdInTurn(*destination, documents, start);
    const auto released = destination->release();
    ASSERT_TRUE(released.has_value());
    ASSERT_FALSE(released->notes.empty());
    EXPECT_EQ(released->notes.front(), "Combined 2 documents into one PDF of 3 pages.");
    EXPECT_NE(std::find(released->notes.begin(), released->notes.end(),
                        "Could not combine \"Locked\" (the PDF is encrypted); saved it separately."),
              released->notes.end())
        << released->notes.back();
    ASSERT_EQ(released->files.size(), 2u);
    const auto files = saved();
    ASSERT_EQ(files.size(), 2u);
    const std::string combinedName = released->files[0].filename().string();
    const std::string lockedName = released->files[1].filename().string();
    EXPECT_NE(lockedName.find("Locked"), std::string::npos) << lockedName;
    ASSERT_TRUE(files.contains(combinedName) && files.contains(lockedName));
    EXPECT_EQ(files.at(combinedName),
              PDFMerger::merge(std::vector<Bytes>{documents[0].pdf, documents[2].pdf},
                               std::string("First and 1 more")));
    EXPECT_EQ(files.at(lockedName), documents[1].pdf);
    EXPECT_EQ(namesIn(folder.path() / "combine"), std::vector<std::string>{CombiningDestination::kCombinedList});

    // Only encrypted documents: nothing to combine; each is saved on its own and named.
    for (int i = 0; i < 2; ++i) {
        ReceivedDocument document =
            pdfDocument(10 + i, "Locked" + std::to_string(i), 1, start + std::chrono::seconds(10 + i));
        document.data = SharedBytes(lockedPDF(2 + i));
        destination->deliver(document);
    }
    const auto alone = destination->release();
    ASSERT_TRUE(alone.has_value());
    EXPECT_EQ(alone->notes.at(0),
              "Could not combine \"Locked0\" and \"Locked1\" (the PDF is encrypted); saved them separately.");
    EXPECT_EQ(alone->files.size(), 2u);
}

}  // namespace
}  // namespace tarnix
