// The listening sockets a restart in place keeps open for its fresh start: connections that arrive while the new
// image starts wait in the queue instead of being refused, and those already queued are served by it. The
// running image names them in an environment variable; the fresh start takes them in first thing, checks each is
// a listening TCP socket, and hands each to its listener, which takes it only when it is bound as it would bind
// (see SocketServer::offer). Nothing else passes: every other descriptor is closed by the exec as before.
#pragma once

#include <map>
#include <string>

#include "common/file_descriptor.h"

namespace tarnix::ListenerHandOver {

// The environment variable: "<role>:<descriptor>" entries joined by ",", for example "ipp:4,ipps:5".
constexpr const char* kVariable = "TARNIX_LISTENERS";
// The roles: the plain listener and the IPPS one.
constexpr const char* kPlain = "ipp";
constexpr const char* kIPPS = "ipps";

// The descriptors named in `text` by role: each role once, descriptors above the standard streams, no number twice;
// anything else in the text is left out.
std::map<std::string, int> parse(const std::string& text);

// Takes in the listeners a restart in place handed over: each named descriptor that is a listening TCP socket is
// marked close-on-exec at once (no child may hold it) and kept for its role; one that is not is left alone, as
// not ours. The variable leaves the environment. Call first thing, before any thread starts.
void adoptHandedOver();

// The descriptor handed over for `role`, given up to the caller; none when nothing was.
FileDescriptor take(const std::string& role);

// Closes what was handed over and not taken (IPPS turned off, say): its queue must not wait for an accept that
// never comes. Call once the listeners have started.
void closeUnclaimed();

// The listener of `role` the service runs: a restart in place passes it on. The descriptor stays its server's.
void keep(const std::string& role, int fd);

// For the exec of a restart in place: clears close-on-exec on every kept listener (and every handed-over one not
// taken yet) and gives the environment entry that names them, "TARNIX_LISTENERS=..."; empty when there is none.
std::string passOn();

}  // namespace tarnix::ListenerHandOver
