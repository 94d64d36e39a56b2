// Files the human attaches to a chat: stored under the data folder with the
// text read from them at upload, listed and handed back, written into the
// human's message for the agent, and turned into media blocks for the model.
//
// A file lies at attachments/<conversation id>/<id>-<tag>-<cleaned name>,
// the conversation the one it was uploaded into, the tag drawn at random for
// each upload: ids come back (after a save's load, once the newest chat's
// rows go), so no id alone may name a file, and no upload ever takes
// another's name. A row keeps that path relative to the data folder, and
// keeps it when the file goes with the person into their next chat: a save
// taken before still finds it. A picture prepared for the model has its JPEG copy beside it
// with ".model.jpg" appended. A row's `text` is the file's text (NULL when it has
// none; the empty text for a prepared picture) and `ocr` the words read from
// a scan (never filled here: there is no text recognition).
//
// An upload is whole or absent, however a stop falls: its file (and a
// picture's copy) are written and prepared under temporary names first,
// then its row, path, text and key are kept in one transaction, and the
// files take their names; the next start finishes or removes what a stop
// cut short (db::finish_interrupted_uploads). The database lock is taken per statement
// and never held while text is extracted, a program runs, a picture is
// prepared, a folder is made or a file written.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/platform/files.h"
#include "core/providers/blocks.h"
#include "core/rpc/views.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::attach {

using rpc::Attachment;

// The largest upload, decoded (25 MiB; exactly this much is accepted).
inline constexpr std::size_t kMaxUploadBytes = 26214400;
// A cleaned name keeps at most this many characters.
inline constexpr std::size_t kNameChars = 120;
// A text written into the message keeps at most this many characters.
inline constexpr std::size_t kMessageTextChars = 40000;
// An upload's key, as a page makes it, is at most this many characters.
inline constexpr std::size_t kUploadKeyChars = 64;
// A scanned PDF goes to the model itself only up to this size (18 MiB).
inline constexpr std::int64_t kMaxModelPdfBytes = 18874368;

// The name's last path component with every character other than letters,
// digits (of any script), ".", "-", "_" and the space made "_", leading dots
// dropped, at most 120 characters; "file" when nothing is left.
std::string clean_attachment_name(std::string_view given);

// The stored file's name: the id, "-", the upload's tag and "-" (when it has
// one) and the cleaned name, cut at a whole character (a short extension
// kept) so that the model copy's name still fits the file system's 255
// bytes.
std::string stored_file_name(std::int64_t id, std::string_view tag, std::string_view name);

// Where a row's path says its file is now, found from the data folder;
// empty for a path that names no file of ours. What serves or removes a
// file asks `db::made_attachment_file`, which also holds the row to having
// made it.
std::filesystem::path stored_attachment_path(const CoreState& state, std::string_view stored);

// Tests look at the disk as a stop at each step of an upload would leave
// it: the hook is called between the steps ("upload: text copy written",
// "upload: file written", "upload: picture prepared", "upload: row kept",
// "upload: in place").
void set_upload_step_hook(std::function<void(std::string_view step)> hook);

// Where the readers may put their temporary copies.
std::filesystem::path attachment_temp_dir(const CoreState& state);

// The PDF reader uploads use, and its time limit: `pdftotext` from PATH and
// 30 s unless replaced (tests put a stand-in here).
struct PdfReader {
  std::string program = "pdftotext";
  std::chrono::milliseconds time_limit{30'000};
};
void set_pdf_reader(PdfReader reader);
PdfReader pdf_reader();

// An upload's key: empty (none), or up to 64 letters, digits, "-" and "_".
Status check_upload_key(std::string_view key);

// `attach`: decodes the base64 data, reads its text and stores the file in
// the agent's current chat.
//
// With a key (the page's, the same for every send of one file with one
// message) the file is stored once: the same upload again, or two of it at
// once, answers the attachment the first made while that is still in the
// agent's current chat with the very bytes the key stored. The key with
// another agent, name or file is refused.
Result<Attachment> store_attachment(CoreState& state, std::int64_t agent_id, std::string_view name,
                                    std::string_view data, std::string_view key = {});
// The same for bytes already decoded (an upload gathered in pieces).
Result<Attachment> store_attachment_bytes(CoreState& state, std::int64_t agent_id,
                                          std::string_view name, const std::string& bytes,
                                          std::string_view key = {});

// One attachment; "no such attachment" when there is none.
Result<Attachment> attachment_info(CoreState& state, std::int64_t id);

// `attachments`: those of the agent's current chat, by id.
Result<std::vector<Attachment>> chat_attachments(CoreState& state, std::int64_t agent_id);

// `attachment_file`: the name and the file's bytes. A file that cannot be
// read fails with the name and " is no longer on this computer".
struct AttachmentFile {
  std::string name;
  std::string bytes;
};
Result<AttachmentFile> read_attachment_file(CoreState& state, std::int64_t id);
// A piece of it: up to `length` bytes from `offset` on, and the file's size
// (see read_file_piece); only the piece is read. Fails as the whole file's
// read does.
struct AttachmentPiece {
  std::string name;
  FilePiece piece;
};
Result<AttachmentPiece> read_attachment_piece(CoreState& state, std::int64_t id,
                                              std::uintmax_t offset, std::size_t length);

// The text the agent receives: the human's text with one block per
// attachment, in the order of the ids. Refuses an unknown id ("no attachment
// #<id>") and one of another chat ("<name> belongs to another chat").
Result<std::string> message_with_attachments(CoreState& state, std::int64_t agent_id,
                                             const std::string& text,
                                             const std::vector<std::int64_t>& ids);

// Where the blocks `message_with_attachments` wrote begin in a message (the
// blank line before the first one included), or npos when the message does
// not end in such blocks: the person's words are what comes before. Each
// block is a head line "[Attached <kind>: <name>…]", with the words read
// from the file up to "[End of <name>]" when it has them, and the blocks run
// to the end of the message.
std::size_t attached_files_at(std::string_view text);

// The block `message_with_attachments` writes for one attachment row; a
// message carries the file when its text holds the block.
std::string attachment_block(std::int64_t id, const std::string& name, const std::string& kind,
                             const std::optional<std::string>& text,
                             const std::optional<std::string>& ocr);

// The image blocks for the "(attachment #<id>)" references of a text: a
// prepared picture's copy, or a scanned PDF up to 18 MiB. A reference that
// cannot be used is skipped; nothing fails. The files are those of the chat
// of `session_id` (a message may run in a chat that has ended since), else
// of the agent's current chat.
std::vector<Block> attachment_media(CoreState& state, std::int64_t agent_id,
                                    const std::string& text,
                                    std::optional<std::int64_t> session_id = std::nullopt);

}  // namespace vorlen::attach
