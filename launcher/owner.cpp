// Whose server answers on the port: the verdict over its listeners, and the reading of the
// kernel's socket table that names them on Linux. Pure; the lookups are platform bodies.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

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

bool reachesLoopback(std::string_view address) {
  const auto zero = [](std::string_view b) {
    return std::all_of(b.begin(), b.end(), [](char c) { return c == 0; });
  };
  constexpr std::string_view kLoopback("\x7f\x00\x00\x01", 4);
  if (address.size() == 4) return address == kLoopback || zero(address);
  if (address.size() != 16) return false;
  // "::" takes IPv4 connections too unless the socket is v6-only; "::ffff:127.0.0.1" is
  // 127.0.0.1 itself.
  constexpr std::string_view kMappedPrefix("\0\0\0\0\0\0\0\0\0\0\xff\xff", 12);
  return zero(address) ||
         (address.substr(0, 12) == kMappedPrefix && address.substr(12) == kLoopback);
}

Ownership ownership(const std::optional<std::vector<platform::Listener>>& listeners) {
  if (!listeners || listeners->empty()) return {};
  bool known = true;
  for (const platform::Listener& l : *listeners) {
    if (l.ours == false) return {Ownership::Verdict::others, l.who};
    known = known && l.ours.has_value();
  }
  return {known ? Ownership::Verdict::ours : Ownership::Verdict::unknown, {}};
}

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
    if (!address || address->size() != (ipv6 ? 16u : 4u) || !reachesLoopback(*address)) continue;
    unsigned uid = 0;
    const auto [at, err] =
        std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
    if (err == std::errc() && at == fields[7].data() + fields[7].size()) uids.push_back(uid);
  }
  return uids;
}

}  // namespace quenmark
