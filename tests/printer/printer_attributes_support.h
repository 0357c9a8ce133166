// Helpers shared by the attribute tests: a reference printer and attribute look-ups.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "printer/printer_attributes.h"

namespace tarnix::testing_support {

// The path carries outer slashes and the UUID is in upper case, so the tests can see both being
// normalised in the advertised values. The parsed UUID is dereferenced without a check, so the
// literal must stay parseable.
inline PrinterConfiguration referencePrinter() {
    return PrinterConfiguration("Tarnix Save to Folder", *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"),
                                "Office", "Tarnix Save to Folder", "/ipp/print/", 8631,
                                {"application/pdf", "image/urf", "image/jpeg"}, MediaSize::standard,
                                "na_letter_8.5x11in", {0, 635}, 635, true, 300);
}

// Both times are fixed and 90 seconds apart, which is where the expected printer-up-time of 90
// comes from. Nothing here depends on the real clock.
inline PrinterContext referenceContext() {
    auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1'772'357'400));
    return PrinterContext{.hostAndPort = "192.168.1.20:8631",
                          .state = IPPPrinterState::idle,
                          .stateReasons = {"none"},
                          .queuedJobCount = 0,
                          .startTime = start,
                          .now = start + std::chrono::seconds(90),
                          .secure = false};
}

// Returns the first match as a pointer into the caller's vector, so it is good only while that
// vector lives. Searching a temporary works only within the same full expression.
inline const IPPAttribute* find(const std::vector<IPPAttribute>& attributes, const std::string& name) {
    for (const auto& attribute : attributes) {
        if (attribute.name == name) return &attribute;
    }
    return nullptr;
}

// Order and duplicates are kept, because tests compare the sequence and count repeats.
inline std::vector<std::string> names(const std::vector<IPPAttribute>& attributes) {
    std::vector<std::string> out;
    for (const auto& attribute : attributes) out.push_back(attribute.name);
    return out;
}

// The string values of an attribute (empty when it is missing).
inline std::vector<std::string> texts(const std::vector<IPPAttribute>& attributes, const std::string& name) {
    std::vector<std::string> out;
    if (auto* attribute = find(attributes, name)) {
        for (const auto& value : attribute->values) {
            // Values that hold no string are skipped, so the result can be shorter than the
            // attribute's value list.
            if (auto text = value.stringValue()) out.push_back(*text);
        }
    }
    return out;
}

// The integer counterpart of texts(): an empty result means either a missing attribute or one
// without integer values.
inline std::vector<int32_t> numbers(const std::vector<IPPAttribute>& attributes, const std::string& name) {
    std::vector<int32_t> out;
    if (auto* attribute = find(attributes, name)) {
        for (const auto& value : attribute->values) {
            if (auto number = value.intValue()) out.push_back(*number);
        }
    }
    return out;
}

}  // namespace tarnix::testing_support
