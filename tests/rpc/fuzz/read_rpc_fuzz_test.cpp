// A seeded random driver for the request reader, run with the tests for a
// bounded number of inputs: random bytes, random JSON, and valid requests of
// every operation with their texts and values mutated. Seeds are fixed, so a
// failure reproduces; the failing input is printed before the abort.
#include "tests/rpc/fuzz/read_rpc_fuzz.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/fuzz/shapes.h"

namespace vorlen {
namespace {

using Rng = std::mt19937_64;

std::size_t pick(Rng& rng, std::size_t n) {
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

// Pieces that make the reader take its less common turns.
const std::vector<std::string> kAtoms = {
    "null",
    "true",
    "false",
    "0",
    "-1",
    "1.5",
    "5.0",
    "1e3",
    "2e0",
    "-0",
    "9223372036854775807",
    "9223372036854775808",
    "-9223372036854775808",
    "-9223372036854775809",
    "18446744073709551615",
    "18446744073709551616",
    "1e308",
    "1e-400",
    "1e400",
    "255",
    "256",
    R"("")",
    R"("x")",
    R"("\u0000\n\"\\")",
    R"("é漢🙂")",
    "[]",
    "{}",
    R"({"kind":"program","value":"git"})",
    R"([0,"git"])",
    R"([2,"git"])",
    R"({"x":1,"z":2})",
    R"([1,2,null])",
    R"({"hay":3})",
};

std::string random_json(Rng& rng, int depth) {
  static const std::vector<std::string> names = {
      "op",        "agent_id",     "text",  "id",    "name",  "x",    "z",    "rot",
      "kind",      "value",        "items", "spots", "patch", "keep", "rule", "goods",
      "device_id", "subscription", "auto",  "path",  "give",  "want"};
  switch (depth <= 0 ? 0 : pick(rng, 4)) {
    case 0: return kAtoms[pick(rng, kAtoms.size())];
    case 1: return "\"" + std::string(kOpNames[pick(rng, kOpCount)]) + "\"";
    case 2: {
      std::string out = "[";
      for (std::size_t i = 0, n = pick(rng, 5); i < n; ++i)
        out += (i ? "," : "") + random_json(rng, depth - 1);
      return out + "]";
    }
    default: {
      std::string out = "{";
      for (std::size_t i = 0, n = pick(rng, 5); i < n; ++i) {
        out += (i ? ",\"" : "\"") + names[pick(rng, names.size())] +
               "\":" + random_json(rng, depth - 1);
      }
      return out + "}";
    }
  }
}

std::string mutate_bytes(Rng& rng, std::string s) {
  for (std::size_t i = 0, n = 1 + pick(rng, 4); i < n && !s.empty(); ++i) {
    std::size_t at = pick(rng, s.size());
    switch (pick(rng, 4)) {
      case 0: s[at] = static_cast<char>(pick(rng, 256)); break;
      case 1: s.erase(at, 1 + pick(rng, 3)); break;
      case 2: s.insert(at, kAtoms[pick(rng, kAtoms.size())]); break;
      default: s.insert(at, 1, "{}[],:\"0-e."[pick(rng, 12)]); break;
    }
  }
  return s;
}

// Replaces, drops or adds one member or element somewhere in `v`.
void mutate_value(Rng& rng, Json& v) {
  Json* at = &v;
  while ((at->is_object() || at->is_array()) && !at->empty() && pick(rng, 3) != 0) {
    if (at->is_object()) {
      auto it = at->begin();
      std::advance(it, pick(rng, at->size()));
      at = &*it;
    } else {
      at = &(*at)[pick(rng, at->size())];
    }
  }
  switch (pick(rng, 3)) {
    case 0: *at = Json::parse(random_json(rng, 2), nullptr, false); break;
    case 1:
      if (at->is_object() && !at->empty()) {
        auto it = at->begin();
        std::advance(it, pick(rng, at->size()));
        at->erase(it);
      } else if (at->is_array() && !at->empty()) {
        at->erase(at->begin() + static_cast<std::ptrdiff_t>(pick(rng, at->size())));
      }
      break;
    default:
      if (at->is_object())
        (*at)["extra" + std::to_string(pick(rng, 3))] =
            Json::parse(random_json(rng, 1), nullptr, false);
      if (at->is_array()) at->push_back(Json::parse(random_json(rng, 1), nullptr, false));
      break;
  }
}

// One valid request per operation, both forms, as starting points.
std::vector<Json> seeds() {
  std::vector<Json> out;
  const char* texts[] = {
      R"({"op":"say","agent_id":1,"text":"hi","attachments":[1,2]})",
      R"({"op":"create_agent","name":"Bo","role":"r","tools":["web"],"place":{"x":1,"z":2,"rot":0.5}})",
      R"({"op":"remove_agent","agent_id":4,"keep":[true,false]})",
      R"({"op":"save_settings","patch":{"theme":"dark","budget_reset_hour":6,"daily_budget":2}})",
      R"({"op":"place_existing","spots":[["cottage",4,1.5,-2,null],{"thing":"mill","x":1,"z":2}],"auto":true})",
      R"({"op":"share_context","from_project":1,"to_project":2,"items":[["note",3]],"mode":"ongoing"})",
      R"({"op":"set_terrain_zones","zones":[["lake",1,2,3]]})",
      R"({"op":"queue_add","items":[{"text":"a"},[2,"b"]]})",
      R"({"op":"allow_rule_remove","rule":{"kind":{"folder":null},"value":"docs"},"project":2})",
      R"({"op":"trade_offer","to":"f","give":{"hay":1},"want":{"wool":2},"project":null})",
      R"({"op":"push_subscribe","device_id":1,"subscription":{"endpoint":"https://e.invalid","keys":{"auth":"a"}}})",
  };
  for (const char* t : texts) out.push_back(Json::parse(t));
  for (std::size_t i = 0; i < kOpCount; ++i) {
    auto probe = read_rpc(Json::array({kOpNames[i]}));
    if (probe.ok()) out.push_back(Json::array({kOpNames[i]}));
    out.push_back(Json{{"op", kOpNames[i]}});
  }
  return out;
}

TEST(ReadRpcFuzz, RandomBytes) {
  Rng rng(0x5eed0001);
  for (int i = 0; i < 20000; ++i) {
    std::string bytes(pick(rng, 48), '\0');
    for (char& c : bytes) c = static_cast<char>(pick(rng, 256));
    if (pick(rng, 2)) bytes = "{\"op\":" + bytes;
    fuzz::read_one(bytes);
  }
}

TEST(ReadRpcFuzz, RandomJson) {
  Rng rng(0x5eed0002);
  for (int i = 0; i < 20000; ++i) {
    std::string text = random_json(rng, 4);
    fuzz::read_one(text);
    // The same with a real operation name in front.
    // Appended: GCC 12 at -O2 takes `"\"" + std::string(...)` for an
    // overlapping copy (-Wrestrict) where there is none.
    std::string op = "\"";
    op += kOpNames[pick(rng, kOpCount)];
    op += '"';
    if (text.size() > 1 && text.front() == '{')
      fuzz::read_one("{\"op\":" + op + (text.size() > 2 ? "," : "") + text.substr(1));
    if (text.size() > 1 && text.front() == '[')
      fuzz::read_one("[" + op + (text.size() > 2 ? "," : "") + text.substr(1));
  }
}

TEST(ReadRpcFuzz, MutatedRequests) {
  Rng rng(0x5eed0003);
  const auto base = seeds();
  for (int i = 0; i < 30000; ++i) {
    Json v = base[pick(rng, base.size())];
    for (std::size_t k = 0, n = 1 + pick(rng, 3); k < n; ++k) mutate_value(rng, v);
    std::string text = v.dump();
    fuzz::read_one(text);
    fuzz::read_one(mutate_bytes(rng, text));
  }
}

TEST(ReadRpcFuzz, DeepAndLargeInputs) {
  const std::size_t depth = 100000;
  // Deep nesting where any value is taken, where a list is read, and nowhere:
  // refused before the request is read at all.
  std::string deep = std::string(depth, '[') + std::string(depth, ']');
  for (std::string text :
       {R"({"op":"push_subscribe","device_id":1,"subscription":)" + deep + "}",
        R"({"op":"snapshot","x":)" + deep + "}", R"({"op":"patch_plan","crops":)" + deep + "}",
        std::string(depth, '['), std::string(depth, '{')}) {
    auto got = read_rpc_text(text);
    ASSERT_FALSE(got.ok()) << text.substr(0, 60);
    EXPECT_TRUE(got.error().message().starts_with("recursion limit exceeded at line 1 column "))
        << got.error().message();
  }
  // Just inside the limit, a value that is taken whole is kept.
  auto held = read_rpc_text(R"({"op":"push_subscribe","device_id":1,"subscription":)" +
                            fuzz::nested(kMaxJsonDepth - 1) + "}");
  ASSERT_TRUE(held.ok()) << held.error().message();
  EXPECT_TRUE(held->get_if<Rpc::PushSubscribe>()->subscription.is_array());
  for (const std::string& shape : fuzz::deep_and_wide()) {
    fuzz::read_one(shape);
    fuzz::read_one(R"({"op":"push_subscribe","device_id":1,"subscription":)" + shape + "}");
    fuzz::read_one(R"({"op":"queue_add","items":)" + shape + "}");
    fuzz::read_one(R"(["save_settings",)" + shape + "]");
  }

  // A long list and a long text.
  std::string many = R"({"op":"say","text":"hi","attachments":[)";
  for (int i = 0; i < 100000; ++i) many += (i ? ",1" : "1");
  auto said = read_rpc_text(many + "]}");
  ASSERT_TRUE(said.ok());
  EXPECT_EQ(said->get_if<Rpc::Say>()->attachments->size(), 100000u);
  std::string big(4 << 20, 'A');
  auto upload = read_rpc_text(R"({"op":"attach","agent_id":1,"name":"a","data":")" + big + "\"}");
  ASSERT_TRUE(upload.ok());
  EXPECT_EQ(upload->get_if<Rpc::Attach>()->data.size(), big.size());
}

}  // namespace
}  // namespace vorlen
