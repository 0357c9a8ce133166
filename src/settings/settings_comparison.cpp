// Comparing and merging whole settings records, for the control channel and the companion application.
#include <map>
#include <set>
#include <string>

#include "settings/service_configuration.h"

namespace tarnix {

namespace {

template <class T>
void dropIfEmpty(std::optional<T>& field) {
    if (field && field->empty()) field.reset();
}

// The record as a JSON object, written out and read back as the text it would be saved as; absent when it
// cannot be written (a number that is not finite).
std::optional<json::Value> writtenObject(const ServiceConfiguration& settings) {
    try {
        json::Value object = json::parseDocument(json::write(settings.toJSON()));
        if (!object.is_object()) return std::nullopt;
        return object;
    } catch (const Error&) {
        return std::nullopt;
    }
}

// The canonical text of a value: written with sorted keys inside a one-element array, so that two values are
// the same exactly when these texts are.
std::optional<std::string> canonicalText(const json::Value& value) {
    try {
        return json::write(json::Value::array({value}));
    } catch (const json::WriteError&) {
        return std::nullopt;
    }
}

std::map<std::string, std::string> canonicalMembers(const ServiceConfiguration& settings) {
    std::map<std::string, std::string> members;
    const auto object = writtenObject(settings);
    if (!object) return members;
    for (const auto& [key, value] : object->items()) {
        if (auto text = canonicalText(value)) members.emplace(key, std::move(*text));
    }
    return members;
}

}  // namespace

ServiceConfiguration ServiceConfiguration::normalized() const {
    ServiceConfiguration copy = *this;
    dropIfEmpty(copy.only);
    dropIfEmpty(copy.exclude);
    dropIfEmpty(copy.holdQueues);
    dropIfEmpty(copy.pools);
    dropIfEmpty(copy.printerNames);
    dropIfEmpty(copy.fallbacks);
    dropIfEmpty(copy.direct);
    dropIfEmpty(copy.trustedCertificates);
    if (copy.remoteAccess && *copy.remoteAccess == RemoteAccessSettings{}) copy.remoteAccess.reset();
    return copy;
}

bool ServiceConfiguration::isEquivalent(const ServiceConfiguration& other) const {
    return normalized() == other.normalized();
}

std::vector<std::string> ServiceConfiguration::changedSettings(const ServiceConfiguration& from,
                                                               const ServiceConfiguration& to) {
    const auto before = canonicalMembers(from.normalized());
    const auto after = canonicalMembers(to.normalized());
    std::set<std::string> changed;
    for (const auto& [key, text] : before) {
        const auto found = after.find(key);
        if (found == after.end() || found->second != text) changed.insert(key);
    }
    for (const auto& [key, text] : after) {
        if (!before.contains(key)) changed.insert(key);
    }
    return {changed.begin(), changed.end()};
}

ServiceConfiguration ServiceConfiguration::merging(const ServiceConfiguration& mine, const ServiceConfiguration& base,
                                                   const ServiceConfiguration& theirs) {
    const auto mineObject = writtenObject(mine);
    const auto baseObject = writtenObject(base);
    const auto theirsObject = writtenObject(theirs);
    if (!mineObject || !baseObject || !theirsObject) return mine;

    json::Value result = *theirsObject;
    std::set<std::string> keys;
    for (const auto& [key, value] : mineObject->items()) keys.insert(key);
    for (const auto& [key, value] : baseObject->items()) keys.insert(key);
    for (const auto& key : keys) {
        const auto inMine = mineObject->find(key);
        const auto inBase = baseObject->find(key);
        const bool mineHas = inMine != mineObject->end();
        const bool baseHas = inBase != baseObject->end();
        bool same = !mineHas && !baseHas;
        if (mineHas && baseHas) same = canonicalText(*inMine) == canonicalText(*inBase);
        if (same) continue;
        // Mine changed this key from base: mine's edit wins, a removal included.
        if (mineHas) {
            result[key] = *inMine;
        } else {
            result.erase(key);
        }
    }
    try {
        const json::Value decoded = json::parseDocument(json::write(result));
        return fromJSON(json::Reader(decoded));
    } catch (const Error&) {
        return mine;
    }
}

}  // namespace tarnix
