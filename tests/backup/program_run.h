// A data folder started in this process as the program starts it (its hooks, less the
// background tasks that outlive a start), stopped and started again, and
// called through the dispatcher as a page calls it. Shared by the tests
// that bring a village back through the real program.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/rpc/dispatch.h"
#include "core/rpc/rpc.h"
#include "core/state/state.h"
#include "core/vorlen/vorlen.h"
#include "desktop/open.h"
#include "tests/base/must.h"
#include "tests/vorlen/open_again.h"

namespace vorlen::test_support {

class InProcess {
 public:
  explicit InProcess(const std::filesystem::path& root) : paths_(Paths::under(root)) {
    for (const char* name : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY",
                             "VORLEN_STARTER_MODEL", "VORLEN_STARTERS"}) {
      ::unsetenv(name);
    }
    std::filesystem::create_directories(paths_.workspaces);
    std::filesystem::create_directories(paths_.saves);
  }
  ~InProcess() { stop(); }
  InProcess(const InProcess&) = delete;
  InProcess& operator=(const InProcess&) = delete;

  // What the start said on stderr is kept in `said`.
  void start() {
    stop();
    OpenHooks hooks = desktop::program_hooks();
    hooks.start_background_cycle = nullptr;
    hooks.start_tunnel = nullptr;
    hooks.replace_rehearsal_models = nullptr;
    ::testing::internal::CaptureStderr();
    auto opened = testing::open_again(paths_, hooks);
    said_ = ::testing::internal::GetCapturedStderr();
    state_ = must(std::move(opened));
  }
  // As a process's end would: the state (and with it the village's lock)
  // goes once the work a load left in the background (the search indexes'
  // filling holds it a batch at a time) lets go of it.
  void stop() {
    if (!state_) return;
    state_->clear_agent_slots();
    std::weak_ptr<CoreState> gone = state_;
    state_.reset();
    for (int i = 0; i < 1200 && !gone.expired(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(gone.expired()) << "the village's state was still held a minute after its stop";
    // The last holder's thread may still be running the state's destructor,
    // closing the database, after the count reached zero.
    for (int i = 0; i < 1200 && holds_database(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(holds_database()) << "the village's database was still open a minute after its stop";
  }
  Result<Json> call(const Json& request) {
    Rpc rpc = VORLEN_TRY(read_rpc(request));
    return rpc::dispatch_rpc(state_, std::move(rpc));
  }
  // The request as the bridge reads it, from its text.
  Result<Json> call_text(std::string_view request) {
    Rpc rpc = VORLEN_TRY(read_rpc_text(request));
    return rpc::dispatch_rpc(state_, std::move(rpc));
  }
  const Paths& paths() const { return paths_; }
  const std::string& said() const { return said_; }
  CoreState& state() { return *state_; }

 private:
  // Whether this process has the database or its log open.
  bool holds_database() const {
    std::error_code ec;
    const std::string db = std::filesystem::weakly_canonical(paths_.db_path, ec).string();
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      std::error_code link_ec;
      const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
      if (!link_ec && target.starts_with(db)) return true;
    }
    return false;
  }

  Paths paths_;
  std::shared_ptr<CoreState> state_;
  std::string said_;
};

}  // namespace vorlen::test_support
