// Whether a PDF page already shows text: a cheap test on the safe side that looks for the operators Tj and TJ
// in the page's content and in the Form XObjects its resources list, without interpreting text.
#pragma once

#include <cstdint>
#include <set>
#include <span>

#include "conversion/content_budget.h"
#include "conversion/pdf_file.h"
#include "conversion/pdf_object.h"

namespace tarnix::PDFText {

// XObject maps are looked at on this many levels below the page's own (the page's and three of forms).
inline constexpr int kMaxFormDepth = 3;
// One page's test reads at most this much content (ContentBudget: the page's own and each form's, decoded),
// so forms that each inflate to the stream limit cannot add up to minutes. Reading is a byte scan, cheap
// next to inflating, so the budget is larger than the content analysis's.
inline constexpr int64_t kMaxContentBytes = 64 * 1024 * 1024;

// True when the page's content, or any Form XObject listed in its resources (drawn or not, nested up to
// kMaxFormDepth), shows text. Content that cannot be decoded counts as showing none; content beyond the
// budget is not looked at, so it counts as showing none too. Never throws for what the file holds.
bool hasText(PDFFile& file, const PDFFile::Page& page);

// True when "Tj" or "TJ" stands in the bytes as a token of its own: preceded by whitespace, a delimiter or
// the start, and followed by whitespace, a delimiter or the end. A byte test: (Tj) inside a string counts.
bool showsText(std::span<const uint8_t> content);

// Whether a Form XObject in `resources` (or in the resources of those forms, down to kMaxFormDepth) shows
// text. `seen` holds the object numbers already looked at in this page's test; each is looked at once.
bool formsShowText(PDFFile& file, const PDFObject::Dict& resources, int depth, std::set<int64_t>& seen);
// The same within a budget that the caller shares with the rest of the page's test.
bool formsShowText(PDFFile& file, const PDFObject::Dict& resources, int depth, std::set<int64_t>& seen,
                   ContentBudget& budget);

}  // namespace tarnix::PDFText
