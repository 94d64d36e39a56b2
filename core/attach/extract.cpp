// Choosing the reader by the kind of the file; see extract.h.
#include "core/attach/extract.h"

#include "core/base/text.h"
#include "core/base/unicode.h"

namespace vorlen::attach {

Result<std::optional<std::string>> extract_attachment_text(const ExtractPlace& place,
                                                           std::string_view name,
                                                           std::string_view bytes) {
  using Text = std::optional<std::string>;
  std::string kind = attachment_kind(name);
  if (kind == "text") return Text(valid_utf8(bytes));
  if (kind == "word") {
    // Only .docx is read here; .doc, .rtf and .odt have no reader.
    if (!to_lower(name).ends_with(".docx")) return Text();
    return Text(VORLEN_TRY(docx_text(bytes)));
  }
  if (kind == "spreadsheet") return Text(VORLEN_TRY(xlsx_text(bytes)));
  if (kind == "presentation") return Text(VORLEN_TRY(pptx_text(bytes)));
  if (kind == "pdf") return pdf_text(place, bytes);
  return Text();
}

std::optional<std::string> read_scan(std::string_view, std::string_view) {
  // No text recognition on this system: a scan stays without words, and
  // the model is given the PDF itself when it is small enough.
  return std::nullopt;
}

}  // namespace vorlen::attach
