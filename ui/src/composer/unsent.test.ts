import { describe, expect, it } from "vitest";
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

describe("messages kept as not sent", () => {
  it("reads what an earlier page kept, passing over what isn't one", () => {
    const cases: [string, unknown, Unsent | null][] = [
      ["whole", unsent(), unsent()],
      ["kept before villages were known", { ...unsent(), village: undefined }, unsent({ village: "" })],
      ["with the say that went", { ...unsent(), said: { agent_id: null, text: "Count the sheep", attachments: [4] } }, unsent({ said: { agent_id: null, text: "Count the sheep", attachments: [4] } })],
      ["a say that is not one, passed over", { ...unsent(), said: { agent_id: "1", text: "Count the sheep", attachments: [] } }, unsent()],
      ["a say's file that is not an id, passed over", { ...unsent(), said: { agent_id: 1, text: "Count the sheep", attachments: [4.5] } }, unsent()],
      ["an earlier version's bound, passed over", { ...unsent(), after: 5 }, unsent()],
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

  it("asks the program only about messages whose say went, of the village or of none known, that no send here has in hand", () => {
    const said = { agent_id: null, text: "Count the sheep", attachments: [4] };
    const cases: [string, Partial<Unsent>, boolean, string[]][] = [
      ["its say went", { said }, false, ["u1"]],
      ["kept before any village was known", { said, village: "" }, false, ["u1"]],
      ["nothing of it went (its file was still on its way)", {}, false, []],
      ["another village's", { said, village: "v2" }, false, []],
      ["this page is sending it", { said }, true, []],
    ];
    for (const [name, over, going, want] of cases) {
      const list = new UnsentList<object>(storage(), alone);
      list.keep(unsent(over), []);
      list.setGoing("u1", going);
      expect(list.toCheck("v1").map((x) => x.key), name).toEqual(want);
    }
  });

  it("keeps a message kept again under its key once, with what it now knows", () => {
    const s = storage();
    const list = new UnsentList<object>(s, alone);
    list.keep(unsent({ reason: "" }), []);
    list.keep(unsent({ reason: "that cottage is empty" }), []);
    expect(new UnsentList<object>(s, alone).list()).toEqual([unsent({ reason: "that cottage is empty" })]);
  });

  it("shows this page's newest message first, then older ones and those an earlier load or another tab kept, and others' villages apart", () => {
    // Each as [key, village, kept by this page], in the order they were kept.
    const shown = ([key, village, ownPage]: [string, string, boolean]) => ({ ...unsent({ key, village }), filesHeld: ownPage, ownPage, going: key.startsWith("going"), inField: key.startsWith("field") });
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
      ["this page's message on its way: shown in its chat, not here", [["earlier", "v1", false], ["going", "v1", true]], "v1", { here: ["earlier"], elsewhere: [] }],
      ["this page's field holds one to edit: shown there, not here", [["earlier", "v1", false], ["field", "v1", true]], "v1", { here: ["earlier"], elsewhere: [] }],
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
