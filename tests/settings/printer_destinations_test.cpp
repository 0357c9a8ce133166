#include <gtest/gtest.h>

#include <functional>

#include "delivery/folder_destination.h"
#include "delivery/follow_up.h"
#include "settings/virtual_printer_spec.h"

namespace tarnix {
namespace {

class NoRunner final : public CommandRunner {
public:
    CommandResult run(const std::string&, const std::vector<std::string>&, double) override { return {}; }
};

class NoRecognizer final : public TextRecognizer {
public:
    std::optional<TextLayerResult> addTextLayer(std::span<const uint8_t>) override { return std::nullopt; }
};

VirtualPrinterSpec named(const std::string& name) {
    VirtualPrinterSpec entry;
    entry.name = name;
    return entry;
}

TEST(PrinterDestinationsTest, AnEntryWithOnlyANameSavesDocumentsToTheFolder) {
    const VirtualPrinterSpec entry = named("Desk");
    EXPECT_EQ(entry.saveFormat(), SaveFormat::document);
    EXPECT_TRUE(entry.followUps().empty());
    EXPECT_EQ(entry.nameTemplate().pattern(), "{date} {time} {job}");
    EXPECT_EQ(entry.modelName(), "Tarnix Save to Folder");
    const auto destination = entry.destination("/tmp/desk", std::make_shared<NoRunner>(), nullptr);
    const auto* folder = dynamic_cast<const FolderDestination*>(destination.get());
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->options().folder, "/tmp/desk");
    EXPECT_EQ(folder->options().format, SaveFormat::document);
    EXPECT_EQ(folder->options().resolution, 150);
    EXPECT_FALSE(folder->options().wantsSearchable);
    EXPECT_FALSE(folder->options().textRecognizer);
    EXPECT_EQ(folder->options().deviceNames, DeviceNames::shared());
}

TEST(PrinterDestinationsTest, FollowUpsComeInTheirFixedOrder) {
    struct Case {
        VirtualPrinterSpec entry;
        std::vector<FollowUp> expected;
        std::string model;
    };
    using Spec = VirtualPrinterSpec;
    auto with = [](const std::function<void(Spec&)>& change) {
        VirtualPrinterSpec entry = named("P");
        change(entry);
        return entry;
    };
    const std::vector<Case> cases{
        {with([](Spec& s) { s.addToPhotos = true; s.album = "   "; }), {FollowUp::addToPhotos()}, "Tarnix Add to Photos"},
        {with([](Spec& s) { s.addToPhotos = true; s.album = "  Trips \t"; }), {FollowUp::addToPhotos("Trips")},
         "Tarnix Add to Photos"},
        {with([](Spec& s) { s.openWith = "DEFAULT"; }), {FollowUp::open()}, "Tarnix Save to Folder"},
        {with([](Spec& s) { s.openWith = "  Viewer "; }), {FollowUp::open("Viewer")}, "Tarnix Save to Folder"},
        {with([](Spec& s) { s.openWith = "   "; }), {}, "Tarnix Save to Folder"},
        {with([](Spec& s) { s.shortcut = ""; }), {FollowUp::runShortcut("")}, "Tarnix Run Shortcut"},
        {with([](Spec& s) { s.shortcut = " S "; s.save = SaveFormat::images; }), {FollowUp::runShortcut(" S ")},
         "Tarnix Run Shortcut"},
        {with([](Spec& s) { s.emailTo = " ,; ,"; }), {}, "Tarnix Save to Folder"},
        {with([](Spec& s) { s.emailTo = "a@b.org; c@d.net"; }), {FollowUp::email({"a@b.org", "c@d.net"})}, "Tarnix Email"},
        {with([](Spec& s) { s.save = SaveFormat::images; }), {}, "Tarnix Save as Images"},
        {with([](Spec& s) {
             s.openWith = "Viewer";
             s.emailTo = "a@b.org";
             s.shortcut = "S";
             s.addToPhotos = true;
         }),
         {FollowUp::addToPhotos(), FollowUp::runShortcut("S"), FollowUp::email({"a@b.org"}), FollowUp::open("Viewer")},
         "Tarnix Add to Photos"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.entry.followUps(), c.expected) << c.model;
        EXPECT_EQ(c.entry.modelName(), c.model);
    }
}

TEST(PrinterDestinationsTest, PatternsFallBackToTheStandardOne) {
    VirtualPrinterSpec entry = named("P");
    entry.fileName = "{job} by {user}";
    EXPECT_EQ(entry.nameTemplate().pattern(), "{job} by {user}");
    entry.fileName = "{job} {nope}";
    EXPECT_EQ(entry.nameTemplate().pattern(), "{date} {time} {job}");
}

TEST(PrinterDestinationsTest, PhotosForceImagesWithoutTextLayerAndFollowUpsWrapTheFolder) {
    VirtualPrinterSpec entry = named("P");
    entry.addToPhotos = true;
    entry.save = SaveFormat::document;
    entry.searchable = true;
    entry.resolution = 300;
    const auto destination = entry.destination("/tmp/p", std::make_shared<NoRunner>(), nullptr, std::make_shared<NoRecognizer>());
    const auto* followUps = dynamic_cast<const FollowUpDestination*>(destination.get());
    ASSERT_TRUE(followUps);
    EXPECT_EQ(followUps->followUps().front(), FollowUp::addToPhotos());
    const auto* folder = dynamic_cast<const FolderDestination*>(followUps->saving().get());
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->options().format, SaveFormat::images);
    EXPECT_EQ(folder->options().resolution, 300);
    EXPECT_FALSE(folder->options().wantsSearchable);
    EXPECT_FALSE(folder->options().textRecognizer);
}

TEST(PrinterDestinationsTest, SearchableDocumentsAskTheHookOnlyWhenALayerIsWanted) {
    int asked = 0;
    auto hook = [&] {
        ++asked;
        return std::shared_ptr<TextRecognizer>();
    };
    VirtualPrinterSpec entry = named("P");
    entry.searchable = true;
    const auto searchable = entry.folderDestination("/tmp/p", nullptr, hook);
    EXPECT_TRUE(searchable->options().wantsSearchable);
    EXPECT_FALSE(searchable->options().textRecognizer);
    EXPECT_EQ(asked, 1);
    entry.save = SaveFormat::images;
    EXPECT_FALSE(entry.folderDestination("/tmp/p", nullptr, hook)->options().wantsSearchable);
    EXPECT_EQ(asked, 1);
    entry.save = SaveFormat::document;
    auto recognizer = std::make_shared<NoRecognizer>();
    const auto withRecognizer = entry.destination("/tmp/p", std::make_shared<NoRunner>(), nullptr, recognizer);
    EXPECT_EQ(dynamic_cast<const FolderDestination&>(*withRecognizer).options().textRecognizer, recognizer);
}

TEST(PrinterDestinationsTest, FeaturesThisComputerLacks) {
    VirtualPrinterSpec entry = named("P");
    entry.addToPhotos = true;
    entry.shortcut = "S";
    entry.emailTo = "a@b.org";
    entry.openWith = "default";
    entry.searchable = true;
    const auto features = entry.macOnlyFeatures();
    EXPECT_EQ(features.required, (std::vector<std::string>{"Add to Photos", "Shortcuts", "emailing from Mail"}));
    EXPECT_EQ(features.skipped, (std::vector<std::string>{"opening in an app", "searchable text"}));
    const VirtualPrinterSpec plain = entry.withoutMacConveniences();
    EXPECT_FALSE(plain.openWith);
    EXPECT_FALSE(plain.searchable);
    EXPECT_TRUE(plain.macOnlyFeatures().skipped.empty());
    EXPECT_EQ(plain.shortcut, "S");
}

}  // namespace
}  // namespace tarnix
