// The service's client of the CUPS scheduler on this computer: the queues, a queue's attributes and live state,
// the status of a forwarded job and cancelling it, each as one IPP/2.0 request on a connection of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "access/ipp_client.h"
#include "cups/cups_error.h"
#include "cups/cups_queue.h"
#include "printer/remote_job_status.h"
#include "wire/ipp_message.h"

namespace tarnix {

// A plain value: copies share nothing but the process-wide request-id counter, so the sharing thread, the
// printers' delivery queues and the connection threads each call a copy of their own at the same time.
class CUPSClient {
public:
    // How long a call waits for CUPS to answer.
    static constexpr int kReceiveTimeout = 30;
    // Where CUPS listens when CUPS_SERVER names nothing, in the order they are tried.
    static const std::vector<std::string>& socketPaths();

    // CUPS_SERVER when it is set and not empty, else the first of socketPaths() that exists, else
    // localhost:631.
    static IPPEndpoint defaultEndpoint();
    // The same rule over a given CUPS_SERVER value and socket list.
    static IPPEndpoint endpointFor(const std::optional<std::string>& cupsServer,
                                   const std::vector<std::string>& candidates);

    // The account this process runs as, which CUPS records as the requesting user of our own requests; its
    // decimal id when the account has no name.
    static std::string processAccountName();

    CUPSClient(IPPEndpoint endpoint, std::string defaultUser);

    const IPPClient& client() const { return client_; }
    // The requesting-user-name of every request that names no user.
    std::string defaultUser;

    // "ipp://localhost/printers/" + the percent-encoded name, and the HTTP path of requests about the queue.
    static std::string printerURI(std::string_view queueName);
    static std::string printerPath(std::string_view queueName);

    // CUPS-Get-Printers; CUPS without printers (client-error-not-found) gives an empty list.
    std::vector<CUPSQueue> queues() const;
    // Get-Printer-Attributes for "all" and "media-col-database".
    std::vector<IPPAttribute> attributes(const std::string& queueName) const;
    // Get-Printer-Attributes for printer-state, printer-state-reasons and printer-is-accepting-jobs.
    std::vector<IPPAttribute> state(const std::string& queueName) const;
    // Get-Job-Attributes of a CUPS job.
    RemoteJobStatus jobStatus(int32_t id) const;
    // Cancel-Job of a CUPS job, as the user given, else as defaultUser.
    void cancelJob(int32_t id, const std::optional<std::string>& user) const;
    // A plain Print-Job of the document to the queue.
    RemoteJobStatus printJob(const std::string& queueName, std::span<const uint8_t> document, const std::string& format,
                             const std::string& jobName, const std::optional<std::string>& user,
                             std::vector<IPPAttribute> jobAttributes) const;

    // Sends a request and returns CUPS's answer, whatever its status; transport errors pass through.
    IPPMessage send(const IPPMessage& request, const std::string& path,
                    std::span<const uint8_t> document = {}) const;

    // A job group read as a status of the given id; missing or mistyped attributes take their defaults.
    static RemoteJobStatus status(int32_t id, const IPPAttributeGroup& group);

    // How each answer is read; each throws CUPSError for a refusal and never for odd attributes.
    static std::vector<CUPSQueue> queuesFrom(const IPPMessage& answer);
    static std::optional<CUPSQueue> queueFrom(const IPPAttributeGroup& group);
    static std::vector<IPPAttribute> printerAttributesFrom(const IPPMessage& answer);
    static RemoteJobStatus jobStatusFrom(int32_t id, const IPPMessage& answer);
    static void checkCancelAnswer(const IPPMessage& answer);
    static RemoteJobStatus printJobFrom(const IPPMessage& answer);

private:
    IPPClient client_;
};

}  // namespace tarnix
