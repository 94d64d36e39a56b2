// A settlement that talks to the loopback cloud service, with the trade
// services installed as the program installs them, a short request time-out
// (so a stalled reply is a time-out within the test), and small helpers for
// the stores, buildings and the dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "core/db/stores.h"
#include "core/rpc/dispatch.h"
#include "core/rpc/rpc.h"
#include "core/trade/cloud_request.h"
#include "tests/cloud_backup/cloud_fixture.h"

namespace vorlen::trade::testing {

using cloud_backup::testing::CloudSetup;
using cloud_backup::testing::must;

// The time-out of a request in these tests: long enough for a loopback
// reply on a loaded two-core machine, well short of the stand-in's 5 s
// stalls, so that a stalled one ends it.
inline constexpr std::chrono::milliseconds kTestTimeout{2500};

struct TradeSetup : CloudSetup {
  explicit TradeSetup(fakes::FakeServer::Tls tls = fakes::FakeServer::Tls::Off,
                      const std::string& url_suffix = "");
  ~TradeSetup();

  // The operation's result as compact JSON, or its error text.
  std::string run(const std::string& request);

  std::int64_t home = 0;  // the settlement shown now

  // The settlement's stock as a map (amounts not 0).
  std::map<std::string, std::int64_t> stock(std::int64_t vorlen_id = 0);
  void set_stock(const std::map<std::string, std::int64_t>& goods, std::int64_t vorlen_id = 0);
  void build(const std::string& kind, std::int64_t vorlen_id = 0);
  std::int64_t count(const std::string& sql);

  // The requests the fake saw for a method and path, in order.
  std::vector<fakes::FakeRequest> sent(const std::string& method, const std::string& path);
};

}  // namespace vorlen::trade::testing
