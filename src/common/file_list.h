// A list of file paths held compactly: a save of a hundred thousand page images costs a few bytes a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix {

// The paths in order, each stored as the length of the start it shares with the one before and the rest of it
// (page images of one save differ in a few characters). Read in order through its iterator; front() and back()
// are at hand, any other entry is found by reading up to it.
class FileList {
public:
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::filesystem::path;
        using difference_type = std::ptrdiff_t;
        using pointer = const std::filesystem::path*;
        using reference = const std::filesystem::path&;

        const_iterator() = default;
        reference operator*() const { return path_; }
        pointer operator->() const { return &path_; }
        const_iterator& operator++();
        const_iterator operator++(int);
        bool operator==(const const_iterator& other) const { return index_ == other.index_; }

    private:
        friend class FileList;
        const_iterator(const FileList* list, size_t index);
        void read();

        const FileList* list_ = nullptr;
        size_t index_ = 0;
        size_t offset_ = 0;  // of the next entry's encoding
        std::string text_;
        std::filesystem::path path_;
    };
    using iterator = const_iterator;
    using value_type = std::filesystem::path;
    using size_type = size_t;

    FileList() = default;
    FileList(std::initializer_list<std::filesystem::path> paths);
    // Implicit: a list of a few paths is taken where a FileList is asked for.
    FileList(const std::vector<std::filesystem::path>& paths);  // NOLINT(google-explicit-constructor)

    void push_back(const std::filesystem::path& path);
    void append(const FileList& other);
    void clear() noexcept;

    size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    // The first and the last path; the list must not be empty.
    std::filesystem::path front() const;
    std::filesystem::path back() const { return std::filesystem::path(last_); }
    // The path at `index`, read up to it: for short lists and tests.
    std::filesystem::path operator[](size_t index) const;

    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const;

    std::vector<std::filesystem::path> toVector() const;
    // The memory the list holds, its spare room included.
    size_t bytesHeld() const noexcept { return encoded_.capacity() + last_.capacity(); }

    bool operator==(const FileList& other) const { return count_ == other.count_ && encoded_ == other.encoded_; }
    friend bool operator==(const FileList& list, const std::vector<std::filesystem::path>& paths);

private:
    std::string encoded_;
    std::string last_;
    size_t count_ = 0;
};

void PrintTo(const FileList& list, std::ostream* out);

}  // namespace tarnix
