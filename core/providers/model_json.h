// Reading the JSON a model's server sends, which may carry text the model
// wrote badly: a lone surrogate escape ("\ud800", legal JSON but no
// character) or bytes that are not UTF-8. The JSON parser refuses both, and
// a refused event or body would lose the whole reply with it; here each such
// character becomes U+FFFD and the rest of the text is kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.h"

namespace vorlen::providers {

// `json` with every "\uXXXX" escape of a surrogate that is not half of a
// high-low pair written as "\uFFFD"; none when there was nothing to mend.
std::optional<std::string> mend_lone_surrogates(std::string_view json);

// `text` with invalid UTF-8 and lone surrogate escapes replaced by U+FFFD:
// `text` itself when there was nothing to mend, else a view of `storage`.
std::string_view mended_model_json(std::string_view text, std::string& storage);

// Parses leniently, like `try_parse_json`, after invalid UTF-8 and lone
// surrogate escapes were replaced by U+FFFD.
std::optional<Json> parse_model_json(std::string_view text);

}  // namespace vorlen::providers
