// Paths stored by what each shares with the one before.
#include "common/file_list.h"

#include <algorithm>
#include <ostream>

namespace tarnix {

namespace {

// Seven bits go into each byte, lowest first, and the high bit marks that more follow: 300 becomes
// 0xac 0x02, while a number below 128 takes one byte.
void putNumber(std::string& to, size_t number) {
    while (number >= 0x80) {
        to.push_back(static_cast<char>((number & 0x7f) | 0x80));
        number >>= 7;
    }
    to.push_back(static_cast<char>(number));
}

// Only ever reads what putNumber wrote into the list's own text.
size_t takeNumber(const std::string& from, size_t& offset) {
    size_t number = 0;
    for (int shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(from[offset++]);
        number |= static_cast<size_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) return number;
    }
}

}  // namespace

FileList::FileList(std::initializer_list<std::filesystem::path> paths) {
    for (const auto& path : paths) push_back(path);
}

FileList::FileList(const std::vector<std::filesystem::path>& paths) {
    for (const auto& path : paths) push_back(path);
}

// Takes the longest common start, so equal sequences of paths always encode to equal bytes, which
// the comparison of two lists relies on. After "/a/p1.png", the path "/a/p2.png" is stored as 4, 5
// and "2.png".
void FileList::push_back(const std::filesystem::path& path) {
    const std::string& text = path.native();
    const size_t most = std::min(text.size(), last_.size());
    size_t shared = 0;
    while (shared < most && text[shared] == last_[shared]) ++shared;
    putNumber(encoded_, shared);
    putNumber(encoded_, text.size() - shared);
    encoded_.append(text, shared, std::string::npos);
    last_ = text;
    ++count_;
}

void FileList::append(const FileList& other) {
    // Reads from a copy, so that the text and count the iterator uses stay fixed while push_back
    // extends this list.
    if (&other == this) {
        const FileList copy = other;
        append(copy);
        return;
    }
    for (const auto& path : other) push_back(path);
}

void FileList::clear() noexcept {
    encoded_.clear();
    // The next path must share nothing with a removed one, since a reader starts from empty text.
    last_.clear();
    count_ = 0;
}

std::filesystem::path FileList::front() const { return *begin(); }

std::filesystem::path FileList::operator[](size_t index) const {
    auto it = begin();
    // An index past the last entry stops at the end, where the path is empty.
    std::advance(it, static_cast<std::ptrdiff_t>(std::min(index, count_)));
    return *it;
}

// Iterators compare by index alone, so the end needs no offset or decoded text.
FileList::const_iterator FileList::end() const {
    const_iterator it;
    it.list_ = this;
    it.index_ = count_;
    return it;
}

std::vector<std::filesystem::path> FileList::toVector() const {
    std::vector<std::filesystem::path> paths;
    paths.reserve(count_);
    for (const auto& path : *this) paths.push_back(path);
    return paths;
}

bool operator==(const FileList& list, const std::vector<std::filesystem::path>& paths) {
    // Checked first because std::equal is given no end for `paths` and would read past a shorter
    // vector.
    if (list.size() != paths.size()) return false;
    return std::equal(list.begin(), list.end(), paths.begin());
}

FileList::const_iterator::const_iterator(const FileList* list, size_t index) : list_(list), index_(index) {
    if (index_ < list_->count_) read();
}

// Needs text_ to hold the entry before: it is cut to the shared length and the stored rest is
// added, so entries can only be decoded in order. With "/a/p1.png" held, 4, 5 and "2.png" give
// "/a/p2.png".
void FileList::const_iterator::read() {
    const size_t shared = takeNumber(list_->encoded_, offset_);
    const size_t rest = takeNumber(list_->encoded_, offset_);
    text_.resize(shared);
    text_.append(list_->encoded_, offset_, rest);
    offset_ += rest;
    path_ = text_;
}

FileList::const_iterator& FileList::const_iterator::operator++() {
    if (++index_ < list_->count_) {
        read();
    } else {
        path_.clear();
    }
    return *this;
}

FileList::const_iterator FileList::const_iterator::operator++(int) {
    const_iterator before = *this;
    ++*this;
    return before;
}

// An empty list prints as "{ }"; the quotes around each path come from the path's own stream
// operator.
void PrintTo(const FileList& list, std::ostream* out) {
    *out << "{";
    bool first = true;
    for (const auto& path : list) {
        *out << (first ? " " : ", ") << path;
        first = false;
    }
    *out << " }";
}

}  // namespace tarnix
