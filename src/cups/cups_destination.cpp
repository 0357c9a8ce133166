// Forwarding documents to a CUPS queue.
#include "cups/cups_destination.h"

#include <algorithm>

#include "conversion/conversion.h"

namespace tarnix {

namespace {

// Carries one document from a shared printer to a CUPS queue as a single Print-Job, and answers
// what the queue can do, how a forwarded job stands and whether the queue is ready. askCUPS
// fetches the queue's attributes and answer reads them through the cache in answer_, so
// capabilities, formats and forward share them. forward takes one such answer, filters the job
// attributes by it, puts CUPS's own media names back, lets prepare pick or convert the bytes, and
// sends them. Job status, cancelling and readiness bypass the cache and ask CUPS directly.
constexpr uint16_t kFormatNotSupported = 0x040A;
constexpr const char* kPDF = "application/pdf";

// Length of the UTF-8 sequence a lead byte starts (1 for a stray byte, so every loop moves on).
size_t sequenceLength(unsigned char lead) {
    // 0xF5 to 0xFF start no UTF-8 sequence: they fail this test, pass the next one and come out
    // there as 1. Continuation bytes and the overlong leads 0xC0 and 0xC1 fall through to the last
    // line.
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC2) return 2;
    return 1;
}

}  // namespace

const std::vector<std::string>& CUPSDestination::formats() {
    static const std::vector<std::string> list{"application/pdf", "image/urf", "image/jpeg"};
    return list;
}

SharedBytes convertedToPDF(const ReceivedDocument& document, const std::optional<PDFRect>& page, double margin,
                           DocumentReader* reader) {
    if (reader != nullptr) {
        return reader->toPDFInMemory(document.data, document.format,
                                     DocumentReader::PDFLayout{.title = document.jobName, .page = page, .margin = margin});
    }
    if (document.format == "image/jpeg") {
        return SharedBytes(Conversion::jpegToPDF(document.data.span(), page, margin, document.jobName));
    }
    return SharedBytes(Conversion::rasterToPDF(document.data.span(), document.jobName));
}

CUPSDestination::CUPSDestination(CUPSClient cups, CUPSQueue queue)
    : CUPSDestination(std::move(cups), std::move(queue), Options()) {}

CUPSDestination::CUPSDestination(CUPSClient cups, CUPSQueue queue, Options options)
    : cups_(std::move(cups)),
      queue_(std::move(queue)),
      reader_(std::move(options.reader)),
      // CUPS is on this computer and a failure there is usually over in a moment: a failed ask is made again at
      // the next call rather than a lifetime later.
      answer_({.lifetime = options.cacheLifetime, .retryAtOnce = true, .clock = std::move(options.clock)}) {}

// Reads the cache, which runs askCUPS when an ask is due. An object that no shared_ptr holds gets
// an empty self, so nothing could keep it alive for a background ask; the caller's wait is then
// replaced by whenDue, even if it was Wait::never.
std::optional<CUPSDestination::Answer> CUPSDestination::answer(Wait wait) {
    const auto self = weak_from_this().lock();
    // The ask holds this destination until it ends, though its printer may have been let go meanwhile.
    return answer_.read([this, self] { return askCUPS(); }, self ? wait : Wait::whenDue);
}

std::optional<CUPSDestination::Answer> CUPSDestination::askCUPS() {
    Answer answer;
    try {
        answer.attributes = cups_.attributes(queue_.name);
    } catch (const std::exception&) {
        // CUPS could not be asked: the last good answer (or none) serves until it can.
        return std::nullopt;
    }
    // The repairs have to be worked out from the names as CUPS sent them, before the rewrite below
    // replaces those names. forward needs them later to turn a conforming name back into the one
    // CUPS knows.
    answer.repairs = MediaNames::repairs(answer.attributes);
    if (!answer.repairs.empty()) {
        answer.attributes = MediaNames::rewrite(answer.attributes, [](const std::string& name) {
            return MediaNames::conforming(name);
        });
    }
    return answer;
}

std::optional<std::vector<IPPAttribute>> CUPSDestination::capabilities() {
    auto known = answer(Wait::forFirst);
    if (!known) return std::nullopt;
    return std::move(known->attributes);
}

std::optional<std::vector<IPPAttribute>> CUPSDestination::knownCapabilities() {
    auto known = answer(Wait::never);
    if (!known) return std::nullopt;
    return std::move(known->attributes);
}

namespace {

// The texts of the first attribute of that name; absent without attributes or without that attribute.
std::optional<std::set<std::string>> textsOf(const std::optional<std::vector<IPPAttribute>>& attributes,
                                             const char* attributeName) {
    if (!attributes) return std::nullopt;
    const IPPAttribute* attribute = firstAttribute(*attributes, attributeName);
    if (attribute == nullptr) return std::nullopt;
    // Values that hold no text are skipped. An attribute that is present without any text gives an
    // empty set, which callers treat as nothing supported, unlike the absent result, which means
    // not known.
    std::set<std::string> texts;
    for (const auto& value : attribute->values) {
        if (auto text = value.stringValue()) texts.insert(std::move(*text));
    }
    return texts;
}

}  // namespace

std::optional<std::set<std::string>> CUPSDestination::supportedFormats() {
    return textsOf(capabilities(), "document-format-supported");
}

std::optional<std::set<std::string>> CUPSDestination::acceptedJobAttributes() {
    return textsOf(capabilities(), "job-creation-attributes-supported");
}

std::optional<bool> CUPSDestination::takesPDF() {
    auto supported = supportedFormats();
    if (!supported) return std::nullopt;
    return supported->contains(kPDF);
}

std::optional<std::vector<std::string>> CUPSDestination::liveDocumentFormats() { return formats(supportedFormats()); }

// For withoutPDF = {image/jpeg, image/urf, text/plain} the result is image/urf, image/jpeg: the
// order comes from formats(), not from the set, and text/plain is dropped because formats()
// doesn't list it.
std::optional<std::vector<std::string>> CUPSDestination::formats(const std::optional<std::set<std::string>>& withoutPDF) {
    if (!withoutPDF || withoutPDF->contains(kPDF)) return std::nullopt;
    std::vector<std::string> list;
    for (const auto& format : formats()) {
        if (format != kPDF && withoutPDF->contains(format)) list.push_back(format);
    }
    if (list.empty()) return std::nullopt;
    return list;
}

// Returns the first source that gives a size. Each step checks that the attribute, its value and
// the value's type are there, so an odd one falls through to the next source instead of failing
// the job.
std::optional<PDFRect> CUPSDestination::pageSize(const std::vector<IPPAttribute>& jobAttributes) {
    if (const IPPAttribute* media = firstAttribute(jobAttributes, "media"); media != nullptr && media->value() != nullptr) {
        if (auto name = media->value()->stringValue()) {
            if (auto page = Conversion::pageSize(*name)) return page;
        }
    }
    const IPPAttribute* mediaCol = firstAttribute(jobAttributes, "media-col");
    if (mediaCol == nullptr || mediaCol->value() == nullptr) return std::nullopt;
    const auto* members = mediaCol->value()->collectionValue();
    if (members == nullptr) return std::nullopt;
    if (const IPPAttribute* size = firstAttribute(*members, "media-size"); size != nullptr && size->value() != nullptr) {
        if (const auto* dimensions = size->value()->collectionValue()) {
            const IPPAttribute* x = firstAttribute(*dimensions, "x-dimension");
            const IPPAttribute* y = firstAttribute(*dimensions, "y-dimension");
            const auto width = x != nullptr && x->value() != nullptr ? x->value()->intValue() : std::nullopt;
            const auto height = y != nullptr && y->value() != nullptr ? y->value()->intValue() : std::nullopt;
            if (width && height && *width > 0 && *height > 0) {
                // media-size counts in hundredths of a millimetre, 2540 to the inch, and a point
                // is 1/72 inch. Letter's 21590 by 27940 gives 8.5 * 72 = 612 by 11 * 72 = 792
                // points.
                return PDFRect{0, 0, *width / 2540.0 * 72.0, *height / 2540.0 * 72.0};
            }
        }
    }
    if (const IPPAttribute* name = firstAttribute(*members, "media-size-name"); name != nullptr && name->value() != nullptr) {
        if (auto text = name->value()->stringValue()) return Conversion::pageSize(*text);
    }
    return std::nullopt;
}

// When supported is absent, raster is converted to PDF while JPEG goes out unchanged: raster needs
// a yes from CUPS to be sent as it is, JPEG needs a no to be converted. PDF is not checked at all,
// so a queue without filters shows itself by a refusal, which forward translates.
CUPSDestination::Prepared CUPSDestination::prepare(const ReceivedDocument& document,
                                                   const std::optional<std::set<std::string>>& supported,
                                                   const std::vector<IPPAttribute>& jobAttributes,
                                                   DocumentReader* reader) {
    const std::string& format = document.format;
    if (format == kPDF) return {document.data, kPDF};
    if (format == "image/urf" || format == "image/pwg-raster") {
        if (supported && supported->contains(format)) return {document.data, format};
        return {convertedToPDF(document, std::nullopt, 0, reader), kPDF};
    }
    if (format == "image/jpeg") {
        if (supported && !supported->contains(format)) {
            std::optional<PDFRect> page = pageSize(jobAttributes);
            // A converted JPEG needs some page, so a job that names no usable size gets US Letter.
            if (!page) page = Conversion::pageSize("na_letter_8.5x11in");
            return {convertedToPDF(document, page, kJPEGMargin, reader), kPDF};
        }
        return {document.data, format};
    }
    return {document.data, "application/octet-stream"};
}

// Walks the name one UTF-8 character at a time, so that a character is kept or dropped whole. The
// same input gives the same result each time, which cancel relies on to name the owner that
// forward used.
std::string CUPSDestination::ownerName(const std::string& userName, const std::string& serviceAccount) {
    std::string kept;
    for (size_t i = 0; i < userName.size();) {
        const auto lead = static_cast<unsigned char>(userName[i]);
        // A sequence cut off at the end of the string claims more bytes than are left; the limit
        // keeps append and the index inside the string.
        size_t length = std::min(sequenceLength(lead), userName.size() - i);
        const bool c0 = lead < 0x20 || lead == 0x7F;
        // C1 controls, U+0080 to U+009F, are 0xC2 0x80 to 0xC2 0x9F in UTF-8.
        const bool c1 = lead == 0xC2 && length == 2 && static_cast<unsigned char>(userName[i + 1]) < 0xA0;
        if (!c0 && !c1) {
            // Stops at the first character that doesn't fit instead of trying shorter ones after
            // it. With 254 bytes kept, a two-byte character would make 256, so the result ends at
            // 254.
            if (kept.size() + length > kMaxUserNameBytes) break;
            kept.append(userName, i, length);
        }
        i += length;
    }
    return kept.empty() ? serviceAccount : kept;
}

RemoteJobStatus CUPSDestination::forward(const ReceivedDocument& document,
                                         const std::vector<IPPAttribute>& jobAttributes) {
    // One answer for the whole job, so that the names kept, the media names put back and the formats agree.
    const std::optional<Answer> known = answer(Wait::forFirst);
    const std::optional<std::vector<IPPAttribute>> attributes =
        known ? std::optional(known->attributes) : std::nullopt;
    std::vector<IPPAttribute> kept;
    // If CUPS doesn't say which attributes it accepts, all of them are sent; if it does, those it
    // doesn't list are left out.
    if (auto accepted = textsOf(attributes, "job-creation-attributes-supported")) {
        for (const auto& attribute : jobAttributes) {
            if (accepted->contains(attribute.name)) kept.push_back(attribute);
        }
    } else {
        kept = jobAttributes;
    }
    if (known && !known->repairs.empty()) {
        // The job names media as the repaired attributes offered them. Each repaired name is
        // replaced by CUPS's own, and other names pass unchanged.
        kept = MediaNames::rewrite(kept, [&repairs = known->repairs](const std::string& name) {
            auto found = repairs.find(name);
            return found != repairs.end() ? found->second : name;
        });
    }

    // jobAttributes is passed rather than kept, because media or media-col may have been filtered
    // out by now and a JPEG's page size is read from them.
    const Prepared prepared =
        prepare(document, textsOf(attributes, "document-format-supported"), jobAttributes, reader_.get());
    const std::string& format = prepared.format;

    IPPMessage request = IPPClient::request(
        IPPOperation(IPPOperation::printJob).rawValue(), CUPSClient::printerURI(queue_.name),
        ownerName(document.userName, cups_.defaultUser),
        {IPPAttribute("job-name", IPPValue::name(document.jobName)),
         IPPAttribute("document-format", IPPValue::mimeMediaType(format))},
        std::move(kept));
    try {
        return CUPSClient::printJobFrom(cups_.send(request, CUPSClient::printerPath(queue_.name), prepared.bytes.span()));
    } catch (const CUPSError& error) {
        const auto& answer = error.response();
        // Only a refused PDF is translated: CUPS answered that it can't take the format, and the
        // format sent was PDF, whether received as such or converted. The person then gets the
        // hint about filters instead of a bare status.
        if (error.kind() == CUPSError::Kind::status && answer && answer->code == kFormatNotSupported &&
            format == kPDF) {
            throw CUPSError::missingFilters(error.message());
        }
        throw;
    }
}

std::optional<RemoteJobStatus> CUPSDestination::status(int32_t remoteJob) {
    try {
        return cups_.jobStatus(remoteJob);
    } catch (const CUPSError& error) {
        // CUPS never gives a number twice and drops only old finished jobs from its history: a job it no longer
        // knows has ended there, and would otherwise never end here.
        if (error.kind() == CUPSError::Kind::status && error.response() &&
            error.response()->code == IPPStatus(IPPStatus::clientErrorNotFound).rawValue()) {
            return RemoteJobStatus(remoteJob, IPPJobState::completed, {"job-completed-successfully"},
                                   kNoLongerListedMessage);
        }
        // Any other refusal says nothing about how the job ended, so it is reported as no news.
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void CUPSDestination::cancel(int32_t remoteJob, const std::optional<std::string>& user) {
    // The same owner name the job was printed under, so that CUPS's owner check can match it.
    cups_.cancelJob(remoteJob, user ? std::optional<std::string>(ownerName(*user, cups_.defaultUser)) : std::nullopt);
}

ForwardedJobName CUPSDestination::forwardedJobName(int32_t remoteJob) {
    return ForwardedJobName{.id = remoteJob, .cupsJob = true, .printer = std::nullopt};
}

QueueReadiness CUPSDestination::readiness() {
    try {
        // Asked of CUPS at each call and not read from answer_, so the state shown isn't a cache
        // lifetime old.
        return QueueReadiness::from(cups_.state(queue_.name));
    } catch (const std::exception&) {
        return {false, "isn't answering", false};
    }
}

}  // namespace tarnix
