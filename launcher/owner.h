// Whose socket it is. Port 3900 is one for the whole machine, shared by every user signed in
// to it: an answer counts only when the socket that accepted our own connection belongs to a
// process of the launcher's user, asked while that connection is still open. A failed start
// names what holds the port. The pure part: the verdicts and the log texts in owner.cpp, and
// the reading of each system's table in a file of its own (owner_proc_net.cpp,
// owner_sock_diag.cpp, owner_tcp_table.cpp). The lookups are in owner_posix.cpp and
// owner_windows.cpp.
#pragma once

#include <chrono>
#include <cstdint>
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
    gone,              // the process has ended since (Windows: its pid names a later one)
    undated,           // Windows: the socket's or the process's creation time is not given
    closed,            // the connection was reset or closed before its owner was read
    missing,           // our connection is not in a table that names owners
    unshown,           // Linux: no table shows either side of our connection
    late,              // the lookup did not finish within its time limit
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

// How long the owner lookup may take, like the probe's own limit: past it, it cannot tell.
inline constexpr std::chrono::milliseconds kOwnerLimit{500};

// Whether an answer through this socket counts as our own server's: ours, or a system that
// names no owner at all (decided by the platform alone, never by what a table holds), where
// the answer is trusted since nothing better can be known.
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
// What Linux showed of our connection (ourAddress:ourPort to 127.0.0.1:port): the rows of the
// one table it was read from, then the state of our own socket, read after them.
struct LinuxLookup {
  enum class Table {
    diagnostics,  // the kernel's socket diagnostics, asked for exactly that connection
    proc,         // /proc/net/tcp and tcp6, which some compatibility layers give empty
    none,         // neither could be had
  } table = Table::none;
  std::vector<SocketRow> rows;
  unsigned ourState = 0;  // TCP_INFO's state of our own socket after the rows; 0: not known
};
// Linux: whose socket accepted our connection, for the launcher running as euid. Ours only by
// a row that names euid for the established socket that accepted exactly our connection, with
// our own socket still established after the rows were read (a reset takes both sides out of
// the tables between the answer and the look, and leaves ours closed). A closed socket keeps
// no owner (the kernel shows uid 0 for it). Tables that show nothing name no one: not ours.
SocketOwner linuxOwner(const LinuxLookup& lookup, int port, std::string_view ourAddress,
                       int ourPort, unsigned euid);

// A row of the Windows TCP table with owning processes and creation times, as
// GetExtendedTcpTable lays out MIB_TCPTABLE_OWNER_MODULE (IPv4) and MIB_TCP6TABLE_OWNER_MODULE
// (IPv6).
struct WindowsRow {
  std::string local;
  int localPort = 0;
  std::string remote;
  int remotePort = 0;
  unsigned long state = 0;  // MIB_TCP_STATE: 2 listening, 5 established
  unsigned long pid = 0;
  std::uint64_t created = 0;  // when the socket was made, as a FILETIME count; 0: not given
};
inline constexpr unsigned long kWindowsListen = 2;
inline constexpr unsigned long kWindowsEstablished = 5;
// The rows of such a table's bytes; nothing when the bytes are not a whole table.
std::optional<std::vector<WindowsRow>> windowsRows(std::string_view table, bool ipv6);
// Windows, from the IPv4 table (and the IPv6 one when the IPv4 one shows no accepting side:
// a dual-stack listener's connection): which process to ask about, or already the verdict.
// Our own side of the connection must be there, as ours: a table without it is not one to go
// by. Both sides must be established in it (one table is one moment), and the accepting side
// must name a process (a socket its process closed shows pid 0).
struct WindowsConnection {
  std::optional<SocketOwner> verdict;  // settled without asking the process
  unsigned long pid = 0;               // else the accepting process, to ask for its user
  std::uint64_t created = 0;           // and when its socket was made
  bool needsV6 = false;                // or: the IPv6 table is needed to tell
};
WindowsConnection windowsConnection(const std::vector<WindowsRow>& v4,
                                    const std::optional<std::vector<WindowsRow>>& v6, int port,
                                    std::string_view ourAddress, int ourPort, unsigned long ourPid);
// Windows: whether the process that now has the pid a table named can be the one that made the
// socket, by their creation times (FILETIME counts; 0: not given). The pid may have been freed
// and given to another process between the table's read and the process's opening: a process
// made after the socket cannot have made it. Nothing when it can; else the verdict.
std::optional<SocketOwner::Verdict> creationVerdict(std::uint64_t processCreated,
                                                    std::uint64_t socketCreated);

namespace platform {

// Whether this system names the owner of a socket that a server accepted. Wine does not (it
// keeps every socket in its own server process, and shows pid 0 for each), nor macOS for now.
bool namesOwners();
// The owner of the socket that accepted this connection to 127.0.0.1 on the port, asked
// while the connection is open, and "late" once the deadline has passed. Linux: the kernel's
// socket diagnostics for exactly that connection, else its row in /proc/net/tcp and tcp6,
// then our own socket's state. Windows: its row in the TCP table, then that process's
// creation time and token user. Where the system names no owners: unnamed, without a look.
SocketOwner connectionOwner(const Socket& connection, int port, Clock::time_point deadline);
// What holds the port, for the log of a failed start.
PortHolders portHolders(int port);

}  // namespace platform
}  // namespace quenmark
