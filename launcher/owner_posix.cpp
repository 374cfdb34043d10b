// The POSIX bodies of whose socket it is. Linux asks the kernel: its socket diagnostics for
// exactly our connection (microseconds, however many sockets the machine has), else the text
// of /proc/net/tcp and tcp6, and then our own socket's state. Other systems name no owner for
// now.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>

#include <algorithm>

#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#if defined(__linux__)
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#endif

#include "owner.h"
#include "posix_internal.h"

namespace quenmark {
namespace platform {
namespace {

#if defined(__linux__)
// Sends one socket-diagnostics request and gathers the rows of its answer: an exact lookup
// (one datagram, or ENOENT) or a dump (until its end). Nothing when no whole answer came by
// the deadline.
std::optional<std::vector<SocketRow>> diagnose(const inet_diag_req_v2& request, bool dump,
                                               Clock::time_point deadline) {
  const Handle s(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!s.valid()) return std::nullopt;
  // The kernel answers at once; never hang on it. Each wait is until the deadline at most
  // (at least a millisecond: a zero timeout would mean none).
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  const long wait = std::clamp<long>(static_cast<long>(left.count()), 1000, 200 * 1000);
  const timeval limit{0, wait};
  ::setsockopt(fd(s), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
  message.request = request;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd(s), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return std::nullopt;
  }
  std::vector<SocketRow> rows;
  // The kernel fills no dump datagram past 32 KiB; one cut short anyway (MSG_TRUNC) fails.
  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    sockaddr_nl from{};
    iovec part{buffer, sizeof buffer};
    msghdr received{};
    received.msg_name = &from;
    received.msg_namelen = sizeof from;
    received.msg_iov = &part;
    received.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(fd(s), &received, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (received.msg_flags & MSG_TRUNC) != 0) return std::nullopt;
    // Only the kernel's own datagrams: any process may send to a netlink socket's address.
    if (from.nl_family != AF_NETLINK || from.nl_pid != 0) continue;
    DiagnosticsPart got = readDiagnostics(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (got.state == DiagnosticsPart::State::failed) return std::nullopt;
    rows.insert(rows.end(), got.rows.begin(), got.rows.end());
    if (got.state != DiagnosticsPart::State::more || !dump) return rows;
    if (Clock::now() > deadline) return std::nullopt;
  }
}

// The rows of both /proc/net tables; nothing when neither can be read. These are this network
// namespace's tables at fixed paths nobody else controls.
std::optional<std::vector<SocketRow>> procTables() {
  std::optional<std::vector<SocketRow>> rows;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    // For IPv6: none on a system without it.
    if (const std::optional<std::string> text = readWhole(path)) {
      if (!rows) rows.emplace();
      const std::vector<SocketRow> more = procRows(*text);
      rows->insert(rows->end(), more.begin(), more.end());
    }
  }
  return rows;
}

// The process of ours holding the socket, found by its descriptor ("socket:[inode]") among
// the processes whose descriptors we may read: our own user's.
void findProcess(unsigned long inode, SocketOwner& owner) {
  const std::string target = "socket:[" + std::to_string(inode) + "]";
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) return;
  while (const dirent* entry = ::readdir(processes)) {
    unsigned long pid = 0;
    const char* name = entry->d_name;
    const auto [end, err] = std::from_chars(name, name + std::strlen(name), pid);
    if (err != std::errc() || *end != '\0') continue;
    const std::string folder = "/proc/" + std::string(name);
    DIR* descriptors = ::opendir((folder + "/fd").c_str());
    if (descriptors == nullptr) continue;
    bool found = false;
    while (const dirent* d = ::readdir(descriptors)) {
      char link[64];
      const std::string path = folder + "/fd/" + d->d_name;
      const ssize_t n = ::readlink(path.c_str(), link, sizeof link);
      if (n > 0 && std::string_view(link, static_cast<std::size_t>(n)) == target) {
        found = true;
        break;
      }
    }
    ::closedir(descriptors);
    if (!found) continue;
    owner.pid = pid;
    if (std::optional<std::string> comm = readWhole((folder + "/comm").c_str())) {
      while (!comm->empty() && comm->back() == '\n') comm->pop_back();
      owner.program = *comm;
    }
    break;
  }
  ::closedir(processes);
}

std::string userName(unsigned uid) {
#if defined(QUENMARK_STATIC_LIBC)
  // As for the home folder: a static program reads the local database itself.
  if (const std::optional<std::string> database = readWhole("/etc/passwd")) {
    return passwdName(*database, uid);
  }
  return {};
#else
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 4096);
  passwd record{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &record, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    return found->pw_name;
  }
  return {};
#endif
}
#endif

}  // namespace

bool namesOwners() {
#if defined(__linux__)
  return true;
#else
  return false;
#endif
}

SocketOwner connectionOwner(const Socket& connection, int port, Clock::time_point deadline) {
#if defined(__linux__)
  using V = SocketOwner::Verdict;
  sockaddr_in ours{};
  socklen_t length = sizeof ours;
  if (::getsockname(fd(connection), reinterpret_cast<sockaddr*>(&ours), &length) != 0 ||
      ours.sin_family != AF_INET) {
    return ownerOf(V::missing);
  }
  const std::string ourAddress(reinterpret_cast<const char*>(&ours.sin_addr), 4);
  const int ourPort = ntohs(ours.sin_port);
  // The accepting side's socket: local 127.0.0.1:port, remote our own end. The IPv4 lookup
  // finds a dual-stack listener's v4-mapped connection too. It is asked as arriving on the
  // loopback device, so that a socket bound to that device (SO_BINDTODEVICE, which any user
  // may set) is found as well as one bound to none.
  constexpr std::uint32_t kLoopbackDevice = 1;  // the loopback device's index in every namespace
  const in_addr loopback{htonl(INADDR_LOOPBACK)};
  const auto exactly = [&](in_addr local, std::uint16_t localPort, in_addr remote,
                           std::uint16_t remotePort) {
    inet_diag_req_v2 request{};
    request.sdiag_family = AF_INET;
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0u;
    request.id.idiag_sport = localPort;
    request.id.idiag_dport = remotePort;
    request.id.idiag_if = kLoopbackDevice;
    std::memcpy(request.id.idiag_src, &local, sizeof local);
    std::memcpy(request.id.idiag_dst, &remote, sizeof remote);
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return diagnose(request, false, deadline);
  };
  const std::uint16_t serverPort = htons(static_cast<std::uint16_t>(port));
  LinuxLookup lookup;
  std::optional<std::vector<SocketRow>> rows =
      exactly(loopback, serverPort, ours.sin_addr, ours.sin_port);
  // "No such socket" is only believed when the diagnostics find our own side: a kernel
  // without TCP diagnostics answers the same for every socket (and a reset leaves neither).
  if (rows && rows->empty()) {
    std::optional<std::vector<SocketRow>> mine =
        exactly(ours.sin_addr, ours.sin_port, loopback, serverPort);
    if (!mine || mine->empty()) rows.reset();
  }
  if (rows) {
    lookup.table = LinuxLookup::Table::diagnostics;
    lookup.rows = std::move(*rows);
  } else if (Clock::now() <= deadline) {
    if (std::optional<std::vector<SocketRow>> table = procTables()) {
      lookup.table = LinuxLookup::Table::proc;
      lookup.rows = std::move(*table);
    }
  }
  if (Clock::now() > deadline) return ownerOf(V::late);
  // Then our own socket, which a reset or a close leaves no longer established.
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd(connection), IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
      size >= offsetof(tcp_info, tcpi_state) + sizeof info.tcpi_state) {
    lookup.ourState = info.tcpi_state;
  }
  return linuxOwner(lookup, port, ourAddress, ourPort, ::geteuid());
#else
  (void)connection;
  (void)port;
  (void)deadline;
  return ownerOf(SocketOwner::Verdict::unnamed);  // no table to tell a socket's owner by
#endif
}

PortHolders portHolders(int port) {
  PortHolders holders;
#if defined(__linux__)
  std::vector<SocketRow> rows;
  bool read = false;
  for (const int family : {AF_INET, AF_INET6}) {
    inet_diag_req_v2 request{};
    request.sdiag_family = static_cast<std::uint8_t>(family);
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = 1u << kTcpListen;
    // Only for the log of a failed start: bounded like a lookup, from here.
    if (std::optional<std::vector<SocketRow>> dumped =
            diagnose(request, true, Clock::now() + kOwnerLimit)) {
      rows.insert(rows.end(), dumped->begin(), dumped->end());
      read = true;
    }
  }
  if (!read) {
    if (std::optional<std::vector<SocketRow>> table = procTables()) rows = std::move(*table);
  }
  for (const SocketRow& row : reachingListeners(rows, port)) {
    SocketOwner owner;
    owner.uid = row.uid;
    if (row.uid == ::geteuid()) {
      owner.verdict = SocketOwner::Verdict::ours;
      findProcess(row.inode, owner);
    } else {
      owner.verdict = SocketOwner::Verdict::otherUser;
      owner.user = userName(row.uid);
    }
    holders.listeners.push_back(std::move(owner));
  }
#else
  (void)port;
#endif
  return holders;
}

}  // namespace platform
}  // namespace quenmark
