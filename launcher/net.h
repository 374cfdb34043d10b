// Loopback sockets for the probe: IPv4 and IPv6 literals only, since the probe never
// resolves names; every call has a deadline.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform.h"

namespace quenmark {
namespace platform {

// Connects to the literal address before the deadline. A refusal is the system's error
// (ECONNREFUSED, WSAECONNREFUSED); the deadline is ETIMEDOUT (WSAETIMEDOUT).
Result<Socket> connectTcp(const std::string& address, int port, Clock::time_point deadline);
// Sends all bytes before the deadline.
Result<void> sendAll(const Socket& socket, std::string_view bytes, Clock::time_point deadline);
// Receives some bytes before the deadline: the count, 0 at the end of the stream.
Result<std::size_t> receiveSome(const Socket& socket, char* buffer, std::size_t size,
                                Clock::time_point deadline);

}  // namespace platform
}  // namespace quenmark
