// The printer's description made once and answered from: fixed attributes in wire form, live ones per request.
#include "printer/printer_description.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <string_view>
#include <utility>

#include "wire/ipp_codec.h"

namespace tarnix {

namespace {

using Names = std::set<std::string, std::less<>>;

// An absent and an empty request both give an empty set, and repeated names collapse to one. The
// transparent comparator lets the set be searched with a string_view without building a string.
Names nameSet(const std::optional<std::vector<std::string>>& requested) {
    Names names;
    if (requested) names.insert(requested->begin(), requested->end());
    return names;
}

// Two requests that differ in every fact a description can follow: an attribute that comes out differently for
// them is made per request; one that comes out the same is fixed for this configuration (uri-authentication-
// supported of a printer without a password, a real printer's printer-state).
PrinterContext sampleContext(bool first) {
    // The start times differ, and so does the time since the start (10 seconds against 20), so an
    // attribute showing the clock and one showing elapsed time both come out different in the two
    // samples.
    const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(first ? 1'000'000 : 2'000'000));
    return PrinterContext{.hostAndPort = first ? "first.invalid:1" : "second.invalid:2",
                          .state = first ? IPPPrinterState::idle : IPPPrinterState::processing,
                          .stateReasons = {first ? "none" : "other"},
                          .queuedJobCount = first ? 0 : 1,
                          .startTime = start,
                          .now = start + std::chrono::seconds(first ? 10 : 20),
                          .secure = !first};
}

// Only the first value carries the attribute's name; each later one is written with an empty name,
// which in IPP marks a further value of the same attribute. An attribute without values appends
// nothing.
void appendWire(Bytes& into, const IPPAttribute& attribute) {
    bool first = true;
    for (const auto& value : attribute.values) {
        IPPEncoder::encode(value, first ? std::string_view(attribute.name) : std::string_view(), into);
        first = false;
    }
}

}  // namespace

PrinterDescription::PrinterDescription(PrinterConfiguration config,
                                       std::optional<std::vector<IPPAttribute>> capabilities)
    : config_(std::move(config)), capabilities_(usable(std::move(capabilities))) {
    // Reads the members, not the parameters: both parameters have already been moved from when the
    // body runs.
    const auto one = PrinterAttributes::all(config_, sampleContext(true), capabilities_);
    const auto other = PrinterAttributes::all(config_, sampleContext(false), capabilities_);
    const auto& liveNames = PrinterAttributes::contextNames();
    entries_.reserve(one.size());
    for (size_t i = 0; i < one.size(); ++i) {
        // For an entry that turns out live, this first-sample attribute serves only for its name
        // in later answers; its value is replaced per request.
        Entry entry{.attribute = one[i], .wire = {}, .live = std::nullopt};
        // Both lists hold the same names in the same order: only values follow the request.
        if (i < other.size() && one[i] != other[i]) {
            // The position in contextNames() is later used as an index into the list contextual()
            // returns, so those two must keep the same order.
            auto found = std::find(liveNames.begin(), liveNames.end(), one[i].name);
            if (found != liveNames.end()) entry.live = static_cast<size_t>(found - liveNames.begin());
        }
        if (!entry.live) appendWire(entry.wire, entry.attribute);
        entries_.push_back(std::move(entry));
    }

    // Joins neighbouring fixed attributes into one block. Fixed A and B, live C, fixed D give two
    // runs: the bytes of A and B followed by C, then the bytes of D alone. Two live attributes in
    // a row give a second run with empty bytes.
    Run run;
    for (const auto& entry : entries_) {
        // Left out of the runs only; the entry stays in entries_, where all() and a request by
        // name still find it.
        if (PrinterAttributes::excludedFromAll().contains(entry.attribute.name)) continue;
        if (entry.live) {
            run.live = entry.live;
            runs_.push_back(std::move(run));
            // A moved-from optional still holds its value, so without a fresh Run the closing
            // stretch would repeat the last live attribute.
            run = Run{};
        } else {
            append(run.wire, entry.wire);
        }
    }
    if (!run.wire.empty()) runs_.push_back(std::move(run));
}

std::optional<std::vector<IPPAttribute>> PrinterDescription::usable(
    std::optional<std::vector<IPPAttribute>> capabilities) {
    // With an empty list stored as absent, capabilities_ has a single form of "none", which
    // matches() relies on.
    if (capabilities && capabilities->empty()) return std::nullopt;
    return capabilities;
}

bool PrinterDescription::matches(const std::vector<std::string>& documentFormats,
                                 const std::optional<std::vector<IPPAttribute>>& capabilities) const {
    if (documentFormats != config_.documentFormats) return false;
    const bool none = !capabilities || capabilities->empty();
    // When either side has no capabilities, they match only if both have none; past this line both
    // optionals can be dereferenced.
    if (none || !capabilities_) return none && !capabilities_;
    return *capabilities == *capabilities_;
}

// Tells whether runs_ can answer the request. "all" beside an ordinary name still counts as whole,
// but a name from excludedFromAll() gives false wherever it stands in the list, since the runs
// lack that attribute.
bool PrinterDescription::wholeDescription(const std::optional<std::vector<std::string>>& requested) const {
    if (!requested) return true;
    bool all = requested->empty();
    for (const auto& name : *requested) {
        if (name == "all") {
            all = true;
        } else if (PrinterAttributes::excludedFromAll().contains(name)) {
            return false;
        }
    }
    return all;
}

std::vector<IPPAttribute> PrinterDescription::attributes(
    const PrinterContext& context, const std::optional<std::vector<std::string>>& requested) const {
    auto live = PrinterAttributes::contextual(config_, context);
    const Names names = nameSet(requested);
    std::vector<IPPAttribute> selected;
    selected.reserve(entries_.size());
    for (const auto& entry : entries_) {
        if (!PrinterAttributes::selects(entry.attribute.name, names)) continue;
        // Moving out of the live list relies on no two entries sharing an index.
        selected.push_back(entry.live ? std::move(live[*entry.live]) : entry.attribute);
    }
    return selected;
}

std::vector<IPPAttribute> PrinterDescription::all(const PrinterContext& context) const {
    auto live = PrinterAttributes::contextual(config_, context);
    std::vector<IPPAttribute> every;
    every.reserve(entries_.size());
    // No selection is applied, so the attributes kept out of runs_ come too.
    for (const auto& entry : entries_) every.push_back(entry.live ? std::move(live[*entry.live]) : entry.attribute);
    return every;
}

void PrinterDescription::encode(const PrinterContext& context,
                                const std::optional<std::vector<std::string>>& requested, Bytes& into) const {
    const auto live = PrinterAttributes::contextual(config_, context);
    // The runs follow the order of entries_, so this path only copies ready blocks and encodes the
    // live values between them, with no test per attribute.
    if (wholeDescription(requested)) {
        for (const auto& run : runs_) {
            append(into, run.wire);
            if (run.live) appendWire(into, live[*run.live]);
        }
        return;
    }
    const Names names = nameSet(requested);
    for (const auto& entry : entries_) {
        if (!PrinterAttributes::selects(entry.attribute.name, names)) continue;
        if (entry.live) {
            appendWire(into, live[*entry.live]);
        } else {
            append(into, entry.wire);
        }
    }
}

}  // namespace tarnix
