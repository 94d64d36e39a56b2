#include "core/db/sessions.h"

#include <limits>
#include <system_error>

#include "core/base/json.h"
#include "core/base/time.h"
#include "core/base/unicode.h"
#include "core/db/kv.h"
#include "core/db/made_files.h"
#include "core/platform/files.h"

namespace vorlen::db {

namespace fs = std::filesystem;

namespace {

// True when `file` names an entry inside `folder` (at any depth). The
// entry's own name is kept as it is, so a link inside the folder counts as
// inside even when it points elsewhere (removing it removes the link only).
bool lies_inside(const fs::path& folder, const fs::path& file) {
  std::error_code ec;
  if (file.empty() || folder.empty()) return false;
  fs::path abs = fs::absolute(file, ec);
  if (ec) return false;
  fs::path name = abs.filename();
  if (name.empty() || name == "." || name == "..") return false;
  fs::path parent = fs::weakly_canonical(abs.parent_path(), ec);
  if (ec) return false;
  fs::path base = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) return false;
  fs::path rel = parent.lexically_relative(base);
  return !rel.empty() && *rel.begin() != "..";
}

constexpr std::string_view kOrphanConversations =
    "SELECT id FROM conversations WHERE agent_id=?1 AND session_id NOT IN (SELECT id FROM "
    "sessions)";

}  // namespace

std::string clip_title(std::string_view text, std::size_t n) {
  if (char_count(text) <= n) return std::string(text);
  return std::string(take_chars(text, n)) + " \u2026";
}

Result<Message> message_from_row(const Row& r) {
  Message m;
  m.id = VORLEN_TRY(r.get<std::int64_t>("id"));
  m.session_id = VORLEN_TRY(r.get<std::int64_t>("session_id"));
  m.agent_id = VORLEN_TRY(r.get<std::int64_t>("agent_id"));
  m.role = VORLEN_TRY(r.get<std::string>("role"));
  m.kind = VORLEN_TRY(r.get<std::string>("kind"));
  m.peer = VORLEN_TRY(r.get<std::optional<std::string>>("peer"));
  m.text = VORLEN_TRY(r.get<std::string>("text"));
  std::string blocks = VORLEN_TRY(r.get<std::string>("blocks"));
  auto parsed = blocks_from_json(blocks);
  if (parsed) m.blocks = std::move(parsed).value();
  m.created_at = VORLEN_TRY(r.get<std::string>("created_at"));
  return m;
}

Result<std::optional<std::int64_t>> open_session(Connection& c, std::int64_t agent_id) {
  auto row = VORLEN_TRY(c.query_opt(
      "SELECT id FROM sessions WHERE agent_id=? AND ended_at IS NULL ORDER BY id DESC LIMIT 1",
      {agent_id}));
  if (!row) return std::optional<std::int64_t>();
  return row->get<std::optional<std::int64_t>>(0);
}

Result<std::int64_t> current_session(Connection& c, std::int64_t agent_id) {
  if (auto open = VORLEN_TRY(open_session(c, agent_id))) return *open;
  // Said plainly, rather than as the foreign key the insert would break.
  if (VORLEN_TRY(
          c.query_value<std::int64_t>("SELECT count(*) FROM agents WHERE id=?", {agent_id})) == 0) {
    return Error("there's no agent with id " + std::to_string(agent_id));
  }
  return new_session(c, agent_id, false);
}

Result<std::int64_t> new_session(Connection& c, std::int64_t agent_id, bool ended) {
  // Above every id given before, also one whose row went (the store's
  // trigger keeps the highest).
  const std::string now = now_rfc3339();
  VORLEN_TRY(c.execute(
      "INSERT INTO sessions(id, agent_id, started_at, ended_at) VALUES(max(COALESCE((SELECT "
      "max(id) FROM sessions), 0), COALESCE((SELECT CAST(value AS INTEGER) FROM kv WHERE "
      "key='session_ids'), 0)) + 1, ?, ?, ?)",
      {agent_id, now, ended ? Param(now) : Param(nullptr)}));
  return c.last_insert_rowid();
}

Status session_still_there(Connection& c, std::int64_t session_id) {
  if (VORLEN_TRY(c.query_value<std::int64_t>("SELECT EXISTS(SELECT 1 FROM sessions WHERE id=?)",
                                             {session_id})) != 0) {
    return ok_status();
  }
  return Error::with(std::string(kChatGone), ChatGone{});
}

bool chat_gone(const Error& e) { return e.find<ChatGone>() != nullptr; }

Status set_session_entry(Connection& c, std::int64_t session_id, std::string_view key,
                         std::string_view value) {
  VORLEN_TRY(session_still_there(c, session_id));
  return kv_set(c, key, value);
}

Status link_carried_session(Connection& c, std::int64_t session_id, std::int64_t into_session) {
  // Only between rows that are there: a link names nothing its rows don't.
  VORLEN_TRY(c.execute(
      "INSERT OR REPLACE INTO carried_sessions(session_id, into_session) SELECT a.id, b.id FROM "
      "sessions a JOIN sessions b ON b.id=?2 AND b.agent_id=a.agent_id AND b.id>a.id WHERE a.id=?1",
      {session_id, into_session}));
  return ok_status();
}

Result<std::int64_t> carried_on_session(Connection& c, std::int64_t agent_id,
                                        std::int64_t session_id) {
  return c.query_value<std::int64_t>(
      "WITH RECURSIVE chain(id, step) AS (SELECT ?2, 0 UNION ALL SELECT l.into_session, "
      "chain.step+1 FROM chain JOIN carried_sessions l ON l.session_id=chain.id JOIN sessions f ON "
      "f.id=chain.id AND f.agent_id=?1 JOIN sessions s ON s.id=l.into_session AND s.agent_id=?1 "
      "WHERE l.into_session>chain.id AND chain.step<?3)\n"
      "SELECT id FROM chain ORDER BY step DESC LIMIT 1",
      {agent_id, session_id, kMaxCarriedSteps});
}

Result<bool> is_current_chat(Connection& c, std::int64_t agent_id, std::int64_t session_id) {
  auto open = VORLEN_TRY(open_session(c, agent_id));
  if (!open) return false;
  session_id = VORLEN_TRY(carried_on_session(c, agent_id, session_id));
  for (std::int64_t s : VORLEN_TRY(chat_sessions(c, *open))) {
    if (s == session_id) return true;
  }
  return false;
}

Result<bool> session_is_temporary(Connection& c, std::int64_t session_id) {
  return VORLEN_TRY(c.query_value<std::int64_t>(
             "SELECT EXISTS(SELECT 1 FROM conversations WHERE temporary<>0 AND (session_id=?1 OR "
             "id IN (SELECT conversation_id FROM earlier_sessions WHERE session_id=?1)))",
             {session_id})) != 0;
}

Result<std::optional<std::int64_t>> ordinary_session_behind(Connection& c, std::int64_t agent_id,
                                                            std::int64_t session_id) {
  auto earlier = VORLEN_TRY(c.query_map<std::int64_t>(
      "SELECT id FROM sessions WHERE agent_id=? AND id<>? ORDER BY id DESC", {agent_id, session_id},
      [](const Row& r) { return r.get<std::int64_t>(0); }));
  for (std::int64_t s : earlier) {
    if (!VORLEN_TRY(session_is_temporary(c, s))) return std::optional<std::int64_t>(s);
  }
  return std::optional<std::int64_t>();
}

Result<std::vector<std::int64_t>> chat_sessions(Connection& c, std::int64_t session_id) {
  auto rows = VORLEN_TRY(c.query_all(
      "WITH chat(id) AS (SELECT COALESCE((SELECT conversation_id FROM earlier_sessions WHERE "
      "session_id=?1), (SELECT id FROM conversations WHERE session_id=?1)))\n"
      "SELECT session_id FROM earlier_sessions WHERE conversation_id=(SELECT id FROM chat)\n"
      "UNION SELECT session_id FROM conversations WHERE id=(SELECT id FROM chat)\n"
      "UNION SELECT ?1 ORDER BY 1",
      {session_id}));
  std::vector<std::int64_t> out;
  for (const Row& r : rows) out.push_back(VORLEN_TRY(r.get<std::int64_t>(0)));
  return out;
}

Status close_sessions(Connection& c, std::int64_t agent_id) {
  VORLEN_TRY(c.execute("UPDATE sessions SET ended_at=? WHERE agent_id=? AND ended_at IS NULL",
                       {now_rfc3339(), agent_id}));
  VORLEN_TRY(c.execute(
      "DELETE FROM sessions WHERE agent_id=?1 AND id NOT IN (SELECT DISTINCT session_id FROM "
      "messages) AND id NOT IN (SELECT session_id FROM pending_says WHERE agent_id=?1 AND "
      "origin IN ('human','system') AND session_id IS NOT NULL) AND id NOT IN (SELECT session_id "
      "FROM paused_work WHERE agent_id=?1 AND (origin='human' OR resumes<>0) AND session_id IS "
      "NOT NULL)",
      {agent_id}));
  return ok_status();
}

Result<std::vector<AttachmentFileRow>> drop_orphan_conversations(Connection& c,
                                                                 std::int64_t agent_id) {
  std::vector<AttachmentFileRow> paths;
  auto rows = VORLEN_TRY(c.query_all("SELECT " + std::string(kAttachmentFileColumns) +
                                         " FROM attachments WHERE conversation_id IN (" +
                                         std::string(kOrphanConversations) + ")",
                                     {agent_id}));
  for (const Row& r : rows) paths.push_back(VORLEN_TRY(attachment_file_row(r)));
  VORLEN_TRY(c.execute("DELETE FROM attachments WHERE conversation_id IN (" +
                           std::string(kOrphanConversations) + ")",
                       {agent_id}));
  VORLEN_TRY(
      c.execute("DELETE FROM conversations WHERE id IN (" + std::string(kOrphanConversations) + ")",
                {agent_id}));
  return paths;
}

void remove_attachment_files(const fs::path& attachments_dir,
                             const std::vector<AttachmentFileRow>& paths) {
  // Paths come from the database; only files of the attachments folder that
  // a row of this village made are ever removed, whatever a row says.
  // A picture's copy for the model lies beside it and goes with it.
  const fs::path root = attachments_dir.parent_path();
  for (const AttachmentFileRow& p : paths) {
    fs::path stored = made_attachment_file(root, p);
    if (stored.empty()) continue;
    for (fs::path file : {stored, fs::path(stored.native() + ".model.jpg")}) {
      if (!lies_inside(attachments_dir, file)) continue;
      std::error_code ec;
      if (fs::is_directory(fs::symlink_status(file, ec))) continue;
      fs::remove(file, ec);
    }
  }
}

namespace {

constexpr std::string_view kChatEndNote = "chat_end_gone";

}  // namespace

Status note_chat_end(Connection& c, const std::vector<AttachmentFileRow>& gone, bool scrub) {
  if (gone.empty() && !scrub) return ok_status();
  Json note = Json::object();
  if (auto kept = VORLEN_TRY(kv_get(c, kChatEndNote))) {
    if (auto read = try_parse_json(*kept); read && read->is_object()) note = std::move(*read);
  }
  Json& files = note["files"];
  if (!files.is_array()) files = Json::array();
  for (const AttachmentFileRow& f : gone) {
    files.push_back(Json{{"path", f.path}, {"size", f.size}, {"village", f.village}});
  }
  note["scrub"] =
      scrub || (note.contains("scrub") && note["scrub"].is_boolean() && note["scrub"].get<bool>());
  return kv_set(c, kChatEndNote, json_text(note));
}

void finish_chat_ends(Connection& c, const fs::path& root) {
  auto kept = kv_get(c, kChatEndNote);
  if (!kept || !*kept) return;
  std::optional<Json> note = try_parse_json(**kept);
  std::vector<AttachmentFileRow> gone;
  bool scrub = false;
  if (note && note->is_object()) {
    if (auto it = note->find("files"); it != note->end() && it->is_array()) {
      for (const Json& f : *it) {
        if (!f.is_object() || !f.contains("path") || !f["path"].is_string()) continue;
        AttachmentFileRow row;
        row.path = f["path"].get<std::string>();
        if (f.contains("size") && f["size"].is_number_integer()) row.size = f["size"];
        if (f.contains("village") && f["village"].is_string()) row.village = f["village"];
        gone.push_back(std::move(row));
      }
    }
    scrub =
        note->contains("scrub") && (*note)["scrub"].is_boolean() && (*note)["scrub"].get<bool>();
  }
  remove_attachment_files(root / "attachments", gone);
  if (scrub) {
    // Deleted rows leave their words in an index's segments until they are
    // merged; a merge of the whole index drops them. Only the messages'
    // indexes hold a chat's words.
    for (std::string_view index : {"messages_trigram", "messages_words"}) {
      const std::string name(index);
      (void)c.execute("INSERT INTO " + name + "(" + name + ") VALUES('optimize')");
    }
  }
  if (!kv_delete(c, kChatEndNote)) return;
  // The log holds the pages as they were before; folding it in and
  // emptying it leaves only the pages as they are now, freed ones cleared
  // (secure_delete). A reader may hold it for now: the next close tries
  // again.
  if (scrub) (void)c.query_one("PRAGMA wal_checkpoint(TRUNCATE)");
}

Status end_sessions(Connection& c, std::int64_t agent_id, const fs::path& attachments_dir) {
  // The rows go first, together, and the files only once the rows are gone:
  // a failure part way leaves either everything in place or a stray file,
  // never an attachment row whose file was already removed.
  std::vector<AttachmentFileRow> paths;
  {
    auto sp = VORLEN_TRY(Savepoint::begin(c, "end_sessions"));
    VORLEN_TRY(close_sessions(c, agent_id));
    paths = VORLEN_TRY(drop_orphan_conversations(c, agent_id));
    VORLEN_TRY(sp.release());
  }
  remove_attachment_files(attachments_dir, paths);
  return ok_status();
}

bool uploaded_into(std::string_view stored, std::int64_t conversation_id) {
  fs::path chat = fs::path(std::string(stored)).parent_path().filename();
  return chat == std::to_string(conversation_id);
}

Result<std::vector<AttachmentFileRow>> temporary_chat_files(Connection& c) {
  auto rows =
      VORLEN_TRY(c.query_all("SELECT a.conversation_id, " + std::string(kAttachmentFileColumns) +
                             " FROM attachments a JOIN conversations v ON v.id=a.conversation_id "
                             "WHERE v.temporary<>0"));
  std::vector<AttachmentFileRow> out;
  for (const Row& r : rows) {
    AttachmentFileRow file = VORLEN_TRY(attachment_file_row(r, 1));
    if (uploaded_into(file.path, VORLEN_TRY(r.get<std::int64_t>(0)))) {
      out.push_back(std::move(file));
    }
  }
  return out;
}

Status remove_unnamed_attachment_files(Connection& c, const fs::path& root,
                                       const std::vector<AttachmentFileRow>& paths) {
  std::vector<AttachmentFileRow> unnamed;
  for (const AttachmentFileRow& p : paths) {
    fs::path file = attachment_file_path(root, p.path);
    if (file.empty()) continue;
    auto rows = VORLEN_TRY(c.query_all("SELECT path FROM attachments WHERE instr(path, ?)>0",
                                       {file.filename().string()}));
    bool named = false;
    for (const Row& r : rows) {
      named = named || attachment_file_path(root, VORLEN_TRY(r.get<std::string>(0))) == file;
    }
    if (!named) unnamed.push_back(p);
  }
  remove_attachment_files(root / "attachments", unnamed);
  return ok_status();
}

Result<std::vector<AttachmentFileRow>> delete_agent_chats(Connection& c, std::int64_t agent_id) {
  std::vector<AttachmentFileRow> paths;
  auto rows = VORLEN_TRY(c.query_all("SELECT " + std::string(kAttachmentFileColumns) +
                                         " FROM attachments WHERE conversation_id IN (SELECT id "
                                         "FROM conversations WHERE agent_id=?)",
                                     {agent_id}));
  for (const Row& r : rows) paths.push_back(VORLEN_TRY(attachment_file_row(r)));
  VORLEN_TRY(c.execute(
      "DELETE FROM attachments WHERE conversation_id IN (SELECT id FROM conversations WHERE "
      "agent_id=?)",
      {agent_id}));
  VORLEN_TRY(c.execute("DELETE FROM conversations WHERE agent_id=?", {agent_id}));
  VORLEN_TRY(c.execute("DELETE FROM messages WHERE agent_id=?", {agent_id}));
  VORLEN_TRY(c.execute("DELETE FROM sessions WHERE agent_id=?", {agent_id}));
  return paths;
}

namespace {

bool plain_step(const fs::path& step) { return !step.empty() && step != "." && step != ".."; }

}  // namespace

fs::path attachment_file_path(const fs::path& root, std::string_view stored) {
  if (stored.empty() || stored.find('\0') != std::string_view::npos) return {};
  fs::path p{std::string(stored)};
  fs::path file = p.filename();
  fs::path chat = p.parent_path().filename();
  fs::path top = p.parent_path().parent_path();
  if (!plain_step(file) || !plain_step(chat) || top.filename() != "attachments") return {};
  // A relative path is exactly the three steps; a whole one is an older
  // row's, whose data folder may have been anywhere.
  if (p.is_relative() && top != "attachments") return {};
  if (!p.is_relative() && !p.has_root_directory()) return {};
  return root / "attachments" / chat / file;
}

Status finish_interrupted_uploads(Connection& c, const fs::path& root) {
  const fs::path attachments = root / "attachments";
  std::error_code ec;
  std::vector<fs::path> folders;
  for (fs::directory_iterator it(attachments, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code st;
    if (fs::is_directory(it->symlink_status(st))) folders.push_back(it->path());
  }
  const std::string model_suffix = std::string(kUploadTempSuffix) + ".model.jpg";
  for (const fs::path& folder : folders) {
    std::vector<std::string> temps;
    std::error_code lec;
    for (fs::directory_iterator it(folder, lec), end; !lec && it != end; it.increment(lec)) {
      std::string name = it->path().filename().native();
      std::error_code st;
      if (!fs::is_regular_file(it->symlink_status(st))) continue;
      if (name.starts_with(kUploadTempPrefix)) temps.push_back(std::move(name));
    }
    auto chat = parse_decimal_i64(folder.filename().native());
    for (const std::string& name : temps) {
      if (!name.ends_with(kUploadTempSuffix)) continue;  // a copy goes with its file below
      std::string tag =
          name.substr(kUploadTempPrefix.size(),
                      name.size() - kUploadTempPrefix.size() - kUploadTempSuffix.size());
      fs::path temp = folder / name;
      fs::path model_temp = folder / (name + ".model.jpg");
      std::optional<fs::path> kept;
      if (chat && !tag.empty()) {
        // Found by its folder and tag, not its chat: an upload's file stays
        // in the folder it began in, while its row joins the chat that is
        // current when it is kept, and a file goes with the person into
        // their next chat.
        auto rows = VORLEN_TRY(
            c.query_all("SELECT path FROM attachments WHERE instr(path, ?)>0", {"-" + tag + "-"}));
        for (const Row& r : rows) {
          fs::path file = attachment_file_path(root, VORLEN_TRY(r.get<std::string>(0)));
          if (file.empty() || file.parent_path() != folder) continue;
          std::string fname = file.filename().native();
          std::size_t dash = fname.find('-');
          if (dash == std::string::npos || fname.compare(dash + 1, tag.size() + 1, tag + "-") != 0)
            continue;
          kept = file;
        }
      }
      std::error_code rec;
      if (kept && !fs::exists(fs::symlink_status(*kept, rec))) {
        // A move that fails leaves both temporaries for the next start: they
        // are the only copy of a kept row's file.
        std::error_code moved;
        if (fs::exists(fs::symlink_status(model_temp, rec))) {
          fs::rename(model_temp, fs::path(kept->native() + ".model.jpg"), moved);
          if (moved) continue;
        }
        fs::rename(temp, *kept, moved);
        if (moved) continue;
      }
      fs::remove(temp, rec);
      fs::remove(model_temp, rec);
    }
    // A picture's copy whose upload is gone.
    for (const std::string& name : temps) {
      if (!name.ends_with(model_suffix)) continue;
      std::error_code rec;
      fs::path file =
          folder / name.substr(0, name.size() - (model_suffix.size() - kUploadTempSuffix.size()));
      if (!fs::exists(fs::symlink_status(file, rec))) fs::remove(folder / name, rec);
    }
    (void)sync_folder(folder);
  }
  return ok_status();
}

Result<Message> insert_message(Connection& c, std::int64_t session_id, std::int64_t agent_id,
                               std::string_view role, std::string_view kind,
                               const std::optional<std::string>& peer, std::string_view text,
                               const std::vector<Block>& blocks) {
  std::string blocks_json = blocks_to_json(blocks);
  std::string now = now_rfc3339();
  VORLEN_TRY(
      c.execute("INSERT INTO messages(session_id,agent_id,role,kind,peer,text,blocks,created_at) "
                "VALUES(?,?,?,?,?,?,?,?)",
                {session_id, agent_id, role, kind, peer, text, blocks_json, now}));
  Message m;
  m.id = c.last_insert_rowid();
  m.session_id = session_id;
  m.agent_id = agent_id;
  m.role = std::string(role);
  m.kind = std::string(kind);
  m.peer = peer;
  m.text = std::string(text);
  m.blocks = blocks;
  m.created_at = std::move(now);
  return m;
}

Result<std::vector<Message>> session_messages(Connection& c, std::int64_t session_id) {
  return c.query_map<Message>("SELECT * FROM messages WHERE session_id=? ORDER BY id", {session_id},
                              message_from_row);
}

Result<std::vector<Message>> newest_session_messages(Connection& c, std::int64_t session_id,
                                                     std::int64_t most,
                                                     std::optional<std::int64_t> before) {
  return c.query_map<Message>(
      "SELECT * FROM (SELECT * FROM messages WHERE session_id=? AND id<? "
      "ORDER BY id DESC LIMIT ?) ORDER BY id",
      {session_id, before.value_or(std::numeric_limits<std::int64_t>::max()), most},
      message_from_row);
}

Result<std::vector<Message>> newest_chat_messages(Connection& c,
                                                  const std::vector<std::int64_t>& sessions,
                                                  std::int64_t most,
                                                  std::optional<std::int64_t> before) {
  if (sessions.size() == 1) return newest_session_messages(c, sessions[0], most, before);
  return c.query_map<Message>(
      "SELECT * FROM (SELECT * FROM messages WHERE session_id IN (SELECT value FROM json_each(?)) "
      "AND id<? ORDER BY id DESC LIMIT ?) ORDER BY id",
      {json_text(Json(sessions)), before.value_or(std::numeric_limits<std::int64_t>::max()), most},
      message_from_row);
}

Result<std::vector<SessionSummary>> past_sessions(Connection& c, std::int64_t agent_id,
                                                  std::string_view query) {
  // Appended piece by piece: GCC 12 at -O2 takes `"%" + std::string(...)`
  // for an overlapping copy (-Wrestrict) where there is none.
  std::string pattern = "%";
  pattern += trim(query);
  pattern += '%';
  return c.query_map<SessionSummary>(
      "SELECT s.id, s.agent_id, s.started_at, s.ended_at,\n"
      "  COALESCE((SELECT text FROM messages m WHERE m.session_id=s.id AND m.role='user'\n"
      "    AND m.kind IN ('human','from') ORDER BY m.id LIMIT 1), '') AS title,\n"
      "  (SELECT count(*) FROM messages m WHERE m.session_id=s.id) AS n\n"
      "FROM sessions s\n"
      "WHERE s.agent_id=? AND s.ended_at IS NOT NULL\n"
      "  AND s.id NOT IN (SELECT session_id FROM earlier_sessions)\n"
      "  AND (?='%%' OR EXISTS(SELECT 1 FROM messages m WHERE m.session_id=s.id\n"
      "    AND (m.text LIKE ? OR m.blocks LIKE ?)))\n"
      "ORDER BY s.id DESC LIMIT 200",
      {agent_id, pattern, pattern, pattern}, [](const Row& r) -> Result<SessionSummary> {
        SessionSummary s;
        s.id = VORLEN_TRY(r.get<std::int64_t>(0));
        s.agent_id = VORLEN_TRY(r.get<std::int64_t>(1));
        s.started_at = VORLEN_TRY(r.get<std::string>(2));
        s.ended_at = VORLEN_TRY(r.get<std::optional<std::string>>(3));
        s.title = clip_title(VORLEN_TRY(r.get<std::string>(4)), 90);
        s.count = VORLEN_TRY(r.get<std::int64_t>(5));
        return s;
      });
}

Result<std::optional<std::pair<std::int64_t, ChatItem>>> record_earnings(Connection& c,
                                                                         std::int64_t agent_id,
                                                                         const Goods& goods) {
  using Out = std::optional<std::pair<std::int64_t, ChatItem>>;
  if (goods.empty()) return Out();
  std::int64_t session = VORLEN_TRY(current_session(c, agent_id));
  auto newest = VORLEN_TRY(c.query_value<std::optional<std::int64_t>>(
      "SELECT MAX(id) FROM messages WHERE session_id=?", {session}));
  if (!newest) return Out();
  std::string now = now_rfc3339();
  VORLEN_TRY(c.execute(
      "INSERT INTO earnings(session_id, after_message, goods, created_at) VALUES(?,?,?,?)",
      {session, *newest, goods_text(goods), now}));
  return Out(std::in_place, session, earned_entry(*newest, goods, now));
}

Result<std::vector<Earning>> session_earnings(Connection& c, std::int64_t session_id) {
  auto rows = VORLEN_TRY(c.query_all(
      "SELECT after_message, goods, created_at FROM earnings WHERE session_id=? ORDER BY id",
      {session_id}));
  std::vector<Earning> out;
  for (const Row& r : rows) {
    auto after = r.get<std::int64_t>(0);
    auto text = r.get<std::string>(1);
    auto at = r.get<std::string>(2);
    if (!after || !text || !at) continue;
    auto goods = parse_goods(*text);
    if (!goods) continue;
    out.push_back(Earning{*after, std::move(*goods), std::move(*at)});
  }
  return out;
}

}  // namespace vorlen::db
