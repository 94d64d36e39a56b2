// What a clean stop lets finish rather than cut: work of several steps
// that the next start would find half done (a load of a save moves the
// village's files, opens the new one, then closes the work the save cut
// and starts its workers), and the answers to it owed to pages, which
// outlive the program and must learn whether the work happened.
//
// The stop closes the gate: work asked for from then on is refused, work
// under way runs to its end, and the answers owed are waited for a bounded
// while (a page that stopped reading must not hold the stop for good).
// Holds are taken by any thread and given back by whichever thread drops
// them; the gate outlives every hold (it is a member of the core state,
// and a hold keeps the state alive where it may outlive its caller).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace vorlen {

class StopGate {
 public:
  enum class Kind { work, answer };

  // Held while work of its kind is under way; given back when it goes.
  class Hold {
   public:
    Hold(Hold&& o) noexcept : gate_(o.gate_), kind_(o.kind_) { o.gate_ = nullptr; }
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    ~Hold();

   private:
    friend class StopGate;
    Hold(StopGate* gate, Kind kind) : gate_(gate), kind_(kind) {}
    StopGate* gate_;
    Kind kind_;
  };

  // A hold for work, or for an answer owed; none once the stop has begun.
  std::optional<Hold> enter(Kind kind);

  // Closes the gate, then waits until no work is under way (work is
  // bounded by what it reads), then until no answer is owed or
  // `answer_wait` has passed.
  void close_and_wait(std::chrono::milliseconds answer_wait);

  // Whether the stop has begun.
  bool closed();

 private:
  void leave(Kind kind);

  std::mutex m_;
  std::condition_variable changed_;
  bool closed_ = false;
  int work_ = 0;
  int answers_ = 0;
};

// How long a clean stop waits for the answers owed to pages once the work
// under way has ended: long enough for a page on a slow link to take one
// answer, short enough that a page that never reads does not hold the stop.
inline constexpr std::chrono::milliseconds kStopAnswerWait{10'000};

}  // namespace vorlen
