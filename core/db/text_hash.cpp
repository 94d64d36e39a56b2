#include "core/db/text_hash.h"

#include "core/base/digest.h"
#include "core/base/hex.h"
#include "core/base/unicode.h"

namespace vorlen::db {

std::string text_hash(std::string_view text) {
  std::string joined;
  for (std::string_view word : split_white_space(text)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  std::string digest = sha256(to_lower(joined));
  return hex_lower(std::string_view(digest).substr(0, 12));
}

}  // namespace vorlen::db
