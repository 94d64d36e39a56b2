// A seeded random driver for the readers of the programs' output: lines made
// of the events they look for, mutated, nested past the depth bound, cut
// short, with invalid UTF-8 and stray bytes, fed to every line handler and
// fold. Nothing may crash, and every finished fold gives a reply or a
// failure text. Seeds are fixed, so a failure reproduces.
#include <gtest/gtest.h>

#include <random>

#include "core/claude_code/claude_code.h"
#include "core/codex/codex.h"
#include "core/gemini_cli/gemini_cli.h"

namespace vorlen::claude_code {
namespace {

using Rng = std::mt19937_64;

std::size_t pick(Rng& rng, std::size_t n) {
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

const std::vector<std::string> kLines = {
    R"({"type":"stream_event","event":{"type":"message_start"}})",
    R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"x"}}})",
    R"({"type":"result","result":"ok","session_id":"s","total_cost_usd":1,"usage":{"input_tokens":1}})",
    R"({"type":"result","is_error":true,"api_error_status":401})",
    R"({"type":"thread.started","thread_id":"t"})",
    R"({"type":"item.completed","item":{"type":"agent_message","text":"a"}})",
    R"({"type":"item.updated","item":{"type":"agent_message","text":"b"}})",
    R"({"type":"turn.completed","usage":{"input_tokens":5,"cached_input_tokens":9}})",
    R"({"type":"turn.failed","error":{"message":"m"}})",
    R"({"type":"error","message":"login"})",
    R"({"type":"init","session_id":"g"})",
    R"({"type":"message","role":"assistant","content":"c","delta":true})",
    R"({"type":"tool_use"})",
    R"({"type":"result","status":"error","error":{"code":41}})",
    R"({"type":"result","stats":{"models":{"m":{"tokens":{"prompt":3,"cached":9}}}}})",
    R"({"response":"r","stats":{"input_tokens":1}})",
};

const std::vector<std::string> kScraps = {
    "",         "{",    "}",    "[",  "]",     "\"",         "\\",         ":",
    ",",        "null", "true", "-1", "1e999", "3.5",        "\xff",       "\xc3",
    "\xe2\x82", "\r",   "\t",   " ",  "\x00",  "{\"type\":", "\"result\"", "\"event\"",
};

std::string mutate(Rng& rng, std::string s) {
  for (std::size_t i = 0, n = pick(rng, 4); i < n; ++i) {
    if (s.empty()) s = "{}";
    std::size_t at = pick(rng, s.size());
    switch (pick(rng, 4)) {
      case 0: s.erase(at, 1 + pick(rng, 8)); break;
      case 1: s.insert(at, kScraps[pick(rng, kScraps.size())]); break;
      case 2: s[at] = static_cast<char>(pick(rng, 256)); break;
      default: s = s.substr(0, at); break;
    }
  }
  return s;
}

std::string random_line(Rng& rng) {
  switch (pick(rng, 5)) {
    case 0: {
      std::size_t depth = 50 + pick(rng, 400);
      return R"({"type":"result","result":)" + std::string(depth, '[') + std::string(depth, ']') +
             "}";
    }
    case 1: {
      std::string s;
      for (std::size_t i = 0, n = pick(rng, 60); i < n; ++i) s += static_cast<char>(pick(rng, 256));
      return s;
    }
    case 2: return kLines[pick(rng, kLines.size())];
    default: return mutate(rng, kLines[pick(rng, kLines.size())]);
  }
}

TEST(OutputFuzz, EveryReaderTakesAnyLines) {
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    Rng rng(seed);
    std::string out;
    for (std::size_t i = 0, n = 1 + pick(rng, 30); i < n; ++i) {
      out += random_line(rng);
      out += pick(rng, 5) == 0 ? "\r\n" : "\n";
    }
    if (pick(rng, 3) == 0) out += random_line(rng);  // a last line without a line feed
    std::string err = pick(rng, 2) ? random_line(rng) : "";
    SCOPED_TRACE("seed " + std::to_string(seed));

    std::string running, buffer;
    std::string_view rest = out;
    while (!rest.empty()) {
      std::size_t nl = rest.find('\n');
      std::string line = output_line_text(rest.substr(0, nl));
      (void)claude_stream_text(line, running);
      (void)codex::codex_live_text(line);
      (void)gemini_cli::gemini_live_text(line, buffer);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    const Result<CliReply> replies[] = {
        claude_final_result(out, err), codex::read_codex_output(out, err),
        gemini_cli::read_gemini_stream(out, err), gemini_cli::read_gemini_json(out, err)};
    for (const Result<CliReply>& r : replies) {
      if (!r.ok()) {
        EXPECT_FALSE(r.error().render().empty());
      }
    }
  }
}

}  // namespace
}  // namespace vorlen::claude_code
