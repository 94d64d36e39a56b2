// The update component's pieces without a network: versions, minisign
// files and their proof with key pairs made at test time, the "updater"
// settings and their reader, the endpoint's placeholders, the release answer.
#include "desktop/updater.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "core/base/base64.h"
#include "core/base/json.h"
#include "core/base/json_reader.h"
#include "core/web/url.h"
#include "desktop/minisign.h"
#include "desktop/semver.h"
#include "tests/base/need_program.h"
#include "tests/desktop/minisign_fixture.h"
#include "tests/platform/platform_test_util.h"

namespace vorlen::desktop {
namespace {

namespace fs = std::filesystem;
using vorlen::testing::TempFolder;

SemVer v(std::string_view text) {
  auto parsed = parse_semver_v(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(SemVer{});
}

TEST(SemVer, ReadsStrictlyAndWritesNormalised) {
  struct Case {
    const char* text;
    const char* normal;  // null: refused
  } cases[] = {
      {"0.2.8", "0.2.8"},
      {"v0.2.9", "0.2.9"},
      {"vvv1.0.0", "1.0.0"},
      {"1.2.3-beta.1+linux.7", "1.2.3-beta.1+linux.7"},
      {"1.2.3+007", "1.2.3+007"},
      {"1.2", nullptr},
      {"1.2.3.4", nullptr},
      {"01.2.3", nullptr},
      {"1.2.3-01", nullptr},
      {"1.2.3-", nullptr},
      {"1.2.3+", nullptr},
      {"1.2.3-a..b", nullptr},
      {"1.2.3-a_b", nullptr},
      {" 1.2.3", nullptr},
      {"V1.2.3", nullptr},
      {"18446744073709551616.0.0", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto parsed = parse_semver_v(c.text);
    if (c.normal) {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(parsed->text(), c.normal);
    } else {
      EXPECT_FALSE(parsed) << c.text;
    }
  }
}

TEST(SemVer, Order) {
  // Each line ranks strictly below the next.
  const char* ascending[] = {
      "0.2.8-alpha",   "0.2.8-alpha.1", "0.2.8-alpha.beta", "0.2.8-beta",
      "0.2.8-beta.2",  "0.2.8-beta.11", "0.2.8-rc.1",       "0.2.8",
      "0.2.8+build.1", "0.2.8+build.2", "0.2.8+build.a",    "0.2.9-beta.1",
      "0.2.9",         "0.2.10",        "0.10.0",           "1.0.0",
  };
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(compare_semver(v(ascending[i]), v(ascending[i + 1])), 0)
        << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(compare_semver(v(ascending[i + 1]), v(ascending[i])), 0);
  }
  EXPECT_EQ(v("v0.2.9"), v("0.2.9"));
  EXPECT_FALSE(v("0.2.9+a") == v("0.2.9"));
}

std::string write(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
  return p.string();
}

std::string decoded(const std::string& b64) { return base64_decode(b64).value(); }

// One key pair (two, for the wrong-key case) and a few signed files, made
// once for the cases below.
class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempFolder();
    if (vorlen::test_support::find_program("minisign").empty()) return;  // each case says so
    const fs::path& d = folder_->path();
    keys_ = new testing::MinisignKeys(testing::make_minisign_keys(d, "maker"));
    other_ = new testing::MinisignKeys(testing::make_minisign_keys(d, "other"));
    file_ = new std::string("the update file\x00\x01\xff", 18);
    write(d / "update.bin", *file_);
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete other_;
    delete file_;
    delete folder_;
  }
  void SetUp() override { vorlen::test_support::need_program("minisign", "minisign"); }
  static fs::path update_path() { return folder_->path() / "update.bin"; }

  static TempFolder* folder_;
  static testing::MinisignKeys* keys_;
  static testing::MinisignKeys* other_;
  static std::string* file_;
};
TempFolder* Minisign::folder_ = nullptr;
testing::MinisignKeys* Minisign::keys_ = nullptr;
testing::MinisignKeys* Minisign::other_ = nullptr;
std::string* Minisign::file_ = nullptr;

TEST_F(Minisign, PrehashedAndLegacySignaturesOfMinisignVerify) {
  auto key = minisign::read_public_key(decoded(keys_->pubkey_b64));
  ASSERT_TRUE(key) << key.error().render();
  std::string changed = *file_;
  changed[3] ^= 0x01;
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    std::string sig_b64 = testing::minisign_sign(*keys_, update_path(), legacy);
    auto sig = minisign::read_signature(decoded(sig_b64));
    ASSERT_TRUE(sig) << sig.error().render();
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_TRUE(minisign::verify(*key, *sig, *file_));

    auto bad = minisign::verify(*key, *sig, changed);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().render(), "The signature verification failed");

    // The trusted comment is covered by the global signature.
    minisign::Signature edited = *sig;
    edited.trusted_comment += "\tversion:9.9.9";
    auto forged = minisign::verify(*key, edited, *file_);
    ASSERT_FALSE(forged);
    EXPECT_EQ(forged.error().render(), "The signature verification failed");

    auto other = minisign::read_public_key(decoded(other_->pubkey_b64));
    ASSERT_TRUE(other);
    auto wrong = minisign::verify(*other, *sig, *file_);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().render(),
              "The signature was created with a different key than the one provided");
  }
}

TEST_F(Minisign, BrokenFilesAreInvalidEncoding) {
  std::string pub = decoded(keys_->pubkey_b64);
  std::string sig = decoded(testing::minisign_sign(*keys_, update_path(), false));
  auto line = [](const std::string& text, int n) {
    std::size_t at = 0;
    for (int i = 0; i < n; ++i) at = text.find('\n', at) + 1;
    return text.substr(at, text.find('\n', at) - at);
  };
  std::string key_line = line(pub, 1);
  std::string sig_line = line(sig, 1), trusted = line(sig, 2), global = line(sig, 3);
  std::string key_bytes = decoded(key_line);
  std::string sig_bytes = decoded(sig_line);

  struct Case {
    const char* what;
    bool is_key;
    std::string text;
    bool ok;
  } cases[] = {
      {"the key as minisign wrote it", true, pub, true},
      {"the key with CR LF", true, "untrusted comment: k\r\n" + key_line + "\r\n", true},
      {"the key without its comment", true, key_line + "\n", false},
      {"the key's comment misspelt", true, "untrusted comments: k\n" + key_line + "\n", false},
      {"the key line cut short", true, "untrusted comment: k\n" + key_line.substr(0, 40) + "\n",
       false},
      {"the key line not base64", true, "untrusted comment: k\n" + key_line.substr(0, 55) + "!\n",
       false},
      {"another algorithm", true,
       "untrusted comment: k\n" + base64_encode("Xd" + key_bytes.substr(2)), false},
      {"a third line", true, pub + "more\n", false},
      {"empty", true, "", false},
      {"the signature as minisign wrote it", false, sig, true},
      {"no trusted comment", false, "untrusted comment: s\n" + sig_line + "\n" + global + "\n",
       false},
      {"trusted comment misspelt", false,
       "untrusted comment: s\n" + sig_line + "\ntrusted: x\n" + global + "\n", false},
      {"global signature cut", false,
       "untrusted comment: s\n" + sig_line + "\n" + trusted + "\n" + global.substr(0, 20) + "\n",
       false},
      {"signature algorithm unknown", false,
       "untrusted comment: s\n" + base64_encode("EE" + sig_bytes.substr(2)) + "\n" + trusted +
           "\n" + global + "\n",
       false},
      {"a fifth line", false, sig + "x\n", false},
      {"far too long", false,
       "untrusted comment: " + std::string(minisign::kMaxMinisignFile, 'a') + "\n" + sig_line +
           "\n" + trusted + "\n" + global + "\n",
       false},
  };
  auto read_status = [](bool is_key, const std::string& text) -> Status {
    if (is_key) {
      auto r = minisign::read_public_key(text);
      return r ? ok_status() : Status(r.error());
    }
    auto r = minisign::read_signature(text);
    return r ? ok_status() : Status(r.error());
  };
  for (const Case& c : cases) {
    Status s = read_status(c.is_key, c.text);
    EXPECT_EQ(s.ok(), c.ok) << c.what;
    if (!s.ok()) {
      EXPECT_EQ(s.error().render(), "Invalid encoding in minisign data") << c.what;
    }
  }
}

// Randomly changed key and signature files are read or refused cleanly,
// and a changed file that still reads never proves the original bytes
// unless it kept what the signatures cover.
TEST_F(Minisign, FuzzedFilesAreReadOrRefusedCleanly) {
  std::string pub = decoded(keys_->pubkey_b64);
  std::string sig = decoded(testing::minisign_sign(*keys_, update_path(), false, "version:0.2.9"));
  auto good_key = minisign::read_public_key(pub);
  auto good_sig = minisign::read_signature(sig);
  ASSERT_TRUE(good_key && good_sig);
  std::mt19937 rng(36);
  const std::string alphabet = std::string("ED+/=AZaz09:\n\r\t ") + '\0' + '\xff';
  auto mutate = [&](std::string s) {
    for (int k = 1 + static_cast<int>(rng() % 4); k > 0; --k) {
      std::size_t at = rng() % (s.size() + 1);
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          if (at < s.size()) s[at] = c;
          break;
        case 1: s.insert(at, 1, c); break;
        default:
          if (at < s.size()) s.erase(at, 1 + rng() % 8);
      }
    }
    return s;
  };
  for (int round = 0; round < 3000; ++round) {
    auto key = minisign::read_public_key(mutate(pub));
    if (!key) {
      EXPECT_EQ(key.error().render(), "Invalid encoding in minisign data");
    }
    auto s = minisign::read_signature(mutate(sig));
    if (!s) {
      EXPECT_EQ(s.error().render(), "Invalid encoding in minisign data");
      continue;
    }
    bool same = s->prehashed == good_sig->prehashed && s->key_id == good_sig->key_id &&
                s->signature == good_sig->signature &&
                s->trusted_comment == good_sig->trusted_comment &&
                s->global_signature == good_sig->global_signature;
    EXPECT_EQ(minisign::verify(*good_key, *s, *file_).ok(), same);
  }
}

TEST_F(Minisign, ProofOfADownloadWithTheSignedVersionRule) {
  std::string plain = testing::minisign_sign(*keys_, update_path(), false);
  std::string v029 =
      testing::minisign_sign(*keys_, update_path(), false, "timestamp:1\tversion:0.2.9");
  std::string vv029 = testing::minisign_sign(*keys_, update_path(), true, "version:v0.2.9");
  std::string sig_not_utf8 = base64_encode("untrusted comment: \xff\xfe\n");
  const std::string mismatch =
      "The update was signed for version 0.2.9 but the update endpoint announced version 0.3.0. "
      "The endpoint response may have been tampered with to force installing a different release.";
  const std::string unsigned_version =
      "The update signature does not specify the version it was signed for, which "
      "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
      "`requireSignedVersion`.";
  std::string changed = *file_;
  changed.back() ^= 0x10;
  struct Case {
    const char* what;
    std::string key, sig, bytes;
    const char* announced;
    bool require;
    std::string error;  // empty: proven
  } cases[] = {
      {"no version named", keys_->pubkey_b64, plain, *file_, "0.3.0", false, ""},
      {"no version named, but one is required", keys_->pubkey_b64, plain, *file_, "0.3.0", true,
       unsigned_version},
      {"signed for the announced version", keys_->pubkey_b64, v029, *file_, "0.2.9", true, ""},
      {"signed for another version", keys_->pubkey_b64, v029, *file_, "0.3.0", false, mismatch},
      {"signed with a leading v", keys_->pubkey_b64, vv029, *file_, "0.2.9", false, ""},
      {"one byte changed", keys_->pubkey_b64, v029, changed, "0.2.9", false,
       "The signature verification failed"},
      {"another key", other_->pubkey_b64, v029, *file_, "0.2.9", false,
       "The signature was created with a different key than the one provided"},
      {"key not base64", "not base64!", v029, *file_, "0.2.9", false,
       "the update public key is not valid base64"},
      {"signature not base64", keys_->pubkey_b64, "@@", *file_, "0.2.9", false,
       "the update signature is not valid base64"},
      {"signature not UTF-8", keys_->pubkey_b64, sig_not_utf8, *file_, "0.2.9", false,
       "the signature \"" + sig_not_utf8 +
           "\" must be the base64 text of the minisign signature file"},
      {"signature not minisign", keys_->pubkey_b64, base64_encode("hello"), *file_, "0.2.9", false,
       "Invalid encoding in minisign data"},
  };
  for (const Case& c : cases) {
    Status s = prove_update(c.key, c.sig, c.bytes, v(c.announced), c.require);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.what << ": " << s.error().render();
    } else {
      ASSERT_FALSE(s) << c.what;
      EXPECT_EQ(s.error().render(), c.error) << c.what;
    }
  }
}

// ---- Settings ----

TEST(UpdaterSettings, TheShippedEntry) {
  EXPECT_EQ(kUpdateEndpoint.size(), 79u);
  EXPECT_EQ(kUpdatePublicKey.size(), 152u);
  auto key_file = base64_decode(kUpdatePublicKey);
  ASSERT_TRUE(key_file);
  EXPECT_TRUE(minisign::read_public_key(*key_file)) << *key_file;

  std::string entry = updater_entry_text();
  EXPECT_EQ(entry, "{\"endpoints\":[\"" + std::string(kUpdateEndpoint) + "\"],\"pubkey\":\"" +
                       std::string(kUpdatePublicKey) + "\"}");
  auto s = read_updater_settings(entry);
  ASSERT_TRUE(s) << s.error().render();
  ASSERT_EQ(s->endpoints.size(), 1u);
  EXPECT_EQ(s->endpoints[0],
            "https://cloud.dunmir.invalid/v1/updates/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/"
            "%7B%7Bcurrent_version%7D%7D");
  EXPECT_EQ(s->pubkey, kUpdatePublicKey);
  EXPECT_FALSE(s->insecure_transport || s->accept_invalid_certs || s->accept_invalid_hostnames ||
               s->require_signed_version || s->allow_downgrades);
  EXPECT_EQ(s->install_mode, "passive");
}

TEST(UpdaterSettings, TheReadersRefusalsAndSpellings) {
  const std::string refused = "the \"updater\" plugin settings are refused: ";
  const std::string https =
      "The configured updater endpoint must use a secure protocol like `https`.";
  struct Case {
    std::string entry;
    std::string error;  // empty: read
  } cases[] = {
      {R"({"pubkey":"k"})", ""},
      {R"({"endpoints":[],"pubkey":"k","unknown":{"deep":[1,2]}})", ""},
      {R"({"pubkey":"k","require-signed-version":true,"allow-downgrades":true})", ""},
      {R"({"pubkey":"k","dangerous-insecure-transport-protocol":true,"endpoints":["http://a.example/u"]})",
       ""},
      {R"({"pubkey":"k","windows":{"install-mode":"quiet","installer-args":["/x"]}})", ""},
      {R"({"endpoints":["https://a.example/u"]})", "missing field `pubkey`"},
      {R"({"pubkey":"k","pubkey":"k"})", "duplicate field `pubkey` at line 1 column 24"},
      {R"({"pubkey":"k","allowDowngrades":true,"allow-downgrades":false})",
       "duplicate field `allowDowngrades` at line 1 column 57"},
      {R"({"pubkey":5})", "invalid type: integer `5`, expected a string at line 1 column 12"},
      {R"({"pubkey":"k","endpoints":"https://a.example"})",
       "invalid type: string \"https://a.example\", expected a list of addresses at line 1 column "
       "46"},
      {R"({"pubkey":"k","endpoints":["/v1/updates"]})",
       "invalid value: `/v1/updates` is not an absolute address at line 1 column 41"},
      {R"({"pubkey":"k","endpoints":["https://a.example/u","http://b.example/u"]})", https},
      {R"({"pubkey":"k","endpoints":["ftp://a.example/u"]})", https},
      {R"({"pubkey":"k","requireSignedVersion":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 43"},
      {R"({"pubkey":"k","windows":{"installMode":"loud"}})",
       "unknown variant `loud`, expected one of `basicUi`, `quiet`, `passive` at line 1 column 46"},
      {R"({"pubkey":"k","windows":{"installMode":"quiet","install-mode":"quiet"}})",
       "duplicate field `installMode` at line 1 column 63"},
      {R"(["pubkey"])", "invalid type: sequence, expected the updater settings at line 1 column 1"},
      {R"({"pubkey":"k"} x)", "trailing characters at line 1 column 16"},
  };
  for (const Case& c : cases) {
    auto s = read_updater_settings(c.entry);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.entry << ": " << s.error().render();
    } else {
      ASSERT_FALSE(s) << c.entry;
      EXPECT_EQ(s.error().render(), refused + c.error) << c.entry;
    }
  }
  auto spelled = read_updater_settings(
      R"({"pubkey":"k","require-signed-version":true,"allowDowngrades":true,)"
      R"("dangerousAcceptInvalidCerts":true,"dangerous-accept-invalid-hostnames":true})");
  ASSERT_TRUE(spelled);
  EXPECT_TRUE(spelled->require_signed_version && spelled->allow_downgrades &&
              spelled->accept_invalid_certs && spelled->accept_invalid_hostnames);
}

TEST(UpdaterSettings, NoEndpointsNoUpdater) {
  auto s = read_updater_settings(R"({"pubkey":"k"})");
  ASSERT_TRUE(s);
  auto u = Updater::make(*s, {});
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().render(), "Updater does not have any endpoints set.");
}

// ---- What is asked for ----

TEST(UpdateTarget, ThisBuildAndBothBraceForms) {
  UpdateTarget t = this_target();
  EXPECT_EQ(t.target, "linux");
  EXPECT_TRUE(t.arch == "x86_64" || t.arch == "aarch64") << t.arch;
  EXPECT_EQ(t.current_version, "0.2.8");
  EXPECT_EQ(t.bundle_type, "unknown");
  EXPECT_EQ(platform_keys(t), std::vector<std::string>{"linux-" + t.arch});
  EXPECT_EQ(platform_keys({"windows", "x86_64", "0.2.8", "nsis"}),
            (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));

  std::string want = "https://cloud.dunmir.invalid/v1/updates/linux/" + t.arch + "/0.2.8";
  auto stored = read_updater_settings(updater_entry_text())->endpoints.at(0);
  for (const std::string& form : {stored, std::string(kUpdateEndpoint)}) {
    std::string filled = fill_endpoint(form, t);
    EXPECT_EQ(filled, want) << form;
    auto url = web::parse_url(filled);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->request_target(), "/v1/updates/linux/" + t.arch + "/0.2.8");
  }
  EXPECT_EQ(
      fill_endpoint("https://h/{{bundle_type}}/%7B%7Bbundle_type%7D%7D?v={{current_version}}", t),
      "https://h/unknown/unknown?v=0.2.8");
}

TEST(ReleaseAnswer, Reading) {
  struct Case {
    const char* answer;
    std::string error;  // empty: read
  } cases[] = {
      {R"({"version":"0.2.9","url":"https://h/f","signature":"s"})", ""},
      {R"({"name":"v0.2.9","url":"https://h/f","signature":"s","notes":null,"pub_date":null})", ""},
      {R"({"version":"0.2.9","platforms":{"linux-x86_64":{"url":"https://h/f","signature":"s"}}})",
       ""},
      {R"({"version":"0.2.9","pub_date":"2025-03-04T09:15:02.5+01:00","url":"https://h/f","signature":"s"})",
       ""},
      {R"({"version":"0.2.9","pub_date":"2024-02-29 23:59:60Z","url":"https://h/f","signature":"s"})",
       ""},
      {R"({"url":"https://h/f","signature":"s"})", "missing field `version`"},
      {R"({"version":"0.2.9","name":"0.2.9","url":"https://h/f","signature":"s"})",
       "duplicate field `version`"},
      {R"({"version":7,"url":"https://h/f","signature":"s"})",
       "invalid type for `version`: invalid type: integer `7`, expected a string"},
      {R"({"version":"0.2","url":"https://h/f","signature":"s"})",
       "invalid value for `version`: `0.2` is not a semantic version"},
      {R"({"version":"0.2.9","signature":"s"})",
       "the `url` field was not set on the updater response"},
      {R"({"version":"0.2.9","url":"https://h/f"})",
       "the `signature` field was not set on the updater response"},
      {R"({"version":"0.2.9","url":"/f","signature":"s"})",
       "invalid value for `url`: `/f` is not an absolute address"},
      {R"({"version":"0.2.9","pub_date":"2025-02-29T00:00:00Z","url":"https://h/f","signature":"s"})",
       "invalid value for `pub_date`: input is out of range"},
      {R"({"version":"0.2.9","pub_date":"yesterday","url":"https://h/f","signature":"s"})",
       "invalid value for `pub_date`: input is not an RFC 3339 date-time"},
      {R"({"version":"0.2.9","notes":["a"],"url":"https://h/f","signature":"s"})",
       "invalid type for `notes`: invalid type: sequence, expected a string"},
      {R"({"version":"0.2.9","platforms":{"linux-x86_64":{"url":"https://h/f"}}})",
       "missing field `signature`"},
      {R"({"version":"0.2.9","platforms":[]})",
       "invalid type for `platforms`: invalid type: sequence, expected a map"},
      {R"("0.2.9")", "invalid type: string \"0.2.9\", expected a release answer"},
  };
  for (const Case& c : cases) {
    auto r = read_release_answer(Json::parse(c.answer));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.answer << ": " << r.error().render();
    } else {
      ASSERT_FALSE(r) << c.answer;
      EXPECT_EQ(r.error().render(), c.error) << c.answer;
    }
  }
}

// Random changes to an entry and to a release answer, and nesting far past
// the reader's depth, end in a value or a clear error, never a fault.
TEST(UpdaterReaders, FuzzedEntriesAndAnswersFailCleanly) {
  const std::string entry =
      R"({"endpoints":["https://a.example/{{target}}"],"pubkey":"k","allow-downgrades":false,)"
      R"("windows":{"installMode":"quiet","installerArgs":["/x"]}})";
  const std::string answer =
      R"({"version":"v0.2.9","pub_date":"2025-03-04T09:15:02Z","notes":"n",)"
      R"("platforms":{"linux-x86_64":{"url":"https://h/f","signature":"s"}}})";
  std::mt19937 rng(12);
  const std::string alphabet = std::string("{}[]\":,\\ 0-9aetnulv.%") + '\0' + '\xff';
  auto mutate = [&](std::string s) {
    for (int k = 1 + static_cast<int>(rng() % 6); k > 0; --k) {
      std::size_t at = rng() % (s.size() + 1);
      char c = alphabet[rng() % alphabet.size()];
      if (rng() % 2 && at < s.size()) {
        s[at] = c;
      } else {
        s.insert(at, 1, c);
      }
    }
    return s;
  };
  for (int round = 0; round < 4000; ++round) {
    auto s = read_updater_settings(mutate(entry));
    if (!s) {
      EXPECT_FALSE(s.error().render().empty());
    }
    JsonReader in(mutate(answer));
    auto value = in.read_value();
    if (!value) continue;
    auto r = read_release_answer(*value);
    if (!r) {
      EXPECT_FALSE(r.error().render().empty());
    }
  }
  for (const std::string& deep :
       {std::string(100000, '['), R"({"pubkey":"k","x":)" + std::string(100000, '['),
        R"({"pubkey":"k","windows":)" + std::string(100000, '{')}) {
    EXPECT_FALSE(read_updater_settings(deep));
    JsonReader in(deep);
    EXPECT_FALSE(in.read_value());
  }
}

}  // namespace
}  // namespace vorlen::desktop
