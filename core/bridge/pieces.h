// A large outgoing message in pieces, for a page that joins them.
//
// A browser hands a WebSocket message over only once all of it has come,
// and a page gives up on a computer it has not heard from for a while: on a
// slow link a long chat or a large file piece, sent as one message, would
// be that silence for as long as it takes to cross. A page that asks for it
// (a request frame with "pieces": true) gets each message larger than a
// piece as several text messages of at most a piece's bytes each, so it
// hears from the computer every piece; keep-alives may go between them.
//
// Each piece is one text message: a line of JSON, then the piece's bytes
// as they stand in the whole message:
//
//   {"piece":<message>,"n":<index>,"size":<whole bytes>,"last":<bool>}\n<bytes>
//
// <message> counts the connection's pieced messages from 1; <index> counts
// a message's pieces from 0; <size> is the whole message's length in bytes,
// the same in each piece; "last" marks the piece that ends it. A message's
// pieces go one after another, never mixed with another message's. A piece
// never ends inside a UTF-8 character, so each is valid text on its own and
// the page joins them by concatenation.
#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/bridge/phone_ops.h"

namespace vorlen::bridge {

// The least a piece may be set to: a UTF-8 character (4 bytes) must fit.
inline constexpr std::size_t kLeastWritePiece = 16;

// Where the piece of `f` that starts at `at` ends: `max` bytes on, or the
// message's end, moved back to the start of a UTF-8 character it would cut.
// Always past `at` while `at` is short of the end.
std::size_t piece_end(const Frame& f, std::size_t at, std::size_t max);

// The line before a piece's bytes, its newline included.
std::string piece_head(std::uint64_t message, std::uint64_t index, std::size_t size, bool last);

// The bytes [from, to) of the message `f` spells (head, body, tail), where
// they lie: up to three buffers, empty ones where a part has none of them.
std::array<boost::asio::const_buffer, 3> frame_range(const Frame& f, std::size_t from,
                                                     std::size_t to);

}  // namespace vorlen::bridge
