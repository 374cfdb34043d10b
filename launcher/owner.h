// Whose socket it is. Port 3900 is one for the whole machine, shared by every user signed in
// to it: an answer counts only when the socket that accepted our own connection belongs to a
// process of the launcher's user, asked while that connection is still open. A failed start
// names what holds the port. The pure part (parsing the systems' tables, the verdicts, the
// log texts) is in owner.cpp; the lookups are in owner_posix.cpp and owner_windows.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace quenmark {

// One socket's owner, as far as the system says.
struct SocketOwner {
  enum class Verdict {
    ours,              // a process of the launcher's own user
    otherUser,         // another user's process
    unopenable,        // Windows: a process we may not open, which our own never are
    protectedProcess,  // Windows: a process whose token may not be read (elevated, protected)
    uncompared,        // Windows: our own token could not be read to compare with
    gone,              // the process has ended since
    closed,            // its side of the connection was closed before its owner was read
    missing,           // our connection is not in a table that names owners
    unnamed,           // the system names no owner for any socket (Wine, macOS for now)
  };
  Verdict verdict = Verdict::missing;  // until the system says more, not ours
  std::optional<unsigned> uid;         // POSIX
  std::optional<unsigned long> pid;    // where the system names the process
  std::string program;                 // its program's name, where known
  std::string user;                    // its user's name, where known
};

// An owner of which only the verdict is known.
inline SocketOwner ownerOf(SocketOwner::Verdict verdict) {
  SocketOwner owner;
  owner.verdict = verdict;
  return owner;
}

// Whether an answer through this socket counts as our own server's: ours, or a system that
// names no owner at all, where the answer is trusted since nothing better can be known.
bool trusted(const SocketOwner& owner);
// Who it is, as a noun phrase for the log: "another user's process (uid 1001)", "python3
// (pid 4242)", "an elevated or protected process (pid 7; its token may not be read)".
std::string ownerText(const SocketOwner& owner);

// What holds the port when our server could not have it: the listeners where a connection to
// 127.0.0.1 goes, or the system's reservation of the port. Looked up only on that failure.
struct PortHolders {
  std::vector<SocketOwner> listeners;
  bool reserved = false;  // nothing listens, yet the system refuses the port (Windows ranges)
};
// The one log line saying what holds the port; nothing when nothing is known to.
std::optional<std::string> holderLine(const PortHolders& holders, int port);

// ---- the systems' tables, parsed

// A socket as a table of the kernel's shows it. Addresses are 4 or 16 bytes in network order.
struct SocketRow {
  std::string local;
  int localPort = 0;
  std::string remote;
  int remotePort = 0;
  unsigned state = 0;  // TCP state as Linux numbers it: 1 established, 10 listening
  unsigned uid = 0;
  unsigned long inode = 0;
  bool v6only = false;  // an IPv6 socket that takes no IPv4 connection (diagnostics only)
};
inline constexpr unsigned kTcpEstablished = 1;
inline constexpr unsigned kTcpListen = 10;

// Whether a socket bound to the address takes connections to 127.0.0.1: 127.0.0.1 itself or
// the any-address, as IPv4 or in v4-mapped form (::ffff:0.0.0.0, ::ffff:127.0.0.1), or "::"
// when the socket is not IPv6-only.
bool reachesLoopback(std::string_view address, bool v6only);
// The same address whichever family's table shows it: a v4-mapped one as its IPv4 bytes.
std::string unmapped(std::string_view address);

// The rows of a /proc/net/tcp or tcp6 table (Linux). Lines that do not parse are left out.
std::vector<SocketRow> procRows(std::string_view table);
// One datagram of the kernel's socket-diagnostics answer (Linux): its sockets, and whether
// the answer goes on, has ended, names no such socket (an exact lookup that found none), or
// failed (an error, a dump that ended with an error, a message cut short or too short for a
// socket, a dump the kernel saw change): a failed answer says nothing.
struct DiagnosticsPart {
  enum class State { more, done, none, failed } state = State::failed;
  std::vector<SocketRow> rows;
};
DiagnosticsPart readDiagnostics(std::string_view datagram);

// The listening rows that a connection to 127.0.0.1 on the port could reach.
std::vector<SocketRow> reachingListeners(const std::vector<SocketRow>& rows, int port);
// The row of the socket with these two ends: an established one where there is one, since the
// same four numbers may still name an earlier connection that is closing. Listeners never.
std::optional<SocketRow> findRow(const std::vector<SocketRow>& rows, std::string_view local,
                                 int localPort, std::string_view remote, int remotePort);
// Linux: whose socket accepted our connection (ourAddress:ourPort to 127.0.0.1:port), from the
// rows read while it was open, for the launcher running as euid. Only an established socket
// is some process's: a closed one keeps no owner (the kernel shows uid 0 for it). Rows that
// show neither side of our connection, read from a table that may leave sockets out (whole
// false: /proc, which some compatibility layers give empty), name no owner at all.
SocketOwner linuxOwner(const std::vector<SocketRow>& rows, bool whole, int port,
                       std::string_view ourAddress, int ourPort, unsigned euid);

// A row of the Windows TCP table with owning processes, as GetExtendedTcpTable lays out
// MIB_TCPTABLE_OWNER_PID (IPv4) and MIB_TCP6TABLE_OWNER_PID (IPv6).
struct WindowsRow {
  std::string local;
  int localPort = 0;
  std::string remote;
  int remotePort = 0;
  unsigned long state = 0;  // MIB_TCP_STATE: 2 listening, 5 established
  unsigned long pid = 0;
};
inline constexpr unsigned long kWindowsListen = 2;
inline constexpr unsigned long kWindowsEstablished = 5;
// The rows of such a table's bytes; nothing when the bytes are not a whole table.
std::optional<std::vector<WindowsRow>> windowsRows(std::string_view table, bool ipv6);
// Windows, from the IPv4 table (and the IPv6 one when the IPv4 one shows no accepting side:
// a dual-stack listener's connection): which process to ask about, or already the verdict.
// Our own side of the connection must be there, as ours: a table without it is not one to go
// by. Only an established accepting side is some process's. Windows names the process of
// every such socket; Wine (namesAccepted false) shows accepting sockets with pid 0, which
// there means the system names no owner, and the answer is trusted.
struct WindowsConnection {
  std::optional<SocketOwner> verdict;  // settled without asking the process
  unsigned long pid = 0;               // else the accepting process, to ask for its user
  bool needsV6 = false;                // or: the IPv6 table is needed to tell
};
WindowsConnection windowsConnection(const std::vector<WindowsRow>& v4,
                                    const std::optional<std::vector<WindowsRow>>& v6, int port,
                                    std::string_view ourAddress, int ourPort, unsigned long ourPid,
                                    bool namesAccepted);

namespace platform {

// The owner of the socket that accepted this connection to 127.0.0.1 on the port, asked
// while the connection is open. Linux: the kernel's socket diagnostics for exactly that
// connection, else its row in /proc/net/tcp and tcp6. Windows: its row in the TCP table, then
// that process's token user. Elsewhere: unnamed.
SocketOwner connectionOwner(const Socket& connection, int port);
// What holds the port, for the log of a failed start.
PortHolders portHolders(int port);

}  // namespace platform
}  // namespace quenmark
