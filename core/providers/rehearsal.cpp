// The rehearsal script: which reply each starter agent gives, chosen by its
// slug, then by the latest tool result, then by the request text. The first
// matching row wins; every request gets exactly one reply.
#include "core/providers/rehearsal.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "core/base/text.h"
#include "core/base/unicode.h"
#include "core/platform/known_folders.h"
#include "core/providers/rehearsal_internal.h"

namespace vorlen::providers {

using detail::clip_chars;
using detail::contains;

namespace {

// What the script reads out of a request, derived once per call.
struct Scene {
  std::string text;   // the newest user text, cleaned
  std::string lower;  // `text` lower-cased
  std::string subject;
  bool wants_writing = false;
  bool wants_desktop = false;
  bool mentions_announcement = false;
  bool answers_petition = false;
  const Block::ToolResult* result = nullptr;  // the latest named tool result
};

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts) {
    if (contains(text, p)) return true;
  }
  return false;
}

const char kQuote[] = "\"";

constexpr std::string_view kNoNeighbours =
    "There's no @news-watcher or @typewriter in this dunmir yet, so I wrote it myself:\n\n";

bool wants_writing(std::string_view lower) {
  return contains_any(lower, {"write", "post", "draft", "article", "blog", "essay"});
}

// The Mayor's answer when it can do nothing with a request.
std::string not_connected(const std::string& text) {
  return std::string("Noted: ") + kQuote + text + kQuote +
         ". I can't answer that yet: no AI is connected, so I'm a scripted stand-in. Connect the "
         "Claude, ChatGPT or Gemini plan you already have (SETTINGS \u2192 Accounts \u2192 Set up "
         "and sign in), or add an API key there, and I'll answer for real. Until then, try " +
         kQuote + "Write a 200-word post about the Bevy engine" + kQuote +
         " to watch the village work.";
}

Scene read_scene(const ModelRequest& req) {
  Scene s;
  for (auto m = req.messages.rbegin(); m != req.messages.rend() && s.text.empty(); ++m) {
    if (m->role != "user") continue;
    bool found = false;
    for (auto b = m->blocks.rbegin(); b != m->blocks.rend(); ++b) {
      if (const auto* t = b->as<Block::Text>()) {
        s.text = clean_request_text(t->text);
        found = true;
        break;
      }
    }
    if (found) break;
  }
  s.lower = to_lower(s.text);
  s.subject = topic_of(s.text);
  s.wants_writing = wants_writing(s.lower);
  std::string_view before_facts = s.text;
  if (std::size_t f = before_facts.find("Facts:"); f != std::string_view::npos) {
    before_facts = before_facts.substr(0, f);
  }
  std::string low_before = to_lower(before_facts);
  s.wants_desktop =
      contains(low_before, "desktop") && contains_any(low_before, {"save", "copy", "put"});
  s.mentions_announcement = contains(s.lower, "announcement");
  s.answers_petition = contains(s.text, "answers your petition");

  for (auto m = req.messages.rbegin(); m != req.messages.rend(); ++m) {
    if (m->role != "user") continue;
    for (auto b = m->blocks.rbegin(); b != m->blocks.rend(); ++b) {
      const auto* r = b->as<Block::ToolResult>();
      if (r && !r->name.empty()) {
        s.result = r;
        break;
      }
    }
    break;  // only the last user message counts
  }
  return s;
}

Block say(std::string text) { return Block::Text{std::move(text)}; }

Block call(std::string_view label, std::string name, Json input) {
  return Block::ToolUse{"rh_" + std::string(label) + "_" + std::to_string(clock_jitter()),
                        std::move(name), std::move(input)};
}

std::string bullets(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += '\n';
    out += "- " + items[i];
  }
  return out;
}

std::vector<Block> mayor(const ModelRequest& req, const Scene& s) {
  if (const auto* r = s.result) {
    // A first settlement has the Mayor alone: the neighbours the script
    // asks are missing. A writing errand still ends with the post, written
    // by the Mayor itself; anything else gets the invitation to connect.
    if (r->name == "ask" && !r->peer && r->content.starts_with("no agent called ")) {
      std::string human = human_request(req.messages);
      std::string lower = to_lower(human);
      if (wants_writing(lower) && !contains(lower, "announcement")) {
        std::string subject = topic_of(human);
        return {say(std::string(kNoNeighbours) + compose_post(human, subject, facts_for(subject)))};
      }
      return {say(not_connected(human))};
    }
    // Any other failure is told as one, with its reason: an errand's error
    // is never passed to the next neighbour, nor to the human, as the work.
    if (r->is_error) {
      std::string what = r->name == "ask" ? "The errand" : "The " + r->name + " call";
      return {say(what + " failed: " + clip_chars(r->content, 400))};
    }
    if (r->name == "ask" && r->peer == "typewriter") {
      if (contains(r->content, "asked you")) {
        return {
            say("@typewriter has one question for you first (it's in Petitions, and on your "
                "phone). The announcement follows your answer.")};
      }
      return {
          say("Here is your post, drafted by @typewriter from @news-watcher's notes (the facts "
              "are filed in the library):\n\n" +
              r->content)};
    }
    if (r->name == "ask" && r->peer == "news-watcher") {
      std::string human = human_request(req.messages);
      return {
          call("ask", "ask",
               {{"to", "typewriter"},
                {"question", "Write a " + std::to_string(word_target(human)) + "-word post about " +
                                 topic_of(human) + ". Facts:\n" + r->content}})};
    }
    return {say("Done. " + clip_chars(r->content, 400))};
  }
  if (s.mentions_announcement && !s.answers_petition) {
    return {
        say("I'll ask @typewriter to draft it."),
        call("ask", "ask",
             {{"to", "typewriter"}, {"question", "Please write a short announcement: " + s.text}})};
  }
  if (s.wants_writing) {
    return {say("I'll have @news-watcher gather facts on " + s.subject +
                ", then @typewriter will write it."),
            call("ask", "ask",
                 {{"to", "news-watcher"},
                  {"question", "Gather 5-7 key facts about " + s.subject +
                                   " for a short post. File them in the library and send me the "
                                   "list."}})};
  }
  if (contains(s.text, "http") || contains(s.lower, "news")) {
    return {call("ask", "ask",
                 {{"to", "news-watcher"}, {"question", "Please read and summarise: " + s.text}})};
  }
  return {say(not_connected(s.text))};
}

std::vector<Block> news_watcher(const Scene& s) {
  if (const auto* r = s.result) {
    if (r->name == "library_search") {
      if (r->content.starts_with("#")) {
        return {call("read", "bookkeeper", {{"question", "Key facts about " + s.subject}})};
      }
      return {call("file", "library_file",
                   {{"title", "Facts: " + s.subject},
                    {"body", bullets(facts_for(s.subject))},
                    {"tags", to_lower(s.subject) + ", facts"}})};
    }
    if (r->name == "library_file") return {say(bullets(facts_for(s.subject)))};
    if (r->name == "bookkeeper") {
      std::string kept;
      bool any = false;
      for (std::string_view line : detail::text_lines(r->content)) {
        if (!trim_start(line).starts_with("- ")) continue;
        if (any) kept += '\n';
        kept += line;
        any = true;
      }
      return {say(any ? kept : r->content)};
    }
    return {say(r->content)};
  }
  return {call("search", "library_search", {{"query", s.subject}})};
}

// The typewriter's announcement, once the human has answered its petition.
std::string announcement(const ModelRequest& req, const Scene& s) {
  std::string subject = "the news";
  bool found = false;
  for (const ProviderMessage& m : req.messages) {
    for (const Block& b : m.blocks) {
      const auto* t = b.as<Block::Text>();
      if (!t || !contains(to_lower(t->text), "announcement") ||
          contains(t->text, "answers your petition")) {
        continue;
      }
      subject = announcement_subject(clean_request_text(t->text));
      found = true;
      break;
    }
    if (found) break;
  }
  std::string_view tone = s.text;
  if (std::size_t p = tone.rfind("): "); p != std::string_view::npos) tone = tone.substr(p + 3);
  if (contains(to_lower(tone), "formal")) {
    return "Announcing " + subject + "\n\nWe're pleased to announce " + subject +
           ", available from today. Thank you to everyone who helped bring it together. Details "
           "are on our website, and we'd be glad to hear what you think.\n\nWith thanks.";
  }
  return capitalize_first(subject) + " is here!\n\nLanterns on, kettles warm: " + subject +
         " has arrived, and it was worth the wait. Come by this week, bring a friend, and tell us "
         "your favourite. We'll keep a seat by the window for you.\n\nSee you soon.";
}

// The typewriter keeps the post it writes as this file of its workspace,
// which is what a copy to the Desktop copies.
constexpr std::string_view kDraft = "drafts/post.md";

// How many names the copy tries on the Desktop before it gives up looking.
constexpr int kCopyNames = 1000;

// The file a copy to the Desktop writes: the first of vorlen-post.md,
// vorlen-post-2.md, ... that the Desktop doesn't hold yet, so that a second
// run of the demonstration never writes over the person's earlier copy.
// None when there is no home folder to find the Desktop in.
std::optional<std::filesystem::path> desktop_copy_target() {
  namespace fs = std::filesystem;
  std::optional<fs::path> desktop = desktop_dir();
  if (!desktop) return std::nullopt;
  fs::path target;
  for (int n = 1; n <= kCopyNames; ++n) {
    target = *desktop /
             (n == 1 ? std::string("vorlen-post.md") : "vorlen-post-" + std::to_string(n) + ".md");
    // A link counts as taken, even one that points nowhere.
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(target, ec))) break;
  }
  return target;
}

// The copy asks the person first, and a file may turn up at the chosen name
// before they approve it: the copy then runs nothing rather than write over
// it. A test that refuses prints nothing, which tells it apart from a cp
// that failed.
constexpr std::string_view kCopyGuard = "test ! -e ";

std::string desktop_copy_command(const std::filesystem::path& target) {
  std::string quoted = shell_quote(target.string());
  return std::string(kCopyGuard) + quoted + " && cp " + std::string(kDraft) + " " + quoted;
}

// Where a command `desktop_copy_command` made writes: its target, which it
// quotes twice as `shell_quote` quotes it. Empty for any other command (one
// written before the copy took a free name).
std::string copy_target_of(std::string_view command) {
  const std::string copies = " && cp " + std::string(kDraft) + " ";
  if (!command.starts_with(kCopyGuard) || command.size() < kCopyGuard.size() + copies.size()) {
    return {};
  }
  const std::size_t quoted_size = (command.size() - kCopyGuard.size() - copies.size()) / 2;
  const std::string_view quoted = command.substr(kCopyGuard.size(), quoted_size);
  if (quoted.size() < 2 || command != std::string(kCopyGuard) + std::string(quoted) + copies +
                                          std::string(quoted)) {
    return {};
  }
  std::string target;
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    // A quote inside is written '\'' by `shell_quote`.
    if (quoted.substr(i).starts_with("'\\''")) {
      target += '\'';
      i += 3;
    } else {
      target += quoted[i];
    }
  }
  return target;
}

// The command of the shell call that `r` answers, as the request holds it;
// empty when the request doesn't hold the call.
std::string command_answered(const ModelRequest& req, const Block::ToolResult& r) {
  for (auto m = req.messages.rbegin(); m != req.messages.rend(); ++m) {
    for (const Block& b : m->blocks) {
      const auto* u = b.as<Block::ToolUse>();
      if (!u || u->id != r.tool_use_id || !u->input.is_object()) continue;
      auto command = u->input.find("command");
      if (command == u->input.end() || !command->is_string()) return {};
      return command->get<std::string>();
    }
  }
  return {};
}

// What the typewriter says of its copy to the Desktop once the shell call
// has come back. Every command asks first on this computer, so the call
// usually comes back with the person's answer: only a petition still
// waiting is asked about again, a denial is taken, and a run is told as it
// ended, with where the copy went.
std::string desktop_copy_told(const ModelRequest& req, const Block::ToolResult& r) {
  std::string_view told = r.content;
  if (told.starts_with("Held:")) {
    return "The sandbox stopped me at your Desktop, so I've asked you for permission. Approve "
           "the petition and I'll put the draft there.";
  }
  if (told.starts_with("The human denied") || told.starts_with("The human didn't")) {
    return "You said no, so the draft stays in my workspace.";
  }
  // A run's report begins "exit <code>" on a line of its own; an approval
  // puts a line of its own before it, or before why nothing ran.
  if (!r.is_error && !told.starts_with("exit ")) {
    std::size_t at = told.find("\nexit ");
    if (at == std::string_view::npos) at = told.find('\n');
    if (at != std::string_view::npos) told.remove_prefix(at + 1);
  }
  std::string command = command_answered(req, r);
  std::string target = copy_target_of(command);
  if (!r.is_error && (told == "exit 0" || told.starts_with("exit 0\n"))) {
    if (target.empty()) return "Done: the draft is on your Desktop as vorlen-post.md.";
    return "Done: the draft is at " + target + ".";
  }
  if (!target.empty() && trim(told) == "exit 1") {
    return "There's already a file at " + target +
           ", so I left it as it is. Ask me again and I'll copy the draft under a new name.";
  }
  return "The copy to your Desktop didn't work:\n\n" + clip_chars(trim(told), 400);
}

std::vector<Block> typewriter(const ModelRequest& req, const Scene& s) {
  if (const auto* r = s.result) {
    if (r->name == "shell") return {say(desktop_copy_told(req, *r))};
    if (r->name == "petition") {
      return {
          say("I've asked you whether it should sound playful or formal. I'll write it as soon "
              "as you answer.")};
    }
    return {say(compose_post(s.text, s.subject, request_facts(s.text, s.subject)))};
  }
  if (s.mentions_announcement && !s.answers_petition) {
    return {call("ask-tone", "petition",
                 {{"kind", "question"},
                  {"text", "Should the announcement for " + announcement_subject(s.text) +
                               " sound playful or formal?"}})};
  }
  if (s.answers_petition) return {say(announcement(req, s))};
  if (s.wants_desktop) {
    std::optional<std::filesystem::path> target = desktop_copy_target();
    if (!target) {
      return {
          say("I can't find your Desktop: there's no home folder set. The draft stays in my "
              "workspace as " +
              std::string(kDraft) + ".")};
    }
    return {say("I'll copy the draft to your Desktop."),
            call("copy", "shell", {{"command", desktop_copy_command(*target)}})};
  }
  if (s.wants_writing) {
    // The post is kept as the draft while it is written, so that a copy to
    // the Desktop asked for later has a file to copy.
    return {call("notes", "notes_write",
                 {{"body", "Drafting a " + std::to_string(word_target(s.text)) + "-word post on " +
                               s.subject + "."},
                  {"mode", "append"}}),
            call("draft", "write_file",
                 {{"path", std::string(kDraft)},
                  {"content",
                   compose_post(s.text, s.subject, request_facts(s.text, s.subject)) + "\n"}})};
  }
  return {say("(rehearsal) TYPEWRITER here. Ask me to write something, e.g. " +
              std::string(kQuote) + "write a 150-word note about " + s.subject + kQuote + ".")};
}

std::vector<Block> newsmaker(const Scene& s) {
  std::vector<std::string> f = request_facts(s.text, s.subject);
  std::string f0 = f.empty() ? std::string() : f[0];
  std::string f1 = f.size() >= 2 ? f[1] : f0;
  std::string f2 = f.size() >= 3 ? f[2] : f0;
  return {say("Three posts for the board:\n\n1. " + f0 + "\n2. " + f1 + "\n3. " + f2)};
}

std::vector<Block> anyone(std::string_view slug, const Scene& s) {
  if (s.result) return {say(clip_chars(s.result->content, 600))};
  return {say("(rehearsal) " + to_upper(slug) + " received: " + kQuote + clip_chars(s.text, 200) +
              kQuote + ". Give me a real model in the Inspector to do actual work.")};
}

}  // namespace

std::vector<Block> rehearsal_reply(const ModelRequest& request) {
  Scene s = read_scene(request);
  if (request.agent == "mayor") return mayor(request, s);
  if (request.agent == "news-watcher") return news_watcher(s);
  if (request.agent == "typewriter") return typewriter(request, s);
  if (request.agent == "newsmaker" && !s.result) return newsmaker(s);
  return anyone(request.agent, s);
}

}  // namespace vorlen::providers
