import { describe, expect, it } from "vitest";
import type { ChatItem } from "../types";
import { endSentence, noticeFiles, readUnsent, unsentNotices, UnsentList, UNSENT_KEY, type Unsent } from "./unsent";

const unsent = (over: Partial<Unsent> = {}): Unsent => ({
  key: "u1",
  village: "v1",
  text: "Count the sheep",
  to: null,
  shownAt: 1,
  shown: "Count the sheep",
  files: ["IMG_1.jpg"],
  reason: "Couldn't reach your computer.",
  after: 5,
  ...over,
});

function storage(refuse = false) {
  const kept = new Map<string, string>();
  return {
    kept,
    getItem: (k: string) => kept.get(k) ?? null,
    setItem: (k: string, v: string) => {
      if (refuse) throw new Error("QuotaExceededError");
      kept.set(k, v);
    },
  };
}

const alone = <R,>(_name: string, work: () => Promise<R>) => work();
const human = (id: string, text: string): ChatItem => ({ id, at: "", kind: "human", peer: null, text, is_error: false });

describe("messages kept as not sent", () => {
  it("reads what an earlier page kept, passing over what isn't one", () => {
    const cases: [string, unknown, Unsent | null][] = [
      ["whole", unsent(), unsent()],
      ["kept before villages were known", { ...unsent(), village: undefined }, unsent({ village: "" })],
      ["without its bound", { ...unsent(), after: "x" }, unsent({ after: 0 })],
      ["no key", { ...unsent(), key: "" }, null],
      ["a file name that is not a text", { ...unsent(), files: [3] }, null],
      ["an agent that is not an id", { ...unsent(), to: "1" }, null],
      ["not an object", "Count the sheep", null],
    ];
    for (const [name, stored, want] of cases) expect(readUnsent(stored), name).toEqual(want);
  });

  it("keeps words and file names in the storage, the files in the page, and in the page alone where the storage refuses", () => {
    const file = { name: "IMG_1.jpg" };
    for (const refuse of [false, true]) {
      const s = storage(refuse);
      const list = new UnsentList<object>(s, alone);
      list.keep(unsent(), [file]);
      expect(list.list(), String(refuse)).toEqual([unsent()]);
      expect(list.filesOf("u1"), String(refuse)).toEqual([file]);
      list.update("u1", { reason: "that cottage is empty" });
      expect(list.list()[0].reason, String(refuse)).toBe("that cottage is empty");
      // A reload has the words (where the storage took them), not the files.
      const reloaded = new UnsentList<object>(s, alone);
      expect(reloaded.list().map((x) => x.text), String(refuse)).toEqual(refuse ? [] : ["Count the sheep"]);
      expect(reloaded.filesOf("u1"), String(refuse)).toBeNull();
      // Its notice goes first in the page that kept it, not after a reload.
      expect([list.keptByThisPage("u1"), reloaded.keptByThisPage("u1")], String(refuse)).toEqual([true, false]);
      expect(s.kept.has(UNSENT_KEY), String(refuse)).toBe(!refuse);
      list.drop("u1");
      expect(list.list(), String(refuse)).toEqual([]);
    }
  });

  it("lets a message go once its chat shows it stored after it was sent, and only then", () => {
    const photo = "\n\n[Attached picture: IMG_1.jpg (attachment #4)]";
    const cases: [string, string, number, ChatItem[], boolean][] = [
      ["stored after it was sent, with its photo", "v1", 1, [human("7:0", "Count the sheep" + photo)], true],
      ["of a village not known when it was kept", "v2", 1, [human("7:0", "Count the sheep")], false],
      ["an earlier message of the same words", "v1", 1, [human("5:0", "Count the sheep")], false],
      ["another message", "v1", 1, [human("7:0", "Count the goats")], false],
      ["another agent's chat", "v1", 2, [human("7:0", "Count the sheep")], false],
      ["an answer of the same words", "v1", 1, [{ ...human("7:0", "Count the sheep"), kind: "text" }], false],
    ];
    for (const [name, village, agentId, items, gone] of cases) {
      const list = new UnsentList<object>(storage(), alone);
      list.keep(unsent(), []);
      expect(list.letGoOfStored(village, agentId, items), name).toBe(gone);
      expect(list.list().length, name).toBe(gone ? 0 : 1);
    }
  });

  it("shows this page's newest message first, then older ones and those an earlier load or another tab kept, and others' villages apart", () => {
    // Each as [key, village, kept by this page], in the order they were kept.
    const shown = ([key, village, ownPage]: [string, string, boolean]) => ({ ...unsent({ key, village }), filesHeld: ownPage, ownPage });
    const cases: [string, [string, string, boolean][], string | null, { here: string[]; elsewhere: string[] }][] = [
      ["kept by an earlier load, then this page's", [["earlier", "v1", false], ["mine", "v1", true]], "v1", { here: ["mine", "earlier"], elsewhere: [] }],
      ["this page's, then another tab's after it", [["mine", "v1", true], ["tab", "v1", false]], "v1", { here: ["mine", "tab"], elsewhere: [] }],
      [
        "two of this page's among others",
        [["earlier", "v1", false], ["mine-1", "v1", true], ["tab", "", false], ["mine-2", "", true]],
        "v1",
        { here: ["mine-2", "mine-1", "tab", "earlier"], elsewhere: [] },
      ],
      [
        "another village's, apart and newest first",
        [["old", "v2", false], ["mine", "v1", true], ["new", "v2", true]],
        "v1",
        { here: ["mine"], elsewhere: ["new", "old"] },
      ],
      ["the village not known yet: all with their actions", [["other", "v2", false], ["mine", "v1", true]], null, { here: ["mine", "other"], elsewhere: [] }],
    ];
    for (const [name, kept, village, want] of cases) {
      const got = unsentNotices(kept.map(shown), village);
      expect({ here: got.here.map((x) => x.key), elsewhere: got.elsewhere.map((x) => x.key) }, name).toEqual(want);
    }
  });

  it("names a few of a message's files and counts the others", () => {
    const cases: [string[], string][] = [
      [[], ""],
      [["IMG_1.jpg"], "IMG_1.jpg"],
      [["a.pdf", "b.pdf", "c.pdf"], "a.pdf, b.pdf, c.pdf"],
      [["a.pdf", "b.pdf", "c.pdf", "d.pdf"], "a.pdf, b.pdf and 2 more files"],
      [Array.from({ length: 12 }, (_, i) => `IMG_${i}.jpg`), "IMG_0.jpg, IMG_1.jpg and 10 more files"],
    ];
    for (const [names, want] of cases) expect(noticeFiles(names), names.join()).toBe(want);
  });

  it("ends a reason as a sentence, so that the note after it reads as the next one", () => {
    const note = "Its files are no longer held by this page.";
    const cases: [string, string][] = [
      ["couldn't read minutes.docx: not a readable Office file", "couldn't read minutes.docx: not a readable Office file. "],
      ["Couldn't reach your computer.", "Couldn't reach your computer. "],
      ["Is your computer awake?", "Is your computer awake? "],
      ["That cottage is empty!", "That cottage is empty! "],
      ["Trying again…", "Trying again… "],
      ['it said "no."', 'it said "no." '],
      ["the file is too big (over 25 MB)", "the file is too big (over 25 MB). "],
      ["the file is too big (over 25 MB).)", "the file is too big (over 25 MB).) "],
      ["trailing space  ", "trailing space. "],
      ["لا يمكن الوصول؟", "لا يمكن الوصول؟ "],
    ];
    for (const [reason, want] of cases) expect(`${endSentence(reason)} ${note}`, reason).toBe(want + note);
  });
});
