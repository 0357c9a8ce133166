// The destination of a printer of the system service: saves each document into a job folder of its owner's
// outbox and waits a short while for the owner's login agent to finish it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/file_descriptor.h"
#include "delivery/document_reader.h"
#include "delivery/page_renderer.h"
#include "outbox/outbox.h"
#include "printer/destination.h"
#include "settings/virtual_printer_spec.h"

namespace tarnix {

class OutboxDestination final : public HandingOverDestination {
public:
    struct Options {
        // The owner's outbox, ROOT/OWNER.
        std::filesystem::path outbox;
        // The owner's account name; also written into the ticket's printer entry when it names none.
        std::string owner;
        VirtualPrinterSpec printer;
        // Draws pages when the printer saves images.
        std::shared_ptr<PageRenderer> renderer;
        // Reads what documents hold (single photos, raster) outside the service, for the folder destination.
        std::shared_ptr<DocumentReader> reader = nullptr;
        // How long to wait for the agent's result once a fresh heartbeat showed it running, in seconds.
        double wait = 60;
        // How long to wait for a fresh heartbeat, in seconds.
        double firstContact = 3;
        // How often the heartbeat and the result are looked at, in seconds.
        double pollInterval = 0.2;
    };

    explicit OutboxDestination(Options options);

    // Saves the document as the printer would (without searchable text, which the agent adds), writes the
    // ticket and hands the job over by renaming its folder. A document with an identity whose job folder is in
    // the outbox already (handed over by a start that stopped before the answer) is not saved again: that job is
    // waited for, and an answer already there is taken at once. Returns the agent's files and notes when it answers
    // in time, else no files and a note that the job waits. Throws the save's error (nothing is left behind),
    // FollowUpError::reported with the saved files when the agent saved and an action then failed, and
    // OutboxError when the agent could not save (the files it did not move stay in the job folder) or when what
    // stands in the job folder as the agent's answer is no regular file of a readable size (it is never waited on
    // nor followed). The answer of a document with an identity stays in the outbox until settled(), so that a
    // start after a stop that came before the answer was recorded hears the same answer; any other goes once read
    // (after a failed save the files the agent did not save stay with it). Everything in the outbox, which the
    // owner may write, is made, read and removed through descriptors that follow no link.
    Delivery deliver(const ReceivedDocument& document) override;

    // A job handed over without an answer (the delivery says handedOver, for a document with an identity): the
    // agent's answer once it is there, as deliver() would have taken it, else absent. The answer is taken only from
    // the very folder handed over (ReceivedDocument::handedOverTo) with a ticket of this document's: a job folder
    // that is gone, or anything else under its name, fails with OutboxError (whether the document was saved is not
    // known, and it is kept to print again).
    std::optional<Delivery> outcome(const ReceivedDocument& document) override;

    // Removes the answered job folder of a document with an identity, now that its answer is recorded; a job the
    // agent has not answered stays.
    void settled(const ReceivedDocument& document) override;

    const Options& options() const { return options_; }

    static std::string keptNote(const std::string& owner);
    // The job folder's name: "job-" + the document's identity, the same at every delivery of the document; for a
    // document without one, "job-" + job + "-" + document number + "-" + eight random characters.
    static std::string jobName(const ReceivedDocument& document);

    // For a restart in place: from now on (`on`) no delivery waits for an agent; each returns at once with its job
    // handed over, as when the agent is slow or not running, and the agent finishes it from the outbox.
    static void handOverWaitingJobs(bool on);
    // Removes the staging folders of the service's own that a stop left in `outbox` (never the owner's, never
    // through a link). For start-up, before any delivery stages.
    static void removeLeftStaging(const std::filesystem::path& outbox);

private:
    // The agent's answer in the open job folder `name` of `outbox`: `base` with the answer's files and notes, or
    // absent when there is none yet. Throws as deliver() does. An answer taken removes the job folder.
    std::optional<Delivery> answer(int outbox, const std::string& name, int jobFolder, const Outbox::Ticket& ticket,
                                   const Delivery& base) const;
    // Throws OutboxError unless the answer names one copy of each of the ticket's files, each gone from the job and
    // of the size the ticket declares for it (but for a copy with a text layer). Only an answer that gives no sizes
    // is checked against the owner's folder, through checkSavedFileNow.
    void checkSaved(int jobFolder, const Outbox::Ticket& ticket, const Outbox::Result& result) const;
    // `file` is, as far as this account can look, a plain file of the owner's, of the `declared` size when given.
    void checkSavedFileNow(const std::filesystem::path& file, const std::string& name,
                           std::optional<uint64_t> declared) const;
    // The job folder `name` of the open outbox when it is the one handed over for `document`: the service's own
    // and, when the printer noted it, that very folder (by device and inode); without the note only for a
    // document `handedOverBefore`. No descriptor when nothing has the name; throws OutboxError for anything else
    // under it.
    FileDescriptor jobFolderOf(int outbox, const std::string& name, const ReceivedDocument& document,
                               bool handedOverBefore) const;
    std::string notTheJob(const std::string& name) const;

    Options options_;
};

}  // namespace tarnix
