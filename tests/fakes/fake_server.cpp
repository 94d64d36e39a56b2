// The loopback fake server on cpp-httplib; see fake_server.h.
#include "tests/fakes/fake_server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "tests/fakes/test_ca.h"

namespace vorlen::fakes {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fake server: %s\n", what);
  std::abort();
}

// The test authority's server certificate and key as OpenSSL objects.
std::pair<X509*, EVP_PKEY*> server_credentials() {
  const TestCa& ca = test_ca();
  BIO* cb = BIO_new_mem_buf(ca.server_cert_pem.data(), static_cast<int>(ca.server_cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(ca.server_key_pem.data(), static_cast<int>(ca.server_key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (!cert || !key) die("reading the test certificate failed");
  return {cert, key};
}

}  // namespace

std::optional<std::string> FakeRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

struct FakeServer::Impl {
  bool tls = false;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;  // guards everything below
  std::condition_variable stopping_cv;
  bool stopping = false;
  std::map<std::pair<std::string, std::string>, FakeHandler> routes;
  FakeHandler fallback;
  std::vector<FakeRequest> seen;

  // Waits `d`, or less when the server stops; false when it stopped.
  bool wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    return !stopping_cv.wait_for(lock, d, [&] { return stopping; });
  }

  bool has_stopped() const {
    std::lock_guard lock(mutex);
    return stopping;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    FakeRequest r;
    r.method = req.method;
    r.path = req.path;
    if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    r.body = req.body;

    FakeHandler h;
    {
      std::lock_guard lock(mutex);
      seen.push_back(r);
      auto it = routes.find({r.method, r.path});
      if (it == routes.end()) it = routes.find({"*", r.path});
      if (it != routes.end()) {
        h = it->second;
      } else {
        h = fallback;
      }
    }
    FakeResponse out;
    if (h) {
      out = h(r);
    } else {
      out.status = 404;
      out.content_type = "text/plain";
    }
    if (out.delay.count() > 0 && !wait(out.delay)) {
      res.status = 503;
      return;
    }
    res.status = out.status;
    for (const auto& [k, v] : out.headers) res.set_header(k, v);
    if (out.chunks.empty() && !out.more) {
      if (!out.body.empty() || out.status != 204) res.set_content(out.body, out.content_type);
      return;
    }
    auto chunks = std::make_shared<std::vector<std::string>>(std::move(out.chunks));
    auto gap = out.gap;
    res.set_chunked_content_provider(
        out.content_type, [this, chunks, gap, more = std::move(out.more), drop = out.drop](
                              std::size_t, httplib::DataSink& sink) {
          for (std::size_t i = 0; i < chunks->size(); ++i) {
            if (i > 0 && gap.count() > 0 && !wait(gap)) return false;
            const std::string& c = (*chunks)[i];
            if (!sink.write(c.data(), c.size())) return false;
          }
          for (std::size_t n = 0; more; ++n) {
            if (has_stopped()) return false;
            std::string c = more(n);
            if (c.empty()) break;
            if (!sink.write(c.data(), c.size())) return false;
          }
          // Failing the provider closes the connection with the answer
          // unfinished.
          if (drop) return false;
          sink.done();
          return true;
        });
  }
};

FakeServer::FakeServer(Tls tls) : impl_(std::make_unique<Impl>()) {
  impl_->tls = tls == Tls::On;
  if (impl_->tls) {
    auto [cert, key] = server_credentials();
    impl_->server = std::make_unique<httplib::SSLServer>(cert, key);
    // The server took its own references.
    X509_free(cert);
    EVP_PKEY_free(key);
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  httplib::Server& s = *impl_->server;
  // One request per connection: a kept-alive connection would hold a worker
  // (and the server's stop) for the keep-alive time-out.
  s.set_keep_alive_max_count(1);
  s.set_read_timeout(5, 0);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    impl_->handle(req, res);
  };
  s.Get(".*", handler);
  s.Post(".*", handler);
  s.Put(".*", handler);
  s.Patch(".*", handler);
  s.Delete(".*", handler);
  s.Options(".*", handler);
  impl_->port = s.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) die("could not bind to 127.0.0.1");
  // The socket listens from here on; connections wait in its backlog until
  // the loop below takes them.
  impl_->thread = std::thread([&s] { s.listen_after_bind(); });
  // `stop` only stops a running loop: wait for it to run.
  for (int i = 0; !s.is_running(); ++i) {
    if (i > 5000) die("the listening loop did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeServer::~FakeServer() { stop(); }

void FakeServer::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stopping_cv.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void FakeServer::route(std::string method, std::string path, FakeHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeServer::fallback(FakeHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(handler);
}

int FakeServer::port() const { return impl_->port; }

std::string FakeServer::base_url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<FakeRequest> FakeServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

std::size_t FakeServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen.size();
}

std::string unreachable_url(bool tls) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) die("no socket for a free port");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    die("no free port");
  }
  int port = ntohs(addr.sin_port);
  ::close(fd);  // bound, never listened: connections to it are refused
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
}

}  // namespace vorlen::fakes
