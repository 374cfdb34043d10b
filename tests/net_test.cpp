// The connection to the server (net.h), from inside one process on every system, against
// sockets the test makes itself.
#include "native_socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "net.h"

namespace quenmark {
namespace {

// A connection that nobody takes says so with the system's own error number; an address that
// is not a literal is refused before any system call.
TEST(PlatformNet, ARefusalSaysWhy) {
#if defined(_WIN32)
  constexpr long kRefused = WSAECONNREFUSED;
#else
  constexpr long kRefused = ECONNREFUSED;
#endif
  // A port that was just free: bound, never listened on, then closed.
  testing::NativeSocket s{};
  int port = 0;
  ASSERT_NO_FATAL_FAILURE(testing::bindSocket(s, port));
  testing::closeSocket(s);

  const platform::Result<platform::Socket> refused =
      platform::connectTcp("127.0.0.1", port, Clock::now() + std::chrono::seconds(5));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, kRefused) << refused.error().text;
  EXPECT_FALSE(refused.error().text.empty());

  const platform::Result<platform::Socket> named =
      platform::connectTcp("localhost", port, Clock::now() + std::chrono::seconds(5));
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().code, 0) << "a name is refused before any system call";
}

}  // namespace
}  // namespace quenmark
