// The stream side of a provider call in the tests: a channel whose sender
// the request carries, and everything it received so far.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/base/channel.h"
#include "core/providers/providers.h"

namespace vorlen::test_support {

// Starts a stream channel on the request and gives its receiver.
inline Receiver<std::string> stream_on(providers::ModelRequest& r) {
  auto [tx, rx] = channel<std::string>();
  r.stream = std::move(tx);
  return std::move(rx);
}

// The pieces received so far, in order; never waits.
inline std::vector<std::string> drain(Receiver<std::string>& rx) {
  std::vector<std::string> out;
  while (auto p = rx.try_recv()) out.push_back(*p);
  return out;
}

}  // namespace vorlen::test_support
