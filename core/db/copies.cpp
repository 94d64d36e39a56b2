#include "core/db/copies.h"

#include <algorithm>
#include <system_error>

#include "core/base/time.h"
#include "core/base/unicode.h"
#include "core/db/open.h"
#include "core/db/sessions.h"
#include "core/platform/files.h"
#include "core/platform/os_error.h"

namespace vorlen::db {

namespace fs = std::filesystem;

namespace {

bool is_daily_name(const std::string& name) {
  constexpr std::string_view kPrefix = "daily-";
  constexpr std::string_view kSuffix = ".sqlite";
  return is_valid_utf8(name) && name.size() >= kPrefix.size() + kSuffix.size() &&
         name.compare(0, kPrefix.size(), kPrefix) == 0 &&
         name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

constexpr std::string_view kLeaveOutTemporaryChats = R"sql(
CREATE TEMP TABLE temporary_sessions AS
  SELECT session_id AS id FROM conversations WHERE temporary<>0
  UNION SELECT e.session_id FROM earlier_sessions e JOIN conversations v
    ON v.id=e.conversation_id WHERE v.temporary<>0;
DELETE FROM messages WHERE session_id IN (SELECT id FROM temporary_sessions);
DELETE FROM alternatives WHERE session_id IN (SELECT id FROM temporary_sessions);
DELETE FROM pending_says WHERE origin IN ('human','system') AND session_id IN (SELECT id FROM temporary_sessions);
DELETE FROM paused_work WHERE (origin='human' OR resumes<>0)
  AND session_id IN (SELECT id FROM temporary_sessions);
DELETE FROM attachments WHERE conversation_id IN (SELECT id FROM conversations WHERE temporary<>0);
DELETE FROM conversations WHERE temporary<>0;
DELETE FROM sessions WHERE id IN (SELECT id FROM temporary_sessions);
DROP TABLE temporary_sessions;
)sql";

}  // namespace

Status leave_out_temporary_chats(Connection& copy) {
  // A file carried into a temporary chat from an ordinary one (attached
  // there and not sent yet) is the ordinary chat's: it stays in the copy,
  // in the agent's newest ordinary chat, as the chat's closing would keep
  // it. Only the files uploaded into the temporary chat are left out.
  auto carried = VORLEN_TRY(copy.query_all(
      "SELECT a.id, a.path, a.conversation_id, (SELECT max(o.id) FROM conversations o WHERE "
      "o.agent_id=v.agent_id AND o.temporary=0) FROM attachments a JOIN conversations v ON "
      "v.id=a.conversation_id WHERE v.temporary<>0"));
  for (const Row& r : carried) {
    const std::int64_t chat = VORLEN_TRY(r.get<std::int64_t>(2));
    auto ordinary = VORLEN_TRY(r.get<std::optional<std::int64_t>>(3));
    if (!ordinary || uploaded_into(VORLEN_TRY(r.get<std::string>(1)), chat)) continue;
    VORLEN_TRY(copy.execute("UPDATE attachments SET conversation_id=? WHERE id=?",
                            {*ordinary, VORLEN_TRY(r.get<std::int64_t>(0))}));
  }
  VORLEN_TRY(copy.exec(kLeaveOutTemporaryChats));
  for (std::string_view index : {"messages_trigram", "messages_words"}) {
    const std::string name(index);
    (void)copy.execute("INSERT INTO " + name + "(" + name + ") VALUES('optimize')");
  }
  return ok_status();
}

Result<bool> has_temporary_chat(Connection& c) {
  return VORLEN_TRY(c.query_value<std::int64_t>(
             "SELECT EXISTS(SELECT 1 FROM conversations WHERE temporary<>0)", {})) != 0;
}

Status vacuum_into(Connection& c, const fs::path& target) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(target, ec))) {
    fs::remove(target, ec);
    if (ec) return os_error("cannot replace " + lossy_path_string(target), ec);
  }
  // Made empty and private first: a copy holds what the database holds, and
  // VACUUM INTO fills an empty file as it finds it.
  VORLEN_TRY(create_private_file(target));
  VORLEN_TRY(c.execute("VACUUM INTO ?", {lossy_path_string(target)}));
  return ok_status();
}

Result<std::vector<fs::path>> daily_backup_files(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return os_error("cannot list " + lossy_path_string(folder), ec);
  std::vector<fs::path> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (is_daily_name(p.filename().native())) out.push_back(p);
  }
  if (ec) return os_error("cannot list " + lossy_path_string(folder), ec);
  return out;
}

Result<std::optional<fs::path>> daily_backup(Connection& c, const fs::path& db_path,
                                             std::size_t keep) {
  fs::path folder = copy_folder(db_path);
  std::error_code ec;
  VORLEN_TRY(create_private_dir(folder));

  std::optional<fs::path> made;
  fs::path target = folder / ("daily-" + today() + ".sqlite");
  // A file whose metadata can be read is today's copy already.
  bool exists = fs::exists(fs::status(target, ec));
  if (!exists) {
    bool temporary = VORLEN_TRY(has_temporary_chat(c));
    VORLEN_TRY(vacuum_into(c, target));
    if (temporary) {
      // The copy outlives the chat; cleaned on a connection of its own.
      Status cleaned = [&]() -> Status {
        auto copy = VORLEN_TRY(Connection::open(lossy_path_string(target)));
        VORLEN_TRY(leave_out_temporary_chats(copy));
        return copy.exec("VACUUM;");
      }();
      if (!cleaned) {
        fs::remove(target, ec);
        return cleaned.error();
      }
    }
    made = target;
  }

  auto copies = VORLEN_TRY(daily_backup_files(folder));
  std::sort(copies.begin(), copies.end());
  // A copy that cannot be deleted stays; the pruning goes on with the next.
  for (std::size_t i = 0; i + keep < copies.size(); ++i) {
    fs::remove(copies[i], ec);
  }
  return made;
}

}  // namespace vorlen::db
