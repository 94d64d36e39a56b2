// The local model server probe; see probe.h.
#include "core/providers/probe.h"

#include "core/http/http.h"

namespace vorlen::providers {

bool probe_local_models(const HttpClient& client, std::string_view ollama_base_url,
                        std::chrono::milliseconds limit) {
  std::string_view base = ollama_base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  HttpRequest req;
  req.method = "GET";
  req.url = std::string(base) + "/api/tags";
  req.timeout = limit;
  req.read_body = false;  // the status is all that counts
  auto res = client.send(req);
  return res.ok() && res->status >= 200 && res->status <= 299;
}

}  // namespace vorlen::providers
