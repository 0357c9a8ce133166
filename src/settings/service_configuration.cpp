// The settings record, its JSON form and the strict parser of the settings file.
#include "settings/service_configuration.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <system_error>
#include <variant>
#include <vector>

#include "json/json.h"

namespace tarnix {

namespace {

// Turns the settings file into a checked record and the record back into file text. load reads a
// bounded number of bytes and hands them to parse, which goes from coarse to fine: syntax,
// repeated keys, unknown keys, decoding, then the rules on values. The early stages work on the
// text and the raw JSON, because the decoded record keeps no trace of a repeated or unknown key.
// When a value has the wrong type, its path picks an expected shape and an example for the
// message. Writing does no checking.
constexpr size_t kMaxAccountNameLength = 255;

// A position in a list reads "pool N" inside `pools` and "printer N" everywhere else (inside `members`,
// `only` and the other lists of names too), N counted from 1.
std::string settingsIndexName(const json::Path& before, size_t index) {
    // get_if gives null when the step before the index is itself an index, and the position then
    // reads "printer N". Index 0 directly inside `pools` gives "pool 1".
    const auto* key = before.empty() ? nullptr : std::get_if<std::string>(&before.back());
    return (key && *key == "pools" ? "pool " : "printer ") + std::to_string(index + 1);
}

// What a value of the settings file must look like, for a "has the wrong type" message: the shape and an
// example, by the path down to the value; absent where the key alone says enough.
struct Shape {
    // Both members point at string literals, so a Shape can be copied and returned without owning
    // anything.
    const char* what;
    const char* example;
};

// Holds the same 15 keys as ServiceConfiguration::keys(). A setting added there but not here still
// parses; its wrong-type message merely lacks the "expected" part. The examples are JSON as it
// would stand in the file, which is why text examples carry their own quotes.
const std::map<std::string, Shape, std::less<>>& topLevelShapes() {
    static const std::map<std::string, Shape, std::less<>> shapes{
        {"version", {"the number 1", "1"}},
        {"printers", {"a list of printer objects", R"([{"name": "Scans", "folder": "~/Documents/Scans"}])"}},
        {"owner", {"an account name", R"("anna")"}},
        {"keepDocumentsDays", {"a whole number of days, 0 to 3650", "30"}},
        {"shareMacPrinters", {"true or false", "true"}},
        {"only", {"a list of CUPS queue or display names", R"(["laser", "Office Inkjet"])"}},
        {"exclude", {"a list of CUPS queue or display names", R"(["fax"])"}},
        {"nameFormat", {"text with {printer}, and usually {host}", R"("{printer} via {host}")"}},
        {"printerNames", {"an object of CUPS queue name to the name phones show", R"({"laser": "Office Laser"})"}},
        {"remoteAccess", {"an object of access settings", R"({"allow": "lan", "requestsPerMinute": 600})"}},
        {"holdQueues", {"a list of CUPS queue names", R"(["laser"])"}},
        {"fallbacks", {"an object of CUPS queue name to the queue that takes its jobs when it cannot",
                       R"({"laser": "inkjet"})"}},
        {"pools", {"a list of pools, each a name and the CUPS queues it prints to",
                   R"([{"name": "Office", "members": ["laser", "inkjet"]}])"}},
        {"direct", {"an object of CUPS queue name to the address of the network printer behind it",
                    R"({"laser": "ipps://laser.local:631/ipp/print"})"}},
        {"trustedCertificates", {"an object of a printer's host:port to its certificate's SHA-256 fingerprint",
                                 R"({"laser.local:631": "<the fingerprint tarnixd certificate shows>"})"}},
    };
    return shapes;
}

// One flat table serves three kinds of object, so a key that two of them share has a single
// wording: "name" answers for pools and printers alike. The ranges quoted here are only message
// text; the checks are made elsewhere.
const std::map<std::string, Shape, std::less<>>& memberShapes() {
    // Members of remoteAccess, pools and printer entries, by key.
    static const std::map<std::string, Shape, std::less<>> shapes{
        {"allow", {"one of \"lan\", \"lanAndVPN\", \"anywhere\"", R"("lan")"}},
        {"maxDocumentMB", {"a whole number of megabytes, 1 to 4096", "200"}},
        {"requestsPerMinute", {"a whole number of requests a minute per address, 10 to 100000", "600"}},
        {"ipps", {"true or false", "true"}},
        {"plainIPP", {"true or false", "true"}},
        {"plainIPPOffLAN", {"true or false", "false"}},
        {"passwordHash", {"text that tarnixd password writes", R"("pbkdf2-sha256$...")"}},
        {"publicHost", {"a host name", R"("print.example.org")"}},
        {"certificateFile", {"a file path", R"("/etc/tarnix/print.pem")"}},
        {"keyFile", {"a file path", R"("/etc/tarnix/print.key")"}},
        {"members", {"a list of CUPS queue names", R"(["laser", "inkjet"])"}},
        {"name", {"text", R"("Office")"}},
        {"save", {"\"document\" or \"images\"", R"("images")"}},
        {"folder", {"a folder path", R"("~/Documents/Scans")"}},
        {"fileName", {"a file-name pattern", R"("{date} {time} {job}")"}},
        {"path", {"a path below the host", R"("ipp/front-desk")"}},
        {"media", {"a PWG paper name", R"("iso_a4_210x297mm")"}},
        {"location", {"text", R"("Hall, 2nd floor")"}},
        {"resolution", {"dots per inch, 36 to 1200", "300"}},
        {"hold", {"true or false", "true"}},
        {"combineMinutes", {"a whole number of minutes, 1 to 1440", "10"}},
        {"searchable", {"true or false", "true"}},
        {"openWith", {"\"default\" or an application's name", R"("default")"}},
        {"emailTo", {"addresses separated by , or ;", R"("office@example.org")"}},
        {"addToPhotos", {"true or false", "false"}},
        {"album", {"text", R"("Receipts")"}},
        {"shortcut", {"text", R"("File Receipt")"}},
        {"enabled", {"true or false", "true"}},
    };
    return shapes;
}

// Picks the shape by the first step and the length of the path. `only` followed by an index has
// length 2 and gives "a CUPS queue or display name"; `printers`, index, "folder" has length 3 and
// gives the "folder" entry of memberShapes.
std::optional<Shape> expectedShape(const json::Path& path) {
    const auto* top = path.empty() ? nullptr : std::get_if<std::string>(&path.front());
    // An empty path stands for the whole file, and no setting's shape fits it.
    if (!top) return std::nullopt;
    const auto& tops = topLevelShapes();
    if (path.size() == 1) {
        const auto found = tops.find(*top);
        if (found == tops.end()) return std::nullopt;
        return found->second;
    }
    const bool list = *top == "only" || *top == "exclude" || *top == "holdQueues";
    if (path.size() == 2 && list) return Shape{"a CUPS queue or display name", R"("laser")"};
    if (path.size() == 2 && *top == "printerNames") return Shape{"the name phones show", R"("Office Laser")"};
    if (path.size() == 2 && *top == "fallbacks") return Shape{"a CUPS queue name", R"("inkjet")"};
    if (path.size() == 2 && *top == "direct") {
        return Shape{"an ipp, ipps, http or https address", R"("ipps://laser.local:631/ipp/print")"};
    }
    if (path.size() == 2 && *top == "trustedCertificates") {
        return Shape{"a SHA-256 fingerprint", R"("<the fingerprint tarnixd certificate shows>")"};
    }
    if (path.size() == 2 && *top == "pools") return Shape{"a pool object", R"({"name": "Office", "members": ["laser", "inkjet"]})"};
    if (path.size() == 2 && *top == "printers") return Shape{"a printer object", R"({"name": "Scans"})"};
    const auto* member = std::get_if<std::string>(&path.back());
    // remoteAccess is a single object, so its members are the second step; pools and printers are
    // lists, so an index lies between and the member is the third. `member` is null when the last
    // step is an index.
    if (member && ((*top == "remoteAccess" && path.size() == 2) ||
                   ((*top == "pools" || *top == "printers") && path.size() == 3))) {
        const auto found = memberShapes().find(*member);
        if (found != memberShapes().end()) return found->second;
    }
    // The path is `pools`, index, "members", index: the only list inside a pool entry.
    if (*top == "pools" && path.size() == 4) return Shape{"a CUPS queue name", R"("laser")"};
    return std::nullopt;
}

// The reader's message, and for a value of the wrong type what was expected.
std::string decodeProblem(const json::DecodeError& error) {
    std::string text = error.describe(settingsIndexName);
    // Only a wrong type gets an example; for other kinds the reader's message is returned as it
    // is. A wrong `ipps` value has ": expected true or false, like true" added.
    if (error.kind() != json::DecodeError::Kind::wrongType) return text;
    if (const auto shape = expectedShape(error.path())) {
        text += ": expected " + std::string(shape->what) + ", like " + shape->example;
    }
    return text;
}

// Reads the text once more as a stream of events to find a key given twice in one object, which the parsed value
// hides (the last one wins). The message names the key and where it is.
class DuplicateKeyFinder final : public nlohmann::json_sax<json::Value> {
public:
    // Set at most once, because key() stops the parse at the first repeated key; empty when there
    // is none.
    std::optional<std::string> found;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override {
        // The new container is counted as an entry of the array around it before its own level is
        // pushed. Afterwards levels_.back() would be the new level, and the outer array would miss
        // the entry. start_array keeps the same order.
        value();
        levels_.push_back(Level{.object = true, .keys = {}, .key = {}, .entries = 0});
        return true;
    }
    bool end_object() override {
        levels_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        value();
        levels_.push_back(Level{.object = false, .keys = {}, .key = {}, .entries = 0});
        return true;
    }
    bool end_array() override {
        levels_.pop_back();
        return true;
    }
    bool key(string_t& name) override {
        Level& level = levels_.back();
        // Remembered even when the key is new, so that where() can name the way through this
        // object if a repeated key turns up deeper inside.
        level.key = name;
        if (level.keys.insert(name).second) return true;
        // With a single open level the key is at the top of the file and no place is named.
        // Otherwise the text reads like: the setting "folder" is given twice in "printers", entry
        // 2.
        found = "the setting \"" + name + "\" is given twice" + (levels_.size() > 1 ? " in " + where() : "");
        return false;
    }
    // Ends the parse without throwing and leaves `found` empty; parse has already reported syntax
    // errors before this reader runs.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // One open object or array. Objects use `keys` for the names seen so far and `key` for the
    // latest; arrays use `entries`, the number of elements begun, which is also the current
    // element's position counted from 1.
    struct Level {
        bool object = false;
        std::set<std::string> keys;
        std::string key;
        size_t entries = 0;
    };

    // Counts an entry of the array it is in, so that its position can be named.
    bool value() {
        // A value at the top has no level around it, and members of an object are named by key, so
        // only array elements are counted.
        if (!levels_.empty() && !levels_.back().object) ++levels_.back().entries;
        return true;
    }

    // The way to the innermost object: "printers, entry 2" or "remoteAccess".
    std::string where() const {
        std::string out;
        // Stops before the last level, which is the object holding the repeated key. Each outer
        // level adds its latest key or its current entry: a top object at "printers", then an
        // array at its second element, give "printers" in quotes and ", entry 2".
        for (size_t i = 0; i + 1 < levels_.size(); ++i) {
            const Level& level = levels_[i];
            if (level.object) {
                out += (out.empty() ? "" : " ") + std::string("\"") + level.key + "\"";
            } else {
                out += ", entry " + std::to_string(level.entries);
            }
        }
        return out;
    }

    // The open containers, outermost first. Each start event pushes one level and each end event
    // pops one, so back() is the container that the next event belongs to.
    std::vector<Level> levels_;
};

std::optional<std::string> firstDuplicateKey(std::string_view text) {
    DuplicateKeyFinder finder;
    // The result is ignored because a parse stopped at a repeated key counts as failed; `found`
    // alone tells whether there was one.
    json::Value::sax_parse(text, &finder);
    return finder.found;
}

// The first key of `object` that `known` lacks, in code-point order (the object's members are sorted so).
std::optional<std::string> firstUnknownKey(const json::Value& object, const std::set<std::string>& known) {
    for (const auto& [key, value] : object.items()) {
        if (!known.contains(key)) return key;
    }
    return std::nullopt;
}

void checkEntries(const json::Value& top, const char* key, const char* label, const std::set<std::string>& known) {
    const auto found = top.find(key);
    // A missing key is fine, and a value that is not a list is left to fromJSON, whose error
    // decodeProblem can extend with the expected shape.
    if (found == top.end() || !found->is_array()) return;
    size_t number = 0;
    for (const auto& element : *found) {
        ++number;
        // Counted from 1, as settingsIndexName does, so both kinds of message name the same entry
        // alike: "printer 2".
        const std::string name = std::string(label) + " " + std::to_string(number);
        if (!element.is_object()) throw SettingsProblem(name + " must be a JSON object");
        if (const auto unknown = firstUnknownKey(element, known)) {
            throw SettingsProblem(name + " has an unknown setting \"" + *unknown + "\"");
        }
    }
}

}  // namespace

// The view points at a literal and stays valid for the whole run of the program. The text ends in
// a newline, as fileText's does.
const std::string_view ServiceConfiguration::example =
    R"({
  "version": 1,
  "printers": [
    { "name": "Tarnix Save to Folder", "folder": "~/Downloads/Tarnix" },
    { "name": "Save as Images", "save": "images", "folder": "~/Pictures/Tarnix" }
  ],
  "shareMacPrinters": true,
  "exclude": [],
  "keepDocumentsDays": 30,
  "nameFormat": "{printer} via {host}",
  "remoteAccess": { "allow": "lanAndVPN", "maxDocumentMB": 200, "ipps": true }
}
)";

// A new setting needs its key here, in fromJSON and in toJSON. If it is missing here, parse
// refuses the file although fromJSON could read it; if it is missing in toJSON, saving drops the
// value.
const std::set<std::string>& ServiceConfiguration::keys() {
    static const std::set<std::string> names{
        "version", "printers",     "owner",        "keepDocumentsDays", "shareMacPrinters",
        "only",    "exclude",      "nameFormat",   "printerNames",      "remoteAccess",
        "holdQueues", "fallbacks", "pools",        "direct",            "trustedCertificates",
    };
    return names;
}

// Accepts 1 to 255 ASCII letters, digits, dots, underscores and hyphens, with no hyphen in front
// and at least one character that is not a dot: "anna.b" passes, while "-anna", "an na" and ".."
// do not. The test for empty text has to come first, since front() needs a character.
bool ServiceConfiguration::isAccountName(std::string_view text) {
    if (text.empty() || text.front() == '-' || text.size() > kMaxAccountNameLength) return false;
    for (const char c : text) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '_' || c == '-';
        if (!allowed) return false;
    }
    // Owners name folders (the outbox's OWNER folder): "." and ".." would be the outbox itself or its parent.
    return text.find_first_not_of('.') != std::string_view::npos;
}

// Only decodes: repeated and unknown keys go unnoticed here, so parse looks for them beforehand,
// and the rules on values wait for validate.
ServiceConfiguration ServiceConfiguration::fromJSON(const json::Reader& reader) {
    // Read in declaration order, so that of several faults the first field's is reported.
    if (!reader.value().is_object()) reader.failWrongType();
    ServiceConfiguration settings;
    settings.version = reader.getOptional<int64_t>("version");
    settings.printers = reader.getOptional<std::vector<VirtualPrinterSpec>>("printers");
    settings.owner = reader.getOptional<std::string>("owner");
    settings.keepDocumentsDays = reader.getOptional<int64_t>("keepDocumentsDays");
    settings.shareMacPrinters = reader.getOptional<bool>("shareMacPrinters");
    settings.only = reader.getOptional<std::vector<std::string>>("only");
    settings.exclude = reader.getOptional<std::vector<std::string>>("exclude");
    settings.nameFormat = reader.getOptional<std::string>("nameFormat");
    settings.printerNames = reader.getOptional<std::map<std::string, std::string>>("printerNames");
    settings.remoteAccess = reader.getOptional<RemoteAccessSettings>("remoteAccess");
    settings.holdQueues = reader.getOptional<std::vector<std::string>>("holdQueues");
    settings.fallbacks = reader.getOptional<std::map<std::string, std::string>>("fallbacks");
    settings.pools = reader.getOptional<std::vector<PoolSpec>>("pools");
    settings.direct = reader.getOptional<std::map<std::string, std::string>>("direct");
    settings.trustedCertificates = reader.getOptional<std::map<std::string, std::string>>("trustedCertificates");
    return settings;
}

json::Value ServiceConfiguration::toJSON() const {
    json::Value object = json::Value::object();
    json::putOptional(object, "version", version);
    json::putOptional(object, "printers", printers);
    json::putOptional(object, "owner", owner);
    json::putOptional(object, "keepDocumentsDays", keepDocumentsDays);
    json::putOptional(object, "shareMacPrinters", shareMacPrinters);
    json::putOptional(object, "only", only);
    json::putOptional(object, "exclude", exclude);
    json::putOptional(object, "nameFormat", nameFormat);
    json::putOptional(object, "printerNames", printerNames);
    json::putOptional(object, "remoteAccess", remoteAccess);
    json::putOptional(object, "holdQueues", holdQueues);
    json::putOptional(object, "fallbacks", fallbacks);
    json::putOptional(object, "pools", pools);
    json::putOptional(object, "direct", direct);
    json::putOptional(object, "trustedCertificates", trustedCertificates);
    return object;
}

std::string ServiceConfiguration::fileText() const { return json::write(toJSON(), json::kFileStyle) + "\n"; }

ServiceConfiguration ServiceConfiguration::parse(std::string_view bytes) {
    json::Value top;
    try {
        top = json::parseDocument(bytes);
    } catch (const json::SyntaxError& e) {
        throw Problem("not valid JSON (" + e.message() + ")");
    }
    // The key checks below walk the members of an object, so any other JSON value has to be turned
    // away first.
    if (!top.is_object()) throw Problem("the file must hold a JSON object");
    // Looks at the bytes and not at `top`, where a repeated key has already been merged into one.
    // Coming before the unknown-key checks, it reports a key that is both as repeated.
    if (const auto twice = firstDuplicateKey(bytes)) throw Problem(*twice);
    if (const auto unknown = firstUnknownKey(top, keys())) throw Problem("unknown setting \"" + *unknown + "\"");
    checkEntries(top, "printers", "printer", VirtualPrinterSpec::keys());
    checkEntries(top, "pools", "pool", PoolSpec::keys());
    // A remoteAccess value that is not an object is passed over here and left to fromJSON to
    // report as the wrong type.
    if (const auto access = top.find("remoteAccess"); access != top.end() && access->is_object()) {
        if (const auto unknown = firstUnknownKey(*access, RemoteAccessSettings::keys())) {
            throw Problem("remoteAccess has an unknown setting \"" + *unknown + "\"");
        }
    }
    // Declared outside the try block so that only decoding is covered by the handler; what
    // validate throws passes through unchanged.
    ServiceConfiguration settings;
    try {
        settings = fromJSON(json::Reader(top));
    } catch (const json::DecodeError& e) {
        throw Problem(decodeProblem(e));
    }
    settings.validate();
    // The rules the control channel applies before saving hold for a file written by hand too: one that opens
    // printing to the whole internet without a password must not be started with.
    if (settings.remoteAccess) settings.remoteAccess->validateForSaving();
    return settings;
}

ServiceConfiguration ServiceConfiguration::load(const std::filesystem::path& file) {
    // Wraps an errno value in the file-system error that load throws when the file cannot be read,
    // as distinct from a Problem with what it contains.
    auto failure = [&file](int error) {
        return std::filesystem::filesystem_error("cannot read the settings", file,
                                                 std::error_code(error, std::generic_category()));
    };
    // A folder opens as a stream on Linux and reads as nothing; it must fail as the unreadable file it is.
    std::error_code statusError;
    // The overload with an error code does not throw: if the file's status cannot be read it
    // returns false, and opening the file below reports the failure.
    if (std::filesystem::is_directory(file, statusError)) throw failure(EISDIR);
    std::ifstream in(file, std::ios::binary);
    // EIO stands in when errno is 0, since an error code of 0 would mean success.
    if (!in) throw failure(errno != 0 ? errno : EIO);
    // One byte more than the limit tells a file of exactly kMaxFileBytes, which is accepted, from
    // a longer one, which fills the extra byte and is refused below. No more than that is read,
    // however large the file is.
    std::string contents(kMaxFileBytes + 1, '\0');
    in.read(contents.data(), static_cast<std::streamsize>(contents.size()));
    // A file shorter than the buffer ends the read with the eof and fail bits set, which is the
    // normal case; only bad() marks a real read error.
    if (in.bad()) throw failure(EIO);
    // Cuts off the zero bytes the buffer was filled with, which would otherwise reach the JSON
    // parser as trailing text.
    contents.resize(static_cast<size_t>(in.gcount()));
    if (contents.size() > kMaxFileBytes) throw Problem("the settings file is larger than 1 MB");
    return parse(contents);
}

std::optional<std::string> ServiceConfiguration::ownerOf(const VirtualPrinterSpec& printer) const {
    // The printer's own owner goes before the one for the whole file; the result is empty when
    // neither is set.
    if (printer.owner) return printer.owner;
    return owner;
}

}  // namespace tarnix
