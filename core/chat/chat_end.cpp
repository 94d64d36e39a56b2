// A chat's end, whichever way it comes; see chat.h.
//
// Every way a chat ends comes here: a turn's start that finds the chat past
// its size (its own message's turn or any other: a neighbour's question, an
// errand, a queue item), `new_chat` and `new_session`, a temporary chat
// closing, a merge. What the person still needs goes on into the agent's
// next chat: the files a waiting message names (the message runs there) and
// the files not sent yet (the person may still send them). A temporary chat
// takes the messages of all its sessions and its own uploads with it when
// it closes (the uploads in pieces begun in it go once the end is kept, see
// upload_pieces.h), and goes on as the same temporary chat in a new session,
// keeping the earlier one to show, when it only grew too large; an
// ordinary chat that only grew too large goes on with the model chosen for
// it and in its project, its ended session linked to the one it goes on in
// (what the person wrote in it meanwhile still belongs to it). What the id
// of a session that goes named goes with its row (the store's triggers).
// All of it in the caller's transaction; files are removed only once that
// is kept.
#include <algorithm>
#include <set>

#include "core/attach/attach.h"
#include "core/chat/chat.h"
#include "core/db/sessions.h"
#include "core/state/state.h"
#include "core/work/records.h"

namespace vorlen::chat {

namespace {

// An open session that ends now, with its conversation when it has one.
struct Ending {
  std::int64_t session = 0;
  std::optional<std::int64_t> conversation;
  bool temporary = false;
};

struct FileRow {
  std::int64_t id = 0;
  std::int64_t conversation = 0;
  std::string path;
  std::string block;  // as written into a message that carries the file
};

Result<std::vector<FileRow>> files_of(db::Connection& c, std::string_view where,
                                      std::int64_t value) {
  return c.query_map<FileRow>(
      "SELECT id, conversation_id, path, name, kind, text, ocr FROM attachments WHERE " +
          std::string(where) + " ORDER BY id",
      {value}, [](const db::Row& r) -> Result<FileRow> {
        FileRow f;
        f.id = VORLEN_TRY(r.get<std::int64_t>(0));
        f.conversation = VORLEN_TRY(r.get<std::int64_t>(1));
        f.path = VORLEN_TRY(r.get<std::string>(2));
        f.block = attach::attachment_block(f.id, VORLEN_TRY(r.get<std::string>(3)),
                                           VORLEN_TRY(r.get<std::string>(4)),
                                           VORLEN_TRY(r.get<std::optional<std::string>>(5)),
                                           VORLEN_TRY(r.get<std::optional<std::string>>(6)));
        return f;
      });
}

// The texts of the human's messages to the agent that are on their way: kept
// until their turn stores them, held back by the allowance, and the ones the
// caller knows of.
Result<std::vector<std::string>> waiting_texts(db::Connection& c, std::int64_t agent_id,
                                               const db::ChatEnding& how) {
  std::vector<std::string> out = how.waiting;
  auto rows = VORLEN_TRY(
      c.query_all("SELECT text FROM pending_says WHERE agent_id=?1 AND origin='human' "
                  "UNION ALL SELECT text FROM paused_work WHERE agent_id=?1 AND origin='human'",
                  {agent_id}));
  for (const db::Row& r : rows) out.push_back(VORLEN_TRY(r.get<std::string>(0)));
  return out;
}

}  // namespace

Result<std::vector<db::AttachmentFileRow>> end_chat_locked(db::Connection& c, std::int64_t agent_id,
                                                           const db::ChatEnding& how) {
  std::vector<Ending> ending = VORLEN_TRY(c.query_map<Ending>(
      "SELECT s.id, v.id, COALESCE(v.temporary, 0) FROM sessions s LEFT JOIN conversations v ON "
      "v.session_id=s.id WHERE s.agent_id=? AND s.ended_at IS NULL ORDER BY s.id",
      {agent_id}, [](const db::Row& r) -> Result<Ending> {
        Ending e;
        e.session = VORLEN_TRY(r.get<std::int64_t>(0));
        e.conversation = VORLEN_TRY(r.get<std::optional<std::int64_t>>(1));
        e.temporary = VORLEN_TRY(r.get<std::int64_t>(2)) != 0;
        return e;
      }));

  // What still waits to run for a temporary chat that closes (a message not
  // yet answered, work the allowance held back) goes with it, its files too:
  // it would otherwise run, and be stored, in a later chat.
  std::int64_t dropped = 0;
  if (!how.carries_on) {
    for (const Ending& e : ending) {
      if (!e.temporary) continue;
      std::string sessions = json_text(Json(VORLEN_TRY(db::chat_sessions(c, e.session))));
      // The person's own messages (their answers to petitions too, kept in
      // the system's voice), and any turn that had begun there; a
      // neighbour's message not yet begun runs in the next chat, as it would
      // after any chat's end.
      for (std::string_view which : {"pending_says WHERE origin IN ('human','system')",
                                     "paused_work WHERE (origin='human' OR resumes<>0)"}) {
        VORLEN_TRY(c.execute("DELETE FROM " + std::string(which) +
                                 " AND agent_id=? AND session_id IN (SELECT value FROM "
                                 "json_each(?))",
                             {agent_id, sessions}));
        dropped += c.changes();
      }
    }
  }

  // Whether the chat that comes next is a temporary one: the same
  // temporary chat going on, or one `new_chat` opens now.
  const bool next_temporary =
      (how.carries_on &&
       std::any_of(ending.begin(), ending.end(), [](const Ending& e) { return e.temporary; })) ||
      (how.opens && how.opens->temporary);

  // The files a waiting message names go where it runs, from whichever of
  // the agent's chats they are in. What still waits now is an ordinary
  // chat's (a closing temporary chat's went above), and never runs in a
  // temporary chat: while one is open, its files stay in the chat they are
  // in, whose session the message keeps (db::close_sessions), and they join
  // the chat it runs in when it runs.
  std::set<std::int64_t> moving;
  std::set<std::int64_t> staying;
  std::vector<std::string> waiting = VORLEN_TRY(waiting_texts(c, agent_id, how));
  bool names_files = std::any_of(waiting.begin(), waiting.end(), [](const std::string& t) {
    return t.find("\n\n[Attached ") != std::string::npos;
  });
  if (names_files) {
    for (const FileRow& f : VORLEN_TRY(files_of(c, "agent_id=?", agent_id))) {
      for (const std::string& text : waiting) {
        if (text.find(f.block) == std::string::npos) continue;
        (next_temporary ? staying : moving).insert(f.id);
        break;
      }
    }
  }

  // A file not sent yet goes on with the person. A temporary chat that
  // closes takes its own uploads with it; one carried into it from another
  // chat goes on, as it would have from there.
  for (const Ending& e : ending) {
    if (!e.conversation || (e.temporary && how.carries_on)) continue;
    for (const FileRow& f : VORLEN_TRY(files_of(c, "conversation_id=?", *e.conversation))) {
      if (moving.count(f.id) || staying.count(f.id)) continue;
      if (e.temporary) {
        if (!db::uploaded_into(f.path, *e.conversation)) moving.insert(f.id);
        continue;
      }
      bool sent = VORLEN_TRY(c.query_value<std::int64_t>(
                      "SELECT EXISTS(SELECT 1 FROM messages WHERE session_id=? AND role='user' "
                      "AND instr(text, ?)>0)",
                      {e.session, f.block})) != 0;
      if (!sent) moving.insert(f.id);
    }
  }

  // A temporary chat that only grew keeps its session as an earlier part of
  // itself, shown while it is open. One that closes leaves nothing: the
  // messages of all its sessions, the answers shelved while it was open and
  // its title. Its sessions, now empty, go below, and with them what their
  // ids named.
  const Ending* carried_temporary = nullptr;
  for (const Ending& e : ending) {
    if (!e.temporary) continue;
    if (how.carries_on) {
      VORLEN_TRY(c.execute(
          "INSERT OR REPLACE INTO earlier_sessions(session_id, conversation_id) VALUES(?,?)",
          {e.session, *e.conversation}));
      carried_temporary = &e;
      continue;
    }
    for (std::int64_t session : VORLEN_TRY(db::chat_sessions(c, e.session))) {
      VORLEN_TRY(c.execute("DELETE FROM messages WHERE session_id=?", {session}));
      VORLEN_TRY(c.execute("DELETE FROM alternatives WHERE session_id=?", {session}));
    }
    VORLEN_TRY(c.execute("UPDATE conversations SET title='' WHERE id=?", {*e.conversation}));
  }

  VORLEN_TRY(db::close_sessions(c, agent_id));

  // The conversations left without a session are set apart first (their
  // session id made their own id, negative), so that a new session, which
  // may take the id of one that went, finds none of them, and the next
  // conversation takes an id above theirs: a conversation never holds a
  // file carried in from a folder of its own id (uploaded_into). A turn
  // already under way in one of them answers in the next chat.
  const std::int64_t kept_on = carried_temporary ? *carried_temporary->conversation : 0;
  auto orphans = VORLEN_TRY(
      c.query_all("SELECT id FROM conversations WHERE agent_id=? AND id<>? AND session_id NOT IN "
                  "(SELECT id FROM sessions)",
                  {agent_id, kept_on}));
  std::vector<std::int64_t> orphaned_tasks;
  for (const db::Row& r : orphans) {
    std::int64_t id = VORLEN_TRY(r.get<std::int64_t>(0));
    VORLEN_TRY(c.execute("UPDATE conversations SET session_id=? WHERE id=?", {-id, id}));
    for (const db::Row& t : VORLEN_TRY(c.query_all(
             "SELECT id FROM tasks WHERE status='running' AND conversation_id=?", {id}))) {
      orphaned_tasks.push_back(VORLEN_TRY(t.get<std::int64_t>(0)));
    }
  }

  std::optional<std::int64_t> next;
  if (carried_temporary) {
    // The same temporary chat goes on in a new session.
    std::int64_t session = VORLEN_TRY(db::current_session(c, agent_id));
    VORLEN_TRY(c.execute("UPDATE conversations SET session_id=? WHERE id=?", {session, kept_on}));
    next = kept_on;
  } else if (how.carries_on || how.opens || !moving.empty() || !orphaned_tasks.empty()) {
    next = VORLEN_TRY(work::current_conversation(c, agent_id));
  }
  if (how.opens) {
    if (how.opens->project_id) {
      VORLEN_TRY(c.execute("UPDATE conversations SET project_id=? WHERE id=?",
                           {*how.opens->project_id, *next}));
    }
    VORLEN_TRY(c.execute("UPDATE conversations SET temporary=? WHERE id=?",
                         {how.opens->temporary ? 1 : 0, *next}));
  }
  if (next && how.carries_on && !carried_temporary) {
    // A chat that only grew past its size goes on as the person set it up:
    // with the model chosen for it and in its project (while that is still
    // open in the agent's settlement). The person ended nothing: what they
    // wrote in it meanwhile still belongs to the chat it goes on as.
    std::int64_t into = VORLEN_TRY(
        c.query_value<std::int64_t>("SELECT session_id FROM conversations WHERE id=?", {*next}));
    const Ending* last = nullptr;
    for (const Ending& e : ending) {
      if (e.temporary) continue;
      VORLEN_TRY(db::link_carried_session(c, e.session, into));
      if (e.conversation) last = &e;
    }
    if (last) {
      VORLEN_TRY(
          c.execute("UPDATE conversations SET model=(SELECT model FROM conversations WHERE id=?1), "
                    "project_id=COALESCE((SELECT p.id FROM conversations v JOIN projects p ON "
                    "p.id=v.project_id JOIN agents a ON a.id=v.agent_id WHERE v.id=?1 AND "
                    "p.vorlen_id=a.vorlen_id AND p.archived_at IS NULL), project_id) WHERE id=?2",
                    {*last->conversation, *next}));
    }
  }
  if (dropped > 0) {
    // Told once, where the person looks next.
    if (!next) next = VORLEN_TRY(work::current_conversation(c, agent_id));
    std::int64_t session = VORLEN_TRY(
        c.query_value<std::int64_t>("SELECT session_id FROM conversations WHERE id=?", {*next}));
    VORLEN_TRY(db::insert_message(c, session, agent_id, "user", "system", std::nullopt,
                                  kHeldWorkDropped, {}));
  }
  if (next) {
    // The file stays where it lies: its row keeps its path, so that a save
    // taken before still finds it.
    for (std::int64_t id : moving) {
      VORLEN_TRY(c.execute("UPDATE attachments SET conversation_id=? WHERE id=?", {*next, id}));
    }
    for (std::int64_t id : orphaned_tasks) {
      VORLEN_TRY(c.execute("UPDATE tasks SET conversation_id=? WHERE id=?", {*next, id}));
    }
  }

  // What stays in the conversations set apart goes with them.
  std::vector<db::AttachmentFileRow> gone;
  for (const db::Row& r : orphans) {
    std::int64_t id = VORLEN_TRY(r.get<std::int64_t>(0));
    for (const db::Row& f :
         VORLEN_TRY(c.query_all("SELECT " + std::string(db::kAttachmentFileColumns) +
                                    " FROM attachments WHERE conversation_id=?",
                                {id}))) {
      gone.push_back(VORLEN_TRY(db::attachment_file_row(f)));
    }
    VORLEN_TRY(c.execute("DELETE FROM attachments WHERE conversation_id=?", {id}));
    VORLEN_TRY(c.execute("DELETE FROM conversations WHERE id=?", {id}));
  }
  const bool temporary_closed =
      !how.carries_on &&
      std::any_of(ending.begin(), ending.end(), [](const Ending& e) { return e.temporary; });
  if (temporary_closed && !next_temporary) {
    // The ordinary chat's messages that waited while the temporary chat was
    // open run now, in their order: kept again under new ids, above those
    // the agent's worker took already, which it passed over meanwhile.
    const std::int64_t last = VORLEN_TRY(c.query_value<std::int64_t>(
        "SELECT COALESCE(MAX(id), 0) FROM pending_says WHERE agent_id=? AND origin IN "
        "('human','system')",
        {agent_id}));
    VORLEN_TRY(c.execute(
        "INSERT INTO pending_says(agent_id, text, created_at, origin, task_id, chain, read_mark, "
        "model, retry, session_id) SELECT agent_id, text, created_at, origin, task_id, chain, "
        "read_mark, model, retry, session_id FROM pending_says WHERE agent_id=?1 AND origin IN "
        "('human','system') AND id<=?2 ORDER BY id",
        {agent_id, last}));
    VORLEN_TRY(c.execute(
        "DELETE FROM pending_says WHERE agent_id=? AND origin IN ('human','system') AND id<=?",
        {agent_id, last}));
  }
  VORLEN_TRY(db::note_chat_end(c, gone, temporary_closed));
  return gone;
}

Status gather_named_files(CoreState& state, std::int64_t agent_id, std::int64_t session_id,
                          const std::string& text) {
  if (text.find("\n\n[Attached ") == std::string::npos) return ok_status();
  auto db = state.lock_db();
  auto row = VORLEN_TRY(
      db->query_opt("SELECT id, temporary FROM conversations WHERE session_id=?", {session_id}));
  std::int64_t conversation = 0;
  if (row) {
    if (VORLEN_TRY(row->get<std::int64_t>(1)) != 0) return ok_status();
    conversation = VORLEN_TRY(row->get<std::int64_t>(0));
  } else {
    auto open = VORLEN_TRY(db::open_session(*db, agent_id));
    if (!open || *open != session_id) return ok_status();
    conversation = VORLEN_TRY(work::current_conversation(*db, agent_id));
  }
  for (const FileRow& f : VORLEN_TRY(files_of(*db, "agent_id=?", agent_id))) {
    if (f.conversation == conversation || text.find(f.block) == std::string::npos) continue;
    VORLEN_TRY(db->execute(
        "UPDATE attachments SET conversation_id=?1 WHERE id=?2 AND conversation_id NOT IN "
        "(SELECT id FROM conversations WHERE temporary<>0)",
        {conversation, f.id}));
  }
  return ok_status();
}

}  // namespace vorlen::chat
