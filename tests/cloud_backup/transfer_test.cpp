// The cloud backup against the loopback service: switching it on, the
// upload (opened again with Debian's python3-cryptography), the status, the
// restore from a typed code, switching it off, and what the service's other
// answers lead to.
#include <gtest/gtest.h>

#include <thread>

#include "core/backup/backup.h"
#include "core/cloud_backup/cloud_backup.h"
#include "core/db/kv.h"
#include "core/db/open.h"
#include "core/db/village_file.h"
#include "core/platform/process.h"
#include "core/vault/vault.h"
#include "tests/base/need_program.h"
#include "tests/cloud_backup/cloud_fixture.h"

namespace vorlen::cloud_backup {
namespace {

namespace fs = std::filesystem;
using fakes::FakeResponse;
using fakes::FakeServer;
using testing::CloudSetup;
using testing::must;
using testing::read_bytes;
using testing::write_bytes;

std::string error_of(const Result<Json>& r) {
  return r.ok() ? "<ok: " + r->dump() + ">" : r.error().render();
}

// Opens a container with the key of `code` in Python's cryptography package,
// as an outside reader of the format would.
std::string open_with_python(const fs::path& dir, const std::string& code,
                             const std::string& container) {
  BackupKey key = must(parse_recovery_code(code));
  std::string hex;
  for (unsigned char b : key) {
    const char* digits = "0123456789abcdef";
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  write_bytes(dir / "container.bin", container);
  write_bytes(dir / "open.py",
              "import sys\n"
              "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
              "data = open(sys.argv[1], 'rb').read()\n"
              "assert data[:5] == b'DNMB1'\n"
              "plain = AESGCM(bytes.fromhex(sys.argv[2])).decrypt(data[5:17], data[17:], None)\n"
              "open(sys.argv[3], 'wb').write(plain)\n");
  // Debian's own python3, beside which setup installs python3-cryptography
  // (another python3 first on PATH may lack it).
  vorlen::test_support::need_program("/usr/bin/python3", "python3");
  ChildSpec cmd;
  cmd.program = "/usr/bin/python3";
  cmd.args = {(dir / "open.py").string(), (dir / "container.bin").string(), hex,
              (dir / "opened.zip").string()};
  cmd.env = full_child_environment();
  auto out = run_child(cmd, {});
  EXPECT_TRUE(out.ok() && out->code == 0) << (out.ok() ? out->err : out.error().render());
  return read_bytes(dir / "opened.zip");
}

TEST(CloudBackup, EnableUploadStatusRestoreDisable) {
  for (auto tls : {FakeServer::Tls::Off, FakeServer::Tls::On}) {
    CloudSetup setup(tls);
    EXPECT_EQ(*cloud_backup_status(setup.state()),
              Json({{"bytes", nullptr}, {"enabled", false}, {"last_at", nullptr}}));
    EXPECT_EQ(error_of(cloud_backup_sync(setup.state())), "turn cloud backup on first");
    EXPECT_TRUE(setup.cloud.requests().empty());

    std::string code = must(cloud_backup_enable(setup.state()))["code"];
    EXPECT_EQ(code.size(), 64u);
    EXPECT_EQ(error_of(cloud_backup_enable(setup.state())), "cloud backup is already on");
    EXPECT_EQ(*cloud_backup_status(setup.state()),
              Json({{"bytes", nullptr}, {"enabled", true}, {"last_at", nullptr}}));

    Json uploaded = must(cloud_backup_sync(setup.state()));
    auto sent = setup.cloud.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].path, "/v1/join");
    EXPECT_EQ(sent[0].body, "{}");
    EXPECT_FALSE(sent[0].header("authorization"));
    std::string id = backup_id(must(parse_recovery_code(code)));
    EXPECT_EQ(sent[1].method, "PUT");
    EXPECT_EQ(sent[1].path, "/v1/backups/" + id);
    EXPECT_EQ(sent[1].header("authorization"), "Bearer secret-1");
    EXPECT_EQ(sent[1].header("content-type"), "application/octet-stream");
    EXPECT_EQ(sent[1].body.substr(0, 5), "DNMB1");
    EXPECT_EQ(uploaded["bytes"], sent[1].body.size());
    EXPECT_EQ(*cloud_backup_status(setup.state()), Json({{"bytes", sent[1].body.size()},
                                                         {"enabled", true},
                                                         {"last_at", uploaded["last_at"]}}));
    for (const auto& name : backup::testing::names_in(setup.data.dir())) {
      EXPECT_FALSE(name.starts_with(".cloud-")) << name;
    }

    // The container opens outside this program, to an archive without work
    // folders.
    fs::path scratch = backup::testing::fresh_folder("python");
    std::string archive = open_with_python(scratch, code, sent[1].body);
    write_bytes(scratch / "opened.dunmir", archive);
    backup::BackupInfo info = must(backup::read_backup(scratch / "opened.dunmir"));
    EXPECT_FALSE(info.workspaces);
    EXPECT_EQ(info.villages, std::vector<std::string>{"Oakhold"});

    // Restored on a computer that never joined, from the code typed loosely.
    CloudSetup other(tls);
    write_bytes(other.data.paths().settings_path, testing::cloud_settings(setup.cloud.url()));
    std::string typed;
    for (char c : code) typed += c == '-' ? ' ' : static_cast<char>(std::tolower(c));
    Json restored = must(cloud_backup_restore(other.state(), " " + typed + " "));
    EXPECT_EQ(restored["restart_needed"], true);
    EXPECT_EQ(restored["backup"]["villages"], Json::array({"Oakhold"}));
    EXPECT_TRUE(backup::restore_pending(other.data.paths()));
    EXPECT_EQ(setup.cloud.count("POST", "/v1/join"), 1u);  // no join for a restore
    EXPECT_EQ(vault::vault_read(other.data.dir(), kKeyEntry), code);
    EXPECT_EQ(error_of(cloud_backup_enable(other.state())), "cloud backup is already on");
    // While the restore waits for a start, nothing goes up over the copy.
    EXPECT_EQ(error_of(cloud_backup_sync(other.state())),
              "restart Dunmir first to finish the restore");
    for (const auto& name : backup::testing::names_in(other.data.dir())) {
      EXPECT_FALSE(name.starts_with(".cloud-")) << name;
    }

    EXPECT_EQ(*cloud_backup_disable(setup.state()), Json({{"enabled", false}}));
    EXPECT_EQ(setup.cloud.backup_count(), 0u);
    EXPECT_EQ(*cloud_backup_status(setup.state()),
              Json({{"bytes", nullptr}, {"enabled", false}, {"last_at", nullptr}}));
  }
}

TEST(CloudBackup, TwoUploadsAtOnceJoinOnce) {
  CloudSetup setup;
  must(cloud_backup_enable(setup.state()));
  std::vector<std::thread> threads;
  std::vector<std::string> results(2);
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] { results[i] = error_of(cloud_backup_sync(setup.state())); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r.rfind("<ok: ", 0), 0u) << r;
  EXPECT_EQ(setup.cloud.count("POST", "/v1/join"), 1u);
  EXPECT_EQ(setup.cloud.count("PUT", "/v1/backups/*"), 2u);
  for (const auto& put : setup.cloud.requests()) {
    if (put.method != "PUT") continue;
    // Whole archives, each opened by the key.
    auto key = load_backup_key(setup.state());
    ASSERT_TRUE(key);
    std::string archive = must(decrypt_backup(*key, put.body));
    EXPECT_GT(archive.size(), 1000u);
  }
}

TEST(CloudBackup, UploadRefusals) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"413 with a text", 413, R"({"error":"too big for us"})", "too big for us"},
      {"500 HTML", 500, "<html>oops</html>", "the Dunmir service refused the backup"},
  };
  for (const Case& c : cases) {
    CloudSetup setup;
    must(cloud_backup_enable(setup.state()));
    FakeResponse r;
    r.status = c.status;
    r.body = c.body;
    setup.cloud.answer("PUT", "/v1/backups/*", r);
    EXPECT_EQ(error_of(cloud_backup_sync(setup.state())), c.error) << c.name;
    EXPECT_EQ(must(cloud_backup_status(setup.state()))["last_at"], nullptr) << c.name;
  }
}

TEST(CloudBackup, RestoreRefusals) {
  CloudSetup setup;
  BackupKey key{};
  key[0] = 7;
  std::string code = make_recovery_code(key);
  std::string id = backup_id(key);
  std::string other_code = make_recovery_code(BackupKey{});
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string code;
    std::string error;
  };
  // Sealed archives of this key: the village they hold is read as a
  // restore from a file reads it.
  const fs::path scratch = backup::testing::fresh_folder("cloud-villages");
  const std::string manifest =
      R"({"format":"dunmir-backup","version":1,"created_at":"2025-01-01T00:00:00+00:00",)"
      R"("app_version":"0.2.8","villages":["Oakhold"],"agents":1,"files":0,"bytes":1})";
  auto sealed = [&](const std::vector<std::pair<std::string, std::string>>& entries) {
    const fs::path archive = scratch / "a.dunmir";
    fs::remove(archive);
    backup::testing::write_archive(archive, entries);
    FakeResponse r;
    r.body = must(encrypt_backup(key, read_bytes(archive)));
    setup.cloud.answer("GET", "/v1/backups/" + id, r);
  };
  std::string blob_village;
  {
    const fs::path file = scratch / "blob.sqlite";
    auto c = must(db::open_database(file));
    must(c.exec("INSERT INTO vorlens(name, created_at) VALUES ('Oakhold', CAST('t' AS BLOB))"));
    must(db::checkpoint_database(c));
    blob_village = read_bytes(file);
  }
  const Case cases[] = {
      {"no copy", [] {}, code, "there's no cloud backup for that recovery code"},
      {"bad code", [] {}, "ABC", "that recovery code is too short"},
      {"service fails",
       [&] {
         FakeResponse r;
         r.status = 503;
         setup.cloud.answer("GET", "/v1/backups/" + id, r);
       },
       code, "the Dunmir service didn't send the backup; try again"},
      {"larger than any upload",
       [&] {
         FakeResponse r;
         r.content_type = "application/octet-stream";
         r.body = "DNMB1" + std::string(kMaxContainer, 'x');
         setup.cloud.answer("GET", "/v1/backups/" + id, r);
       },
       code, std::string(kNotACloudBackup)},
      {"not ours",
       [&] {
         FakeResponse r;
         r.body = "<html>hello</html>";
         setup.cloud.answer("GET", "/v1/backups/" + id, r);
       },
       code, std::string(kNotACloudBackup)},
      {"another key's copy",
       [&] {
         FakeResponse r;
         r.body = must(encrypt_backup(BackupKey{}, "x"));
         setup.cloud.answer("GET", "/v1/backups/" + id, r);
       },
       code, std::string(kWrongCode)},
      {"a sealed file that is no backup",
       [&] {
         FakeResponse r;
         r.body = must(encrypt_backup(key, "not a zip at all"));
         setup.cloud.answer("GET", "/v1/backups/" + id, r);
       },
       code, "that isn't a Dunmir backup: no ZIP central directory found"},
      {"a village whose settlement's time is a blob",
       [&] {
         sealed({{"manifest.json", manifest}, {"vorlen.sqlite", blob_village}});
       },
       code,
       std::string(backup::kVillageUnreadable) + ": " + std::string(db::kNotAsDunmirWrites) +
           ": its vorlens.created_at holds a blob value where Dunmir keeps text"},
      {"no village at all",
       [&] {
         sealed({{"manifest.json", manifest}});
       },
       code, std::string(backup::kVillageUnreadable) + ": no such table: vorlens"},
  };
  for (const Case& c : cases) {
    c.arrange();
    EXPECT_EQ(error_of(cloud_backup_restore(setup.state(), c.code)), c.error) << c.name;
    EXPECT_FALSE(backup::restore_pending(setup.data.paths())) << c.name;
    EXPECT_FALSE(load_backup_key(setup.state())) << c.name;
    for (const auto& name : backup::testing::names_in(setup.data.dir())) {
      EXPECT_FALSE(name.starts_with(".cloud-")) << c.name << ": " << name;
    }
  }
  (void)other_code;
}

TEST(CloudBackup, Disable) {
  struct Case {
    const char* name;
    int status;
    bool off;
  };
  const Case cases[] = {{"200", 200, true}, {"404: nothing there", 404, true}, {"500", 500, false}};
  for (const Case& c : cases) {
    CloudSetup setup;
    must(cloud_backup_enable(setup.state()));
    must(cloud_backup_sync(setup.state()));
    FakeResponse r;
    r.status = c.status;
    setup.cloud.answer("DELETE", "/v1/backups/*", r);
    auto done = cloud_backup_disable(setup.state());
    Json status = must(cloud_backup_status(setup.state()));
    if (c.off) {
      EXPECT_TRUE(done.ok()) << c.name;
      EXPECT_EQ(status["enabled"], false) << c.name;
      EXPECT_EQ(status["last_at"], nullptr) << c.name;
    } else {
      EXPECT_EQ(error_of(done), "the Dunmir service didn't delete the backup; try again") << c.name;
      EXPECT_EQ(status["enabled"], true) << c.name;
      EXPECT_NE(status["last_at"], nullptr) << c.name;
    }
    auto del = setup.cloud.requests().back();
    EXPECT_EQ(del.header("authorization"), "Bearer secret-1") << c.name;
  }
  // Off already: nothing is sent, the marks go all the same.
  CloudSetup setup;
  setup.data.exec("INSERT INTO kv (key, value) VALUES ('cloud_backup:last_at', 'x')");
  EXPECT_EQ(*cloud_backup_disable(setup.state()), Json({{"enabled", false}}));
  EXPECT_TRUE(setup.cloud.requests().empty());
  EXPECT_EQ(must(cloud_backup_status(setup.state()))["last_at"], nullptr);
}

TEST(CloudBackup, Status) {
  CloudSetup setup;
  struct Case {
    std::string stored;
    Json bytes;
  };
  const Case cases[] = {{"42", 42},
                        {"+42", 42},
                        {"4x2", nullptr},
                        {"", nullptr},
                        {"-1", nullptr},
                        {"18446744073709551615", 18446744073709551615ull},
                        {"18446744073709551616", nullptr}};
  for (const Case& c : cases) {
    setup.data.exec("INSERT OR REPLACE INTO kv (key, value) VALUES ('cloud_backup:bytes', ?)",
                    {c.stored});
    EXPECT_EQ(must(cloud_backup_status(setup.state()))["bytes"], c.bytes) << c.stored;
  }
  // A stored text that is no code reads as off, and switching on replaces it.
  must(vault::vault_write(setup.data.dir(), kKeyEntry, "not a code"));
  EXPECT_EQ(must(cloud_backup_status(setup.state()))["enabled"], false);
  EXPECT_TRUE(cloud_backup_enable(setup.state()).ok());
  EXPECT_EQ(must(cloud_backup_status(setup.state()))["enabled"], true);
}

}  // namespace
}  // namespace vorlen::cloud_backup
