// The records a render helper's document process sends the service: the first byte is the record's type, the rest
// its payload, read as the service reads it; and the same bytes as a result file the service checks is whole.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>

#include "rendering/render_helper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    tarnix::RenderHelper::Record record{static_cast<tarnix::RenderHelper::RecordType>(data[0]),
                                        tarnix::Bytes(data + 1, data + size)};
    try {
        (void)tarnix::RenderHelper::pageCountOf(record);
    } catch (const std::exception&) {
    }
    try {
        (void)tarnix::RenderHelper::readRecord(record);
    } catch (const std::exception&) {
    }
    try {
        tarnix::RenderHelper::Unpacker parameters(record.payload);
        (void)parameters.real();
        (void)parameters.text();
        (void)parameters.number();
    } catch (const std::exception&) {
    }
    const int file = ::memfd_create("fuzz-result", MFD_CLOEXEC);
    if (file >= 0) {
        if (::write(file, record.payload.data(), record.payload.size()) == static_cast<ssize_t>(record.payload.size())) {
            const auto shape = data[0] % 2 == 0 ? tarnix::RenderHelper::ResultShape::png : tarnix::RenderHelper::ResultShape::pdf;
            (void)tarnix::RenderHelper::resultIsWhole(file, record.payload.size(), shape);
        }
        ::close(file);
    }
    return 0;
}
