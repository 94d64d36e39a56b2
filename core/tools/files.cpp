// The file tools and the approval wait; see files.h.
//
// Every file operation runs in the calling thread (the turn's, on the
// blocking pool). Reads open the file without following it into a blocking
// open (O_NONBLOCK), accept only a regular file and read at most
// kMaxReadBytes; writes refuse anything that exists and is not a regular
// file, so a pipe or a device can never be opened for writing.
#include "core/tools/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <vector>

#include "core/agents/call_results.h"
#include "core/allow/allow.h"
#include "core/base/text.h"
#include "core/base/unicode.h"
#include "core/platform/os_error.h"
#include "core/sandbox/workspace.h"
#include "core/settings/settings.h"
#include "core/state/state.h"
#include "core/tools/tools_internal.h"
#include "core/work/petitions.h"

namespace vorlen::tools {

namespace fs = std::filesystem;

// ---- Windows and edits ----

std::string read_window(std::string_view text, std::optional<std::int64_t> start_line,
                        std::optional<std::int64_t> line_count) {
  if (!start_line && !line_count && text.size() <= kWholeFileBytes) return std::string(text);
  // The lines are counted, and only the window's are looked at: a view of
  // each line of a file of 32 MiB of line ends would take half a gigabyte
  // to show 400 of them.
  const auto line_end = [&](std::size_t at) { return text.find('\n', at); };
  auto total = static_cast<std::int64_t>(std::count(text.begin(), text.end(), '\n'));
  if (!text.empty() && text.back() != '\n') ++total;  // a last line without its end
  std::int64_t first =
      start_line ? std::clamp<std::int64_t>(*start_line, 1, std::max<std::int64_t>(total, 1)) : 1;
  std::int64_t count =
      line_count ? std::clamp<std::int64_t>(*line_count, 1, kMaxWindowLines) : kDefaultWindowLines;
  std::int64_t wanted_last = first + count - 1;
  std::int64_t shown_last = std::min(wanted_last, total);

  // Every line before the window's first has its end (only the last line
  // may lack one).
  std::size_t at = 0;
  for (std::int64_t n = 1; n < first && n < total; ++n) at = line_end(at) + 1;
  std::string body;
  for (std::int64_t n = first; n <= shown_last; ++n) {
    const std::size_t nl = line_end(at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? nl : nl - at);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    char number[32];
    std::snprintf(number, sizeof number, "%5lld  ", static_cast<long long>(n));
    body += number;
    body += line;
    body += '\n';
    at = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  std::string out = clip_chars(body, kMaxWindowChars);
  if (wanted_last < total || first > 1) {
    out += "(lines " + std::to_string(first) + "\u2013" + std::to_string(shown_last) + " of " +
           std::to_string(total) + "; read more with start_line)";
  }
  return out;
}

std::variant<TextEdit, std::string> apply_text_edit(std::string_view text, std::string_view old,
                                                    std::string_view replacement, bool all) {
  if (old.empty()) return std::string("give the exact text to replace (old)");
  // The places are counted first, and found again as the text is built, so
  // that nothing grows with their number before the size is known.
  auto next = [&](std::size_t at) { return text.find(old, at); };
  std::uintmax_t places = 0;
  for (std::size_t at = next(0); at != std::string_view::npos; at = next(at + old.size())) {
    ++places;
  }
  if (places == 0) {
    return std::string(
        "couldn't find that text; read the file again and copy it exactly, spaces and all");
  }
  if (places > 1 && !all) {
    return "that text is in " + std::to_string(places) +
           " places; include more of the lines around it, or set all=true";
  }
  if (replacement.size() > old.size()) {
    // places × growth > room, without the product.
    const std::uintmax_t growth = replacement.size() - old.size();
    const std::uintmax_t room = text.size() < kMaxReadBytes ? kMaxReadBytes - text.size() : 0;
    if (growth > room / places) {
      return "that would make the file larger than " + std::to_string(kMaxReadBytes >> 20) +
             " MiB, more than the file tools read; replace fewer places, or with less text";
    }
  }
  TextEdit edit;
  edit.text.reserve(text.size() + places * replacement.size() - places * old.size());
  std::size_t from = 0;
  for (std::size_t at = next(0); at != std::string_view::npos; at = next(at + old.size())) {
    edit.text.append(text.substr(from, at - from));
    edit.text.append(replacement);
    from = at + old.size();
  }
  edit.text.append(text.substr(from));
  edit.count = static_cast<std::int64_t>(places);
  return edit;
}

namespace {

// ---- Reading and writing one regular file ----

// The whole file as UTF-8 text; the error's text reads as the result.
Result<std::string> read_text_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return os_error("couldn't read " + p.string(), errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return os_error("couldn't read " + p.string(), e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return os_error("couldn't read " + p.string(), EISDIR);
    return Error("couldn't read " + p.string() + ": it is not a regular file");
  }
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxReadBytes) {
    ::close(fd);
    return Error("couldn't read " + p.string() + ": it is larger than " +
                 std::to_string(kMaxReadBytes >> 20) + " MiB");
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return os_error("couldn't read " + p.string(), e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > kMaxReadBytes) {  // it grew while being read
      ::close(fd);
      return Error("couldn't read " + p.string() + ": it is larger than " +
                   std::to_string(kMaxReadBytes >> 20) + " MiB");
    }
  }
  ::close(fd);
  if (!is_valid_utf8(data)) {
    return Error("couldn't read " + p.string() + ": it is not UTF-8 text");
  }
  return data;
}

// Replaces the file's whole content, creating it when missing.
Status write_text_file(const fs::path& p, std::string_view content) {
  const std::string what = "couldn't write " + p.string();
  struct stat st;
  if (::stat(p.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return os_error(what, EISDIR);
    return Error(what + ": it is not a regular file");
  }
  // O_NONBLOCK: a pipe put in its place meanwhile fails instead of blocking.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return os_error(what, errno);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(what + ": it is not a regular file");
  }
  if (::ftruncate(fd, 0) != 0) {
    int e = errno;
    ::close(fd);
    return os_error(what, e);
  }
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return os_error(what, e);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return os_error(what, errno);
  return ok_status();
}

Result<std::string> list_folder(const fs::path& p) {
  std::error_code ec;
  fs::directory_iterator it(p, ec);
  if (ec) return os_error("couldn't list " + p.string(), ec.value());
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = valid_utf8(it->path().filename().string());
    if (name == sandbox::kTmpFolder) continue;
    std::error_code type_ec;
    fs::file_status st = it->symlink_status(type_ec);
    if (!type_ec && fs::is_directory(st)) name += "/";
    names.push_back(std::move(name));
  }
  if (ec) return os_error("couldn't list " + p.string(), ec.value());
  std::sort(names.begin(), names.end());
  if (names.empty()) return std::string("(empty)");
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += "\n";
    out += names[i];
  }
  return out;
}

// A `start_line` or `lines` argument: a JSON integer within the signed
// 64-bit range; anything else counts as absent.
std::optional<std::int64_t> window_arg(const Json& input, std::string_view key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(key);
  if (it == input.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

bool true_arg(const Json& input, std::string_view key) {
  if (!input.is_object()) return false;
  auto it = input.find(key);
  return it != input.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// ---- The operations ----

Result<ToolOutput> run_file_operation(CoreState& core, std::int64_t agent_id, std::string_view tool,
                                      const fs::path& target, std::string_view path_sent,
                                      const Json& input) {
  if (tool == "write_file") {
    std::string content = str_arg(input, "content");
    if (target.has_parent_path()) {
      std::error_code ec;
      fs::create_directories(target.parent_path(), ec);
      if (ec) {
        return os_error("couldn't make the folders of " + target.string(), ec.value());
      }
    }
    VORLEN_TRY(write_text_file(target, content));
    detail::note_milestone(core, agent_id, "file written");
    return tool_text("Wrote " + std::to_string(content.size()) + " bytes to " +
                     std::string(path_sent));
  }
  if (tool == "read_file") {
    auto text = read_text_file(target);
    if (!text) return tool_error(text.error().render());
    return tool_text(
        read_window(*text, window_arg(input, "start_line"), window_arg(input, "lines")));
  }
  if (tool == "edit_file") {
    auto text = read_text_file(target);
    if (!text) return tool_error(text.error().render());
    auto edited = apply_text_edit(*text, str_arg(input, "old"), str_arg(input, "new"),
                                  true_arg(input, "all"));
    if (auto* refusal = std::get_if<std::string>(&edited)) return tool_error(*refusal);
    const TextEdit& edit = std::get<TextEdit>(edited);
    VORLEN_TRY(write_text_file(target, edit.text));
    detail::note_milestone(core, agent_id, "file written");
    return tool_text("Edited " + std::string(path_sent) + ": replaced " +
                     std::to_string(edit.count) + " place" + (edit.count == 1 ? "" : "s"));
  }
  return tool_text(VORLEN_TRY(list_folder(target)));
}

Result<ToolOutput> file_tool(const ToolContext& ctx, std::string_view name, const Json& input,
                             std::chrono::milliseconds approval_wait) {
  CoreState& core = *ctx.core;
  fs::path workspace = VORLEN_TRY(sandbox::workspace_of(core, ctx.agent));
  std::string sent = ".";
  if (input.is_object()) {
    if (auto it = input.find("path"); it != input.end() && it->is_string()) {
      sent = it->get<std::string>();
    }
  }
  if (sent.find('\0') != std::string::npos) {
    return tool_error("a path can't hold a NUL character");
  }
  fs::path resolved = sandbox::resolve_tool_path(workspace, sent);
  auto checked = sandbox::workspace_path(workspace, resolved.string());
  if (auto* inside = std::get_if<fs::path>(&checked)) {
    return run_file_operation(core, ctx.agent.id, name, *inside, sent, input);
  }
  if (current_settings(core).sandbox_mode == "off") {
    return run_file_operation(core, ctx.agent.id, name, resolved, sent, input);
  }
  allow::FolderLimits limits = allow::folder_limits(core);
  if (allow::folder_granted(resolved, allow::agent_grants(core, ctx.agent.id), limits)) {
    return run_file_operation(core, ctx.agent.id, name, resolved, sent, input);
  }

  // Outside and not allowed: the human decides.
  std::string ask = std::string(name) + " " + resolved.string();
  Json detail = Json::object();
  detail["tool"] = std::string(name);
  detail["path"] = resolved.string();
  for (const char* key : {"content", "old", "new", "all", "start_line", "lines"}) {
    detail[key] = value_arg(input, key);
  }
  detail["reason"] = std::get<sandbox::Outside>(checked).reason;
  auto offer = allow::offer_always_folder(name, resolved, limits);
  detail["always"] = offer ? allow::always_json(*offer) : Json(nullptr);
  return await_approval(ctx, detail, ask, ask, approval_wait);
}

// ---- The approval wait ----

std::string held_text(std::int64_t petition_id, std::string_view label) {
  return "Held: petition #" + std::to_string(petition_id) + " (" + std::string(label) +
         ") is still waiting for the human. Carry on with something else or end your turn; "
         "their answer will arrive as a new message.";
}

namespace {

// The person's answer came to the call that waited for it: it is kept as
// the call's result in the step that lets go of the mark the petition's
// settling left (work::mark_under_way), so a kill before the turn stores
// the result still answers the call with it after the start, and the start
// tells nothing else. Without the mark (gone with a start that told the
// agent already) nothing is kept here.
void keep_awaited_outcome(CoreState& core, std::int64_t petition_id, const ToolOutput& out) {
  Status kept = [&]() -> Status {
    auto db = core.lock_db();
    db::Transaction tx = VORLEN_TRY(db::Transaction::begin(*db));
    if (!VORLEN_TRY(work::clear_under_way(*db, petition_id))) return ok_status();
    if (const agents::RunningCall* call = agents::running_call()) {
      Block::ToolResult result;
      result.tool_use_id = call->tool_use_id;
      result.name = call->name;
      result.content = out.content;
      result.is_error = out.is_error;
      VORLEN_TRY(agents::keep_call_result(*db, *call, result));
    }
    return tx.commit();
  }();
  if (!kept) {
    std::fprintf(stderr, "a petition's outcome was not kept for its call: %s\n",
                 kept.error().render().c_str());
  }
}

}  // namespace

Result<ToolOutput> await_approval(const ToolContext& ctx, const Json& detail, std::string_view ask,
                                  std::string_view label, std::chrono::milliseconds wait) {
  CoreState& core = *ctx.core;
  db::Petition petition = VORLEN_TRY(
      detail::file_petition(core, ctx.agent.vorlen_id, ctx.agent.id, "sandbox", ask, detail));
  auto [sender, receiver] = oneshot<std::string>();
  {
    auto waiters = core.petition_waiters.lock();
    waiters->insert_or_assign(petition.id,
                              CoreState::PetitionWaiter(std::move(sender), ctx.cancel));
  }
  detail::set_agent_state(core, ctx.agent.id, AgentState::waiting_on_you,
                          "asks: " + clip_chars(label, 40));
  auto got = receiver.recv_for(wait, ctx.cancel);
  if (got.is(RecvEnd::cancelled)) {
    // The turn was stopped. The waiter stays registered: a later answer
    // finds this receiver gone and goes to the agent's inbox instead, and a
    // command already running for the answer ends with the token.
    return Error("stopped while waiting for the human");
  }
  if (!got.ok()) {
    // Time is up. Take the waiter back; when the answer side has already
    // taken it, its text is on the way and is waited for, so an answer given
    // at the last moment is neither lost nor sent to the inbox as well.
    bool taken_back = false;
    {
      auto waiters = core.petition_waiters.lock();
      if (auto it = waiters->find(petition.id); it != waiters->end()) {
        waiters->erase(it);
        taken_back = true;
      }
    }
    if (!taken_back) got = receiver.recv();
  }
  detail::set_agent_state(core, ctx.agent.id, AgentState::working, "");
  if (!got.ok()) return tool_error(held_text(petition.id, label));
  std::string text = got.take();
  bool refused = std::any_of(std::begin(kRefusalPrefixes), std::end(kRefusalPrefixes),
                             [&](std::string_view p) { return text.starts_with(p); });
  ToolOutput out;
  out.content = std::move(text);
  out.is_error = refused;
  keep_awaited_outcome(core, petition.id, out);
  return out;
}

}  // namespace vorlen::tools
