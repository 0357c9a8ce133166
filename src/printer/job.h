// One IPP job of a printer, kept in memory only, and the process-wide source of job numbers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/file_list.h"
#include "printer/remote_job_status.h"
#include "wire/ipp_codes.h"
#include "wire/ipp_message.h"

namespace tarnix {

// One job, shared by the printer's job table, its held documents and queued delivery work; it lives while
// any of them refers to it. `id` and `createdAt` never change. Every other field is read and written only
// while the owning printer's lock is held: the job has no lock of its own.
struct Job {
    using Clock = std::chrono::system_clock;

    const int32_t id;
    std::string name;
    std::string userName;
    IPPJobState state = IPPJobState::pending;
    std::vector<std::string> stateReasons{"job-incoming"};
    std::string stateMessage = "Waiting for document.";
    const Clock::time_point createdAt;
    // When the first document was accepted.
    std::optional<Clock::time_point> processingAt;
    // When the job reached a final state.
    std::optional<Clock::time_point> completedAt;
    // The MIME type the client declared for the job.
    std::optional<std::string> declaredFormat;
    // The format settled on for the latest accepted document.
    std::optional<std::string> detectedFormat;
    // Documents accepted so far; also the number of the latest one.
    int64_t documentCount = 0;
    int64_t totalBytes = 0;
    // The files the destination reported, in order: every one up to kNamedSavedFiles, beyond that the first
    // ones and the latest, savedFileCount saying how many there were. A save of many page images costs the job
    // no more than a save of a few; the whole list is in the document's record.
    std::vector<std::filesystem::path> savedFiles;
    int64_t savedFileCount = 0;
    // Job numbers at the other printer, in forwarding order.
    std::vector<int32_t> remoteJobIDs;
    // The latest known status of each remote job.
    std::map<int32_t, RemoteJobStatus> remoteStatuses;
    std::optional<int32_t> impressionsCompleted;
    // Documents accepted whose processing has not ended (queued, held or running).
    int64_t pendingDocuments = 0;
    // The client said no more documents will come, or the job expired.
    bool allDocumentsReceived = false;
    // The notes of every delivery of the job, in order.
    std::vector<std::string> notes;
    // The request's job-attributes group: what the client asked of the job, passed on when forwarding and
    // echoed in the job's attributes.
    std::vector<IPPAttribute> templateAttributes;
    // The last time a document or Send-Document arrived; drives the expiry of open jobs.
    Clock::time_point lastActivity;
    // Who made the job, for the requests that change it: the client's address (absent when the job was made on
    // this computer's behalf) and the user who gave the printing password (absent without one).
    std::optional<std::string> clientAddress;
    std::optional<std::string> authenticatedUser;
    // When the destination was last asked how the forwarded jobs stand (the steady clock), and whether an ask
    // is under way: views and the background watch ask again only after a while, and never twice at once.
    std::optional<std::chrono::steady_clock::time_point> remoteAskedAt;
    bool remoteAsking = false;

    Job(int32_t id, std::string name, std::string userName, Clock::time_point createdAt,
        std::optional<std::string> declaredFormat, std::vector<IPPAttribute> templateAttributes);

    // The last remote job id; absent when the job was not forwarded.
    std::optional<int32_t> remoteJobID() const;

    static constexpr size_t kNamedSavedFiles = 10;
    // Adds a delivery's files to savedFiles and savedFileCount.
    void addSavedFiles(const FileList& files);
    // How many files the job saved: savedFileCount, or the list's length where only the list was filled.
    int64_t savedFilesInAll() const;
};

// Hands out job numbers from 1 to 2147483647, wrapping to 1; never 0 or negative.
class JobNumbers final {
public:
    // `first` is the number the first take() returns; below 2 it starts at 1.
    explicit JobNumbers(int32_t first);

    JobNumbers(const JobNumbers&) = delete;
    JobNumbers& operator=(const JobNumbers&) = delete;

    // The next number. Its lock is a leaf: printers call this with their own lock held.
    int32_t take();

    // The one instance every printer of the process shares, so job numbers are unique across printers.
    // Made on first use, seeded from the system's current time (not a printer's clock).
    static const std::shared_ptr<JobNumbers>& shared();

private:
    std::mutex lock_;  // guards next_
    int32_t next_;
};

}  // namespace tarnix
