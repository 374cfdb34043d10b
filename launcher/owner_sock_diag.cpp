// The reading of one datagram of the Linux kernel's socket-diagnostics answer into rows. Pure;
// owner_posix.cpp asks the kernel. Only Linux has the kernel's structs.
#if defined(__linux__)
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "owner.h"

namespace quenmark {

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
    row.localPort = ntohs(socket.id.idiag_sport);
    row.remotePort = ntohs(socket.id.idiag_dport);
    row.state = socket.idiag_state;
    row.uid = socket.idiag_uid;
    row.inode = socket.idiag_inode;
    part.rows.push_back(std::move(row));
  }
  return part;
}

}  // namespace quenmark
#endif
