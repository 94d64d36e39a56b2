// A running settlement in a data folder of its own, as the backup tests need
// it: the database a real file (a load swaps it, an export copies it), a
// settings file on disk, and helpers that put rows and files in place and
// read archives back.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/backup/backup_internal.h"
#include "core/backup/zip_io.h"
#include "core/base/time.h"
#include "core/db/open.h"
#include "core/db/vorlens.h"
#include "core/http/http.h"
#include "core/settings/settings.h"
#include "core/state/state.h"
#include "tests/base/file_bytes.h"
#include "tests/base/temp_folder.h"
#include "tests/db/db_fixture.h"

namespace vorlen::backup::testing {

using db::testing::must;
namespace fs = std::filesystem;
using test_support::read_bytes;
using test_support::write_bytes;

inline fs::path fresh_folder(const std::string& name) {
  return vorlen::test_support::temp_folder("backup", name);
}

// The entries of an archive, in central-directory order, with their content.
inline std::vector<std::pair<std::string, std::string>> archive_entries(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ZipReader zip = must(ZipReader::open(fd));
  std::vector<std::pair<std::string, std::string>> out;
  for (bool more = must(zip.first()); more; more = must(zip.next())) {
    ZipEntry e = must(zip.entry());
    must(zip.open_entry());
    std::string content;
    char buf[4096];
    for (;;) {
      std::size_t n = must(zip.read(buf, sizeof buf));
      if (n == 0) break;
      content.append(buf, n);
    }
    must(zip.close_entry());
    out.emplace_back(e.name, content);
  }
  return out;
}

// An archive made of the given entries, each written as the backup writes
// its entries.
inline void write_archive(const fs::path& p,
                          const std::vector<std::pair<std::string, std::string>>& entries) {
  ZipWriter zip = must(ZipWriter::create(p));
  for (const auto& [name, content] : entries) must(zip.add_bytes(name, content));
  must(zip.finish());
}

class DataFolder {
 public:
  explicit DataFolder(const std::string& name = "data") {
    dir_ = fresh_folder(name);
    paths_ = Paths::under(dir_);
    fs::create_directories(paths_.workspaces);
    fs::create_directories(paths_.saves);
    write_bytes(paths_.settings_path, settings_template());
    open_state();
  }
  ~DataFolder() {
    state_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // (Re)builds the core state over the database file, as a start does.
  void open_state() {
    state_.reset();
    auto c = db::open_database(paths_.db_path);
    if (!c) throw std::runtime_error(c.error().render());
    CoreStateInit init;
    init.paths = paths_;
    auto settings = load_settings(paths_.settings_path);
    if (!settings) throw std::runtime_error(settings.error().render());
    init.settings = std::make_shared<const Settings>(std::move(settings).value());
    init.settings_stamp = vorlen::file_stamp(paths_.settings_path);
    init.http_client = http_;
    state_ = CoreState::create(std::move(c).value(), std::move(init));
  }
  // Gives the core state an HTTP client (the cloud tests' own, trusting the
  // test authority).
  void use_http(std::shared_ptr<HttpClient> http) {
    http_ = std::move(http);
    open_state();
  }
  void close_state() { state_.reset(); }

  CoreState& state() { return *state_; }
  const std::shared_ptr<CoreState>& shared() { return state_; }
  const Paths& paths() const { return paths_; }
  const fs::path& dir() const { return dir_; }

  std::int64_t found(const std::string& name) {
    auto db = state_->lock_db();
    std::int64_t id = must(db::insert_vorlen(*db, name, 0, 0));
    must(db::insert_agent(*db, id, "mayor", "Mayor", "lead", "rehearsal", {}, true));
    return id;
  }
  void exec(const std::string& sql, const std::vector<db::Param>& params = {}) {
    auto db = state_->lock_db();
    must(db->execute(sql, params));
  }
  std::int64_t number(const std::string& sql) {
    auto db = state_->lock_db();
    return must(db->query_value<std::int64_t>(sql));
  }
  std::string text(const std::string& sql) {
    auto db = state_->lock_db();
    return must(db->query_value<std::string>(sql));
  }
  void add_device(const std::string& name, const std::string& hash) {
    exec(
        "INSERT INTO devices (name, token_hash, created_at) VALUES (?, ?, "
        "'2025-01-01T00:00:00+00:00')",
        {name, hash});
  }
  void add_pair_code(const std::string& hash) {
    exec("INSERT INTO pair_codes (code_hash, expires_at) VALUES (?, 99999999999)", {hash});
  }

 private:
  fs::path dir_;
  Paths paths_;
  std::shared_ptr<HttpClient> http_;
  std::shared_ptr<CoreState> state_;
};

// The names of a folder's entries.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The disk as a kill at one step of a change made of several file moves
// would leave it: when the change reaches `step`, the data folder is copied
// whole into a folder of its own (`disk`), where a start can then run.
class KillAt {
 public:
  KillAt(std::string step, const fs::path& data_dir, const std::string& name)
      : step_(std::move(step)), disk_(fresh_folder(name)) {
    fs::remove(disk_);
    detail::set_step_hook([this, data_dir](std::string_view at) {
      if (at != step_) return;
      fs::copy(data_dir, disk_, fs::copy_options::recursive);
      if (then_) then_();
      reached_ = true;
    });
  }
  ~KillAt() {
    detail::set_step_hook({});
    std::error_code ec;
    fs::remove_all(disk_, ec);
  }
  KillAt(const KillAt&) = delete;
  KillAt& operator=(const KillAt&) = delete;

  // Also run at the step, after the copy: for what lies outside the folder.
  void also(std::function<void()> f) { then_ = std::move(f); }
  bool reached() const { return reached_; }
  const fs::path& disk() const { return disk_; }

 private:
  std::string step_;
  fs::path disk_;
  std::function<void()> then_;
  bool reached_ = false;
};

// The program's own temporary names left in a data folder.
inline std::vector<std::string> leftovers_in(const fs::path& root) {
  std::vector<std::string> out;
  for (const fs::path& dir : {root, root / "saves", root / "backups"}) {
    for (const auto& name : names_in(dir)) {
      if (name.starts_with(".") || name.ends_with(".dunmir-part") || name.ends_with(".part")) {
        out.push_back((dir == root ? "" : dir.filename().string() + "/") + name);
      }
    }
  }
  return out;
}

// A moment of one test day, `second` seconds past ten: the restores' and
// backups' stamps sort by it.
inline LocalTime at(int second) {
  LocalTime t;
  t.year = 2025;
  t.month = 4;
  t.day = 2;
  t.hour = 10;
  t.minute = 0;
  t.second = second;
  return t;
}

}  // namespace vorlen::backup::testing
