// The stand-in tunnel client; see cloudflared_standin.h.
#include "tests/fakes/cloudflared_standin.h"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tests/base/proc_stat.h"

namespace vorlen::fakes {

namespace fs = std::filesystem;

namespace {

constexpr const char* kScript = R"(#!/bin/sh
here=$(dirname "$0")
{
  printf 'pid=%s\n' "$$"
  printf 'token=%s\n' "$TUNNEL_TOKEN"
  for a in "$@"; do printf 'arg=%s\n' "$a"; done
  printf 'end\n'
} >> "$here/calls.log"
echo "stand-in tunnel client started"
behaviour=$(cat "$here/behaviour" 2>/dev/null)
if [ "$behaviour" = stay ]; then
  while :; do sleep 1; done
fi
exit "${behaviour:-0}"
)";

}  // namespace

CloudflaredStandin::CloudflaredStandin(const fs::path& folder) : folder_(folder) {
  fs::create_directories(folder_);
  {
    std::ofstream f(program(), std::ios::trunc);
    f << kScript;
  }
  fs::permissions(program(), fs::perms(0755));
}

void CloudflaredStandin::behave(const std::string& behaviour) const {
  std::ofstream(folder_ / "behaviour", std::ios::trunc) << behaviour;
}

std::vector<StandinCall> CloudflaredStandin::calls() const {
  std::vector<StandinCall> out;
  std::ifstream f(folder_ / "calls.log");
  std::string line;
  StandinCall call;
  while (std::getline(f, line)) {
    if (line.rfind("pid=", 0) == 0) {
      call = StandinCall{};
      call.pid = std::stoi(line.substr(4));
    } else if (line.rfind("token=", 0) == 0) {
      call.token = line.substr(6);
    } else if (line.rfind("arg=", 0) == 0) {
      call.args.push_back(line.substr(4));
    } else if (line == "end") {
      out.push_back(call);
    }
  }
  return out;
}

bool process_alive(int pid) { return test_support::process_alive(pid); }

}  // namespace vorlen::fakes
