// The held-job entry of the status record and its JSON form.
#include "printer/held_job.h"

#include <limits>

#include "common/time_format.h"
#include "json/json.h"

namespace tarnix {

std::string HeldJob::json() const {
    json::Value object = json::Value::object();
    object["id"] = id;
    object["name"] = name;
    object["user"] = user;
    object["receivedAt"] = timefmt::iso8601(receivedAt);
    return json::write(object);
}

std::optional<HeldJob> HeldJob::fromJSON(std::string_view text) {
    json::Value object;
    try {
        object = json::parse(text);
    } catch (const json::SyntaxError&) {
        return std::nullopt;
    }
    if (!object.is_object()) return std::nullopt;
    auto id = object.find("id");
    auto name = object.find("name");
    auto user = object.find("user");
    auto receivedAt = object.find("receivedAt");
    if (id == object.end() || !id->is_number_integer() || name == object.end() || !name->is_string() ||
        user == object.end() || !user->is_string() || receivedAt == object.end() || !receivedAt->is_string()) {
        return std::nullopt;
    }
    auto number = id->get<int64_t>();
    if (number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max()) {
        return std::nullopt;
    }
    auto time = timefmt::parseISO8601(receivedAt->get<std::string>());
    if (!time) return std::nullopt;
    return HeldJob{static_cast<int32_t>(number), name->get<std::string>(), user->get<std::string>(), *time};
}

}  // namespace tarnix
