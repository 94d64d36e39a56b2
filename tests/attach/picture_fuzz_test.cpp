// Damaged pictures: a seeded random driver for the picture readers (mutated
// PNG, JPEG, GIF and WebP files end in a copy or none, never a crash, a
// hang or a half-written copy), and damaged JPEGs attached one after
// another from several connections at once beside busy loops, each answered
// as an unreadable picture while the program carries on. Seeds are fixed,
// so a failure reproduces.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/attach/attach.h"
#include "core/attach/extract.h"
#include "core/base/base64.h"
#include "tests/attach/fixtures.h"
#include "tests/chat/chat_fixture.h"

// A namespace of its own: the test files are built as one.
namespace vorlen::attach::picture_fuzz {
namespace {

using namespace testing;
TEST(PictureFuzz, DamagedFilesOfEveryFormat) {
  fs::path folder = fresh_folder("picture-fuzz");
  const std::vector<PictureSeed> seeds = picture_seeds(folder);
  for (const PictureSeed& s : seeds) {
    write_bytes(folder / s.name, s.bytes);
    ASSERT_TRUE(prepare_picture(folder / s.name)) << s.name;
  }
  std::mt19937_64 rng(0x9a7c0b11);
  int made = 0, refused = 0;
  for (int i = 0; i < 2000; ++i) {
    const PictureSeed& seed =
        seeds[std::uniform_int_distribution<std::size_t>(0, seeds.size() - 1)(rng)];
    const fs::path file = folder / (std::to_string(i) + "-" + seed.name);
    const std::string bytes = damaged_copy(rng, seed.bytes);
    write_bytes(file, bytes);
    const bool prepared = prepare_picture(file);
    const fs::path copy = model_picture_path(file);
    ASSERT_EQ(fs::exists(copy), prepared) << seed.name << " #" << i;
    if (prepared) {
      auto [width, height] = picture_size(copy);
      EXPECT_GT(std::min(width, height), 0) << seed.name << " #" << i;
      EXPECT_LE(std::max(width, height), kModelPictureSide) << seed.name << " #" << i;
      ++made;
    } else {
      ++refused;
    }
    fs::remove(file);
    fs::remove(copy);
  }
  // Damage of both kinds was met: some pictures still read, others not.
  EXPECT_GT(made, 100);
  EXPECT_GT(refused, 100);
}

// Inks become colours as Adobe's programs store them (inverted, marked by
// an Adobe marker) and as others do; progressive or not.
TEST(Pictures, ACmykJpegKeepsItsColours) {
  fs::path folder = fresh_folder("cmyk");
  struct Case {
    std::string name;
    std::array<unsigned char, 4> ink;
    std::array<int, 3> colour;
  };
  const Case cases[] = {
      {"red", {0, 255, 255, 0}, {255, 0, 0}},         {"cyan", {255, 0, 0, 0}, {0, 255, 255}},
      {"black", {0, 0, 0, 255}, {0, 0, 0}},           {"paper", {0, 0, 0, 0}, {255, 255, 255}},
      {"half grey", {0, 0, 0, 128}, {127, 127, 127}},
  };
  for (const Case& c : cases) {
    for (int form = 0; form < 3; ++form) {
      const bool progressive = form != 1, adobe = form != 2;
      const std::string name =
          c.name + (progressive ? " progressive" : " baseline") + (adobe ? "" : " without Adobe");
      const fs::path file = folder / (name + ".jpg");
      write_bytes(file, make_cmyk_jpeg(64, 48, c.ink, progressive, adobe));
      ASSERT_TRUE(prepare_picture(file)) << name;
      EXPECT_EQ(picture_size(model_picture_path(file)), (std::pair<int, int>{64, 48})) << name;
      VipsImage* copy = vips_image_new_from_file(model_picture_path(file).c_str(), nullptr);
      ASSERT_NE(copy, nullptr) << name;
      double* pixel = nullptr;
      int bands = 0;
      // Away from the stripes, which move black a little.
      ASSERT_EQ(vips_getpoint(copy, &pixel, &bands, 4, 4, nullptr), 0) << name;
      ASSERT_EQ(bands, 3) << name;
      for (int b = 0; b < 3; ++b) EXPECT_NEAR(pixel[b], c.colour[b], 12) << name << " band " << b;
      g_free(pixel);
      g_object_unref(copy);
    }
  }
}

// A grey progressive JPEG of 64 × 48 in two scans: the DC of each block
// to full precision, then the rest.
std::string grey_jpeg_of_two_scans() {
  static const jpeg_scan_info scans[] = {{1, {0}, 0, 0, 0, 0}, {1, {0}, 1, 63, 0, 0}};
  return encode_jpeg(
      64, 48, 1, JCS_GRAYSCALE,
      [](jpeg_compress_struct& info) {
        info.scan_info = scans;
        info.num_scans = 2;
      },
      [](std::vector<unsigned char>& row, int) {
        for (int x = 0; x < 64; ++x) row[x] = static_cast<unsigned char>(x * 4);
      });
}

// A JPEG held whole while it is decoded (progressive) is counted from its
// header at its components' own sampling, and a progressive JPEG of
// countless scans is refused before it has passed over its coefficients
// for each.
TEST(Pictures, AJpegHeldWholeIsCountedAndItsScansBounded) {
  fs::path folder = fresh_folder("jpeg-held");
  // 2,000 × 1,500 with subsampled chroma: 9 MB of coefficients beside
  // the small picture of 9 MB, refused under 16 MiB; with full chroma 18
  // MB of coefficients alone, refused under 24 MiB, and the baseline one
  // (never held whole) made within either.
  make_picture(folder / "sub.jpg", 2000, 1500, 3, 0, "[interlace]");
  make_picture(folder / "full.jpg", 2000, 1500, 3, 0, "[interlace,subsample-mode=off]");
  make_picture(folder / "base.jpg", 2000, 1500, 3, 0, "[subsample-mode=off]");
  EXPECT_FALSE(prepare_picture(folder / "sub.jpg", kPictureMaxPixels, 16u << 20));
  EXPECT_TRUE(prepare_picture(folder / "sub.jpg", kPictureMaxPixels, 24u << 20));
  EXPECT_FALSE(prepare_picture(folder / "full.jpg", kPictureMaxPixels, 24u << 20));
  EXPECT_TRUE(prepare_picture(folder / "full.jpg", kPictureMaxPixels, 32u << 20));
  EXPECT_TRUE(prepare_picture(folder / "base.jpg", kPictureMaxPixels, 16u << 20));

  // A progressive JPEG whose first scan (the DC of each block, to full
  // precision, which a later scan may say again) is said again and again:
  // each is a valid scan that libjpeg would decode.
  const std::string jpeg = grey_jpeg_of_two_scans();
  const std::size_t sos = jpeg.find("\xff\xda");
  const std::size_t next = jpeg.find("\xff\xc4", sos + 2);  // the second scan's table
  ASSERT_NE(next, std::string::npos);
  const std::string first_scan = jpeg.substr(sos, next - sos);
  for (int scans : {400, 600}) {
    std::string many = jpeg.substr(0, next);
    for (int i = 1; i < scans; ++i) many += first_scan;
    many += jpeg.substr(next);
    const fs::path file = folder / ("scans-" + std::to_string(scans) + ".jpg");
    write_bytes(file, many);
    EXPECT_EQ(prepare_picture(file), scans < 500) << scans;
  }
}

// Uploads through the operation, from `connections` threads at once.
struct Uploads : chat::testing::ChatEngine {
  Result<Json> attach(const std::string& name, const std::string& bytes) {
    Rpc::Attach r;
    r.agent_id = mayor;
    r.name = name;
    r.data = base64_encode(bytes);
    return rpc::dispatch_rpc(state, Rpc(r));
  }
};

// Damaged copies of one small progressive CMYK JPEG, attached one after
// another by four connections beside two busy loops: libvips' own JPEG
// reading ended the whole program (an assertion in its thread pool, when
// a JPEG fails part-way) after about two thousand of them. Every upload is
// answered, each picture that cannot be read is stored as unreadable and
// the program carries on.
TEST(PictureFuzz, ManyDamagedJpegsAttachedAtOnce) {
  Uploads u;
  const std::string seed = make_cmyk_jpeg(64, 48, {0, 200, 200, 20});
  ASSERT_LT(seed.size(), 1200u);
  constexpr int kConnections = 4;
  constexpr int kEach = 650;  // 2,600 in all
  std::atomic<bool> done{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < 2; ++i) {
    busy.emplace_back([&done] {
      volatile std::uint64_t spin = 0;
      while (!done.load(std::memory_order_relaxed)) spin = spin + 1;
    });
  }
  std::atomic<int> unreadable{0}, readable{0}, failed{0};
  std::atomic<std::int64_t> an_unreadable{0};
  std::vector<std::thread> connections;
  for (int c = 0; c < kConnections; ++c) {
    connections.emplace_back([&, c] {
      std::mt19937_64 rng(0x51ce0000 + c);
      for (int i = 0; i < kEach; ++i) {
        auto r = u.attach("damaged.jpg", damaged_copy(rng, seed));
        if (!r.ok()) {
          ++failed;
          continue;
        }
        if ((*r)["readable"].get<bool>()) {
          ++readable;
        } else {
          ++unreadable;
          an_unreadable = (*r)["id"].get<std::int64_t>();
        }
      }
    });
  }
  for (auto& t : connections) t.join();
  done = true;
  for (auto& t : busy) t.join();

  EXPECT_EQ(failed, 0);
  EXPECT_EQ(readable + unreadable, kConnections * kEach);
  EXPECT_GT(unreadable, 100);
  EXPECT_GT(readable, 100);
  // Each stored row agrees with its copy: a readable picture has one, an
  // unreadable one none.
  auto rows = u.state->lock_db()->query_all("SELECT path, text IS NOT NULL FROM attachments");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), static_cast<std::size_t>(kConnections * kEach));
  for (const db::Row& row : *rows) {
    const fs::path path = stored_attachment_path(*u.state, row.get<std::string>(0).value());
    EXPECT_EQ(fs::exists(model_picture_path(path)), row.get<bool>(1).value()) << path;
  }
  // An unreadable picture reaches the agent as one.
  auto text = message_with_attachments(*u.state, u.mayor, "look", {an_unreadable.load()});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "look\n\n[Attached image: damaged.jpg. Its contents can't be read (a scanned "
            "PDF, or a kind of file Dunmir doesn't read), so ask the human about it if you "
            "need them.]");
  // And a whole one, after all of that, is prepared.
  auto whole = u.attach("whole.jpg", seed);
  ASSERT_TRUE(whole.ok());
  EXPECT_TRUE((*whole)["readable"].get<bool>());
}

}  // namespace
}  // namespace vorlen::attach::picture_fuzz
