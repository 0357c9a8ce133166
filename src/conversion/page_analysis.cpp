/*
 * Works out what a PDF page draws by following the operators of its content that change the matrix
 * or show text, shadings or pictures. analyze decodes the page's contents and hands them to walk,
 * which tracks the current matrix and fills one PageAnalysis, with forEachOperator pairing
 * operands and operators for it. A Do goes to draw, which records an image, or decodes a form and
 * calls walk one level deeper. The levels of one analysis share a ContentBudget, and exhausting it
 * discards the result. Orientation::from stands apart and reduces a placement matrix and page
 * rotation to an EXIF number.
 */
#include "conversion/page_analysis.h"

#include <cmath>
#include <exception>
#include <string>

#include "conversion/zlib.h"

namespace tarnix {

namespace {

constexpr PDFMatrix kIdentity{1, 0, 0, 1, 0, 0};

// Reads the entry as it stands, without following a reference, which is why imageDict resolves the
// size entries beforehand.
int64_t intEntry(const PDFObject::Dict& dict, const char* key) {
    auto it = dict.find(key);
    if (it == dict.end()) return 0;
    return it->second.intValue().value_or(0);
}

// Must hold before number() is dereferenced, as formMatrix and the cm operator do.
bool isNumber(const PDFObject& value) {
    return value.kind() == PDFObject::Kind::integer || value.kind() == PDFObject::Kind::real;
}

// The image's dictionary with its size entries resolved where they are references that resolve; the
// stream's own map is shared when nothing needs replacing.
std::shared_ptr<const PDFObject::Dict> imageDict(PDFFile& file, const PDFObject& stream) {
    std::shared_ptr<const PDFObject::Dict> dict = stream.sharedDict();
    std::shared_ptr<PDFObject::Dict> copy;
    for (const char* key : {"Width", "Height", "BitsPerComponent"}) {
        auto it = dict->find(key);
        if (it == dict->end() || it->second.kind() != PDFObject::Kind::ref) continue;
        std::optional<PDFObject> resolved = file.resolve(&it->second);
        if (!resolved) continue;
        // The map is shared with the stream object, so it is copied before the first replacement
        // and never edited in place.
        if (!copy) copy = std::make_shared<PDFObject::Dict>(*dict);
        (*copy)[key] = *resolved;
    }
    if (copy) return copy;
    return dict;
}

// A form's Matrix: six numbers after resolving each element, else the identity.
PDFMatrix formMatrix(PDFFile& file, const PDFObject::Dict& form) {
    std::optional<PDFObject> value = file.resolve(form, "Matrix");
    const PDFObject::Array* elements = value ? value->array() : nullptr;
    if (!elements) return kIdentity;
    std::vector<double> numbers;
    for (const PDFObject& element : *elements) {
        std::optional<PDFObject> resolved = file.resolve(&element);
        if (resolved && isNumber(*resolved)) numbers.push_back(*resolved->number());
        // Elements that are not numbers are not counted, so the size can only be judged here and
        // after the loop; a seventh number settles it early.
        if (numbers.size() > 6) return kIdentity;
    }
    if (numbers.size() != 6) return kIdentity;
    return {numbers[0], numbers[1], numbers[2], numbers[3], numbers[4], numbers[5]};
}

bool isWhitespace(std::span<const uint8_t> bytes, size_t index) {
    return index < bytes.size() && PDFParser::isWhitespace(bytes[index]);
}

}  // namespace

int64_t PlacedImage::pixelWidth() const { return dict ? intEntry(*dict, "Width") : 0; }
int64_t PlacedImage::pixelHeight() const { return dict ? intEntry(*dict, "Height") : 0; }

std::optional<PageAnalysis> PageAnalysis::analyze(PDFFile& file, const PDFFile::Page& page) {
    ContentBudget budget(kMaxContentBytes);
    std::optional<Bytes> contents = file.contents(page, budget.left());
    // The page's own bytes are charged before the walk, so its forms get only what remains.
    if (!contents || !budget.spend(static_cast<int64_t>(contents->size()))) return std::nullopt;
    PageAnalysis analysis;
    walk(file, *contents, *page.resources, kIdentity, 0, analysis, budget);
    // The walk returns normally when the budget runs out, so this check is what keeps a partial
    // list of images from passing for a whole one.
    if (budget.exhausted()) return std::nullopt;
    return analysis;
}

void PageAnalysis::walk(PDFFile& file, std::span<const uint8_t> content, const PDFObject::Dict& resources,
                        const PDFMatrix& ctm, int depth, PageAnalysis& into) {
    // Each call gets a fresh budget, and its exhaustion is not reported: `into` then holds what
    // was found up to that point.
    ContentBudget budget(kMaxContentBytes);
    walk(file, content, resources, ctm, depth, into, budget);
}

void PageAnalysis::walk(PDFFile& file, std::span<const uint8_t> content, const PDFObject::Dict& resources,
                        const PDFMatrix& ctm, int depth, PageAnalysis& into, ContentBudget& budget) {
    if (depth > kMaxFormDepth || budget.exhausted()) return;
    std::shared_ptr<const PDFObject::Dict> xobjects;
    if (auto it = resources.find("XObject"); it != resources.end()) xobjects = file.dict(it->second);
    // Static so that the reference below can bind to either map without copying one; `xobjects`
    // keeps the other alive during the walk.
    static const PDFObject::Dict kNoXObjects;
    const PDFObject::Dict& xobjectMap = xobjects ? *xobjects : kNoXObjects;

    // Each content stream has its own stack, so unbalanced q or Q in a form cannot disturb the
    // matrix of the content that draws it.
    std::vector<PDFMatrix> stack;
    PDFMatrix current = ctm;
    forEachOperator(content, [&](const std::string& op, const std::vector<PDFObject>& operands) {
        if (op == "q") {
            stack.push_back(current);
        } else if (op == "Q") {
            if (!stack.empty()) {
                current = stack.back();
                stack.pop_back();
            }
        } else if (op == "cm") {
            // Only the last six operands count, so stray values before them do no harm; if one of
            // the six is not a number the operator is ignored.
            const size_t first = operands.size() > 6 ? operands.size() - 6 : 0;
            std::vector<double> numbers;
            for (size_t i = first; i < operands.size(); ++i) {
                if (isNumber(operands[i])) numbers.push_back(*operands[i].number());
            }
            if (numbers.size() == 6) {
                // The new matrix goes in front of the current one. With a current scale of 2, "1 0
                // 0 1 10 5 cm" gives 2 0 0 2 20 10: the shift is scaled too.
                current = multiply({numbers[0], numbers[1], numbers[2], numbers[3], numbers[4], numbers[5]},
                                   current);
            }
        } else if (op == "Tj" || op == "TJ" || op == "'" || op == "\"") {
            into.hasText = true;
        } else if (op == "sh") {
            into.hasShadings = true;
        } else if (op == "BI") {
            into.hasInlineImages = true;
        } else if (op == "Do") {
            if (!operands.empty()) draw(file, xobjectMap, operands.back(), resources, current, depth, into, budget);
            // Answering false stops this level; the levels above see the same budget exhausted
            // when draw returns, and stop as well.
            if (budget.exhausted()) return false;
        }
        return true;
    });
}

void PageAnalysis::forEachOperator(std::span<const uint8_t> content,
                                   const std::function<bool(const std::string&, const std::vector<PDFObject>&)>& visit) {
    PDFParser parser(content);
    std::vector<PDFObject> operands;
    const int64_t end = static_cast<int64_t>(content.size());
    while (true) {
        parser.skipSpace();
        if (parser.position >= end) break;
        const int64_t before = parser.position;
        PDFObject value;
        try {
            value = parser.parseValue(nullptr, 0);
        } catch (const PDFError&) {
            break;
        }
        if (parser.position <= before) break;  // never happens with the parser's rules; guards the loop
        // Anything that is not a keyword is an operand and waits for the next operator. `op`
        // points into `value`, which lives until the end of this round.
        const std::string* op = value.keyword();
        if (!op) {
            operands.push_back(std::move(value));
            continue;
        }
        if (!visit(*op, operands)) return;
        // What follows ID is raw image data, which would otherwise be parsed as operands and
        // operators.
        if (*op == "BI") skipInlineImage(parser);
        operands.clear();
    }
}

void PageAnalysis::draw(PDFFile& file, const PDFObject::Dict& xobjects, const PDFObject& operand,
                        const PDFObject::Dict& resources, const PDFMatrix& ctm, int depth, PageAnalysis& into,
                        ContentBudget& budget) {
    const std::string* name = operand.name();
    if (!name) return;
    auto entry = xobjects.find(*name);
    if (entry == xobjects.end()) return;
    std::optional<PDFObject> xobject = file.resolve(&entry->second);
    if (!xobject || !xobject->stream()) return;
    // A reference into `xobject`, which therefore has to outlive every use of `stream` below.
    const PDFObject::Stream& stream = *xobject->stream();
    std::optional<PDFObject> subtype = file.resolve(stream.dict, "Subtype");
    const std::string* kind = subtype ? subtype->name() : nullptr;
    if (!kind) return;

    if (*kind == "Image") {
        into.images.push_back(PlacedImage{imageDict(file, *xobject), stream.data, ctm});
        return;
    }
    // Tested before decoding, so a form too deep costs nothing. With a limit of 7, a form drawn at
    // depth 6 is walked at 7, and forms drawn there are skipped.
    if (*kind != "Form" || depth + 1 > kMaxFormDepth) return;
    // A fixed charge on top of the size, so that drawing empty or undecodable forms again and
    // again also uses up the budget.
    if (!budget.spend(ContentBudget::kFormCost)) return;
    Bytes data;
    // A form is decoded, and counted, each time it is drawn; one that inflates past what is left of the
    // budget ends the walk.
    try {
        data = file.decodedData(stream.dict, stream.data, {}, budget.left());
    } catch (const Zlib::Failure& failure) {
        if (failure.operation == Zlib::Failure::Operation::inflateOutputTooLarge) budget.exhaust();
        return;
    } catch (const std::exception&) {
        return;  // an undecodable form draws nothing we can see
    }
    if (!budget.spend(static_cast<int64_t>(data.size()))) return;

    std::shared_ptr<const PDFObject::Dict> own;
    if (auto it = stream.dict.find("Resources"); it != stream.dict.end()) own = file.dict(it->second);
    // The form's Matrix applies first, then the matrix at the Do. A form without usable Resources
    // looks its names up in those of the content that draws it.
    walk(file, data, own ? *own : resources, multiply(formMatrix(file, stream.dict), ctm), depth + 1, into,
         budget);
}

// The matrices are 3 x 3 with a fixed last column 0 0 1, so only six products are kept; m's shift
// passes through n before n's own shift is added. The order of the arguments matters.
PDFMatrix PageAnalysis::multiply(const PDFMatrix& m, const PDFMatrix& n) {
    const auto [a, b, c, d, e, f] = m;
    const auto [a2, b2, c2, d2, e2, f2] = n;
    return {a * a2 + b * c2, a * b2 + b * d2, c * a2 + d * c2, c * b2 + d * d2, e * a2 + f * c2 + e2,
            e * b2 + f * d2 + f2};
}

void PageAnalysis::skipInlineImage(PDFParser& parser) {
    const std::span<const uint8_t> bytes = parser.bytes;
    const int64_t size = static_cast<int64_t>(bytes.size());
    // The image's keys and values up to "ID".
    int64_t id = -1;
    while (true) {
        parser.skipSpace();
        const int64_t p = parser.position;
        if (p < 0 || p >= size) return;
        // Looked for before parsing, and only as a whole word, so that parseValue never consumes
        // ID and runs on into the data.
        if (p + 1 < size && bytes[static_cast<size_t>(p)] == 'I' && bytes[static_cast<size_t>(p + 1)] == 'D' &&
            (p + 2 == size || isWhitespace(bytes, static_cast<size_t>(p + 2)))) {
            id = p;
            break;
        }
        try {
            parser.parseValue(nullptr, 0);
        } catch (const PDFError&) {
            parser.position = size;
            return;
        }
        // A parse that did not advance would repeat forever, so the rest of the content is given
        // up.
        if (parser.position <= p) {
            parser.position = size;
            return;
        }
    }
    // The data runs to an "EI" preceded by whitespace and followed by whitespace, a delimiter or the end.
    for (int64_t i = id + 3; i + 1 < size; ++i) {
        const size_t k = static_cast<size_t>(i);
        if (bytes[k] != 'E' || bytes[k + 1] != 'I') continue;
        // The scan starts after ID and one whitespace byte, and that byte counts here, so empty
        // data as in "ID EI" is recognized.
        if (!PDFParser::isWhitespace(bytes[k - 1])) continue;
        if (k + 2 < bytes.size() && !PDFParser::isDelimiterOrSpace(bytes[k + 2])) continue;
        parser.position = i + 2;
        return;
    }
    parser.position = size;
}

namespace Orientation {

int from(const PDFMatrix& ctm, int rotate) {
    const auto sign = [](double x) { return x < 0 ? -1 : 1; };
    const double a = ctm[0], b = ctm[1], c = ctm[2], d = ctm[3];
    // The larger pair decides whether the picture stands upright or on its side, so slight skew is
    // ignored. Off the diagonal c comes before b: a = d = 0, b = 1, c = -1 gives 0 -1 1 0,
    // orientation 8.
    std::array<int, 4> m = std::abs(a) + std::abs(d) >= std::abs(b) + std::abs(c)
                               ? std::array<int, 4>{sign(a), 0, 0, sign(d)}
                               : std::array<int, 4>{0, sign(c), sign(b), 0};
    // Adding 4 before the second remainder keeps the count in 0 to 3 for negative angles too: -90
    // gives 3.
    const int turns = ((rotate / 90) % 4 + 4) % 4;
    // One clockwise quarter turn per round. The upright 1 0 0 1 becomes 0 1 -1 0, orientation 6,
    // and after a second turn -1 0 0 -1, orientation 3.
    for (int i = 0; i < turns; ++i) m = {m[2], m[3], -m[0], -m[1]};
    for (const auto& [orientation, matrix] : matrices) {
        if (matrix == m) return orientation;
    }
    // The table holds all eight sign matrices that can be built above, so this only completes the
    // function.
    return 1;
}

}  // namespace Orientation

}  // namespace tarnix
