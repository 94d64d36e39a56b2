// An attachment is the file that was sent, for good: across saves and
// loads that bring ids back, restores into another data folder, and stops
// at any step of an upload followed by a start and the page's keyed resend.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>

#include "core/attach/attach.h"
#include "core/attach/extract.h"
#include "core/backup/backup.h"
#include "core/backup/saves.h"
#include "core/base/base64.h"
#include "core/db/made_files.h"
#include "core/db/persons_villages.h"
#include "core/db/sessions.h"
#include "core/rpc/dispatch.h"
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
  // The stored file of a row, as its path says.
  fs::path path_of(std::int64_t id) {
    return stored_attachment_path(
        state(), text("SELECT path FROM attachments WHERE id=" + std::to_string(id)));
  }
  // As an earlier version kept an upload: the file named by its id and name
  // alone, the row with its whole path in the folder the village lay in.
  void make_older(std::int64_t id) {
    fs::path now = path_of(id);
    std::string name = now.filename().string();
    std::size_t tag_end = name.find('-', name.find('-') + 1);
    fs::path older = now.parent_path() / (std::to_string(id) + "-" + name.substr(tag_end + 1));
    fs::rename(now, older);
    if (fs::exists(model_picture_path(now))) {
      fs::rename(model_picture_path(now), model_picture_path(older));
    }
    exec("UPDATE attachments SET path=? WHERE id=?",
         {"/home/before/.local/share/Vorlen/attachments/" +
              older.parent_path().filename().string() + "/" + older.filename().string(),
          id});
  }
  // What a start does for attachments once the database is open.
  void start() {
    close_state();
    must(backup::tidy_data_folder(paths()));
    must(backup::apply_pending_restore(paths()));
    open_state();
    auto db = state().lock_db();
    must(db::finish_interrupted_uploads(*db, dir()));
    must(db::record_persons_village(*db, dir()));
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
      files += e.is_regular_file() && !e.path().filename().string().starts_with(".");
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
// rows an earlier version wrote with whole paths, and one of a version
// before names had their tag, whose older files the start then records, a
// save it carries among them.
TEST(KeptFiles, ARestoreIntoAnotherFolderGivesItsAttachmentsBack) {
  NoEngine none;
  struct Case {
    std::string what;
    bool whole_paths;  // the rows as an earlier version kept them
    bool untagged;     // the files as a version before tags named them
  };
  const Case cases[] = {{"this version", false, false},
                        {"an earlier version's rows", true, false},
                        {"a version's before names had their tag", true, true}};
  const std::string png = picture_bytes(20, 20);
  for (const Case& c : cases) {
    fs::path archive = test_support::temp_folder("kept", "archive") / "moved.dunmir";
    std::int64_t text_id = 0, picture_id = 0;
    std::string save;
    {
      Village a("folder-a");
      text_id = must(a.attach("x.txt", "words of x")).id;
      picture_id = must(a.attach("x.png", png)).id;
      if (c.untagged) {
        a.make_older(text_id);
        a.make_older(picture_id);
      } else if (c.whole_paths) {
        a.exec("UPDATE attachments SET path=? || '/' || path", {a.dir().string()});
        EXPECT_EQ(a.file_of(text_id), "words of x") << c.what;
      }
      save = must(backup::save_village(a.state(), "kept in the backup"));
      must(backup::export_backup(a.state(), archive));
    }  // folder A is gone with its village
    Village b("folder-b");
    b.start();
    must(backup::restore_backup(b.state(), archive));
    b.start();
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
    // The save the backup carried serves its files too.
    must(backup::load_village(b.state(), save));
    EXPECT_EQ(b.file_of(text_id), "words of x") << c.what;
  }
}

// A save from elsewhere, dropped into the saves folder, whose rows name the
// person's own files (the older ones, named by id and name alone, by their
// whole path or their place in the attachments folder; a tagged one without
// its tag; a picture's copy for the model): loaded, it serves none of them
// and removes none when its chat ends, whether it lay in the saves folder
// at the first start with this version or came later, and also after a
// start with it in place. The person's own saves, one made before this
// version among them, still serve theirs.
TEST(KeptFiles, ASaveFromElsewhereReachesNoFileOfThePersons) {
  NoEngine none;
  Village v;
  const std::string png = picture_bytes(30, 20);
  const std::int64_t notes = must(v.attach("notes.txt", "the person's notes")).id;
  const std::int64_t photo = must(v.attach("photo.png", png)).id;
  const std::int64_t plan = must(v.attach("plan.txt", "the person's plan")).id;
  v.make_older(notes);
  v.make_older(photo);
  // Saved by the version before this one, beside a file that is no village
  // and a pipe, which no start reads.
  const std::string older_save = must(backup::save_village(v.state(), "mine"));
  write_bytes(v.paths().saves / "not-a-village.vorlen", std::string(5000, '\x07'));
  ASSERT_EQ(::mkfifo((v.paths().saves / "a-pipe.vorlen").c_str(), 0600), 0);
  const fs::path notes_file = v.path_of(notes), photo_copy = model_picture_path(v.path_of(photo));
  const std::string chat = notes_file.parent_path().filename().string();
  const std::string plan_name = v.path_of(plan).filename().string();

  struct Case {
    std::string what;
    std::int64_t id;
    std::string path;
  };
  const std::string guessed_time = "2025-03-02T14:30:05+01:00";
  const Case cases[] = {
      {"an older file's whole path elsewhere", notes,
       "/elsewhere/attachments/" + chat + "/" + std::to_string(notes) + "-notes.txt"},
      {"an older file's place", notes,
       "attachments/" + chat + "/" + std::to_string(notes) + "-notes.txt"},
      {"an older picture", photo,
       "attachments/" + chat + "/" + std::to_string(photo) + "-photo.png"},
      {"an older picture's copy for the model", notes,
       "attachments/" + chat + "/" + std::to_string(photo) + "-photo.png.model.jpg"},
      {"a tagged file without its tag", plan,
       "attachments/" + chat + "/" + std::to_string(plan) + "-plan.txt"},
      {"another chat's folder", notes,
       "attachments/" + std::to_string(std::stoll(chat) + 1) + "/" + std::to_string(notes) +
           "-notes.txt"},
  };
  // Made from the person's save (the sizes, names and ids right), its rows
  // saying what a stranger can say: not when the file came, nor when the
  // person's village was founded, nor the person's village's identity (its
  // own, or none at all).
  auto hostile = [&](const Case& c, const std::string& file, bool with_identity) {
    fs::copy_file(v.paths().saves / older_save, v.paths().saves / file);
    auto c2 = must(db::Connection::open((v.paths().saves / file).string()));
    must(c2.execute("DELETE FROM attachments WHERE id<>?", {c.id}));
    must(c2.execute("UPDATE attachments SET path=?, created_at=? WHERE id=?",
                    {c.path, guessed_time, c.id}));
    must(c2.execute("UPDATE vorlens SET created_at=?", {guessed_time}));
    must(c2.execute("UPDATE agents SET created_at=?", {guessed_time}));
    if (with_identity) {
      must(c2.exec("UPDATE kv SET value='5ca1ab1e5ca1ab1e5ca1ab1e5ca1ab1e' WHERE key='identity'"));
    } else {
      must(c2.exec("DELETE FROM kv WHERE key='identity'"));
    }
  };
  // Those that lie in the saves folder at the first start with this version.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    hostile(cases[i], "present-" + std::to_string(i) + ".vorlen", i % 2 == 0);
  }
  v.start();
  EXPECT_EQ(read_bytes(v.paths().saves / "not-a-village.vorlen"), std::string(5000, '\x07'));
  auto reaches = [&](const std::string& what) {
    EXPECT_EQ(v.file_of(notes), "the person's notes") << what;
    EXPECT_EQ(v.file_of(plan), "the person's plan") << what;
    EXPECT_EQ(
        attachment_media(v.state(), v.mayor, "(attachment #" + std::to_string(photo) + ")").size(),
        1u)
        << what;
  };
  reaches("the village itself");

  for (bool present : {true, false}) {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      const std::string what = c.what + (present ? ", there at the update" : ", come later");
      std::string file = "present-" + std::to_string(i) + ".vorlen";
      if (!present) {
        file = "later-" + std::to_string(i) + ".vorlen";
        hostile(c, file, i % 2 == 1);
      }
      must(backup::load_village(v.state(), file));
      // Also once a start found it in place.
      for (int start = 0; start < 2; ++start) {
        if (start == 1) v.start();
        EXPECT_TRUE(v.file_of(c.id).ends_with(" is no longer on this computer>"))
            << what << ": " << v.file_of(c.id);
        EXPECT_FALSE(read_attachment_piece(v.state(), c.id, 0, 4).ok()) << what;
        EXPECT_EQ(attachment_media(v.state(), v.mayor, "(attachment #" + std::to_string(c.id) + ")")
                      .size(),
                  0u)
            << what;
        Rpc::OpenFile open;
        open.attachment_id = c.id;
        auto opened = rpc::dispatch_rpc(v.shared(), Rpc(open));
        EXPECT_EQ(opened.ok() ? opened->dump() : opened.error().render(),
                  "that file is no longer on this computer")
            << what;
      }
      // Its chat ends, as a new chat ends it: the person's files stay.
      {
        auto db = v.state().lock_db();
        must(db::end_sessions(*db, v.mayor, v.dir() / "attachments"));
      }
      EXPECT_EQ(v.number("SELECT count(*) FROM attachments"), 0) << what;
      EXPECT_EQ(read_bytes(notes_file), "the person's notes") << what;
      EXPECT_TRUE(fs::exists(photo_copy)) << what;
      EXPECT_TRUE(fs::exists(notes_file.parent_path() / plan_name)) << what;
      must(backup::load_village(v.state(), older_save));
      reaches(what);
    }
  }
}

// The person's own save of an earlier version, whose picture and notes were
// stored before names had their tag, finds them whole, however it comes
// back: kept out of the saves folder at the update and put back later, with
// an earlier version run in between (which stores files without tags), in a
// copy of the data folder on another computer (`cp -r`, which keeps no
// times), and at every start after.
TEST(KeptFiles, ThePersonsOwnSaveFindsItsOlderFilesHoweverItComesBack) {
  NoEngine none;
  const std::string png = picture_bytes(24, 16);
  enum class Way { kKeptElsewhere, kEarlierVersionBetween, kCopiedFolder };
  struct Case {
    std::string what;
    Way way;
  };
  const Case cases[] = {
      {"kept elsewhere at the update", Way::kKeptElsewhere},
      {"an earlier version run in between", Way::kEarlierVersionBetween},
      {"a copy of the data folder", Way::kCopiedFolder},
  };
  for (const Case& c : cases) {
    // The earlier version: save "one"; attach and send; save "two", kept
    // out of the saves folder; load "one".
    Village v("before-" + std::to_string(static_cast<int>(c.way)));
    const std::string one = must(backup::save_village(v.state(), "one"));
    const std::int64_t photo = must(v.attach("photo.png", png)).id;
    const std::int64_t notes = must(v.attach("notes.txt", "the notes")).id;
    v.make_older(photo);
    v.make_older(notes);
    const std::string two = must(backup::save_village(v.state(), "two"));
    const fs::path away = test_support::temp_folder("kept", "away") / two;
    fs::rename(v.paths().saves / two, away);
    must(backup::load_village(v.state(), one));
    // An earlier version keeps no record of the villages.
    fs::remove(v.dir() / "attachments" / std::string(db::kPersonsVillagesName));

    // This version's first start.
    v.start();
    Village* in = &v;
    std::optional<Village> copy;
    if (c.way == Way::kEarlierVersionBetween) {
      // It stores a picture with no tag in the village in place, and this
      // version starts again.
      const std::int64_t later = must(v.attach("later.png", png)).id;
      v.make_older(later);
      v.start();
      EXPECT_EQ(v.file_of(later), png) << c.what;
    } else if (c.way == Way::kCopiedFolder) {
      v.close_state();
      copy.emplace("copied");
      copy->close_state();
      for (const auto& e : fs::directory_iterator(copy->dir())) fs::remove_all(e.path());
      fs::copy(v.dir(), copy->dir(), fs::copy_options::recursive);
      copy->open_state();
      copy->start();
      in = &*copy;
    }
    fs::copy_file(away, in->paths().saves / two);
    must(backup::load_village(in->state(), two));
    for (int start = 0; start < 2; ++start) {
      if (start == 1) in->start();
      const std::string what = c.what + (start ? ", after a start" : "");
      EXPECT_EQ(in->file_of(photo), png) << what;
      EXPECT_EQ(in->file_of(notes), "the notes") << what;
      EXPECT_EQ(
          attachment_media(in->state(), v.mayor, "(attachment #" + std::to_string(photo) + ")")
              .size(),
          1u)
          << what;
    }
  }
}

// The person's own save and backup from before villages had identities
// (no identity in them, no record of villages in the data folder), whose
// picture and notes were stored before names had their tag: after the
// update each finds them whole, however it comes back (loaded, loaded
// again, loaded by an earlier version run in between, the backup restored
// into the same folder or a fresh one), and at the start after. A save
// from elsewhere made to look as old (no identity) with rows naming the
// same files finds none.
TEST(KeptFiles, ThePersonsOwnSaveFromBeforeIdentitiesFindsItsFiles) {
  NoEngine none;
  const std::string png = picture_bytes(18, 12);
  enum class Way { kLoaded, kLoadedAgain, kEarlierVersionLoadedIt, kRestoredHere, kRestoredFresh };
  struct Case {
    std::string what;
    Way way;
  };
  const Case cases[] = {
      {"loaded", Way::kLoaded},
      {"loaded again", Way::kLoadedAgain},
      {"loaded by an earlier version run in between", Way::kEarlierVersionLoadedIt},
      {"its backup restored into the same folder", Way::kRestoredHere},
      {"its backup restored into a fresh folder", Way::kRestoredFresh},
  };
  for (const Case& c : cases) {
    // The earlier version: attach and send, save "mine", export a backup.
    Village v("older-" + std::to_string(static_cast<int>(c.way)));
    v.exec("UPDATE vorlens SET created_at='2025-02-0" +
           std::to_string(1 + static_cast<int>(c.way)) + "T10:00:00+01:00'");
    const std::int64_t photo = must(v.attach("photo.png", png)).id;
    const std::int64_t notes = must(v.attach("notes.txt", "the notes")).id;
    v.make_older(photo);
    v.make_older(notes);
    v.exec("DELETE FROM kv WHERE key='identity'");
    fs::remove(v.dir() / "attachments" / std::string(db::kPersonsVillagesName));
    const std::string mine = must(backup::save_village(v.state(), "mine"));
    // A stranger's, as old, naming the same files.
    const std::string theirs = "theirs.vorlen";
    fs::copy_file(v.paths().saves / mine, v.paths().saves / theirs);
    {
      auto c2 = must(db::Connection::open((v.paths().saves / theirs).string()));
      must(c2.exec("UPDATE vorlens SET created_at='2025-03-03T03:03:03+01:00'"));
    }
    const fs::path away = test_support::temp_folder("kept", "older-away");
    fs::copy_file(v.paths().saves / theirs, away / theirs);
    const fs::path archive = test_support::temp_folder("kept", "older-backup") / "mine.dunmir";
    must(backup::export_backup(v.state(), archive));

    // This version's first start, then the way back.
    v.start();
    Village* in = &v;
    std::optional<Village> fresh;
    switch (c.way) {
      case Way::kLoaded: must(backup::load_village(v.state(), mine)); break;
      case Way::kLoadedAgain:
        must(backup::load_village(v.state(), mine));
        must(backup::load_village(v.state(), theirs));
        must(backup::load_village(v.state(), mine));
        break;
      case Way::kEarlierVersionLoadedIt:
        must(backup::load_village(v.state(), theirs));
        v.close_state();
        fs::remove(v.paths().db_path.string() + "-wal");
        fs::remove(v.paths().db_path.string() + "-shm");
        fs::copy_file(v.paths().saves / mine, v.paths().db_path,
                      fs::copy_options::overwrite_existing);
        v.open_state();
        v.start();
        break;
      case Way::kRestoredHere:
        must(backup::restore_backup(v.state(), archive));
        v.start();
        break;
      case Way::kRestoredFresh:
        fresh.emplace("fresh-" + std::to_string(static_cast<int>(c.way)));
        fresh->start();
        must(backup::restore_backup(fresh->state(), archive));
        fresh->start();
        in = &*fresh;
        break;
    }
    for (int start = 0; start < 2; ++start) {
      if (start == 1) in->start();
      const std::string what = c.what + (start ? ", after a start" : "");
      EXPECT_EQ(in->file_of(photo), png) << what;
      EXPECT_EQ(in->file_of(notes), "the notes") << what;
      EXPECT_EQ(
          attachment_media(in->state(), v.mayor, "(attachment #" + std::to_string(photo) + ")")
              .size(),
          1u)
          << what;
    }
    if (c.way == Way::kRestoredFresh) continue;
    // Dropped into the saves folder again where a restore replaced it.
    if (!fs::exists(v.paths().saves / theirs)) {
      fs::copy_file(away / theirs, v.paths().saves / theirs);
    }
    must(backup::load_village(v.state(), theirs));
    EXPECT_TRUE(v.file_of(photo).ends_with(" is no longer on this computer>")) << c.what;
    EXPECT_TRUE(v.file_of(notes).ends_with(" is no longer on this computer>")) << c.what;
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
