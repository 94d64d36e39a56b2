// Shared builds; see shared_build.h.
#include "core/base/shared_build.h"

#include <exception>

namespace vorlen {

Result<SharedBuilds::Text> SharedBuilds::run(const std::string& key,
                                             const std::function<Result<std::string>()>& build) {
  std::unique_lock lock(m_);
  std::shared_ptr<Slot>& place = slots_[key];
  if (!place) place = std::make_shared<Slot>();
  std::shared_ptr<Slot> slot = place;
  std::shared_ptr<Flight> flight;
  if (!slot->running) {
    flight = slot->running = std::make_shared<Flight>();
  } else {
    if (!slot->next) slot->next = std::make_shared<Flight>();
    flight = slot->next;
    // Until the build owed is done, or it has become the running one and
    // nobody has taken it on yet.
    ++flight->waiters;
    cv_.wait(lock, [&] { return flight->done || (slot->running == flight && !flight->led); });
    --flight->waiters;
    if (flight->done) return flight->result;
  }
  flight->led = true;
  lock.unlock();

  Result<Text> result = Error("not built");
  try {
    Result<std::string> text = build();
    if (text) {
      result = Text(std::make_shared<const std::string>(std::move(text).value()));
    } else {
      result = text.error();
    }
  } catch (const std::exception& e) {
    result = Error(e.what());
  }

  lock.lock();
  flight->result = result;
  flight->done = true;
  // The build owed (if any) becomes the running one; its first caller to
  // wake takes it on.
  slot->running = std::move(slot->next);
  slot->next = nullptr;
  if (!slot->running) slots_.erase(key);
  cv_.notify_all();
  return result;
}

std::size_t SharedBuilds::waiting(const std::string& key) {
  std::lock_guard lock(m_);
  auto it = slots_.find(key);
  if (it == slots_.end() || !it->second->next) return 0;
  return it->second->next->waiters;
}

}  // namespace vorlen
