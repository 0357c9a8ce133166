// Routing of HTTP requests to printers, the icons and the index page.
#include "printer/printer_router.h"

#include <algorithm>

#include "printer/html_escape.h"
#include "printer/ipp_answer.h"
#include "printer/printer_icons.h"
#include "printer/virtual_printer.h"
#include "wire/ipp_codec.h"

namespace tarnix {

namespace {

// A 200 answer of the router itself; HEAD gets the headers without the body.
HTTPResponse ownAnswer(const HTTPRequest& request, std::string contentType, Bytes body) {
    if (request.method == "HEAD") body.clear();
    return HTTPResponse(200, "OK", std::move(contentType), std::move(body));
}

// The path of the printer-uri (else job-uri) an IPP request names: from the first "/" after "://" to the end,
// normalised. Absent when the body is no IPP message or names no such URI.
std::optional<std::string> namedPath(std::span<const uint8_t> body) {
    IPPMessage message;
    try {
        // A body that can't be decoded counts as naming no printer, so respond() goes on to its
        // other choices instead of failing.
        message = IPPDecoder::decode(body).message;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const IPPAttributeGroup* operation = message.group(IPPGroupTag::operation);
    if (operation == nullptr) return std::nullopt;
    const IPPAttribute* uri = operation->attribute("printer-uri");
    // The job-uri is consulted only when there is no printer-uri attribute at all; a printer-uri
    // without a usable string value ends the search.
    if (uri == nullptr) uri = operation->attribute("job-uri");
    if (uri == nullptr || uri->value() == nullptr) return std::nullopt;
    const IPPValue& value = *uri->value();
    // The kind is checked first because the string value is dereferenced below.
    if (value.kind() != IPPValue::Kind::string && value.kind() != IPPValue::Kind::stringWithLanguage) {
        return std::nullopt;
    }
    const std::string text = *value.stringValue();
    const size_t scheme = text.find("://");
    if (scheme == std::string::npos) return std::nullopt;
    const size_t slash = text.find('/', scheme + 3);
    if (slash == std::string::npos) return PrinterRouter::normalize("");
    return PrinterRouter::normalize(std::string_view(text).substr(slash));
}

}  // namespace

// Goes through add(), so null pointers are skipped, and of several printers with the same
// normalised path the last one stays, at the place of the first.
PrinterRouter::PrinterRouter(const std::vector<std::shared_ptr<VirtualPrinter>>& printers) {
    for (const auto& printer : printers) add(printer);
}

void PrinterRouter::add(std::shared_ptr<VirtualPrinter> printer) {
    if (!printer) return;
    // Kept under the form requests are looked up in: a path written with escapes ("scan%20box", as the printer's
    // URLs carry it) is found by the decoded path every request arrives as.
    std::string path = normalize(printer->config().resourcePath);
    std::lock_guard guard(lock_);
    auto found = byPath_.find(path);
    if (found == byPath_.end()) {
        // The path is copied here before the next line moves it into the map. Both containers
        // change under one lock, so order_ and byPath_ hold the same paths.
        order_.push_back(path);
        byPath_.emplace(std::move(path), std::move(printer));
    } else {
        // A printer added under a known path replaces the earlier one and keeps its place in
        // order_.
        found->second = std::move(printer);
    }
}

// Hands the removed printer to the caller, or null when nothing was removed.
std::shared_ptr<VirtualPrinter> PrinterRouter::remove(const std::string& resourcePath) {
    const std::string path = normalize(resourcePath);
    std::shared_ptr<VirtualPrinter> removed;
    {
        std::lock_guard guard(lock_);
        auto found = byPath_.find(path);
        // Different spellings can share one key, so the configured path must also equal the
        // argument exactly. If "scan%20box" is configured, asking to remove "scan box" finds the
        // key but removes nothing.
        if (found == byPath_.end() || found->second->config().resourcePath != resourcePath) return nullptr;
        order_.erase(std::remove(order_.begin(), order_.end(), path), order_.end());
        // Taken out before the erase, so that the printer isn't destroyed while the lock is held.
        removed = std::move(found->second);
        byPath_.erase(found);
    }
    return removed;
}

// Gives a snapshot in the order the paths were first added. The shared pointers keep the printers
// alive even if they are removed from the router afterwards.
std::vector<std::shared_ptr<VirtualPrinter>> PrinterRouter::printers() const {
    std::lock_guard guard(lock_);
    std::vector<std::shared_ptr<VirtualPrinter>> result;
    result.reserve(order_.size());
    for (const std::string& path : order_) {
        auto found = byPath_.find(path);
        if (found != byPath_.end()) result.push_back(found->second);
    }
    return result;
}

// Finds a printer by its exact configured path, as remove() does; unlike printerForPath(), it
// never falls back to a parent path.
std::shared_ptr<VirtualPrinter> PrinterRouter::printerAt(std::string_view resourcePath) const {
    const std::string path = normalize(resourcePath);
    std::lock_guard guard(lock_);
    auto found = byPath_.find(path);
    if (found == byPath_.end() || found->second->config().resourcePath != resourcePath) return nullptr;
    return found->second;
}

std::shared_ptr<VirtualPrinter> PrinterRouter::printerForPath(std::string_view path) const {
    std::string normalized = normalize(path);
    std::lock_guard guard(lock_);
    return lookupLocked(std::move(normalized));
}

// The caller must hold lock_. The longest registered path wins: "ipp/print/jobs/5" is tried whole,
// then as "ipp/print/jobs", "ipp/print" and "ipp". Cutting only at slashes keeps "ipp/printer"
// from reaching a printer at "ipp/print".
std::shared_ptr<VirtualPrinter> PrinterRouter::lookupLocked(std::string path) const {
    for (;;) {
        auto found = byPath_.find(path);
        if (found != byPath_.end()) return found->second;
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos) return nullptr;
        path.resize(slash);
    }
}

HTTPResponse PrinterRouter::respond(const HTTPRequest& request, const std::string& remoteAddress) {
    const std::string path = normalize(request.path());
    const bool getOrHead = request.method == "GET" || request.method == "HEAD";

    // Icons come before printers, so a GET or HEAD for an icon path never reaches a printer
    // registered there; other methods pass on to the printer lookup.
    if (getOrHead) {
        if (auto size = PrinterIcons::sizeForPath(path)) {
            auto png = PrinterIcons::png(*size);
            if (!png) return HTTPResponse::text(500, "Internal Server Error", "Could not draw the icon.\n");
            return ownAnswer(request, "image/png", std::move(*png));
        }
    }

    // The lock covers only the lookup. The printer answers after its release, so a slow answer
    // doesn't hold up other requests, and the shared pointer keeps the printer alive if it is
    // removed meanwhile.
    std::shared_ptr<VirtualPrinter> printer;
    {
        std::lock_guard guard(lock_);
        printer = lookupLocked(path);
    }
    if (printer) return printer->respond(request, remoteAddress);

    const auto all = printers();
    if (request.method == "POST") {
        // A POST whose HTTP path leads to no printer can still be routed by the URI inside its IPP
        // body, with the same parent-path search.
        if (auto named = namedPath(request.body)) {
            std::shared_ptr<VirtualPrinter> target;
            {
                std::lock_guard guard(lock_);
                target = lookupLocked(*named);
            }
            if (target) return target->respond(request, remoteAddress);
        }
        // A sole printer takes the POST even when the body names another path or none. With no
        // printers, or several, the request is answered as not found.
        if (all.size() == 1) return all.front()->respond(request, remoteAddress);
        return notFound(request);
    }
    if (getOrHead) {
        // Past this check the path is empty: a sole printer answers it itself, and otherwise the
        // index page is shown, also when there are no printers.
        if (!path.empty()) return HTTPResponse::text(404, "Not Found", "Not found.\n");
        if (all.size() == 1) return all.front()->respond(request, remoteAddress);
        return ownAnswer(request, "text/html; charset=utf-8", bytesOf(indexPage(all)));
    }
    return HTTPResponse::text(405, "Method Not Allowed", "Method not allowed.\n");
}

// An IPP client gets the refusal as an IPP message it can read; a body that doesn't decode gets a
// plain HTTP 404. Both texts name the path as request.path() gives it, not the normalised one.
HTTPResponse PrinterRouter::notFound(const HTTPRequest& request) {
    const std::string path = request.path();
    IPPMessage decoded;
    try {
        decoded = IPPDecoder::decode(request.body).message;
    } catch (const std::exception&) {
        return HTTPResponse::text(404, "Not Found", "No printer at " + path + ".\n");
    }
    IPPMessage answer = ippAnswer(decoded, IPPStatus::clientErrorNotFound, "No printer at " + path + ".");
    // No printer answers, so no printer's versions apply: a 1.x client hears its own version, any other 2.0.
    if (decoded.majorVersion != 1) {
        answer.majorVersion = 2;
        answer.minorVersion = 0;
    }
    return HTTPResponse::ipp(answer);
}

std::string PrinterRouter::indexPage(const std::vector<std::shared_ptr<VirtualPrinter>>& printers) {
    std::string page =
        "<!doctype html>\n"
        "<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, "
        "initial-scale=1\">\n"
        "<title>Tarnix</title>\n"
        "<style>body{font:15px -apple-system,system-ui,sans-serif;margin:24px;color:#1d1d1f;background:#fff}"
        "table{border-collapse:collapse;width:100%}td,th{text-align:left;padding:6px 8px;border-bottom:1px solid "
        "#ddd}a{color:#0066cc}code{font-size:13px}@media (prefers-color-scheme:dark){body{color:#f5f5f7;"
        "background:#1c1c1e}td,th{border-color:#3a3a3c}a{color:#4da3ff}}</style>\n"
        "</head><body>\n"
        "<h1>Tarnix</h1>\n"
        "<p>Tarnix is running and sharing these printers.</p>\n"
        "<table><tr><th>Printer</th><th>Path</th><th>Model</th></tr>\n";
    if (printers.empty()) {
        page += "<tr><td colspan=\"3\">No printers.</td></tr>";
    }
    for (size_t i = 0; i < printers.size(); ++i) {
        const PrinterConfiguration& config = printers[i]->config();
        // Quotes are escaped as well because the path also stands inside the quoted href
        // attribute. The "/" before it is added in the markup, as the configured path has none.
        const std::string path = htmlEscaped(config.resourcePath, HTMLQuotes::escaped);
        if (i > 0) page += "\n";
        page += "<tr><td><a href=\"/" + path + "\">" + htmlEscaped(config.name, HTMLQuotes::escaped) +
                "</a></td><td><code>/" + path + "</code></td><td>" +
                htmlEscaped(config.makeAndModel, HTMLQuotes::escaped) + "</td></tr>";
    }
    page += "\n</table></body></html>";
    return page;
}

}  // namespace tarnix
