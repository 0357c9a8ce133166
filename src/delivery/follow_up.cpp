// Follow-up actions on saved files and the destination that runs them after saving.
#include "delivery/follow_up.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <utility>

#include "common/describe.h"
#include "common/follow_up_error.h"
#include "common/text.h"
#include "common/utf8.h"
#include "common/white_space.h"
#include "common/whole_files.h"
#include "delivery/file_name_template.h"
#include "delivery/mail_message.h"
#include "printer/uuid.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;

std::string quotedName(const std::string& name) { return "\"" + name + "\""; }

// Line breaks as the address lists of the settings may hold them: LF, VT, FF, CR, NEL, LS, PS.
bool startsLineBreak(std::string_view text, size_t at, size_t* length) {
    // `end` starts as a copy of `at` and nextScalar moves it past the character read, so the
    // difference is that character's length in bytes. `length` is set only when the answer is
    // true.
    size_t end = at;
    const std::optional<char32_t> c = nextScalar(text, end);
    if (!c || !whitespace::isLineBreak(*c)) return false;
    *length = end - at;
    return true;
}

std::vector<fs::path> applicationFolders(const FollowUpTools& tools) {
    // A list given in the tools replaces the XDG folders altogether; the environment is then not
    // read.
    if (!tools.applicationFolders.empty()) return tools.applicationFolders;
    std::vector<fs::path> folders;
    const char* dataHome = ::getenv("XDG_DATA_HOME");
    const char* home = ::getenv("HOME");
    // Only an absolute path counts. An unset, empty or relative XDG_DATA_HOME falls through to
    // HOME, and if that is no absolute path either, no folder of the user's own is searched.
    if (dataHome != nullptr && *dataHome == '/') {
        folders.push_back(fs::path(dataHome) / "applications");
    } else if (home != nullptr && *home == '/') {
        folders.push_back(fs::path(home) / ".local/share/applications");
    }
    const char* dataDirs = ::getenv("XDG_DATA_DIRS");
    std::string dirs = dataDirs != nullptr && *dataDirs != '\0' ? dataDirs : "/usr/local/share:/usr/share";
    size_t start = 0;
    // The last piece has no colon after it, so `end` becomes the size and `start` then passes it,
    // which ends the loop. "/a:/b" (size 5) gives 0 to 2, then 3 to 5, then start 6.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = dirs.substr(start, end - start);
        // Empty and relative pieces are skipped, so "/a::b" adds only "/a/applications".
        if (!dir.empty() && dir.front() == '/') folders.push_back(fs::path(dir) / "applications");
        start = end + 1;
    }
    return folders;
}

// The "Name=" of a desktop entry's [Desktop Entry] group.
std::string desktopEntryName(const fs::path& file) {
    // A file that cannot be opened makes the first getline fail, and the answer is the empty name.
    std::ifstream in(file);
    std::string line;
    bool inEntry = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.front() == '[') {
            // Any other group header switches the flag off again: a "[Desktop Action ...]" group
            // has a Name of its own, which must not be taken for the application's.
            inEntry = line.rfind("[Desktop Entry]", 0) == 0;
            continue;
        }
        // The "=" belongs to the prefix, so translated lines such as "Name[de]=" do not match and
        // only the untranslated name is compared.
        if (inEntry && line.rfind("Name=", 0) == 0) return line.substr(5);
    }
    return {};
}

// The desktop entry of the application a user named: by its file name ("org.gnome.Evince", "evince") or by
// the name it shows ("Document Viewer"), letter case aside.
std::optional<fs::path> desktopEntry(const std::string& app, const FollowUpTools& tools) {
    const std::string wanted = text::asciiLowercased(app);
    // An empty name has to stop here, because desktopEntryName() answers an empty string for an
    // entry without a name and the two would compare equal.
    if (wanted.empty() || wanted.find('/') != std::string::npos) return std::nullopt;
    for (const auto& folder : applicationFolders(tools)) {
        std::error_code error;
        std::vector<fs::path> entries;
        // The error code keeps a missing or unreadable folder from throwing: the loop ends, what
        // was listed so far is still looked at, and the search goes on to the next folder.
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            if (it->path().extension() == ".desktop") entries.push_back(it->path());
        }
        // Directory order is unspecified; sorting makes the same entry win each time when several
        // match.
        std::sort(entries.begin(), entries.end());
        for (const auto& entry : entries) {
            const std::string stem = text::asciiLowercased(entry.stem().string());
            // Either the whole stem or its last dotted part has to match. "evince" (6) against
            // "org.gnome.evince" (16) compares from index 10 and finds the dot at 9; "myevince"
            // has no dot there and fails. The size test comes first so that the index of the dot
            // cannot go below zero.
            const bool byFile = stem == wanted ||
                                (stem.size() > wanted.size() && stem.compare(stem.size() - wanted.size(), wanted.size(), wanted) == 0 &&
                                 stem[stem.size() - wanted.size() - 1] == '.');
            // The entry's file is read only when its file name did not match already.
            if (byFile || text::asciiLowercased(desktopEntryName(entry)) == wanted) return entry;
        }
    }
    return std::nullopt;
}

// Judged by the extension alone, letter case aside; the contents are not looked at. A file without
// an extension is no picture.
bool isPicture(const fs::path& file) {
    static const std::set<std::string> kPictures{"jpg", "jpeg", "png", "heic", "tif", "tiff", "gif"};
    std::string ext = file.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    return kPictures.count(text::asciiLowercased(ext)) > 0;
}

bool isExecutable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// A program's output as a note quotes it: without the line feed, blanks and control characters it ends with.
std::string quotedOutput(std::string output) {
    while (!output.empty()) {
        // The cast matters where char is signed: a byte of 0x80 or more, as at the end of "é" in
        // UTF-8, would be negative there, count as below 0x20 and be cut off.
        const auto last = static_cast<unsigned char>(output.back());
        if (last > 0x20 && last != 0x7F) break;
        output.pop_back();
    }
    return output;
}

// Status 0 is the only success; the output is then ignored. The error quotes the output in full,
// where checkOpenerStatus() keeps one line.
void checkStatus(const CommandResult& result, const std::string& label) {
    if (result.status != 0) {
        throw FollowUpError::failed("Could not " + label, result.status, quotedOutput(result.output));
    }
}

// An opener's output as a note quotes it: its first line that says anything, trimmed and cut to a few words'
// worth. xdg-open on a computer without a desktop lists every browser it tried, one line each.
std::string firstLine(const std::string& output) {
    std::string_view rest = output;
    while (!rest.empty()) {
        // CR LF is cut at the CR; the LF left over makes an empty line, which the loop skips.
        const size_t end = rest.find_first_of("\r\n");
        const std::string line = whitespace::trimmed(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty()) continue;
        if (line.size() <= FollowUp::kOpenerLineBytes) return line;
        return std::string(utf8Prefix(line, FollowUp::kOpenerLineBytes)) + "...";
    }
    return {};
}

void checkOpenerStatus(const CommandResult& result, const std::string& label) {
    if (result.status != 0) throw FollowUpError::failed("Could not " + label, result.status, firstLine(result.output));
}

// "Could not <label>: <reason>.", saying "Could not <label>" once when the error already does.
std::string couldNotNote(const std::string& label, const std::exception& error) {
    // For "open in the default app" and the error "no display" this gives "Could not open in the
    // default app: no display."; an error that starts with the lead already only gets its full
    // stop, if it lacks one.
    std::string text = describe(error);
    const std::string lead = "Could not " + label;
    if (!text.starts_with(lead)) text = lead + ": " + text;
    return text.ends_with(".") ? text : text + ".";
}

}  // namespace

// An absent app means the default application to label() and run(). An empty string is still a
// name: desktopEntry() finds nothing for it and the action fails.
FollowUp FollowUp::open(std::optional<std::string> app) { return FollowUp(Kind::open, std::move(app), {}); }

FollowUp FollowUp::addToPhotos(std::optional<std::string> album) { return FollowUp(Kind::addToPhotos, std::move(album), {}); }

FollowUp FollowUp::runShortcut(std::string name) { return FollowUp(Kind::runShortcut, std::move(name), {}); }

FollowUp FollowUp::email(std::vector<std::string> to) { return FollowUp(Kind::email, std::nullopt, std::move(to)); }

// Worded to follow both "Did " and "Could not ", as runAll() and the error texts put it there.
std::string FollowUp::label() const {
    switch (kind_) {
        case Kind::open: return name_ ? "open in " + *name_ : "open in the default app";
        case Kind::addToPhotos: return name_ ? "add to the Photos album " + quotedName(*name_) : "add to Photos";
        case Kind::runShortcut: return "run the Shortcut " + quotedName(name_.value_or(""));
        case Kind::email: {
            std::string joined;
            for (const auto& address : recipients_) joined += (joined.empty() ? "" : ", ") + address;
            return "email it to " + joined;
        }
    }
    return {};
}

std::vector<std::string> FollowUp::emailAddresses(std::string_view text) {
    std::vector<std::string> pieces;
    std::string piece;
    auto finish = [&] {
        std::string address = whitespace::trimmed(piece);
        if (!address.empty()) pieces.push_back(std::move(address));
        piece.clear();
    };
    for (size_t at = 0; at < text.size();) {
        size_t length = 0;
        if (text[at] == ',' || text[at] == ';') {
            finish();
            ++at;
        } else if (startsLineBreak(text, at, &length)) {
            finish();
            at += length;
        } else {
            piece += text[at++];
        }
    }
    // The last address has no separator after it and would be lost without this call.
    finish();
    return pieces;
}

bool FollowUp::isEmailAddress(std::string_view text) {
    const size_t at = text.find('@');
    if (at == std::string_view::npos || at == 0 || text.find('@', at + 1) != std::string_view::npos) return false;
    const std::string_view domain = text.substr(at + 1);
    // The search for a dot comes first because it also rejects an empty domain, as in "a@", for
    // which front() and back() would be undefined.
    if (domain.find('.') == std::string_view::npos || domain.front() == '.' || domain.back() == '.') return false;
    if (characterCount(text) > 254) return false;
    if (whitespace::contains(text)) return false;
    // Bytes of 0x80 and above pass, so letters outside ASCII are accepted. "," and ";" are what
    // emailAddresses() splits at.
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == ',' || c == ';' || c == '<' || c == '>' ||
            c == '"') {
            return false;
        }
    }
    return true;
}

std::string FollowUp::subject(const std::vector<fs::path>& files) {
    if (files.empty()) return "Printed with Tarnix";
    std::string name = files.front().stem().string();
    // The last marker is the one cut: "A - page B - page 2.png" becomes "A - page B".
    const size_t page = name.rfind(" - page ");
    if (page != std::string::npos) name.resize(page);
    return name;
}

void FollowUp::run(const std::vector<fs::path>& files, CommandRunner& runner, const FollowUpTools& tools) const {
    switch (kind_) {
        case Kind::open: {
            if (!name_) {
                // One process per file; the first that fails throws, and the files after it are
                // not opened.
                for (const auto& file : files) {
                    checkOpenerStatus(runner.run(tools.xdgOpen, {file.string()}, kOpenTimeout), label());
                }
                return;
            }
            const auto entry = desktopEntry(*name_, tools);
            if (!entry) throw FollowUpError::reported("this computer has no application named " + quotedName(*name_));
            // The entry's path comes first, then all files, so the application is launched once
            // for the whole set.
            std::vector<std::string> arguments{"launch", entry->string()};
            for (const auto& file : files) arguments.push_back(file.string());
            checkOpenerStatus(runner.run(tools.gio, arguments, kOpenTimeout), label());
            return;
        }
        case Kind::addToPhotos:
            throw FollowUpError::couldNot(label(), "Photos is not available on this computer");
        case Kind::runShortcut:
            throw FollowUpError::couldNot(label(), "Shortcuts are not available on this computer");
        case Kind::email: {
            // Asked before anything is written, so a computer without an agent gets this reason
            // and no folder is made.
            if (!isExecutable(tools.sendmail)) {
                throw FollowUpError::couldNot(label(), "this computer has no mail transfer agent (" + tools.sendmail +
                                                           " is missing)");
            }
            // The message carries the files themselves: it is written into a folder of its own that only this
            // account may enter, as a file only this account may read, and both go when sendmail is done.
            const fs::path parent = tools.workFolder.empty() ? fs::temp_directory_path() : tools.workFolder;
            // mkdtemp replaces the six X in place, so they must stay at the end of the string;
            // afterwards `pattern` holds the real path.
            std::string pattern = (parent / "tarnix-mail-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) {
                throw FollowUpError::couldNot(label(), "cannot make a folder in " + parent.string() + " (" +
                                                           std::strerror(errno) + ")");
            }
            const fs::path folder(pattern);
            // Set up before the message is written, so the folder also goes when writing or
            // sending throws. The error code keeps remove_all from throwing out of the destructor,
            // which would end the process.
            struct RemoveWhenDone {
                fs::path path;
                ~RemoveWhenDone() {
                    std::error_code ignored;
                    fs::remove_all(path, ignored);
                }
            } removeWhenDone{folder};
            const fs::path message = folder / ("tarnix-mail-" + UUID::random().uuidString() + ".eml");
            // Created empty with its narrow mode first; the message is then written to the same
            // path.
            writeWholeFile(message, std::string_view(), true, 0600);
            MailMessage::write(message, recipients_, subject(files), files, std::chrono::system_clock::now());
            // -t: the recipients come from the To header, never from the command line; -i: a line of one "."
            // does not end the message.
            checkStatus(runner.runWithInput(tools.sendmail, {"-t", "-i"}, kMailTimeout, message), label());
            return;
        }
    }
}

bool OpenerFailures::failed() {
    std::lock_guard guard(lock_);
    // Reading the old value and setting the new one happen under one lock, so of two threads
    // failing at once only one is told true. Fail, fail, success, fail answers true, false, then
    // true.
    return !std::exchange(failing_, true);
}

void OpenerFailures::succeeded() {
    std::lock_guard guard(lock_);
    failing_ = false;
}

std::vector<std::string> FollowUp::runAll(const std::vector<FollowUp>& followUps, const std::vector<fs::path>& files,
                                          CommandRunner& runner, const FollowUpTools& tools, OpenerFailures* openers) {
    std::vector<std::string> notes;
    for (const auto& followUp : followUps) {
        try {
            // Checked per action and inside the try, so having no files only leaves a note for an
            // open but fails the delivery for the others.
            if (files.empty()) throw FollowUpError::nothingToHandOver(followUp.label());
            // Each action gets its own copy: dropping the non-pictures for Photos must not take
            // them from the actions that follow.
            std::vector<fs::path> taken = files;
            if (followUp.kind() == Kind::addToPhotos) {
                taken.erase(std::remove_if(taken.begin(), taken.end(), [](const fs::path& f) { return !isPicture(f); }),
                            taken.end());
                if (taken.empty()) throw FollowUpError::nothingToHandOver("Photos (only pictures can be added)");
            }
            followUp.run(taken, runner, tools);
            if (openers && followUp.kind() == Kind::open) openers->succeeded();
            notes.push_back("Did " + followUp.label() + ".");
        } catch (const std::exception& error) {
            if (!followUp.isEssential()) {
                // Without `openers` each failure is noted. failed() also records the failure, so
                // it has to be called once per failed open.
                if (!openers || openers->failed()) notes.push_back(couldNotNote(followUp.label(), error));
                continue;
            }
            // Rethrown as a FollowUpError, the type deliver() catches to attach the saved files;
            // the next line wraps other exceptions for the same reason.
            if (const auto* known = dynamic_cast<const FollowUpError*>(&error)) throw *known;
            throw FollowUpError::couldNot(followUp.label(), describe(error));
        }
    }
    return notes;
}

// Both `saving` and `runner` must be non-null: deliver() uses the first unchecked, and the second
// whenever it runs the follow-ups.
FollowUpDestination::FollowUpDestination(std::shared_ptr<Destination> saving, std::vector<FollowUp> followUps,
                                         std::shared_ptr<CommandRunner> runner, FollowUpTools tools)
    : saving_(std::move(saving)), followUps_(std::move(followUps)), runner_(std::move(runner)), tools_(std::move(tools)) {}

Delivery FollowUpDestination::deliver(const ReceivedDocument& document) {
    // Outside the try: an exception from saving passes through unchanged and no follow-up runs.
    Delivery delivery = saving_->deliver(document);
    std::vector<std::string> notes;
    // The file list is turned into a vector only when there are follow-ups to use it.
    const std::vector<fs::path> files = followUps_.empty() ? std::vector<fs::path>{} : delivery.files.toVector();
    try {
        notes = FollowUp::runAll(followUps_, files, *runner_, tools_, &openers_);
    } catch (FollowUpError& error) {
        // The files stay saved; say which, so that whoever holds the document back knows it was kept.
        error.setSavedFiles(files);
        // A bare throw passes on the same object, caught by reference, so the files just set on it
        // reach the caller.
        throw;
    }
    // The notes of the save come first, then those of the follow-ups in the order they ran.
    delivery.notes.insert(delivery.notes.end(), notes.begin(), notes.end());
    return delivery;
}

}  // namespace tarnix
