// The settings record, its JSON form and the strict parser of the settings file.
#include "settings/service_configuration.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <vector>

#include "json/json.h"

namespace tarnix {

namespace {

constexpr size_t kMaxAccountNameLength = 255;

// A position in a list reads "pool N" inside `pools` and "printer N" everywhere else (inside `members`,
// `only` and the other lists of names too), N counted from 1.
std::string settingsIndexName(const json::Path& before, size_t index) {
    const auto* key = before.empty() ? nullptr : std::get_if<std::string>(&before.back());
    return (key && *key == "pools" ? "pool " : "printer ") + std::to_string(index + 1);
}

// Reads the text once more as a stream of events to find a key given twice in one object, which the parsed value
// hides (the last one wins). The message names the key and where it is.
class DuplicateKeyFinder final : public nlohmann::json_sax<json::Value> {
public:
    std::optional<std::string> found;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override {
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
        level.key = name;
        if (level.keys.insert(name).second) return true;
        found = "the setting \"" + name + "\" is given twice" + (levels_.size() > 1 ? " in " + where() : "");
        return false;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    struct Level {
        bool object = false;
        std::set<std::string> keys;
        std::string key;
        size_t entries = 0;
    };

    // Counts an entry of the array it is in, so that its position can be named.
    bool value() {
        if (!levels_.empty() && !levels_.back().object) ++levels_.back().entries;
        return true;
    }

    // The way to the innermost object: "printers, entry 2" or "remoteAccess".
    std::string where() const {
        std::string out;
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

    std::vector<Level> levels_;
};

std::optional<std::string> firstDuplicateKey(std::string_view text) {
    DuplicateKeyFinder finder;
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
    if (found == top.end() || !found->is_array()) return;
    size_t number = 0;
    for (const auto& element : *found) {
        ++number;
        const std::string name = std::string(label) + " " + std::to_string(number);
        if (!element.is_object()) throw SettingsProblem(name + " must be a JSON object");
        if (const auto unknown = firstUnknownKey(element, known)) {
            throw SettingsProblem(name + " has an unknown setting \"" + *unknown + "\"");
        }
    }
}

}  // namespace

const std::string_view ServiceConfiguration::example =
    R"({
  "version": 1,
  "printers": [
    { "name": "Tarnix Save to Folder", "folder": "~/Downloads/Tarnix", "openWith": "default" },
    { "name": "Save as Images", "save": "images", "folder": "~/Pictures/Tarnix" }
  ],
  "shareMacPrinters": true,
  "exclude": [],
  "keepDocumentsDays": 30,
  "nameFormat": "{printer} via {host}",
  "remoteAccess": { "allow": "lanAndVPN", "maxDocumentMB": 200, "ipps": true }
}
)";

const std::set<std::string>& ServiceConfiguration::keys() {
    static const std::set<std::string> names{
        "version", "printers",     "owner",        "keepDocumentsDays", "shareMacPrinters",
        "only",    "exclude",      "nameFormat",   "printerNames",      "remoteAccess",
        "holdQueues", "fallbacks", "pools",        "direct",            "trustedCertificates",
    };
    return names;
}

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
    if (!top.is_object()) throw Problem("the file must hold a JSON object");
    if (const auto twice = firstDuplicateKey(bytes)) throw Problem(*twice);
    if (const auto unknown = firstUnknownKey(top, keys())) throw Problem("unknown setting \"" + *unknown + "\"");
    checkEntries(top, "printers", "printer", VirtualPrinterSpec::keys());
    checkEntries(top, "pools", "pool", PoolSpec::keys());
    if (const auto access = top.find("remoteAccess"); access != top.end() && access->is_object()) {
        if (const auto unknown = firstUnknownKey(*access, RemoteAccessSettings::keys())) {
            throw Problem("remoteAccess has an unknown setting \"" + *unknown + "\"");
        }
    }
    ServiceConfiguration settings;
    try {
        settings = fromJSON(json::Reader(top));
    } catch (const json::DecodeError& e) {
        throw Problem(e.describe(settingsIndexName));
    }
    settings.validate();
    // The rules the control channel applies before saving hold for a file written by hand too: one that opens
    // printing to the whole internet without a password must not be started with.
    if (settings.remoteAccess) settings.remoteAccess->validateForSaving();
    return settings;
}

ServiceConfiguration ServiceConfiguration::load(const std::filesystem::path& file) {
    auto failure = [&file](int error) {
        return std::filesystem::filesystem_error("cannot read the settings", file,
                                                 std::error_code(error, std::generic_category()));
    };
    // A folder opens as a stream on Linux and reads as nothing; it must fail as the unreadable file it is.
    std::error_code statusError;
    if (std::filesystem::is_directory(file, statusError)) throw failure(EISDIR);
    std::ifstream in(file, std::ios::binary);
    if (!in) throw failure(errno != 0 ? errno : EIO);
    std::string contents(kMaxFileBytes + 1, '\0');
    in.read(contents.data(), static_cast<std::streamsize>(contents.size()));
    if (in.bad()) throw failure(EIO);
    contents.resize(static_cast<size_t>(in.gcount()));
    if (contents.size() > kMaxFileBytes) throw Problem("the settings file is larger than 1 MB");
    return parse(contents);
}

std::optional<std::string> ServiceConfiguration::ownerOf(const VirtualPrinterSpec& printer) const {
    if (printer.owner) return printer.owner;
    return owner;
}

}  // namespace tarnix
