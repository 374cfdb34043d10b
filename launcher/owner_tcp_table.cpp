// The reading of the Windows TCP table with owning processes and creation times into rows, from
// its bytes as GetExtendedTcpTable writes them. Pure, so that any system's tests read the same
// layout; owner_windows.cpp asks the system.
#include <cstdint>
#include <cstring>
#include <string>

#include "owner.h"

namespace quenmark {
namespace {

// A port as the system keeps it: two bytes in network order.
int portAt(const unsigned char* bytes) {
  return bytes[0] << 8 | bytes[1];
}

std::uint32_t wordAt(std::string_view bytes, std::size_t offset) {
  std::uint32_t value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

}  // namespace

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

}  // namespace quenmark
