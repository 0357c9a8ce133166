// Where a shared printer's jobs go when it stands for one CUPS queue: the queue's capabilities (cached, media
// names repaired), the formats to offer while CUPS cannot print PDFs, one Print-Job per document (converted
// where CUPS cannot take its format), the forwarded job's status and its cancelling, and the queue's readiness.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/shared_bytes.h"
#include "conversion/image_pdf_writer.h"
#include "delivery/document_reader.h"
#include "cups/cups_client.h"
#include "cups/cups_queue.h"
#include "cups/media_names.h"
#include "cups/readiness.h"
#include "cups/refreshed_answer.h"

namespace tarnix {

// Held by a shared_ptr (make_shared), so that the queue's attributes can be asked for in the background while
// callers go on; one that no shared_ptr holds asks in place whenever they are due.
class CUPSDestination final : public ForwardingMember, public std::enable_shared_from_this<CUPSDestination> {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    struct Options {
        // How long an answer of CUPS serves before CUPS is asked again, in the background.
        std::chrono::duration<double> cacheLifetime = std::chrono::seconds(10);
        // The clock of the cache; the steady clock when empty.
        Clock clock = {};
        // Turns raster and JPEG into PDF outside the service for a queue that cannot take them; without one
        // (tools, tests) that is done here.
        std::shared_ptr<DocumentReader> reader = nullptr;
    };

    // The formats a shared CUPS queue is offered with, in this order.
    static const std::vector<std::string>& formats();
    static constexpr const char* filtersHint = kCUPSFiltersHint;
    // requesting-user-name is a name of at most 255 octets (RFC 8011, section 5.1.3).
    static constexpr size_t kMaxUserNameBytes = 255;
    // The margin, in points, of a JPEG converted to PDF for a queue that cannot take JPEG.
    static constexpr double kJPEGMargin = 18;

    CUPSDestination(CUPSClient cups, CUPSQueue queue);
    CUPSDestination(CUPSClient cups, CUPSQueue queue, Options options);

    const CUPSQueue& queue() const { return queue_; }
    const CUPSClient& cups() const { return cups_; }

    // The queue's attributes with media names repaired, as CUPS last gave them; absent until it has answered once.
    // Once they are older than the cache lifetime CUPS is asked again in the background (and after a failed ask,
    // at the next call), and callers get what is known meanwhile; only the very first call, with nothing asked
    // yet, waits for the answer (in the service, the sharing manager's as it builds the queue's printer).
    std::optional<std::vector<IPPAttribute>> capabilities() override;
    // As capabilities(), but never waits, not even for the first answer: for callers that stand in for a
    // phone's question (a direct printer showing its queue while the printer cannot be asked).
    std::optional<std::vector<IPPAttribute>> knownCapabilities();
    std::vector<std::string> documentFormats() const { return formats(); }
    std::optional<std::set<std::string>> supportedFormats();
    std::optional<std::vector<std::string>> liveDocumentFormats() override;
    std::optional<bool> takesPDF();
    std::optional<std::set<std::string>> acceptedJobAttributes();

    RemoteJobStatus forward(const ReceivedDocument& document, const std::vector<IPPAttribute>& jobAttributes) override;
    // The message of a job CUPS no longer lists: it dropped the finished job from its history.
    static constexpr const char* kNoLongerListedMessage = "CUPS no longer lists this job; it most likely printed.";
    std::optional<RemoteJobStatus> status(int32_t remoteJob) override;
    void cancel(int32_t remoteJob, const std::optional<std::string>& user) override;
    // "cups job N": the number is the scheduler's.
    ForwardedJobName forwardedJobName(int32_t remoteJob) override;
    QueueReadiness readiness() override;

    // What a queue without PDF filters is offered: absent when the set is absent or holds PDF; else the formats
    // other than PDF that the set holds, absent when none.
    static std::optional<std::vector<std::string>> formats(const std::optional<std::set<std::string>>& withoutPDF);
    // The page a job asks for, in points: its media, else its media-col's media-size or media-size-name.
    static std::optional<PDFRect> pageSize(const std::vector<IPPAttribute>& jobAttributes);
    // The bytes and MIME type sent for a document, converted where CUPS is known not to take its format.
    struct Prepared {
        // The document itself (shared, not copied) or the conversion's new bytes.
        SharedBytes bytes;
        std::string format;
    };
    static Prepared prepare(const ReceivedDocument& document,
                                                 const std::optional<std::set<std::string>>& supported,
                                                 const std::vector<IPPAttribute>& jobAttributes,
                                                 DocumentReader* reader = nullptr);
    // The phone's user name as the CUPS job's owner: control characters dropped, cut to 255 bytes on a
    // character boundary, the service account's name when nothing is left.
    static std::string ownerName(const std::string& userName, const std::string& serviceAccount);

private:
    // What CUPS last said of the queue: its attributes, media names repaired, and the repairs made, which belong
    // to that answer.
    struct Answer {
        std::vector<IPPAttribute> attributes;
        MediaNames::Repairs repairs;
    };
    using Wait = RefreshedAnswer<Answer>::Wait;
    std::optional<Answer> answer(Wait wait);
    std::optional<Answer> askCUPS();

    const CUPSClient cups_;
    const CUPSQueue queue_;
    const std::shared_ptr<DocumentReader> reader_;
    RefreshedAnswer<Answer> answer_;
};

// A raster or JPEG document as a PDF for a printer that cannot take its format, made by `reader` outside the
// service (JPEG on `page` within `margin`, on a page of its own size without one; raster a page per page), or here
// without a reader. Throws the conversion's error.
SharedBytes convertedToPDF(const ReceivedDocument& document, const std::optional<PDFRect>& page, double margin,
                           DocumentReader* reader);

}  // namespace tarnix
