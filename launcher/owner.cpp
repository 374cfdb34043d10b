// Whose socket it is: the verdicts, their log texts, and the reading of the systems' tables
// (the kernel's socket diagnostics and /proc/net text on Linux, the TCP table with owning
// processes on Windows). Pure; the lookups are in owner_posix.cpp and owner_windows.cpp.
#include "owner.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__linux__)
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#endif

namespace quenmark {
namespace {

constexpr std::string_view kLoopback("\x7f\x00\x00\x01", 4);
constexpr std::string_view kMappedPrefix("\0\0\0\0\0\0\0\0\0\0\xff\xff", 12);

// An address as the kernel's table prints it (each 32-bit word in hex, in the machine's own
// order) back into its bytes in network order; nothing when it is not such a text.
std::optional<std::string> addressBytes(std::string_view hex) {
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 8) {
    std::uint32_t word = 0;
    const auto [end, err] = std::from_chars(hex.data() + i, hex.data() + i + 8, word, 16);
    if (err != std::errc() || end != hex.data() + i + 8) return std::nullopt;
    char raw[4];
    std::memcpy(raw, &word, sizeof raw);
    bytes.append(raw, sizeof raw);
  }
  return bytes;
}

// "ADDRESS:PORT" as the kernel's table prints it.
bool endpoint(std::string_view text, std::string& address, int& port) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::optional<std::string> bytes = addressBytes(text.substr(0, colon));
  const std::string_view portText = text.substr(colon + 1);
  unsigned value = 0;
  const auto [end, err] =
      std::from_chars(portText.data(), portText.data() + portText.size(), value, 16);
  if (!bytes || err != std::errc() || end != portText.data() + portText.size() || value > 0xFFFF)
    return false;
  address = *bytes;
  port = static_cast<int>(value);
  return true;
}

template <typename Number>
bool number(std::string_view text, Number& value, int base = 10) {
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return err == std::errc() && end == text.data() + text.size();
}

// A port as the system keeps it: two bytes in network order.
int portAt(const unsigned char* bytes) {
  return bytes[0] << 8 | bytes[1];
}

std::uint32_t wordAt(std::string_view bytes, std::size_t offset) {
  std::uint32_t value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

bool sameEndpoint(std::string_view address, int port, std::string_view wantAddress, int wantPort) {
  return port == wantPort && unmapped(address) == unmapped(wantAddress);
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

std::vector<SocketRow> procRows(std::string_view table) {
  std::vector<SocketRow> rows;
  std::size_t start = table.find('\n');  // the first line names the columns
  while (start != std::string_view::npos && start + 1 < table.size()) {
    const std::size_t end = table.find('\n', start + 1);
    const std::string_view line = table.substr(start + 1, end - start - 1);
    start = end;
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::vector<std::string_view> fields;
    for (std::size_t i = 0; i < line.size();) {
      while (i < line.size() && line[i] == ' ') ++i;
      const std::size_t from = i;
      while (i < line.size() && line[i] != ' ') ++i;
      if (i > from) fields.push_back(line.substr(from, i - from));
    }
    SocketRow row;
    if (fields.size() < 10 || !endpoint(fields[1], row.local, row.localPort) ||
        !endpoint(fields[2], row.remote, row.remotePort) || !number(fields[3], row.state, 16) ||
        !number(fields[7], row.uid) || !number(fields[9], row.inode)) {
      continue;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

#if defined(__linux__)
DiagnosticsPart readDiagnostics(std::string_view datagram) {
  const auto failed = [] { return DiagnosticsPart{DiagnosticsPart::State::failed, {}}; };
  DiagnosticsPart part{DiagnosticsPart::State::more, {}};
  // Copied out field by field: the bytes need not be aligned for the kernel's structs.
  while (!datagram.empty()) {
    nlmsghdr header;
    if (datagram.size() < sizeof header) return failed();
    std::memcpy(&header, datagram.data(), sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > datagram.size()) return failed();
    const std::string_view message = datagram.substr(0, header.nlmsg_len);
    const std::string_view payload = message.substr(NLMSG_HDRLEN);
    datagram.remove_prefix(std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), datagram.size()));

    // A dump the kernel saw change under it may have missed a socket.
    if (header.nlmsg_flags & NLM_F_DUMP_INTR) return failed();
    if (header.nlmsg_type == NLMSG_ERROR) {
      // An exact lookup that found no such socket answers ENOENT; anything else is a failure.
      nlmsgerr error;
      if (payload.size() < sizeof error.error) return failed();
      std::memcpy(&error.error, payload.data(), sizeof error.error);
      if (error.error != -ENOENT) return failed();
      part.state = DiagnosticsPart::State::none;
      return part;
    }
    if (header.nlmsg_type == NLMSG_DONE) {
      // Its payload is the dump's own result: anything but 0 is a dump that did not finish.
      int error = 0;
      if (payload.size() < sizeof error) return failed();
      std::memcpy(&error, payload.data(), sizeof error);
      if (error != 0) return failed();
      part.state = DiagnosticsPart::State::done;
      return part;
    }
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    inet_diag_msg socket;
    if (header.nlmsg_len < NLMSG_LENGTH(sizeof socket)) return failed();
    std::memcpy(&socket, payload.data(), sizeof socket);

    SocketRow row;
    // The attributes after it: whether an IPv6 socket is IPv6-only (a u8). Without it (older
    // kernels send it only when set) the socket counts as dual-stack.
    for (std::string_view attributes = payload.substr(NLMSG_ALIGN(sizeof socket));
         attributes.size() >= NLA_HDRLEN;) {
      nlattr attribute;
      std::memcpy(&attribute, attributes.data(), sizeof attribute);
      if (attribute.nla_len < NLA_HDRLEN || attribute.nla_len > attributes.size()) break;
      if ((attribute.nla_type & NLA_TYPE_MASK) == INET_DIAG_SKV6ONLY &&
          attribute.nla_len > NLA_HDRLEN) {
        row.v6only = attributes[NLA_HDRLEN] != 0;
      }
      attributes.remove_prefix(
          std::min<std::size_t>(NLA_ALIGN(attribute.nla_len), attributes.size()));
    }
    std::size_t size = 0;
    if (socket.idiag_family == AF_INET) size = 4;
    if (socket.idiag_family == AF_INET6) size = 16;
    if (size == 0) continue;
    row.local.assign(reinterpret_cast<const char*>(socket.id.idiag_src), size);
    row.remote.assign(reinterpret_cast<const char*>(socket.id.idiag_dst), size);
    row.localPort = portAt(reinterpret_cast<const unsigned char*>(&socket.id.idiag_sport));
    row.remotePort = portAt(reinterpret_cast<const unsigned char*>(&socket.id.idiag_dport));
    row.state = socket.idiag_state;
    row.uid = socket.idiag_uid;
    row.inode = socket.idiag_inode;
    part.rows.push_back(std::move(row));
  }
  return part;
}
#endif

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
  std::optional<SocketRow> found;
  for (const SocketRow& row : rows) {
    if (row.state == kTcpListen || !sameEndpoint(row.local, row.localPort, local, localPort) ||
        !sameEndpoint(row.remote, row.remotePort, remote, remotePort)) {
      continue;
    }
    if (!found || row.state == kTcpEstablished) found = row;
  }
  return found;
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

std::optional<std::vector<WindowsRow>> windowsRows(std::string_view table, bool ipv6) {
  // DWORD dwNumEntries and 4 bytes to align the rows, then the rows: six DWORDs (IPv4), or two
  // 16-byte addresses with their scope ids and ports, the state and the pid (IPv6); then the
  // creation time (8 bytes) and the owning module's opaque 128. Ports in network order in the
  // low word.
  const std::size_t rowSize = ipv6 ? 192 : 160;
  constexpr std::size_t kRowsAt = 8;
  if (table.size() < kRowsAt) return std::nullopt;
  const std::uint32_t count = wordAt(table, 0);
  if (count > (table.size() - kRowsAt) / rowSize) return std::nullopt;
  std::vector<WindowsRow> rows(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::string_view at = table.substr(kRowsAt + i * rowSize, rowSize);
    const auto* bytes = reinterpret_cast<const unsigned char*>(at.data());
    WindowsRow& row = rows[i];
    std::size_t createdAt = 0;
    if (ipv6) {
      row.local = std::string(at.substr(0, 16));
      row.localPort = portAt(bytes + 20);
      row.remote = std::string(at.substr(24, 16));
      row.remotePort = portAt(bytes + 44);
      row.state = wordAt(at, 48);
      row.pid = wordAt(at, 52);
      createdAt = 56;
    } else {
      row.state = wordAt(at, 0);
      row.local = std::string(at.substr(4, 4));
      row.localPort = portAt(bytes + 8);
      row.remote = std::string(at.substr(12, 4));
      row.remotePort = portAt(bytes + 16);
      row.pid = wordAt(at, 20);
      createdAt = 24;
    }
    std::memcpy(&row.created, at.data() + createdAt, sizeof row.created);
  }
  return rows;
}

WindowsConnection windowsConnection(const std::vector<WindowsRow>& v4,
                                    const std::optional<std::vector<WindowsRow>>& v6, int port,
                                    std::string_view ourAddress, int ourPort,
                                    unsigned long ourPid) {
  using V = SocketOwner::Verdict;
  const auto find = [](const std::vector<WindowsRow>& rows, std::string_view local, int localPort,
                       std::string_view remote, int remotePort) -> const WindowsRow* {
    const WindowsRow* found = nullptr;
    for (const WindowsRow& row : rows) {
      if (row.state == kWindowsListen ||
          !sameEndpoint(row.local, row.localPort, local, localPort) ||
          !sameEndpoint(row.remote, row.remotePort, remote, remotePort)) {
        continue;
      }
      if (found == nullptr || row.state == kWindowsEstablished) found = &row;
    }
    return found;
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
