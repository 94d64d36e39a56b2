// The file tools: the numbered window and the exact-text edit, the four
// operations inside the workspace, only regular files read and written, and
// the paths that need the human (outside, or led outside by a link), with
// the approval wait's held text.
#include "core/tools/files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/agents/states.h"
#include "core/db/petitions.h"
#include "core/sandbox/workspace.h"
#include "tests/sandbox/sandbox_test_util.h"
#include "tests/tools/tools_fixture.h"

namespace vorlen::tools {

void PrintTo(const ToolOutput& o, std::ostream* os) {
  *os << (o.is_error ? "error: " : "text: ") << o.content;
}

namespace {

namespace fs = std::filesystem;
using sandbox::testing_support::read_bytes;
using sandbox::testing_support::write_bytes;
using testing_support::ScribeFixture;

// Line i of the test texts: "l<i>" and `pad` dots.
std::string line_of(int i, int pad) { return "l" + std::to_string(i) + std::string(pad, '.'); }

std::string numbered(int from, int to, int pad = 0) {
  std::string out;
  for (int i = from; i <= to; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%5d  ", i);
    out += buf + line_of(i, pad) + "\n";
  }
  return out;
}

std::string lines_text(int n, int pad = 0) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += line_of(i, pad) + "\n";
  return out;
}

TEST(ReadWindow, Cases) {
  using O = std::optional<std::int64_t>;
  const std::string note_1_400 = "(lines 1\u2013400 of 500; read more with start_line)";
  std::string exact(8000, 'x');
  std::string over(8001, 'x');
  struct Case {
    std::string name, text;
    O start, count;
    std::string window;
  };
  const Case cases[] = {
      {"8000 bytes whole", exact, {}, {}, exact},
      {"8001 bytes numbered", over, {}, {}, "    1  " + over + "\n"},
      {"long file, default window", lines_text(500, 20), {}, {}, numbered(1, 400, 20) + note_1_400},
      {"short file with a count",
       lines_text(20),
       {},
       10,
       numbered(1, 10) + "(lines 1\u201310 of 20; read more with start_line)"},
      {"count covers the file", lines_text(5), {}, 10, numbered(1, 5)},
      {"start 0", lines_text(5), 0, {}, numbered(1, 5)},
      {"start -5", lines_text(5), -5, {}, numbered(1, 5)},
      {"start beyond the end",
       lines_text(5),
       50,
       {},
       numbered(5, 5) + "(lines 5\u20135 of 5; read more with start_line)"},
      {"count 0 shows one line", lines_text(5), 2, 0,
       numbered(2, 2) + "(lines 2\u20132 of 5; read more with start_line)"},
      {"count 5000 shows 2000",
       lines_text(2500),
       {},
       5000,
       numbered(1, 2000) + "(lines 1\u20132000 of 2500; read more with start_line)"},
      {"CRLF lines", "a\r\nb\r\n", 1, {}, "    1  a\n    2  b\n"},
      {"CRLF whole", "a\r\nb\r\n", {}, {}, "a\r\nb\r\n"},
      {"last line without newline", "a\nb", {}, 5, "    1  a\n    2  b\n"},
      {"empty", "", 3, 3, ""},
      {"empty whole", "", {}, {}, ""},
      {"huge start", lines_text(3), INT64_MAX, INT64_MAX,
       numbered(3, 3) + "(lines 3\u20133 of 3; read more with start_line)"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_window(c.text, c.start, c.count), c.window) << c.name;

  // Wide numbers widen the field; a huge body is cut at 120,000 characters.
  std::string wide = lines_text(100005);
  EXPECT_EQ(read_window(wide, 100000, 2),
            "100000  l100000\n100001  l100001\n(lines 100000\u2013100001 of 100005; read more "
            "with start_line)");
  std::string long_line(130000, 'q');
  std::string cut = read_window(long_line, 1, 1);
  EXPECT_EQ(cut, "    1  " + std::string(120000 - 7, 'q') + " \u2026");
}

// The address space this process has mapped, from the kernel's status.
std::uint64_t address_space_in_use() {
  std::ifstream status("/proc/self/status");
  std::string key;
  std::uint64_t kb = 0;
  while (status >> key) {
    if (key == "VmSize:" && status >> kb) return kb << 10;
  }
  return 0;
}

// A window costs its own lines, not something for every line of the text:
// with room for little more than the text, a window at the end of 32 MiB of
// line ends is read (a view of each line would take half a gigabyte).
TEST(ReadWindow, AWindowOfATextOfManyLinesHoldsNothingForEachLine) {
  const std::string text(kMaxReadBytes, '\n');
  const auto total = static_cast<std::int64_t>(text.size());
  const std::string expected =
      "33554431  \n33554432  \n(lines 33554431\u201333554432 of 33554432; read more with "
      "start_line)";
  EXPECT_EXIT(
      {
        const std::uint64_t in_use = address_space_in_use();
        rlimit room{};
        ::getrlimit(RLIMIT_AS, &room);
        room.rlim_cur = in_use + (128u << 20);
        if (in_use == 0 || ::setrlimit(RLIMIT_AS, &room) != 0) std::_Exit(2);
        std::_Exit(read_window(text, total - 1, 2) == expected ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(TextEdit, Cases) {
  using Out = std::variant<TextEdit, std::string>;
  auto edit = [](std::string t, std::int64_t n) { return Out(TextEdit{std::move(t), n}); };
  auto refused = [](std::string why) { return Out(std::move(why)); };
  struct Case {
    std::string text, old, replacement;
    bool all;
    Out out;
  };
  const Case cases[] = {
      {"a b c", "b", "B", false, edit("a B c", 1)},
      {"a b c", "b", "B", true, edit("a B c", 1)},
      {"x y x", "x", "z", false,
       refused("that text is in 2 places; include more of the lines around it, or set all=true")},
      {"x y x", "x", "z", true, edit("z y z", 2)},
      {"aaa", "aa", "b", false, edit("ba", 1)},
      {"aaaa", "aa", "a", true, edit("aa", 2)},
      {"ab", "a", "aa", true, edit("aab", 1)},
      {"keep", "keep", "keep", false, edit("keep", 1)},
      {"del me", " me", "", false, edit("del", 1)},
      {"Text", "text", "x", false,
       refused("couldn't find that text; read the file again and copy it exactly, spaces and all")},
      {"abc", "", "x", false, refused("give the exact text to replace (old)")},
  };
  for (const Case& c : cases) {
    Out got = apply_text_edit(c.text, c.old, c.replacement, c.all);
    ASSERT_EQ(got.index(), c.out.index()) << c.text << " / " << c.old;
    if (auto* e = std::get_if<TextEdit>(&got)) {
      EXPECT_EQ(e->text, std::get<TextEdit>(c.out).text);
      EXPECT_EQ(e->count, std::get<TextEdit>(c.out).count);
    } else {
      EXPECT_EQ(std::get<std::string>(got), std::get<std::string>(c.out));
    }
  }
}

// An edit is refused before it is built once its text would pass what the
// tools read: a short text found at every place, each given a long one,
// would otherwise ask for terabytes.
TEST(TextEdit, AnEditPastWhatTheToolsReadIsRefusedBeforeItIsBuilt) {
  const std::string too_large =
      "that would make the file larger than 32 MiB, more than the file tools read; replace "
      "fewer places, or with less text";
  const std::string text(1u << 20, 'a');
  struct Case {
    const char* what;
    std::string_view text, old;
    std::size_t replacement;          // bytes
    std::optional<std::size_t> size;  // of the edited text; none: refused
  };
  const Case cases[] = {
      {"every place grown to exactly the bound", text, "a", 32, kMaxReadBytes},
      {"a byte more at each place", text, "a", 33, std::nullopt},
      {"a few places, each long", "a a a a a", "a", 7u << 20, std::nullopt},
      {"one place, as long as the bound less the rest", "xay", "a", kMaxReadBytes - 2,
       kMaxReadBytes},
      {"one place a byte longer", "xay", "a", kMaxReadBytes - 1, std::nullopt},
      {"shrinking is never refused", text, "aa", 1, text.size() / 2},
  };
  for (const Case& c : cases) {
    auto got = apply_text_edit(c.text, c.old, std::string(c.replacement, 'b'), true);
    if (c.size) {
      ASSERT_TRUE(std::holds_alternative<TextEdit>(got)) << c.what;
      EXPECT_EQ(std::get<TextEdit>(got).text.size(), *c.size) << c.what;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.what;
      EXPECT_EQ(std::get<std::string>(got), too_large) << c.what;
    }
  }
}

class Files : public ScribeFixture {
 protected:
  Result<ToolOutput> file(const std::string& name, const Json& input,
                          std::chrono::milliseconds wait = std::chrono::milliseconds(200)) {
    std::vector<std::int64_t> chain;
    ToolContext ctx{state(), agent_, chain, CancelToken()};
    return file_tool(ctx, name, input, wait);
  }
  void set_mode(const std::string& mode) {
    std::unique_lock lock(core().settings_lock);
    auto s = std::make_shared<Settings>(*core().settings);
    s->sandbox_mode = mode;
    core().settings = s;
  }
};

TEST_F(Files, OperationsInsideTheWorkspace) {
  struct Step {
    std::string tool;
    Json input;
    ToolOutput out;
  };
  const Step steps[] = {
      {"list_files", Json::object(), tool_text("(empty)")},
      {"write_file",
       {{"path", "notes/day/one.md"}, {"content", "héllo\nworld\n"}},
       tool_text("Wrote 13 bytes to notes/day/one.md")},
      {"write_file", {{"path", "Zeta.txt"}}, tool_text("Wrote 0 bytes to Zeta.txt")},
      {"read_file", {{"path", "notes/day/one.md"}}, tool_text("héllo\nworld\n")},
      {"read_file",
       {{"path", "notes/day/one.md"}, {"lines", 1}},
       tool_text("    1  héllo\n(lines 1\u20131 of 2; read more with start_line)")},
      {"read_file",
       {{"path", "notes/day/one.md"}, {"lines", "1"}, {"start_line", 1.5}},
       tool_text("héllo\nworld\n")},
      {"edit_file",
       {{"path", "notes/day/one.md"}, {"old", "o"}, {"new", "0"}, {"all", "true"}},
       tool_error(
           "that text is in 2 places; include more of the lines around it, or set all=true")},
      {"edit_file",
       {{"path", "notes/day/one.md"}, {"old", "o"}, {"new", "0"}, {"all", true}},
       tool_text("Edited notes/day/one.md: replaced 2 places")},
      {"edit_file",
       {{"path", "./notes/../notes/day/one.md"}, {"old", "w0rld"}, {"new", "x"}},
       tool_text("Edited ./notes/../notes/day/one.md: replaced 1 place")},
      {"read_file", {{"path", "notes/day/one.md"}}, tool_text("héll0\nx\n")},
      {"edit_file",
       {{"path", "notes/day/one.md"}, {"new", "x"}},
       tool_error("give the exact text to replace (old)")},
      {"list_files", {{"path", "."}}, tool_text("Zeta.txt\nnotes/")},
      {"list_files", {{"path", 7}}, tool_text("Zeta.txt\nnotes/")},
  };
  for (const Step& s : steps) {
    auto out = file(s.tool, s.input);
    ASSERT_TRUE(out.ok()) << s.tool << " " << s.input.dump() << ": " << out.error().render();
    EXPECT_EQ(*out, s.out) << s.tool << " " << s.input.dump();
  }
  // An edit the tools could not read back is refused, the file as it was.
  write_bytes(ws_ / "wide.txt", std::string(1u << 20, 'w'));
  auto grown =
      file("edit_file",
           {{"path", "wide.txt"}, {"old", "w"}, {"new", std::string(40, 'W')}, {"all", true}});
  ASSERT_TRUE(grown.ok()) << grown.error().render();
  EXPECT_EQ(*grown,
            tool_error("that would make the file larger than 32 MiB, more than the file tools "
                       "read; replace fewer places, or with less text"));
  EXPECT_EQ(fs::file_size(ws_ / "wide.txt"), 1u << 20);
  fs::remove(ws_ / "wide.txt");
  EXPECT_TRUE(fs::is_directory(ws_ / ".tmp")) << "kept, never listed";
  fs::create_directory(ws_ / "notes" / ".tmp");
  fs::create_directory_symlink(ws_ / "notes", ws_ / "alink");
  auto listed = file("list_files", {{"path", "."}});
  EXPECT_EQ(listed->content, "Zeta.txt\nalink\nnotes/") << "a link to a folder is listed bare";
  EXPECT_EQ(file("list_files", {{"path", "notes"}})->content, "day/");
}

TEST_F(Files, FailuresAndUnreadableFiles) {
  fs::create_directories(ws_ / "dir");
  ASSERT_EQ(::mkfifo((ws_ / "pipe").c_str(), 0600), 0);
  write_bytes(ws_ / "latin1.txt", "caf\xe9");
  // A sparse file beyond the read bound, made without writing its bytes.
  write_bytes(ws_ / "big.bin", "");
  fs::resize_file(ws_ / "big.bin", kMaxReadBytes + 1);

  struct Case {
    std::string tool;
    Json input;
    std::string content;  // the error result's text
  };
  const Case results[] = {
      {"read_file",
       {{"path", "missing.txt"}},
       "couldn't read " + (ws_ / "missing.txt").string() + ": No such file or directory"},
      {"read_file",
       {{"path", "dir"}},
       "couldn't read " + (ws_ / "dir").string() + ": Is a directory"},
      {"read_file",
       {{"path", "pipe"}},
       "couldn't read " + (ws_ / "pipe").string() + ": it is not a regular file"},
      {"read_file",
       {{"path", "latin1.txt"}},
       "couldn't read " + (ws_ / "latin1.txt").string() + ": it is not UTF-8 text"},
      {"read_file",
       {{"path", "big.bin"}},
       "couldn't read " + (ws_ / "big.bin").string() + ": it is larger than 32 MiB"},
      {"edit_file",
       {{"path", "pipe"}, {"old", "a"}},
       "couldn't read " + (ws_ / "pipe").string() + ": it is not a regular file"},
      {"read_file", {{"path", std::string("a\0b", 3)}}, "a path can't hold a NUL character"},
  };
  for (const Case& c : results) {
    auto out = file(c.tool, c.input);
    ASSERT_TRUE(out.ok()) << c.input.dump();
    EXPECT_EQ(*out, tool_error(c.content)) << c.input.dump();
  }
  const Case failures[] = {
      {"write_file", Json::object(), "couldn't write " + ws_.string() + ": Is a directory"},
      {"write_file",
       {{"path", "pipe"}, {"content", "x"}},
       "couldn't write " + (ws_ / "pipe").string() + ": it is not a regular file"},
      {"list_files",
       {{"path", "missing"}},
       "couldn't list " + (ws_ / "missing").string() + ": No such file or directory"},
      {"write_file",
       {{"path", "latin1.txt/x"}, {"content", "x"}},
       "couldn't make the folders of " + (ws_ / "latin1.txt/x").string() + ": Not a directory"},
  };
  for (const Case& c : failures) {
    auto out = file(c.tool, c.input);
    ASSERT_FALSE(out.ok()) << c.input.dump();
    EXPECT_EQ(out.error().render(), c.content);
  }
}

TEST_F(Files, OutsideTheWorkspaceAsksAndHolds) {
  fs::path away = core().paths.root / "away";
  fs::create_directories(away);
  write_bytes(away / "secret.txt", "s");
  ASSERT_TRUE(sandbox::workspace_of(core(), agent_).ok());
  fs::create_directory_symlink(away, ws_ / "link");
  events();

  struct Case {
    std::string tool;
    Json input;
    std::string path;  // the resolved path the petition names
  };
  const Case cases[] = {
      {"read_file",
       {{"path", (away / "secret.txt").string()}, {"lines", 3}},
       (away / "secret.txt").string()},
      {"read_file", {{"path", "../../away/secret.txt"}}, (away / "secret.txt").string()},
      {"read_file", {{"path", "link/secret.txt"}}, (ws_ / "link/secret.txt").string()},
      {"write_file", {{"path", "link/new.txt"}, {"content", "x"}}, (ws_ / "link/new.txt").string()},
  };
  for (const Case& c : cases) {
    auto out = file(c.tool, c.input, std::chrono::milliseconds(100));
    ASSERT_TRUE(out.ok()) << out.error().render();
    auto open = db::open_petitions(*core().lock_db());
    ASSERT_TRUE(open.ok());
    const db::Petition& p = open->back();
    EXPECT_EQ(p.kind, "sandbox");
    EXPECT_EQ(p.ask, c.tool + " " + c.path);
    EXPECT_EQ(*out, tool_error("Held: petition #" + std::to_string(p.id) + " (" + p.ask +
                               ") is still waiting for the human. Carry on with something else "
                               "or end your turn; their answer will arrive as a new message."));
    for (const char* key : {"tool", "path", "content", "old", "new", "all", "start_line", "lines",
                            "reason", "always"}) {
      EXPECT_TRUE(p.detail.contains(key)) << key;
    }
    EXPECT_EQ(p.detail["path"], c.path);
    EXPECT_EQ(p.detail["always"], nullptr) << "the data folder is not offered for good";
    EXPECT_TRUE(core().petition_waiters.lock()->empty()) << "the waiter went with the wait";
  }
  EXPECT_FALSE(fs::exists(away / "new.txt")) << "nothing written through the link";
  auto first = db::open_petitions(*core().lock_db())->front();
  EXPECT_EQ(first.detail["lines"], 3);
  EXPECT_EQ(first.detail["content"], nullptr);
  EXPECT_EQ(first.detail["reason"], (away / "secret.txt").string() + " is outside the workspace");

  // The agent was shown waiting, then working again.
  std::vector<std::string> states;
  for (const Event& e : events()) {
    if (e.type() == "agent_state") states.push_back(e.json["state"].get<std::string>());
  }
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[0], "waiting_on_you");
  EXPECT_EQ(states[1], "working");

  // With the sandbox off the same paths are used at once.
  set_mode("off");
  auto direct = file("read_file", {{"path", (away / "secret.txt").string()}});
  EXPECT_EQ(*direct, tool_text("s"));
}

TEST_F(Files, AFolderRuleCoversItsFolder) {
  fs::path home = core().paths.root.parent_path() / ("home-" + std::to_string(::getpid()));
  fs::create_directories(home / "proj");
  write_bytes(home / "proj" / "a.txt", "inside the rule");
  write_bytes(home / "b.txt", "beside it");
  sandbox::testing_support::ScopedEnv env("HOME", home.string());
  // The rule belongs to the project the agent works in now.
  auto project = agents::agent_project(core(), scribe_);
  ASSERT_TRUE(project.ok()) << project.error().render();
  exec("INSERT INTO grants(project_id, kind, value, boot, created_at) VALUES(?,?,?,?,?)",
       {*project, "folder", (home / "proj").string(), core().boot_id, "2026"});

  EXPECT_EQ(*file("read_file", {{"path", "~/proj/a.txt"}}), tool_text("inside the rule"));
  auto beside = file("read_file", {{"path", "~/b.txt"}}, std::chrono::milliseconds(50));
  ASSERT_TRUE(beside.ok());
  EXPECT_TRUE(beside->content.starts_with("Held: petition #")) << beside->content;
  auto p = db::open_petitions(*core().lock_db())->back();
  EXPECT_EQ(p.detail["always"], nullptr) << "the home folder itself is never offered";
  ASSERT_TRUE(file("read_file", {{"path", "~/other/c.txt"}}, std::chrono::milliseconds(50)).ok());
  p = db::open_petitions(*core().lock_db())->back();
  EXPECT_EQ(p.detail["always"]["label"], "Always allow ~/other");
  EXPECT_EQ(p.detail["always"]["value"], (home / "other").string());
  fs::remove_all(home);
}

}  // namespace
}  // namespace vorlen::tools
