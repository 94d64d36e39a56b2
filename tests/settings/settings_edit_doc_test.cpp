// The in-place TOML editor on its own: where new keys and sections go, what a
// replaced value takes with it, and the shapes of text it must keep intact.
#include <gtest/gtest.h>

#include <functional>

#include "core/settings/settings_internal.h"
#include "tests/settings/settings_test_util.h"

namespace vorlen::settings_detail {
namespace {

using testing::must;

TEST(EditableToml, Edits) {
  struct Case {
    const char* name;
    std::string before;
    std::function<Status(EditableToml&)> change;
    std::string after;
  };
  const Case cases[] = {
      {"root keys go before the comments of the first header",
       "# top\n\n# phone notes\n[phone]\nport = 1\n",
       [](EditableToml& d) -> Status {
         VORLEN_TRY(d.set("", "theme", "\"x\""));
         return d.set("", "usage_count", "true");
       },
       "# top\n\ntheme = \"x\"\nusage_count = true\n\n# phone notes\n[phone]\nport = 1\n"},
      {"byte order mark kept", "\xEF\xBB\xBFtheme = \"a\" # c\n",
       [](EditableToml& d) { return d.set("", "theme", "\"b\""); }, "\xEF\xBB\xBFtheme = \"b\"\n"},
      {"new key indented like the last", "[phone]\n  port = 1\n",
       [](EditableToml& d) { return d.set("phone", "quiet_hours", "\"\""); },
       "[phone]\n  port = 1\n  quiet_hours = \"\"\n"},
      {"multi-line value replaced whole", "a = [\n 1,\n 2,\n] # c\nb = 1\n",
       [](EditableToml& d) { return d.set("", "a", "3"); }, "a = 3\nb = 1\n"},
      {"multi-line string replaced whole", "a = \"\"\"\nx\n[not a header]\n\"\"\"\nb = 1\n",
       [](EditableToml& d) { return d.set("", "a", "\"y\""); }, "a = \"y\"\nb = 1\n"},
      {"new key before a sub-table", "[phone]\nport = 1\n\n[phone.extra]\nx = 1\n",
       [](EditableToml& d) { return d.set("phone", "quiet_hours", "\"\""); },
       "[phone]\nport = 1\nquiet_hours = \"\"\n\n[phone.extra]\nx = 1\n"},
      {"quoted key keeps its quotes", "\"theme\" = \"a\"\n",
       [](EditableToml& d) { return d.set("", "theme", "\"b\""); }, "\"theme\" = \"b\"\n"},
      {"wide characters before the value", "default_model = \"漢字\" # c\nx = 1\n",
       [](EditableToml& d) { return d.set("", "default_model", "\"ü\""); },
       "default_model = \"ü\"\nx = 1\n"},
      {"hash inside the old string", "theme = \"a#b\" # c\n",
       [](EditableToml& d) { return d.set("", "theme", "\"d\""); }, "theme = \"d\"\n"},
      {"no final line feed stays so", "theme = \"a\"",
       [](EditableToml& d) { return d.set("", "usage_count", "true"); },
       "theme = \"a\"\nusage_count = true"},
      {"comments before the next header stay there", "[a]\nk = 1\n# about b\n\n[b]\n",
       [](EditableToml& d) { return d.set("a", "j", "2"); },
       "[a]\nk = 1\nj = 2\n# about b\n\n[b]\n"},
      {"section into empty text", "", [](EditableToml& d) { return d.ensure_section("cloud"); },
       "[cloud]\n"},
      {"section after the last one", "a = 1\n",
       [](EditableToml& d) { return d.ensure_section("cloud"); }, "a = 1\n\n[cloud]\n"},
      {"existing section used as it is", "[cloud]\n# c\n",
       [](EditableToml& d) { return d.ensure_section("cloud"); }, "[cloud]\n# c\n"},
      {"new section before closing comments", "[a]\nk = 1\n# end one\n# end two\n",
       [](EditableToml& d) -> Status {
         VORLEN_TRY(d.ensure_section("cloud"));
         return d.set("cloud", "secret", "\"s\"");
       },
       "[a]\nk = 1\n\n[cloud]\nsecret = \"s\"\n\n# end one\n# end two\n"},
      {"remove multi-line key", "[openai]\napi_key = \"\"\"\nk\n\"\"\"\nbase_url = \"u\"\n",
       [](EditableToml& d) { return d.remove("openai", "api_key"); },
       "[openai]\nbase_url = \"u\"\n"},
      {"remove from a missing section does nothing", "a = 1\n",
       [](EditableToml& d) { return d.remove("openai", "api_key"); }, "a = 1\n"},
      {"key of a table under an array of tables", "[[x]]\nk = 1\n[phone]\nport = 1\n",
       [](EditableToml& d) { return d.set("phone", "quiet_hours", "\"\""); },
       "[[x]]\nk = 1\n[phone]\nport = 1\nquiet_hours = \"\"\n"},
      {"remove a section, the comment after it stays",
       "a = 1\n[cloud]\n# id\nsecret = \"\"\"\ns\n\"\"\"\n# about b\n[b]\nk = 2\n",
       [](EditableToml& d) { return d.remove_section("cloud"); }, "a = 1\n# about b\n[b]\nk = 2\n"},
      {"remove a missing section does nothing", "a = 1\n",
       [](EditableToml& d) { return d.remove_section("cloud"); }, "a = 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditableToml doc = must(EditableToml::parse(c.before));
    Status s = c.change(doc);
    ASSERT_TRUE(s.ok()) << s.error().render();
    EXPECT_EQ(doc.text(), c.after);
  }
}

// A value text that would not read back is refused and the text stays.
TEST(EditableToml, RefusesAChangeThatBreaksTheText) {
  EditableToml doc = must(EditableToml::parse("theme = \"a\"\n"));
  EXPECT_FALSE(doc.set("", "theme", "\"unterminated").ok());
  EXPECT_FALSE(doc.set("", "usage_count", "[").ok());
  EXPECT_EQ(doc.text(), "theme = \"a\"\n");
}

// A section the editor cannot remove whole is refused and the text stays.
TEST(EditableToml, RefusesToRemoveWhatItCannotSee) {
  for (std::string text : {"[cloud]\nsecret = 1\n[cloud.more]\nx = 1\n", "cloud = { secret = 1 }\n",
                           "cloud.secret = 1\n"}) {
    EditableToml doc = must(EditableToml::parse(text));
    EXPECT_FALSE(doc.remove_section("cloud").ok()) << text;
    EXPECT_EQ(doc.text(), text);
  }
}

}  // namespace
}  // namespace vorlen::settings_detail
