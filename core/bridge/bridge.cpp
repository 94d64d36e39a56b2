// Starting and stopping the bridge: the listening address, running.json,
// the threads.
#include "core/bridge/bridge.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/base/unicode.h"
#include "core/bridge/server_internal.h"
#include "core/platform/descriptors.h"
#include "core/platform/files.h"
#include "core/state/state.h"

namespace vorlen::bridge {
namespace {

std::string bind_host(const BridgeOptions& options) {
  if (options.bind_host) return *options.bind_host;
  const char* v = std::getenv("VORLEN_BIND");
  if (v != nullptr && is_valid_utf8(v)) return v;
  return "127.0.0.1";
}

Result<tcp::acceptor> bind_listener(net::io_context& ioc, const std::string& host,
                                    std::uint16_t port) {
  beast::error_code ec;
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host, std::to_string(port),
                                  tcp::resolver::numeric_service | tcp::resolver::passive, ec);
  if (ec) return Error(ec.message());
  if (results.empty()) return Error("could not resolve to any address");
  beast::error_code last;
  for (const auto& entry : results) {
    tcp::acceptor acceptor(ioc);
    auto ep = entry.endpoint();
    acceptor.open(ep.protocol(), last);
    if (!last) acceptor.set_option(net::socket_base::reuse_address(true), last);
    if (!last) acceptor.bind(ep, last);
    if (!last) acceptor.listen(net::socket_base::max_listen_connections, last);
    if (!last) return acceptor;
  }
  return Error(last.message());
}

class RunningBridge : public Bridge {
 public:
  RunningBridge() = default;
  ~RunningBridge() override {
    ioc_.stop();
    for (auto& t : threads_) t.join();
    // The forwarders hold their connections' strands, which die with ioc_.
    if (shared_) shared_->forwarders.stop_and_wait();
    if (pool_) {
      pool_->stop();
      pool_->join();
    }
    owner_lookups_.reset();
  }

  std::uint16_t port() const override { return endpoint_.port(); }
  std::string address() const override {
    auto a = endpoint_.address();
    // A loopback or any-address listener is reached at 127.0.0.1 from here.
    std::string host;
    if (a.is_loopback() || a.is_unspecified()) {
      host = "127.0.0.1";
    } else if (a.is_v6()) {
      host = "[" + a.to_string() + "]";
    } else {
      host = a.to_string();
    }
    return "http://" + host + ":" + std::to_string(port()) + "/";
  }

  net::io_context ioc_;
  std::unique_ptr<net::thread_pool> pool_;
  // Goes before ioc_, to which it posts what it found.
  std::unique_ptr<beast_server::OwnerLookups> owner_lookups_ =
      std::make_unique<beast_server::OwnerLookups>();
  std::vector<std::thread> threads_;
  std::shared_ptr<Shared> shared_;
  tcp::endpoint endpoint_;
};

}  // namespace

std::string running_json_text(std::uint32_t pid, std::uint16_t port) {
  Json j = Json::object();
  j["pid"] = pid;
  j["port"] = port;
  return json_text(j);
}

Result<std::unique_ptr<Bridge>> start_bridge(std::shared_ptr<CoreState> core, std::uint16_t port,
                                             UiSource ui, std::optional<std::string> passcode,
                                             BridgeOptions options) {
  auto bridge = std::make_unique<RunningBridge>();
  // Whether a page is this user's is asked even when strangers' sockets
  // have taken every descriptor: what that asks with is opened now.
  keep_socket_owner_ready();
  tcp::acceptor acceptor = VORLEN_TRY(bind_listener(bridge->ioc_, bind_host(options), port));
  bridge->endpoint_ = acceptor.local_endpoint();

  // Written once the socket is bound and before the first request; a failed
  // write closes the socket again (the acceptor goes with `bridge`).
  VORLEN_TRY(
      write_file_atomic(core->paths.root / "running.json",
                        running_json_text(static_cast<std::uint32_t>(::getpid()), bridge->port())));

  auto shared = std::make_shared<Shared>();
  if (passcode && !trim(*passcode).empty()) shared->passcode = std::move(passcode);
  shared->ui = std::move(ui);
  shared->core = std::move(core);
  shared->wrong_codes = std::make_shared<phone::WrongCodeLog>(options.clock);
  shared->port = bridge->port();
  const std::size_t descriptors = descriptor_limit();
  auto share = [&](std::size_t bound) {
    return beast_server::within_descriptors(bound, descriptors, kDescriptorParts);
  };
  shared->unfinished = std::make_shared<beast_server::PendingLine>(share(options.max_unfinished));
  shared->writing = std::make_shared<beast_server::PendingLine>(share(options.max_writing));
  shared->waiting =
      std::make_shared<beast_server::PendingLine>(share(options.max_waiting_strangers));
  // A shortage of descriptors lets a connection of these go, in this order.
  std::vector<std::shared_ptr<beast_server::PendingLine>> lines{shared->unfinished, shared->writing,
                                                                shared->waiting};
  bridge->pool_ = std::make_unique<net::thread_pool>(
      static_cast<std::size_t>(options.pool_threads < 1 ? 1 : options.pool_threads));
  shared->pool = bridge->pool_.get();
  shared->owner_lookups = bridge->owner_lookups_.get();
  int io_threads = options.io_threads < 1 ? 1 : options.io_threads;
  shared->options = std::move(options);
  bridge->shared_ = shared;

  std::make_shared<Listener>(bridge->ioc_, std::move(acceptor), shared, std::move(lines))->run();
  for (int i = 0; i < io_threads; ++i) {
    bridge->threads_.emplace_back([ioc = &bridge->ioc_] { ioc->run(); });
  }
  return std::unique_ptr<Bridge>(std::move(bridge));
}

std::unique_ptr<Bridge> start_bridge_or_report(std::shared_ptr<CoreState> core, std::uint16_t port,
                                               UiSource ui, std::optional<std::string> passcode,
                                               BridgeOptions options) {
  auto bridge =
      start_bridge(std::move(core), port, std::move(ui), std::move(passcode), std::move(options));
  if (!bridge) {
    std::fprintf(stderr, "phone bridge not started on port %u: %s\n", static_cast<unsigned>(port),
                 bridge.error().render().c_str());
    return nullptr;
  }
  return bridge.take();
}

}  // namespace vorlen::bridge
