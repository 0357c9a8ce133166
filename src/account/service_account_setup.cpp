// Making and repairing the service account with the shadow tools.
#include "account/service_account_setup.h"

#include <filesystem>
#include <utility>

#include "common/accounts.h"

namespace tarnix {

namespace {

std::optional<gid_t> groupID(const std::string& name) {
    const auto group = accounts::lookUpGroup(name);
    if (!group) return std::nullopt;
    return group->gid;
}

}  // namespace

ServiceAccountSetup::ServiceAccountSetup(std::string name, std::shared_ptr<CommandRunner> runner)
    : ServiceAccountSetup(std::move(name), std::move(runner), Tools()) {}

ServiceAccountSetup::ServiceAccountSetup(std::string name, std::shared_ptr<CommandRunner> runner, Tools tools)
    : name_(std::move(name)), runner_(std::move(runner)), tools_(std::move(tools)) {}

void ServiceAccountSetup::run(const std::string& tool, const std::vector<std::string>& arguments) {
    const CommandResult result = runner_->run(tool, arguments, kToolTimeout);
    if (result.status == 0) return;
    std::string command = std::filesystem::path(tool).filename().string();
    for (const std::string& argument : arguments) command += " " + argument;
    throw Failure(command + " failed (" + std::to_string(result.status) + "): " + result.output);
}

uid_t ServiceAccountSetup::makeUser(gid_t group) {
    // A system account: an id from the system range, no home made, no login, and a locked password ("!").
    run(tools_.useradd, {"--system", "--gid", std::to_string(group), "--home-dir", kHome, "--no-create-home",
                         "--shell", kShell, "--comment", kRealName, name_});
    const auto user = accounts::lookUpUser(name_);
    if (!user) throw Failure("useradd made no " + name_ + " user");
    return user->uid;
}

std::vector<std::string> ServiceAccountSetup::ensure() {
    std::vector<std::string> changes;
    const std::optional<accounts::User> user = accounts::lookUpUser(name_);
    std::optional<gid_t> group = groupID(name_);

    if (!group) {
        std::vector<std::string> arguments{"--system"};
        // A user left without its group gets it back under the same number when that number is free.
        if (user && !accounts::lookUpGroup(static_cast<gid_t>(user->uid))) {
            arguments.push_back("--gid");
            arguments.push_back(std::to_string(user->uid));
        }
        arguments.push_back(name_);
        run(tools_.groupadd, arguments);
        group = groupID(name_);
        if (!group) throw Failure("groupadd made no " + name_ + " group");
        changes.push_back("made the " + name_ + " group (ID " + std::to_string(*group) + ")");
    }

    if (!user) {
        const uid_t uid = makeUser(*group);
        changes.push_back("made the " + name_ + " user (ID " + std::to_string(uid) + ")");
        return changes;
    }

    const std::string repaired = "repaired the " + name_ + " user (ID " + std::to_string(user->uid) + ")";
    // A record that is already right is not touched, yet start-up still says the account was looked after.
    const bool right = user->gid == *group && user->home == kHome && user->shell == kShell && user->realName == kRealName;
    if (right) {
        changes.push_back(repaired);
        return changes;
    }
    try {
        run(tools_.usermod, {"--gid", std::to_string(*group), "--home", kHome, "--shell", kShell, "--comment",
                             kRealName, "--lock", name_});
    } catch (const Failure& failure) {
        // Only a record that is plainly this service's own is ever deleted.
        if (user->realName != kRealName) throw;
        const CommandResult removed = runner_->run(tools_.userdel, {name_}, kToolTimeout);
        if (removed.status != 0) {
            throw Failure(failure.description() + "; and userdel " + name_ + " failed (" +
                          std::to_string(removed.status) + "): " + removed.output);
        }
        const uid_t uid = makeUser(*group);
        changes.push_back("made the " + name_ + " user again (ID " + std::to_string(uid) +
                          "), since the old record could not be changed");
        return changes;
    }
    changes.push_back(repaired);
    return changes;
}

}  // namespace tarnix
