// The workspace files and opening a file through the dispatcher, and the
// walk behind the listing: what lies inside, links, "..", the size limit,
// names that are not text, and the folders the listing leaves out.
#include <gtest/gtest.h>

#include <fstream>

#include "core/base/base64.h"
#include "core/db/persons_villages.h"
#include "core/db/vorlens.h"
#include "core/rpc/dispatch.h"
#include "core/rpc/workspace_files.h"
#include "core/sandbox/workspace.h"
#include "tests/base/numbered.h"
#include "tests/rpc/core_fixture.h"
#include "tests/rpc/file_pieces.h"

namespace vorlen::rpc {
namespace {

namespace fs = std::filesystem;
using testing_support::CoreFixture;

void write(const fs::path& p, const std::string& bytes = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

struct Workspace {
  CoreFixture f;
  std::int64_t agent = 0;
  fs::path root;
  Workspace() {
    std::int64_t v = f.found("Ashby");
    agent = f.agent(v, "ada");
    auto db = f.state()->lock_db();
    auto a = db::agent_by_id(*db, agent);
    root = sandbox::workspace_of(*f.state(), a.value()).value();
  }
  Result<Json> run(const std::string& request) {
    auto rpc = read_rpc_text(request);
    if (!rpc) return rpc.error();
    return dispatch_rpc(f.state(), rpc.take());
  }
  std::string error(const std::string& request) {
    auto r = run(request);
    return r.ok() ? "<ok: " + json_text(r.value()) + ">" : r.error().render();
  }
  std::string fetch(const std::string& path) {
    return R"({"op":"workspace_file","agent_id":)" + std::to_string(agent) + R"(,"path":)" +
           Json(path).dump() + "}";
  }
  std::string open(const std::string& path) {
    return R"({"op":"open_file","agent_id":)" + std::to_string(agent) + R"(,"path":)" +
           Json(path).dump() + "}";
  }
};

TEST(WorkspaceFiles, FetchingAndOpeningStayInsideTheWorkspace) {
  Workspace w;
  write(w.root / "a.txt", "hello");
  write(w.root / "sub" / "b.md", "bee");
  fs::create_directories(w.root / "folder");
  write(w.f.dir() / "outside.txt", "secret");
  fs::create_symlink(w.f.dir() / "outside.txt", w.root / "leak.txt");
  fs::create_symlink(w.root / "a.txt", w.root / "alias.txt");
  const std::string ws_name = w.root.filename().string();

  struct Case {
    std::string path;
    std::string fetched;  // the data decoded, or the error
    std::string opened;   // the name, or the error
  };
  const std::string fetch_out = "only files inside the agent's workspace can be fetched";
  const std::string open_out = "only files inside the agent's workspace can be opened";
  const Case cases[] = {
      {"a.txt", "hello", "a.txt"},
      {"sub/b.md", "bee", "b.md"},
      {"sub/../a.txt", "hello", "a.txt"},
      {"../" + ws_name + "/a.txt", "hello", "a.txt"},       // leaves and comes back
      {(w.root / "sub" / "b.md").string(), "bee", "b.md"},  // absolute, inside
      {"alias.txt", "hello", "a.txt"},                      // a link inside, to inside
      {"../../outside.txt", fetch_out, open_out},
      {(w.f.dir() / "outside.txt").string(), fetch_out, open_out},
      {"leak.txt", fetch_out, open_out},
      {"folder", fetch_out, "that file is no longer on this computer"},
      {"", fetch_out, "that file is no longer on this computer"},
      {"notes/plan.md", "no file called notes/plan.md in its workspace",
       "no file called notes/plan.md in its workspace"},
  };
  for (const Case& c : cases) {
    auto got = w.run(w.fetch(c.path));
    if (got.ok()) {
      EXPECT_TRUE(base64_decode((*got)["data"].get<std::string>()).has_value());
      EXPECT_EQ(base64_decode((*got)["data"].get<std::string>()).value(), c.fetched) << c.path;
    } else {
      EXPECT_EQ(got.error().render(), c.fetched) << c.path;
    }
    auto opened = w.run(w.open(c.path));
    EXPECT_EQ(opened.ok() ? (*opened)["opened"].get<std::string>() : opened.error().render(),
              c.opened)
        << c.path;
  }
}

TEST(WorkspaceFiles, TheSizeLimitAndNamesThatAreNotText) {
  Workspace w;
  for (std::uintmax_t size : {kWorkspaceFetchLimit, kWorkspaceFetchLimit + 1}) {
    fs::path p = w.root / ("big" + std::to_string(size));
    { std::ofstream(p, std::ios::binary); }
    fs::resize_file(p, size);
    auto got = w.run(w.fetch(p.filename().string()));
    if (size == kWorkspaceFetchLimit) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(base64_decode((*got)["data"].get<std::string>()).value().size(), size);
    } else {
      EXPECT_EQ(got.ok() ? "" : got.error().render(), "that file is too big to fetch here");
    }
  }
  // A name that is not UTF-8 cannot travel in a JSON request; the reader's
  // value is made directly.
  write(w.root / "caf\xe9.txt", "latin-1");
  Rpc::WorkspaceFile fetch;
  fetch.agent_id = w.agent;
  fetch.path = "caf\xe9.txt";
  Json got = dispatch_rpc(w.f.state(), Rpc(fetch)).value();
  EXPECT_EQ(got["name"], "file");
  Rpc::OpenFile open;
  open.agent_id = w.agent;
  open.path = "caf\xe9.txt";
  EXPECT_EQ(dispatch_rpc(w.f.state(), Rpc(open)).value()["opened"], "caf\xef\xbf\xbd.txt");
}

// A big file goes back to a page on a slow link piece by piece, after the
// same checks as the whole file.
TEST(WorkspaceFiles, AFileIsFetchedInPieces) {
  Workspace w;
  write(w.root / "out" / "dump.bin", vorlen::testing_support::piece_test_bytes());
  const std::string request = w.fetch("out/dump.bin");
  vorlen::testing_support::check_file_pieces(
      [&](const std::string& keys) {
        return w.run(request.substr(0, request.size() - 1) + keys + "}");
      },
      "dump.bin");

  write(w.f.dir() / "outside.bin", "secret");
  fs::path big = w.root / "big.bin";
  { std::ofstream(big, std::ios::binary); }
  fs::resize_file(big, kWorkspaceFetchLimit + 1);
  const std::string piece = R"(,"offset":0,"length":10})";
  auto with_piece = [&](const std::string& path) {
    std::string r = w.fetch(path);
    return w.error(r.substr(0, r.size() - 1) + piece);
  };
  EXPECT_EQ(with_piece("../../outside.bin"),
            "only files inside the agent's workspace can be fetched");
  EXPECT_EQ(with_piece("out"), "only files inside the agent's workspace can be fetched");
  EXPECT_EQ(with_piece("gone.bin"), "no file called gone.bin in its workspace");
  EXPECT_EQ(with_piece("big.bin"), "that file is too big to fetch here");
}

// An agent saves its report while the person downloads it piece by piece:
// the download is of one version, never joined from two.
TEST(WorkspaceFiles, PiecesAreOfOneVersion) {
  Workspace w;
  write(w.root / "report.txt");
  const std::string request = w.fetch("report.txt");
  vorlen::testing_support::check_pieces_across_versions(
      [&](const std::string& keys) {
        return w.run(request.substr(0, request.size() - 1) + keys + "}");
      },
      w.root / "report.txt");
}

TEST(WorkspaceFiles, OpeningAnAttachmentUsesItsStoredPath) {
  Workspace w;
  write(w.f.dir() / "attachments" / "1" / "1-report.pdf", "%PDF");
  w.f.exec(
      "INSERT INTO attachments(id, conversation_id, agent_id, name, kind, path, size, created_at) "
      "VALUES(1, 1, ?, 'report.pdf', 'pdf', ?, 4, 't'), (2, 1, ?, 'gone.pdf', 'pdf', '', 4, 't'), "
      "(4, 1, ?, 'report.pdf', 'pdf', 'attachments/1/1-report.pdf', 4, 't'), "
      "(5, 1, ?, 'report.pdf', 'pdf', '/moved/away/attachments/1/1-report.pdf', 4, 't'), "
      "(6, 1, ?, 'x', 'file', ?, 4, 't')",
      {w.agent, (w.f.dir() / "attachments" / "1" / "1-report.pdf").string(), w.agent, w.agent,
       w.agent, w.agent, (w.f.dir() / "settings.toml").string()});
  // The file was named before names had a tag: the start names the village
  // as the person's, so its rows reach it.
  {
    auto db = w.f.state()->lock_db();
    ASSERT_TRUE(db::record_persons_village(*db, w.f.dir()).ok());
  }
  // A row that says another size of it names another file.
  w.f.exec(
      "INSERT INTO attachments(id, conversation_id, agent_id, name, kind, path, size, created_at) "
      "VALUES(7, 1, ?, 'report.pdf', 'pdf', 'attachments/1/1-report.pdf', 5, 't')",
      {w.agent});
  struct Case {
    std::string request;
    std::string want;  // the opened name, or the error
  };
  const std::string a = std::to_string(w.agent);
  const Case cases[] = {
      {R"({"op":"open_file","attachment_id":1,"agent_id":)" + a + R"(,"path":"nope"})",
       "1-report.pdf"},
      {R"({"op":"open_file","attachment_id":2})", "that file is no longer on this computer"},
      {R"({"op":"open_file","attachment_id":3})", "no such attachment"},
      // Kept relative to the data folder, or whole by an earlier version in
      // a data folder since moved: found from the data folder.
      {R"({"op":"open_file","attachment_id":4})", "1-report.pdf"},
      {R"({"op":"open_file","attachment_id":5})", "1-report.pdf"},
      // A path outside the data folder's attachments names none of ours.
      {R"({"op":"open_file","attachment_id":6})", "that file is no longer on this computer"},
      // Nor one that is not what the row says.
      {R"({"op":"open_file","attachment_id":7})", "that file is no longer on this computer"},
      {R"({"op":"open_file","agent_id":)" + a + "}", "say which file to open"},
      {R"({"op":"open_file","path":"a.txt"})", "say which file to open"},
  };
  for (const Case& c : cases) {
    auto got = w.run(c.request);
    EXPECT_EQ(got.ok() ? (*got)["opened"].get<std::string>() : got.error().render(), c.want)
        << c.request;
  }
}

TEST(WorkspaceFiles, TheListingThroughTheOperation) {
  Workspace w;
  const std::string list = R"({"op":"workspace_files","agent_id":)" + std::to_string(w.agent) + "}";
  EXPECT_EQ(w.run(list).value(), Json::array());  // .tmp is never listed
  write(w.root / "sub" / "deep" / "n.txt", "12345");
  EXPECT_EQ(w.run(list).value(), Json::parse(R"([{"path":"sub/deep/n.txt","size":5}])"));
  EXPECT_EQ(w.error(R"({"op":"workspace_files","agent_id":999})"), "Query returned no rows");
}

TEST(WalkWorkspace, SkipsHiddenHeavyFoldersAndLinksAndSortsNewestFirst) {
  CoreFixture f;
  fs::path root = f.dir() / "ws";
  auto at = [&](const std::string& rel, int seconds_ago, const std::string& bytes = "x") {
    write(root / rel, bytes);
    fs::last_write_time(root / rel,
                        fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
  };
  at("b.txt", 50);
  at("a.txt", 10, "abc");
  at("same2.txt", 30);
  at("same1.txt", 30);
  at("sub/deep/d.txt", 20);
  at("Target/t.txt", 40);  // the skip names are exact
  for (const char* hidden : {".env", ".tmp/x", "node_modules/m/i.js", "venv/v.py", "target",
                             "__pycache__/c.pyc", "sub/.git/HEAD", "sub/target/o.o"}) {
    at(hidden, 1);
  }
  write(f.dir() / "elsewhere" / "e.txt");
  fs::create_directory_symlink(f.dir() / "elsewhere", root / "linked");
  fs::create_symlink(root / "a.txt", root / "a-link.txt");

  std::vector<WorkspaceEntry> want = {{"a.txt", 3},     {"sub/deep/d.txt", 1}, {"same1.txt", 1},
                                      {"same2.txt", 1}, {"Target/t.txt", 1},   {"b.txt", 1}};
  EXPECT_EQ(walk_workspace(root, 300), want);
  EXPECT_EQ(walk_workspace(root, 2), std::vector<WorkspaceEntry>(want.begin(), want.begin() + 2));
  EXPECT_EQ(walk_workspace(f.dir() / "missing", 300), std::vector<WorkspaceEntry>{});
}

TEST(WalkWorkspace, BoundedByTheEntriesItLooksAt) {
  CoreFixture f;
  fs::path root = f.dir() / "many";
  for (int i = 0; i < 500; ++i) {
    write(root / test_support::numbered("f", i));
    fs::last_write_time(root / test_support::numbered("f", i),
                        fs::file_time_type::clock::now() - std::chrono::seconds(1000 - i));
  }
  auto listed = walk_workspace(root, 300);
  ASSERT_EQ(listed.size(), 300u);
  EXPECT_EQ(listed.front().path, "f499");  // the newest
  EXPECT_EQ(listed.back().path, "f200");
  // Only the first entries the folder gives are looked at.
  EXPECT_EQ(walk_workspace(root, 300, 7).size(), 7u);
  for (int i = 0; i < 3; ++i) write(root / ".h" / std::to_string(i));
  EXPECT_LE(walk_workspace(root, 300, 7).size(), 7u);
}

}  // namespace
}  // namespace vorlen::rpc
