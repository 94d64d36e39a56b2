// Small files for the attachment tests, made on the spot: ZIP archives
// (Office files) written with minizip, PDFs with a text layer or without,
// pictures written with libvips (CMYK JPEGs with libjpeg, WebPs at the
// pixel bound with libwebp), and stand-in PDF readers.
#pragma once

#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>
#include <webp/encode.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/base/file_bytes.h"
#include "tests/base/temp_folder.h"

// After <cstdio> and <cstddef>, above: it needs FILE and size_t.
#include <jpeglib.h>

namespace vorlen::attach::testing {

namespace fs = std::filesystem;
using test_support::read_bytes;
using test_support::write_bytes;

inline fs::path fresh_folder(const std::string& name) {
  return vorlen::test_support::temp_folder("attach", name);
}

// A ZIP archive of the entries, deflated, in the order given.
inline std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  fs::path file = fresh_folder("zip") / "a.zip";
  zipFile zip = zipOpen64(file.c_str(), APPEND_STATUS_CREATE);
  if (!zip) throw std::runtime_error("zipOpen64 failed");
  for (const auto& [name, content] : entries) {
    zip_fileinfo info{};
    if (zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                              Z_DEFAULT_COMPRESSION, 1) != ZIP_OK ||
        zipWriteInFileInZip(zip, content.data(), static_cast<unsigned>(content.size())) != ZIP_OK ||
        zipCloseFileInZip(zip) != ZIP_OK) {
      throw std::runtime_error("writing " + name);
    }
  }
  zipClose(zip, nullptr);
  std::string bytes = read_bytes(file);
  fs::remove_all(file.parent_path());
  return bytes;
}

// A .docx whose document holds the paragraphs, each one text run.
inline std::string make_docx(const std::vector<std::string>& paragraphs) {
  std::string body;
  for (const auto& p : paragraphs) body += "<w:p><w:r><w:t>" + p + "</w:t></w:r></w:p>";
  return make_zip({{"[Content_Types].xml", "<Types/>"},
                   {"word/document.xml", "<?xml version=\"1.0\"?><w:document><w:body>" + body +
                                             "</w:body></w:document>"}});
}

// A PDF of one page per text, Helvetica; an empty text gives a page with
// nothing on it, as a scan without a text layer reads.
inline std::string make_pdf(const std::vector<std::string>& pages) {
  std::vector<std::string> objects;
  std::string kids;
  const int first_page = 4;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    kids += std::to_string(first_page + 2 * i) + " 0 R ";
  }
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) +
                    " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    std::string content = pages[i].empty() ? "" : "BT /F1 18 Tf 72 700 Td (" + pages[i] + ") Tj ET";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " +
                      std::to_string(first_page + 2 * i + 1) +
                      " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                      "\nendstream");
  }
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t off : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// Writes a picture of `width` × `height` with `bands` bands (4: with
// transparency) in the format of the file's extension; `orientation` is
// the EXIF orientation tag, 0 for none; `options` are the saver's, in
// libvips' "[name,name=value]" form; `deep` makes 16 bits a sample.
inline void make_picture(const fs::path& file, int width, int height, int bands = 3,
                         int orientation = 0, const std::string& options = "", bool deep = false) {
  static const bool ready = VIPS_INIT("attach-tests") == 0;
  if (!ready) throw std::runtime_error("libvips did not start");
  VipsImage* black = nullptr;
  if (vips_black(&black, width, height, "bands", bands, nullptr) != 0)
    throw std::runtime_error("vips_black");
  VipsImage* grey = nullptr;
  vips_linear1(black, &grey, 1.0, 128.0, "uchar", TRUE, nullptr);
  g_object_unref(black);
  if (bands == 4 || bands == 2) {
    vips_image_set_int(grey, "interpretation",
                       bands == 4 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W);
  }
  if (deep) {
    VipsImage* wide = nullptr;
    vips_linear1(grey, &wide, 256.0, 0.0, nullptr);
    VipsImage* ushort = nullptr;
    vips_cast(wide, &ushort, VIPS_FORMAT_USHORT, nullptr);
    g_object_unref(wide);
    g_object_unref(grey);
    grey = ushort;
    vips_image_set_int(grey, "interpretation",
                       bands >= 3 ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_GREY16);
  }
  if (orientation) vips_image_set_int(grey, "orientation", orientation);
  int failed = vips_image_write_to_file(grey, (file.string() + options).c_str(), nullptr);
  g_object_unref(grey);
  if (failed) throw std::runtime_error(std::string("writing a picture: ") + vips_error_buffer());
}

// A JPEG of `width` × `height` written with libjpeg into memory: `setup`
// sets what the defaults leave (quality, scans, markers), `fill` writes the
// samples of row `y`.
inline std::string encode_jpeg(int width, int height, int components, J_COLOR_SPACE space,
                               const std::function<void(jpeg_compress_struct&)>& setup,
                               const std::function<void(std::vector<unsigned char>&, int)>& fill) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* bytes = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &bytes, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = components;
  info.in_color_space = space;
  jpeg_set_defaults(&info);
  setup(info);
  jpeg_start_compress(&info, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * components);
  while (info.next_scanline < info.image_height) {
    fill(row, static_cast<int>(info.next_scanline));
    JSAMPROW line = row.data();
    jpeg_write_scanlines(&info, &line, 1);
  }
  jpeg_finish_compress(&info);
  std::string out(reinterpret_cast<const char*>(bytes), size);
  jpeg_destroy_compress(&info);
  std::free(bytes);
  return out;
}

// A CMYK JPEG of `width` × `height` as Adobe's programs write them (an
// Adobe marker and the inks stored inverted), or as others do when `adobe`
// is false (neither). Its inks are `ink` (cyan, magenta, yellow, black; 255
// is full) with a faint stripe of black in every other 8 × 8 block,
// progressive unless `progressive` is false. Small: a progressive 64 × 48
// is about 800 bytes.
inline std::string make_cmyk_jpeg(int width, int height, std::array<unsigned char, 4> ink,
                                  bool progressive = true, bool adobe = true) {
  return encode_jpeg(
      width, height, 4, JCS_CMYK,
      [&](jpeg_compress_struct& info) {
        // The defaults give CMYK the Adobe marker.
        info.write_Adobe_marker = adobe ? TRUE : FALSE;
        jpeg_set_quality(&info, 75, TRUE);
        if (progressive) jpeg_simple_progression(&info);
      },
      [&](std::vector<unsigned char>& row, int y) {
        for (int x = 0; x < width; ++x) {
          const int stripe = (x / 8 + y / 8) % 2 ? 12 : 0;
          for (int b = 0; b < 4; ++b) {
            const int amount = std::min(255, ink[b] + (b == 3 ? stripe : 0));
            row[static_cast<std::size_t>(x) * 4 + b] =
                static_cast<unsigned char>(adobe ? 255 - amount : amount);
          }
        }
      });
}

// Small pictures of every format read, in the shapes their readers take
// apart (PNG plain and interlaced with transparency; JPEG baseline,
// progressive, grey, and CMYK of both kinds; a GIF; WebP lossy and
// lossless): seeds for damaged copies.
struct PictureSeed {
  std::string name;
  std::string bytes;
};
inline std::vector<PictureSeed> picture_seeds(const fs::path& folder) {
  auto made = [&](const std::string& name, int bands, const std::string& options = "") {
    make_picture(folder / name, 80, 60, bands, 0, options);
    return PictureSeed{name, read_bytes(folder / name)};
  };
  return {
      made("plain.png", 3),
      made("interlaced.png", 4, "[interlace]"),
      made("baseline.jpg", 3),
      made("progressive.jpg", 3, "[interlace]"),
      made("grey.jpg", 1),
      {"cmyk.jpg", make_cmyk_jpeg(64, 48, {0, 200, 200, 20})},
      {"cmyk-baseline.jpg", make_cmyk_jpeg(64, 48, {0, 200, 200, 20}, false)},
      made("frame.gif", 3),
      made("lossy.webp", 3),
      made("lossless.webp", 4, "[lossless]"),
  };
}

// A copy of a file with a few damages of the kinds a file meets: bytes
// changed (mostly one, as a bad sector or a flipped bit does), a run
// overwritten, bytes dropped or repeated, the end cut off. The first two
// bytes stay, so the reader the file's kind names meets the damage.
inline std::string damaged_copy(std::mt19937_64& rng, std::string bytes) {
  auto pick = [&rng](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  const int edits = 1 + static_cast<int>(pick(4));
  for (int e = 0; e < edits && bytes.size() > 2; ++e) {
    const std::size_t at = 2 + pick(bytes.size() - 2);
    switch (pick(8)) {
      case 0: bytes.erase(at, 1 + pick(32)); break;
      case 1: {
        const std::string again = bytes.substr(at, 1 + pick(32));
        bytes.insert(at, again);
        break;
      }
      case 2: bytes.resize(at); break;
      case 3:
        for (std::size_t n = 1 + pick(16); n > 0 && at + n <= bytes.size(); --n) {
          bytes[at + n - 1] = static_cast<char>(pick(256));
        }
        break;
      case 4: bytes[at] = static_cast<char>(bytes[at] ^ (1 << pick(8))); break;
      default: bytes[at] = static_cast<char>(pick(256)); break;
    }
  }
  return bytes;
}

// A PNG, not interlaced, written without libvips: `bands` of `depth` (8 or
// 16) bits each, every row alike, its samples the 64 bytes 0x40 to 0x7f
// over and over. (Samples all of one value would compress further, but
// zlib copies a repeated byte back several times slower than a longer
// pattern, and the tests decode gigabytes of them.) The picture's bytes
// are a few pieces of about a megabyte, each repeated: runs of whole rows,
// or, where a row is longer, a row's start and then its samples a megabyte
// at a time. Each piece is compressed once and written as often as it
// comes; a full flush ends its compressed bytes, so they refer to nothing
// before them and read the same wherever they stand. A hundred million
// pixels take a fraction of a second to write, in a few hundredths of
// their bytes.
inline void make_plain_png(const fs::path& file, std::uint32_t width, std::uint32_t height,
                           int bands, int depth) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  auto put32 = [](std::string& to, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) to += static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  };
  auto chunk = [&](const char* type, std::string_view data) {
    std::string bytes;
    put32(bytes, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type, 4) + std::string(data);
    bytes += body;
    put32(bytes, static_cast<std::uint32_t>(
                     crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  out.write("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put32(header, width);
  put32(header, height);
  const char colour_type[] = {0, 0, 4, 2, 6};
  header += {static_cast<char>(depth), colour_type[bands], 0, 0, 0};
  chunk("IHDR", header);

  // Each row is filter type 0 and its samples.
  auto samples_from = [](std::size_t start, std::size_t n) {
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(0x40 + (start + i) % 64);
    return bytes;
  };
  struct Piece {
    std::string bytes;
    std::uint32_t times;
  };
  constexpr std::size_t kPiece = 1 << 20;
  const std::size_t samples = std::size_t{width} * bands * depth / 8;
  std::vector<Piece> pieces;
  if (samples < kPiece) {
    const std::string row = '\0' + samples_from(0, samples);
    const auto per_run =
        static_cast<std::uint32_t>(std::clamp<std::size_t>(kPiece / row.size(), 1, height));
    auto rows = [&](std::uint32_t n) {
      std::string run;
      for (std::uint32_t i = 0; i < n; ++i) run += row;
      return run;
    };
    pieces.push_back({rows(per_run), height / per_run});
    pieces.push_back({rows(height % per_run), 1});
  } else {
    for (std::uint32_t y = 0; y < height; ++y) {
      pieces.push_back({'\0' + samples_from(0, samples % kPiece), 1});
      pieces.push_back(
          {samples_from(samples % kPiece, kPiece), static_cast<std::uint32_t>(samples / kPiece)});
    }
  }

  // Raw deflate: the zlib header is written here, and its checksum
  // combined from the pieces'.
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  auto squeeze = [&z](std::string_view data, int flush) {
    std::string made;
    std::string buffer(1 << 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer.data());
      z.avail_out = static_cast<uInt>(buffer.size());
      rc = deflate(&z, flush);
      made.append(buffer.data(), buffer.size() - z.avail_out);
    } while (z.avail_in > 0 || z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    return made;
  };
  chunk("IDAT", "\x78\xda");
  uLong sum = adler32(0, nullptr, 0);
  for (const Piece& p : pieces) {
    if (p.bytes.empty() || p.times == 0) continue;
    const std::string packed = squeeze(p.bytes, Z_FULL_FLUSH);
    const uLong piece_sum =
        adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(p.bytes.data()),
                static_cast<uInt>(p.bytes.size()));
    for (std::uint32_t i = 0; i < p.times; ++i) {
      chunk("IDAT", packed);
      sum = adler32_combine(sum, piece_sum, static_cast<z_off_t>(p.bytes.size()));
    }
  }
  std::string last = squeeze({}, Z_FINISH);
  deflateEnd(&z);
  put32(last, static_cast<std::uint32_t>(sum));
  chunk("IDAT", last);
  chunk("IEND", "");
  if (!out) throw std::runtime_error("writing " + file.string());
}

// A GIF whose screen and only frame declare `width` × `height` and whose
// data draws one pixel: what its header says, at almost no cost.
inline void make_declared_gif(const fs::path& file, std::uint16_t width, std::uint16_t height) {
  auto le16 = [](std::uint16_t v) {
    return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
  };
  std::string gif = "GIF89a" + le16(width) + le16(height) + std::string("\x80\0\0", 3);
  gif += std::string("\0\0\0\xff\xff\xff", 6);  // two colours
  gif += "," + le16(0) + le16(0) + le16(width) + le16(height) + std::string(1, '\0');
  // Code size 2: a clear code, colour 0 and the end, then the trailer.
  gif += std::string("\x02\x02\x44\x01\x00\x3b", 6);
  write_bytes(file, gif);
}

// A lossy WebP of `width` × `height` mid-grey pixels, coded with libwebp's
// fastest method straight from its luma and chroma planes. libvips'
// writer, from an RGB picture, takes about ten times as long for a file
// of the same kind and size: seconds for each picture at the pixel bound,
// and minutes on a crowded machine.
inline void make_grey_webp(const fs::path& file, int width, int height) {
  WebPConfig config;
  WebPPicture picture;
  if (!WebPConfigInit(&config) || !WebPPictureInit(&picture)) {
    throw std::runtime_error("libwebp's version");
  }
  config.method = 0;
  picture.width = width;
  picture.height = height;
  picture.use_argb = 0;
  if (!WebPPictureAlloc(&picture)) throw std::runtime_error("a WebP picture's planes");
  const int chroma_rows = (height + 1) / 2;
  std::fill_n(picture.y, std::size_t(picture.y_stride) * std::size_t(height), 128);
  std::fill_n(picture.u, std::size_t(picture.uv_stride) * std::size_t(chroma_rows), 128);
  std::fill_n(picture.v, std::size_t(picture.uv_stride) * std::size_t(chroma_rows), 128);
  WebPMemoryWriter coded;
  WebPMemoryWriterInit(&coded);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &coded;
  const bool ok = WebPEncode(&config, &picture) != 0;
  WebPPictureFree(&picture);
  std::string bytes(reinterpret_cast<const char*>(coded.mem), coded.size);
  WebPMemoryWriterClear(&coded);
  if (!ok) throw std::runtime_error("coding a WebP");
  write_bytes(file, bytes);
}

// A progressive JPEG whose frame declares `width` × `height` and whose
// scans hold 16 × 16 pixels: what its header says, at almost no cost.
inline void make_declared_jpeg(const fs::path& file, std::uint16_t width, std::uint16_t height) {
  make_picture(file, 16, 16, 3, 0, "[interlace]");
  std::string jpeg = read_bytes(file);
  const std::size_t frame = jpeg.find("\xff\xc2");
  if (frame == std::string::npos) throw std::runtime_error("no progressive frame");
  // Its length, precision, then height and width, high byte first.
  for (auto [at, v] : {std::pair{frame + 5, height}, std::pair{frame + 7, width}}) {
    jpeg[at] = static_cast<char>(v >> 8);
    jpeg[at + 1] = static_cast<char>(v & 0xff);
  }
  write_bytes(file, jpeg);
}

// A picture at the pixel bound (100 million pixels, or as near as the
// format's longest side allows), and whether its copy is made: refused
// from its header when making it would hold more than the bound.
struct LimitPicture {
  std::string name;
  std::function<void(const fs::path&)> make;
  bool prepared;
};

// Wide, tall and square, in each format read (PNG of 8 and 16 bits, with
// transparency; JPEG baseline, and progressive as its header declares it).
inline std::vector<LimitPicture> pictures_at_the_limit() {
  auto png = [](std::uint32_t w, std::uint32_t h, int depth) {
    return [=](const fs::path& f) { make_plain_png(f, w, h, 4, depth); };
  };
  auto vips = [](int w, int h, std::string options = "") {
    return [=](const fs::path& f) { make_picture(f, w, h, 3, 0, options); };
  };
  auto webp = [](int w, int h) { return [=](const fs::path& f) { make_grey_webp(f, w, h); }; };
  auto gif = [](std::uint16_t w, std::uint16_t h) {
    return [=](const fs::path& f) { make_declared_gif(f, w, h); };
  };
  auto declared_jpeg = [](std::uint16_t w, std::uint16_t h) {
    return [=](const fs::path& f) { make_declared_jpeg(f, w, h); };
  };
  return {
      // One row of 40 MB (80 MB at 16 bits), read three times over.
      {"wide.png", png(10'000'000, 10, 8), true},
      {"wide-16.png", png(10'000'000, 10, 16), false},
      {"tall.png", png(10, 10'000'000, 8), true},
      {"tall-16.png", png(10, 10'000'000, 16), true},
      {"square.png", png(10'000, 10'000, 8), true},
      {"square-16.png", png(10'000, 10'000, 16), true},
      // JPEG's longest side is 65,500, WebP's 16,383.
      {"wide.jpg", vips(65'500, 1'526), true},
      {"tall.jpg", vips(1'526, 65'500), true},
      {"square.jpg", vips(10'000, 10'000), true},
      // A progressive JPEG is held whole: 300 MB of coefficients.
      {"progressive-wide.jpg", declared_jpeg(65'500, 1'526), false},
      {"progressive-square.jpg", declared_jpeg(10'000, 10'000), false},
      {"wide.webp", webp(16'383, 6'103), true},
      {"tall.webp", webp(6'103, 16'383), true},
      {"square.webp", webp(10'000, 10'000), true},
      // A GIF's frame is drawn whole.
      {"wide.gif", gif(65'535, 1'525), false},
      {"tall.gif", gif(1'525, 65'535), false},
      {"square.gif", gif(10'000, 10'000), false},
  };
}

// A field of /proc/self/status in MB ("VmRSS", "VmHWM").
inline double status_mb(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + key.size()) / 1024.0;
  }
  return 0;
}

// Resets the high-water mark of resident memory ("VmHWM") to the present.
inline void reset_peak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

// The width and height of a picture file as libvips reads its header.
inline std::pair<int, int> picture_size(const fs::path& file) {
  VipsImage* image = vips_image_new_from_file(file.c_str(), nullptr);
  if (!image) return {0, 0};
  std::pair<int, int> size{vips_image_get_width(image), vips_image_get_height(image)};
  int bands = vips_image_get_bands(image);
  g_object_unref(image);
  return bands > 0 ? size : std::pair<int, int>{0, 0};
}

// An executable stand-in for the PDF reader: a shell script.
inline fs::path stand_in_reader(const fs::path& folder, const std::string& body) {
  fs::path p = folder / "pdftotext";
  write_bytes(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
  return p;
}

}  // namespace vorlen::attach::testing
