// Cross-reference sections: tables and streams read newest first along /Prev, and hostile chains that end.
#include "conversion/pdf_cross_reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "conversion/pdf_file.h"
#include "conversion/pdf_test_tools.h"

namespace tarnix {
namespace {

using Entry = PDFCrossReference::Entry;

// Reads the sections of `data` with the reader's own stream decoding.
std::vector<Entry> sections(const Bytes& data) {
    PDFFile file(data);
    return PDFCrossReference::read(data, [&](const PDFObject::Stream& stream, int64_t limit) -> std::optional<Bytes> {
        try {
            return file.decodedData(stream.dict, stream.data, {}, limit);
        } catch (const Error&) {
            return std::nullopt;
        }
    });
}

// Reads the sections of `data`, whose streams have no filters.
std::vector<Entry> unfilteredSections(const Bytes& data) {
    return PDFCrossReference::read(data, [&](const PDFObject::Stream& stream, int64_t limit) -> std::optional<Bytes> {
        const int64_t end = std::min<int64_t>(stream.data.end, static_cast<int64_t>(data.size()));
        if (stream.data.start < 0 || end < stream.data.start || end - stream.data.start > limit) return std::nullopt;
        return Bytes(data.begin() + stream.data.start, data.begin() + end);
    });
}

const Entry* firstOf(const std::vector<Entry>& entries, int64_t number) {
    for (const Entry& entry : entries) {
        if (entry.number == number) return &entry;
    }
    return nullptr;
}

TEST(PDFCrossReferenceTest, SectionsAreReadNewestFirst) {
    // Ghostscript wrote page 1 (object 5) into an object stream; an update saved by qpdf puts it, turned, into
    // a new one (object 14) with a cross-reference stream pointing back at the first.
    const std::vector<Entry> update = sections(pdftest::fixture("update-in-object-stream.pdf"));
    const Entry* page = firstOf(update, 5);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(*page, (Entry{5, Entry::Kind::compressed, 0, 14, 0}));
    size_t pageEntries = 0;
    for (const Entry& entry : update) pageEntries += entry.number == 5 ? 1 : 0;
    EXPECT_EQ(pageEntries, 2u);  // the older one follows

    // Every entry in use of a table written by Ghostscript points at its object's definition.
    const Bytes table = pdftest::fixture("ghostscript.pdf");
    const std::vector<Entry> entries = sections(table);
    ASSERT_GT(entries.size(), 5u);
    for (const Entry& entry : entries) {
        if (entry.kind != Entry::Kind::offset) continue;
        EXPECT_TRUE(PDFCrossReference::definitionAt(table, entry.offset, entry.number)) << entry.number;
        EXPECT_FALSE(PDFCrossReference::definitionAt(table, entry.offset, entry.number + 1)) << entry.number;
    }
}

// "%PDF-1.5" followed by `body`, then "startxref" with the offset of `sectionMarker` in the file.
Bytes withStartXRef(const std::string& body, const std::string& sectionMarker) {
    std::string text = "%PDF-1.5\n" + body;
    text += "startxref\n" + std::to_string(text.find(sectionMarker)) + "\n%%EOF\n";
    return bytesOf(text);
}

std::string xrefStream(int number, const std::string& dict, const std::string& data) {
    return std::to_string(number) + " 0 obj\n" + pdftest::streamBody(data, "/Type /XRef " + dict) + "\nendobj\n";
}

// Two cross-reference streams, each naming the other as the one before.
Bytes streamsInACircle(const std::string& oneEntry) {
    // Offsets written with ten digits, so the first stream's size does not depend on the second's offset.
    const auto offset = [](size_t at) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%010zu", at);
        return std::string(digits);
    };
    const std::string first = xrefStream(1, "/W [1 1 1] /Size 1 /Prev " + offset(0), oneEntry);
    const size_t second = 9 + first.size();
    return withStartXRef(xrefStream(1, "/W [1 1 1] /Size 1 /Prev " + offset(second), oneEntry) +
                             xrefStream(2, "/W [1 1 1] /Index [5 1] /Prev 9", oneEntry),
                         "2 0 obj");
}

TEST(PDFCrossReferenceTest, HostileSectionsEnd) {
    const std::string oneEntry = std::string("\x01\x00\x09", 3);  // object 0 at offset 9
    const size_t kBeyond = PDFCrossReference::kMaxEntries + 1000;
    struct Case {
        const char* what;
        Bytes data;
        size_t entries;
    };
    const std::vector<Case> cases = {
        {"no startxref", bytesOf("%PDF-1.5\nxref\n0 1\n0000000009 00000 n \ntrailer\n<< >>\n"), 0},
        {"a table that is its own predecessor",
         withStartXRef("xref\n0 1\n0000000009 00000 n \ntrailer\n<< /Prev 9 >>\n", "xref"), 1},
        {"two streams that point at each other", streamsInACircle(oneEntry), 2},
        {"fields of no width", withStartXRef(xrefStream(1, "/W [0 0 0] /Size 100000", ""), "1 0 obj"), 0},
        {"a field wider than 64 bits", withStartXRef(xrefStream(1, "/W [1 9 1] /Size 1", oneEntry), "1 0 obj"), 0},
        {"a count far beyond the data",
         withStartXRef("xref\n0 1000000000000000\n0000000009 00000 n \ntrailer\n<< >>\n", "xref"), 1},
        {"a subsection of no numbers", withStartXRef("xref\nx y\ntrailer\n<< >>\n", "xref"), 0},
        {"entries beyond the limit",
         withStartXRef(xrefStream(1, "/W [1 0 0] /Index [0 " + std::to_string(kBeyond) + "]",
                                  std::string(kBeyond, '\x01')),
                       "1 0 obj"),
         PDFCrossReference::kMaxEntries},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(unfilteredSections(c.data).size(), c.entries);
    }
}

}  // namespace
}  // namespace tarnix
