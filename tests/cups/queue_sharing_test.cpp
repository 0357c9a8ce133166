// Tests of the sharing manager against a stand-in scheduler: printers appear, change and go with CUPS's queues,
// pools get paths of their own, and a refresh never takes away a printer it has just built.
#include "cups/queue_sharing.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <functional>

#include "cups/fake_cups.h"
#include "cups/cups_destination.h"
#include "cups/fallback_destination.h"
#include "cups/pool_destination.h"
#include "printer/spool_record.h"
#include "testkit/temp_dir.h"
#include "wire/ipp_codec.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeCUPS;

IPPAttributeGroup queueGroup(const std::string& name, const std::string& info) {
    return IPPAttributeGroup(IPPGroupTag::printer,
                             {IPPAttribute("printer-name", IPPValue::name(name)),
                              IPPAttribute("printer-info", IPPValue::text(info)),
                              IPPAttribute("device-uri", IPPValue::uri("ipp://192.0.2.1/ipp/print")),
                              IPPAttribute("printer-state", IPPValue::enumeration(3))});
}

class QueueSharingTest : public ::testing::Test {
protected:
    QueueSharingTest()
        : spool_("sharing-spool"),
          cups_([this](const FakeCUPS::Received& received) {
              if (received.request.code == 0x0002) {
                  // A slow printer: the test says when the job has gone through.
                  std::shared_future<void> gate;
                  {
                      std::lock_guard guard(lock_);
                      ++printJobs_;
                      printing_.notify_all();
                      gate = printGate_;
                  }
                  if (gate.valid()) gate.wait();
                  std::lock_guard guard(lock_);
                  return FakeCUPS::answer(received, 0,
                                          {IPPAttributeGroup(IPPGroupTag::job,
                                                             {IPPAttribute("job-id", IPPValue::integer(70 + printJobs_)),
                                                              IPPAttribute("job-state", IPPValue::enumeration(3))})});
              }
              std::lock_guard guard(lock_);
              if (received.request.code == 0x4002) {
                  if (failListing_) return FakeCUPS::answer(received, 0x0502);
                  if (queues_.empty()) return FakeCUPS::answer(received, 0x0406);
                  std::vector<IPPAttributeGroup> groups;
                  for (const auto& [name, info] : queues_) groups.push_back(queueGroup(name, info));
                  return FakeCUPS::answer(received, 0, groups);
              }
              if (received.request.code == 0x000B) {
                  return FakeCUPS::answer(
                      received, 0,
                      {IPPAttributeGroup(IPPGroupTag::printer,
                                         {IPPAttribute("printer-state", IPPValue::enumeration(3)),
                                          IPPAttribute("document-format-supported",
                                                       {IPPValue::mimeMediaType("application/pdf")})})});
              }
              return FakeCUPS::answer(received, 0x0501);
          }) {}

    std::shared_ptr<QueueSharing> make(QueueSharing::Settings settings = {}) {
        settings.spoolRoot = spool_.path();
        SharingPlan::Rules rules("Office Mac", {}, 8631, {}, {}, {}, SharingPlan::defaultNameFormat, {});
        QueueSharing::Hooks hooks{
            .uuid = [this](const CUPSQueue& queue) {
                if (building_) building_(queue);
                // Stable per name, as the service's UUID files are.
                UUID uuid;
                for (size_t i = 0; i < queue.name.size(); ++i) uuid.bytes[i % 16] ^= static_cast<uint8_t>(queue.name[i]);
                return uuid;
            },
            .advertise = [this](const BonjourRecord& record, const std::string& key) {
                std::lock_guard guard(lock_);
                hooks_.push_back("advertise " + key + " " + record.serviceName);
            },
            .withdraw = [this](const std::string& key) {
                std::lock_guard guard(lock_);
                hooks_.push_back("withdraw " + key);
            }};
        return std::make_shared<QueueSharing>(CUPSClient(IPPEndpoint::unixSocket(cups_.socket()), "svc"), router_,
                                              rules, std::make_shared<JobLog>(std::nullopt), "mac.local:8631",
                                              std::move(hooks), std::move(settings));
    }
    void setQueues(std::vector<std::pair<std::string, std::string>> queues) {
        std::lock_guard guard(lock_);
        queues_ = std::move(queues);
    }
    std::vector<std::string> takeHooks() {
        std::lock_guard guard(lock_);
        return std::exchange(hooks_, {});
    }

    test::TempDir spool_;
    std::shared_ptr<PrinterRouter> router_ = std::make_shared<PrinterRouter>();
    std::mutex lock_;  // guards queues_, failListing_, hooks_, printJobs_ and printGate_
    std::condition_variable printing_;
    int printJobs_ = 0;
    std::shared_future<void> printGate_;
    std::vector<std::pair<std::string, std::string>> queues_;
    bool failListing_ = false;
    std::vector<std::string> hooks_;
    // Called as each printer is made, under the manager's lock.
    std::function<void(const CUPSQueue&)> building_;
    FakeCUPS cups_;
};

TEST_F(QueueSharingTest, PrintersAppearChangeAndGoWithTheQueues) {
    setQueues({{"Laser", "Office Laser"}, {"Inkjet", "Photo Inkjet"}});
    auto sharing = make({.pools = {PoolSpec{"Floor", {"laser", "Photo Inkjet", "Missing"}}}});

    EXPECT_EQ(sharing->refresh(), (QueueSharing::Changes{.added = {"Inkjet", "Laser", "pool:Floor"}}));
    auto printers = sharing->printers();
    ASSERT_EQ(printers.size(), 3u);
    EXPECT_EQ(router_->printerAt("printers/Laser"), printers["Laser"]);
    const auto pool = router_->printerAt("printers/pool-Floor");
    ASSERT_EQ(pool, printers["pool:Floor"]);
    EXPECT_EQ(pool->config().makeAndModel, "Tarnix pool of 2 printers");
    const auto* poolDestination = dynamic_cast<const PoolDestination*>(pool->destination().get());
    ASSERT_NE(poolDestination, nullptr);
    EXPECT_EQ(poolDestination->members().at(1).name, "Photo Inkjet");
    EXPECT_EQ(printers["Laser"]->config().name, "Office Laser via Office Mac");
    EXPECT_EQ(takeHooks().size(), 3u);
    // What the printer list shows: every printer shared now, the pool too, the queues in the plan's order first;
    // people are shown the pool by its own name.
    std::vector<std::string> listed;
    for (const auto& entry : sharing->sharedEntries()) listed.push_back(entry.queue.name + " " + entry.resourcePath);
    EXPECT_EQ(listed, (std::vector<std::string>{"Inkjet printers/Inkjet", "Laser printers/Laser",
                                                "pool:Floor printers/pool-Floor"}));
    EXPECT_EQ(QueueSharing::shownName("pool:Floor"), "pool Floor");
    EXPECT_EQ(QueueSharing::shownName("Laser"), "Laser");

    // The same answer again: nothing rebuilt, every record handed over again.
    EXPECT_TRUE(sharing->refresh().isEmpty());
    EXPECT_EQ(sharing->printers(), printers);
    EXPECT_EQ(takeHooks(), (std::vector<std::string>{"advertise printers/Inkjet Photo Inkjet via Office Mac",
                                                     "advertise printers/Laser Office Laser via Office Mac",
                                                     "advertise printers/pool-Floor Floor via Office Mac"}));

    // A new description: the same path and UUID, a new printer and name.
    setQueues({{"Laser", "Front Laser"}, {"Inkjet", "Photo Inkjet"}});
    EXPECT_EQ(sharing->refresh(), (QueueSharing::Changes{.replaced = {"Laser", "pool:Floor"}}));
    const auto laser = sharing->printers()["Laser"];
    EXPECT_NE(laser, printers["Laser"]);
    EXPECT_EQ(laser->config().uuid, printers["Laser"]->config().uuid);
    EXPECT_EQ(router_->printerAt("printers/Laser"), laser);
    EXPECT_EQ(laser->config().name, "Front Laser via Office Mac");
    takeHooks();

    // A failed listing changes nothing; an empty one takes everything down, pools included.
    {
        std::lock_guard guard(lock_);
        failListing_ = true;
    }
    EXPECT_ANY_THROW(sharing->refresh());
    EXPECT_EQ(sharing->printers().size(), 3u);
    {
        std::lock_guard guard(lock_);
        failListing_ = false;
    }
    setQueues({});
    auto gone = sharing->refresh();
    std::sort(gone.removed.begin(), gone.removed.end());
    EXPECT_EQ(gone, (QueueSharing::Changes{.removed = {"Inkjet", "Laser", "pool:Floor"}}));
    EXPECT_TRUE(router_->printers().empty());
    EXPECT_TRUE(sharing->sharedEntries().empty());
    auto withdrawn = takeHooks();
    std::sort(withdrawn.begin(), withdrawn.end());
    EXPECT_EQ(withdrawn, (std::vector<std::string>{"withdraw printers/Inkjet", "withdraw printers/Laser",
                                                   "withdraw printers/pool-Floor"}));
}

// Start-up lower-cases the settings' queue names in full Unicode; the queue's own name must be lowered alike,
// or a backup written for "büro" never finds the queue CUPS calls "BÜRO".
TEST_F(QueueSharingTest, SettingsFindAQueueWhateverTheCaseOfItsLetters) {
    setQueues({{"BÜRO", "Büro"}, {"Laser", "Laser"}});
    auto sharing = make({.fallbacks = {{"büro", "Laser"}}});
    sharing->refresh();
    const auto printers = sharing->printers();
    EXPECT_NE(dynamic_cast<const FallbackDestination*>(printers.at("BÜRO")->destination().get()), nullptr);
    EXPECT_NE(dynamic_cast<const CUPSDestination*>(printers.at("Laser")->destination().get()), nullptr);
}

// A queue named "pool-x" showing up next to the pool "x" moves the pool to "printers/pool-x_2": the queue's new
// printer at "printers/pool-x" must survive the pool's move in the same refresh.
TEST_F(QueueSharingTest, APrinterBuiltInARefreshIsNeverTakenDownByTheSameRefresh) {
    setQueues({{"Laser", "Laser"}});
    auto sharing = make({.pools = {PoolSpec{"x", {"Laser"}}}});
    sharing->refresh();
    ASSERT_TRUE(router_->printerAt("printers/pool-x"));
    takeHooks();

    setQueues({{"Laser", "Laser"}, {"pool-x", "Pool X queue"}});
    EXPECT_EQ(sharing->refresh(), (QueueSharing::Changes{.added = {"pool-x"}, .replaced = {"pool:x"}}));
    const auto printers = sharing->printers();
    EXPECT_EQ(router_->printerAt("printers/pool-x"), printers.at("pool-x"));
    EXPECT_EQ(router_->printerAt("printers/pool-x_2"), printers.at("pool:x"));
    // The old pool's record is withdrawn before the queue's record takes the path.
    const auto hooks = takeHooks();
    const auto withdrawn = std::find(hooks.begin(), hooks.end(), "withdraw printers/pool-x");
    const auto advertised = std::find(hooks.begin(), hooks.end(), "advertise printers/pool-x Pool X queue via Office Mac");
    ASSERT_NE(withdrawn, hooks.end());
    ASSERT_NE(advertised, hooks.end());
    EXPECT_LT(withdrawn, advertised);

    sharing->stop();
    EXPECT_TRUE(sharing->printers().empty());
    EXPECT_TRUE(router_->printers().empty());
}

TEST_F(QueueSharingTest, ABadDirectAddressOrASelfBackupFallsBackToPlainCUPS) {
    setQueues({{"Laser", "Laser"}, {"Inkjet", "Inkjet"}});
    auto sharing = make({.fallbacks = {{"laser", "Laser"}, {"inkjet", "laser"}},
                         .direct = {{"laser", "lpd://printer.local/queue"}}});
    sharing->refresh();
    const auto printers = sharing->printers();
    EXPECT_NE(dynamic_cast<const CUPSDestination*>(printers.at("Laser")->destination().get()), nullptr);
    EXPECT_EQ(printers.at("Laser")->config().documentFormats, CUPSDestination::formats());
    EXPECT_NE(dynamic_cast<const FallbackDestination*>(printers.at("Inkjet")->destination().get()), nullptr);
}

// Leaves a held document of job `id`, as an earlier run would have, in the spool folder of the queue "Laser".
fs::path leaveHeldDocument(const fs::path& spoolRoot, int32_t id) {
    const fs::path folder = spoolRoot / "printers_Laser";
    fs::create_directories(folder);
    ReceivedDocument document{.jobID = id, .jobName = "Contract", .userName = "carl",
                              .declaredFormat = "application/pdf", .format = "application/pdf",
                              .documentNumber = 1};
    SpoolRecord record("Laser via Office Mac", document, {}, RequestContext{});
    record.held = true;
    const fs::path file = folder / ("job-" + std::to_string(id) + "-1.pdf");
    std::ofstream(file, std::ios::binary) << "%PDF-1.4\n%%EOF\n";
    record.writeBeside(file);
    return folder;
}

// A held document left by an earlier run comes back when its queue is first shared; when CUPS drops the queue
// and lists it again, the document is recovered again rather than left in the spool until a restart.
TEST_F(QueueSharingTest, AQueueThatComesBackGetsItsHeldDocumentsBack) {
    leaveHeldDocument(spool_.path(), 5);

    setQueues({{"Laser", "Laser"}});
    auto sharing = make({.holdQueues = {"laser"}});
    sharing->refresh();
    EXPECT_EQ(sharing->printers().at("Laser")->heldJobCount(), 1);

    setQueues({{"Inkjet", "Inkjet"}});
    sharing->refresh();
    setQueues({{"Laser", "Laser"}});
    sharing->refresh();
    EXPECT_EQ(sharing->printers().at("Laser")->heldJobCount(), 1);
}

// A queue CUPS drops while its printer holds a job: the printer is retired with the job, which stays in sight and
// comes back under its own number when the queue does (its document once, not recovered a second time); a
// retired printer whose held jobs were cancelled is let go and leaves nothing to come back.
TEST_F(QueueSharingTest, HeldJobsOfADroppedQueueStayInSightAndComeBackUnderTheirNumbers) {
    const fs::path folder = leaveHeldDocument(spool_.path(), 5);
    const auto documents = [&folder] {
        size_t count = 0;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().extension() == ".pdf") ++count;
        }
        return count;
    };
    setQueues({{"Laser", "Laser"}});
    auto sharing = make({.holdQueues = {"laser"}});
    sharing->refresh();
    const auto first = sharing->printers().at("Laser");
    const std::vector<HeldJob> held = first->heldJobs();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_TRUE(sharing->retired().empty());

    setQueues({{"Inkjet", "Inkjet"}});
    EXPECT_EQ(sharing->refresh().removed, std::vector<std::string>{"Laser"});
    EXPECT_EQ(sharing->retired(), std::vector<std::shared_ptr<VirtualPrinter>>{first});
    EXPECT_EQ(router_->printerAt("printers/Laser"), nullptr);

    setQueues({{"Laser", "Laser"}});
    sharing->refresh();
    const auto back = sharing->printers().at("Laser");
    EXPECT_EQ(back->heldJobs(), held);
    EXPECT_TRUE(sharing->retired().empty());
    EXPECT_EQ(documents(), 1u);

    setQueues({{"Inkjet", "Inkjet"}});
    sharing->refresh();
    ASSERT_EQ(sharing->retired(), std::vector<std::shared_ptr<VirtualPrinter>>{back});
    EXPECT_TRUE(back->cancelHeldJob(held[0].id, "root"));
    EXPECT_TRUE(sharing->retired().empty());
    EXPECT_EQ(documents(), 0u);
    setQueues({{"Laser", "Laser"}});
    sharing->refresh();
    EXPECT_EQ(sharing->printers().at("Laser")->heldJobCount(), 0);
}

// A queue whose description changes keeps its path: its old printer answers there until the new one takes its
// place, so that a phone asking during the refresh is never told the path is unknown.
TEST_F(QueueSharingTest, AChangedPrinterAnswersAtItsPathUntilItsSuccessorTakesOver) {
    setQueues({{"Laser", "Laser"}, {"Inkjet", "Inkjet"}});
    auto sharing = make();
    sharing->refresh();
    const auto before = router_->printerAt("printers/Laser");
    ASSERT_NE(before, nullptr);

    std::vector<std::string> answering;
    building_ = [this, &answering](const CUPSQueue& queue) {
        if (router_->printerAt("printers/" + queue.name) != nullptr) answering.push_back(queue.name);
    };
    setQueues({{"Laser", "Office Laser"}, {"Inkjet", "Inkjet"}});
    EXPECT_EQ(sharing->refresh(), (QueueSharing::Changes{.replaced = {"Laser"}}));
    EXPECT_EQ(answering, std::vector<std::string>{"Laser"});
    const auto after = router_->printerAt("printers/Laser");
    EXPECT_NE(after, before);
    EXPECT_EQ(after, sharing->printers().at("Laser"));
}

// A queue CUPS drops and lists again while its printer is still sending a job to a slow printer: the printer
// built for it again leaves that job's spool file to the delivery under way, and the job is printed once.
TEST_F(QueueSharingTest, AQueueThatComesBackWhileItsJobIsStillSentDoesNotSendItTwice) {
    cups_.serveConcurrently();
    std::promise<void> opened;
    {
        std::lock_guard guard(lock_);
        printGate_ = opened.get_future().share();
    }
    setQueues({{"Laser", "Laser"}});
    auto sharing = make();
    sharing->refresh();
    const auto first = sharing->printers().at("Laser");

    IPPMessage message;
    message.majorVersion = 2;
    message.code = 0x0002;
    message.requestID = 1;
    message.groups.emplace_back(IPPGroupTag::operation,
                                std::vector<IPPAttribute>{
                                    IPPAttribute("attributes-charset", IPPValue::charset("utf-8")),
                                    IPPAttribute("attributes-natural-language", IPPValue::naturalLanguage("en")),
                                    IPPAttribute("printer-uri", IPPValue::uri("ipp://mac.local:8631/printers/Laser")),
                                    IPPAttribute("requesting-user-name", IPPValue::name("anna"))});
    HTTPRequest request;
    request.method = "POST";
    request.target = "/printers/Laser";
    request.version = "HTTP/1.1";
    request.headers = {{"host", "mac.local:8631"}, {"content-type", "application/ipp"}};
    Bytes body = IPPEncoder::encode(message);
    const Bytes pdf = bytesOf("%PDF-1.4\n1 0 obj<</Type/Catalog>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n");
    body.insert(body.end(), pdf.begin(), pdf.end());
    request.body = std::move(body);
    ASSERT_EQ(first->respond(request, "192.168.1.30").status, 200);
    {
        std::unique_lock guard(lock_);
        ASSERT_TRUE(printing_.wait_for(guard, std::chrono::seconds(30), [this] { return printJobs_ == 1; }));
    }

    setQueues({{"Inkjet", "Inkjet"}});
    sharing->refresh();
    setQueues({{"Laser", "Laser"}});
    sharing->refresh();
    const auto second = sharing->printers().at("Laser");
    ASSERT_NE(second, first);
    opened.set_value();
    first->waitForDeliveries();
    second->waitForDeliveries();
    std::lock_guard guard(lock_);
    EXPECT_EQ(printJobs_, 1) << "the job was sent to the printer twice";
}

}  // namespace
}  // namespace tarnix
