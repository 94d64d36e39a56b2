// Puts a finished Meeting Hall and goods into every settlement of a data
// folder's database, for the end-to-end test of trading (run while the
// program is stopped).
//
//   village_seed <database> <good>=<count>...
#include <cstdio>
#include <string>

#include "core/db/open.h"
#include "core/db/stores.h"
#include "core/db/vorlens.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: village_seed <database> <good>=<count>...\n");
    return 2;
  }
  auto c = vorlen::db::open_database(argv[1]);
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().render().c_str());
    return 1;
  }
  auto vorlens = vorlen::db::list_vorlens(*c);
  if (!vorlens) {
    std::fprintf(stderr, "%s\n", vorlens.error().render().c_str());
    return 1;
  }
  for (const auto& v : *vorlens) {
    if (auto s = vorlen::db::add_buildings(*c, v.id, "meeting_hall"); !s) {
      std::fprintf(stderr, "%s\n", s.error().render().c_str());
      return 1;
    }
    for (int i = 2; i < argc; ++i) {
      std::string pair = argv[i];
      auto eq = pair.find('=');
      if (eq == std::string::npos) return 2;
      if (auto s =
              vorlen::db::add_stock(*c, v.id, pair.substr(0, eq), std::stoll(pair.substr(eq + 1)));
          !s) {
        std::fprintf(stderr, "%s\n", s.error().render().c_str());
        return 1;
      }
    }
  }
  return 0;
}
