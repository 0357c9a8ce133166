#include "conversion/pdf_object.h"

#include <cmath>

namespace tarnix {

bool PDFStreamData::operator==(const PDFStreamData& other) const {
    if (kind != other.kind) return false;
    if (kind == Kind::range) return start == other.start && end == other.end;
    return data == other.data;
}

bool PDFObject::Stream::operator==(const Stream& other) const { return dict == other.dict && data == other.data; }

PDFObject PDFObject::boolean(bool value) { return PDFObject(Kind::boolean, value); }

PDFObject PDFObject::integer(int64_t value) { return PDFObject(Kind::integer, value); }

PDFObject PDFObject::real(double value) { return PDFObject(Kind::real, value); }

PDFObject PDFObject::name(std::string value) {
    return PDFObject(Kind::name, std::make_shared<const std::string>(std::move(value)));
}

PDFObject PDFObject::string(Bytes value) {
    return PDFObject(Kind::string, std::make_shared<const Bytes>(std::move(value)));
}

PDFObject PDFObject::array(Array value) {
    return PDFObject(Kind::array, std::make_shared<const Array>(std::move(value)));
}

PDFObject PDFObject::dict(Dict value) { return PDFObject(Kind::dict, std::make_shared<const Dict>(std::move(value))); }

PDFObject PDFObject::ref(int64_t number, int64_t generation) { return PDFObject(Kind::ref, Ref{number, generation}); }

PDFObject PDFObject::stream(Dict dict, PDFStreamData data) {
    return PDFObject(Kind::stream, std::make_shared<const Stream>(Stream{std::move(dict), std::move(data)}));
}

PDFObject PDFObject::keyword(std::string value) {
    return PDFObject(Kind::keyword, std::make_shared<const std::string>(std::move(value)));
}

const PDFObject::Dict* PDFObject::dict() const {
    if (kind_ == Kind::dict) return std::get<std::shared_ptr<const Dict>>(value_).get();
    if (kind_ == Kind::stream) return &std::get<std::shared_ptr<const Stream>>(value_)->dict;
    return nullptr;
}

std::shared_ptr<const PDFObject::Dict> PDFObject::sharedDict() const {
    if (kind_ == Kind::dict) return std::get<std::shared_ptr<const Dict>>(value_);
    if (kind_ == Kind::stream) {
        const auto& s = std::get<std::shared_ptr<const Stream>>(value_);
        // Aliasing constructor: shares ownership of the stream, points at its dictionary.
        return std::shared_ptr<const Dict>(s, &s->dict);
    }
    return nullptr;
}

const std::string* PDFObject::name() const {
    if (kind_ != Kind::name) return nullptr;
    return std::get<std::shared_ptr<const std::string>>(value_).get();
}

std::optional<int64_t> PDFObject::intValue() const {
    if (kind_ == Kind::integer) return std::get<int64_t>(value_);
    if (kind_ == Kind::real) {
        double v = std::trunc(std::get<double>(value_));
        // 2^63 itself does not fit; -2^63 does.
        if (!std::isfinite(v) || v >= 9223372036854775808.0 || v < -9223372036854775808.0) return std::nullopt;
        return static_cast<int64_t>(v);
    }
    return std::nullopt;
}

std::optional<double> PDFObject::number() const {
    if (kind_ == Kind::real) return std::get<double>(value_);
    if (kind_ == Kind::integer) return static_cast<double>(std::get<int64_t>(value_));
    return std::nullopt;
}

const PDFObject::Array* PDFObject::array() const {
    if (kind_ != Kind::array) return nullptr;
    return std::get<std::shared_ptr<const Array>>(value_).get();
}

std::optional<bool> PDFObject::boolValue() const {
    if (kind_ != Kind::boolean) return std::nullopt;
    return std::get<bool>(value_);
}

const Bytes* PDFObject::stringBytes() const {
    if (kind_ != Kind::string) return nullptr;
    return std::get<std::shared_ptr<const Bytes>>(value_).get();
}

const std::string* PDFObject::keyword() const {
    if (kind_ != Kind::keyword) return nullptr;
    return std::get<std::shared_ptr<const std::string>>(value_).get();
}

std::optional<PDFObject::Ref> PDFObject::ref() const {
    if (kind_ != Kind::ref) return std::nullopt;
    return std::get<Ref>(value_);
}

const PDFObject::Stream* PDFObject::stream() const {
    if (kind_ != Kind::stream) return nullptr;
    return std::get<std::shared_ptr<const Stream>>(value_).get();
}

bool PDFObject::operator==(const PDFObject& other) const {
    if (kind_ != other.kind_) return false;
    switch (kind_) {
        case Kind::null:
            return true;
        case Kind::boolean:
            return std::get<bool>(value_) == std::get<bool>(other.value_);
        case Kind::integer:
            return std::get<int64_t>(value_) == std::get<int64_t>(other.value_);
        case Kind::real:
            return std::get<double>(value_) == std::get<double>(other.value_);
        case Kind::ref:
            return std::get<Ref>(value_) == std::get<Ref>(other.value_);
        case Kind::name:
        case Kind::keyword:
            return *std::get<std::shared_ptr<const std::string>>(value_) ==
                   *std::get<std::shared_ptr<const std::string>>(other.value_);
        case Kind::string:
            return *std::get<std::shared_ptr<const Bytes>>(value_) ==
                   *std::get<std::shared_ptr<const Bytes>>(other.value_);
        case Kind::array: {
            const auto& a = std::get<std::shared_ptr<const Array>>(value_);
            const auto& b = std::get<std::shared_ptr<const Array>>(other.value_);
            return a == b || *a == *b;
        }
        case Kind::dict: {
            const auto& a = std::get<std::shared_ptr<const Dict>>(value_);
            const auto& b = std::get<std::shared_ptr<const Dict>>(other.value_);
            return a == b || *a == *b;
        }
        case Kind::stream: {
            const auto& a = std::get<std::shared_ptr<const Stream>>(value_);
            const auto& b = std::get<std::shared_ptr<const Stream>>(other.value_);
            return a == b || *a == *b;
        }
    }
    return false;
}

PDFError::PDFError(Kind kind, std::string detail)
    : Error(text(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

std::string PDFError::text(Kind kind, const std::string& detail) {
    switch (kind) {
        case Kind::unsupportedFilter:
            return "unsupported PDF filter " + detail;
        case Kind::malformed:
            return "malformed PDF: " + detail;
        case Kind::notPDF:
            return "not a PDF";
        case Kind::encrypted:
            return "the PDF is encrypted";
        case Kind::passwordNeeded:
            return "the PDF needs a password to be opened";
    }
    return "malformed PDF: " + detail;
}

PDFError PDFError::unsupportedFilter(std::string detail) { return PDFError(Kind::unsupportedFilter, std::move(detail)); }
PDFError PDFError::malformed(std::string detail) { return PDFError(Kind::malformed, std::move(detail)); }
PDFError PDFError::notPDF() { return PDFError(Kind::notPDF, ""); }
PDFError PDFError::encrypted() { return PDFError(Kind::encrypted, ""); }
PDFError PDFError::passwordNeeded() { return PDFError(Kind::passwordNeeded, ""); }

}  // namespace tarnix
