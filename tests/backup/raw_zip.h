// ZIP archives written byte by byte for the restore tests, so that an
// archive's directory can say what no real writer would (sizes that lie,
// sizes of petabytes).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorlen::backup::testing {

// An entry of an archive written byte by byte, so that its directory can
// say what no real writer would.
struct RawEntry {
  std::string name;
  std::string data;
  bool deflate = false;
  // The uncompressed size the headers give; none: the true one.
  std::optional<std::uint64_t> declared;
};

// A ZIP archive of the entries: each stored or raw-deflated, with the CRC of
// its true data, and its sizes in ZIP64 extra fields when the declared size
// needs them.
inline std::string raw_zip(const std::vector<RawEntry>& entries) {
  auto put16 = [](std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
  };
  auto put32 = [&](std::string& out, std::uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
  };
  auto put64 = [&](std::string& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v));
    put32(out, static_cast<std::uint32_t>(v >> 32));
  };
  std::string out, directory;
  for (const RawEntry& e : entries) {
    std::string body = e.data;
    if (e.deflate) {
      z_stream z{};
      deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
      body.assign(deflateBound(&z, e.data.size()), '\0');
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(e.data.data()));
      z.avail_in = static_cast<uInt>(e.data.size());
      z.next_out = reinterpret_cast<Bytef*>(body.data());
      z.avail_out = static_cast<uInt>(body.size());
      deflate(&z, Z_FINISH);
      body.resize(z.total_out);
      deflateEnd(&z);
    }
    std::uint64_t size = e.declared.value_or(e.data.size());
    bool zip64 = size >= 0xffffffffu;
    std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    std::string extra;
    if (zip64) {
      put16(extra, 0x0001);
      put16(extra, 16);
      put64(extra, size);
      put64(extra, body.size());
    }
    auto common = [&](std::string& h) {
      put16(h, zip64 ? 45 : 20);  // version needed
      put16(h, 0);                // flags
      put16(h, e.deflate ? 8 : 0);
      put16(h, 0);     // time
      put16(h, 0x21);  // date: 1980-01-01
      put32(h, crc);
      put32(h, zip64 ? 0xffffffffu : static_cast<std::uint32_t>(body.size()));
      put32(h, zip64 ? 0xffffffffu : static_cast<std::uint32_t>(size));
      put16(h, static_cast<std::uint32_t>(e.name.size()));
      put16(h, static_cast<std::uint32_t>(extra.size()));
    };
    std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    common(out);
    out += e.name + extra + body;
    put32(directory, 0x02014b50);
    put16(directory, (3 << 8) | 45);  // made by Unix
    common(directory);
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    put32(directory, 0);  // external attributes
    put32(directory, offset);
    directory += e.name + extra;
  }
  std::uint32_t at = static_cast<std::uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, at);
  put16(out, 0);
  return out;
}

}  // namespace vorlen::backup::testing
