// A two-page PDF that says more than its pages: bookmarks, links to pages (one by a named destination), an
// attached file and XMP metadata; and the check that a copy made from it still says all of it. Users link the
// conversion library (the check reads the copy with our own reader) and need qpdf.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "conversion/pdf_file.h"
#include "testkit/file_contents.h"
#include "testkit/pdf_builder.h"
#include "testkit/run_tool.h"

namespace tarnix::test {

inline const std::string kStructuredXMP =
    "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Structured "
    "sample</rdf:li></rdf:Alt></dc:title></rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
inline const std::string kStructuredAttachment = "attached notes, kept with the document";

// Pages 3 and 4 draw `first` and `second` with the shared `resources` (a dictionary); `extra` are objects 16 on,
// for the resources to refer to. Bookmarks "Start" (page 1) and "End" (page 2); page 1 has a link to page 2,
// page 2 a link to the named destination "first", which is page 1; "notes.txt" is attached.
inline Bytes structuredPDF(const std::string& resources, const std::string& first, const std::string& second,
                           const std::vector<std::string>& extra = {}) {
    std::vector<std::string> bodies{
        "<< /Type /Catalog /Pages 2 0 R /Outlines 7 0 R /Names << /Dests 10 0 R /EmbeddedFiles << /Names "
        "[(notes.txt) 11 0 R] >> >> /Metadata 13 0 R /PageMode /UseOutlines >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /MediaBox [0 0 612 792] /Resources " + resources + " >>",
        "<< /Type /Page /Parent 2 0 R /Contents 5 0 R /Annots [14 0 R] >>",
        "<< /Type /Page /Parent 2 0 R /Contents 6 0 R /Annots [15 0 R] >>",
        streamBody(first),
        streamBody(second),
        "<< /Type /Outlines /First 8 0 R /Last 9 0 R /Count 2 >>",
        "<< /Title (Start) /Parent 7 0 R /Next 9 0 R /Dest [3 0 R /XYZ 0 792 0] >>",
        "<< /Title (End) /Parent 7 0 R /Prev 8 0 R /Dest [4 0 R /Fit] >>",
        "<< /Names [(first) [3 0 R /XYZ 0 792 0]] >>",
        "<< /Type /Filespec /F (notes.txt) /UF (notes.txt) /EF << /F 12 0 R >> >>",
        streamBody(kStructuredAttachment, "/Type /EmbeddedFile"),
        streamBody(kStructuredXMP, "/Type /Metadata /Subtype /XML"),
        "<< /Type /Annot /Subtype /Link /Rect [72 72 300 100] /Border [0 0 0] /Dest [4 0 R /Fit] >>",
        "<< /Type /Annot /Subtype /Link /Rect [72 72 300 100] /Border [0 0 0] /A << /S /GoTo /D (first) >> >>",
    };
    bodies.insert(bodies.end(), extra.begin(), extra.end());
    return buildPDF(bodies);
}

// The page (counted from 1) that a destination array names through its first element, 0 when none.
inline int destinationPage(PDFFile& file, const std::optional<PDFObject>& destination) {
    const std::optional<PDFObject> array = file.resolve(destination);
    if (!array || !array->array() || array->array()->empty()) return 0;
    const auto ref = array->array()->front().ref();
    if (!ref) return 0;
    for (size_t i = 0; i < file.pages().size(); ++i) {
        if (file.pages()[i].number == ref->number) return static_cast<int>(i) + 1;
    }
    return 0;
}

// What a copy of structuredPDF() must still say: checked by qpdf and read back with our own reader.
inline void expectStructureKept(const std::filesystem::path& copy) {
    const std::string quoted = quotedPath(copy);
    ASSERT_EQ(runTool("qpdf --check " + quoted, ErrorOutput::merged).status, 0);
    std::string json = toolOutput("qpdf --json --json-key=outlines --json-key=attachments " + quoted);
    std::erase(json, '\n');
    json = squeezedBlanks(json);
    // Each bookmark with the page its destination lands on.
    for (const auto& [page, title] : {std::pair{1, "Start"}, std::pair{2, "End"}}) {
        const std::regex bookmark("\"destpageposfrom1\": " + std::to_string(page) +
                                  ", \"kids\": \\[\\], \"object\": \"[0-9]+ 0 R\", \"open\": (true|false), "
                                  "\"title\": \"" + title + "\"");
        EXPECT_TRUE(std::regex_search(json, bookmark)) << title << " in " << json;
    }
    EXPECT_NE(json.find("\"preferredname\": \"notes.txt\""), std::string::npos) << json;
    const std::string attached = toolOutput("qpdf --show-attachment=notes.txt " + quoted);
    EXPECT_EQ(attached, kStructuredAttachment);

    PDFFile file(readBytes(copy));
    ASSERT_EQ(file.pages().size(), 2u);
    std::shared_ptr<const PDFObject::Dict> catalog;
    for (const auto& trailer : file.trailers()) catalog = file.dict(file.resolve(*trailer, "Root"));
    ASSERT_TRUE(catalog);
    const auto metadata = file.resolve(*catalog, "Metadata");
    ASSERT_TRUE(metadata && metadata->stream());
    const Bytes xmp = file.decodedData(metadata->stream()->dict, metadata->stream()->data);
    EXPECT_EQ(std::string(xmp.begin(), xmp.end()), kStructuredXMP);

    // The links: page 1's names page 2; page 2's names "first", which the names tree gives as page 1.
    const auto linkOf = [&](size_t page) -> std::shared_ptr<const PDFObject::Dict> {
        const auto annots = file.resolve(*file.pages()[page].dict, "Annots");
        if (!annots || !annots->array() || annots->array()->size() != 1) return nullptr;
        return file.dict(annots->array()->front());
    };
    const auto toSecond = linkOf(0);
    ASSERT_TRUE(toSecond);
    EXPECT_EQ(destinationPage(file, file.resolve(*toSecond, "Dest")), 2);
    const auto toNamed = linkOf(1);
    ASSERT_TRUE(toNamed);
    const auto action = file.dict(file.resolve(*toNamed, "A"));
    ASSERT_TRUE(action);
    const auto name = file.resolve(*action, "D");
    ASSERT_TRUE(name && name->stringBytes());
    EXPECT_EQ(std::string(name->stringBytes()->begin(), name->stringBytes()->end()), "first");
    const auto names = file.dict(file.resolve(*catalog, "Names"));
    ASSERT_TRUE(names);
    const auto dests = file.dict(file.resolve(*names, "Dests"));
    ASSERT_TRUE(dests);
    const auto pairs = file.resolve(*dests, "Names");
    ASSERT_TRUE(pairs && pairs->array() && pairs->array()->size() == 2);
    EXPECT_EQ(destinationPage(file, pairs->array()->at(1)), 1);
}

}  // namespace tarnix::test
