// Joins PDF documents into one new PDF and counts the pages of a PDF.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/file_descriptor.h"
#include "conversion/pdf_object.h"

namespace tarnix {

// Each page is copied with every object it reaches, renumbered into the new file; old page trees, catalogs
// and document-level structures are left behind; stream data is copied raw, never decoded.
namespace PDFMerger {

// A merge that failed over one document: the error (its text unchanged) and the document's place among the
// inputs, counted from 0, so that whoever reports it can name the document.
class DocumentError : public PDFError {
public:
    DocumentError(const PDFError& cause, size_t index) : PDFError(cause), index_(index) {}
    size_t index() const { return index_; }

private:
    size_t index_;
};

// Every page of every document in order, as one PDF 1.7 file. Throws PDFError: the reader's error for a
// document it cannot open, malformed("nothing to combine") for no documents, malformed("a document has no
// pages") for a document without pages, malformed("its page tree is larger than the reader reads") for one of
// more pages than the reader walks (rather than leaving its last pages out); an error caused by one document is a
// DocumentError naming it. What is
// written is checked: every object number once, and the combined page count the sum of the documents'. The
// documents are read where they are, never copied.
Bytes merge(std::span<const std::span<const uint8_t>> documents,
            const std::optional<std::string>& title = std::nullopt);
Bytes merge(const std::vector<Bytes>& documents, const std::optional<std::string>& title = std::nullopt);

// The same, consuming the documents: each one is released as soon as its pages are copied, so the merge
// holds little more than the documents not yet read and the output.
Bytes merge(std::vector<Bytes>&& documents, const std::optional<std::string>& title = std::nullopt);

// The same, from the files `inputs` to the file `output`, written as it is produced: each input is read only
// when its turn comes and let go once its pages are copied, and the output goes to the file in pieces, so the
// merge holds one input and little more, however many there are. The file is made under a hidden temporary
// name beside `output` (created exclusively, with `mode`), flushed to disk (file, then folder) unless `durable`
// is false, and renamed over `output` when complete; a failed merge removes it and leaves `output` as it was. Returns the number of pages. Throws
// PDFError as merge() does, std::filesystem::filesystem_error naming the file that could not be read or written
// (an input that is a link or not a regular file is not read).
int64_t mergeFiles(const std::vector<std::filesystem::path>& inputs, const std::filesystem::path& output,
                   const std::optional<std::string>& title = std::nullopt, mode_t mode = 0644,
                   bool durable = true);

// What mergeFilesLeavingOutEncrypted() did: the pages written, and the indexes of the inputs left out.
struct FilesMerged {
    int64_t pages = 0;
    std::vector<size_t> encrypted;
};

// The same as mergeFiles(), but an input that the reader refuses as encrypted is left out (its index listed in
// the result) rather than failing the merge; `title` chooses the title from the indexes of the inputs merged.
// Throws PDFError::encrypted when every input is left out, and otherwise as mergeFiles() does.
FilesMerged mergeFilesLeavingOutEncrypted(
    const std::vector<std::filesystem::path>& inputs, const std::filesystem::path& output,
    const std::function<std::optional<std::string>(const std::vector<size_t>& kept)>& title, mode_t mode = 0644,
    bool durable = true);

// The same as mergeFilesLeavingOutEncrypted(), from the `count` inputs `open` gives as open files (each asked for
// once, in order, read from its start and let go once its pages are copied) into the open file `output`, written
// as it is produced from where it stands; `outputName` names it in errors. Nothing is flushed, renamed or removed:
// the file is the caller's, and on failure holds what was written.
FilesMerged mergeIntoFileLeavingOutEncrypted(
    size_t count, const std::function<FileDescriptor(size_t index)>& open, int output,
    const std::filesystem::path& outputName,
    const std::function<std::optional<std::string>(const std::vector<size_t>& kept)>& title);

// The number of pages the reader finds, 0 for a document without pages; nothing when it cannot be opened or its
// page tree is larger than the reader walks (see PDFFile::pageTreeCut).
// Reads the document where it is.
std::optional<int64_t> pageCount(std::span<const uint8_t> document);

}  // namespace PDFMerger

}  // namespace tarnix
