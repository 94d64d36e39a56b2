// Saved connectors and the log of writes made through them.
#include "core/db/connectors.h"

#include <gtest/gtest.h>

#include "core/db/open.h"

using namespace vorlen;
using namespace vorlen::db;

namespace {

class ConnectorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = open_memory_database();
    ASSERT_TRUE(c.ok()) << c.error().render();
    c_ = std::move(c).value();
  }
  Connection c_ = std::move(Connection::open_memory()).value();
};

TEST_F(ConnectorsTest, SavingTwiceKeepsOneRowWithTheNewAddressAndTheFirstStamp) {
  ASSERT_TRUE(save_connector(c_, "mail", "https://old.example").ok());
  ASSERT_TRUE(c_.exec("UPDATE connectors SET created_at='2020-01-01T00:00:00+00:00'").ok());
  ASSERT_TRUE(save_connector(c_, "mail", "https://new.example").ok());
  auto row = c_.query_one("SELECT count(*), base_url, created_at FROM connectors");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->get<std::int64_t>(0).value(), 1);
  EXPECT_EQ(row->get<std::string>(1).value(), "https://new.example");
  EXPECT_EQ(row->get<std::string>(2).value(), "2020-01-01T00:00:00+00:00");
  EXPECT_EQ(connector_base_url(c_, "mail").value(),
            std::optional<std::string>("https://new.example"));
}

TEST_F(ConnectorsTest, ListsByByteOrderAndLooksUpByExactName) {
  for (const char* n : {"calendar", "Zulip", "Mail", "docs"}) {
    ASSERT_TRUE(save_connector(c_, n, std::string("https://") + n + ".example").ok());
  }
  auto list = list_connectors(c_);
  ASSERT_TRUE(list.ok());
  std::vector<std::string> names;
  for (const auto& s : list.value()) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Mail", "Zulip", "calendar", "docs"}));
  EXPECT_EQ(json_text(list.value()[0].to_json()),
            "{\"name\":\"Mail\",\"base_url\":\"https://Mail.example\"}");
  EXPECT_FALSE(connector_base_url(c_, "mail").value().has_value());
}

TEST_F(ConnectorsTest, LogKeepsTheNewestEntriesPerConnectorAndOutlivesTheConnector) {
  ASSERT_TRUE(save_connector(c_, "mail", "https://mail.example").ok());
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(
        log_connector_call(c_, "mail", "send", "scribe", 200, "mail " + std::to_string(i)).ok());
    ASSERT_TRUE(log_connector_call(c_, "chat", "post", "scribe", 201, "chat").ok());
  }
  ASSERT_TRUE(log_connector_call(c_, "mail", "draft", std::nullopt, 500, "no agent").ok());

  auto log = connector_log(c_, "mail", 20);
  ASSERT_TRUE(log.ok());
  ASSERT_EQ(log->size(), 20u);
  EXPECT_EQ((*log)[0]["summary"], "no agent");
  EXPECT_TRUE((*log)[0]["agent"].is_null());
  EXPECT_EQ((*log)[1]["summary"], "mail 24");
  EXPECT_EQ((*log)[19]["summary"], "mail 6");
  for (const auto& e : *log) EXPECT_NE(e["action"], "post");
  std::string text = json_text((*log)[1]);
  EXPECT_EQ(text.substr(0, text.find("\"at\"")), "{\"action\":\"send\",\"agent\":\"scribe\",");
  EXPECT_NE(text.find(",\"status\":200,\"summary\":\"mail 24\"}"), std::string::npos);

  ASSERT_TRUE(delete_connector(c_, "mail").ok());
  ASSERT_TRUE(delete_connector(c_, "never saved").ok());
  EXPECT_FALSE(connector_base_url(c_, "mail").value().has_value());
  EXPECT_EQ(connector_log(c_, "mail", 100).value().size(), 26u);
  EXPECT_TRUE(connector_log(c_, "never saved", 100).value().empty());
}

}  // namespace
