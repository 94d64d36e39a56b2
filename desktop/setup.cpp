// The setup hook's pieces.
#include "desktop/setup.h"

#include <cstdio>
#include <cstdlib>

#include "core/assets/assets.h"
#include "core/db/open.h"
#include "core/platform/child_register.h"
#include "core/settings/settings.h"
#include "core/state/state.h"

namespace vorlen::desktop {

void end_with_database_folded(const std::shared_ptr<CoreState>& core,
                              const std::function<void()>& last) {
  if (core) {
    // A load or a restore's staging under way is let finish and its answer
    // go to the page that asked, before anything ends: cut between its
    // steps, a load would leave the page unanswered and its village's
    // interrupted work unclosed, and a staging would leave the page not
    // knowing which backup the next start applies. None begins from here on.
    core->stop_gate.close_and_wait(kStopAnswerWait);
    // Taken before the children end: a turn whose program is ended now must
    // not write its failure into the settlement on the way out.
    auto db = core->lock_db();
    end_child_groups();
    if (auto folded = db::checkpoint_database(*db); !folded) {
      std::fprintf(stderr, "the database's log was not folded in at the stop: %s\n",
                   folded.error().render().c_str());
    }
    std::fflush(nullptr);
    last();
  }
  end_child_groups();
  last();
  std::_Exit(1);  // `last` returned, which it must not
}

std::string already_running_address(const AlreadyRunning& other) {
  if (other.port) return "http://127.0.0.1:" + std::to_string(*other.port) + "/?client=1";
  AlreadyRunning without_port{other.pid, std::nullopt};
  std::string text = already_running_text(without_port);
  std::string encoded;
  for (char c : text) {
    if (c == ' ') {
      encoded += "%20";
    } else {
      encoded += c;
    }
  }
  return "data:text/html,<body style='background:%23161512;color:%23ddd3bb;font:16px "
         "Georgia;padding:40px'>" +
         encoded + ". Close it and open Dunmir again.</body>";
}

bridge::UiSource embedded_ui_source() {
  return bridge::UiSource::embedded([](std::string_view name) -> std::optional<bridge::UiFile> {
    auto a = assets::embedded_ui_asset(name);
    if (!a) return std::nullopt;
    return bridge::UiFile{std::move(a->bytes), std::move(a->mime), std::move(a->gzip)};
  });
}

Started start_back_end(std::shared_ptr<CoreState> core) {
  Started s;
  std::uint16_t port = current_settings(*core).phone.port;
  s.bridge = bridge::start_bridge_or_report(core, port, embedded_ui_source(), std::nullopt);
  s.core = std::move(core);
  return s;
}

}  // namespace vorlen::desktop
