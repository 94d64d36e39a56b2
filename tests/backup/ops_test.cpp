// The backup and save operations through the dispatcher, as the interface
// calls them: the shapes of their answers and the errors of their own.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/backup/backup.h"
#include "core/backup/saves.h"
#include "core/base/base64.h"
#include "core/db/kv.h"
#include "core/rpc/dispatch.h"
#include "core/rpc/rpc.h"
#include "tests/backup/backup_fixture.h"
#include "tests/base/scoped_env.h"

namespace vorlen::backup {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using testing::DataFolder;
using testing::must;

Result<Json> run(DataFolder& data, const Json& request) {
  auto rpc = read_rpc_text(request.dump());
  if (!rpc.ok()) return rpc.error();
  return rpc::dispatch_rpc(data.shared(), std::move(rpc).value());
}

std::string error_of(const Result<Json>& r) {
  return r.ok() ? "<ok: " + r->dump() + ">" : r.error().render();
}

TEST(BackupOps, ExportReadRestore) {
  DataFolder data;
  data.found("Oakhold");
  EXPECT_EQ(must(run(data, {{"op", "choose_backup_file"}})), Json({{"path", nullptr}}));

  Json exported = must(run(data, {{"op", "export_backup"}}));
  std::string path = exported["path"];
  EXPECT_EQ(fs::path(path).parent_path(), data.dir() / "backups");
  EXPECT_TRUE(fs::path(path).filename().string().starts_with("Dunmir-")) << path;
  EXPECT_EQ(exported["backup"]["bytes"], fs::file_size(path));
  EXPECT_EQ(exported["backup"]["villages"], Json::array({"Oakhold"}));

  Json read = must(run(data, {{"op", "read_backup"}, {"path", path}}));
  EXPECT_EQ(read, exported["backup"]);
  EXPECT_EQ(error_of(run(data, {{"op", "read_backup"}, {"path", data.dir() / "none"}})),
            "can't open " + (data.dir() / "none").string() + ": No such file or directory");

  Json restored = must(run(data, {{"op", "restore_backup"}, {"path", path}}));
  EXPECT_EQ(restored["restart_needed"], true);
  EXPECT_EQ(restored["backup"], exported["backup"]);
  EXPECT_TRUE(restore_pending(data.paths()));

  fs::path chosen = data.dir() / "elsewhere" / "mine.dunmir";
  Json to_path = must(run(data, {{"op", "export_backup"}, {"path", chosen.string()}}));
  EXPECT_EQ(to_path["path"], chosen.string());
  EXPECT_TRUE(fs::exists(chosen));
}

TEST(BackupOps, SavesAndRecovery) {
  DataFolder data;
  data.found("Oakhold");
  std::string file = must(run(data, {{"op", "save"}, {"name", "First"}}))["file"];
  EXPECT_EQ(must(run(data, {{"op", "saves"}})), Json::array({file}));
  EXPECT_EQ(must(run(data, {{"op", "load"}, {"file", file}})), Json::object());
  EXPECT_EQ(error_of(run(data, {{"op", "load"}, {"file", ".."}})), "no such save");

  // Both start-up notices go when the person has read them.
  data.exec("INSERT INTO kv (key, value) VALUES ('recovered_from', 'daily-2025-01-13.sqlite')");
  data.exec("INSERT INTO kv (key, value) VALUES ('restored_backup', '2025-01-13T09:00:00+01:00')");
  EXPECT_EQ(must(run(data, {{"op", "dismiss_recovery"}})), Json({{"ok", true}}));
  EXPECT_EQ(data.number("SELECT COUNT(*) FROM kv WHERE key IN ('recovered_from', 'restored_backup')"), 0);

  // The connect screen turned away stays away for every page of the folder.
  EXPECT_EQ(must(run(data, {{"op", "dismiss_connect"}})), Json({{"ok", true}}));
  EXPECT_EQ(data.number("SELECT COUNT(*) FROM kv WHERE key='connect_dismissed' AND value='1'"), 1);
}

TEST(BackupOps, SaveShare) {
  DataFolder data;
  fs::path home = data.dir() / "home";
  fs::create_directories(home);
  // No user-dirs.dirs: the Downloads folder is the home folder.
  fs::create_directories(data.dir() / "config");
  ScopedEnv h("HOME", home.string());
  ScopedEnv c("XDG_CONFIG_HOME", (data.dir() / "config").string());
  const std::string png = "\x89PNG\r\n\x1a\nrest";
  Json ok = must(run(
      data,
      {{"op", "save_share"}, {"name", "Harvest"}, {"ext", "png"}, {"data", base64_encode(png)}}));
  EXPECT_EQ(fs::path(ok["path"].get<std::string>()).parent_path(), home);
  EXPECT_TRUE(ok["file"].get<std::string>().starts_with("Dunmir-harvest-"));
  EXPECT_EQ(testing::read_bytes(ok["path"].get<std::string>()), png);
  EXPECT_EQ(
      error_of(run(data,
                   {{"op", "save_share"}, {"name", "x"}, {"ext", "png"}, {"data", "not base64!"}})),
      "that file didn't arrive whole");
  EXPECT_EQ(error_of(run(data, {{"op", "save_share"},
                                {"name", "x"},
                                {"ext", "png"},
                                {"data", base64_encode("GIF89a")}})),
            kWrongKind);
}

}  // namespace
}  // namespace vorlen::backup
