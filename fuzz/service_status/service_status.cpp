// Fuzzes the status file's reader, ServiceStatus::decode: the status command reads status.json, which any process
// of the service's account can rewrite. Any bytes give a record or a JSON error, nothing else; a record writes
// itself as text that reads back to the same record, and its health and summary are made without failing.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.h"
#include "json/json_reader.h"
#include "service/service_status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    tarnix::ServiceStatus status;
    try {
        status = tarnix::ServiceStatus::decode(text);
    } catch (const tarnix::json::SyntaxError&) {
        return 0;
    } catch (const tarnix::json::DecodeError&) {
        return 0;
    }
    const std::string written = status.encoded();
    if (!(tarnix::ServiceStatus::decode(written) == status)) __builtin_trap();
    const auto now = std::chrono::system_clock::now();
    for (const bool alive : {true, false}) {
        const auto health = status.health(now, [alive](int32_t) { return alive; });
        if (status.summary(now, health).empty()) __builtin_trap();
    }
    return 0;
}
