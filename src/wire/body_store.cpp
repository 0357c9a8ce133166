// Request bodies in memory or in private files, within the service's memory figure.
#include "wire/body_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "common/random_bytes.h"
#include "common/whole_files.h"
#include "wire/ipp_codec.h"

namespace tarnix {

namespace fs = std::filesystem;

namespace {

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
    std::shared_ptr<FileDescriptor> file;
    void* address = MAP_FAILED;
    size_t length = 0;
    ~MappedFile() {
        if (address != MAP_FAILED) ::munmap(address, length);
    }
};

}  // namespace

BodyStore::BodyStore(const fs::path& folder, int64_t inMemory, int64_t memoryInAll)
    : folder_(openFolder(folder)), folderPath_(folder), inMemory_(inMemory), memoryInAll_(memoryInAll) {}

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

BodyCollector::BodyCollector(std::shared_ptr<BodyStore> store, bool ipp, std::optional<int64_t> length)
    : store_(std::move(store)), ipp_(ipp) {
    if (!length || *length <= 0) return;
    if (!store_) {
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
    if (const int error = writeAllBytes(file_->get(), bytes); error != 0) {
        throw std::system_error(error, std::generic_category(), "Could not write the request body to disk");
    }
    written_ += static_cast<int64_t>(bytes.size());
}

SharedBytes BodyCollector::mapped() {
    if (written_ == 0) return {};
    auto mapping = std::make_shared<MappedFile>();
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
    return result;
}

Bytes BodyCollector::takeBytes() {
    Bytes bytes = std::move(memory_);
    memory_ = Bytes();
    return bytes;
}

}  // namespace tarnix
