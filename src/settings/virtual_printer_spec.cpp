// The printer entry's record and its JSON form.
#include "settings/virtual_printer_spec.h"

namespace tarnix {

// Carries a printer entry between its record and JSON, and settles which format it saves in.
// fromJSON fills the fields from a reader, and toJSON writes them back under the same keys,
// leaving out the empty ones, so a field that was absent stays distinct from one set to false or
// zero. The key names are spelled out separately in this set, in fromJSON and in toJSON, so a new
// field has to be added to all three. The set is built on the first call and shared by later ones.
const std::set<std::string>& VirtualPrinterSpec::keys() {
    static const std::set<std::string> names{
        "name",     "save",  "folder",  "openWith", "addToPhotos", "album",    "shortcut",       "resolution", "location",
        "media",    "enabled", "path",  "owner",    "fileName",    "emailTo",  "combineMinutes", "searchable", "hold",
    };
    return names;
}

VirtualPrinterSpec VirtualPrinterSpec::fromJSON(const json::Reader& reader) {
    // Read in declaration order, so that of several faults the first field's is reported.
    VirtualPrinterSpec entry;
    entry.name = reader.get<std::string>("name");
    // Read apart from the other optional keys because its string must also name a SaveFormat; an
    // absent save leaves the field empty.
    if (const auto save = reader.optional("save")) {
        const std::string text = save->string();
        const auto format = SaveFormat::fromRaw(text);
        // The refused text is written as JSON, so it appears quoted and escaped: "pdf" is not one
        // of document, images. The next line dereferences format and so relies on fail not
        // returning.
        if (!format) save->fail(json::write(json::Value(text)) + " is not one of document, images");
        entry.save = *format;
    }
    entry.folder = reader.getOptional<std::string>("folder");
    entry.openWith = reader.getOptional<std::string>("openWith");
    entry.addToPhotos = reader.getOptional<bool>("addToPhotos");
    entry.album = reader.getOptional<std::string>("album");
    entry.shortcut = reader.getOptional<std::string>("shortcut");
    entry.resolution = reader.getOptional<double>("resolution");
    entry.location = reader.getOptional<std::string>("location");
    entry.media = reader.getOptional<std::string>("media");
    entry.enabled = reader.getOptional<bool>("enabled");
    entry.path = reader.getOptional<std::string>("path");
    entry.owner = reader.getOptional<std::string>("owner");
    entry.fileName = reader.getOptional<std::string>("fileName");
    entry.emailTo = reader.getOptional<std::string>("emailTo");
    // fromJSON itself applies no range to this number or to resolution; it stores what the reader
    // gives.
    entry.combineMinutes = reader.getOptional<int64_t>("combineMinutes");
    entry.searchable = reader.getOptional<bool>("searchable");
    entry.hold = reader.getOptional<bool>("hold");
    return entry;
}

json::Value VirtualPrinterSpec::toJSON() const {
    json::Value object = json::Value::object();
    object["name"] = name;
    // Writes the field as given and not the result of saveFormat(), so an entry that adds to
    // Photos keeps its own save, or its lack of one.
    if (save) object["save"] = std::string(save->rawValue());
    json::putOptional(object, "folder", folder);
    json::putOptional(object, "openWith", openWith);
    json::putOptional(object, "addToPhotos", addToPhotos);
    json::putOptional(object, "album", album);
    json::putOptional(object, "shortcut", shortcut);
    json::putOptional(object, "resolution", resolution);
    json::putOptional(object, "location", location);
    json::putOptional(object, "media", media);
    json::putOptional(object, "enabled", enabled);
    json::putOptional(object, "path", path);
    json::putOptional(object, "owner", owner);
    json::putOptional(object, "fileName", fileName);
    json::putOptional(object, "emailTo", emailTo);
    json::putOptional(object, "combineMinutes", combineMinutes);
    json::putOptional(object, "searchable", searchable);
    json::putOptional(object, "hold", hold);
    return object;
}

SaveFormat VirtualPrinterSpec::saveFormat() const {
    // Comparing with true matters: a bare test of the optional would also hold for a stored false.
    // With addToPhotos true, even a save of document gives images; with it false or absent, save
    // decides.
    if (addToPhotos == true) return SaveFormat::images;
    return save.value_or(SaveFormat::document);
}

}  // namespace tarnix
