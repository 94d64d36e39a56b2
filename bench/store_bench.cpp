// Search at the size of a long-lived village: a library of 100,000 notes and
// 1,000,000 stored messages in one database file.
//
// The file is built once (deterministic text from a fixed seed) in
// $VORLEN_BENCH_DIR (default /tmp/dunmir-bench) and reused by later runs, so
// the same match can be timed in the sqlite3 shell on the very same file.
// Word frequencies are planted: "harvest" in about 5% of the texts,
// "lighthouse" in about 0.001%, "zzyzx" in none.
//
// The search box runs three times per query: as the program runs it (the
// word or the trigram indexes), through the trigram indexes alone (as it ran
// before the word indexes), and as a scan of every row, which is what it did
// before any index and still does for queries under three characters. The sizes of
// the file and of the indexes are printed at start.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_must.h"
#include "core/db/library.h"
#include "core/db/open.h"
#include "core/db/search.h"
#include "core/db/search_index.h"

using namespace vorlen;
using namespace vorlen::db;

namespace {

constexpr int kNotes = 100'000;
constexpr int kMessages = 1'000'000;
constexpr int kAgents = 20;
constexpr int kSessions = 2'000;

using bench::die;
using bench::must;

// Texts drawn from 4,000 made-up words, with the planted words mixed in.
class TextMaker {
 public:
  TextMaker() : rng_(20250304) {
    const char* syl[] = {"ka", "lo",  "mi",  "ren", "tas", "vo",  "qui", "del", "bra", "sun",
                         "ti", "mor", "gal", "pe",  "nu",  "sha", "dor", "fle", "ix",  "wen"};
    for (int i = 0; i < 4000; ++i) {
      words_.push_back(std::string(syl[i % 20]) + syl[(i / 20) % 20] + syl[(i / 400) % 20]);
    }
  }
  std::string text(int n_words) {
    std::string out;
    std::uniform_int_distribution<int> pick(0, int(words_.size()) - 1);
    std::uniform_int_distribution<int> per(0, 99'999);
    for (int i = 0; i < n_words; ++i) {
      if (i) out += ' ';
      out += words_[pick(rng_)];
    }
    int r = per(rng_);
    if (r < 5'000) out += " harvest";
    if (r == 7) out += " lighthouse";
    return out;
  }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> words_;
};

void fill(Connection& c) {
  TextMaker make;
  must("begin", c.exec("BEGIN"));
  must("vorlen", c.execute("INSERT INTO vorlens(id,name,created_at) VALUES(1,'Bench','t')"));
  for (int a = 1; a <= kAgents; ++a) {
    must("agent", c.execute("INSERT INTO agents(id,vorlen_id,slug,role,prompt,model,tools,plot,"
                            "created_at) VALUES(?,1,?,'r','p','m','[]',?,'t')",
                            {a, "agent" + std::to_string(a), a}));
  }
  for (int s = 1; s <= kSessions; ++s) {
    must("session", c.execute("INSERT INTO sessions(id,agent_id,started_at) VALUES(?,?,'t')",
                              {s, 1 + s % kAgents}));
    must("conversation",
         c.execute("INSERT INTO conversations(project_id,agent_id,session_id,created_at) "
                   "VALUES(1,?,?,'t')",
                   {1 + s % kAgents, s}));
  }
  auto note = must("prepare", c.prepare("INSERT INTO library(vorlen_id,title,body,tags,author,"
                                        "created_at) VALUES(1,?,?,?,'agent1',"
                                        "'2025-03-04T09:15:02+01:00')"));
  for (int i = 0; i < kNotes; ++i) {
    must("bind", note.bind({make.text(4), make.text(60), make.text(2)}));
    must("note", note.run());
    must("reset", note.reset());
  }
  auto msg = must("prepare", c.prepare("INSERT INTO messages(session_id,agent_id,role,kind,text,"
                                       "blocks,created_at) VALUES(?,?,'assistant','text',?,'[]',"
                                       "'2025-03-04T09:15:02+01:00')"));
  for (int i = 0; i < kMessages; ++i) {
    int s = 1 + i % kSessions;
    must("bind", msg.bind({s, 1 + s % kAgents, make.text(20)}));
    must("message", msg.run());
    must("reset", msg.reset());
  }
  must("commit", c.exec("COMMIT"));
  // Leave everything in the main file, so the shell reads what we read.
  must("checkpoint", c.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
}

Connection& bench_db() {
  static Connection* conn = [] {
    const char* dir_env = std::getenv("VORLEN_BENCH_DIR");
    std::filesystem::path dir = dir_env && *dir_env ? dir_env : "/tmp/dunmir-bench";
    std::filesystem::create_directories(dir);
    std::filesystem::path file = dir / "store_bench.sqlite";
    auto* c = new Connection(must("open", open_database(file, dir / "backups")));
    auto count = must("count", c->query_value<std::int64_t>("SELECT count(*) FROM messages"));
    if (count != kMessages) {
      std::fprintf(stderr, "building %s (%d notes, %d messages)...\n", file.c_str(), kNotes,
                   kMessages);
      fill(*c);
    }
    // A file built before an index existed gets it here, as the program
    // would fill it in the background.
    if (!must("complete", every_search_index_complete(*c))) {
      std::fprintf(stderr, "filling the search indexes...\n");
      while (!must("fill", fill_search_index(*c, 50'000))) {
      }
      must("checkpoint", c->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    std::fprintf(stderr, "database: %s\n", file.c_str());
    // Sizes, in MB: the whole file, and each index with its own tables.
    auto size = [&](const char* glob) {
      return must("size", c->query_value<double>(
                              "SELECT COALESCE(SUM(pgsize), 0) / 1e6 FROM dbstat WHERE name GLOB ?",
                              {glob}));
    };
    std::fprintf(stderr,
                 "sizes (MB): file %.0f, messages %.0f, library %.0f, messages_trigram %.0f, "
                 "library_trigram %.0f, messages_words %.0f, library_words %.0f, "
                 "library_fts %.0f\n",
                 size("*"), size("messages"), size("library"), size("messages_trigram*"),
                 size("library_trigram*"), size("messages_words*"), size("library_words*"),
                 size("library_fts*"));
    return c;
  }();
  return *conn;
}

void BM_SearchLibrary(benchmark::State& state, const char* query, std::int64_t limit) {
  Connection& c = bench_db();
  std::size_t hits = 0;
  for (auto _ : state) {
    auto r = search_library(c, 1, query, limit);
    if (!r) die("search_library", r.error());
    hits = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["hits"] = double(hits);
}

void BM_SearchMessagesAndLibrary(benchmark::State& state, const char* query, SearchPath path) {
  Connection& c = bench_db();
  std::size_t hits = 0;
  for (auto _ : state) {
    auto r = search_messages_and_library(c, query, 30, path);
    if (!r) die("search_messages_and_library", r.error());
    hits = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["hits"] = double(hits);
}

void BM_LibraryHasSameNote(benchmark::State& state) {
  Connection& c = bench_db();
  for (auto _ : state) {
    auto r = library_has_same_note(c, 1, "no such title", "no such body");
    if (!r) die("library_has_same_note", r.error());
    benchmark::DoNotOptimize(r);
  }
}

}  // namespace

// The library panel asks for 100 notes, the agents' search tool for 5.
BENCHMARK_CAPTURE(BM_SearchLibrary, common_word_100, "harvest", 100)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchLibrary, common_word_5, "harvest", 5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchLibrary, rare_word_100, "lighthouse", 100)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchLibrary, three_words_100, "Harvest, lighthouse report!", 100)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchLibrary, typed_syntax_100, "\"harvest\"* (NEAR) title: AND", 100)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchLibrary, newest_100, "", 100)->Unit(benchmark::kMillisecond);
// The search box as the program runs it, then the same query through the
// trigram indexes alone (the search box before the word indexes) and as a
// scan of every message and note (before any index). The scan of a common
// word stops early; of a rare or absent one it reads every row.
#define SEARCH_BOX(name, query)                                                                \
  BENCHMARK_CAPTURE(BM_SearchMessagesAndLibrary, name, query, SearchPath::best)                \
      ->Unit(benchmark::kMillisecond);                                                         \
  BENCHMARK_CAPTURE(BM_SearchMessagesAndLibrary, name##_trigrams, query, SearchPath::trigrams) \
      ->Unit(benchmark::kMillisecond);                                                         \
  BENCHMARK_CAPTURE(BM_SearchMessagesAndLibrary, name##_scan, query, SearchPath::scan)         \
      ->Unit(benchmark::kMillisecond);
SEARCH_BOX(common_word, "harvest")
SEARCH_BOX(rare_word, "lighthouse")
SEARCH_BOX(absent_word, "zzyzx")
// Three characters found in most texts, and phrases of common words that
// are rare: every trigram of them is common, the words' own lists short.
SEARCH_BOX(three_common_characters, "ren")
SEARCH_BOX(rare_phrase_of_common_words, "kalomi kalomi")
SEARCH_BOX(rare_phrase_shorter_ends, "lomi kalo")
SEARCH_BOX(rare_phrase_two_letter_ends, "mi kalomi ka")
// Ends of three letters, each the start or end of hundreds of words in most
// rows: alone, and beside a common word.
SEARCH_BOX(common_three_letter_ends, "ren kal")
SEARCH_BOX(common_word_between_three_letter_ends, "ren kalomi ren")
SEARCH_BOX(whole_common_word, " kalomi ")
// A common word and the first letter of the next, as typed on the way to a
// phrase found nowhere ("harvest" always ends its text).
SEARCH_BOX(common_word_then_a_letter, "harvest m")
SEARCH_BOX(punctuation_and_wildcards, "50% of_it")
#undef SEARCH_BOX
BENCHMARK(BM_LibraryHasSameNote)->Unit(benchmark::kMillisecond);
