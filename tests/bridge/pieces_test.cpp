// The cutting of a large outgoing message into pieces a page joins.
#include "core/bridge/pieces.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>

namespace vorlen::bridge {
namespace {

std::string text_of(const Frame& f, std::size_t from, std::size_t to) {
  std::string out;
  for (const auto& b : frame_range(f, from, to))
    out.append(static_cast<const char*>(b.data()), b.size());
  return out;
}

// Every piece from the start: their ends.
std::vector<std::size_t> cuts(const Frame& f, std::size_t max) {
  std::vector<std::size_t> ends;
  for (std::size_t at = 0; at < f.size();) {
    std::size_t end = piece_end(f, at, max);
    EXPECT_GT(end, at);
    EXPECT_LE(end - at, max);
    ends.push_back(at = end);
  }
  return ends;
}

Frame shared(std::string head, std::string body, std::string tail) {
  return Frame(std::move(head), std::make_shared<const std::string>(std::move(body)),
               std::move(tail));
}

TEST(Pieces, CutsAcrossTheHeadTheSharedBodyAndTheTailAndJoinToTheWhole) {
  struct Case {
    const char* what;
    Frame frame;
    std::size_t max;
  };
  const std::string long_body = std::string(100, 'a') + "é€😀" + std::string(37, 'z');
  Case cases[] = {
      {"one text", Frame(std::string(50, 'x')), 16},
      {"a piece's multiple exactly", Frame(std::string(64, 'x')), 16},
      {"head, body and tail", shared(R"({"id":3,"ok":)", long_body, "}"), 16},
      {"no body", Frame(R"({"id":3,"ok":)", nullptr, "}"), 4},
      {"shorter than a piece", shared("{", "1", "}"), 16},
  };
  for (const auto& c : cases) {
    std::string whole = c.frame.text();
    std::string joined;
    std::size_t at = 0;
    for (std::size_t end : cuts(c.frame, c.max)) {
      joined += text_of(c.frame, at, end);
      at = end;
    }
    EXPECT_EQ(joined, whole) << c.what;
  }
}

// Each piece is text on its own: a cut never falls inside a character,
// whichever of its bytes the piece's length would end on.
TEST(Pieces, NeverEndsInsideAUtf8Character) {
  const std::string chars[] = {"é", "€", "😀"};
  for (const std::string& ch : chars) {
    for (std::size_t lead = 0; lead < 8; ++lead) {
      Frame f(std::string(lead, 'a') + ch + ch + ch + std::string(20, 'b'));
      std::size_t at = 0;
      for (std::size_t end : cuts(f, 16)) {
        std::string piece = f.text().substr(at, end - at);
        // No piece starts with a byte that continues a character.
        EXPECT_NE(static_cast<unsigned char>(piece[0]) & 0xc0, 0x80) << ch << " after " << lead;
        at = end;
      }
    }
    // A piece of exactly one character's bytes still moves on.
    Frame only(ch + ch + ch);
    EXPECT_EQ(cuts(only, ch.size()).size(), 3u) << ch;
  }
}

// Bytes that are not UTF-8 (a lone run of continuation bytes) are cut where
// the piece ends rather than never.
TEST(Pieces, TextThatIsNotUtf8IsCutWhereThePieceEnds) {
  Frame f(std::string(40, '\x80'));
  EXPECT_EQ(cuts(f, 16), (std::vector<std::size_t>{16, 32, 40}));
}

TEST(Pieces, TheLineBeforeAPieceSaysWhichMessageWhichPieceAndTheWholeSize) {
  EXPECT_EQ(piece_head(3, 0, 204800, false),
            "{\"piece\":3,\"n\":0,\"size\":204800,\"last\":false}\n");
  EXPECT_EQ(piece_head(3, 25, 204800, true),
            "{\"piece\":3,\"n\":25,\"size\":204800,\"last\":true}\n");
}

}  // namespace
}  // namespace vorlen::bridge
