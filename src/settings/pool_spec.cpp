// The pool entry's record and its JSON form.
#include "settings/pool_spec.h"

namespace tarnix {

// Carries one pool entry between JSON and the record; a key read by fromJSON must also be in this
// set, because parsing refuses any other key before it decodes.
const std::set<std::string>& PoolSpec::keys() {
    static const std::set<std::string> names{"name", "members"};
    return names;
}

PoolSpec PoolSpec::fromJSON(const json::Reader& reader) {
    PoolSpec pool;
    pool.name = reader.get<std::string>("name");
    pool.members = reader.get<std::vector<std::string>>("members");
    return pool;
}

json::Value PoolSpec::toJSON() const {
    json::Value object = json::Value::object();
    object["name"] = name;
    object["members"] = json::toValue(members);
    return object;
}

}  // namespace tarnix
