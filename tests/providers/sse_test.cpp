// Reading event streams as their bytes arrive: UTF-8 across piece
// boundaries, the two framings, line ends written LF or CR LF, and a stream
// cut anywhere giving the same payloads.
#include "core/providers/sse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vorlen;
using namespace vorlen::providers;

namespace {

const std::string kFffd = "\xEF\xBF\xBD";

std::string decode_pieces(const std::vector<std::string>& pieces) {
  Utf8Stream s;
  std::string out;
  for (const auto& p : pieces) s.decode(p, out);
  return out;
}

std::vector<std::string> payloads(SseDecoder::Framing framing,
                                  const std::vector<std::string>& pieces) {
  SseDecoder d(framing);
  std::vector<std::string> out;
  for (const auto& p : pieces) {
    d.feed(p, [&](std::string_view payload) {
      out.emplace_back(payload);
      return true;
    });
  }
  return out;
}

TEST(Utf8Stream, CharactersCutBetweenPiecesArriveWhole) {
  const std::string text = "a\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x90\x91 z";  // é, €, a four-byte sheep
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    EXPECT_EQ(decode_pieces({text.substr(0, cut), text.substr(cut)}), text) << cut;
  }
  std::vector<std::string> bytes;
  for (char c : text) bytes.emplace_back(1, c);
  EXPECT_EQ(decode_pieces(bytes), text);
}

TEST(Utf8Stream, InvalidSequencesBecomeReplacementCharacters) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"a\xFF"
       "b",
       "a" + kFffd + "b"},
      {"\xC0\xAF", kFffd + kFffd},  // overlong lead, stray continuation
      {"\xE2\x82"
       "A",
       kFffd + "A"},                            // cut short by an ASCII byte: one character
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},  // a surrogate is not a character
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\x80", kFffd},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_pieces({c.in}), c.want) << c.in;

  // A body that ends inside a character shows it as one replacement.
  Utf8Stream s;
  std::string out;
  s.decode("ok\xE2\x82", out);
  EXPECT_EQ(out, "ok");
  s.flush(out);
  EXPECT_EQ(out, "ok" + kFffd);
}

TEST(SseDecoder, LinesFramingTakesEachDataLineAsItsLineEnds) {
  std::string body =
      ": a comment\n"
      "event: chunk\n"
      "data: {\"a\":1}\n"
      "\n"
      "data:{\"b\":2}\r\n"
      "   data: [DONE]  \r\n"
      "DATA: shouted\n"
      "data : spaced\n"
      "id: 7\n"
      "data: unfinished";
  EXPECT_EQ(payloads(SseDecoder::Framing::Lines, {body}),
            (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", "[DONE]"}));

  // A line is taken the moment its line feed arrives, before any blank line.
  SseDecoder d(SseDecoder::Framing::Lines);
  std::vector<std::string> seen;
  auto take = [&](std::string_view p) {
    seen.emplace_back(p);
    return true;
  };
  d.feed("data: one", take);
  EXPECT_TRUE(seen.empty());
  d.feed("\n", take);
  EXPECT_EQ(seen, std::vector<std::string>{"one"});
}

TEST(SseDecoder, EventsFramingWaitsForTheBlankLineAndAcceptsCrLf) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;
  } cases[] = {
      {"lf", "event: a\ndata: 1\n\nevent: b\ndata: 2\n\n", {"1", "2"}},
      {"crlf", "event: a\r\ndata: 1\r\n\r\nevent: b\r\ndata: 2\r\n\r\n", {"1", "2"}},
      {"mixed", "data: 1\r\n\ndata: 2\n\r\n", {"1", "2"}},
      {"two data lines are two payloads", "data: 1\ndata: 2\n\n", {"1", "2"}},
      {"unfinished event is dropped", "data: 1\n\ndata: 2\n", {"1"}},
      {"only data lines count", ":x\nevent: e\nid: 1\ndata\ndata :1\nData: 2\n\n", {}},
      {"payload trimmed", "data:   {\"x\":1}  \n\n", {"{\"x\":1}"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(payloads(SseDecoder::Framing::Events, {c.body}), c.want) << c.name;

  SseDecoder d(SseDecoder::Framing::Events);
  std::vector<std::string> seen;
  auto take = [&](std::string_view p) {
    seen.emplace_back(p);
    return true;
  };
  d.feed("data: one\n", take);
  EXPECT_TRUE(seen.empty());
  d.feed("\r\n", take);
  EXPECT_EQ(seen, std::vector<std::string>{"one"});
}

TEST(SseDecoder, AStreamCutAnywhereGivesTheSamePayloads) {
  const std::string events =
      "event: m\r\ndata: {\"t\":\"h\xC3\xA9llo\"}\r\n\r\n"
      "data: {\"t\":\"\xF0\x9F\x90\x91\"}\n\n"
      "data: [DONE]\n\n";
  for (auto framing : {SseDecoder::Framing::Lines, SseDecoder::Framing::Events}) {
    auto whole = payloads(framing, {events});
    ASSERT_EQ(whole.size(), 3u);
    for (std::size_t a = 0; a <= events.size(); ++a) {
      for (std::size_t b = a; b <= events.size(); b += 7) {
        EXPECT_EQ(
            payloads(framing, {events.substr(0, a), events.substr(a, b - a), events.substr(b)}),
            whole)
            << a << " " << b;
      }
    }
  }
}

TEST(SseDecoder, StoppingEndsTheReading) {
  for (auto framing : {SseDecoder::Framing::Lines, SseDecoder::Framing::Events}) {
    SseDecoder d(framing);
    std::vector<std::string> seen;
    auto take = [&](std::string_view p) {
      seen.emplace_back(p);
      return p != "stop";
    };
    d.feed("data: a\n\ndata: stop\n\ndata: b\n\n", take);
    d.feed("data: c\n\n", take);
    EXPECT_TRUE(d.stopped());
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "stop"}));
  }
}

// The decoder holds a bounded amount: a line (or event) that never ends, or
// a body that never ends however well it is cut into lines, stops the
// reading at its bound, and what was held is let go. Payloads complete
// before the bound arrive as usual; none after it.
TEST(SseDecoder, BoundsStopTheReading) {
  using Framing = SseDecoder::Framing;
  using Overflow = SseDecoder::Overflow;
  const std::size_t total = 4096, pending = 1024;
  struct Case {
    const char* name;
    Framing framing;
    std::string first;  // fed once, then `again` until the decoder stops
    std::string again;
    Overflow overflow;
    std::size_t payloads;  // how many arrived
  } cases[] = {
      {"a line without end", Framing::Lines, "data: ", "x", Overflow::pending, 0},
      {"a line without end after a whole one", Framing::Lines, "data: a\n", "yy", Overflow::pending,
       1},
      {"an event without its blank line", Framing::Events, "", "data: x\n", Overflow::pending, 0},
      {"a line without end in an event", Framing::Events, "data: a\n\ndata: ", "zzz",
       Overflow::pending, 1},
      {"endless short lines", Framing::Lines, "", "data: {}\n", Overflow::total, 455},
      {"endless short events", Framing::Events, "", "data: {}\n\n", Overflow::total, 409},
      {"endless comments", Framing::Events, "", ": keep-alive\n\n", Overflow::total, 0},
      // Each byte that is not UTF-8 becomes three: the bound counts what is
      // held, not what arrived.
      {"a line of bytes that are not UTF-8", Framing::Lines, "data: ", "\xFF", Overflow::pending,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SseDecoder d(c.framing, total, pending);
    std::size_t seen = 0, fed = 0;
    auto take = [&](std::string_view) {
      ++seen;
      return true;
    };
    d.feed(c.first, take);
    fed += c.first.size();
    while (!d.stopped() && fed < 10 * total) {
      d.feed(c.again, take);
      fed += c.again.size();
    }
    ASSERT_TRUE(d.stopped());
    EXPECT_EQ(d.overflow(), c.overflow);
    EXPECT_EQ(seen, c.payloads);
    EXPECT_LE(fed, c.overflow == Overflow::total ? total + c.again.size() : pending + 16);
    d.feed("data: late\n\n", take);
    EXPECT_EQ(seen, c.payloads);
  }

  // Within the bounds nothing stops: a long line that does end, and a body
  // of many lines each well below the bound.
  SseDecoder d(Framing::Lines, total, pending);
  std::size_t seen = 0;
  d.feed("data: " + std::string(pending - 10, 'a') + "\n", [&](std::string_view p) {
    seen += p.size();
    return true;
  });
  EXPECT_FALSE(d.stopped());
  EXPECT_EQ(seen, pending - 10);
  EXPECT_EQ(d.overflow(), Overflow::none);
}

TEST(SseDecoder, EventStreamAnswers) {
  struct Case {
    long status;
    HttpHeaders headers;
    bool want;
  } cases[] = {
      {200, {{"Content-Type", "text/event-stream"}}, true},
      {200, {{"content-type", "text/event-stream; charset=utf-8"}}, true},
      {299, {{"CONTENT-TYPE", "application/x-event-stream\t"}}, true},
      {200, {{"Content-Type", "application/json"}}, false},
      {400, {{"Content-Type", "text/event-stream"}}, false},
      {200, {{"Content-Type", "text/event-stream\xC3\xA9"}}, false},
      {200, {}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_event_stream_answer(c.status, c.headers), c.want) << c.status;
}

}  // namespace
