// The control channel's wiring.
#include "service/control_wiring.h"

#include <unistd.h>

#include "access/certificate_trust.h"
#include "common/describe.h"
#include "control/admin_unlock.h"
#include "platform/process_runner.h"

namespace tarnix {

ControlChannel openControlChannel(ControlChannelFacts facts) {
    ControlChannel channel;
    channel.path = (facts.stateDir / std::string(control::kSocketName)).string();
    const bool system = facts.environment.system;
    channel.controller = std::make_shared<ServiceController>(
        std::move(facts.environment), std::move(facts.settings), std::move(facts.router),
        std::move(facts.virtualPrinters), std::move(facts.callbacks), static_cast<uint32_t>(::getuid()),
        CertificateTrust::shared(), std::move(facts.keptDocuments));
    channel.controller->checkUnlock = [runner = std::make_shared<ProcessRunner>()](const Bytes& form,
                                                                                 const ControlPeer& caller) {
        return AdminUnlock::verify(form, {.pid = caller.pid, .start = caller.processStart, .uid = caller.uid},
                                   *runner);
    };
    auto server = std::make_shared<ControlServer>(
        channel.path, [controller = channel.controller](const ControlRequest& request, const ControlPeer& caller) {
            return controller->handle(request, caller);
        });
    try {
        server->start(system ? 0666 : 0600);
        channel.server = std::move(server);
    } catch (const std::exception& error) {
        channel.error = describe(error);
    }
    return channel;
}

std::string controlBannerLine(const ControlChannel& channel) {
    if (channel.server) return "  Control:  " + channel.path;
    return "  Control:  not available (" + channel.error.value_or("unknown error") +
           "); the Tarnix app cannot reach this service";
}

}  // namespace tarnix
