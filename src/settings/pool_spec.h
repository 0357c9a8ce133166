// One entry of the settings' `pools`: a shared printer that stands for several CUPS queues at once.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "json/json_reader.h"

namespace tarnix {

struct PoolSpec {
    // The pooled printer's name as clients see it.
    std::string name{};
    // The CUPS queue names the pool stands for, in order.
    std::vector<std::string> members{};

    // "name" and "members".
    static const std::set<std::string>& keys();

    // Both keys are required; null for either is the wrong type.
    static PoolSpec fromJSON(const json::Reader& reader);
    json::Value toJSON() const;

    bool operator==(const PoolSpec&) const = default;
};

}  // namespace tarnix
