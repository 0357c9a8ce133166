// Advertising the service's printers: which records, and the console lines.
#include "service/advertising.h"

#include <exception>
#include <utility>

#include "common/console.h"
#include "common/describe.h"

namespace tarnix {

// The advertiser is shared with its other holders; the options are copied and fixed for the life
// of the object.
Advertising::Advertising(std::shared_ptr<BonjourAdvertiser> advertiser, Options options)
    : advertiser_(std::move(advertiser)), options_(options) {}

// A registration type may list subtypes after a comma; only the part before the first one is
// printed. Without a comma, find() gives npos and substr() keeps the whole type.
std::string Advertising::advertisingLine(const BonjourRecord& record) {
    std::string line = "Bonjour: advertising \"" + console::escaped(record.serviceName) + "\" " +
                       record.registrationType.substr(0, record.registrationType.find(',')) + " TXT";
    for (const auto& [key, value] : record.txt) line += " " + console::escaped(key) + "=" + console::escaped(value);
    return line;
}

void Advertising::advertise(const BonjourRecord& record, const std::string& key) const {
    if (!options_.enabled) return;
    if (options_.plainVisible) {
        advertiseOne(record, key);
    } else {
        // Withdrawing here, not just skipping the record, also takes down a plain record that was
        // registered earlier under the same key.
        advertiser_->withdraw(key);
    }
    if (options_.ippsPort) advertiseOne(record.secure(*options_.ippsPort), secureKey(key));
}

void Advertising::advertiseOne(const BonjourRecord& record, const std::string& key) const {
    bool changed = false;
    // The exception is kept for later instead of being handled in the catch block, so that
    // startThreadIfNeeded() runs after a failed registration as well as after a good one.
    std::exception_ptr failure;
    try {
        changed = advertiser_->advertise(record, key);
    } catch (...) {
        failure = std::current_exception();
    }
    advertiser_->startThreadIfNeeded();
    if (failure) {
        const std::string kind = record.registrationType.starts_with("_ipps.") ? "IPPS" : "IPP";
        const std::string why = describe(failure);
        {
            std::lock_guard lock(mutex_);
            // insert() yields false when this kind and reason were told before, and the method
            // then returns silently. The lock covers only the set and is released before the
            // console is written to.
            if (!reported_.insert(kind + "\n" + why).second) return;
        }
        console::line("Bonjour: could not advertise the " + kind + " record of \"" +
                      console::escaped(record.serviceName) + "\" (" + why +
                      "). Add it by URI instead; further printers failing for the same reason are not listed.");
        return;
    }
    // A call for which the advertiser reports no change prints nothing, so repeated refreshes
    // don't fill the console.
    if (changed) console::note(advertisingLine(record));
}

void Advertising::withdraw(const std::string& key) const {
    advertiser_->withdraw(key);
    // Both keys are withdrawn whatever the options say, so the caller needn't know which records
    // were registered.
    advertiser_->withdraw(secureKey(key));
}

void Advertising::withdrawAll() const { advertiser_->withdrawAll(); }

}  // namespace tarnix
