// A bash script run as a streamed child, for the tests of streamed children
// and of their guard.
#pragma once

#include <string>
#include <utility>

#include "core/platform/child_stream.h"
#include "core/platform/process.h"

namespace vorlen::testing {

// `bash -c script` with this process's whole environment; its standard
// input a pipe when `pipe_stdin`, else empty.
inline StreamChildSpec bash(std::string script, bool pipe_stdin = false) {
  StreamChildSpec s;
  s.program = "/bin/bash";
  s.args = {"-c", std::move(script)};
  s.env = full_child_environment();
  s.pipe_stdin = pipe_stdin;
  return s;
}

}  // namespace vorlen::testing
