// The one owner of a file descriptor: closed exactly once, when its holder lets go or asks for it.
#pragma once

namespace tarnix {

// Holds one descriptor (or none, -1) and closes it when destroyed, also when an exception unwinds past it.
// Movable, not copyable. Not safe for use by two threads at once; share the object that holds it instead.
class FileDescriptor {
public:
    FileDescriptor() noexcept = default;
    // Takes ownership of fd; a negative value holds nothing (so a failed open() can be wrapped as it is).
    explicit FileDescriptor(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
    ~FileDescriptor() { reset(); }

    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Gives the descriptor up without closing it; the caller owns it from then on.
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Closes the held descriptor (if any) and takes fd in its place.
    void reset(int fd = -1) noexcept;

    // Closes now and returns 0, or close's error number: for writers that must know whether their data reached
    // the file. The descriptor is gone either way (Linux never leaves it open after a failed close).
    int close() noexcept;

private:
    int fd_ = -1;
};

}  // namespace tarnix
