// A message whose send fails while the person types the next one, on a
// phone's link (slowLink.ts: the page's real bridge client on fake sockets,
// a fake clock): it is kept with its own words and files, what was typed
// since stays as it was, and no file goes with another message's words.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createStore } from "zustand/vanilla";
import { UNREACHABLE } from "../connection/bridge";
import type { ChosenFile } from "../composer/send";
import type { Req } from "../types";
import { CHAT_ENDED } from "./outbox";
import { FILES_ONLY_TEXT } from "./parse";
import { sendComposer } from "./send";
import { ComposerSender, type Draft } from "./sender";
import { chosen, fileOf, Link, rig, settle } from "./slowLink";
import { letsGo, UnsentList } from "./unsent";

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

function memoryStorage() {
  const kept = new Map<string, string>();
  return { getItem: (k: string) => kept.get(k) ?? null, setItem: (k: string, v: string) => void kept.set(k, v) };
}

type Rig = ReturnType<typeof rig>;

/**
 * A page's composer on `r`'s link; `storage` is the browser's, shared by its
 * pages (a reload, another tab). The page shows the chat the computer had
 * open when it loaded, until `page.shows` is changed.
 */
function pageOn(r: Rig, storage: ReturnType<typeof memoryStorage>, keys: string) {
  const draft = createStore<Draft<ChosenFile>>(() => ({ text: "", files: [] }));
  const unsent = new UnsentList<ChosenFile>(storage, (_name, work) => work());
  let made = 0;
  const view = { shows: r.computer.session };
  const sender = new ComposerSender<ChosenFile>({
    draft,
    unsent,
    send: (text, files, _to, steps) => sendComposer(text, files, { ...r.d, chatOf: () => view.shows, ...steps }),
    check: (key, said) => r.d.request<unknown>({ op: "say", ...said, key, check: true }).then(letsGo),
    name: (f) => f.name,
    selected: () => null,
    select: () => {},
    village: () => "v1",
    failed: vi.fn(),
    changed: () => {},
    newKey: () => `${keys}${++made}`,
  });
  // The field's kept message follows the field, as on the page.
  draft.subscribe(() => sender.fieldChanged());
  return { draft, unsent, sender, view };
}

function composerOn(link: Link) {
  const r = rig(link);
  const storage = memoryStorage();
  return { ...r, storage, ...pageOn(r, storage, "u") };
}

/** What the person does in the composer: types `text`, and chooses `files` when given. */
function type(draft: ReturnType<typeof composerOn>["draft"], text: string, files?: ChosenFile[]) {
  draft.setState({ text, ...(files ? { files: [...draft.getState().files, ...files] } : {}) });
}

describe("a message whose send fails while the next one is typed", () => {
  it.each([
    // 1 MB on 3G (400 kbit/s, 150 ms): its pieces take about 27 s. Words B are
    // typed 15 s after Enter.
    ["the link goes down for 100 s, past the page's 90 s of tries", "down", UNREACHABLE],
    ["the program refuses it once its photo is stored", "refused", "that cottage is empty"],
  ])("keeps words A with their photo, and words B as they were (%s)", async (_how, how, reason) => {
    const t0 = Date.now();
    const link = new Link(50, 150, how === "down" ? [{ from: t0 + 20_000, to: t0 + 120_000 }] : []);
    const c = composerOn(link);
    if (how === "refused") c.computer.refuseSay = reason;
    const photo = chosen("IMG_A.jpg", fileOf(1_000_000, 1));
    const notes = chosen("notes_B.txt", Buffer.from("for B"));

    type(c.draft, "Words A, with the photo", [photo]);
    const sent = c.sender.sendDraft("Words A, with the photo", [photo]);
    // The field and the files are the next message's at once.
    expect(c.draft.getState()).toEqual({ text: "", files: [] });
    await vi.advanceTimersByTimeAsync(15_000);
    type(c.draft, "Words B, typed meanwhile", [notes]);
    const out = await settle(sent, 300_000);
    expect(out.err).toBeUndefined();

    // B stays as it was typed and chosen; A is kept with its own photo.
    expect(c.draft.getState()).toEqual({ text: "Words B, typed meanwhile", files: [notes] });
    const kept = c.unsent.list();
    expect(kept).toMatchObject([{ village: "v1", text: "Words A, with the photo", to: null, shownAt: 1, shown: "Words A, with the photo", files: ["IMG_A.jpg"], reason }]);
    expect(c.unsent.filesOf(kept[0].key)).toEqual([photo]);
    expect(c.computer.said).toEqual([]);
    // After a reload: its words and the names of its files; the files are chosen again.
    const reloaded = new UnsentList<ChosenFile>(c.storage, (_name, work) => work());
    expect(reloaded.list()).toEqual(kept);
    expect(reloaded.filesOf(kept[0].key)).toBeNull();

    // Enter on B, once the link is back: B goes with its own file alone.
    await vi.advanceTimersByTimeAsync(Math.max(0, t0 + 120_000 - Date.now()));
    c.computer.refuseSay = null;
    expect((await settle(c.sender.sendDraft("Words B, typed meanwhile", [notes]), 120_000)).err).toBeUndefined();
    const notesId = c.computer.stored.find((s) => s.name === "notes_B.txt")!.id;
    expect(c.computer.said).toEqual([{ text: "Words B, typed meanwhile", attachments: [notesId] }]);
    expect(c.draft.getState()).toEqual({ text: "", files: [] });

    // "Send again": A goes with its own photo, stored once.
    await settle(c.sender.sendAgain(kept[0].key), 300_000);
    const photos = c.computer.stored.filter((s) => s.name === "IMG_A.jpg");
    expect(photos).toHaveLength(1);
    expect(photos[0].bytes.equals(fileOf(1_000_000, 1))).toBe(true);
    expect(c.computer.said).toEqual([
      { text: "Words B, typed meanwhile", attachments: [notesId] },
      { text: "Words A, with the photo", attachments: [photos[0].id] },
    ]);
    expect(c.unsent.list()).toEqual([]);
  });

  it("takes a kept message back into the field before what is typed there, with its files, or lets it go", async () => {
    const c = composerOn(new Link(50, 150, []));
    c.computer.refuseSay = "that cottage is empty";
    const photo = chosen("IMG_A.jpg", fileOf(30_000, 1));
    const notes = chosen("notes_B.txt", Buffer.from("for B"));
    for (const words of ["Words A", "Words C"]) {
      type(c.draft, words, [photo]);
      await settle(c.sender.sendDraft(words, [photo]), 60_000);
    }
    type(c.draft, "Words B", [notes]);
    const [a, cc] = c.unsent.list();
    c.sender.edit(a.key);
    expect(c.draft.getState()).toEqual({ text: "Words A\nWords B", files: [photo, notes] });
    // Kept, as the field now holds it, until it is sent or cancelled.
    expect(c.unsent.list().map((x) => [x.key, x.text, x.files, x.editing])).toEqual([
      [a.key, "Words A\nWords B", ["IMG_A.jpg", "notes_B.txt"], true],
      [cc.key, "Words C", ["IMG_A.jpg"], undefined],
    ]);
    c.sender.cancel(cc.key);
    expect(c.unsent.list().map((x) => x.key)).toEqual([a.key]);
    c.sender.cancel(a.key);
    expect(c.unsent.list()).toEqual([]);
    expect(c.draft.getState()).toEqual({ text: "", files: [] });
  });

  it.each([
    ["refused at once, nothing typed since: back into the field", "/budget lots", false, null, "/budget lots", []],
    ["refused at once, words typed since: kept", "/budget lots", true, null, "Words B", ["/budget lots"]],
    ["unable to reach the computer, words typed since: kept", "/stop", true, UNREACHABLE, "Words B", ["/stop"]],
  ])("a failed command: %s", async (_name, command, typed, reason, field, kept) => {
    const t0 = Date.now();
    const c = composerOn(new Link(50, 150, reason ? [{ from: t0, to: t0 + 600_000 }] : []));
    if (!typed) {
      await settle(c.sender.sendDraft(command as string, []), 60_000);
    } else {
      // Typed in the same task as Enter, before any answer can come.
      const going = c.sender.sendDraft(command as string, []);
      type(c.draft, "Words B");
      await settle(going, 60_000);
    }
    expect(c.draft.getState().text).toBe(field);
    expect(c.unsent.list().map((x) => x.text)).toEqual(kept);
    if (reason) expect(c.unsent.list()[0].reason).toBe(reason);
  });
});

describe("a message kept from Enter until the program has it, by its key", () => {
  // Photos sent alone carry the same words: only the key tells them apart.
  const ALONE = FILES_ONLY_TEXT;

  it.each([
    // The program refuses it: it has nothing of it.
    ["the program refused its say", "refused", false],
    // The say reaches the program and the link goes for 200 s: the page gives up.
    ["the answer to its say was lost", "lost", true],
    // The link goes for 200 s while its 1 MB photo is on its way: no say goes.
    ["its photo was still on its way", "photo", false],
  ])("a photo alone whose send ended so (%s), then another photo alone: after a reload it is stored once or still kept", async (_name, how, arrived) => {
    const t0 = Date.now();
    const link = new Link(50, 150, how === "photo" ? [{ from: t0 + 5_000, to: t0 + 205_000 }] : []);
    const c = composerOn(link);
    if (how === "refused") c.computer.refuseSay = "that cottage is empty";
    if (how === "lost") c.computer.onSay = () => void (link.cut(200_000), (c.computer.onSay = null));
    const first = chosen("IMG_A.jpg", fileOf(how === "photo" ? 1_000_000 : 30_000, 1));
    const next = chosen("IMG_B.jpg", fileOf(30_000, 2));

    expect((await settle(c.sender.sendDraft("", [first]), 400_000)).err).toBeUndefined();
    const [kept] = c.unsent.list();
    expect(kept).toMatchObject({ text: "", shown: ALONE, files: ["IMG_A.jpg"] });
    expect(kept.reason).not.toBe("");
    expect(kept.said !== undefined, "its say went").toBe(how !== "photo");

    await vi.advanceTimersByTimeAsync(Math.max(0, t0 + 210_000 - Date.now()));
    c.computer.refuseSay = null;
    expect((await settle(c.sender.sendDraft("", [next]), 120_000)).err).toBeUndefined();
    // Another message of the same words is another message.
    expect(c.unsent.list().map((x) => x.key)).toEqual([kept.key]);

    // A reload: the words and the file's name come back, and the program is asked by the key.
    const page = pageOn(c, c.storage, "w");
    expect(page.unsent.list()).toEqual([kept]);
    expect(page.unsent.filesOf(kept.key)).toBeNull();
    await settle(page.sender.checkKept("v1"), 60_000);
    expect(c.computer.checks, "checks asked").toBe(how === "photo" ? 0 : 1);
    expect(page.unsent.list()).toEqual(arrived ? [] : [kept]);
    const photoA = c.computer.stored.find((s) => s.name === "IMG_A.jpg");
    const photoB = c.computer.stored.find((s) => s.name === "IMG_B.jpg")!;
    expect(c.computer.said).toEqual([...(arrived ? [{ text: ALONE, attachments: [photoA!.id] }] : []), { text: ALONE, attachments: [photoB.id] }]);
  });

  it("sends again a message whose answer was lost without uploading its file or storing it twice", async () => {
    const link = new Link(50, 150, []);
    const c = composerOn(link);
    c.computer.onSay = () => void (link.cut(200_000), (c.computer.onSay = null));
    const photo = chosen("IMG_A.jpg", fileOf(100_000, 1));
    await settle(c.sender.sendDraft("Count the sheep", [photo]), 400_000);
    const [kept] = c.unsent.list();
    expect(kept.said).toEqual({ agent_id: 1, text: "Count the sheep", attachments: [c.computer.stored[0].id] });
    await vi.advanceTimersByTimeAsync(200_000);

    const ops: string[] = [];
    const request = c.d.request;
    c.d.request = <T,>(req: Req) => (ops.push(req.op), request<T>(req));
    expect((await settle(c.sender.sendAgain(kept.key), 120_000)).err).toBeUndefined();
    expect(ops).toEqual(["say"]);
    expect(c.computer.checks).toBe(1);
    expect(c.computer.said).toEqual([{ text: "Count the sheep", attachments: [c.computer.stored[0].id] }]);
    expect(c.computer.stored).toHaveLength(1);
    expect(c.unsent.list()).toEqual([]);
  });

  it("keeps a message in the storage from Enter, so that a page left while it goes still has it", async () => {
    const c = composerOn(new Link(50, 150, []));
    const going = c.sender.sendDraft("Count the sheep", [chosen("IMG_A.jpg", fileOf(1_000_000, 1))]);
    await vi.advanceTimersByTimeAsync(1_000);
    // Another page of this browser (a reload, another tab) reads it as left on its way.
    const page = pageOn(c, c.storage, "w");
    expect(page.unsent.list()).toMatchObject([{ text: "Count the sheep", files: ["IMG_A.jpg"], reason: "" }]);
    expect(page.unsent.filesOf(page.unsent.list()[0].key)).toBeNull();
    expect((await settle(going, 300_000)).err).toBeUndefined();
    expect(page.unsent.list()).toEqual([]);
  });
});

describe("a message taken back to edit, and the chat a message was typed into", () => {
  it("keeps a message taken back to edit across reloads before Enter, and sends it once, with its photo chosen again, to its chat", async () => {
    const t0 = Date.now();
    // Its photo can't reach the computer: the link is down for 200 s.
    const c = composerOn(new Link(50, 150, [{ from: t0, to: t0 + 200_000 }]));
    const photo = chosen("IMG_A.jpg", fileOf(30_000, 1));
    type(c.draft, "Words A", [photo]);
    await settle(c.sender.sendDraft("Words A", [photo]), 150_000);
    const [kept] = c.unsent.list();
    expect(kept).toMatchObject({ text: "Words A", files: ["IMG_A.jpg"], reason: UNREACHABLE, session: 1 });

    c.sender.edit(kept.key);
    expect(c.draft.getState()).toEqual({ text: "Words A", files: [photo] });
    type(c.draft, "Words A, counted twice");
    // A reload before Enter (a phone's browser reloading the tab while a photo is picked).
    const page = pageOn(c, c.storage, "w");
    expect(page.unsent.list()).toEqual([{ ...kept, text: "Words A, counted twice", shown: "Words A, counted twice", editing: true }]);
    expect(page.sender.restoreEdited("v1")).toBe(true);
    expect(page.draft.getState()).toEqual({ text: "Words A, counted twice", files: [] });
    expect(page.sender.editing).toEqual({ key: kept.key, choose: ["IMG_A.jpg"] });
    // Another reload before the photo is chosen again still has its name.
    const later = pageOn(c, c.storage, "x");
    expect(later.sender.restoreEdited("v1")).toBe(true);
    expect(later.sender.editing).toEqual({ key: kept.key, choose: ["IMG_A.jpg"] });
    expect(later.unsent.list()).toMatchObject([{ key: kept.key, files: ["IMG_A.jpg"], editing: true }]);

    // The link is back; the photo is chosen again, and Enter.
    await vi.advanceTimersByTimeAsync(Math.max(0, t0 + 200_000 - Date.now()));
    const again = chosen("IMG_A.jpg", fileOf(30_000, 1));
    type(later.draft, "Words A, counted twice", [again]);
    expect(later.sender.editing!.choose).toEqual([]);
    expect((await settle(later.sender.sendDraft("Words A, counted twice", [again]), 120_000)).err).toBeUndefined();
    const stored = c.computer.stored.filter((f) => f.name === "IMG_A.jpg");
    expect(stored).toHaveLength(1);
    expect(c.computer.said).toEqual([{ text: "Words A, counted twice", attachments: [stored[0].id] }]);
    expect(c.computer.storedIn).toEqual([1]);
    expect(later.unsent.list()).toEqual([]);
    expect(later.draft.getState()).toEqual({ text: "", files: [] });
  });

  it.each([
    ["read before the field is put back", true],
    ["read after the field is put back", false],
  ])("puts a message taken back to edit back into the field after a reload with the files kept for it (%s), naming only those it lacks", async (_when, before) => {
    const t0 = Date.now();
    const c = composerOn(new Link(50, 150, [{ from: t0, to: t0 + 200_000 }]));
    const [a, b] = [chosen("IMG_A.jpg", fileOf(30_000, 1)), chosen("IMG_B.jpg", fileOf(30_000, 2))];
    type(c.draft, "Words A", [a, b]);
    await settle(c.sender.sendDraft("Words A", [a, b]), 150_000);
    const [kept] = c.unsent.list();
    c.sender.edit(kept.key);
    // A reload; the browser kept only the first photo (the second was refused).
    const page = pageOn(c, c.storage, "w");
    const back = chosen("IMG_A.jpg", fileOf(30_000, 1));
    const restore = () => page.unsent.restore(kept.key, [back], ["IMG_A.jpg"]) && page.sender.filesCame(kept.key);
    if (before) restore();
    expect(page.sender.restoreEdited("v1")).toBe(true);
    if (!before) restore();
    expect(page.draft.getState()).toEqual({ text: "Words A", files: [back] });
    expect(page.sender.editing).toEqual({ key: kept.key, choose: ["IMG_B.jpg"] });
    expect(page.unsent.list()).toMatchObject([{ key: kept.key, files: ["IMG_A.jpg", "IMG_B.jpg"], editing: true }]);
  });

  it("lets a message taken back to edit go with Cancel, or once the field is emptied, and keeps it while a command is sent", async () => {
    const c = composerOn(new Link(50, 150, []));
    c.computer.refuseSay = "that cottage is empty";
    await settle(c.sender.sendDraft("Words A", []), 60_000);
    await settle(c.sender.sendDraft("Words B", []), 60_000);
    const [a, b] = c.unsent.list();
    c.sender.edit(a.key);
    // Edit of another while the field holds one: the field's words are kept once, under the newer.
    c.sender.edit(b.key);
    expect(c.draft.getState().text).toBe("Words B\nWords A");
    expect(c.unsent.list().map((x) => [x.key, x.text, x.editing])).toEqual([[b.key, "Words B\nWords A", true]]);
    type(c.draft, "");
    expect(c.unsent.list()).toEqual([]);
    expect(c.sender.editing).toBeNull();

    // A photo sent alone, taken back after a reload: its field is empty from the start, and it stays kept.
    c.computer.refuseSay = "that cottage is empty";
    await settle(c.sender.sendDraft("", [chosen("IMG_P.jpg", fileOf(1_000, 3))]), 60_000);
    const photoAlone = c.unsent.list()[0];
    const page = pageOn(c, c.storage, "w");
    page.sender.edit(photoAlone.key);
    expect(page.draft.getState()).toEqual({ text: "", files: [] });
    expect(page.sender.editing).toEqual({ key: photoAlone.key, choose: ["IMG_P.jpg"] });
    expect(page.unsent.list()).toMatchObject([{ key: photoAlone.key, editing: true, files: ["IMG_P.jpg"] }]);
    page.sender.cancel(photoAlone.key);

    await settle(c.sender.sendDraft("Words C", []), 60_000);
    const [cc] = c.unsent.list();
    c.sender.edit(cc.key);
    c.sender.cancel(cc.key);
    expect(c.unsent.list()).toEqual([]);
    expect(c.draft.getState()).toEqual({ text: "", files: [] });
  });

  it.each([
    // A message with a photo: its say names the chat it was typed into.
    ["a photo's message sent as its chat ends", "photo"],
    // A message taken back to edit, its page reloaded, its chat ended before Enter.
    ["a message taken back to edit, Enter after its chat ended", "edited"],
  ])("never stores %s in the chat open now by itself; Send again does", async (_name, how) => {
    const c = composerOn(new Link(50, 150, []));
    const photo = chosen("IMG_A.jpg", fileOf(30_000, 1));
    let page = c as Pick<typeof c, "draft" | "unsent" | "sender" | "view">;
    if (how === "photo") {
      // The chat ends while its photo goes.
      c.computer.onSay = () => void ((c.computer.session = 2), (c.computer.onSay = null));
      expect((await settle(c.sender.sendDraft("Words A", [photo]), 60_000)).err).toBeUndefined();
    } else {
      c.computer.refuseSay = "that cottage is empty";
      await settle(c.sender.sendDraft("Words A", [photo]), 60_000);
      c.sender.edit(c.unsent.list()[0].key);
      c.computer.refuseSay = null;
      c.computer.session = 2;
      page = pageOn(c, c.storage, "w");
      // The reloaded page shows the chat open now; the message was written in the earlier one.
      expect(page.view.shows).toBe(2);
      page.sender.restoreEdited("v1");
      type(page.draft, "Words A", [photo]);
      expect((await settle(page.sender.sendDraft("Words A", [photo]), 60_000)).err).toBeUndefined();
    }
    expect(c.computer.said).toEqual([]);
    const [kept] = page.unsent.list();
    expect(kept).toMatchObject({ text: "Words A", files: ["IMG_A.jpg"], reason: CHAT_ENDED, session: 1 });
    expect(kept.editing).toBeUndefined();
    // Asked about by its key, it stays: the program has nothing of it.
    await settle(page.sender.checkKept("v1"), 60_000);
    expect(page.unsent.list().map((x) => x.key)).toEqual([kept.key]);

    // "Send again" is the person's: it goes to the chat open now.
    page.view.shows = 2;
    expect((await settle(page.sender.sendAgain(kept.key), 60_000)).err).toBeUndefined();
    expect(c.computer.said).toMatchObject([{ text: "Words A" }]);
    expect(c.computer.storedIn).toEqual([2]);
    expect(c.computer.stored.filter((f) => f.name === "IMG_A.jpg")).toHaveLength(1);
    expect(page.unsent.list()).toEqual([]);
  });

  it.each([
    ["its words unchanged: nothing is sent again", "Count the sheep", ["Count the sheep"]],
    ["its words changed: they go as a new message", "Count the goats", ["Count the sheep", "Count the goats"]],
  ])("a message taken back to edit whose earlier say arrived, sent with Enter (%s)", async (_name, words, said) => {
    const link = new Link(50, 150, []);
    const c = composerOn(link);
    // Its say arrives, and the answer is lost on a link down for 200 s.
    c.computer.onSay = () => void (link.cut(200_000), (c.computer.onSay = null));
    await settle(c.sender.sendDraft("Count the sheep", []), 400_000);
    const [kept] = c.unsent.list();
    expect(kept.said).toBeDefined();
    await vi.advanceTimersByTimeAsync(200_000);
    c.sender.edit(kept.key);
    type(c.draft, words);
    expect((await settle(c.sender.sendDraft(words, []), 120_000)).err).toBeUndefined();
    expect(c.computer.checks).toBe(1);
    expect(c.computer.said.map((x) => x.text)).toEqual(said);
    expect(c.unsent.list()).toEqual([]);
  });

  it.each([
    ["sent again", "again"],
    ["asked about at the next sign-in", "check"],
  ])("lets go, sending nothing, a message that went with a temporary chat closed since (%s)", async (_name, how) => {
    const link = new Link(50, 150, []);
    const c = composerOn(link);
    // It arrives in the temporary chat and its answer is lost; the chat closes, and it goes with it.
    c.computer.onSay = () => void (link.cut(200_000), (c.computer.onSay = null));
    await settle(c.sender.sendDraft("Words for the temporary chat", []), 400_000);
    const [kept] = c.unsent.list();
    c.computer.closeTemporary(kept.key);
    await vi.advanceTimersByTimeAsync(200_000);
    await settle(how === "again" ? c.sender.sendAgain(kept.key) : c.sender.checkKept("v1"), 60_000);
    expect(c.computer.checks).toBe(1);
    expect(c.computer.said).toEqual([]);
    expect(c.unsent.list()).toEqual([]);
  });

  it("takes an Enter made while a photo's message goes at once, keeps it, and sends it after, to the chat it was typed into", async () => {
    const c = composerOn(new Link(50, 150, []));
    const photo = chosen("IMG_A.jpg", fileOf(1_000_000, 1));
    type(c.draft, "Words A", [photo]);
    const first = c.sender.sendDraft("Words A", [photo]);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(c.sender.busy).toBe(true);
    type(c.draft, "Words B");
    const second = c.sender.sendDraft("Words B", []);
    // The same Enter seen twice finds the field taken: nothing more goes.
    const twice = c.sender.sendDraft("Words B", []);
    expect(c.draft.getState()).toEqual({ text: "", files: [] });
    // Kept from Enter: a reload finds both.
    const reloaded = new UnsentList<ChosenFile>(c.storage, (_name, work) => work());
    expect(reloaded.list().map((x) => x.text)).toEqual(["Words A", "Words B"]);
    // The page turns to another chat before B's turn: B goes to the chat it was typed into.
    c.view.shows = 2;
    for (const p of [first, second, twice]) expect((await settle(p, 300_000)).err).toBeUndefined();
    expect(c.computer.said.map((x) => x.text)).toEqual(["Words A", "Words B"]);
    expect(c.computer.storedIn).toEqual([1, 1]);
    expect(c.unsent.list()).toEqual([]);
    expect(c.sender.busy).toBe(false);
  });

  it("keeps a held message handed back because its chat ended as not sent, to send again, edit or cancel", () => {
    const c = composerOn(new Link(50, 150, []));
    const taken = c.sender.keptBack({ key: "h1", village: "v1", agent_id: 1, text: "Words T", shownAt: 1, shown: "Words T", session_id: 7 }, CHAT_ENDED);
    expect(taken).toBe(true);
    expect(c.unsent.list()).toEqual([
      { key: "h1", village: "v1", text: "Words T", to: 1, shownAt: 1, shown: "Words T", files: [], reason: CHAT_ENDED, session: 7, said: { agent_id: 1, text: "Words T", attachments: [] } },
    ]);
    expect(c.unsent.filesOf("h1")).toEqual([]);
  });

  it("asks at once about a held message handed back whose earlier try went, and lets it go when the program has it", async () => {
    const c = composerOn(new Link(50, 150, []));
    // Its earlier try arrived (the chat ended after it): the program has its key.
    await settle(c.d.request({ op: "say", agent_id: 1, text: "Words T", key: "h2" }), 60_000);
    c.sender.keptBack({ key: "h2", village: "v1", agent_id: 1, text: "Words T", shownAt: 1, shown: "Words T", session_id: 1, tried: true }, CHAT_ENDED);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(c.computer.checks).toBe(1);
    expect(c.unsent.list()).toEqual([]);
  });
});
