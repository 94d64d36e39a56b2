// Conversation shaping for the API clients; see shaping.h.
#include "core/providers/shaping.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "core/base/base64.h"

namespace vorlen::providers {

std::set<PicturePosition> recent_picture_positions(const std::vector<ProviderMessage>& messages) {
  std::vector<PicturePosition> all;
  for (std::size_t m = 0; m < messages.size(); ++m) {
    for (std::size_t b = 0; b < messages[m].blocks.size(); ++b) {
      if (messages[m].blocks[b].is<Block::Image>()) all.emplace_back(m, b);
    }
  }
  std::size_t skip = all.size() > kPictureWindow ? all.size() - kPictureWindow : 0;
  return std::set<PicturePosition>(all.begin() + static_cast<std::ptrdiff_t>(skip), all.end());
}

std::vector<ProviderMessage> keep_recent_pictures(const std::vector<ProviderMessage>& messages,
                                                  PictureVariant variant) {
  std::set<PicturePosition> recent = recent_picture_positions(messages);
  std::vector<ProviderMessage> out;
  out.reserve(messages.size());
  for (std::size_t m = 0; m < messages.size(); ++m) {
    ProviderMessage copy{messages[m].role, {}};
    copy.blocks.reserve(messages[m].blocks.size());
    for (std::size_t b = 0; b < messages[m].blocks.size(); ++b) {
      const Block& block = messages[m].blocks[b];
      const auto* image = block.as<Block::Image>();
      if (!image) {
        copy.blocks.push_back(block);
      } else if (!recent.contains({m, b})) {
        copy.blocks.push_back(Block::Text{"[" + image->name + " was shown earlier in this chat]"});
      } else if (variant == PictureVariant::OpenAiCompatible &&
                 image->media_type == "application/pdf") {
        copy.blocks.push_back(Block::Text{"[a scanned PDF, " + image->name +
                                          ", was attached, but this model can't read it]"});
      } else {
        copy.blocks.push_back(block);
      }
    }
    out.push_back(std::move(copy));
  }
  return out;
}

std::vector<ProviderMessage> merge_same_role(const std::vector<ProviderMessage>& messages) {
  std::vector<ProviderMessage> out;
  for (const ProviderMessage& m : messages) {
    if (out.empty() || out.back().role != m.role) {
      out.push_back(m);
      continue;
    }
    ProviderMessage& last = out.back();
    std::vector<Block> results, others;
    for (const std::vector<Block>* list : {&std::as_const(last.blocks), &m.blocks}) {
      for (const Block& b : *list) (b.is<Block::ToolResult>() ? results : others).push_back(b);
    }
    last.blocks = std::move(results);
    last.blocks.insert(last.blocks.end(), std::make_move_iterator(others.begin()),
                       std::make_move_iterator(others.end()));
  }
  return out;
}

std::optional<std::string> read_file_base64(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return base64_encode(bytes);
}

}  // namespace vorlen::providers
