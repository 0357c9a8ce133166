// One entry of the settings' `printers`: everything the service needs to know about one virtual printer. The
// same record travels whole in outbox tickets and control answers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "delivery/file_name_template.h"
#include "delivery/folder_destination.h"
#include "delivery/follow_up.h"
#include "json/json_reader.h"
#include "platform/command_runner.h"
#include "printer/destination.h"

namespace tarnix {

struct VirtualPrinterSpec {
    // The printer's name as clients see it; the source of its generated resource path.
    std::string name{};
    // What it saves: the document, or one image per page. Absent: the document.
    std::optional<SaveFormat> save = std::nullopt;
    // The folder it saves into; a leading "~" is expanded by the service. Absent: the service's folder.
    std::optional<std::string> folder = std::nullopt;
    // The application that opens each saved file; "default" in any letter case is the default application.
    std::optional<std::string> openWith = std::nullopt;
    std::optional<bool> addToPhotos = std::nullopt;
    // The Photos album; blank means no album.
    std::optional<std::string> album = std::nullopt;
    // A Shortcut run on the saved files.
    std::optional<std::string> shortcut = std::nullopt;
    // Dots per inch at which pages are drawn when images are saved. Absent: 150.
    std::optional<double> resolution = std::nullopt;
    std::optional<std::string> location = std::nullopt;
    // The default media, a PWG media name.
    std::optional<std::string> media = std::nullopt;
    // false: the service does not run this printer.
    std::optional<bool> enabled = std::nullopt;
    // The resource path; "/" at either end is ignored. Absent: generated from the name.
    std::optional<std::string> path = std::nullopt;
    // The account the printer belongs to. Absent: the settings' owner.
    std::optional<std::string> owner = std::nullopt;
    // The file-name pattern of saved files.
    std::optional<std::string> fileName = std::nullopt;
    // E-mail addresses the saved files are sent to.
    std::optional<std::string> emailTo = std::nullopt;
    // Jobs arriving within this many minutes are combined into one PDF.
    std::optional<int64_t> combineMinutes = std::nullopt;
    // Saved PDFs get an invisible text layer.
    std::optional<bool> searchable = std::nullopt;
    // Every job is held until it is released.
    std::optional<bool> hold = std::nullopt;

    // The 18 keys above.
    static const std::set<std::string>& keys();

    // `name` is required (null is the wrong type); every other key is read only when present and not null.
    // Keys the record does not define are not looked at here.
    static VirtualPrinterSpec fromJSON(const json::Reader& reader);
    // `name` always, every other field only when present.
    json::Value toJSON() const;

    // What the printer saves: images when it adds to Photos, otherwise `save`, otherwise the document.
    SaveFormat saveFormat() const;

    // Pages are drawn at this many dots per inch when the entry gives no resolution.
    static constexpr double kDefaultResolution = 150;

    // The addresses of emailTo as FollowUp::emailAddresses splits them; empty without emailTo.
    std::vector<std::string> emailRecipients() const;
    // The actions that follow saving, in this order, each when the entry asks for it: add to Photos (the album
    // trimmed of blanks, none when blank), the Shortcut (as written), e-mail to the recipients, opening (the
    // application trimmed; the default application for "default" in any letter case).
    std::vector<FollowUp> followUps() const;
    // fileName when it is a usable pattern, otherwise "{date} {time} {job}".
    FileNameTemplate nameTemplate() const;
    // The make and model the printer announces: "Tarnix Add to Photos", "Tarnix Run Shortcut", "Tarnix Email",
    // "Tarnix Save as Images" or "Tarnix Save to Folder", the first that applies in that order.
    std::string modelName() const;

    // The features of the entry that need applications this computer does not have (`required`: "Add to
    // Photos", "Shortcuts", "emailing from Mail"), and the conveniences withoutMacConveniences() drops
    // (`skipped`: "opening in an app", "searchable text").
    struct MacOnlyFeatures {
        std::vector<std::string> required;
        std::vector<std::string> skipped;
    };
    MacOnlyFeatures macOnlyFeatures() const;
    // The entry without openWith and searchable.
    VirtualPrinterSpec withoutMacConveniences() const;

    // The folder destination of the entry: its save format, the renderer, its resolution, its pattern and the
    // process-wide device names. PDFs get a text layer only when searchable is set, Photos is not and the
    // entry saves documents; then `textRecognizer` is asked once (it may give none, which leaves a note on
    // every saved PDF). `reader` reads what documents hold outside the service (see FolderDestination::Options).
    // The folder is neither made nor checked here.
    std::shared_ptr<FolderDestination> folderDestination(
        const std::filesystem::path& folder, std::shared_ptr<PageRenderer> renderer,
        const std::function<std::shared_ptr<TextRecognizer>()>& textRecognizer = nullptr,
        std::shared_ptr<DocumentReader> reader = nullptr) const;
    // The printer's destination: the folder destination, wrapped in a FollowUpDestination running the
    // follow-ups through `runner` when there are any.
    std::shared_ptr<Destination> destination(const std::filesystem::path& folder, std::shared_ptr<CommandRunner> runner,
                                             std::shared_ptr<PageRenderer> renderer,
                                             std::shared_ptr<TextRecognizer> textRecognizer = nullptr,
                                             std::shared_ptr<DocumentReader> reader = nullptr) const;

    // The resource path of each entry, in order, for the printers the service runs. Equal paths, and paths
    // whose folder names (slugs) are equal, are handed out once; a later entry gets a numbered variant.
    static std::vector<std::string> resourcePaths(const std::vector<VirtualPrinterSpec>& entries);

    // The new entries with `path` written into every one that has none (or a blank one): the path its printer
    // runs at now, or had in the settings in force, when that is still free; otherwise a fresh one. `running`
    // pairs each running printer's entry with its path; `previous` are the entries of the settings in force.
    static std::vector<VirtualPrinterSpec> pinPaths(
        const std::vector<VirtualPrinterSpec>& entries,
        const std::vector<std::pair<VirtualPrinterSpec, std::string>>& running,
        const std::vector<VirtualPrinterSpec>& previous);

    bool operator==(const VirtualPrinterSpec&) const = default;
};

}  // namespace tarnix
