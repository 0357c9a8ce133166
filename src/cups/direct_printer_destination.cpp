// Forwarding documents straight to a network printer.
#include "cups/direct_printer_destination.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "common/follow_up_error.h"
#include "conversion/conversion.h"
#include "cups/cups_client.h"
#include "cups/cups_destination.h"
#include "cups/cups_error.h"
#include "wire/ipp_codes.h"
#include "wire/socket_stream.h"

namespace tarnix {

namespace {

// Carries documents straight to a network printer over IPP and keeps track of what became of them,
// though printers restart, reuse job numbers and drop connections. forward filters and converts by
// the cached printer attributes, sends, and files the job in sent_ under the printer's number or
// in unconfirmed_ under a negative placeholder. status, cancel and forwardedJobName take either
// kind of number and tell them apart by sign. Requests go through send, which turns a refused
// certificate into UntrustedCertificate. lock_ guards the maps, answering_ and
// statusUnansweredAt_, and is released before a request goes out.
constexpr uint16_t kFailureFrom = 0x0100;
constexpr const char* kPDF = "application/pdf";
// The owner of requests that are the service's own rather than a phone user's.
constexpr const char* kServiceUser = "Tarnix";

std::string hostHeader(const std::string& host, uint16_t port) {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::set<std::string> textsOf(const IPPAttribute& attribute) {
    std::set<std::string> texts;
    for (const auto& value : attribute.values) {
        if (auto text = value.stringValue()) texts.insert(std::move(*text));
    }
    return texts;
}

IPPAttribute requested(std::initializer_list<const char*> keywords) {
    std::vector<IPPValue> values;
    for (const char* keyword : keywords) values.push_back(IPPValue::keyword(keyword));
    return IPPAttribute("requested-attributes", std::move(values));
}

uint16_t operation(IPPOperationValue value) { return IPPOperation(value).rawValue(); }

}  // namespace

DirectPrinterDestination::UntrustedCertificate::UntrustedCertificate(CertificateNotice notice)
    : Error(notice.address + " " +
            (notice.replaces ? "shows a different certificate from the one you trusted"
                             : "uses a certificate Tarnix hasn't been told to trust") +
            " (SHA-256 " + notice.fingerprint + "). Review it in Tarnix Settings > Printers."),
      notice_(std::move(notice)) {}

DirectPrinterDestination::NotAnswering::NotAnswering(const std::string& address, const std::string& cause)
    : PrinterNotReached(address + " isn't answering (" + cause + ")") {}

DirectPrinterDestination::DirectPrinterDestination(std::string uri, int timeout, CertificateTrust& trust)
    : DirectPrinterDestination(std::move(uri), timeout, trust, Options()) {}

namespace {

PrinterAddress parsed(const std::string& uri) { return PrinterAddress::parse(uri); }

}  // namespace

// uri is passed on as a copy and not moved, because parsed(uri) stands in the same argument list,
// which is evaluated in no fixed order, and a move could empty the string before it is read.
DirectPrinterDestination::DirectPrinterDestination(std::string uri, int timeout, CertificateTrust& trust,
                                                   Options options)
    : DirectPrinterDestination(parsed(uri), uri, timeout, trust, std::move(options)) {}

// With retryAtOnce off, a failed ask for the attributes is repeated only after the cache lifetime,
// so an absent printer isn't tried anew at every call. trust is kept by reference, also by the
// certificate check below, and must outlive the destination.
DirectPrinterDestination::DirectPrinterDestination(const PrinterAddress& parsed, std::string uri, int timeout,
                                                   CertificateTrust& trust, Options options)
    : uri_(std::move(uri)),
      path_(parsed.path),
      address_(CertificateTrust::address(parsed.host, parsed.port)),
      trust_(trust),
      options_(std::move(options)),
      client_(IPPEndpoint::tcp(parsed.host, parsed.port), timeout),
      attributes_({.lifetime = options_.cacheLifetime, .retryAtOnce = false, .clock = options_.clock}) {
    client_.hostHeader = hostHeader(parsed.host, parsed.port);
    client_.connectTimeout = kConnectTimeout;
    if (parsed.secure) {
        CertificateTrust* store = &trust_;
        std::string key = address_;
        client_.tls = IPPClient::TLSSettings{
            parsed.host, [store, key](const PresentedCertificate& certificate) {
                return store->accepts(certificate, key, std::chrono::system_clock::now());
            }};
    }
}

void DirectPrinterDestination::setQueueCapabilities(
    std::function<std::optional<std::vector<IPPAttribute>>()> queueCapabilities) {
    queueCapabilities_ = std::move(queueCapabilities);
}

std::chrono::steady_clock::time_point DirectPrinterDestination::now() const {
    return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

// documentSent lets forward tell a failure before the document went out from one after it, though
// both arrive as exceptions. The client sets it through a reference, so it keeps its value when
// the client throws.
IPPMessage DirectPrinterDestination::send(const IPPMessage& message, const SharedBytes* document,
                                          bool* documentSent) {
    try {
        if (document != nullptr && documentSent != nullptr) {
            return client_.send(message, path_, document->span(), *documentSent);
        }
        if (document != nullptr) return client_.send(message, path_, document->span());
        return client_.send(message, path_);
    } catch (const TLSClientError& error) {
        if (error.kind() != TLSClientError::Kind::refused) throw;
        const PresentedCertificate& certificate = error.certificate();
        // The store's pending notice is preferred because it can also say whether this certificate
        // replaces a trusted one. Address and fingerprint must both match, since the store may
        // hold notices of other printers or of another certificate of this one.
        for (const auto& notice : trust_.pending()) {
            if (notice.address == address_ && notice.fingerprint == certificate.fingerprint) {
                throw UntrustedCertificate(notice);
            }
        }
        throw UntrustedCertificate(CertificateNotice{address_, certificate.fingerprint, certificate.subject,
                                                     std::nullopt, std::chrono::system_clock::now()});
    }
}

std::optional<DirectPrinterDestination::Attributes> DirectPrinterDestination::printerAttributes() {
    const auto self = weak_from_this().lock();
    using Wait = RefreshedAnswer<Attributes>::Wait;
    // The ask holds this destination until it ends, though the sharing manager may have let it go meanwhile.
    return attributes_.read([this, self] { return askAttributes(); }, self ? Wait::forFirst : Wait::whenDue);
}

// Besides fetching the attributes, this keeps answering_ up to date, which capabilities uses to
// show the printer as offline. A refusal counts as answering, so the flag is set before the status
// code is looked at. An untrusted certificate leaves the flag as it was.
std::optional<DirectPrinterDestination::Attributes> DirectPrinterDestination::askAttributes() {
    try {
        const IPPMessage answer =
            send(IPPClient::request(operation(IPPOperation::getPrinterAttributes), uri_, kServiceUser,
                                    {requested({"all", "media-col-database"})}));
        {
            std::lock_guard guard(lock_);
            answering_ = true;
        }
        if (answer.code >= kFailureFrom) return std::nullopt;
        return answer.attributesOfGroups(IPPGroupTag::printer);
    } catch (const UntrustedCertificate&) {
        // It answers; readiness tells why it cannot be used.
        return std::nullopt;
    } catch (const std::exception&) {
        std::lock_guard guard(lock_);
        answering_ = false;
        return std::nullopt;
    }
}

std::optional<std::set<std::string>> DirectPrinterDestination::supportedFormats() {
    const auto attributes = printerAttributes();
    if (!attributes) return std::nullopt;
    const IPPAttribute* formats = firstAttribute(*attributes, "document-format-supported");
    if (formats == nullptr) return std::nullopt;
    return textsOf(*formats);
}

std::vector<std::string> DirectPrinterDestination::documentFormats() {
    const auto supported = supportedFormats();
    // Not known (the printer is not answering now, or does not say): what a shared queue offers. Offering
    // less would turn away every PDF as a format the printer cannot take, when the printer is only away.
    if (!supported) return CUPSDestination::formats();
    // Where the printer takes PDF, URF and JPEG are offered too, because prepare can convert them.
    // A printer that takes PDF and PWG raster is offered with PDF, URF, PWG raster and JPEG; one
    // that takes only JPEG, with JPEG alone.
    const bool pdf = supported->contains(kPDF);
    std::vector<std::string> formats;
    if (pdf) formats.emplace_back(kPDF);
    if (pdf || supported->contains("image/urf")) formats.emplace_back("image/urf");
    // PWG raster is not made from PDF: offered only when the printer takes it itself.
    if (supported->contains("image/pwg-raster")) formats.emplace_back("image/pwg-raster");
    if (pdf || supported->contains("image/jpeg")) formats.emplace_back("image/jpeg");
    // A printer that lists none of these formats would otherwise be offered with an empty list.
    if (formats.empty()) return CUPSDestination::formats();
    return formats;
}

std::optional<std::vector<std::string>> DirectPrinterDestination::liveDocumentFormats() {
    // Only what the printer said narrows the printer's formats; not knowing leaves them as configured.
    if (!supportedFormats()) return std::nullopt;
    return documentFormats();
}

namespace {

// The attributes with the printer's state replaced: stopped and offline, saying why.
std::vector<IPPAttribute> notAnswering(std::vector<IPPAttribute> attributes) {
    static const std::set<std::string> replaced{"printer-state", "printer-state-reasons", "printer-state-message",
                                                "printer-is-accepting-jobs"};
    // Old values are removed before the new ones are added, so each name occurs once; a reader
    // that takes the first match would otherwise find the old state.
    std::erase_if(attributes, [](const IPPAttribute& attribute) { return replaced.contains(attribute.name); });
    attributes.emplace_back("printer-state", IPPValue::enumeration(IPPPrinterState(IPPPrinterState::stopped).rawValue()));
    attributes.emplace_back("printer-state-reasons", IPPValue::keyword("offline-report"));
    attributes.emplace_back("printer-state-message",
                            IPPValue::text(std::string(DirectPrinterDestination::kNotAnsweringMessage)));
    attributes.emplace_back("printer-is-accepting-jobs", IPPValue::boolean(false));
    return attributes;
}

}  // namespace

// The attributes are read first because that call may ask the printer and change answering_; the
// flag is looked at afterwards. With the printer away and nothing known from either source, the
// result is just the four state attributes.
std::optional<std::vector<IPPAttribute>> DirectPrinterDestination::capabilities() {
    std::optional<std::vector<IPPAttribute>> attributes = printerAttributes();
    if (!attributes && queueCapabilities_) attributes = queueCapabilities_();
    bool answering;
    {
        std::lock_guard guard(lock_);
        answering = answering_;
    }
    // What the printer said before it went away, or what CUPS says of the queue, would show it idle.
    if (!answering) return notAnswering(attributes.value_or(std::vector<IPPAttribute>{}));
    return attributes;
}

// Unlike CUPSDestination::prepare, this sends a document unchanged when the supported formats are
// not known, raster included. Once they are known, the order is the format itself, then a PDF made
// from it, then an error.
DirectPrinterDestination::Prepared DirectPrinterDestination::prepare(
    const ReceivedDocument& document, const std::optional<std::set<std::string>>& supported,
    const std::vector<IPPAttribute>& jobAttributes, DocumentReader* reader) {
    const std::string& format = document.format;
    if (!supported || supported->contains(format)) return {document.data, format};
    if (!supported->contains(kPDF)) {
        throw FollowUpError::couldNot("print it", "the printer doesn't take " + format +
                                                      ", and Tarnix can only turn it into a PDF");
    }
    if (format == "image/urf" || format == "image/pwg-raster") {
        return {convertedToPDF(document, std::nullopt, 0, reader), kPDF};
    }
    if (format == "image/jpeg") {
        std::optional<PDFRect> page = CUPSDestination::pageSize(jobAttributes);
        if (!page) page = Conversion::pageSize("na_letter_8.5x11in");
        return {convertedToPDF(document, page, kJPEGMargin, reader), kPDF};
    }
    throw FollowUpError::couldNot("print it", "the printer doesn't take " + format);
}

// Filters the attributes, prepares the bytes, notes which jobs the printer lists, then sends,
// repeating while the printer says it is busy. The result is a job the printer numbered, a job
// found in its list after the connection broke, or a placeholder that status goes on resolving. A
// failure is thrown when the document didn't go out or the printer refused it.
RemoteJobStatus DirectPrinterDestination::forward(const ReceivedDocument& document,
                                                  const std::vector<IPPAttribute>& jobAttributes) {
    std::vector<IPPAttribute> kept;
    const auto attributes = printerAttributes();
    const IPPAttribute* accepted =
        attributes ? firstAttribute(*attributes, "job-creation-attributes-supported") : nullptr;
    if (accepted == nullptr) {
        kept = jobAttributes;
    } else {
        const std::set<std::string> names = textsOf(*accepted);
        for (const auto& attribute : jobAttributes) {
            if (names.contains(attribute.name)) kept.push_back(attribute);
        }
    }
    // All the job's attributes, not only the kept ones, so that a JPEG finds its page size.
    const Prepared prepared = prepare(document, supportedFormats(), jobAttributes, options_.reader.get());
    const IPPMessage request = IPPClient::request(
        operation(IPPOperation::printJob), uri_, document.userName.empty() ? kServiceUser : document.userName,
        {IPPAttribute("job-name", IPPValue::name(document.jobName.empty() ? "Untitled" : document.jobName)),
         IPPAttribute("document-format", IPPValue::mimeMediaType(prepared.format))},
        std::move(kept));
    // Waited out in slept intervals, not by the cache's clock, which tests hold still.
    const double attempts = std::max(1.0, std::ceil(options_.busyWait / options_.busyRetry));
    const std::string user = document.userName.empty() ? kServiceUser : document.userName;
    const std::string jobName = document.jobName.empty() ? "Untitled" : document.jobName;
    // What the printer already lists: should the connection break after the document went out, only a job
    // numbered above these can be this document's.
    const std::optional<int32_t> listedBefore = highestListedJob(user);
    for (int attempt = 1;; ++attempt) {
        bool documentSent = false;
        IPPMessage answer;
        // The time before the send is the base for judging a job's age later. Taken after it, a
        // job made while a long document was going out could look too old to be this one.
        const auto sentAt = now();
        try {
            answer = send(request, &prepared.bytes, &documentSent);
        } catch (const UntrustedCertificate&) {
            throw;
        } catch (const std::exception& error) {
            // No connection, or it broke before the printer had the document: the printer is away, which is
            // what the job is told, never a refusal of the job or its format.
            if (!documentSent && dynamic_cast<const SocketError*>(&error) != nullptr) {
                throw NotAnswering(address_, error.what());
            }
            if (!documentSent) throw;
            // The printer has the document; a job it may print is never reported failed. Its state is the one
            // the printer lists once it answers, and unknown until then.
            if (auto found = findJob(jobName, user, listedBefore, sentAt)) {
                return confirmed(*found, {jobName, user, sentAt});
            }
            std::lock_guard guard(lock_);
            // The negative number lets the caller follow the job like any other. listedBefore and
            // sentAt go along, because unconfirmedStatus needs them to pick out the job once the
            // printer lists it.
            const int32_t placeholder = placeholderLocked(Unconfirmed{jobName, user, listedBefore, std::nullopt, sentAt});
            return RemoteJobStatus(placeholder, IPPJobState::processing, {"job-printing"}, kUnconfirmedMessage);
        }
        // A busy answer is retried until the attempts are used up; the last one goes to
        // printJobFrom, which throws it as a refusal. A busyWait of 10 s with a busyRetry of 3 s
        // gives ceil(3.33) = 4 attempts with 3 sleeps between them, and a wait of 0 still gives
        // one attempt.
        if (answer.code != IPPStatus(IPPStatus::serverErrorBusy).rawValue() || attempt >= attempts) {
            return confirmed(CUPSClient::printJobFrom(answer), {jobName, user, sentAt});
        }
        std::this_thread::sleep_for(options_.busyRetry);
    }
}

// The caller must hold lock_. The numbers count down through the negatives, which can't clash with
// the positive numbers printers give; at the lowest int32_t the count goes back to -1, since one
// step further would overflow.
int32_t DirectPrinterDestination::placeholderLocked(Unconfirmed job) {
    const int32_t placeholder = nextPlaceholder_;
    nextPlaceholder_ = nextPlaceholder_ == std::numeric_limits<int32_t>::min() ? -1 : nextPlaceholder_ - 1;
    unconfirmed_[placeholder] = std::move(job);
    return placeholder;
}

// Files a numbered job and returns its status under the number the service is to use. If the
// printer gives 5 and sent_ has no 5, that is 5. If an unfinished 5 is already there, the new job
// goes into unconfirmed_ under, say, -1 with found = 5; later asks then go to the printer as 5 and
// are reported as -1.
RemoteJobStatus DirectPrinterDestination::confirmed(RemoteJobStatus status, const SentJob& sent) {
    std::lock_guard guard(lock_);
    SentJob kept = sent;
    kept.lastSeen = status;
    auto [place, added] = sent_.try_emplace(status.id, Confirmed{kept, false});
    if (added) return status;
    // The printer gave this number before to a job of ours that has not ended: it started afresh since, and
    // that job is gone. The new job is known under a number of its own, so that the two are never mixed up.
    place->second.lost = true;
    const int32_t remote = status.id;
    Unconfirmed unconfirmed{sent.jobName, sent.user, std::nullopt, remote, sent.sentAt};
    unconfirmed.lastSeen = status;
    status.id = placeholderLocked(std::move(unconfirmed));
    return status;
}

// Returns the user's jobs, unfinished and finished. Absent means the printer couldn't be asked or
// refused both lists, while an empty vector means it answered and listed none; findJob and
// highestListedJob depend on that difference.
std::optional<std::vector<IPPAttributeGroup>> DirectPrinterDestination::listedJobs(const std::string& user) {
    {
        // It did not answer a moment ago: not asked again yet (see statusUnansweredAt_).
        std::lock_guard guard(lock_);
        if (statusUnansweredAt_ && now() - *statusUnansweredAt_ < options_.cacheLifetime) return std::nullopt;
    }
    std::vector<IPPAttributeGroup> jobs;
    bool answered = false;
    // Unfinished jobs are asked for first: a job that ends between the two requests can then still
    // turn up in one of the lists, while the other order could miss it in both.
    for (const char* which : {"not-completed", "completed"}) {
        IPPMessage answer;
        try {
            answer = send(IPPClient::request(
                operation(IPPOperation::getJobs), uri_, user,
                {IPPAttribute("which-jobs", IPPValue::keyword(which)), IPPAttribute("my-jobs", IPPValue::boolean(true)),
                 requested({"job-id", "job-name", "job-originating-user-name", "job-state", "job-state-reasons",
                            "job-state-message", "job-impressions-completed", "time-at-creation",
                            "job-printer-up-time"})}));
        } catch (const UntrustedCertificate&) {
            return std::nullopt;
        } catch (const std::exception&) {
            std::lock_guard guard(lock_);
            statusUnansweredAt_ = now();
            return std::nullopt;
        }
        // A printer may refuse one of the two lists; the other still counts.
        if (answer.code >= kFailureFrom) continue;
        answered = true;
        for (auto& group : answer.groups) {
            if (group.tag == IPPGroupTag::job) jobs.push_back(std::move(group));
        }
    }
    if (!answered) return std::nullopt;
    return jobs;
}

namespace {

// The positive job-id of a listed job; absent when it has none.
std::optional<int32_t> listedJobID(const IPPAttributeGroup& group) {
    const IPPAttribute* id = group.attribute("job-id");
    if (id == nullptr || id->values.empty()) return std::nullopt;
    const auto number = id->values.front().intValue();
    if (!number || *number <= 0) return std::nullopt;
    return static_cast<int32_t>(*number);
}

// Whether the printer made the listed job after `sentAt`, give or take the slack of its whole-second clock, as
// its age (job-printer-up-time minus time-at-creation) tells; false when it does not tell.
bool madeAfter(const IPPAttributeGroup& group, std::chrono::steady_clock::time_point sentAt,
               std::chrono::steady_clock::time_point now) {
    const IPPAttribute* created = group.attribute("time-at-creation");
    const IPPAttribute* upTime = group.attribute("job-printer-up-time");
    if (created == nullptr || upTime == nullptr || created->values.empty() || upTime->values.empty()) return false;
    const auto made = created->values.front().intValue();
    const auto up = upTime->values.front().intValue();
    if (!made || !up || *made < 0 || *up < *made) return false;
    const auto sinceSend = std::chrono::duration_cast<std::chrono::seconds>(now - sentAt);
    // A job made at up-time 100 and listed at 130 is 30 s old. If the send was 28 s ago, it passes
    // only with a slack of at least 2 s; a job 500 s old would need far more and is taken to have
    // been there before.
    return std::chrono::seconds(*up - *made) <= sinceSend + DirectPrinterDestination::kCreationSlack;
}

}  // namespace

std::optional<int32_t> DirectPrinterDestination::highestListedJob(const std::string& user) {
    const auto jobs = listedJobs(user);
    if (!jobs) return std::nullopt;
    // Zero stands for a list that was read and held no numbers, so any number listed later is
    // above it. Absent, for a list that couldn't be read, makes findJob use its stricter rules
    // instead.
    int32_t highest = 0;
    for (const auto& group : *jobs) {
        if (const auto id = listedJobID(group)) highest = std::max(highest, *id);
    }
    return highest;
}

// Looks for one job among the user's listed ones by number, name, owner and, if needed, age, and
// returns the highest-numbered that fits. Nothing is returned both when the printer doesn't list
// the job and when it couldn't be asked; answered tells the two apart, and unconfirmedStatus
// starts its countdown only for the first.
std::optional<RemoteJobStatus> DirectPrinterDestination::findJob(const std::string& jobName, const std::string& user,
                                                                 std::optional<int32_t> above,
                                                                 std::chrono::steady_clock::time_point sentAt,
                                                                 bool* answered) {
    if (answered != nullptr) *answered = false;
    const auto jobs = listedJobs(user);
    if (!jobs) return std::nullopt;
    if (answered != nullptr) *answered = true;
    // Numbers of other jobs of ours: never taken for this one when the listing before the send is not known.
    std::set<int32_t> ours;
    if (!above) {
        std::lock_guard guard(lock_);
        for (const auto& [number, confirmed] : sent_) ours.insert(number);
        for (const auto& [placeholder, unconfirmed] : unconfirmed_) {
            if (unconfirmed.found) ours.insert(*unconfirmed.found);
        }
    }
    const auto at = now();
    std::optional<RemoteJobStatus> newest;
    for (const auto& group : *jobs) {
        const auto number = listedJobID(group);
        const IPPAttribute* name = group.attribute("job-name");
        if (!number || name == nullptr || name->values.empty()) continue;
        // With above = 12, jobs up to 12 were there before the send and can't be this one, while
        // 13 is a candidate. Without it, only numbers known to belong to other jobs are ruled out,
        // which is why the age is checked as well below.
        if (above ? *number <= *above : ours.contains(*number)) continue;
        if (name->values.front().stringValue() != jobName) continue;
        // An owner the printer leaves out doesn't rule the job out, but a different one does. The
        // name, in contrast, has to be there.
        if (const IPPAttribute* owner = group.attribute("job-originating-user-name")) {
            if (!owner->values.empty() && owner->values.front().stringValue() != user) continue;
        }
        if (!above && !madeAfter(group, sentAt, at)) continue;
        // A job listed twice, having ended between the two requests, keeps its first reading
        // because the comparison is strict.
        if (!newest || *number > newest->id) newest = CUPSClient::status(*number, group);
    }
    return newest;
}

// Resolves a placeholder. Once a printer number is found, the job is followed by that number;
// until then each call searches the printer's list again. The entry is copied out first because
// the requests have to run without lock_ held.
std::optional<RemoteJobStatus> DirectPrinterDestination::unconfirmedStatus(int32_t placeholder) {
    Unconfirmed job;
    {
        std::lock_guard guard(lock_);
        auto found = unconfirmed_.find(placeholder);
        if (found == unconfirmed_.end()) return std::nullopt;
        job = found->second;
    }
    std::optional<RemoteJobStatus> status;
    if (job.found) {
        // The entry is packed as a SentJob so that checkedStatus can treat it like a confirmed
        // job. Passing the placeholder as reportedAs makes remember write back to unconfirmed_ and
        // not to sent_.
        SentJob sent{job.jobName, job.user, job.sentAt};
        sent.lastSeen = job.lastSeen;
        sent.away = job.away;
        status = checkedStatus(*job.found, placeholder, sent);
    } else {
        bool answered = false;
        status = findJob(job.jobName, job.user, job.listedBefore, job.sentAt, &answered);
        std::lock_guard guard(lock_);
        auto& entry = unconfirmed_[placeholder];
        if (status) {
            entry.found = status->id;
            entry.unlistedSince.reset();
        } else if (!answered) {
            // The countdown towards giving up covers only time in which the printer answers, so a
            // silence restarts it.
            entry.unlistedSince.reset();
        } else if (!entry.unlistedSince) {
            entry.unlistedSince = now();
        } else if (now() - *entry.unlistedSince >= kUnlistedLimit) {
            // It answers and has not listed the job for a good while: whatever became of it, it is not coming.
            return RemoteJobStatus(placeholder, IPPJobState::aborted, {"aborted-by-system"}, kNeverListedMessage);
        }
    }
    if (!status) return std::nullopt;
    // Reported under the number the job is known by here.
    status->id = placeholder;
    return status;
}

// A negative number is a placeholder. The record of a positive one is copied out of sent_ under
// the lock and then checked against the printer without it. A number marked lost is answered at
// once, because what the printer says under it now would be about another job.
std::optional<RemoteJobStatus> DirectPrinterDestination::status(int32_t remoteJob) {
    if (remoteJob < 0) return unconfirmedStatus(remoteJob);
    std::optional<SentJob> sent;
    {
        std::lock_guard guard(lock_);
        if (auto found = sent_.find(remoteJob); found != sent_.end()) {
            if (found->second.lost) {
                return RemoteJobStatus(remoteJob, IPPJobState::aborted, {"aborted-by-system"}, kLostMessage);
            }
            sent = found->second.sent;
        }
    }
    // A number this destination never had confirmed (its printer was rebuilt since) can only be asked as it is.
    if (!sent) return uncheckedStatus(remoteJob);
    return checkedStatus(remoteJob, remoteJob, *sent);
}

// Without a record there is no name, owner or time to compare, so the printer's answer for this
// number is taken as it comes, and a failure or refusal is no news.
std::optional<RemoteJobStatus> DirectPrinterDestination::uncheckedStatus(int32_t remoteJob) {
    try {
        const IPPMessage answer = send(IPPClient::request(
            operation(IPPOperation::getJobAttributes), uri_, kServiceUser,
            {IPPAttribute("job-id", IPPValue::integer(remoteJob)),
             requested({"job-state", "job-state-reasons", "job-state-message", "job-impressions-completed"})}));
        return CUPSClient::jobStatusFrom(remoteJob, answer);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Asks the printer about one job and checks that the answer is about ours before using it.
// remoteJob is the number the printer knows and reportedAs the one the service knows; they differ
// for a placeholder. The outcome is reduced to heard, restarted and told, from which judge forms
// the status, and remember then stores what was learnt.
std::optional<RemoteJobStatus> DirectPrinterDestination::checkedStatus(int32_t remoteJob, int32_t reportedAs,
                                                                       const SentJob& sent) {
    bool askedLately;
    {
        std::lock_guard guard(lock_);
        // The pause is shared with listedJobs, so that a silent printer isn't waited for anew for
        // each job asked about.
        askedLately = statusUnansweredAt_ && now() - *statusUnansweredAt_ < options_.cacheLifetime;
    }
    Heard heard = Heard::other;
    Restarted restarted = Restarted::unknown;
    std::optional<RemoteJobStatus> told;
    if (askedLately) {
        // It did not answer a moment ago: not asked again yet.
        heard = Heard::unreachable;
    } else {
        IPPMessage answer;
        bool reached = true;
        try {
            // Asked as the job's owner: a printer that keeps jobs private shows their names to the owner alone.
            answer = send(IPPClient::request(
                operation(IPPOperation::getJobAttributes), uri_, sent.user,
                {IPPAttribute("job-id", IPPValue::integer(remoteJob)),
                 requested({"job-state", "job-state-reasons", "job-state-message", "job-impressions-completed",
                            "job-name", "job-originating-user-name", "time-at-creation", "job-printer-up-time"})}));
        } catch (const UntrustedCertificate&) {
            // It answers; readiness tells why it cannot be used.
            return std::nullopt;
        } catch (const std::exception&) {
            reached = false;
        }
        {
            std::lock_guard guard(lock_);
            if (reached) {
                statusUnansweredAt_.reset();
            } else {
                statusUnansweredAt_ = now();
            }
        }
        const IPPAttributeGroup* group = reached ? answer.group(IPPGroupTag::job) : nullptr;
        if (!reached) {
            heard = Heard::unreachable;
        } else if (answer.code == IPPStatus(IPPStatus::clientErrorNotFound).rawValue()) {
            heard = Heard::notFound;
            // A missing job may have finished and been dropped, or have been lost in a restart.
            // Only the printer's up-time tells the two apart, at the cost of another request.
            restarted = restartedSince(sent.sentAt);
            if (restarted == Restarted::yes) return lostJob(remoteJob, reportedAs);
        } else if (answer.code < kFailureFrom && group != nullptr) {
            switch (match(*group, sent, now())) {
                // Too little was told to say whose job it is; heard stays other, which gives no
                // news and leaves the record unchanged.
                case JobMatch::unknown:
                    break;
                case JobMatch::lost:
                    return lostJob(remoteJob, reportedAs);
                case JobMatch::ours:
                    heard = Heard::status;
                    told = CUPSClient::status(reportedAs, *group);
                    break;
            }
        }
    }
    std::optional<RemoteJobStatus> status = judge(reportedAs, heard, restarted, told, sent.lastSeen, sent.away);
    // Only a status the printer gave itself is stored. One that judge made up for a silent printer
    // must not become lastSeen, or its away message would be kept as the job's own.
    remember(reportedAs, heard == Heard::status ? status : std::nullopt, heard == Heard::unreachable);
    // Only a job known by the printer's own number is dropped. For a placeholder, an entry in
    // sent_ under remoteJob belongs to another job.
    if (status && status->state.isTerminal() && reportedAs == remoteJob) {
        // Ended: the printer may give the number to another job now, and nothing more is asked about this one.
        std::lock_guard guard(lock_);
        sent_.erase(remoteJob);
    }
    return status;
}

void DirectPrinterDestination::remember(int32_t number, const std::optional<RemoteJobStatus>& told, bool away) {
    std::lock_guard guard(lock_);
    auto update = [&](std::optional<RemoteJobStatus>& lastSeen, bool& wasAway) {
        if (told) lastSeen = told;
        // Only an answer or its absence changes it: no news leaves it as it was.
        if (told || away) wasAway = away;
    };
    if (number < 0) {
        if (auto found = unconfirmed_.find(number); found != unconfirmed_.end()) {
            update(found->second.lastSeen, found->second.away);
        }
    } else if (auto found = sent_.find(number); found != sent_.end()) {
        update(found->second.sent.lastSeen, found->second.sent.away);
    }
}

// Turns what was heard into what is reported: the printer's own status passes through, a missing
// job is completed if the printer kept running and aborted if it restarted, and a silent printer
// leaves the last state with a note. The uncertain cases give no news instead of a guess.
std::optional<RemoteJobStatus> DirectPrinterDestination::judge(int32_t reportedAs, Heard heard, Restarted restarted,
                                                               const std::optional<RemoteJobStatus>& told,
                                                               const std::optional<RemoteJobStatus>& lastSeen,
                                                               bool wasAway) {
    switch (heard) {
        case Heard::status: {
            if (!told) return std::nullopt;
            RemoteJobStatus status = *told;
            status.id = reportedAs;
            // The message the job had before the printer went away, which it does not restate.
            if (wasAway && !status.message && !status.state.isTerminal()) status.message = "Sent to the printer.";
            return status;
        }
        case Heard::notFound:
            switch (restarted) {
                case Restarted::yes:
                    return RemoteJobStatus(reportedAs, IPPJobState::aborted, {"aborted-by-system"}, kLostMessage);
                case Restarted::no:
                    return RemoteJobStatus(reportedAs, IPPJobState::completed, {"job-completed-successfully"},
                                           kNoLongerListedMessage);
                case Restarted::unknown:
                    return std::nullopt;
            }
            return std::nullopt;
        case Heard::unreachable: {
            // With no status seen yet, the job counts as printing, because the printer had the
            // document. Otherwise the last state stays and only its message changes.
            RemoteJobStatus status = lastSeen.value_or(RemoteJobStatus(reportedAs, IPPJobState::processing,
                                                                       {"job-printing"}));
            status.id = reportedAs;
            // An ended job stays as it ended.
            if (!status.state.isTerminal()) status.message = kAwayMessage;
            return status;
        }
        case Heard::other:
            return std::nullopt;
    }
    return std::nullopt;
}

// Marks the confirmed entry so that later asks are answered without the printer. For a placeholder
// nothing is marked, and its loss is worked out again at the next ask.
RemoteJobStatus DirectPrinterDestination::lostJob(int32_t remoteJob, int32_t reportedAs) {
    std::lock_guard guard(lock_);
    if (auto found = sent_.find(remoteJob); found != sent_.end() && reportedAs == remoteJob) found->second.lost = true;
    return RemoteJobStatus(reportedAs, IPPJobState::aborted, {"aborted-by-system"}, kLostMessage);
}

// Compares how long the printer has been up with how long ago the job was sent. For a job sent 600
// s ago and an assumed slack of 5 s, an up-time of 20 s means a restart, as 25 < 600; an up-time
// of 598 s doesn't, as 603 is not less. A printer that can't be asked, or refuses, gives unknown.
DirectPrinterDestination::Restarted DirectPrinterDestination::restartedSince(
    std::chrono::steady_clock::time_point sentAt) {
    IPPMessage answer;
    try {
        answer = send(IPPClient::request(operation(IPPOperation::getPrinterAttributes), uri_, kServiceUser,
                                         {requested({"printer-up-time"})}));
    } catch (const std::exception&) {
        return Restarted::unknown;
    }
    if (answer.code >= kFailureFrom) return Restarted::unknown;
    const std::vector<IPPAttribute> attributes = answer.attributesOfGroups(IPPGroupTag::printer);
    const IPPAttribute* upTime = firstAttribute(attributes, "printer-up-time");
    // Every IPP printer tells its up-time; one that does not cannot be shown to have started afresh.
    if (upTime == nullptr || upTime->values.empty()) return Restarted::no;
    const auto seconds = upTime->values.front().intValue();
    if (!seconds || *seconds < 0) return Restarted::no;
    const auto sinceSend = std::chrono::duration_cast<std::chrono::seconds>(now() - sentAt);
    return std::chrono::seconds(*seconds) + kCreationSlack < sinceSend ? Restarted::yes : Restarted::no;
}

namespace {

// The text of the first value of a job's attribute; absent when the printer left it out.
std::optional<std::string> jobText(const IPPAttributeGroup& job, const char* name) {
    const IPPAttribute* attribute = job.attribute(name);
    if (attribute == nullptr || attribute->values.empty()) return std::nullopt;
    return attribute->values.front().stringValue();
}

std::optional<int64_t> jobNumber(const IPPAttributeGroup& job, const char* name) {
    const IPPAttribute* attribute = job.attribute(name);
    if (attribute == nullptr || attribute->values.empty()) return std::nullopt;
    return attribute->values.front().intValue();
}

// IPP names are at most 255 octets: a printer may keep only the start of a longer one.
constexpr size_t kMaxNameBytes = 255;

// With a 300-byte name sent, a printer that lists only its first 255 bytes still matches. For a
// sent name of 255 bytes or fewer, a shortened listing is a different name.
bool sameName(const std::string& listed, const std::string& sent) {
    if (listed == sent) return true;
    return sent.size() > kMaxNameBytes && !listed.empty() && listed.size() <= sent.size() && sent.starts_with(listed);
}

}  // namespace

// A wrong name or owner is enough to call the job lost, even when the other is missing. To call it
// ours, both must be given and match, and the age, if told, must not exceed the time since the
// send by more than the slack. Age is what separates two jobs with the same name and owner.
DirectPrinterDestination::JobMatch DirectPrinterDestination::match(const IPPAttributeGroup& job, const SentJob& sent,
                                                                   std::chrono::steady_clock::time_point now) {
    const auto name = jobText(job, "job-name");
    const auto user = jobText(job, "job-originating-user-name");
    if ((name && !sameName(*name, sent.jobName)) || (user && !sameName(*user, sent.user))) return JobMatch::lost;
    if (!name || !user) return JobMatch::unknown;
    const auto created = jobNumber(job, "time-at-creation");
    const auto upTime = jobNumber(job, "job-printer-up-time");
    if (created && upTime && *created >= 0 && *upTime >= *created) {
        const auto age = std::chrono::seconds(*upTime - *created);
        const auto sinceSend = std::chrono::duration_cast<std::chrono::seconds>(now - sent.sentAt);
        if (age > sinceSend + kCreationSlack) return JobMatch::lost;
    }
    return JobMatch::ours;
}

// A placeholder without a found number gives no id, so that the negative number isn't shown as the
// printer's.
ForwardedJobName DirectPrinterDestination::forwardedJobName(int32_t remoteJob) {
    std::optional<int32_t> id = remoteJob;
    if (remoteJob < 0) {
        std::lock_guard guard(lock_);
        const auto known = unconfirmed_.find(remoteJob);
        id = known != unconfirmed_.end() ? known->second.found : std::nullopt;
    }
    return ForwardedJobName{.id = id, .cupsJob = false, .printer = uri_};
}

// Finds out first whether the number still stands for our job, as the printer may have given it to
// another. A placeholder has to be resolved to the printer's number; a confirmed job has its
// status asked. If that status gives no news, the request is sent all the same, while an
// unresolved placeholder is an error.
void DirectPrinterDestination::cancel(int32_t remoteJob, const std::optional<std::string>& user) {
    if (remoteJob < 0) {
        const auto found = unconfirmedStatus(remoteJob);
        std::optional<int32_t> real;
        {
            std::lock_guard guard(lock_);
            if (auto known = unconfirmed_.find(remoteJob); known != unconfirmed_.end()) real = known->second.found;
        }
        // real can be missing though found is there: a job given up as never listed has a status
        // but no number.
        if (!found || !real) throw FollowUpError::couldNot("cancel it", "the printer doesn't list the job");
        // A lost job is recognised by its message, because aborted alone can also be how the job
        // itself ended. The status and this test must therefore go on using the same kLostMessage.
        if (found->state == IPPJobState::aborted && found->message == std::string(kLostMessage)) {
            throw FollowUpError::couldNot("cancel it", "the printer no longer has the job");
        }
        remoteJob = *real;
    } else {
        bool known;
        {
            std::lock_guard guard(lock_);
            known = sent_.contains(remoteJob);
        }
        // Another job under the number ours had is never cancelled in its place.
        if (known) {
            const auto current = status(remoteJob);
            if (current && current->state == IPPJobState::aborted && current->message == std::string(kLostMessage)) {
                throw FollowUpError::couldNot("cancel it", "the printer no longer has the job");
            }
        }
    }
    const IPPMessage answer =
        send(IPPClient::request(operation(IPPOperation::cancelJob), uri_, user ? *user : std::string(kServiceUser),
                                {IPPAttribute("job-id", IPPValue::integer(remoteJob))}));
    CUPSClient::checkCancelAnswer(answer);
}

QueueReadiness DirectPrinterDestination::readiness() {
    try {
        const IPPMessage answer = send(IPPClient::request(
            operation(IPPOperation::getPrinterAttributes), uri_, kServiceUser,
            {requested({"printer-state", "printer-state-reasons", "printer-is-accepting-jobs"})}));
        // A refusal reads the same to the person as a failed connection. Only an untrusted
        // certificate is worded differently, as there the person can do something about it.
        if (answer.code >= kFailureFrom) return {false, "isn't answering", false};
        return QueueReadiness::from(answer.attributesOfGroups(IPPGroupTag::printer));
    } catch (const UntrustedCertificate&) {
        return {false, "is waiting for you to trust its certificate", false};
    } catch (const std::exception&) {
        return {false, "isn't answering", false};
    }
}

}  // namespace tarnix
