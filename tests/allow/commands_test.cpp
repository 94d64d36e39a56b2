// Reading commands for the allow rules: the programs a command runs, what
// gets no program list (and so always asks), risky programs, the offer of a
// petition and the check against program rules.
#include <gtest/gtest.h>

#include "core/allow/allow.h"
#include "tests/sandbox/sandbox_test_util.h"

namespace vorlen::allow {
namespace {

namespace fs = std::filesystem;
using sandbox::testing_support::TempFolder;

using Programs = std::optional<std::vector<std::string>>;

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(ws_ / "sub");
    fs::create_directories(dir_.path() / "away");
    fs::create_directory_symlink(dir_.path() / "away", ws_ / "out");
  }
  CommandScope scope() const { return {ws_, ws_}; }
  TempFolder dir_;
  fs::path ws_ = dir_.path() / "ws";
};

TEST_F(Commands, ProgramsOfACommand) {
  struct Case {
    std::string command;
    Programs programs;
  };
  const Case cases[] = {
      {"ls -la", {{"ls"}}},
      {"git status && git diff | head -5", {{"git", "head"}}},
      {"cd sub; make\nmake test", {{"cd", "make"}}},
      {"ls & pwd", {{"ls", "pwd"}}},
      {"cat a |& grep x || true", {{"cat", "grep", "true"}}},
      {"(cd sub && ls)", {{"cd", "ls"}}},
      {"{ ls; pwd; }", {{"ls", "pwd"}}},
      {"'ls' \"-la\" l\\s", {{"ls"}}},
      {"ls # rm -rf /", {{"ls"}}},
      {"ls;#x\npwd", {{"ls", "pwd"}}},
      {"echo 'a; rm -rf /' \"b | c\"", {{"echo"}}},
      {"grep -r foo . \\\n  | wc -l", {{"grep", "wc"}}},
      {"2>/dev/null ls", {{"ls"}}},
      {"echo hi > out.txt 2>&1", {{"echo"}}},
      {"echo hi >> sub/log.txt", {{"echo"}}},
      {"cat < /etc/hostname", {{"cat"}}},
      {"wc -l <<< 'a b'", {{"wc"}}},
      {"cat *.txt", {{"cat"}}},
      {"rm -rf x", {{"rm"}}},
      // Structure the rules cannot see in full: no list, so the human is asked.
      {"ls $(pwd)", std::nullopt},
      {"ls `pwd`", std::nullopt},
      {"echo '$(x)'", std::nullopt},
      {"diff <(ls) <(ls sub)", std::nullopt},
      {"$CMD -x", std::nullopt},
      {"\"$CMD\"", std::nullopt},
      {"FOO=1 make", std::nullopt},
      {"PATH=. ls", std::nullopt},
      {"./run.sh", std::nullopt},
      {"/bin/ls", std::nullopt},
      {"~/bin/tool", std::nullopt},
      {"*.sh", std::nullopt},
      {"{ls,rm} x", std::nullopt},
      {"if true; then ls; fi", std::nullopt},
      {"for f in a b; do echo $f; done", std::nullopt},
      {"while true; do ls; done", std::nullopt},
      {"! ls", std::nullopt},
      {"time ls", std::nullopt},
      {"[[ -f x ]] && ls", std::nullopt},
      {"f() { ls; }; f", std::nullopt},
      {"cat <<EOF\nrm -rf /\nEOF", std::nullopt},
      {"echo x > /etc/motd", std::nullopt},
      {"echo x > ../x", std::nullopt},
      {"echo x > out/x", std::nullopt},
      {"echo x > $F", std::nullopt},
      {"echo x &> ~/x", std::nullopt},
      {"ls >& ../log", std::nullopt},
      // After a change of folder a relative target is no longer known to be
      // inside; an absolute one still is judged as written.
      {"cd ..; echo x > y", std::nullopt},
      {"cd / && echo x >> home/u/.bashrc", std::nullopt},
      {"pushd ..; ls > y", std::nullopt},
      {"(cd ..) ; echo x > y", std::nullopt},
      {"cd sub > log.txt", {{"cd"}}},
      {"cd sub; ls 2>/dev/null", {{"cd", "ls"}}},
      {"cat < /dev/tcp/192.0.2.1/80", std::nullopt},
      {"echo x > /dev/udp/192.0.2.1/53", std::nullopt},
      {"cat < $F", std::nullopt},
      {"echo 'unterminated", std::nullopt},
      {"echo \"unterminated", std::nullopt},
      {"; ls", std::nullopt},
      {"ls ;; pwd", std::nullopt},
      {"(ls", std::nullopt},
      {"ls )", std::nullopt},
      {"{ ls }", std::nullopt},
      {"", std::nullopt},
      {"   \n", std::nullopt},
      {"''", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(split_programs(c.command, scope()), c.programs) << c.command;
}

TEST_F(Commands, RiskyPrograms) {
  for (std::string p :
       {"rm",      "dd",     "sh",     "bash",      "env",     "sudo",      "xargs",
        "chmod",   "eval",   "exec",   "systemctl", "kill",    "mkfs.ext4", "nohup",
        "timeout", "source", ".",      "busybox",   "crontab", "shred",     "xdg-open",
        "export",  "hash",   "enable", "read",      "declare"}) {
    EXPECT_TRUE(is_risky_program(p)) << p;
  }
  for (std::string p : {"ls", "git", "cat", "grep", "python3", "make", "Rm", "rmdir"}) {
    EXPECT_FALSE(is_risky_program(p)) << p;
  }
  EXPECT_FALSE(is_risky_program("find", {".", "-name", "*.c"}));
  EXPECT_TRUE(is_risky_program("find", {".", "-exec", "rm", "{}", ";"}));
  EXPECT_TRUE(is_risky_program("find", {".", "-delete"}));
  EXPECT_FALSE(is_risky_program("printf", {"%s\n", "x"}));
  EXPECT_TRUE(is_risky_program("printf", {"-v", "PATH", "."}));
}

TEST_F(Commands, OfferAndGrant) {
  const std::vector<Rule> rules = {{RuleKind::program, "git"},
                                   {RuleKind::program, "head"},
                                   {RuleKind::folder, "git"},
                                   {RuleKind::program, "find"}};
  const std::string reason = "runs a command, and on Linux every command asks first";
  struct Case {
    std::string command;
    std::optional<std::vector<std::string>> offer;
    bool granted;
  };
  const Case cases[] = {
      {"git log | head", {{"git", "head"}}, true},     {"git log | tail", {{"git", "tail"}}, false},
      {"git log; rm -rf x", std::nullopt, false},      {"git log | bash", std::nullopt, false},
      {"git log $(whoami)", std::nullopt, false},      {"git log `whoami`", std::nullopt, false},
      {"git log > ../../x", std::nullopt, false},      {"find . -name x", {{"find"}}, true},
      {"find . -exec rm {} +", std::nullopt, false},   {"GIT_DIR=/x git log", std::nullopt, false},
      {"export PATH=.; git log", std::nullopt, false}, {"", std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto offer = offer_always_programs(c.command, reason, scope());
    if (c.offer) {
      ASSERT_TRUE(offer.has_value()) << c.command;
      EXPECT_EQ(offer->values, *c.offer) << c.command;
      EXPECT_EQ(offer->kind, RuleKind::program);
    } else {
      EXPECT_FALSE(offer.has_value()) << c.command;
    }
    EXPECT_EQ(command_granted(rules, c.command, reason, scope()), c.granted) << c.command;
  }
  auto offer = offer_always_programs("git log | head", reason, scope());
  EXPECT_EQ(offer->label, "Always allow git, head");
  EXPECT_EQ(json_text(always_json(*offer)),
            R"({"kind":"programs","label":"Always allow git, head","value":["git","head"]})");
  EXPECT_FALSE(offer_always_programs("git log", "needs an administrator", scope()).has_value());
  EXPECT_FALSE(command_granted(rules, "git log", "needs an administrator", scope()));
}

TEST_F(Commands, AlwaysChoiceReadsBack) {
  AlwaysChoice folder{RuleKind::folder, {"/home/a/p"}, "Always allow ~/p"};
  EXPECT_EQ(always_from_json(always_json(folder)), folder);
  AlwaysChoice programs{RuleKind::program, {"ls", "wc"}, "Always allow ls, wc"};
  EXPECT_EQ(always_from_json(always_json(programs)), programs);
  for (const char* bad :
       {R"(null)", R"({"kind":"folder","value":3})", R"({"kind":"programs","value":[]})",
        R"({"kind":"other","value":"x"})", R"({"kind":"programs","value":["ls",1]})"}) {
    EXPECT_FALSE(always_from_json(Json::parse(bad)).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vorlen::allow
