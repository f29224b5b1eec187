// Helpers for tests only (header-only; not part of the library's API).

#ifndef VEXLORDB_BASE_TEST_UTIL_H_
#define VEXLORDB_BASE_TEST_UTIL_H_

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vexlordb::testing {

// A fresh directory removed with its contents when the object goes away.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("VEXLORDB_TEST_TMP");
    std::filesystem::path root = base ? base : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(root);
    std::string tmpl = (root / "vexlordb-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

#ifdef VEXLORDB_PYTHON
// Runs `script` with the project's Python, `input` on its standard input;
// returns its standard output. Throws when the script fails.
inline std::string run_python(const std::string& script, const std::string& input = "") {
  TempDir dir;
  write_file(dir.file("script.py"), script);
  write_file(dir.file("input"), input);
  std::string cmd = std::string("'") + VEXLORDB_PYTHON + "' '" + dir.file("script.py") +
                    "' < '" + dir.file("input") + "' > '" + dir.file("output") + "'";
  int rc = std::system(cmd.c_str());
  if (rc != 0) throw std::runtime_error("python oracle failed: " + cmd);
  return read_file(dir.file("output"));
}
#endif

}  // namespace vexlordb::testing

#endif  // VEXLORDB_BASE_TEST_UTIL_H_
