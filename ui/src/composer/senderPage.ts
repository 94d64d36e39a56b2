// The page's one composer sender (sender.ts) with its kept messages
// (unsent.ts), wired to the draft, the store and the connection, and what
// the notices above the composer show of them.

import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";
import { request, villageStore } from "../connection";
import { UNREACHABLE } from "../connection/bridge";
import { openTab } from "../frame/demo";
import { showError } from "../kit/errors";
import { showLibrary } from "../inspector/view";
import { store, vorlenStore } from "../store";
import type { ChatItem } from "../types";
import { draftStore } from "./draft";
import { KeptFiles } from "./keptFiles";
import { SendKeys } from "./keys";
import { newKey } from "./outbox";
import { pageOutbox, pageStorage, setHandBack } from "./outboxPage";
import { base64OfDataUrl, sendComposer, type ChosenFile } from "./send";
import { ComposerSender } from "./sender";
import { letsGo, UNSENT_KEY, UnsentList, type Unsent, type UnsentShown } from "./unsent";

export interface UnsentView {
  items: UnsentShown[];
  /** The kept message the field holds to be edited, with the names of its files to choose again. */
  editing: { key: string; text: string; choose: string[] } | null;
  /** The kept message being sent again. */
  sending: string | null;
  /** A send is going: "Send again" waits until it ends. */
  busy: boolean;
}

export const unsentView = createStore<UnsentView>(() => ({ items: [], editing: null, sending: null, busy: false }));

/** The chat the page shows of an agent (the one loaded, else the snapshot's): what is typed now is typed into it. */
export function shownChat(agentId: number): number | null {
  return store().chats[agentId]?.sessionId ?? store().agent(agentId)?.session_id ?? null;
}

export function useUnsent<T>(pick: (v: UnsentView) => T): T {
  return useStore(unsentView, pick);
}

function readAsBase64(blob: Blob, name: string): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(base64OfDataUrl(String(r.result)));
    r.onerror = () => reject(new Error(`couldn't read ${name}`));
    r.readAsDataURL(blob);
  });
}

function chosenOf(f: File): ChosenFile {
  return {
    name: f.name,
    read: () => readAsBase64(f, f.name),
    size: f.size,
    readPiece: (offset, length) => (length > 0 ? readAsBase64(f.slice(offset, offset + length), f.name) : Promise.resolve("")),
    source: f,
  };
}

// Kept for the page: a message sent again goes with the same keys, so its
// files are stored once and the message delivered once.
const sendKeys = new SendKeys();

// The kept messages' files, with the upload keys they went under, kept
// where a reload finds them: a message sent again after one goes on with
// the uploads the computer holds part of.
const keptFiles = new KeptFiles(typeof indexedDB === "undefined" ? undefined : indexedDB, sendKeys, () => newKey());
sendKeys.made = (file, agent, key) => void keptFiles.noteUpload(file, agent, key);

let sender: ComposerSender<File> | null = null;

/** The page's sender, started on first use. */
export function pageSender(): ComposerSender<File> {
  if (sender) return sender;
  const unsent = new UnsentList<File>(pageStorage, undefined, { keep: (key, files) => void keptFiles.keep(key, files), drop: (key) => void keptFiles.drop(key) });
  const shown = (x: Unsent): UnsentShown => ({
    ...x,
    filesHeld: unsent.filesOf(x.key) !== null,
    ownPage: unsent.keptByThisPage(x.key),
    going: unsent.isGoing(x.key) && s.sending !== x.key,
    inField: s.inField(x.key),
  });
  const editing = () => {
    const item = s.editing ? unsent.list().find((x) => x.key === s.editing!.key) : undefined;
    return item && s.editing ? { key: item.key, text: item.text, choose: [...s.editing.choose] } : null;
  };
  const show = () => unsentView.setState({ items: unsent.list().map(shown), editing: editing(), sending: s.sending, busy: s.busy });
  const s = new ComposerSender<File>({
    draft: draftStore,
    unsent,
    send: (text, files, to, steps) => {
      const snap = store().snap;
      if (!snap) return Promise.reject(new Error(UNREACHABLE));
      const selected = to !== null ? store().agent(to) : null;
      // The agent it was for is gone: it goes to no other.
      if (to !== null && !selected) return Promise.reject(new Error("that cottage is empty"));
      return sendComposer(text, files.map(chosenOf), {
        request,
        snap,
        selected,
        toast: (t) => store().setToast(t),
        setCamera: (m) => store().setCamera(m),
        select: (id) => store().select(id),
        refresh: () => store().refresh(),
        openTab,
        showLibrary,
        placeCottage: (agentId) => window.dispatchEvent(new CustomEvent("dunmir-place-cottage", { detail: { agentId } })),
        waiting: (agentId, shown, names) => store().addWaiting(agentId, shown, names),
        chatOf: shownChat,
        ...steps,
        outbox: pageOutbox() ?? undefined,
        keys: sendKeys,
      });
    },
    check: (key, said) => request<unknown>({ op: "say", ...said, key, check: true }).then(letsGo),
    name: (f) => f.name,
    selected: () => store().selected,
    select: (id) => {
      if (store().agent(id)) store().select(id);
    },
    village: () => villageStore.getState().last ?? "",
    failed: (text) => showError(text),
    changed: () => show(),
    newKey: () => newKey(),
  });
  sender = s;
  setHandBack((item, reason) => s.keptBack(item, reason));
  // Another tab kept, sent or cancelled a message.
  window.addEventListener("storage", (e) => {
    if (e.key === UNSENT_KEY || e.key === null) {
      s.fieldChanged();
      show();
    }
  });
  // The field's kept message follows the field.
  draftStore.subscribe(() => s.fieldChanged());
  // A message whose `say` went and whose answer never came may have reached
  // the program: it is asked, by the message's key, at each sign-in (the
  // snapshot names the village) and whenever a chat shows a new message of
  // the person's, and lets go only what it has.
  const check = () => {
    const village = villageStore.getState().identity;
    if (village !== null && unsent.toCheck(village).length > 0) void s.checkKept(village);
  };
  // A message taken back to be edited by a page gone since comes back into
  // the field once the page knows its village.
  let restored = false;
  const restore = () => {
    const village = villageStore.getState().identity;
    if (restored || village === null) return;
    restored = true;
    s.restoreEdited(village);
  };
  villageStore.subscribe((now, before) => {
    if (now.identity !== null && (now.identity !== before.identity || now.signIn !== before.signIn)) {
      restore();
      check();
    }
  });
  restore();
  const newestHuman = (items: readonly ChatItem[] | undefined) => {
    for (let i = (items?.length ?? 0) - 1; i >= 0; i--) if (items![i].kind === "human") return items![i].id;
    return null;
  };
  vorlenStore.subscribe((now, before) => {
    if (now.chats === before.chats) return;
    for (const [id, chat] of Object.entries(now.chats)) {
      const was = before.chats[Number(id)];
      if (chat !== was && newestHuman(chat.items) !== newestHuman(was?.items)) return check();
    }
  });
  check();
  show();
  // Read after the start, never before it: the kept messages show at once,
  // and their files join them as they come.
  void keptFiles.load().then((found) => {
    // Read after the files: a message kept since is in the list.
    const kept = new Set(unsent.list().map((x) => x.key));
    for (const [key, files] of found) {
      // Its message was let go (here, or by another tab).
      if (!kept.has(key)) void keptFiles.drop(key);
      else if (unsent.restore(key, files, files.map((f) => f.name))) s.filesCame(key);
    }
    show();
  });
  return s;
}
