// Media names in the self-describing form (class, "_", a size name of lower-case letters, digits and "-", "_",
// dimensions: "na_letter_8.5x11in"): names CUPS queues report with capitals, blanks or further underscores in
// the size name are advertised repaired, and the queue's own names are put back into jobs before they reach
// CUPS. Pure functions, no state.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "wire/ipp_message.h"

namespace tarnix::MediaNames {

// Attributes whose keyword and plain-name values are media names.
const std::set<std::string, std::less<>>& keywordAttributes();
// Attributes whose collection values hold media names in their members.
const std::set<std::string, std::less<>>& collectionAttributes();

// Repaired name → the name as CUPS wrote it; only names the repair changes.
using Repairs = std::map<std::string, std::string>;

// The name in self-describing form; the name itself when it needs no repair.
std::string conforming(std::string_view name);

// The attributes with every media name passed through `transform`; everything else copied unchanged.
std::vector<IPPAttribute> rewrite(const std::vector<IPPAttribute>& attributes,
                                  const std::function<std::string(const std::string&)>& transform);

// Every media name of the attributes (found as rewrite finds them) that conforming() changes, keyed by its
// repaired form; a later name repairing to the same text replaces an earlier one.
Repairs repairs(const std::vector<IPPAttribute>& attributes);

}  // namespace tarnix::MediaNames
