// The settings file: its sample, the strict parser's messages in the order faults are found, the rules a usable
// file must meet, and the account-name test.
#include "settings/service_configuration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/file_name_template.h"
#include "settings/settings_fixtures.h"
#include "testkit/temp_dir.h"

namespace tarnix {
namespace {

std::string problemOf(const std::string& text) {
    try {
        ServiceConfiguration::parse(text);
    } catch (const ServiceConfiguration::Problem& problem) {
        return problem.message();
    }
    return "accepted";
}

TEST(ServiceConfigurationTest, TheSampleParsesAndWritesBackToTheSameValues) {
    EXPECT_TRUE(ServiceConfiguration::example.ends_with("}\n"));
    const auto settings = ServiceConfiguration::parse(ServiceConfiguration::example);
    ASSERT_TRUE(settings.printers);
    ASSERT_EQ(settings.printers->size(), 2u);
    EXPECT_EQ((*settings.printers)[1].save, SaveFormat::images);
    // Every printer of the example works on any computer, as the printer without settings does: nothing is
    // opened (a computer without a desktop has nothing to open it with, and would say so for every document),
    // and nothing goes to Photos or a Shortcut, which Linux does not have.
    for (const auto& printer : *settings.printers) {
        EXPECT_FALSE(printer.openWith) << printer.name;
        EXPECT_NE(printer.addToPhotos, true) << printer.name;
        EXPECT_FALSE(printer.shortcut) << printer.name;
        EXPECT_FALSE(printer.album) << printer.name;
    }
    EXPECT_EQ(settings.exclude, std::vector<std::string>{});
    ASSERT_TRUE(settings.remoteAccess);
    EXPECT_EQ(settings.remoteAccess->allow, AccessPolicy::Reach::lanAndVPN);
    EXPECT_EQ(settings.remoteAccess->maxDocumentMB, 200);

    const std::string written = settings.fileText();
    EXPECT_NE(written, ServiceConfiguration::example);
    EXPECT_EQ(ServiceConfiguration::parse(written), settings);
    // Saved files sort their keys and keep slashes plain.
    EXPECT_LT(written.find("\"exclude\""), written.find("\"keepDocumentsDays\""));
    EXPECT_NE(written.find("~/Pictures/Tarnix"), std::string::npos);
}

TEST(ServiceConfigurationTest, AcceptedFilesAndWhatNullMeans) {
    EXPECT_EQ(ServiceConfiguration::parse("{}"), ServiceConfiguration{});
    const auto settings = ServiceConfiguration::parse(
        R"({"version": null, "owner": null, "printers": [{"name": "A", "resolution": 300, "combineMinutes": 5.0,
            "path": "/scans/", "save": null}], "keepDocumentsDays": 0})");
    EXPECT_FALSE(settings.version);
    EXPECT_FALSE(settings.owner);
    ASSERT_EQ(settings.printers->size(), 1u);
    EXPECT_EQ((*settings.printers)[0].resolution, 300.0);
    EXPECT_EQ((*settings.printers)[0].combineMinutes, 5);
    EXPECT_FALSE((*settings.printers)[0].save);
    EXPECT_EQ(settings.keepDocumentsDays, 0);
}

// One row per refusal: the file and the exact message. Within a group the rows also show which fault of
// several is reported first.
TEST(ServiceConfigurationTest, RefusedFilesGiveTheFirstFaultsMessage) {
    const std::string hash = test::kStoredPassword;
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        // Reading: JSON, the top level, unknown keys before any type error, then the typed decoding.
        {"[]", "the file must hold a JSON object"},
        {"7", "not valid JSON (the text holds no object or array)"},
        {R"({"Version": 1, "printers": [{"name": "A", "colour": 1}]})", "unknown setting \"Version\""},
        {R"({"zeta": 1, "alpha": 2})", "unknown setting \"alpha\""},
        {R"({"printers": [{"name": "A"}, 3], "version": "x"})", "printer 2 must be a JSON object"},
        {R"({"printers": [{"name": "A", "tray": 1}], "version": "x"})", "printer 1 has an unknown setting \"tray\""},
        {R"({"pools": [{"name": "p", "members": [], "size": 2}]})", "pool 1 has an unknown setting \"size\""},
        {R"({"pools": [4]})", "pool 1 must be a JSON object"},
        {R"({"remoteAccess": {"allowed": "lan"}})", "remoteAccess has an unknown setting \"allowed\""},
        // A value of the wrong type is told with the shape expected and an example.
        {R"({"printers": 5})",
         R"(printers has the wrong type: expected a list of printer objects, like [{"name": "Scans", "folder": )"
         R"("~/Documents/Scans"}])"},
        {R"({"remoteAccess": 5})",
         R"(remoteAccess has the wrong type: expected an object of access settings, like {"allow": "lan", )"
         R"("requestsPerMinute": 600})"},
        {R"({"version": "1"})", "version has the wrong type: expected the number 1, like 1"},
        {R"({"pools": {"Office": ["laser", "inkjet"]}})",
         R"(pools has the wrong type: expected a list of pools, each a name and the CUPS queues it prints to, like )"
         R"([{"name": "Office", "members": ["laser", "inkjet"]}])"},
        {R"({"fallbacks": [["laser", "inkjet"]]})",
         R"(fallbacks has the wrong type: expected an object of CUPS queue name to the queue that takes its jobs )"
         R"(when it cannot, like {"laser": "inkjet"})"},
        {R"({"direct": "ipp://laser.local"})",
         R"(direct has the wrong type: expected an object of CUPS queue name to the address of the network printer )"
         R"(behind it, like {"laser": "ipps://laser.local:631/ipp/print"})"},
        {R"({"printerNames": ["Office Laser"]})",
         R"(printerNames has the wrong type: expected an object of CUPS queue name to the name phones show, like )"
         R"({"laser": "Office Laser"})"},
        {R"({"trustedCertificates": "AB:CD"})",
         R"(trustedCertificates has the wrong type: expected an object of a printer's host:port to its )"
         R"(certificate's SHA-256 fingerprint, like {"laser.local:631": "<the fingerprint tarnixd certificate )"
         R"(shows>"})"},
        {R"({"holdQueues": "laser"})",
         R"(holdQueues has the wrong type: expected a list of CUPS queue names, like ["laser"])"},
        {R"({"remoteAccess": {"ipps": "yes"}})",
         "remoteAccess, ipps has the wrong type: expected true or false, like true"},
        {R"({"remoteAccess": {"requestsPerMinute": "600"}})",
         "remoteAccess, requestsPerMinute has the wrong type: expected a whole number of requests a minute per "
         "address, 10 to 100000, like 600"},
        {R"({"remoteAccess": {"allow": 1}})",
         R"(remoteAccess, allow has the wrong type: expected one of "lan", "lanAndVPN", "anywhere", like "lan")"},
        {R"({"pools": [{"name": "Office", "members": "laser"}]})",
         R"(pools, pool 1, members has the wrong type: expected a list of CUPS queue names, like ["laser", )"
         R"("inkjet"])"},
        {R"({"version": 1.5})", "version: 1.5 is not a whole number"},
        {R"({"printers": [{"name": "A"}, {"name": "B", "resolution": "300"}]})",
         "printers, printer 2, resolution has the wrong type: expected dots per inch, 36 to 1200, like 300"},
        {R"({"printers": [{"folder": "/tmp"}]})", "printers, printer 1, name is missing"},
        {R"({"printers": [{"name": null}]})", R"(printers, printer 1, name has the wrong type: expected text, like "Office")"},
        {R"({"printers": [{"name": "A", "save": "pdf"}]})",
         "printers, printer 1, save: \"pdf\" is not one of document, images"},
        {R"({"pools": [{"name": "p", "members": ["a", 2]}]})",
         R"(pools, pool 1, members, printer 2 has the wrong type: expected a CUPS queue name, like "laser")"},
        {R"({"pools": [{"name": "p"}]})", "pools, pool 1, members is missing"},
        {R"({"only": ["a", null]})",
         R"(only, printer 2 has the wrong type: expected a CUPS queue or display name, like "laser")"},
        {R"({"direct": {"q": 1}})",
         R"(direct, q has the wrong type: expected an ipp, ipps, http or https address, like )"
         R"("ipps://laser.local:631/ipp/print")"},
        {R"({"remoteAccess": {"allow": "everywhere"}})",
         "remoteAccess, allow: \"everywhere\" is not one of lan, lanAndVPN, anywhere"},
        // The rules, in their order: the version and days before owners, owners before printers.
        {R"({"version": 2, "keepDocumentsDays": -1})",
         "settings version 2 is newer than this Tarnix understands (1); update Tarnix"},
        {R"({"keepDocumentsDays": 3651, "owner": "-x"})", "keepDocumentsDays must be 0 to 3650"},
        {R"({"owner": "ann", "printers": [{"name": " "}, {"name": "B"}, {"name": "C", "owner": "b b"}]})",
         "\"b b\" is not an account name"},
        {R"({"owner": ".."})", "\"..\" is not an account name"},
        {R"({"printers": [{"name": " \t"}]})", "printer 1 needs a name"},
        {R"({"printers": [{"name": "Office"}, {"name": " office\u00A0"}]})", "two printers are named \"office\""},
        {R"({"printers": [{"name": "A", "media": "iso_a4_210x297mm "}]})",
         "printer 1: media must be one of na_letter_8.5x11in, na_legal_8.5x14in, iso_a4_210x297mm, "
         "iso_a5_148x210mm, na_index-4x6_4x6in, na_5x7_5x7in"},
        {R"({"printers": [{"name": "A", "shortcut": "  "}]})", "printer 1: shortcut is empty"},
        {R"({"printers": [{"name": "A", "resolution": 1200.5}]})", "printer 1: resolution must be 36 to 1200"},
        {R"({"printers": [{"name": "A", "emailTo": " ,; \n"}]})", "printer 1: emailTo has no address"},
        {R"({"printers": [{"name": "A", "emailTo": "a@b.c, x@@y.z"}]})", "printer 1: \"x@@y.z\" is not an email address"},
        {R"({"printers": [{"name": "A", "combineMinutes": 0, "save": "images"}]})",
         "printer 1: combineMinutes must be 1 to 1440"},
        {R"({"printers": [{"name": "A", "combineMinutes": 1440, "addToPhotos": true}]})",
         "printer 1: a printer that combines jobs saves PDFs, not images or Photos"},
        {R"({"printers": [{"name": "A", "searchable": true, "addToPhotos": true}]})",
         "printer 1: searchable text goes into PDFs, so it can't be used when saving images or adding to Photos"},
        {R"({"printers": [{"name": "A", "path": "///"}]})", "printer 1: path must not be empty or start with printers/"},
        {R"({"printers": [{"name": "A", "path": "printers/x"}]})",
         "printer 1: path must not be empty or start with printers/"},
        {R"({"nameFormat": "{Printer} via {host}", "holdQueues": [""]})", "nameFormat must contain {printer}"},
        {R"({"remoteAccess": {"maxDocumentMB": 0}, "holdQueues": [""]})", "remoteAccess: maxDocumentMB must be 1 to 4096"},
        {R"({"holdQueues": ["a", " "], "direct": {"q": "lpd://x"}})", "holdQueues has an empty name"},
        {R"({"direct": {"b": "lpd://x", "a": "ipp://"}})",
         "direct: a: ipp://: use the printer's address, like ipp://printer.local/ipp/print"},
        {R"({"direct": {"q": "ipps://me:secret@printer.local"}})",
         "direct: q: ipps://printer.local: leave the user name and password out of the printer's address, like "
         "ipp://printer.local/ipp/print"},
        {R"({"trustedCertificates": {"printer.local": "00"}})",
         "trustedCertificates: printer.local: use the printer's host and port, like printer.local:631"},
        {R"({"trustedCertificates": {":631": "00"}})",
         "trustedCertificates: :631: use the printer's host and port, like printer.local:631"},
        {R"({"trustedCertificates": {"printer.local:631": "AB:CD"}})",
         "trustedCertificates: printer.local:631: not a SHA-256 fingerprint"},
        {R"({"pools": [{"name": " ", "members": []}]})", "pool 1: name is empty"},
        {R"({"pools": [{"name": "P", "members": ["a", "b"]}, {"name": "p", "members": ["a"]}]})",
         "pool 2: another pool is also called p"},
        {R"({"pools": [{"name": "P", "members": ["a"]}]})", "pool 1: a pool needs at least two printers"},
        {R"({"pools": [{"name": "P", "members": ["Laser", "laser "]}]})", "pool 1: members must be different printers"},
        {R"({"pools": [{"name": "P", "members": ["a", ""]}]})", "pool 1: members must be different printers"},
        {R"({"fallbacks": {"b": " ", "a": "A"}})", "fallbacks: a can't be its own backup"},
        {R"({"fallbacks": {" ": "x"}})", "fallbacks: a printer or its backup is empty"},
        {R"({"printerNames": {"b": "", "a": " "}})", "printerNames: the name for a is empty"},
        {R"({"printerNames": {"q": ")" + std::string(64, 'n') + R"("}})",
         "printerNames: \"" + std::string(64, 'n') + "\" is longer than Bonjour's 63 bytes"},
        // At load, the settings that could not be saved are refused too.
        {R"({"remoteAccess": {"allow": "anywhere"}})",
         "remoteAccess: printing from anywhere needs a printing password, or anyone on the internet could print"},
        {R"({"remoteAccess": {"passwordHash": ")" + hash + R"(", "ipps": false}})",
         "remoteAccess: a printing password needs ipps on, since phones send it only over an encrypted connection"},
    };
    for (const auto& c : cases) EXPECT_EQ(problemOf(c.text), c.message) << c.text;
}

TEST(ServiceConfigurationTest, UnreadableJSONIsDescribedInsideTheFrame) {
    for (const std::string text : {"", "{", "{\"a\": }", "{\"a\": \"\xFF\"}"}) {
        const std::string message = problemOf(text);
        EXPECT_TRUE(message.starts_with("not valid JSON (") && message.ends_with(")")) << message;
        EXPECT_GT(message.size(), std::string("not valid JSON ()").size());
    }
}

TEST(ServiceConfigurationTest, NamesAreMeasuredInBytesAndComparedAsUnicode) {
    std::string name;
    for (int i = 0; i < 21; ++i) name += "\xE2\x82\xAC";  // 21 x "€", 63 bytes
    EXPECT_EQ(problemOf(R"({"printers": [{"name": ")" + name + R"("}]})"), "accepted");
    EXPECT_EQ(problemOf(R"({"printers": [{"name": ")" + name + R"(e"}]})"),
              "printer 1: \"" + name + "e\" is longer than Bonjour's 63 bytes");
    // Composed and decomposed forms of one name, in different letter case, are the same name.
    EXPECT_EQ(problemOf(R"({"printers": [{"name": "Caf\u00C9"}, {"name": "cafe\u0301"}]})"),
              "two printers are named \"cafe\xCC\x81\"");
}

TEST(ServiceConfigurationTest, ExplicitPathsMayNotClimbOrHoldCharactersOutsideURLPaths) {
    const std::string refused =
        "printer 1: path may hold only letters, digits, \"/\" and -._~!$&'()*+,;=:@%, and no \".\" or \"..\" "
        "between slashes";
    for (const char* path : {"..", "/../", "ipp/./x", "a/..", "%2e%2E", "a/%2e", "ipp/a b", "ipp/a\\b", "ipp/x?y",
                             "ipp/%zz", "caf\u00e9", "ipp/a%"}) {
        EXPECT_EQ(problemOf(R"({"printers": [{"name": "A", "path": ")" + std::string(path) + R"("}]})"), refused)
            << path;
    }
    // Nothing is left of these once requests have their escapes decoded and slashes trimmed.
    for (const char* path : {"%2F", "/%2f/", "%20", "%2F%20%2F", "%E2%80%83"}) {
        EXPECT_EQ(problemOf(R"({"printers": [{"name": "A", "path": ")" + std::string(path) + R"("}]})"),
                  "printer 1: path \"" + std::string(path) +
                      "\" names no printer once its %-escapes are decoded; use letters or digits")
            << path;
    }
    for (const char* path : {"/scans/", "ipp/print", "a.b/c..d", "ipp/...", "ipp/a%20b", "x~y!$&'()*+,;=:@",
                             "scan%20box", "%D1%80rint"}) {
        EXPECT_EQ(problemOf(R"({"printers": [{"name": "A", "path": ")" + std::string(path) + R"("}]})"), "accepted")
            << path;
    }
}

TEST(ServiceConfigurationTest, PathsThatWouldBorrowASharedPrintersOrAnotherPrintersPlaceAreRefused) {
    const std::string shared = " is taken by this computer's shared printers (paths under printers/, folders printers_...)";
    const std::string same = "'s, or keeps its documents in the same folder";
    struct Case {
        std::vector<std::string> paths;
        std::string message;
    };
    const Case cases[] = {
        // Same spool and archive folder as the shared printer printers/office.
        {{"printers_office"}, "printer 1: path \"printers_office\"" + shared},
        {{"Printers_Office"}, "printer 1: path \"Printers_Office\"" + shared},
        // Routed to the shared printer once the "/" in front is trimmed or the escape decoded.
        {{"/printers/office"}, "printer 1: path \"/printers/office\"" + shared},
        {{"//PRINTERS/office/"}, "printer 1: path \"//PRINTERS/office/\"" + shared},
        {{"%70rinters/office"}, "printer 1: path \"%70rinters/office\"" + shared},
        {{"printers"}, "printer 1: path \"printers\"" + shared},
        {{"printers:office"}, "printer 1: path \"printers:office\"" + shared},
        // Two printers in one folder, or at one address.
        {{"scans/a", "scans_a"}, "printer 2: path \"scans_a\" is the same as printer 1" + same},
        {{"scans/a", "/scans/a/"}, "printer 2: path \"/scans/a/\" is the same as printer 1" + same},
        {{"ipp/a%62", "ipp/ab"}, "printer 2: path \"ipp/ab\" is the same as printer 1" + same},
        {{"x", "scans:a", "scans/a"}, "printer 3: path \"scans/a\" is the same as printer 2" + same},
        // Near misses stay usable.
        {{"printersoffice", "my/printers/office", "printers-office", "scans/a", "scans/b", "Scans/A"}, "accepted"},
    };
    for (const auto& c : cases) {
        std::string printers;
        for (size_t i = 0; i < c.paths.size(); ++i) {
            if (i > 0) printers += ", ";
            printers += R"({"name": "P)" + std::to_string(i) + R"(", "path": ")" + c.paths[i] + R"("})";
        }
        EXPECT_EQ(problemOf(R"({"printers": [)" + printers + "]}"), c.message) << printers;
    }
}

TEST(ServiceConfigurationTest, SettingsThatCannotWorkAreRefused) {
    const std::string location1023(1023, 'x');
    const std::string path255 = "ipp/" + std::string(251, 'p');
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {R"({"printers": [{"name": "A", "folder": "/srv/scans\u0000x"}]})", "printer 1: folder holds a NUL character"},
        {R"({"printers": [{"name": "A", "folder": "scans"}]})",
         "printer 1: folder must be a full path, beginning with / or ~/"},
        {R"({"printers": [{"name": "A", "folder": "~scans"}]})",
         "printer 1: folder must be a full path, beginning with / or ~/"},
        {R"({"printers": [{"name": "A", "folder": "./scans"}]})",
         "printer 1: folder must be a full path, beginning with / or ~/"},
        {R"({"printers": [{"name": "A", "folder": "/srv/scans"}, {"name": "B", "folder": "~/Scans"}, {"name": "C", "folder": "~"}]})",
         "accepted"},
        {R"({"printers": [{"name": "A", "location": ")" + location1023 + R"("}]})", "accepted"},
        {R"({"printers": [{"name": "A", "location": ")" + location1023 + R"(y"}]})",
         "printer 1: location is longer than IPP's 1023 bytes"},
        {R"({"printers": [{"name": "A", "path": ")" + path255 + R"("}]})", "accepted"},
        {R"({"printers": [{"name": "A", "path": ")" + path255 + R"(p"}]})", "printer 1: path is longer than 255 bytes"},
        {R"({"nameFormat": "{printer})" + std::string(246, ' ') + R"("})", "accepted"},
        {R"({"nameFormat": "{printer})" + std::string(246, ' ') + R"(x"})", "nameFormat is longer than 255 bytes"},
        // A key given twice is named, wherever it is, instead of the last one winning.
        {R"({"keepDocumentsDays": 3, "owner": "ann", "keepDocumentsDays": 0})",
         "the setting \"keepDocumentsDays\" is given twice"},
        {R"({"printers": [{"name": "A"}, {"name": "B", "folder": "/a", "folder": "/b"}]})",
         "the setting \"folder\" is given twice in \"printers\", entry 2"},
        {R"({"remoteAccess": {"ipps": true, "ipps": false}})",
         "the setting \"ipps\" is given twice in \"remoteAccess\""},
        {R"({"fallbacks": {"a": "b"}, "printerNames": {"a": "A"}})", "accepted"},
    };
    for (const auto& c : cases) EXPECT_EQ(problemOf(c.text), c.message) << c.text.substr(0, 200);
}

TEST(ServiceConfigurationTest, LoadRefusesAFolderAsUnreadableAndAnOversizedFileBeforeParsing) {
    test::TempDir folder("tarnix-settings");
    std::filesystem::create_directory(folder / "tarnix.json");
    try {
        ServiceConfiguration::load(folder / "tarnix.json");
        ADD_FAILURE() << "a folder was read as settings";
    } catch (const std::filesystem::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::error_code(EISDIR, std::generic_category()));
    }
    std::string big = R"({"owner": "ann")";
    big += std::string(ServiceConfiguration::kMaxFileBytes, ' ') + "}";
    const auto large = folder.write("large.json", bytesOf(big));
    try {
        ServiceConfiguration::load(large);
        ADD_FAILURE() << "an oversized file was read";
    } catch (const ServiceConfiguration::Problem& problem) {
        EXPECT_EQ(problem.message(), "the settings file is larger than 1 MB");
    }
    const auto fits = folder.write("fits.json", bytesOf(big.substr(0, ServiceConfiguration::kMaxFileBytes - 1) + "}"));
    EXPECT_EQ(ServiceConfiguration::load(fits).owner, "ann");
}

TEST(ServiceConfigurationTest, EmailAddressesAreCountedOnlyWhenAllAreGood) {
    std::string many;
    for (int i = 0; i < 21; ++i) many += "user" + std::to_string(i) + "@example.com, ";
    EXPECT_EQ(problemOf(R"({"printers": [{"name": "A", "emailTo": ")" + many + R"("}]})"),
              "printer 1: emailTo can have at most 20 addresses");
    std::string fifthBad;
    for (int i = 0; i < 21; ++i) fifthBad += (i == 4 ? std::string("bad@example.") : "u@example.com") + "; ";
    EXPECT_EQ(problemOf(R"({"printers": [{"name": "A", "emailTo": ")" + fifthBad + R"("}]})"),
              "printer 1: \"bad@example.\" is not an email address");
    for (const char* bad : {"a@b", "@b.c", "a@.b.c", "a@b.c.", "a b@c.d", "a\u00A0b@c.d", "<a@b.c>"}) {
        EXPECT_EQ(problemOf(R"({"printers": [{"name": "A", "emailTo": ")" + std::string(bad) + R"("}]})"),
                  "printer 1: \"" + std::string(bad == std::string("a\u00A0b@c.d") ? "a\xC2\xA0" "b@c.d" : bad) +
                      "\" is not an email address")
            << bad;
    }
    const std::string longest = std::string(250, 'a') + "@b.cd";  // 255 characters
    EXPECT_EQ(problemOf(R"({"printers": [{"name": "A", "emailTo": ")" + longest + R"("}]})"),
              "printer 1: \"" + longest + "\" is not an email address");
    EXPECT_EQ(problemOf(R"({"printers": [{"name": "A", "emailTo": ")" + longest.substr(1) + R"("}]})"), "accepted");
}

TEST(ServiceConfigurationTest, FileNamePatternsAreCheckedByTheTemplate) {
    const std::string pattern = "{date} {bogus}";
    const auto expected = FileNameTemplate::problem(pattern);
    ASSERT_TRUE(expected);
    EXPECT_EQ(problemOf(R"({"printers": [{"name": "A", "fileName": ")" + pattern + R"("}]})"),
              "printer 1: " + *expected);
    EXPECT_EQ(problemOf(R"({"printers": [{"name": "A", "fileName": "{date} {job}"}]})"), "accepted");
}

TEST(ServiceConfigurationTest, TrustedCertificatesAcceptEveryWrittenFormOfAFingerprint) {
    const std::string digits(64, 'a');
    std::string paired;
    for (size_t i = 0; i < digits.size(); i += 2) paired += (i ? ":" : "") + digits.substr(i, 2);
    for (const std::string& fingerprint : {digits, paired, "AA-" + digits.substr(2)}) {
        EXPECT_EQ(problemOf(R"({"trustedCertificates": {"[fe80::1]:631": ")" + fingerprint + R"("}})"), "accepted");
    }
    EXPECT_EQ(problemOf(R"({"trustedCertificates": {"p.local:631": ")" + digits.substr(1) + R"("}})"),
              "trustedCertificates: p.local:631: not a SHA-256 fingerprint");
    EXPECT_EQ(problemOf(R"({"trustedCertificates": {"p.local:631": "aa/)" + digits.substr(2) + R"("}})"),
              "trustedCertificates: p.local:631: not a SHA-256 fingerprint");
}

TEST(ServiceConfigurationTest, AccountNames) {
    struct Case {
        std::string name;
        bool accepted;
    };
    const Case cases[] = {
        {"ann", true},        {"A.b_c-9", true},    {std::string(255, 'a'), true}, {"a.", true},
        {"", false},          {"-ann", false},      {"an n", false},               {"ann\u00e9", false},
        {std::string(256, 'a'), false},             {".", false},                  {"..", false},
        {"...", false},       {"a/b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ServiceConfiguration::isAccountName(c.name), c.accepted) << c.name;
}

TEST(ServiceConfigurationTest, LoadPassesReadFailuresOnAndParsesWhatItReads) {
    test::TempDir folder("tarnix-settings");
    EXPECT_THROW(ServiceConfiguration::load(folder / "missing.json"), std::filesystem::filesystem_error);
    const auto file = folder.write("tarnix.json", bytesOf(R"({"keepDocumentsDays": 7})"));
    EXPECT_EQ(ServiceConfiguration::load(file).keepDocumentsDays, 7);
    const auto bad = folder.write("bad.json", bytesOf(R"({"keepDocumentsDays": -7})"));
    EXPECT_THROW(ServiceConfiguration::load(bad), ServiceConfiguration::Problem);
}

TEST(ServiceConfigurationTest, OwnerOfAPrinter) {
    ServiceConfiguration settings;
    VirtualPrinterSpec own{.name = "A", .owner = "bea"};
    VirtualPrinterSpec empty{.name = "B", .owner = ""};
    VirtualPrinterSpec none{.name = "C"};
    EXPECT_EQ(settings.ownerOf(own), "bea");
    EXPECT_EQ(settings.ownerOf(none), std::nullopt);
    settings.owner = "ann";
    EXPECT_EQ(settings.ownerOf(own), "bea");
    EXPECT_EQ(settings.ownerOf(empty), "");
    EXPECT_EQ(settings.ownerOf(none), "ann");
}

}  // namespace
}  // namespace tarnix
