// The AirPrint configuration profile: a fixed property-list tree written as XML.
#include "printer/airprint_profile.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>
#include <variant>

#include "common/sha256.h"
#include "common/text.h"
#include "common/utf8.h"

namespace tarnix::AirPrintProfile {

namespace {

// A property-list value: string, integer, boolean, array or dictionary. Dictionaries keep their keys sorted,
// as the platform's writer does.
struct Node {
    struct Array {
        std::vector<Node> items;
    };
    // Keys in ascending byte order, values beside them.
    struct Dictionary {
        // Entry i of this list belongs to entry i of the values, so the two must always grow
        // together and stay the same length; the writer indexes both with one counter.
        std::vector<std::string> keys;
        std::vector<Node> values;
    };
    // The alternative held is also the type tag: the writer picks the XML element from it alone.
    std::variant<std::string, int64_t, bool, Array, Dictionary> value;
};

Node string(std::string text) { return Node{std::move(text)}; }
// Widening to int64_t happens here, at the parameter, so a plain int such as a version of 1
// reaches the variant as exactly one of its alternatives.
Node integer(int64_t number) { return Node{number}; }
Node boolean(bool flag) { return Node{flag}; }
Node array(std::vector<Node> items) { return Node{Node::Array{std::move(items)}}; }
Node dictionary(std::vector<std::pair<std::string, Node>> entries) {
    // Only keys are compared, as nodes have no order. Duplicates are not merged: two equal keys
    // would both be written, in an unspecified order, so callers must pass distinct ones.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Node::Dictionary dict;
    for (auto& [key, value] : entries) {
        dict.keys.push_back(std::move(key));
        dict.values.push_back(std::move(value));
    }
    return Node{std::move(dict)};
}

// Character data for XML 1.0: "&", "<" and ">" escaped, a carriage return kept as a reference (a parser would
// turn a literal one into a line feed), other characters XML cannot carry left out, bad UTF-8 replaced.
std::string escaped(std::string_view text) {
    // Repairing first means that every multi-byte sequence below is complete, so its bytes can be
    // copied one at a time.
    const std::string repaired = decodeUTF8Lossy(text);
    std::string out;
    out.reserve(repaired.size());
    for (size_t i = 0; i < repaired.size(); ++i) {
        // Unsigned, because where char is signed a byte such as 0xEF would be negative and fall
        // under the control-character test.
        const auto c = static_cast<unsigned char>(repaired[i]);
        if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else if (c == '\r') {
            out += "&#13;";
        } else if (c < 0x20 && c != '\t' && c != '\n') {
            continue;
        } else if (c == 0xEF && i + 2 < repaired.size() && static_cast<unsigned char>(repaired[i + 1]) == 0xBF &&
                   static_cast<unsigned char>(repaired[i + 2]) >= 0xBE) {
            // With the loop's own step this passes all three bytes. The replacement character
            // U+FFFD ends in 0xBD, below the 0xBE bound, and so is kept.
            i += 2;  // U+FFFE and U+FFFF are not XML characters
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// Appends the node and everything under it to `out`, one level of recursion for each level of
// nesting. A printer's dictionary in the finished profile is at depth 4, so its keys have five
// tabs.
void write(const Node& node, int depth, std::string& out) {
    const std::string indent(static_cast<size_t>(depth), '\t');
    if (auto* text = std::get_if<std::string>(&node.value)) {
        out += indent + "<string>" + escaped(*text) + "</string>\n";
    } else if (auto* number = std::get_if<int64_t>(&node.value)) {
        out += indent + "<integer>" + std::to_string(*number) + "</integer>\n";
    } else if (auto* flag = std::get_if<bool>(&node.value)) {
        out += indent + (*flag ? "<true/>\n" : "<false/>\n");
    } else if (auto* list = std::get_if<Node::Array>(&node.value)) {
        // Reached when a profile is made for no printers: the AirPrint key stays, with an empty
        // array.
        if (list->items.empty()) {
            out += indent + "<array/>\n";
            return;
        }
        out += indent + "<array>\n";
        for (const Node& item : list->items) write(item, depth + 1, out);
        out += indent + "</array>\n";
    } else if (auto* dict = std::get_if<Node::Dictionary>(&node.value)) {
        if (dict->keys.empty()) {
            out += indent + "<dict/>\n";
            return;
        }
        out += indent + "<dict>\n";
        for (size_t i = 0; i < dict->keys.size(); ++i) {
            out += indent + "\t<key>" + escaped(dict->keys[i]) + "</key>\n";
            write(dict->values[i], depth + 1, out);
        }
        out += indent + "</dict>\n";
    }
}

// The same text always gives the same UUID: the first 16 bytes of its SHA-256, marked as version 5 with the
// RFC 4122 variant, in upper case.
std::string stableUUID(std::string_view text) {
    Bytes digest = SHA256::hash(bytesOf(text));
    digest.resize(16);
    // The high four bits become the version: 0xA7 turns into 0x57, so the third group starts with
    // 5.
    digest[6] = static_cast<uint8_t>((digest[6] & 0x0F) | 0x50);
    // The top two bits become 10: 0xFF turns into 0xBF, so the fourth group starts with 8, 9, A or
    // B.
    digest[8] = static_cast<uint8_t>((digest[8] & 0x3F) | 0x80);
    std::string out;
    // Two digits and the terminating null.
    char hex[3];
    for (size_t i = 0; i < digest.size(); ++i) {
        // Dashes before these bytes give groups of 8, 4, 4, 4 and 12 digits, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        std::snprintf(hex, sizeof hex, "%02X", digest[i]);
        out += hex;
    }
    return out;
}

}  // namespace

// Identifiers and UUIDs depend on the host alone, in lower case: "Office" and "office" give the
// same ones, and so does a changed printer list or name. A device can thus take a newer profile as
// a replacement for the installed one. Changing how they are built breaks that link.
Bytes make(std::string_view host, const std::vector<Entry>& printers, std::string_view name) {
    const std::string hostText(host);
    const std::string nameText(name);
    const std::string identifier = std::string(identifierPrefix) + ".airprint." + text::asciiLowercased(host);
    // The suffix also keeps the two UUIDs apart, since each is derived from its identifier.
    const std::string payloadIdentifier = identifier + ".printer";

    std::vector<Node> airPrint;
    for (const Entry& entry : printers) {
        airPrint.push_back(dictionary({
            {"IPAddress", string(hostText)},
            {"ResourcePath", string(entry.resourcePath)},
            {"Port", integer(entry.port)},
            {"ForceTLS", boolean(entry.forceTLS)},
        }));
    }
    Node payload = dictionary({
        {"PayloadType", string("com.apple.airprint")},
        {"PayloadVersion", integer(1)},
        {"PayloadIdentifier", string(payloadIdentifier)},
        {"PayloadUUID", string(stableUUID(payloadIdentifier))},
        {"PayloadDisplayName", string("AirPrint")},
        {"AirPrint", array(std::move(airPrint))},
    });
    // Texts go in raw here and are escaped once, when written; escaping them earlier would show
    // "&amp;" to the user.
    Node root = dictionary({
        {"PayloadType", string("Configuration")},
        {"PayloadVersion", integer(1)},
        {"PayloadIdentifier", string(identifier)},
        {"PayloadUUID", string(stableUUID(identifier))},
        {"PayloadDisplayName", string("Tarnix on " + nameText)},
        {"PayloadDescription", string("Adds the printers Tarnix offers on " + nameText + " at " + hostText +
                                      ", so you can print to them away from its network.")},
        {"PayloadOrganization", string("Tarnix")},
        {"PayloadRemovalDisallowed", boolean(false)},
        {"PayloadContent", array({std::move(payload)})},
    });

    std::string document =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";
    write(root, 0, document);
    document += "</plist>\n";
    return bytesOf(document);
}

}  // namespace tarnix::AirPrintProfile
