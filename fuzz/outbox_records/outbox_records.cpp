// Fuzzes the records that cross between accounts: outbox tickets and the owners' printer lists (written by the
// service account, read by each user's agent), agent results (written by a user, read by the service) and the
// combining destination's sidecars. A record that decodes writes itself back as text that decodes to the same record; nothing else may
// happen but a decoding error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "delivery/combining_destination.h"
#include "outbox/outbox.h"

namespace {

template <class Record, class Write>
void roundTrip(std::string_view text, Write write) {
    Record record;
    try {
        record = tarnix::Outbox::decode<Record>(text);
    } catch (const std::exception&) {
        return;
    }
    const std::string written = write(record);
    const Record again = tarnix::Outbox::decode<Record>(written);
    if (write(again) != written) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto encode = [](const auto& record) { return tarnix::Outbox::encode(record.toJSON()); };
    roundTrip<tarnix::Outbox::Ticket>(text, encode);
    roundTrip<tarnix::Outbox::Result>(text, encode);
    roundTrip<tarnix::Outbox::OwnPrinters>(text, encode);
    roundTrip<tarnix::CombiningDestination::Held>(
        text, [](const auto& record) { return tarnix::json::write(record.toJSON(), tarnix::json::kEscapedLineStyle); });
    return 0;
}
