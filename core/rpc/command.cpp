// The desktop command `rpc`; see command.h.
#include "core/rpc/command.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/base/text.h"
#include "core/rpc/dispatch.h"
#include "core/rpc/rpc.h"

namespace vorlen::rpc {

namespace {

constexpr std::string_view kRedacted = "<redacted>";

// The values that the request's writer masks: where the full form holds a
// text and the masked form holds the mask, that text is a secret.
void collect_secrets(const Json& full, const Json& masked, std::vector<std::string>& out) {
  if (masked.is_string() && masked.get_ref<const std::string&>() == kRedacted && full.is_string()) {
    const std::string& secret = full.get_ref<const std::string&>();
    if (!secret.empty() && secret != kRedacted) out.push_back(secret);
    return;
  }
  if (full.is_object() && masked.is_object()) {
    for (auto it = full.begin(); it != full.end(); ++it) {
      auto m = masked.find(it.key());
      if (m != masked.end()) collect_secrets(it.value(), *m, out);
    }
  } else if (full.is_array() && masked.is_array()) {
    for (std::size_t i = 0; i < full.size() && i < masked.size(); ++i) {
      collect_secrets(full[i], masked[i], out);
    }
  }
}

std::string mask(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kRedacted.size())) {
      text.replace(at, secret.size(), kRedacted);
    }
  }
  return text;
}

void write_line(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void write_lines(const std::string& op, const RpcAnswer& answer,
                 const std::vector<std::string>& secrets) {
  bool trace = std::getenv("VORLEN_TRACE") != nullptr;
  if (trace) {
    write_line(
        "[rpc] " + op + " -> " +
        (answer.ok ? std::string("ok") : "Err(" + quote_text(mask(answer.error, secrets)) + ")"));
  } else if (!answer.ok) {
    write_line("[rpc] " + op + " failed: " + mask(answer.error, secrets));
  }
}

}  // namespace

std::string redact_secrets(std::string text, const Rpc& request) {
  std::vector<std::string> secrets;
  collect_secrets(rpc_json(request), redacted_json(request), secrets);
  return mask(std::move(text), secrets);
}

std::string rpc_op_label(const Json& req) {
  if (req.is_object()) {
    auto op = req.find("op");
    if (op != req.end() && op->is_string()) return echo_text(op->get_ref<const std::string&>());
  }
  return "?";
}

std::string quote_text(std::string_view text) { return debug_quoted(text); }

RpcAnswer rpc_command(const std::shared_ptr<CoreState>& state, Json req) {
  std::string op = rpc_op_label(req);
  RpcAnswer answer;
  std::vector<std::string> secrets;

  auto request = read_rpc(std::move(req));
  if (!request) {
    answer.error = "bad request: " + request.error().render();
  } else {
    collect_secrets(rpc_json(*request), redacted_json(*request), secrets);
    auto result = dispatch_rpc(state, std::move(request).value());
    if (result) {
      answer.ok = true;
      answer.value = std::move(result).value();
    } else {
      answer.error = result.error().render();
    }
  }
  write_lines(op, answer, secrets);
  return answer;
}

}  // namespace vorlen::rpc
