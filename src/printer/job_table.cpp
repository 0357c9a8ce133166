// The printer's job table: making, finding, finishing, expiring and trimming jobs, and the attributes a job
// answers with over IPP.
#include "printer/virtual_printer.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <set>

namespace tarnix {

namespace {

// The text of the first value of an attribute of `group`, when that value is text.
std::optional<std::string> firstText(const IPPAttributeGroup* group, std::string_view name) {
    // A request without the group hands on a null attribute, so callers may pass the result of
    // request.group() unchecked.
    return firstValueText(group ? (*group)[name] : nullptr);
}

// Accepts only text that is a whole decimal int32. Empty text and a number too large give an error
// code, while "12abc" parses as 12 but stops before the end, so the second test turns it away. A
// leading "-" is accepted, a leading "+" or space is not.
std::optional<int32_t> parseJobNumber(std::string_view text) {
    int32_t number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number, 10);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return number;
}

// The last "/"-separated segment of a job URI that is not empty.
std::string_view lastPathSegment(std::string_view uri) {
    while (!uri.empty() && uri.back() == '/') uri.remove_suffix(1);
    auto slash = uri.rfind('/');
    return slash == std::string_view::npos ? uri : uri.substr(slash + 1);
}

// Rounds to the nearest second and keeps the result from 1 to the largest int32: 0.4 s gives 1,
// 2.5 s gives 3, and a negative span, as after the clock is set back, gives 1. The upper bound is
// tested before the cast, because casting a double that does not fit is undefined.
int32_t wholeSecondsAtLeastOne(std::chrono::system_clock::duration elapsed) {
    double seconds = std::round(std::chrono::duration<double>(elapsed).count());
    if (!(seconds >= 1)) return 1;
    if (seconds >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(seconds);
}

// A time not reached yet is answered with the out-of-band "no-value", so the attribute is still
// present in the reply.
IPPValue dateOrNoValue(const std::optional<std::chrono::system_clock::time_point>& time) {
    if (!time) return IPPValue::outOfBand(IPPValueTag::noValue);
    return IPPValue::date(*time);
}

}  // namespace

// Reads all it needs from the request first, then takes lock_ to number the job and enter it in
// the table. The job's name is "job-name" if given, otherwise "document-name", otherwise
// "Untitled".
std::shared_ptr<Job> VirtualPrinter::newJob(const IPPMessage& request, const RequestContext& context) {
    const IPPAttributeGroup* operation = request.group(IPPGroupTag::operation);
    auto jobName = firstText(operation, "job-name");
    std::string name = jobName ? std::move(*jobName) : firstText(operation, "document-name").value_or("Untitled");
    std::string user = firstText(operation, "requesting-user-name").value_or("anonymous");
    std::vector<IPPAttribute> templateAttributes;
    // The client's job attributes are kept as sent; jobAttributes later leaves out those whose
    // names the printer answers for itself.
    if (const IPPAttributeGroup* job = request.group(IPPGroupTag::job)) templateAttributes = job->attributes;
    auto declaredFormat = firstText(operation, "document-format");

    std::lock_guard guard(lock_);
    // The number is taken under the same lock that guards the table, so jobOrder_ lists jobs in
    // the order their numbers were handed out, which trimHistory relies on for "oldest first".
    int32_t id = numbers_->take();
    auto job = std::make_shared<Job>(id, std::move(name), std::move(user), clock_(), std::move(declaredFormat),
                                     std::move(templateAttributes));
    if (!context.remoteAddress.empty()) job->clientAddress = context.remoteAddress;
    job->authenticatedUser = context.authenticatedUser;
    // After a wrap of the numbers a new job takes the place of an old one with its number.
    if (jobs_.count(id)) std::erase(jobOrder_, id);
    // jobs_ and jobOrder_ change together under lock_: each number entered here stands once in
    // both, or trimming would count a job twice.
    jobs_[id] = job;
    jobOrder_.push_back(id);
    trimHistory();
    return job;
}

// Takes no lock, so the caller must hold lock_. With a limit of 2 and the order 1 done, 2 active,
// 3 done, 4 active, it drops 1, passes over 2, drops 3 and stops with 2 and 4. The table can stay
// above the limit while unfinished jobs fill it.
void VirtualPrinter::trimHistory() {
    // Finished jobs go oldest first; an unfinished job is passed over, never dropped, so that one job which
    // never ends (held for ever, a remote state that cannot be told) does not pin every younger job.
    auto limit = static_cast<size_t>(std::max<int64_t>(jobHistoryLimit_, 0));
    // The index moves on only past a job that is kept. After an erase the next number slides into
    // the same place, so moving on there would skip it.
    size_t index = 0;
    while (jobOrder_.size() > limit && index < jobOrder_.size()) {
        int32_t id = jobOrder_[index];
        auto found = jobs_.find(id);
        if (found != jobs_.end() && !found->second->state.isTerminal()) {
            ++index;
            continue;
        }
        jobOrder_.erase(jobOrder_.begin() + static_cast<std::ptrdiff_t>(index));
        if (found != jobs_.end()) jobs_.erase(found);
    }
}

// An integer "job-id" wins, and "job-uri" is read only without one. Null means that neither named
// a job in the table. The shared pointer keeps the job alive even if trimHistory drops it after
// the lock is released.
std::shared_ptr<Job> VirtualPrinter::findJob(const IPPMessage& request) const {
    std::optional<int32_t> number = operationInteger(request, "job-id");
    if (!number) {
        const IPPAttribute* uri = request.attribute("job-uri", IPPGroupTag::operation);
        if (!uri) return nullptr;
        auto text = uri->value() ? uri->value()->stringValue() : std::nullopt;
        if (!text) return nullptr;
        // Only the last segment of the URI is used, which is where jobURI puts the number.
        number = parseJobNumber(lastPathSegment(*text));
        if (!number) return nullptr;
    }
    std::lock_guard guard(lock_);
    auto found = jobs_.find(*number);
    return found == jobs_.end() ? nullptr : found->second;
}

void VirtualPrinter::expireStaleJobs() {
    TimePoint now = clock_();
    // Both steps get the same time, so that they measure a job's silence against the same moment.
    expire(staleJobs(now), now);
}

// Stale means unfinished, not handed on to another queue, with no document on its way, still
// waiting for more, and silent for longer than the timeout. The comparison is strict: with a
// timeout of 60, a job silent for exactly 60 seconds is kept. It reads job fields, so the caller
// holds lock_.
bool VirtualPrinter::isStale(const Job& job, TimePoint now) const {
    return !job.state.isTerminal() && job.remoteJobIDs.empty() && job.pendingDocuments == 0 &&
           !job.allDocumentsReceived && now - job.lastActivity > std::chrono::seconds(multipleOperationTimeout_);
}

std::vector<std::shared_ptr<Job>> VirtualPrinter::staleJobs(TimePoint now) const {
    std::vector<std::shared_ptr<Job>> stale;
    std::lock_guard guard(lock_);
    for (const auto& [id, job] : jobs_) {
        if (isStale(*job, now)) stale.push_back(job);
    }
    return stale;
}

// The lock was released after staleJobs made its list, so each job is tested again here; one that
// got a document or was canceled in between is left alone.
void VirtualPrinter::expire(const std::vector<std::shared_ptr<Job>>& jobs, TimePoint now) {
    std::string message =
        "No more documents arrived within " + std::to_string(multipleOperationTimeout_) + " seconds.";
    std::lock_guard guard(lock_);
    for (const auto& job : jobs) {
        if (!isStale(*job, now)) continue;
        job->allDocumentsReceived = true;
        // A job that received at least one document counts as completed, one that received none as
        // aborted. Finishing may trim the job out of the table, but the caller's list still owns
        // it.
        finishLocked(*job, job->documentCount > 0 ? IPPJobState::completed : IPPJobState::aborted, message);
    }
}

void VirtualPrinter::finish(const std::shared_ptr<Job>& job, IPPJobState state,
                            const std::optional<std::string>& message) {
    std::lock_guard guard(lock_);
    finishLocked(*job, state, message);
}

// The caller must hold lock_. The first ending stands: finishing a canceled job as completed
// changes nothing, neither its state nor its completion time. A given message replaces only the
// default text, while the reason keyword follows from the state.
void VirtualPrinter::finishLocked(Job& job, IPPJobState state, const std::optional<std::string>& message) {
    if (job.state.isTerminal()) return;
    job.state = state;
    job.completedAt = clock_();
    switch (state) {
        case IPPJobState::canceled:
            job.stateReasons = {"job-canceled-by-user"};
            job.stateMessage = message.value_or("Canceled.");
            break;
        case IPPJobState::completed:
            job.stateReasons = {"job-completed-successfully"};
            job.stateMessage = message.value_or("Saved.");
            break;
        default:
            job.stateReasons = {"aborted-by-system"};
            job.stateMessage = message.value_or("Aborted.");
            break;
    }
    // A job becomes eligible for trimming only when it ends, so the limit is applied again here.
    // This may remove the very job just finished, so callers need their own shared pointer to it.
    trimHistory();
}

// The number must stay the last path segment, since findJob reads it back from there. Scheme and
// host come from the request, so the client gets a URI of the kind it used itself.
std::string VirtualPrinter::jobURI(const Job& job, const RequestContext& context) const {
    return std::string(context.secure ? "ipps" : "ipp") + "://" + context.hostAndPort + "/" + config_.resourcePath +
           "/" + std::to_string(job.id);
}

// Counts from the printer's start, as "job-printer-up-time" does, so a client can compare the two.
// A job created 0.2 s after the start reads 1.
IPPValue VirtualPrinter::seconds(const std::optional<TimePoint>& time) const {
    if (!time) return IPPValue::outOfBand(IPPValueTag::noValue);
    return IPPValue::integer(wholeSecondsAtLeastOne(*time - startTime_));
}

// Changes only what is reported; the job itself stays held. Both callers hold lock_ while the
// state, reasons and message are copied, so the three belong together.
VirtualPrinter::ShownState VirtualPrinter::shown(const Job& job) const {
    // Only our own hold reads as done to the phone: a job that CUPS or a network printer holds after we handed it
    // on is shown as it stands there, since releasing held jobs here cannot let it go.
    if (job.state == IPPJobState::pendingHeld && job.remoteJobIDs.empty()) {
        return {IPPJobState::completed, {"job-completed-successfully"},
                "Held on this computer until it's released in Tarnix."};
    }
    return {job.state, job.stateReasons, job.stateMessage};
}

std::vector<IPPAttribute> VirtualPrinter::jobStatusAttributes(const Job& job, const RequestContext& context) const {
    std::string uri = jobURI(job, context);
    std::lock_guard guard(lock_);
    ShownState state = shown(job);
    std::vector<IPPValue> reasons;
    for (const auto& reason : state.reasons) reasons.push_back(IPPValue::keyword(reason));
    return {IPPAttribute("job-id", IPPValue::integer(job.id)), IPPAttribute("job-uri", IPPValue::uri(uri)),
            IPPAttribute("job-state", IPPValue::enumeration(state.state.rawValue())),
            IPPAttribute("job-state-message", IPPValue::text(state.message)),
            IPPAttribute("job-state-reasons", std::move(reasons))};
}

std::vector<IPPAttribute> VirtualPrinter::jobAttributes(const Job& job, const RequestContext& context) const {
    // Names answered by the printer itself. A client's template attribute with one of them is
    // dropped below, so that no name appears twice; an attribute added to the list below belongs
    // here too.
    static const std::set<std::string, std::less<>> kOwnNames{
        "job-id",           "job-uri",           "job-printer-uri",        "job-name",
        "job-originating-user-name", "job-state", "job-state-message",    "job-state-reasons",
        "job-printer-up-time", "time-at-creation", "time-at-processing",  "time-at-completed",
        "date-time-at-creation", "date-time-at-processing", "date-time-at-completed", "job-k-octets",
        "job-impressions-completed", "number-of-documents", "document-format"};

    TimePoint now = clock_();
    std::string scheme = context.secure ? "ipps" : "ipp";
    std::string printerURI = scheme + "://" + context.hostAndPort + "/" + config_.resourcePath;
    std::string uri = jobURI(job, context);

    std::lock_guard guard(lock_);
    ShownState state = shown(job);
    std::vector<IPPValue> reasons;
    for (const auto& reason : state.reasons) reasons.push_back(IPPValue::keyword(reason));
    // Rounds up to whole units of 1024 bytes: 2048 bytes give 2, 2049 give 3. Testing the
    // remainder, not adding 1023 first, cannot overflow near the top of the range.
    int64_t kOctets = job.totalBytes / 1024 + (job.totalBytes % 1024 != 0 ? 1 : 0);
    kOctets = std::clamp<int64_t>(kOctets, 0, std::numeric_limits<int32_t>::max());
    int64_t documents = std::clamp<int64_t>(job.documentCount, 0, std::numeric_limits<int32_t>::max());

    std::vector<IPPAttribute> attributes{
        IPPAttribute("job-id", IPPValue::integer(job.id)),
        IPPAttribute("job-uri", IPPValue::uri(uri)),
        IPPAttribute("job-printer-uri", IPPValue::uri(printerURI)),
        IPPAttribute("job-name", IPPValue::name(job.name)),
        IPPAttribute("job-originating-user-name", IPPValue::name(job.userName)),
        IPPAttribute("job-state", IPPValue::enumeration(state.state.rawValue())),
        IPPAttribute("job-state-message", IPPValue::text(state.message)),
        IPPAttribute("job-state-reasons", std::move(reasons)),
        IPPAttribute("job-printer-up-time", IPPValue::integer(wholeSecondsAtLeastOne(now - startTime_))),
        IPPAttribute("time-at-creation", seconds(job.createdAt)),
        IPPAttribute("time-at-processing", seconds(job.processingAt)),
        IPPAttribute("time-at-completed", seconds(job.completedAt)),
        IPPAttribute("date-time-at-creation", IPPValue::date(job.createdAt)),
        IPPAttribute("date-time-at-processing", dateOrNoValue(job.processingAt)),
        IPPAttribute("date-time-at-completed", dateOrNoValue(job.completedAt)),
        IPPAttribute("job-k-octets", IPPValue::integer(static_cast<int32_t>(kOctets))),
        IPPAttribute("job-impressions-completed", IPPValue::integer(job.impressionsCompleted.value_or(0))),
        IPPAttribute("number-of-documents", IPPValue::integer(static_cast<int32_t>(documents))),
    };
    // The format found in the data goes before the one the client declared. With neither, the
    // attribute is left out.
    if (auto format = job.detectedFormat ? job.detectedFormat : job.declaredFormat) {
        attributes.emplace_back("document-format", IPPValue::mimeMediaType(*format));
    }
    for (const auto& attribute : job.templateAttributes) {
        if (!kOwnNames.count(attribute.name)) attributes.push_back(attribute);
    }
    return attributes;
}

size_t VirtualPrinter::jobCount() const {
    // The count includes finished jobs that are still kept as history, not just active ones.
    std::lock_guard guard(lock_);
    return jobs_.size();
}

}  // namespace tarnix
