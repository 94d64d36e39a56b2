// Which attachment files a row may reach; see made_files.h.
#include "core/db/made_files.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/db/kv.h"
#include "core/db/persons_villages.h"
#include "core/db/sessions.h"

namespace vorlen::db {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTagDigits = "0123456789abcdef";
constexpr std::size_t kTagLength = 16;
constexpr std::string_view kModelCopySuffix = ".model.jpg";
// `kAttachmentFileColumns` reads the village's identity under this key.
static_assert(kVillageIdentityKey == "identity");

}  // namespace

Result<AttachmentFileRow> attachment_file_row(const Row& row, std::size_t first) {
  AttachmentFileRow out;
  out.path = VORLEN_TRY(row.get<std::string>(first));
  out.size = VORLEN_TRY(row.get<std::int64_t>(first + 1));
  out.village = VORLEN_TRY(row.get<std::string>(first + 2));
  return out;
}

bool has_upload_tag(std::string_view name) {
  std::size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos) return false;
  if (!std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(dash),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  std::string_view rest = name.substr(dash + 1);
  if (rest.size() < kTagLength + 2 || rest[kTagLength] != '-') return false;
  return rest.substr(0, kTagLength).find_first_not_of(kTagDigits) == std::string_view::npos;
}

fs::path made_attachment_file(const fs::path& root, const AttachmentFileRow& row) {
  fs::path file = attachment_file_path(root, row.path);
  if (file.empty() || has_upload_tag(file.filename().native())) return file;
  // An older file: one of the person's own villages made it, and it is
  // still the file the row says.
  if (!is_persons_village(root, row.village)) return {};
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != row.size) return {};
  return file;
}

fs::path made_picture_file(Connection& c, const fs::path& root, std::string_view kept) {
  fs::path found = attachment_file_path(root, kept);
  if (found.empty()) return {};
  std::string name = found.filename().native();
  if (name.ends_with(kModelCopySuffix)) name.resize(name.size() - kModelCopySuffix.size());
  if (has_upload_tag(name)) return found;
  // An older file: the row whose id leads its name must have made it.
  auto id = parse_decimal_i64(std::string_view(name).substr(0, name.find('-')));
  if (!id) return {};
  auto row = c.query_opt(
      "SELECT " + std::string(kAttachmentFileColumns) + " FROM attachments WHERE id=?", {*id});
  if (!row.ok() || !row.value()) return {};
  auto said = attachment_file_row(*row.value());
  if (!said.ok()) return {};
  fs::path made = made_attachment_file(root, *said);
  if (made.empty() || made != found.parent_path() / name) return {};
  return found;
}

}  // namespace vorlen::db
