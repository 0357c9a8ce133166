// Where a shared queue's jobs go when the settings send them straight to the network printer behind it: IPP or
// IPPS to the printer itself, its attributes cached for a while, documents it cannot take turned into PDF, the
// remote job's status and cancelling, and whether it can take a job now. Over IPPS the printer's certificate must
// be trusted by the system or pinned by the user; a refused one fails the request with the pending notice.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "access/certificate_trust.h"
#include "access/ipp_client.h"
#include "common/error.h"
#include "common/shared_bytes.h"
#include "cups/readiness.h"
#include "cups/refreshed_answer.h"
#include "delivery/document_reader.h"
#include "printer/destination.h"
#include "settings/printer_address.h"

namespace tarnix {

// Held by a shared_ptr (make_shared), so that its attributes can be asked for in the background while callers go
// on; one that no shared_ptr holds asks in place whenever they are due.
class DirectPrinterDestination final : public ForwardingMember,
                                       public std::enable_shared_from_this<DirectPrinterDestination> {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using AddressError = PrinterAddressError;

    // A request refused because the printer's certificate is not trusted; the notice waits in the store.
    class UntrustedCertificate : public Error {
    public:
        explicit UntrustedCertificate(CertificateNotice notice);
        const CertificateNotice& notice() const noexcept { return notice_; }
        bool operator==(const UntrustedCertificate& other) const { return notice_ == other.notice_; }

    private:
        CertificateNotice notice_;
    };

    // The printer could not be reached, or took no document and gave no answer in time: the job never got there.
    class NotAnswering : public PrinterNotReached {
    public:
        // "<host:port> isn't answering (<what the connection said>)"
        NotAnswering(const std::string& address, const std::string& cause);
    };

    // What was sent to the printer under one of its job numbers, to know that job again by.
    struct SentJob {
        std::string jobName;
        std::string user;
        // When the document was sent, by the destination's clock.
        std::chrono::steady_clock::time_point sentAt;
        // The last status the printer told of it, for while it does not answer.
        std::optional<RemoteJobStatus> lastSeen = std::nullopt;
        // It was last reported as not answering.
        bool away = false;
    };
    // Whether a job the printer lists under a number of ours is the one sent: ours only when its name and
    // originating user are those sent and, when the printer tells its age (job-printer-up-time minus
    // time-at-creation), it was made after the send, give or take kCreationSlack; lost when the printer
    // names another job; unknown when the printer leaves the name or the user out.
    enum class JobMatch { ours, lost, unknown };
    static JobMatch match(const IPPAttributeGroup& job, const SentJob& sent, std::chrono::steady_clock::time_point now);
    // The printers' clocks count whole seconds: a job made just after the send may look a second older.
    static constexpr std::chrono::seconds kCreationSlack{2};
    // The message of a job of ours the printer no longer has: restarted, it gave the number to another job.
    static constexpr const char* kLostMessage =
        "The printer lost this job (it was restarted or dropped the job), so it may not have printed.";

    // The printer's state message while it does not answer.
    static constexpr const char* kNotAnsweringMessage = "The printer isn't answering.";
    // The message of a job of ours while the printer does not answer: its state is the last one seen.
    static constexpr const char* kAwayMessage = "The printer isn't answering; the job goes on once it answers again.";
    // The message of a job of ours the printer no longer lists although it has not started afresh since: a
    // printer drops a finished job from its list after a while (a minute, for some), so it ended there.
    static constexpr const char* kNoLongerListedMessage =
        "The printer no longer lists this job; it most likely printed.";
    // The message of a job the printer took without confirming it and has not listed since, while it answers.
    static constexpr const char* kNeverListedMessage =
        "The printer never listed this job after it stopped answering, so it may not have printed.";
    // How long a printer that answers may leave such a job unlisted before it is given up.
    static constexpr std::chrono::seconds kUnlistedLimit{120};

    // What asking the printer about a job of ours came to.
    enum class Heard {
        // It told the job's status.
        status,
        // It answered that it has no such job.
        notFound,
        // No answer: no connection, or none in time.
        unreachable,
        // Any other answer (a refusal, an answer without the job): no news.
        other,
    };
    // Whether the printer started afresh since the job was sent, as its up-time tells; unknown when it did not
    // answer the question.
    enum class Restarted { yes, no, unknown };
    // The status reported for a job of ours (reported as `reportedAs`) from what asking it came to: the
    // printer's own status when it told one (`told`); for a job it no longer lists, lost when it restarted,
    // ended with kNoLongerListedMessage when it did not, and no news when that cannot be told; while it does not
    // answer, the last status seen (`lastSeen`, else printing) with kAwayMessage. `wasAway`: the job was last
    // reported so, and a status told without a message then gets "Sent to the printer." again. Absent: no news.
    static std::optional<RemoteJobStatus> judge(int32_t reportedAs, Heard heard, Restarted restarted,
                                                const std::optional<RemoteJobStatus>& told,
                                                const std::optional<RemoteJobStatus>& lastSeen, bool wasAway);

    struct Options {
        // How long the printer's attributes are reused before it is asked again, in the background.
        std::chrono::duration<double> cacheLifetime = std::chrono::seconds(10);
        // The clock of the cache; the steady clock when empty.
        Clock clock = {};
        // A printer that prints one job at a time answers another with server-error-busy: the job is offered
        // again after each `busyRetry` until `busyWait` has passed, as CUPS's own IPP backend does, rather than
        // failing a document the printer will take in a moment.
        std::chrono::duration<double> busyRetry = std::chrono::seconds(2);
        std::chrono::duration<double> busyWait = std::chrono::seconds(60);
        // Turns raster and JPEG into PDF outside the service for a printer that cannot take them; without one
        // (tools, tests) that is done here.
        std::shared_ptr<DocumentReader> reader = nullptr;
    };

    // Seconds to wait for a TCP connection to the printer.
    static constexpr int kConnectTimeout = 5;
    // The margin, in points, of a JPEG converted to PDF for a printer that cannot take JPEG.
    static constexpr double kJPEGMargin = 18;

    // Throws AddressError for an address that is not ipp, ipps, http or https, has no host or carries user
    // information. The trust store must outlive the destination.
    DirectPrinterDestination(std::string uri, int timeout, CertificateTrust& trust);
    DirectPrinterDestination(std::string uri, int timeout, CertificateTrust& trust, Options options);

    const std::string& uri() const { return uri_; }
    const IPPClient& client() const { return client_; }
    const std::string& path() const { return path_; }
    // The printer's trust key: host and port as the certificate store names them.
    const std::string& address() const { return address_; }

    // The CUPS queue's own attributes, asked when the printer cannot be. Set once, before the destination is
    // handed out; read without a lock afterwards.
    void setQueueCapabilities(std::function<std::optional<std::vector<IPPAttribute>>()> queueCapabilities);

    // What the printer can do, as it last said. Once that is older than the cache lifetime the printer is asked
    // again in the background, and callers get what is known meanwhile; only the very first call, with nothing
    // asked yet, waits for the answer (in the service, the sharing manager's as it builds the queue's printer).

    // The formats to offer for the queue: what the printer takes, plus what can be turned into PDF for it.
    std::vector<std::string> documentFormats();
    std::optional<std::vector<std::string>> liveDocumentFormats() override;
    // While the last ask went unanswered: what it said before (else the queue's own attributes), shown stopped
    // and offline with kNotAnsweringMessage.
    std::optional<std::vector<IPPAttribute>> capabilities() override;

    RemoteJobStatus forward(const ReceivedDocument& document, const std::vector<IPPAttribute>& jobAttributes) override;
    // A job this destination sent is asked about as its owner and must still be the one sent (see match), or,
    // when the printer no longer knows the number, the printer must not have started afresh since the send: one
    // the printer lost ends aborted with kLostMessage, and is never cancelled in another job's place.
    std::optional<RemoteJobStatus> status(int32_t remoteJob) override;
    // The message of a job the printer took without confirming it, while it cannot be found again.
    static constexpr const char* kUnconfirmedMessage =
        "Sent to the printer, which stopped answering before it confirmed the job; it may still print.";
    void cancel(int32_t remoteJob, const std::optional<std::string>& user) override;
    // "job N on <uri>": the printer numbers its jobs itself. A job it never confirmed has the number it is
    // listed under once found again, and none before.
    ForwardedJobName forwardedJobName(int32_t remoteJob) override;
    QueueReadiness readiness() override;

    struct Prepared {
        // The document itself (shared, not copied) or the conversion's new bytes.
        SharedBytes bytes;
        std::string format;
    };
    // The bytes and format sent for a document to a printer taking the given formats (absent: unknown).
    static Prepared prepare(const ReceivedDocument& document, const std::optional<std::set<std::string>>& supported,
                            const std::vector<IPPAttribute>& jobAttributes, DocumentReader* reader = nullptr);

private:
    DirectPrinterDestination(const PrinterAddress& parsed, std::string uri, int timeout, CertificateTrust& trust,
                             Options options);
    using Attributes = std::vector<IPPAttribute>;
    std::optional<Attributes> printerAttributes();
    // Asks the printer for its attributes: absent when it does not answer, refuses, or is not trusted.
    std::optional<Attributes> askAttributes();
    std::optional<std::set<std::string>> supportedFormats();
    IPPMessage send(const IPPMessage& message, const SharedBytes* document = nullptr, bool* documentSent = nullptr);
    // The highest job number the printer lists for the user now (0 when it lists none), asked before a
    // document is sent, so that a job found again after a broken connection is known to be that document's;
    // absent when the printer cannot tell (no answer, or it lists no jobs at all).
    std::optional<int32_t> highestListedJob(const std::string& user);
    // The newest job of this name and user the printer lists with a number above `above`, asked when the
    // connection broke after the printer took a document; absent when the printer does not answer or lists
    // none. An older job of the same name ("Untitled" again) is never taken for the lost one.
    // Without `above` (the printer did not answer before the send) only a job the printer made after
    // `sentAt`, by its own clock, and that is no other job of ours, is taken; one whose age it does not tell
    // is not. `answered`, when given, tells whether the printer answered the lists.
    std::optional<RemoteJobStatus> findJob(const std::string& jobName, const std::string& user,
                                           std::optional<int32_t> above, std::chrono::steady_clock::time_point sentAt,
                                           bool* answered = nullptr);
    // The job groups of the printer's lists of the user's unfinished and finished jobs, with the attributes
    // findJob reads; absent when the printer does not answer or answers neither list.
    std::optional<std::vector<IPPAttributeGroup>> listedJobs(const std::string& user);
    // The status of a job whose number the printer never told: found again by name, else unknown.
    std::optional<RemoteJobStatus> unconfirmedStatus(int32_t placeholder);
    std::chrono::steady_clock::time_point now() const;

    const std::string uri_;
    const std::string path_;
    const std::string address_;
    CertificateTrust& trust_;
    const Options options_;
    IPPClient client_;
    std::function<std::optional<std::vector<IPPAttribute>>()> queueCapabilities_;

    // Jobs the printer took without confirming them (the connection broke after the document went out):
    // numbers below 0 stand for them until the printer lists them again.
    struct Unconfirmed {
        std::string jobName;
        std::string user;
        // Every job the printer listed before the document was sent has a number up to this; absent when it
        // could not tell, and then no listed job can be known to be this one.
        std::optional<int32_t> listedBefore;
        std::optional<int32_t> found;
        std::chrono::steady_clock::time_point sentAt{};
        // Since when the printer answers its lists without this job; absent while it does not answer or
        // lists it.
        std::optional<std::chrono::steady_clock::time_point> unlistedSince = std::nullopt;
        // Once found: the last status the printer told of it, and whether it was last reported as not answering.
        std::optional<RemoteJobStatus> lastSeen = std::nullopt;
        bool away = false;
    };
    // Records a job the printer confirmed under its number, to know it again by; a number the printer gave
    // before to a job of ours that has not ended gives the new job a placeholder number instead.
    RemoteJobStatus confirmed(RemoteJobStatus status, const SentJob& sent);
    // Hands out the next placeholder number for a job kept in unconfirmed_; lock_ must be held.
    int32_t placeholderLocked(Unconfirmed job);

    // The status of a job of ours at the printer's number `remoteJob`, asked as its owner and checked against
    // what was sent; the lost status when the printer has another job under that number.
    std::optional<RemoteJobStatus> checkedStatus(int32_t remoteJob, int32_t reportedAs, const SentJob& sent);
    std::optional<RemoteJobStatus> uncheckedStatus(int32_t remoteJob);
    // The lost status of a job, remembered for a job known by the printer's own number.
    RemoteJobStatus lostJob(int32_t remoteJob, int32_t reportedAs);
    // Whether the printer has been up for less time than has passed since the send: it started afresh since,
    // and what it had then is gone. Unknown when it does not answer; no when it does not say.
    Restarted restartedSince(std::chrono::steady_clock::time_point sentAt);
    // Records what a status ask came to for a job known by the printer's number.
    void remember(int32_t remoteJob, const std::optional<RemoteJobStatus>& reported, bool away);

    // Guards answering_, statusUnansweredAt_, unconfirmed_, sent_ and nextPlaceholder_.
    std::mutex lock_;
    std::map<int32_t, Unconfirmed> unconfirmed_;
    // Jobs the printer confirmed, by its number, until their status is seen to end. A number given again
    // while the earlier job under it is still here means the printer started afresh: the earlier job is lost.
    struct Confirmed {
        SentJob sent;
        bool lost = false;
    };
    std::map<int32_t, Confirmed> sent_;
    // The printer answered the last ask for its attributes (or was not asked yet).
    bool answering_ = true;
    // The printer's attributes from its last good answer; guarded by its own lock.
    RefreshedAnswer<Attributes> attributes_;
    // When a job's status last could not be asked for want of an answer: for cacheLifetime after, jobs are
    // reported as waiting for the printer without asking it again, so that an unreachable printer does not
    // hold every ask for its time-out.
    std::optional<std::chrono::steady_clock::time_point> statusUnansweredAt_;
    int32_t nextPlaceholder_ = -1;
};

}  // namespace tarnix
