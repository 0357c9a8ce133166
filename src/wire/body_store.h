// Where request bodies are kept while they arrive: a small body in memory, a larger one in a private file on
// disk, so that what many clients upload at once costs the service disk, not memory. The memory bodies hold in
// all is bounded for the whole service; a body that finds no room there goes to disk whatever its size. What
// bodies take on disk is bounded too, per client, per neighbourhood and in all, and never reaches into a reserve
// of free space the file system keeps for everybody else (on a real install, the user's home).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "common/bytes.h"
#include "common/error.h"
#include "common/file_descriptor.h"
#include "common/shared_bytes.h"

namespace tarnix {

// Whose body it is, for the budgets on disk: the key the client's limits are counted by and its neighbourhood.
// Empty keys are one anonymous client of one anonymous neighbourhood.
struct BodyOwner {
    std::string client;
    std::string neighbourhood;
};

// A body refused for want of room on disk, before its first byte is read when its length is declared, or as a
// body of unknown length grows. `never`: it could not fit even with nothing else waiting (413); otherwise room
// may come back as other bodies arrive or are given up (503 with retryAfterSeconds).
class BodyRefused : public Error {
public:
    BodyRefused(bool never, int64_t retryAfterSeconds);
    bool never() const noexcept { return never_; }
    int64_t retryAfterSeconds() const noexcept { return retryAfter_; }

private:
    bool never_;
    int64_t retryAfter_;
};

// The file system a store's files are on, as statvfs gives it.
struct DiskRoom {
    int64_t size = 0;
    // Free for this account.
    int64_t available = 0;
};

// What bodies waiting on disk may take. The fixed figures scale with the largest body the service accepts; the
// room on the file system bounds them further (see BodyStore::judge).
struct DiskBudget {
    // Twice, four times and eight times the largest body (the default document limit and the attributes).
    static constexpr int64_t kDefaultLargestBody = (int64_t{200} << 20) + (int64_t{1} << 20);
    int64_t perClient = 2 * kDefaultLargestBody;
    int64_t perNeighbourhood = 4 * kDefaultLargestBody;
    int64_t inAll = 8 * kDefaultLargestBody;
    // The room on the file system now; empty: statvfs of the store's folder. Absent answers leave the fixed
    // figures alone in force.
    std::function<std::optional<DiskRoom>()> room;

    static DiskBudget forLargestBody(int64_t bytes);
    // The free space bodies never take: 5 % of the file system, at least 256 MiB (or a quarter of a file system
    // smaller than a gigabyte) and at most 1 GiB.
    static int64_t reserveOf(int64_t fileSystemSize);
};

// One per service, shared by every connection.
class BodyStore : public std::enable_shared_from_this<BodyStore> {
public:
    // A body larger than this goes to disk.
    static constexpr int64_t kInMemory = int64_t{1} << 20;
    // The memory every body held in memory may take together.
    static constexpr int64_t kMemoryInAll = int64_t{64} << 20;

    // Keeps files in `folder` (made, private, when missing); it should be on the file system of the spool
    // folders, which then take a file over by linking it. Throws std::filesystem::filesystem_error when the
    // folder cannot be made or opened.
    BodyStore(const std::filesystem::path& folder, int64_t inMemory = kInMemory, int64_t memoryInAll = kMemoryInAll,
              DiskBudget disk = {});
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

    // Room on disk taken for one body, given back when it goes. Used by one thread at a time.
    class Claim {
    public:
        ~Claim();
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
        // Takes room for `bytes` in all (more than it holds); throws BodyRefused, and keeps what it held, when
        // they do not fit.
        void growTo(int64_t bytes);
        // `bytes` more of the body were written to its file.
        void wrote(int64_t bytes);
        int64_t bytes() const noexcept { return bytes_; }

    private:
        friend class BodyStore;
        Claim(std::shared_ptr<BodyStore> store, BodyOwner owner) : store_(std::move(store)), owner_(std::move(owner)) {}
        std::shared_ptr<BodyStore> store_;
        BodyOwner owner_;
        int64_t bytes_ = 0;
        int64_t written_ = 0;
    };
    // Room for a body of `bytes` on disk, or BodyRefused. The store must be held by a shared_ptr.
    std::unique_ptr<Claim> claim(const BodyOwner& owner, int64_t bytes);

    // What bodies hold on disk now, by their claims: in all, of one client, of one neighbourhood.
    int64_t claimed();
    int64_t claimedBy(const std::string& client);
    int64_t claimedIn(const std::string& neighbourhood);

    // Where claims stand when one more is asked for.
    struct Standing {
        std::optional<DiskRoom> room;
        // Claimed by every body, by the asking client and by its neighbourhood; of all claims, what has been
        // written (and so is no longer counted as available on the file system).
        int64_t inAll = 0;
        int64_t client = 0;
        int64_t neighbourhood = 0;
        int64_t written = 0;
    };
    enum class Verdict { granted, later, never };
    // Whether `bytes` more may be claimed. Bodies share a pool: what the file system has free above its reserve
    // plus what bodies have written already, at most the budget's inAll. A neighbourhood may hold half the
    // pool, a client half the pool and at most perClient, so that one host, however many addresses it uses,
    // leaves room for everybody else. `never` when the claim would be refused even with no other body waiting.
    // `thisBody`: what the asking body claims already.
    static Verdict judge(const DiskBudget& budget, const Standing& standing, int64_t bytes, int64_t thisBody = 0);

private:
    // Counts `bytes` (negative to give back) claimed, and `written` written, for `owner`.
    void count(const BodyOwner& owner, int64_t bytes, int64_t written);
    // Takes `bytes` more for `owner`'s body holding `thisBody`, or throws BodyRefused.
    void take(const BodyOwner& owner, int64_t bytes, int64_t thisBody);
    std::optional<DiskRoom> roomNow() const;

    const FileDescriptor folder_;
    const std::filesystem::path folderPath_;
    const int64_t inMemory_;
    const int64_t memoryInAll_;
    std::atomic<int64_t> held_{0};
    const DiskBudget disk_;
    std::mutex mutex_;  // guards the claim figures below
    int64_t claimedInAll_ = 0;
    int64_t writtenInAll_ = 0;
    std::map<std::string, int64_t> byClient_;
    std::map<std::string, int64_t> byNeighbourhood_;
};

// Takes one request body as it arrives, in memory while it is small and room is left, else in a file of the
// store. An IPP request keeps its attributes in memory and only the document after them goes to the file,
// which then holds exactly the document; any other body goes to the file whole. Used by one thread.
class BodyCollector {
public:
    // Without a store the body is held in memory, as large as it comes. `ipp`: the body is an IPP message.
    // `length`: the body's declared length, when known. A declared body that goes to disk has its room claimed
    // here, before any of it is read: BodyRefused when there is none. `owner`: whose room it takes.
    BodyCollector(std::shared_ptr<BodyStore> store, bool ipp, std::optional<int64_t> length, BodyOwner owner = {});
    ~BodyCollector();
    BodyCollector(const BodyCollector&) = delete;
    BodyCollector& operator=(const BodyCollector&) = delete;

    // Throws std::system_error when the file cannot be written, BodyRefused when a body going to disk finds no
    // more room there.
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
    const BodyOwner owner_;
    const std::optional<int64_t> length_;
    // The room on disk the file takes; handed to the mapping of the finished body, which gives it back.
    std::shared_ptr<BodyStore::Claim> claim_;
    int64_t written_ = 0;
    int64_t size_ = 0;
};

}  // namespace tarnix
