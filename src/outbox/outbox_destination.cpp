// Handing a document to the owner's login agent through the outbox, and waiting for its answer.
#include "outbox/outbox_destination.h"

#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>
#include <utility>

#include "common/follow_up_error.h"
#include "common/whole_files.h"
#include "delivery/device_names.h"
#include "delivery/folder_destination.h"
#include "printer/uuid.h"

namespace tarnix {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

std::optional<Outbox::Result> readResult(const fs::path& jobFolder) {
    try {
        const Bytes text = readWholeFile(jobFolder / Outbox::resultName);
        return Outbox::decode<Outbox::Result>(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    } catch (const std::exception&) {
        // Missing, or still being written: looked at again at the next poll.
        return std::nullopt;
    }
}

void removeAllQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

}  // namespace

OutboxDestination::OutboxDestination(Options options) : options_(std::move(options)) {}

std::string OutboxDestination::keptNote(const std::string& owner) {
    return "Kept for " + owner + " until Tarnix is open in their login session; it is delivered then.";
}

std::string OutboxDestination::jobName(const ReceivedDocument& document) {
    return "job-" + std::to_string(document.jobID) + "-" + std::to_string(document.documentNumber) + "-" +
           UUID::random().uuidString().substr(0, 8);
}

Delivery OutboxDestination::deliver(const ReceivedDocument& document) {
    const std::string name = jobName(document);
    const fs::path staging = options_.outbox / (name + ".partial");
    const fs::path jobFolder = options_.outbox / name;

    // Saved as the printer saves for itself, minus the searchable text: that, like every follow-up action,
    // belongs to the agent in the owner's session.
    const VirtualPrinterSpec& entry = options_.printer;
    Delivery saved;
    Outbox::Ticket ticket;
    try {
        FolderDestination::Options saving;
        saving.folder = staging;
        saving.format = entry.saveFormat();
        saving.renderer = options_.renderer;
        saving.resolution = entry.resolution.value_or(VirtualPrinterSpec::kDefaultResolution);
        saving.nameTemplate = entry.nameTemplate();
        saving.deviceNames = DeviceNames::shared();
        saved = FolderDestination(std::move(saving)).deliver(document);

        ticket.createdAt = Clock::now();
        for (const fs::path& file : saved.files) ticket.files.push_back(file.filename().string());
        ticket.jobID = document.jobID;
        ticket.jobName = document.jobName;
        ticket.printer = entry;
        // The agent acts only on tickets naming its user as the owner, so the owner the service settled on
        // (the entry's, else the settings') is written in.
        if (!ticket.printer.owner) ticket.printer.owner = options_.owner;
        writeWholeFile(staging / Outbox::ticketName, Outbox::encode(ticket.toJSON()));
    } catch (...) {
        removeAllQuietly(staging);
        throw;
    }

    std::error_code renamed;
    fs::rename(staging, jobFolder, renamed);
    if (renamed) {
        // Nobody reads a staging folder, and the job is reported failed: it goes.
        removeAllQuietly(staging);
        throw fs::filesystem_error("cannot hand the job over", staging, jobFolder, renamed);
    }

    const auto poll = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.pollInterval));
    const auto firstDeadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.firstContact));
    bool alive = false;
    for (;;) {
        if (Outbox::agentIsRunning(options_.outbox, Clock::now())) {
            alive = true;
            break;
        }
        if (Clock::now() >= firstDeadline) break;
        std::this_thread::sleep_for(poll);
    }

    Delivery delivery;
    delivery.notes = saved.notes;
    if (!alive) {
        const auto age = Outbox::heartbeatAge(options_.outbox, Clock::now());
        const std::string detail = age ? "last checked in " + std::to_string(static_cast<int64_t>(std::trunc(*age))) + " s ago"
                                       : "no check-in found";
        delivery.notes.push_back(keptNote(options_.owner));
        delivery.notes.push_back("No agent for " + options_.owner + " answered (" + detail + ").");
        return delivery;
    }

    const auto resultDeadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.wait));
    while (Clock::now() < resultDeadline) {
        if (std::optional<Outbox::Result> result = readResult(jobFolder)) {
            std::vector<fs::path> files(result->files.begin(), result->files.end());
            if (result->error) {
                if (result->files.size() < ticket.files.size()) {
                    // Not everything reached the owner's folder: the files not moved stay in the job folder,
                    // and the printer is told that the document was not saved.
                    throw OutboxError(*result->error);
                }
                removeAllQuietly(jobFolder);
                FollowUpError error = FollowUpError::reported(*result->error);
                error.setSavedFiles(std::move(files));
                throw error;
            }
            removeAllQuietly(jobFolder);
            delivery.files = std::move(files);
            delivery.notes.insert(delivery.notes.end(), result->notes.begin(), result->notes.end());
            return delivery;
        }
        std::this_thread::sleep_for(poll);
    }
    delivery.notes.push_back("Handed to " + options_.owner + "'s session, which is still working on it.");
    return delivery;
}

}  // namespace tarnix
