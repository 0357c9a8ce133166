/*
 * Tests how PrinterRouter picks who answers a request, using real VirtualPrinter objects. The
 * expected order is: an icon for GET or HEAD, then the printer with the longest matching path,
 * then, for a POST, the only printer there is or the one named by the URI inside the IPP body, and
 * last the router's own page or error. Several tests send a Get-Printer-Attributes request and
 * read the printer-name from the answer, which tells which printer was reached. Some register a
 * second printer because a lone one also gets the POSTs that match no path.
 */
#include "printer/printer_router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "printer/printer_icons.h"
#include "printer/virtual_printer.h"
#include "wire/ipp_codec.h"

namespace tarnix {
namespace {

// Takes every document and keeps none.
class DiscardingDestination : public Destination {
public:
    Delivery deliver(const ReceivedDocument&) override { return Delivery{}; }
};

// The path is passed on as written, slashes and escapes included, so tests can check how the
// router treats them. The model can be set because the index page shows it.
std::shared_ptr<VirtualPrinter> makePrinter(const std::string& name, const std::string& path,
                                            const std::string& model = "Tarnix Virtual Printer") {
    PrinterConfiguration config(name, UUID::random(), "Office", model, path, 8631, {"application/pdf"},
                                MediaSize::standard, "na_letter_8.5x11in", {0}, 0, true, 300);
    return std::make_shared<VirtualPrinter>(config, std::make_shared<DiscardingDestination>(),
                                            std::make_shared<JobLog>(std::nullopt), VirtualPrinter::Options{});
}

HTTPRequest request(std::string method, std::string target, Bytes body = {}) {
    HTTPRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.version = "HTTP/1.1";
    r.headers = {{"host", "mac.local:8631"}};
    if (!body.empty()) r.headers.push_back({"content-type", "application/ipp"});
    r.body = std::move(body);
    return r;
}

// A Get-Printer-Attributes request asking for printer-name, naming `uri` (none when empty) as `uriName`.
Bytes getPrinterName(const std::string& uri, uint8_t major = 2, uint8_t minor = 0,
                     const std::string& uriName = "printer-uri") {
    IPPMessage message;
    message.majorVersion = major;
    message.minorVersion = minor;
    message.code = IPPOperation(IPPOperation::getPrinterAttributes).rawValue();
    message.requestID = 42;
    std::vector<IPPAttribute> operation{
        IPPAttribute("attributes-charset", IPPValue::charset("utf-8")),
        IPPAttribute("attributes-natural-language", IPPValue::naturalLanguage("en")),
    };
    // With an empty uri the attribute is left out altogether rather than sent empty, which gives a
    // request that names no printer. The fixed request-id 42 above is what the not-found test
    // expects back.
    if (!uri.empty()) operation.emplace_back(uriName, IPPValue::uri(uri));
    operation.emplace_back("requested-attributes", IPPValue::keyword("printer-name"));
    message.groups.emplace_back(IPPGroupTag::operation, std::move(operation));
    return IPPEncoder::encode(message);
}

std::string header(const HTTPResponse& response, const std::string& name) {
    for (const auto& h : response.headers) {
        if (h.name == name) return h.value;
    }
    return {};
}

// The printer-name of an IPP answer; empty when the answer carries none.
std::string answeredBy(const HTTPResponse& response) {
    // The type is checked before decoding, so a status page or a plain-text error counts as
    // answered by nobody instead of being fed to the decoder.
    if (header(response, "Content-Type") != "application/ipp") return {};
    auto message = IPPDecoder::decode(response.body).message;
    auto* attribute = message.attribute("printer-name", IPPGroupTag::printer);
    // The router's own not-found answer is IPP too but has no printer-name, so it also ends as an
    // empty string.
    return attribute && attribute->value() ? attribute->value()->stringValue().value_or("") : "";
}

TEST(PrinterRouterTest, RegistryKeepsFirstAddedOrder) {
    auto a = makePrinter("A", "a");
    auto b = makePrinter("B", "/b/");
    auto c = makePrinter("C", "c");
    PrinterRouter router({a, b, c});
    EXPECT_EQ(router.printers(), (std::vector<std::shared_ptr<VirtualPrinter>>{a, b, c}));
    // The path "/b/" given above is kept without its outer slashes, while printerAt() does not
    // strip them from its argument: "b" finds the printer and "/b" does not.
    EXPECT_EQ(router.printerAt("b"), b);
    EXPECT_EQ(router.printerAt("/b"), nullptr);

    // A replacement keeps its place; the old printer is released by the router.
    auto b2 = makePrinter("B2", "b");
    std::weak_ptr<VirtualPrinter> old = b;
    // The test's own reference has to go first; with it alive, the weak pointer could not show
    // whether the router let go of the old printer.
    b.reset();
    router.add(b2);
    EXPECT_EQ(router.printers(), (std::vector<std::shared_ptr<VirtualPrinter>>{a, b2, c}));
    EXPECT_TRUE(old.expired());

    EXPECT_EQ(router.remove("/a"), nullptr);  // exact comparison
    EXPECT_EQ(router.remove("nothing"), nullptr);
    EXPECT_EQ(router.printers().size(), 3u);
    EXPECT_EQ(router.remove("a"), a);
    EXPECT_EQ(router.printerAt("a"), nullptr);
    // A printer removed and added again has lost its place and goes to the end, unlike the
    // replacement above.
    router.add(a);
    EXPECT_EQ(router.printers(), (std::vector<std::shared_ptr<VirtualPrinter>>{b2, c, a}));
    router.add(nullptr);
    EXPECT_EQ(router.printers().size(), 3u);
}

TEST(PrinterRouterTest, LongestWholeSegmentPrefix) {
    auto shared = makePrinter("Shared", "shared");
    auto laser = makePrinter("Laser", "shared/laser");
    PrinterRouter router({shared, laser});
    struct Case {
        const char* path;
        std::shared_ptr<VirtualPrinter> printer;
    };
    // "/shared/laser/job/7" fits both paths and the longer one wins. "/sharedx" and
    // "/shared-laser" begin with the same letters but not with the whole segment "shared", so they
    // match nothing. Outer slashes and the query do not count, and %2F is decoded to a slash
    // before matching.
    for (const Case& c : std::vector<Case>{{"/shared/laser/job/7", laser},
                                           {"/shared/laser", laser},
                                           {"shared/laser/", laser},
                                           {"/shared%2Flaser?x=1", laser},
                                           {"/shared/other", shared},
                                           {"/shared", shared},
                                           {"/sharedx", nullptr},
                                           {"/shared-laser", nullptr},
                                           {"/", nullptr},
                                           {"/other/shared", nullptr}}) {
        EXPECT_EQ(router.printerForPath(c.path), c.printer) << c.path;
    }
}

TEST(PrinterRouterTest, IconsComeFirst) {
    // The printer at "icons" would match the icon paths too, so a PNG in the answer proves that
    // icons are looked up before printers.
    PrinterRouter router({makePrinter("Icons", "icons"), makePrinter("Other", "other")});
    auto png = PrinterIcons::png(128);
    ASSERT_TRUE(png.has_value());

    auto get = router.respond(request("GET", "/icons/tarnix-128.png?v=2"), "192.168.1.5");
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(header(get, "Content-Type"), "image/png");
    EXPECT_EQ(get.body, *png);

    auto head = router.respond(request("HEAD", "/icons/tarnix-128.png"), "192.168.1.5");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(header(head, "Content-Type"), "image/png");
    EXPECT_TRUE(head.body.empty());

    // Not an icon size: the printer at "icons" answers (its own 404 or page, not a PNG).
    auto other = router.respond(request("GET", "/icons/tarnix-64.png"), "192.168.1.5");
    EXPECT_NE(header(other, "Content-Type"), "image/png");
    // POST of an icon path is for the printer there.
    auto post = router.respond(request("POST", "/icons/tarnix-128.png", getPrinterName("ipp://h/other")),
                               "192.168.1.5");
    // The body names "other", yet the printer on the request's path answers: the path outranks the
    // URI inside.
    EXPECT_EQ(answeredBy(post), "Icons");
}

TEST(PrinterRouterTest, RequestsOnAPrinterPathReachThatPrinter) {
    PrinterRouter router({makePrinter("A", "a"), makePrinter("AB", "a/b")});
    EXPECT_EQ(answeredBy(router.respond(request("POST", "/a/b/c", getPrinterName("ipp://h/a/b")), "10.0.0.1")), "AB");
    EXPECT_EQ(answeredBy(router.respond(request("POST", "/a", getPrinterName("ipp://h/a/b")), "10.0.0.1")), "A");
    // /ab is on no printer's path; the printer-uri inside decides.
    EXPECT_EQ(answeredBy(router.respond(request("POST", "/ab", getPrinterName("ipp://h/ab")), "10.0.0.1")), "");

    // GET and HEAD on a printer's path are the printer's to answer: its status page.
    auto page = router.respond(request("GET", "/a/b/"), "10.0.0.1");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(stringOf(page.body).find("AB"), std::string::npos);
}

// A resource path written with escapes, as the printer's URLs carry it, is reached by every request for it:
// requests arrive decoded, so the printer is kept under the decoded path. Beside a second printer, so that the
// single-printer fallback cannot hide a miss.
TEST(PrinterRouterTest, PathsWrittenWithEscapesAreReachable) {
    struct Case {
        std::string path;    // as configured
        std::string target;  // as a client sends it
    };
    // Each pair must meet after decoding: "a%41" and "/aA" both become "aA", %D1 and %d1 are the
    // same byte, and "ipp%2Fdesk" becomes the two segments "ipp" and "desk".
    const Case cases[] = {
        {"scan%20box", "/scan%20box"},
        {"scan%20box", "/scan%20box/job/7"},
        // Cyrillic "r" in front of "int": looks like "print", is another printer.
        {"%D1%80rint", "/%D1%80rint"},
        {"%D1%80rint", "/%d1%80rint/"},
        {"ipp%2Fdesk", "/ipp/desk"},
        {"a%41", "/aA"},
    };
    for (const Case& c : cases) {
        PrinterRouter router({makePrinter("Other", "print"), makePrinter("Escaped", c.path)});
        EXPECT_EQ(answeredBy(router.respond(request("POST", c.target, getPrinterName("ipp://h/" + c.path)), "10.0.0.1")),
                  "Escaped")
            << c.path << " " << c.target;
        // The same target once more, now inside the body: "/" is on no printer's path, so the URI
        // decides and has to be decoded the same way as a request path.
        EXPECT_EQ(answeredBy(router.respond(request("POST", "/", getPrinterName("ipp://h" + c.target)), "10.0.0.1")),
                  "Escaped")
            << c.path << " " << c.target;
        const HTTPResponse page = router.respond(request("GET", c.target), "10.0.0.1");
        // The path below the printer, /job/7, still belongs to it but is not its status page,
        // hence 404.
        EXPECT_EQ(page.status, c.target.find("/job/") == std::string::npos ? 200 : 404) << c.path << " " << c.target;
        // printerForPath() takes the target as a client sends it and printerAt() the path as
        // configured; both have to end at the same printer.
        EXPECT_EQ(router.printerForPath(c.target), router.printerAt(c.path)) << c.path;
        EXPECT_EQ(answeredBy(router.respond(request("POST", "/print", getPrinterName("ipp://h/print")), "10.0.0.1")),
                  "Other");
    }

    PrinterRouter router({makePrinter("Other", "print"), makePrinter("Escaped", "scan%20box")});
    ASSERT_NE(router.remove("scan%20box"), nullptr);
    EXPECT_EQ(router.printers().size(), 1u);
    EXPECT_EQ(router.printerForPath("/scan%20box"), nullptr);
}

TEST(PrinterRouterTest, PostsOffAnyPrinterPathGoByTheUriInside) {
    PrinterRouter two({makePrinter("A", "a"), makePrinter("B", "b")});
    struct Case {
        Bytes body;
        std::string printer;
    };
    // Only the path of the URI counts: scheme, host, port and query are passed over, and
    // "/a/job/3" matches "a" as a prefix. A job-uri serves as well as a printer-uri. A URI with no
    // path, with an unknown path or of the urn kind leads to no printer.
    for (const Case& c : std::vector<Case>{
             {getPrinterName("ipps://host:8632/b?x"), "B"},
             {getPrinterName("ipp://host/a/job/3"), "A"},
             {getPrinterName("ipp://host:8631/b", 2, 0, "job-uri"), "B"},
             {getPrinterName("ipp://host:8631"), ""},
             {getPrinterName("ipp://host/c"), ""},
             {getPrinterName("urn:x"), ""},
         }) {
        auto response = two.respond(request("POST", "/", c.body), "10.0.0.1");
        EXPECT_EQ(answeredBy(response), c.printer);
        // The status is 200 even where no printer was found, because IPP reports its errors inside
        // the body.
        EXPECT_EQ(response.status, 200);
    }

    // Not found: an IPP answer with the request's version and request-id.
    auto response = two.respond(request("POST", "/?q", getPrinterName("urn:x", 1, 1)), "10.0.0.1");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(header(response, "Content-Type"), "application/ipp");
    auto answer = IPPDecoder::decode(response.body).message;
    EXPECT_EQ(answer.majorVersion, 1);
    EXPECT_EQ(answer.minorVersion, 1);
    EXPECT_EQ(answer.code, 0x0406);
    EXPECT_EQ(answer.requestID, 42u);
    // The operation group is the only one, with charset and language first as IPP requires. The
    // message names the path without its query: "/?q" becomes "/".
    ASSERT_EQ(answer.groups.size(), 1u);
    EXPECT_EQ(answer.groups[0].attributes,
              (std::vector<IPPAttribute>{
                  IPPAttribute("attributes-charset", IPPValue::charset("utf-8")),
                  IPPAttribute("attributes-natural-language", IPPValue::naturalLanguage("en")),
                  IPPAttribute("status-message", IPPValue::text("No printer at /.")),
              }));
    // A request in version 2.2 is answered in 2.0, while 1.1 above came back unchanged.
    auto newer = IPPDecoder::decode(two.respond(request("POST", "/x", getPrinterName("", 2, 2)), "10.0.0.1").body);
    EXPECT_EQ(newer.message.majorVersion, 2);
    EXPECT_EQ(newer.message.minorVersion, 0);
    EXPECT_EQ(newer.message.attribute("status-message", IPPGroupTag::operation)->value()->stringValue(),
              "No printer at /x.");

    // These 7 bytes are shorter than the 8-byte header of an IPP message, so there is no complete
    // version and request-id to answer with, and the reply is plain HTTP although the request's
    // content type says IPP.
    auto garbage = two.respond(request("POST", "/", bytesOf("not ipp")), "10.0.0.1");
    EXPECT_EQ(garbage.status, 404);
    EXPECT_EQ(garbage.reason, "Not Found");
    EXPECT_EQ(garbage.body, bytesOf("No printer at /.\n"));

    // With one printer, every POST off a printer path goes to it, whatever the body.
    PrinterRouter one({makePrinter("Only", "only")});
    EXPECT_EQ(answeredBy(one.respond(request("POST", "/", getPrinterName("urn:x")), "10.0.0.1")), "Only");
    EXPECT_NE(one.respond(request("POST", "/", bytesOf("not ipp")), "10.0.0.1").body, bytesOf("No printer at /.\n"));
}

TEST(PrinterRouterTest, RootAndOtherPaths) {
    PrinterRouter one({makePrinter("Only", "only")});
    auto page = one.respond(request("GET", "/"), "10.0.0.1");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(stringOf(page.body).find("Only"), std::string::npos);
    EXPECT_EQ(stringOf(page.body).find("<h1>Tarnix</h1>"), std::string::npos);

    for (PrinterRouter* router : {&one}) {
        auto missing = router->respond(request("GET", "/nothing-here"), "10.0.0.1");
        EXPECT_EQ(missing.status, 404);
        EXPECT_EQ(missing.reason, "Not Found");
        EXPECT_EQ(missing.body, bytesOf("Not found.\n"));
        auto head = router->respond(request("HEAD", "/nothing-here"), "10.0.0.1");
        EXPECT_EQ(head.body, bytesOf("Not found.\n"));
        auto put = router->respond(request("PUT", "/"), "10.0.0.1");
        EXPECT_EQ(put.status, 405);
        EXPECT_EQ(put.reason, "Method Not Allowed");
        EXPECT_EQ(put.body, bytesOf("Method not allowed.\n"));
        // Methods are case-sensitive in HTTP, so "get" is not GET and falls among those not
        // allowed.
        EXPECT_EQ(router->respond(request("get", "/"), "10.0.0.1").status, 405);
    }
}

TEST(PrinterRouterTest, IndexPage) {
    // The whole page is compared byte for byte, so a change to the markup or style in the router
    // must be repeated here.
    const std::string head =
        "<!doctype html>\n"
        "<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, "
        "initial-scale=1\">\n"
        "<title>Tarnix</title>\n"
        "<style>body{font:15px -apple-system,system-ui,sans-serif;margin:24px;color:#1d1d1f;background:#fff}table{"
        "border-collapse:collapse;width:100%}td,th{text-align:left;padding:6px 8px;border-bottom:1px solid #ddd}a{"
        "color:#0066cc}code{font-size:13px}@media (prefers-color-scheme:dark){body{color:#f5f5f7;background:"
        "#1c1c1e}td,th{border-color:#3a3a3c}a{color:#4da3ff}}</style>\n"
        "</head><body>\n"
        "<h1>Tarnix</h1>\n"
        "<p>Tarnix is running and sharing these printers.</p>\n"
        "<table><tr><th>Printer</th><th>Path</th><th>Model</th></tr>\n";
    // The leading newline ends the last row: rows are joined by newlines, with none added after
    // the last one.
    const std::string foot = "\n</table></body></html>";

    PrinterRouter none;
    auto empty = none.respond(request("GET", "/"), "10.0.0.1");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(header(empty, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(stringOf(empty.body), head + "<tr><td colspan=\"3\">No printers.</td></tr>" + foot);

    // The name already looks escaped and must be escaped again: the & of "a&lt;b" turns into
    // "&amp;", giving "a&amp;lt;b", so that a browser shows the name as configured. The quote in
    // the path needs it as well, since it would otherwise close the href attribute.
    PrinterRouter two({makePrinter("a&lt;b", "x\"y", "<Model> & \"Co\""), makePrinter("Photos", "photos")});
    auto page = two.respond(request("GET", "/?refresh=1"), "10.0.0.1");
    EXPECT_EQ(stringOf(page.body),
              head +
                  "<tr><td><a href=\"/x&quot;y\">a&amp;lt;b</a></td><td><code>/x&quot;y</code></td><td>&lt;Model&gt; "
                  "&amp; &quot;Co&quot;</td></tr>\n"
                  "<tr><td><a href=\"/photos\">Photos</a></td><td><code>/photos</code></td><td>Tarnix Virtual "
                  "Printer</td></tr>" +
                  foot);

    auto headRequest = two.respond(request("HEAD", "/"), "10.0.0.1");
    EXPECT_EQ(headRequest.status, 200);
    EXPECT_EQ(header(headRequest, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(headRequest.body.empty());
}

TEST(PrinterRouterTest, ConcurrentRoutingAndRegistration) {
    PrinterRouter router({makePrinter("Fixed", "fixed")});
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        auto extra = makePrinter("Extra", "extra");
        while (!stop) {
            router.add(extra);
            router.remove("extra");
        }
    });
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(answeredBy(router.respond(request("POST", "/fixed", getPrinterName("ipp://h/fixed")), "10.0.0.1")),
                  "Fixed");
        auto listed = router.printers();
        // "Fixed" never leaves and "Extra" may be in or out at this moment, so one or two printers
        // are both right.
        EXPECT_GE(listed.size(), 1u);
        EXPECT_LE(listed.size(), 2u);
    }
    // The changer loops until it sees the flag, so it must be set before join(). The checks in the
    // loop are EXPECTs, which do not return early; leaving the test with the thread unjoined would
    // end the process.
    stop = true;
    changer.join();
}

}  // namespace
}  // namespace tarnix
