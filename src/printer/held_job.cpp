// The held-job entry of the status record and its JSON form.
#include "printer/held_job.h"

#include "common/time_format.h"
#include "json/json.h"
#include "printer/record_reading.h"

namespace tarnix {

// Converts one held job to a JSON object and back. Reading fills a local HeldJob that is returned
// only after each key has been read and the time parsed, so a caller gets a complete entry or
// nothing.
std::string HeldJob::json() const {
    json::Value object = json::Value::object();
    object["id"] = id;
    object["name"] = name;
    object["user"] = user;
    object["receivedAt"] = timefmt::iso8601(receivedAt);
    return json::write(object);
}

std::optional<HeldJob> HeldJob::fromJSON(std::string_view text) {
    auto object = parseRecordObject(text);
    if (!object) return std::nullopt;
    HeldJob job;
    std::string receivedAt;
    if (!readRequired(*object, "id", job.id, readJSONInteger<int32_t>) ||
        !readRequired(*object, "name", job.name, readJSONString) ||
        !readRequired(*object, "user", job.user, readJSONString) ||
        !readRequired(*object, "receivedAt", receivedAt, readJSONString)) {
        return std::nullopt;
    }
    // The key was read as plain text, so a string that is present but is no date is turned away
    // here.
    auto time = timefmt::parseISO8601(receivedAt);
    if (!time) return std::nullopt;
    job.receivedAt = *time;
    return job;
}

}  // namespace tarnix
