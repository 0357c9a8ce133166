// One durable delivery state per spooled document: what a start does with each recorded step, which deaths of
// the service count against a document, and whole-or-nothing for what an attempt wrote.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "common/delivery_progress.h"
#include "common/service_stop.h"
#include "common/suspect_drawing.h"
#include "printer/delivery_attempt.h"
#include "printer/retention.h"
#include "printer/spool_files.h"
#include "printer/spool_record.h"
#include "printer/virtual_printer.h"
#include "testkit/file_contents.h"
#include "virtual_printer_support.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::attribute;
using testing_support::Gate;
using testing_support::ippRequest;
using testing_support::kPDF;
using testing_support::listing;
using testing_support::PrinterRig;
using testing_support::TemporaryFolder;
using testing_support::TimePoint;

const TimePoint kEarlier = TimePoint(std::chrono::seconds(1'772'300'000));

SpoolRecord recordOf(int32_t jobID, const std::string& jobName) {
    ReceivedDocument document;
    document.jobID = jobID;
    document.jobName = jobName;
    document.userName = "bob";
    document.declaredFormat = "application/pdf";
    document.format = "application/pdf";
    document.receivedAt = kEarlier;
    document.documentID = "001772300000000-0123456789AB";
    SpoolRecord record("Tarnix Save to Folder", document, {}, RequestContext{});
    return record;
}

// A file of the test's own, written and then given its name as a destination would: noted with the attempt on
// this thread first.
fs::path place(const fs::path& folder, const std::string& name, const std::string& text) {
    const fs::path hidden = folder / ("." + name + ".partial");
    test::writeText(hidden, text);
    struct stat info {};
    EXPECT_EQ(::lstat(hidden.c_str(), &info), 0);
    struct stat folderInfo {};
    EXPECT_EQ(::stat(folder.c_str(), &folderInfo), 0);
    if (DeliveryProgress* progress = DeliveryProgress::current()) progress->placing(folder / name, folderInfo, info);
    fs::rename(hidden, folder / name);
    return folder / name;
}

// A printer on a spool, an archive and a folder the "destination" writes into, as a service starts it.
struct StateRig : PrinterRig {
    TemporaryFolder folder;
    fs::path spool = folder / "spool";
    fs::path archive = folder / "archive";
    fs::path saved = folder / "saved";
    StateRig() : PrinterRig(std::nullopt) {
        fs::create_directories(spool);
        fs::create_directories(saved);
        PrinterRig::start({.firstJobID = 100, .spool = spool, .archive = archive});
    }
    void leave(const std::string& name, const SpoolRecord& record) {
        test::writeText(spool / name, std::string(kPDF.begin(), kPDF.end()));
        record.writeBeside(spool / name);
    }
    fs::path day() const { return archive / Retention::dayFolder(kEarlier); }
    // The one spool document's record, read while it is being delivered.
    std::optional<SpoolRecord> spooledRecord() const {
        for (const std::string& name : listing(spool)) {
            if (name.starts_with("job-") && name.ends_with(".pdf")) return SpoolRecord::readBeside(spool / name);
        }
        return std::nullopt;
    }
};

// Each recorded step makes a start do one thing, whatever files lie about: deliver again (and count a death only
// when the document was delivered alone), ask whoever took it over, or finish leaving the spool. Records of an
// earlier build, which counted every begun delivery as a death, are read as they meant.
TEST(DeliveryState, AStartActsOnTheRecordedStepAlone) {
    enum class Outcome { delivered, keptInterrupted, notDelivered, archived, keptFailed };
    struct Case {
        const char* name;
        std::function<void(SpoolRecord&)> left;
        Outcome outcome;
        // The record while it is delivered again: its interruptions, whether it runs alone, and whether its
        // drawing is a suspect's of a helper's end.
        int64_t interruptions = 0;
        bool alone = false;
        bool suspect = false;
    };
    const std::vector<Case> cases{
        {"received", [](SpoolRecord& r) { r.delivery = DeliveryStep::received; }, Outcome::delivered, 0, false},
        {"stopped in order after an earlier death",
         [](SpoolRecord& r) {
             r.delivery = DeliveryStep::received;
             r.interruptions = 1;
             r.deliverAlone = true;
             r.attempt = 3;
         },
         Outcome::delivered, 1, true},
        {"died delivering it alone once",
         [](SpoolRecord& r) {
             r.delivery = DeliveryStep::delivering;
             r.deliveredAlone = true;
         },
         Outcome::delivered, 1, true},
        {"died delivering it alone twice",
         [](SpoolRecord& r) {
             r.delivery = DeliveryStep::delivering;
             r.deliveredAlone = true;
             r.interruptions = 1;
         },
         Outcome::keptInterrupted},
        {"died with others in flight",
         [](SpoolRecord& r) {
             r.delivery = DeliveryStep::delivering;
             r.deliveredAlone = false;
             r.interruptions = 1;
         },
         Outcome::delivered, 1, true},
        {"cut by a helper's end, then stopped in order",
         [](SpoolRecord& r) {
             r.delivery = DeliveryStep::received;
             r.interruptions = 1;
             r.drawAlone = true;
         },
         Outcome::delivered, 1, false, true},
        {"died while a suspect was drawn beside others",
         [](SpoolRecord& r) {
             r.delivery = DeliveryStep::delivering;
             r.deliveredAlone = false;
             r.drawAlone = true;
         },
         Outcome::delivered, 0, true, true},
        {"handed over", [](SpoolRecord& r) {
             r.delivery = DeliveryStep::handedOver;
             r.handedOverAs = r.documentID;
             r.interruptions = 5;
         },
         Outcome::notDelivered},
        {"saved", [](SpoolRecord& r) { r.delivery = DeliveryStep::saved; }, Outcome::archived},
        {"failed", [](SpoolRecord& r) {
             r.delivery = DeliveryStep::failed;
             r.failure = "the disk is full";
         },
         Outcome::keptFailed},
        {"earlier build, one attempt", [](SpoolRecord& r) { r.deliveryAttempts = 1; }, Outcome::delivered, 1, true},
        {"earlier build, two attempts", [](SpoolRecord& r) { r.deliveryAttempts = 2; }, Outcome::keptInterrupted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StateRig rig;
        SpoolRecord record = recordOf(5, "Minutes");
        c.left(record);
        rig.leave("job-5-1.pdf", record);
        std::optional<SpoolRecord> during;
        bool drawnAsSuspect = false;
        rig.destination->beforeDeliver = [&] {
            during = rig.spooledRecord();
            drawnAsSuspect = SuspectDrawing::current() != nullptr;
        };
        rig.printer->recoverSpool();
        rig.printer->waitForDeliveries();
        const auto received = rig.destination->received();
        const auto day = listing(rig.day());
        switch (c.outcome) {
            case Outcome::delivered:
                ASSERT_EQ(received.size(), 1u);
                EXPECT_EQ(received[0].jobName, "Minutes");
                ASSERT_TRUE(during);
                EXPECT_EQ(during->delivery, DeliveryStep::delivering);
                EXPECT_EQ(during->interruptions.value_or(0), c.interruptions);
                EXPECT_EQ(during->deliverAlone.value_or(false), c.alone);
                EXPECT_EQ(during->drawAlone.value_or(false), c.suspect);
                EXPECT_EQ(drawnAsSuspect, c.suspect);
                EXPECT_EQ(during->deliveredAlone, true) << "nothing else was in flight";
                ASSERT_EQ(day.size(), 2u);
                EXPECT_EQ(SpoolRecord::readBeside(rig.day() / day[0])->delivery, DeliveryStep::archived);
                break;
            case Outcome::keptInterrupted:
            case Outcome::keptFailed: {
                EXPECT_TRUE(received.empty());
                ASSERT_EQ(day.size(), 2u);
                const auto kept = SpoolRecord::readBeside(rig.day() / day[0]);
                ASSERT_TRUE(kept);
                EXPECT_EQ(kept->delivery, DeliveryStep::failed);
                EXPECT_EQ(kept->deliveryFailed, true);
                if (c.outcome == Outcome::keptFailed) {
                    EXPECT_EQ(kept->failure, "the disk is full");
                    EXPECT_TRUE(rig.printer->recentJobs(10).empty()) << "its failure was told when it failed";
                } else {
                    ASSERT_EQ(rig.printer->recentJobs(10).size(), 1u);
                    EXPECT_EQ(rig.printer->recentJobs(10)[0].stateMessage,
                              "Could not save: delivery was interrupted twice; kept to print again");
                }
                break;
            }
            case Outcome::notDelivered:
                EXPECT_TRUE(received.empty());
                EXPECT_TRUE(day.empty());
                EXPECT_EQ(SpoolRecord::readBeside(rig.spool / "job-100-1.pdf")->delivery, DeliveryStep::handedOver);
                break;
            case Outcome::archived:
                EXPECT_TRUE(received.empty());
                EXPECT_EQ(day, (std::vector<std::string>{"job-5-1.pdf", "job-5-1.pdf.json"}));
                EXPECT_TRUE(rig.printer->recentJobs(10).empty());
                break;
        }
        if (c.outcome != Outcome::notDelivered) {
            EXPECT_EQ(listing(rig.spool), std::vector<std::string>{});
        }
    }
}

// Whole or nothing: a failed attempt removes every file it placed, and only those (a file the owner put under
// one of its names since is theirs), and the failure says what stays. An attempt the service died in has its
// files removed by the next start, from the journal, before the document is delivered again.
TEST(DeliveryState, WhatACutAttemptWroteIsRemovedAndNothingElse) {
    for (const bool crashed : {false, true}) {
        SCOPED_TRACE(crashed ? "crashed" : "failed");
        StateRig rig;
        const fs::path mine = rig.saved / "mine.txt";
        test::writeText(mine, "the owner's own");
        if (!crashed) {
            rig.destination->beforeDeliver = [&] {
                place(rig.saved, "Minutes - page 1.png", "one");
                place(rig.saved, "Minutes - page 2.png", "two");
                // The owner replaces one of them with a file of their own before the attempt fails.
                fs::remove(rig.saved / "Minutes - page 2.png");
                test::writeText(rig.saved / "Minutes - page 2.png", "theirs now");
                place(rig.saved, "Minutes - page 3.png", "three");
            };
            rig.destination->failure = std::make_exception_ptr(std::runtime_error("page 4 is beyond the limits"));
            rig.leave("job-5-1.pdf", recordOf(5, "Minutes"));
        } else {
            // A run that died with the attempt in flight: its record says delivering, its journal names its files.
            SpoolRecord record = recordOf(5, "Minutes");
            record.writeBeside(rig.spool / "job-5-1.pdf");
            test::writeText(rig.spool / "job-5-1.pdf", std::string(kPDF.begin(), kPDF.end()));
            {
                DeliveryAttempt attempt(rig.spool / "job-5-1.pdf", record);
                const DeliveryProgress::Scope listening(&attempt);
                place(rig.saved, "Minutes - page 1.png", "one");
                place(rig.saved, "Minutes - page 2.png", "two");
                fs::remove(rig.saved / "Minutes - page 2.png");
                test::writeText(rig.saved / "Minutes - page 2.png", "theirs now");
                place(rig.saved, "Minutes - page 3.png", "three");
            }
            EXPECT_EQ(SpoolRecord::readBeside(rig.spool / "job-5-1.pdf")->delivery, DeliveryStep::delivering);
            EXPECT_TRUE(fs::exists(SpoolFiles::attemptJournal(rig.spool / "job-5-1.pdf")));
            std::vector<std::string> savedDuring;
            rig.destination->beforeDeliver = [&] { savedDuring = listing(rig.saved); };
            rig.printer->recoverSpool();
            rig.printer->waitForDeliveries();
            EXPECT_EQ(savedDuring, (std::vector<std::string>{"Minutes - page 2.png", "mine.txt"}))
                << "the cut attempt's pages went before the document was delivered again";
            ASSERT_EQ(rig.destination->received().size(), 1u);
            EXPECT_TRUE(rig.destination->received()[0].deliveryInterrupted);
            EXPECT_EQ(listing(rig.spool), std::vector<std::string>{});
            continue;
        }
        rig.printer->recoverSpool();
        rig.printer->waitForDeliveries();
        EXPECT_EQ(listing(rig.saved), (std::vector<std::string>{"Minutes - page 2.png", "mine.txt"}));
        EXPECT_EQ(test::readText(rig.saved / "Minutes - page 2.png"), "theirs now");
        const auto day = listing(rig.day());
        ASSERT_EQ(day.size(), 2u);
        const auto kept = SpoolRecord::readBeside(rig.day() / day[0]);
        EXPECT_EQ(kept->delivery, DeliveryStep::failed);
        EXPECT_EQ(kept->failure, "page 4 is beyond the limits");
        EXPECT_TRUE(kept->written.empty());
        EXPECT_EQ(rig.printer->recentJobs(1)[0].stateMessage, "Could not save: page 4 is beyond the limits");
        EXPECT_EQ(listing(rig.spool), std::vector<std::string>{});
    }
}

// The journal of an attempt the service died in leads its removal only into the very folder written into: a
// printer's folder kept elsewhere through a link has its pages removed, while a folder renamed and replaced by a
// link to another folder of the owner's since leaves that other folder untouched.
TEST(DeliveryState, ACutAttemptsJournalRemovesOnlyFromTheFolderWrittenInto) {
    for (const bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "folder swapped for a link since" : "folder reached through a link");
        StateRig rig;
        const fs::path real = rig.folder / "real";
        const fs::path named = rig.folder / "named";
        const fs::path other = rig.folder / "other";
        fs::create_directories(real);
        fs::create_directories(other);
        fs::create_directory_symlink(real, named);
        test::writeText(other / "Minutes - page 1.png", "the owner's own");
        const fs::path spooled = rig.spool / "job-5-1.pdf";
        SpoolRecord record = recordOf(5, "Minutes");
        record.writeBeside(spooled);
        test::writeText(spooled, std::string(kPDF.begin(), kPDF.end()));
        {
            DeliveryAttempt attempt(spooled, record);
            const DeliveryProgress::Scope listening(&attempt);
            place(named, "Minutes - page 1.png", "one");
            place(named, "Minutes - page 2.png", "two");
        }
        if (swapped) {
            fs::remove(named);
            fs::create_directory_symlink(other, named);
        }
        EXPECT_TRUE(DeliveryAttempt::removeWritten(spooled).empty());
        EXPECT_EQ(listing(other), std::vector<std::string>{"Minutes - page 1.png"});
        EXPECT_EQ(test::readText(other / "Minutes - page 1.png"), "the owner's own");
        // Swapped, the pages are not where the journal's path leads: they stay rather than anything else going.
        EXPECT_EQ(listing(real), swapped ? (std::vector<std::string>{"Minutes - page 1.png", "Minutes - page 2.png"})
                                         : std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(SpoolFiles::attemptJournal(spooled)));
    }
}

// The render helper's end cuts a document's delivery short: what the attempt wrote goes, and the document is
// delivered again at once, its drawing from then on a suspect's (in the suspects' helper; the record says so before
// the redelivery begins, for a stop between). The end counts against it only when its work was all the helper held:
// the second such keeps it to print again; ends beside other work never do. A document delivered straight from its
// request, with no spool file to keep, counts its ends alike and fails at the second.
TEST(DeliveryState, AHelpersEndDeliversTheDocumentAgainAsASuspectAndCountsOnlyWhatTheHelperHeldAlone) {
    struct Case {
        const char* name;
        std::vector<bool> ends;  // whether each end found the document's work all the helper held
        bool kept;
        bool spooled = true;
    };
    const std::vector<Case> cases{
        {"beside other work, three times", {false, false, false}, false},
        {"alone once", {true}, false},
        {"alone twice", {true, true}, true},
        {"alone, beside other work, alone", {true, false, true}, true},
        {"from its request, alone once", {true}, false, false},
        {"from its request, alone twice", {true, true}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StateRig spooledRig;
        PrinterRig requestRig;
        PrinterRig& rig = c.spooled ? static_cast<PrinterRig&>(spooledRig) : requestRig;
        size_t calls = 0;
        std::vector<bool> suspects;
        std::vector<bool> recordedSuspect;
        rig.destination->beforeDeliver = [&] {
            const size_t call = calls++;
            suspects.push_back(SuspectDrawing::current() != nullptr);
            if (c.spooled && call > 0) {
                const auto record = spooledRig.spooledRecord();
                recordedSuspect.push_back(record && record->drawAlone.value_or(false));
            }
            if (call >= c.ends.size()) return;
            if (c.spooled) place(spooledRig.saved, "Minutes - page 1.png", "one");
            throw HelperStopped("the page renderer stopped while it worked on the document", c.ends[call]);
        };
        if (c.spooled) {
            spooledRig.leave("job-5-1.pdf", recordOf(5, "Minutes"));
            spooledRig.printer->recoverSpool();
            spooledRig.printer->waitForDeliveries();
        } else {
            rig.send(ippRequest(IPPOperation::printJob, {attribute("requesting-user-name", IPPValue::name("bob")),
                                                         attribute("job-name", IPPValue::name("Minutes"))}),
                     kPDF);
        }

        size_t deliveries = c.ends.size() + 1;
        for (size_t i = 0, alone = 0; i < c.ends.size(); ++i) {
            if (c.ends[i] && ++alone == 2) {
                deliveries = i + 1;
                break;
            }
        }
        EXPECT_EQ(rig.destination->received().size(), deliveries);
        std::vector<bool> expected(deliveries, true);
        expected[0] = false;
        EXPECT_EQ(suspects, expected) << "only the deliveries after an end draw as a suspect's";
        if (c.spooled) {
            EXPECT_EQ(recordedSuspect, std::vector<bool>(deliveries - 1, true));
        }
        const auto job = rig.printer->recentJobs(1).at(0);
        if (!c.spooled) {
            EXPECT_EQ(job.state, c.kept ? IPPJobState::aborted : IPPJobState::completed) << job.stateMessage;
            if (c.kept) {
                EXPECT_EQ(job.stateMessage, "Could not save: the page renderer stopped while it worked on the document");
            }
            continue;
        }
        EXPECT_EQ(listing(spooledRig.saved), std::vector<std::string>{}) << "a cut attempt's page stayed";
        EXPECT_EQ(listing(spooledRig.spool), std::vector<std::string>{});
        const auto day = listing(spooledRig.day());
        ASSERT_EQ(day.size(), 2u);
        const auto record = SpoolRecord::readBeside(spooledRig.day() / day[0]);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->drawAlone, std::nullopt) << "a kept document is a new one when printed again";
        if (c.kept) {
            EXPECT_EQ(record->deliveryFailed, true);
            EXPECT_NE(job.stateMessage.find("delivery was interrupted twice"), std::string::npos) << job.stateMessage;
        } else {
            EXPECT_EQ(record->delivery, DeliveryStep::archived);
            EXPECT_EQ(job.state, IPPJobState::completed) << job.stateMessage;
        }
    }
}

// A helper's end holds nothing back: the document it cut is delivered again at once while another printer's
// delivery is still in flight, and a delivery that begins while the suspect is delivered again does not wait for
// it either (only suspects wait for each other, for the suspects' helper).
TEST(DeliveryState, ADocumentCutByAHelpersEndIsDeliveredAgainBesideEveryOtherDelivery) {
    StateRig rig;
    TemporaryFolder others;
    const auto spooled = [&](const std::string& name) {
        SpoolRecord record = recordOf(1, name);
        record.writeBeside(others / name);
        test::writeText(others / name, "x");
        return record;
    };
    std::optional<DeliveryAttempt> elsewhere(std::in_place, others / "b.pdf", spooled("b.pdf"));

    Gate redoGate;
    std::promise<void> redoBegun;
    size_t calls = 0;
    rig.destination->beforeDeliver = [&, held = redoGate.waiter()] {
        if (calls++ == 0) throw HelperStopped("the page renderer stopped while it worked on the document", false);
        redoBegun.set_value();
        held();
    };
    rig.leave("job-5-1.pdf", recordOf(5, "Minutes"));
    rig.printer->recoverSpool();
    // Generous bounds: either wait is a deadlock when it runs out, not slowness.
    EXPECT_EQ(redoBegun.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the document cut waited for another printer's delivery";
    auto later = std::async(std::launch::async, [&] { return DeliveryAttempt(others / "c.pdf", spooled("c.pdf")).began(); });
    EXPECT_EQ(later.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "a new delivery waited for the document cut";
    // Whatever was held back goes on now.
    elsewhere.reset();
    redoGate.open();
    EXPECT_TRUE(later.get());
    rig.printer->waitForDeliveries();
    EXPECT_EQ(rig.destination->received().size(), 2u);
    EXPECT_EQ(rig.printer->recentJobs(1).at(0).state, IPPJobState::completed);
}

// A stop between a document's move and its record's never parts them: the record names where its document went
// before the document goes, and the next start brings it there, whether the move was into the archive or to the
// new name a start gives a recovered document.
TEST(DeliveryState, AMoveCutBetweenADocumentAndItsRecordIsFinished) {
    {
        StateRig rig;
        fs::create_directories(rig.day());
        SpoolRecord record = recordOf(5, "Minutes");
        record.delivery = DeliveryStep::archived;
        record.movingTo = (rig.day() / "job-5-1.pdf").string();
        record.writeBeside(rig.spool / "job-5-1.pdf");
        test::writeText(rig.day() / "job-5-1.pdf", std::string(kPDF.begin(), kPDF.end()));
        EXPECT_EQ(rig.printer->recoverSpool(), 0);
        EXPECT_EQ(listing(rig.spool), std::vector<std::string>{});
        EXPECT_EQ(listing(rig.day()), (std::vector<std::string>{"job-5-1.pdf", "job-5-1.pdf.json"}));
        EXPECT_EQ(SpoolRecord::readBeside(rig.day() / "job-5-1.pdf")->jobName, "Minutes");
    }
    {
        StateRig rig;
        SpoolRecord record = recordOf(5, "Minutes");
        record.movingTo = (rig.spool / "job-77-1.pdf").string();
        record.writeBeside(rig.spool / "job-5-1.pdf");
        test::writeText(rig.spool / "job-77-1.pdf", std::string(kPDF.begin(), kPDF.end()));
        EXPECT_EQ(rig.printer->recoverSpool(), 1);
        rig.printer->waitForDeliveries();
        const auto received = rig.destination->received();
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].jobName, "Minutes") << "delivered with its record, not as an anonymous document";
        EXPECT_EQ(received[0].documentID, "001772300000000-0123456789AB");
    }
}

// A death of the service is laid at a document's door only while it was the only delivery in flight: a second
// one beginning takes "alone" from the first; one handed over (waiting for an answer) does not count as in
// flight; and a document to be delivered alone waits until nothing else is.
TEST(DeliveryAttempts, OnlyADeliveryInFlightAloneIsCountedAgainst) {
    TemporaryFolder folder;
    const auto spooled = [&](const std::string& name, bool deliverAlone = false) {
        SpoolRecord record = recordOf(1, name);
        if (deliverAlone) record.deliverAlone = true;
        record.writeBeside(folder / name);
        test::writeText(folder / name, "x");
        return record;
    };
    const auto aloneOf = [&](const std::string& name) {
        return SpoolRecord::readBeside(folder / name)->deliveredAlone.value_or(false);
    };
    DeliveryAttempt first(folder / "a.pdf", spooled("a.pdf"));
    EXPECT_TRUE(aloneOf("a.pdf"));
    {
        DeliveryAttempt second(folder / "b.pdf", spooled("b.pdf"));
        EXPECT_FALSE(aloneOf("a.pdf"));
        EXPECT_FALSE(aloneOf("b.pdf"));
    }
    first.handedOver();
    EXPECT_EQ(SpoolRecord::readBeside(folder / "a.pdf")->delivery, DeliveryStep::handedOver);

    std::atomic<bool> begun{false};
    std::thread suspect;
    {
        DeliveryAttempt third(folder / "c.pdf", spooled("c.pdf"));
        EXPECT_TRUE(aloneOf("c.pdf")) << "a handed-over job only waits for its answer";
        suspect = std::thread([&] {
            DeliveryAttempt alone(folder / "d.pdf", spooled("d.pdf", true));
            begun = true;
            EXPECT_TRUE(aloneOf("d.pdf"));
        });
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(begun) << "began beside another delivery";
        third.saved({});
    }
    // `third` has ended: the one to be delivered alone goes on.
    suspect.join();
    EXPECT_TRUE(begun);
    ASSERT_TRUE(DeliveryAttempt::waitUntilNoneInFlight(std::chrono::minutes(2)));
}

// An orderly stop marks each delivery in flight as stopped in its record at once (a process that ends before
// the delivery does leaves it received, with no death counted, and its journal for the next start); one handed
// over stays so. The delivery cut then removes what it wrote itself.
TEST(DeliveryAttempts, AnOrderlyStopMarksTheDeliveriesInFlightStopped) {
    TemporaryFolder folder;
    const fs::path saved = folder / "saved";
    fs::create_directories(saved);
    const auto spooled = [&](const std::string& name) {
        SpoolRecord record = recordOf(1, name);
        record.writeBeside(folder / name);
        test::writeText(folder / name, "x");
        return record;
    };
    DeliveryAttempt cut(folder / "a.pdf", spooled("a.pdf"));
    {
        const DeliveryProgress::Scope listening(&cut);
        place(saved, "Minutes - page 1.png", "one");
    }
    DeliveryAttempt handed(folder / "b.pdf", spooled("b.pdf"));
    handed.handedOver();

    DeliveryAttempt::stopAll();
    const auto stopped = SpoolRecord::readBeside(folder / "a.pdf");
    EXPECT_EQ(stopped->delivery, DeliveryStep::received);
    EXPECT_EQ(stopped->deliveredAlone, std::nullopt);
    EXPECT_EQ(stopped->interruptions, std::nullopt);
    EXPECT_EQ(stopped->attempt, 1);
    EXPECT_TRUE(fs::exists(SpoolFiles::attemptJournal(folder / "a.pdf")));
    EXPECT_EQ(SpoolRecord::readBeside(folder / "b.pdf")->delivery, DeliveryStep::handedOver);

    cut.stopped();
    EXPECT_EQ(listing(saved), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(SpoolFiles::attemptJournal(folder / "a.pdf")));
    EXPECT_EQ(SpoolRecord::readBeside(folder / "a.pdf")->delivery, DeliveryStep::received);
}

}  // namespace
}  // namespace tarnix
