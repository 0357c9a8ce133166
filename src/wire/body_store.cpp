// Request bodies in memory or in private files, within the service's memory figure.
#include "wire/body_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "common/random_bytes.h"
#include "common/whole_files.h"
#include "wire/ipp_codec.h"

namespace tarnix {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
// A body of unknown length claims room on disk in steps of this much as it grows, not at every read.
constexpr int64_t kClaimStep = kMiB;
// When a body refused for want of room should be sent again: uploads under way end or are given up by then.
constexpr int64_t kRetryAfterSeconds = 60;

FileDescriptor openFolder(const fs::path& folder) {
    std::error_code error;
    if (fs::create_directories(folder, error)) fs::permissions(folder, fs::perms::owner_all, error);
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        throw fs::filesystem_error("cannot open the folder for request bodies", folder,
                                   std::error_code(errno, std::generic_category()));
    }
    return fd;
}

// The bytes of a body held in memory, and its share of the store's figure, given back with them.
struct HeldBytes {
    Bytes bytes;
    std::shared_ptr<BodyStore> store;
    int64_t reserved = 0;
    ~HeldBytes() {
        if (store) store->giveBack(reserved);
    }
};

// A body file mapped into memory; the file goes when the mapping does, unless it was linked somewhere.
struct MappedFile {
    std::shared_ptr<BodyStore::Claim> claim;
    std::shared_ptr<FileDescriptor> file;
    void* address = MAP_FAILED;
    size_t length = 0;
    ~MappedFile() {
        if (address != MAP_FAILED) ::munmap(address, length);
    }
};

}  // namespace

BodyRefused::BodyRefused(bool never, int64_t retryAfterSeconds)
    : Error(never ? "This document is larger than this computer has room for"
                  : "No room for this document now; try again in a minute"),
      never_(never),
      retryAfter_(retryAfterSeconds) {}

DiskBudget DiskBudget::forLargestBody(int64_t bytes) {
    DiskBudget budget;
    budget.perClient = 2 * bytes;
    budget.perNeighbourhood = 4 * bytes;
    budget.inAll = 8 * bytes;
    return budget;
}

int64_t DiskBudget::reserveOf(int64_t fileSystemSize) {
    // Beyond 1 GiB the reserve stops growing: statvfs's free figure already leaves out the blocks kept for the
    // superuser, and a share of a large disk would refuse documents with gigabytes free.
    return std::clamp(fileSystemSize / 20, std::min(int64_t{256} * kMiB, fileSystemSize / 4), int64_t{1} << 30);
}

BodyStore::BodyStore(const fs::path& folder, int64_t inMemory, int64_t memoryInAll, DiskBudget disk)
    : folder_(openFolder(folder)),
      folderPath_(folder),
      inMemory_(inMemory),
      memoryInAll_(memoryInAll),
      disk_(std::move(disk)) {}

BodyStore::Claim::~Claim() { store_->count(owner_, -bytes_, -written_); }

void BodyStore::Claim::growTo(int64_t bytes) {
    if (bytes <= bytes_) return;
    store_->take(owner_, bytes - bytes_, bytes_);
    bytes_ = bytes;
}

void BodyStore::Claim::wrote(int64_t bytes) {
    written_ += bytes;
    store_->count(owner_, 0, bytes);
}

std::unique_ptr<BodyStore::Claim> BodyStore::claim(const BodyOwner& owner, int64_t bytes) {
    std::unique_ptr<Claim> claim(new Claim(shared_from_this(), owner));
    claim->growTo(bytes);
    return claim;
}

std::optional<DiskRoom> BodyStore::roomNow() const {
    if (disk_.room) return disk_.room();
    struct statvfs info {};
    if (::fstatvfs(folder_.get(), &info) != 0) return std::nullopt;
    const auto unit = static_cast<int64_t>(info.f_frsize ? info.f_frsize : info.f_bsize);
    return DiskRoom{.size = static_cast<int64_t>(info.f_blocks) * unit,
                    .available = static_cast<int64_t>(info.f_bavail) * unit};
}

BodyStore::Verdict BodyStore::judge(const DiskBudget& budget, const Standing& standing, int64_t bytes,
                                    int64_t thisBody) {
    int64_t pool = budget.inAll;
    int64_t emptyPool = budget.inAll;
    if (standing.room) {
        const int64_t reserve = DiskBudget::reserveOf(standing.room->size);
        pool = std::min(pool, standing.written + std::max<int64_t>(0, standing.room->available - reserve));
        emptyPool = std::min(emptyPool, std::max<int64_t>(0, standing.room->size - reserve));
    }
    const auto neighbourhoodCap = [&](int64_t of) { return std::min(budget.perNeighbourhood, of / 2); };
    const auto clientCap = [&](int64_t of) { return std::min(budget.perClient, of / 2); };
    if (thisBody + bytes > std::min(neighbourhoodCap(emptyPool), clientCap(emptyPool))) return Verdict::never;
    if (standing.inAll + bytes > pool || standing.neighbourhood + bytes > neighbourhoodCap(pool) ||
        standing.client + bytes > clientCap(pool)) {
        return Verdict::later;
    }
    return Verdict::granted;
}

void BodyStore::take(const BodyOwner& owner, int64_t bytes, int64_t thisBody) {
    // Asked before the lock is taken: the file system is not called with it held.
    const std::optional<DiskRoom> room = roomNow();
    std::lock_guard guard(mutex_);
    const auto of = [](const std::map<std::string, int64_t>& figures, const std::string& key) {
        const auto found = figures.find(key);
        return found == figures.end() ? int64_t{0} : found->second;
    };
    const Standing standing{.room = room,
                            .inAll = claimedInAll_,
                            .client = of(byClient_, owner.client),
                            .neighbourhood = of(byNeighbourhood_, owner.neighbourhood),
                            .written = writtenInAll_};
    const Verdict verdict = judge(disk_, standing, bytes, thisBody);
    if (verdict != Verdict::granted) throw BodyRefused(verdict == Verdict::never, kRetryAfterSeconds);
    claimedInAll_ += bytes;
    byClient_[owner.client] += bytes;
    byNeighbourhood_[owner.neighbourhood] += bytes;
}

void BodyStore::count(const BodyOwner& owner, int64_t bytes, int64_t written) {
    std::lock_guard guard(mutex_);
    writtenInAll_ += written;
    if (bytes == 0) return;
    claimedInAll_ += bytes;
    for (auto [figures, key] : {std::pair{&byClient_, &owner.client}, std::pair{&byNeighbourhood_, &owner.neighbourhood}}) {
        const auto found = figures->find(*key);
        if (found == figures->end()) continue;
        found->second += bytes;
        if (found->second <= 0) figures->erase(found);
    }
}

int64_t BodyStore::claimed() {
    std::lock_guard guard(mutex_);
    return claimedInAll_;
}

int64_t BodyStore::claimedBy(const std::string& client) {
    std::lock_guard guard(mutex_);
    const auto found = byClient_.find(client);
    return found == byClient_.end() ? 0 : found->second;
}

int64_t BodyStore::claimedIn(const std::string& neighbourhood) {
    std::lock_guard guard(mutex_);
    const auto found = byNeighbourhood_.find(neighbourhood);
    return found == byNeighbourhood_.end() ? 0 : found->second;
}

bool BodyStore::reserve(int64_t bytes) noexcept {
    int64_t now = held_.load();
    do {
        if (bytes > memoryInAll_ - now) return false;
    } while (!held_.compare_exchange_weak(now, now + bytes));
    return true;
}

void BodyStore::giveBack(int64_t bytes) noexcept { held_.fetch_sub(bytes); }

FileDescriptor BodyStore::makeFile() const {
    FileDescriptor fd(::openat(folder_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd) return fd;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        throw std::system_error(errno, std::generic_category(), "Could not make a file for the request body");
    }
    // A file system without unnamed files: a hidden name, gone at once. Such a file cannot be linked again;
    // the spool then writes its own copy.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = ".body-";
        for (uint8_t byte : randomBytes(8)) {
            name += "0123456789abcdef"[byte >> 4];
            name += "0123456789abcdef"[byte & 15];
        }
        fd.reset(::openat(folder_.get(), name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd) {
            ::unlinkat(folder_.get(), name.c_str(), 0);
            return fd;
        }
        if (errno != EEXIST) break;
    }
    throw std::system_error(errno, std::generic_category(), "Could not make a file for the request body");
}

BodyCollector::BodyCollector(std::shared_ptr<BodyStore> store, bool ipp, std::optional<int64_t> length,
                             BodyOwner owner)
    : store_(std::move(store)), ipp_(ipp), owner_(std::move(owner)), length_(length) {
    if (!length || *length <= 0) return;
    if (store_ && *length > store_->inMemory()) {
        // Bound for disk: its room is taken before the client is asked for any of it.
        claim_ = store_->claim(owner_, *length);
    } else if (!store_) {
        // Sized once from the declared length (held to the body limit by the reader): a document of 100 MB then
        // costs 100 MB, where a growing buffer would hold it twice while it moves.
        memory_.reserve(static_cast<size_t>(*length));
    } else if (*length <= store_->inMemory() && store_->reserve(*length)) {
        reserved_ = *length;
        memory_.reserve(static_cast<size_t>(*length));
    }
}

BodyCollector::~BodyCollector() {
    if (store_) store_->giveBack(reserved_);
}

void BodyCollector::append(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    size_ += static_cast<int64_t>(bytes.size());
    if (mode_ != Mode::memory) {
        write(bytes);
        return;
    }
    if (store_) {
        const int64_t wanted = static_cast<int64_t>(memory_.size() + bytes.size());
        if (wanted > store_->inMemory()) {
            memory_.insert(memory_.end(), bytes.begin(), bytes.end());
            toFile();
            return;
        }
        if (wanted > reserved_) {
            if (!store_->reserve(wanted - reserved_)) {
                memory_.insert(memory_.end(), bytes.begin(), bytes.end());
                toFile();
                return;
            }
            reserved_ = wanted;
        }
    }
    memory_.insert(memory_.end(), bytes.begin(), bytes.end());
}

void BodyCollector::toFile() {
    file_ = std::make_shared<FileDescriptor>(store_->makeFile());
    size_t keep = 0;
    if (ipp_) {
        // The attributes stay in memory when they end within it: then the file holds the document alone.
        try {
            keep = IPPDecoder::decode(memory_).documentOffset;
            mode_ = Mode::split;
        } catch (const std::exception&) {
            // Attributes longer than memory takes, or no IPP message at all: the whole body goes to the file,
            // and its reader finds out.
        }
    }
    if (mode_ != Mode::split) mode_ = Mode::whole;
    write(std::span<const uint8_t>(memory_).subspan(keep));
    Bytes attributes(memory_.begin(), memory_.begin() + static_cast<std::ptrdiff_t>(keep));
    memory_ = std::move(attributes);
    const int64_t held = static_cast<int64_t>(memory_.size());
    // What the attributes keep was reserved when they arrived; the rest goes back.
    if (held < reserved_) {
        store_->giveBack(reserved_ - held);
        reserved_ = held;
    }
}

void BodyCollector::write(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    const int64_t needed = written_ + static_cast<int64_t>(bytes.size());
    if (!claim_ || needed > claim_->bytes()) {
        // A declared body claims its whole length at once; one of unknown length a step ahead of what it holds.
        const int64_t wanted = length_ ? std::max(*length_, needed) : needed + kClaimStep;
        if (claim_) {
            claim_->growTo(wanted);
        } else {
            claim_ = store_->claim(owner_, wanted);
        }
    }
    if (const int error = writeAllBytes(file_->get(), bytes); error != 0) {
        throw std::system_error(error, std::generic_category(), "Could not write the request body to disk");
    }
    written_ += static_cast<int64_t>(bytes.size());
    claim_->wrote(static_cast<int64_t>(bytes.size()));
}

SharedBytes BodyCollector::mapped() {
    if (written_ == 0) return {};
    auto mapping = std::make_shared<MappedFile>();
    // The room stays taken for as long as the file lives: until the request and whoever shares its body let go.
    mapping->claim = claim_;
    mapping->file = file_;
    mapping->length = static_cast<size_t>(written_);
    mapping->address = ::mmap(nullptr, mapping->length, PROT_READ, MAP_SHARED, file_->get(), 0);
    if (mapping->address == MAP_FAILED) {
        throw std::system_error(errno, std::generic_category(), "Could not map the request body");
    }
    const std::span<const uint8_t> view(static_cast<const uint8_t*>(mapping->address), mapping->length);
    const int fd = file_->get();
    return SharedBytes::ofFile(std::move(mapping), view, fd);
}

BodyCollector::Body BodyCollector::finish() {
    Body result;
    SharedBytes inMemory;
    if (!store_) {
        inMemory = SharedBytes(std::move(memory_));
    } else if (!memory_.empty()) {
        auto held = std::make_shared<HeldBytes>();
        held->bytes = std::move(memory_);
        held->store = store_;
        held->reserved = reserved_;
        reserved_ = 0;
        const std::span<const uint8_t> view(held->bytes);
        inMemory = SharedBytes::keptBy(std::move(held), view);
    }
    memory_ = Bytes();
    switch (mode_) {
        case Mode::memory:
            result.body = std::move(inMemory);
            break;
        case Mode::split:
            result.body = std::move(inMemory);
            result.document = mapped();
            break;
        case Mode::whole:
            result.body = mapped();
            break;
    }
    if (store_) store_->giveBack(reserved_);
    reserved_ = 0;
    file_.reset();
    claim_.reset();
    return result;
}

Bytes BodyCollector::takeBytes() {
    Bytes bytes = std::move(memory_);
    memory_ = Bytes();
    return bytes;
}

}  // namespace tarnix
