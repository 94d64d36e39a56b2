// The preparation both API clients give a conversation before turning it
// into their own message format: only the newest pictures go out as
// pictures, and neighbouring messages of one role are merged (tool results
// first), because the APIs expect user and assistant turns to alternate and
// the results of a turn at the start of the message that answers it.
//
// The clients apply, in this order: `recent_picture_positions`,
// `keep_recent_pictures` in their variant, then `merge_same_role`. All of it
// is pure; no file is touched here except by `read_file_base64`, which both
// clients use to send a picture's bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/providers/providers.h"

namespace vorlen::providers {

// How many of the newest pictures of a conversation are sent as pictures.
inline constexpr std::size_t kPictureWindow = 20;

// (message index, block index) of a picture.
using PicturePosition = std::pair<std::size_t, std::size_t>;

// The positions of the newest `kPictureWindow` image blocks (PDFs included).
std::set<PicturePosition> recent_picture_positions(const std::vector<ProviderMessage>& messages);

enum class PictureVariant { OpenAiCompatible, Anthropic };

// Pictures outside the window become the text "[<name> was shown earlier in
// this chat]"; in the OpenAI-compatible variant a recent PDF becomes "[a
// scanned PDF, <name>, was attached, but this model can't read it]". Roles
// and the number and order of messages and blocks are kept.
std::vector<ProviderMessage> keep_recent_pictures(const std::vector<ProviderMessage>& messages,
                                                  PictureVariant variant);

// Merges each run of neighbouring messages with the same role (exact text)
// into one: all tool_result blocks first, then the other blocks, each group
// in its original order. Nothing is dropped or changed.
std::vector<ProviderMessage> merge_same_role(const std::vector<ProviderMessage>& messages);

// The whole file at `path` in standard base64 with "=" fill; none when it
// cannot be read.
std::optional<std::string> read_file_base64(const std::string& path);

}  // namespace vorlen::providers
