// The data folder, the known folders and the file helpers.
#include "core/platform/data_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "core/platform/file_names.h"
#include "core/platform/files.h"
#include "core/platform/known_folders.h"
#include "core/platform/os_error.h"
#include "tests/base/numbered.h"
#include "tests/platform/platform_test_util.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempFolder;

unsigned mode_of(const fs::path& p) { return file_mode(p).value_or(0); }

using testing::read_text;
using testing::write_text;

TEST(DataDir, VorlenHomeIsCreatedPrivateWithItsFolders) {
  TempFolder tmp;
  fs::path home = tmp.path() / "not" / "there" / "yet";
  ScopedEnv env("VORLEN_HOME", home.string());
  auto paths = data_dir();
  ASSERT_TRUE(paths.ok()) << paths.error().render();
  EXPECT_EQ(paths->root, home);
  EXPECT_EQ(paths->db_path, home / "vorlen.sqlite");
  EXPECT_EQ(paths->settings_path, home / "settings.toml");
  EXPECT_EQ(paths->workspaces, home / "workspaces");
  EXPECT_EQ(paths->saves, home / "saves");
  for (const fs::path& p : {home, paths->workspaces, paths->saves, home.parent_path()}) {
    EXPECT_TRUE(fs::is_directory(p)) << p;
    EXPECT_EQ(mode_of(p), 0700u) << p;
  }
  EXPECT_FALSE(fs::exists(paths->db_path)) << "no file is made here";
  EXPECT_FALSE(fs::exists(paths->settings_path));

  // Folders that went are made again; the data folder is the owner's alone
  // at every start, though it existed before with another mode.
  fs::remove(paths->saves);
  for (unsigned before : {0755u, 0750u, 0777u}) {
    ::chmod(home.c_str(), before);
    ASSERT_TRUE(data_dir().ok());
    EXPECT_TRUE(fs::is_directory(paths->saves));
    EXPECT_EQ(mode_of(home), 0700u) << std::oct << before;
  }
}

TEST(DataDir, WithoutVorlenHomeItIsVorlenUnderTheXdgDataFolder) {
  TempFolder tmp;
  for (std::optional<std::string> unset :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv env("VORLEN_HOME", unset);
    ScopedEnv xdg("XDG_DATA_HOME", (tmp.path() / "data").string());
    auto paths = data_dir();
    ASSERT_TRUE(paths.ok()) << paths.error().render();
    EXPECT_EQ(paths->root, tmp.path() / "data" / "Vorlen");
    EXPECT_TRUE(fs::is_directory(paths->workspaces));
  }
  // No XDG_DATA_HOME: ~/.local/share.
  ScopedEnv env("VORLEN_HOME", std::nullopt);
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", (tmp.path() / "home").string());
  auto paths = data_dir();
  ASSERT_TRUE(paths.ok()) << paths.error().render();
  EXPECT_EQ(paths->root, tmp.path() / "home" / ".local" / "share" / "Vorlen");
}

TEST(DataDir, AFileInTheWayIsTheSystemsError) {
  TempFolder tmp;
  write_text(tmp.path() / "blocker", "x");
  ScopedEnv env("VORLEN_HOME", (tmp.path() / "blocker").string());
  auto paths = data_dir();
  ASSERT_FALSE(paths.ok());
  EXPECT_NE(paths.error().render().find("File exists"), std::string::npos)
      << paths.error().render();
}

struct UserDirsCase {
  const char* file;     // content of user-dirs.dirs; null: no file
  const char* desktop;  // relative to the home folder, or absolute
  const char* downloads;
};

TEST(KnownFolders, DesktopAndDownloadsFromUserDirs) {
  const UserDirsCase cases[] = {
      {nullptr, "", ""},
      {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n",
       "Schreibtisch", "Downloads"},
      {"# comment\nXDG_DESKTOP_DIR=\"/srv/desk\"\n", "/srv/desk", ""},
      // "$HOME/" alone means the folder is switched off: the home folder.
      {"XDG_DESKTOP_DIR=\"$HOME/\"\n", "", ""},
      // Escaped characters, and unquoted or relative values that are ignored.
      {"XDG_DESKTOP_DIR=\"$HOME/My \\\"Desk\\\"\"\nXDG_DOWNLOAD_DIR=$HOME/dl\n", "My \"Desk\"", ""},
      {"XDG_DOWNLOAD_DIR=\"relative/dl\"\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(no file)");
    TempFolder tmp;
    fs::path home = tmp.path() / "home";
    fs::path config = tmp.path() / "config";
    fs::create_directories(config);
    if (c.file) write_text(config / "user-dirs.dirs", c.file);
    ScopedEnv h("HOME", home.string());
    ScopedEnv x("XDG_CONFIG_HOME", config.string());
    auto expect = [&](const char* rel) {
      return std::string(rel).empty() ? home : (rel[0] == '/' ? fs::path(rel) : home / rel);
    };
    EXPECT_EQ(desktop_dir(), expect(c.desktop));
    EXPECT_EQ(downloads_dir(), expect(c.downloads));
  }
}

TEST(KnownFolders, RelativeOrEmptyXdgVariablesAreIgnored) {
  TempFolder tmp;
  ScopedEnv h("HOME", tmp.path().string());
  {
    ScopedEnv x("XDG_STATE_HOME", "relative/state");
    EXPECT_EQ(state_home(), tmp.path() / ".local" / "state");
    EXPECT_EQ(log_dir(), tmp.path() / ".local" / "state" / "Vorlen");
  }
  {
    ScopedEnv x("XDG_STATE_HOME", "");
    EXPECT_EQ(state_home(), tmp.path() / ".local" / "state");
  }
  ScopedEnv x("XDG_STATE_HOME", "/var/state");
  EXPECT_EQ(log_dir(), fs::path("/var/state/Vorlen"));
}

TEST(Files, AtomicWriteSetsTheModeWhateverTheUmask) {
  TempFolder tmp;
  fs::path f = tmp.path() / "settings.toml";
  mode_t old = ::umask(0);
  Status w = write_file_atomic(f, "a = 1\n");
  ::umask(old);
  ASSERT_TRUE(w.ok()) << w.error().render();
  EXPECT_EQ(read_text(f), "a = 1\n");
  EXPECT_EQ(mode_of(f), 0600u);

  ASSERT_TRUE(write_file_atomic(f, "b = 2\n", 0644).ok());
  EXPECT_EQ(read_text(f), "b = 2\n");
  EXPECT_EQ(mode_of(f), 0644u);
  // Nothing but the file is left in the folder.
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(Files, AFailedWriteLeavesTheOldFileAndNoLeftovers) {
  TempFolder tmp;
  Status w = write_file_atomic(tmp.path() / "missing" / "x.toml", "x");
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().render().find("No such file or directory"), std::string::npos);

  // A folder where the file should go: rename fails, the folder stays.
  fs::create_directories(tmp.path() / "taken");
  write_text(tmp.path() / "taken" / "inside", "keep");
  EXPECT_FALSE(write_file_atomic(tmp.path() / "taken", "x").ok());
  EXPECT_EQ(read_text(tmp.path() / "taken" / "inside"), "keep");
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file left";
}

// A name of the longest length the file system holds can be written
// atomically: the temporary name beside it is cut to fit as well, whatever
// the process id and the counter in it.
TEST(Files, AtomicWriteOfTheLongestName) {
  TempFolder tmp;
  std::string cjk;
  while (cjk.size() + 3 <= kMaxFileNameBytes - 4) cjk += "\xE5\xA0\xB1";  // 報
  const std::string names[] = {std::string(kMaxFileNameBytes, 'a'), cjk + ".txt"};
  for (const std::string& name : names) {
    ASSERT_LE(name.size(), kMaxFileNameBytes);
    for (int i = 0; i < 12; ++i) {  // the counter in the temporary name grows
      Status w = write_file_atomic(tmp.path() / name, test_support::numbered("v", i));
      ASSERT_TRUE(w.ok()) << name.size() << " bytes: " << w.error().render();
    }
    EXPECT_EQ(read_text(tmp.path() / name), "v11");
    auto once = write_file_exclusive(tmp.path() / ("x" + name.substr(1)), "x");
    ASSERT_TRUE(once.ok()) << once.error().render();
    EXPECT_TRUE(*once);
  }
}

TEST(Files, OnlyAnOrdinaryFileOfTheProgramsOwnIsRead) {
  TempFolder tmp;
  const fs::path dir = tmp.path();
  write_text(dir / "file", "hello");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "file", dir / "link-to-file");
  fs::create_symlink(dir / "pipe", dir / "link-to-pipe");
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: refused
    int code = 0;                        // the errno of a refusal, when it has one
  };
  const Case cases[] = {
      {"file", "hello"},      {"link-to-file", "hello"}, {"missing", std::nullopt, ENOENT},
      {"pipe", std::nullopt}, {"folder", std::nullopt},  {"link-to-pipe", std::nullopt},
  };
  // A reader that waited on the pipe would hold the test for ever: the
  // alarm ends the program instead.
  ::alarm(60);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir / c.name;
    auto whole = read_own_file(p);
    auto at_most = read_file_at_most(p, 100);
    auto tail = read_own_file_tail(p, 3);
    if (c.content) {
      ASSERT_TRUE(whole.ok()) << whole.error().render();
      EXPECT_EQ(*whole, *c.content);
      ASSERT_TRUE(at_most.ok() && *at_most);
      EXPECT_EQ(**at_most, *c.content);
      ASSERT_TRUE(tail.ok());
      EXPECT_EQ(*tail, c.content->substr(c.content->size() - 3));
      continue;
    }
    for (const Error& e : {whole.error(), at_most.error(), tail.error()}) {
      EXPECT_EQ(os_error_code(e), c.code) << e.render();
      if (c.code == 0) {
        EXPECT_EQ(e.render(), "reading " + p.string() + ": " + std::string(kNotOrdinaryFile));
      }
    }
  }
  ::alarm(0);
  EXPECT_TRUE(fs::is_fifo(dir / "pipe"));
}

TEST(FileNames, CutAtAWholeCharacterKeepingTheExtension) {
  const std::string ho = "\xE5\xA0\xB1";         // 報, three bytes
  const std::string zh = "\xD0\xB6";             // ж, two bytes
  const std::string smile = "\xF0\x9F\x98\x80";  // four bytes
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string head, name, tail;
    std::size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"7-", "a.txt", "", 255, "7-a.txt"},
      {"", "abcdef", "", 4, "abcd"},
      {"1-", times(ho, 10) + ".txt", "", 12, "1-" + times(ho, 2) + ".txt"},
      {"1-", times(ho, 10) + ".txt", "", 13, "1-" + times(ho, 2) + ".txt"},
      {"1-", times(zh, 10) + ".md", "", 12, "1-" + times(zh, 3) + ".md"},
      {"", times(smile, 5), "-20260101-000000", 24, times(smile, 2) + "-20260101-000000"},
      // An extension longer than 16 bytes is no extension: cut with the rest.
      {"", "a." + std::string(20, 'x'), "", 10, "a." + std::string(8, 'x')},
  };
  for (const Case& c : cases) {
    std::string got = fit_file_name(c.head, c.name, c.tail, c.max);
    EXPECT_EQ(got, c.want) << c.name << " in " << c.max;
  }
  // Every cut lands on a whole character, for ids of several digits and
  // every length left over.
  for (const std::string& ch : {ho, zh, smile}) {
    for (const std::string head : {"1-", "123456789-", "9223372036854775807-"}) {
      for (std::size_t max = head.size() + 8; max <= 255; ++max) {
        std::string got = fit_file_name(head, times(ch, 120) + ".txt", "", max);
        ASSERT_LE(got.size(), max);
        ASSERT_TRUE(got.ends_with(".txt")) << got;
        std::string stem = got.substr(head.size(), got.size() - head.size() - 4);
        ASSERT_EQ(stem.size() % ch.size(), 0u) << head << " " << max;
        const std::size_t whole = head.size() + 120 * ch.size() + 4;
        if (whole <= max) {
          ASSERT_EQ(got.size(), whole);
        } else {
          ASSERT_GT(got.size() + ch.size(), max) << "no more was cut than needed";
        }
      }
    }
  }
  EXPECT_EQ(utf8_prefix(times(ho, 3), 8), times(ho, 2));
  EXPECT_EQ(utf8_prefix("abc", 8), "abc");
}

TEST(Files, PrivateFolderAndFile) {
  TempFolder tmp;
  mode_t old = ::umask(0);
  ASSERT_TRUE(create_private_dir(tmp.path() / "a" / "b").ok());
  ASSERT_TRUE(create_private_file(tmp.path() / "a" / "secret").ok());
  ::umask(old);
  EXPECT_EQ(mode_of(tmp.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "a" / "secret"), 0600u);
  // An existing file keeps its content.
  write_text(tmp.path() / "a" / "secret", "k");
  ASSERT_TRUE(create_private_file(tmp.path() / "a" / "secret").ok());
  EXPECT_EQ(read_text(tmp.path() / "a" / "secret"), "k");
  // A file where a folder should be.
  EXPECT_FALSE(create_private_dir(tmp.path() / "a" / "secret" / "c").ok());
}

}  // namespace
}  // namespace vorlen
