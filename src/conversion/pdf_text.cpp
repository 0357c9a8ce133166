/*
 * Looks for text-showing operators by scanning decoded bytes: the page's own content first, then,
 * if that shows none, the Form XObjects reachable from its resources. One budget and one set of
 * object numbers run through the whole recursion, so the work stays bounded even when forms refer
 * to each other. Running out of budget ends the search with false, the same answer as finding
 * nothing.
 */
#include "conversion/pdf_text.h"

#include <exception>
#include <optional>

#include "conversion/pdf_parser.h"
#include "conversion/zlib.h"

namespace tarnix::PDFText {

bool hasText(PDFFile& file, const PDFFile::Page& page) {
    ContentBudget budget(kMaxContentBytes);
    std::optional<Bytes> contents;
    try {
        contents = file.contents(page, budget.left());
    } catch (const std::exception&) {
        contents.reset();
    }
    // Contents past the budget come back absent; they are not counted, the forms still have their turn.
    if (contents && budget.spend(static_cast<int64_t>(contents->size())) && showsText(*contents)) return true;
    std::set<int64_t> seen;
    return formsShowText(file, *page.resources, 0, seen, budget);
}

bool showsText(std::span<const uint8_t> content) {
    const size_t n = content.size();
    if (n < 2) return false;
    for (size_t i = 0; i + 1 < n; ++i) {
        if (content[i] != 'T' || (content[i + 1] != 'j' && content[i + 1] != 'J')) continue;
        if (i > 0 && !PDFParser::isDelimiterOrSpace(content[i - 1])) continue;
        if (i + 2 < n && !PDFParser::isDelimiterOrSpace(content[i + 2])) continue;
        return true;
    }
    return false;
}

bool formsShowText(PDFFile& file, const PDFObject::Dict& resources, int depth, std::set<int64_t>& seen) {
    ContentBudget budget(kMaxContentBytes);
    return formsShowText(file, resources, depth, seen, budget);
}

bool formsShowText(PDFFile& file, const PDFObject::Dict& resources, int depth, std::set<int64_t>& seen,
                   ContentBudget& budget) {
    // Depth 0 is the page's own map, so a map at depth 3 is still read and one at depth 4 is not.
    if (depth > kMaxFormDepth || budget.exhausted()) return false;
    auto entry = resources.find("XObject");
    if (entry == resources.end()) return false;
    std::shared_ptr<const PDFObject::Dict> xobjects = file.dict(entry->second);
    if (!xobjects) return false;

    for (const auto& [name, value] : *xobjects) {
        std::optional<PDFObject> xobject;
        if (std::optional<PDFObject::Ref> ref = value.ref()) {
            // The number is recorded before the form is opened, so a form that lists itself is
            // skipped when met again. Direct values have no number; depth and budget bound those.
            if (!seen.insert(ref->number).second) continue;
            xobject = file.resolve(&value);
            if (!xobject) continue;
        } else {
            xobject = value;
        }
        const PDFObject::Stream* stream = xobject->stream();
        if (!stream) continue;
        auto subtype = stream->dict.find("Subtype");
        if (subtype == stream->dict.end() || !subtype->second.name() || *subtype->second.name() != "Form") continue;

        // This flat charge makes even empty or undecodable forms use up budget. It comes before
        // decoding because the remainder is the decoder's output limit.
        if (!budget.spend(ContentBudget::kFormCost)) return false;
        try {
            const Bytes data = file.decodedData(stream->dict, stream->data, {}, budget.left());
            if (!budget.spend(static_cast<int64_t>(data.size()))) return false;
            if (showsText(data)) return true;
        } catch (const Zlib::Failure& failure) {
            if (failure.operation == Zlib::Failure::Operation::inflateOutputTooLarge) {
                budget.exhaust();
                return false;
            }
        } catch (const std::exception&) {
            // Not tested itself; its resources still are.
        }
        if (auto own = stream->dict.find("Resources"); own != stream->dict.end()) {
            std::shared_ptr<const PDFObject::Dict> nested = file.dict(own->second);
            if (nested && formsShowText(file, *nested, depth + 1, seen, budget)) return true;
            // False from the nested call can also mean the budget ran out, in which case the
            // remaining siblings are not tried.
            if (budget.exhausted()) return false;
        }
    }
    return false;
}

}  // namespace tarnix::PDFText
