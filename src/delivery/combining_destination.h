// The destination that keeps documents as PDFs in a folder and, after a quiet window or when released, merges
// them into one PDF handed to the destination that saves it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/serial_queue.h"
#include "delivery/document_reader.h"
#include "json/json_reader.h"
#include "printer/destination.h"

namespace tarnix {

class CombiningDestination final : public HoldingDestination, public std::enable_shared_from_this<CombiningDestination> {
public:
    // The sidecar of one held PDF.
    struct Held {
        int32_t jobID = 0;
        std::string jobName;
        std::string userName;
        std::optional<std::string> clientAddress;
        std::chrono::system_clock::time_point receivedAt{};
        // The document's identity (ReceivedDocument::documentID), by which a start that delivers the document
        // again after a stop knows its held copy; absent for a document without one.
        std::optional<std::string> documentID = std::nullopt;

        static Held fromJSON(const json::Reader& reader);
        json::Value toJSON() const;
        bool operator==(const Held&) const = default;
    };

    // What a combine started by the timer came to: the delivery, or the error it failed with.
    using Outcome = std::variant<Delivery, std::exception_ptr>;

    // Makes the folder (a failure is ignored: deliveries then fail making it) and, when it already holds
    // documents, schedules a combine one window from now. `window` is in seconds. `reader` turns raster and JPEG
    // into PDF and merges the held PDFs, outside this process.
    static std::shared_ptr<CombiningDestination> make(std::shared_ptr<Destination> inner, std::filesystem::path folder,
                                                      double window, std::string printerName,
                                                      std::shared_ptr<DocumentReader> reader);
    ~CombiningDestination() override;
    CombiningDestination(const CombiningDestination&) = delete;
    CombiningDestination& operator=(const CombiningDestination&) = delete;

    // Keeps the document as a PDF; the delivery has no files and one note. Throws FollowUpError::couldNot for
    // a format that cannot become a PDF, before anything is written; conversion and file errors pass on.
    Delivery deliver(const ReceivedDocument& document) override;
    std::optional<std::filesystem::path> savesTo() const override { return inner_->savesTo(); }

    int64_t heldCount() const override;
    // Combines now on the combine queue, after any combine already running; absent when nothing was held. When
    // the saving destination finishes documents later (a user's session), the combined PDF is handed over and the
    // delivery says handedOver: the documents stay held until its answer comes, which the destination asks for
    // every few seconds and reports like a combine of the timer's; a release meanwhile answers with that
    // hand-over's end once known (its failure thrown), or that it is still under way, and starts no second one.
    std::optional<Delivery> release() override;
    std::vector<HeldDocumentRef> lastAttempt() const override;

    // Stops starting combines on its own and waits for those already begun or asked for; before a restart.
    void waitUntilIdle() override;

    // The hidden file that stands while a combine saves: the held documents' names, one a line, then the
    // attempt's identity ("identity " and the identity) and, while the combined PDF is with a destination that
    // finishes it later, the line "handed" and, when the destination said where it handed it over, "place " and
    // that place (FileIdentity::text), whose answer alone counts.
    static constexpr const char* kCombineMarker = ".combining";
    static constexpr const char* kMarkerIdentity = "identity ";
    static constexpr const char* kMarkerHanded = "handed";
    static constexpr const char* kMarkerPlace = "place ";
    // How often the answer to a combined PDF handed over is asked for, in seconds.
    static constexpr double kHandOverCheckSeconds = 2;
    // How the hidden combined PDF a combine hands on begins; it goes once the delivery returns.
    static constexpr const char* kCombinedPrefix = ".combined-";
    // The hidden list of the held documents saved by the latest combines, one a line: name, size, a hash of the
    // bytes and the document's identity when it has one. Written before they are removed, so a stop part-way through the removal is finished at the next
    // start, and read when a document the spool still had comes again after a stop: one already combined is not
    // held a second time.
    static constexpr const char* kCombinedList = ".combined";
    // How many documents the list remembers.
    static constexpr size_t kCombinedListLength = 512;

    // Called on the combine queue with the outcome of each combine the timer started. Set once, before the
    // first document arrives.
    void setOnAutomaticRelease(std::function<void(const Outcome&)> hook);

    const std::shared_ptr<Destination>& inner() const { return inner_; }
    const std::filesystem::path& folder() const { return folder_; }
    double window() const { return window_; }
    const std::string& printerName() const { return printerName_; }

    // "Combined" without names, the one name when all are equal, else the first name and how many more PDFs
    // there are ("Report and 2 more"), or "Combined" when that first name is empty.
    static std::string title(const std::vector<std::optional<Held>>& records);
    // The same from the records' job names (absent for a document without a record).
    static std::string title(const std::vector<std::optional<std::string>>& jobNames);
    // The held documents' base name: receipt time in milliseconds (15 digits or more), job, document number
    // and six random characters, joined by "-", so that names sort by arrival.
    static std::string heldName(const ReceivedDocument& document);

private:
    CombiningDestination(std::shared_ptr<Destination> inner, std::filesystem::path folder, double window,
                         std::string printerName, std::shared_ptr<DocumentReader> reader);

    // What the combine marker says.
    struct Marker {
        std::vector<std::string> names;
        std::optional<std::string> identity;
        bool handed = false;
        std::optional<FileIdentity> place;
    };

    void schedule();
    std::vector<std::filesystem::path> heldFiles() const;
    // `waiting` is set when the result only says that an earlier hand-over is still unanswered.
    std::optional<Delivery> combineNow(bool& waiting);
    // The end of the combine of `files` handed over under the marker's identity: absent answer gives a delivery
    // saying it is still under way (and `waiting`); a saved one removes the documents; a failed one is thrown
    // and leaves them held for a new attempt.
    std::optional<Delivery> followHandOver(const Marker& marker, const std::vector<std::filesystem::path>& files,
                                           bool& waiting);
    void settleInner(const ReceivedDocument& document) const;
    // Lists the held documents `files` as saved, then removes them, their sidecars and the combine marker.
    void discardSaved(const std::vector<std::filesystem::path>& files) const;
    // Asks for the answer to a hand-over a few seconds from now.
    void armCheck();
    void checkFired();
    // Hands each document to the inner destination on its own; `note` leads the notes.
    std::optional<Delivery> saveSeparately(const std::vector<std::filesystem::path>& files,
                                           const std::vector<std::optional<Held>>& records, const std::string& note,
                                           bool mayBeSaved);
    Delivery keptNote() const;
    // The held copy of this document: the one with its identity, or for a document without one, the one with its
    // receipt time and exactly the bytes of the file `pdf` (its PDF, written here under a hidden name).
    std::optional<std::filesystem::path> alreadyHeld(const ReceivedDocument& document,
                                                     const std::filesystem::path& pdf) const;
    // Removes the hidden partial files of holds a stop cut short.
    static void removeLeftovers(const std::filesystem::path& folder);
    std::filesystem::path combineMarker() const;
    void writeMarker(const std::vector<std::filesystem::path>& files, const std::string& identity, bool handed,
                     const std::optional<FileIdentity>& place = std::nullopt) const;
    std::optional<Marker> readMarker() const;
    // Adds the documents to the list of those saved, before they are removed: each file's name followed by its
    // " SIZE HASH" (see sizeAndFingerprint).
    void recordSaved(const std::vector<std::filesystem::path>& files,
                     const std::vector<std::string>& sizesAndFingerprints) const;
    // The lines of that list, newest first; empty when there is none.
    std::vector<std::string> savedList() const;
    // Removes the held documents (and their sidecars) a combine saved but a stop kept it from removing.
    void finishRemovals() const;
    // Whether the list holds this document: its identity, or for one without, its receipt time and the size and
    // hash of the file `pdf`.
    bool alreadySaved(const ReceivedDocument& document, const std::filesystem::path& pdf) const;

    const std::shared_ptr<Destination> inner_;
    const std::filesystem::path folder_;
    const double window_;
    const std::string printerName_;
    const std::shared_ptr<DocumentReader> reader_;

    // What the timer thread shares with the destination; the thread holds it, and the destination only weakly,
    // so that a pending timer never keeps the destination alive.
    struct TimerState {
        std::mutex lock;  // guards every field below
        std::condition_variable wake;
        int64_t generation = 0;  // counts schedule() calls
        // The one pending timer: only the latest schedule() can still fire, every earlier one being out of date.
        std::optional<std::chrono::steady_clock::time_point> deadline;
        int64_t pendingGeneration = 0;
        // When to ask next for the answer to a combined PDF handed over.
        std::optional<std::chrono::steady_clock::time_point> checkAt;
        bool stopping = false;
        std::function<void(const Outcome&)> onAutomaticRelease;
    };

    static void runTimer(std::shared_ptr<TimerState> state, std::weak_ptr<CombiningDestination> destination);
    void timerFired(int64_t generation);
    // Combines what is held now and tells `hook` how it ended; a failed combine is tried again one window later,
    // as a new attempt.
    void combineAndReport(const std::function<void(const Outcome&)>& hook);

    // Notes the documents of the attempt that begins (on the combine queue), for lastAttempt() and the delivery.
    void noteAttempt(const std::vector<std::filesystem::path>& files);
    // combineNow, its delivery naming the documents of the attempt.
    std::optional<Delivery> combineNaming(bool& waiting);

    mutable std::mutex attemptLock_;
    std::vector<HeldDocumentRef> lastAttempt_;  // guarded by attemptLock_

    const std::shared_ptr<TimerState> state_ = std::make_shared<TimerState>();
    // Runs every combine, one at a time, whether the timer or release() asked.
    SerialQueue queue_;
    std::thread timer_;
};

}  // namespace tarnix
