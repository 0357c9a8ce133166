// One queue of the CUPS scheduler as CUPS-Get-Printers describes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarnix {

struct CUPSQueue {
    std::string name;
    // printer-info; never empty when the name is not: an empty description becomes the name.
    std::string info;
    std::string location;
    std::string makeAndModel;
    std::string deviceURI;
    std::optional<std::string> uuid;
    // The CUPS printer-type bit mask.
    int32_t type = 0;
    bool isTemporary = false;

    CUPSQueue() = default;
    CUPSQueue(std::string name, std::string info, std::string location = "", std::string makeAndModel = "",
              std::string deviceURI = "", std::optional<std::string> uuid = std::nullopt, int32_t type = 0,
              bool isTemporary = false)
        : name(std::move(name)),
          info(std::move(info)),
          location(std::move(location)),
          makeAndModel(std::move(makeAndModel)),
          deviceURI(std::move(deviceURI)),
          uuid(std::move(uuid)),
          type(type),
          isTemporary(isTemporary) {
        if (this->info.empty()) this->info = this->name;
    }

    // A CUPS class rather than a single printer.
    bool isClass() const { return (type & 1) != 0; }

    bool operator==(const CUPSQueue&) const = default;
};

}  // namespace tarnix
