// Certificates made by a CA of the test's own, and openssl s_server on a loopback port, for the TLS tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "testkit/peer_process.h"
#include "testkit/run_tool.h"
#include "testkit/temp_dir.h"

namespace tarnix::test {

// A CA and two server certificates it signed, in a folder of the test: "server" for DNS:localhost and
// IP:127.0.0.1 with the subject CN "printer.test", and "other" for DNS:other.test.
class TestCA {
public:
    TestCA() : dir_("tarnix-tls-ca") {
        const std::string d = dir_.path().string();
        run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=Tarnix-Test-CA -keyout " + d +
            "/ca.key -out " + d + "/ca.pem");
        issue("server", "printer.test", "subjectAltName=DNS:localhost,IP:127.0.0.1");
        issue("other", "other.test", "subjectAltName=DNS:other.test");
    }

    std::filesystem::path ca() const { return dir_ / "ca.pem"; }
    std::filesystem::path certificate(const std::string& name) const { return dir_ / (name + ".pem"); }
    std::filesystem::path key(const std::string& name) const { return dir_ / (name + ".key"); }
    const std::filesystem::path& folder() const { return dir_.path(); }

    // The SHA-256 fingerprint as openssl prints it (upper-case pairs joined by ":").
    std::string fingerprint(const std::string& name) const {
        auto result = runTool("openssl x509 -noout -fingerprint -sha256 -in " + certificate(name).string(),
                              ErrorOutput::merged);
        std::string text = result.output.substr(result.output.find('=') + 1);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }

private:
    static void run(const std::string& command) {
        auto result = runTool(command, ErrorOutput::merged);
        ASSERT_EQ(result.status, 0) << command << "\n" << result.output;
    }
    void issue(const std::string& name, const std::string& commonName, const std::string& extension) {
        const std::string d = dir_.path().string();
        std::ofstream(dir_ / (name + ".ext")) << extension << "\n";
        run("openssl req -newkey rsa:2048 -nodes -subj /CN=" + commonName + " -keyout " + d + "/" + name +
            ".key -out " + d + "/" + name + ".csr");
        run("openssl x509 -req -days 2 -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
            "/ca.key -CAcreateserial -extfile " + d + "/" + name + ".ext -out " + d + "/" + name + ".pem");
    }

    TempDir dir_;
};

// openssl s_server on 127.0.0.1 and a port of its own choosing, answering with its status page (-www).
class OpenSSLServer {
public:
    explicit OpenSSLServer(std::vector<std::string> arguments) {
        std::vector<std::string> command = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-www"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        process_ = std::make_unique<PeerProcess>(command);
        while (auto line = process_->nextLine()) {
            if (line->starts_with("ACCEPT ")) {
                port_ = static_cast<uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
                break;
            }
        }
    }
    uint16_t port() const { return port_; }

private:
    std::unique_ptr<PeerProcess> process_;
    uint16_t port_ = 0;
};

}  // namespace tarnix::test
