// A seeded random driver for the readers of uploaded Office files and the
// XML text scan, run with the tests for a bounded number of inputs: any
// bytes end in a text or one error, never a crash, a hang or unbounded
// memory. Seeds are fixed, so a failure reproduces.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/attach/extract.h"
#include "tests/attach/fixtures.h"

namespace vorlen::attach {
namespace {

using Rng = std::mt19937_64;

std::size_t pick(Rng& rng, std::size_t n) {
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

// Flips, drops and repeats bytes of a valid archive.
std::string mutate(Rng& rng, std::string bytes) {
  int edits = 1 + static_cast<int>(pick(rng, 8));
  for (int e = 0; e < edits && !bytes.empty(); ++e) {
    std::size_t at = pick(rng, bytes.size());
    switch (pick(rng, 4)) {
      case 0: bytes[at] = static_cast<char>(pick(rng, 256)); break;
      case 1: bytes.erase(at, pick(rng, 16)); break;
      case 2: bytes.insert(at, bytes.substr(at, pick(rng, 16))); break;
      default: bytes.resize(at); break;
    }
  }
  return bytes;
}

TEST(OfficeFuzz, MutatedArchives) {
  const std::string sheet =
      "<worksheet><sheetData><row><c "
      "t=\"s\"><v>0</v></c><c><is><t>x</t></is></c></row></sheetData></worksheet>";
  const std::vector<std::string> seeds = {
      testing::make_docx({"one", "two &amp; three"}),
      testing::make_zip({{"xl/sharedStrings.xml", "<sst><si><t>a</t></si></sst>"},
                         {"xl/worksheets/sheet1.xml", sheet}}),
      testing::make_zip({{"ppt/slides/slide1.xml", "<a:p><a:t>s</a:t></a:p>"}}),
  };
  Rng rng(0xa77ac401);
  for (int i = 0; i < 3000; ++i) {
    std::string bytes = mutate(rng, seeds[pick(rng, seeds.size())]);
    for (auto read : {docx_text, xlsx_text, pptx_text}) {
      auto got = read(bytes);
      if (!got.ok()) {
        ASSERT_FALSE(got.error().render().empty());
      }
    }
  }
}

TEST(OfficeFuzz, RandomMarkup) {
  const std::vector<std::string> atoms = {
      "<w:t>", "</w:t>", "<w:p>",  "</w:p>", "<w:t/>", "<w:tbl>", "<w:t ",
      ">",     "<",      "/",      "&amp;",  "&lt;",   "x",       "\xff",
      "</si>", "<c ",    "</row>", "<v>",    "</v>",   "<is>",    "t=\"s\""};
  Rng rng(0xa77ac402);
  for (int i = 0; i < 20000; ++i) {
    std::string xml;
    for (std::size_t n = pick(rng, 40); n > 0; --n) xml += atoms[pick(rng, atoms.size())];
    std::string text = element_text(xml, "w:t", "w:p");
    // Nothing is made up: the text is never longer than the markup.
    ASSERT_LE(text.size(), xml.size()) << xml;
    (void)decode_xml_entities(xml);
  }
}

}  // namespace
}  // namespace vorlen::attach
