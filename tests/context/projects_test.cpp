// The open-project lookup that chats and shared context rely on.
#include <gtest/gtest.h>

#include "core/context/context.h"
#include "tests/rpc/core_fixture.h"

using namespace vorlen;
using vorlen::rpc::testing_support::CoreFixture;

namespace {

TEST(OpenProjectInfo, OnlyOpenProjectsAnswer) {
  CoreFixture f;
  std::int64_t v = f.found("Ashby");
  std::int64_t open =
      f.exec("INSERT INTO projects(vorlen_id, name, created_at) VALUES(?,'Garden','t')", {v});
  std::int64_t archived = f.exec(
      "INSERT INTO projects(vorlen_id, name, created_at, archived_at) VALUES(?,'Old','t','t')",
      {v});

  struct Case {
    std::int64_t id;
    std::string want;  // the name, or the error text
  };
  const Case cases[] = {
      {open, "Garden"},
      {archived, "no project #" + std::to_string(archived)},
      {9999, "no project #9999"},
      {-3, "no project #-3"},
  };
  for (const Case& c : cases) {
    auto got = context::open_project_info(*f.state(), c.id);
    if (got.ok()) {
      EXPECT_EQ(got->name, c.want) << c.id;
      EXPECT_EQ(got->vorlen_id, v);
    } else {
      EXPECT_EQ(got.error().render(), c.want) << c.id;
    }
  }
}

}  // namespace
