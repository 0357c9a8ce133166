// Threads with a stack of a chosen size, for the threads that serve connections.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace tarnix {

// The stack of every thread that serves one connection. Deep enough for a request's whole road (IPP decoding,
// the printer, a destination); small enough that hundreds of connections cost little address space.
inline constexpr size_t kConnectionStackSize = size_t{1} << 20;

// Starts `body` on a new joinable thread whose stack is `stackSize` bytes (more under the address sanitizer,
// whose frames are several times larger, so that sanitized tests see what a normal build sees). Throws
// std::system_error when the thread cannot be made.
pthread_t startThread(size_t stackSize, std::function<void()> body);

}  // namespace tarnix
