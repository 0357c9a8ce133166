// Standard folders by platform.
#include "support/service_paths.h"

#include <cstdlib>

extern char** environ;

namespace tarnix {

namespace {

// The variable's value when it is an absolute path, else the fallback. XDG asks that relative values be
// ignored: they would name folders relative to wherever the service happens to start.
std::string baseFolder(const std::map<std::string, std::string>& environment, const std::string& variable,
                       const std::string& fallback) {
    const auto found = environment.find(variable);
    if (found != environment.end() && found->second.starts_with('/')) return found->second;
    return fallback;
}

std::map<std::string, std::string> processEnvironment() {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const size_t equals = text.find('=');
        if (equals == std::string::npos) continue;
        environment.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    return environment;
}

}  // namespace

ServicePaths ServicePaths::standard(Platform platform, const std::map<std::string, std::string>& environment) {
    switch (platform) {
    case Platform::macOS:
        return ServicePaths{"/Library/Application Support/Tarnix", "/Library/Logs/Tarnix",
                            "~/Library/Application Support/Tarnix", "~/Library/Logs/Tarnix"};
    case Platform::linux:
        break;
    }
    return ServicePaths{"/var/lib/tarnix", "/var/log/tarnix",
                        baseFolder(environment, "XDG_DATA_HOME", "~/.local/share") + "/tarnix",
                        baseFolder(environment, "XDG_STATE_HOME", "~/.local/state") + "/tarnix"};
}

const ServicePaths& ServicePaths::current() {
    static const ServicePaths paths = standard(currentPlatform, processEnvironment());
    return paths;
}

}  // namespace tarnix
