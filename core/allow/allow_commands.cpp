// Reading a shell command for the allow rules: a small lexer and parser of
// the bash grammar, enough to name every program a command runs and to
// refuse what it cannot see in full. See allow.h.
//
// The parser accepts only lists of simple commands joined by ;, &, &&, ||,
// | and |& (and line breaks), optionally grouped in ( ) or { }, with
// redirections. Anything else gives no program list, so the command asks the
// human: that is the safe direction for every construct left out.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "core/allow/allow.h"
#include "core/sandbox/workspace.h"

namespace vorlen::allow {

namespace {

struct Token {
  enum class Kind { word, op, newline } kind = Kind::word;
  std::string text;         // a word's text with quotes removed; an operator
  bool unquoted = true;     // a word without any quoting
  bool dynamic = false;     // a word with an expansion, a glob, "~" or a brace
  bool assignment = false;  // NAME=... or NAME+=... before any quote
  bool glued = false;       // no blank before it
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_op_char(char c) {
  return c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '(' || c == ')';
}

// Operators, longest first.
constexpr std::string_view kOperators[] = {
    ";;&", "&>>", "<<<", "<<-", ";;", ";&", "&&", "||", "|&", "&>", "<<", "<&", "<>",
    "<(",  ">>",  ">|",  ">&",  ">(", "(",  ")",  ";",  "&",  "|",  "<",  ">",
};

bool assignment_prefix(std::string_view raw) {
  std::size_t i = 0;
  if (raw.empty() || !(std::isalpha(static_cast<unsigned char>(raw[0])) || raw[0] == '_')) {
    return false;
  }
  while (i < raw.size() && (std::isalnum(static_cast<unsigned char>(raw[i])) || raw[i] == '_')) ++i;
  if (i < raw.size() && raw[i] == '+') ++i;
  return i < raw.size() && raw[i] == '=';
}

// Splits the command into tokens; none when a quote is left open.
std::optional<std::vector<Token>> lex(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  bool blank_before = true;
  while (i < s.size()) {
    char c = s[i];
    if (is_blank(c)) {
      ++i;
      blank_before = true;
      continue;
    }
    if (c == '\\' && i + 1 < s.size() && s[i + 1] == '\n') {  // line continuation
      i += 2;
      continue;
    }
    if (c == '\n') {
      out.push_back({Token::Kind::newline, "\n"});
      ++i;
      blank_before = true;
      continue;
    }
    if (c == '#') {  // a word cannot start with it: a comment, to the end of the line
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    if (is_op_char(c)) {
      for (std::string_view op : kOperators) {
        if (s.substr(i).starts_with(op)) {
          Token t{Token::Kind::op, std::string(op)};
          t.glued = !blank_before;
          out.push_back(std::move(t));
          i += op.size();
          break;
        }
      }
      blank_before = false;
      continue;
    }
    // A word, up to an unquoted blank, line break or operator character.
    Token t;
    t.glued = !blank_before;
    std::string raw_prefix;  // the raw text before the first quote
    bool quoted_yet = false;
    bool at_start = true;
    while (i < s.size()) {
      c = s[i];
      if (is_blank(c) || c == '\n' || is_op_char(c)) break;
      if (c == '\\') {
        if (i + 1 >= s.size()) {
          ++i;
          break;
        }
        if (s[i + 1] == '\n') {
          i += 2;
          continue;
        }
        t.text += s[i + 1];
        t.unquoted = false;
        quoted_yet = true;
        i += 2;
      } else if (c == '\'') {
        std::size_t end = s.find('\'', i + 1);
        if (end == std::string_view::npos) return std::nullopt;
        t.text.append(s.substr(i + 1, end - i - 1));
        t.unquoted = false;
        quoted_yet = true;
        i = end + 1;
      } else if (c == '"') {
        ++i;
        bool closed = false;
        while (i < s.size()) {
          char d = s[i];
          if (d == '"') {
            closed = true;
            ++i;
            break;
          }
          if (d == '\\' && i + 1 < s.size() &&
              (s[i + 1] == '$' || s[i + 1] == '`' || s[i + 1] == '"' || s[i + 1] == '\\' ||
               s[i + 1] == '\n')) {
            if (s[i + 1] != '\n') t.text += s[i + 1];
            i += 2;
            continue;
          }
          if (d == '$' || d == '`') t.dynamic = true;
          t.text += d;
          ++i;
        }
        if (!closed) return std::nullopt;
        t.unquoted = false;
        quoted_yet = true;
      } else {
        if (c == '$' || c == '`' || c == '*' || c == '?' || c == '[' || c == '{' || c == '}' ||
            (c == '~' && at_start)) {
          t.dynamic = true;
        }
        if (!quoted_yet) raw_prefix += c;
        t.text += c;
        ++i;
      }
      at_start = false;
    }
    t.assignment = assignment_prefix(raw_prefix);
    // A lone "{" or "}" is a reserved word, not a brace expansion.
    if (t.unquoted && (t.text == "{" || t.text == "}")) t.dynamic = false;
    out.push_back(std::move(t));
    blank_before = false;
  }
  return out;
}

bool is_word(const Token& t, std::string_view text) {
  return t.kind == Token::Kind::word && t.unquoted && t.text == text;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_redirection(const Token& t) {
  static constexpr std::string_view kRedirections[] = {"<",   ">",  ">>", ">|",  "<>", "&>",
                                                       "&>>", "<&", ">&", "<<<", "<<", "<<-"};
  return t.kind == Token::Kind::op && std::find(std::begin(kRedirections), std::end(kRedirections),
                                                t.text) != std::end(kRedirections);
}

// Words that begin compound commands or are otherwise part of the grammar
// in a command's first place.
bool is_reserved(const Token& t) {
  static constexpr std::string_view kReserved[] = {
      "if",   "then", "else",   "elif", "fi",       "for",  "while",  "until", "do", "done",
      "case", "esac", "select", "in",   "function", "time", "coproc", "[[",    "]]", "!"};
  return t.kind == Token::Kind::word && t.unquoted &&
         std::find(std::begin(kReserved), std::end(kReserved), t.text) != std::end(kReserved);
}

// Whether an output redirection's target keeps the command inside the
// workspace.
bool target_allowed(const Token& target, const CommandScope& scope) {
  if (target.dynamic || target.text.empty()) return false;
  if (target.text == "/dev/null" || target.text == "/dev/stdout" || target.text == "/dev/stderr") {
    return true;
  }
  std::filesystem::path p(target.text);
  if (!p.is_absolute()) p = scope.cwd / p;
  return !scope.workspace.empty() && sandbox::inside_folder(scope.workspace, p);
}

// Reads the redirection at `i` (its operator) and its target; false when it
// takes the command outside what the rules can see. `moved`: an earlier
// command of the line may have changed the working folder, so a relative
// target is no longer known to lie where `scope.cwd` says.
bool read_redirection(const std::vector<Token>& toks, std::size_t& i, const CommandScope& scope,
                      bool moved) {
  const std::string& op = toks[i].text;
  if (op == "<<" || op == "<<-") return false;  // a here-document's body is not read
  if (i + 1 >= toks.size() || toks[i + 1].kind != Token::Kind::word) return false;
  const Token& target = toks[i + 1];
  i += 2;
  if (op == "<<<") return true;  // a here-string is text, not a file
  // A target whose name is known only at run time could be one of the names
  // for which bash opens a network connection itself.
  if (target.dynamic || target.text.starts_with("/dev/tcp/") ||
      target.text.starts_with("/dev/udp/")) {
    return false;
  }
  if (op == "<") return true;  // reading is not limited
  if (op == "<&" || op == ">&") {
    if (target.unquoted && (all_digits(target.text) || target.text == "-")) return true;
    if (op == "<&") return false;
  }
  if (moved && !std::filesystem::path(target.text).is_absolute()) {
    return false;
  }
  return target_allowed(target, scope);  // >, >>, >|, <>, &>, &>>, >& file
}

struct Parsed {
  std::vector<std::string> programs;  // distinct, in order of first appearance
  bool risky = false;
};

std::optional<Parsed> parse(std::string_view command, const CommandScope& scope) {
  for (std::string_view bad : {"$(", "`", "<(", ">("}) {
    if (command.find(bad) != std::string_view::npos) return std::nullopt;
  }
  auto lexed = lex(command);
  if (!lexed) return std::nullopt;
  const std::vector<Token>& toks = *lexed;

  enum class At { start, args, after_group };
  At at = At::start;
  int parens = 0, braces = 0;
  Parsed parsed;
  std::string program;
  std::vector<std::string> args;
  // Whether a command so far may change the working folder for the ones after.
  bool moved = false;

  auto finish_command = [&] {
    if (program.empty()) return;
    if (program == "cd" || program == "pushd" || program == "popd") moved = true;
    if (is_risky_program(program, args)) parsed.risky = true;
    if (std::find(parsed.programs.begin(), parsed.programs.end(), program) ==
        parsed.programs.end()) {
      parsed.programs.push_back(program);
    }
    program.clear();
    args.clear();
  };

  for (std::size_t i = 0; i < toks.size();) {
    const Token& t = toks[i];
    // A file-descriptor number written against its redirection ("2>").
    if (t.kind == Token::Kind::word && t.unquoted && all_digits(t.text) && i + 1 < toks.size() &&
        is_redirection(toks[i + 1]) && toks[i + 1].glued) {
      ++i;
      continue;
    }
    if (is_redirection(t)) {
      if (!read_redirection(toks, i, scope, moved)) return std::nullopt;
      continue;
    }
    bool separator =
        t.kind == Token::Kind::newline ||
        (t.kind == Token::Kind::op && (t.text == ";" || t.text == "&" || t.text == "|" ||
                                       t.text == "&&" || t.text == "||" || t.text == "|&"));
    if (separator) {
      if (at == At::start && t.kind != Token::Kind::newline) return std::nullopt;  // "; ls"
      finish_command();
      at = At::start;
      ++i;
      continue;
    }
    if (t.kind == Token::Kind::op) {
      if (t.text == "(" && at == At::start) {
        ++parens;
        ++i;
        continue;
      }
      if (t.text == ")" && parens > 0) {
        finish_command();
        --parens;
        at = At::after_group;
        ++i;
        continue;
      }
      return std::nullopt;  // ";;", a function definition, a stray parenthesis
    }
    // A word.
    if (at == At::start || at == At::after_group) {
      if (is_word(t, "}") && braces > 0) {
        --braces;
        at = At::after_group;
        ++i;
        continue;
      }
      if (at == At::after_group) return std::nullopt;
      if (is_word(t, "{")) {
        ++braces;
        ++i;
        continue;
      }
      if (is_reserved(t) || t.assignment || t.dynamic) return std::nullopt;
      if (t.text.empty() || t.text.find('/') != std::string::npos) return std::nullopt;
      program = t.text;
      at = At::args;
      ++i;
      continue;
    }
    args.push_back(t.text);
    ++i;
  }
  finish_command();
  if (parens != 0 || braces != 0) return std::nullopt;
  if (parsed.programs.empty()) return std::nullopt;
  return parsed;
}

// Programs that may never be allowed for good: they remove or overwrite
// data, change the system, its services, users or credentials, or run
// another program (shells, wrappers and launchers), so allowing them would
// allow anything.
constexpr std::string_view kRiskyPrograms[] = {
    // destroy or change files and the system
    "rm",
    "dd",
    "shred",
    "wipefs",
    "mkfs",
    "mkswap",
    "fdisk",
    "sfdisk",
    "gdisk",
    "parted",
    "diskutil",
    "mount",
    "umount",
    "losetup",
    "cryptsetup",
    "chmod",
    "chown",
    "chgrp",
    "chattr",
    "setfacl",
    "mknod",
    // privileges, users and credentials
    "su",
    "sudo",
    "sudoedit",
    "doas",
    "pkexec",
    "runuser",
    "passwd",
    "chpasswd",
    "visudo",
    "useradd",
    "userdel",
    "usermod",
    "groupadd",
    "security",
    "secret-tool",
    // services, schedules, the machine and its kernel
    "systemctl",
    "service",
    "launchctl",
    "crontab",
    "at",
    "loginctl",
    "shutdown",
    "reboot",
    "poweroff",
    "halt",
    "init",
    "telinit",
    "kill",
    "pkill",
    "killall",
    "insmod",
    "rmmod",
    "modprobe",
    "sysctl",
    "iptables",
    "nft",
    // other programs' automation and desktop buses
    "osascript",
    "dbus-send",
    "gdbus",
    "busctl",
    "xdg-open",
    // shells and programs that run another program
    "sh",
    "bash",
    "zsh",
    "dash",
    "ksh",
    "mksh",
    "fish",
    "csh",
    "tcsh",
    "busybox",
    "env",
    "eval",
    "exec",
    "command",
    "builtin",
    "source",
    ".",
    "xargs",
    "nohup",
    "nice",
    "ionice",
    "timeout",
    "stdbuf",
    "setsid",
    "chroot",
    "unshare",
    "nsenter",
    "strace",
    "ltrace",
    "gdb",
    "watch",
    "flock",
    "systemd-run",
    "script",
    "parallel",
    "chrt",
    "taskset",
    "firejail",
    "bwrap",
    "trap",
    // builtins that change how later programs are found or what they are
    // (variables such as PATH, functions, hashed paths, loaded builtins)
    "export",
    "declare",
    "typeset",
    "local",
    "readonly",
    "unset",
    "set",
    "shopt",
    "enable",
    "hash",
    "alias",
    "read",
    "mapfile",
    "readarray",
    "let",
    "getopts",
};

// Options with which find deletes files or runs other programs.
constexpr std::string_view kFindActions[] = {"-exec", "-execdir", "-ok", "-okdir", "-delete"};

}  // namespace

bool is_risky_program(std::string_view program, const std::vector<std::string>& args) {
  if (std::find(std::begin(kRiskyPrograms), std::end(kRiskyPrograms), program) !=
      std::end(kRiskyPrograms)) {
    return true;
  }
  if (program.starts_with("mkfs.")) return true;
  if (program == "printf") {  // "printf -v NAME" assigns a variable
    for (const std::string& a : args) {
      if (a.starts_with("-v")) return true;
    }
  }
  if (program == "find") {
    for (const std::string& a : args) {
      if (std::find(std::begin(kFindActions), std::end(kFindActions), a) !=
          std::end(kFindActions)) {
        return true;
      }
    }
  }
  return false;
}

std::optional<std::vector<std::string>> split_programs(std::string_view command,
                                                       const CommandScope& scope) {
  auto parsed = parse(command, scope);
  if (!parsed) return std::nullopt;
  return std::move(parsed->programs);
}

std::optional<AlwaysChoice> offer_always_programs(std::string_view command, std::string_view reason,
                                                  const CommandScope& scope) {
  if (reason.find("administrator") != std::string_view::npos) return std::nullopt;
  auto parsed = parse(command, scope);
  if (!parsed || parsed->risky) return std::nullopt;
  AlwaysChoice choice;
  choice.kind = RuleKind::program;
  choice.values = parsed->programs;
  choice.label = "Always allow ";
  for (std::size_t i = 0; i < choice.values.size(); ++i) {
    if (i > 0) choice.label += ", ";
    choice.label += choice.values[i];
  }
  return choice;
}

bool command_granted(const std::vector<Rule>& rules, std::string_view command,
                     std::string_view reason, const CommandScope& scope) {
  if (reason.find("administrator") != std::string_view::npos) return false;
  auto parsed = parse(command, scope);
  if (!parsed || parsed->risky) return false;
  return std::all_of(parsed->programs.begin(), parsed->programs.end(), [&](const std::string& p) {
    return std::any_of(rules.begin(), rules.end(),
                       [&](const Rule& r) { return r.kind == RuleKind::program && r.value == p; });
  });
}

}  // namespace vorlen::allow
