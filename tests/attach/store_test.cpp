// Attachments through the operations: uploads and their refusals, the
// listing and the file handed back, the blocks written into the human's
// message, and the media the model receives in the turn's request.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "core/attach/attach.h"
#include "core/attach/extract.h"
#include "core/base/base64.h"
#include "core/platform/file_names.h"
#include "tests/attach/fixtures.h"
#include "tests/chat/chat_fixture.h"
#include "tests/fakes/anthropic_fake.h"
#include "tests/rpc/file_pieces.h"

namespace vorlen::attach {
namespace {

using namespace testing;
using chat::testing::ChatEngine;
using fakes::AnthropicFake;

// The reader of uploads goes back to its defaults after each case.
struct ReaderGuard {
  ~ReaderGuard() { set_pdf_reader({}); }
};

struct Uploads : ChatEngine {
  using ChatEngine::ChatEngine;
  ReaderGuard guard;

  Result<Json> attach(const std::string& name, const std::string& bytes, std::int64_t agent = 0,
                      std::optional<std::string> key = std::nullopt) {
    Rpc::Attach r;
    r.agent_id = agent ? agent : mayor;
    r.name = name;
    r.data = base64_encode(bytes);
    r.key = std::move(key);
    return rpc::dispatch_rpc(state, Rpc(r));
  }
  Result<Json> attach_keyed(const std::string& name, const std::string& bytes,
                            const std::string& key, std::int64_t agent = 0) {
    return attach(name, bytes, agent, key);
  }
  // The files in the agent's current chat's folder (a picture's model copy
  // among them), and every temporary name beside them.
  std::vector<std::string> files_in_chat(std::int64_t agent = 0) {
    std::int64_t conversation;
    {
      auto db = state->lock_db();
      conversation = work::current_conversation(*db, agent ? agent : mayor).value();
    }
    std::vector<std::string> names;
    fs::path folder = root / "attachments" / std::to_string(conversation);
    if (!fs::exists(folder)) return names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::int64_t stored(const std::string& name, const std::string& bytes, std::int64_t agent = 0) {
    auto r = attach(name, bytes, agent);
    EXPECT_TRUE(r.ok()) << name << ": " << (r.ok() ? "" : r.error().render());
    return r.ok() ? (*r)["id"].get<std::int64_t>() : 0;
  }
  std::int64_t count(const std::string& table) {
    return value<std::int64_t>("SELECT count(*) FROM " + table);
  }
  // The row's path as kept, and where its file is now.
  std::string kept_path_of(std::int64_t id) {
    return value<std::string>("SELECT path FROM attachments WHERE id=?", {id});
  }
  std::string path_of(std::int64_t id) {
    return stored_attachment_path(*state, kept_path_of(id)).string();
  }
  // The stored file's name after its id and tag.
  static std::string untagged(const fs::path& file) {
    std::string name = file.filename().string();
    std::size_t id_end = name.find('-');
    std::size_t tag_end = name.find('-', id_end + 1);
    return tag_end == std::string::npos ? name : name.substr(tag_end + 1);
  }
};

TEST(Uploads, TheRefusalsStoreNothing) {
  Uploads u;
  std::string whole = base64_encode("hello");
  struct Case {
    std::string data, error;
  };
  const Case cases[] = {
      {"aGVsbG8", "that file didn't arrive whole"},  // padding missing
      {"aGVsbG8==", "that file didn't arrive whole"},
      {"not base64!", "that file didn't arrive whole"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(u.error(R"({"op":"attach","agent_id":)" + std::to_string(u.mayor) +
                      R"(,"name":"a.txt","data":")" + c.data + "\"}"),
              c.error);
  }
  auto bad = u.attach("../bad.xlsx", "PK not really");
  EXPECT_EQ(bad.ok() ? "" : bad.error().render(),
            "couldn't read bad.xlsx: not a readable Office file");

  std::string limit(kMaxUploadBytes, 'a');
  auto over = u.attach("big.txt", limit + "a");
  EXPECT_EQ(over.ok() ? "" : over.error().render(), "that file is over 25 MB");
  EXPECT_EQ(u.count("attachments"), 0);
  EXPECT_FALSE(fs::exists(u.root / "attachments") && !fs::is_empty(u.root / "attachments"));

  // Exactly 25 MiB is taken.
  std::int64_t id = u.stored("big.txt", limit);
  EXPECT_EQ(fs::file_size(u.path_of(id)), kMaxUploadBytes);
}

TEST(Uploads, NamesKindsAndFiles) {
  Uploads u;
  struct Case {
    std::string given, bytes, name, kind;
    bool readable;
  };
  std::string long_cyrillic;
  for (int i = 0; i < 116; ++i) long_cyrillic += "ж";
  long_cyrillic += ".txt";
  const Case cases[] = {
      {"C:\\Users\\me\\Report (final).DOCX", make_docx({"final words"}), "Report _final_.DOCX",
       "word", true},
      {".env", "KEY=1", "env", "file", false},
      {"...", "x", "file", "file", false},
      {std::string(300, 'n') + ".txt", "n", std::string(120, 'n'), "file", false},
      {long_cyrillic, "words", long_cyrillic, "text", true},
      {"old.doc", "binary", "old.doc", "word", false},
  };
  for (const Case& c : cases) {
    Json a = u.attach(c.given, c.bytes).value();
    EXPECT_EQ(a["name"], c.name);
    EXPECT_EQ(a["kind"], c.kind) << c.name;
    EXPECT_EQ(a["readable"], c.readable) << c.name;
    EXPECT_EQ(a["read_from_scan"], false);
    EXPECT_EQ(a["size"], c.bytes.size());
    EXPECT_EQ(a["agent_id"], u.mayor);
    std::int64_t id = a["id"];
    fs::path file = u.path_of(id);
    EXPECT_EQ(file.parent_path(),
              u.root / "attachments" / std::to_string(a["conversation_id"].get<std::int64_t>()));
    EXPECT_TRUE(file.filename().string().starts_with(std::to_string(id) + "-"));
    EXPECT_LE(file.filename().string().size() + kModelPictureSuffix.size(), kMaxFileNameBytes);
    EXPECT_EQ(read_bytes(file), c.bytes);
    EXPECT_EQ((fs::status(file).permissions() & fs::perms::all),
              fs::perms::owner_read | fs::perms::owner_write);
  }
  // Kept relative to the data folder, with a tag of its own after the id.
  std::string kept = u.kept_path_of(1);
  EXPECT_TRUE(kept.starts_with("attachments/1/1-")) << kept;
  EXPECT_TRUE(kept.ends_with("-Report _final_.DOCX")) << kept;
  EXPECT_EQ(kept.size(), std::string("attachments/1/1-").size() + 16 + 1 + 19) << kept;

  // Listed in id order, and each handed back whole.
  Json listed = u.ok(R"({"op":"attachments","agent_id":)" + std::to_string(u.mayor) + "}");
  ASSERT_EQ(listed.size(), std::size(cases));
  EXPECT_EQ(listed[0]["name"], "Report _final_.DOCX");
  EXPECT_EQ(listed[0].size(), 9u);  // no path, text or recognised text
  Json file = u.ok(R"({"op":"attachment_file","id":2})");
  EXPECT_EQ(file, (Json{{"data", base64_encode("KEY=1")}, {"name", "env"}}));
  fs::remove(u.path_of(2));
  EXPECT_EQ(u.error(R"({"op":"attachment_file","id":2})"), "env is no longer on this computer");
  EXPECT_EQ(u.error(R"({"op":"attachment_file","id":99})"), "Query returned no rows");

  // Not sent yet, they go with the person into a new chat; once sent, they
  // stay with the chat they were sent in.
  u.ok(R"({"op":"new_chat","agent_id":)" + std::to_string(u.mayor) + "}");
  Json carried = u.ok(R"({"op":"attachments","agent_id":)" + std::to_string(u.mayor) + "}");
  ASSERT_EQ(carried.size(), std::size(cases));
  for (std::size_t i = 0; i < carried.size(); ++i) EXPECT_EQ(carried[i]["id"], listed[i]["id"]);
  u.ok(R"({"op":"say","agent_id":)" + std::to_string(u.mayor) +
       R"(,"text":"all of them","attachments":[1,2,3,4,5,6]})");
  u.until_rest(u.mayor);
  u.ok(R"({"op":"new_chat","agent_id":)" + std::to_string(u.mayor) + "}");
  EXPECT_EQ(u.ok(R"({"op":"attachments","agent_id":)" + std::to_string(u.mayor) + "}"),
            Json::array());
}

// A name of many multi-byte characters is stored whatever the id: the file's
// name, its picture copy's and every temporary name beside them fit the
// file system's 255 bytes, and the person still sees the name they gave.
TEST(Uploads, LongNonLatinNamesFitWhateverTheId) {
  Uploads u;
  std::string ho, zh;
  for (int i = 0; i < 100; ++i) ho += "\xE5\xA0\xB1";  // 報
  for (int i = 0; i < 116; ++i) zh += "\xD0\xB6";      // ж
  fs::path pictures = fresh_folder("long-names");
  make_picture(pictures / "p.png", 30, 20);
  const std::string png = read_bytes(pictures / "p.png");
  struct Case {
    std::int64_t id;  // the id the upload gets
    std::string name, bytes;
    bool picture;
  };
  const Case cases[] = {
      {1, ho + ".txt", "words", false},     {9, ho + ".txt", "words", false},
      {10, ho + ".txt", "words", false},    {123456, zh + ".md", "words", false},
      {9876543210, ho + ".png", png, true}, {999999999999999, ho + ".jpeg", png, true},
  };
  for (const Case& c : cases) {
    // Ids are handed out after the highest one there is.
    u.sql(
        "INSERT OR IGNORE INTO attachments(id, conversation_id, agent_id, name, kind, path, size, "
        "created_at) "
        "VALUES(" +
        std::to_string(c.id - 1) + ", 0, 0, 'x', 'file', '', 0, '')");
    auto r = u.attach(c.name, c.bytes);
    ASSERT_TRUE(r.ok()) << c.id << ": " << r.error().render();
    EXPECT_EQ((*r)["id"], c.id);
    EXPECT_EQ((*r)["name"], c.name);
    EXPECT_EQ((*r)["readable"], true) << c.id;
    fs::path file = u.path_of(c.id);
    EXPECT_EQ(read_bytes(file), c.bytes);
    const std::string stored = file.filename().string();
    EXPECT_TRUE(stored.starts_with(std::to_string(c.id) + "-")) << stored;
    EXPECT_TRUE(Uploads::untagged(file).starts_with("\xE5") ||
                Uploads::untagged(file).starts_with("\xD0"))
        << stored;
    EXPECT_LE(stored.size() + kModelPictureSuffix.size(), kMaxFileNameBytes);
    EXPECT_EQ(fs::path(c.name).extension(), file.extension());
    EXPECT_EQ(fs::exists(model_picture_path(file)), c.picture) << stored;
    Json back = u.ok(R"({"op":"attachment_file","id":)" + std::to_string(c.id) + "}");
    EXPECT_EQ(back["name"], c.name);
  }
}

// A big file goes back to a page on a slow link piece by piece.
TEST(Uploads, AFileIsHandedBackInPieces) {
  Uploads u;
  std::int64_t id = u.stored("dump.bin", testing_support::piece_test_bytes());
  const std::string request = R"({"op":"attachment_file","id":)" + std::to_string(id);
  testing_support::check_file_pieces(
      [&](const std::string& keys) { return u.op(request + keys + "}"); }, "dump.bin");
  // A piece fails where the whole file does.
  EXPECT_EQ(u.error(R"({"op":"attachment_file","id":99,"offset":0,"length":10})"),
            "Query returned no rows");
  fs::resize_file(u.path_of(id), kMaxUploadBytes + 1);
  EXPECT_EQ(u.error(request + R"(,"offset":0,"length":10})"),
            "dump.bin is no longer on this computer");
  fs::remove(u.path_of(id));
  EXPECT_EQ(u.error(request + R"(,"offset":0,"length":10})"),
            "dump.bin is no longer on this computer");
}

// An attachment's file can be put back by a restore while a page reads it:
// its pieces are of one version, as a workspace file's are.
TEST(Uploads, PiecesAreOfOneVersion) {
  Uploads u;
  std::int64_t id = u.stored("report.txt", "first");
  const std::string request = R"({"op":"attachment_file","id":)" + std::to_string(id);
  testing_support::check_pieces_across_versions(
      [&](const std::string& keys) { return u.op(request + keys + "}"); }, u.path_of(id));
}

// A file that cannot take its name takes its row and key with it, and
// leaves nothing of itself; the name's holder (here a folder) is never
// replaced.
TEST(Uploads, AFileThatCannotBeWrittenLeavesNoRow) {
  Uploads u;
  struct HookGuard {
    ~HookGuard() { set_upload_step_hook({}); }
  } unhook;
  fs::path blocker;
  set_upload_step_hook([&](std::string_view step) {
    if (step != "upload: row kept") return;
    std::string kept =
        u.value<std::string>("SELECT path FROM attachments ORDER BY id DESC LIMIT 1");
    blocker = stored_attachment_path(*u.state, kept);
    fs::create_directories(blocker / "inside");
  });
  auto r = u.attach_keyed("a.txt", "hello", "k-blocked");
  EXPECT_FALSE(r.ok());
  set_upload_step_hook({});
  EXPECT_EQ(u.count("attachments"), 0);
  EXPECT_EQ(u.count("kv WHERE key LIKE 'upload_key:%'"), 0);
  EXPECT_EQ(u.ok(R"({"op":"attachments","agent_id":)" + std::to_string(u.mayor) + "}"),
            Json::array());
  ASSERT_FALSE(blocker.empty());
  EXPECT_TRUE(fs::exists(blocker / "inside"));
  // Nothing of the upload is left beside the folder.
  EXPECT_EQ(u.files_in_chat(), std::vector<std::string>{blocker.filename()});
  // The key is free for the file once it can be stored.
  EXPECT_TRUE(u.attach_keyed("a.txt", "hello", "k-blocked").ok());
}

TEST(Uploads, BlocksWrittenIntoTheMessage) {
  Uploads u;
  std::string exact(kMessageTextChars, 'x');
  std::int64_t t1 = u.stored("exact.txt", exact);
  std::int64_t t2 = u.stored("over.txt", exact + "y");
  std::int64_t doc = u.stored("notes.md", "# notes");
  std::int64_t pic = u.stored("broken.png", "not a picture");
  std::int64_t scan = u.stored("scan.pdf", "%PDF broken");  // no reader can read it
  std::int64_t bin = u.stored("data.bin", "\x01\x02");
  {
    auto db = u.state->lock_db();
    (void)db->execute("UPDATE attachments SET ocr='seen words' WHERE id=?", {scan});
  }
  std::int64_t plain_scan = u.stored("plain.pdf", "%PDF broken");
  const std::string s1 = std::to_string(scan), s2 = std::to_string(plain_scan),
                    p = std::to_string(pic);

  struct Case {
    std::vector<std::int64_t> ids;
    std::string text;  // what follows "look"
  };
  const Case cases[] = {
      {{}, ""},
      {{t1}, "\n\n[Attached text: exact.txt]\n" + exact + "\n[End of exact.txt]"},
      {{t2},
       "\n\n[Attached text: over.txt]\n" + exact +
           "\n[… the rest of the file is cut off]\n[End of over.txt]"},
      {{doc, doc},
       "\n\n[Attached text: notes.md]\n# notes\n[End of notes.md]\n\n[Attached text: notes.md]\n# "
       "notes\n[End of notes.md]"},
      {{pic},
       "\n\n[Attached image: broken.png. Its contents can't be read (a scanned PDF, or a kind of "
       "file Dunmir doesn't read), so ask the human about it if you need them.]"},
      {{bin},
       "\n\n[Attached file: data.bin. Its contents can't be read (a scanned PDF, or a kind of file "
       "Dunmir doesn't read), so ask the human about it if you need them.]"},
      {{scan},
       "\n\n[Attached PDF: scan.pdf (attachment #" + s1 +
           "). It's a scan without a text layer; its words as read on this computer follow and may "
           "have mistakes. If you can see the PDF itself, go by that.]\nseen words\n[End of "
           "scan.pdf]"},
      {{plain_scan},
       "\n\n[Attached PDF: plain.pdf (attachment #" + s2 +
           "). It's a scan without a text layer: if you can see it, read it; if not, ask the human "
           "what it says.]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_with_attachments(*u.state, u.mayor, "look", c.ids).value(), "look" + c.text);
  }
  {
    auto db = u.state->lock_db();
    (void)db->execute("UPDATE attachments SET text='' WHERE id=?", {pic});
  }
  EXPECT_EQ(message_with_attachments(*u.state, u.mayor, "", {pic}).value(),
            "\n\n[Attached picture: broken.png (attachment #" + p + ")]");

  // Refusals: an unknown id, a file of another chat; nothing is delivered.
  auto unknown = message_with_attachments(*u.state, u.mayor, "look", {doc, 999});
  EXPECT_EQ(unknown.ok() ? "" : unknown.error().render(), "no attachment #999");
  std::int64_t other = u.add_agent("other");
  auto foreign = message_with_attachments(*u.state, other, "look", {doc});
  EXPECT_EQ(foreign.ok() ? "" : foreign.error().render(), "notes.md belongs to another chat");
  EXPECT_EQ(
      u.error(R"({"op":"say","text":"look","attachments":[)" + std::to_string(doc) + R"(,999]})"),
      "no attachment #999");
  // An empty list reads nothing, even for an agent without a chat.
  std::int64_t sessions = u.count("sessions");
  EXPECT_EQ(message_with_attachments(*u.state, other, "as is", {}).value(), "as is");
  EXPECT_EQ(u.count("sessions"), sessions);
}

TEST(Uploads, MediaForTheModel) {
  Uploads u;
  make_picture(u.root / "p.png", 60, 40);
  std::int64_t pic = u.stored("p.png", read_bytes(u.root / "p.png"));
  std::int64_t unprepared = u.stored("q.png", "not a picture");
  std::int64_t scan = u.stored("scan.pdf", "%PDF broken");
  std::int64_t text = u.stored("t.txt", "words");
  std::int64_t big_scan = u.stored("big.pdf", "%PDF broken");
  {
    auto db = u.state->lock_db();
    (void)db->execute("UPDATE attachments SET size=? WHERE id=?", {kMaxModelPdfBytes, scan});
    (void)db->execute("UPDATE attachments SET size=? WHERE id=?",
                      {kMaxModelPdfBytes + 1, big_scan});
  }
  std::int64_t other = u.add_agent("other");
  std::int64_t foreign = u.stored("f.pdf", "%PDF broken", other);
  auto ref = [](std::int64_t id) { return "(attachment #" + std::to_string(id) + ")"; };

  struct Case {
    std::string text;
    std::vector<std::string> names;  // of the blocks, in order
  };
  const Case cases[] = {
      {ref(pic) + " and " + ref(scan), {"p.png", "scan.pdf"}},
      {ref(scan) + ref(scan), {"scan.pdf", "scan.pdf"}},
      {"(attachment #+" + std::to_string(pic), {"p.png"}},
      {"(attachment #) (attachment #x) (attachment #1x)", {}},
      {ref(unprepared) + ref(text) + ref(big_scan) + ref(foreign) + ref(999), {}},
      {"(attachment #99999999999999999999)", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    for (const Block& b : attachment_media(*u.state, u.mayor, c.text)) {
      names.push_back(b.as<Block::Image>()->name);
    }
    EXPECT_EQ(names, c.names) << c.text;
  }
  auto blocks = attachment_media(*u.state, u.mayor, ref(pic) + ref(scan));
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(*blocks[0].as<Block::Image>(),
            (Block::Image{model_picture_path(u.path_of(pic)).string(), "image/jpeg", "p.png"}));
  EXPECT_EQ(*blocks[1].as<Block::Image>(),
            (Block::Image{u.path_of(scan), "application/pdf", "scan.pdf"}));
}

TEST(Uploads, ThroughATurnOnTheAnthropicStandIn) {
  AnthropicFake api;
  api.expect_key("sk-ant-test");
  Uploads u("daily_budget = 5.0\n[anthropic]\napi_key = \"sk-ant-test\"\nbase_url = \"" +
            api.base_url() + "\"\n");
  u.sql("UPDATE agents SET model='claude-sonnet-5-5' WHERE id=" + std::to_string(u.mayor));
  const std::string m = std::to_string(u.mayor);

  Json pdf = u.attach("minutes.pdf", make_pdf({"Budget approved for the mill"})).value();
  Json doc = u.attach("plan.docx", make_docx({"Plant beans in May"})).value();
  EXPECT_EQ(pdf["readable"], fs::exists("/usr/bin/pdftotext"));
  EXPECT_EQ(doc["readable"], true);
  make_picture(u.root / "wide.png", 3000, 200);
  Json wide = u.attach("wide.png", read_bytes(u.root / "wide.png")).value();
  EXPECT_EQ(wide["readable"], true);
  EXPECT_EQ(picture_size(model_picture_path(u.path_of(wide["id"]))),
            (std::pair<int, int>{1568, 105}));
  // A PDF without a text layer, and one whose reader hangs until its limit.
  Json scan = u.attach("scan.pdf", make_pdf({""})).value();
  EXPECT_EQ(scan["readable"], false);
  set_pdf_reader({stand_in_reader(u.root, "sleep 600").string(), std::chrono::milliseconds(300)});
  Json stuck = u.attach("stuck.pdf", make_pdf({"never read"})).value();
  EXPECT_EQ(stuck["readable"], false);
  set_pdf_reader({});

  auto ids = [](std::initializer_list<Json> list) {
    std::string out;
    for (const Json& j : list) out += (out.empty() ? "" : ",") + j["id"].dump();
    return out;
  };
  u.ok(R"({"op":"say","agent_id":)" + m + R"(,"text":"read these","attachments":[)" +
       ids({pdf, doc, wide, scan}) + "]}");
  u.until_rest(u.mayor);
  ASSERT_EQ(api.requests().size(), 1u);
  Json user = Json::parse(api.requests()[0].body)["messages"].back();
  ASSERT_EQ(user["role"], "user");
  std::string all = user.dump();
  if (fs::exists("/usr/bin/pdftotext")) {
    EXPECT_NE(all.find("Budget approved for the mill"), std::string::npos);
  }
  EXPECT_NE(all.find("Plant beans in May"), std::string::npos);
  std::vector<std::string> types, media;
  for (const Json& block : user["content"]) {
    types.push_back(block["type"]);
    if (block.contains("source")) media.push_back(block["source"]["media_type"]);
  }
  EXPECT_EQ(std::count(types.begin(), types.end(), "image"), 1) << all.substr(0, 400);
  EXPECT_EQ(std::count(types.begin(), types.end(), "document"), 1);
  EXPECT_EQ(media, (std::vector<std::string>{"image/jpeg", "application/pdf"}));
  // The stored message shows the human's words with the files written in.
  auto chat = u.messages_of(u.mayor);
  ASSERT_GE(chat.size(), 1u);
  EXPECT_EQ(chat[0].text.rfind("read these\n\n[Attached", 0), 0u);
}

// A page gives each file it sends with a message a key, the same on every
// send of that message; the program stores the file once for the key.
TEST(UploadKeys, AFileSentAgainIsStoredOnce) {
  Uploads u;
  Json first = u.attach_keyed("notes.txt", "minutes", "k-1").value();
  struct Case {
    std::string what, name, bytes, key;
    bool same;  // answers the first upload's attachment
    std::string error;
  };
  const Case cases[] = {
      {"sent again", "notes.txt", "minutes", "k-1", true, ""},
      {"sent a third time", "notes.txt", "minutes", "k-1", true, ""},
      {"another key", "notes.txt", "minutes", "k-2", false, ""},
      {"no key", "notes.txt", "minutes", "", false, ""},
      {"the key with other bytes", "notes.txt", "other minutes", "k-1", false,
       "that key was already used for another file"},
      {"the key with another name", "minutes.txt", "minutes", "k-1", false,
       "that key was already used for another file"},
  };
  std::int64_t rows = 1;
  for (const Case& c : cases) {
    auto got = u.attach_keyed(c.name, c.bytes, c.key);
    if (!c.error.empty()) {
      EXPECT_EQ(got.ok() ? "<stored>" : got.error().render(), c.error) << c.what;
    } else if (c.same) {
      EXPECT_EQ(got.value(), first) << c.what;
    } else {
      ASSERT_TRUE(got.ok()) << c.what;
      EXPECT_NE((*got)["id"], first["id"]) << c.what;
      ++rows;
    }
    EXPECT_EQ(u.count("attachments"), rows) << c.what;
    EXPECT_EQ(u.files_in_chat().size(), static_cast<std::size_t>(rows)) << c.what;
  }

  // The key with another agent is another upload's.
  std::int64_t other = u.add_agent("other");
  auto elsewhere = u.attach_keyed("notes.txt", "minutes", "k-1", other);
  EXPECT_EQ(elsewhere.ok() ? "<stored>" : elsewhere.error().render(),
            "that key was already used for another file");

  // The array form carries the key as its fourth element.
  std::string m = std::to_string(u.mayor);
  EXPECT_EQ(
      u.ok(R"(["attach",)" + m + R"(,"notes.txt",")" + base64_encode("minutes") + R"(","k-1"])"),
      first);

  // Not sent when its chat closes, the file goes with the person into the
  // new chat, where the key answers that one copy.
  const std::string first_file = u.path_of(first["id"]);
  u.ok(R"({"op":"new_chat","agent_id":)" + m + "}");
  Json again = u.attach_keyed("notes.txt", "minutes", "k-1").value();
  EXPECT_EQ(again["id"], first["id"]);
  EXPECT_EQ(u.path_of(again["id"]), first_file);
  EXPECT_EQ(u.count("attachments"), rows);
  EXPECT_EQ(u.attach_keyed("notes.txt", "minutes", "k-1").value(), again);
}

TEST(UploadKeys, AKeyThatIsNotAPagesIsRefused) {
  Uploads u;
  struct Case {
    std::string key, error;
  };
  const Case cases[] = {
      {std::string(65, 'a'), "a file's key is at most 64 characters"},
      {"a b", R"(a file's key holds only letters, digits, "-" and "_")"},
      {"../k", R"(a file's key holds only letters, digits, "-" and "_")"},
      {"ключ", R"(a file's key holds only letters, digits, "-" and "_")"},
      {std::string("k\0", 2), R"(a file's key holds only letters, digits, "-" and "_")"},
  };
  for (const Case& c : cases) {
    auto got = u.attach_keyed("a.txt", "hello", c.key);
    EXPECT_EQ(got.ok() ? "<stored>" : got.error().render(), c.error) << c.key;
  }
  EXPECT_EQ(u.count("attachments"), 0);
  EXPECT_EQ(u.count("kv WHERE key LIKE 'upload_key:%'"), 0);
  EXPECT_EQ(u.error(R"({"op":"attach","agent_id":1,"name":"a.txt","data":"aGk=","key":5})"),
            "invalid type: integer `5`, expected a string");
  // The longest a page makes is taken.
  EXPECT_TRUE(u.attach_keyed("a.txt", "hello", std::string(64, 'Z')).ok());
}

// Two sends of one upload at once (the page gave up on the first while it
// was still arriving, and sent it again): both are read, each from its own
// temporary copy, and one file is kept. The PDF reader of each waits until
// its copy has grown, which the test does once it has seen both copies
// whole, so both are past their first look for the key.
TEST(UploadKeys, TwoAtOnceStoreOneFile) {
  Uploads u;
  const std::string pdf = make_pdf({"the minutes"});
  set_pdf_reader({stand_in_reader(u.root, R"sh(while [ "$(wc -c < "$3")" -le )sh" +
                                              std::to_string(pdf.size()) +
                                              " ]; do sleep 0.01; done; echo the minutes")
                      .string(),
                  std::chrono::minutes(5)});
  Result<Json> answers[2] = {Error("not answered"), Error("not answered")};
  std::vector<std::thread> sends;
  for (auto& answer : answers) {
    sends.emplace_back([&] { answer = u.attach_keyed("minutes.pdf", pdf, "k-once"); });
  }
  fs::path copies = attachment_temp_dir(*u.state);
  auto copies_now = [&] {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(copies, ec), end; !ec && it != end; it.increment(ec))
      found.push_back(it->path());
    return found;
  };
  std::vector<fs::path> seen;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
       seen.size() < 2 && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    seen = copies_now();
    std::erase_if(seen, [&](const fs::path& p) {
      std::error_code ec;
      return fs::file_size(p, ec) != pdf.size();
    });
  }
  ASSERT_EQ(seen.size(), 2u) << "both sends should be read at once";
  for (const fs::path& copy : seen) std::ofstream(copy, std::ios::app) << "\n";
  for (auto& t : sends) t.join();

  ASSERT_TRUE(answers[0].ok()) << answers[0].error().render();
  ASSERT_TRUE(answers[1].ok()) << answers[1].error().render();
  EXPECT_EQ(*answers[0], *answers[1]);
  EXPECT_EQ(u.count("attachments"), 1);
  std::int64_t id = (*answers[0])["id"];
  EXPECT_EQ(u.files_in_chat(), std::vector<std::string>{fs::path(u.path_of(id)).filename()});
  EXPECT_EQ(Uploads::untagged(u.path_of(id)), "minutes.pdf");
  EXPECT_TRUE(copies_now().empty());
}

// A photo whose send the page gave up on goes on arriving; the send made
// again with the message's same key is stored first, and the late one then
// answers it: one file for one message, none named by no message.
TEST(UploadKeys, AStalledUploadRetriedStoresOneFile) {
  Uploads u;
  make_picture(u.root / "IMG_small.jpg", 640, 480);
  const std::string photo = read_bytes(u.root / "IMG_small.jpg");
  Json retried = u.attach_keyed("IMG_small.jpg", photo, "f-3a9c").value();
  Json late = u.attach_keyed("IMG_small.jpg", photo, "f-3a9c").value();
  EXPECT_EQ(late, retried);
  EXPECT_EQ(u.count("attachments"), 1);
  std::string stored = fs::path(u.path_of(retried["id"])).filename();
  EXPECT_EQ(Uploads::untagged(stored), "IMG_small.jpg");
  EXPECT_EQ(u.files_in_chat(),
            (std::vector<std::string>{stored, stored + std::string(kModelPictureSuffix)}));
  Json listed = u.ok(R"({"op":"attachments","agent_id":)" + std::to_string(u.mayor) + "}");
  EXPECT_EQ(listed, Json::array({retried}));
}

// A key answers only the file it stored: not another upload that took its
// id once the chat's rows went (a temporary chat closed, the newest chat's
// ids handed out again), nor a row whose file is gone; the file is stored
// again then.
TEST(UploadKeys, AKeyAnswersOnlyTheFileItStored) {
  struct Case {
    std::string what;
    std::function<void(Uploads&, std::int64_t first)> meanwhile;
  };
  const Case cases[] = {
      {"another upload took its id after its temporary chat closed",
       [](Uploads& u, std::int64_t first) {
         u.sql("UPDATE conversations SET temporary=1");
         u.ok(R"({"op":"new_session","agent_id":)" + std::to_string(u.mayor) + "}");
         EXPECT_EQ(u.stored("q.txt", "the other file"), first) << "the id comes back";
       }},
      {"its file is gone", [](Uploads& u, std::int64_t first) { fs::remove(u.path_of(first)); }},
      {"its file was changed",
       [](Uploads& u, std::int64_t first) { std::ofstream(u.path_of(first)) << "p's words, NOT"; }},
  };
  for (const Case& c : cases) {
    Uploads u;
    Json first = u.attach_keyed("p.txt", "p's words", "k-p").value();
    c.meanwhile(u, first["id"]);
    Json again = u.attach_keyed("p.txt", "p's words", "k-p").value();
    EXPECT_EQ(again["name"], "p.txt") << c.what;
    Json file = u.ok(R"({"op":"attachment_file","id":)" +
                     std::to_string(again["id"].get<std::int64_t>()) + "}");
    EXPECT_EQ(file, (Json{{"data", base64_encode("p's words")}, {"name", "p.txt"}})) << c.what;
    // And from now on the key answers that one.
    EXPECT_EQ(u.attach_keyed("p.txt", "p's words", "k-p").value(), again) << c.what;
  }
}

// A stand-in model that answers "noted", reporting `input_tokens` read, and
// keeps what each call was given (not the request itself, whose stream stays
// open while it is held).
struct ModelCalls {
  explicit ModelCalls(std::int64_t input_tokens) {
    agents::set_model_caller(
        [this, input_tokens](const Settings&, const providers::ModelRequest& r,
                             const CancelToken&) -> Result<providers::ModelReply> {
          std::lock_guard hold(m);
          calls.push_back(r.messages);
          return agents::testing::reply_of({Block::Text{"noted"}}, input_tokens);
        });
  }
  std::vector<std::vector<providers::ProviderMessage>> taken() {
    std::lock_guard hold(m);
    return calls;
  }
  std::mutex m;
  std::vector<std::vector<providers::ProviderMessage>> calls;
};

// A chat past its session's token limit ends its session as the next turn
// begins. The message with a photo that began it goes to the new chat with
// its photo; the answers to the upload and the message are lost on a slow
// link and the page sends both again, its message key made from the ids the
// program answers: one file, one message, one model call, which sees the
// photo.
TEST(UploadKeys, AResendAcrossASessionsEndDeliversOnce) {
  ModelCalls model(90'000);  // outlives the workers that call it
  Uploads u;
  const std::string mayor = std::to_string(u.mayor);
  u.ok(R"({"op":"say","agent_id":)" + mayor + R"(,"text":"a long morning"})");
  u.until_rest(u.mayor);

  make_picture(u.root / "p.png", 60, 40);
  const std::string photo = read_bytes(u.root / "p.png");
  auto send = [&] {
    Json a = u.attach_keyed("p.png", photo, "f-photo").value();
    const std::string id = std::to_string(a["id"].get<std::int64_t>());
    u.ok(R"({"op":"say","agent_id":)" + mayor + R"(,"text":"look at this","attachments":[)" + id +
         R"(],"key":"m-)" + id + R"("})");
    return a["id"].get<std::int64_t>();
  };
  std::int64_t first = send();
  u.until_rest(u.mayor);
  std::int64_t again = send();
  // A message after it: once it is answered, any turn before it has run.
  u.ok(R"({"op":"say","agent_id":)" + mayor + R"(,"text":"and then?"})");
  u.until_rest(u.mayor);

  EXPECT_EQ(again, first);
  EXPECT_EQ(u.count("attachments"), 1);
  EXPECT_EQ(u.count("messages WHERE text LIKE 'look at this%'"), 1);
  auto calls = model.taken();
  ASSERT_EQ(calls.size(), 3u);
  // The photo went to the new chat with the message, and the model saw it.
  EXPECT_EQ(u.value<std::int64_t>("SELECT s.id FROM messages m JOIN sessions s ON "
                                  "m.session_id=s.id WHERE m.text LIKE 'look at this%'"),
            u.value<std::int64_t>("SELECT c.session_id FROM attachments a JOIN conversations c ON "
                                  "a.conversation_id=c.id"));
  std::size_t pictures = 0;
  for (const Block& b : calls[1].back().blocks) pictures += b.as<Block::Image>() != nullptr;
  EXPECT_EQ(pictures, 1u);
}

// The Mayor is sent a picture with "look at this" and has answered; the
// picture's attachment.
Json said_with_picture(Uploads& u) {
  make_picture(u.root / "p.png", 60, 40);
  Json a = u.attach_keyed("p.png", read_bytes(u.root / "p.png"), "f-photo").value();
  u.ok(R"({"op":"say","agent_id":)" + std::to_string(u.mayor) +
       R"(,"text":"look at this","attachments":[)" + std::to_string(a["id"].get<std::int64_t>()) +
       "]}");
  u.until_rest(u.mayor);
  return a;
}

// The paths of the pictures a model's call was shown, in order.
std::vector<std::string> pictures_shown(const std::vector<providers::ProviderMessage>& call) {
  std::vector<std::string> pictures;
  for (const auto& message : call) {
    for (const Block& b : message.blocks) {
      if (const auto* image = b.as<Block::Image>()) pictures.push_back(image->path);
    }
  }
  return pictures;
}

// A picture's path is kept whole in its message; after the village was
// restored into another data folder, the model is still shown the picture,
// found from the data folder where it now is.
TEST(UploadKeys, APictureInTheHistoryIsFoundWhereTheDataFolderNowIs) {
  ModelCalls model(10);  // outlives the workers that call it
  Uploads u;
  const std::string mayor = std::to_string(u.mayor);
  said_with_picture(u);
  // As a restore from another computer leaves it: the blocks name the
  // folder the village was stored in there.
  const std::string blocks =
      u.value<std::string>("SELECT blocks FROM messages WHERE text LIKE 'look at this%'");
  const std::string here = (u.root / "attachments").string();
  ASSERT_NE(blocks.find(here), std::string::npos);
  std::string moved = blocks;
  moved.replace(moved.find(here), here.size(),
                "/home/someone-else/.local/share/Vorlen/attachments");
  {
    auto db = u.state->lock_db();
    ASSERT_TRUE(
        db->execute("UPDATE messages SET blocks=? WHERE text LIKE 'look at this%'", {moved}).ok());
  }
  u.ok(R"({"op":"say","agent_id":)" + mayor + R"(,"text":"and now?"})");
  u.until_rest(u.mayor);

  auto calls = model.taken();
  ASSERT_EQ(calls.size(), 2u);
  std::vector<std::string> pictures = pictures_shown(calls[1]);
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0].rfind(here, 0), 0u) << pictures[0];
  EXPECT_TRUE(fs::exists(pictures[0])) << pictures[0];
}

// A picture kept in a message's blocks is shown to the model only when an
// attachment of this village made its file: a village from elsewhere (a
// save's load) brings messages that may name any file.
TEST(UploadKeys, AKeptPictureIsShownOnlyWhenThisVillageMadeItsFile) {
  ModelCalls model(10);  // outlives the workers that call it
  Uploads u;
  const std::string mayor = std::to_string(u.mayor);
  Json a = said_with_picture(u);
  const std::string own = model_picture_path(u.path_of(a["id"])).string();
  const fs::path chat = fs::path(own).parent_path();
  // A picture's copy in the chat's folder that no row made.
  fs::copy_file(own, chat / "99-x.png.model.jpg");

  struct Case {
    std::string what, path;
    bool shown;
  };
  const Case cases[] = {
      {"the village's own picture", own, true},
      {"a file outside the attachments", (u.root / "settings.toml").string(), false},
      {"a picture's copy no row made", (chat / "99-x.png.model.jpg").string(), false},
      {"the own picture by another path", "/elsewhere/attachments/../settings.toml", false},
  };
  for (const Case& c : cases) {
    u.put(u.mayor, "user", "human", "and this",
          {Block::Text{"and this"}, Block::Image{c.path, "image/jpeg", "x.png"}});
  }
  u.ok(R"({"op":"say","agent_id":)" + mayor + R"(,"text":"and now?"})");
  u.until_rest(u.mayor);

  auto calls = model.taken();
  ASSERT_EQ(calls.size(), 2u);
  std::vector<std::string> pictures = pictures_shown(calls[1]);
  ASSERT_EQ(pictures.size(), std::size(cases) + 1);
  EXPECT_EQ(pictures[0], own);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(pictures[i + 1], cases[i].shown ? own : "") << cases[i].what;
  }
}

}  // namespace
}  // namespace vorlen::attach
