// The destination of a printer of the system service: saves each document into a job folder of its owner's
// outbox and waits a short while for the owner's login agent to finish it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "delivery/page_renderer.h"
#include "outbox/outbox.h"
#include "printer/destination.h"
#include "settings/virtual_printer_spec.h"

namespace tarnix {

class OutboxDestination final : public Destination {
public:
    struct Options {
        // The owner's outbox, ROOT/OWNER.
        std::filesystem::path outbox;
        // The owner's account name; also written into the ticket's printer entry when it names none.
        std::string owner;
        VirtualPrinterSpec printer;
        // Draws pages when the printer saves images.
        std::shared_ptr<PageRenderer> renderer;
        // How long to wait for the agent's result once a fresh heartbeat showed it running, in seconds.
        double wait = 60;
        // How long to wait for a fresh heartbeat, in seconds.
        double firstContact = 3;
        // How often the heartbeat and the result are looked at, in seconds.
        double pollInterval = 0.2;
    };

    explicit OutboxDestination(Options options);

    // Saves the document as the printer would (without searchable text, which the agent adds), writes the
    // ticket and hands the job over by renaming its folder. Returns the agent's files and notes when it answers
    // in time, else no files and a note that the job waits. Throws the save's error (nothing is left behind),
    // FollowUpError::reported with the saved files when the agent saved and an action then failed, and
    // OutboxError when the agent could not save (the files it did not move stay in the job folder) or when what
    // stands in the job folder as the agent's answer is no regular file of a readable size (it is never waited on
    // nor followed). Everything in the outbox, which the owner may write, is made, read and removed through
    // descriptors that follow no link.
    Delivery deliver(const ReceivedDocument& document) override;

    const Options& options() const { return options_; }

    static std::string keptNote(const std::string& owner);
    // "job-" + job + "-" + document number + "-" + eight random characters.
    static std::string jobName(const ReceivedDocument& document);

private:
    Options options_;
};

}  // namespace tarnix
