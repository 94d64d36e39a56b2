// Reading the text of attached files: kinds and names, the XML text scan,
// the Office readers and their bounds, PDFs through the reader (and its
// stand-ins that fail or hang), and the model's copy of a picture.
#include "core/attach/extract.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <random>
#include <regex>

#include "core/attach/attach.h"
#include "core/attach/attach_internal.h"
#include "core/platform/child_group.h"
#include "core/platform/file_names.h"
#include "tests/attach/fixtures.h"
#include "tests/sandbox/sandbox_test_util.h"

namespace vorlen::attach {
namespace {

using namespace testing;

TEST(AttachNames, KindsCleanedNamesAndStoredNames) {
  struct Kind {
    std::string name, kind;
  };
  const Kind kinds[] = {
      {"notes.TXT", "text"},
      {"a.tar.gz", "file"},
      {"report.docx", "word"},
      {"old.doc", "word"},
      {"sheet.xlsx", "spreadsheet"},
      {"deck.PPTX", "presentation"},
      {"scan.pdf", "pdf"},
      {"photo.HEIC", "image"},
      {".env", "file"},
      {"Makefile", "file"},
      {"dir.pdf/", "pdf"},
      {"x.", "file"},
      {"a\\b.py", "text"},
      {"", "file"},
  };
  for (const Kind& k : kinds) EXPECT_EQ(attachment_kind(k.name), k.kind) << k.name;

  struct Clean {
    std::string given, cleaned;
  };
  const Clean cleans[] = {
      {"C:\\Users\\me/Report (final).DOCX", "Report _final_.DOCX"},
      {".env", "env"},
      {"...", "file"},
      {"", "file"},
      {"a/..", "file"},
      {"dir/./", "dir"},
      {"résumé ½ 東京.pdf", "résumé ½ 東京.pdf"},
      {"a;rm -rf $HOME.txt", "a_rm -rf _HOME.txt"},
      {"tab\there\n.md", "tab_here_.md"},
      {std::string(300, 'x'), std::string(120, 'x')},
  };
  for (const Clean& c : cleans) EXPECT_EQ(clean_attachment_name(c.given), c.cleaned) << c.given;

  // A name of 120 two-byte characters does not fit a file name with its id:
  // it is cut at a whole character, keeping its extension.
  std::string cyrillic;
  for (int i = 0; i < 116; ++i) cyrillic += "ж";
  cyrillic += ".pdf";
  std::string stored = stored_file_name(123456, "0123456789abcdef", cyrillic);
  EXPECT_LE(stored.size() + kModelPictureSuffix.size(), kMaxFileNameBytes);
  EXPECT_TRUE(stored.starts_with("123456-0123456789abcdef-жжж"));
  EXPECT_TRUE(stored.ends_with("ж.pdf"));
  EXPECT_EQ(stored_file_name(7, "", "a.txt"), "7-a.txt");
  EXPECT_EQ(stored_file_name(7, "5eed", "a.txt"), "7-5eed-a.txt");
  EXPECT_EQ(model_picture_path("/x/7-a.png"), fs::path("/x/7-a.png.model.jpg"));
}

// Where a message's files begin, as an edit keeps them: the blocks the
// program wrote run to the end of the message; look-alikes in the person's
// words, or inside a file's own words, are not where the files begin.
TEST(AttachedFiles, WhereAMessagesFilesBegin) {
  const std::string picture = attachment_block(3, "p.png", "image", "x", std::nullopt);
  const std::string notes =
      attachment_block(4, "a.txt", "text", "one\n\n[Attached x: y]\nend", std::nullopt);
  const std::string unread = attachment_block(5, "z.bin", "file", std::nullopt, std::nullopt);
  struct Case {
    std::string text;
    std::size_t at;
  };
  const std::size_t none = std::string::npos;
  const Case cases[] = {
      {"plain words", none},
      {"look" + picture, 4},
      {picture.substr(2), 0},
      {"look" + notes + picture + unread, 4},
      {"I typed [Attached picture: p.png (attachment #3)]", none},
      {"look" + picture + " and more", none},
      {"see\n\n[Attached text: a.txt]\nno end", none},
      {"[Attached ] x" + picture, 13},
      {"look\n\n[Attached : p.png]", none},
      {"look\n\n[Attached a:b: p.png]", none},
      {"", none},
  };
  for (const Case& c : cases) EXPECT_EQ(attached_files_at(c.text), c.at) << c.text;
}

// The blocks from `at` to the end, read the plain way, one step after the
// other: what the reading above must agree with.
bool plainly_to_end(const std::string& text, std::size_t at) {
  const std::string next = "\n\n[Attached ";
  auto ends = [&](std::size_t q) {
    return q == text.size() || text.compare(q, next.size(), next) == 0;
  };
  for (std::size_t p = at;;) {
    const std::size_t end = std::min(text.find('\n', p), text.size());
    const std::string head = text.substr(p, end - p);
    static const std::regex kHead(R"(^\[Attached ([^:\n\]]+): (.+)\]$)");
    std::smatch m;
    if (!std::regex_match(head, m, kHead)) return false;
    const std::string rest = m[2];
    std::size_t cut = rest.find(" (attachment #");
    if (cut == std::string::npos) cut = rest.find(". Its contents can't be read");
    const std::string close = "\n[End of " + rest.substr(0, cut) + "]";
    std::size_t after = std::string::npos;
    if (end < text.size()) {
      for (std::size_t c = text.find(close, end); c != std::string::npos;
           c = text.find(close, c + 1)) {
        if (ends(c + close.size())) {
          after = c + close.size();
          break;
        }
      }
    }
    if (after == std::string::npos) {
      if (!ends(end)) return false;
      after = end;
    }
    if (after == text.size()) return true;
    p = after + 2;
  }
}

std::size_t plainly(const std::string& text) {
  for (std::size_t at = text.find("[Attached "); at != std::string::npos;
       at = text.find("[Attached ", at + 1)) {
    if (at != 0 && (at < 2 || text.compare(at - 2, 2, "\n\n") != 0)) continue;
    if (plainly_to_end(text, at)) return at == 0 ? 0 : at - 2;
  }
  return std::string::npos;
}

// Messages put together at random from the pieces of blocks and of the
// person's words agree with the plain reading; and a message of a great many
// look-alike heads is read in one pass.
TEST(AttachedFiles, RandomMessagesAndManyLookAlikes) {
  const std::vector<std::string> pieces = {
      "\n\n",
      "\n",
      "[Attached text: a.txt]",
      "[Attached picture: p.png (attachment #1)]",
      "[End of a.txt]",
      "[End of b]",
      "[Attached text: b]",
      "[Attached : x]",
      "words",
      " ",
      "]",
      "[Attached a:b: c]",
      "[End of a.txt",
      "[Attached file: z. Its contents can't be read, so ask.]"};
  std::mt19937 random(1218);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int n = static_cast<int>(random() % 12);
    for (int i = 0; i < n; ++i) text += pieces[random() % pieces.size()];
    ASSERT_EQ(attached_files_at(text), plainly(text)) << text;
  }

  std::string many = "start";
  for (int i = 0; i < 200000; ++i)
    many += "\n\n[Attached text: f" + std::to_string(i) + "]\nno end";
  const std::size_t words = many.size();
  many += attachment_block(7, "p.png", "image", "x", std::nullopt);
  EXPECT_EQ(attached_files_at(many), words);
}

TEST(XmlText, ElementsParagraphsAndEntities) {
  struct Case {
    std::string xml, element, paragraph, text;
  };
  const Case cases[] = {
      {"<w:p><w:r><w:t>a</w:t></w:r></w:p><w:p><w:t xml:space=\"preserve\">b</w:t></w:p>", "w:t",
       "w:p", "a\nb\n"},
      // Table elements are not text runs; their cells' runs are.
      {"<w:tbl><w:tr><w:tc><w:p><w:t>cell</w:t></w:p></w:tc></w:tr></w:tbl>", "w:t", "w:p",
       "cell\n"},
      {"<w:p><w:t>&amp;lt;</w:t><w:t>&lt;&gt;&quot;&apos;&#65;</w:t></w:p>", "w:t", "w:p",
       "&lt;<>\"'&#65;\n"},
      {"<w:p><w:t/><w:tab/><w:t>x</w:t><w:br/><w:t>y</w:t></w:p>", "w:t", "w:p", "xy\n"},
      {"<w:t>unended", "w:t", "w:p", ""},
      {"<w:t", "w:t", "w:p", ""},
      {"</w:p></w:p>", "w:t", "w:p", "\n\n"},
      {"<a:p><a:r><a:t>slide</a:t></a:r></a:p>", "a:t", "a:p", "slide\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(element_text(c.xml, c.element, c.paragraph), c.text) << c.xml;

  // Many runs and no paragraph end: one pass over the text, not one per run.
  std::string runs;
  for (int i = 0; i < 200000; ++i) runs += "<w:t>x</w:t>";
  EXPECT_EQ(element_text(runs, "w:t", "w:p").size(), 200000u);
}

TEST(OfficeFiles, DocxXlsxAndPptx) {
  EXPECT_EQ(docx_text(make_docx({"a", "b"})).value(), "a\nb\n");

  std::string strings = "<sst>";
  for (int i = 0; i < 10; ++i) strings += "<si><t>s" + std::to_string(i) + "</t></si>";
  strings += "</sst>";
  auto cell = [](std::string ref, std::string body) {
    return "<c r=\"" + ref + "\"" + body + "</c>";
  };
  std::string sheet2 =
      "<worksheet><sheetData>"
      "<row r=\"1\">" +
      cell("A1", " t=\"s\"><v>3</v>") + cell("B1", " t=\"s\"><v>99</v>") +
      cell("C1", "><v>42</v>") +
      "</row>"
      "<row r=\"2\">" +
      cell("A2", "><v>1</v>") + cell("B2", ">") + cell("C2", "><v>&amp;3</v>") +
      "</row>"
      "<row r=\"3\">" +
      cell("A3", ">") +
      "</row>"
      "<row r=\"4\">" +
      cell("A4", " t=\"inlineStr\"><is><t>inline</t></is>") +
      "</row>"
      "</sheetData></worksheet>";
  std::string sheet10 =
      "<worksheet><sheetData><row>" + cell("A1", "><v>ten</v>") + "</row></sheetData></worksheet>";
  std::string xlsx = make_zip({{"xl/worksheets/sheet10.xml", sheet10},
                               {"xl/sharedStrings.xml", strings},
                               {"xl/worksheets/sheet2.xml", sheet2},
                               {"xl/worksheets/_rels/sheet2.xml.rels", "<x/>"}});
  EXPECT_EQ(xlsx_text(xlsx).value(),
            "--- Sheet 1 ---\ns3\t\t42\n1\t\t&3\ninline\n\n--- Sheet 2 ---\nten");

  std::string pptx =
      make_zip({{"ppt/slides/slide10.xml", "<p:sld><a:p><a:t>last</a:t></a:p></p:sld>"},
                {"ppt/slides/slide2.xml",
                 "<p:sld><a:p><a:t> first </a:t></a:p><a:p><a:t>more</a:t></a:p></p:sld>"},
                {"ppt/slides/_rels/slide2.xml.rels", "<x/>"}});
  EXPECT_EQ(pptx_text(pptx).value(), "--- Slide 1 ---\nfirst \nmore\n\n--- Slide 2 ---\nlast");
}

TEST(OfficeFiles, ArchivesThatCannotBeReadAndTheBounds) {
  struct Bad {
    std::string bytes, error;
  };
  const Bad bad[] = {
      {"not a zip at all", "not a readable Office file"},
      {"", "not a readable Office file"},
      {make_zip({{"word/document.xml", "caf\xe9"}}), "the part word/document.xml isn't UTF-8 text"},
  };
  for (const Bad& b : bad) {
    auto got = docx_text(b.bytes);
    EXPECT_EQ(got.ok() ? "<ok>" : got.error().render(), b.error);
  }
  // An archive cut short is refused, not read past its end.
  std::string whole = make_docx({"hello"});
  EXPECT_FALSE(docx_text(whole.substr(0, whole.size() / 2)).ok());

  // A part cut at its bound ends at a whole character: "ж" is two bytes.
  std::string zh = make_zip({{"p/a.xml", "aжжж"}, {"p/b.xml", "bb"}});
  struct Bound {
    std::size_t part, total;
    std::vector<std::pair<std::string, std::string>> parts;
  };
  const Bound bounds[] = {
      {100, 100, {{"p/a.xml", "aжжж"}, {"p/b.xml", "bb"}}},
      {4, 100, {{"p/a.xml", "aж"}}},  // cut inside the second "ж"
      {5, 100, {{"p/a.xml", "aжж"}}},
      {100, 7, {{"p/a.xml", "aжжж"}}},  // the total reached: the text so far is kept
      {100, 8, {{"p/a.xml", "aжжж"}, {"p/b.xml", "b"}}},
  };
  for (const Bound& b : bounds) {
    EXPECT_EQ(read_office_parts(zh, "p/", b.part, b.total).value(), b.parts)
        << b.part << " " << b.total;
  }
  // A part that expands far beyond the upload costs no more than the bound.
  std::string big = make_zip({{"word/document.xml", "<w:t>" + std::string(30u << 20, 'x')}});
  EXPECT_LT(big.size(), 1u << 20);
  auto parts = read_office_parts(big, "word/document").value();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].second.size(), kOfficePartLimit);
}

TEST(PdfText, PagesFromTheReaderAndItsFailures) {
  SKIP_WITHOUT_SANDBOX();
  fs::path folder = fresh_folder("pdf");
  ExtractPlace place;
  place.temp_dir = folder / "tmp";
  place.pdf_time_limit = std::chrono::milliseconds(20'000);

  // The real reader, when this computer has it.
  if (fs::exists("/usr/bin/pdftotext")) {
    auto text = pdf_text(place, make_pdf({"Hello PDF", "Second page"})).value();
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->rfind("--- Page 1 ---\nHello PDF", 0), 0u) << *text;
    EXPECT_NE(text->find("--- Page 2 ---\nSecond page"), std::string::npos) << *text;
    EXPECT_EQ(pdf_text(place, make_pdf({"", ""})).value(), std::nullopt);  // a scan
  }

  struct Case {
    std::string script;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"printf 'one\\fsecond\\f'", "--- Page 1 ---\none\n\n--- Page 2 ---\nsecond"},
      {"printf '\\f\\n\\f  \\f'", std::nullopt},  // headings and blank lines only
      {"echo words; exit 1", std::nullopt},
      {"printf 'caf\\351\\f'", "--- Page 1 ---\ncaf\xef\xbf\xbd"},
      // The arguments: the encoding, the copy (a private name) and "-".
      {"[ \"$1 $2 $4\" = '-enc UTF-8 -' ] && case \"$3\" in */tmp/upload-*.pdf) cat \"$3\";; esac",
       "--- Page 1 ---\n%PDF-stand-in"},
  };
  for (const Case& c : cases) {
    place.pdftotext = stand_in_reader(folder, c.script).string();
    auto got = pdf_text(place, "%PDF-stand-in");
    ASSERT_TRUE(got.ok()) << got.error().render();
    EXPECT_EQ(got.value(), c.text) << c.script;
  }
  // The copy is gone after the run, and the folder is private.
  EXPECT_TRUE(fs::is_empty(folder / "tmp"));
  EXPECT_EQ(fs::status(folder / "tmp").permissions() & fs::perms::all, fs::perms::owner_all);

  // A reader that never ends is stopped at the limit, with its children.
  place.pdftotext = stand_in_reader(folder, "sleep 600 & sleep 600").string();
  place.pdf_time_limit = std::chrono::milliseconds(200);
  EXPECT_EQ(pdf_text(place, "%PDF").value(), std::nullopt);
  // A missing reader: no text either.
  place.pdftotext = (folder / "nowhere").string();
  EXPECT_EQ(pdf_text(place, "%PDF").value(), std::nullopt);
  // A copy that cannot be written fails the extraction.
  write_bytes(folder / "blocked", "a file, not a folder");
  place.temp_dir = folder / "blocked";
  EXPECT_FALSE(pdf_text(place, "%PDF").ok());
}

// A loopback listener that counts as reached once something connects.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  bool reached() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The PDF reader reads outside input, so it runs shut in whoever runs the
// program (these tests run as root): a reader taken over by a crafted PDF
// finds none of the program's environment or files, no network, nowhere to
// write, and no room to grow past its bounds on memory and tasks.
TEST(PdfText, TheReaderIsShutIn) {
  SKIP_WITHOUT_SANDBOX();
  fs::path folder = fresh_folder("shut-in");
  vorlen::sandbox::testing_support::ScopedEnv key("ANTHROPIC_API_KEY", "sk-ant-secret");
  vorlen::sandbox::testing_support::ScopedEnv other("VORLEN_READER_TEST", "leaked");
  write_bytes(folder / "data" / "settings.toml", "api_key = \"sk-in-a-file\"\n");
  const std::string secret_file = (folder / "data" / "settings.toml").string();
  const std::string outside = (folder / "written.txt").string();
  Listener listener;
  ExtractPlace place;
  place.temp_dir = folder / "data" / "tmp";
  place.pdf_time_limit = std::chrono::milliseconds(60'000);
  place.reader_max_memory = 64u << 20;
  place.reader_max_tasks = 16;

  struct Case {
    std::string what, script;
    std::vector<std::string> has, lacks;
  };
  const Case cases[] = {
      {"a minimal environment",
       "env",
       {"PATH=/usr/bin:/bin", "HOME=/tmp"},
       {"sk-ant-secret", "VORLEN_READER_TEST", "ANTHROPIC"}},
      {"no view of the program's files",
       "cat " + secret_file + " 2>/dev/null; ls " + (folder / "data").string() +
           " /root 2>&1; echo done",
       {"done"},
       {"sk-in-a-file", "settings.toml"}},
      {"no network",
       "bash -c 'echo hi > /dev/tcp/127.0.0.1/" + std::to_string(listener.port()) +
           " && echo connected' 2>/dev/null; echo done",
       {"done"},
       {"connected"}},
      // (Inside, /tmp is the reader's own: what it writes there is gone
      // with it, and never reaches the folder of the same name outside.)
      {"nowhere to write",
       "echo x > " + outside +
           " 2>/dev/null; touch /usr/x 2>/dev/null && echo wrote-usr; "
           "echo x > \"$3\" 2>/dev/null && echo wrote-input; echo done",
       {"done"},
       {"wrote-usr", "wrote-input"}},
      {"bounded memory",
       "x=$(head -c 300000000 /dev/zero | tr '\\0' a); echo ${#x}",
       {},
       {"300000000"}},
  };
  for (const Case& c : cases) {
    place.pdftotext = stand_in_reader(folder, c.script).string();
    auto got = pdf_text(place, "%PDF-stand-in");
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().render();
    std::string text = got.value().value_or("");
    for (const std::string& want : c.has)
      EXPECT_NE(text.find(want), std::string::npos) << c.what << ":\n" << text;
    for (const std::string& not_want : c.lacks) {
      EXPECT_EQ(text.find(not_want), std::string::npos) << c.what << ":\n" << text;
    }
  }
  EXPECT_FALSE(listener.reached());
  EXPECT_FALSE(fs::exists(outside));

  // The tasks of the whole tree are bounded by a control group, which holds
  // for root where a process limit would not.
  const Result<std::string>& support = child_group_support();
  if (!support.ok())
    GTEST_SKIP() << "no control group can be made here: " << support.error().render();
  const std::string marker = vorlen::sandbox::testing_support::unique_sleep_seconds();
  place.pdftotext = stand_in_reader(folder, "n=0; while [ $n -lt 100 ]; do sleep " + marker +
                                                " & n=$((n+1)); done 2>/dev/null; echo started $n")
                        .string();
  std::string started = pdf_text(place, "%PDF").value().value_or("");
  EXPECT_EQ(started.find("started 100"), std::string::npos) << started;
  EXPECT_TRUE(vorlen::sandbox::testing_support::no_process_with_arg(marker));
}

// A crafted PDF may drive the reader to allocate without end: its tree is
// bounded by a control group, and each of its processes to as much address
// space, which also stops room that is mapped and never touched (and holds
// where no group can be made). The stand-in allocates what its file says.
TEST(PdfText, AReaderThatAllocatesPastItsBoundIsStopped) {
  SKIP_WITHOUT_SANDBOX();
  fs::path folder = fresh_folder("hog");
  ExtractPlace place;
  place.temp_dir = folder / "tmp";
  place.pdf_time_limit = std::chrono::milliseconds(120'000);
  place.pdftotext = VORLEN_PDF_READER_STANDIN;
  struct Case {
    std::string orders;
    std::uint64_t bound;
    bool stopped;
  };
  const Case cases[] = {
      {"touch 64", 256u << 20, false},
      {"map 64", 256u << 20, false},
      {"touch 1024", 256u << 20, true},
      {"map 1024", 256u << 20, true},
      // The shell sandbox's bound, which readers are given by default.
      {"map 512", vorlen::sandbox::kShellMaxMemory, false},
      {"map 6144", vorlen::sandbox::kShellMaxMemory, true},
  };
  for (const Case& c : cases) {
    place.reader_max_memory = c.bound;
    auto got = pdf_text(place, "%PDF-standin " + c.orders);
    ASSERT_TRUE(got.ok()) << c.orders << ": " << got.error().render();
    if (c.stopped) {
      EXPECT_EQ(got.value(), std::nullopt) << c.orders;
    } else {
      EXPECT_EQ(got.value().value_or(""),
                "--- Page 1 ---\nallocated " + c.orders.substr(c.orders.find(' ') + 1) + " MiB")
          << c.orders;
    }
  }
}

TEST(PdfText, PageSplitting) {
  struct Case {
    std::string output, text;
  };
  const Case cases[] = {
      {"", ""},
      {"a\f", "--- Page 1 ---\na"},
      {"a\fb", "--- Page 1 ---\na\n\n--- Page 2 ---\nb"},
      {"\f\fc\f", "--- Page 1 ---\n\n\n--- Page 2 ---\n\n\n--- Page 3 ---\nc"},
  };
  for (const Case& c : cases) EXPECT_EQ(pdf_pages_text(c.output), c.text);
}

TEST(Pictures, TheModelsCopy) {
  fs::path folder = fresh_folder("pictures");
  struct Case {
    std::string name;
    int width, height, bands, orientation;
    std::pair<int, int> copy;  // {0, 0}: no copy
    std::string options = "";
    bool deep = false;
  };
  const Case cases[] = {
      {"wide.png", 3000, 200, 3, 0, {1568, 105}},
      {"tall.jpg", 100, 4000, 3, 0, {39, 1568}},
      {"small.png", 100, 50, 3, 0, {100, 50}},  // never enlarged
      {"clear.png", 40, 30, 4, 0, {40, 30}},    // transparency flattened
      {"grey.png", 40, 30, 2, 0, {40, 30}},
      {"turned.jpg", 300, 100, 3, 6, {100, 300}},  // orientation applied
      {"anim.gif", 20, 10, 3, 0, {20, 10}},
      {"photo.webp", 2000, 1000, 3, 0, {1568, 784}},
      // Shrunk by a whole factor as it streams, then to the exact size.
      {"large.png", 5000, 3500, 4, 0, {1568, 1098}},
      {"deep.png", 4000, 300, 4, 0, {1568, 118}, "", true},
      {"thread.png", 20000, 3, 3, 0, {1568, 1}},
      {"interlaced.png", 3200, 1600, 3, 0, {1568, 784}, "[interlace]"},
      {"progressive.jpg", 3200, 1600, 3, 0, {1568, 784}, "[interlace]"},
      {"lossless.webp", 1600, 3200, 4, 0, {784, 1568}, "[lossless]"},
  };
  for (const Case& c : cases) {
    fs::path file = folder / c.name;
    make_picture(file, c.width, c.height, c.bands, c.orientation, c.options, c.deep);
    EXPECT_TRUE(prepare_picture(file)) << c.name;
    EXPECT_EQ(picture_size(model_picture_path(file)), c.copy) << c.name;
    EXPECT_EQ(read_bytes(model_picture_path(file)).substr(0, 3), "\xff\xd8\xff") << c.name;
  }

  // Files that are not pictures we read, and a picture above the pixel
  // bound, get no copy and leave nothing behind.
  write_bytes(folder / "fake.png", "not a picture");
  write_bytes(folder / "doc.png", make_pdf({"hello"}));
  write_bytes(folder / "vector.png",
              "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"></svg>");
  make_picture(folder / "big.png", 400, 300);
  for (const char* name : {"fake.png", "doc.png", "vector.png", "missing.png"}) {
    EXPECT_FALSE(prepare_picture(folder / name)) << name;
    EXPECT_FALSE(fs::exists(model_picture_path(folder / name))) << name;
  }
  EXPECT_FALSE(prepare_picture(folder / "big.png", 400 * 300 - 1));
  EXPECT_FALSE(fs::exists(model_picture_path(folder / "big.png")));
  EXPECT_TRUE(prepare_picture(folder / "big.png", 400 * 300));
}

TEST(Pictures, AHugeDeclaredPictureIsNotDecoded) {
  // A PNG whose header declares 100000 × 100000 pixels but holds almost
  // nothing: refused from its header.
  fs::path folder = fresh_folder("huge");
  make_picture(folder / "small.png", 1, 1);
  std::string png = read_bytes(folder / "small.png");
  // The IHDR chunk's width and height follow the signature and the chunk's
  // length and type; the chunk's checksum is made again.
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  };
  put32(16, 100000);
  put32(20, 100000);
  put32(29,
        static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17)));
  write_bytes(folder / "huge.png", png);
  EXPECT_EQ(picture_size(folder / "huge.png"), (std::pair<int, int>{100000, 100000}));
  EXPECT_FALSE(prepare_picture(folder / "huge.png"));
  EXPECT_FALSE(fs::exists(model_picture_path(folder / "huge.png")));
}

// Pictures that cannot be decoded as a stream are held whole by their
// decoder: they are refused from their header when that would pass the
// bound, while pictures that stream hold a few rows and the small copy.
TEST(Pictures, WhatADecoderMustHoldIsBounded) {
  fs::path folder = fresh_folder("held");
  struct Case {
    std::string name, options;
    int bands;
    bool streams;
  };
  const Case cases[] = {
      {"plain.png", "", 4, true},
      {"baseline.jpg", "", 3, true},
      {"lossy.webp", "", 3, true},
      {"interlaced.png", "[interlace]", 3, false},
      {"progressive.jpg", "[interlace]", 3, false},
      {"lossless.webp", "[lossless]", 3, false},
      {"clear.webp", "", 4, false},  // its transparency is decoded whole
      {"frame.gif", "", 3, false},
  };
  for (const Case& c : cases) {
    fs::path file = folder / c.name;
    make_picture(file, 2000, 1500, c.bands, 0, c.options);
    EXPECT_EQ(prepare_picture(file, kPictureMaxPixels, 16u << 20), c.streams) << c.name;
    EXPECT_EQ(fs::exists(model_picture_path(file)), c.streams) << c.name;
    EXPECT_TRUE(prepare_picture(file)) << c.name;
    EXPECT_EQ(picture_size(model_picture_path(file)), (std::pair<int, int>{1568, 1176})) << c.name;
  }
}

// Every shape at the pixel bound in every format: refused from its header
// when making its copy would hold more than the bound, and otherwise made
// within it (and what libvips' resize and writer add).
void prepare_at_the_limit(std::string_view format) {
  constexpr double kWriterMB = 32.0 * 1.048576;
  constexpr double kBoundMB = kPictureMaxHeldBytes / 1e6;
  fs::path folder = fresh_folder("limit");
  for (const LimitPicture& p : pictures_at_the_limit()) {
    if (!p.name.ends_with(format)) continue;
    fs::path file = folder / p.name;
    p.make(file);
    auto [width, height] = picture_size(file);
    EXPECT_GE(std::uint64_t(width) * std::uint64_t(height), 99'900'000u) << p.name;
    ::malloc_trim(0);
    const double idle = status_mb("VmRSS");
    reset_peak();
    EXPECT_EQ(prepare_picture(file), p.prepared) << p.name;
    const double peak = status_mb("VmHWM") - idle;
    EXPECT_LE(peak, (p.prepared ? kBoundMB : 0) + kWriterMB) << p.name;
    if (p.prepared) {
      auto [w, h] = picture_size(model_picture_path(file));
      EXPECT_EQ(std::max(w, h), kModelPictureSide) << p.name;
    } else {
      EXPECT_FALSE(fs::exists(model_picture_path(file))) << p.name;
    }
    fs::remove(file);
    fs::remove(model_picture_path(file));
  }
}

TEST(PicturesAtTheLimit, Png) { prepare_at_the_limit(".png"); }
TEST(PicturesAtTheLimit, Jpeg) { prepare_at_the_limit(".jpg"); }
TEST(PicturesAtTheLimit, WebP) { prepare_at_the_limit(".webp"); }
TEST(PicturesAtTheLimit, Gif) { prepare_at_the_limit(".gif"); }

TEST(ExtractText, ByKind) {
  fs::path folder = fresh_folder("kinds");
  ExtractPlace place;
  place.temp_dir = folder;
  place.pdftotext = stand_in_reader(folder, "printf 'pdf words'").string();
  struct Case {
    std::string name, bytes;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"a.txt", "caf\xe9 ok", "caf\xef\xbf\xbd ok"},
      {"a.md", "", ""},
      {"b.docx", make_docx({"word"}), "word\n"},
      {"b.DOCX", make_docx({"word"}), "word\n"},
      {"c.doc", "anything", std::nullopt},
      {"c.rtf", "{\\rtf1 hi}", std::nullopt},
      {"d.pdf", "%PDF", "--- Page 1 ---\npdf words"},
      {"e.png", "png", std::nullopt},
      {"f.bin", "\x00\x01", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = extract_attachment_text(place, c.name, c.bytes);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().render();
    EXPECT_EQ(got.value(), c.text) << c.name;
  }
  auto bad = extract_attachment_text(place, "bad.xlsx", "not a zip");
  EXPECT_EQ(bad.ok() ? "" : bad.error().render(), "not a readable Office file");
  EXPECT_EQ(read_scan("scan.pdf", make_pdf({""})), std::nullopt);
}

}  // namespace
}  // namespace vorlen::attach
