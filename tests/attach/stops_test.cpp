// An upload stopped at any step (a quit or a kill while the phone sends)
// and the page's keyed resend after the next start: one row, the whole
// bytes, a picture prepared, nothing left behind. The disk is taken as a
// kill at the step would leave it (the data folder copied whole there), and
// the next start runs on that copy.
#include <gtest/gtest.h>

#include <fstream>

#include "core/attach/attach.h"
#include "core/attach/extract.h"
#include "core/backup/backup.h"
#include "core/base/base64.h"
#include "core/db/open.h"
#include "core/db/sessions.h"
#include "core/settings/settings.h"
#include "tests/attach/fixtures.h"
#include "tests/backup/backup_fixture.h"

namespace vorlen::attach {
namespace {

using backup::testing::DataFolder;
using db::testing::must;
using namespace vorlen::attach::testing;
namespace fs = std::filesystem;

std::string picture_bytes() {
  fs::path file = test_support::temp_folder("stops", "picture") / "p.png";
  make_picture(file, 64, 48);
  return read_bytes(file);
}

// The names an upload makes for a moment: its temporary files beside the
// chat's, and the copies its text is read from.
std::vector<std::string> upload_leftovers(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root / "attachments", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(".")) out.push_back(name);
  }
  for (fs::directory_iterator it(root / "tmp" / "attach", ec), end; !ec && it != end;
       it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  return out;
}

// A start on a data folder a kill left: the folder tidied before the
// database opens, the uploads cut short finished once it has.
std::shared_ptr<CoreState> start_on(const fs::path& root) {
  Paths paths = Paths::under(root);
  must(backup::tidy_data_folder(paths));
  CoreStateInit init;
  init.paths = paths;
  init.settings = std::make_shared<const Settings>(must(load_settings(paths.settings_path)));
  auto state = CoreState::create(must(db::open_database(paths.db_path)), std::move(init));
  {
    auto db = state->lock_db();
    must(db::finish_interrupted_uploads(*db, root));
  }
  return state;
}

std::int64_t count(CoreState& state, const std::string& sql) {
  auto db = state.lock_db();
  return must(db->query_value<std::int64_t>(sql));
}

struct HookGuard {
  ~HookGuard() { set_upload_step_hook({}); }
};

// The start's finishing can fail itself (here the kept name is one the
// file system refuses): the temporary stays, the only copy of the row's
// file, and is put in place by a later start that can.
TEST(UploadStops, AFinishThatFailsKeepsTheFileForTheNextStart) {
  const fs::path root = test_support::temp_folder("stops", "finish-fails");
  const fs::path chat = root / "attachments" / "7";
  fs::create_directories(chat);
  const fs::path temp = chat / ".upload-0123abcd.part";
  std::ofstream(temp, std::ios::binary) << "the only copy";
  auto c = must(db::open_database(root / "vorlen.sqlite"));
  auto keep = [&](const std::string& name) {
    must(c.execute("DELETE FROM attachments"));
    must(c.execute(
        "INSERT INTO attachments(conversation_id, agent_id, name, kind, path, size, created_at) "
        "VALUES(7, 1, 'a.txt', 'text', ?, 13, '')",
        {"attachments/7/" + name}));
  };
  keep("1-0123abcd-" + std::string(300, 'x') + ".txt");  // too long a name to take
  must(db::finish_interrupted_uploads(c, root));
  ASSERT_TRUE(fs::exists(temp));

  keep("1-0123abcd-a.txt");
  must(db::finish_interrupted_uploads(c, root));
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(read_bytes(chat / "1-0123abcd-a.txt"), "the only copy");
}

TEST(UploadStops, AStopAtAnyStepThenTheKeyedResendStoresOneWholeFile) {
  HookGuard unhook;
  const std::string png = picture_bytes();
  const std::string pdf = make_pdf({"the minutes"});
  struct Case {
    std::string step, name, bytes;
    bool picture;
    bool mid_preparation = false;  // a half-written copy for the model too
  };
  const Case cases[] = {
      {"upload: text copy written", "minutes.pdf", pdf, false},
      {"upload: file written", "notes.txt", "the notes, whole", false},
      {"upload: file written", "photo.png", png, true},
      {"upload: file written", "photo.png", png, true, true},
      {"upload: picture prepared", "photo.png", png, true},
      {"upload: row kept", "photo.png", png, true},
      {"upload: row kept", "notes.txt", "the notes, whole", false},
      {"upload: in place", "photo.png", png, true},
  };
  for (const Case& c : cases) {
    const std::string what = c.step + " (" + c.name + (c.mid_preparation ? ", mid-way" : "") + ")";
    DataFolder data("stops");
    data.found("Oakhold");
    const std::int64_t mayor = data.number("SELECT id FROM agents WHERE is_mayor=1");
    const fs::path disk = test_support::temp_folder("stops", "disk");
    fs::remove_all(disk);

    // The first send; the disk as a kill at the step leaves it.
    bool reached = false;
    set_upload_step_hook([&](std::string_view at) {
      if (at != c.step || reached) return;
      reached = true;
      fs::copy(data.dir(), disk, fs::copy_options::recursive);
      if (!c.mid_preparation) return;
      for (const auto& e : fs::recursive_directory_iterator(disk / "attachments")) {
        std::string name = e.path().filename().string();
        if (name.starts_with(db::kUploadTempPrefix) && name.ends_with(db::kUploadTempSuffix)) {
          std::ofstream(model_picture_path(e.path())) << "\xFF\xD8 half";
        }
      }
    });
    ASSERT_TRUE(store_attachment(data.state(), mayor, c.name, base64_encode(c.bytes), "f-1").ok())
        << what;
    set_upload_step_hook({});
    ASSERT_TRUE(reached) << what;

    auto state = start_on(disk);
    // Whatever is listed has its whole file.
    for (const Attachment& a : must(chat_attachments(*state, mayor))) {
      auto f = read_attachment_file(*state, a.id);
      ASSERT_TRUE(f.ok()) << what << ": " << f.error().render();
      EXPECT_EQ(f->bytes, c.bytes) << what;
    }
    EXPECT_EQ(upload_leftovers(disk), std::vector<std::string>()) << what;

    // The page's resend with the same key, twice.
    std::vector<Attachment> answers;
    for (int i = 0; i < 2; ++i) {
      answers.push_back(
          must(store_attachment(*state, mayor, c.name, base64_encode(c.bytes), "f-1")));
    }
    ASSERT_EQ(count(*state, "SELECT count(*) FROM attachments"), 1) << what;
    const std::int64_t id = count(*state, "SELECT id FROM attachments");
    for (const Attachment& a : answers) {
      EXPECT_EQ(a.id, id) << what;
      if (c.picture) {
        EXPECT_TRUE(a.readable) << what << ": the picture is prepared";
      }
    }
    auto f = read_attachment_file(*state, id);
    ASSERT_TRUE(f.ok()) << what << ": " << f.error().render();
    EXPECT_EQ(f->bytes, c.bytes) << what;
    if (c.picture) {
      std::string kept;
      {
        auto db = state->lock_db();
        kept = must(db->query_value<std::string>("SELECT path FROM attachments"));
      }
      fs::path copy = model_picture_path(stored_attachment_path(*state, kept));
      EXPECT_TRUE(fs::exists(copy)) << what;
      EXPECT_GT(fs::file_size(copy), 100u) << what;
    }
    EXPECT_EQ(upload_leftovers(disk), std::vector<std::string>()) << what;
    // The chat's files: the attachment and a picture's copy, no more.
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(disk / "attachments")) {
      files += e.is_regular_file();
    }
    EXPECT_EQ(files, c.picture ? 2u : 1u) << what;
    state.reset();
    fs::remove_all(disk);
  }
}

}  // namespace
}  // namespace vorlen::attach
