// The rehearsal provider: a fixed script that answers agents whose model is
// "rehearsal", so a new settlement works with no account and no network.
//
// The script plays one demonstration through the starter agents (the Mayor
// has the news-watcher gather facts, then the typewriter writes a post and
// keeps it as its draft) and two side scenes (a petition about an
// announcement's tone, the sandbox stopping a copy of the draft to the
// Desktop); anything else gets a short scripted answer that invites the
// human to connect a real provider. It keeps no state: the conversation
// carries the progress, and each call is answered from the request alone,
// except that a copy to the Desktop looks there for a name not yet taken. `route_provider_turn`
// adds the usage estimate, the pacing and the streaming around `rehearsal_reply`.
//
// The text operations below are pure and never fail; each has a fixed
// fallback when it finds nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/providers/providers.h"

namespace vorlen::providers {

// The reply content for a request: one or two text and tool_use blocks.
std::vector<Block> rehearsal_reply(const ModelRequest& request);

// How a rehearsal reply is streamed: the texts of its text blocks joined with
// line feeds, cut after every space into words, three words to a piece.
std::vector<std::string> rehearsal_pieces(const std::vector<Block>& blocks);

// ---- The script's text operations ----

// Drops the blocks of attached files after the words ("\n\n[Attached " on),
// the budget lines ("(dunmir:" ...) and a leading "[tag] ", then trims.
std::string clean_request_text(std::string_view text);
// What a request is about: "Write a 200-word post about the Bevy engine"
// gives "Bevy engine"; "this" when nothing is left.
std::string topic_of(std::string_view text);
// The subject of an announcement; "the news" when nothing is left.
std::string announcement_subject(std::string_view text);
// The first number from 20 to 2,000 in the text (a "-word" ending allowed),
// else 200.
std::uint64_t word_target(std::string_view text);
// The human's request in a conversation (the newest text that begins
// "[from the human]", else the newest user text), cleaned.
std::string human_request(const std::vector<ProviderMessage>& messages);
// The canned facts for a subject: seven about the demonstration's engine,
// three placeholders for anything else.
std::vector<std::string> facts_for(std::string_view subject);
// The non-empty lines of a text, trimmed and stripped of leading "- ".
std::vector<std::string> parse_bullets(std::string_view text);
// The bullets after the first "Facts:" (up to the next), else facts_for.
std::vector<std::string> request_facts(std::string_view text, std::string_view subject);
// The first character in upper case (which may be more than one).
std::string capitalize_first(std::string_view text);
// The typewriter's post: a title and up to four paragraphs, whole sentences
// dropped from the end until it has at most word_target + 25 words.
std::string compose_post(std::string_view text, std::string_view subject,
                         const std::vector<std::string>& facts);

}  // namespace vorlen::providers
