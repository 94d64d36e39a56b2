// The interface files over HTTP: names, refusals, fallbacks, cache rules.
#include "core/bridge/ui_files.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <map>
#include <random>

#include "core/assets/assets.h"
#include "tests/base/file_bytes.h"
#include "tests/bridge/bridge_fixture.h"

namespace vorlen::bridge {
namespace {

using test_support::write_bytes;

UiSource folder_with_files() {
  auto dir = testing::bridge_temp("ui");
  write_bytes(dir / "index.html", "<html>start</html>");
  write_bytes(dir / "assets" / "app-1.js", "js!");
  write_bytes(dir / "sw.js", "sw");
  write_bytes(dir / ".env", "SECRET=1");
  write_bytes(dir / "a" / ".hidden" / "b", "hidden");
  write_bytes(dir / "app.JS", "upper");
  return UiSource::folder(dir);
}

// An embedded set with the shell's own fallback to the start page.
UiSource embedded_with(std::map<std::string, std::string> files) {
  return UiSource::embedded([files](std::string_view name) -> std::optional<UiFile> {
    for (const std::string& k : {std::string(name), std::string("index.html")}) {
      auto it = files.find(k);
      if (it != files.end()) return UiFile{it->second, assets::mime_for_name(k)};
    }
    return std::nullopt;
  });
}

TEST(ServeUiFile, FolderSource) {
  UiSource src = folder_with_files();
  struct Case {
    const char* target;
    unsigned status;
    const char* body;
    const char* cache;
    const char* type;
  } cases[] = {
      {"/", 200, "<html>start</html>", "no-cache", "text/html; charset=utf-8"},
      {"/index.html", 200, "<html>start</html>", "no-cache", "text/html; charset=utf-8"},
      {"//index.html", 200, "<html>start</html>", "no-cache", "text/html; charset=utf-8"},
      {"/?client=1", 200, "<html>start</html>", "no-cache", "text/html; charset=utf-8"},
      {"/village", 200, "<html>start</html>", "no-cache", "text/html; charset=utf-8"},
      {"/assets/app-1.js", 200, "js!", "public, max-age=31536000, immutable", "text/javascript"},
      {"/sw.js?v=2", 200, "sw", "no-cache", "text/javascript"},
      {"/app.JS", 200, "upper", "no-cache", "application/octet-stream"},
      {"/missing.png", 404, "", "", ""},
      {"/.env", 404, "", "", ""},
      {"/assets/../index.html", 404, "", "", ""},
      {"/a/.hidden/b", 404, "", "", ""},
      {"/a%2f..%2f..%2fetc%2fpasswd", 404, "", "", ""},
  };
  for (const Case& c : cases) {
    HttpReply r = serve_ui_file(src, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.cache_control, c.cache) << c.target;
    EXPECT_EQ(r.content_type, c.type) << c.target;
  }
}

TEST(ServeUiFile, FolderSourceNeverReadsOutsideTheFolder) {
  auto dir = testing::bridge_temp("outside");
  write_bytes(dir / "ui" / "index.html", "in");
  write_bytes(dir / "secret.txt", "out");
  UiSource src = UiSource::folder(dir / "ui");
  for (const char* name :
       {"../secret.txt", "/etc/passwd", "..\\secret.txt", "C:secret.txt", "a//b"}) {
    EXPECT_FALSE(read_ui_file(src, name)) << name;
  }
}

TEST(ServeUiFile, EmbeddedSourceFallsBackToTheStartPage) {
  UiSource src = embedded_with({{"index.html", "<start>"}, {"assets/x.css", "css"}});
  HttpReply missing = serve_ui_file(src, "/missing.png");
  EXPECT_EQ(missing.status, 200u);
  EXPECT_EQ(missing.body, "<start>");
  EXPECT_EQ(missing.cache_control, "no-cache");
  HttpReply css = serve_ui_file(src, "/assets/x.css");
  EXPECT_EQ(css.cache_control, "public, max-age=31536000, immutable");
  // The cache rule follows the requested name, not the file that answered.
  HttpReply under_assets = serve_ui_file(src, "/assets/gone");
  EXPECT_EQ(under_assets.body, "<start>");
  EXPECT_EQ(under_assets.cache_control, "public, max-age=31536000, immutable");
}

TEST(ServeUiFile, WithoutAStartPageOnlyTheStartPageSaysUiNotBuilt) {
  UiSource src = embedded_with({});
  struct Case {
    const char* target;
    const char* body;
  } cases[] = {
      {"/", "UI not built: run `npm --prefix ui run build`"},
      {"/index.html", "UI not built: run `npm --prefix ui run build`"},
      {"/village", ""},
      {"/missing.png", ""},
  };
  for (const Case& c : cases) {
    HttpReply r = serve_ui_file(src, c.target);
    EXPECT_EQ(r.status, 404u) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

TEST(EmbeddedAssets, TheBuildEmbeddedTheInterfaceWithItsStartPage) {
  auto keys = assets::embedded_keys();
  ASSERT_FALSE(keys.empty()) << "ui/dist was not embedded";
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  auto index = assets::embedded_file("/index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(index->bytes.find("<html"), std::string::npos);
  EXPECT_EQ(index->mime, "text/html; charset=utf-8");
  // Every file inflates to something and keeps its key's type.
  for (const auto& k : keys) {
    auto f = assets::embedded_file(k);
    ASSERT_TRUE(f) << k;
    EXPECT_EQ(f->mime, assets::mime_for_name(k)) << k;
  }
}

TEST(EmbeddedAssets, LookupFallbacks) {
  auto index = assets::embedded_file("/index.html");
  ASSERT_TRUE(index);
  for (const char* name : {"", "index.html", "/index.html", "index.html/", "village", "index",
                           "%69ndex.html", "no/such/file.png"}) {
    auto f = assets::embedded_ui_asset(name);
    ASSERT_TRUE(f) << name;
    EXPECT_EQ(f->bytes, index->bytes) << name;
  }
}

// Inflates a gzip member with zlib's own gzip reader; none when it is not one.
std::optional<std::string> gunzip(const std::string& packed) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  std::string out;
  char buf[1 << 15];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

TEST(EmbeddedAssets, TextFilesHaveAGzipFormMadeOnceThatInflatesToTheSameBytes) {
  int with_form = 0;
  for (const auto& k : assets::embedded_keys()) {
    auto f = assets::embedded_file(k);
    ASSERT_TRUE(f) << k;
    if (!f->gzip) continue;
    ++with_form;
    EXPECT_LT(f->gzip->size(), f->bytes.size()) << k;
    auto back = gunzip(*f->gzip);
    ASSERT_TRUE(back) << k << ": the gzip form does not read as gzip";
    EXPECT_EQ(*back, f->bytes) << k;
    // Kept, not made again on the next request.
    EXPECT_EQ(assets::embedded_file(k)->gzip.get(), f->gzip.get()) << k;
  }
  auto index = assets::embedded_file("/index.html");
  ASSERT_TRUE(index);
  EXPECT_TRUE(index->gzip) << "the start page should shrink";
  EXPECT_GT(with_form, 0);
}

TEST(ServeUiFile, GzipGoesOnlyToBrowsersThatAcceptIt) {
  auto gz = std::make_shared<const std::string>("GZ");
  UiSource src = UiSource::embedded([gz](std::string_view name) -> std::optional<UiFile> {
    if (name == "index.html") return UiFile{"<start>", "text/html; charset=utf-8", gz};
    if (name == "pic.png") return UiFile{"PNG", "image/png", nullptr};
    return std::nullopt;
  });
  struct Case {
    const char* target;
    const char* accept;
    const char* body;
    const char* encoding;
    const char* vary;
  } cases[] = {
      {"/", "gzip, deflate, br", "GZ", "gzip", "Accept-Encoding"},
      {"/village", "br;q=1.0, gzip;q=0.8", "GZ", "gzip", "Accept-Encoding"},
      {"/", "", "<start>", "", "Accept-Encoding"},
      {"/", "gzip;q=0", "<start>", "", "Accept-Encoding"},
      {"/", "identity", "<start>", "", "Accept-Encoding"},
      {"/pic.png", "gzip", "PNG", "", ""},
  };
  for (const Case& c : cases) {
    HttpReply r = serve_ui_file(src, c.target, c.accept);
    EXPECT_EQ(r.status, 200u) << c.target << " " << c.accept;
    EXPECT_EQ(r.body, c.body) << c.target << " " << c.accept;
    EXPECT_EQ(r.content_encoding, c.encoding) << c.target << " " << c.accept;
    EXPECT_EQ(r.vary, c.vary) << c.target << " " << c.accept;
  }
}

TEST(AcceptsGzip, ReadsCodingsAndQValues) {
  struct Case {
    const char* header;
    bool want;
  } cases[] = {
      {"gzip", true},
      {"GZIP", true},
      {"x-gzip", true},
      {" deflate , gzip ", true},
      {"gzip;q=0.001", true},
      {"gzip; q=1", true},
      {"gzip;q=0", false},
      {"gzip;q=0.000", false},
      {"gzip ; Q = 0.0", false},
      {"*", true},
      {"*;q=0", false},
      {"*, gzip;q=0", false},
      {"gzip;q=0, *", false},
      {"deflate, br", false},
      {"gzipper", false},
      {"", false},
      {",,,;;;", false},
      {"gzip;level=9", true},
  };
  for (const Case& c : cases) EXPECT_EQ(accepts_gzip(c.header), c.want) << "\"" << c.header << "\"";
}

// Any bytes in the header end in an answer: a seeded random walk over the
// pieces that matter, and raw bytes, with fixed seeds so a failure repeats.
TEST(AcceptsGzip, FuzzedHeadersAlwaysAnswer) {
  const char* atoms[] = {"gzip", "x-gzip", "*", "q",  "=",  "0",    "1", ".",
                         ";",    ",",      " ", "\t", "br", "\xff", "\0"};
  std::mt19937_64 rng(40);
  for (int i = 0; i < 20000; ++i) {
    std::string h;
    int n = static_cast<int>(rng() % 24);
    for (int j = 0; j < n; ++j) {
      if (rng() % 8 == 0) {
        h.push_back(static_cast<char>(rng() & 0xff));
      } else {
        h += atoms[rng() % (sizeof atoms / sizeof *atoms)];
      }
    }
    bool got = accepts_gzip(h);
    // Without the letters of gzip or a "*", nothing is accepted.
    if (h.find("gzip") == std::string::npos && h.find('*') == std::string::npos) {
      EXPECT_FALSE(got) << h;
    }
  }
}

TEST(EmbeddedAssets, PercentDecoding) {
  EXPECT_EQ(assets::percent_decode("a%20b%2Fc"), "a b/c");
  EXPECT_EQ(assets::percent_decode("100%"), "100%");
  EXPECT_EQ(assets::percent_decode("%zz%4"), "%zz%4");
}

}  // namespace
}  // namespace vorlen::bridge
