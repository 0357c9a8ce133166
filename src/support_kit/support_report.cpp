// The support report's application and computer sections.
#include "support_kit/support_report.h"

#include "support_kit/device_info.h"

namespace tarnix::report {

// Converts the application and computer sections to and from JSON for SupportReport, whose toJSON
// and fromJSON drive both directions. Reader and writer spell each key separately, so a key
// renamed in one must be renamed in the other.
App App::fromJSON(const json::Reader& reader) {
    return App{reader.get<std::string>("version"), reader.get<std::string>("build"),
               reader.getOptional<std::string>("signing")};
}

json::Value App::toJSON() const {
    json::Value object = json::Value::object();
    object["version"] = version;
    object["build"] = build;
    // Pairs with getOptional in fromJSON, which accepts a missing key.
    json::putOptional(object, "signing", signing);
    return object;
}

// The values fill the fields by position; all four are strings, so a swapped pair would still
// compile.
System System::current() {
    return System{DeviceInfo::osName(), DeviceInfo::osVersion(), DeviceInfo::modelIdentifier(),
                  std::string(DeviceInfo::architecture())};
}

System System::fromJSON(const json::Reader& reader) {
    return System{reader.get<std::string>("os"), reader.get<std::string>("osVersion"),
                  reader.get<std::string>("model"), reader.get<std::string>("architecture")};
}

json::Value System::toJSON() const {
    json::Value object = json::Value::object();
    object["os"] = os;
    object["osVersion"] = osVersion;
    object["model"] = model;
    object["architecture"] = architecture;
    return object;
}

}  // namespace tarnix::report
