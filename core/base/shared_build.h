// Builds of one text that callers asking at the same time share.
//
// A long answer (the chat view of a chat of thousands of messages) costs its
// size in memory while it is built and sent; ten clients asking for it at
// once would hold ten copies. Here at most one build of a key runs at a time.
// A caller that arrives while one runs does not take that build's text, which
// began before it asked and could miss what was written just before; it
// waits for the next build, which starts when the running one ends and
// answers every caller that arrived meanwhile. So each caller's text is
// built after it asked, and however many ask at once, a key has one build
// running and at most one more owed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/error.h"

namespace vorlen {

class SharedBuilds {
 public:
  using Text = std::shared_ptr<const std::string>;

  // The text of `key`, from a build that began after this call; `build` runs
  // on the thread of one of the callers sharing it, none holding a lock of
  // this class. A build that fails (or throws, which is passed on as an
  // error) fails every caller that shares it.
  Result<Text> run(const std::string& key, const std::function<Result<std::string>()>& build);

  // How many callers of `key` wait for the build owed (for tests).
  std::size_t waiting(const std::string& key);

 private:
  struct Flight {
    bool led = false;  // a caller has taken the build on
    bool done = false;
    std::size_t waiters = 0;
    Result<Text> result = Error("not built");
  };
  struct Slot {
    std::shared_ptr<Flight> running;  // the build under way, if any
    std::shared_ptr<Flight> next;     // the one owed to those who came since
  };

  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Slot>> slots_;
};

}  // namespace vorlen
