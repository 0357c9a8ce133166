// Helpers shared by the printer-object tests: a settable clock, a destination that records what it gets, a
// job log kept in memory, and IPP requests built, posted and answered the way a client would.
#pragma once

#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "printer/spool_record.h"
#include "printer/virtual_printer.h"
#include "printer_attributes_support.h"
#include "testkit/temp_dir.h"
#include "wire/ipp_codec.h"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (g++ ships no header for it): empties the quarantine of freed memory, which would
// otherwise stay resident and hide what a test measures.
extern "C" void __sanitizer_purge_allocator();
#endif

namespace tarnix::testing_support {

using TimePoint = std::chrono::system_clock::time_point;

// A small PDF the printer tests send as a document.
inline const Bytes kPDF = bytesOf("%PDF-1.4\n1 0 obj<</Type/Catalog>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n");

inline IPPAttribute attribute(std::string name, IPPValue value) {
    return IPPAttribute(std::move(name), std::move(value));
}

// Bytes of the process resident in memory now, after freed memory went back to the system.
inline int64_t residentBytes() {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_purge_allocator();
#endif
    ::malloc_trim(0);
    std::ifstream statm("/proc/self/statm");
    int64_t size = 0;
    int64_t resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// Waits until `done` holds, up to `seconds`; whether it did. For what the printer does in the background.
inline bool eventually(const std::function<bool()>& done, int seconds = 60) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Holds back whoever waits on it (a destination's beforeDeliver, say) until the test opens it.
class Gate {
public:
    std::function<void()> waiter() const {
        auto future = waiting_;
        return [future] { future.wait(); };
    }
    void open() { opened_.set_value(); }

private:
    std::promise<void> opened_;
    std::shared_future<void> waiting_ = opened_.get_future().share();
};

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TemporaryFolder : public test::TempDir {
public:
    TemporaryFolder() : TempDir("tarnix-printer") {}
};

// The names in a folder, sorted; empty when it does not exist.
inline std::vector<std::string> listing(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A spool listing without the markers of deliveries under way, and without the hidden temporary of a record
// being rewritten (a delivery that begins counts its attempt in its record, a recovered one is given its
// identity), either of which a listing taken while deliveries run may catch.
inline std::vector<std::string> withoutMarkers(std::vector<std::string> names) {
    std::erase_if(names, [](const std::string& name) {
        return name.ends_with(".delivering") || SpoolRecord::isTemporaryName(name);
    });
    return names;
}

// A clock that stands still until a test moves it.
class ManualClock {
public:
    explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1'772'357'400)))
        : now_(std::make_shared<Shared>(start)) {}

    VirtualPrinter::Clock function() const {
        auto now = now_;
        return [now] {
            std::lock_guard guard(now->lock);
            return now->time;
        };
    }
    TimePoint now() const {
        std::lock_guard guard(now_->lock);
        return now_->time;
    }
    void advance(std::chrono::system_clock::duration by) {
        std::lock_guard guard(now_->lock);
        now_->time += by;
    }

private:
    struct Shared {
        explicit Shared(TimePoint t) : time(t) {}
        std::mutex lock;
        TimePoint time;
    };
    std::shared_ptr<Shared> now_;
};

// Saves nothing; remembers every document and answers with the files and notes it is told to, or throws.
class RecordingDestination : public Destination {
public:
    Delivery deliver(const ReceivedDocument& document) override {
        std::function<void()> before;
        {
            std::lock_guard guard(lock_);
            received_.push_back(keepData ? document : withoutData(document));
            before = beforeDeliver;
        }
        if (before) before();
        std::lock_guard guard(lock_);
        if (failure) std::rethrow_exception(failure);
        Delivery delivery;
        delivery.files.push_back(std::filesystem::path("/tmp/saved") /
                                 ("job-" + std::to_string(document.jobID) + "-" +
                                  std::to_string(document.documentNumber) + ".pdf"));
        delivery.notes = notes;
        return delivery;
    }
    std::optional<std::vector<std::string>> liveDocumentFormats() override {
        std::lock_guard guard(lock_);
        return liveFormats;
    }
    std::optional<std::vector<IPPAttribute>> capabilities() override {
        std::lock_guard guard(lock_);
        return importedCapabilities;
    }

    std::vector<ReceivedDocument> received() const {
        std::lock_guard guard(lock_);
        return received_;
    }

    // Set before the printer is used.
    std::exception_ptr failure;
    std::vector<std::string> notes;
    std::optional<std::vector<std::string>> liveFormats;
    std::optional<std::vector<IPPAttribute>> importedCapabilities;
    // Runs inside deliver(), outside this destination's lock.
    std::function<void()> beforeDeliver;
    // False: received() keeps each document's facts but not its bytes, for tests that measure memory.
    bool keepData = true;

private:
    static ReceivedDocument withoutData(const ReceivedDocument& document) {
        ReceivedDocument facts;
        facts.jobID = document.jobID;
        facts.jobName = document.jobName;
        facts.userName = document.userName;
        facts.declaredFormat = document.declaredFormat;
        facts.format = document.format;
        facts.receivedAt = document.receivedAt;
        facts.documentNumber = document.documentNumber;
        facts.printerName = document.printerName;
        facts.clientAddress = document.clientAddress;
        return facts;
    }

    mutable std::mutex lock_;
    std::vector<ReceivedDocument> received_;
};

// A job log without a file that keeps its entries for the test to read.
class MemoryLog {
public:
    MemoryLog() : log_(std::make_shared<JobLog>(std::nullopt)) {
        auto entries = entries_;
        log_->onEntry = [entries](const JobLogEntry& entry) {
            std::lock_guard guard(entries->lock);
            entries->list.push_back(entry);
        };
    }
    const std::shared_ptr<JobLog>& log() const { return log_; }
    std::vector<JobLogEntry> entries() const {
        std::lock_guard guard(entries_->lock);
        return entries_->list;
    }
    std::vector<JobLogEntry> entries(const std::string& event) const {
        std::vector<JobLogEntry> out;
        for (auto& entry : entries()) {
            if (entry.event == event) out.push_back(entry);
        }
        return out;
    }

private:
    struct Entries {
        std::mutex lock;
        std::vector<JobLogEntry> list;
    };
    std::shared_ptr<Entries> entries_ = std::make_shared<Entries>();
    std::shared_ptr<JobLog> log_;
};

// A request with the charset, language and printer-uri every client sends, then `operation` and `job`.
inline IPPMessage ippRequest(IPPOperation operation, std::vector<IPPAttribute> more = {},
                             std::vector<IPPAttribute> job = {}, uint32_t requestID = 1) {
    IPPMessage message;
    message.majorVersion = 2;
    message.minorVersion = 0;
    message.code = operation.rawValue();
    message.requestID = requestID;
    std::vector<IPPAttribute> attributes{
        IPPAttribute("attributes-charset", IPPValue::charset("utf-8")),
        IPPAttribute("attributes-natural-language", IPPValue::naturalLanguage("en")),
        IPPAttribute("printer-uri", IPPValue::uri("ipp://localhost:8631/ipp/print"))};
    for (auto& attribute : more) attributes.push_back(std::move(attribute));
    message.groups.emplace_back(IPPGroupTag::operation, std::move(attributes));
    if (!job.empty()) message.groups.emplace_back(IPPGroupTag::job, std::move(job));
    return message;
}

inline HTTPRequest postBytes(Bytes body, std::string host = "printer.local:8631") {
    HTTPRequest request;
    request.method = "POST";
    request.target = "/ipp/print";
    request.version = "HTTP/1.1";
    request.headers = {{"host", std::move(host)}, {"content-type", "application/ipp"}, {"user-agent", "Tests/1"}};
    request.body = std::move(body);
    return request;
}

inline HTTPRequest post(const IPPMessage& message, const Bytes& document = {}) {
    Bytes body = IPPEncoder::encode(message);
    body.insert(body.end(), document.begin(), document.end());
    return postBytes(std::move(body));
}

inline IPPMessage decodeAnswer(const HTTPResponse& response) {
    if (response.status != 200) throw std::runtime_error("HTTP " + std::to_string(response.status));
    return IPPDecoder::decode(response.body).message;
}

// The first value's text of an attribute in the first group with `tag`; empty when missing.
inline std::string textIn(const IPPMessage& message, IPPGroupTag tag, const std::string& name) {
    const IPPAttribute* attribute = message.attribute(name, tag);
    if (!attribute || !attribute->value()) return {};
    return attribute->value()->stringValue().value_or("");
}

inline std::optional<int32_t> integerIn(const IPPMessage& message, IPPGroupTag tag, const std::string& name) {
    const IPPAttribute* attribute = message.attribute(name, tag);
    if (!attribute || !attribute->value()) return std::nullopt;
    return attribute->value()->intValue();
}

inline std::string statusMessage(const IPPMessage& answer) {
    return textIn(answer, IPPGroupTag::operation, "status-message");
}

// A printer of the reference configuration with a recording destination, a memory log and a manual clock.
struct PrinterRig {
    ManualClock clock;
    MemoryLog log;
    std::shared_ptr<RecordingDestination> destination = std::make_shared<RecordingDestination>();
    std::shared_ptr<VirtualPrinter> printer;

    explicit PrinterRig(std::optional<std::filesystem::path> spool = std::nullopt, int32_t firstJobID = 1,
                        std::shared_ptr<Destination> other = nullptr) {
        start({.firstJobID = firstJobID, .spool = std::move(spool)}, std::move(other));
    }
    explicit PrinterRig(VirtualPrinter::Options options, std::shared_ptr<Destination> other = nullptr) {
        start(std::move(options), std::move(other));
    }

    // Makes the printer (anew) with `options`, on the rig's clock unless they give one, and the recording
    // destination unless `other` is given.
    void start(VirtualPrinter::Options options, std::shared_ptr<Destination> other = nullptr) {
        if (!options.clock) options.clock = clock.function();
        printer = std::make_shared<VirtualPrinter>(referencePrinter(),
                                                   other ? other : std::shared_ptr<Destination>(destination),
                                                   log.log(), std::move(options));
    }

    // From a client on the network.
    IPPMessage send(const IPPMessage& message, const Bytes& document = {}) {
        return sendFrom("192.168.1.30", message, document);
    }
    IPPMessage sendFrom(const std::string& address, const IPPMessage& message, const Bytes& document = {}) {
        return decodeAnswer(printer->respond(post(message, document), address));
    }
};

}  // namespace tarnix::testing_support

namespace tarnix {

// Reaches the printer's internal steps, for the tests that must act between two of them.
class VirtualPrinterTestPeer {
public:
    static std::vector<std::shared_ptr<Job>> staleJobs(VirtualPrinter& printer, VirtualPrinter::TimePoint now) {
        return printer.staleJobs(now);
    }
    static void expire(VirtualPrinter& printer, const std::vector<std::shared_ptr<Job>>& jobs,
                       VirtualPrinter::TimePoint now) {
        printer.expire(jobs, now);
    }
};

}  // namespace tarnix
