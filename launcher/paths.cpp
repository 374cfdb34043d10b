// Path join and clean for both separator styles, and the choice of the data folder.
#include <string>
#include <vector>

#include "launcher.h"
#include "system.h"

namespace quenmark {
namespace {

bool isSeparator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::windows && c == '\\');
}

char separator(PathStyle style) {
  return style == PathStyle::windows ? '\\' : '/';
}

bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Length of the Windows volume prefix: "C:", "\\server\share", or a device path such as
// "\\?\C:" or "\\.\pipe". Zero when there is none (and always on POSIX).
std::size_t volumeLength(std::string_view path, PathStyle style) {
  if (style != PathStyle::windows) return 0;
  if (path.size() >= 2 && path[1] == ':' && isLetter(path[0])) return 2;
  if (path.size() < 3 || !isSeparator(path[0], style) || !isSeparator(path[1], style) ||
      isSeparator(path[2], style)) {
    return 0;
  }
  // \\server\share and \\?\X: the prefix runs to the end of the second element.
  std::size_t i = 2;
  while (i < path.size() && !isSeparator(path[i], style)) ++i;
  if (i >= path.size()) return 0;  // "\\server" alone names no share
  ++i;
  while (i < path.size() && isSeparator(path[i], style)) ++i;
  if (i >= path.size()) return 0;
  while (i < path.size() && !isSeparator(path[i], style)) ++i;
  return i;
}

}  // namespace

std::string cleanPath(std::string_view path, PathStyle style) {
  const char sep = separator(style);
  const std::size_t volLen = volumeLength(path, style);
  std::string volume(path.substr(0, volLen));
  if (style == PathStyle::windows) {
    for (char& c : volume)
      if (c == '/') c = '\\';
  }
  const std::string_view rest = path.substr(volLen);
  const bool rooted = !rest.empty() && isSeparator(rest[0], style);

  std::vector<std::string_view> kept;
  std::size_t leadingDotDots = 0;  // ".." that a relative path cannot resolve
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSeparator(rest[i], style)) ++i;
    const std::size_t start = i;
    while (i < rest.size() && !isSeparator(rest[i], style)) ++i;
    const std::string_view element = rest.substr(start, i - start);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (kept.size() > leadingDotDots) {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);
        ++leadingDotDots;
      }
      continue;
    }
    kept.push_back(element);
  }

  std::string out = volume;
  if (rooted) out += sep;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) out += sep;
    out += kept[k];
  }
  if (out.size() == volume.size()) {
    // Nothing after the volume: a UNC share stands for itself, anything else is "here".
    if (volLen > 2) return out;
    out += '.';
  }
  return out;
}

std::string joinPath(std::initializer_list<std::string_view> elements, PathStyle style) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (any) joined += separator(style);
    joined += e;
    any = true;
  }
  return any ? cleanPath(joined, style) : std::string();
}

std::string parentDir(std::string_view path, PathStyle style) {
  const std::size_t volLen = volumeLength(path, style);
  std::size_t i = path.size();
  while (i > volLen && !isSeparator(path[i - 1], style)) --i;
  const std::string dir = cleanPath(path.substr(volLen, i - volLen), style);
  const std::string volume(path.substr(0, volLen));
  if (dir == "." && volLen > 2) return cleanPath(volume, style);
  return cleanPath(volume + dir, style);
}

bool isAbsolute(std::string_view path, PathStyle style) {
  if (style == PathStyle::posix) return !path.empty() && path[0] == '/';
  const std::size_t volLen = volumeLength(path, style);
  if (volLen > 2) return true;  // UNC and device paths
  return volLen == 2 && path.size() > 2 && isSeparator(path[2], style);
}

std::string absoluteFrom(std::string_view path, std::string_view workingDir, PathStyle style) {
  if (isAbsolute(path, style) || !isAbsolute(workingDir, style)) return cleanPath(path, style);
  if (style == PathStyle::windows) {
    const std::size_t volLen = volumeLength(path, style);
    if (volLen == 0 && !path.empty() && isSeparator(path[0], style)) {
      const std::string_view volume = workingDir.substr(0, volumeLength(workingDir, style));
      return cleanPath(std::string(volume) + std::string(path), style);
    }
    if (volLen == 2) {
      // Only the working folder's own drive has a folder of its own we know; on any other
      // drive the path starts at its root.
      const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
      const bool sameDrive =
          volumeLength(workingDir, style) == 2 && upper(path[0]) == upper(workingDir[0]);
      if (sameDrive) return joinPath({workingDir, path.substr(2)}, style);
      return cleanPath(std::string(path.substr(0, 2)) + "\\" + std::string(path.substr(2)), style);
    }
  }
  return joinPath({workingDir, path}, style);
}

std::string posixBaseFolder(const std::optional<std::string>& xdgDataHome, std::string_view home,
                            bool macos) {
  if (macos) return joinPath({home, "Library", "Application Support"}, PathStyle::posix);
  if (xdgDataHome && isAbsolute(*xdgDataHome, PathStyle::posix)) {
    return cleanPath(*xdgDataHome, PathStyle::posix);
  }
  return joinPath({home, ".local", "share"}, PathStyle::posix);
}

std::string chooseHome(const std::optional<std::string>& home, std::string_view passwdHome) {
  if (home && isAbsolute(*home, PathStyle::posix)) return *home;
  if (isAbsolute(passwdHome, PathStyle::posix)) return std::string(passwdHome);
  return home.value_or("");
}

namespace {

// One field of the uid's entry in a password database in the /etc/passwd format
// (name:password:uid:gid:gecos:home:shell); empty when no entry has that uid.
std::string passwdField(std::string_view database, unsigned uid, std::size_t field) {
  const std::string id = std::to_string(uid);
  for (std::size_t start = 0; start < database.size();) {
    std::size_t end = database.find('\n', start);
    if (end == std::string_view::npos) end = database.size();
    const std::string_view line = database.substr(start, end - start);
    start = end + 1;
    std::vector<std::string_view> fields;
    for (std::size_t from = 0;;) {
      const std::size_t colon = line.find(':', from);
      fields.push_back(line.substr(from, colon - from));
      if (colon == std::string_view::npos) break;
      from = colon + 1;
    }
    if (fields.size() >= 6 && fields[2] == id) return std::string(fields[field]);
  }
  return {};
}

}  // namespace

std::string passwdHome(std::string_view database, unsigned uid) {
  return passwdField(database, uid, 5);
}

std::string passwdName(std::string_view database, unsigned uid) {
  return passwdField(database, uid, 0);
}

std::string windowsBaseFolder(const std::optional<std::string>& localAppData,
                              std::string_view userProfile) {
  if (localAppData && !localAppData->empty()) return *localAppData;
  return joinPath({userProfile, "AppData", "Local"}, PathStyle::windows);
}

std::string chooseDataDir(std::string_view base, PathStyle style,
                          const std::function<bool(const std::string&)>& exists) {
  std::string primary = joinPath({base, "Quenmark"}, style);
  if (exists(primary)) return primary;
  std::string legacy = joinPath({base, "Velthorn"}, style);
  return exists(legacy) ? legacy : primary;
}

std::string dataDir() {
  const std::string home = platform::homeDir();
  std::string base = platform::kPathStyle == PathStyle::windows
                         ? windowsBaseFolder(platform::env("LOCALAPPDATA"), home)
                         : posixBaseFolder(platform::env("XDG_DATA_HOME"), home, platform::kMacos);
  // A missing or relative home gives a relative base. The server runs in the app folder, so
  // it would resolve the same name elsewhere than the launcher (inside the install folder,
  // which an uninstall deletes): both must be given the same absolute folder.
  if (!isAbsolute(base, platform::kPathStyle)) {
    std::string here = platform::currentDir().value_or("");
    // A working folder that is gone has no name: on POSIX the root stands in, so that what
    // the server is given is never relative.
    if (here.empty() && platform::kPathStyle == PathStyle::posix) here = "/";
    base = absoluteFrom(base, here, platform::kPathStyle);
  }
  return chooseDataDir(base, platform::kPathStyle, platform::exists);
}

}  // namespace quenmark
