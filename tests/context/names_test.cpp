// The names the person gives a village or a project, through the
// operations: a name that would break the one line every page, phone,
// label and log line shows it in is refused with what was sent, and
// nothing changes; names of any script, and emoji, are kept as given.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/context/shares.h"
#include "core/rpc/dispatch.h"
#include "core/rpc/rpc.h"
#include "core/rpc/work_services.h"
#include "tests/rpc/core_fixture.h"

namespace vorlen::context {
namespace {

using rpc::testing_support::CoreFixture;

struct Named : CoreFixture {
  std::int64_t mill = found("Mill");

  Named() { install_project_services(); }
  ~Named() { rpc::set_project_services({}); }

  std::string run(Rpc request) {
    auto r = rpc::dispatch_rpc(state(), std::move(request));
    return r.ok() ? json_text(*r) : "error: " + r.error().render();
  }
  // Every settlement's and every project's row, and the settlement shown.
  std::string everything() {
    return text(
               "SELECT COALESCE(group_concat(id || ':' || name, '|'), '') FROM "
               "(SELECT id, name FROM vorlens ORDER BY id)") +
           " / " +
           text(
               "SELECT COALESCE(group_concat(id || ':' || vorlen_id || ':' || name, '|'), '') "
               "FROM (SELECT id, vorlen_id, name FROM projects ORDER BY id)") +
           " / " + text("SELECT COALESCE(MAX(value), '') FROM kv WHERE key='current_vorlen'");
  }
};

// One operation that takes a name, and the name it stores.
struct Op {
  std::string what;
  std::function<Rpc(Named&, const std::string&)> make;
  std::string stored;  // SQL for the name the last call stored
  std::string whose;   // how its refusals begin
};

std::vector<Op> ops() {
  return {
      {"found_vorlen",
       [](Named&, const std::string& name) {
         Rpc::FoundVorlen r;
         r.name = name;
         return Rpc(std::move(r));
       },
       "SELECT name FROM vorlens ORDER BY id DESC LIMIT 1", "a dunmir's name"},
      {"rename_vorlen",
       [](Named& n, const std::string& name) {
         Rpc::RenameVorlen r;
         r.vorlen_id = n.mill;
         r.name = name;
         return Rpc(std::move(r));
       },
       "SELECT name FROM vorlens WHERE id=1", "a dunmir's name"},
      {"create_project",
       [](Named&, const std::string& name) {
         Rpc::CreateProject r;
         r.name = name;
         return Rpc(std::move(r));
       },
       "SELECT name FROM projects ORDER BY id DESC LIMIT 1", "a project's name"},
  };
}

std::string repeated(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(Names, RefusedWithWhatWasSentAndNothingChanges) {
  const std::string breaks = " can't hold line breaks or control characters: ";
  struct Bad {
    std::string name;
    std::string why;  // after the operation's own beginning
  };
  const Bad bad[] = {
      {"North\nMill", breaks + "North\\nMill"},
      {"North\r\nMill", breaks + "North\\r\\nMill"},
      {"North\tMill", breaks + "North\\tMill"},
      {std::string("Mill\0x", 6), breaks + "Mill\\0x"},
      {"Mill\x01", breaks + "Mill\\u{1}"},
      {"\x1b[2J\x1b[31mMill", breaks + "\\u{1b}[2J\\u{1b}[31mMill"},
      {"Mill\x7f", breaks + "Mill\\u{7f}"},
      {"Mill\xc2\x9b"
       "31m",
       breaks + "Mill\\u{9b}31m"},
      {"North\xe2\x80\xa8Mill", breaks + "North\\u{2028}Mill"},
      {"North\xe2\x80\xa9Mill", breaks + "North\\u{2029}Mill"},
      {"Mill\xff\xfe", " must be UTF-8 text: Mill\xef\xbf\xbd\xef\xbf\xbd"},
      {"M\xc0\xaf", " must be UTF-8 text: M\xef\xbf\xbd\xef\xbf\xbd"},
      // A megabyte with one line break in its middle: judged whole, echoed
      // cut. (Line breaks at either end are trimmed like spaces.)
      {std::string(500'000, 'a') + "\n" + std::string(500'000, 'a'),
       breaks + std::string(80, 'a') + " \u2026"},
  };
  for (const Op& op : ops()) {
    for (const Bad& b : bad) {
      Named n;
      const std::string before = n.everything();
      EXPECT_EQ(n.run(op.make(n, b.name)), "error: " + op.whose + b.why)
          << op.what << " " << echo_text(b.name);
      EXPECT_EQ(n.everything(), before) << op.what << " " << echo_text(b.name);
    }
  }

  // Too long, and blank: a village's name is refused; a project's long name
  // is cut, its blank one refused; a blank village founded has no name.
  const std::string long_name = repeated("\xf0\x9f\x8c\xb2", 81);  // U+1F332
  struct Edge {
    std::string op, name, want;
  };
  const Edge edges[] = {
      {"rename_vorlen", long_name,
       "error: a dunmir's name can't be longer than 80 characters: " +
           repeated("\xf0\x9f\x8c\xb2", 80) + " \u2026"},
      {"found_vorlen", std::string(1'000'000, 'a'),
       "error: a dunmir's name can't be longer than 80 characters: " + std::string(80, 'a') +
           " \u2026"},
      {"rename_vorlen", " \t\n\xe2\x80\xa8 ", "error: a dunmir needs a name"},
      {"create_project", " \n ", "error: give the project a name"},
  };
  for (const Edge& e : edges) {
    for (const Op& op : ops()) {
      if (op.what != e.op) continue;
      Named n;
      const std::string before = n.everything();
      EXPECT_EQ(n.run(op.make(n, e.name)), e.want) << e.op << " " << echo_text(e.name);
      EXPECT_EQ(n.everything(), before) << e.op;
    }
  }
}

TEST(Names, AnyScriptAndEmojiAreKeptAsGiven) {
  const std::string eighty = repeated("\xf0\x9f\x8c\xb2", 80);
  const std::string good[] = {
      "M\xc3\xbchlbach",                                                     // Mühlbach
      "\xe6\xb0\xb4\xe8\xbb\x8a\xe6\x9d\x91",                                // 水車村
      "\xd8\xb7\xd8\xa7\xd8\xad\xd9\x88\xd9\x86\xd8\xa9",                    // طاحونة
      "Pines \xf0\x9f\x8c\xb2\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x8c\xbe",  // with a ZWJ
      "Saint-\xc3\x89loi \"Old\" \\ Mill",
      eighty,
  };
  for (const Op& op : ops()) {
    for (const std::string& name : good) {
      Named n;
      const std::string got = n.run(op.make(n, "  " + name + " "));
      EXPECT_EQ(got.rfind("error", 0), std::string::npos) << op.what << " " << got;
      EXPECT_EQ(n.text(op.stored), name) << op.what;
    }
  }
  // A project's name past the bound is cut where the bound is.
  Named n;
  n.run(ops()[2].make(n, eighty + "\xf0\x9f\x8c\xb2!"));
  EXPECT_EQ(n.text(ops()[2].stored), eighty);
}

}  // namespace
}  // namespace vorlen::context
