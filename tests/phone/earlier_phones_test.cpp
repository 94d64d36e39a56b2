// Phones the person paired under a real build of an earlier version, after
// it put a village in place (tests/fixtures/earlier/6e1d929-phones/, made
// by phones.mjs): its restore of their export on a new computer, its load
// of their own save from before identities, its load of the save of their
// other data folder, and its restore of a stranger's backup that holds the
// stranger's phone. The real program, updated onto each folder, lets each
// of the person's phones sign in with the token it kept, at the update's
// start and the next; the stranger's phone is told it isn't paired.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "tests/desktop/program_runner.h"
#include "tests/fakes/half_open.h"
#include "tests/fakes/ws_client.h"
#include "tests/platform/platform_test_util.h"

namespace vorlen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::WsClient;

fs::path fixtures() { return fs::path(VORLEN_EARLIER_FIXTURES) / "6e1d929-phones"; }

Json tokens() {
  std::ifstream in(fixtures() / "phones.json");
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str());
}

// The earlier data folder as the person's disk holds it: folders 0700,
// files 0600, as the program made them (git keeps neither mode).
void copy_data_folder(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy(from, to, fs::copy_options::recursive);
  ::chmod(to.c_str(), 0700);
  for (const auto& e : fs::recursive_directory_iterator(to)) {
    ::chmod(e.path().c_str(), e.is_directory() ? 0700 : 0600);
  }
}

// What the bridge answers a phone, coming through a relay, that signs in
// with `token`.
std::string sign_in(std::uint16_t port, const std::string& token) {
  auto phone = WsClient::connect(port, {{"X-Forwarded-For", "203.0.113.9"}});
  if (!phone) return "<no connection>";
  auto asked = phone->read(30s);
  if (!asked || Json::parse(*asked).value("auth", "") != "required") {
    return "<not asked: " + asked.value_or("") + ">";
  }
  phone->send_text(Json{{"auth", {{"token", token}}}}.dump());
  auto answer = phone->read(30s);
  if (!answer) return "<no answer>";
  Json frame = Json::parse(*answer);
  return frame.value("auth", "") == "denied" ? frame.dump() : frame.value("auth", "");
}

TEST(EarlierPhones, PhonesPairedUnderAnEarlierVersionStillSignInAfterTheUpdate) {
  const Json phones = tokens();
  const std::string denied = R"({"auth":"denied","reason":"this phone isn't paired any more"})";
  struct Case {
    std::string folder;
    std::vector<std::pair<std::string, std::string>> answers;  // token, what the bridge says
  };
  const std::vector<Case> cases = {
      {"restored", {{phones["restored"].get<std::string>(), "ok"}}},
      {"loaded-own", {{phones["loaded-own"].get<std::string>(), "ok"}}},
      {"loaded-other", {{phones["loaded-other"].get<std::string>(), "ok"}}},
      {"stranger",
       {{phones["stranger"]["mine"].get<std::string>(), "ok"},
        {phones["stranger"]["stranger"].get<std::string>(), denied}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    testing::TempFolder tmp;
    const fs::path home = tmp.path() / "home";
    const fs::path data = home / "Vorlen";
    copy_data_folder(fixtures() / c.folder, data);
    // The update's start, and the next.
    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE(start == 0 ? "the update" : "the next start");
      const std::uint16_t port = fakes::free_port();
      std::ofstream(data / "settings.toml") << "[phone]\nport = " << port << "\n";
      // Restores name their folders by the local time, as the fixtures'
      // run did, in UTC.
      test_support::Program run(data, {"HOME=" + home.string(),
                                       "XDG_CONFIG_HOME=" + (home / ".config").string(), "TZ=UTC"});
      ASSERT_EQ(run.first_line(60s), "http://127.0.0.1:" + std::to_string(port) + "/");
      for (const auto& [token, said] : c.answers) EXPECT_EQ(sign_in(port, token), said);
      EXPECT_EQ(run.stop(60s), 0);
    }
  }
}

}  // namespace
}  // namespace vorlen
