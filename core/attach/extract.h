// The text of attached files, read once when the file is uploaded, and the
// picture copy that the model is shown.
//
// Office Open XML files (.docx, .xlsx, .pptx) are read through their ZIP
// parts with a small XML text scan; PDFs through `pdftotext` (poppler), shut
// in the readers' sandbox (core/sandbox/reader.h); pictures are prepared
// with libvips. Older word-processor files (.doc, .rtf, .odt) have no reader
// here and no text; nor is there text recognition of scanned pages, so
// `read_scan` never gives text.
//
// Every reader of the file's bytes is bounded: each Office part and the sum
// of all parts; the PDF reader's time, output, tasks and memory; the
// picture's pixel count and what making its copy must hold at once, read
// from its header before it is decoded, the segments of its header, and
// the time its preparation takes. Temporary copies go to a private folder
// under the data folder, under names nobody can guess.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/sandbox/sandbox.h"

namespace vorlen::attach {

// ---- Kinds ----

// "text", "word", "spreadsheet", "presentation", "pdf", "image" or "file",
// from the extension of the name's last component alone.
std::string attachment_kind(std::string_view name);

// The path of a picture's copy for the model: the path + ".model.jpg".
std::filesystem::path model_picture_path(const std::filesystem::path& path);
inline constexpr std::string_view kModelPictureSuffix = ".model.jpg";

// ---- Text ----

// Where the readers may put temporary copies: a private (0700) folder that
// is made when missing. Tests and the program name it.
struct ExtractPlace {
  std::filesystem::path temp_dir;
  // The time a PDF reader may take; such a PDF has no text after it.
  std::chrono::milliseconds pdf_time_limit{30'000};
  // The PDF reader's program: a bare name looked up in PATH, or a path.
  std::string pdftotext = "pdftotext";
  // The bounds of the reader's whole tree (tests pass smaller ones).
  std::uint64_t reader_max_tasks = sandbox::kShellMaxTasks;
  std::uint64_t reader_max_memory = sandbox::kShellMaxMemory;
};

// A text, no text (nullopt: the upload still succeeds), or a failure whose
// text the upload reports.
Result<std::optional<std::string>> extract_attachment_text(const ExtractPlace& place,
                                                           std::string_view name,
                                                           std::string_view bytes);

// The words of a scanned PDF; there is no text recognition here: none.
std::optional<std::string> read_scan(std::string_view name, std::string_view bytes);

// ---- Office files ----

// Each part is read up to this many bytes, and all parts together up to the
// total; text beyond either is left out, cut at a whole character.
inline constexpr std::size_t kOfficePartLimit = 20u << 20;
inline constexpr std::size_t kOfficeTotalLimit = 64u << 20;

// The archive's parts whose names begin with `prefix` and end in ".xml",
// shortest name first, then by bytes, as (name, text). "not a readable
// Office file" when the bytes are no ZIP archive; a part that cannot be read
// or is not UTF-8 fails with that error.
Result<std::vector<std::pair<std::string, std::string>>> read_office_parts(
    std::string_view bytes, std::string_view prefix, std::size_t part_limit = kOfficePartLimit,
    std::size_t total_limit = kOfficeTotalLimit);

// The contents of the elements `element` with their entities decoded, and
// a line break after each end of the paragraph element `paragraph`.
// Linear in the text's length.
std::string element_text(std::string_view xml, std::string_view element,
                         std::string_view paragraph);

// The five predefined entities replaced, "&amp;" last; numeric references
// stay as they are.
std::string decode_xml_entities(std::string_view text);

// The text of a .docx, .xlsx or .pptx file.
Result<std::string> docx_text(std::string_view bytes);
Result<std::string> xlsx_text(std::string_view bytes);
Result<std::string> pptx_text(std::string_view bytes);

// ---- PDFs ----

// The text layer of a PDF with its pages headed "--- Page n ---"; none when
// the reader is missing, fails, passes its time limit, or finds only empty
// pages. Fails only when the temporary copy cannot be written.
Result<std::optional<std::string>> pdf_text(const ExtractPlace& place, std::string_view bytes);

// ---- Pictures ----

// A picture may declare at most this many pixels; a larger one is not
// decoded at all.
inline constexpr std::uint64_t kPictureMaxPixels = 100'000'000;
// What making a picture's copy may hold at once, counted from its header
// for any shape: what its decoder holds whole (an interlaced PNG, a
// progressive JPEG, a GIF, a lossless or transparent WebP, a HEIC) and a
// row's bytes times the rows held on the way. A picture that would need
// more is refused, as one over the pixel bound is.
inline constexpr std::uint64_t kPictureMaxHeldBytes = 128ull << 20;
// The longer side of the model's copy, never enlarged.
inline constexpr int kModelPictureSide = 1568;
// The time one picture's preparation may take once its turn has come; past
// it the preparation stops and the picture gets no copy, so that no file
// holds the turns of the pictures after it. A picture at the pixel bound
// takes a few seconds.
inline constexpr std::chrono::milliseconds kPictureMaxTime{30'000};

// Writes the JPEG copy (quality 80, orientation applied, transparency
// flattened on white) beside the stored file; true when it was written. At
// most two pictures are prepared at once; a third call waits its turn.
bool prepare_picture(const std::filesystem::path& stored,
                     std::uint64_t max_pixels = kPictureMaxPixels,
                     std::uint64_t max_held = kPictureMaxHeldBytes,
                     std::chrono::milliseconds time_limit = kPictureMaxTime);

}  // namespace vorlen::attach
