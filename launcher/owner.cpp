// Whose socket it is: the verdicts over the rows of the systems' tables, and their log texts.
// Pure. Each table's reading is in a file of its own: owner_proc_net.cpp (Linux's /proc/net
// text), owner_sock_diag.cpp (Linux's socket diagnostics) and owner_tcp_table.cpp (the Windows
// TCP table); the lookups are in owner_posix.cpp and owner_windows.cpp.
#include <algorithm>
#include <string>

#include "owner.h"

namespace quenmark {
namespace {

constexpr std::string_view kLoopback("\x7f\x00\x00\x01", 4);
constexpr std::string_view kMappedPrefix("\0\0\0\0\0\0\0\0\0\0\xff\xff", 12);

bool sameEndpoint(std::string_view address, int port, std::string_view wantAddress, int wantPort) {
  return port == wantPort && unmapped(address) == unmapped(wantAddress);
}

// The row of the socket with these two ends, in either system's table: an established one where
// there is one, since the same four numbers may still name an earlier connection that is
// closing. Listeners never.
template <typename Row, typename State>
const Row* rowWithEnds(const std::vector<Row>& rows, std::string_view local, int localPort,
                       std::string_view remote, int remotePort, State listening,
                       State established) {
  const Row* found = nullptr;
  for (const Row& row : rows) {
    if (row.state == listening || !sameEndpoint(row.local, row.localPort, local, localPort) ||
        !sameEndpoint(row.remote, row.remotePort, remote, remotePort)) {
      continue;
    }
    if (found == nullptr || row.state == established) found = &row;
  }
  return found;
}

}  // namespace

bool trusted(const SocketOwner& owner) {
  return owner.verdict == SocketOwner::Verdict::ours ||
         owner.verdict == SocketOwner::Verdict::unnamed;
}

std::string ownerText(const SocketOwner& owner) {
  using V = SocketOwner::Verdict;
  const std::string pid = owner.pid ? "pid " + std::to_string(*owner.pid) : "";
  const std::string user = !owner.user.empty() ? owner.user
                           : owner.uid         ? "uid " + std::to_string(*owner.uid)
                                               : "";
  // What is known of it, in parentheses: its program, its pid, its user.
  const auto known = [](std::initializer_list<std::string_view> parts, std::string_view note = "") {
    std::string text;
    for (std::string_view part : parts) {
      if (part.empty()) continue;
      if (!text.empty()) text += ", ";
      text += part;
    }
    if (!note.empty()) text += text.empty() ? std::string(note) : "; " + std::string(note);
    return text.empty() ? text : " (" + text + ")";
  };
  switch (owner.verdict) {
    case V::ours:
      if (!owner.program.empty()) return owner.program + known({pid});
      return "a process of ours" + known({pid, user});
    case V::otherUser:
      return "another user's process" + known({owner.program, pid, user});
    case V::unopenable:
      return "another user's process" + known({pid}, "it may not be opened");
    case V::protectedProcess:
      return "an elevated or protected process" +
             known({owner.program, pid}, "its token may not be read");
    case V::uncompared:
      return "a process whose user cannot be compared with ours" + known({owner.program, pid});
    case V::gone:
      return "a process that no longer exists" + known({pid});
    case V::undated:
      return "a process whose start cannot be compared with its socket's" + known({pid});
    case V::closed:
      return "a connection that was reset or closed before its owner could be read";
    case V::missing:
      return "a connection that the system's table does not show";
    case V::unshown:
      return "a connection that no table of the system shows (no socket diagnostics, and "
             "/proc/net/tcp shows neither side)";
    case V::late:
      return "a connection whose owner was not found within " +
             std::to_string(kOwnerLimit.count()) + " ms";
    case V::unnamed:
      if (!owner.program.empty()) return owner.program + known({pid});
      return "a program that the system does not name";
  }
  return {};
}

std::optional<std::string> holderLine(const PortHolders& holders, int port) {
  const std::string prefix = "port " + std::to_string(port);
  if (!holders.listeners.empty()) {
    // A dual-stack server shows in both families' tables: each holder is named once.
    std::vector<std::string> names;
    for (const SocketOwner& owner : holders.listeners) {
      std::string name = ownerText(owner);
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    std::string line = prefix + " is in use by " + names[0];
    for (std::size_t i = 1; i < names.size(); ++i) line += " and by " + names[i];
    return line;
  }
  if (holders.reserved) {
    return prefix +
           " is reserved by the system (\"netsh interface ipv4 show excludedportrange "
           "protocol=tcp\" lists the reserved ranges)";
  }
  return std::nullopt;
}

bool reachesLoopback(std::string_view address, bool v6only) {
  const auto zero = [](std::string_view b) {
    return std::all_of(b.begin(), b.end(), [](char c) { return c == 0; });
  };
  const auto loopbackOrAny = [&](std::string_view v4) { return v4 == kLoopback || zero(v4); };
  if (address.size() == 4) return loopbackOrAny(address);
  // An IPv6-only socket takes no IPv4 connection, whatever it is bound to.
  if (address.size() != 16 || v6only) return false;
  // "::" takes IPv4 connections too; a v4-mapped address is the IPv4 address it maps.
  return zero(address) ||
         (address.substr(0, 12) == kMappedPrefix && loopbackOrAny(address.substr(12)));
}

std::string unmapped(std::string_view address) {
  if (address.size() == 16 && address.substr(0, 12) == kMappedPrefix) {
    return std::string(address.substr(12));
  }
  return std::string(address);
}

std::vector<SocketRow> reachingListeners(const std::vector<SocketRow>& rows, int port) {
  std::vector<SocketRow> listeners;
  for (const SocketRow& row : rows) {
    if (row.state == kTcpListen && row.localPort == port && reachesLoopback(row.local, row.v6only))
      listeners.push_back(row);
  }
  return listeners;
}

std::optional<SocketRow> findRow(const std::vector<SocketRow>& rows, std::string_view local,
                                 int localPort, std::string_view remote, int remotePort) {
  const SocketRow* found =
      rowWithEnds(rows, local, localPort, remote, remotePort, kTcpListen, kTcpEstablished);
  if (found == nullptr) return std::nullopt;
  return *found;
}

SocketOwner linuxOwner(const LinuxLookup& lookup, int port, std::string_view ourAddress,
                       int ourPort, unsigned euid) {
  using V = SocketOwner::Verdict;
  using T = LinuxLookup::Table;
  // Our own side last read, so first judged: a connection that is no longer established may
  // have been taken out of the tables before they were read.
  if (lookup.ourState == 0) return ownerOf(V::missing);
  if (lookup.ourState != kTcpEstablished) return ownerOf(V::closed);
  if (lookup.table == T::none) return ownerOf(V::unshown);
  const std::optional<SocketRow> accepted =
      findRow(lookup.rows, kLoopback, port, ourAddress, ourPort);
  if (!accepted) {
    const bool ourSideShown =
        findRow(lookup.rows, ourAddress, ourPort, kLoopback, port).has_value();
    return ownerOf(lookup.table == T::proc && !ourSideShown ? V::unshown : V::missing);
  }
  if (accepted->state != kTcpEstablished) return ownerOf(V::closed);
  SocketOwner owner = ownerOf(accepted->uid == euid ? V::ours : V::otherUser);
  owner.uid = accepted->uid;
  return owner;
}

WindowsConnection windowsConnection(const std::vector<WindowsRow>& v4,
                                    const std::optional<std::vector<WindowsRow>>& v6, int port,
                                    std::string_view ourAddress, int ourPort,
                                    unsigned long ourPid) {
  using V = SocketOwner::Verdict;
  const auto find = [](const std::vector<WindowsRow>& rows, std::string_view local, int localPort,
                       std::string_view remote, int remotePort) {
    return rowWithEnds(rows, local, localPort, remote, remotePort, kWindowsListen,
                       kWindowsEstablished);
  };
  // Our own side first: a table that does not show it as ours is not one to go by.
  const WindowsRow* mine = find(v4, ourAddress, ourPort, kLoopback, port);
  if (mine == nullptr || mine->pid != ourPid) return {ownerOf(V::missing)};
  if (mine->state != kWindowsEstablished) return {ownerOf(V::closed)};
  const WindowsRow* theirs = find(v4, kLoopback, port, ourAddress, ourPort);
  if (theirs == nullptr) {
    if (!v6) return {std::nullopt, 0, 0, true};
    theirs = find(*v6, kLoopback, port, ourAddress, ourPort);
  }
  if (theirs == nullptr) return {ownerOf(V::missing)};
  // A socket its process has closed is in a closing state, or shown with pid 0: no one's now.
  if (theirs->state != kWindowsEstablished || theirs->pid == 0) return {ownerOf(V::closed)};
  return {std::nullopt, theirs->pid, theirs->created};
}

std::optional<SocketOwner::Verdict> creationVerdict(std::uint64_t processCreated,
                                                    std::uint64_t socketCreated) {
  if (processCreated == 0 || socketCreated == 0) return SocketOwner::Verdict::undated;
  if (processCreated > socketCreated) return SocketOwner::Verdict::gone;
  return std::nullopt;
}

}  // namespace quenmark
