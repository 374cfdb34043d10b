// Whose server answers on the port: the verdict over its listeners, and the reading of the
// kernel's socket tables that name them on Linux (its socket diagnostics, and the text of
// /proc/net/tcp where those cannot be had). Pure; the lookups are platform bodies.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#if defined(__linux__)
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#endif

#include "launcher.h"

namespace quenmark {
namespace {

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

}  // namespace

bool reachesLoopback(std::string_view address, bool v6only) {
  const auto zero = [](std::string_view b) {
    return std::all_of(b.begin(), b.end(), [](char c) { return c == 0; });
  };
  const auto loopbackOrAny = [&](std::string_view v4) {
    return v4 == std::string_view("\x7f\x00\x00\x01", 4) || zero(v4);
  };
  if (address.size() == 4) return loopbackOrAny(address);
  // An IPv6-only socket takes no IPv4 connection, whatever it is bound to.
  if (address.size() != 16 || v6only) return false;
  // "::" takes IPv4 connections too; a v4-mapped address is the IPv4 address it maps.
  constexpr std::string_view kMappedPrefix("\0\0\0\0\0\0\0\0\0\0\xff\xff", 12);
  return zero(address) ||
         (address.substr(0, 12) == kMappedPrefix && loopbackOrAny(address.substr(12)));
}

Ownership ownership(const std::optional<platform::ListenerTable>& table) {
  if (!table) return {};
  if (table->listeners.empty()) {
    // Something answered on 127.0.0.1, yet no socket of this machine listens where that
    // connection could go: it went elsewhere (a NAT or redirect rule), to no one of ours.
    if (table->complete) return {Ownership::Verdict::others, std::string(kRedirected)};
    return {};
  }
  bool known = true;
  for (const platform::Listener& l : table->listeners) {
    if (l.ours == false) return {Ownership::Verdict::others, l.who};
    known = known && l.ours.has_value();
  }
  return {known ? Ownership::Verdict::ours : Ownership::Verdict::unknown, {}};
}

#if defined(__linux__)
DiagnosticsPart readDiagnostics(std::string_view datagram, int port) {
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
    if (header.nlmsg_type == NLMSG_ERROR) return failed();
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

    // The attributes after it: whether an IPv6 socket is IPv6-only (a u8). Without it (older
    // kernels send it only when set) the socket counts as dual-stack.
    bool v6only = false;
    for (std::string_view attributes = payload.substr(NLMSG_ALIGN(sizeof socket));
         attributes.size() >= NLA_HDRLEN;) {
      nlattr attribute;
      std::memcpy(&attribute, attributes.data(), sizeof attribute);
      if (attribute.nla_len < NLA_HDRLEN || attribute.nla_len > attributes.size()) break;
      if ((attribute.nla_type & NLA_TYPE_MASK) == INET_DIAG_SKV6ONLY &&
          attribute.nla_len > NLA_HDRLEN) {
        v6only = attributes[NLA_HDRLEN] != 0;
      }
      attributes.remove_prefix(
          std::min<std::size_t>(NLA_ALIGN(attribute.nla_len), attributes.size()));
    }

    constexpr unsigned kListen = 10;  // TCP_LISTEN
    const auto* sport = reinterpret_cast<const unsigned char*>(&socket.id.idiag_sport);
    if (socket.idiag_state != kListen || (sport[0] << 8 | sport[1]) != port) continue;
    std::size_t size = 0;
    if (socket.idiag_family == AF_INET) size = 4;
    if (socket.idiag_family == AF_INET6) size = 16;
    const std::string_view address(reinterpret_cast<const char*>(socket.id.idiag_src), size);
    if (size != 0 && reachesLoopback(address, v6only)) part.uids.push_back(socket.idiag_uid);
  }
  return part;
}
#endif

std::vector<unsigned> listenerUids(std::string_view table, bool ipv6, int port) {
  char portText[5];
  std::snprintf(portText, sizeof portText, "%04X", static_cast<unsigned>(port) & 0xFFFFu);

  std::vector<unsigned> uids;
  std::size_t start = table.find('\n');  // the first line names the columns
  while (start != std::string_view::npos && start + 1 < table.size()) {
    const std::size_t end = table.find('\n', start + 1);
    const std::string_view line = table.substr(start + 1, end - start - 1);
    start = end;
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::vector<std::string_view> fields;
    for (std::size_t i = 0; i < line.size();) {
      while (i < line.size() && line[i] == ' ') ++i;
      const std::size_t from = i;
      while (i < line.size() && line[i] != ' ') ++i;
      if (i > from) fields.push_back(line.substr(from, i - from));
    }
    if (fields.size() < 8 || fields[3] != "0A") continue;  // 0A: listening
    const std::string_view local = fields[1];
    const std::size_t colon = local.find(':');
    if (colon == std::string_view::npos || local.substr(colon + 1) != portText) continue;
    const std::optional<std::string> address = addressBytes(local.substr(0, colon));
    if (!address || address->size() != (ipv6 ? 16u : 4u) || !reachesLoopback(*address, false))
      continue;
    unsigned uid = 0;
    const auto [at, err] =
        std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
    if (err == std::errc() && at == fields[7].data() + fields[7].size()) uids.push_back(uid);
  }
  return uids;
}

}  // namespace quenmark
