import { describe, expect, it } from "vitest";
import { agent } from "../store/fixtures";
import type { ChatItem } from "../types";
import { attachmentNote, busyLine, editField, streamLabel, emptyChatText, unplacedChatText, hasThumbnail, helpingLine, isLong, itemView, messageIdOf, shownWorkspaceFiles, sizeText, splitAttached, thumbnailOf, waitingLines, type Attachment } from "./items";

const item = (kind: string, text: string, extra: Partial<ChatItem> = {}): ChatItem => ({ id: "7:0", at: "10:00", kind, peer: null, text, is_error: false, ...extra });

describe("chat items", () => {
  it.each([
    [item("human", "hi"), { cls: "human", label: "You", text: "hi", folds: false, editable: true }],
    [item("text", "Hello."), { cls: "text", label: "SCRIBE", text: "Hello.", folds: false, editable: false }],
    [item("to", "find facts", { peer: "news-watcher" }), { cls: "to", label: "to @news-watcher", text: "find facts", folds: false, editable: false }],
    [item("from", "done", { peer: "typewriter", is_error: true }), { cls: "from error", label: "from @typewriter", text: "done", folds: false, editable: false }],
    [item("from", "no agent called x. Neighbours: ", { is_error: true }), { cls: "from error", label: "from", text: "no agent called x. Neighbours: ", folds: false, editable: false }],
    [item("tool", "ls -la", { peer: "shell" }), { cls: "tool", label: "", text: "⚒ shell — ls -la", folds: false, editable: false }],
    [item("result", "ok"), { cls: "result", label: "", text: "↳ ok", folds: true, editable: false }],
    [item("result", "boom", { is_error: true }), { cls: "result error", label: "", text: "↳ boom", folds: true, editable: false }],
    [item("earned", "1 lumber"), { cls: "earned", label: "", text: " Earned for the village: 1 lumber", folds: false, editable: false }],
    [item("system", "A new session."), { cls: "system", label: "", text: "A new session.", folds: false, editable: false }],
  ])("%j", (it_, want) => {
    expect(itemView(it_, "scribe")).toEqual(want);
  });

  it("folds a message to or from an agent past 420 characters or 6 lines", () => {
    expect(isLong("x".repeat(420))).toBe(false);
    expect(isLong("x".repeat(421))).toBe(true);
    expect(isLong("a\nb\nc\nd\ne\nf")).toBe(false);
    expect(isLong("a\nb\nc\nd\ne\nf\ng")).toBe(true);
    expect(itemView(item("from", "y".repeat(500), { peer: "p" }), "m").folds).toBe(true);
    expect(itemView(item("text", "y".repeat(500)), "m").folds).toBe(false);
  });

  it.each([
    ["12:0", 12],
    ["12:3", 12],
    ["earned:12", null],
    ["x", null],
  ])("item %s came from message %j", (id, want) => {
    expect(messageIdOf(id)).toBe(want);
  });
});

describe("lines under the chat", () => {
  const mayor = agent(1, 1, "mayor", { state: "thinking", task_id: 9 });
  const agents = [
    mayor,
    agent(2, 1, "news-watcher", { state: "working", task_id: 9, activity: "searching the web" }),
    agent(3, 1, "typewriter", { state: "thinking", task_id: 9 }),
    agent(4, 1, "idle", { state: "at_rest", task_id: 9 }),
    agent(5, 1, "other", { state: "working", task_id: 8, activity: "x" }),
  ];

  it("names who helps with the Mayor's task", () => {
    expect(helpingLine(mayor, agents)).toBe("Helping: @news-watcher: searching the web · @typewriter: thinking…");
    expect(helpingLine({ ...mayor, task_id: null }, agents)).toBeNull();
    expect(helpingLine(agents[1], agents)).toBeNull();
    expect(helpingLine({ ...mayor, task_id: 7 }, agents)).toBeNull();
    expect(helpingLine(mayor, agents, false)).toBeNull();
  });

  it.each([
    ["thinking", "", "thinking…"],
    ["working", "reading notes.md", "reading notes.md"],
    ["working", "", "working…"],
    ["at_rest", "x", null],
    ["waiting_on_you", "x", null],
  ] as const)("%s with %j shows %j", (state, activity, want) => {
    expect(busyLine(agent(2, 1, "s", { state, activity }))).toBe(want);
    // A page cut off from its program can't know that the agent still does it.
    expect(busyLine(agent(2, 1, "s", { state, activity }), false)).toBeNull();
  });

  it.each([
    [true, "writing…"],
    // Cut off, the page can't know that the reply still comes.
    [false, "Last known: writing…"],
  ])("a reply still arriving, the page linked %s, is labelled %j", (linked, want) => {
    expect(streamLabel(linked)).toBe(want);
  });

  it("says who the empty chat belongs to", () => {
    expect(emptyChatText(agent(1, 1, "mayor"))).toMatch(/^The Mayor is at the window/);
    expect(emptyChatText(agent(2, 1, "scribe"))).toBe("Nothing said to SCRIBE yet this session.");
    // A cottage that waits for a spot is said above the chat, with the way to place it.
    expect(unplacedChatText(agent(2, 1, "scribe", { placed: false }))).toBe(
      "SCRIBE's cottage hasn't been placed in the village yet, so it can't work. Choose a spot for it, then write again.",
    );
    expect(unplacedChatText(agent(2, 1, "scribe", { placed: true }))).toBeNull();
    expect(unplacedChatText(agent(2, 1, "scribe"))).toBeNull();
  });
});

describe("files", () => {
  const a = (kind: string, readable: boolean, read_from_scan = false): Attachment => ({ id: 1, name: "f", kind, size: 1, readable, read_from_scan });
  it.each([
    [a("text", true), ""],
    [a("pdf", false, true), " · scan: Claude models read the pages; others get its words read on this computer"],
    [a("pdf", false), " · scan: Claude models can read it; others can't"],
    [a("image", false), " · can't be read"],
    [a("word", false), " · can't be read"],
  ])("note of %j", (att, want) => {
    expect(attachmentNote(att)).toBe(want);
  });

  it("a thumbnail fetched: the bytes, typed by the name", async () => {
    const got = await thumbnailOf({ ...a("image", true), name: "map.PNG" }, async () => ({ bytes: new Uint8Array([0x89, 0x50, 0x4e, 0x47]) }));
    if (!("picture" in got)) throw new Error(`no picture: ${JSON.stringify(got)}`);
    expect(got.picture.type).toBe("image/png");
    expect([...new Uint8Array(await got.picture.arrayBuffer())]).toEqual([0x89, 0x50, 0x4e, 0x47]);
  });

  it("a thumbnail refused: the place says why", async () => {
    const refused = async () => {
      throw new Error("no such attachment");
    };
    expect(await thumbnailOf({ ...a("image", true), name: "map.PNG" }, refused)).toEqual({ note: "no preview: no such attachment" });
  });

  it("gives readable pictures a thumbnail", () => {
    expect(hasThumbnail(a("image", true))).toBe(true);
    expect(hasThumbnail(a("image", false))).toBe(false);
    expect(hasThumbnail(a("pdf", true))).toBe(false);
  });

  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "2 KB"],
    [10 * 1024 * 1024, "10240 KB"],
  ])("%d bytes read %s", (n, want) => {
    expect(sizeText(n)).toBe(want);
  });

  it("shows at most 40 workspace files, filtered only when there are more than 8", () => {
    const few = Array.from({ length: 8 }, (_, i) => ({ path: `f${i}.txt`, size: 1 }));
    expect(shownWorkspaceFiles(few, "zzz")).toHaveLength(8);
    const many = Array.from({ length: 60 }, (_, i) => ({ path: i % 2 ? `src/a${i}.rs` : `doc${i}.md`, size: 1 }));
    expect(shownWorkspaceFiles(many, "")).toHaveLength(40);
    expect(shownWorkspaceFiles(many, "SRC/").every((f) => f.path.startsWith("src/"))).toBe(true);
    expect(shownWorkspaceFiles(many, "SRC/")).toHaveLength(30);
  });
});

describe("the person's message with attached files", () => {
  // The blocks as the back end writes them after the typed words.
  const read = (kind: string, name: string, words: string) => `\n\n[Attached ${kind}: ${name}]\n${words}\n[End of ${name}]`;
  const picture = (name: string, id: number) => `\n\n[Attached picture: ${name} (attachment #${id})]`;
  const scan = (name: string, id: number, words: string) =>
    `\n\n[Attached PDF: ${name} (attachment #${id}). It's a scan without a text layer; its words as read on this computer follow and may have mistakes. If you can see the PDF itself, go by that.]\n${words}\n[End of ${name}]`;
  const blank = (name: string, id: number) =>
    `\n\n[Attached PDF: ${name} (attachment #${id}). It's a scan without a text layer: if you can see it, read it; if not, ask the human what it says.]`;
  const unread = (kind: string, name: string) =>
    `\n\n[Attached ${kind}: ${name}. Its contents can't be read (a scanned PDF, or a kind of file Dunmir doesn't read), so ask the human about it if you need them.]`;

  it.each([
    ["no files", "hello", { words: "hello", files: [] }],
    [
      "a PDF's pages",
      "What does it say?" + read("pdf", "minutes.pdf", "--- Page 1 ---\nMill budget approved\n\n--- Page 2 ---\nMore"),
      { words: "What does it say?", files: [{ kind: "pdf", name: "minutes.pdf", text: "--- Page 1 ---\nMill budget approved\n\n--- Page 2 ---\nMore" }] },
    ],
    [
      "every kind in a row",
      "Please review these attachments." + read("word", "plan.docx", "Plant beans") + picture("cat.png", 4) + scan("scan.pdf", 5, "seen words") + blank("blank.pdf", 6) + unread("other", "x.bin"),
      {
        words: "Please review these attachments.",
        files: [
          { kind: "word", name: "plan.docx", text: "Plant beans" },
          { kind: "picture", name: "cat.png", text: null },
          { kind: "PDF", name: "scan.pdf", text: "seen words" },
          { kind: "PDF", name: "blank.pdf", text: null },
          { kind: "other", name: "x.bin", text: null },
        ],
      },
    ],
    [
      "a file whose words hold an end mark and an empty line",
      "see" + read("text", "a.txt", "one\n[End of a.txt] inside\n\nthree"),
      { words: "see", files: [{ kind: "text", name: "a.txt", text: "one\n[End of a.txt] inside\n\nthree" }] },
    ],
    ["only files", read("text", "a.txt", "x").slice(2), { words: "", files: [{ kind: "text", name: "a.txt", text: "x" }] }],
    ["typed words that look like a block but don't run to the end", "note:\n\n[Attached pdf: x.pdf]\nmore words", { words: "note:\n\n[Attached pdf: x.pdf]\nmore words", files: [] }],
    ["a block in the middle of the typed words", "a [Attached pdf: x.pdf] b", { words: "a [Attached pdf: x.pdf] b", files: [] }],
  ])("%s", (_name, text, want) => {
    expect(splitAttached(text)).toEqual(want);
  });
});

describe("the edit field of the person's message", () => {
  it.each<[string, string, { value: string; label: string }]>([
    ["words alone", "hello\n\nthere", { value: "hello\n\nthere", label: "Its later conversation will be replaced. Enter the new message." }],
    [
      "words and a photo",
      "what colour?\n\n[Attached picture: cat.png (attachment #4)]",
      { value: "what colour?", label: "Its later conversation will be replaced. Enter the new message; its files stay with it." },
    ],
    [
      "words and a file's read words",
      "see\n\n[Attached text: a.txt]\none\ntwo\n[End of a.txt]",
      { value: "see", label: "Its later conversation will be replaced. Enter the new message; its files stay with it." },
    ],
  ])("%s", (_name, text, want) => {
    expect(editField(text)).toEqual(want);
  });
});

describe("messages waiting under the chat", () => {
  const photo = "\n\n[Attached picture: IMG_1.jpg (attachment #4)]";
  const mark = (key: number, text: string, files?: string[]) => ({ key, text, after: 0, ...(files ? { files } : {}) });
  it.each<[string, Parameters<typeof waitingLines>[0], Parameters<typeof waitingLines>[1], [string, string, string[]][]]>([
    ["nothing", undefined, undefined, []],
    ["the page's marks alone", undefined, [mark(1, "a", ["x.txt"])], [["You · waiting", "a", ["x.txt"]]]],
    ["a kept message with its files", [{ id: 4, text: "a" + photo }], undefined, [["You · waiting", "a", ["IMG_1.jpg"]]]],
    ["waiting for the ordinary chat", [{ id: 4, text: "a", elsewhere: true }], undefined, [["You · waiting for the ordinary chat", "a", []]]],
    ["a mark and its kept message are one", [{ id: 4, text: "a" + photo }], [mark(1, " a ", ["IMG_1.jpg"])], [["You · waiting", "a", ["IMG_1.jpg"]]]],
    ["the same words twice, one kept so far", [{ id: 4, text: "a" }], [mark(1, "a"), mark(2, "a")], [["You · waiting", "a", []], ["You · waiting", "a", []]]],
    ["kept first, then marks of other words", [{ id: 4, text: "a", elsewhere: true }], [mark(1, "b")], [["You · waiting for the ordinary chat", "a", []], ["You · waiting", "b", []]]],
  ])("%s", (_name, kept, marks, want) => {
    const lines = waitingLines(kept, marks);
    expect(lines.map((l) => [l.label, l.words, l.files])).toEqual(want);
    expect(new Set(lines.map((l) => l.key)).size).toBe(lines.length);
  });
});
