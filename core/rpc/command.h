// The logic of the desktop command `rpc`: the page hands it one request
// object; it reads the request, runs the dispatcher and answers the
// operation's JSON value or one error text, writing its lines to standard
// error on the way. The desktop shell calls it on a task of its own for each
// call, and so can any other caller that wants the same lines.
//
// Lines on standard error (VORLEN_TRACE is looked up on every call):
//   with VORLEN_TRACE set:   "[rpc] <op> -> ok"  or  "[rpc] <op> -> Err(\"<error>\")"
//   without it, on failure:  "[rpc] <op> failed: <error>"
// A request's secret fields (keys, tokens, codes) never reach these lines:
// where an error text repeats one, it is written "<redacted>".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/rpc/rpc.h"

namespace vorlen {
struct CoreState;
}

namespace vorlen::rpc {

// The result of one call: the operation's value, or the error text the page
// receives as the rejection.
struct RpcAnswer {
  bool ok = false;
  Json value;         // when ok
  std::string error;  // when not ok
};

// Reads `req`, runs it and writes the lines. Answers "bad request: " and the
// reader's message when `req` does not read; otherwise the operation's value
// or its error in the chained form "message: cause: cause".
RpcAnswer rpc_command(const std::shared_ptr<CoreState>& state, Json req);

// The operation name for the lines: the "op" of an object whose "op" is a
// text (cut and escaped as an error repeats a value), else "?".
std::string rpc_op_label(const Json& req);

// `text` with every secret field value of `request` (API keys, tokens,
// codes) replaced by "<redacted>".
std::string redact_secrets(std::string text, const Rpc& request);

// A text as a double-quoted string with quotes, backslashes and control
// characters escaped by a backslash, as the trace line shows an error.
std::string quote_text(std::string_view text);

}  // namespace vorlen::rpc
