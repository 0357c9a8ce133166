// Fuzzes the reading of control-socket lines, requests (from any local account) and answers (read by the
// subcommands): any bytes give a message or a ControlDecodeError, and what was read writes itself out as one
// line that reads back to the same message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "control/control_protocol.h"

namespace {

template <class Message>
void roundTrip(std::string_view line) {
    Message message = Message::decode(line);
    const std::string written = message.encode();
    if (written.find('\n') != std::string::npos) __builtin_trap();
    if (!(Message::decode(written) == message)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    try {
        roundTrip<tarnix::ControlRequest>(line);
    } catch (const tarnix::ControlDecodeError& error) {
        if (error.message().empty()) __builtin_trap();
    }
    try {
        roundTrip<tarnix::ControlResponse>(line);
    } catch (const tarnix::ControlDecodeError& error) {
        if (error.message().empty()) __builtin_trap();
    }
    return 0;
}
