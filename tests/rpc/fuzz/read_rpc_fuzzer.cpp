// libFuzzer entry for the request reader (clang builds only):
//   cmake -DCMAKE_CXX_COMPILER=clang++ ... && ninja read_rpc_fuzzer
//   ./read_rpc_fuzzer -max_total_time=60
#include <cstddef>
#include <cstdint>

#include "tests/rpc/fuzz/read_rpc_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorlen::fuzz::read_one(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
