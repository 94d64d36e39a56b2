// Turning a fetched body into text.
#pragma once

#include <string>
#include <string_view>

namespace vorlen::web {

// The value of the `charset` parameter of a content type ("text/html;
// charset=ISO-8859-1"), unquoted; empty when there is none.
std::string charset_of(std::string_view content_type);

// The body as UTF-8 text, decoded by the character set the content type
// names (its label read as browsers read it: "latin1", "iso-8859-1" and
// "us-ascii" mean windows-1252), UTF-8 when it names none or one that is not
// known. A byte-order mark at the start decides over the label and is
// dropped. Bytes that do not decode become U+FFFD; nothing fails.
std::string decode_body(std::string_view body, std::string_view content_type);

}  // namespace vorlen::web
