// Fuzz target of the CUPS client's reading of answers: any bytes taken as CUPS's IPP answer are either refused
// (a decoding error or a CUPSError with its text) or read as queues, printer attributes, a job status or a
// Print-Job result; the queues then go through the sharing plan, whose paths and names come out of CUPS's text
// and must stay safe. Anything else aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "cups/cups_client.h"
#include "cups/media_names.h"
#include "cups/readiness.h"
#include "cups/sharing_plan.h"
#include "wire/ipp_codec.h"

namespace {

using namespace tarnix;

[[noreturn]] void fail(const char* what, const std::string& detail = "") {
    std::fprintf(stderr, "cups_answer: %s %s\n", what, detail.c_str());
    std::abort();
}

template <class Call>
void readOrRefuse(Call call) {
    try {
        call();
    } catch (const CUPSError& error) {
        if (error.message().empty()) fail("CUPSError without text");
    }
}

bool safePathPiece(const std::string& piece) {
    if (piece.empty() || piece == "." || piece == "..") return false;
    for (const char c : piece) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '-' || c == '.';
        if (!kept) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    IPPMessage answer;
    try {
        answer = IPPDecoder::decode(std::span<const uint8_t>(data, size)).message;
    } catch (const IPPDecodingError&) {
        return 0;
    }
    std::vector<CUPSQueue> queues;
    readOrRefuse([&] { queues = CUPSClient::queuesFrom(answer); });
    readOrRefuse([&] {
        auto attributes = CUPSClient::printerAttributesFrom(answer);
        (void)QueueReadiness::from(attributes);
        auto repairs = MediaNames::repairs(attributes);
        for (const auto& [repaired, original] : repairs) {
            if (MediaNames::conforming(original) != repaired) fail("repair map disagrees with the rule", original);
        }
        (void)MediaNames::rewrite(attributes, [](const std::string& name) { return MediaNames::conforming(name); });
    });
    readOrRefuse([&] { (void)CUPSClient::jobStatusFrom(1, answer); });
    readOrRefuse([&] { CUPSClient::checkCancelAnswer(answer); });
    readOrRefuse([&] { (void)CUPSClient::printJobFrom(answer); });

    for (const auto& queue : queues) {
        if (!queue.name.empty() && queue.info.empty()) fail("queue without a description", queue.name);
    }
    SharingPlan::Rules rules("Mac", {}, 8631, {}, {}, {}, SharingPlan::defaultNameFormat, {});
    SharingPlan plan(queues, rules);
    if (plan.entries.size() + plan.skipped.size() != queues.size()) fail("plan lost a queue");
    for (const auto& entry : plan.entries) {
        const std::string prefix = "printers/";
        if (!entry.resourcePath.starts_with(prefix) || !safePathPiece(entry.resourcePath.substr(prefix.size()))) {
            fail("unsafe resource path", entry.resourcePath);
        }
        if (entry.name.empty() || entry.name.size() >= 64) fail("service name out of bounds", entry.name);
    }
    return 0;
}
