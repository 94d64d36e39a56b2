// One step of fuzzing the request reader, shared by the seeded random driver
// (run with the tests) and the libFuzzer target (clang builds only).
//
// Whatever the bytes, reading must end with a value or one error text. A value
// must write back (both forms) to text that reads to the same value, and the
// log form must read as JSON. Aborts with a message when an invariant breaks.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/rpc/rpc.h"

namespace vorlen::fuzz {

inline void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "read_rpc fuzz: %s for input: %.*s\n", what, static_cast<int>(input.size()),
               input.data());
  std::abort();
}

inline void read_one(std::string_view input) {
  auto got = read_rpc_text(input);
  if (!got.ok()) {
    if (got.error().message().empty()) fail("empty error text", input);
    return;
  }
  const Rpc& rpc = *got;
  for (const Json& form : {rpc_json(rpc), rpc_array_json(rpc)}) {
    auto again = read_rpc_text(form.dump(-1, ' ', false, Json::error_handler_t::replace));
    if (!again.ok()) fail("written form does not read back", input);
    if (!(*again == rpc)) fail("written form reads back to another value", input);
  }
  (void)redacted_json(rpc).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vorlen::fuzz
