// Shared builds: callers who ask while a build runs share the next one, which
// is built after they asked; failures reach every sharer; keys are apart.
#include "core/base/shared_build.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/base/eventually.h"

namespace vorlen {
namespace {

using test_support::eventually;

// A build that reports what was "written" when it began, and can be held
// open until released.
struct Gate {
  std::atomic<int> written{0};
  std::atomic<int> builds{0};
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();

  Result<std::string> build(bool wait) {
    ++builds;
    std::string seen = std::to_string(written.load());
    if (wait) opened.wait();
    return seen;
  }
};

TEST(SharedBuilds, CallersWhoAskDuringABuildShareTheNextOneAndSeeWhatCameBefore) {
  SharedBuilds builds;
  Gate gate;
  auto first = std::async(std::launch::async,
                          [&] { return builds.run("k", [&] { return gate.build(true); }); });
  ASSERT_TRUE(eventually([&] { return gate.builds.load() == 1; }));

  // Written after the first build began: those who ask now must see it.
  gate.written = 1;
  std::vector<std::future<Result<SharedBuilds::Text>>> later;
  for (int i = 0; i < 5; ++i) {
    later.push_back(std::async(std::launch::async,
                               [&] { return builds.run("k", [&] { return gate.build(false); }); }));
  }
  ASSERT_TRUE(eventually([&] { return builds.waiting("k") == 5; }));
  EXPECT_EQ(gate.builds.load(), 1);

  gate.open.set_value();
  auto a = first.get();
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(**a, "0");
  std::vector<SharedBuilds::Text> texts;
  for (auto& f : later) {
    auto r = f.get();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(**r, "1");
    texts.push_back(*r);
  }
  // One build for all five, one text held once.
  EXPECT_EQ(gate.builds.load(), 2);
  for (const auto& t : texts) EXPECT_EQ(t.get(), texts.front().get());
  EXPECT_EQ(builds.waiting("k"), 0u);
}

TEST(SharedBuilds, AFailureReachesItsSharersAndTheNextCallBuildsAgain) {
  SharedBuilds builds;
  struct Case {
    std::function<Result<std::string>()> build;
    std::string error;
  };
  const Case cases[] = {
      {[]() -> Result<std::string> { return Error("disk I/O error"); }, "disk I/O error"},
      {[]() -> Result<std::string> { throw std::runtime_error("out of memory"); }, "out of memory"},
  };
  for (const Case& c : cases) {
    Gate gate;
    auto leader = std::async(std::launch::async, [&] {
      return builds.run("k", [&]() -> Result<std::string> {
        (void)gate.build(true);
        return c.build();
      });
    });
    ASSERT_TRUE(eventually([&] { return gate.builds.load() == 1; }));
    auto sharer = std::async(std::launch::async, [&] {
      return builds.run("k", [&]() -> Result<std::string> {
        (void)gate.build(false);
        return c.build();
      });
    });
    ASSERT_TRUE(eventually([&] { return builds.waiting("k") == 1; }));
    gate.open.set_value();
    auto a = leader.get();
    auto b = sharer.get();
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().render(), c.error);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().render(), c.error);
    // Nothing is left waiting: a later call builds afresh.
    auto again = builds.run("k", [] { return Result<std::string>(std::string("fine")); });
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(**again, "fine");
  }
}

TEST(SharedBuilds, OtherKeysDoNotWait) {
  SharedBuilds builds;
  Gate gate;
  auto held = std::async(std::launch::async,
                         [&] { return builds.run("a", [&] { return gate.build(true); }); });
  ASSERT_TRUE(eventually([&] { return gate.builds.load() == 1; }));
  auto other = builds.run("b", [] { return Result<std::string>(std::string("b")); });
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(**other, "b");
  gate.open.set_value();
  EXPECT_TRUE(held.get().ok());
}

}  // namespace
}  // namespace vorlen
