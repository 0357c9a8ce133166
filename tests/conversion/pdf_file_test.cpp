#include "conversion/pdf_file.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "conversion/pdf_merger.h"
#include "conversion/pdf_security.h"
#include "conversion/pdf_test_tools.h"
#include "conversion/stream_encoders.h"
#include "conversion/zlib.h"
#include "testkit/encrypted_pdf.h"

namespace tarnix {
namespace {

using pdftest::buildPDF;
using pdftest::streamBody;

std::string deflated(const std::string& text) {
    Bytes out = Zlib::deflate(bytesOf(text), 6);
    return std::string(out.begin(), out.end());
}

// A flate stream body with its dictionary entries.
std::string flateBody(const std::string& data, const std::string& dict = "") {
    return streamBody(deflated(data), dict + " /Filter /FlateDecode");
}

std::string openError(const Bytes& data) {
    try {
        PDFFile file(data);
    } catch (const PDFError& e) {
        return e.what();
    }
    return "opened";
}

// A catalog (1), a page tree (2) with the given kids, and then the given objects from 3 on.
Bytes document(const std::string& pagesExtra, const std::vector<std::string>& objects, const std::string& kids) {
    std::vector<std::string> bodies = {"<< /Type /Catalog /Pages 2 0 R >>",
                                       "<< /Type /Pages /Kids [" + kids + "] " + pagesExtra + " >>"};
    bodies.insert(bodies.end(), objects.begin(), objects.end());
    return buildPDF(bodies);
}

// Runs `work` on a thread with the 1 MiB stack a connection thread has.
void onSmallStack(const std::function<void()>& work) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 1 << 20);
    pthread_t thread;
    auto entry = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, entry, const_cast<std::function<void()>*>(&work)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

TEST(PDFFileTest, HeaderMustBeNearTheStart) {
    const std::string rest = "%PDF-1.4\n1 0 obj\n<< >>\nendobj\n";
    EXPECT_EQ(openError(bytesOf(std::string(1024, 'x') + rest)), "opened");
    EXPECT_EQ(openError(bytesOf(std::string(1025, 'x') + rest)), "not a PDF");
    EXPECT_EQ(openError(bytesOf("%PDF")), "not a PDF");
    EXPECT_EQ(openError(Bytes{}), "not a PDF");
}

TEST(PDFFileTest, EncryptedFilesAreRefused) {
    EXPECT_EQ(openError(buildPDF({"<< /Type /Catalog >>", "<< /Filter /Standard >>"}, " /Encrypt 2 0 R")),
              "the PDF is encrypted");
    // The only trailer is a cross-reference stream's dictionary.
    Bytes xrefOnly = bytesOf("%PDF-1.5\n1 0 obj\n<< /Type /Catalog >>\nendobj\n2 0 obj\n" +
                             streamBody("", "/Type /XRef /Root 1 0 R /Encrypt 3 0 R") + "\nendobj\n");
    EXPECT_EQ(openError(xrefOnly), "the PDF is encrypted");
}

TEST(PDFFileTest, FindsObjectsWithoutTheCrossReferenceTable) {
    std::string text =
        "%PDF-1.4\n"
        "1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
        "2 0 obj << /Type /Pages /Kids [3 0 R] >> endobj\n"
        "3 0 obj << /Type /Page /MediaBox [0 0 10 10] >> endobj\n"
        "4 0 obj (first) endobj\n"
        "9 0 objx (not a definition) endobj\n"
        "xref\ngarbage\ntrailer\n<< /Root 1 0 R >>\nstartxref\n99999\n%%EOF\n"
        "4 0 obj (second) endobj\n";
    PDFFile file(bytesOf(text));
    ASSERT_EQ(file.pages().size(), 1u);
    EXPECT_EQ(file.pages()[0].mediaBox, (PDFRect{0, 0, 10, 10}));
    EXPECT_EQ(file.object(4), PDFObject::string(bytesOf("second")));
    EXPECT_EQ(file.object(9), std::nullopt);
    EXPECT_EQ(file.object(77), std::nullopt);
}

TEST(PDFFileTest, CatalogFoundByTypeWhenThereIsNoTrailer) {
    std::string text =
        "%PDF-1.4\n"
        "5 0 obj << /Type /Catalog /Pages 6 0 R >> endobj\n"
        "6 0 obj << /Type /Pages /Kids [7 0 R 7 0 R] >> endobj\n"
        "7 0 obj << /Type /Page >> endobj\n";
    PDFFile file(bytesOf(text));
    // A child listed twice yields its page twice: that is no cycle.
    EXPECT_EQ(file.pages().size(), 2u);
}

// An object stream with the given (number, text) objects.
std::string objectStream(const std::vector<std::pair<int, std::string>>& objects, int declared = -1) {
    std::string header, body;
    for (const auto& [number, text] : objects) {
        header += std::to_string(number) + " " + std::to_string(body.size()) + " ";
        body += text + " ";
    }
    const int n = declared >= 0 ? declared : static_cast<int>(objects.size());
    return flateBody(header + body, "/Type /ObjStm /N " + std::to_string(n) + " /First " +
                                        std::to_string(header.size()));
}

TEST(PDFFileTest, ObjectStreams) {
    // N says 4 but the header holds three pairs; object 5 is also defined directly, after the object
    // stream (object 3), and the direct definition wins.
    Bytes data = document("", {objectStream({{10, "(ten)"}, {5, "(stream copy)"}, {11, "<< /A 10 0 R >>"}}, 4)}, "");
    std::string text(data.begin(), data.end());
    text += "5 0 obj (direct) endobj\n";
    PDFFile file(bytesOf(text));
    EXPECT_EQ(file.object(10), PDFObject::string(bytesOf("ten")));
    EXPECT_EQ(file.object(5), PDFObject::string(bytesOf("direct")));
    EXPECT_EQ(file.resolve(file.object(11)->dict()->at("A")), PDFObject::string(bytesOf("ten")));
    EXPECT_EQ(file.object(12), std::nullopt);
    const int64_t once = file.objectStreamBytes();
    EXPECT_GT(once, 0);
    for (int i = 0; i < 3; ++i) file.object(10 + i);
    EXPECT_EQ(file.objectStreamBytes(), once);  // decoded once, not once per object
}

// A file written piece by piece as producers save it: a first version, then updates appended, each with
// its own cross-reference section (a table or a stream) pointing back at the one before.
class SavedFile {
public:
    struct Row {
        int number;
        int type;  // 0 free, 1 direct, 2 in an object stream
        int64_t field2;
        int64_t field3 = 0;
    };

    void object(int number, const std::string& body) {
        at_[number] = text_.size();
        text_ += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
    }
    // An object stream holding the objects at places 0, 1, ... (not compressed).
    void objectStream(int number, const std::vector<std::pair<int, std::string>>& objects) {
        std::string header, body;
        for (const auto& [n, text] : objects) {
            header += std::to_string(n) + " " + std::to_string(body.size()) + " ";
            body += text + " ";
        }
        object(number, streamBody(header + body, "/Type /ObjStm /N " + std::to_string(objects.size()) + " /First " +
                                                     std::to_string(header.size())));
    }
    size_t at(int number) const { return at_.at(number); }
    size_t size() const { return text_.size(); }
    // A cross-reference stream (fields of 1, 4 and 2 bytes) as object `number`; returns where it starts.
    size_t xrefStream(int number, const std::vector<Row>& rows, const std::string& extra = "") {
        std::string data, index;
        for (const Row& row : rows) {
            data += static_cast<char>(row.type);
            for (int shift = 24; shift >= 0; shift -= 8) data += static_cast<char>((row.field2 >> shift) & 0xFF);
            data += static_cast<char>((row.field3 >> 8) & 0xFF);
            data += static_cast<char>(row.field3 & 0xFF);
            index += std::to_string(row.number) + " 1 ";
        }
        const size_t start = text_.size();
        object(number, streamBody(data, "/Type /XRef /W [1 4 2] /Index [" + index + "] /Size 100 /Root 1 0 R " +
                                            extra));
        return start;
    }
    // A cross-reference table, one subsection per row, and its trailer; returns where it starts.
    size_t table(const std::vector<Row>& rows, const std::string& extra = "") {
        const size_t start = text_.size();
        text_ += "xref\n";
        for (const Row& row : rows) {
            char line[32];
            std::snprintf(line, sizeof line, "%010lld 00000 %c \n", static_cast<long long>(row.field2),
                          row.type == 0 ? 'f' : 'n');
            text_ += std::to_string(row.number) + " 1\n" + line;
        }
        text_ += "trailer\n<< /Size 100 /Root 1 0 R " + extra + " >>\n";
        return start;
    }
    void startxref(const std::string& offset) { text_ += "startxref\n" + offset + "\n%%EOF\n"; }
    Bytes bytes() const { return bytesOf(text_); }

private:
    std::string text_ = "%PDF-1.5\n";
    std::map<int, size_t> at_;
};

TEST(PDFFileTest, NewestDefinitionByTheCrossReferenceSections) {
    const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100]";
    const std::string turned = page + " /Rotate 90 >>";
    enum class First { inObjectStream, direct, table };
    enum class Update { streamSection, hybrid, direct, tableMissesTheDefinition };
    struct Case {
        const char* what;
        First first;
        Update update;
        std::string lastStartXRef;  // empty: where the update's section starts
        std::string prev;           // empty: where the first section starts
        int rotate;
    };
    const std::vector<Case> cases = {
        {"update inside a new object stream", First::inObjectStream, Update::streamSection, "", "", 90},
        {"update inside an object stream over a direct definition", First::direct, Update::streamSection, "", "",
         90},
        {"update inside an object stream named by a hybrid file's table", First::table, Update::hybrid, "", "", 90},
        {"direct update over an object stream", First::inObjectStream, Update::direct, "", "", 90},
        {"a section that names itself as the one before", First::inObjectStream, Update::streamSection, "",
         "self", 90},
        // Where the sections cannot be read, or do not point at a definition, the scan decides: the last
        // direct definition, else the first object stream.
        {"unreadable sections", First::inObjectStream, Update::streamSection, "999999", "", 0},
        {"no section where startxref points", First::inObjectStream, Update::streamSection, "12", "", 0},
        {"a table entry that points elsewhere", First::table, Update::tableMissesTheDefinition, "", "", 90},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SavedFile file;
        file.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
        file.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
        size_t first = 0;
        switch (c.first) {
            case First::inObjectStream:
                file.objectStream(10, {{3, page + " >>"}});
                first = file.xrefStream(11, {{1, 1, int64_t(file.at(1))}, {2, 1, int64_t(file.at(2))},
                                             {3, 2, 10, 0}, {10, 1, int64_t(file.at(10))}});
                break;
            case First::direct:
                file.object(3, page + " >>");
                first = file.xrefStream(11, {{1, 1, int64_t(file.at(1))}, {2, 1, int64_t(file.at(2))},
                                             {3, 1, int64_t(file.at(3))}});
                break;
            case First::table:
                file.object(3, page + " >>");
                first = file.table({{0, 0, 0}, {1, 1, int64_t(file.at(1))}, {2, 1, int64_t(file.at(2))},
                                    {3, 1, int64_t(file.at(3))}});
                break;
        }
        file.startxref(std::to_string(first));
        std::string prev = "/Prev " + (c.prev.empty() ? std::to_string(first) : c.prev);
        size_t update = 0;
        switch (c.update) {
            case Update::streamSection:
                file.objectStream(20, {{3, turned}});
                if (c.prev == "self") prev = "/Prev " + std::to_string(file.size());  // where it is about to start
                update = file.xrefStream(21, {{3, 2, 20, 0}, {20, 1, int64_t(file.at(20))}}, prev);
                break;
            case Update::hybrid: {
                file.objectStream(20, {{3, turned}});
                const size_t stream = file.xrefStream(21, {{3, 2, 20, 0}, {20, 1, int64_t(file.at(20))}});
                update = file.table({{0, 0, 0}}, prev + " /XRefStm " + std::to_string(stream));
                break;
            }
            case Update::direct:
                file.object(3, turned);
                update = file.xrefStream(21, {{3, 1, int64_t(file.at(3))}}, prev);
                break;
            case Update::tableMissesTheDefinition:
                file.object(3, turned);
                update = file.table({{3, 1, int64_t(file.at(3)) + 3}}, prev);
                break;
        }
        file.startxref(c.lastStartXRef.empty() ? std::to_string(update) : c.lastStartXRef);
        const Bytes data = file.bytes();
        PDFFile pdf(data);
        ASSERT_EQ(pdf.pages().size(), 1u);
        EXPECT_EQ(pdf.pages()[0].rotate, c.rotate);
        // The merger copies the page as the reader sees it.
        const std::string merged = stringOf(PDFMerger::merge({data}));
        EXPECT_EQ(merged.find("/Rotate 90") != std::string::npos, c.rotate == 90);
    }
}

TEST(PDFFileTest, ManyObjectsOfOneObjectStreamDecodeItOnce) {
    std::vector<std::pair<int, std::string>> objects;
    std::string kids;
    for (int i = 0; i < 2000; ++i) {
        objects.emplace_back(100 + i, "<< /Type /Page /MediaBox [0 0 " + std::to_string(i + 1) + " 9] >>");
        kids += std::to_string(100 + i) + " 0 R ";
    }
    PDFFile file(document("", {objectStream(objects)}, kids));
    ASSERT_EQ(file.pages().size(), 2000u);
    EXPECT_EQ(file.pages()[1999].mediaBox.width, 2000);
    EXPECT_LT(file.objectStreamBytes(), 200000);
}

TEST(PDFFileTest, DecodesFlateWithKeptLastFilter) {
    const std::string jpeg = "\xFF\xD8\xFF\xE0 pretend";
    Bytes data = document("", {streamBody(deflated(jpeg), "/Filter [/FlateDecode /DCTDecode]")}, "");
    PDFFile file(data);
    auto stream = file.object(3);
    ASSERT_TRUE(stream && stream->stream());
    EXPECT_EQ(file.decodedData(stream->stream()->dict, stream->stream()->data, {"DCTDecode", "DCT"}), bytesOf(jpeg));
    try {
        file.decodedData(stream->stream()->dict, stream->stream()->data);
        FAIL() << "decoded a DCT stream";
    } catch (const PDFError& e) {
        EXPECT_STREQ(e.what(), "unsupported PDF filter DCTDecode");
    }
}

// Every standard filter that is no image codec decodes, alone and in the chains producers write, with the
// predictors of the two compressing ones; a page whose content is written so reads as one written in Flate.
TEST(PDFFileTest, DecodesEveryStandardFilterChain) {
    std::string text = "q 1 0 0 1 72 700 cm BT /F1 12 Tf (Quarterly report) Tj ET Q\n";
    for (int i = 0; i < 200; ++i) text += "0 0 m " + std::to_string(i * 7 % 613) + " " + std::to_string(i) + " l S\n";
    const Bytes plain = bytesOf(text);
    const auto str = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
    const std::string flate = str(Zlib::deflate(plain, 6));
    // PNG "Up" rows of 10 bytes: each row's bytes less the row above.
    std::string predicted;
    for (size_t row = 0; row * 10 < plain.size(); ++row) {
        predicted += '\x02';
        for (size_t k = 0; k < 10; ++k) {
            const size_t at = row * 10 + k;
            const uint8_t above = row == 0 ? 0 : plain[at - 10];
            predicted += static_cast<char>(static_cast<uint8_t>((at < plain.size() ? plain[at] : 0) - above));
        }
    }
    Bytes padded = plain;
    padded.resize((plain.size() + 9) / 10 * 10, 0);
    const std::string upParms = "<< /Predictor 12 /Columns 10 >>";
    struct Case {
        const char* name;
        std::string data;
        std::string dict;
        Bytes expected;
    };
    const std::vector<Case> cases{
        {"ASCII85 over Flate", test::ascii85Encoded(bytesOf(flate)), "/Filter [/ASCII85Decode /FlateDecode]", plain},
        {"abbreviated", test::ascii85Encoded(bytesOf(flate)), "/Filter [/A85 /Fl]", plain},
        {"ASCII85", test::ascii85Encoded(plain), "/Filter /ASCII85Decode", plain},
        {"ASCIIHex", test::asciiHexEncoded(plain), "/Filter /AHx", plain},
        {"ASCIIHex over Flate", test::asciiHexEncoded(bytesOf(flate)), "/Filter [/ASCIIHexDecode /FlateDecode]", plain},
        {"LZW", str(test::lzwEncoded(plain)), "/Filter /LZWDecode", plain},
        {"LZW without early change", str(test::lzwEncoded(plain, false)),
         "/Filter /LZW /DecodeParms << /EarlyChange 0 >>", plain},
        {"LZW with a predictor", str(test::lzwEncoded(bytesOf(predicted))),
         "/Filter /LZWDecode /DecodeParms " + upParms, padded},
        {"ASCII85 over LZW with a predictor", test::ascii85Encoded(test::lzwEncoded(bytesOf(predicted))),
         "/Filter [/ASCII85Decode /LZWDecode] /DecodeParms [null " + upParms + "]", padded},
        {"RunLength", str(test::runLengthEncoded(plain)), "/Filter /RunLengthDecode", plain},
        {"RunLength over Flate", str(test::runLengthEncoded(bytesOf(flate))), "/Filter [/RL /FlateDecode]", plain},
        {"identity Crypt", flate, "/Filter [/Crypt /FlateDecode] /DecodeParms [<< /Name /Identity >> null]", plain},
    };
    for (const Case& c : cases) {
        const Bytes data = document("", {"<< /Type /Page /Contents 4 0 R >>", streamBody(c.data, c.dict)}, "3 0 R");
        PDFFile file(data);
        ASSERT_EQ(file.pages().size(), 1u);
        const auto stream = file.object(4);
        ASSERT_TRUE(stream && stream->stream()) << c.name;
        EXPECT_EQ(str(file.decodedData(stream->stream()->dict, stream->stream()->data)), str(c.expected)) << c.name;
        const auto content = file.contents(file.pages()[0]);
        ASSERT_TRUE(content) << c.name;
        EXPECT_EQ(content->size(), c.expected.size() + 1) << c.name;
    }

    // An encoder of another maker: Ghostscript's LZW, codes of every width.
    const Bytes gs = pdftest::fixture("ghostscript-lzw.bin");
    const Bytes gsText = pdftest::fixture("ghostscript-lzw.txt");
    PDFFile file(bytesOf("%PDF-1.4\n"));
    PDFObject::Dict lzw{{"Filter", PDFObject::name("LZWDecode")}};
    EXPECT_EQ(file.decodedData(lzw, PDFStreamData::bytes(gs)), gsText);
    EXPECT_EQ(file.decodedData(lzw, PDFStreamData::bytes(test::lzwEncoded(gsText))), gsText);
    // The example of the filter's definition: 45 45 45 45 45 65 45 45 45 66.
    EXPECT_EQ(file.decodedData(lzw, PDFStreamData::bytes({0x80, 0x0B, 0x60, 0x50, 0x22, 0x0C, 0x0C, 0x85, 0x01})),
              Bytes({45, 45, 45, 45, 45, 65, 45, 45, 45, 66}));
}

// Damaged data: ASCII data with bytes outside its alphabet is malformed; LZW and RunLength data cut short
// give what came before the cut, as damaged Flate data does; every decoder stops at the output limit, with
// the failure the budgets of the content walkers know.
// A file with an owner password only opens with the empty password, in every method the standard handler has
// (RC4 of 40 and 128 bits, AES of 128 and 256), objects in object streams or not: its pages, strings and
// streams read as the plain file's. Refused without asking for it, or when it needs a user password.
TEST(PDFFileTest, EncryptedFilesThatOpenWithoutAPasswordAreReadDecrypted) {
    if (!pdftest::haveTool("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    const std::string content = "BT /F1 24 Tf 72 700 Td (Owner only) Tj ET";
    const Bytes plain = buildPDF({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources "
                                  "<< /Font << /F1 5 0 R >> >> >>",
                                  streamBody(content), "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                                  "<< /Title (Secret title) >>"},
                                 " /Info 6 0 R");
    pdftest::TempFolder folder;
    const auto source = folder.write("plain.pdf", plain);
    struct Case {
        const char* name;
        std::string arguments;
    };
    const std::vector<Case> cases = {
        {"RC4 40", "--allow-weak-crypto --encrypt '' owner 40 --"},
        {"RC4 128", "--allow-weak-crypto --encrypt '' owner 128 --use-aes=n --"},
        {"AES 128", "--encrypt '' owner 128 --use-aes=y --"},
        {"AES 128 without metadata", "--encrypt '' owner 128 --use-aes=y --cleartext-metadata --"},
        {"AES 256", "--encrypt '' owner 256 --"},
        {"AES 256 of revision 5", "--allow-weak-crypto --encrypt '' owner 256 --force-R5 --"},
        {"AES 256 in object streams", "--object-streams=generate --encrypt '' owner 256 --"},
        {"RC4 128 in object streams", "--allow-weak-crypto --object-streams=generate --encrypt '' owner 128 "
                                      "--use-aes=n --"},
    };
    for (const Case& c : cases) {
        const auto locked = folder.path("locked.pdf");
        const auto made = pdftest::run("qpdf " + c.arguments + " " + test::quotedPath(source) + " " +
                                       test::quotedPath(locked));
        ASSERT_EQ(made.status, 0) << c.name << ": " << made.output;
        const Bytes bytes = pdftest::readFile(locked);
        EXPECT_THROW(PDFFile{bytes}, PDFError) << c.name;
        PDFFile file(bytes, PDFFile::Encrypted::emptyPassword);
        EXPECT_TRUE(file.wasEncrypted()) << c.name;
        ASSERT_EQ(file.pages().size(), 1u) << c.name;
        const auto page = file.contents(file.pages()[0]);
        ASSERT_TRUE(page) << c.name;
        EXPECT_EQ(std::string(page->begin(), page->end()), content + "\n") << c.name;
        std::shared_ptr<const PDFObject::Dict> info;
        for (const auto& trailer : file.trailers()) {
            if (auto found = file.dict(file.resolve(*trailer, "Info"))) info = found;
        }
        ASSERT_TRUE(info) << c.name;
        EXPECT_EQ(file.resolve(*info, "Title"), PDFObject::string(bytesOf("Secret title"))) << c.name;
    }
    // A user password: nothing to read without it, and the error says so; refused, the file is only encrypted.
    for (const test::EncryptionMethod& method : test::encryptionMethods()) {
        const auto locked = folder.path("user.pdf");
        test::encryptPDF(source, locked, "secret", method);
        const Bytes bytes = pdftest::readFile(locked);
        try {
            PDFFile file(bytes, PDFFile::Encrypted::emptyPassword);
            ADD_FAILURE() << method.name << " opened";
        } catch (const PDFError& error) {
            EXPECT_EQ(error.kind(), PDFError::Kind::passwordNeeded) << method.name;
            EXPECT_STREQ(error.what(), "the PDF needs a password to be opened") << method.name;
        }
        EXPECT_EQ(openError(bytes), "the PDF is encrypted") << method.name;
    }
}

// RC4 as its published test vectors give it.
TEST(PDFFileTest, RC4MatchesItsTestVectors) {
    const auto hex = [](const Bytes& bytes) {
        std::string out;
        char pair[3];
        for (uint8_t b : bytes) {
            std::snprintf(pair, sizeof pair, "%02X", b);
            out += pair;
        }
        return out;
    };
    EXPECT_EQ(hex(PDFSecurity::rc4(bytesOf("Key"), bytesOf("Plaintext"))), "BBF316E8D940AF0AD3");
    EXPECT_EQ(hex(PDFSecurity::rc4(bytesOf("Wiki"), bytesOf("pedia"))), "1021BF0420");
    EXPECT_EQ(hex(PDFSecurity::rc4(bytesOf("Secret"), bytesOf("Attack at dawn"))), "45A01F645FC35B383552544B9BF5");
}

// An LZW encoder that lets the table fill: the decoder's table reaches its 4,096th entry (code 4095) before
// each clear, as encoders that clear only when they must write it. `codes` lists every code written.
struct FullTableLZW {
    explicit FullTableLZW(bool earlyChange) : early(earlyChange ? 1 : 0) {
        reset();
        emit(256);
    }
    void push(uint8_t b) {
        Bytes longer = word;
        longer.push_back(b);
        if (table.count(longer) != 0) {
            word = std::move(longer);
            return;
        }
        emit(table.at(word));
        if (next < 4096) {
            table[longer] = next++;
        } else {
            // The code just written made the decoder's table full: it must start again before the next one.
            emit(256);
            reset();
        }
        word = Bytes{b};
    }
    Bytes finish() {
        if (!word.empty()) emit(table.at(word));
        emit(257);
        if (bits > 0) out.push_back(static_cast<uint8_t>(buffer << (8 - bits)));
        return out;
    }
    void reset() {
        table.clear();
        for (int k = 0; k < 256; ++k) table[Bytes{static_cast<uint8_t>(k)}] = k;
        next = 258;
    }
    void emit(int code) {
        codes.push_back(code);
        const int size = decoderNext + early;
        const int width = size >= 2048 ? 12 : size >= 1024 ? 11 : size >= 512 ? 10 : 9;
        buffer = (buffer << width | static_cast<uint32_t>(code)) & 0xFFFFFF;
        bits += width;
        while (bits >= 8) {
            out.push_back(static_cast<uint8_t>(buffer >> (bits - 8)));
            bits -= 8;
        }
        if (code == 256) {
            decoderNext = 258;
            afterClear = true;
        } else if (afterClear) {
            afterClear = false;
        } else {
            ++decoderNext;
        }
    }

    int early;
    std::map<Bytes, int> table;
    int next = 258;
    int decoderNext = 258;
    bool afterClear = true;
    uint32_t buffer = 0;
    int bits = 0;
    Bytes word;
    Bytes out;
    std::vector<int> codes;
};

// Data whose LZW codes fill the table to its last entry several times and name that entry itself (code 4095)
// just before each clear, with and without early change; qpdf, another maker's decoder, reads the same bytes.
// A decoder whose table stops one entry short of 4,096, or widens its codes one entry late, reads other bytes.
TEST(PDFFileTest, LZWDataFillsTheWholeTable) {
    if (!pdftest::haveTool("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    const auto str = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
    for (const bool earlyChange : {true, false}) {
        FullTableLZW encoder(earlyChange);
        Bytes plain;
        uint32_t state = 12345;
        const auto add = [&](uint8_t b) {
            plain.push_back(b);
            encoder.push(b);
        };
        for (int cycle = 0; cycle < 3; ++cycle) {
            // Two-letter noise fills most of the table; a run of a letter not used yet then makes each code the
            // entry just made, up to the last one.
            while (encoder.next < 3900) {
                state = state * 1103515245 + 12345;
                add((state >> 16) % 3 == 0 ? 'b' : 'a');
            }
            const size_t codes = encoder.codes.size();
            while (std::find(encoder.codes.begin() + static_cast<std::ptrdiff_t>(codes), encoder.codes.end(), 4095) ==
                   encoder.codes.end()) {
                add('c');
            }
        }
        for (int k = 0; k < 1000; ++k) add(static_cast<uint8_t>('a' + k % 7));
        const Bytes encoded = encoder.finish();
        EXPECT_EQ(std::count(encoder.codes.begin(), encoder.codes.end(), 4095), 3) << earlyChange;

        const std::string dict = earlyChange ? "/Filter /LZWDecode" : "/Filter /LZWDecode /DecodeParms << /EarlyChange 0 >>";
        const Bytes pdf = document("/Count 1", {"<< /Type /Page /MediaBox [0 0 10 10] /Contents 4 0 R >>",
                                                streamBody(str(encoded), dict)},
                                   "3 0 R");
        pdftest::TempFolder folder;
        const auto path = folder.write("lzw.pdf", pdf);
        const pdftest::ToolRun peer =
            pdftest::run("qpdf --show-object=4 --filtered-stream-data " + test::quotedPath(path) + " 2>/dev/null");
        ASSERT_EQ(peer.status, 0) << earlyChange;
        ASSERT_EQ(peer.output.size(), plain.size()) << earlyChange;
        EXPECT_TRUE(peer.output == str(plain)) << "qpdf reads the encoder's data as the plain bytes";

        PDFFile file(pdf);
        const auto stream = file.object(4);
        ASSERT_TRUE(stream && stream->stream());
        const Bytes decoded = file.decodedData(stream->stream()->dict, stream->stream()->data);
        ASSERT_EQ(decoded.size(), plain.size()) << earlyChange;
        EXPECT_TRUE(decoded == plain) << earlyChange;
    }
}

TEST(PDFFileTest, DamagedOrOversizedFilterDataFailsAsSuch) {
    PDFFile file(bytesOf("%PDF-1.4\n"));
    const auto decode = [&](const char* filter, const std::string& data, int64_t limit = PDFFile::maxStreamBytes) {
        PDFObject::Dict dict{{"Filter", PDFObject::name(filter)}};
        try {
            const Bytes out = file.decodedData(dict, PDFStreamData::bytes(bytesOf(data)), {}, limit);
            return "= " + std::string(out.begin(), out.end());
        } catch (const Error& e) {
            return std::string(e.what());
        }
    };
    const struct {
        const char* filter;
        std::string data;
        int64_t limit;
        std::string expected;
    } cases[] = {
        {"ASCII85Decode", "87cURD]i,\"Ebo80~>", PDFFile::maxStreamBytes, "= Hello World!"},
        {"ASCII85Decode", "87cUR D]i,\"\nEbo80", PDFFile::maxStreamBytes, "= Hello World!"},  // no end marker
        {"ASCII85Decode", "87cURD]i,\"Ebo8{~>", PDFFile::maxStreamBytes,
         "malformed PDF: ASCII85 data holds a byte outside its alphabet"},
        {"ASCII85Decode", "87cURD]i,\"Ebo80R~>", PDFFile::maxStreamBytes,
         "malformed PDF: ASCII85 data ends inside a group"},
        {"ASCII85Decode", "s8W-\"~>", PDFFile::maxStreamBytes, "malformed PDF: ASCII85 data out of range"},
        {"ASCII85Decode", "zzzz~>", 15, "zlib inflate (output too large) failed (-4)"},
        {"ASCIIHexDecode", "48 65\n6C6c6F7>", PDFFile::maxStreamBytes, "= Hellop"},
        {"ASCIIHexDecode", "48 6G>", PDFFile::maxStreamBytes,
         "malformed PDF: ASCIIHex data holds a byte that is no hexadecimal digit"},
        {"ASCIIHexDecode", "414243", 2, "zlib inflate (output too large) failed (-4)"},
        {"RunLengthDecode", "\x02" "abc\xFD" "x\x80ignored", PDFFile::maxStreamBytes, "= abcxxxx"},
        {"RunLengthDecode", "\x05" "ab", PDFFile::maxStreamBytes, "= ab"},
        {"RunLengthDecode", "\x81z\x81z", 200, "zlib inflate (output too large) failed (-4)"},
        {"LZWDecode", "\x80\x0B\x60\x50", PDFFile::maxStreamBytes, "= ---"},
        {"LZWDecode", "\x80\x0B\x60\x50\x22\x0C\x0C\x85\x01", 9, "zlib inflate (output too large) failed (-4)"},
        {"JBIG2Decode", "x", PDFFile::maxStreamBytes, "unsupported PDF filter JBIG2Decode"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.filter, c.data, c.limit), c.expected) << c.filter << " " << c.data;

    // A page whose content cannot be decoded has no content to read; a long chain of cheap filters is refused.
    std::string chain = "/Filter [";
    for (int i = 0; i < 17; ++i) chain += "/AHx ";
    const Bytes data = document("", {"<< /Type /Page /Contents 4 0 R >>", streamBody("4142>", chain + "]")}, "3 0 R");
    PDFFile chained(data);
    ASSERT_EQ(chained.pages().size(), 1u);
    EXPECT_FALSE(chained.contents(chained.pages()[0]));
}

TEST(PDFFileTest, UndoesPNGPredictors) {
    // Rows of 3 bytes, tagged None, Sub, Up, Average and Paeth.
    const std::vector<uint8_t> encoded = {0, 10, 20, 30, 1, 1, 2, 3, 2, 5, 5, 5, 3, 4, 4, 4, 4, 1, 1, 1};
    const std::vector<uint8_t> expected = {10, 20, 30, 1, 3, 6, 6, 8, 11, 7, 11, 15, 8, 12, 16};
    Bytes data = bytesOf("%PDF-1.4\n");
    PDFFile file(data);
    PDFObject::Dict parms{{"Predictor", PDFObject::integer(12)}, {"Columns", PDFObject::integer(3)}};
    EXPECT_EQ(PDFFile::unpredict(encoded, parms, file), expected);
    parms["Predictor"] = PDFObject::integer(1);
    EXPECT_EQ(PDFFile::unpredict(encoded, parms, file), encoded);
    parms["Predictor"] = PDFObject::integer(2);
    try {
        PDFFile::unpredict(encoded, parms, file);
        FAIL();
    } catch (const PDFError& e) {
        EXPECT_STREQ(e.what(), "unsupported PDF filter predictor 2");
    }
    // Row sizes that cannot be formed or would be absurd give nothing rather than a huge allocation.
    parms = {{"Predictor", PDFObject::integer(12)}, {"Columns", PDFObject::integer(INT64_MAX / 2)}};
    EXPECT_TRUE(PDFFile::unpredict(encoded, parms, file).empty());
    parms = {{"Predictor", PDFObject::integer(12)}, {"Columns", PDFObject::integer(0)}};
    EXPECT_TRUE(PDFFile::unpredict(encoded, parms, file).empty());
    parms = {{"Predictor", PDFObject::integer(15)}, {"Columns", PDFObject::integer(1'000'000'000'000)}};
    EXPECT_TRUE(PDFFile::unpredict(encoded, parms, file).empty());
}

TEST(PDFFileTest, PredictorRowsAreNoWiderThanTheirData) {
    // One row tagged Sub, wider than its data: it is cut to the four bytes it has, its last one completed as
    // before (Sub repeats the byte to its left), and never reaches the width "Columns" asks for.
    const std::vector<uint8_t> encoded = {1, 5, 6, 7};
    PDFFile file(bytesOf("%PDF-1.4\n"));
    PDFObject::Dict parms{{"Predictor", PDFObject::integer(12)}};
    for (const int64_t columns : {int64_t{4}, int64_t{1000}, int64_t{268'435'455}, PDFFile::maxStreamBytes}) {
        SCOPED_TRACE(columns);
        parms["Columns"] = PDFObject::integer(columns);
        EXPECT_EQ(PDFFile::unpredict(encoded, parms, file), (Bytes{5, 11, 18, 18}));
    }
    // Two rows or more keep their width; a short last row is still completed.
    parms["Columns"] = PDFObject::integer(3);
    EXPECT_EQ(PDFFile::unpredict({0, 1, 2, 3, 2, 1}, parms, file), (Bytes{1, 2, 3, 2, 2, 3}));

    // 496 bytes whose content stream inflates to 8 bytes with "Columns" 268435455: it took 790 MB.
    const Bytes blowup = pdftest::fixture("predictor-row-blowup.pdf");
    PDFFile small(blowup);
    ASSERT_EQ(small.pages().size(), 1u);
    const std::optional<Bytes> contents = small.contents(small.pages()[0]);
    ASSERT_TRUE(contents.has_value());
    EXPECT_LE(contents->size(), 16u);
}

TEST(PDFFileTest, PageAttributesAreInherited) {
    Bytes data = document("/Rotate -90 /MediaBox [612 792 0 0] /CropBox [10 20 110 220] /Resources 8 0 R",
                          {
                              "<< /Type /Page /Parent 2 0 R >>",                                   // 3
                              "<< /Type /Page /Rotate 450 /MediaBox [0 0 /x 5] /CropBox [1 2] >>",  // 4
                              "<< /Type /Pages /Kids [6 0 R] /MediaBox 9 0 R >>",                   // 5
                              "<< /Type /Page /Resources << /Font << >> >> >>",                    // 6
                              "<< /Kids [] /Contents 3 0 R >>",                                     // 7
                              "<< /ProcSet [/PDF] >>",                                              // 8
                              "[0 0 300 9 0 R]",                                                    // 9
                          },
                          "3 0 R 4 0 R 5 0 R 7 0 R 99 0 R");
    PDFFile file(data);
    const auto& pages = file.pages();
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0].rotate, 270);
    EXPECT_EQ(pages[0].mediaBox, (PDFRect{0, 0, 612, 792}));
    EXPECT_EQ(pages[0].cropBox, (PDFRect{10, 20, 100, 200}));
    EXPECT_EQ(pages[0].resources->count("ProcSet"), 1u);
    EXPECT_EQ(pages[0].dict->count("MediaBox"), 0u);  // the page's own dictionary as written
    EXPECT_EQ(pages[1].rotate, 90);
    EXPECT_EQ(pages[1].mediaBox, (PDFRect{0, 0, 612, 792}));
    EXPECT_EQ(pages[1].cropBox, std::nullopt);
    // The array refers to itself as its own fourth element: that element does not resolve to a number.
    EXPECT_EQ(pages[2].mediaBox, (PDFRect{0, 0, 612, 792}));
    EXPECT_EQ(pages[2].rotate, 270);
    EXPECT_EQ(pages[2].resources->count("Font"), 1u);
}

TEST(PDFFileTest, PageContents) {
    Bytes data = document("", {
                                  "<< /Type /Page /Contents [5 0 R 6 0 R] >>",  // 3
                                  "<< /Type /Page >>",                          // 4
                                  flateBody("q"),                               // 5
                                  streamBody("Q"),                              // 6
                                  "<< /Type /Page /Contents [5 0 R 77 0 R] >>",  // 7
                                  "<< /Type /Page /Contents 9 0 R >>",          // 8
                                  streamBody("x", "/Filter /CCITTFaxDecode"),   // 9
                              },
                              "3 0 R 4 0 R 7 0 R 8 0 R");
    PDFFile file(data);
    ASSERT_EQ(file.pages().size(), 4u);
    EXPECT_EQ(file.contents(file.pages()[0]), bytesOf("q\nQ\n"));
    EXPECT_EQ(file.contents(file.pages()[1]), Bytes{});
    EXPECT_EQ(file.contents(file.pages()[2]), std::nullopt);
    EXPECT_EQ(file.contents(file.pages()[3]), std::nullopt);
}

TEST(PDFFileTest, HostilePageTreesEndWithTheRealPages) {
    // The root lists itself twice and then its page; a second node lists the root: cycles add nothing.
    Bytes data = document("/Count 9223372036854775807",
                          {"<< /Type /Page >>", "<< /Type /Pages /Kids [2 0 R 3 0 R] /Count 99999999999 >>"},
                          "2 0 R 2 0 R 3 0 R 4 0 R");
    PDFFile file(data);
    EXPECT_EQ(file.pages().size(), 2u);

    // A chain of nodes deeper than the walk looks gives no pages but ends.
    std::vector<std::string> chain;
    for (int i = 0; i < 200; ++i) chain.push_back("<< /Type /Pages /Kids [" + std::to_string(i + 4) + " 0 R] >>");
    chain.push_back("<< /Type /Page >>");
    PDFFile deep(document("", chain, "3 0 R"));
    EXPECT_TRUE(deep.pages().empty());

    // A wide fan of shared nodes (no cycle) stops at the node limit.
    std::vector<std::string> fan;
    std::string many;
    for (int i = 0; i < 60; ++i) many += "4 0 R ";
    fan.push_back("<< /Type /Pages /Kids [" + many + "] >>");                             // 3
    std::string twenty;
    for (int i = 0; i < 20; ++i) twenty += "5 0 R ";
    fan.push_back("<< /Type /Pages /Kids [" + twenty + "] >>");                          // 4
    std::string leaves;
    for (int i = 0; i < 200; ++i) leaves += "6 0 R ";
    fan.push_back("<< /Type /Pages /Kids [" + leaves + "] >>");                           // 5
    fan.push_back("<< /Type /Page >>");                                                    // 6
    PDFFile wide(document("", fan, "3 0 R"));
    EXPECT_LT(wide.pages().size(), static_cast<size_t>(PDFFile::kMaxTreeNodes));
    EXPECT_GT(wide.pages().size(), 90000u);
}

TEST(PDFFileTest, HostileObjectsEnd) {
    Bytes zeros(1 << 20, 0);
    const std::string bomb(reinterpret_cast<const char*>(Zlib::deflate(zeros, 9).data()),
                           Zlib::deflate(zeros, 9).size());
    std::string chainFilters;
    for (int i = 0; i < 17; ++i) chainFilters += "/FlateDecode ";
    std::string repeated;
    for (int i = 0; i < 300; ++i) repeated += "9 0 R ";
    std::string text =
        "%PDF-1.7\n"
        "1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
        "2 0 obj << /Type /Pages /Kids [3 0 R 8 0 R] >> endobj\n"
        "3 0 obj << /Type /Page /Contents 4 0 R >> endobj\n"
        // A stream whose length is itself.
        "4 0 obj << /Length 4 0 R >> stream\nq Q\nendstream endobj\n"
        "0 0 obj (object zero) endobj\n"
        // An object stream whose count and start are kept inside itself.
        "5 0 obj << /Type /ObjStm /N 6 0 R /First 7 0 R /Length 5 0 R >> stream\n6 0 7 2 3 4\nendstream endobj\n"
        // One compressed stream listed 300 times: its 1 MiB each time must not add up without bound.
        "8 0 obj << /Type /Page /Contents [" + repeated + "] >> endobj\n"
        "9 0 obj << /Length " + std::to_string(bomb.size()) + " /Filter /FlateDecode >> stream\n" + bomb +
        "\nendstream endobj\n"
        "10 0 obj << /Length 3 /Filter [" + chainFilters + "] >> stream\nabc\nendstream endobj\n"
        "trailer << /Root 1 0 R >>\n";
    PDFFile file(bytesOf(text));
    ASSERT_EQ(file.pages().size(), 2u);
    EXPECT_EQ(file.contents(file.pages()[0]), bytesOf("q Q\n"));
    EXPECT_EQ(file.object(0), PDFObject::string(bytesOf("object zero")));
    EXPECT_EQ(file.object(6), std::nullopt);
    auto contents = file.contents(file.pages()[1]);
    EXPECT_EQ(contents, std::nullopt);
    auto chained = file.object(10);
    ASSERT_TRUE(chained && chained->stream());
    try {
        file.decodedData(chained->stream()->dict, chained->stream()->data);
        FAIL();
    } catch (const PDFError& e) {
        EXPECT_STREQ(e.what(), "malformed PDF: too many filters");
    }
}

TEST(PDFFileTest, FlateBombStopsAtTheLimit) {
    // 300 MiB of zeros compress to about 300 KB; decoding stops just past 256 MiB.
    Deflater deflater(9);
    Bytes compressed;
    Bytes chunk(1 << 20, 0);
    for (int i = 0; i < 300; ++i) {
        Bytes part = deflater.add(chunk);
        compressed.insert(compressed.end(), part.begin(), part.end());
    }
    Bytes last = deflater.finish();
    compressed.insert(compressed.end(), last.begin(), last.end());
    PDFObject::Dict dict{{"Filter", PDFObject::name("FlateDecode")}};
    PDFFile file(bytesOf("%PDF-1.4\n"));
    try {
        file.decodedData(dict, PDFStreamData::bytes(compressed));
        FAIL();
    } catch (const Zlib::Failure& e) {
        EXPECT_STREQ(e.what(), "zlib inflate (output too large) failed (-4)");
    }
}

TEST(PDFFileTest, DeepNestingFitsAConnectionThreadStack) {
    // The deepest values the parser allows, inside an object stream, a page and a merge.
    const std::string nested = std::string(255, '[') + std::string(255, ']');
    std::string dicts;
    for (int i = 0; i < 254; ++i) dicts += "<< /K ";
    dicts += "1";
    for (int i = 0; i < 254; ++i) dicts += " >>";
    Bytes data = document("", {"<< /Type /Page /Annots 4 0 R /X 5 0 R >>", nested, dicts,
                               "<< /Type /Page /Y " + std::string(300, '[') + " >>"},
                          "3 0 R 6 0 R");
    bool done = false;
    onSmallStack([&] {
        PDFFile file(data);
        EXPECT_EQ(file.pages().size(), 1u);  // the page 300 levels deep does not parse
        Bytes merged = PDFMerger::merge({data});
        EXPECT_GT(merged.size(), 1000u);
        PDFFile again(merged);
        EXPECT_EQ(again.pages().size(), 1u);
        done = true;
    });
    EXPECT_TRUE(done);
}

TEST(PDFFileTest, RealDocumentsAgreeWithPdfinfo) {
    const bool tool = pdftest::haveTool("pdfinfo");
    for (const char* name : {"ghostscript.pdf", "cairo.pdf", "qpdf-object-streams.pdf", "linearized.pdf",
                             "incremental.pdf", "damaged-xref.pdf", "inherited-cropbox.pdf",
                             "update-in-object-stream.pdf"}) {
        Bytes data = pdftest::fixture(name);
        ASSERT_FALSE(data.empty()) << name;
        PDFFile file(data);
        if (!tool) GTEST_SKIP() << "pdfinfo is not installed";
        const auto path = std::filesystem::path(TARNIX_FIXTURES) / "pdf" / name;
        EXPECT_EQ(static_cast<int>(file.pages().size()), pdftest::pdfinfoPages(path)) << name;
        for (const auto& page : file.pages()) EXPECT_TRUE(file.contents(page).has_value()) << name;
    }
    PDFFile gs(pdftest::fixture("ghostscript.pdf"));
    EXPECT_EQ(gs.pages()[1].rotate, 90);  // written twice on that page; the last one counts
    // Page 1 turned by an update saved inside a new object stream, as pdfinfo shows it.
    PDFFile update(pdftest::fixture("update-in-object-stream.pdf"));
    ASSERT_EQ(update.pages().size(), 2u);
    EXPECT_EQ(update.pages()[0].rotate, 90);
    EXPECT_EQ(update.pages()[1].rotate, 0);
    const auto updatePath = std::filesystem::path(TARNIX_FIXTURES) / "pdf" / "update-in-object-stream.pdf";
    EXPECT_NE(pdftest::run("pdfinfo -f 1 -l 1 '" + updatePath.string() + "'").output.find("rot:   90"),
              std::string::npos);
    PDFFile crop(pdftest::fixture("inherited-cropbox.pdf"));
    EXPECT_EQ(crop.pages()[0].cropBox, (PDFRect{40, 30, 200, 140}));
    EXPECT_EQ(crop.pages()[1].cropBox, (PDFRect{0, 0, 150, 200}));
}

// Definitions (and trailers) that each fail only after reading far ahead, here 256 levels deep, would make
// the scan re-read much of the file for every one of them; the re-reading is bounded.
TEST(PDFFileTest, BrokenDefinitionsAreNotReadAgainWithoutBound) {
    std::string text = "%PDF-1.4\n";
    while (text.size() < (1u << 20)) text += "1 0 obj [ /x trailer << /a ";
    PDFFile file(bytesOf(text));
    EXPECT_TRUE(file.pages().empty());
    EXPECT_EQ(file.object(1), std::nullopt);
    EXPECT_TRUE(file.trailers().empty());
}

}  // namespace
}  // namespace tarnix
