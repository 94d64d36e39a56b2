#include "core/db/schema.h"

namespace vorlen::db {

namespace {

// Settlements, agents, conversations, the library with its full-text index,
// petitions, model calls, roads, stores, connectors, day tables, kv, devices.
constexpr std::string_view kBatch1 = R"sql(
PRAGMA journal_mode=WAL;
PRAGMA foreign_keys=ON;
CREATE TABLE IF NOT EXISTS vorlens (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  x REAL NOT NULL DEFAULT 0,
  z REAL NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS agents (
  id INTEGER PRIMARY KEY,
  vorlen_id INTEGER NOT NULL REFERENCES vorlens(id),
  slug TEXT NOT NULL,
  role TEXT NOT NULL,
  prompt TEXT NOT NULL,
  model TEXT NOT NULL,
  temperature REAL,
  effort TEXT,
  tools TEXT NOT NULL,
  plot INTEGER NOT NULL,
  is_mayor INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  removed_at TEXT
);
CREATE TABLE IF NOT EXISTS sessions (
  id INTEGER PRIMARY KEY,
  agent_id INTEGER NOT NULL REFERENCES agents(id),
  started_at TEXT NOT NULL,
  ended_at TEXT
);
CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY,
  session_id INTEGER NOT NULL REFERENCES sessions(id),
  agent_id INTEGER NOT NULL,
  role TEXT NOT NULL,
  kind TEXT NOT NULL,
  peer TEXT,
  text TEXT NOT NULL,
  blocks TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS messages_session ON messages(session_id);
CREATE TABLE IF NOT EXISTS notes (
  agent_id INTEGER PRIMARY KEY,
  body TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS library (
  id INTEGER PRIMARY KEY,
  vorlen_id INTEGER NOT NULL,
  title TEXT NOT NULL,
  body TEXT NOT NULL,
  tags TEXT NOT NULL,
  author TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE VIRTUAL TABLE IF NOT EXISTS library_fts USING fts5(title, body, tags, content='library', content_rowid='id');
CREATE TRIGGER IF NOT EXISTS library_ai AFTER INSERT ON library BEGIN
  INSERT INTO library_fts(rowid, title, body, tags) VALUES (new.id, new.title, new.body, new.tags);
END;
CREATE TRIGGER IF NOT EXISTS library_ad AFTER DELETE ON library BEGIN
  INSERT INTO library_fts(library_fts, rowid, title, body, tags) VALUES ('delete', old.id, old.title, old.body, old.tags);
END;
CREATE TABLE IF NOT EXISTS petitions (
  id INTEGER PRIMARY KEY,
  vorlen_id INTEGER NOT NULL,
  agent_id INTEGER,
  kind TEXT NOT NULL,
  ask TEXT NOT NULL,
  detail TEXT NOT NULL,
  status TEXT NOT NULL,
  reply TEXT,
  created_at TEXT NOT NULL,
  resolved_at TEXT
);
CREATE TABLE IF NOT EXISTS calls (
  id INTEGER PRIMARY KEY,
  agent_id INTEGER NOT NULL,
  vorlen_id INTEGER NOT NULL,
  model TEXT NOT NULL,
  tokens_in INTEGER NOT NULL,
  tokens_out INTEGER NOT NULL,
  cost REAL NOT NULL,
  ms INTEGER NOT NULL,
  day TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS calls_day ON calls(day);
CREATE TABLE IF NOT EXISTS roads (
  a INTEGER NOT NULL,
  b INTEGER NOT NULL,
  uses INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (a, b)
);
CREATE TABLE IF NOT EXISTS traffic (
  a INTEGER NOT NULL,
  b INTEGER NOT NULL,
  uses INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (a, b)
);
CREATE TABLE IF NOT EXISTS road_levels (
  a INTEGER NOT NULL,
  b INTEGER NOT NULL,
  level INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (a, b)
);
CREATE TABLE IF NOT EXISTS stock (
  vorlen_id INTEGER NOT NULL,
  resource TEXT NOT NULL,
  amount INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (vorlen_id, resource)
);
CREATE TABLE IF NOT EXISTS buildings (
  vorlen_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  count INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (vorlen_id, kind)
);
CREATE TABLE IF NOT EXISTS landmark_progress (
  vorlen_id INTEGER NOT NULL,
  landmark TEXT NOT NULL,
  resource TEXT NOT NULL,
  amount INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (vorlen_id, landmark, resource)
);
CREATE TABLE IF NOT EXISTS finds (
  vorlen_id INTEGER NOT NULL,
  find TEXT NOT NULL,
  at TEXT NOT NULL,
  PRIMARY KEY (vorlen_id, find)
);
CREATE TABLE IF NOT EXISTS connectors (
  name TEXT PRIMARY KEY,
  base_url TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS plantings (
  id INTEGER PRIMARY KEY,
  vorlen_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  growth INTEGER NOT NULL DEFAULT 0,
  planted_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS trade_escrow (
  offer_id INTEGER PRIMARY KEY,
  vorlen_id INTEGER NOT NULL,
  goods TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS carts (
  id INTEGER PRIMARY KEY,
  from_vorlen INTEGER NOT NULL,
  to_vorlen INTEGER NOT NULL,
  goods TEXT NOT NULL,
  left_at INTEGER NOT NULL,
  arrives_at INTEGER NOT NULL,
  delivered INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS connector_log (
  id INTEGER PRIMARY KEY,
  connector TEXT NOT NULL,
  action TEXT NOT NULL,
  agent TEXT,
  status INTEGER NOT NULL,
  summary TEXT NOT NULL,
  at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS day_counts (
  vorlen_id INTEGER NOT NULL,
  day TEXT NOT NULL,
  turns INTEGER NOT NULL DEFAULT 0,
  prompts INTEGER NOT NULL DEFAULT 0,
  calls INTEGER NOT NULL DEFAULT 0,
  tokens INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (vorlen_id, day)
);
CREATE TABLE IF NOT EXISTS savings (
  vorlen_id INTEGER NOT NULL,
  day TEXT NOT NULL,
  saved REAL NOT NULL DEFAULT 0,
  PRIMARY KEY (vorlen_id, day)
);
CREATE TABLE IF NOT EXISTS growth_days (
  vorlen_id INTEGER NOT NULL,
  day TEXT NOT NULL,
  data TEXT NOT NULL,
  PRIMARY KEY (vorlen_id, day)
);
CREATE TABLE IF NOT EXISTS kv (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS earnings (
  id INTEGER PRIMARY KEY,
  session_id INTEGER NOT NULL,
  after_message INTEGER NOT NULL,
  goods TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS devices (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  token_hash TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL,
  last_seen TEXT,
  revoked_at TEXT,
  push_endpoint TEXT,
  push_p256dh TEXT,
  push_auth TEXT,
  passkey_id TEXT,
  passkey_key TEXT,
  passkey_rp TEXT,
  passkey_count INTEGER NOT NULL DEFAULT 0,
  passkey_setup_until INTEGER
);
CREATE TABLE IF NOT EXISTS pair_codes (
  code_hash TEXT PRIMARY KEY,
  expires_at INTEGER NOT NULL,
  used_at TEXT,
  face_id INTEGER NOT NULL DEFAULT 1
);
)sql";

// The plans board.
constexpr std::string_view kBatch2 = R"sql(
CREATE TABLE IF NOT EXISTS plans (
  id INTEGER PRIMARY KEY,
  vorlen_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  what TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT '{}',
  note TEXT NOT NULL DEFAULT '',
  by TEXT NOT NULL,
  status TEXT NOT NULL,
  waiting TEXT,
  created_at TEXT NOT NULL,
  done_at TEXT
);
)sql";

// The work records.
constexpr std::string_view kBatch3 = R"sql(
CREATE TABLE IF NOT EXISTS projects (
  id INTEGER PRIMARY KEY,
  vorlen_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  instructions TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  archived_at TEXT
);
CREATE TABLE IF NOT EXISTS conversations (
  id INTEGER PRIMARY KEY,
  project_id INTEGER NOT NULL,
  agent_id INTEGER NOT NULL,
  session_id INTEGER NOT NULL UNIQUE,
  title TEXT NOT NULL DEFAULT '',
  model TEXT,
  temporary INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS tasks (
  id INTEGER PRIMARY KEY,
  vorlen_id INTEGER NOT NULL,
  conversation_id INTEGER,
  agent_id INTEGER NOT NULL,
  origin TEXT NOT NULL,
  status TEXT NOT NULL,
  reference_model TEXT,
  created_at TEXT NOT NULL,
  finished_at TEXT
);
CREATE TABLE IF NOT EXISTS turns (
  id INTEGER PRIMARY KEY,
  task_id INTEGER NOT NULL,
  agent_id INTEGER NOT NULL,
  parent_turn_id INTEGER,
  status TEXT NOT NULL,
  credited REAL NOT NULL DEFAULT 0,
  boot TEXT NOT NULL,
  started_at TEXT NOT NULL,
  finished_at TEXT
);
CREATE INDEX IF NOT EXISTS turns_task ON turns(task_id);
CREATE TABLE IF NOT EXISTS milestones (
  id INTEGER PRIMARY KEY,
  turn_id INTEGER NOT NULL,
  label TEXT NOT NULL,
  weight REAL NOT NULL DEFAULT 1,
  done_at TEXT
);
CREATE TABLE IF NOT EXISTS rewards (
  source_key TEXT PRIMARY KEY,
  vorlen_id INTEGER NOT NULL,
  resource TEXT NOT NULL,
  amount REAL NOT NULL,
  turn_id INTEGER,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS reward_carry (
  vorlen_id INTEGER NOT NULL,
  resource TEXT NOT NULL,
  carry REAL NOT NULL DEFAULT 0,
  PRIMARY KEY (vorlen_id, resource)
);
CREATE TABLE IF NOT EXISTS coin_awards (
  id INTEGER PRIMARY KEY,
  vorlen_id INTEGER NOT NULL,
  task_id INTEGER NOT NULL,
  turn_id INTEGER NOT NULL UNIQUE,
  coins REAL NOT NULL,
  basis TEXT NOT NULL,
  status TEXT NOT NULL,
  saved REAL NOT NULL,
  created_at TEXT NOT NULL,
  final_by TEXT NOT NULL,
  final_at TEXT
);
CREATE TABLE IF NOT EXISTS paused_work (
  id INTEGER PRIMARY KEY,
  agent_id INTEGER NOT NULL,
  task_id INTEGER,
  origin TEXT NOT NULL,
  text TEXT NOT NULL,
  chain TEXT NOT NULL DEFAULT '[]',
  resumes INTEGER NOT NULL DEFAULT 0,
  boot TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS road_prints (
  from_id INTEGER NOT NULL,
  to_id INTEGER NOT NULL,
  print TEXT NOT NULL,
  PRIMARY KEY (from_id, to_id, print)
);
CREATE TABLE IF NOT EXISTS grants (
  id INTEGER PRIMARY KEY,
  project_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  value TEXT NOT NULL,
  boot TEXT NOT NULL,
  created_at TEXT NOT NULL
);
)sql";

// The village map.
constexpr std::string_view kBatch4 = R"sql(
CREATE TABLE IF NOT EXISTS construction (
  vorlen_id INTEGER PRIMARY KEY,
  thing TEXT NOT NULL,
  placement_id INTEGER,
  started_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS placements (
  id INTEGER PRIMARY KEY,
  vorlen_id INTEGER NOT NULL,
  thing TEXT NOT NULL,
  agent_id INTEGER,
  x REAL NOT NULL,
  z REAL NOT NULL,
  rot REAL NOT NULL DEFAULT 0,
  status TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS placements_vorlen ON placements(vorlen_id);
CREATE TABLE IF NOT EXISTS reserves (
  vorlen_id INTEGER NOT NULL,
  resource TEXT NOT NULL,
  fixed INTEGER NOT NULL DEFAULT 0,
  percent REAL NOT NULL DEFAULT 0,
  PRIMARY KEY (vorlen_id, resource)
);
CREATE TABLE IF NOT EXISTS terrain_zones (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  x REAL NOT NULL,
  z REAL NOT NULL,
  r REAL NOT NULL
);
)sql";

// Alternative answers kept beside a conversation.
constexpr std::string_view kBatch5 = R"sql(
CREATE TABLE IF NOT EXISTS alternatives (
  id INTEGER PRIMARY KEY,
  session_id INTEGER NOT NULL,
  anchor INTEGER NOT NULL,
  messages TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS alternatives_at ON alternatives(session_id, anchor);
)sql";

// Files attached to conversations.
constexpr std::string_view kBatch6 = R"sql(
CREATE TABLE IF NOT EXISTS attachments (
  id INTEGER PRIMARY KEY,
  conversation_id INTEGER NOT NULL,
  agent_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  path TEXT NOT NULL,
  size INTEGER NOT NULL,
  text TEXT,
  created_at TEXT NOT NULL
);
)sql";

// The human's queued requests.
constexpr std::string_view kBatch7 = R"sql(
CREATE TABLE IF NOT EXISTS queue (
  id INTEGER PRIMARY KEY,
  agent_id INTEGER NOT NULL,
  text TEXT NOT NULL,
  position REAL NOT NULL,
  status TEXT NOT NULL,
  answer TEXT,
  created_at TEXT NOT NULL,
  done_at TEXT
);
)sql";

// Context shared between projects; trades whose request got no answer, and
// our offers already settled; the human's messages answered but not yet
// taken by their agent.
constexpr std::string_view kBatch8 = R"sql(
CREATE TABLE IF NOT EXISTS context_shares (
  id INTEGER PRIMARY KEY,
  from_project INTEGER NOT NULL,
  to_project INTEGER NOT NULL,
  mode TEXT NOT NULL,
  items TEXT NOT NULL,
  snapshot TEXT,
  created_at TEXT NOT NULL,
  revoked_at TEXT
);
CREATE INDEX IF NOT EXISTS context_shares_to ON context_shares(to_project, revoked_at);
CREATE TABLE IF NOT EXISTS trade_pending (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  vorlen_id INTEGER NOT NULL,
  offer_id INTEGER,
  paid TEXT NOT NULL,
  due TEXT NOT NULL,
  project TEXT,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS trade_settled (
  offer_id INTEGER PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS pending_says (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  agent_id INTEGER NOT NULL,
  text TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS pending_says_agent ON pending_says(agent_id, id);
)sql";

// What goes with a row whose id can come back. SQLite gives a deleted
// row's id again once it was the largest, so nothing may stay named by it:
// a session's entries (its prompt size, system prompt, tool set, shared
// context and coding-agent session), earnings and shelved answers; a reply's
// kept tool results and the goods shown as earned after it (an answer asked
// again or edited away gives its id to the next answer, which earned none
// of them); the tasks and shares that name a conversation or an
// attachment (a share keeps its item, marked gone by a negative id); an
// upload's key. A session's id is never given twice all the same (the
// highest given is kept in "session_ids", which goes with the village): work
// still running for a chat that closed must find its session gone, not a
// later chat under the same id. `earlier_sessions` holds the ended sessions
// of a temporary chat that grew past its size and went on in a new one: the
// chat shows them while it is open and takes them when it closes.
// `carried_sessions` links the ended session of an ordinary chat that grew
// past its size to the session it went on in, so that what the person wrote
// in the one still counts as written in the other; the link goes when either
// session goes.
constexpr std::string_view kBatch9 = R"sql(
CREATE TRIGGER IF NOT EXISTS sessions_gone AFTER DELETE ON sessions BEGIN
  DELETE FROM kv WHERE key IN ('ctx:' || old.id, 'sys:' || old.id, 'tools:' || old.id,
    'ctxshare:' || old.id, 'cc:' || old.id, 'chatgpt:' || old.id, 'gemini:' || old.id);
  DELETE FROM earnings WHERE session_id=old.id;
  DELETE FROM alternatives WHERE session_id=old.id;
END;
CREATE TABLE IF NOT EXISTS earlier_sessions (
  session_id INTEGER PRIMARY KEY,
  conversation_id INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS earlier_sessions_chat ON earlier_sessions(conversation_id);
CREATE TRIGGER IF NOT EXISTS earlier_sessions_gone AFTER DELETE ON sessions BEGIN
  DELETE FROM earlier_sessions WHERE session_id=old.id;
END;
CREATE TABLE IF NOT EXISTS carried_sessions (
  session_id INTEGER PRIMARY KEY,
  into_session INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS carried_sessions_into ON carried_sessions(into_session);
CREATE TRIGGER IF NOT EXISTS carried_sessions_gone AFTER DELETE ON sessions BEGIN
  DELETE FROM carried_sessions WHERE session_id=old.id OR into_session=old.id;
END;
CREATE TRIGGER IF NOT EXISTS session_ids_given AFTER INSERT ON sessions BEGIN
  INSERT OR REPLACE INTO kv(key, value) VALUES('session_ids',
    max(new.id, COALESCE((SELECT CAST(value AS INTEGER) FROM kv WHERE key='session_ids'), 0)));
END;
CREATE TRIGGER IF NOT EXISTS messages_gone AFTER DELETE ON messages BEGIN
  DELETE FROM kv WHERE key >= 'call_result:' || old.id || ':'
    AND key < 'call_result:' || old.id || ';';
END;
CREATE INDEX IF NOT EXISTS earnings_after ON earnings(session_id, after_message);
CREATE TRIGGER IF NOT EXISTS messages_earnings_gone AFTER DELETE ON messages BEGIN
  DELETE FROM earnings WHERE session_id=old.session_id AND after_message=old.id;
END;
CREATE TRIGGER IF NOT EXISTS conversations_gone AFTER DELETE ON conversations BEGIN
  UPDATE tasks SET conversation_id=NULL WHERE conversation_id=old.id;
  UPDATE context_shares SET items=(
    SELECT json_group_array(CASE WHEN json_extract(e.value, '$.kind')='conversation'
        AND json_extract(e.value, '$.id')=old.id
      THEN json_object('kind', 'conversation', 'id', -old.id) ELSE json(e.value) END)
    FROM json_each(context_shares.items) e)
  WHERE json_valid(items) AND EXISTS (SELECT 1 FROM json_each(items) e
    WHERE json_extract(e.value, '$.kind')='conversation' AND json_extract(e.value, '$.id')=old.id);
END;
CREATE TRIGGER IF NOT EXISTS attachments_gone AFTER DELETE ON attachments BEGIN
  DELETE FROM kv WHERE key >= 'upload_key:' AND key < 'upload_key;'
    AND CAST(value AS INTEGER)=old.id;
  UPDATE context_shares SET items=(
    SELECT json_group_array(CASE WHEN json_extract(e.value, '$.kind')='attachment'
        AND json_extract(e.value, '$.id')=old.id
      THEN json_object('kind', 'attachment', 'id', -old.id) ELSE json(e.value) END)
    FROM json_each(context_shares.items) e)
  WHERE json_valid(items) AND EXISTS (SELECT 1 FROM json_each(items) e
    WHERE json_extract(e.value, '$.kind')='attachment' AND json_extract(e.value, '$.id')=old.id);
END;
)sql";

}  // namespace

const std::array<std::string_view, 9> kSchemaBatches = {
    kBatch1, kBatch2, kBatch3, kBatch4, kBatch5, kBatch6, kBatch7, kBatch8, kBatch9,
};

Status create_schema(Connection& c) {
  for (std::string_view batch : kSchemaBatches) {
    VORLEN_TRY(c.exec(batch));
  }
  return {};
}

}  // namespace vorlen::db
