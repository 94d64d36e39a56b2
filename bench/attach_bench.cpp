// Reading the text of Office uploads whose parts come near the part limit
// (20 MiB of XML): a .docx of paragraphs and an .xlsx of rows with shared
// and plain cells, beside Debian's `unzip -p` writing the same parts to a
// pipe in the same run (decompression alone, the floor of any reader).
// Throughput is of the parts' uncompressed bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/attach/extract.h"
#include "tests/attach/fixtures.h"

namespace vorlen::attach {
namespace {

constexpr std::size_t kPartBytes = 19u << 20;

std::string document_xml() {
  std::string xml = "<?xml version=\"1.0\"?><w:document><w:body>";
  for (int i = 0; xml.size() < kPartBytes; ++i) {
    xml += "<w:p><w:pPr><w:jc w:val=\"left\"/></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t>Paragraph " +
           std::to_string(i) +
           "</w:t></w:r><w:r><w:t xml:space=\"preserve\"> of the harvest report &amp; its "
           "tables, caf\xC3\xA9 prices included.</w:t></w:r></w:p>";
  }
  return xml + "</w:body></w:document>";
}

std::string shared_strings_xml() {
  std::string xml = "<sst>";
  for (int i = 0; i < 5000; ++i) xml += "<si><t>label " + std::to_string(i) + "</t></si>";
  return xml + "</sst>";
}

std::string sheet_xml() {
  std::string xml = "<worksheet><sheetData>";
  for (int r = 1; xml.size() < kPartBytes; ++r) {
    std::string n = std::to_string(r);
    xml += "<row r=\"" + n + "\"><c r=\"A" + n + "\" t=\"s\"><v>" + std::to_string(r % 5000) +
           "</v></c><c r=\"B" + n + "\"><v>" + std::to_string(r * 7) + "</v></c><c r=\"C" + n +
           "\" s=\"1\"><v>45123.5</v></c><c r=\"D" + n + "\" t=\"inlineStr\"><is><t>note " + n +
           "</t></is></c></row>";
  }
  return xml + "</sheetData></worksheet>";
}

struct Fixture {
  std::string bytes;
  std::filesystem::path file;
  std::size_t part_bytes = 0;
};

Fixture docx() {
  static const Fixture f = [] {
    std::string xml = document_xml();
    Fixture f{testing::make_zip({{"word/document.xml", xml}}), {}, xml.size()};
    f.file = testing::fresh_folder("bench") / "big.docx";
    testing::write_bytes(f.file, f.bytes);
    return f;
  }();
  return f;
}

Fixture xlsx() {
  static const Fixture f = [] {
    std::string strings = shared_strings_xml();
    std::string sheet = sheet_xml();
    Fixture f{testing::make_zip({{"xl/sharedStrings.xml", strings}, {"xl/worksheets/sheet1.xml", sheet}}),
              {}, strings.size() + sheet.size()};
    f.file = testing::fresh_folder("bench") / "big.xlsx";
    testing::write_bytes(f.file, f.bytes);
    return f;
  }();
  return f;
}

// `unzip -p` of the file's parts into a pipe that is read to its end.
void unzip_parts(benchmark::State& state, const Fixture& f, const char* parts) {
  std::string command = "unzip -p '" + f.file.string() + "' " + parts;
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
      state.SkipWithError("unzip could not be started");
      return;
    }
    char buf[1 << 16];
    std::size_t total = 0;
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) total += n;
    ::pclose(pipe);
    if (total != f.part_bytes) {
      state.SkipWithError("unzip gave another number of bytes");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.part_bytes));
}

void BM_DocxText(benchmark::State& state) {
  const Fixture& f = docx();
  for (auto _ : state) benchmark::DoNotOptimize(docx_text(f.bytes));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.part_bytes));
}
BENCHMARK(BM_DocxText)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnzipDocxParts(benchmark::State& state) { unzip_parts(state, docx(), "word/document.xml"); }
BENCHMARK(BM_UnzipDocxParts)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_XlsxText(benchmark::State& state) {
  const Fixture& f = xlsx();
  for (auto _ : state) benchmark::DoNotOptimize(xlsx_text(f.bytes));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.part_bytes));
}
BENCHMARK(BM_XlsxText)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnzipXlsxParts(benchmark::State& state) {
  unzip_parts(state, xlsx(), "xl/sharedStrings.xml xl/worksheets/sheet1.xml");
}
BENCHMARK(BM_UnzipXlsxParts)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vorlen::attach
