// The one error type of the back end and the Result that carries it.
//
// An Error is a message with an optional cause, which is another Error; the
// chain renders as "what: why: why". A layer that passes an error on wraps it
// with what it was doing (`Error::wrap`) and keeps the old one as the cause.
// An error may also carry one typed payload (the SQLite result code, the
// `AlreadyRunning` record) that callers recover with `find<T>()` anywhere in
// the chain. Errors are cheap to copy: the chain is shared and immutable.
#pragma once

#include <cassert>
#include <memory>
#include <string>
#include <typeindex>
#include <utility>
#include <variant>

namespace vorlen {

class Error {
 public:
  explicit Error(std::string message) : node_(std::make_shared<Node>()) {
    node_->message = std::move(message);
  }

  // An error whose message is `message` and whose cause is `cause`.
  static Error wrap(std::string message, Error cause) {
    Error e(std::move(message));
    e.node_->cause = std::move(cause.node_);
    return e;
  }

  // An error carrying a typed payload, recoverable with find<T>().
  template <class T>
  static Error with(std::string message, T payload) {
    Error e(std::move(message));
    e.node_->payload_type = std::type_index(typeid(T));
    e.node_->payload = std::make_shared<T>(std::move(payload));
    return e;
  }

  // This error as the cause of a new one that says what the caller was doing.
  Error context(std::string what) const& { return wrap(std::move(what), *this); }

  const std::string& message() const { return node_->message; }

  // The cause, or nullopt at the end of the chain.
  bool has_cause() const { return node_->cause != nullptr; }
  Error cause() const {
    assert(node_->cause && "cause() on an error without a cause");
    return Error(node_->cause);
  }

  // The first payload of type T along the chain, or null.
  template <class T>
  const T* find() const {
    for (const Node* n = node_.get(); n; n = n->cause.get()) {
      if (n->payload && n->payload_type == std::type_index(typeid(T))) {
        return static_cast<const T*>(n->payload.get());
      }
    }
    return nullptr;
  }

  // "what: why: why", empty messages skipped.
  std::string render() const {
    std::string out;
    for (const Node* n = node_.get(); n; n = n->cause.get()) {
      if (n->message.empty()) continue;
      if (!out.empty()) out += ": ";
      out += n->message;
    }
    return out;
  }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    std::type_index payload_type = std::type_index(typeid(void));
    std::shared_ptr<const void> payload;
  };
  explicit Error(std::shared_ptr<const Node> n)
      : node_(std::const_pointer_cast<Node>(std::move(n))) {}
  std::shared_ptr<Node> node_;
};

// A value or an Error. Construct from either; test with ok() or bool.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  template <class U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
           !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
      Result(U&& value)
      : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok() && "value() of a failed Result");
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok() && "value() of a failed Result");
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok() && "value() of a failed Result");
    return std::get<0>(std::move(v_));
  }
  T take() { return std::move(*this).value(); }
  T value_or(T other) const& { return ok() ? std::get<0>(v_) : std::move(other); }

  const Error& error() const& {
    assert(!ok() && "error() of a successful Result");
    return std::get<1>(v_);
  }
  Error error() && { return std::get<1>(std::move(v_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::make_shared<Error>(std::move(error))) {}
  bool ok() const { return e_ == nullptr; }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(e_ && "error() of a successful Result");
    return *e_;
  }
  void value() const { assert(ok() && "value() of a failed Result"); }
  void take() const {}

 private:
  std::shared_ptr<Error> e_;
};

using Status = Result<void>;

inline Status ok_status() { return Status(); }

}  // namespace vorlen

// Propagate a failure to the caller; otherwise yield the value (or nothing).
//   auto rows = VORLEN_TRY(list_agents(db, id));
#define VORLEN_TRY(...)                                    \
  ({                                                       \
    auto vorlen_try_r_ = (__VA_ARGS__);                    \
    if (!vorlen_try_r_.ok()) return vorlen_try_r_.error(); \
    vorlen_try_r_.take();                                  \
  })

// The same, wrapping the failure with what the caller was doing.
#define VORLEN_TRY_CTX(what, ...)                                                         \
  ({                                                                                      \
    auto vorlen_try_r_ = (__VA_ARGS__);                                                   \
    if (!vorlen_try_r_.ok()) return ::vorlen::Error::wrap((what), vorlen_try_r_.error()); \
    vorlen_try_r_.take();                                                                 \
  })
