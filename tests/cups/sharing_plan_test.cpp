// The sharing plan: which queues are shared under which names and paths and why others are skipped, for a
// table of queue sets, and the name, URI and match rules it is built from.
#include "cups/sharing_plan.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>

namespace tarnix {
namespace {

// Every test plans for the same service: two host names, port 8631 and one UUID. The URIs in the
// tables are written against these values, so changing one here changes which queues count as
// printing back. Only the filters, the display names and the format vary by call.
SharingPlan::Rules rules(std::vector<std::string> only = {}, std::vector<std::string> exclude = {},
                         std::map<std::string, std::string> names = {},
                         std::string format = SharingPlan::defaultNameFormat) {
    return SharingPlan::Rules("Office Mac", {"Office-Mac.local", "192.168.1.20"}, 8631, {"ABCDEF00-1111-2222-3333-444455556666"},
                              std::move(only), std::move(exclude), std::move(format), std::move(names));
}

// The default address is not one of the names given in rules(), so a queue is shared unless its
// test gives it another URI or filters it out. With an empty description the queue's own name is
// expected in the display name.
CUPSQueue queue(std::string name, std::string info = "", std::string uri = "ipp://10.0.0.5/ipp/print") {
    return CUPSQueue(std::move(name), std::move(info), "", "Laser", std::move(uri));
}

// The parts of a planned entry that the tables compare. With the defaulted equality, one check on
// whole vectors also covers their order and length.
struct Shared {
    std::string queue;
    std::string name;
    std::string path;
    bool operator==(const Shared&) const = default;
};
struct Left {
    std::string queue;
    std::string reason;
    bool operator==(const Left&) const = default;
};
// Googletest finds these by the argument's type, so they have to stay in the same namespace as the
// structs; a failed comparison then prints readable rows instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Shared& s) { return out << s.queue << " as " << s.name << " at " << s.path; }
std::ostream& operator<<(std::ostream& out, const Left& s) { return out << s.queue << " (" << s.reason << ")"; }

TEST(SharingPlan, PlansForSetsOfQueues) {
    struct Case {
        std::string what;
        std::vector<CUPSQueue> queues;
        SharingPlan::Rules rules;
        std::vector<Shared> shared;
        std::vector<Left> skipped;
    };
    // Used in two cases: with filters it must be reported as "excluded", since its name is on both
    // lists, and without them as "temporary queue".
    CUPSQueue temporary = queue("Temp", "Temp");
    temporary.isTemporary = true;
    // Built directly because queue() fixes the fourth argument to "Laser". Its address is not this
    // computer's, so the expected skip cannot come from host and port.
    CUPSQueue pool("PoolQ", "Pool", "", "Tarnix pool of 2 printers", "ipp://10.0.0.7/");
    // Both expected lists are in the plan's own order, not the order of the input. For example "a
    // b", "a/b" and "a_b" all give the path a_b, so the later two in sorted order take _2 and _3,
    // and their equal display names take the same numbers before "via". A blank name in the
    // settings falls back to the description, and "(TM)" stays because cleaning it would leave
    // nothing.
    const std::vector<Case> cases{
        {"nothing", {}, rules(), {}, {}},
        {"names that differ only in case, sorted with numbers by value, the second taking _2",
         {queue("printer10"), queue("Laser"), queue("printer9"), queue("laser")},
         rules(),
         {{"Laser", "Laser via Office Mac", "printers/Laser"},
          {"laser", "laser 2 via Office Mac", "printers/laser_2"},
          {"printer9", "printer9 via Office Mac", "printers/printer9"},
          {"printer10", "printer10 via Office Mac", "printers/printer10"}},
         {}},
        {"names that slug alike and display names that clash",
         {queue("a b", "Same"), queue("a/b", "Same"), queue("a_b", "Same")},
         rules(),
         {{"a b", "Same via Office Mac", "printers/a_b"},
          {"a_b", "Same 2 via Office Mac", "printers/a_b_2"},
          {"a/b", "Same 3 via Office Mac", "printers/a_b_3"}},
         {}},
        {"only and exclude by name or description, before every other reason",
         {queue("keep", "Kept"), queue("other", "Other"), temporary, queue("gone", "Desc Gone")},
         rules({"KEPT", "temp", "desc gone"}, {"TEMP", "gone"}),
         {{"keep", "Kept via Office Mac", "printers/keep"}},
         {{"gone", "excluded"}, {"other", "not in --only"}, {"Temp", "excluded"}}},
        {"queues pointing back at this service",
         {queue("uuid", "", "ipp://x/printers/a?uuid=ABCDEF00-1111-2222-3333-444455556666"),
          queue("local", "", "ipp://office-mac.local:8631/printers/x"),
          queue("address", "", "ipps://192.168.1.20:8631/printers/x"),
          queue("otherport", "", "ipp://localhost:631/printers/x"),
          queue("dnssd", "", "dnssd://Laser%20VIA%20Office%20Mac._ipp._tcp.local/?uuid=1"),
          pool, temporary},
         rules(),
         {{"otherport", "otherport via Office Mac", "printers/otherport"}},
         {{"address", "prints back into Tarnix"},
          {"dnssd", "prints back into Tarnix"},
          {"local", "prints back into Tarnix"},
          {"PoolQ", "prints back into Tarnix"},
          {"Temp", "temporary queue"},
          {"uuid", "prints back into Tarnix"}}},
        {"printers of another instance",
         {queue("remote", "", "dnssd://Laser%20via%20Kitchen-Mac._ipp._tcp.local/"),
          queue("direct", "Inkjet via Den", "ipp://den.local:8631/printers/inkjet"),
          queue("twoWords", "", "dnssd://Laser%20via%20Kitchen%20Mac._ipp._tcp.local/"),
          queue("plain", "Inkjet", "ipp://den.local:8631/printers/inkjet")},
         rules(),
         {{"plain", "Inkjet via Office Mac", "printers/plain"},
          {"twoWords", "twoWords via Office Mac", "printers/twoWords"}},
         {{"direct", "it's Inkjet via Den, shared by another Tarnix, which phones can print to directly"},
          {"remote", "it's Laser via Kitchen-Mac, shared by another Tarnix, which phones can print to directly"}}},
        {"display names from the settings and cleaned descriptions",
         {queue("a", "Brand(R)  Laser\u2122 "), queue("b", "Ink"), queue("c", "(TM)")},
         rules({}, {}, {{"b", "  Front Desk\t"}, {"a", "   "}}),
         {{"a", "Brand Laser via Office Mac", "printers/a"},
          {"b", "Front Desk via Office Mac", "printers/b"},
          {"c", "(TM) via Office Mac", "printers/c"}},
         {}},
    };
    for (const auto& c : cases) {
        // Constructing the plan does all the work; the loops below only reduce its entries and
        // skipped queues to the compared fields.
        SharingPlan plan(c.queues, c.rules);
        std::vector<Shared> shared;
        for (const auto& entry : plan.entries) shared.push_back({entry.queue.name, entry.name, entry.resourcePath});
        std::vector<Left> skipped;
        for (const auto& left : plan.skipped) skipped.push_back({left.queue.name, left.reason});
        // Both lists are checked without stopping, so one wrong case still lets the others run;
        // the case's description tells which one failed.
        EXPECT_EQ(shared, c.shared) << c.what;
        EXPECT_EQ(skipped, c.skipped) << c.what;
    }
}

// A name of --only that matches no queue, by name or description in any letter case, is told apart: a misspelt
// name would otherwise only show as every queue being skipped.
TEST(SharingPlan, NamesOfOnlyThatMatchNoQueueAreListed) {
    const std::vector<CUPSQueue> queues{queue("keep", "Kept"), queue("gone", "Desc Gone")};
    // The result keeps the order and spelling given to --only. "KEPT" and "desc gone" each match a
    // description, which leaves the other two.
    EXPECT_EQ(SharingPlan(queues, rules({"KEPT", "lasre", "desc gone", "nothing"})).unmatchedOnly,
              (std::vector<std::string>{"lasre", "nothing"}));
    EXPECT_TRUE(SharingPlan(queues, rules({"keep"})).unmatchedOnly.empty());
    // An empty list means no restriction, so there is no name that could go unmatched.
    EXPECT_TRUE(SharingPlan(queues, rules()).unmatchedOnly.empty());
    // With no queues at all, each name asked for is unmatched.
    EXPECT_EQ(SharingPlan({}, rules({"keep"})).unmatchedOnly, std::vector<std::string>{"keep"});
}

// Every spelling of this computer prints back into the service at its IPP port and at its IPPS port alike;
// other ports, other hosts, and the IPPS port of a service that has none do not.
TEST(SharingPlan, QueuesAtTheServicesIPPSPortPrintBackIntoIt) {
    SharingPlan::Rules withIPPS = rules();
    // The secure port is not among the constructor arguments, so it is set afterwards; the copy
    // without it stands for a service that has no IPPS port.
    withIPPS.securePort = 8632;
    const SharingPlan::Rules withoutIPPS = rules();
    SharingPlan::Rules configured = rules();
    // A different secure port shows that the number comes from the rules: under these, 9443 points
    // back and 8632 no longer does.
    configured.securePort = 9443;
    struct Case {
        std::string uri;
        // Points at one of the three locals above, which outlive the table.
        const SharingPlan::Rules* rules;
        bool back;
    };
    // The host is compared without regard to case and the port after decoding, so localhost%3A8632
    // counts as port 8632. The short name office-mac is known although only Office-Mac.local was
    // given. A URI that names no port is not taken for the secure one.
    const std::vector<Case> cases{
        {"ipps://127.0.0.1:8632/printers/x", &withIPPS, true},
        {"ipps://localhost:8632/printers/x", &withIPPS, true},
        {"IPPS://LOCALHOST:8632/printers/x", &withIPPS, true},
        {"ipps://[::1]:8632/printers/x", &withIPPS, true},
        {"ipps://0.0.0.0:8632/printers/x", &withIPPS, true},
        {"ipps://office-mac.local:8632/printers/x", &withIPPS, true},
        {"ipps://office-mac:8632/printers/x", &withIPPS, true},
        {"ipps://192.168.1.20:8632/printers/x", &withIPPS, true},
        {"https://localhost:8632/printers/x", &withIPPS, true},
        {"ipps://localhost%3A8632/printers/x", &withIPPS, true},
        {"ipp://127.0.0.1:8631/printers/x", &withIPPS, true},
        {"ipps://localhost:9443/ipp/print", &configured, true},
        {"ipps://localhost:8632/printers/x", &configured, false},
        {"ipps://localhost:8632/printers/x", &withoutIPPS, false},
        {"ipps://localhost/printers/x", &withIPPS, false},
        {"ipps://localhost:8633/printers/x", &withIPPS, false},
        {"ipps://10.0.0.5:8632/printers/x", &withIPPS, false},
        {"ipps://printer.local:8632/ipp/print", &withIPPS, false},
    };
    for (const auto& c : cases) {
        // The description looks like another instance's printer on purpose: the answer has to come
        // from the URI alone.
        EXPECT_EQ(SharingPlan::pointsBackAtTarnix(queue("q", "Inkjet via Den", c.uri), *c.rules), c.back) << c.uri;
        // And the plan says so, rather than offering the queue again under this service's own name.
        const SharingPlan plan({queue("q", "Tarnix via Office Mac", c.uri)}, *c.rules);
        if (c.back) {
            // This has to stop the test on failure, because front() on an empty vector is
            // undefined.
            ASSERT_EQ(plan.skipped.size(), 1u) << c.uri;
            EXPECT_EQ(plan.skipped.front().reason, "prints back into Tarnix") << c.uri;
        }
    }
    // Another instance's printer is known at its IPPS port as at its IPP port.
    for (const auto& [uri, other] : std::vector<std::pair<std::string, bool>>{
             {"ipps://den.local:8632/printers/inkjet", true},
             {"ipp://den.local:8631/printers/inkjet", true},
             {"ipps://den.local:443/printers/inkjet", false}}) {
        // The host is not this computer, and the description fits the name format, so the port
        // decides: 8631 and 8632 are the ports in these rules, while 443 is neither.
        EXPECT_EQ(SharingPlan::anotherTarnix(queue("q", "Inkjet via Den", uri), withIPPS).has_value(), other) << uri;
    }
}

TEST(SharingPlan, TheOrderIsTheSameInEveryLocale) {
    // In Swedish "ä" sorts after "z"; in German next to "a". The path a queue gets must not depend on it.
    const std::vector<CUPSQueue> queues{queue("z"), queue("\u00e4"), queue("A"), queue("a")};
    // Holds the paths from the first locale, against which the later ones are compared.
    std::vector<std::string> first;
    for (const char* locale : {"en_US", "sv_SE", "de_DE", "tr_TR"}) {
        // ICU calls do nothing when the status passed in already holds an error, so it starts as
        // zero for each locale.
        UErrorCode status = U_ZERO_ERROR;
        // This changes the default for the whole process, which is why it is set again after the
        // loop.
        icu::Locale::setDefault(icu::Locale(locale), status);
        std::vector<std::string> paths;
        // The plan is built anew under each locale, and the queue name is joined to its path so
        // that a change in either order or path shows.
        for (const auto& entry : SharingPlan(queues, rules()).entries) paths.push_back(entry.queue.name + "=" + entry.resourcePath);
        if (first.empty()) first = paths;
        EXPECT_EQ(paths, first) << locale;
    }
    UErrorCode status = U_ZERO_ERROR;
    // Without this, later tests in the same process would run under the last locale of the loop,
    // Turkish.
    icu::Locale::setDefault(icu::Locale("en_US"), status);
    // Equal names keep CUPS's order (the sort is stable): "A" before "a".
    EXPECT_EQ(first, (std::vector<std::string>{"A=printers/A", "a=printers/a_2", "\u00e4=printers/_", "z=printers/z"}));
}

TEST(SharingPlan, RulesKnowEveryNameOfThisComputer) {
    // The mixed case and the empty host name are deliberate. Names are stored in lower case, each
    // with and without .local, so "Den.LOCAL" yields den, den.local and den.local.local, while the
    // empty one adds nothing, not even a bare ".local".
    SharingPlan::Rules made("Office-Mac", {"Office-Mac.local", "", "Den.LOCAL"}, 8631, {"ABC"}, {}, {}, "{printer}", {});
    const std::set<std::string> expected{"localhost", "127.0.0.1", "::1", "[::1]", "0.0.0.0", "office-mac",
                                         "office-mac.local", "office-mac.local.local", "den.local", "den.local.local",
                                         "den"};
    EXPECT_EQ(made.localHostNames, expected);
    // UUIDs are lowered too, which is how the upper-case one in a queue's URI can be matched.
    EXPECT_EQ(made.ownUUIDs, std::set<std::string>{"abc"});
}

TEST(SharingPlan, ServiceNamesStayWithinTheDNSSDLimit) {
    struct Case {
        std::string printer;
        std::string host;
        std::string format;
        std::optional<int> number;
        std::string expected;
    };
    // Too long to fit beside a long printer name, so both get cut. The host keeps 46 bytes and "
    // via " takes 5, leaving 12 of 63 for the printer: "A very long " with its trailing space
    // trimmed, 62 bytes in all.
    const std::string longHost(60, 'h');
    // Only the first {printer} is filled in and a second one vanishes; a format without it gets
    // the printer appended. An empty host takes the dangling " via " with it, and a blank printer
    // becomes "Printer". The flag takes 8 bytes, so 55 letters still fit in 63.
    const std::vector<Case> cases{
        {"Laser", "Office Mac", "{printer} via {host}", 2, "Laser 2 via Office Mac"},
        {" Laser\n", "", "{printer} via {host}", std::nullopt, "Laser"},
        {"  ", "Mac", "{printer} via {host}", std::nullopt, "Printer via Mac"},
        {"Laser", "Mac", "{host}: {printer} {printer}!", std::nullopt, "Mac: Laser !"},
        {"Laser", "Mac", "Shared ", std::nullopt, "Shared Laser"},
        {"Laser", "Mac", "", std::nullopt, "Laser"},
        {"A very long printer name indeed", longHost, "{printer} via {host}", std::nullopt,
         "A very long via " + std::string(46, 'h')},
        // Cuts keep whole characters: a flag is two scalars, an accented e two as well.
        {"\U0001F1E9\U0001F1EA" + std::string(60, 'x'), "", "{printer}", std::nullopt,
         "\U0001F1E9\U0001F1EA" + std::string(55, 'x')},
    };
    for (const auto& c : cases) {
        const std::string name = SharingPlan::serviceName(c.printer, c.host, c.format, c.number);
        EXPECT_EQ(name, c.expected) << c.printer << " / " << c.host;
        // size() counts bytes, as DNS does: a label holds at most 63.
        EXPECT_LT(name.size(), 64u);
    }
    // The host is cut by characters too: a name of 30 two-byte letters keeps whole letters.
    std::string umlauts;
    // Thirty letters of two bytes each make 60 bytes, over what a host may keep.
    for (int i = 0; i < 30; ++i) umlauts += "\u00fc";
    const std::string cut = SharingPlan::serviceName("P", umlauts, "{printer} via {host}");
    // The result is 52 bytes, so the host has a limit of its own even when the whole name has room
    // left. Its 46 bytes are 23 whole letters.
    EXPECT_EQ(cut, "P via " + umlauts.substr(0, 46));
}

TEST(SharingPlan, HostAndPortOfURIs) {
    using Result = std::optional<std::pair<std::string, uint16_t>>;
    // User information ends at the last @, so "host" is not taken for the host. A port above 65535
    // or one that is not a number falls back to the scheme's default. IPv6 hosts keep their
    // brackets, which is why the local names include [::1] as well.
    const std::pair<std::string, Result> cases[] = {
        {"no scheme", std::nullopt},
        {"ipps://[fe80::1]/ipp", Result({"[fe80::1]", 443})},
        {"ipp://user:pw@host@printer:8000/x", Result({"printer", 8000})},
        {"ipp://printer:99999/", Result({"printer", 631})},
        {"http://printer:abc", Result({"printer", 80})},
        {"IPPS://printer", Result({"printer", 631})},
    };
    for (const auto& [uri, expected] : cases) EXPECT_EQ(SharingPlan::hostAndPort(uri), expected) << uri;
}

TEST(SharingPlan, AnotherInstancesNameFormatIsMatchedLiterally) {
    // Characters that mean something in a regular expression stand for themselves.
    SharingPlan::Rules dotted = rules({}, {}, {}, "{printer} (via) {host}.*");
    // The service name is percent-decoded before matching, and the result is the whole decoded
    // name.
    EXPECT_EQ(SharingPlan::anotherTarnix(queue("q", "", "dnssd://Laser%20(via)%20Den.*._ipp._tcp.local/"), dotted),
              "Laser (via) Den.*");
    // Read as a regular expression, the format would accept this name: (via) would be a group and
    // .* would match the rest.
    EXPECT_FALSE(SharingPlan::anotherTarnix(queue("q", "", "dnssd://Laser%20via%20Den.xx._ipp._tcp.local/"), dotted));
    // The format contains \E, which ends a quoted stretch in many regular expression dialects, and
    // an unclosed bracket; wrapping it in \Q and \E would not be enough.
    SharingPlan::Rules backslash = rules({}, {}, {}, "{printer} \\E[ {host}");
    EXPECT_TRUE(SharingPlan::anotherTarnix(queue("q", "", "dnssd://A%20%5CE%5B%20B._ipp._tcp.local/"), backslash));
    // Without {host} in the format no queue is taken for another instance's.
    EXPECT_FALSE(SharingPlan::anotherTarnix(queue("q", "", "dnssd://Laser%20via%20Den._ipp._tcp.local/"),
                                            rules({}, {}, {}, "{printer} shared")));
    // The name fits the default format, but no service type follows it, so it is not read as a
    // DNS-SD service name.
    EXPECT_FALSE(SharingPlan::anotherTarnix(queue("q", "", "dnssd://Laser%20via%20Den"), rules()));
}

}  // namespace
}  // namespace tarnix
