// The IPPS set-up of start-up: whether the encrypted listener runs, with which certificate (the user's own, or
// one the service makes for its names) and that certificate's fingerprint. A failure never stops the service;
// it then prints plain IPP only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/tls_server.h"
#include "settings/remote_access_settings.h"
#include "wire/socket_server.h"

namespace tarnix {

// This computer's names as the certificate is to carry them.
struct CertificateNames {
    // The host name used in URLs (always with a ".").
    std::string host;
    // The computer's name; the certificate carries it with ".local".
    std::string computerName;
    // The VPN name found at start-up, when there is one.
    std::optional<std::string> vpnName;
    // Every name and address that means this computer; only its IPv4 addresses go into the certificate.
    std::vector<std::string> allNames;
};

// The certificate's names in order: the host, the computer name with ".local", the public host, the VPN name,
// "localhost", then the IPv4 addresses in ascending text order. IPv6 addresses are left out: phones reach the service by
// name or IPv4 address, and a literal that changes with every prefix renumbering would only renew the
// certificate for nothing.
inline constexpr const char* kLocalHostName = "localhost";
std::vector<std::string> certificateHostNames(const CertificateNames& names,
                                              const std::optional<RemoteAccessSettings>& remoteAccess);

struct IPPSFacts {
    std::optional<RemoteAccessSettings> remoteAccess;
    CertificateNames names;
    // The folder "tls" of the state folder.
    std::filesystem::path tlsFolder;
    uint16_t port = 0;
    // "~" in the user's certificate and key paths is this account's home.
    bool system = false;
    // The listening socket a restart in place kept open, offered to the listener (see SocketServer::offer);
    // empty: none.
    std::function<FileDescriptor()> handedOver = nullptr;
    // Everywhere for the service; tests keep to loopback.
    SocketServer::Bind bind = SocketServer::Bind::everyAddress;
};

struct IPPSListener {
    // The certificate's SHA-256 fingerprint; kept even when only the listener failed.
    std::optional<std::string> fingerprint;
    // Bound and ready to run; absent when IPPS is off or could not start.
    std::shared_ptr<TLSServer> server;
};

// IPPS is on unless the settings turn it off. With the user's certificate and key both named they are used,
// else the service's own certificate for the names is made or reused. The listener is bound here, so that a
// port that is taken shows at start-up as IPPS not being available, like any other failure: `print` then gets
// "IPPS: not available (<reason>); printing works over plain IPP on the local network". Never throws.
IPPSListener setUpIPPS(const IPPSFacts& facts, const std::function<void(const std::string&)>& print);

}  // namespace tarnix
