// What a printer entry makes of itself: its follow-up actions, file-name pattern, model name and destination.
#include "settings/virtual_printer_spec.h"

#include "common/text.h"
#include "delivery/device_names.h"

namespace tarnix {
namespace {

// Derives from one printer entry what is done with its documents: the follow-up actions, the
// file-name template, the model name, and a folder destination that is wrapped in a
// FollowUpDestination only when there are actions. Follow-ups, model name and Mac-only lists test
// the same fields separately, so a change to when a feature counts as on has to be made in each.
// An openWith of nothing but blanks counts as unset.
bool opensFiles(const std::optional<std::string>& openWith) { return openWith && !text::trimmed(*openWith).empty(); }

}  // namespace

std::vector<std::string> VirtualPrinterSpec::emailRecipients() const {
    return emailTo ? FollowUp::emailAddresses(*emailTo) : std::vector<std::string>{};
}

std::vector<FollowUp> VirtualPrinterSpec::followUps() const {
    std::vector<FollowUp> actions;
    // Comparing with true makes an absent value count as false. The actions are appended in a
    // fixed order: Photos, shortcut, email, open.
    if (addToPhotos == true) {
        std::optional<std::string> albumName;
        // A blank album name is passed on as no album at all.
        if (album && !text::trimmed(*album).empty()) albumName = std::string(text::trimmed(*album));
        actions.push_back(FollowUp::addToPhotos(albumName));
    }
    if (shortcut) actions.push_back(FollowUp::runShortcut(*shortcut));
    if (auto recipients = emailRecipients(); !recipients.empty()) actions.push_back(FollowUp::email(std::move(recipients)));
    if (opensFiles(openWith)) {
        const std::string app(text::trimmed(*openWith));
        // "default" in any letter case becomes nullopt and other text stays an application name: "
        // Default " gives nullopt, " Preview " gives "Preview".
        actions.push_back(FollowUp::open(text::asciiLowercased(app) == "default" ? std::nullopt : std::optional<std::string>(app)));
    }
    return actions;
}

FileNameTemplate VirtualPrinterSpec::nameTemplate() const {
    // A pattern that has a problem falls back to the standard template instead of failing here.
    if (fileName && !FileNameTemplate::problem(*fileName)) return FileNameTemplate(*fileName);
    return FileNameTemplate::standard();
}

std::string VirtualPrinterSpec::modelName() const {
    // The first match wins: an entry with both addToPhotos and a shortcut is "Tarnix Add to
    // Photos".
    if (addToPhotos == true) return "Tarnix Add to Photos";
    if (shortcut) return "Tarnix Run Shortcut";
    if (!emailRecipients().empty()) return "Tarnix Email";
    if (save == SaveFormat::images) return "Tarnix Save as Images";
    return "Tarnix Save to Folder";
}

VirtualPrinterSpec::MacOnlyFeatures VirtualPrinterSpec::macOnlyFeatures() const {
    MacOnlyFeatures features;
    if (addToPhotos == true) features.required.push_back("Add to Photos");
    if (shortcut) features.required.push_back("Shortcuts");
    if (!emailRecipients().empty()) features.required.push_back("emailing from Mail");
    if (opensFiles(openWith)) features.skipped.push_back("opening in an app");
    if (searchable == true) features.skipped.push_back("searchable text");
    return features;
}

// Clears exactly the two fields that macOnlyFeatures lists as skipped; the required ones stay in
// the copy.
VirtualPrinterSpec VirtualPrinterSpec::withoutMacConveniences() const {
    VirtualPrinterSpec copy = *this;
    copy.openWith.reset();
    copy.searchable.reset();
    return copy;
}

std::shared_ptr<FolderDestination> VirtualPrinterSpec::folderDestination(
    const std::filesystem::path& folder, std::shared_ptr<PageRenderer> renderer,
    const std::function<std::shared_ptr<TextRecognizer>()>& textRecognizer,
    std::shared_ptr<DocumentReader> reader) const {
    FolderDestination::Options options;
    options.folder = folder;
    options.format = saveFormat();
    options.renderer = std::move(renderer);
    options.reader = std::move(reader);
    options.resolution = resolution.value_or(kDefaultResolution);
    options.nameTemplate = nameTemplate();
    options.deviceNames = DeviceNames::shared();
    // Searchable text applies only to saved documents, and an absent `save` counts as a document
    // here. wantsSearchable is set even when no recognizer is supplied, so the wish is kept apart
    // from the means.
    if (addToPhotos != true && searchable == true && (!save || *save == SaveFormat::document)) {
        if (textRecognizer) options.textRecognizer = textRecognizer();
        options.wantsSearchable = true;
    }
    return std::make_shared<FolderDestination>(std::move(options));
}

std::shared_ptr<Destination> VirtualPrinterSpec::destination(const std::filesystem::path& folder,
                                                             std::shared_ptr<CommandRunner> runner,
                                                             std::shared_ptr<PageRenderer> renderer,
                                                             std::shared_ptr<TextRecognizer> textRecognizer,
                                                             std::shared_ptr<DocumentReader> reader) const {
    // The lambda may capture the parameter by reference because folderDestination calls it, if at
    // all, before returning and does not keep it.
    auto saving = folderDestination(folder, std::move(renderer), [&] { return textRecognizer; }, std::move(reader));
    std::vector<FollowUp> actions = followUps();
    if (actions.empty()) return saving;
    return std::make_shared<FollowUpDestination>(std::move(saving), std::move(actions), std::move(runner));
}

}  // namespace tarnix
