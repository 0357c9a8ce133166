// Printer icons: paths, and a process-wide cache of the PNG of each size.
#include "printer/printer_icons.h"

#include <map>
#include <mutex>

#include "conversion/icon_art.h"
#include "conversion/png_writer.h"

namespace tarnix::PrinterIcons {

namespace {

// Guards the cache and the drawing count. Held while drawing, so that concurrent first requests for an icon
// wait for one drawing instead of making their own. A leaf lock.
std::mutex& lock() {
    static std::mutex mutex;
    return mutex;
}

// The PNG of every size drawn successfully; never emptied.
std::map<int64_t, Bytes>& cache() {
    static std::map<int64_t, Bytes> pngs;
    return pngs;
}

int64_t drawings = 0;

}  // namespace

const std::vector<int64_t>& sizes() {
    static const std::vector<int64_t> all{48, 128, 512};
    return all;
}

std::string path(int64_t size) { return "icons/tarnix-" + std::to_string(size) + ".png"; }

std::optional<int64_t> sizeForPath(std::string_view candidate) {
    for (int64_t size : sizes()) {
        if (candidate == path(size)) return size;
    }
    return std::nullopt;
}

std::optional<Bytes> png(int64_t size) {
    std::lock_guard guard(lock());
    auto& pngs = cache();
    if (auto found = pngs.find(size); found != pngs.end()) return found->second;
    ++drawings;
    try {
        Bytes bytes = PNGWriter::encode(IconArt::render(size, false));
        pngs[size] = bytes;
        return bytes;
    } catch (const std::exception&) {
        pngs.erase(size);
        return std::nullopt;
    }
}

int64_t drawCount() {
    std::lock_guard guard(lock());
    return drawings;
}

}  // namespace tarnix::PrinterIcons
