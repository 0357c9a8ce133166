// Fuzzes the HTTP entry of the service with a POST whose body is the input, as a client on the network sends
// it: once to the root, where the printer-uri inside the body picks one of two printers, and once to the
// first printer's own path. The router and the printers never throw; an IPP body gets an IPP answer that
// decodes and carries the request's request-id, and a body that is no IPP message gets a plain 400 or 404.
// The printers deliver inside the request to a destination that keeps nothing, and log to no file.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "printer/printer_router.h"
#include "printer/virtual_printer.h"
#include "wire/ipp_codec.h"

namespace {

using namespace tarnix;

class DiscardingDestination final : public Destination {
public:
    Delivery deliver(const ReceivedDocument&) override { return Delivery{}; }
};

std::shared_ptr<VirtualPrinter> makePrinter(const std::string& name, const std::string& path) {
    // A fixed UUID and clock, so that a finding replays the same way.
    const auto uuid = UUID::parse("6b5d0b2a-4f1e-4c7a-9d3b-2a8e1f0c5d7e");
    PrinterConfiguration config(name, uuid.value_or(UUID::random()), "Office", "Tarnix Virtual Printer", path,
                                8631, {"application/pdf", "image/jpeg", "image/urf", "image/pwg-raster"},
                                MediaSize::standard, "na_letter_8.5x11in", {0}, 0, true, 300);
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'772'357'400));
    return std::make_shared<VirtualPrinter>(config, std::make_shared<DiscardingDestination>(),
                                            std::make_shared<JobLog>(std::nullopt),
                                            VirtualPrinter::Options{.clock = [now] { return now; }});
}

std::optional<std::string> header(const HTTPResponse& response, const std::string& name) {
    for (const auto& h : response.headers) {
        if (h.name == name) return h.value;
    }
    return std::nullopt;
}

void check(const HTTPResponse& response, const std::optional<IPPMessage>& request) {
    if (request) {
        if (response.status != 200 || header(response, "Content-Type") != "application/ipp") __builtin_trap();
        const IPPMessage answer = IPPDecoder::decode(response.body).message;
        if (answer.requestID != request->requestID) __builtin_trap();
    } else if (response.status != 400 && response.status != 404) {
        __builtin_trap();
    }
    (void)response.serialized(true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PrinterRouter router({makePrinter("Office Laser", "ipp/print"), makePrinter("Photo Booth", "ipp/photo")});

    std::optional<IPPMessage> message;
    try {
        message = IPPDecoder::decode(Bytes(data, data + size)).message;
    } catch (const std::exception&) {
    }

    for (const char* target : {"/", "/ipp/print"}) {
        HTTPRequest request;
        request.method = "POST";
        request.target = target;
        request.version = "HTTP/1.1";
        request.headers = {{"host", "printer.local:8631"}, {"content-type", "application/ipp"},
                           {"user-agent", "CUPS/2.4.2 (Linux) IPP/2.0"}};
        request.body = Bytes(data, data + size);
        check(router.respond(request, "192.168.1.30"), message);
    }
    return 0;
}
