// The accept loop that the bridge and the MCP endpoint share: every socket it
// accepts sends at once (TCP_NODELAY), so that an answer larger than a
// segment is not held back until the peer acknowledges its first part.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "core/http/beast_server.h"

namespace vorlen {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// What an accepted socket was set to, as the session finds it.
struct Seen {
  std::promise<int> no_delay;
};

class RecordingSession {
 public:
  RecordingSession(tcp::socket socket, std::shared_ptr<Seen> seen)
      : socket_(std::move(socket)), seen_(std::move(seen)) {}
  void run() {
    int on = -1;
    socklen_t len = sizeof on;
    if (::getsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, &len) != 0) on = -1;
    seen_->no_delay.set_value(on);
  }

 private:
  tcp::socket socket_;
  std::shared_ptr<Seen> seen_;
};

TEST(BeastListener, EveryAcceptedSocketSendsAtOnce) {
  net::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  auto seen = std::make_shared<Seen>();
  auto answer = seen->no_delay.get_future();
  std::make_shared<beast_server::Listener<RecordingSession, std::shared_ptr<Seen>>>(
      ioc, std::move(acceptor), seen)
      ->run();
  std::thread runner([&] { ioc.run(); });

  net::io_context client_ioc;
  tcp::socket client(client_ioc);
  client.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_NE(answer.get(), 0) << "TCP_NODELAY is off on the accepted socket";

  ioc.stop();
  runner.join();
}

}  // namespace
}  // namespace vorlen
