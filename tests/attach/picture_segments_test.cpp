// Pictures whose cost is in their segments rather than their pixels: a
// JPEG behind a hundred thousand small EXIF segments held a preparation for
// minutes (libvips keeps every application segment, each one added at the
// end of a list it walks from its start). Every segment is counted as the
// file is read, the orientation is read from the first EXIF segment alone,
// a file past the bound of segments is refused, and a preparation past its
// time stops there, so that no file holds the turns of the others.
#include <gtest/gtest.h>

#include "core/attach/extract.h"
#include "tests/attach/fixtures.h"
#include "tests/attach/segments.h"

// A namespace of its own: the test files are built as one.
namespace vorlen::attach::picture_segments {
namespace {

using namespace testing;
using namespace std::string_literals;

const std::pair<int, int> kRefused{0, 0};

struct SegmentCase {
  std::string name;
  std::string bytes;
  std::pair<int, int> copy;  // kRefused: no copy
};

void expect_copies(const fs::path& folder, const std::vector<SegmentCase>& cases,
                   const std::string& extension) {
  for (const SegmentCase& c : cases) {
    const fs::path file = folder / (c.name + extension);
    write_bytes(file, c.bytes);
    EXPECT_EQ(prepare_picture(file), c.copy != kRefused) << c.name;
    EXPECT_EQ(picture_size(model_picture_path(file)), c.copy) << c.name;
    fs::remove(file);
    fs::remove(model_picture_path(file));
  }
}

// A JPEG of 64 × 32 whose EXIF says it is turned (6: a quarter turn), so
// that its copy is 32 × 64 when the orientation is read and applied.
TEST(PictureSegments, AJpegOfCountlessSegmentsIsRefusedAndAFewAreReadOnce) {
  const fs::path folder = fresh_folder("jpeg-segments");
  make_picture(folder / "plain.jpg", 64, 32);
  make_picture(folder / "progressive.jpg", 64, 32, 3, 0, "[interlace]");
  const std::string jpeg = read_bytes(folder / "plain.jpg");
  const std::string turned = exif_orientation(6);
  const std::string other = exif_orientation(3);
  const std::pair<int, int> upright{32, 64};
  const std::string xmp =
      jpeg_segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>", 41));
  const std::string tables = jpeg_segment(0xDB, std::string(1, '\0') + std::string(64, '\1'));
  // Application segments of each kind libvips kept: ICC, IPTC and Adobe.
  const std::string kept = jpeg_segment(0xE2, "ICC_PROFILE") + jpeg_segment(0xED, "Photoshop") +
                           jpeg_segment(0xEE, std::string(32, 'x'));
  // Segments between the first scan of a progressive JPEG and the next.
  std::string between = read_bytes(folder / "progressive.jpg");
  const std::size_t second_scan = between.find("\xff\xc4", between.find("\xff\xda"));
  ASSERT_NE(second_scan, std::string::npos);
  std::string comments;
  for (int i = 0; i < 100'000; ++i) comments += jpeg_segment(0xFE, "x");
  between.insert(second_scan, comments);

  const std::vector<SegmentCase> cases = {
      {"a few", with_segments(jpeg, turned, other, 3), upright},
      // The first EXIF segment is read, whatever the others say.
      {"4,000 EXIF segments behind the first", with_segments(jpeg, turned, other, 4'000), upright},
      {"an XMP segment before the EXIF one", with_segments(jpeg, xmp + turned, other, 10), upright},
      {"EXIF in Intel's byte order", with_segments(jpeg, exif_orientation(8, false), "", 0),
       upright},
      {"4,000 comments", with_segments(jpeg, turned, jpeg_segment(0xFE, "x"), 4'000), upright},
      {"3,900 segments that libvips kept", with_segments(jpeg, turned, kept, 1'300), upright},
      // 21 to 116 seconds each before, 17 minutes and more for 330,000.
      {"100,000 EXIF segments (3.6 MB)", with_segments(jpeg, turned, other, 100'000), kRefused},
      {"330,000 EXIF segments (11.9 MB)", with_segments(jpeg, turned, other, 330'000), kRefused},
      {"100,000 comments", with_segments(jpeg, turned, jpeg_segment(0xFE, "x"), 100'000), kRefused},
      {"100,000 quantisation tables", with_segments(jpeg, turned, tables, 100'000), kRefused},
      {"100,000 comments between two scans", between, kRefused},
  };
  expect_copies(folder, cases, ".jpg");
}

// The other formats' repeated parts: a PNG's chunks (libpng keeps at most
// a thousand and reads over the rest; the orientation comes from its EXIF
// chunk; no chunk may claim more than the file holds) and a WebP's chunks
// (libwebp lists every one before decoding).
TEST(PictureSegments, PngAndWebpChunksAreCounted) {
  const fs::path folder = fresh_folder("chunk-segments");
  make_plain_png(folder / "plain.png", 64, 32, 3, 8);
  const std::string png = read_bytes(folder / "plain.png");
  // A PNG's EXIF chunk holds the TIFF header on, without "Exif\0\0".
  const std::string exif = png_chunk("eXIf", exif_orientation(6).substr(10));
  const std::string text = png_chunk("tEXt", std::string("Comment\0x", 9));
  const std::string unknown = png_chunk("zzZz", "ab");
  const std::pair<int, int> upright{32, 64}, as_it_is{64, 32};
  expect_copies(folder,
                {
                    {"upright", with_chunks(png, exif, "", 0), upright},
                    {"100,000 texts", with_chunks(png, exif, text, 100'000), upright},
                    {"100,000 unknown chunks", with_chunks(png, exif, unknown, 100'000), upright},
                    {"100,000 EXIF chunks", with_chunks(png, "", exif, 100'000), upright},
                    {"no EXIF", with_chunks(png, "", text, 10), as_it_is},
                    // libpng made a buffer of 2 GB, and wrote zeros all over it, for
                    // the length of this chunk.
                    {"a text chunk that claims 2 GB",
                     with_chunks(png, "", "\x7f\xff\xff\xf0tEXtComment"s, 1), kRefused},
                },
                ".png");

  make_picture(folder / "lossy.webp", 64, 32);
  const std::string webp = read_bytes(folder / "lossy.webp");
  // Its image chunk, in a file of empty unknown chunks before it.
  const std::size_t image = webp.find("VP8 ");
  ASSERT_NE(image, std::string::npos);
  auto le32 = [](std::size_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
  };
  auto webp_of = [&](std::size_t empty) {
    std::string body = "WEBPVP8X" + le32(10) + std::string(4, '\0') + "\x3f\0\0\x1f\0\0"s;
    for (std::size_t i = 0; i < empty; ++i) body += "ZZZZ" + le32(0);
    body += webp.substr(image);
    return "RIFF" + le32(body.size()) + body;
  };
  expect_copies(folder,
                {
                    {"1,000 empty chunks", webp_of(1'000), as_it_is},
                    // Some 60 MB listed before, for each million.
                    {"100,000 empty chunks", webp_of(100'000), kRefused},
                },
                ".webp");
}

// Damaged heads of files whose segments are read here (a JPEG's markers
// and its EXIF in either byte order, a PNG's EXIF chunk, a WebP's chunks):
// each ends in a copy or none, never a crash, a hang or a half-written
// copy. The seed is fixed, so a failure reproduces.
TEST(PictureSegments, DamagedSegmentsAndExif) {
  const fs::path folder = fresh_folder("damaged-segments");
  make_picture(folder / "plain.jpg", 64, 32);
  make_plain_png(folder / "plain.png", 64, 32, 3, 8);
  make_picture(folder / "lossy.webp", 64, 32);
  const std::string jpeg = read_bytes(folder / "plain.jpg");
  const std::string png = read_bytes(folder / "plain.png");
  const std::vector<PictureSeed> seeds = {
      {"motorola.jpg", with_segments(jpeg, exif_orientation(6), jpeg_segment(0xFE, "x"), 3)},
      {"intel.jpg", with_segments(jpeg, exif_orientation(8, false), exif_orientation(3), 3)},
      {"exif.png", with_chunks(png, png_chunk("eXIf", exif_orientation(6).substr(10)),
                               png_chunk("tEXt", std::string("a\0b", 3)), 3)},
      {"lossy.webp", read_bytes(folder / "lossy.webp")},
  };
  std::mt19937_64 rng(0x5e9e7e75);
  int made = 0, refused = 0;
  for (int i = 0; i < 1500; ++i) {
    const PictureSeed& seed =
        seeds[std::uniform_int_distribution<std::size_t>(0, seeds.size() - 1)(rng)];
    // The damage falls among the segments, before the picture's data.
    const std::size_t head = std::min<std::size_t>(seed.bytes.size(), 160);
    const std::string bytes =
        damaged_copy(rng, seed.bytes.substr(0, head)) + seed.bytes.substr(head);
    const fs::path file = folder / (std::to_string(i) + "-" + seed.name);
    write_bytes(file, bytes);
    const bool prepared = prepare_picture(file);
    const fs::path copy = model_picture_path(file);
    ASSERT_EQ(fs::exists(copy), prepared) << seed.name << " #" << i;
    if (prepared) {
      auto [width, height] = picture_size(copy);
      EXPECT_GT(std::min(width, height), 0) << seed.name << " #" << i;
      ++made;
    } else {
      ++refused;
    }
    fs::remove(file);
    fs::remove(copy);
  }
  EXPECT_GT(made, 100);
  EXPECT_GT(refused, 100);
}

// A preparation past its time stops at its next step, whatever the format,
// and leaves no copy; with its time it is made.
TEST(PictureTime, APreparationPastItsTimeStopsAndLeavesNoCopy) {
  const fs::path folder = fresh_folder("picture-time");
  make_picture(folder / "small.png", 300, 200);
  make_picture(folder / "small.jpg", 300, 200);
  make_picture(folder / "small.webp", 300, 200);
  make_picture(folder / "small.gif", 300, 200);
  for (const char* name : {"small.png", "small.jpg", "small.webp", "small.gif"}) {
    const fs::path file = folder / name;
    EXPECT_FALSE(prepare_picture(file, kPictureMaxPixels, kPictureMaxHeldBytes,
                                 std::chrono::milliseconds(0)))
        << name;
    EXPECT_FALSE(fs::exists(model_picture_path(file))) << name;
    EXPECT_TRUE(prepare_picture(file)) << name;
  }
  // Pictures that take a second or more stop within their time, part-way.
  make_plain_png(folder / "square-16.png", 10'000, 10'000, 4, 16);
  make_picture(folder / "square.webp", 6'000, 6'000, 3, 0, "[effort=0]");
  for (const char* name : {"square-16.png", "square.webp"}) {
    const fs::path file = folder / name;
    EXPECT_FALSE(prepare_picture(file, kPictureMaxPixels, kPictureMaxHeldBytes,
                                 std::chrono::milliseconds(50)))
        << name;
    EXPECT_FALSE(fs::exists(model_picture_path(file))) << name;
  }
}

}  // namespace
}  // namespace vorlen::attach::picture_segments
