// OpenSSL over our own sockets: non-blocking descriptors driven with poll, so that every wait has a deadline and
// close() from another thread wakes a waiting read.
#include "access/tls_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>

namespace tarnix {
namespace {

using Clock = std::chrono::steady_clock;

// The wait for a client connection when the caller names no connect time-out, and what the handshake may take
// on top of the connect time-out.
constexpr int kDefaultConnectTimeout = 25;
constexpr int kHandshakeGrace = 5;

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE when the peer has gone; this one sends with
// MSG_NOSIGNAL, as every other stream of ours does, and leaves readiness waits to the stream.
int bioWrite(BIO* bio, const char* data, int size) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    ssize_t n;
    do {
        n = ::send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int bioRead(BIO* bio, char* data, int size) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    ssize_t n;
    do {
        n = ::recv(fd, data, static_cast<size_t>(size), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

long bioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* socketMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarnix socket");
        BIO_meth_set_write(m, bioWrite);
        BIO_meth_set_read(m, bioRead);
        BIO_meth_set_ctrl(m, bioControl);
        BIO_meth_set_create(m, bioCreate);
        return m;
    }();
    return method;
}

// The reason of the last OpenSSL failure on this thread, without the numeric prefix; the queue is cleared.
std::string openSSLReason(int sslError, bool timedOut) {
    if (timedOut) return "the printer didn't answer";
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code != 0) {
        const char* reason = ERR_reason_error_string(code);
        if (reason != nullptr) return reason;
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        return text;
    }
    if (sslError == SSL_ERROR_SYSCALL && errno != 0) return std::strerror(errno);
    return "the connection closed during the handshake";
}

std::string subjectSummary(X509* certificate) {
    X509_NAME* name = X509_get_subject_name(certificate);
    if (name == nullptr) return "";
    const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index >= 0) {
        ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
        unsigned char* utf8 = nullptr;
        const int size = ASN1_STRING_to_UTF8(&utf8, value);
        if (size >= 0) {
            std::string text(reinterpret_cast<char*>(utf8), static_cast<size_t>(size));
            OPENSSL_free(utf8);
            return text;
        }
    }
    BIO* out = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(out, name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string text(data, static_cast<size_t>(size > 0 ? size : 0));
    BIO_free(out);
    return text;
}

// One client handshake's decision, reached from the verify callback through the SSL object.
struct Decision {
    const TLSClient::Accept* accept = nullptr;
    std::optional<PresentedCertificate> refused;
};

int decisionIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Replaces OpenSSL's verification: the system's verdict (chain and host name or address) is only an input;
// the caller's accept hook decides.
int verifyCertificate(X509_STORE_CTX* store, void*) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* decision = ssl != nullptr ? static_cast<Decision*>(SSL_get_ex_data(ssl, decisionIndex())) : nullptr;
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (decision == nullptr || leaf == nullptr) return 0;
    const bool systemTrusted = X509_verify_cert(store) == 1;
    unsigned char* der = nullptr;
    const int size = i2d_X509(leaf, &der);
    if (size <= 0) return 0;
    Bytes bytes(der, der + size);
    OPENSSL_free(der);
    auto presented = PresentedCertificate::fromDER(bytes, subjectSummary(leaf), systemTrusted);
    const bool accepted = (*decision->accept)(presented);
    if (!accepted) {
        decision->refused = std::move(presented);
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    }
    return accepted ? 1 : 0;
}

void setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

TLSError TLSError::setup(std::string text) { return TLSError("TLS setup failed: " + text); }

TLSContext::~TLSContext() { SSL_CTX_free(context_); }

std::shared_ptr<TLSContext> TLSContext::server(const std::filesystem::path& bundle, const std::string& passphrase) {
    std::ifstream in(bundle, std::ios::binary);
    if (!in) throw SocketError::system("open " + bundle.string(), errno);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto* cursor = reinterpret_cast<const unsigned char*>(data.data());
    PKCS12* p12 = d2i_PKCS12(nullptr, &cursor, static_cast<long>(data.size()));
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* chain = nullptr;
    const bool parsed = p12 != nullptr && PKCS12_parse(p12, passphrase.c_str(), &key, &certificate, &chain) == 1 &&
                        key != nullptr && certificate != nullptr;
    PKCS12_free(p12);
    const unsigned long code = parsed ? 0 : ERR_peek_last_error();
    ERR_clear_error();
    auto release = [&] {
        EVP_PKEY_free(key);
        X509_free(certificate);
        sk_X509_pop_free(chain, X509_free);
    };
    if (!parsed) {
        release();
        throw TLSError::setup("could not load " + bundle.string() + " (" +
                              std::to_string(static_cast<int>(ERR_GET_REASON(code))) + ")");
    }
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    auto result = std::shared_ptr<TLSContext>(new TLSContext(context));
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // No TLS 1.3 session tickets: OpenSSL sends them after the handshake, where a CUPS client with a time-out
    // (ipptool -T, the ipp backend, both on GnuTLS) meets them after its request and gives the connection up.
    // TLS 1.2 clients still resume from the session cache.
    SSL_CTX_set_num_tickets(context, 0);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_SERVER);
    const bool ok = SSL_CTX_use_certificate(context, certificate) == 1 && SSL_CTX_use_PrivateKey(context, key) == 1 &&
                    SSL_CTX_check_private_key(context) == 1;
    for (int i = 0; ok && chain != nullptr && i < sk_X509_num(chain); ++i) {
        SSL_CTX_add1_chain_cert(context, sk_X509_value(chain, i));
    }
    release();
    if (!ok) {
        ERR_clear_error();
        throw TLSError::setup("could not use the identity in " + bundle.string());
    }
    return result;
}

std::shared_ptr<TLSContext> TLSContext::client(const std::optional<std::filesystem::path>& caFile) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    auto result = std::shared_ptr<TLSContext>(new TLSContext(context));
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(context, verifyCertificate, nullptr);
    if (caFile) {
        SSL_CTX_load_verify_locations(context, caFile->c_str(), nullptr);
    } else {
        SSL_CTX_set_default_verify_paths(context);
    }
    ERR_clear_error();
    return result;
}

TLSStream::TLSStream(std::shared_ptr<SocketStream> socket, ssl_st* ssl, int receiveTimeout)
    : socket_(std::move(socket)), fd_(socket_->fd()), ssl_(ssl), receiveTimeout_(receiveTimeout) {}

TLSStream::~TLSStream() {
    close();
    SSL_free(ssl_);
}

ssl_st* TLSStream::newSSL(const std::shared_ptr<TLSContext>& context, int fd) {
    setNonBlocking(fd);
    SSL* ssl = SSL_new(context->native());
    BIO* bio = BIO_new(socketMethod());
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    SSL_set_bio(ssl, bio, bio);
    return ssl;
}

template <class Call>
TLSStream::Outcome TLSStream::drive(Call call, std::optional<Clock::time_point> deadline, int* sslError,
                                    std::chrono::seconds stall) {
    while (true) {
        if (closed_) return Outcome::closed;
        ERR_clear_error();
        errno = 0;
        const int result = call();
        if (result > 0) return Outcome::done;
        const int error = SSL_get_error(ssl_, result);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            if (sslError != nullptr) *sslError = error;
            return Outcome::failed;
        }
        // The same wait as a plain socket stream's: rounded up, never ended before the deadline.
        std::optional<Clock::time_point> until = deadline;
        if (stall.count() > 0) until = std::min(until.value_or(Clock::time_point::max()), Clock::now() + stall);
        bool ready = false;
        try {
            ready = waitUntilReady(fd_, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), until,
                                   "poll");
        } catch (const SocketError&) {
            if (sslError != nullptr) *sslError = SSL_ERROR_SYSCALL;
            return Outcome::failed;
        }
        if (!ready) return Outcome::timedOut;
    }
}

std::shared_ptr<TLSStream> TLSStream::accept(std::shared_ptr<SocketStream> socket,
                                             const std::shared_ptr<TLSContext>& context, int receiveTimeout,
                                             std::chrono::milliseconds handshakeTimeout, std::string* failure) {
    SSL* ssl = newSSL(context, socket->fd());
    std::shared_ptr<TLSStream> stream(new TLSStream(std::move(socket), ssl, receiveTimeout));
    int sslError = 0;
    const auto outcome = stream->drive([&] { return SSL_accept(ssl); }, Clock::now() + handshakeTimeout, &sslError);
    if (outcome != Outcome::done) {
        if (failure != nullptr) {
            *failure = outcome == Outcome::timedOut ? "the handshake took too long"
                                                    : openSSLReason(sslError, false);
        }
        ERR_clear_error();
        return nullptr;
    }
    return stream;
}

bool TLSStream::isAddress(const std::string& text) {
    unsigned char buffer[16];
    return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

std::shared_ptr<TLSStream> TLSStream::connect(const std::string& host, uint16_t port, const std::string& serverName,
                                              int timeout, std::optional<int> connectTimeout,
                                              const TLSClient::Accept& accept,
                                              const std::shared_ptr<TLSContext>& context) {
    if (port == 0) throw TLSClientError::handshake("bad port 0");
    static const std::shared_ptr<TLSContext> system = TLSContext::client();
    const auto& ctx = context ? context : system;
    const int connectSeconds = connectTimeout.value_or(kDefaultConnectTimeout);
    const auto deadline = Clock::now() + std::chrono::seconds(connectSeconds + kHandshakeGrace);

    std::shared_ptr<SocketStream> socket;
    try {
        socket = SocketStream::connect(host, port, timeout, connectSeconds);
    } catch (const SocketError& error) {
        throw TLSClientError::handshake(error.message());
    }
    SSL* ssl = newSSL(ctx, socket->fd());
    std::shared_ptr<TLSStream> stream(new TLSStream(std::move(socket), ssl, timeout));

    // The certificate is checked against the name (or address) the caller expects, so that a certificate a CA
    // signed for some other name is not taken as trusted. Address literals get no SNI (RFC 6066).
    if (isAddress(serverName)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), serverName.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, serverName.c_str());
        SSL_set1_host(ssl, serverName.c_str());
    }
    Decision decision;
    decision.accept = &accept;
    SSL_set_ex_data(ssl, decisionIndex(), &decision);
    int sslError = 0;
    const auto outcome = stream->drive([&] { return SSL_connect(ssl); }, deadline, &sslError);
    SSL_set_ex_data(ssl, decisionIndex(), nullptr);
    if (outcome == Outcome::done) return stream;
    const std::string reason = openSSLReason(sslError, outcome == Outcome::timedOut);
    stream->close();
    if (decision.refused) throw TLSClientError::refused(*decision.refused);
    throw TLSClientError::handshake(reason);
}

void TLSStream::installConnector() {
    TLSClient::setConnector([](const std::string& host, uint16_t port, const std::string& serverName, int timeout,
                               std::optional<int> connectTimeout,
                               const TLSClient::Accept& accept) -> std::shared_ptr<ByteStream> {
        return connect(host, port, serverName, timeout, connectTimeout, accept);
    });
}

Bytes TLSStream::read(size_t maxLength) {
    std::optional<Bytes> got = readUntil(maxLength, std::nullopt);
    return got ? std::move(*got) : Bytes{};
}

std::optional<Bytes> TLSStream::receiveWithin(size_t maxLength, std::chrono::milliseconds wait) {
    return readUntil(maxLength, wait);
}

std::optional<Bytes> TLSStream::readUntil(size_t maxLength, std::optional<std::chrono::milliseconds> wait) {
    if (maxLength == 0 || closed_) return Bytes{};
    std::unique_lock lock(io_);
    Bytes buffer(maxLength);
    size_t got = 0;
    const auto now = Clock::now();
    std::optional<Clock::time_point> deadline;
    if (receiveTimeout_ > 0) deadline = now + std::chrono::seconds(receiveTimeout_);
    // The caller's wait ends the read without ending the stream; the receive time-out ends both.
    const bool callerFirst = wait && (!deadline || now + *wait < *deadline);
    if (callerFirst) deadline = now + std::max(*wait, std::chrono::milliseconds(0));
    const auto outcome = drive([&] { return SSL_read_ex(ssl_, buffer.data(), maxLength, &got); }, deadline, nullptr);
    ERR_clear_error();
    if (outcome == Outcome::timedOut) {
        // Nothing came in time, which is no end of the stream unless the receive time-out says so.
        if (callerFirst) return std::nullopt;
        lock.unlock();
        close();
        return Bytes{};
    }
    if (outcome != Outcome::done) return Bytes{};
    buffer.resize(got);
    return buffer;
}

void TLSStream::writePart(std::span<const uint8_t> data) {
    if (data.empty()) return;
    std::lock_guard lock(io_);
    size_t written = 0;
    int sslError = 0;
    const auto outcome = drive([&] { return SSL_write_ex(ssl_, data.data(), data.size(), &written); },
                               Clock::now() + kWriteTimeout, &sslError, std::chrono::seconds(socket_->sendStall()));
    const int failure = errno;
    ERR_clear_error();
    if (outcome == Outcome::done) return;
    socket_->abandon();
    if (outcome == Outcome::timedOut) throw SocketError::system("send", ETIMEDOUT);
    throw SocketError::system("send", failure != 0 && outcome == Outcome::failed ? failure : EPIPE);
}

void TLSStream::finishWrites() {
    if (closed_) return;
    std::lock_guard lock(io_);
    if (SSL_is_init_finished(ssl_) && (SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) == 0) {
        // 0 or 1 once the close_notify is out; below 0 while the socket cannot take it yet.
        const auto deadline = Clock::now() + kFinishTimeout;
        while (!closed_) {
            ERR_clear_error();
            const int result = SSL_shutdown(ssl_);
            if (result >= 0) break;
            if (SSL_get_error(ssl_, result) != SSL_ERROR_WANT_WRITE) break;
            try {
                if (!waitUntilReady(fd_, POLLOUT, deadline, "send")) break;
            } catch (const SocketError&) {
                break;
            }
        }
        ERR_clear_error();
    }
    ::shutdown(fd_, SHUT_WR);
}

void TLSStream::close() {
    if (closed_.exchange(true)) return;
    // A close_notify tells the peer the answer is complete; it needs ssl_ to itself, so it is sent only when no
    // other thread is inside a read or write. The socket is then shut down, which wakes such a thread.
    if (std::unique_lock lock(io_, std::try_to_lock); lock.owns_lock()) {
        if (SSL_is_init_finished(ssl_) && (SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) == 0) SSL_shutdown(ssl_);
        ERR_clear_error();
    }
    socket_->close();
}

std::string TLSStream::protocol() const { return SSL_get_version(ssl_); }

}  // namespace tarnix
