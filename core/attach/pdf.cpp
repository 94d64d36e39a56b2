// The text layer of a PDF through poppler's `pdftotext`; see extract.h.
//
// The upload is copied to a private temporary folder under an exclusive,
// unpredictable name, read by the program shut in the readers' sandbox
// (core/sandbox/reader.h: no network, no view of this program's files, a
// minimal environment, bounded tasks, memory and time), and removed. The program's
// output is bounded; pages are split at its form feeds and headed
// "--- Page n ---". Only page headings and blank lines mean no text: a scan.
#include "core/attach/attach_internal.h"
#include "core/attach/extract.h"
#include "core/base/text.h"
#include "core/base/unicode.h"
#include "core/sandbox/reader.h"

namespace vorlen::attach {

namespace {

// Whether some line is neither blank nor a page heading.
bool has_words(std::string_view text) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!trim(line).empty() && !line.starts_with("--- Page ")) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

std::string pdf_pages_text(std::string_view output) {
  std::vector<std::string_view> pages;
  std::size_t pos = 0;
  for (std::size_t at; (at = output.find('\f', pos)) != std::string_view::npos; pos = at + 1) {
    pages.push_back(output.substr(pos, at - pos));
  }
  // What follows the last form feed is a page only when it holds something.
  if (pos < output.size()) pages.push_back(output.substr(pos));
  std::string out;
  for (std::size_t n = 0; n < pages.size(); ++n) {
    if (n > 0) out += "\n\n";
    out += "--- Page " + std::to_string(n + 1) + " ---\n";
    out += pages[n];
  }
  return std::string(trim(out));
}

Result<std::optional<std::string>> pdf_text(const ExtractPlace& place, std::string_view bytes) {
  TempCopy copy = VORLEN_TRY(TempCopy::write(place.temp_dir, ".pdf", bytes));
  sandbox::FileReaderRun run;
  run.program = place.pdftotext;
  run.input = copy.path();
  run.args = {"-enc", "UTF-8", sandbox::reader_input_path(copy.path()), "-"};
  run.limit = place.pdf_time_limit;
  run.max_output = kPdfOutputLimit;
  run.max_tasks = place.reader_max_tasks;
  run.max_memory = place.reader_max_memory;
  auto ran = sandbox::run_file_reader(run);
  // A reader that is missing, fails, cannot be shut in or runs out of time
  // or memory leaves the PDF without text, as a scan would be.
  if (!ran.ok() || ran->code != 0) return std::optional<std::string>();
  std::string text = pdf_pages_text(valid_utf8(ran->out));
  if (!has_words(text)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

}  // namespace vorlen::attach
