// Where request bodies are kept while they arrive: a small body in memory, a larger one in a private file on
// disk, so that what many clients upload at once costs the service disk, not memory. The memory bodies hold in
// all is bounded for the whole service; a body that finds no room there goes to disk whatever its size.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "common/bytes.h"
#include "common/file_descriptor.h"
#include "common/shared_bytes.h"

namespace tarnix {

// One per service, shared by every connection.
class BodyStore {
public:
    // A body larger than this goes to disk.
    static constexpr int64_t kInMemory = int64_t{1} << 20;
    // The memory every body held in memory may take together.
    static constexpr int64_t kMemoryInAll = int64_t{64} << 20;

    // Keeps files in `folder` (made, private, when missing); it should be on the file system of the spool
    // folders, which then take a file over by linking it. Throws std::filesystem::filesystem_error when the
    // folder cannot be made or opened.
    BodyStore(const std::filesystem::path& folder, int64_t inMemory = kInMemory, int64_t memoryInAll = kMemoryInAll);
    BodyStore(const BodyStore&) = delete;
    BodyStore& operator=(const BodyStore&) = delete;

    int64_t inMemory() const noexcept { return inMemory_; }
    // The memory bodies hold now.
    int64_t memoryHeld() const noexcept { return held_.load(); }

    // Takes `bytes` of the memory figure; false, and nothing taken, when they do not fit.
    bool reserve(int64_t bytes) noexcept;
    void giveBack(int64_t bytes) noexcept;

    // A new empty file, readable and writable by this account alone, that has no name: it goes with its last
    // descriptor, however the body's reading ends, unless someone gives it a name by linking it. Throws
    // std::system_error.
    FileDescriptor makeFile() const;

private:
    const FileDescriptor folder_;
    const std::filesystem::path folderPath_;
    const int64_t inMemory_;
    const int64_t memoryInAll_;
    std::atomic<int64_t> held_{0};
};

// Takes one request body as it arrives, in memory while it is small and room is left, else in a file of the
// store. An IPP request keeps its attributes in memory and only the document after them goes to the file,
// which then holds exactly the document; any other body goes to the file whole. Used by one thread.
class BodyCollector {
public:
    // Without a store the body is held in memory, as large as it comes. `ipp`: the body is an IPP message.
    // `length`: the body's declared length, when known.
    BodyCollector(std::shared_ptr<BodyStore> store, bool ipp, std::optional<int64_t> length);
    ~BodyCollector();
    BodyCollector(const BodyCollector&) = delete;
    BodyCollector& operator=(const BodyCollector&) = delete;

    // Throws std::system_error when the file cannot be written.
    void append(std::span<const uint8_t> bytes);
    int64_t size() const noexcept { return size_; }

    struct Body {
        // The body, or (when `document` is not empty) its IPP attributes alone, ending with their end tag.
        SharedBytes body;
        // The document after the attributes, when it went to a file: the whole contents of that file.
        SharedBytes document;
    };
    // The body as taken in; the collector is spent. Throws std::system_error when the file cannot be mapped.
    Body finish();
    // The bytes held in memory, for a collector without a store.
    Bytes takeBytes();

private:
    enum class Mode { memory, split, whole };
    void toFile();
    void write(std::span<const uint8_t> bytes);
    SharedBytes mapped();

    std::shared_ptr<BodyStore> store_;
    const bool ipp_;
    Mode mode_ = Mode::memory;
    Bytes memory_;
    // What memory_ has taken of the store's figure.
    int64_t reserved_ = 0;
    std::shared_ptr<FileDescriptor> file_;
    int64_t written_ = 0;
    int64_t size_ = 0;
};

}  // namespace tarnix
