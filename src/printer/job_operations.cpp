// The IPP job operations: Validate-Job, Print-Job, Create-Job, Send-Document, Close-Job, Get-Job-Attributes,
// Get-Jobs and Cancel-Job. Each answers with the shape every answer has (see answer()) and returns the job it
// made or addressed, so that the request's log entry can name it.
#include "printer/virtual_printer.h"

#include <algorithm>

#include "common/describe.h"
#include "common/follow_up_error.h"
#include "wire/client_address.h"

namespace tarnix {

namespace {

// Carries out the job requests of IPP clients against the printer's job table. Requests that
// change an existing job go through addressedJob, which finds it and checks the client before
// anything is altered; new jobs come from newJob after checkJobRequest has passed. Documents go to
// deliver, and once no more are expected allDocumentsReceived is set and settle is called. Job
// fields are guarded by lock_, which is held for short blocks and released before delivering,
// settling, asking another printer or building the answer.
constexpr const char* kJobNotFound = "Job not found.";

// Clients on this computer: IPv4 and IPv6 loopback, also as an IPv4-mapped IPv6 address.
bool isLoopback(const std::string& text) {
    if (text == "localhost") return true;
    // Text that yields no address counts as not loopback, so it gets no exemption from the
    // ownership check.
    auto address = ClientAddress::identity(text);
    return address && address->isLoopback();
}

IPPAttributeGroup jobGroup(std::vector<IPPAttribute> attributes) {
    return IPPAttributeGroup(IPPGroupTag::job, std::move(attributes));
}

}  // namespace

std::optional<IPPMessage> VirtualPrinter::refuseOthersJob(const IPPMessage& request, const Job& job,
                                                          const RequestContext& context) const {
    // Job ids are predictable: without this check anyone on the network could cancel or finish anybody's job.
    // requesting-user-name proves nothing (any client may send any name, and Get-Jobs lists them), so a job
    // belongs to the client that made it: its exact address (phones on one network share a /64, and every
    // link-local address lies in fe80::/64), or the user who gave the printing password.
    if (isLoopback(context.remoteAddress)) return std::nullopt;
    std::optional<std::string> clientAddress;
    std::optional<std::string> authenticatedUser;
    {
        // Both fields are copied under the lock and compared after its release. The id needs no
        // lock, as it never changes.
        std::lock_guard guard(lock_);
        clientAddress = job.clientAddress;
        authenticatedUser = job.authenticatedUser;
    }
    if (clientAddress && ClientAddress::sameClient(context.remoteAddress, *clientAddress)) return std::nullopt;
    // Two absent optionals compare equal, so without the first test every client that gave no
    // password would match every job made without one.
    if (authenticatedUser && context.authenticatedUser == authenticatedUser) return std::nullopt;
    return answer(request, kNotAuthorized,
                  "Not authorized: job " + std::to_string(job.id) + " belongs to another user.");
}

// Refuses in a fixed order: job not found, job of another client, job already finished. The job is
// null only in the first case; the other refusals carry it so that the log entry can name it.
// Callers must look at refusal before they use job.
VirtualPrinter::AddressedJob VirtualPrinter::addressedJob(const IPPMessage& request, const RequestContext& context,
                                                        bool mustBeOpen) {
    auto job = findJob(request);
    if (!job) return {nullptr, answer(request, IPPStatus::clientErrorNotFound, kJobNotFound)};
    if (auto refusal = refuseOthersJob(request, *job, context)) return {job, std::move(refusal)};
    if (!mustBeOpen) return {job, std::nullopt};
    IPPJobState state = IPPJobState::pending;
    {
        // The state is a snapshot: the job may finish as soon as the lock is released, which is
        // why cancelJob tests it again before writing.
        std::lock_guard guard(lock_);
        state = job->state;
    }
    if (state.isTerminal()) {
        return {job, answer(request, IPPStatus::clientErrorNotPossible,
                            "Job is already " + std::string(state.keyword()) + ".")};
    }
    return {job, std::nullopt};
}

// Applies the check that Print-Job and Create-Job start with, but makes no job.
IPPMessage VirtualPrinter::validateJob(const IPPMessage& request) {
    if (auto refusal = checkJobRequest(request)) return *refusal;
    return answer(request, IPPStatus::successfulOK, std::nullopt);
}

VirtualPrinter::Dispatched VirtualPrinter::printJob(const IPPMessage& request, const SharedBytes& document,
                                                    const RequestContext& context) {
    if (auto refusal = checkJobRequest(request)) return {*refusal, nullptr};
    // Tested before newJob, so a request without data leaves no job behind.
    if (document.empty()) return {answer(request, IPPStatus::clientErrorBadRequest, "No document data."), nullptr};
    auto job = newJob(request, context);
    bool delivered = deliver(document, job, job->declaredFormat, context);
    {
        std::lock_guard guard(lock_);
        // Print-Job carries its only document, so the job is closed to more whether or not
        // delivery succeeded, and the flag is set before settle is called.
        job->allDocumentsReceived = true;
    }
    settle(job);
    // Its presence selects the error status and its text becomes the status-message. The job's
    // attributes are sent in both cases, so the client learns the id of a failed job too.
    std::optional<std::string> failure;
    if (!delivered) {
        std::lock_guard guard(lock_);
        failure = job->stateMessage;
    }
    return {answer(request, failure ? IPPStatus::serverErrorInternalError : IPPStatus::successfulOK, failure,
                   {jobGroup(jobStatusAttributes(*job, context))}),
            job};
}

// Leaves the job open for documents: sendDocument sets allDocumentsReceived with the last one, or
// closeJob does without one.
VirtualPrinter::Dispatched VirtualPrinter::createJob(const IPPMessage& request, const RequestContext& context) {
    if (auto refusal = checkJobRequest(request)) return {*refusal, nullptr};
    auto job = newJob(request, context);
    return {answer(request, IPPStatus::successfulOK, std::nullopt, {jobGroup(jobStatusAttributes(*job, context))}),
            job};
}

VirtualPrinter::Dispatched VirtualPrinter::sendDocument(const IPPMessage& request, const SharedBytes& document,
                                                        const RequestContext& context) {
    auto addressed = addressedJob(request, context, true);
    if (addressed.refusal) return {*addressed.refusal, addressed.job};
    auto job = addressed.job;
    if (auto refusal = checkJobRequest(request)) return {*refusal, job};
    auto format = operationText(request, "document-format");
    auto last = operationBoolean(request, "last-document");
    // An absent last-document is an error and not taken as false. The test comes before
    // lastActivity is touched or the document delivered.
    if (!last) return {answer(request, IPPStatus::clientErrorBadRequest, "Missing last-document."), job};

    std::optional<std::string> declared;
    {
        std::lock_guard guard(lock_);
        // Even a request without data counts as activity and so puts off the expiry of an open
        // job.
        job->lastActivity = clock_();
        declared = job->declaredFormat;
    }
    std::optional<std::string> failure;
    // No data with last-document true just closes the job; with false nothing is delivered and the
    // answer is still a success.
    if (document.empty()) {
        if (*last) {
            {
                std::lock_guard guard(lock_);
                job->allDocumentsReceived = true;
            }
            settle(job);
        }
    } else {
        // A format named in this request goes before the one declared for the job, since each
        // document may have its own.
        bool delivered = deliver(document, job, format ? format : declared, context);
        if (*last) {
            {
                std::lock_guard guard(lock_);
                job->allDocumentsReceived = true;
            }
            settle(job);
        }
        if (!delivered) {
            std::lock_guard guard(lock_);
            failure = job->stateMessage;
        }
    }
    return {answer(request, failure ? IPPStatus::serverErrorInternalError : IPPStatus::successfulOK, failure,
                   {jobGroup(jobStatusAttributes(*job, context))}),
            job};
}

// Passes false for mustBeOpen, so closing a job that has already finished, or closing it twice, is
// no error.
VirtualPrinter::Dispatched VirtualPrinter::closeJob(const IPPMessage& request, const RequestContext& context) {
    auto addressed = addressedJob(request, context, false);
    if (addressed.refusal) return {*addressed.refusal, addressed.job};
    auto job = addressed.job;
    {
        std::lock_guard guard(lock_);
        job->allDocumentsReceived = true;
    }
    settle(job);
    return {answer(request, IPPStatus::successfulOK, std::nullopt, {jobGroup(jobStatusAttributes(*job, context))}),
            job};
}

VirtualPrinter::Dispatched VirtualPrinter::getJobAttributes(const IPPMessage& request,
                                                            const RequestContext& context) {
    // Uses findJob directly, with no test of the state, so a client can still read how a finished
    // job ended.
    auto job = findJob(request);
    if (!job) return {answer(request, IPPStatus::clientErrorNotFound, kJobNotFound), nullptr};
    // A phone polls its job: answered from what is known, the job asked about anew for its next question.
    refreshRemoteJobsInBackground();
    auto attributes = filterJobAttributes(jobAttributes(*job, context), requestedAttributes(request), true);
    return {answer(request, IPPStatus::successfulOK, std::nullopt, {jobGroup(std::move(attributes))}), job};
}

IPPMessage VirtualPrinter::getJobs(const IPPMessage& request, const RequestContext& context) {
    std::string which = operationText(request, "which-jobs").value_or("not-completed");
    if (which != "completed" && which != "not-completed" && which != "all") {
        return answer(request, IPPStatus::clientErrorAttributesOrValuesNotSupported,
                      "which-jobs " + which + " is not supported.",
                      {IPPAttributeGroup(IPPGroupTag::unsupported,
                                         {IPPAttribute("which-jobs", IPPValue::keyword(which))})});
    }
    auto limit = operationInteger(request, "limit");
    bool myJobs = operationBoolean(request, "my-jobs").value_or(false);
    auto user = operationText(request, "requesting-user-name");

    refreshRemoteJobsInBackground();

    // The shared pointers keep the listed jobs alive while their attributes are built without the
    // lock, even if the table drops one meanwhile.
    std::vector<std::shared_ptr<Job>> listed;
    {
        std::lock_guard guard(lock_);
        // Walks from the end of jobOrder_, so a limit keeps the entries added last. Ids that no
        // longer have a job in the table are skipped.
        for (auto it = jobOrder_.rbegin(); it != jobOrder_.rend(); ++it) {
            auto found = jobs_.find(*it);
            if (found == jobs_.end()) continue;
            const Job& job = *found->second;
            // Whether a job is finished is judged by the state shown() gives, which need not be
            // the job's own state field.
            bool finished = shown(job).state.isTerminal();
            bool wanted = which == "all" || (which == "completed" ? finished : !finished);
            if (!wanted) continue;
            // The my-jobs filter works only when the request names a user; without a name the jobs
            // of all users stay listed.
            if (myJobs && user && job.userName != *user) continue;
            listed.push_back(found->second);
        }
    }
    size_t count = listed.size();
    // Applied after the filters: of three matching jobs a limit of 2 keeps two and a limit of 5
    // keeps three. Zero or less gives an empty list; the sign is tested first because a negative
    // number cast to size_t would be huge.
    if (limit) count = *limit <= 0 ? 0 : std::min(count, static_cast<size_t>(*limit));
    listed.resize(count);

    auto requested = requestedAttributes(request);
    std::vector<IPPAttributeGroup> groups;
    for (const auto& job : listed) {
        groups.push_back(jobGroup(filterJobAttributes(jobAttributes(*job, context), requested, false)));
    }
    return answer(request, IPPStatus::successfulOK, std::nullopt, std::move(groups));
}

// Cancels at the other printer first and marks the job here only when that has worked, so a
// refusal there leaves this job's state unchanged.
VirtualPrinter::Dispatched VirtualPrinter::cancelJob(const IPPMessage& request, const RequestContext& context) {
    auto addressed = addressedJob(request, context, true);
    if (addressed.refusal) return {*addressed.refusal, addressed.job};
    auto job = addressed.job;
    auto user = operationText(request, "requesting-user-name");

    if (auto forwarding = std::dynamic_pointer_cast<ForwardingDestination>(destination_)) {
        std::vector<int32_t> remote;
        std::string owner;
        {
            std::lock_guard guard(lock_);
            owner = job->userName;
            for (int32_t id : job->remoteJobIDs) {
                auto found = job->remoteStatuses.find(id);
                // A remote job with no known status is cancelled as well; only those known to have
                // ended are left out. Of ids 7, 8 and 9 with 8 completed, 7 and 9 remain.
                if (found == job->remoteStatuses.end() || !found->second.state.isTerminal()) remote.push_back(id);
            }
        }
        // Runs on copies without the lock, so other requests need not wait for the other printer.
        for (int32_t id : remote) {
            try {
                // When the request names no user, the cancel is sent in the name of the job's
                // owner.
                forwarding->cancel(id, user ? user : std::optional<std::string>(owner));
            } catch (const FollowUpError& error) {
                // "Could not cancel it: <reason>" says again what the lead says.
                const std::string reason =
                    error.kind() == FollowUpError::Case::couldNot ? error.reason() : describe(error);
                // The first failure ends the whole operation: remote jobs cancelled earlier in the
                // loop stay cancelled, later ones are not tried.
                return {answer(request, IPPStatus::clientErrorNotPossible,
                               "The printer would not cancel the job: " + reason),
                        job};
            } catch (const std::exception& error) {
                return {answer(request, IPPStatus::clientErrorNotPossible,
                               "The printer would not cancel the job: " + describe(error)),
                        job};
            }
        }
    }

    std::string message = "Canceled by " + user.value_or("client") + ".";
    {
        std::lock_guard guard(lock_);
        // The job may have finished during the remote cancels. It then keeps its result and
        // completion time, and the request still succeeds.
        if (!job->state.isTerminal()) {
            job->state = IPPJobState::canceled;
            job->completedAt = clock_();
            job->stateReasons = {"job-canceled-by-user"};
            job->stateMessage = message;
            trimHistory();
        }
    }
    // Called whether or not the state changed just above, and after the lock is released.
    dropHeld(job, message);
    return {answer(request, IPPStatus::successfulOK, std::nullopt), job};
}

}  // namespace tarnix
