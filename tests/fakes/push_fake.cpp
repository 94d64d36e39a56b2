// The push stand-ins; see push_fake.h.
#include "tests/fakes/push_fake.h"

namespace vorlen::fakes {

PushServiceFake::PushServiceFake() {
  server_.fallback([this](const FakeRequest& r) {
    FakeResponse out;
    if (r.method != "POST" || !r.path.starts_with("/push/")) {
      out.status = 405;
      return out;
    }
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> l(m_);
      hook = hook_;
    }
    if (hook) hook();
    std::lock_guard<std::mutex> l(m_);
    out.status = status_;
    out.content_type = "text/plain";
    out.body = body_;
    return out;
  });
}

std::string PushServiceFake::endpoint(const std::string& id) const {
  return "https://" + std::string(kTestPushHost) + ":" + std::to_string(server_.port()) + "/push/" +
         id;
}

void PushServiceFake::answer(int status, std::string body) {
  std::lock_guard<std::mutex> l(m_);
  status_ = status;
  body_ = std::move(body);
}

void PushServiceFake::before_answer(std::function<void()> hook) {
  std::lock_guard<std::mutex> l(m_);
  hook_ = std::move(hook);
}

RelayFake::RelayFake() {
  server_.route("POST", "/v1/push", [this](const FakeRequest&) {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> l(m_);
      hook = hook_;
    }
    if (hook) hook();
    std::lock_guard<std::mutex> l(m_);
    if (raw_) return *raw_;
    FakeResponse out;
    out.status = status_;
    out.body = body_.dump();
    return out;
  });
}

void RelayFake::answer(int status, Json body) {
  std::lock_guard<std::mutex> l(m_);
  status_ = status;
  body_ = std::move(body);
  raw_.reset();
}

void RelayFake::answer_with(FakeResponse reply) {
  std::lock_guard<std::mutex> l(m_);
  raw_ = std::move(reply);
}

void RelayFake::before_answer(std::function<void()> hook) {
  std::lock_guard<std::mutex> l(m_);
  hook_ = std::move(hook);
}

}  // namespace vorlen::fakes
