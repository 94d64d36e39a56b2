// The memory a model reply without end costs: a whole turn of the worker
// (the client reading the stream, the stream forwarder, the event channel
// with one receiver that writes every event as text, as the window's pump
// does, the stored message) against a loopback stand-in that offers 100 MB
// of reply, until the client stops it at its bound and the turn fails.
//
//   Reply/<shape>   the figure is `peak_MB`: the process's peak resident
//                   memory during the turn above what it held just before
//                   (VmHWM, reset through /proc/self/clear_refs), and
//                   `read_MB`, what the stand-in managed to send
//
// Shapes: the Messages API's text in deltas of 2,000 letters; its one data
// line that never ends; the same for chat completions; a local model
// server's text; the Messages API's text paced at about 1 MB a second,
// so that the forwarder sends some eighty growing texts on the event
// channel; and a whole (not streamed) answer of 120,000 tool calls (10 MB)
// from each API, which the client stops at its 4,097th call. The stand-in
// runs in this process and holds one 16 KB piece at a time of a stream, and
// a whole answer's body, made once before the turn, in its own two copies
// (about 20 MB of the figure); the database is a file, as in the program.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/agents/seams.h"
#include "core/agents/worker.h"
#include "core/db/open.h"
#include "core/db/sessions.h"
#include "core/db/vorlens.h"
#include "core/rpc/events.h"
#include "core/settings/settings.h"
#include "core/state/state.h"
#include "tests/fakes/endless_replies.h"
#include "tests/fakes/fake_server.h"
#include "tests/providers/whole_answers.h"

namespace vorlen::agents {
namespace {

namespace endless = vorlen::fakes::endless;
namespace whole = vorlen::fakes::whole;
constexpr std::size_t kOffered = 100 * 1024 * 1024;

// A field of /proc/self/status, in bytes.
std::size_t status_bytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

struct Shape {
  std::string model;
  std::function<fakes::FakeResponse()> answer;
  std::chrono::milliseconds pace{0};  // between pieces of 16 KB
};

void Reply(benchmark::State& st, const Shape& shape) {
  fakes::FakeServer server;
  std::atomic<std::size_t> sent{0};
  auto handler = [&](const fakes::FakeRequest&) {
    fakes::FakeResponse r = shape.answer();
    if (!r.more) {  // a whole answer, sent as it is
      sent += r.body.size();
      return r;
    }
    // At most 100 MB, counted; paced when the shape asks.
    r.more = [more = std::move(r.more), &sent, pace = shape.pace](std::size_t n) {
      if (sent.load() >= kOffered) return std::string();
      if (pace.count() > 0) std::this_thread::sleep_for(pace);
      std::string piece = more(n);
      sent += piece.size();
      return piece;
    };
    return r;
  };
  server.route("POST", "/v1/messages", handler);
  server.route("POST", "/v1/chat/completions", handler);

  auto root =
      std::filesystem::temp_directory_path() / ("dunmir-reply-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "workspaces");
  std::ofstream(root / "settings.toml")
      << "daily_budget = 1000000.0\n[anthropic]\napi_key = \"sk-bench\"\nbase_url = \""
      << server.base_url() << "\"\n[openai]\napi_key = \"sk-bench\"\nbase_url = \""
      << server.base_url() << "/v1\"\n[ollama]\nbase_url = \"" << server.base_url() << "\"\n";
  CoreStateInit init;
  init.paths = Paths::under(root);
  // A database file, as the program keeps one: its pages live on disk.
  auto state = CoreState::create(db::open_database(root / "dunmir.sqlite").take(), std::move(init));
  (void)current_settings(*state);
  std::int64_t mayor = 0;
  {
    auto db = state->lock_db();
    std::int64_t vorlen = db::insert_vorlen(*db, "Mill", 0, 0).take();
    mayor = db::insert_agent(*db, vorlen, "mayor", "Mayor", "Keep things moving.", shape.model, {},
                             true)
                .take();
  }

  // One receiver that reads and writes out every event, as the window does.
  CancelToken stop;
  std::atomic<std::size_t> written{0};
  std::thread pump([r = state->subscribe_events(), &stop, &written]() mutable {
    for (;;) {
      auto got = r.recv(stop);
      if (got.end()) return;
      if (got.ok()) written += rpc::event_text(got.value()).size();
    }
  });

  (void)shape.answer();  // a whole answer's body is made here, once
  std::size_t peak = 0;
  for (auto _ : st) {
    sent = 0;
    ::malloc_trim(0);
    const std::size_t idle = status_bytes("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    InboxMessage msg;
    msg.text = "Write it all out.";
    msg.origin = MessageOrigin::human();
    run_agent_turn(state, mayor, std::move(msg), CancelToken());
    const std::size_t hwm = status_bytes("VmHWM");
    peak = std::max(peak, hwm > idle ? hwm - idle : 0);
    st.PauseTiming();
    {
      auto db = state->lock_db();
      (void)db::end_sessions(*db, mayor, root / "attachments");
    }
    st.ResumeTiming();
  }
  stop.cancel();
  pump.join();
  st.counters["peak_MB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
  st.counters["read_MB"] = static_cast<double>(sent.load()) / (1024.0 * 1024.0);
  state.reset();
  std::filesystem::remove_all(root);
}

BENCHMARK_CAPTURE(Reply, messages_text,
                  Shape{"claude-sonnet-4-6", [] { return endless::anthropic_text(2000); }})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Reply, messages_one_line, Shape{"claude-sonnet-4-6", endless::anthropic_line})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Reply, chat_text,
                  Shape{"openai:gpt-5.5", [] { return endless::chat_text(2000); }})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Reply, chat_one_line, Shape{"openai:gpt-5.5", endless::chat_line})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Reply, local_text,
                  Shape{"ollama:qwen3.6:35b-a3b", [] { return endless::chat_text(2000); }})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Reply, messages_text_paced,
                  Shape{"claude-sonnet-4-6", [] { return endless::anthropic_text(2000); },
                        std::chrono::milliseconds(15)})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Reply, messages_whole_calls,
                  Shape{"claude-sonnet-4-6",
                        [] {
                          static const std::string body = whole::messages_body(120'000);
                          return whole::answer(body);
                        }})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(Reply, chat_whole_calls,
                  Shape{"openai:gpt-5.5",
                        [] {
                          static const std::string body = whole::chat_body(120'000);
                          return whole::answer(body);
                        }})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace vorlen::agents
