// One Claude Code turn: the configuration file, the arguments, the reduced
// environment, and the reading of its output.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/hex.h"
#include "core/base/random.h"
#include "core/claude_code/claude_code.h"
#include "core/claude_code/cli_find.h"
#include "core/platform/os_error.h"

namespace vorlen::claude_code {

namespace {

constexpr std::string_view kClaudePrefix = "claude-code:";

// Creates `p` new with mode 0600 and writes `bytes` into it. An existing
// file or a link in its place is never opened.
Status create_secret_file(const std::filesystem::path& p, std::string_view bytes) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_error("writing " + p.string(), errno);
  int failure = 0;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure != 0) {
    ::unlink(p.c_str());
    return os_error("writing " + p.string(), failure);
  }
  return ok_status();
}

std::string without_prefix(std::string_view model) {
  while (model.starts_with(kClaudePrefix)) model.remove_prefix(kClaudePrefix.size());
  return std::string(model);
}

}  // namespace

std::string claude_mcp_config(std::uint16_t port, std::string_view token) {
  OrderedJson vorlen;
  vorlen["headers"] = OrderedJson{{"Authorization", "Bearer " + std::string(token)}};
  vorlen["type"] = "http";
  vorlen["url"] = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  OrderedJson top;
  top["mcpServers"] = OrderedJson{{"vorlen", std::move(vorlen)}};
  return json_text(top);
}

std::vector<std::string> claude_args(const LaunchInput& in, const std::filesystem::path& config,
                                     const std::filesystem::path& system) {
  // The prompt comes on standard input and the system prompt from a file:
  // any user of this computer can read a process's arguments, and one
  // argument past the kernel's 128 KB would keep the program from starting.
  std::vector<std::string> a = {
      "-p",
      "--output-format",
      "stream-json",
      "--verbose",
      "--include-partial-messages",
      "--model",
      without_prefix(in.model),
      "--system-prompt-file",
      system.string(),
      "--tools",
      "",
      "--mcp-config",
      config.string(),
      "--strict-mcp-config",
      "--allowedTools",
      "mcp__vorlen",
      "--permission-mode",
      "dontAsk",
      "--setting-sources",
      "",
      "--disable-slash-commands",
      "--effort",
      in.effort,
  };
  if (in.session) {
    a.push_back("--resume");
    a.push_back(*in.session);
  }
  return a;
}

Result<CliReply> launch_claude_code(LaunchInput& in) {
  DropStreamOnExit drop_stream(in.stream);

  std::optional<std::filesystem::path> program = find_cli(kClaudeCli);
  if (!program) return Error(std::string(kClaudeMissing));

  std::string digits = hex_lower(VORLEN_TRY(random_bytes(12)));
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::filesystem::path config_path = tmp / ("dunmir-mcp-" + digits + ".json");
  VORLEN_TRY(create_secret_file(config_path, claude_mcp_config(in.port, in.token)));
  RemoveOnDrop config(config_path);
  std::filesystem::path system_path = tmp / ("dunmir-system-" + digits + ".md");
  VORLEN_TRY(create_secret_file(system_path, in.system));
  RemoveOnDrop system(system_path);

  StreamChildSpec cmd;
  cmd.program = program->string();
  cmd.args = claude_args(in, config.path(), system.path());
  cmd.cwd = in.folder;
  cmd.env = VORLEN_TRY(reduce_cli_env(*program));
  cmd.env.push_back("MCP_TOOL_TIMEOUT=900000");
  cmd.pipe_stdin = true;
  StreamChild child = VORLEN_TRY(start_cli(cmd));

  // The program reads its whole prompt before it answers. One that ends
  // without reading it (a sign-in gone) says why on its output, read below.
  std::shared_ptr<ChildInput> input = child.input();
  Status wrote = input->write_all(in.prompt, &in.cancel);
  if (!wrote && wrote.error().find<ChildCancelled>()) return wrote.error();
  input->close();

  std::string running;
  LiveText live = [&running](std::string_view line) {
    return live_text_after(claude_stream_text(line, running), running);
  };
  ClaudeResultFold fold;
  CliOutput out =
      VORLEN_TRY(read_cli_output(child, live, in.stream, fold, std::nullopt, &in.cancel));
  return fold.finish(out.out_head, out.err);
}

}  // namespace vorlen::claude_code
