// The person's own large values through the program, however the village
// comes back: an 18 MB CSV and a text file of the upload limit (25 MiB),
// each keeping its whole text in the village, a message of 5 MB and a
// model's answer of 6 MB, in a village saved and loaded, exported and
// restored into the same folder and into a fresh one, and started after an
// update (the record of its schema gone, so the start reads it as rows).
// The same rows in villages earlier builds made (tests/fixtures/earlier),
// started after the update. Every message is in the chat and every file is
// served whole; no daily copy stands in. The large files are made here, not
// kept with the fixtures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/agents/seams.h"
#include "core/attach/attach.h"
#include "core/attach/attach_internal.h"
#include "core/attach/extract.h"
#include "core/backup/village_in_place.h"
#include "core/base/base64.h"
#include "core/bridge/bridge.h"
#include "core/db/sqlite.h"
#include "core/db/village_file.h"
#include "core/providers/providers.h"
#include "core/rpc/dispatch.h"
#include "core/rpc/rpc.h"
#include "core/state/state.h"
#include "core/vorlen/vorlen.h"
#include "desktop/open.h"
#include "tests/backup/program_run.h"
#include "tests/base/file_bytes.h"
#include "tests/base/must.h"
#include "tests/base/temp_folder.h"
#include "tests/vorlen/open_again.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::must;

// The bound on a village file's values sits above the most the program
// takes in: the person's page's message, an upload's text of any kind.
static_assert(bridge::kLocalMessageMax <= db::kMaxVillageTextBytes);
static_assert(attach::kMaxUploadBytes <= db::kMaxVillageTextBytes);
static_assert(attach::kOfficeTotalLimit <= db::kMaxVillageTextBytes);
static_assert(attach::kPdfOutputLimit < db::kMaxVillageTextBytes);

// A turn on a crowded machine may wait long for its worker; this bounds a
// hang, not a speed.
constexpr auto kPatience = 120s;

// `bytes` of numbered lines beginning with `head`.
std::string lines_of(std::string_view head, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 64);
  for (std::size_t n = 0; out.size() < bytes; ++n) {
    out += std::string(head) + " " + std::to_string(n) + ",\"quoted\",value\n";
  }
  out.resize(bytes);
  return out;
}

// The person's large values.
struct Large {
  std::string csv = lines_of("big.csv row", 18'000'000);
  std::string txt = lines_of("big.txt line", 26'214'400);  // the upload limit, whole
  std::string said = lines_of("the person's words", 5'000'000);
  std::string answer = lines_of("the model's answer", 6'000'000);
};

const Large& large() {
  static const Large* made = new Large();
  return *made;
}

using Program = test_support::InProcess;

std::int64_t mayor_of(Program& p) {
  auto db = p.state().lock_db();
  return must(db->query_value<std::int64_t>("SELECT id FROM agents WHERE is_mayor=1"));
}

// Answers every model call with the large answer.
class LargeAnswers {
 public:
  LargeAnswers() {
    agents::set_model_caller([](const Settings&, const providers::ModelRequest&,
                                const CancelToken&) -> Result<providers::ModelReply> {
      providers::ModelReply r;
      r.blocks.push_back(Block::Text{large().answer});
      r.stop_reason = "end_turn";
      return r;
    });
  }
  ~LargeAnswers() { agents::set_model_caller({}); }
  LargeAnswers(const LargeAnswers&) = delete;
  LargeAnswers& operator=(const LargeAnswers&) = delete;
};

// Whether the Mayor's chat holds the person's message and the model's
// answer, whole.
bool chat_has_both(Program& p, std::int64_t mayor, std::string* why) {
  auto chat = p.call(Json{{"op", "chat"}, {"agent_id", mayor}});
  if (!chat.ok()) {
    *why = "chat: " + chat.error().render();
    return false;
  }
  bool said = false, answered = false;
  for (const Json& item : (*chat)["items"]) {
    const std::string text = item.value("text", "");
    said |= text.starts_with(large().said);
    answered |= text == large().answer;
  }
  *why = std::string(said ? "" : "the person's message is not in the chat whole; ") +
         (answered ? "" : "the model's answer is not in the chat whole");
  return said && answered;
}

// The files the person attached, by id.
struct Files {
  std::int64_t csv = 0, txt = 0;
};

// What the person finds: both messages in the chat, both files served whole.
void expect_whole(Program& p, std::int64_t mayor, const Files& f, std::string_view way) {
  SCOPED_TRACE(std::string(way));
  std::string why;
  EXPECT_TRUE(chat_has_both(p, mayor, &why)) << why << "\nthe start said: " << p.said();
  EXPECT_EQ(p.said().find("stands in"), std::string::npos) << p.said();
  for (const auto& [id, bytes] : {std::pair{f.csv, &large().csv}, std::pair{f.txt, &large().txt}}) {
    if (id == 0) continue;
    auto file = p.call(Json{{"op", "attachment_file"}, {"id", id}});
    if (!file.ok()) {
      ADD_FAILURE() << "attachment_file " << id << ": " << file.error().render();
      continue;
    }
    EXPECT_TRUE(base64_decode((*file)["data"].get<std::string>()).value_or("") == *bytes)
        << "attachment " << id << " is served whole";
  }
}

std::int64_t attach(Program& p, std::int64_t mayor, const char* name, const std::string& bytes) {
  Json a = must(p.call(
      Json{{"op", "attach"}, {"agent_id", mayor}, {"name", name}, {"data", base64_encode(bytes)}}));
  return a["id"].get<std::int64_t>();
}

bool restore(Program& p, const std::string& archive) {
  auto restored = p.call(Json{{"op", "restore_backup"}, {"path", archive}});
  EXPECT_TRUE(restored.ok()) << "restore_backup: " << restored.error().render();
  if (!restored.ok()) return false;
  p.start();  // the restore is finished by the next start
  return true;
}

TEST(LargeValues, ThePersonsOwnVillageComesBackWholeEveryWay) {
  const fs::path scratch = test_support::temp_folder("large", "values");
  Program p(scratch / "data");
  p.start();
  const std::int64_t mayor = mayor_of(p);
  Files f;
  f.csv = attach(p, mayor, "big.csv", large().csv);
  f.txt = attach(p, mayor, "big.txt", large().txt);
  {
    LargeAnswers answers;
    must(p.call(Json{{"op", "say"},
                     {"agent_id", mayor},
                     {"text", large().said},
                     {"attachments", Json::array({f.csv, f.txt})}}));
    std::string why;
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!chat_has_both(p, mayor, &why) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(chat_has_both(p, mayor, &why)) << why;
  }
  const std::string save = must(p.call(Json{{"op", "save"}, {"name", "own"}}))["file"];
  const std::string archive = must(p.call(Json{{"op", "export_backup"}}))["path"];
  const std::string kept = (scratch / "own.dunmir").string();
  fs::copy_file(archive, kept);

  auto loaded = p.call(Json{{"op", "load"}, {"file", save}});
  ASSERT_TRUE(loaded.ok()) << "load: " << loaded.error().render();
  expect_whole(p, mayor, f, "its save loaded");

  if (restore(p, kept)) expect_whole(p, mayor, f, "its backup restored into the same folder");

  // The first start after an update: no record of the schema this version
  // left, so the village is read as rows into a new database.
  p.stop();
  fs::remove(p.paths().root / backup::kSchemaRecord);
  p.start();
  EXPECT_NE(p.said().find("the village was read as rows into a new database"), std::string::npos)
      << p.said();
  expect_whole(p, mayor, f, "started after an update");
  p.stop();

  Program fresh(scratch / "fresh");
  fresh.start();
  if (restore(fresh, kept))
    expect_whole(fresh, mayor, f, "its backup restored into a fresh folder");
}

// The same rows as an earlier build kept them: the files' texts in their
// rows, the message and the answer in the Mayor's first chat. That build
// served them all; the first start after the update reads them as rows.
TEST(LargeValues, AnEarlierVersionsVillageStartsWholeAfterTheUpdate) {
  for (const char* commit : {"1607e5b", "dd695aa"}) {
    SCOPED_TRACE(commit);
    const fs::path fixture = fs::path(VORLEN_EARLIER_FIXTURES) / commit / "village";
    Program p(test_support::temp_folder("large", commit) / "data");
    const fs::path root = p.paths().root;
    fs::copy(fixture, root, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    ::chmod(root.c_str(), 0700);
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      ::chmod(e.path().c_str(), e.is_directory() ? 0700 : 0600);
    }
    Files f;
    {
      db::Connection c = must(db::Connection::open(p.paths().db_path.string()));
      // Each file named as that build named the photo beside it.
      const std::string photo = must(c.query_value<std::string>("SELECT path FROM attachments"));
      const std::string folder = photo.substr(0, photo.rfind('/') + 1);
      const bool tagged = std::string_view(commit) == "dd695aa";
      std::int64_t id = 2;
      for (auto [name, bytes, out] : {std::tuple{"big.csv", &large().csv, &f.csv},
                                      std::tuple{"big.txt", &large().txt, &f.txt}}) {
        const std::string leaf =
            std::to_string(id) + (tagged ? "-5e5e5e5e5e5e5e5e-" : "-") + std::string(name);
        test_support::write_bytes(root / "attachments" / "1" / leaf, *bytes);
        must(c.execute(
            "INSERT INTO attachments(id, conversation_id, agent_id, name, kind, path, size, text, "
            "created_at) VALUES(?, 1, 1, ?, 'text', ?, ?, ?, '2026-12-16T23:25:00+00:00')",
            {id, name, folder + leaf, static_cast<std::int64_t>(bytes->size()), *bytes}));
        *out = id++;
      }
      must(c.execute(
          "INSERT INTO messages(session_id, agent_id, role, kind, text, blocks, created_at) "
          "VALUES(1, 1, 'user', 'human', ?1, json_array(json_object('type', 'text', 'text', ?1)), "
          "'2026-12-16T23:25:01+00:00')",
          {large().said}));
      must(c.execute(
          "INSERT INTO messages(session_id, agent_id, role, kind, text, blocks, created_at) "
          "VALUES(1, 1, 'assistant', 'assistant', ?1, json_array(json_object('type', 'text', "
          "'text', ?1)), '2026-12-16T23:25:02+00:00')",
          {large().answer}));
    }
    p.start();
    EXPECT_NE(p.said().find("the village was read as rows into a new database"), std::string::npos)
        << p.said();
    expect_whole(p, mayor_of(p), f, "started after the update");
    p.start();
    expect_whole(p, mayor_of(p), f, "started again");
  }
}

}  // namespace
}  // namespace vorlen
