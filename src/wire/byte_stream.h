// The connection interface every reader and writer of the wire layer works on.
#pragma once

#include <cstddef>

#include "common/bytes.h"

namespace tarnix {

// One connection, shared by reference between the request reader and the code that answers on it.
// Implementations: SocketStream (plain sockets) and the TLS streams of the daemon and the TLS client.
class ByteStream {
public:
    virtual ~ByteStream() = default;

    // Waits until some bytes arrive and returns at least 1 and at most maxLength of them. An empty buffer means
    // nothing more will come: the peer closed the connection or the receive time-out passed without data.
    // Throws the stream's own error when the connection breaks.
    virtual Bytes read(size_t maxLength) = 0;

    // Returns once every byte has been handed to the connection; throws the stream's own error otherwise.
    virtual void write(const Bytes& data) = 0;
};

}  // namespace tarnix
