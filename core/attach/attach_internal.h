// What the attachment files share among themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/attach/attach.h"
#include "core/base/error.h"

namespace vorlen {
struct CoreState;
}
namespace vorlen::db {
class Connection;
}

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

// The attachment an upload with `key` stored, answered without its bytes:
// when it is still in the agent's current chat under the name given, of
// `total` bytes, its file is still the one the key stored, and that file
// holds `piece` at `offset` (an empty piece asks nothing of it). None
// otherwise, so that the upload is taken again from its start.
Result<std::optional<std::int64_t>> upload_under_key(CoreState& state, std::int64_t agent_id,
                                                     std::string_view name, std::string_view key,
                                                     std::int64_t total, std::int64_t offset,
                                                     std::string_view piece);
// Asked in the transaction that keeps an upload's row, with the chat it is
// about to go into: whether it may go there.
using KeepsInto = std::function<Result<bool>(db::Connection& c, std::int64_t conversation)>;
// `store_attachment_bytes`, whose row is kept only where `keeps_into` (when
// given) lets it; none, with nothing of the upload kept, when it does not.
Result<std::optional<Attachment>> store_attachment_bytes_if(CoreState& state, std::int64_t agent_id,
                                                            std::string_view name,
                                                            const std::string& decoded,
                                                            std::string_view key,
                                                            const KeepsInto& keeps_into);

// The keys of the uploads kept now.
std::vector<std::string> kept_upload_keys(CoreState& state);

// Calls the test's hook, when one is set, between the steps of an upload.
void at_upload_step(std::string_view step);

// The reader's output as pages: split at form feeds, each headed
// "--- Page n ---" and a line break, joined by blank lines, trimmed.
std::string pdf_pages_text(std::string_view output);

}  // namespace vorlen::attach
