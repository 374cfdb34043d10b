// Whose socket it is: the systems' tables read back into rows, the verdicts over them, and
// the log texts they give. Every table here is built as the system lays it out. Then the
// bodies themselves, from inside one process, against sockets and processes of its own.
#include "native_socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#endif

#include "net.h"
#include "owner.h"
#if defined(_WIN32)
#include "windows_internal.h"
#endif

namespace quenmark {
namespace {

using V = SocketOwner::Verdict;

std::string bytes(std::initializer_list<int> values) {
  std::string a;
  for (int b : values) a += static_cast<char>(b);
  return a;
}
const std::string kLoopback = bytes({127, 0, 0, 1});
const std::string kMapped = bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff});

// Which bound addresses a connection to 127.0.0.1 reaches: one rule for every system's table.
TEST(Listeners, WhichAddressesTake127001) {
  const std::string any6(16, '\0');
  const std::string any4(4, '\0');
  struct Case {
    const char* name;
    std::string address;
    bool v6only;
    bool reaches;
  } cases[] = {
      {"127.0.0.1", kLoopback, false, true},
      {"0.0.0.0", any4, false, true},
      {"127.0.0.2", bytes({127, 0, 0, 2}), false, false},
      {"10.0.0.1", bytes({10, 0, 0, 1}), false, false},
      {"::, dual-stack", any6, false, true},
      {"::, IPv6-only", any6, true, false},
      {"::1", bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), false, false},
      {"::ffff:127.0.0.1", kMapped + kLoopback, false, true},
      {"::ffff:0.0.0.0", kMapped + any4, false, true},
      {"::ffff:127.0.0.2", kMapped + bytes({127, 0, 0, 2}), false, false},
      {"::ffff:10.0.0.1", kMapped + bytes({10, 0, 0, 1}), false, false},
      {"::127.0.0.1 (IPv4-compatible, not mapped)", std::string(12, '\0') + kLoopback, false,
       false},
      {"::ffff:127.0.0.1 on an IPv6-only socket", kMapped + kLoopback, true, false},
      {"fe80::1", bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), false, false},
      {"no address", "", false, false},
      {"five bytes", std::string(5, '\0'), false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(reachesLoopback(c.address, c.v6only), c.reaches) << c.name;
}

// /proc/net/tcp and tcp6 as Linux prints them (on a little-endian machine: each 32-bit word of
// an address in the machine's order). Port 3900 is 0F3C; our end of the connection is
// 127.0.0.1:39440 (9A10).
const char* kProcHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";
std::string procLine(const char* local, const char* remote, const char* state, const char* uid,
                     const char* inode = "11") {
  return std::string("   0: ") + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000  " + uid + "        0 " + inode + " 1\n";
}
constexpr const char* kAny4 = "00000000:0000";
constexpr const char* kAny6 = "00000000000000000000000000000000:0000";

TEST(Listeners, FromTheKernelsProcTables) {
  const std::string v4 = kProcHeader + procLine("0100007F:0F3C", kAny4, "0A", "1001") +
                         procLine("00000000:0F3C", kAny4, "0A", "0") +
                         procLine("0100007F:0F3C", "0100007F:9A10", "01", "1002") +
                         procLine("0200007F:0F3C", kAny4, "0A", "1003") +
                         procLine("0100007F:0F3D", kAny4, "0A", "1004") +
                         procLine("0100007F:0F3C", kAny4, "0A", "notanumber");
  // Listening on 127.0.0.1 and on 0.0.0.0 count; a connection (01), 127.0.0.2, port 3901 and
  // a garbled line do not.
  const auto uids = [](const std::string& table) {
    std::vector<unsigned> out;
    for (const SocketRow& row : reachingListeners(procRows(table), 3900)) out.push_back(row.uid);
    return out;
  };
  EXPECT_EQ(uids(v4), (std::vector<unsigned>{1001, 0}));
  const std::string v6 = kProcHeader +
                         procLine("00000000000000000000000000000000:0F3C", kAny6, "0A", "1005") +
                         procLine("0000000000000000FFFF00000100007F:0F3C", kAny6, "0A", "1006") +
                         procLine("00000000000000000000000001000000:0F3C", kAny6, "0A", "1007") +
                         procLine("0000000000000000FFFF000000000000:0F3C", kAny6, "0A", "1008") +
                         procLine("0000000000000000FFFF00000200007F:0F3C", kAny6, "0A", "1009");
  // "::" (which this table cannot tell IPv6-only from dual-stack), "::ffff:127.0.0.1" and
  // "::ffff:0.0.0.0" count; "::1" and "::ffff:127.0.0.2" take no connection to 127.0.0.1.
  EXPECT_EQ(uids(v6), (std::vector<unsigned>{1005, 1006, 1008}));
  EXPECT_EQ(uids(""), std::vector<unsigned>{});
  const std::vector<SocketRow> rows =
      procRows(kProcHeader + procLine("0100007F:0F3C", kAny4, "0A", "1001", "424242"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].inode, 424242u);
}

// Whose socket accepted our connection, from the rows of /proc or of the kernel's exact
// diagnostics lookups, and the state of our own socket read after them (TCP states as Linux
// numbers them: 1 established, 7 closed, 8 close-wait), for a launcher running as uid 1000 or
// as root. Ours only by a row that names us for the established socket that accepted exactly
// our connection, while ours is still established; a system's tables that lack it never make
// it ours.
TEST(ConnectionOwner, OnLinuxOnlyAnEstablishedSocketOfOursIsOurs) {
  using T = LinuxLookup::Table;
  constexpr unsigned kEstablished = 1, kClose = 7, kCloseWait = 8;
  const std::string accepted = "0100007F:0F3C";
  const std::string ours = "0100007F:9A10";
  const auto line = [&](const std::string& local, const std::string& remote, const char* state,
                        const char* uid) {
    return procLine(local.c_str(), remote.c_str(), state, uid);
  };
  const std::string ourSide = line(ours, accepted, "01", "1000");
  const std::string listening = line(accepted, kAny4, "0A", "1000");
  const std::string theirs = line(accepted, ours, "01", "1000");
  struct Case {
    const char* name;
    T table;
    std::string rows;
    unsigned ourState;
    unsigned euid;
    V verdict;
    std::optional<unsigned> uid;
  } cases[] = {
      {"ours", T::proc, ourSide + theirs, kEstablished, 1000, V::ours, 1000},
      {"ours, from the diagnostics", T::diagnostics, theirs, kEstablished, 1000, V::ours, 1000},
      {"another user's", T::proc, ourSide + line(accepted, ours, "01", "1001"), kEstablished, 1000,
       V::otherUser, 1001},
      // A dual-stack listener's connection, shown in tcp6 in v4-mapped form.
      {"another user's, v4-mapped", T::proc,
       ourSide + line("0000000000000000FFFF00000100007F:0F3C",
                      "0000000000000000FFFF00000100007F:9A10", "01", "1001"),
       kEstablished, 1000, V::otherUser, 1001},
      // Its server closed it at once: the kernel keeps it as a closing socket of uid 0, which
      // would be root's; our side has the server's FIN, or not yet.
      {"closed by its server, launcher as root", T::proc, ourSide + line(accepted, ours, "05", "0"),
       kCloseWait, 0, V::closed, std::nullopt},
      {"closing, before its FIN reached us", T::diagnostics, line(accepted, ours, "04", "0"),
       kEstablished, 0, V::closed, std::nullopt},
      {"in TIME_WAIT", T::proc, ourSide + line(accepted, ours, "06", "0"), kEstablished, 1000,
       V::closed, std::nullopt},
      // A reset takes both sides out of every table, and leaves our socket closed: whatever
      // the rows show, before the reset or after it.
      {"reset: neither side in /proc", T::proc, listening, kClose, 1000, V::closed, std::nullopt},
      {"reset after the rows were read", T::diagnostics, theirs, kClose, 1000, V::closed,
       std::nullopt},
      {"reset, no table at all", T::none, "", kClose, 1000, V::closed, std::nullopt},
      {"closed after the rows were read", T::proc, ourSide + theirs, kCloseWait, 1000, V::closed,
       std::nullopt},
      // The listener of ours is not the socket that answered.
      {"only a listener of ours", T::proc, ourSide + listening, kEstablished, 1000, V::missing,
       std::nullopt},
      {"another connection of ours", T::proc,
       ourSide + line(accepted, "0100007F:9A11", "01", "1000"), kEstablished, 1000, V::missing,
       std::nullopt},
      // What answered on 127.0.0.1 was redirected off this machine's sockets.
      {"nothing accepted it here", T::proc, ourSide, kEstablished, 1000, V::missing, std::nullopt},
      {"an established one beside an earlier closing one", T::proc,
       ourSide + line(accepted, ours, "06", "0") + theirs, kEstablished, 1000, V::ours, 1000},
      // Some compatibility layers give empty /proc tables, and some sandboxes refuse the
      // diagnostics: a system that shows nothing names no one, and that is not ours.
      {"/proc without our connection at all", T::proc, listening, kEstablished, 1000, V::unshown,
       std::nullopt},
      {"/proc empty", T::proc, "", kEstablished, 1000, V::unshown, std::nullopt},
      {"no table at all", T::none, "", kEstablished, 1000, V::unshown, std::nullopt},
      {"the diagnostics without it", T::diagnostics, "", kEstablished, 1000, V::missing,
       std::nullopt},
      {"our own socket's state unknown", T::proc, ourSide + theirs, 0, 1000, V::missing,
       std::nullopt},
  };
  for (const Case& c : cases) {
    const LinuxLookup lookup{c.table, procRows(kProcHeader + c.rows), c.ourState};
    const SocketOwner owner = linuxOwner(lookup, 3900, kLoopback, 0x9A10, c.euid);
    EXPECT_EQ(owner.verdict, c.verdict) << c.name;
    EXPECT_EQ(owner.uid, c.uid) << c.name;
    EXPECT_EQ(trusted(owner), c.verdict == V::ours) << c.name;
  }
}

#if defined(__linux__)
// Datagrams of the kernel's socket-diagnostics answer, built as the kernel lays them out.
template <typename T>
std::string bytesOf(const T& value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

std::string netlinkMessage(std::uint16_t type, std::string_view payload,
                           std::uint16_t flags = NLM_F_MULTI) {
  nlmsghdr header{};
  header.nlmsg_len = NLMSG_LENGTH(payload.size());
  header.nlmsg_type = type;
  header.nlmsg_flags = flags;
  std::string message = bytesOf(header) + std::string(payload);
  message.resize(NLMSG_ALIGN(message.size()), '\0');
  return message;
}

std::string attribute(std::uint16_t type, std::uint8_t value) {
  nlattr header{};
  header.nla_len = NLA_HDRLEN + 1;
  header.nla_type = type;
  std::string a = bytesOf(header) + static_cast<char>(value);
  a.resize(NLA_ALIGN(a.size()), '\0');
  return a;
}

// A socket; v6only: whether the message carries that attribute, and its value.
std::string diagSocket(int family, const char* address, int port, unsigned uid,
                       std::optional<std::uint8_t> v6only = std::nullopt, int state = 10,
                       const char* remote = nullptr, int remotePort = 0) {
  inet_diag_msg socket{};
  socket.idiag_family = static_cast<std::uint8_t>(family);
  socket.idiag_state = static_cast<std::uint8_t>(state);
  socket.id.idiag_sport = htons(static_cast<std::uint16_t>(port));
  socket.id.idiag_dport = htons(static_cast<std::uint16_t>(remotePort));
  EXPECT_EQ(inet_pton(family, address, socket.id.idiag_src), 1) << address;
  if (remote != nullptr) {
    EXPECT_EQ(inet_pton(family, remote, socket.id.idiag_dst), 1) << remote;
  }
  socket.idiag_uid = uid;
  socket.idiag_inode = 5000 + uid;
  // The kernel sends the socket's shutdown state with every socket, before the rest.
  std::string payload = bytesOf(socket) + attribute(INET_DIAG_SHUTDOWN, 0);
  if (v6only) payload += attribute(INET_DIAG_SKV6ONLY, *v6only);
  return netlinkMessage(SOCK_DIAG_BY_FAMILY, payload);
}

std::string done(int error = 0) {
  return netlinkMessage(NLMSG_DONE, bytesOf(error));
}

std::string error(int code) {
  nlmsgerr e{};
  e.error = code;
  return netlinkMessage(NLMSG_ERROR, bytesOf(e), 0);
}

TEST(Listeners, FromTheKernelsSocketDiagnostics) {
  using S = DiagnosticsPart::State;
  using U = std::vector<unsigned>;
  std::string withTail = diagSocket(AF_INET, "127.0.0.1", 3900, 1001) + done();
  withTail.resize(withTail.size() - 2);  // the end cut off
  std::string garbledLength = netlinkMessage(SOCK_DIAG_BY_FAMILY, "");
  garbledLength[0] = 4;  // shorter than its own header
  struct Case {
    const char* name;
    std::string datagram;
    S state;
    U uids;  // of the listeners that take 127.0.0.1:3900
  } cases[] = {
      {"IPv4 listeners, then the end",
       diagSocket(AF_INET, "127.0.0.1", 3900, 1001) + diagSocket(AF_INET, "0.0.0.0", 3900, 1002) +
           diagSocket(AF_INET, "127.0.0.2", 3900, 1003) +
           diagSocket(AF_INET, "127.0.0.1", 3901, 1004) +
           diagSocket(AF_INET, "127.0.0.1", 3900, 1005, std::nullopt, 1) + done(),
       S::done, U{1001, 1002}},
      {"IPv6 listeners: an IPv6-only one left out",
       diagSocket(AF_INET6, "::", 3900, 2001, 0) + diagSocket(AF_INET6, "::", 3900, 2002, 1) +
           diagSocket(AF_INET6, "::", 3900, 2003) +
           diagSocket(AF_INET6, "::ffff:0.0.0.0", 3900, 2004, 0) +
           diagSocket(AF_INET6, "::ffff:127.0.0.1", 3900, 2005, 0) +
           diagSocket(AF_INET6, "::1", 3900, 2006, 0) + done(),
       S::done, U{2001, 2003, 2004, 2005}},
      {"more to come", diagSocket(AF_INET, "127.0.0.1", 3900, 1001), S::more, U{1001}},
      {"an empty table", done(), S::done, U{}},
      {"other types skipped",
       netlinkMessage(NLMSG_NOOP, "") + netlinkMessage(0x77, "whatever") +
           diagSocket(AF_INET, "0.0.0.0", 3900, 1001) + done(),
       S::done, U{1001}},
      // An exact lookup that found no such socket.
      {"no such socket", error(-ENOENT), S::none, U{}},
      {"an error", diagSocket(AF_INET, "127.0.0.1", 3900, 1001) + error(-EINVAL), S::failed, U{}},
      {"refused", error(-EPERM), S::failed, U{}},
      {"a dump that ended with an error",
       diagSocket(AF_INET, "127.0.0.1", 3900, 1001) + done(-EINTR), S::failed, U{}},
      {"an end without its result", netlinkMessage(NLMSG_DONE, ""), S::failed, U{}},
      {"a message too short for a socket",
       netlinkMessage(SOCK_DIAG_BY_FAMILY, std::string(sizeof(inet_diag_msg) - 4, '\0')) + done(),
       S::failed, U{}},
      {"a message cut off", withTail, S::failed, U{}},
      {"a header cut off", std::string(sizeof(nlmsghdr) - 4, '\0'), S::failed, U{}},
      {"a length shorter than the header", garbledLength + done(), S::failed, U{}},
      {"a dump the kernel saw change",
       netlinkMessage(NLMSG_DONE, bytesOf(0), NLM_F_MULTI | NLM_F_DUMP_INTR), S::failed, U{}},
  };
  for (const Case& c : cases) {
    const DiagnosticsPart part = readDiagnostics(c.datagram);
    EXPECT_EQ(part.state, c.state) << c.name;
    if (c.state == S::failed) continue;
    U uids;
    for (const SocketRow& row : reachingListeners(part.rows, 3900)) uids.push_back(row.uid);
    EXPECT_EQ(uids, c.uids) << c.name;
  }
}

// The answer to an exact lookup of the accepting socket. The kernel's lookup falls back to
// the port's listener when the connection is gone: that is not the socket that answered.
TEST(ConnectionOwner, FromAnExactLookupOfTheKernelsDiagnostics) {
  const auto owner = [](const std::string& datagram) {
    const LinuxLookup lookup{LinuxLookup::Table::diagnostics, readDiagnostics(datagram).rows, 1};
    return linuxOwner(lookup, 3900, kLoopback, 39440, 1000);
  };
  const auto connection = [](int family, const char* local, const char* remote, unsigned uid,
                             int state = 1) {
    return diagSocket(family, local, 3900, uid, std::nullopt, state, remote, 39440);
  };
  struct Case {
    const char* name;
    std::string datagram;
    V verdict;
  } cases[] = {
      {"ours", connection(AF_INET, "127.0.0.1", "127.0.0.1", 1000), V::ours},
      {"another user's", connection(AF_INET, "127.0.0.1", "127.0.0.1", 1001), V::otherUser},
      {"another user's dual-stack server",
       connection(AF_INET6, "::ffff:127.0.0.1", "::ffff:127.0.0.1", 1001), V::otherUser},
      {"closed by its server", connection(AF_INET, "127.0.0.1", "127.0.0.1", 0, 5), V::closed},
      {"gone: the kernel found the listener instead", diagSocket(AF_INET, "127.0.0.1", 3900, 1000),
       V::missing},
      {"no such socket", error(-ENOENT), V::missing},
  };
  for (const Case& c : cases) EXPECT_EQ(owner(c.datagram).verdict, c.verdict) << c.name;
}
#endif

// The Windows TCP table with owning processes and creation times, laid out as
// GetExtendedTcpTable writes it (TCP_TABLE_OWNER_MODULE_*): the count, padding to align the
// rows, and each row with its creation time and 128 bytes of module data.
std::string windowsTable(const std::vector<WindowsRow>& rows, bool ipv6) {
  const auto word = [](std::uint32_t value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
  };
  const auto port = [&](int p) {
    return bytes({(p >> 8) & 0xff, p & 0xff, 0, 0});  // network order in the low word
  };
  std::string table = word(static_cast<std::uint32_t>(rows.size())) + word(0);
  for (const WindowsRow& r : rows) {
    if (ipv6) {
      table += r.local + word(0) + port(r.localPort) + r.remote + word(0) + port(r.remotePort) +
               word(static_cast<std::uint32_t>(r.state)) + word(static_cast<std::uint32_t>(r.pid));
    } else {
      table += word(static_cast<std::uint32_t>(r.state)) + r.local + port(r.localPort) + r.remote +
               port(r.remotePort) + word(static_cast<std::uint32_t>(r.pid));
    }
    table += std::string(reinterpret_cast<const char*>(&r.created), sizeof r.created);
    table += std::string(128, '\x5a');  // the module data, which nothing reads
  }
  return table;
}

constexpr std::uint64_t kMade = 133'000'000'000'000'000;  // a FILETIME count in 2022

TEST(ConnectionOwner, OnWindowsOurOwnSideSaysWhetherTheTableIsOneToGoBy) {
  constexpr unsigned long kSelf = 4000;
  constexpr int kOurPort = 50000;
  const std::string mapped = kMapped + kLoopback;
  const auto row = [](const std::string& local, int lp, const std::string& remote, int rp,
                      unsigned long pid, unsigned long state = kWindowsEstablished,
                      std::uint64_t created = kMade) {
    return WindowsRow{local, lp, remote, rp, state, pid, created};
  };
  const WindowsRow mine = row(kLoopback, kOurPort, kLoopback, 3900, kSelf);
  const WindowsRow listener = row(kLoopback, 3900, std::string(4, '\0'), 0, 777, kWindowsListen);
  using Rows = std::vector<WindowsRow>;
  const WindowsRow theirs = row(kLoopback, 3900, kLoopback, kOurPort, 777);
  const WindowsRow unnamed = row(kLoopback, 3900, kLoopback, kOurPort, 0);
  constexpr unsigned long kCloseWait = 8;
  struct Case {
    const char* name;
    Rows v4;
    std::optional<Rows> v6;
    std::optional<V> verdict;
    unsigned long pid;  // to ask about, when no verdict
    bool needsV6;
  } cases[] = {
      {"the accepting process, to ask", Rows{mine, listener, theirs}, std::nullopt, std::nullopt,
       777, false},
      {"our own side unnamed", Rows{row(kLoopback, kOurPort, kLoopback, 3900, 0), theirs},
       std::nullopt, V::missing, 0, false},
      {"our connection not in the table", Rows{listener, theirs}, std::nullopt, V::missing, 0,
       false},
      {"our side named for another process",
       Rows{row(kLoopback, kOurPort, kLoopback, 3900, 9), theirs}, std::nullopt, V::missing, 0,
       false},
      // A neighbour closed or reset its side after answering: Windows may show it with pid 0,
      // or in a closing state, and ours has its FIN, or is gone from the table.
      {"closed, pid 0", Rows{mine, unnamed}, std::nullopt, V::closed, 0, false},
      {"closing", Rows{mine, row(kLoopback, 3900, kLoopback, kOurPort, 777, 7)}, std::nullopt,
       V::closed, 0, false},
      {"our side has its FIN",
       Rows{row(kLoopback, kOurPort, kLoopback, 3900, kSelf, kCloseWait), theirs}, std::nullopt,
       V::closed, 0, false},
      {"reset: neither side", Rows{listener}, std::nullopt, V::missing, 0, false},
      {"a dual-stack listener's: the IPv6 table is needed", Rows{mine, listener}, std::nullopt,
       std::nullopt, 0, true},
      {"a dual-stack listener's, v4-mapped", Rows{mine},
       Rows{row(mapped, 3900, mapped, kOurPort, 778)}, std::nullopt, 778, false},
      {"in neither table", Rows{mine}, Rows{}, V::missing, 0, false},
  };
  for (const Case& c : cases) {
    // Through the bytes, as the system hands them over.
    const std::optional<Rows> v4 = windowsRows(windowsTable(c.v4, false), false);
    ASSERT_TRUE(v4) << c.name;
    std::optional<Rows> v6;
    if (c.v6) {
      v6 = windowsRows(windowsTable(*c.v6, true), true);
      ASSERT_TRUE(v6) << c.name;
    }
    const WindowsConnection got = windowsConnection(*v4, v6, 3900, kLoopback, kOurPort, kSelf);
    EXPECT_EQ(got.verdict.has_value(), c.verdict.has_value()) << c.name;
    if (got.verdict && c.verdict) {
      EXPECT_EQ(got.verdict->verdict, *c.verdict) << c.name;
    }
    EXPECT_EQ(got.pid, c.pid) << c.name;
    EXPECT_EQ(got.created, c.pid != 0 ? kMade : 0) << c.name;
    EXPECT_EQ(got.needsV6, c.needsV6) << c.name;
  }
  // Bytes that are not a whole table say nothing.
  std::string cut = windowsTable({mine, mine}, false);
  cut.resize(cut.size() - 1);
  EXPECT_FALSE(windowsRows(cut, false));
  EXPECT_FALSE(windowsRows("", true));
  EXPECT_FALSE(windowsRows(std::string(4, '\0'), false));  // a count without its padding
}

// The pid a table named may have been freed, and given to a process of ours, by the time the
// process is opened: one made after the socket cannot be the one that made it. Times are
// FILETIME counts (100 ns); 0 is a time the system did not give.
TEST(ConnectionOwner, OnWindowsAProcessMadeAfterItsSocketIsNotItsOwner) {
  constexpr std::uint64_t kSecond = 10'000'000;
  constexpr std::uint64_t kSocket = 133'000'000'000'000'000;
  using Verdict = std::optional<V>;
  struct Case {
    const char* name;
    std::uint64_t process;
    std::uint64_t socket;
    Verdict verdict;
  } cases[] = {
      {"a server that listened a second after it started", kSocket - kSecond, kSocket,
       std::nullopt},
      {"started a day before", kSocket - 86'400 * kSecond, kSocket, std::nullopt},
      {"in the same clock tick", kSocket, kSocket, std::nullopt},
      {"a pid given again 100 ns later", kSocket + 1, kSocket, V::gone},
      {"a pid given again a second later", kSocket + kSecond, kSocket, V::gone},
      {"the socket's time not given", kSocket - kSecond, 0, V::undated},
      {"the process's time not read", 0, kSocket, V::undated},
      {"neither", 0, 0, V::undated},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(creationVerdict(c.process, c.socket), c.verdict) << c.name;
  }
}

// Every owner's log text, and the line a failed start writes about what holds the port.
TEST(OwnerText, SaysWhatIsKnown) {
  const auto owner = [](V verdict, std::optional<unsigned> uid, std::optional<unsigned long> pid,
                        std::string program = "", std::string user = "") {
    SocketOwner o = ownerOf(verdict);
    o.uid = uid;
    o.pid = pid;
    o.program = std::move(program);
    o.user = std::move(user);
    return o;
  };
  struct Case {
    SocketOwner owner;
    const char* text;
  } cases[] = {
      {owner(V::ours, 1000, 4242, "python3"), "python3 (pid 4242)"},
      {owner(V::ours, 1000, std::nullopt), "a process of ours (uid 1000)"},
      {owner(V::otherUser, 1001, std::nullopt), "another user's process (uid 1001)"},
      {owner(V::otherUser, 1001, std::nullopt, "", "bob"), "another user's process (bob)"},
      {owner(V::otherUser, std::nullopt, 4242), "another user's process (pid 4242)"},
      {owner(V::otherUser, std::nullopt, 4242, "python.exe"),
       "another user's process (python.exe, pid 4242)"},
      {owner(V::unopenable, std::nullopt, 7),
       "another user's process (pid 7; it may not be opened)"},
      {owner(V::protectedProcess, std::nullopt, 7),
       "an elevated or protected process (pid 7; its token may not be read)"},
      {owner(V::uncompared, std::nullopt, 7),
       "a process whose user cannot be compared with ours (pid 7)"},
      {owner(V::gone, std::nullopt, 7), "a process that no longer exists (pid 7)"},
      {owner(V::undated, std::nullopt, 7),
       "a process whose start cannot be compared with its socket's (pid 7)"},
      {ownerOf(V::closed), "a connection that was reset or closed before its owner could be read"},
      {ownerOf(V::missing), "a connection that the system's table does not show"},
      {ownerOf(V::unshown),
       "a connection that no table of the system shows (no socket diagnostics, and "
       "/proc/net/tcp shows neither side)"},
      {ownerOf(V::late), "a connection whose owner was not found within 500 ms"},
      {ownerOf(V::unnamed), "a program that the system does not name"},
  };
  for (const Case& c : cases) EXPECT_EQ(ownerText(c.owner), c.text);

  PortHolders dualStack;
  dualStack.listeners = {owner(V::ours, 1000, 4242, "node"), owner(V::ours, 1000, 4242, "node"),
                         owner(V::otherUser, 1001, std::nullopt, "", "bob")};
  PortHolders reserved;
  reserved.reserved = true;
  struct Line {
    const char* name;
    PortHolders holders;
    std::optional<std::string> line;
  } lines[] = {
      {"one listener", PortHolders{{owner(V::otherUser, 1001, std::nullopt, "", "bob")}, false},
       "port 3900 is in use by another user's process (bob)"},
      {"each named once", dualStack,
       "port 3900 is in use by node (pid 4242) and by another user's process (bob)"},
      {"unnamed", PortHolders{{ownerOf(V::unnamed)}, false},
       "port 3900 is in use by a program that the system does not name"},
      {"reserved", reserved,
       "port 3900 is reserved by the system (\"netsh interface ipv4 show excludedportrange "
       "protocol=tcp\" lists the reserved ranges)"},
      {"nothing known", PortHolders{}, std::nullopt},
  };
  for (const Line& l : lines) EXPECT_EQ(holderLine(l.holders, 3900), l.line) << l.name;
}

// ---- the bodies, in-process

#if defined(_WIN32)
unsigned long ourPid() {
  return GetCurrentProcessId();
}
// Wine's tables name no process for any socket (pid 0); Windows itself names each.
bool systemNamesOwners() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr;
}
#else
unsigned long ourPid() {
  return static_cast<unsigned long>(::getpid());
}
bool systemNamesOwners() {
#if defined(__linux__)
  return true;
#else
  return false;
#endif
}
#endif

// A connection of this process to a listener of its own, bound as the test says, on a port of
// its own: the launcher's own connect, and the accepting side, both this process's sockets.
// What is still open closes with it.
struct OwnConnection {
  testing::NativeSocket listener = testing::kNoSocket;
  int port = 0;
  std::optional<platform::Socket> connection;
  testing::NativeSocket accepted = testing::kNoSocket;

  OwnConnection() = default;
  OwnConnection(const OwnConnection&) = delete;
  OwnConnection& operator=(const OwnConnection&) = delete;
  ~OwnConnection() {
    closeAccepted();
    closeListener();
  }
  void closeAccepted() { close(accepted); }
  void closeListener() { close(listener); }

 private:
  static void close(testing::NativeSocket& s) {
    if (s != testing::kNoSocket) testing::closeSocket(s);
    s = testing::kNoSocket;
  }
};
// Call it under ASSERT_NO_FATAL_FAILURE: a connection that cannot be made ends the test.
void connectToOwnListener(OwnConnection& c, const testing::Binding& how = {}) {
  ASSERT_NO_FATAL_FAILURE(testing::bindSocket(c.listener, c.port, how));
  ASSERT_EQ(::listen(c.listener, 1), 0) << how.address;
  platform::Result<platform::Socket> connected =
      platform::connectTcp("127.0.0.1", c.port, Clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(connected) << how.address << ": " << connected.error().text;
  c.connection = std::move(*connected);
  c.accepted = ::accept(c.listener, nullptr, nullptr);
  ASSERT_NE(c.accepted, testing::kNoSocket) << how.address;
}

// A connection of this process to a listener of its own on a port of its own: the accepting
// socket is ours wherever the system names owners, asked while it is open; once its side is
// closed it is no one's. The listener itself is what holds the port: this process, by name.
TEST(PlatformOwner, OurOwnConnectionIsOursUntilItsServerClosesIt) {
  OwnConnection c;
  ASSERT_NO_FATAL_FAILURE(connectToOwnListener(c));
  const int port = c.port;
  const auto deadline = [] { return Clock::now() + kOwnerLimit; };
  const SocketOwner open = platform::connectionOwner(*c.connection, port, deadline());
  const PortHolders holders = platform::portHolders(port);
  ASSERT_EQ(holders.listeners.size(), 1u);
  const SocketOwner& holder = holders.listeners[0];
  if (systemNamesOwners()) {
    EXPECT_EQ(open.verdict, SocketOwner::Verdict::ours) << ownerText(open);
    EXPECT_EQ(holder.verdict, SocketOwner::Verdict::ours) << ownerText(holder);
    EXPECT_EQ(holder.pid, ourPid());
    EXPECT_EQ(holder.program.rfind("unit_tests", 0), 0u) << holder.program;
  } else {
    // All it shows is that the socket is there, and it is not taken for another user's.
    EXPECT_EQ(open.verdict, SocketOwner::Verdict::unnamed) << ownerText(open);
    EXPECT_EQ(holder.verdict, SocketOwner::Verdict::unnamed) << ownerText(holder);
  }
  EXPECT_TRUE(trusted(open));

  c.closeAccepted();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // its close reaches our side
  const SocketOwner closed = platform::connectionOwner(*c.connection, port, deadline());
  if (systemNamesOwners()) {
    EXPECT_EQ(closed.verdict, SocketOwner::Verdict::closed) << ownerText(closed);
  }
  c.closeListener();
  EXPECT_TRUE(platform::portHolders(port).listeners.empty());
}

#if defined(__linux__)
// Our own connections to listeners of our own, bound the ways a neighbour may bind (to the
// loopback device, which any user may; dual-stack on it), while the accepting side is open,
// after it was reset (SO_LINGER {1, 0}: both sides leave the kernel's tables, while the head
// would still be readable) and after it was closed; and a lookup past its deadline.
TEST(LinuxOwner, OnlyAnOpenConnectionOfOursIsOurs) {
  enum class Then { open, reset, closed, late };
  struct Case {
    const char* name;
    bool ipv6;
    bool onDevice;
    Then then;
    V verdict;
  } cases[] = {
      {"plain, open", false, false, Then::open, V::ours},
      {"plain, reset", false, false, Then::reset, V::closed},
      {"plain, closed", false, false, Then::closed, V::closed},
      {"on the device, open", false, true, Then::open, V::ours},
      {"on the device, reset", false, true, Then::reset, V::closed},
      {"dual-stack on the device, open", true, true, Then::open, V::ours},
      {"dual-stack on the device, reset", true, true, Then::reset, V::closed},
      {"dual-stack on the device, closed", true, true, Then::closed, V::closed},
      {"past the deadline", false, false, Then::late, V::late},
  };
  for (const Case& c : cases) {
    // Dual-stack: bound to "::" with IPv6-only off, so that 127.0.0.1 reaches it.
    const testing::Binding how{c.ipv6 ? "::" : "127.0.0.1", c.ipv6 ? 0 : -1, c.onDevice};
    OwnConnection own;
    ASSERT_NO_FATAL_FAILURE(connectToOwnListener(own, how)) << c.name;
    if (c.then == Then::reset) {
      const linger now{1, 0};
      ::setsockopt(own.accepted, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    if (c.then == Then::reset || c.then == Then::closed) {
      own.closeAccepted();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // it reaches our side
    }
    const Clock::time_point deadline = c.then == Then::late
                                           ? Clock::now() - std::chrono::milliseconds(1)
                                           : Clock::now() + kOwnerLimit;
    const SocketOwner owner = platform::connectionOwner(*own.connection, own.port, deadline);
    EXPECT_EQ(owner.verdict, c.verdict) << c.name << ": " << ownerText(owner);
    if (c.verdict == V::ours) {
      EXPECT_EQ(owner.uid, ::geteuid()) << c.name;
    }
  }
}
#endif

#if defined(__linux__)
// What holds a port, from the kernel's own socket diagnostics, each socket bound the way
// servers bind, on a port of its own: found exactly when a connection to 127.0.0.1 could
// reach it, as this process of ours.
TEST(LinuxListeners, TheKernelSaysWhichListenersTake127001) {
  struct Case {
    const char* address;
    int v6only;  // -1: left as the system sets it
    bool found;
  } cases[] = {
      {"127.0.0.1", -1, true},
      {"0.0.0.0", -1, true},
      {"127.0.0.2", -1, false},
      {"::", 0, true},
      {"::", 1, false},
      {"::1", 0, false},
      {"::ffff:0.0.0.0", 0, true},
      {"::ffff:127.0.0.1", 0, true},
      {"::ffff:127.0.0.2", 0, false},
  };
  for (const Case& c : cases) {
    testing::NativeSocket s{};
    int port = 0;
    ASSERT_NO_FATAL_FAILURE(testing::bindSocket(s, port, {c.address, c.v6only}));
    ASSERT_EQ(::listen(s, 1), 0);

    const PortHolders holders = platform::portHolders(port);
    ASSERT_EQ(holders.listeners.size(), c.found ? 1u : 0u) << c.address << " v6only " << c.v6only;
    if (c.found) {
      EXPECT_EQ(holders.listeners[0].verdict, SocketOwner::Verdict::ours);
      EXPECT_EQ(holders.listeners[0].uid, ::geteuid());
      EXPECT_EQ(holders.listeners[0].pid, ourPid());
    }
    ::close(s);
  }
}
#endif

#if defined(_WIN32)
// Whose a listener's process is, from its id, and what the log is told when it is not ours.
// (Another user's and an elevated process need a second account or elevation.)
TEST(WindowsOwner, TheOwnerOfAProcessById) {
  // A process that has ended, its handles closed: its id names nothing any more (or, where
  // something else still holds it open, an ended process).
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  wchar_t system[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  const std::wstring program = std::wstring(system) + L"\\cmd.exe";
  std::wstring line = L"cmd.exe /c exit 0";
  ASSERT_TRUE(CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                             CREATE_NO_WINDOW, nullptr, nullptr, &startup, &child));
  const DWORD gone = child.dwProcessId;
  {
    const platform::Handle process = platform::own(child.hProcess);
    const platform::Handle thread = platform::own(child.hThread);
    ASSERT_EQ(WaitForSingleObject(platform::native(process), 10000), WAIT_OBJECT_0);
  }

  const DWORD self = GetCurrentProcessId();
  // When this process started, and a socket made after it, or before it (by a process that
  // had this pid before us).
  FILETIME created{}, exited{}, kernel{}, user{};
  ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user));
  const std::uint64_t started =
      static_cast<std::uint64_t>(created.dwHighDateTime) << 32 | created.dwLowDateTime;
  constexpr std::uint64_t kSecond = 10'000'000;
  struct Case {
    const char* name;
    DWORD pid;
    std::uint64_t socketCreated;
    V verdict;
    std::string program;
  } cases[] = {
      {"this process", self, started + kSecond, V::ours, "unit_tests.exe"},
      {"this process, with a socket older than itself", self, started - kSecond, V::gone, ""},
      {"this process, with a socket of no given time", self, 0, V::undated, ""},
      {"one that no longer exists", gone, started + kSecond, V::gone, ""},
  };
  for (const Case& c : cases) {
    const SocketOwner owner = platform::processOwner(c.pid, c.socketCreated, true);
    EXPECT_EQ(owner.verdict, c.verdict) << c.name << ": " << ownerText(owner);
    EXPECT_EQ(owner.pid, c.pid) << c.name;
    EXPECT_EQ(owner.program, c.program) << c.name;
  }
  // The program's name is read only where it is asked for.
  EXPECT_EQ(platform::processOwner(self, started + kSecond, false).program, "");
}

// The system's own table of connections, read as the launcher reads it: our connection to a
// listener of our own is there, both sides, our own under our pid once it has carried bytes
// (Wine names no pid before), in the layout the parser takes.
TEST(WindowsTcpTable, TheSystemsTableShowsOurOwnConnection) {
  OwnConnection c;
  ASSERT_NO_FATAL_FAILURE(connectToOwnListener(c));
  const int port = c.port;
  const SOCKET ours = platform::native(*c.connection);
  const testing::NativeSocket accepted = c.accepted;
  char byte = 'x';
  ASSERT_EQ(::send(ours, &byte, 1, 0), 1);
  ASSERT_EQ(::recv(accepted, &byte, 1, 0), 1);
  sockaddr_in local{};
  int length = sizeof local;
  ASSERT_EQ(::getsockname(ours, reinterpret_cast<sockaddr*>(&local), &length), 0);

  const platform::GetExtendedTcpTableFn getTable = platform::tcpTableCall();
  ASSERT_NE(getTable, nullptr);
  const std::vector<unsigned char> table =
      platform::tcpTable(getTable, AF_INET, TCP_TABLE_OWNER_MODULE_CONNECTIONS);
  const std::optional<std::vector<WindowsRow>> rows = windowsRows(
      std::string_view(reinterpret_cast<const char*>(table.data()), table.size()), false);
  ASSERT_TRUE(rows);
  const auto shown = [&](int localPort, int remotePort) -> const WindowsRow* {
    for (const WindowsRow& row : *rows) {
      if (row.local == kLoopback && row.localPort == localPort && row.remote == kLoopback &&
          row.remotePort == remotePort) {
        return &row;
      }
    }
    return nullptr;
  };
  const WindowsRow* mine = shown(ntohs(local.sin_port), port);
  ASSERT_NE(mine, nullptr) << rows->size() << " rows";
  EXPECT_EQ(mine->state, kWindowsEstablished);
  EXPECT_EQ(mine->pid, GetCurrentProcessId());
  const WindowsRow* theirs = shown(port, ntohs(local.sin_port));
  ASSERT_NE(theirs, nullptr);
  EXPECT_EQ(theirs->state, kWindowsEstablished);
  if (systemNamesOwners()) {
    EXPECT_EQ(theirs->pid, GetCurrentProcessId());
    EXPECT_NE(theirs->created, 0u);
  }
}

// A stand-in for GetExtendedTcpTable over a fixed IPv4 table of listeners, counting its calls.
// A plain function pointer carries no state, so the table lives here.
struct FakeTcpTable {
  std::vector<MIB_TCPROW_OWNER_MODULE> rows;
  int calls = 0;
};
FakeTcpTable fakeTable;

DWORD WINAPI fakeGetTable(PVOID table, PDWORD size, BOOL, ULONG family, TCP_TABLE_CLASS kind,
                          ULONG) {
  ++fakeTable.calls;
  if (family != AF_INET || kind != TCP_TABLE_OWNER_MODULE_LISTENER) {
    return ERROR_INVALID_PARAMETER;
  }
  const auto needed = static_cast<DWORD>(offsetof(MIB_TCPTABLE_OWNER_MODULE, table) +
                                         fakeTable.rows.size() * sizeof(MIB_TCPROW_OWNER_MODULE));
  if (table == nullptr || *size < needed) {
    *size = needed;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  auto* out = static_cast<MIB_TCPTABLE_OWNER_MODULE*>(table);
  out->dwNumEntries = static_cast<DWORD>(fakeTable.rows.size());
  std::copy(fakeTable.rows.begin(), fakeTable.rows.end(), out->table);
  return NO_ERROR;
}

MIB_TCPROW_OWNER_MODULE listenerRow(const char* address, int port, DWORD pid) {
  MIB_TCPROW_OWNER_MODULE row{};
  row.dwState = MIB_TCP_STATE_LISTEN;
  inet_pton(AF_INET, address, &row.dwLocalAddr);
  row.dwLocalPort = htons(static_cast<u_short>(port));
  row.dwOwningPid = pid;
  row.liCreateTimestamp.QuadPart = kMade + pid;
  return row;
}

TEST(WindowsTcpTable, OneCallWhenTheTableFitsAndEveryRowReadWhenItGrows) {
  // Each call reads the system's whole table again (under Wine, milliseconds): a table that
  // fits the first buffer takes one call, not a size query and then the read.
  const std::vector<MIB_TCPROW_OWNER_MODULE> rows = {
      listenerRow("127.0.0.1", 3900, 11),
      listenerRow("0.0.0.0", 3900, 12),
  };
  const std::vector<MIB_TCPROW_OWNER_MODULE> elsewhere = {
      listenerRow("10.0.0.5", 3900, 13),   // takes no connection to 127.0.0.1
      listenerRow("127.0.0.1", 3901, 14),  // another port
  };
  struct Case {
    const char* name;
    std::size_t filler;  // listeners on other ports ahead of the interesting rows
    int calls;
  } cases[] = {
      {"a few listeners", 0, 1},
      {"more than the first buffer holds", 5000, 2},
  };
  for (const Case& c : cases) {
    fakeTable = {};
    for (std::size_t i = 0; i < c.filler; ++i) {
      fakeTable.rows.push_back(listenerRow("0.0.0.0", 10000 + static_cast<int>(i % 5000), 99));
    }
    fakeTable.rows.insert(fakeTable.rows.end(), elsewhere.begin(), elsewhere.end());
    fakeTable.rows.insert(fakeTable.rows.end(), rows.begin(), rows.end());
    const std::vector<unsigned char> table =
        platform::tcpTable(fakeGetTable, AF_INET, TCP_TABLE_OWNER_MODULE_LISTENER);
    const std::optional<std::vector<WindowsRow>> read = windowsRows(
        std::string_view(reinterpret_cast<const char*>(table.data()), table.size()), false);
    ASSERT_TRUE(read) << c.name;
    ASSERT_EQ(read->size(), fakeTable.rows.size()) << c.name;
    // Every row as the system wrote it, the last ones too.
    for (std::size_t i = read->size() - rows.size(); i < read->size(); ++i) {
      const MIB_TCPROW_OWNER_MODULE& wrote = fakeTable.rows[i];
      EXPECT_EQ((*read)[i].pid, wrote.dwOwningPid) << c.name;
      EXPECT_EQ((*read)[i].created, static_cast<std::uint64_t>(wrote.liCreateTimestamp.QuadPart))
          << c.name;
      EXPECT_EQ((*read)[i].localPort, ntohs(static_cast<u_short>(wrote.dwLocalPort))) << c.name;
      EXPECT_EQ((*read)[i].state, wrote.dwState) << c.name;
    }
    EXPECT_EQ(fakeTable.calls, c.calls) << c.name;
  }
  // A table that cannot be read says nothing, rather than "no sockets".
  fakeTable = {};
  EXPECT_TRUE(platform::tcpTable(fakeGetTable, AF_INET6, TCP_TABLE_OWNER_MODULE_LISTENER).empty());
}
#endif

}  // namespace
}  // namespace quenmark
