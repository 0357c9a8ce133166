// The configuration profile download: which host it names (a client's Host header only when it is a host name
// or address), its printers and ports, and HEAD.
#include "service/configuration_profile.h"

#include <gtest/gtest.h>

#include <string>

#include "printer/job_log.h"
#include "printer/printer_configuration.h"
#include "printer/virtual_printer.h"

namespace tarnix {
namespace {

// Checks how the profile download picks the host it names and what it writes around it.
// profileHeaderHost reduces a Host header to a bare host or to nothing, and configurationProfile
// weighs that against the names in ProfileFacts. The second test changes one set of facts step by
// step, so the order of its blocks matters. Together they show the precedence: public host, then
// VPN name, then a usable header, then the local name.
TEST(ConfigurationProfile, HeaderHostIsOnlyAHostNameOrAddress) {
    // The port is dropped but an IPv6 address keeps its brackets, while one with a zone is
    // refused. With nothing before the colon, ":8631" gives "8631". The 254 letters are one more
    // than the 253 characters a DNS name may have.
    const struct {
        std::string header;
        std::optional<std::string> host;
    } cases[] = {
        {"desk.local:8631", "desk.local"},
        {"desk.local", "desk.local"},
        {"[fe80::1%25en0]:8631", std::nullopt},
        {"[fe80::1]:8631", "[fe80::1]"},
        {"192.168.1.20:8631", "192.168.1.20"},
        {":8631", "8631"},
        {"", std::nullopt},
        {"<evil>&x", std::nullopt},
        {"desk\"><key>", std::nullopt},
        {"a b", std::nullopt},
        {"desk\x1b[31m", std::nullopt},
        {"[::1<x>]", std::nullopt},
        {std::string(254, 'a'), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(profileHeaderHost(c.header), c.host) << c.header;
}

std::shared_ptr<PrinterRouter> routerWithPrinter() {
    auto router = std::make_shared<PrinterRouter>();
    PrinterConfiguration config("Desk", UUID::random(), "", "Tarnix Save to Folder", "ipp/print", 8631,
                                {"application/pdf"}, MediaSize::standard, "iso_a4_210x297mm", {0, 635}, 635, true,
                                300);
    router->add(std::make_shared<VirtualPrinter>(config, nullptr, std::make_shared<JobLog>(std::nullopt),
                                                 VirtualPrinter::Options{}));
    return router;
}

// Without a host the request has no such header at all, which is a different case from an empty
// one.
HTTPRequest get(std::optional<std::string> host, std::string method = "GET") {
    HTTPRequest request;
    request.method = std::move(method);
    request.target = "/profile.mobileconfig";
    if (host) request.headers.push_back({"host", *host});
    return request;
}

std::string body(const HTTPResponse& response) { return std::string(response.body.begin(), response.body.end()); }

TEST(ConfigurationProfile, NamesTheBestKnownHostAndThePrintersAtTheirPort) {
    // Public host and VPN name start out empty, so the header is the first candidate and the local
    // name the fallback.
    ProfileFacts facts{.publicHost = std::nullopt, .vpnName = std::nullopt, .localHost = "desk.local",
                       .computerName = "Desk", .plainPort = 8631, .ippsPort = std::nullopt, .router = routerWithPrinter()};

    const HTTPResponse fromHeader = configurationProfile(get("printer.example:8631"), facts);
    EXPECT_EQ(fromHeader.status, 200);
    EXPECT_NE(body(fromHeader).find("<string>printer.example</string>"), std::string::npos) << body(fromHeader);
    EXPECT_NE(body(fromHeader).find("<integer>8631</integer>"), std::string::npos);
    // The match includes the line break and tabs between key and value, which ties the flag to its
    // key; a change in the profile's indentation breaks this check.
    EXPECT_NE(body(fromHeader).find("<key>ForceTLS</key>\n\t\t\t\t\t<false/>"), std::string::npos) << body(fromHeader);
    const HTTPHeader disposition{"Content-Disposition", "attachment; filename=\"Tarnix.mobileconfig\""};
    EXPECT_NE(std::find(fromHeader.headers.begin(), fromHeader.headers.end(), disposition), fromHeader.headers.end());

    // A header that is no host, or none at all: this computer's name.
    for (const auto& header : {std::optional<std::string>("<script>"), std::optional<std::string>()}) {
        // Neither header gives a host, so both end at the local name.
        const std::string text = body(configurationProfile(get(header), facts));
        EXPECT_NE(text.find("<string>desk.local</string>"), std::string::npos) << text;
        // Looks for the escaped form, as "<script>" would be written "&lt;script&gt;": a refused
        // header must not show up even as harmless text.
        EXPECT_EQ(text.find("lt;script"), std::string::npos) << text;
    }

    // The public host wins over everything, and is written as XML text whatever it holds; with IPPS running
    // the phone is sent there.
    facts.publicHost = "a&b<c";
    // The VPN name is set together with the public host, so the checks that follow show which of
    // them wins.
    facts.vpnName = "desk.ts.net";
    facts.ippsPort = 8632;
    const std::string secure = body(configurationProfile(get("printer.example"), facts));
    EXPECT_NE(secure.find("<string>a&amp;b&lt;c</string>"), std::string::npos) << secure;
    EXPECT_EQ(secure.find("a&b"), std::string::npos);
    // With an IPPS port known, the profile must name 8632 in place of the plain 8631 and force
    // TLS.
    EXPECT_NE(secure.find("<integer>8632</integer>"), std::string::npos);
    EXPECT_NE(secure.find("<key>ForceTLS</key>\n\t\t\t\t\t<true/>"), std::string::npos) << secure;
    // With the public host gone the VPN name takes over, still ahead of a header that is valid by
    // itself.
    facts.publicHost.reset();
    EXPECT_NE(body(configurationProfile(get("printer.example"), facts)).find("<string>desk.ts.net</string>"),
              std::string::npos);

    const HTTPResponse head = configurationProfile(get("printer.example", "HEAD"), facts);
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    // Reads the first header, so the content type has to stay at the front of the list, for HEAD
    // as well.
    EXPECT_EQ(head.headers.front().value, "application/x-apple-aspen-config");
}

}  // namespace
}  // namespace tarnix
