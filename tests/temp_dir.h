// A fresh folder for one test, removed with everything in it when the test ends.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace quenmark::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& tag = "t",
                   const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    std::random_device random;
    for (;;) {
      path_ = base / ("quenmark-" + tag + "-" + std::to_string(random()));
      if (std::filesystem::create_directory(path_)) break;
    }
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The contents of a regular file; "" for anything else (a device would never end).
inline std::string slurp(const std::filesystem::path& p) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(p, error)) return {};
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace quenmark::testing
