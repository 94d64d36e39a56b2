// A seeded random driver for the content-block reader, run with the tests for
// a bounded number of inputs: blocks come from models and from stored rows,
// so any bytes must end in a list or one error text, and a list that reads
// must write back to text that reads to the same list. Seeds are fixed, so a
// failure reproduces.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/providers/blocks.h"
#include "core/providers/kept.h"
#include "tests/fuzz/shapes.h"

namespace vorlen {
namespace {

using Rng = std::mt19937_64;

std::size_t pick(Rng& rng, std::size_t n) {
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

const std::vector<std::string> kSeeds = {
    R"([{"type":"text","text":"hi \"there\"\n é☃"}])",
    R"([{"type":"tool_use","id":"i","name":"n","input":{"a":[1,2,{"b":null}]}}])",
    R"([{"type":"tool_result","tool_use_id":"t","name":"n","content":"c","is_error":true,"peer":null}])",
    R"([{"type":"opaque","provider":"p","raw":{"x":[true,false,1e3]}}])",
    R"([{"type":"image","media_type":"image/png","path":"/a/b.png"}])",
    R"([])",
};

const std::vector<std::string> kAtoms = {
    "null",
    "true",
    "0",
    "-1",
    "1e400",
    "1e-400",
    "9223372036854775808",
    "\"\"",
    "\"\\u0000\"",
    "\"\\ud800\"",
    "[",
    "]",
    "{",
    "}",
    ",",
    ":",
    "\"type\"",
    "\"text\"",
    "\"tool_use\"",
    "\xff",
};

void read_one(std::string_view input) {
  auto got = blocks_from_json(input);
  if (!got.ok()) {
    ASSERT_FALSE(got.error().message().empty()) << input;
    return;
  }
  std::string written = blocks_to_json(*got);
  auto again = blocks_from_json(written);
  ASSERT_TRUE(again.ok()) << "written form does not read back: " << written;
  ASSERT_TRUE(*again == *got) << "written form reads back to another list: " << written;
}

TEST(BlocksFuzz, RandomBytes) {
  Rng rng(0xb10c0001);
  for (int i = 0; i < 20000; ++i) {
    std::string bytes(pick(rng, 64), '\0');
    for (char& c : bytes) c = static_cast<char>(pick(rng, 256));
    if (pick(rng, 2)) bytes = "[{\"type\":" + bytes;
    read_one(bytes);
  }
}

TEST(BlocksFuzz, MutatedLists) {
  Rng rng(0xb10c0002);
  for (int i = 0; i < 30000; ++i) {
    std::string s = kSeeds[pick(rng, kSeeds.size())];
    for (std::size_t k = 0, n = 1 + pick(rng, 4); k < n && !s.empty(); ++k) {
      std::size_t at = pick(rng, s.size());
      switch (pick(rng, 3)) {
        case 0: s[at] = static_cast<char>(pick(rng, 256)); break;
        case 1: s.erase(at, 1 + pick(rng, 3)); break;
        default: s.insert(at, kAtoms[pick(rng, kAtoms.size())]); break;
      }
    }
    read_one(s);
  }
}

TEST(BlocksFuzz, DeepNestingIsRefusedNotOverflowed) {
  for (std::size_t depth : {200u, 100000u}) {
    std::string deep = R"([{"type":"tool_use","id":"i","name":"n","input":)" +
                       std::string(depth, '[') + std::string(depth, ']') + "}]";
    EXPECT_FALSE(blocks_from_json(deep).ok()) << depth;
  }
}

TEST(BlocksFuzz, DeepAndWideShapes) {
  for (const std::string& shape : fuzz::deep_and_wide()) {
    read_one(shape);
    read_one(R"([{"type":"tool_use","id":"i","name":"n","input":)" + shape + "}]");
    read_one(R"([{"type":"opaque","provider":"p","raw":)" + shape + "}]");
    read_one(R"([{"type":"text","text":)" + shape + "}]");
  }
  // The other records kept as JSON text end in a list or an error as well.
  for (const std::string& shape : fuzz::deep_and_wide()) {
    for (const std::string& text :
         {shape, "[" + shape + "]", R"([{"role":"user","content":)" + shape + "}]"}) {
      auto kept = kept_list_from_json(text);
      if (!kept.ok()) {
        EXPECT_FALSE(kept.error().message().empty());
      }
      auto shared = share_items_from_json(text);
      if (!shared.ok()) {
        EXPECT_FALSE(shared.error().message().empty());
      }
    }
  }
  std::mt19937_64 rng(0xb10c0003);
  for (int i = 0; i < 5000; ++i)
    read_one("[{\"type\":\"tool_use\",\"input\":" + fuzz::bracket_noise(rng, pick(rng, 400)));
}

}  // namespace
}  // namespace vorlen
