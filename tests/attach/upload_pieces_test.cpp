// Uploads sent in pieces under their key: going on where they stopped, the
// key bound to its file, the bounds on what is gathered, and a stop between
// (or inside) two pieces.
#include "core/attach/upload_pieces.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <random>

#include "core/attach/attach.h"
#include "core/base/base64.h"
#include "core/base/digest.h"
#include "core/db/kv.h"
#include "tests/base/file_bytes.h"
#include "tests/chat/chat_fixture.h"

namespace vorlen::attach {
namespace {

using chat::testing::ChatEngine;

struct Pieces : ChatEngine {
  // One `attach` piece as the page sends it; an empty `bytes` asks how much
  // the computer holds.
  std::string error_of(const Result<Json>& answer) {
    return answer.ok() ? "<ok: " + answer->dump() + ">" : answer.error().render();
  }
  std::int64_t count(const std::string& table) {
    return value<std::int64_t>("SELECT count(*) FROM " + table);
  }
  fs::path gathered(const std::string& key) {
    return upload_pieces_dir(*state) / (sha256_hex(key) + ".part");
  }
  std::size_t gathered_count() {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(upload_pieces_dir(*state), ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return n;
  }
  std::string stored_bytes(std::int64_t id) {
    std::ifstream in(
        stored_attachment_path(*state,
                               value<std::string>("SELECT path FROM attachments WHERE id=?", {id})),
        std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

std::string file_of(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// A link that stalls: a piece lost, one that arrives twice (the given-up
// socket's and the retry's), one sent past what the computer holds. The
// file is stored once, whole, and answered as `attach` answers it; the last
// piece sent again (its answer lost) answers the same attachment.
TEST(UploadPieces, AnUploadGoesOnWhereItStoppedAndIsStoredOnce) {
  Pieces u;
  const std::string file = file_of(10'000);
  const auto total = static_cast<std::int64_t>(file.size());
  auto part = [&](std::int64_t at, std::int64_t n) { return file.substr(at, n); };

  EXPECT_EQ(u.received(u.piece("k-1", 0, total, part(0, 3000))), 3000);
  // Asking after a reconnect: how much is here, without sending bytes.
  EXPECT_EQ(u.received(u.piece("k-1", 3000, total, "")), 3000);
  EXPECT_EQ(u.received(u.piece("k-1", 0, total, "")), 3000);
  // A piece past what is held is answered with where to go on from.
  EXPECT_EQ(u.received(u.piece("k-1", 6000, total, part(6000, 3000))), 3000);
  // The same piece twice, and one that overlaps what is held: only what is
  // new is added.
  EXPECT_EQ(u.received(u.piece("k-1", 3000, total, part(3000, 3000))), 6000);
  EXPECT_EQ(u.received(u.piece("k-1", 3000, total, part(3000, 3000))), 6000);
  // The array form carries the offset and the size after the key.
  Json array = Json::array(
      {"attach", u.mayor, "photo.bin", base64_encode(part(4500, 3000)), "k-1", 4500, total});
  EXPECT_EQ(u.received(u.op(array.dump())), 7500);
  EXPECT_EQ(u.count("attachments"), 0);

  Result<Json> last = u.piece("k-1", 7500, total, part(7500, 2500));
  ASSERT_EQ(u.received(last), -1);
  std::int64_t id = (*last)["id"].get<std::int64_t>();
  EXPECT_EQ(u.stored_bytes(id), file);
  // The same answer a whole upload gets.
  Json whole = rpc::to_value(rpc::attachment_json(attachment_info(*u.state, id).value()));
  EXPECT_EQ(*last, whole);

  EXPECT_EQ(u.piece("k-1", 7500, total, part(7500, 2500)).value(), whole);
  EXPECT_EQ(u.piece("k-1", 0, total, "").value(), whole);
  // The whole form with the same key is the same upload.
  Rpc::Attach again;
  again.agent_id = u.mayor;
  again.name = "photo.bin";
  again.data = base64_encode(file);
  again.key = "k-1";
  EXPECT_EQ(rpc::dispatch_rpc(u.state, Rpc(again)).value(), whole);
  EXPECT_EQ(u.count("attachments"), 1);
}

// Bytes that could be nothing else: any run of 64 of them is this file's.
std::string random_file(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(random() & 0xff);
  return s;
}

// The files under `root` that hold any of the file's bytes: a run of 64 of
// them from its start, its middle or its end.
std::vector<std::string> files_holding(const fs::path& root, const std::string& file) {
  const std::string runs[] = {file.substr(0, 64), file.substr(file.size() / 2, 64),
                              file.substr(file.size() - 64)};
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::string bytes = test_support::read_bytes(e.path());
    for (const std::string& run : runs) {
      if (bytes.find(run) != std::string::npos) {
        out.push_back(fs::relative(e.path(), root).string());
        break;
      }
    }
  }
  return out;
}

// Once a file sent in pieces is stored, its bytes lie in its own file and
// nowhere else; a piece sent again (its answer lost) is answered from the
// key. A temporary chat that closes takes every byte of it.
TEST(UploadPieces, AStoredFileLeavesNoCopyOfItsBytes) {
  Pieces u;
  const std::string m = std::to_string(u.mayor);
  u.ok(R"({"op":"new_chat","agent_id":)" + m + R"(,"temporary":true})");
  const std::string file = random_file(66'000, 94);
  const std::int64_t total = 66'000, first = 24'576;
  ASSERT_EQ(u.received(u.piece("k-temp", 0, total, file.substr(0, first), "scan.bin")), first);
  Result<Json> last = u.piece("k-temp", first, total, file.substr(first), "scan.bin");
  ASSERT_EQ(u.received(last), -1);
  const std::int64_t id = (*last)["id"].get<std::int64_t>();
  EXPECT_EQ(u.stored_bytes(id), file);
  EXPECT_EQ(u.gathered_count(), 0u);
  EXPECT_EQ(files_holding(u.root, file), std::vector<std::string>{u.value<std::string>(
                                             "SELECT path FROM attachments WHERE id=?", {id})});

  struct Case {
    std::string what;
    std::int64_t offset;
    std::string bytes;
    std::int64_t received;  // -1: the stored file's answer
  };
  std::string changed = file.substr(first);
  changed[100] = static_cast<char>(changed[100] ^ 1);
  const Case cases[] = {
      {"the last piece again", first, file.substr(first), -1},
      {"how much is held, from where it stopped", first, "", -1},
      {"how much is held, from the start", 0, "", -1},
      {"the first piece again", 0, file.substr(0, first), -1},
      {"a piece of another file under the key", first, changed, 0},
  };
  for (const Case& c : cases) {
    Result<Json> answer = u.piece("k-temp", c.offset, total, c.bytes, "scan.bin");
    EXPECT_EQ(u.received(answer), c.received) << c.what;
    if (c.received == -1) {
      EXPECT_EQ(*answer, *last) << c.what;
    }
    EXPECT_EQ(u.gathered_count(), 0u) << c.what;
  }
  EXPECT_EQ(u.count("attachments"), 1);

  // The temporary chat closes: nothing of the file is left, nor after a
  // start's tidying.
  u.ok(R"({"op":"new_chat","agent_id":)" + m + "}");
  EXPECT_EQ(u.count("attachments"), 0);
  EXPECT_EQ(files_holding(u.root, file), std::vector<std::string>{});
  tidy_gathered_uploads(*u.state);
  EXPECT_EQ(files_holding(u.root, file), std::vector<std::string>{});
}

// The start lets go of what uploads in pieces left: a stored file's
// gathered bytes that a stop kept from going, and uploads past their time;
// an upload still within its time goes on where it stopped.
TEST(UploadPieces, TheStartLetsGoOfWhatPiecesLeftOnceTheirTimeIsUp) {
  Pieces u;
  const auto now = fs::file_time_type::clock::now();
  using std::chrono::hours;
  struct Case {
    std::string what, key;
    std::function<void()> make;
    hours age;
    bool kept;
  };
  const std::string file = random_file(5000, 7);
  auto unfinished = [&](const std::string& key) {
    return [&u, &file, key] {
      ASSERT_EQ(u.received(u.piece(key, 0, 5000, file.substr(0, 2000))), 2000);
    };
  };
  auto unstored = [&](const std::string& key) {
    return [&u, key] {
      ASSERT_EQ(u.error_of(u.piece(key, 0, 3, "abc", "bad.xlsx")),
                "couldn't read bad.xlsx: not a readable Office file");
    };
  };
  const Case cases[] = {
      {"a stored file's bytes, a stop before they went", "k-stored",
       [&] {
         ASSERT_EQ(u.received(u.piece("k-stored", 0, 5000, file.substr(0, 2000))), 2000);
         const std::string held = test_support::read_bytes(u.gathered("k-stored"));
         ASSERT_EQ(u.received(u.piece("k-stored", 2000, 5000, file.substr(2000))), -1);
         test_support::write_bytes(u.gathered("k-stored"), held + file.substr(2000));
       },
       hours(0), false},
      {"an upload left 30 hours", "k-30", unfinished("k-30"), hours(30), false},
      {"an upload left an hour ago", "k-1", unfinished("k-1"), hours(1), true},
      {"one that could not be stored, 2 hours ago", "k-bad-2", unstored("k-bad-2"), hours(2),
       false},
      {"one that could not be stored, just now", "k-bad-0", unstored("k-bad-0"), hours(0), true},
  };
  for (const Case& c : cases) {
    c.make();
    ASSERT_TRUE(fs::exists(u.gathered(c.key))) << c.what;
    fs::last_write_time(u.gathered(c.key), now - c.age);
  }
  test_support::write_bytes(upload_pieces_dir(*u.state) / "not-an-upload", "x");

  tidy_gathered_uploads(*u.state);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(u.gathered(c.key)), c.kept) << c.what;
  EXPECT_FALSE(fs::exists(upload_pieces_dir(*u.state) / "not-an-upload"));
  // The one kept goes on where it stopped, to the right file.
  ASSERT_EQ(u.received(u.piece("k-1", 0, 5000, "")), 2000);
  Result<Json> last = u.piece("k-1", 2000, 5000, file.substr(2000));
  ASSERT_EQ(u.received(last), -1);
  EXPECT_EQ(u.stored_bytes((*last)["id"].get<std::int64_t>()), file);
}

TEST(UploadPieces, AKeyStartedForOneFileRefusesAnother) {
  Pieces u;
  std::int64_t other = u.add_agent("other");
  ASSERT_EQ(u.received(u.piece("k-2", 0, 100, std::string(40, 'a'))), 40);
  struct Case {
    std::string what, name;
    std::int64_t total, agent;
  };
  const Case cases[] = {
      {"another name", "other.bin", 100, 0},
      {"another size", "photo.bin", 101, 0},
      {"another agent", "photo.bin", 100, other},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(u.error_of(u.piece("k-2", 40, c.total, std::string(10, 'b'), c.name, c.agent)),
              "that key was already used for another file")
        << c.what;
  }
  // Nothing was added by the refusals.
  EXPECT_EQ(u.received(u.piece("k-2", 40, 100, "")), 40);
  EXPECT_EQ(fs::file_size(u.gathered("k-2")) - 40, 74u);
}

TEST(UploadPieces, WhatIsGatheredIsBounded) {
  Pieces u;
  const std::int64_t limit = static_cast<std::int64_t>(kMaxUploadBytes);
  struct Case {
    std::string what, request, error;
  };
  auto req = [&](const std::string& fields) {
    return R"({"op":"attach","agent_id":)" + std::to_string(u.mayor) + R"(,"name":"a.bin",)" +
           fields + "}";
  };
  const Case cases[] = {
      {"over the largest upload",
       req(R"("data":"QUFB","key":"k","offset":0,"total":)" + std::to_string(limit + 1)),
       "that file is over 25 MB"},
      {"no key", req(R"("data":"QUFB","offset":0,"total":3)"),
       "a file sent in pieces needs its key"},
      {"an offset without the size", req(R"("data":"QUFB","key":"k","offset":0)"),
       "a piece of a file needs the file's size"},
      {"a negative size", req(R"("data":"","key":"k","offset":0,"total":-1)"),
       "a file's size is a number of bytes"},
      {"a negative offset", req(R"("data":"QUFB","key":"k","offset":-3,"total":3)"),
       "that piece lies outside its file"},
      {"an offset past the end", req(R"("data":"","key":"k","offset":4,"total":3)"),
       "that piece lies outside its file"},
      {"a piece running past the end", req(R"("data":"QUFBQQ==","key":"k","offset":0,"total":3)"),
       "that piece lies outside its file"},
      {"a piece too large",
       req(R"("data":")" + base64_encode(std::string(kMaxPieceBytes + 1, 'a')) +
           R"(","key":"k","offset":0,"total":)" + std::to_string(limit)),
       "a piece of a file is at most 4 MB"},
      {"bytes that are no base64", req(R"("data":"no!","key":"k","offset":0,"total":3)"),
       "that file didn't arrive whole"},
      {"a bad key", req(R"("data":"QUFB","key":"../k","offset":0,"total":3)"),
       R"(a file's key holds only letters, digits, "-" and "_")"},
      {"an agent who is not here",
       R"({"op":"attach","agent_id":9999,"name":"a.bin",)"
       R"("data":"QUFB","key":"k","offset":0,"total":3})",
       ""},
  };
  for (const Case& c : cases) {
    std::string got = u.error(c.request);
    if (c.error.empty()) {
      EXPECT_EQ(got.rfind("<ok", 0), std::string::npos) << c.what << ": " << got;
    } else {
      EXPECT_EQ(got, c.error) << c.what;
    }
  }
  EXPECT_EQ(u.gathered_count(), 0u);
  EXPECT_EQ(u.count("attachments"), 0);

  // Exactly the largest upload is taken, in pieces of the largest size.
  const std::string big(kMaxUploadBytes, 'z');
  std::int64_t at = 0;
  for (; at + static_cast<std::int64_t>(kMaxPieceBytes) < limit; at += kMaxPieceBytes) {
    ASSERT_EQ(u.received(u.piece("k-big", at, limit, big.substr(at, kMaxPieceBytes))),
              at + static_cast<std::int64_t>(kMaxPieceBytes));
  }
  Result<Json> last = u.piece("k-big", at, limit, big.substr(at));
  ASSERT_EQ(u.received(last), -1);
  EXPECT_EQ(u.stored_bytes((*last)["id"].get<std::int64_t>()).size(), kMaxUploadBytes);
}

TEST(UploadPieces, OldAndSurplusUploadsAreLetGoWhenAnotherStarts) {
  Pieces u;
  // One that could not be stored (its text unreadable) is kept whole for a
  // while; more unfinished ones than are kept.
  ASSERT_EQ(u.error_of(u.piece("done", 0, 3, "abc", "bad.xlsx")),
            "couldn't read bad.xlsx: not a readable Office file");
  for (std::size_t i = 0; i < kMaxGatheredUploads - 1; ++i) {
    ASSERT_EQ(u.received(u.piece("k-" + std::to_string(i), 0, 10, "ab")), 2);
  }
  EXPECT_EQ(u.gathered_count(), kMaxGatheredUploads);

  // Starting one more lets go of the whole one first.
  ASSERT_EQ(u.received(u.piece("k-next", 0, 10, "ab")), 2);
  EXPECT_EQ(u.gathered_count(), kMaxGatheredUploads);
  EXPECT_FALSE(fs::exists(u.gathered("done")));
  // Then the oldest: its next piece is told to start again.
  fs::last_write_time(u.gathered("k-3"), fs::file_time_type::clock::now() - std::chrono::hours(2));
  ASSERT_EQ(u.received(u.piece("k-later", 0, 10, "ab")), 2);
  EXPECT_FALSE(fs::exists(u.gathered("k-3")));
  EXPECT_EQ(u.received(u.piece("k-3", 2, 10, "cd")), 0);

  // One left for longer than its life goes when any other starts, however
  // few there are; one still in use stays.
  fs::last_write_time(u.gathered("k-5"), fs::file_time_type::clock::now() - kGatheredUploadLife -
                                             std::chrono::minutes(1));
  ASSERT_EQ(u.received(u.piece("k-4", 2, 10, "cd")), 4);
  ASSERT_EQ(u.received(u.piece("k-more", 0, 10, "ab")), 2);
  EXPECT_FALSE(fs::exists(u.gathered("k-5")));
  EXPECT_TRUE(fs::exists(u.gathered("k-4")));
  EXPECT_LE(u.gathered_count(), kMaxGatheredUploads);
}

// A stop can fall between two pieces, inside a piece's write, or while a new
// upload's first bytes are being made: what is on disk is what is held, and
// the upload goes on from there to the right file.
TEST(UploadPieces, AStopBetweenOrInsidePiecesLosesNothingAnswered) {
  Pieces u;
  const std::string file = file_of(5000);
  ASSERT_EQ(u.received(u.piece("k-stop", 0, 5000, file.substr(0, 2000))), 2000);
  // Half of the next piece reached the disk before the stop.
  {
    std::ofstream out(u.gathered("k-stop"), std::ios::binary | std::ios::app);
    out << file.substr(2000, 700);
  }
  // A header being made when the stop came, and a file past its size.
  std::ofstream(upload_pieces_dir(*u.state) / ".left.tmp-1-2") << "half";
  {
    std::ofstream out(u.gathered("k-long"), std::ios::binary);
    out << std::string(64, 'a') << " 00000002\nabcdef";
  }

  EXPECT_EQ(u.received(u.piece("k-stop", 2000, 5000, "")), 2700);
  EXPECT_EQ(u.received(u.piece("k-long", 0, 2, "")), 0);
  EXPECT_FALSE(fs::exists(u.gathered("k-long")));
  ASSERT_EQ(u.received(u.piece("k-new", 0, 10, "ab")), 2);
  EXPECT_FALSE(fs::exists(upload_pieces_dir(*u.state) / ".left.tmp-1-2"));

  ASSERT_EQ(u.received(u.piece("k-stop", 2000, 5000, file.substr(2000, 2000))), 4000);
  // The folder and what it holds are the person's alone.
  struct stat st {};
  ASSERT_EQ(::stat(u.gathered("k-stop").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(upload_pieces_dir(*u.state).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  Result<Json> last = u.piece("k-stop", 4000, 5000, file.substr(4000));
  ASSERT_EQ(u.received(last), -1);
  EXPECT_EQ(u.stored_bytes((*last)["id"].get<std::int64_t>()), file);
}

// What a gathered file's header says is believed only when it is whole and
// names what it can: a chat that is an open temporary one, a size its bytes
// fit. Any other file is let go, and the page starts that upload over; a
// header naming no chat (as earlier versions wrote every one) goes on.
TEST(UploadPieces, AGatheredFileIsTakenOnlyAsItsHeaderSays) {
  Pieces u;
  const std::string m = std::to_string(u.mayor);
  u.put(u.mayor, "user", "human", "an ordinary chat, kept");
  u.ok(R"({"op":"attachments","agent_id":)" + m + "}");  // its conversation
  u.ok(R"({"op":"new_chat","agent_id":)" + m + R"(,"temporary":true})");
  const std::int64_t ordinary_chat =
      u.value<std::int64_t>("SELECT id FROM conversations WHERE temporary=0");
  const std::int64_t open_chat =
      u.value<std::int64_t>("SELECT id FROM conversations WHERE temporary<>0");
  const std::string what =
      db::request_digest({std::to_string(u.mayor), "photo.bin", "10"}) + " 00000010";
  auto chat = [](std::int64_t id) {
    char named[24];
    std::snprintf(named, sizeof named, " %019lld", static_cast<long long>(id));
    return std::string(named);
  };
  struct Case {
    std::string what, bytes;
    std::int64_t received;  // 0: let go
  };
  const Case cases[] = {
      {"no chat named", what + "\nabcd", 4},
      {"the open temporary chat", what + chat(open_chat) + "\nabcd", 4},
      {"a chat that is not there", what + chat(open_chat + 7) + "\nabcd", 0},
      {"an ordinary chat", what + chat(ordinary_chat) + "\nabcd", 0},
      {"chat 0", what + chat(0) + "\nabcd", 0},
      {"a chat that is no number", what + " 00000000000000000x1\nabcd", 0},
      {"a chat cut short", what + " 0000000001\nabcd", 0},
      {"a size that is no number", what.substr(0, 65) + "0000001x\nabcd", 0},
      {"more bytes than its size", what + chat(open_chat) + "\nabcdefghijk", 0},
      {"only the start of a header", what.substr(0, 40), 0},
  };
  for (const Case& c : cases) {
    test_support::write_bytes(u.gathered("k-head"), c.bytes);
    EXPECT_EQ(u.received(u.piece("k-head", 4, 10, "")), c.received) << c.what;
    EXPECT_EQ(fs::exists(u.gathered("k-head")), c.received > 0) << c.what;
    fs::remove(u.gathered("k-head"));
  }
  // One that goes on is stored whole, in the chat shown now.
  test_support::write_bytes(u.gathered("k-head"), what + chat(open_chat) + "\nabcd");
  Result<Json> last = u.piece("k-head", 4, 10, "efghij");
  ASSERT_EQ(u.received(last), -1);
  EXPECT_EQ(u.stored_bytes((*last)["id"].get<std::int64_t>()), "abcdefghij");
  EXPECT_EQ(u.value<std::int64_t>("SELECT conversation_id FROM attachments"), open_chat);
}

// Pieces of any size lost, repeated, late and out of order, as two sockets
// on a stalling link deliver them: a sender that follows the answers ends
// with the file, stored once.
TEST(UploadPieces, AnyOrderOfPiecesEndsInTheSameFile) {
  Pieces u;
  std::mt19937 random(20261216);
  for (int round = 0; round < 40; ++round) {
    const std::string file = file_of(1 + random() % 20'000);
    const auto total = static_cast<std::int64_t>(file.size());
    const std::string key = "k-any-" + std::to_string(round);
    std::int64_t next = 0;  // where the sender goes on from
    std::optional<Json> stored;
    for (int sends = 0; !stored && sends < 400; ++sends) {
      // Mostly from where the computer said, sometimes a stale or a wild offset.
      std::int64_t at = next;
      if (random() % 4 == 0) at = static_cast<std::int64_t>(random() % (total + 1));
      std::int64_t length = std::min<std::int64_t>(total - at, 1 + random() % 3000);
      if (random() % 8 == 0) length = 0;
      Result<Json> answer = u.piece(key, at, total, file.substr(at, length));
      ASSERT_TRUE(answer.ok()) << answer.error().render();
      if (random() % 5 == 0) continue;  // its answer lost on the way
      if (answer->contains("id")) {
        stored = *answer;
      } else {
        next = (*answer)["received"].get<std::int64_t>();
        ASSERT_LE(next, total);
      }
    }
    ASSERT_TRUE(stored) << round;
    EXPECT_EQ(u.stored_bytes((*stored)["id"].get<std::int64_t>()), file) << round;
  }
  EXPECT_EQ(u.count("attachments"), 40);
}

}  // namespace
}  // namespace vorlen::attach
