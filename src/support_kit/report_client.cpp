// Posting reports with libcurl.
#include "support_kit/report_client.h"

#include <curl/curl.h>
#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <mutex>

#include "common/text.h"
#include "json/json.h"
#include "support_kit/web_address.h"

namespace tarnix {

namespace {

// The answer's body matters only for a refusal's message; a server that sends more than this is not giving one.
constexpr size_t kMaxAnswerBytes = 64 * 1024;

void initializeCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t collectAnswer(char* data, size_t size, size_t count, void* context) {
    auto* body = static_cast<std::string*>(context);
    const size_t bytes = size * count;
    if (body->size() < kMaxAnswerBytes) body->append(data, std::min(bytes, kMaxAnswerBytes - body->size()));
    return bytes;
}

bool isLoopbackHost(std::string host) {
    host = text::asciiLowercased(std::move(host));
    if (host == "localhost" || host == "[::1]") return true;
    in_addr address{};
    return ::inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

// A header value cannot carry a line break: anything below a blank becomes one.
std::string headerSafe(std::string text) {
    std::replace_if(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }, ' ');
    return text;
}

struct CurlHandle {
    CURL* handle = curl_easy_init();
    curl_slist* headers = nullptr;
    ~CurlHandle() {
        curl_slist_free_all(headers);
        if (handle != nullptr) curl_easy_cleanup(handle);
    }
};

ReportClient::Outcome perform(const std::shared_ptr<const HTTPClientSession>& session, const std::string& endpoint,
                              const std::string& userAgent, const std::string& body) {
    CurlHandle curl;
    if (curl.handle == nullptr) return ReportClient::Outcome::unreachable("the HTTP client could not be set up");
    char errorText[CURL_ERROR_SIZE] = {};
    std::string answer;
    const auto& options = session->options();
    // Only the two headers of the format besides libcurl's own (Host, Accept, Content-Length); an empty Expect
    // stops libcurl from waiting for "100 Continue" before a large body.
    curl.headers = curl_slist_append(curl.headers, "Content-Type: application/json");
    curl.headers = curl_slist_append(curl.headers, "Expect:");
    CURL* h = curl.handle;
    curl_easy_setopt(h, CURLOPT_URL, endpoint.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.caFile) curl_easy_setopt(h, CURLOPT_CAINFO, options.caFile->c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, curl.headers);
    const std::string agent = headerSafe(userAgent);
    curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collectAnswer);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);

    const CURLcode result = curl_easy_perform(h);
    if (result != CURLE_OK) {
        return ReportClient::Outcome::unreachable(errorText[0] != '\0' ? errorText : curl_easy_strerror(result));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status == 0) return ReportClient::Outcome::unreachable("no HTTP response");
    return ReportClient::outcomeOf(status, answer);
}

}  // namespace

HTTPClientSession::HTTPClientSession(Options options) : options_(std::move(options)) { initializeCurl(); }

std::shared_ptr<const HTTPClientSession> HTTPClientSession::standard() {
    static const auto session = std::make_shared<const HTTPClientSession>(Options{});
    return session;
}

std::future<ReportClient::Outcome> ReportClient::ready(Outcome outcome) {
    std::promise<Outcome> promise;
    promise.set_value(std::move(outcome));
    return promise.get_future();
}

std::future<ReportClient::Outcome> ReportClient::send(const DiagnosticReport& report) const {
    if (auto problem = report.problem()) return ready(Outcome::refused(0, std::move(*problem)));
    std::string body;
    try {
        body = report.encoded();
    } catch (const std::exception& e) {
        return ready(Outcome::refused(0, std::string("couldn't encode the report: ") + e.what()));
    }
    return post(std::move(body));
}

bool ReportClient::isAllowedEndpoint(std::string_view endpoint) {
    const auto address = WebAddress::parse(endpoint);
    if (!address || !address->host || address->host->empty()) return false;
    const std::string scheme = text::asciiLowercased(address->scheme);
    if (scheme == "https") return true;
    return scheme == "http" && isLoopbackHost(*address->host);
}

std::future<ReportClient::Outcome> ReportClient::post(std::string body) const {
    if (!isAllowedEndpoint(endpoint)) {
        return ready(Outcome::refused(0, "the report endpoint " + endpoint + " isn't an https address"));
    }
    if (!session) return ready(Outcome::refused(0, "no HTTP client session"));
    // The worker holds its own copies: the client may change or go away while the report travels.
    return std::async(std::launch::async, [session = session, endpoint = endpoint, userAgent = userAgent,
                                           body = std::move(body)] {
        // A write to a server that has gone (the body, or TLS's closing alert) must fail with EPIPE rather than
        // raise SIGPIPE, which would end the whole application: libcurl ignores SIGPIPE for us only with signals
        // enabled, which threads cannot use. Blocked on this thread of ours, a SIGPIPE left pending goes with it.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        return perform(session, endpoint, userAgent, body);
    });
}

ReportClient::Outcome ReportClient::outcomeOf(long status, std::string_view body) {
    if (status >= 200 && status <= 299) return Outcome::sent();
    if (status >= 400 && status <= 499) {
        std::string message = "refused";
        try {
            const json::Value answer = json::parse(body);
            const bool allTexts = answer.is_object() && std::all_of(answer.begin(), answer.end(),
                                                                     [](const json::Value& v) { return v.is_string(); });
            if (allTexts && answer.contains("error")) message = answer.at("error").get<std::string>();
        } catch (const json::SyntaxError&) {
        }
        return Outcome::refused(static_cast<int>(status), std::move(message));
    }
    return Outcome::unreachable("server answered " + std::to_string(status));
}

}  // namespace tarnix
