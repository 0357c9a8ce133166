// The service's one way to advertise a printer and to withdraw it: virtual printers at start-up, shared printers
// from every sharing refresh. It decides which of a printer's two records may be seen and prints what happened.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "bonjour/bonjour_advertiser.h"
#include "printer/bonjour_record.h"

namespace tarnix {

class Advertising final {
public:
    struct Options {
        // false with --no-bonjour: nothing is registered and the "Bonjour" thread never starts.
        bool enabled = true;
        // false when the settings require a printing password or the access gate does not serve plain IPP: a
        // plain record would lead phones to a printer that refuses them.
        bool plainVisible = true;
        // The IPPS port while the TLS server runs; each printer then has an IPPS record too.
        std::optional<uint16_t> ippsPort;
    };

    Advertising(std::shared_ptr<BonjourAdvertiser> advertiser, Options options);

    // Advertises the printer's plain record under the key and its IPPS record under key + "#ipps", as the
    // options allow; a plain record that must not be seen is withdrawn. Never throws: a record that cannot be
    // registered is reported on the console.
    void advertise(const BonjourRecord& record, const std::string& key) const;
    // Withdraws both records of the key.
    void withdraw(const std::string& key) const;
    // Withdraws everything, before the service restarts.
    void withdrawAll() const;

    // The IPPS twin's key.
    static std::string secureKey(const std::string& key) { return key + "#ipps"; }
    // "Bonjour: advertising \"Name\" _ipp._tcp TXT k=v k=v"
    static std::string advertisingLine(const BonjourRecord& record);

private:
    void advertiseOne(const BonjourRecord& record, const std::string& key) const;

    const std::shared_ptr<BonjourAdvertiser> advertiser_;
    const Options options_;
    // Guards reported_: the kinds of record ("IPP", "IPPS") with the reason their failure was already told.
    // Every printer's record fails alike while the daemon is away; the console says so once.
    mutable std::mutex mutex_;
    mutable std::set<std::string> reported_;
};

}  // namespace tarnix
