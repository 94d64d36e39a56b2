// Small fixtures of the sandbox tests: a fresh folder per test, environment
// variables set for one scope, the check that bubblewrap can build its
// sandbox here, and waiting (briefly) for a process to be gone.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "core/sandbox/sandbox.h"

namespace vorlen::sandbox::testing_support {

// A new empty folder (canonical), removed with everything in it at the end.
class TempFolder {
 public:
  TempFolder() {
    const char* base = std::getenv("VORLEN_TEST_TMP");
    std::filesystem::path root(base ? base : ::testing::TempDir());
    std::filesystem::create_directories(root);
    std::string tmpl = (root / "sandbox-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = std::filesystem::canonical(tmpl);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Whether the process is gone (or only a zombie waiting for its parent),
// waiting up to two seconds for it.
inline bool process_gone(pid_t pid) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    std::getline(stat, all);
    auto close = all.rfind(')');
    if (close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Skips the test, saying why, where the kernel refuses bubblewrap the
// namespaces it needs (or it is not installed).
#define SKIP_WITHOUT_SANDBOX()                                                           \
  do {                                                                                   \
    static const ::vorlen::Result<void> available = ::vorlen::sandbox::sandbox_available(); \
    if (!available.ok()) {                                                               \
      GTEST_SKIP() << "bubblewrap cannot build its sandbox on this machine: "            \
                   << available.error().render();                                        \
    }                                                                                    \
  } while (false)

}  // namespace vorlen::sandbox::testing_support
