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

// The 32-bit value as it lies in memory in network order, read back as a machine word.
std::uint32_t toNetworkOrder(std::uint32_t value) {
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
      static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
  std::uint32_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

}  // namespace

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
  // Addresses as the kernel prints them: the bytes of the address in memory, each 32-bit word
  // in the machine's own order; the port in hex.
  const auto word = [](std::uint32_t networkOrder) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", networkOrder);
    return std::string(text);
  };
  const std::uint32_t loopback = toNetworkOrder(0x7F000001u);
  std::vector<std::string> reachable;
  if (ipv6) {
    reachable = {std::string(32, '0'),  // "::", which takes IPv4 as well unless v6-only
                 std::string(16, '0') + word(toNetworkOrder(0x0000FFFFu)) + word(loopback)};
  } else {
    reachable = {word(loopback), word(0)};
  }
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
    const std::string_view address = local.substr(0, colon);
    if (std::find(reachable.begin(), reachable.end(), address) == reachable.end()) continue;
    unsigned uid = 0;
    const auto [at, err] =
        std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
    if (err == std::errc() && at == fields[7].data() + fields[7].size()) uids.push_back(uid);
  }
  return uids;
}

}  // namespace quenmark
