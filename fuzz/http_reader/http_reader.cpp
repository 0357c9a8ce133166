// Fuzzes the HTTP reader: requests one after another (server side) and one response (client side) over the same
// bytes. The first input byte picks how the bytes are cut into reads and the body limit, so framing across read
// boundaries and the limits are both exercised. Only HTTPError may escape the reader.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "wire/http_reader.h"

namespace {

class FuzzStream final : public tarnix::ByteStream {
public:
    FuzzStream(const uint8_t* data, size_t size, size_t readSize) : data_(data), size_(size), readSize_(readSize) {}

    tarnix::Bytes read(size_t maxLength) override {
        const size_t n = std::min({maxLength, readSize_, size_ - offset_});
        tarnix::Bytes out(data_ + offset_, data_ + offset_ + n);
        offset_ += n;
        return out;
    }
    void write(const tarnix::Bytes& data) override { written_ += data.size(); }
    void close() override { offset_ = size_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t readSize_;
    size_t offset_ = 0;
    size_t written_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t control = data[0];
    ++data;
    --size;
    // Low bits: read size from 1 byte to the reader's full 65536; high bits: a small or a large body limit.
    static constexpr size_t kReadSizes[] = {1, 2, 3, 7, 16, 64, 1024, 65536};
    const size_t readSize = kReadSizes[control & 7];
    const int64_t maxBody = (control & 0x80) ? (1 << 20) : (control >> 3);

    {
        auto stream = std::make_shared<FuzzStream>(data, size, readSize);
        tarnix::HTTPRequestReader reader(stream, maxBody);
        try {
            // Every request consumes at least one byte, so this ends with the input.
            while (auto request = reader.next()) {
                if (request->body.size() > static_cast<size_t>(maxBody)) __builtin_trap();
                (void)request->path();
                (void)request->keepAlive();
            }
        } catch (const tarnix::HTTPError&) {
        }
    }
    {
        auto stream = std::make_shared<FuzzStream>(data, size, readSize);
        tarnix::HTTPRequestReader reader(stream, maxBody);
        try {
            auto response = reader.nextResponse();
            if (response.body.size() > static_cast<size_t>(maxBody)) __builtin_trap();
        } catch (const tarnix::HTTPError&) {
        }
    }
    return 0;
}
