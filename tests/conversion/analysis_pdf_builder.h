// Builds small PDF files from object bodies for the page analysis, text test and photo extraction tests:
// the reader finds objects by scanning, so the files only need to be well formed where a test wants it.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "conversion/zlib.h"
#include "testkit/file_contents.h"
#include "testkit/pdf_builder.h"
#include "testkit/run_tool.h"
#include "testkit/temp_dir.h"

namespace tarnix::analysis_testing {

class TestPDF {
public:
    // Objects 1 (catalog), 2 (page tree) and 3 (first page) are reserved and written by build().
    TestPDF() : objects_(3) {}

    // Appends an object body and returns its number.
    int add(const std::string& body) {
        objects_.push_back(body);
        return static_cast<int>(objects_.size());
    }

    // A stream object; `dict` holds the entries without /Length.
    int addStream(const std::string& dict, const std::string& data) {
        return add("<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
                   "\nendstream");
    }
    int addStream(const std::string& dict, const Bytes& data) { return addStream(dict, stringOf(data)); }

    // A Flate-compressed stream.
    int addFlateStream(const std::string& dict, const Bytes& data) {
        return addStream(dict + " /Filter /FlateDecode", Zlib::deflate(data, 6));
    }

    // An image XObject.
    int addImage(int width, int height, const std::string& colorSpace, int bits, const Bytes& samples,
                 const std::string& extra = "") {
        return addFlateStream("/Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " +
                                  std::to_string(height) + " /ColorSpace " + colorSpace + " /BitsPerComponent " +
                                  std::to_string(bits) + " " + extra,
                              samples);
    }

    // A one-page document with the given content, resources text and further page entries.
    Bytes onePage(const std::string& content, const std::string& resources, const std::string& pageExtra = "") {
        return pages({content}, resources, pageExtra);
    }

    // One page per content, all with the same resources.
    Bytes pages(const std::vector<std::string>& contents, const std::string& resources,
                const std::string& pageExtra = "") {
        std::string kids;
        for (size_t i = 0; i < contents.size(); ++i) {
            const int contentNumber = addStream("", contents[i]);
            const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources " +
                                     resources + " /Contents " + std::to_string(contentNumber) + " 0 R " +
                                     pageExtra + " >>";
            const int number = i == 0 ? 3 : add(page);
            if (i == 0) objects_[2] = page;
            kids += std::to_string(number) + " 0 R ";
        }
        objects_[0] = "<< /Type /Catalog /Pages 2 0 R >>";
        objects_[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(contents.size()) + " >>";
        return build();
    }

private:
    // An object left unset is written as null, so that the numbering stays as the caller laid it out.
    Bytes build() const {
        std::vector<std::string> bodies = objects_;
        for (std::string& body : bodies) {
            if (body.empty()) body = "null";
        }
        return test::buildPDF(bodies);
    }

    std::vector<std::string> objects_;
};

// The headers of a baseline JPEG of the given size (no scan data): enough for the JPEG reader and for the
// PDF reader, which never decodes JPEG samples.
inline Bytes jpegHeaders(int width, int height, int components = 3) {
    Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xC0};
    appendBE16(jpeg, static_cast<uint16_t>(8 + 3 * components));
    jpeg.push_back(8);
    appendBE16(jpeg, static_cast<uint16_t>(height));
    appendBE16(jpeg, static_cast<uint16_t>(width));
    jpeg.push_back(static_cast<uint8_t>(components));
    for (int c = 0; c < components; ++c) {
        jpeg.push_back(static_cast<uint8_t>(c + 1));
        jpeg.push_back(0x11);
        jpeg.push_back(0);
    }
    jpeg.push_back(0xFF);
    jpeg.push_back(0xD9);
    return jpeg;
}

// A temporary folder of the test's own, removed with everything in it.
class ScratchFolder : public test::TempDir {
public:
    ScratchFolder() : TempDir("tarnix-analysis") {}
};

inline Bytes fileBytes(const std::filesystem::path& path) { return test::readBytes(path); }

inline Bytes fixtureBytes(const std::string& name) {
    return fileBytes(std::filesystem::path(TARNIX_FIXTURES) / "photo" / name);
}

// The exit status and standard output only.
using CommandResult = test::ToolResult;

// Runs a command line built from our own fixed texts and temporary paths (each path in single quotes).
inline CommandResult runCommand(const std::string& command) {
    return test::runTool(command, test::ErrorOutput::discarded);
}

// Whether a command-line tool is on the PATH (tests that need one skip, with the reason, when it is not).
inline bool hasTool(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string inQuotes(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

}  // namespace tarnix::analysis_testing
