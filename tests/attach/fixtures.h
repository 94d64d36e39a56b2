// Small files for the attachment tests, made on the spot: ZIP archives
// (Office files) written with minizip, PDFs with a text layer or without,
// pictures written with libvips, and stand-in PDF readers.
#pragma once

#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/base/file_bytes.h"
#include "tests/base/temp_folder.h"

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
