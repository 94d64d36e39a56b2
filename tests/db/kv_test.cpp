// The key-value table and its integer form; the fingerprint of texts.
#include "core/db/kv.h"

#include <gtest/gtest.h>

#include "core/db/text_hash.h"
#include "tests/db/db_fixture.h"

using namespace vorlen;
using namespace vorlen::db;
using namespace vorlen::db::testing;

namespace {

TEST(Kv, SetGetDelete) {
  Connection c = fresh_db();
  EXPECT_EQ(must(kv_get(c, "current_vorlen")), std::nullopt);
  must(kv_set(c, "current_vorlen", "1"));
  must(kv_set(c, "current_vorlen", "2"));
  EXPECT_EQ(must(kv_get(c, "current_vorlen")), std::optional<std::string>("2"));
  EXPECT_EQ(must(kv_get(c, "Current_Vorlen")), std::nullopt);  // keys are exact
  EXPECT_EQ(count(c, "SELECT count(*) FROM kv WHERE key='current_vorlen'"), 1);
  must(kv_delete(c, "current_vorlen"));
  must(kv_delete(c, "current_vorlen"));
  EXPECT_EQ(must(kv_get(c, "current_vorlen")), std::nullopt);
}

TEST(Kv, IntegersReadFromTheirText) {
  Connection c = fresh_db();
  struct Case {
    std::string text;
    std::int64_t want;
  } cases[] = {
      {"+7", 7},
      {"007", 7},
      {"-12", -12},
      {" 7", 0},
      {"7 ", 0},
      {"7.0", 0},
      {"-", 0},
      {"+", 0},
      {"", 0},
      {"+-5", 0},
      {"0x10", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", 0},
  };
  for (const Case& k : cases) {
    must(kv_set(c, "n", k.text));
    EXPECT_EQ(must(kv_get_int(c, "n")), k.want) << "'" << k.text << "'";
    // A bad text is left as it was.
    EXPECT_EQ(must(kv_get(c, "n")), std::optional<std::string>(k.text));
  }
  EXPECT_EQ(must(kv_get_int(c, "never written")), 0);
}

TEST(Kv, IntegersWrittenAsDecimalText) {
  Connection c = fresh_db();
  for (std::int64_t v : {std::int64_t{-5}, std::int64_t{0}, INT64_MIN, INT64_MAX}) {
    must(kv_set_int(c, "n", v));
    EXPECT_EQ(must(kv_get(c, "n")), std::optional<std::string>(std::to_string(v)));
    EXPECT_EQ(must(kv_get_int(c, "n")), v);
  }
}

// A village's identity also names folders and vault entries, so one from
// elsewhere that could not name one is drawn again when the file is opened;
// a sound one stays as it is, whoever drew it.
TEST(Kv, AnIdentityThatCantNameAFolderIsDrawnAgain) {
  const std::string sound = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string sql_value;
    bool kept;
  } cases[] = {
      {"'" + sound + "'", true},
      {"'../../connectors'", false},
      {"''", false},
      {"'0123456789abcdef0123456789abcde'", false},
      {"'0123456789ABCDEF0123456789ABCDEF'", false},
      {"'0123456789abcdef0123456789abcdef0'", false},
      {"'0123456789abcdef/123456789abcdef'", false},
      {"CAST('" + sound + "' AS BLOB)", false},
      {"X'30313233343536373839616263646566003132333435363738396162636465'", false},
  };
  for (const Case& k : cases) {
    Connection c = fresh_db();
    must(c.exec("UPDATE kv SET value=" + k.sql_value + " WHERE key='identity'"));
    must(ensure_village_identity(c));
    auto now = must(kv_get(c, std::string(kVillageIdentityKey)));
    ASSERT_TRUE(now.has_value()) << k.sql_value;
    if (k.kept) {
      EXPECT_EQ(*now, sound);
    } else {
      EXPECT_EQ(now->size(), 32u) << k.sql_value;
      EXPECT_EQ(count(c,
                      "SELECT count(*) FROM kv WHERE key='identity' AND typeof(value)='text' "
                      "AND value NOT GLOB '*[^0-9a-f]*'"),
                1)
          << k.sql_value;
    }
  }
}

TEST(TextHash, IgnoresCaseAndWhiteSpace) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"abc", "ba7816bf8f01cfea414140de"},
      {"  ABC ", "ba7816bf8f01cfea414140de"},
      {"", "e3b0c44298fc1c149afbf4c8"},
      {" \t\n", "e3b0c44298fc1c149afbf4c8"},
  };
  for (const Case& k : cases) EXPECT_EQ(text_hash(k.text), k.want) << "'" << k.text << "'";
  EXPECT_EQ(text_hash("Hello   World"), text_hash("hello world"));
  EXPECT_EQ(text_hash("\u00c4RZTE\u00a0im\u2003Dienst"), text_hash("\u00e4rzte im dienst"));
  EXPECT_NE(text_hash("helloworld"), text_hash("hello world"));
}

}  // namespace

namespace {

// A request key stands for one request: the same fields again answer what
// the first made; other fields are refused. An entry an earlier version
// kept without a digest answers any request, as it did then.
TEST(RequestKeys, AKeyAnswersOnlyTheRequestItWasKeptFor) {
  Connection c = fresh_db();
  const RequestKeys kind{"test_key:", 30};
  const std::string said = request_digest({"1", "hello"});
  must(request_key_keep(c, kind, "k1", 7, 1'000'000, said));
  EXPECT_EQ(must(request_key_get(c, kind, "k1", said)), std::optional<std::int64_t>(7));
  for (const std::string& other :
       {request_digest({"2", "hello"}), request_digest({"1", "hello!"}), request_digest({"1hello"}),
        request_digest({"1", "hello", ""}), std::string()}) {
    auto got = request_key_get(c, kind, "k1", other);
    ASSERT_FALSE(got.ok()) << other;
    EXPECT_EQ(got.error().render(), "that key was already used for another message");
  }
  EXPECT_EQ(must(request_key_get(c, kind, "k2", said)), std::nullopt);

  must(kv_set(c, "test_key:old", "9 1000000"));
  EXPECT_EQ(must(request_key_get(c, kind, "old", said)), std::optional<std::int64_t>(9));
  must(kv_set(c, "test_key:odd", "nonsense"));
  EXPECT_EQ(must(request_key_get(c, kind, "odd", said)), std::optional<std::int64_t>(0));

  // Kept 30 days after their request, digest or not.
  must(request_key_keep(c, kind, "k3", 8, 1'000'000 + 30 * 86'400, said));
  EXPECT_EQ(count(c, "SELECT count(*) FROM kv WHERE key GLOB 'test_key:*'"), 3);
  must(request_key_keep(c, kind, "k4", 8, 1'000'000 + 30 * 86'400 + 1, said));
  EXPECT_EQ(count(c, "SELECT count(*) FROM kv WHERE key GLOB 'test_key:*'"), 2);
  EXPECT_EQ(must(request_key_get(c, kind, "k1", "anything")), std::nullopt);
}

TEST(RequestKeys, DigestsTellFieldListsApart) {
  EXPECT_EQ(request_digest({"a", "b"}), request_digest({"a", "b"}));
  EXPECT_NE(request_digest({"ab", ""}), request_digest({"a", "b"}));
  EXPECT_NE(request_digest({"a"}), request_digest({"a", ""}));
  EXPECT_EQ(request_digest({}).size(), 64u);
}

}  // namespace
