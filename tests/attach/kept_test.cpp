// An attachment is the file that was sent, for good: across saves and
// loads that bring ids back, restores into another data folder, and stops
// at any step of an upload followed by a start and the page's keyed resend.
#include <gtest/gtest.h>

#include <fstream>

#include "core/attach/attach.h"
#include "core/backup/backup.h"
#include "core/backup/saves.h"
#include "core/base/base64.h"
#include "core/db/sessions.h"
#include "tests/attach/fixtures.h"
#include "tests/backup/backup_fixture.h"

namespace vorlen::attach {
namespace {

using backup::testing::DataFolder;
using db::testing::must;
using namespace vorlen::attach::testing;
namespace fs = std::filesystem;

// A load needs none of the turn engine here.
struct NoEngine {
  NoEngine() { backup::set_load_services({}); }
};

// A village with a Mayor in a data folder of its own.
struct Village : DataFolder {
  explicit Village(const std::string& name = "data") : DataFolder(name) {
    found("Oakhold");
    mayor = number("SELECT id FROM agents WHERE is_mayor=1");
  }
  std::int64_t mayor = 0;

  Result<Attachment> attach(const std::string& name, const std::string& bytes,
                            const std::string& key = {}) {
    return store_attachment(state(), mayor, name, base64_encode(bytes), key);
  }
  std::string file_of(std::int64_t id) {
    auto f = read_attachment_file(state(), id);
    return f.ok() ? f->bytes : "<" + f.error().render() + ">";
  }
};

std::string picture_bytes(int width, int height) {
  fs::path file = test_support::temp_folder("kept", "picture") / "p.png";
  make_picture(file, width, height);
  return read_bytes(file);
}

// `save` S0, attach X, `save` S1, `load` S0, attach Y (whose id is X's
// again), `load` S1: attachment X still holds X's bytes, and Y's file is
// still on the disk beside it.
TEST(KeptFiles, AnUploadAfterLoadingAnOlderSaveLeavesTheNewerSavesFile) {
  NoEngine none;
  struct Case {
    std::string name, first, second;
  };
  const Case cases[] = {
      {"notes.txt", "AAAA village one", "BBBB village two"},
      {"photo.png", picture_bytes(40, 30), picture_bytes(30, 40)},
  };
  for (const Case& c : cases) {
    Village v;
    std::string s0 = must(backup::save_village(v.state(), "before"));
    Attachment x = must(v.attach(c.name, c.first));
    std::string s1 = must(backup::save_village(v.state(), "after"));
    must(backup::load_village(v.state(), s0));
    Attachment y = must(v.attach(c.name, c.second));
    EXPECT_EQ(y.id, x.id) << c.name << ": the id came back";
    EXPECT_EQ(v.file_of(y.id), c.second) << c.name;
    std::string s2 = must(backup::save_village(v.state(), "second"));
    must(backup::load_village(v.state(), s1));
    EXPECT_EQ(v.file_of(x.id), c.first) << c.name;
    // Each its own file, a picture's copy each its own too.
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(v.dir() / "attachments")) {
      files += e.is_regular_file();
    }
    EXPECT_EQ(files, c.name == "photo.png" ? 4u : 2u) << c.name;
    // A start's tidying keeps the file only another save names.
    v.close_state();
    must(backup::tidy_data_folder(v.paths()));
    v.open_state();
    {
      auto db = v.state().lock_db();
      must(db::finish_interrupted_uploads(*db, v.dir()));
    }
    must(backup::load_village(v.state(), s2));
    EXPECT_EQ(v.file_of(y.id), c.second) << c.name;
  }
}

// A backup exported in one data folder and restored into another gives its
// attachments back from the new folder, the old one gone; so does one whose
// rows an earlier version wrote with whole paths.
TEST(KeptFiles, ARestoreIntoAnotherFolderGivesItsAttachmentsBack) {
  struct Case {
    std::string what;
    bool whole_paths;  // the rows as an earlier version kept them
  };
  const Case cases[] = {{"this version", false}, {"an earlier version's rows", true}};
  const std::string png = picture_bytes(20, 20);
  for (const Case& c : cases) {
    fs::path archive = test_support::temp_folder("kept", "archive") / "moved.dunmir";
    std::int64_t text_id = 0, picture_id = 0;
    {
      Village a("folder-a");
      text_id = must(a.attach("x.txt", "words of x")).id;
      picture_id = must(a.attach("x.png", png)).id;
      if (c.whole_paths) {
        a.exec("UPDATE attachments SET path=? || '/' || path", {a.dir().string()});
        EXPECT_EQ(a.file_of(text_id), "words of x") << c.what;
      }
      must(backup::export_backup(a.state(), archive));
    }  // folder A is gone with its village
    Village b("folder-b");
    must(backup::restore_backup(b.state(), archive));
    b.close_state();
    ASSERT_TRUE(must(backup::apply_pending_restore(b.paths())));
    b.open_state();
    EXPECT_EQ(b.file_of(text_id), "words of x") << c.what;
    EXPECT_EQ(b.file_of(picture_id), png) << c.what;
    auto piece = read_attachment_piece(b.state(), text_id, 6, 2);
    ASSERT_TRUE(piece.ok()) << c.what << ": " << piece.error().render();
    EXPECT_EQ(piece->piece.bytes, "of") << c.what;
    // The model is given the picture's copy in the new folder.
    auto media =
        attachment_media(b.state(), b.mayor, "(attachment #" + std::to_string(picture_id) + ")");
    ASSERT_EQ(media.size(), 1u) << c.what;
    EXPECT_TRUE(media[0].as<Block::Image>()->path.starts_with(b.dir().string())) << c.what;
    EXPECT_TRUE(fs::exists(media[0].as<Block::Image>()->path)) << c.what;
  }
}

// What a stored row's path may say: only a file of the data folder's
// attachments is ever found from it.
TEST(KeptFiles, AStoredPathIsFoundFromTheDataFolder) {
  const fs::path root = "/home/new/.local/share/dunmir";
  struct Case {
    std::string stored;
    std::string found;  // empty: names no file of ours
  };
  const Case cases[] = {
      {"attachments/3/7-5eed-a.txt", "/home/new/.local/share/dunmir/attachments/3/7-5eed-a.txt"},
      {"/home/old/.local/share/dunmir/attachments/3/7-a.txt",
       "/home/new/.local/share/dunmir/attachments/3/7-a.txt"},
      {"", ""},
      {"attachments/3/../../settings.toml", ""},
      {"attachments/../attachments/3/a.txt", ""},
      {"x/attachments/3/a.txt", ""},
      {"/etc/passwd", ""},
      {"/attachments/../a.txt", ""},
      {"attachments/3", ""},
      {std::string("attachments/3/a\0b", 17), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(db::attachment_file_path(root, c.stored), fs::path(c.found)) << c.stored;
  }
}

}  // namespace
}  // namespace vorlen::attach
