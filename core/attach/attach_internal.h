// What the attachment files share among themselves.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace vorlen::attach {

// The most text the PDF reader's output is read for.
inline constexpr std::size_t kPdfOutputLimit = 32u << 20;

// A temporary copy of an upload in a private (0700) folder, under an
// exclusive name that cannot be guessed, removed when the copy goes.
class TempCopy {
 public:
  // Makes the folder when missing and writes the bytes; fails with the file
  // system's error.
  static Result<TempCopy> write(const std::filesystem::path& dir, std::string_view suffix,
                                std::string_view bytes);
  TempCopy(TempCopy&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempCopy& operator=(TempCopy&&) = delete;
  ~TempCopy();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempCopy(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// Calls the test's hook, when one is set, between the steps of an upload.
void at_upload_step(std::string_view step);

// The reader's output as pages: split at form feeds, each headed
// "--- Page n ---" and a line break, joined by blank lines, trimmed.
std::string pdf_pages_text(std::string_view output);

}  // namespace vorlen::attach
