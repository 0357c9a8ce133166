// The IPPS set-up.
#include "service/ipps_setup.h"

#include <algorithm>
#include <exception>

#include "access/tls_certificate.h"
#include "common/describe.h"
#include "service/service_options.h"
#include "wire/client_address.h"

namespace tarnix {

// Builds the name list for the service's own certificate and brings up the encrypted listener with
// either that certificate or the user's. Set-up runs in one order: certificate, fingerprint,
// server, kept socket, start. An exception at one of these steps ends the attempt but keeps what
// the listener already holds, so the caller has to look at the fingerprint and the server
// separately.
std::vector<std::string> certificateHostNames(const CertificateNames& names,
                                              const std::optional<RemoteAccessSettings>& remoteAccess) {
    std::vector<std::string> hosts{names.host, names.computerName + ".local"};
    if (remoteAccess && remoteAccess->publicHost) hosts.push_back(*remoteAccess->publicHost);
    if (names.vpnName) hosts.push_back(*names.vpnName);
    // The address this computer's own clients are told to print to: ipps://localhost:8632.
    hosts.emplace_back(kLocalHostName);
    std::vector<std::string> addresses;
    for (const std::string& name : names.allNames) {
        if (ClientAddress::ipv4(name)) addresses.push_back(name);
    }
    std::sort(addresses.begin(), addresses.end());
    hosts.insert(hosts.end(), addresses.begin(), addresses.end());
    return hosts;
}

IPPSListener setUpIPPS(const IPPSFacts& facts, const std::function<void(const std::string&)>& print) {
    IPPSListener listener;
    // Only an explicit false turns IPPS off; without any remote access settings it stays on.
    if (facts.remoteAccess && facts.remoteAccess->ipps == false) return listener;
    try {
        TLSCertificate certificate;
        if (facts.remoteAccess && facts.remoteAccess->certificateFile && facts.remoteAccess->keyFile) {
            certificate = TLSCertificate::supplied(expandTilde(*facts.remoteAccess->certificateFile, facts.system),
                                                   expandTilde(*facts.remoteAccess->keyFile, facts.system),
                                                   facts.tlsFolder);
        } else {
            certificate = TLSCertificate::ensure(facts.tlsFolder, certificateHostNames(facts.names, facts.remoteAccess));
        }
        listener.fingerprint = certificate.fingerprint();
        auto server = std::make_shared<TLSServer>(facts.port, certificate,
                                                  TLSCertificate::kDefaultBundlePassphrase, facts.bind);
        if (facts.handedOver) server->offer(facts.handedOver());
        server->start();
        // Set only once start() has returned, so a server that failed to start is dropped and
        // never reaches the caller.
        listener.server = std::move(server);
    } catch (const std::exception& error) {
        if (print) {
            print("IPPS: not available (" + describe(error) +
                  "); printing works over plain IPP on the local network");
        }
    }
    return listener;
}

}  // namespace tarnix
