// The map from URL paths to printers, and the HTTP entry of everything the printers serve: icons, each
// printer's requests, IPP requests routed by the printer URI inside them, and the index page at the root.
// Every comparison of a request path with a printer's resource path goes through `normalize`, so that both
// sides are in one canonical form.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "wire/http_message.h"

namespace tarnix {

class VirtualPrinter;

// Shared by the connection threads, the CUPS sharing thread, the control channel and the maintenance thread.
class PrinterRouter final {
public:
    // Registers the printers in list order, as add() does.
    explicit PrinterRouter(const std::vector<std::shared_ptr<VirtualPrinter>>& printers = {});

    PrinterRouter(const PrinterRouter&) = delete;
    PrinterRouter& operator=(const PrinterRouter&) = delete;

    // Stores the printer under normalize() of its configuration's resource path, replacing a printer there; a
    // replacement keeps its predecessor's place in printers(), a new path goes to the end. A null printer is
    // ignored.
    void add(std::shared_ptr<VirtualPrinter> printer);

    // Removes the printer whose resource path is exactly this one (not normalised) and returns it; null when
    // none.
    std::shared_ptr<VirtualPrinter> remove(const std::string& resourcePath);

    // The registered printers in the order their paths were first added.
    std::vector<std::shared_ptr<VirtualPrinter>> printers() const;

    // The printer whose resource path is exactly this one; null when none.
    std::shared_ptr<VirtualPrinter> printerAt(std::string_view resourcePath) const;

    // The printer whose resource path is the longest whole-segment prefix of normalize(path): with printers at
    // "shared" and "shared/laser", "/shared/laser/job/7" finds the second and "/sharedx" neither. Null when none.
    std::shared_ptr<VirtualPrinter> printerForPath(std::string_view path) const;

    // Answers one HTTP request: an icon for GET or HEAD of an icon path; else the printer the path names; else
    // by the printer-uri (or job-uri) of an IPP POST, the only printer, or an IPP not-found answer; the single
    // printer's page or the index page at the root for GET and HEAD, 404 elsewhere; 405 for other methods.
    // Never throws. The lock is not held while a printer answers.
    HTTPResponse respond(const HTTPRequest& request, const std::string& remoteAddress);

    // A request target or path in the form resource paths are stored in: query and fragment cut off,
    // percent escapes decoded (left as they are when they are not valid escapes of UTF-8 text), every "/"
    // trimmed from both ends. "/Photo%20Booth/?x=1" gives "Photo Booth". Never fails.
    static std::string normalize(std::string_view target);

private:
    // The answer to a request that reached no printer: an IPP client-error-not-found, or a 404 text when the
    // body is no IPP message.
    static HTTPResponse notFound(const HTTPRequest& request);
    // The HTML page listing the printers at the root.
    static std::string indexPage(const std::vector<std::shared_ptr<VirtualPrinter>>& printers);
    // Longest-prefix lookup of a normalised path; lock_ must be held.
    std::shared_ptr<VirtualPrinter> lookupLocked(std::string path) const;

    // Guards byPath_ and order_. A leaf lock, never held while a printer answers.
    mutable std::mutex lock_;
    // Printers by normalize() of their resource path.
    std::map<std::string, std::shared_ptr<VirtualPrinter>, std::less<>> byPath_;
    // The keys of byPath_, each once, in the order each was first added.
    std::vector<std::string> order_;
};

}  // namespace tarnix
