// The reading of Linux's /proc/net/tcp and tcp6 text into rows: one socket a line, its
// addresses and ports in hex. Pure; owner_posix.cpp reads the files.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

#include "owner.h"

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

}  // namespace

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

}  // namespace quenmark
