// Writes a long chat into a data folder's database: `count` messages of the
// person's, "message 1" to "message <count>", in the open session of the
// first settlement's Mayor (run while the program is stopped).
//
//   vorlen_chat_seed <database> <count>
#include <cstdio>
#include <optional>
#include <string>

#include "core/db/open.h"
#include "core/db/sessions.h"
#include "core/db/vorlens.h"

namespace {

int fail(const vorlen::Error& e) {
  std::fprintf(stderr, "%s\n", e.render().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vorlen_chat_seed <database> <count>\n");
    return 2;
  }
  const long count = std::stol(argv[2]);
  auto c = vorlen::db::open_database(argv[1]);
  if (!c) return fail(c.error());
  auto vorlens = vorlen::db::list_vorlens(*c);
  if (!vorlens) return fail(vorlens.error());
  if (vorlens->empty()) {
    std::fprintf(stderr, "no settlement in %s\n", argv[1]);
    return 1;
  }
  auto mayor = vorlen::db::mayor_of(*c, vorlens->front().id);
  if (!mayor) return fail(mayor.error());
  auto session = vorlen::db::current_session(*c, mayor->id);
  if (!session) return fail(session.error());
  auto tx = vorlen::db::Transaction::begin(*c, true);
  if (!tx) return fail(tx.error());
  for (long i = 1; i <= count; ++i) {
    auto m = vorlen::db::insert_message(*c, *session, mayor->id, "user", "human", std::nullopt,
                                        "message " + std::to_string(i), {});
    if (!m) return fail(m.error());
  }
  if (auto done = tx->commit(); !done) return fail(done.error());
  return 0;
}
