// A byte buffer that never changes once made, shared by all who hold it, or a view of part of one: how a
// document received once is held by the request, its job, the destination and the PDF reader without a copy.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "common/bytes.h"

namespace tarnix {

// Copying a SharedBytes shares the bytes; nothing here copies them but copy().
class SharedBytes {
public:
    SharedBytes() = default;
    // Takes the buffer over without copying it. Only a buffer moved in (or a temporary) is taken, so a
    // document is never copied by accident: an lvalue must be moved or copied on purpose.
    SharedBytes(Bytes&& bytes) {
        auto owned = std::make_shared<const Bytes>(std::move(bytes));
        view_ = *owned;
        owner_ = std::move(owned);
    }
    // Bytes someone else keeps alive (a mapped file): `view` stays valid for as long as `owner` lives.
    static SharedBytes keptBy(std::shared_ptr<const void> owner, std::span<const uint8_t> view) {
        SharedBytes shared;
        shared.owner_ = std::move(owner);
        shared.view_ = view;
        return shared;
    }
    // The same, for bytes that are the whole contents of a file: `file` is its descriptor, open for as long as
    // `owner` lives. Whoever wants these bytes as a file of its own (the spool) may link that file instead of
    // writing them again.
    static SharedBytes ofFile(std::shared_ptr<const void> owner, std::span<const uint8_t> view, int file) {
        SharedBytes shared = keptBy(std::move(owner), view);
        shared.file_ = file;
        return shared;
    }

    // The descriptor of the file whose whole contents these bytes are (see ofFile); -1 for any other bytes.
    int wholeFile() const { return file_; }

    const uint8_t* data() const { return view_.data(); }
    size_t size() const { return view_.size(); }
    bool empty() const { return view_.empty(); }
    auto begin() const { return view_.begin(); }
    auto end() const { return view_.end(); }
    uint8_t operator[](size_t index) const { return view_[index]; }

    std::span<const uint8_t> span() const { return view_; }
    operator std::span<const uint8_t>() const { return view_; }

    // The bytes from `offset` to the end, sharing this buffer; empty when `offset` is at or past the end.
    SharedBytes from(size_t offset) const {
        SharedBytes part;
        if (offset >= view_.size()) return part;
        part.owner_ = owner_;
        part.view_ = view_.subspan(offset);
        // A part of a file's contents is not the file.
        if (offset == 0) part.file_ = file_;
        return part;
    }

    // A copy of the bytes, for the rare holder that must change them.
    Bytes copy() const { return Bytes(view_.begin(), view_.end()); }

    // Lets go of this share; the bytes are freed when the last share goes.
    void reset() {
        owner_.reset();
        view_ = {};
        file_ = -1;
    }

    friend bool operator==(const SharedBytes& a, const SharedBytes& b) { return std::ranges::equal(a.view_, b.view_); }
    friend bool operator==(const SharedBytes& a, const Bytes& b) { return std::ranges::equal(a.view_, b); }

private:
    std::shared_ptr<const void> owner_;
    std::span<const uint8_t> view_;
    int file_ = -1;
};

inline std::string stringOf(const SharedBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace tarnix
