// See stop_gate.h.
#include "core/state/stop_gate.h"

namespace vorlen {

StopGate::Hold::~Hold() {
  if (gate_) gate_->leave(kind_);
}

std::optional<StopGate::Hold> StopGate::enter(Kind kind) {
  std::lock_guard lock(m_);
  if (closed_) return std::nullopt;
  ++(kind == Kind::work ? work_ : answers_);
  return Hold(this, kind);
}

void StopGate::leave(Kind kind) {
  {
    std::lock_guard lock(m_);
    --(kind == Kind::work ? work_ : answers_);
  }
  changed_.notify_all();
}

void StopGate::close_and_wait(std::chrono::milliseconds answer_wait) {
  std::unique_lock lock(m_);
  closed_ = true;
  changed_.wait(lock, [&] { return work_ == 0; });
  changed_.wait_for(lock, answer_wait, [&] { return answers_ == 0; });
}

bool StopGate::closed() {
  std::lock_guard lock(m_);
  return closed_;
}

}  // namespace vorlen
