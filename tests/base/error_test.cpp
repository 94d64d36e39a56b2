// The error chain: rendering and typed payloads through wrapping.
#include "core/base/error.h"

#include <gtest/gtest.h>

namespace vorlen {
namespace {

struct Payload {
  int code;
};

Result<int> fails() { return Error::with("disk full", Payload{28}); }
Result<int> wraps() { return VORLEN_TRY_CTX("saving the village", fails()) + 1; }

TEST(Error, RendersTheChainAndFindsPayloadsAnywhereInIt) {
  auto r = wraps();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().render(), "saving the village: disk full");
  const Payload* p = r.error().find<Payload>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->code, 28);
  EXPECT_EQ(r.error().find<int>(), nullptr);

  Error e = Error::wrap("", Error("inner")).context("outer");
  EXPECT_EQ(e.render(), "outer: inner") << "empty messages are skipped";
}

}  // namespace
}  // namespace vorlen
