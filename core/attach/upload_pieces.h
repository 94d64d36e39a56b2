// An upload sent in pieces under its key, so that a file crosses a link that
// stalls (a train, a lift) in its clear spells, and a phone whose messages
// are capped below the largest upload still sends any file the program
// takes.
//
// The pieces are gathered in tmp/upload-pieces/<SHA-256 of the key>.part: a
// fixed header naming what the key was started for (the agent, the name as
// given and the size), then the bytes received so far, each piece flushed to
// disk before it is answered. What the file holds past its header is what
// the computer has, so a stop between two pieces loses nothing answered.
// Once whole, the file is stored as `attach` stores one, under the same key,
// and answered as `attach` answers; then the gathered bytes go, so that no
// copy of a stored file's bytes outlives it (a temporary chat's among
// them). A piece sent again after that (its answer lost) is answered from
// the key, as `attach` answers a keyed upload sent again.
//
// An upload begun in a temporary chat is that chat's: its header names the
// chat, it is stored only into that chat while it is open, and it goes when
// the chat closes, whichever way (its end, a save's load, a start after a
// kill that came before it went). Its next piece then finds nothing held
// and starts over, into whatever chat is current. An upload begun in an
// ordinary chat goes on into the agent's next chat, as a file attached and
// not sent yet does.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/attach/attach.h"

namespace vorlen::attach {

// The most bytes one piece carries, decoded.
inline constexpr std::size_t kMaxPieceBytes = 4u << 20;
// The most uploads gathered at once; a new one past it lets go of the
// oldest (a finished one first).
inline constexpr std::size_t kMaxGatheredUploads = 16;
// An upload nobody has added to for this long is let go when another starts
// and at start; a whole one that could not be stored sooner.
inline constexpr std::chrono::hours kGatheredUploadLife{24};
inline constexpr std::chrono::hours kFinishedUploadLife{1};

struct UploadPiece {
  std::int64_t agent_id = 0;
  std::string_view name;
  std::string_view key;
  std::int64_t offset = 0;
  std::int64_t total = 0;
  std::string_view data;  // base64; empty asks how much the computer holds
};

// The attachment once the file is whole, else how many of its bytes, from
// the start, the computer holds: the offset to send from next.
struct PieceAnswer {
  std::optional<Attachment> stored;
  std::int64_t received = 0;
};

// Takes one piece. A piece that starts at or before what the computer holds
// adds what it carries past that (a piece sent again adds nothing); one that
// starts past it adds nothing. Either way the answer says where to go on
// from. A key started for another agent, name or size is refused as a key
// used for another file; an upload over the largest is refused before any of
// it is kept.
Result<PieceAnswer> receive_upload_piece(CoreState& state, const UploadPiece& piece);

// Where the pieces are gathered.
std::filesystem::path upload_pieces_dir(const CoreState& state);

// At start: lets go of what uploads in pieces left, the bytes of files
// already stored (a stop came before they were let go), uploads past their
// time and those of temporary chats that have closed.
void tidy_gathered_uploads(CoreState& state);

// Once a chat's end is kept: lets go of the uploads begun in temporary chats
// that are not open any more.
void let_go_of_closed_chats_uploads(CoreState& state);

// Once a save's load is in place: lets go of every upload begun in a
// temporary chat, which closed with the village it was in.
void let_go_of_temporary_chats_uploads(CoreState& state);

}  // namespace vorlen::attach
