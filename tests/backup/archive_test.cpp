// The backup archive: the manifest's text and reading, the settings entry
// without secrets, and whole exports checked byte by byte (local headers,
// entry order, what stays out) and by Debian's own `unzip -t`.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/backup/backup.h"
#include "core/backup/saves.h"
#include "core/base/time.h"
#include "core/platform/os_error.h"
#include "core/platform/process.h"
#include "core/vorlen/vorlen.h"
#include "tests/backup/backup_fixture.h"
#include "tests/base/need_program.h"

namespace vorlen::backup {
namespace {

namespace fs = std::filesystem;
using testing::must;

using testing::archive_entries;
using testing::DataFolder;
using testing::read_bytes;
using testing::write_bytes;

TEST(Manifest, TextIsPrettyInDeclarationOrder) {
  BackupInfo info;
  info.created_at = "2025-03-01T14:22:33+01:00";
  info.app_version = "0.2.8";
  info.villages = {"Oakhold", "Oakhold"};
  info.agents = 3;
  info.files = 2;
  EXPECT_EQ(manifest_text(info),
            "{\n"
            "  \"format\": \"dunmir-backup\",\n"
            "  \"version\": 1,\n"
            "  \"created_at\": \"2025-03-01T14:22:33+01:00\",\n"
            "  \"app_version\": \"0.2.8\",\n"
            "  \"villages\": [\n"
            "    \"Oakhold\",\n"
            "    \"Oakhold\"\n"
            "  ],\n"
            "  \"agents\": 3,\n"
            "  \"files\": 2,\n"
            "  \"bytes\": 0,\n"
            "  \"workspaces\": true\n"
            "}");
  info.villages.clear();
  EXPECT_NE(manifest_text(info).find("\"villages\": [],"), std::string::npos);
  EXPECT_EQ(must(parse_manifest(manifest_text(info))), info);
}

TEST(Manifest, Reading) {
  const std::string base =
      R"("format":"dunmir-backup","version":1,"created_at":"t","app_version":"0.2.8",)"
      R"("villages":["a"],"agents":1,"files":0)";
  struct Case {
    std::string text;
    std::string error;  // empty: reads
    bool workspaces = true;
    std::uint64_t bytes = 0;
  };
  const Case cases[] = {
      {"{" + base + "}", ""},
      {"{" + base + R"(,"bytes":77,"workspaces":false})", "", false, 77},
      {"{" + base + R"(,"note":{"any":[1,2]}})", ""},
      {"  {" + base + "}\n\t ", ""},
      {R"({"format":"dunmir-backup","version":1,"app_version":"x","villages":[],"agents":0,"files":0})",
       "missing field `created_at`"},
      {"{" + base + R"(,"format":"x"})", "duplicate field `format`"},
      {"{" + base + R"(,"workspaces":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"format":"dunmir-backup","version":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"format":"dunmir-backup","version":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"format":"dunmir-backup","version":"1"})", "invalid type: string \"1\", expected u32"},
      {R"({"villages":"a"})", "invalid type: string \"a\", expected a sequence"},
      {"[1]", "invalid type: sequence, expected struct BackupInfo"},
      {"\"x\"", "invalid type: string \"x\", expected struct BackupInfo"},
      {"{" + base + "} x", "trailing characters"},
      {"", "EOF"},
  };
  for (const Case& c : cases) {
    auto r = parse_manifest(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().render();
      EXPECT_EQ(r->workspaces, c.workspaces) << c.text;
      EXPECT_EQ(r->bytes, c.bytes) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_NE(r.error().render().find(c.error), std::string::npos)
          << c.text << " gave " << r.error().render();
    }
  }
}

TEST(SettingsWithoutSecrets, KeepsEverythingButTheSecrets) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;  // "*": only checked for secrets
  };
  const Case cases[] = {
      {"keys and cloud go, comments stay",
       "# mine\ntheme = \"ledger\"\n\n[anthropic]\napi_key = \"sk-ant-1\"\nbase_url = \"b\"\n\n"
       "[cloud]\nurl = \"u\"\nsecret = \"s3\"\ntunnel_token = \"t3\"\n\n# about phone\n[phone]\n"
       "port = 7777\n\n[openai]\napi_key = \"sk-2\"\n",
       "# mine\ntheme = \"ledger\"\n\n[anthropic]\nbase_url = \"b\"\n\n\n# about phone\n[phone]\n"
       "port = 7777\n\n[openai]\n"},
      {"nothing to remove", "[ollama]\nbase_url = \"x\"\n[prices.m]\ninput = 1\noutput = 2\n",
       "[ollama]\nbase_url = \"x\"\n[prices.m]\ninput = 1\noutput = 2\n"},
      {"not TOML", "theme = \n", ""},
      {"empty", "", ""},
      {"cloud inline", "theme = \"a\"\ncloud = { secret = \"s3\" }\n", "theme = \"a\"\n"},
      {"cloud with a sub-table",
       "[cloud]\nsecret = \"s3\"\n[cloud.more]\ntunnel_token = \"t3\"\n"
       "[phone]\nport = 1\n",
       "*"},
      {"cloud through dotted keys", "cloud.secret = \"s3\"\ntheme = \"a\"\n", "*"},
      {"key inside an inline table", "anthropic = { api_key = \"sk-ant-1\", base_url = \"b\" }\n",
       "*"},
  };
  for (const Case& c : cases) {
    std::string got = settings_text_without_secrets(c.in);
    if (std::string(c.out) == "*") {
      for (const char* secret : {"s3", "t3", "sk-ant-1", "sk-2"}) {
        EXPECT_EQ(got.find(secret), std::string::npos) << c.name << ": " << got;
      }
      auto back = parse_settings_toml(got);
      EXPECT_TRUE(back.ok()) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.out) << c.name;
    }
  }
}

// The local headers of an archive, read straight from its bytes.
struct LocalHeader {
  std::string name;
  std::uint16_t flags = 0, time = 0, date = 0, method = 0;
  std::uint16_t extra_id = 0;
  std::uint64_t extra_size = 0, extra_compressed = 0;
  std::uint32_t size = 0;
};

std::vector<LocalHeader> local_headers(const std::string& bytes) {
  auto u16 = [&](std::size_t at) {
    return std::uint16_t(std::uint8_t(bytes[at]) | std::uint8_t(bytes[at + 1]) << 8);
  };
  auto u32 = [&](std::size_t at) {
    return std::uint32_t(u16(at)) | std::uint32_t(u16(at + 2)) << 16;
  };
  auto u64 = [&](std::size_t at) {
    return std::uint64_t(u32(at)) | std::uint64_t(u32(at + 4)) << 32;
  };
  std::vector<LocalHeader> out;
  std::size_t at = 0;
  while (at + 30 <= bytes.size() && u32(at) == 0x04034b50) {
    LocalHeader h;
    h.flags = u16(at + 6);
    h.method = u16(at + 8);
    h.time = u16(at + 10);
    h.date = u16(at + 12);
    std::uint32_t compressed = u32(at + 18);
    h.size = u32(at + 22);
    std::uint16_t name_len = u16(at + 26), extra_len = u16(at + 28);
    h.name = bytes.substr(at + 30, name_len);
    std::size_t extra = at + 30 + name_len;
    if (extra_len >= 20) {
      h.extra_id = u16(extra);
      h.extra_size = u64(extra + 4);
      h.extra_compressed = u64(extra + 12);
    }
    at = extra + extra_len + compressed;
    out.push_back(h);
  }
  return out;
}

int run_unzip_test(const fs::path& archive) {
  vorlen::test_support::need_program("unzip", "unzip");
  ChildSpec cmd;
  cmd.program = "unzip";
  cmd.args = {"-t", archive.string()};
  cmd.env = full_child_environment();
  auto out = run_child(cmd, {});
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().render());
  if (!out.ok()) return -1;
  EXPECT_EQ(out->code, 0) << out->out << out->err;
  return out->code;
}

TEST(Export, WholeArchive) {
  DataFolder data;
  data.found("Oakhold");
  data.found("Oakhold");
  data.add_device("phone", "hash-1");
  data.add_pair_code("code-1");
  const fs::path& root = data.dir();
  write_bytes(root / "attachments" / "1" / "a.txt", "attached");
  write_bytes(root / "workspaces" / "1-mayor" / ".tmp" / "t.txt", "temp");
  write_bytes(root / "workspaces" / "1-mayor" / "notes" / "plan é.md", "plan");
  write_bytes(root / "saves" / "before-20250101-000000.vorlen", "save");
  write_bytes(root / "connectors" / "backup.key.token", "SECRET-CODE");
  write_bytes(root / "secret-outside.txt", "outside");
  fs::create_symlink(root / "secret-outside.txt", root / "workspaces" / "1-mayor" / "link.txt");
  fs::create_directory_symlink(root / "connectors", root / "workspaces" / "1-mayor" / "keys");
  ASSERT_EQ(::mkfifo((root / "workspaces" / "1-mayor" / "pipe").c_str(), 0600), 0);
  write_bytes(
      data.paths().settings_path,
      "theme = \"ledger\"\n[anthropic]\napi_key = \"sk-ant-xyz\"\n[cloud]\nsecret = \"s3\"\n");

  fs::path target = root / "out" / "deeper" / "mine";
  BackupInfo info = must(export_backup(data.state(), target));

  // The part file took the target's name; nothing else is left beside it.
  EXPECT_EQ(testing::names_in(root / "out" / "deeper"), std::vector<std::string>{"mine"});
  EXPECT_EQ(info.bytes, fs::file_size(target));
  EXPECT_EQ(info.villages, (std::vector<std::string>{"Oakhold", "Oakhold"}));
  EXPECT_EQ(info.agents, 2u);
  EXPECT_EQ(info.files, 4u);
  EXPECT_TRUE(info.workspaces);
  run_unzip_test(target);

  auto entries = archive_entries(target);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.first);
  ASSERT_GE(names.size(), 7u);
  EXPECT_EQ(names[0], "manifest.json");
  EXPECT_EQ(names[1], "settings.toml");
  EXPECT_EQ(names[2], "vorlen.sqlite");
  EXPECT_EQ(names[3], "files/attachments/1/a.txt");
  std::set<std::string> workspace_files(names.begin() + 4, names.begin() + 6);
  EXPECT_EQ(workspace_files, (std::set<std::string>{"files/workspaces/1-mayor/.tmp/t.txt",
                                                    "files/workspaces/1-mayor/notes/plan é.md"}));
  EXPECT_EQ(names[6], "files/saves/before-20250101-000000.vorlen");
  EXPECT_EQ(names.size(), 7u);

  BackupInfo stored = must(parse_manifest(entries[0].second));
  EXPECT_EQ(stored.bytes, 0u);
  EXPECT_EQ(entries[1].second, "theme = \"ledger\"\n[anthropic]\n");
  for (const auto& [name, content] : entries) {
    EXPECT_EQ(content.find("SECRET-CODE"), std::string::npos) << name;
    EXPECT_EQ(content.find("outside"), std::string::npos) << name;
  }

  // The database entry has no phones or codes; the live database keeps them.
  fs::path unpacked = root / "check.sqlite";
  write_bytes(unpacked, entries[2].second);
  {
    auto c = must(db::Connection::open(unpacked.string()));
    EXPECT_EQ(must(c.query_value<std::int64_t>("SELECT COUNT(*) FROM devices")), 0);
    EXPECT_EQ(must(c.query_value<std::int64_t>("SELECT COUNT(*) FROM pair_codes")), 0);
    EXPECT_EQ(must(c.query_value<std::int64_t>("SELECT COUNT(*) FROM vorlens")), 2);
  }
  EXPECT_EQ(data.number("SELECT COUNT(*) FROM devices"), 1);
  EXPECT_EQ(data.number("SELECT COUNT(*) FROM pair_codes"), 1);

  // Every local header as the format wants it.
  auto headers = local_headers(read_bytes(target));
  ASSERT_EQ(headers.size(), names.size());
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const LocalHeader& h = headers[i];
    EXPECT_EQ(h.name, names[i]);
    EXPECT_EQ(h.method, 8) << h.name;
    EXPECT_EQ(h.date, 0x0021) << h.name;
    EXPECT_EQ(h.time, 0) << h.name;
    EXPECT_EQ(h.extra_id, 0x0001) << h.name;
    EXPECT_EQ(h.extra_size, h.size) << h.name;
    EXPECT_EQ(h.extra_size, entries[i].second.size()) << h.name;
    EXPECT_GT(h.extra_compressed, 0u) << h.name;
    bool wide = names[i].find("é") != std::string::npos;
    EXPECT_EQ((h.flags & 0x800) != 0, wide) << h.name;
  }

  // No temporary copy is left behind.
  for (const auto& name : testing::names_in(root)) {
    EXPECT_FALSE(name.starts_with(".export-")) << name;
  }
}

TEST(Export, WithoutWorkspacesAndEmptyFolders) {
  DataFolder data;
  data.found("Oakhold");
  write_bytes(data.dir() / "workspaces" / "1-mayor" / "x.txt", "x");
  write_bytes(data.dir() / "kept" / "k.txt", "k");
  fs::remove(data.paths().settings_path);
  fs::path target = data.dir() / "cloud.dunmir";
  BackupInfo info = must(write_backup(data.state(), target, false));
  EXPECT_FALSE(info.workspaces);
  EXPECT_EQ(info.files, 1u);
  auto entries = archive_entries(target);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1], (std::pair<std::string, std::string>{"settings.toml", ""}));
  EXPECT_EQ(entries[3].first, "files/kept/k.txt");
  EXPECT_FALSE(must(parse_manifest(entries[0].second)).workspaces);
}

TEST(Export, FailureLeavesTheTargetAsItWas) {
  DataFolder data;
  data.found("Oakhold");
  fs::path target = data.dir() / "old.dunmir";
  write_bytes(target, "old content");
  // The part file cannot be created (as in a folder this user may not write).
  detail::set_fault_hook([](std::string_view at) -> Status {
    return at == "export: part file" ? os_error(EACCES) : ok_status();
  });
  auto r = export_backup(data.state(), target);
  detail::set_fault_hook({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().render(), "can't write " + target.string() + ": Permission denied");
  EXPECT_EQ(read_bytes(target), "old content");
  for (const auto& name : testing::names_in(data.dir())) {
    EXPECT_FALSE(name.starts_with(".export-") || name.ends_with(".dunmir-part")) << name;
  }
}

// A kill while the archive is written, and the next start: the database
// copy in the data folder and the part file beside the chosen target are
// gone, and the target's name was never taken by a partial archive.
TEST(Export, AKillWhileWritingLeavesNothingForGood) {
  DataFolder data;
  data.found("Oakhold");
  write_bytes(data.dir() / "attachments" / "a.txt", "an attachment");
  fs::path out = testing::fresh_folder("export-kill-target");
  const fs::path target = out / "mine.dunmir";
  testing::KillAt kill("export: part file begun", data.dir(), "killed-export");
  fs::path part;
  std::string part_at_kill;
  kill.also([&] {
    EXPECT_FALSE(fs::exists(target)) << "the target's name is taken before the archive is whole";
    auto names = testing::names_in(out);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("mine-") && names[0].ends_with(".dunmir-part")) << names[0];
    part = out / names[0];
    part_at_kill = read_bytes(part);
  });
  must(export_backup(data.state(), target));
  ASSERT_TRUE(kill.reached());
  // What the kill would have left outside the data folder.
  fs::remove(target);
  write_bytes(part, part_at_kill);
  ASSERT_FALSE(testing::leftovers_in(kill.disk()).empty());

  auto started = open_vorlen(Paths::under(kill.disk()));
  ASSERT_TRUE(started.ok()) << started.error().render();
  started->reset();
  EXPECT_EQ(testing::leftovers_in(kill.disk()), std::vector<std::string>{});
  EXPECT_EQ(testing::names_in(out), std::vector<std::string>{});
}

// What the start removes is only what this program names so; the person's
// files that look alike stay.
TEST(Leftovers, TheStartRemovesOnlyTheProgramsOwn) {
  DataFolder data;
  data.found("Oakhold");
  const fs::path root = data.dir();
  const std::vector<std::string> ours = {".export-20260101-101010-7-0.sqlite",
                                         ".export-20260101-101010-7-0.sqlite-wal",
                                         ".load-20260101-101010-7-1.sqlite",
                                         ".load-old-20260101-101010-7-2.sqlite-shm",
                                         ".cloud-backup-7-3.dunmir-part",
                                         ".cloud-restore-7-4.dunmir",
                                         "saves/.save-20260101-101010-7-5.sqlite",
                                         "backups/Dunmir-2026-01-01-101010.dunmir-part",
                                         "restore-pending.part/vorlen.sqlite",
                                         ".load-swap.tmp-7-6",
                                         ".settings.toml.tmp-7-8"};
  const std::vector<std::string> theirs = {".export-notes.txt",
                                           "export-1.sqlite",
                                           ".load.sqlite",
                                           "saves/.save-it.vorlen",
                                           "saves/mine.vorlen",
                                           "backups/Dunmir-2026-01-01-101010.dunmir",
                                           "attachments/x.dunmir-part",
                                           ".x.tmp-",
                                           ".x.tmp-7-",
                                           "x.tmp-7-1",
                                           ".tmp-7-1"};
  for (const auto& n : ours) write_bytes(root / n, "x");
  for (const auto& n : theirs) write_bytes(root / n, "x");
  // A note naming a file that is no part file of ours stays unread.
  write_bytes(root / "elsewhere.txt", "x");
  write_bytes(root / ".export-20260101-101010-7-9.part-path", (root / "elsewhere.txt").string());
  data.close_state();

  auto started = open_vorlen(data.paths());
  ASSERT_TRUE(started.ok()) << started.error().render();
  started->reset();
  for (const auto& n : ours) EXPECT_FALSE(fs::exists(root / n)) << n;
  for (const auto& n : theirs) EXPECT_TRUE(fs::exists(root / n)) << n;
  EXPECT_TRUE(fs::exists(root / "elsewhere.txt"));
  EXPECT_FALSE(fs::exists(root / ".export-20260101-101010-7-9.part-path"));
}

// An export or a save after the data folder was deleted says so, and makes
// no part of the folder again.
TEST(Export, AfterTheDataFolderWasRemoved) {
  DataFolder data;
  data.found("Oakhold");
  fs::path out = testing::fresh_folder("gone-target");
  fs::remove_all(data.dir());
  auto exported = export_backup(data.state(), out / "x.dunmir");
  ASSERT_FALSE(exported.ok());
  EXPECT_EQ(exported.error().render(), db::kDataFolderGone);
  auto saved = save_village(data.state(), "x");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().render(), db::kDataFolderGone);
  EXPECT_EQ(testing::names_in(out), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(data.dir()));
}

TEST(Export, BackupsAtTheSameMomentEachGetTheirOwnCopy) {
  DataFolder data;
  data.found("Oakhold");
  constexpr int kAtOnce = 4;
  std::vector<std::thread> threads;
  std::vector<Status> results(kAtOnce);
  for (int i = 0; i < kAtOnce; ++i) {
    threads.emplace_back([&, i] {
      auto r =
          write_backup(data.state(), data.dir() / ("b" + std::to_string(i) + ".dunmir"), i % 2);
      results[i] = r.ok() ? ok_status() : Status(r.error());
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kAtOnce; ++i) {
    ASSERT_TRUE(results[i].ok()) << results[i].error().render();
    auto info = read_backup(data.dir() / ("b" + std::to_string(i) + ".dunmir"));
    ASSERT_TRUE(info.ok()) << info.error().render();
    EXPECT_EQ(info->villages, std::vector<std::string>{"Oakhold"});
  }
}

// Two exports to one path at once, as two windows or a second click make
// them. The first waits at its rename until the second has begun its
// archive, and the second goes on only once the first has answered: what
// each "ok" names is kept as it is at that answer, and every one of them
// reads and restores whole. Several rounds, each over the archive of the
// round before.
TEST(Export, TwoExportsToOnePathAtOnceAnswerOkOnlyForWholeArchives) {
  DataFolder data;
  data.found("Oakhold");
  write_bytes(data.dir() / "workspaces" / "1-mayor" / "notes.txt", std::string(200'000, 'n'));
  const fs::path target = data.dir() / "out" / "twice.dunmir";
  constexpr auto kPatience = std::chrono::seconds(60);
  std::mutex m;
  std::condition_variable cv;
  std::thread::id first;
  bool first_at_rename = false, second_begun = false, first_answered = false;
  detail::set_step_hook([&](std::string_view at) {
    std::unique_lock<std::mutex> l(m);
    bool is_first = std::this_thread::get_id() == first;
    if (is_first && at == "export: written") {
      first_at_rename = true;
      cv.notify_all();
      cv.wait_for(l, kPatience, [&] { return second_begun; });
    } else if (!is_first && at == "export: part file begun") {
      second_begun = true;
      cv.notify_all();
      cv.wait_for(l, kPatience, [&] { return first_answered; });
    }
  });
  // The archives the answers "ok" named, as they were at the answer.
  std::vector<fs::path> answered;
  auto keep_answered = [&](const std::string& name) {
    fs::path kept = data.dir() / ("answered-" + name + ".dunmir");
    fs::copy_file(target, kept, fs::copy_options::overwrite_existing);
    std::lock_guard<std::mutex> l(m);
    answered.push_back(kept);
  };
  for (int round = 0; round < 4; ++round) {
    first_at_rename = second_begun = first_answered = false;
    std::string one_error, two_error;
    std::thread one([&] {
      {
        std::lock_guard<std::mutex> l(m);
        first = std::this_thread::get_id();
      }
      auto r = export_backup(data.state(), target);
      if (r) keep_answered("first-" + std::to_string(round));
      std::lock_guard<std::mutex> l(m);
      first_answered = true;
      cv.notify_all();
    });
    std::thread two([&] {
      {
        std::unique_lock<std::mutex> l(m);
        cv.wait_for(l, kPatience, [&] { return first_at_rename; });
      }
      auto r = export_backup(data.state(), target);
      if (r) keep_answered("second-" + std::to_string(round));
    });
    one.join();
    two.join();
    EXPECT_TRUE(second_begun) << "round " << round << ": the two exports did not overlap";
  }
  detail::set_step_hook({});
  EXPECT_GE(answered.size(), 4u);
  for (const fs::path& kept : answered) {
    auto info = read_backup(kept);
    ASSERT_TRUE(info.ok()) << kept.filename() << ": " << info.error().render();
    EXPECT_EQ(info->villages, std::vector<std::string>{"Oakhold"});
    auto staged = restore_backup(data.state(), kept);
    EXPECT_TRUE(staged.ok()) << kept.filename() << ": " << staged.error().render();
  }
  // No part file is left beside the target.
  EXPECT_EQ(testing::names_in(target.parent_path()), std::vector<std::string>{"twice.dunmir"});
}

TEST(Export, DefaultPath) {
  Paths paths = Paths::under("/data");
  LocalTime t;
  t.year = 2025;
  t.month = 3;
  t.day = 7;
  t.hour = 14;
  t.minute = 15;
  t.second = 2;
  EXPECT_EQ(default_export_path(paths, t),
            fs::path("/data/backups/Dunmir-2025-03-07-141502.dunmir"));

  // An export of the same second never takes the earlier one's name.
  fs::path root = testing::fresh_folder("export-default");
  Paths here = Paths::under(root);
  fs::create_directories(root / "backups");
  testing::write_bytes(root / "backups" / "Dunmir-2025-03-07-141502.dunmir", "first");
  EXPECT_EQ(default_export_path(here, t), root / "backups" / "Dunmir-2025-03-07-141502-2.dunmir");
  testing::write_bytes(root / "backups" / "Dunmir-2025-03-07-141502-2.dunmir", "second");
  EXPECT_EQ(default_export_path(here, t), root / "backups" / "Dunmir-2025-03-07-141502-3.dunmir");
}

}  // namespace
}  // namespace vorlen::backup
