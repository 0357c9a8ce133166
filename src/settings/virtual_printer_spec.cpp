// The printer entry's record and its JSON form.
#include "settings/virtual_printer_spec.h"

namespace tarnix {

const std::set<std::string>& VirtualPrinterSpec::keys() {
    static const std::set<std::string> names{
        "name",     "save",  "folder",  "openWith", "addToPhotos", "album",    "shortcut",       "resolution", "location",
        "media",    "enabled", "path",  "owner",    "fileName",    "emailTo",  "combineMinutes", "searchable", "hold",
    };
    return names;
}

VirtualPrinterSpec VirtualPrinterSpec::fromJSON(const json::Reader& reader) {
    // Read in declaration order, so that of several faults the first field's is reported.
    VirtualPrinterSpec spec;
    spec.name = reader.get<std::string>("name");
    if (const auto save = reader.optional("save")) {
        const std::string text = save->string();
        const auto format = SaveFormat::fromRaw(text);
        if (!format) save->fail(json::write(json::Value(text)) + " is not one of document, images");
        spec.save = *format;
    }
    spec.folder = reader.getOptional<std::string>("folder");
    spec.openWith = reader.getOptional<std::string>("openWith");
    spec.addToPhotos = reader.getOptional<bool>("addToPhotos");
    spec.album = reader.getOptional<std::string>("album");
    spec.shortcut = reader.getOptional<std::string>("shortcut");
    spec.resolution = reader.getOptional<double>("resolution");
    spec.location = reader.getOptional<std::string>("location");
    spec.media = reader.getOptional<std::string>("media");
    spec.enabled = reader.getOptional<bool>("enabled");
    spec.path = reader.getOptional<std::string>("path");
    spec.owner = reader.getOptional<std::string>("owner");
    spec.fileName = reader.getOptional<std::string>("fileName");
    spec.emailTo = reader.getOptional<std::string>("emailTo");
    spec.combineMinutes = reader.getOptional<int64_t>("combineMinutes");
    spec.searchable = reader.getOptional<bool>("searchable");
    spec.hold = reader.getOptional<bool>("hold");
    return spec;
}

json::Value VirtualPrinterSpec::toJSON() const {
    json::Value object = json::Value::object();
    object["name"] = name;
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
    if (addToPhotos == true) return SaveFormat::images;
    return save.value_or(SaveFormat::document);
}

}  // namespace tarnix
