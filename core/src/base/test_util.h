// Helpers for tests only (header-only; not part of the library's API).

#ifndef VEXLORDB_BASE_TEST_UTIL_H_
#define VEXLORDB_BASE_TEST_UTIL_H_

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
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

// This toolchain's AddressSanitizer runtime does not hold its allocator's
// locks across fork(): a child forked while another thread is inside the
// allocator can hang there. Tests that fork while other threads run skip
// under it; the regular build and the ThreadSanitizer build run them.
inline constexpr bool kForkWithThreadsHangsUnderAsan =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

// Forks: the child runs `child` and sends back the text it returns; the
// parent runs `parent` meanwhile. Returns the child's text, or nothing when
// the child failed.
inline std::optional<std::string> run_forked(const std::function<std::string()>& child,
                                             const std::function<void()>& parent = {}) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    close(fds[0]);
    std::string out = child();
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
      ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) _exit(1);
      p += n;
      left -= static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  if (parent) parent();
  std::string received;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return received;
}

// Sets an environment variable for the scope (unset when value is null).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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
