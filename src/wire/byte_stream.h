// The connection interface every reader and writer of the wire layer works on.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "common/bytes.h"

namespace tarnix {

// One connection, shared by reference between the request reader and the code that answers on it.
// Implementations: SocketStream (plain sockets) and the TLS streams of the daemon and the TLS client.
class ByteStream {
public:
    virtual ~ByteStream() = default;

    // Waits until some bytes arrive and returns at least 1 and at most maxLength of them. An empty buffer means
    // nothing more will come: the peer closed the connection, the receive time-out passed without data, or the
    // stream was closed. Throws the stream's own error when the connection breaks.
    virtual Bytes read(size_t maxLength) = 0;

    // As read, but gives up once `wait` has passed without data, when that comes before the stream's own receive
    // time-out. Lets a reader hold a whole message to one deadline. Tells the two ways of getting nothing apart:
    // absent when the wait passed while the stream is still open (the caller may wait again), empty bytes when
    // the stream ended (the peer closed, the receive time-out passed, the stream was closed). A wait is never cut
    // short: absent comes only once `wait` has passed. A stream that cannot bound a single wait keeps to its
    // receive time-out and never answers absent.
    virtual std::optional<Bytes> receiveWithin(size_t maxLength, std::chrono::milliseconds wait) {
        (void)wait;
        return read(maxLength);
    }

    // As receiveWithin, with both ways of getting nothing as empty bytes: for callers that stop either way.
    virtual Bytes readWithin(size_t maxLength, std::chrono::milliseconds wait) {
        std::optional<Bytes> got = receiveWithin(maxLength, wait);
        return got ? std::move(*got) : Bytes{};
    }

    // Returns once every byte has been handed to the connection; throws the stream's own error otherwise.
    virtual void write(const Bytes& data) = 0;

    // As write, for a piece of a larger buffer: a writer that hands a long answer over piece by piece learns
    // between the pieces that its client takes them. Streams over sockets send the piece where it lies; others
    // copy it.
    virtual void writePart(std::span<const uint8_t> data) { write(Bytes(data.begin(), data.end())); }

    // Tells the peer that nothing more will be written (a TCP FIN, over TLS a close_notify before it) while reads
    // go on: an answer written before it is complete for a peer that is still sending, and the bytes it still
    // sends can be read and dropped instead of meeting a closed socket, whose reset could destroy the answer.
    // Later writes fail. A stream that cannot do so does nothing.
    virtual void finishWrites() {}

    // Ends the connection at once: later reads return empty bytes and later writes fail. A read or write waiting
    // in another thread returns. Safe to call more than once and from any thread.
    virtual void close() = 0;
};

}  // namespace tarnix
