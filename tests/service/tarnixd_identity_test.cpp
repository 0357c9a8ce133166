// Every client is itself: the real tarnixd in a namespace of its own, phones on a veth LAN that share one /64
// (and the link-local /64), each with its own jobs, its own wrong-password count, and the password's user owning
// its jobs wherever it prints from.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "access/password.h"
#include "common/bytes.h"
#include "testkit/file_contents.h"
#include "testkit/ipp_requests.h"
#include "testkit/network_namespace.h"
#include "testkit/tarnixd_process.h"
#include "testkit/temp_dir.h"
#include "wire/ipp_message.h"
#include "wire/socket_stream.h"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using test::NetworkNamespace;

constexpr uint16_t kPort = 8631;  // inside the test's own namespace no one else listens
constexpr uint16_t kSecurePort = kPort + 1;
constexpr uint16_t kCreateJob = 0x0005;
constexpr uint16_t kSendDocument = 0x0006;
constexpr uint16_t kCancelJob = 0x0008;
constexpr uint16_t kGetJobs = 0x000A;
constexpr uint16_t kCloseJob = 0x003B;
constexpr uint16_t kNotAuthorized = 0x0403;

// The server's and the phones' addresses: two phones in one unique-local /64, and two link-local ones.
constexpr const char* kServer = "fd77::1";
constexpr const char* kServerLinkLocal = "fe80::1";
constexpr const char* kPhones[] = {"fd77::a", "fd77::b", "fd77::c", "fe80::a", "fe80::b"};

// The IPP body of a request about the printer "ipp/print", or about one of its jobs.
Bytes ippBody(uint16_t operation, std::optional<int32_t> jobID = std::nullopt, bool lastDocument = false) {
    std::vector<IPPAttribute> more;
    if (jobID) more.emplace_back("job-id", IPPValue::integer(*jobID));
    if (operation == kSendDocument) more.emplace_back("last-document", IPPValue::boolean(lastDocument));
    return test::ippBody(test::ippRequest(operation, "ipp://[fd77::1]/ipp/print", "anna", std::move(more)));
}

// tarnixd with one folder printer at ipp/print in a namespace of its own, joined by a veth pair to a second
// namespace that holds the phones.
class TarnixdIdentity : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0 || !server_.ready() || !lan_.ready() || !join()) {
            GTEST_SKIP() << "network namespaces need root and iproute2";
        }
    }

    bool join() {
        const std::vector<std::string> phones(std::begin(kPhones), std::end(kPhones));
        const auto ends =
            test::joinWithVeth(server_, std::vector<std::string>{kServer, kServerLinkLocal}, lan_, phones);
        if (!ends) return false;
        phoneSide_ = ends->b;
        return true;
    }

    std::unique_ptr<test::Tarnixd> start(const std::string& remoteAccess) {
        test::writeText(dir_ / "state/tarnix.json",
                        "{\"version\": 1, \"shareMacPrinters\": false, \"remoteAccess\": " + remoteAccess +
                            ",\n \"printers\": [{\"name\": \"Print\", \"folder\": \"" +
                            (dir_ / "saved").string() + "\"}]}\n");
        auto daemon = std::make_unique<test::Tarnixd>(
            dir_,
            std::vector<std::string>{"--state-dir", (dir_ / "state").string(), "--port", std::to_string(kPort),
                                     "--no-bonjour", "--no-cups"},
            "run", std::map<std::string, std::string>{}, nullptr, server_.fd());
        if (!daemon->waitForOutput("  Bonjour:  off\n", std::chrono::seconds(120))) {
            ADD_FAILURE() << "tarnixd did not start:\n" << daemon->output() << daemon->errors();
        }
        return daemon;
    }

    // One plain IPP request from the phone's address (a link-local one bound to the veth's scope).
    test::IPPAnswer plain(const std::string& from, const Bytes& body) {
        const bool linkLocal = from.starts_with("fe80");
        const int fd = test::connectIn(lan_, linkLocal ? kServerLinkLocal : kServer, kPort, from,
                                       linkLocal ? phoneSide_ : "");
        if (fd < 0) throw std::runtime_error("cannot connect from " + from);
        auto stream = std::make_shared<SocketStream>(fd, 30);
        stream->write(test::httpPost("/ipp/print", "tarnix", body, "Connection: close\r\n"));
        return test::readIPPAnswer(stream);
    }

    // The curl command line of one IPPS request from the phone's address with the given credentials.
    std::string curlCommand(const std::string& from, const std::string& credentials, const fs::path& body,
                            const fs::path& out) const {
        return "curl -sk --max-time 60 --interface " + from + " -u " + credentials +
               " -H 'Content-Type: application/ipp' --data-binary @" + body.string() + " -o " + out.string() +
               " -w '%{http_code}\\n' 'https://[" + kServer + "]:" + std::to_string(kSecurePort) + "/ipp/print'";
    }

    // One IPPS request from the phone's address over curl.
    test::IPPAnswer secure(const std::string& from, const std::string& credentials, const Bytes& body) {
        const std::string url = "https://[" + std::string(kServer) + "]:" + std::to_string(kSecurePort) + "/ipp/print";
        return test::postWithCurl(lan_, dir_, url, body, {"-k", "--interface", from, "-u", credentials});
    }

    // `count` IPPS requests sent at once from the phone's address over curl; the output holds each one's HTTP
    // status on a line of its own ("000" for none).
    test::ToolResult burst(const std::string& from, const std::string& credentials, const Bytes& body,
                                   int count) {
        const fs::path file = dir_ / "burst";
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(body.data()),
                                                    static_cast<std::streamsize>(body.size()));
        std::string commands;
        for (int i = 0; i < count; ++i) commands += curlCommand(from, credentials, file, "/dev/null") + " & ";
        std::string escaped;
        for (char c : commands + "wait") {
            if (c == '"' || c == '\\' || c == '$') escaped += '\\';
            escaped += c;
        }
        return lan_.exec("sh -c \"" + escaped + "\"");
    }

    test::TempDir dir_{"tarnix-identity"};
    NetworkNamespace server_;
    NetworkNamespace lan_;
    std::string phoneSide_;
};

// A phone cannot cancel, finish or add to another phone's job, though both share the home /64 (or, link-local,
// fe80::/64); its own job it can.
TEST_F(TarnixdIdentity, TwoPhonesOfOneNetworkCannotTouchEachOthersJobs) {
    auto daemon = start("{\"ipps\": false}");
    struct Pair {
        const char* owner;
        const char* other;
    };
    for (const Pair& pair : {Pair{"fd77::a", "fd77::b"}, Pair{"fe80::a", "fe80::b"}}) {
        for (uint16_t operation : {kCancelJob, kCloseJob, kSendDocument}) {
            const test::IPPAnswer created = plain(pair.owner, ippBody(kCreateJob));
            ASSERT_EQ(created.ipp(), 0) << pair.owner << "\n" << daemon->output() << daemon->errors();
            ASSERT_TRUE(created.jobID());
            const test::IPPAnswer refused = plain(pair.other, ippBody(operation, created.jobID(), true));
            EXPECT_EQ(refused.ipp(), kNotAuthorized) << pair.other << " op " << operation;
            const test::IPPAnswer own = plain(pair.owner, ippBody(kCancelJob, created.jobID()));
            EXPECT_EQ(own.ipp(), 0) << pair.owner << " op " << operation;
        }
    }
}

TEST_F(TarnixdIdentity, ThePasswordUserOwnsItsJobAndEachPhoneHasItsOwnWrongPasswordCount) {
    // The full cost of a check, so that a burst of guesses finds the first ones still being hashed.
    const std::string hash = PasswordHash::make("secret").encoded();
    auto daemon = start("{\"ipps\": true, \"passwordHash\": \"" + hash + "\"}");

    // The user who gave the password owns the job from a second address too; another name does not.
    const test::IPPAnswer created = secure("fd77::a", "ann:secret", ippBody(kCreateJob));
    ASSERT_EQ(created.ipp(), 0) << created.http << "\n" << daemon->output() << daemon->errors();
    ASSERT_TRUE(created.jobID());
    EXPECT_EQ(secure("fd77::b", "bob:secret", ippBody(kCancelJob, created.jobID())).ipp(), kNotAuthorized);
    EXPECT_EQ(secure("fd77::b", "ann:secret", ippBody(kCancelJob, created.jobID())).ipp(), 0);

    // Ten wrong passwords lock that phone out, not the phone beside it in the same /64.
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(secure("fd77::a", "ann:guess" + std::to_string(i), ippBody(kCreateJob)).http, 401) << i;
    }
    EXPECT_EQ(secure("fd77::a", "ann:secret", ippBody(kCreateJob)).http, 429);
    EXPECT_EQ(secure("fd77::b", "ann:secret", ippBody(kCreateJob)).ipp(), 0);

    // Forty guesses at once from a third phone: no more than ten are checked, the rest are turned away.
    const auto result = burst("fd77::c", "ann:guess", ippBody(kCreateJob), 40);
    // Past its 32 connections a phone's further ones are closed unanswered ("000"); every guess that reached the
    // password check beyond the first ten was turned away.
    EXPECT_EQ(test::Tarnixd::occurrences(result.output, "401\n"), 10u) << result.output;
    EXPECT_GE(test::Tarnixd::occurrences(result.output, "429\n"), 22u) << result.output;
}

// Right passwords sent together are served, none taken for a guess: a phone that opens several connections at
// once with the password gets every request in, at the hash's full cost.
TEST_F(TarnixdIdentity, SixteenRightPasswordsSentAtOnceAreAllServed) {
    const std::string hash = PasswordHash::make("secret").encoded();
    auto daemon = start("{\"ipps\": true, \"passwordHash\": \"" + hash + "\"}");
    const auto result = burst("fd77::a", "ann:secret", ippBody(kGetJobs), 16);
    EXPECT_EQ(test::Tarnixd::occurrences(result.output, "200\n"), 16u) << result.output << daemon->output();
    // Nothing was counted against the phone: its right password is still served.
    EXPECT_EQ(secure("fd77::a", "ann:secret", ippBody(kGetJobs)).http, 200);
}

}  // namespace
}  // namespace tarnix
