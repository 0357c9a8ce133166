// Every client is itself: the real tarnixd in a namespace of its own, phones on a veth LAN that share one /64
// (and the link-local /64), each with its own jobs, its own wrong-password count, and the password's user owning
// its jobs wherever it prints from.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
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
#include "testkit/network_namespace.h"
#include "testkit/run_tool.h"
#include "testkit/tarnixd_process.h"
#include "testkit/temp_dir.h"
#include "wire/http_reader.h"
#include "wire/ipp_codec.h"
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
constexpr uint16_t kCloseJob = 0x003B;
constexpr uint16_t kNotAuthorized = 0x0403;

// The server's and the phones' addresses: two phones in one unique-local /64, and two link-local ones.
constexpr const char* kServer = "fd77::1";
constexpr const char* kServerLinkLocal = "fe80::1";
constexpr const char* kPhones[] = {"fd77::a", "fd77::b", "fd77::c", "fe80::a", "fe80::b"};

// The IPP body of a request about the printer "ipp/print", or about one of its jobs.
Bytes ippBody(uint16_t operation, std::optional<int32_t> jobID = std::nullopt, bool lastDocument = false) {
    IPPMessage message;
    message.majorVersion = 2;
    message.code = operation;
    message.requestID = 1;
    std::vector<IPPAttribute> attributes{
        IPPAttribute("attributes-charset", IPPValue::charset("utf-8")),
        IPPAttribute("attributes-natural-language", IPPValue::naturalLanguage("en")),
        IPPAttribute("printer-uri", IPPValue::uri("ipp://[fd77::1]/ipp/print")),
        IPPAttribute("requesting-user-name", IPPValue::name("anna"))};
    if (jobID) attributes.emplace_back("job-id", IPPValue::integer(*jobID));
    if (operation == kSendDocument) attributes.emplace_back("last-document", IPPValue::boolean(lastDocument));
    message.groups.emplace_back(IPPGroupTag::operation, std::move(attributes));
    return IPPEncoder::encode(message);
}

struct Answer {
    int http = 0;
    int ipp = -1;
    std::optional<int32_t> jobID;
};

Answer decodeAnswer(int status, const Bytes& body) {
    Answer answer;
    answer.http = status;
    if (status != 200) return answer;
    const IPPMessage message = IPPDecoder::decode(body).message;
    answer.ipp = message.code;
    if (const IPPAttribute* id = message.attribute("job-id", IPPGroupTag::job); id && !id->values.empty()) {
        answer.jobID = id->values.front().intValue();
    }
    return answer;
}

void writeFile(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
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

    // Addresses are added without duplicate address detection, so that they can be used at once.
    bool join() {
        const std::string tag = std::to_string(::getpid() % 100000) + "i" + std::to_string(counter_++);
        serverSide_ = "vs" + tag;
        phoneSide_ = "vp" + tag;
        std::vector<std::string> commands{
            "ip link add " + serverSide_ + " netns " + server_.name() + " type veth peer name " + phoneSide_ +
                " netns " + lan_.name(),
            "ip -n " + server_.name() + " addr add " + kServer + "/64 dev " + serverSide_ + " nodad",
            "ip -n " + server_.name() + " addr add " + kServerLinkLocal + "/64 dev " + serverSide_ + " nodad",
            "ip -n " + server_.name() + " link set " + serverSide_ + " up",
            "ip -n " + lan_.name() + " link set " + phoneSide_ + " up",
        };
        for (const char* phone : kPhones) {
            commands.push_back("ip -n " + lan_.name() + " addr add " + phone + "/64 dev " + phoneSide_ + " nodad");
        }
        for (const std::string& command : commands) {
            if (test::runTool(command, test::ErrorOutput::merged).status != 0) return false;
        }
        return true;
    }

    std::unique_ptr<test::Tarnixd> start(const std::string& remoteAccess) {
        writeFile(dir_ / "state/tarnix.json",
                  "{\"version\": 1, \"shareMacPrinters\": false, \"remoteAccess\": " + remoteAccess +
                      ",\n \"printers\": [{\"name\": \"Print\", \"folder\": \"" + (dir_ / "saved").string() +
                      "\"}]}\n");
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
    Answer plain(const std::string& from, const Bytes& body) {
        const bool linkLocal = from.starts_with("fe80");
        const std::string to = linkLocal ? kServerLinkLocal : kServer;
        int fd = -1;
        lan_.run([&] {
            const unsigned scope = linkLocal ? ::if_nametoindex(phoneSide_.c_str()) : 0;
            const int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (s < 0) return;
            sockaddr_in6 local{};
            local.sin6_family = AF_INET6;
            local.sin6_scope_id = scope;
            ::inet_pton(AF_INET6, from.c_str(), &local.sin6_addr);
            sockaddr_in6 remote{};
            remote.sin6_family = AF_INET6;
            remote.sin6_port = htons(kPort);
            remote.sin6_scope_id = scope;
            ::inet_pton(AF_INET6, to.c_str(), &remote.sin6_addr);
            if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
                ::connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
                ::close(s);
                return;
            }
            fd = s;
        });
        if (fd < 0) throw std::runtime_error("cannot connect from " + from);
        auto stream = std::make_shared<SocketStream>(fd, 30);
        const std::string head = "POST /ipp/print HTTP/1.1\r\nHost: tarnix\r\nContent-Type: application/ipp\r\n"
                                 "Connection: close\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n";
        Bytes request = bytesOf(head);
        append(request, body);
        stream->write(request);
        HTTPRequestReader reader(stream, 1 << 20);
        const HTTPRequestReader::Response response = reader.nextResponse();
        return decodeAnswer(response.status, response.body);
    }

    // The curl command line of one IPPS request from the phone's address with the given credentials.
    std::string curlCommand(const std::string& from, const std::string& credentials, const fs::path& body,
                            const fs::path& out) const {
        return "curl -sk --max-time 60 --interface " + from + " -u " + credentials +
               " -H 'Content-Type: application/ipp' --data-binary @" + body.string() + " -o " + out.string() +
               " -w '%{http_code}\\n' 'https://[" + kServer + "]:" + std::to_string(kSecurePort) + "/ipp/print'";
    }

    // One IPPS request from the phone's address over curl.
    Answer secure(const std::string& from, const std::string& credentials, const Bytes& body) {
        const fs::path request = dir_ / ("request" + std::to_string(requests_));
        const fs::path answer = dir_ / ("answer" + std::to_string(requests_++));
        std::ofstream(request, std::ios::binary).write(reinterpret_cast<const char*>(body.data()),
                                                       static_cast<std::streamsize>(body.size()));
        const auto result = lan_.exec(curlCommand(from, credentials, request, answer));
        const int status = std::atoi(result.output.c_str());
        std::ifstream in(answer, std::ios::binary);
        const Bytes received((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return decodeAnswer(status, received);
    }

    static inline int counter_ = 0;
    test::TempDir dir_{"tarnix-identity"};
    NetworkNamespace server_;
    NetworkNamespace lan_;
    std::string serverSide_;
    std::string phoneSide_;
    int requests_ = 0;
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
            const Answer created = plain(pair.owner, ippBody(kCreateJob));
            ASSERT_EQ(created.ipp, 0) << pair.owner << "\n" << daemon->output() << daemon->errors();
            ASSERT_TRUE(created.jobID);
            const Answer refused = plain(pair.other, ippBody(operation, created.jobID, true));
            EXPECT_EQ(refused.ipp, kNotAuthorized) << pair.other << " op " << operation;
            const Answer own = plain(pair.owner, ippBody(kCancelJob, created.jobID));
            EXPECT_EQ(own.ipp, 0) << pair.owner << " op " << operation;
        }
    }
}

TEST_F(TarnixdIdentity, ThePasswordUserOwnsItsJobAndEachPhoneHasItsOwnWrongPasswordCount) {
    // The full cost of a check, so that a burst of guesses finds the first ones still being hashed.
    const std::string hash = PasswordHash::make("secret").encoded();
    auto daemon = start("{\"ipps\": true, \"passwordHash\": \"" + hash + "\"}");

    // The user who gave the password owns the job from a second address too; another name does not.
    const Answer created = secure("fd77::a", "ann:secret", ippBody(kCreateJob));
    ASSERT_EQ(created.ipp, 0) << created.http << "\n" << daemon->output() << daemon->errors();
    ASSERT_TRUE(created.jobID);
    EXPECT_EQ(secure("fd77::b", "bob:secret", ippBody(kCancelJob, created.jobID)).ipp, kNotAuthorized);
    EXPECT_EQ(secure("fd77::b", "ann:secret", ippBody(kCancelJob, created.jobID)).ipp, 0);

    // Ten wrong passwords lock that phone out, not the phone beside it in the same /64.
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(secure("fd77::a", "ann:guess" + std::to_string(i), ippBody(kCreateJob)).http, 401) << i;
    }
    EXPECT_EQ(secure("fd77::a", "ann:secret", ippBody(kCreateJob)).http, 429);
    EXPECT_EQ(secure("fd77::b", "ann:secret", ippBody(kCreateJob)).ipp, 0);

    // Forty guesses at once from a third phone: no more than ten are checked, the rest are turned away.
    const fs::path body = dir_ / "burst";
    const Bytes createJob = ippBody(kCreateJob);
    std::ofstream(body, std::ios::binary).write(reinterpret_cast<const char*>(createJob.data()),
                                                static_cast<std::streamsize>(createJob.size()));
    std::string burst;
    for (int i = 0; i < 40; ++i) {
        burst += curlCommand("fd77::c", "ann:guess", body, "/dev/null") + " & ";
    }
    const auto result = lan_.exec("sh -c \"" + [&] {
        std::string escaped;
        for (char c : burst + "wait") {
            if (c == '"' || c == '\\' || c == '$') escaped += '\\';
            escaped += c;
        }
        return escaped;
    }() + "\"");
    // Past its 32 connections a phone's further ones are closed unanswered ("000"); every guess that reached the
    // password check beyond the first ten was turned away.
    EXPECT_EQ(test::Tarnixd::occurrences(result.output, "401\n"), 10u) << result.output;
    EXPECT_GE(test::Tarnixd::occurrences(result.output, "429\n"), 22u) << result.output;
}

}  // namespace
}  // namespace tarnix
