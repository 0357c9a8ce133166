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
    VirtualPrinterSpec spec;
    spec.name = name;
    return spec;
}

TEST(PrinterDestinationsTest, AnEntryWithOnlyANameSavesDocumentsToTheFolder) {
    const VirtualPrinterSpec spec = named("Desk");
    EXPECT_EQ(spec.saveFormat(), SaveFormat::document);
    EXPECT_TRUE(spec.followUps().empty());
    EXPECT_EQ(spec.nameTemplate().pattern(), "{date} {time} {job}");
    EXPECT_EQ(spec.modelName(), "Tarnix Save to Folder");
    const auto destination = spec.destination("/tmp/desk", std::make_shared<NoRunner>(), nullptr);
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
        VirtualPrinterSpec spec;
        std::vector<FollowUp> expected;
        std::string model;
    };
    using Spec = VirtualPrinterSpec;
    auto with = [](const std::function<void(Spec&)>& change) {
        VirtualPrinterSpec spec = named("P");
        change(spec);
        return spec;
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
        EXPECT_EQ(c.spec.followUps(), c.expected) << c.model;
        EXPECT_EQ(c.spec.modelName(), c.model);
    }
}

TEST(PrinterDestinationsTest, PatternsFallBackToTheStandardOne) {
    VirtualPrinterSpec spec = named("P");
    spec.fileName = "{job} by {user}";
    EXPECT_EQ(spec.nameTemplate().pattern(), "{job} by {user}");
    spec.fileName = "{job} {nope}";
    EXPECT_EQ(spec.nameTemplate().pattern(), "{date} {time} {job}");
}

TEST(PrinterDestinationsTest, PhotosForceImagesWithoutTextLayerAndFollowUpsWrapTheFolder) {
    VirtualPrinterSpec spec = named("P");
    spec.addToPhotos = true;
    spec.save = SaveFormat::document;
    spec.searchable = true;
    spec.resolution = 300;
    const auto destination = spec.destination("/tmp/p", std::make_shared<NoRunner>(), nullptr, std::make_shared<NoRecognizer>());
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
    VirtualPrinterSpec spec = named("P");
    spec.searchable = true;
    const auto searchable = spec.folderDestination("/tmp/p", nullptr, hook);
    EXPECT_TRUE(searchable->options().wantsSearchable);
    EXPECT_FALSE(searchable->options().textRecognizer);
    EXPECT_EQ(asked, 1);
    spec.save = SaveFormat::images;
    EXPECT_FALSE(spec.folderDestination("/tmp/p", nullptr, hook)->options().wantsSearchable);
    EXPECT_EQ(asked, 1);
    spec.save = SaveFormat::document;
    auto recognizer = std::make_shared<NoRecognizer>();
    const auto withRecognizer = spec.destination("/tmp/p", std::make_shared<NoRunner>(), nullptr, recognizer);
    EXPECT_EQ(dynamic_cast<const FolderDestination&>(*withRecognizer).options().textRecognizer, recognizer);
}

TEST(PrinterDestinationsTest, FeaturesThisComputerLacks) {
    VirtualPrinterSpec spec = named("P");
    spec.addToPhotos = true;
    spec.shortcut = "S";
    spec.emailTo = "a@b.org";
    spec.openWith = "default";
    spec.searchable = true;
    const auto features = spec.macOnlyFeatures();
    EXPECT_EQ(features.required, (std::vector<std::string>{"Add to Photos", "Shortcuts", "emailing from Mail"}));
    EXPECT_EQ(features.skipped, (std::vector<std::string>{"opening in an app", "searchable text"}));
    const VirtualPrinterSpec plain = spec.withoutMacConveniences();
    EXPECT_FALSE(plain.openWith);
    EXPECT_FALSE(plain.searchable);
    EXPECT_TRUE(plain.macOnlyFeatures().skipped.empty());
    EXPECT_EQ(plain.shortcut, "S");
}

}  // namespace
}  // namespace tarnix
