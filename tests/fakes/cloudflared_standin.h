// A stand-in for the tunnel client `cloudflared`: a small shell script in a
// folder of the test's own, which a test puts first on PATH (or hands to the
// supervisor directly).
//
// Each start appends to `calls.log` beside it: its process id, its
// TUNNEL_TOKEN and its arguments; prints one line to its standard output;
// then does what the file `behaviour` beside it says, read at each start:
// "stay" keeps it running until it is killed, a number makes it exit at
// once with that status (0 when the file is missing).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vorlen::fakes {

inline constexpr const char* kStandinLine = "stand-in tunnel client started";

struct StandinCall {
  int pid = 0;
  std::string token;
  std::vector<std::string> args;
};

class CloudflaredStandin {
 public:
  // Writes the script `cloudflared` (mode 0755) into `folder`.
  explicit CloudflaredStandin(const std::filesystem::path& folder);

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path program() const { return folder_ / "cloudflared"; }

  // "stay", or an exit status.
  void behave(const std::string& behaviour) const;

  // Every start so far, in order.
  std::vector<StandinCall> calls() const;

 private:
  std::filesystem::path folder_;
};

// Whether a process of that id exists (a zombie, or one that ends while it
// is looked at, counts as gone).
bool process_alive(int pid);

}  // namespace vorlen::fakes
