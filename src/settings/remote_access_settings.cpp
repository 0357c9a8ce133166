// The remote-access record, its JSON form, its two rule sets and its defaults.
#include "settings/remote_access_settings.h"

#include <limits>

#include "access/password.h"
#include "common/checked.h"
#include "settings/settings_problem.h"

namespace tarnix {

namespace {

// Decodes, writes and checks the remoteAccess object and turns it into the policy in force. Fields
// stay optional from reading to writing, so an absent key is not confused with a default; only
// policy fills defaults in. Ranges are not checked while decoding but in validate, and
// validateForSaving adds the password rules without calling validate, so a caller that wants both
// sets runs both.
constexpr int64_t kMinDocumentMB = 1;
constexpr int64_t kMaxDocumentMB = 4096;
constexpr int64_t kMinRequestsPerMinute = 10;
constexpr int64_t kMaxRequestsPerMinute = 100000;

// An absent value is never outside, and both ends are allowed: with 1 and 4096, 4096 passes and
// 4097 does not.
bool outside(const std::optional<int64_t>& value, int64_t low, int64_t high) {
    return value && (*value < low || *value > high);
}

}  // namespace

// Parsing refuses a key that is not in this set before fromJSON runs, so each field read there
// needs its name here.
const std::set<std::string>& RemoteAccessSettings::keys() {
    static const std::set<std::string> names{
        "allow",      "maxDocumentMB", "requestsPerMinute", "ipps",          "plainIPPOffLAN",
        "passwordHash", "publicHost",  "plainIPP",          "certificateFile", "keyFile",
    };
    return names;
}

RemoteAccessSettings RemoteAccessSettings::fromJSON(const json::Reader& reader) {
    RemoteAccessSettings settings;
    if (const auto allow = reader.optional("allow")) {
        const std::string text = allow->string();
        const auto reach = AccessPolicy::Reach::fromText(text);
        // Writing the text as JSON puts it in quotes in the message. The line below dereferences
        // `reach`, so this relies on fail not returning.
        if (!reach) allow->fail(json::write(json::Value(text)) + " is not one of lan, lanAndVPN, anywhere");
        settings.allow = *reach;
    }
    settings.maxDocumentMB = reader.getOptional<int64_t>("maxDocumentMB");
    settings.requestsPerMinute = reader.getOptional<int64_t>("requestsPerMinute");
    settings.ipps = reader.getOptional<bool>("ipps");
    settings.plainIPPOffLAN = reader.getOptional<bool>("plainIPPOffLAN");
    settings.passwordHash = reader.getOptional<std::string>("passwordHash");
    settings.publicHost = reader.getOptional<std::string>("publicHost");
    settings.plainIPP = reader.getOptional<bool>("plainIPP");
    settings.certificateFile = reader.getOptional<std::string>("certificateFile");
    settings.keyFile = reader.getOptional<std::string>("keyFile");
    return settings;
}

json::Value RemoteAccessSettings::toJSON() const {
    json::Value object = json::Value::object();
    // Reach is not a plain JSON value, so it is turned into its settings text here instead of
    // going through putOptional.
    if (allow) object["allow"] = std::string(allow->text());
    json::putOptional(object, "maxDocumentMB", maxDocumentMB);
    json::putOptional(object, "requestsPerMinute", requestsPerMinute);
    json::putOptional(object, "ipps", ipps);
    json::putOptional(object, "plainIPPOffLAN", plainIPPOffLAN);
    json::putOptional(object, "passwordHash", passwordHash);
    json::putOptional(object, "publicHost", publicHost);
    json::putOptional(object, "plainIPP", plainIPP);
    json::putOptional(object, "certificateFile", certificateFile);
    json::putOptional(object, "keyFile", keyFile);
    return object;
}

void RemoteAccessSettings::validate() const {
    if (outside(maxDocumentMB, kMinDocumentMB, kMaxDocumentMB)) {
        // The limits stand as digits in the message and again in memberShapes of the settings
        // parser; both have to follow the constants.
        throw SettingsProblem("remoteAccess: maxDocumentMB must be 1 to 4096");
    }
    if (outside(requestsPerMinute, kMinRequestsPerMinute, kMaxRequestsPerMinute)) {
        throw SettingsProblem("remoteAccess: requestsPerMinute must be 10 to 100000");
    }
    // Only whether the text decodes is checked, and the message leaves the hash itself out.
    if (passwordHash && !PasswordHash::fromEncoded(*passwordHash)) {
        throw SettingsProblem(
            "remoteAccess: passwordHash is not one Tarnix made; set the password with tarnixd password");
    }
    if (publicHost && (publicHost->empty() || publicHost->find_first_of("/ ") != std::string::npos)) {
        throw SettingsProblem("remoteAccess: publicHost must be a host name or address");
    }
    // True when exactly one of the two is given.
    if (certificateFile.has_value() != keyFile.has_value()) {
        throw SettingsProblem("remoteAccess: certificateFile and keyFile go together");
    }
    // An absent value counts as on, so this fires only when both are written as false.
    if (plainIPP == false && ipps == false) {
        throw SettingsProblem("remoteAccess: with both plainIPP and ipps off, nothing could print");
    }
}

void RemoteAccessSettings::validateForSaving() const {
    // With a password, every reach is allowed as long as ipps is not false. Without one, only
    // "anywhere" is refused; an absent `allow` passes, since policy reads it as lanAndVPN.
    if (passwordHash) {
        if (ipps == false) {
            throw SettingsProblem(
                "remoteAccess: a printing password needs ipps on, since phones send it only over an encrypted "
                "connection");
        }
    } else if (allow == AccessPolicy::Reach::anywhere) {
        throw SettingsProblem(
            "remoteAccess: printing from anywhere needs a printing password, or anyone on the internet could print");
    }
}

AccessPolicy RemoteAccessSettings::policy() const {
    AccessPolicy policy;
    policy.reach = allow.value_or(AccessPolicy::Reach::lanAndVPN);
    // Checked settings hold 1 to 4096 MiB; an unchecked record must still not overflow the shift.
    const int64_t megabytes = maxDocumentMB.value_or(AccessPolicy::defaultMaxDocumentMB);
    // MiB to bytes: 200 gives 209715200. When the product does not fit, the result is the end of
    // the int64_t range on the side of the sign, so a huge limit stays huge instead of wrapping
    // round to a small or negative one.
    policy.maxDocumentBytes = checked::mul<int64_t>(megabytes, int64_t{1} << 20)
                                  .value_or(megabytes < 0 ? std::numeric_limits<int64_t>::min()
                                                          : std::numeric_limits<int64_t>::max());
    policy.requestsPerMinute = requestsPerMinute.value_or(AccessPolicy::defaultRequestsPerMinute);
    return policy;
}

}  // namespace tarnix
