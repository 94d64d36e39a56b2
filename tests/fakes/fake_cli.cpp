// A stand-in for the coding-agent programs and their installer (claude,
// codex, gemini, npm), installed by the tests under those names.
//
// It does what a plan says: a JSON file beside it, named after it with
// ".plan.json" (the program's own environment is reduced, so the plan can't
// travel in a variable). The plan maps a section, chosen from the arguments,
// to a list of steps:
//
//   section  the first argument up to any "=", and for "auth" and "login"
//            the second one too when it is no option: "-p" (a Claude Code
//            turn), "exec" (Codex), "--output-format" (Gemini CLI), "--help",
//            "auth status", "auth login", "login status", "login",
//            "install"; "default" when the plan has no such section.
//   steps    {"out": text} and {"err": text} print a line; {"raw_out": text}
//            prints without a line end; {"mcp": {"method", "params"}} calls
//            the local MCP endpoint with the run's token and records the
//            answer; {"stdin_line": true} and {"stdin_all": true} read the
//            input and record it; {"touch": path} makes a file;
//            {"if_exists": path, "then": [...], "else": [...]};
//            {"install_self": {"to": path, "plan": {...}}} puts a copy of
//            this program there with its own plan (an installer's work);
//            {"detach": true} starts a helper that leaves its group and
//            session (setsid) and sleeps, and records its id;
//            {"background": true} starts a helper that stays in its group
//            (a tool's server) and sleeps, and records its id;
//            {"hang": true} waits until killed; {"wait_for": path} waits
//            until that file exists; {"exit": code};
//            {"endless": text} prints the text again and again on standard
//            output until killed (or its reader goes), {"endless_err": text}
//            the same on standard error: line ends are the text's own, so a
//            text without one makes a line that never ends; with "upto":
//            bytes it stops after about that much, with "pace_ms": n it
//            waits n ms after each 64 KB.
//   texts    "${ARG:n}" stands for the n-th argument, "${DIR}" for the
//            folder this program is in.
//
// Every start is recorded, one JSON line appended to "<name>.calls.jsonl"
// beside it: the arguments, the environment, the working folder; and the
// MCP configuration it was given (its path, mode, token and address), and
// the system prompt file it was given (its path, mode and text).
#include <errno.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

std::vector<std::string> g_args;
std::string g_self;  // the path it was started as
std::string g_calls;

std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void record(const Json& entry) {
  std::string line = entry.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  int fd = ::open(g_calls.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  ::close(fd);
}

std::string expand(std::string text) {
  for (std::size_t at = text.find("${"); at != std::string::npos; at = text.find("${", at)) {
    std::size_t end = text.find('}', at);
    if (end == std::string::npos) break;
    std::string name = text.substr(at + 2, end - at - 2);
    std::string value;
    if (name == "DIR") {
      value = fs::path(g_self).parent_path().string();
    } else if (name.rfind("ARG:", 0) == 0) {
      std::size_t n = std::stoul(name.substr(4));
      value = n < g_args.size() ? g_args[n] : "";
    }
    text.replace(at, end - at + 1, value);
    at += value.size();
  }
  return text;
}

std::string arg_after(const std::string& flag) {
  for (std::size_t i = 1; i + 1 < g_args.size(); ++i) {
    if (g_args[i] == flag) return g_args[i + 1];
  }
  return "";
}

// Where the run's MCP endpoint is and the Authorization value to send.
struct Endpoint {
  std::string url;
  std::string authorization;
};

Endpoint endpoint() {
  Endpoint e;
  std::string config = arg_after("--mcp-config");
  if (!config.empty()) {
    Json c = Json::parse(read_all(config), nullptr, false);
    if (c.is_object()) {
      const Json& v = c["mcpServers"]["vorlen"];
      e.url = v.value("url", "");
      e.authorization = v["headers"].value("Authorization", "");
    }
    return e;
  }
  for (std::size_t i = 1; i + 1 < g_args.size(); ++i) {
    const std::string prefix = "mcp_servers.dunmir.url=";
    if (g_args[i] == "-c" && g_args[i + 1].rfind(prefix, 0) == 0) {
      e.url = Json::parse(g_args[i + 1].substr(prefix.size()), nullptr, false).get<std::string>();
      const char* token = std::getenv("DUNMIR_MCP_TOKEN");
      e.authorization = std::string("Bearer ") + (token ? token : "");
      return e;
    }
  }
  Json s = Json::parse(read_all(".gemini/settings.json"), nullptr, false);
  if (s.is_object()) {
    const Json& v = s["mcpServers"]["dunmir"];
    e.url = v.value("httpUrl", "");
    e.authorization = v["headers"].value("Authorization", "");
  }
  return e;
}

void call_mcp(const Json& request) {
  static int next_id = 1;
  Endpoint e = endpoint();
  Json body = {{"jsonrpc", "2.0"}, {"id", next_id++}, {"method", request.value("method", "")}};
  if (request.contains("params")) body["params"] = request["params"];
  std::string rest = e.url.substr(e.url.find("//") + 2);
  std::string host_port = rest.substr(0, rest.find('/'));
  std::string path = rest.substr(rest.find('/'));
  httplib::Client client("http://" + host_port);
  client.set_read_timeout(600, 0);
  httplib::Headers headers = {{"Authorization", e.authorization}};
  auto res = client.Post(path, headers, body.dump(), "application/json");
  Json rec = {{"mcp", request.value("method", "")},
              {"token", e.authorization.substr(std::min<std::size_t>(7, e.authorization.size()))},
              {"url", e.url}};
  if (res) {
    rec["status"] = res->status;
    rec["body"] = res->body;
  } else {
    rec["status"] = 0;
  }
  record(rec);
}

void install_self(const Json& how) {
  fs::path to = expand(how.value("to", ""));
  fs::create_directories(to.parent_path());
  std::error_code ec;
  fs::remove(to, ec);
  fs::copy_file("/proc/self/exe", to, ec);
  ::chmod(to.c_str(), 0755);
  std::ofstream(to.string() + ".plan.json") << how.value("plan", Json::object()).dump();
}

void run_steps(const Json& steps);

void run_step(const Json& step) {
  if (step.contains("out")) {
    std::cout << expand(step["out"].get<std::string>()) << "\n" << std::flush;
  } else if (step.contains("raw_out")) {
    std::cout << expand(step["raw_out"].get<std::string>()) << std::flush;
  } else if (step.contains("err")) {
    std::cerr << expand(step["err"].get<std::string>()) << "\n" << std::flush;
  } else if (step.contains("mcp")) {
    call_mcp(step["mcp"]);
  } else if (step.contains("stdin_line")) {
    std::string line;
    std::getline(std::cin, line);
    record({{"stdin_line", line}});
  } else if (step.contains("stdin_all")) {
    std::stringstream s;
    s << std::cin.rdbuf();
    record({{"stdin_all", s.str()}});
  } else if (step.contains("touch")) {
    std::ofstream(expand(step["touch"].get<std::string>())) << "";
  } else if (step.contains("if_exists")) {
    bool there = fs::exists(expand(step["if_exists"].get<std::string>()));
    run_steps(step.value(there ? "then" : "else", Json::array()));
  } else if (step.contains("install_self")) {
    install_self(step["install_self"]);
  } else if (step.contains("detach")) {
    pid_t helper = ::fork();
    if (helper == 0) {
      ::setsid();
      int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
      ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    record({{"detached", helper}});
  } else if (step.contains("background")) {
    pid_t helper = ::fork();
    if (helper == 0) {
      int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
      ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    record({{"background", helper}});
  } else if (step.contains("endless") || step.contains("endless_err")) {
    const bool err = step.contains("endless_err");
    std::cout << std::flush;
    const std::string unit = step[err ? "endless_err" : "endless"].get<std::string>();
    std::string piece;
    while (piece.size() < 65536) piece += unit;
    const auto upto = step.value("upto", std::numeric_limits<std::uint64_t>::max());
    const int pace_ms = step.value("pace_ms", 0);
    for (std::uint64_t written = 0; written < upto; written += piece.size()) {
      if (pace_ms > 0) ::usleep(static_cast<useconds_t>(pace_ms) * 1000);
      std::string_view rest = piece;
      while (!rest.empty()) {
        ssize_t n = ::write(err ? 2 : 1, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) std::exit(1);
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
  } else if (step.contains("wait_for")) {
    // Until the test makes the file (or killed): a run held part way.
    const std::string path = expand(step["wait_for"].get<std::string>());
    while (!fs::exists(path)) ::usleep(10'000);
  } else if (step.contains("hang")) {
    for (;;) ::pause();
  } else if (step.contains("exit")) {
    std::cout << std::flush;
    std::exit(step["exit"].get<int>());
  }
}

void run_steps(const Json& steps) {
  for (const Json& step : steps) run_step(step);
}

std::string section_of() {
  if (g_args.size() < 2) return "default";
  std::string first = g_args[1].substr(0, g_args[1].find('='));
  if ((first == "auth" || first == "login") && g_args.size() > 2 && g_args[2].rfind("-", 0) != 0) {
    return first + " " + g_args[2];
  }
  return first;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_DFL);
  for (int i = 0; i < argc; ++i) g_args.emplace_back(argv[i]);
  g_self = argv[0];
  g_calls = g_self + ".calls.jsonl";

  Json env = Json::array();
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  std::error_code ec;
  Json call = {{"argv", g_args},
               {"env", env},
               {"cwd", fs::current_path(ec).string()},
               {"pid", static_cast<int>(::getpid())}};
  std::string config = arg_after("--mcp-config");
  if (!config.empty()) {
    struct stat st;
    call["config"] = config;
    call["config_mode"] =
        ::stat(config.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }
  std::string system = arg_after("--system-prompt-file");
  if (!system.empty()) {
    struct stat st;
    call["system"] = system;
    call["system_mode"] =
        ::stat(system.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
    call["system_text"] = read_all(system);
  }
  record(call);

  Json plan = Json::parse(read_all(g_self + ".plan.json"), nullptr, false);
  if (!plan.is_object()) plan = Json::object();
  std::string section = section_of();
  if (!plan.contains(section)) section = "default";
  run_steps(plan.value(section, Json::array()));
  return 0;
}
