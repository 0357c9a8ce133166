// Opening the control channel at start-up: the service controller with what the running service hands it, and
// the control socket in the state folder (everyone's on the system service, the owner's alone otherwise).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "control/control_server.h"
#include "control/service_controller.h"
#include "cups/sharing_plan.h"
#include "service/service_context.h"

namespace tarnix {

// What the running service hands the controller besides its context.
struct ControlChannelFacts {
    std::shared_ptr<PrinterRouter> router;
    std::vector<ServiceController::VirtualPrinterEntry> virtualPrinters;
    ServiceController::Callbacks callbacks;
    std::shared_ptr<KeptDocuments> keptDocuments;
};

struct ControlChannel {
    std::shared_ptr<ServiceController> controller;
    // Absent when the socket could not be opened; `error` says why.
    std::shared_ptr<ControlServer> server;
    std::string path;
    std::optional<std::string> error;
};

// Makes the controller (its unlock asks polkit about the calling process) and opens the socket in the context's
// state folder. Never fails: a socket that cannot be opened leaves the service without a control channel, as
// `error` says.
ControlChannel openControlChannel(const ServiceContext& context, ControlChannelFacts facts);

// The kept documents as the archive holds them, for the controller's history, thumbnails and reprints.
std::shared_ptr<KeptDocuments> keptDocumentsOfTheArchive();

// The printer list's part of CUPS sharing: the printers shared now (`shared`: queues and pools), the queues the
// last plan skips with their reasons (none before the first refresh that reached CUPS, or without sharing), and
// why asking CUPS failed last (absent while it answers, or without sharing).
SharingListing sharingListing(const std::optional<SharingPlan>& plan, const std::vector<SharingPlan::Entry>& shared,
                              std::optional<std::string> cupsError);

// The banner's line for the control socket.
std::string controlBannerLine(const ControlChannel& channel);

}  // namespace tarnix
