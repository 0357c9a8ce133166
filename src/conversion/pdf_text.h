// Whether a PDF page already shows text: a cheap test on the safe side that looks for the operators Tj and TJ
// in the page's content and in the Form XObjects its resources list, without interpreting text.
#pragma once

#include <cstdint>
#include <set>
#include <span>

#include "conversion/pdf_file.h"
#include "conversion/pdf_object.h"

namespace tarnix::PDFText {

// XObject maps are looked at on this many levels below the page's own (the page's and three of forms).
inline constexpr int kMaxFormDepth = 3;

// True when the page's content, or any Form XObject listed in its resources (drawn or not, nested up to
// kMaxFormDepth), shows text. Content that cannot be decoded counts as showing none. Never throws for what
// the file holds.
bool hasText(PDFFile& file, const PDFFile::Page& page);

// True when "Tj" or "TJ" stands in the bytes as a token of its own: preceded by whitespace, a delimiter or
// the start, and followed by whitespace, a delimiter or the end. A byte test: (Tj) inside a string counts.
bool showsText(std::span<const uint8_t> content);

// Whether a Form XObject in `resources` (or in the resources of those forms, down to kMaxFormDepth) shows
// text. `seen` holds the object numbers already looked at in this page's test; each is looked at once.
bool formsShowText(PDFFile& file, const PDFObject::Dict& resources, int depth, std::set<int64_t>& seen);

}  // namespace tarnix::PDFText
