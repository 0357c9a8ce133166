// Holding documents back and combining them into one PDF after a quiet window.
#include "delivery/combining_destination.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <system_error>
#include <utility>

#include "common/describe.h"
#include "common/private_folders.h"
#include "common/files.h"
#include "common/follow_up_error.h"
#include "common/time_format.h"
#include "common/whole_files.h"
#include "common/file_descriptor.h"
#include "conversion/pdf_merger.h"
#include "conversion/pdf_object.h"
#include "delivery/page_renderer.h"
#include "json/json_time.h"
#include "printer/uuid.h"

namespace tarnix {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

// The first note of documents saved one by one because they could not be combined.
std::string couldNotCombine(const std::string& which, const std::string& reason, const std::string& saved) {
    return "Could not combine " + which + " (" + reason + "); saved " + saved + " separately.";
}

// Held documents by their job names in quotes ("A", "B" and "C"); a document without one by its file's name.
std::string heldNames(const std::vector<std::filesystem::path>& files,
                      const std::vector<std::optional<CombiningDestination::Held>>& records) {
    std::string names;
    for (size_t i = 0; i < files.size(); ++i) {
        if (i != 0) names += i + 1 == files.size() ? " and " : ", ";
        const auto& record = records[i];
        names += "\"" + (record && !record->jobName.empty() ? record->jobName : files[i].filename().string()) + "\"";
    }
    return names;
}

// Margin around a JPEG placed on a page of its own size.
constexpr double kJPEGMargin = 18;

bool endsWith(const std::string& text, std::string_view end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

fs::path sidecarOf(const fs::path& pdf) {
    fs::path sidecar = pdf;
    sidecar.replace_extension(".json");
    return sidecar;
}

std::optional<CombiningDestination::Held> readHeld(const fs::path& sidecar) {
    try {
        const Bytes text = readWholeFile(sidecar);
        const json::Value value = json::parseDocument(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
        return json::Reader(value).as<CombiningDestination::Held>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The most names a combine marker is read with; a marker listing more is not one this service wrote.
constexpr size_t kMaxMarkerBytes = 1 << 20;

// FNV-1a over the bytes: tells a document from another held at the same millisecond, in a list only this
// service writes in its own folder.
constexpr uint64_t kFingerprintStart = 14695981039346656037ULL;

uint64_t fingerprintOf(std::span<const uint8_t> bytes, uint64_t hash = kFingerprintStart) {
    for (uint8_t byte : bytes) {
        hash ^= byte;
        hash *= 1099511628211ULL;
    }
    return hash;
}

std::string fingerprintText(uint64_t hash) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

std::string fingerprint(std::span<const uint8_t> bytes) { return fingerprintText(fingerprintOf(bytes)); }

// A held document as the list of saved ones names it after its name: its size and fingerprint, " SIZE HASH";
// read a piece at a time, so that no document is whole in memory for it. Empty when it cannot be read.
std::string sizeAndFingerprint(const fs::path& file) {
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return " 0 " + fingerprint({});
    uint64_t hash = kFingerprintStart;
    uint64_t size = 0;
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        hash = fingerprintOf(std::span<const uint8_t>(buffer, static_cast<size_t>(got)), hash);
        size += static_cast<uint64_t>(got);
    }
    return " " + std::to_string(size) + " " + fingerprintText(hash);
}

// Whether two files of this service's own folder hold the same bytes; read a piece at a time. False when either
// cannot be read.
bool sameContents(const fs::path& a, const fs::path& b) {
    FileDescriptor first(::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    FileDescriptor second(::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!first || !second) return false;
    static constexpr size_t kPiece = 65536;
    std::vector<uint8_t> one(kPiece), other(kPiece);
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(first.get(), one.data(), kPiece, at);
        if (got < 0) return false;
        size_t matched = 0;
        while (matched < static_cast<size_t>(got)) {
            const ssize_t more = ::pread(second.get(), other.data() + matched, static_cast<size_t>(got) - matched,
                                         at + static_cast<off_t>(matched));
            if (more <= 0) return false;
            matched += static_cast<size_t>(more);
        }
        if (!std::equal(one.begin(), one.begin() + got, other.begin())) return false;
        if (got == 0) {
            uint8_t beyond = 0;
            return ::pread(second.get(), &beyond, 1, at) == 0;
        }
        at += got;
    }
}

// A new file of this service's own folder for a result the reader writes, read and written through the
// descriptor returned.
FileDescriptor newPrivateFile(const fs::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) throw fs::filesystem_error("cannot create", path, std::error_code(errno, std::generic_category()));
    return fd;
}

// A second descriptor of the same open file, for the reader to write through.
FileDescriptor sameFile(const FileDescriptor& fd) {
    FileDescriptor second(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!second) throw std::system_error(errno, std::generic_category(), "handing a file to the page renderer");
    return second;
}

// A result the reader could not write into the folder (a full disk), said with the folder; other errors unchanged.
[[noreturn]] void rethrowNamingFolder(const std::string& what, const fs::path& folder) {
    try {
        throw;
    } catch (const ResultWriteError& error) {
        throw Error(what + " could not be written to " + folder.string() + ": " +
                    describe(std::system_error(error.errorNumber(), std::generic_category())));
    }
}

// The combined document's identity: the same for the same held documents, so that a combine done again after a
// stop is known to the destination that may have it already.
std::string combinedID(const std::vector<fs::path>& files) {
    std::string names;
    for (const fs::path& file : files) names += file.filename().string() + "\n";
    return "combined-" + fingerprint(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(names.data()), names.size()));
}

std::string plural(int64_t count, const std::string& word) {
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

}  // namespace

CombiningDestination::Held CombiningDestination::Held::fromJSON(const json::Reader& reader) {
    Held held;
    held.jobID = reader.get<int32_t>("jobID");
    held.jobName = reader.get<std::string>("jobName");
    held.userName = reader.get<std::string>("userName");
    held.clientAddress = reader.getOptional<std::string>("clientAddress");
    const json::Reader received = reader["receivedAt"];
    const auto time = json::parseTime(received.string());
    if (!time) received.fail("not an ISO 8601 time");
    held.receivedAt = *time;
    held.documentID = reader.getOptional<std::string>("documentID");
    if (held.documentID && !isDocumentID(*held.documentID)) held.documentID.reset();
    return held;
}

json::Value CombiningDestination::Held::toJSON() const {
    json::Value value = json::Value::object();
    value["jobID"] = jobID;
    value["jobName"] = jobName;
    value["userName"] = userName;
    json::putOptional(value, "clientAddress", clientAddress);
    value["receivedAt"] = timefmt::iso8601(receivedAt);
    json::putOptional(value, "documentID", documentID);
    return value;
}

CombiningDestination::CombiningDestination(std::shared_ptr<Destination> inner, fs::path folder, double window,
                                           std::string printerName, std::shared_ptr<DocumentReader> reader)
    : inner_(std::move(inner)),
      folder_(std::move(folder)),
      window_(window),
      printerName_(std::move(printerName)),
      reader_(std::move(reader)),
      queue_("Tarnix combine " + printerName_) {}

std::shared_ptr<CombiningDestination> CombiningDestination::make(std::shared_ptr<Destination> inner, fs::path folder,
                                                                 double window, std::string printerName,
                                                                 std::shared_ptr<DocumentReader> reader) {
    std::shared_ptr<CombiningDestination> destination(new CombiningDestination(
        std::move(inner), std::move(folder), window, std::move(printerName), std::move(reader)));
    destination->timer_ = std::thread(runTimer, destination->state_, std::weak_ptr(destination));
    std::error_code ignored;
    createPrivateFolders(destination->folder_, ignored);
    removeLeftovers(destination->folder_);
    destination->finishRemovals();
    if (!destination->heldFiles().empty() || fs::exists(destination->combineMarker(), ignored)) {
        destination->schedule();
    }
    // A combined PDF handed over before the stop: its answer is asked for at once, not a window later.
    if (const std::optional<Marker> marker = destination->readMarker(); marker && marker->handed) {
        destination->armCheck();
    }
    return destination;
}

CombiningDestination::~CombiningDestination() {
    {
        std::lock_guard guard(state_->lock);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    // The last holder may be the timer thread itself, which then ends on its own once it sees `stopping`.
    if (timer_.joinable()) {
        if (timer_.get_id() == std::this_thread::get_id()) {
            timer_.detach();
        } else {
            timer_.join();
        }
    }
    queue_.stop();
}

void CombiningDestination::setOnAutomaticRelease(std::function<void(const Outcome&)> hook) {
    std::lock_guard guard(state_->lock);
    state_->onAutomaticRelease = std::move(hook);
}

std::string CombiningDestination::heldName(const ReceivedDocument& document) {
    const double milliseconds =
        std::chrono::duration<double, std::milli>(document.receivedAt.time_since_epoch()).count();
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%015.0f", milliseconds);
    return std::string(stamp) + "-" + std::to_string(document.jobID) + "-" + std::to_string(document.documentNumber) +
           "-" + UUID::random().uuidString().substr(0, 6);
}

Delivery CombiningDestination::deliver(const ReceivedDocument& document) {
    const bool isPDF = document.format == "application/pdf";
    const bool isJPEG = document.format == "image/jpeg";
    if (!isPDF && !isJPEG && document.format != "image/urf" && document.format != "image/pwg-raster") {
        throw FollowUpError::couldNot("combine it", document.format + " can't be added to a PDF");
    }

    createPrivateFolders(folder_);
    const std::string name = heldName(document);
    const Held held{.jobID = document.jobID,
                    .jobName = document.jobName,
                    .userName = document.userName,
                    .clientAddress = document.clientAddress,
                    .receivedAt = document.receivedAt,
                    .documentID = isDocumentID(document.documentID) ? std::optional(document.documentID)
                                                                    : std::nullopt};
    const fs::path partial = folder_ / ("." + name + ".partial");
    const fs::path kept = folder_ / (name + ".pdf");
    try {
        // What a phone printed, and who printed it, is this account's alone.
        if (isPDF) {
            writeWholeFile(partial, document.data, false, 0600);
        } else {
            // Raster and JPEG become a PDF outside this process, written straight into the hidden file.
            const FileDescriptor file = newPrivateFile(partial);
            try {
                DocumentReader::PDFLayout layout{.title = document.jobName};
                if (isJPEG) layout.margin = kJPEGMargin;
                reader_->toPDF(document.data, document.format, layout, [&] { return sameFile(file); });
            } catch (...) {
                rethrowNamingFolder("the PDF", folder_);
            }
        }
        // Held before the service stopped, and the spool did not yet know: the copy already here is this one.
        if (document.deliveryInterrupted && (alreadyHeld(document, partial) || alreadySaved(document, partial))) {
            removeQuietly(partial);
            return keptNote();
        }
        writeWholeFile(folder_ / (name + ".json"), json::write(held.toJSON(), json::kEscapedLineStyle), false, 0600);
        fs::rename(partial, kept);
    } catch (...) {
        // A hidden partial never counts as held; it is removed here so that a full disk leaves no litter. A lone
        // sidecar never counts either, and stays harmless until the name comes round again (it never does).
        removeQuietly(partial);
        removeQuietly(folder_ / (name + ".json"));
        throw;
    }

    schedule();
    return keptNote();
}

Delivery CombiningDestination::keptNote() const {
    const int64_t count = static_cast<int64_t>(heldFiles().size());
    const auto minutes = static_cast<int64_t>(std::round(window_ / 60));
    return Delivery{.files = {},
                    .notes = {"Kept to combine with the next ones (" + std::to_string(count) +
                              " waiting). They're saved as one PDF when released (tarnixd control release), or after " +
                              plural(minutes, "minute") + " with nothing new."},
                    .keptToCombine = true};
}

std::optional<fs::path> CombiningDestination::alreadyHeld(const ReceivedDocument& document,
                                                           const fs::path& pdf) const {
    if (isDocumentID(document.documentID)) {
        // Its receipt time comes back from the spool in whole seconds and its job number is new, so only its
        // identity tells it.
        for (const fs::path& file : heldFiles()) {
            const std::optional<Held> held = readHeld(sidecarOf(file));
            if (held && held->documentID == document.documentID) return file;
        }
        return std::nullopt;
    }
    // The name begins with the receipt time, which a document keeps across restarts (its job number does not).
    const std::string stamp = heldName(document).substr(0, heldName(document).find('-') + 1);
    for (const fs::path& file : heldFiles()) {
        if (file.filename().string().starts_with(stamp) && sameContents(file, pdf)) return file;
    }
    return std::nullopt;
}

void CombiningDestination::removeLeftovers(const fs::path& folder) {
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // A document being held when the service stopped: its request never heard it was kept.
        if (name.starts_with(".") && endsWith(name, ".partial")) removeQuietly(it->path());
        // A combined PDF (or the merge's own temporary beside it) that a stop kept from being saved: the combine
        // is done again from the held documents.
        if (name.starts_with(kCombinedPrefix) || name.starts_with("." + std::string(kCombinedPrefix))) {
            removeQuietly(it->path());
        }
    }
}

fs::path CombiningDestination::combineMarker() const { return folder_ / kCombineMarker; }

void CombiningDestination::waitUntilIdle() {
    {
        // No combine starts on its own any more: a restart is about to replace this destination.
        std::lock_guard guard(state_->lock);
        state_->deadline.reset();
        state_->checkAt.reset();
        state_->generation += 1;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    if (!queue_.async([done] { done->set_value(); })) return;
    finished.wait();
}

int64_t CombiningDestination::heldCount() const { return static_cast<int64_t>(heldFiles().size()); }

std::vector<fs::path> CombiningDestination::heldFiles() const {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (endsWith(name, ".pdf") && !name.starts_with(".")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    std::vector<fs::path> files;
    files.reserve(names.size());
    for (const std::string& name : names) files.push_back(folder_ / name);
    return files;
}

void CombiningDestination::schedule() {
    {
        std::lock_guard guard(state_->lock);
        state_->generation += 1;
        state_->pendingGeneration = state_->generation;
        state_->deadline = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(window_));
    }
    state_->wake.notify_all();
}

void CombiningDestination::runTimer(std::shared_ptr<TimerState> state, std::weak_ptr<CombiningDestination> destination) {
    std::unique_lock guard(state->lock);
    while (!state->stopping) {
        if (!state->deadline && !state->checkAt) {
            state->wake.wait(guard);
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (state->checkAt && now >= *state->checkAt) {
            state->checkAt.reset();
            guard.unlock();
            if (auto self = destination.lock()) {
                self->queue_.async([destination] {
                    if (auto running = destination.lock()) running->checkFired();
                });
            }
            guard.lock();
            continue;
        }
        if (!state->deadline || now < *state->deadline) {
            auto until = state->deadline.value_or(*state->checkAt);
            if (state->checkAt && *state->checkAt < until) until = *state->checkAt;
            state->wake.wait_until(guard, until);
            continue;
        }
        const int64_t generation = state->pendingGeneration;
        state->deadline.reset();
        guard.unlock();
        if (auto self = destination.lock()) {
            self->queue_.async([destination, generation] {
                if (auto running = destination.lock()) running->timerFired(generation);
            });
        }
        guard.lock();
    }
}

void CombiningDestination::timerFired(int64_t generation) {
    std::function<void(const Outcome&)> hook;
    {
        std::lock_guard guard(state_->lock);
        if (state_->generation != generation) return;
        hook = state_->onAutomaticRelease;
    }
    combineAndReport(hook);
}

void CombiningDestination::combineAndReport(const std::function<void(const Outcome&)>& hook) {
    try {
        bool waiting = false;
        std::optional<Delivery> delivery = combineNaming(waiting);
        if (delivery && !waiting && hook) hook(Outcome(std::move(*delivery)));
    } catch (...) {
        if (hook) hook(Outcome(std::current_exception()));
        schedule();
    }
}

void CombiningDestination::armCheck() {
    {
        std::lock_guard guard(state_->lock);
        if (state_->stopping) return;
        state_->checkAt = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(kHandOverCheckSeconds));
    }
    state_->wake.notify_all();
}

void CombiningDestination::checkFired() {
    const std::optional<Marker> marker = readMarker();
    if (!marker || !marker->handed) return;
    std::function<void(const Outcome&)> hook;
    {
        std::lock_guard guard(state_->lock);
        hook = state_->onAutomaticRelease;
    }
    // The answer of the owner's session: saved, or a failure reported like that of any combine.
    combineAndReport(hook);
}

void CombiningDestination::writeMarker(const std::vector<fs::path>& files, const std::string& identity,
                                       bool handed, const std::optional<FileIdentity>& place) const {
    std::string text;
    for (const fs::path& file : files) text += file.filename().string() + "\n";
    text += std::string(kMarkerIdentity) + identity + "\n";
    if (handed) text += std::string(kMarkerHanded) + "\n";
    if (handed && place) text += std::string(kMarkerPlace) + place->text() + "\n";
    // Without the mark a stop during the save repeats it; that is no reason to keep the documents waiting.
    try {
        writeWholeFile(combineMarker(), std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                       false, 0600);
    } catch (const std::exception&) {
    }
}

std::optional<CombiningDestination::Marker> CombiningDestination::readMarker() const {
    std::error_code error;
    const auto size = fs::file_size(combineMarker(), error);
    if (error || size > kMaxMarkerBytes) return std::nullopt;
    Bytes bytes;
    try {
        bytes = readWholeFile(combineMarker());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    Marker marker;
    std::string line;
    for (uint8_t byte : bytes) {
        if (byte != '\n') {
            line.push_back(static_cast<char>(byte));
            continue;
        }
        // Only names of held documents in this folder, never a path elsewhere.
        if (!line.empty() && line.find('/') == std::string::npos && !line.starts_with(".") && endsWith(line, ".pdf")) {
            marker.names.push_back(line);
        } else if (line.starts_with(kMarkerIdentity) && isDocumentID(line.substr(std::strlen(kMarkerIdentity)))) {
            marker.identity = line.substr(std::strlen(kMarkerIdentity));
        } else if (line == kMarkerHanded) {
            marker.handed = true;
        } else if (line.starts_with(kMarkerPlace)) {
            marker.place = FileIdentity::parse(std::string_view(line).substr(std::strlen(kMarkerPlace)));
        }
        line.clear();
    }
    // A hand-over is followed by its identity; without one there is nothing to ask about.
    if (!marker.identity) marker.handed = false;
    return marker;
}

std::vector<std::string> CombiningDestination::savedList() const {
    const fs::path list = folder_ / kCombinedList;
    std::error_code error;
    const auto size = fs::file_size(list, error);
    if (error || size > kMaxMarkerBytes) return {};
    Bytes bytes;
    try {
        bytes = readWholeFile(list, kMaxMarkerBytes);
    } catch (const std::exception&) {
        return {};
    }
    std::vector<std::string> lines;
    std::string line;
    for (uint8_t byte : bytes) {
        if (byte != '\n') {
            line.push_back(static_cast<char>(byte));
            continue;
        }
        if (!line.empty()) lines.push_back(line);
        line.clear();
    }
    return lines;
}

void CombiningDestination::recordSaved(const std::vector<fs::path>& files,
                                       const std::vector<std::string>& sizesAndFingerprints) const {
    std::string text;
    size_t count = 0;
    for (size_t i = 0; i < files.size() && i < sizesAndFingerprints.size(); ++i, ++count) {
        text += files[i].filename().string() + sizesAndFingerprints[i];
        if (const std::optional<Held> held = readHeld(sidecarOf(files[i])); held && held->documentID) {
            text += " " + *held->documentID;
        }
        text += "\n";
    }
    for (const std::string& line : savedList()) {
        if (++count > kCombinedListLength) break;
        text += line + "\n";
    }
    try {
        writeFileAtomically(folder_ / kCombinedList, text, 0600);
    } catch (const std::exception&) {
        // Without the list a stop during the removal has those documents combined again; they still go now.
    }
}

void CombiningDestination::finishRemovals() const {
    for (const std::string& line : savedList()) {
        const std::string name = line.substr(0, line.find(' '));
        // Only names of held documents in this folder, never a path elsewhere.
        if (name.empty() || name.find('/') != std::string::npos || name.starts_with(".") || !endsWith(name, ".pdf")) {
            continue;
        }
        std::error_code error;
        if (!fs::exists(folder_ / name, error)) continue;
        removeQuietly(folder_ / name);
        removeQuietly(sidecarOf(folder_ / name));
    }
}

bool CombiningDestination::alreadySaved(const ReceivedDocument& document, const fs::path& pdf) const {
    if (isDocumentID(document.documentID)) {
        const std::string identity = " " + document.documentID;
        for (const std::string& line : savedList()) {
            // name, size, hash, identity: the identity is the fourth field.
            if (std::count(line.begin(), line.end(), ' ') == 3 && line.ends_with(identity)) return true;
        }
        return false;
    }
    const std::string name = heldName(document);
    const std::string stamp = name.substr(0, name.find('-') + 1);
    const std::string tail = sizeAndFingerprint(pdf);
    for (const std::string& line : savedList()) {
        if (line.starts_with(stamp) && line.ends_with(tail)) return true;
    }
    return false;
}

std::vector<HeldDocumentRef> CombiningDestination::lastAttempt() const {
    std::lock_guard guard(attemptLock_);
    return lastAttempt_;
}

void CombiningDestination::noteAttempt(const std::vector<fs::path>& files) {
    std::vector<HeldDocumentRef> documents;
    for (const fs::path& file : files) {
        if (const std::optional<Held> held = readHeld(sidecarOf(file))) {
            documents.push_back(
                HeldDocumentRef{.jobID = held->jobID, .documentID = held->documentID.value_or(""), .receivedAt = held->receivedAt});
        }
    }
    std::lock_guard guard(attemptLock_);
    lastAttempt_ = std::move(documents);
}

std::optional<Delivery> CombiningDestination::combineNaming(bool& waiting) {
    {
        std::lock_guard guard(attemptLock_);
        lastAttempt_.clear();
    }
    std::optional<Delivery> delivery = combineNow(waiting);
    if (delivery) delivery->combined = lastAttempt();
    return delivery;
}

std::optional<Delivery> CombiningDestination::release() {
    auto task = std::make_shared<std::packaged_task<std::optional<Delivery>()>>([self = shared_from_this()] {
        bool waiting = false;
        return self->combineNaming(waiting);
    });
    std::future<std::optional<Delivery>> result = task->get_future();
    if (!queue_.async([task] { (*task)(); })) {
        throw FollowUpError::reported("The printer is stopping; its held documents stay for the next start.");
    }
    return result.get();
}

std::string CombiningDestination::title(const std::vector<std::optional<Held>>& records) {
    std::vector<std::optional<std::string>> names;
    names.reserve(records.size());
    for (const auto& record : records) names.push_back(record ? std::optional(record->jobName) : std::nullopt);
    return title(names);
}

std::string CombiningDestination::title(const std::vector<std::optional<std::string>>& jobNames) {
    std::vector<const std::string*> names;
    for (const auto& name : jobNames) {
        if (name) names.push_back(&*name);
    }
    if (names.empty()) return "Combined";
    bool allEqual = true;
    for (const std::string* name : names) allEqual = allEqual && *name == *names.front();
    if (allEqual) return *names.front();
    if (names.front()->empty()) return "Combined";
    return *names.front() + " and " + std::to_string(jobNames.size() - 1) + " more";
}

void CombiningDestination::discardSaved(const std::vector<fs::path>& files) const {
    // The list names each document by its size and a hash of its bytes, read a piece at a time, so that this too
    // keeps no document whole in memory.
    std::vector<std::string> named;
    named.reserve(files.size());
    for (const fs::path& file : files) named.push_back(sizeAndFingerprint(file));
    recordSaved(files, named);
    for (const fs::path& file : files) {
        removeQuietly(file);
        removeQuietly(sidecarOf(file));
    }
    removeQuietly(combineMarker());
}

std::optional<Delivery> CombiningDestination::followHandOver(const Marker& marker, const std::vector<fs::path>& files,
                                                             bool& waiting) {
    noteAttempt(files);
    const auto handing = std::dynamic_pointer_cast<HandingOverDestination>(inner_);
    // Asked of the very place it was handed over in, when the destination said where that was.
    ReceivedDocument probe{.printerName = printerName_, .documentID = *marker.identity, .handedOverTo = marker.place};
    std::optional<Delivery> outcome;
    try {
        outcome = handing ? handing->outcome(probe) : std::optional<Delivery>(Delivery{});
    } catch (const FollowUpError& error) {
        // Saved, and then an action failed: the documents are in the saved PDF.
        if (!error.savedFiles().empty()) {
            discardSaved(files);
        } else {
            removeQuietly(combineMarker());
        }
        if (handing) handing->settled(probe);
        throw;
    } catch (...) {
        // Not saved: the documents stay held, and the next combine is a new attempt with an identity of its own,
        // which this attempt's answer can never pass for.
        removeQuietly(combineMarker());
        if (handing) handing->settled(probe);
        throw;
    }
    if (!outcome) {
        waiting = true;
        armCheck();
        return Delivery{.files = {},
                        .notes = {"The combined PDF of " + plural(static_cast<int64_t>(files.size()), "document") +
                                  " is still with the session that saves it; they stay held until it has."},
                        .handedOver = true};
    }
    discardSaved(files);
    if (handing) handing->settled(probe);
    // Documents that came meanwhile, or were left out of the combined PDF, are combined one window later.
    if (!heldFiles().empty()) schedule();
    Delivery delivery;
    delivery.files = std::move(outcome->files);
    // A hand-over of one document is one saved on its own after a merge that failed.
    delivery.notes.push_back(files.size() == 1 ? "Saved the document it held."
                                               : "Combined " + plural(static_cast<int64_t>(files.size()), "document") +
                                                     " into one PDF.");
    delivery.notes.insert(delivery.notes.end(), outcome->notes.begin(), outcome->notes.end());
    return delivery;
}

std::optional<Delivery> CombiningDestination::combineNow(bool& waiting) {
    // What a saved combine had not yet removed goes first: it is in the saved PDF.
    finishRemovals();
    std::vector<fs::path> files = heldFiles();
    // A combine that was under way when the service stopped may have saved its PDF already: it is done again
    // with the documents it had that are still here (some may have been saved one by one), and told that the
    // destination may hold the result.
    const std::optional<Marker> interrupted = readMarker();
    bool mayBeSaved = false;
    std::string identity;
    if (interrupted) {
        std::vector<fs::path> same;
        for (const std::string& name : interrupted->names) {
            if (std::find(files.begin(), files.end(), folder_ / name) != files.end()) same.push_back(folder_ / name);
        }
        if (!same.empty() && interrupted->handed) {
            // Handed to a session that finishes it later: its answer decides, and no other combine starts before
            // it is known (documents that came since wait for the one after).
            if (same.size() < files.size()) schedule();
            return followHandOver(*interrupted, same, waiting);
        }
        if (!same.empty()) {
            // The same identity, so that a destination that had it under way knows it.
            identity = interrupted->identity.value_or(combinedID(same));
            mayBeSaved = true;
            if (same.size() < files.size()) schedule();
            files = std::move(same);
        } else {
            // All of its documents went, so that combine finished; only its marker was left.
            removeQuietly(combineMarker());
        }
    }
    if (files.empty()) {
        removeQuietly(combineMarker());
        return std::nullopt;
    }

    noteAttempt(files);
    std::vector<std::optional<Held>> records;
    records.reserve(files.size());
    for (const fs::path& file : files) records.push_back(readHeld(sidecarOf(file)));
    // Documents the reader refuses as encrypted are left out of the combine and saved on their own after it;
    // `files` and `records` then hold only the documents combined, and these every one, in order.
    const std::vector<fs::path> allFiles = files;
    const std::vector<std::optional<Held>> allRecords = records;
    std::vector<fs::path> encryptedFiles;
    std::vector<std::optional<Held>> encryptedRecords;

    const auto discardHeld = [this, &files] { discardSaved(files); };
    // Marked before anything is saved, so that a stop at any point after this is seen by the next start. Every
    // attempt has an identity of its own, so that the answer to one that failed never stands for a later one.
    if (!mayBeSaved) {
        identity = combinedID(files) + "-" + UUID::random().uuidString().substr(0, 8);
        writeMarker(files, identity, false);
    }

    // The merge reads the held documents one at a time and writes the combined PDF to a file of this folder as
    // it is made; the destination is handed that file and a mapping of it, so no document is ever whole in memory.
    const fs::path mergedFile = folder_ / (kCombinedPrefix + UUID::random().uuidString().substr(0, 8) + ".pdf");
    struct Removal {
        const fs::path& file;
        ~Removal() { removeQuietly(file); }
    } removal{mergedFile};
    int64_t pages = 0;
    try {
        // Merged outside this process, from the held documents opened here one at a time as the merge asks for
        // them, into the file made here. Not flushed to disk: after a crash the combine is done again from the
        // held documents.
        std::vector<std::optional<std::string>> names;
        for (const auto& record : records) names.push_back(record ? std::optional(record->jobName) : std::nullopt);
        const auto openHeld = [&files](size_t index) {
            FileDescriptor fd(::open(files.at(index).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
            if (!fd) throw fs::filesystem_error("cannot open", files.at(index), std::error_code(errno, std::generic_category()));
            return fd;
        };
        DocumentReader::Merged merged;
        try {
            merged = reader_->merge(names, openHeld, newPrivateFile(mergedFile));
        } catch (const ResultWriteError&) {
            rethrowNamingFolder("the combined PDF", folder_);
        }
        pages = merged.pages;
        if (!merged.encrypted.empty()) {
            std::vector<fs::path> keptFiles;
            std::vector<std::optional<Held>> keptRecords;
            for (size_t i = 0, next = 0; i < files.size(); ++i) {
                if (next < merged.encrypted.size() && merged.encrypted[next] == i) {
                    ++next;
                    encryptedFiles.push_back(files[i]);
                    encryptedRecords.push_back(records[i]);
                } else {
                    keptFiles.push_back(files[i]);
                    keptRecords.push_back(records[i]);
                }
            }
            files = std::move(keptFiles);
            records = std::move(keptRecords);
        }
    } catch (const PDFMerger::DocumentError& error) {
        // One document stopped the combine: it is named with the cause, and every document is saved alone.
        const size_t index = error.index();
        const std::string which =
            index < files.size() ? heldNames({files[index]}, {records[index]}) : std::string("a document");
        return saveSeparately(allFiles, allRecords,
                              couldNotCombine("them", which + ": " + error.what(), std::to_string(allFiles.size())),
                              mayBeSaved);
    } catch (const PDFError& error) {
        // Refused as encrypted only when every document was: then each is named, as when only some are.
        const bool named = error.kind() == PDFError::Kind::encrypted;
        const std::string note =
            named ? couldNotCombine(heldNames(allFiles, allRecords), error.what(), allFiles.size() == 1 ? "it" : "them")
                  : couldNotCombine("them", error.what(), std::to_string(allFiles.size()));
        return saveSeparately(allFiles, allRecords, note, mayBeSaved);
    }
    const Held* first = nullptr;
    const Held* last = nullptr;
    for (const auto& record : records) {
        if (!record) continue;
        if (!first) first = &*record;
        last = &*record;
    }
    const std::string combinedTitle = title(records);
    ReceivedDocument combined{
        .jobID = last ? last->jobID : 0,
        .jobName = combinedTitle,
        .userName = first ? first->userName : std::string(),
        .declaredFormat = "application/pdf",
        .format = "application/pdf",
        .data = mapWholeFile(mergedFile),
        .receivedAt = first ? first->receivedAt : Clock::now(),
        .documentNumber = 1,
        .printerName = printerName_,
        .clientAddress = first ? first->clientAddress : std::nullopt,
        .deliveryInterrupted = mayBeSaved,
        .file = mergedFile,
        .documentID = identity,
    };
    Delivery innerDelivery;
    try {
        innerDelivery = inner_->deliver(combined);
    } catch (const PDFError& error) {
        combined.data.reset();
        const std::string count = std::to_string(allFiles.size());
        return saveSeparately(allFiles, allRecords, couldNotCombine("them", error.what(), count), mayBeSaved);
    } catch (const FollowUpError& error) {
        // Saved, and then an action failed: the held documents are in the saved PDF, so they go. Without saved
        // files the error may mean nothing was kept (an agent that could not save), so they stay for a retry.
        if (!error.savedFiles().empty()) {
            discardHeld();
        } else {
            removeQuietly(combineMarker());
        }
        settleInner(combined);
        throw;
    } catch (...) {
        // Not saved: the documents stay held, and the next combine is a new attempt.
        removeQuietly(combineMarker());
        settleInner(combined);
        throw;
    }
    if (innerDelivery.handedOver && std::dynamic_pointer_cast<HandingOverDestination>(inner_)) {
        // Handed to a session that saves it later and may still fail: the documents stay held until its answer
        // comes, which is asked for from now on and decides like any other end of a combine.
        writeMarker(files, identity, true, innerDelivery.handedOverTo);
        armCheck();
        Delivery delivery;
        delivery.handedOver = true;
        delivery.notes.push_back("Combined " + plural(static_cast<int64_t>(files.size()), "document") +
                                 " into one PDF of " + plural(pages, "page") + ".");
        delivery.notes.insert(delivery.notes.end(), innerDelivery.notes.begin(), innerDelivery.notes.end());
        return delivery;
    }
    discardHeld();
    settleInner(combined);
    Delivery delivery;
    delivery.files = std::move(innerDelivery.files);
    delivery.notes.push_back("Combined " + plural(static_cast<int64_t>(files.size()), "document") +
                             " into one PDF of " + plural(pages, "page") + ".");
    delivery.notes.insert(delivery.notes.end(), innerDelivery.notes.begin(), innerDelivery.notes.end());
    if (!encryptedFiles.empty()) {
        // Held until now, so a stop before this point combines again and leaves them out again.
        const std::string note = couldNotCombine(heldNames(encryptedFiles, encryptedRecords), PDFError::encrypted().what(),
                                                 encryptedFiles.size() == 1 ? "it" : "them");
        std::optional<Delivery> alone = saveSeparately(encryptedFiles, encryptedRecords, note, mayBeSaved);
        if (alone) {
            delivery.files.append(alone->files);
            delivery.notes.insert(delivery.notes.end(), alone->notes.begin(), alone->notes.end());
        }
    }
    return delivery;
}

void CombiningDestination::settleInner(const ReceivedDocument& document) const {
    if (const auto handing = std::dynamic_pointer_cast<HandingOverDestination>(inner_)) handing->settled(document);
}

std::optional<Delivery> CombiningDestination::saveSeparately(const std::vector<fs::path>& files,
                                                             const std::vector<std::optional<Held>>& records,
                                                             const std::string& note, bool mayBeSaved) {
    Delivery delivery;
    for (size_t i = 0; i < files.size(); ++i) {
        const std::optional<Held>& record = records[i];
        ReceivedDocument document{
            .jobID = record ? record->jobID : 0,
            .jobName = record ? record->jobName : std::string("Document"),
            .userName = record ? record->userName : std::string(),
            .declaredFormat = "application/pdf",
            .format = "application/pdf",
            // Mapped only now, one at a time, and copied from the file by whoever saves it.
            .data = mapWholeFile(files[i]),
            .receivedAt = record ? record->receivedAt : Clock::now(),
            .documentNumber = 1,
            .printerName = printerName_,
            .clientAddress = record ? record->clientAddress : std::nullopt,
            .deliveryInterrupted = mayBeSaved,
            .file = files[i],
            // The held copy's name stays the same across stops, as the list of this combine's documents does.
            .documentID = isDocumentID(files[i].stem().string()) ? files[i].stem().string() : std::string(),
        };
        Delivery one;
        try {
            one = inner_->deliver(document);
        } catch (const FollowUpError& error) {
            if (!error.savedFiles().empty()) {
                recordSaved({files[i]}, {sizeAndFingerprint(files[i])});
                removeQuietly(files[i]);
                removeQuietly(sidecarOf(files[i]));
            }
            settleInner(document);
            throw;
        } catch (...) {
            // Held for the next combine, whose delivery of it must not hear this one's answer.
            settleInner(document);
            throw;
        }
        if (one.handedOver && isDocumentID(document.documentID) &&
            std::dynamic_pointer_cast<HandingOverDestination>(inner_)) {
            // With a session that saves it later and may still fail: held, like a combined PDF handed over, until
            // its answer comes; those after it wait for the combine after that.
            writeMarker({files[i]}, document.documentID, true, one.handedOverTo);
            armCheck();
            delivery.handedOver = true;
            delivery.notes.insert(delivery.notes.end(), one.notes.begin(), one.notes.end());
            delivery.notes.insert(delivery.notes.begin(), note);
            return delivery;
        }
        // Each document goes as soon as it is saved, so that a later one that keeps failing does not have the
        // ones before it saved again (and mailed again) at every retry.
        recordSaved({files[i]}, {sizeAndFingerprint(files[i])});
        removeQuietly(files[i]);
        removeQuietly(sidecarOf(files[i]));
        settleInner(document);
        delivery.files.append(one.files);
        delivery.notes.insert(delivery.notes.end(), one.notes.begin(), one.notes.end());
    }
    removeQuietly(combineMarker());
    delivery.notes.insert(delivery.notes.begin(), note);
    return delivery;
}

}  // namespace tarnix
