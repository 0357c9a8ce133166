// What the tests of the subcommands that talk to the service share: running tarnixd, a table of arguments it
// refuses, and a control socket that answers as the test says.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "control/control_server.h"
#include "testkit/run_tool.h"

namespace tarnix::test {

// tarnixd with the arguments, its output and error output merged; `input` is fed to it, else /dev/null.
inline ToolResult tarnixd(const std::string& arguments, const std::string& input = "") {
    const std::string feed = input.empty() ? " </dev/null" : "";
    const std::string pipe = input.empty() ? "" : "printf '%s' '" + input + "' | ";
    return runTool(pipe + std::string(TARNIXD_PATH) + " " + arguments + feed, ErrorOutput::merged);
}

// Arguments that end tarnixd with `status`, printing a text that holds `says`.
struct Refusal {
    std::string arguments;
    int status;
    std::string says;
};

inline void expectRefusals(const std::vector<Refusal>& rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.arguments);
        const auto result = tarnixd(row.arguments);
        EXPECT_EQ(result.status, row.status) << result.output;
        EXPECT_NE(result.output.find(row.says), std::string::npos) << result.output;
    }
}

// A control socket served by the test, answering from a table and remembering what it was asked.
class FakeService {
public:
    explicit FakeService(const std::filesystem::path& folder) {
        server_ = std::make_shared<ControlServer>((folder / "control.sock").string(),
                                                  [this](const ControlRequest& request, const ControlPeer&) {
                                                      std::lock_guard lock(mutex_);
                                                      requests_.push_back(request);
                                                      return answer ? answer(request) : ControlResponse(true);
                                                  });
        server_->start(0600);
    }
    ~FakeService() { server_->stop(); }

    std::vector<ControlRequest> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    std::function<ControlResponse(const ControlRequest&)> answer;

private:
    std::mutex mutex_;
    std::vector<ControlRequest> requests_;
    std::shared_ptr<ControlServer> server_;
};

}  // namespace tarnix::test
