#include "conversion/image_pdf_writer.h"

namespace tarnix {

PDFWriter::PDFWriter(std::optional<std::string> title) : objects(2), title(std::move(title)) {}
void PDFWriter::addPage(const PDFRect&, const Image&, const PDFRect&, int) {}
Bytes PDFWriter::data() const { return {}; }
std::string PDFWriter::number(double) { return {}; }
std::string PDFWriter::pdfString(const std::string&) { return {}; }
std::array<double, 6> PDFWriter::matrix(const PDFRect&, int) { return {}; }

}  // namespace tarnix
