// Workspaces and tool paths: the folder of an agent, lexical resolution, and
// containment checked on the real file system (links that lead out).
#include "core/sandbox/workspace.h"

#include <gtest/gtest.h>

#include "core/platform/known_folders.h"
#include "tests/sandbox/sandbox_test_util.h"

namespace vorlen::sandbox {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempFolder;

TEST(Workspace, MadeWithItsTmpFolder) {
  TempFolder dir;
  auto ws = agent_workspace(dir.path() / "workspaces", 7, "scribe");
  ASSERT_TRUE(ws.ok()) << ws.error().render();
  EXPECT_EQ(*ws, dir.path() / "workspaces" / "7-scribe");
  EXPECT_TRUE(fs::is_directory(*ws / ".tmp"));
  // Again: the same folder, nothing lost.
  testing_support::write_bytes(*ws / "keep.txt", "x");
  ASSERT_TRUE(agent_workspace(dir.path() / "workspaces", 7, "scribe").ok());
  EXPECT_TRUE(fs::exists(*ws / "keep.txt"));

  const std::string slugs[] = {"", ".", "..", "a/../../b", std::string("a\0b", 3)};
  for (const std::string& slug : slugs) {
    auto bad = agent_workspace(dir.path() / "workspaces", 7, slug);
    EXPECT_FALSE(bad.ok()) << slug;
  }
  testing_support::write_bytes(dir.path() / "file", "");
  auto blocked = agent_workspace(dir.path() / "file", 1, "x");
  EXPECT_FALSE(blocked.ok()) << "a file where the workspaces folder should be";
}

// A slug longer than a folder's name may be (one kept from an older
// database) still gives a workspace, whatever the id's digits: the slug is
// cut, and every call finds the same folder.
TEST(Workspace, ALongSlugStillNamesAFolder) {
  TempFolder dir;
  const std::string slug(300, 'w');
  for (std::int64_t id : {std::int64_t{7}, std::int64_t{123456789}, INT64_MAX}) {
    auto ws = agent_workspace(dir.path() / "workspaces", id, slug);
    ASSERT_TRUE(ws.ok()) << id << ": " << ws.error().render();
    const std::string name = ws->filename().string();
    EXPECT_LE(name.size(), 255u);
    EXPECT_EQ(name, workspace_folder_name(id, slug));
    EXPECT_TRUE(name.starts_with(std::to_string(id) + "-www")) << name;
    testing_support::write_bytes(*ws / "keep.txt", "x");
    EXPECT_EQ(*agent_workspace(dir.path() / "workspaces", id, slug), *ws);
    EXPECT_TRUE(fs::exists(*ws / "keep.txt"));
  }
  EXPECT_EQ(workspace_folder_name(7, "scribe"), "7-scribe");
}

TEST(Workspace, ResolveToolPath) {
  ScopedEnv home("HOME", "/home/ada");
  const fs::path ws = "/vorlen-nowhere/workspaces/3-ada";
  struct Case {
    std::string text;
    std::string resolved;
  };
  const Case cases[] = {
      {"notes.txt", "/vorlen-nowhere/workspaces/3-ada/notes.txt"},
      {"  notes.txt \n", "/vorlen-nowhere/workspaces/3-ada/notes.txt"},
      {"", "/vorlen-nowhere/workspaces/3-ada"},
      {".", "/vorlen-nowhere/workspaces/3-ada"},
      {"./a/./b/../c", "/vorlen-nowhere/workspaces/3-ada/a/c"},
      {"../../x", "/vorlen-nowhere/x"},
      {"../../../../../../etc", "/etc"},
      {"~", "/home/ada"},
      {"~/", "/home/ada"},
      {"~/docs/../a.md", "/home/ada/a.md"},
      {"~ada/x", "/vorlen-nowhere/workspaces/3-ada/~ada/x"},
      {"/etc//passwd/", "/etc/passwd"},
      {"/..", "/"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resolve_tool_path(ws, c.text).string(), c.resolved) << c.text;
}

TEST(Workspace, ContainmentIsByComponents) {
  const fs::path ws = "/vorlen-nowhere/workspaces/3-ada";
  struct Case {
    std::string text;
    std::string inside;  // empty: outside
    std::string reason;
  };
  const Case cases[] = {
      {"a/b", "/vorlen-nowhere/workspaces/3-ada/a/b", ""},
      {"/vorlen-nowhere/workspaces/3-ada", "/vorlen-nowhere/workspaces/3-ada", ""},
      {"a/../b", "/vorlen-nowhere/workspaces/3-ada/b", ""},
      {"../3-ada-evil/x", "",
       "/vorlen-nowhere/workspaces/3-ada/../3-ada-evil/x is outside the workspace"},
      {"/vorlen-nowhere/workspaces/3-adam", "",
       "/vorlen-nowhere/workspaces/3-adam is outside the workspace"},
      {"/etc/passwd", "", "/etc/passwd is outside the workspace"},
  };
  for (const Case& c : cases) {
    WorkspacePath got = workspace_path(ws, c.text);
    if (c.inside.empty()) {
      ASSERT_TRUE(std::holds_alternative<Outside>(got)) << c.text;
      EXPECT_EQ(std::get<Outside>(got).reason, c.reason);
    } else {
      ASSERT_TRUE(std::holds_alternative<fs::path>(got)) << c.text;
      EXPECT_EQ(std::get<fs::path>(got).string(), c.inside);
    }
  }
}

TEST(Workspace, LinksThatLeadOutAreOutside) {
  TempFolder dir;
  fs::path ws = dir.path() / "ws";
  fs::path away = dir.path() / "away";
  fs::create_directories(ws / "sub");
  fs::create_directories(away);
  fs::create_directory_symlink(away, ws / "out");             // a folder outside
  fs::create_symlink(away / "new.txt", ws / "dangling");      // a file not made yet
  fs::create_directory_symlink(ws / "sub", ws / "in");        // stays inside
  fs::create_symlink("../../away", ws / "sub" / "relative");  // relative, leads out
  fs::create_symlink("loop2", ws / "loop1");
  fs::create_symlink("loop1", ws / "loop2");

  struct Case {
    std::string text;
    bool inside;
  };
  const Case cases[] = {
      {"out/secret.txt", false}, {"out", false},   {"dangling", false},        {"in/x.txt", true},
      {"sub/relative/y", false}, {"loop1", false}, {"not/yet/made.txt", true}, {"sub", true},
  };
  for (const Case& c : cases) {
    WorkspacePath got = workspace_path(ws, c.text);
    EXPECT_EQ(std::holds_alternative<fs::path>(got), c.inside) << c.text;
  }
  auto reason = std::get<Outside>(workspace_path(ws, "out/secret.txt")).reason;
  EXPECT_EQ(reason, (ws / "out/secret.txt").string() + " is outside the workspace (it leads to " +
                        (away / "secret.txt").string() + ")");

  auto real = real_location(ws / "dangling");
  ASSERT_TRUE(real.ok());
  EXPECT_EQ(*real, away / "new.txt");
  EXPECT_FALSE(real_location(ws / "loop1").ok());
  EXPECT_TRUE(inside_folder(ws, ws / "in" / "deeper"));
  EXPECT_FALSE(inside_folder(ws, ws / "out"));
}

TEST(Workspace, PathWithinAndNormal) {
  EXPECT_TRUE(path_within("/a/b", "/a/b"));
  EXPECT_TRUE(path_within("/a/b/", "/a/b/c"));
  EXPECT_FALSE(path_within("/a/b", "/a/bc"));
  EXPECT_FALSE(path_within("/a/b", "/a"));
  EXPECT_EQ(lexical_normal("/a/./b/../../../c/").string(), "/c");
  EXPECT_EQ(lexical_normal("a/../../b").string(), "b");
}

}  // namespace
}  // namespace vorlen::sandbox
