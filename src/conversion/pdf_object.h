// One PDF value (PDFObject), where a stream's encoded bytes are (PDFStreamData), and the one error of PDF
// reading and merging (PDFError).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"

namespace tarnix {

// Where a stream's raw (still encoded) bytes are: a half-open range of offsets into the bytes of the
// document it was parsed from (what the parser always produces), or the bytes themselves.
struct PDFStreamData {
    enum class Kind { range, bytes };

    Kind kind = Kind::range;
    int64_t start = 0;  // range only
    int64_t end = 0;    // range only, exclusive
    Bytes data;         // bytes only

    static PDFStreamData range(int64_t start, int64_t end) { return PDFStreamData{Kind::range, start, end, {}}; }
    static PDFStreamData bytes(Bytes data) { return PDFStreamData{Kind::bytes, 0, 0, std::move(data)}; }

    // A range equals a range with the same bounds, bytes equal bytes with the same content; never across.
    bool operator==(const PDFStreamData& other) const;
};

// One PDF value. A plain value: copies are independent and equality is structural. Arrays, dictionaries,
// strings and streams are held immutably behind shared pointers, so copying a value (into a cache, a page
// list, a resolved result) costs no more than a pointer, whatever its size.
class PDFObject {
public:
    enum class Kind { boolean, integer, real, name, string, array, dict, ref, stream, keyword, null };

    using Array = std::vector<PDFObject>;
    using Dict = std::map<std::string, PDFObject>;  // key names without the slash, as their bytes

    struct Ref {
        int64_t number = 0;
        int64_t generation = 0;
        bool operator==(const Ref&) const = default;
    };

    struct Stream {
        Dict dict;
        PDFStreamData data;
        bool operator==(const Stream& other) const;  // defined where PDFObject is complete
    };

    PDFObject() = default;  // null

    static PDFObject boolean(bool value);
    static PDFObject integer(int64_t value);
    static PDFObject real(double value);
    static PDFObject name(std::string value);
    static PDFObject string(Bytes value);
    static PDFObject array(Array value);
    static PDFObject dict(Dict value);
    static PDFObject ref(int64_t number, int64_t generation);
    static PDFObject stream(Dict dict, PDFStreamData data);
    static PDFObject keyword(std::string value);
    static PDFObject null() { return PDFObject(); }

    Kind kind() const { return kind_; }
    bool isNull() const { return kind_ == Kind::null; }

    // The accessors below give nothing (nullptr or nullopt) when the case does not fit; none of them
    // follows a reference (resolving is PDFFile's work).

    // The map of a dict, or the dictionary of a stream.
    const Dict* dict() const;
    // The same map, shared; null when the case does not fit.
    std::shared_ptr<const Dict> sharedDict() const;
    // The bytes of a name, "#" escapes undone; not necessarily UTF-8.
    const std::string* name() const;
    // The value of an integer; a real truncated toward zero when it is finite and fits 64 bits.
    std::optional<int64_t> intValue() const;
    // The value of a real; an integer converted to floating point.
    std::optional<double> number() const;
    // The elements of an array.
    const Array* array() const;

    // Exact payloads, by case.
    std::optional<bool> boolValue() const;
    const Bytes* stringBytes() const;
    const std::string* keyword() const;
    std::optional<Ref> ref() const;
    const Stream* stream() const;

    // Different cases are never equal (integer 1 and real 1.0 differ, as do a name and a keyword).
    bool operator==(const PDFObject& other) const;

private:
    // bool, int64_t, double, Ref, or the shared payload that fits kind_ (name and keyword share the string).
    using Value = std::variant<std::monostate, bool, int64_t, double, Ref, std::shared_ptr<const std::string>,
                               std::shared_ptr<const Bytes>, std::shared_ptr<const Array>,
                               std::shared_ptr<const Dict>, std::shared_ptr<const Stream>>;

    PDFObject(Kind kind, Value value) : kind_(kind), value_(std::move(value)) {}

    Kind kind_ = Kind::null;
    Value value_;
};

// The error of every PDF operation of the conversion library; carries its finished text.
class PDFError : public Error {
public:
    enum class Kind {
        unsupportedFilter,  // "unsupported PDF filter <detail>"
        malformed,          // "malformed PDF: <detail>"
        notPDF,             // "not a PDF"
        encrypted,          // "the PDF is encrypted"
        passwordNeeded,     // "the PDF needs a password to be opened"
    };

    static PDFError unsupportedFilter(std::string detail);
    static PDFError malformed(std::string detail);
    static PDFError notPDF();
    static PDFError encrypted();
    // An encrypted file whose user password is not the empty one: only who knows the password may read it.
    static PDFError passwordNeeded();

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }

    bool operator==(const PDFError& other) const { return kind_ == other.kind_ && detail_ == other.detail_; }

private:
    PDFError(Kind kind, std::string detail);
    static std::string text(Kind kind, const std::string& detail);

    Kind kind_;
    std::string detail_;
};

}  // namespace tarnix
