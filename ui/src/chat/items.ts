// How the chat shows its items and the lines under them, kept apart from the
// components for tests. Every text here is shown as text, never as HTML.

import { errorText } from "../connection/bridge";
import { LAST_KNOWN } from "../inspector/logic";
import type { KeptSay, Waiting } from "../store/reducer";
import type { AgentStatus, ChatItem } from "../types";

/** A message to or from another agent folds past this many characters or lines. */
export const FOLD_CHARS = 420;
export const FOLD_LINES = 6;

export interface ItemView {
  /** The item's class in the list: the kind, with " error" for failures. */
  cls: string;
  /** The heading over the text (empty for one-line kinds). */
  label: string;
  /** The text as shown (one-line kinds carry their marks). */
  text: string;
  /** Shown folded until clicked. */
  folds: boolean;
  /** A human message offers "edit". */
  editable: boolean;
}

export function isLong(text: string): boolean {
  return text.length > FOLD_CHARS || text.split("\n").length > FOLD_LINES;
}

export function itemView(item: ChatItem, agentSlug: string): ItemView {
  const err = item.is_error ? " error" : "";
  const peer = item.peer ?? "";
  switch (item.kind) {
    case "human":
      return { cls: "human", label: "You", text: item.text, folds: false, editable: true };
    case "text":
      return { cls: "text", label: agentSlug.toUpperCase(), text: item.text, folds: false, editable: false };
    case "stopped":
      // What was written of a reply whose turn ended before it was done.
      return { cls: "text stopped", label: agentSlug.toUpperCase() + " · stopped", text: item.text, folds: false, editable: false };
    case "to":
      return { cls: "to" + err, label: "to @" + peer, text: item.text, folds: isLong(item.text), editable: false };
    case "from":
      // A refusal before delivery (nobody of that name) comes from no agent.
      return { cls: "from" + err, label: peer ? "from @" + peer : "from", text: item.text, folds: isLong(item.text), editable: false };
    case "tool":
      return { cls: "tool", label: "", text: "⚒ " + peer + " — " + item.text, folds: false, editable: false };
    case "result":
      return { cls: "result" + err, label: "", text: "↳ " + item.text, folds: true, editable: false };
    case "earned":
      return { cls: "earned", label: "", text: " Earned for the village: " + item.text, folds: false, editable: false };
    default:
      return { cls: "system", label: "", text: item.text, folds: false, editable: false };
  }
}

/** The stored message an item came from: the number before ":" in its id. */
export function messageIdOf(itemId: string): number | null {
  const m = /^(\d+):/.exec(itemId);
  return m ? Number(m[1]) : null;
}

const busy = (a: AgentStatus) => a.state === "thinking" || a.state === "working";

/**
 * What the agent is doing, under its chat: "thinking…", or its activity
 * while working. Nothing while the page is cut off from its program, which
 * can't know whether the agent still does it.
 */
export function busyLine(a: AgentStatus, connected = true): string | null {
  if (!connected) return null;
  if (a.state === "thinking") return "thinking…";
  if (a.state === "working") return a.activity || "working…";
  return null;
}

/**
 * The label over a reply still arriving. A page cut off from its program
 * can't know that the reply goes on: it says the words are as last heard.
 */
export function streamLabel(connected = true): string {
  return connected ? "writing…" : LAST_KNOWN + "writing…";
}

/**
 * For the Mayor while its task runs, who helps with it: "Helping: " and, for
 * each other agent busy on the same task, "@slug: activity", joined by " · ".
 * Nothing while the page is cut off from its program.
 */
export function helpingLine(mayor: AgentStatus, agents: readonly AgentStatus[], connected = true): string | null {
  if (!connected || !mayor.is_mayor || mayor.task_id == null) return null;
  const helpers = agents.filter((a) => a.id !== mayor.id && a.task_id === mayor.task_id && busy(a));
  if (helpers.length === 0) return null;
  return "Helping: " + helpers.map((a) => `@${a.slug}: ${a.activity || busyLine(a)}`).join(" · ");
}

/** What a temporary chat says above itself while it shows: closing it takes all of it. */
export const TEMPORARY_CHAT_TEXT = "Temporary chat: nothing from it is kept after it closes.";

/**
 * What the chat of an agent whose cottage waits for a spot says above its
 * items (every message to it is refused until then), or null.
 */
export function unplacedChatText(a: AgentStatus): string | null {
  if (a.placed !== false || a.is_mayor) return null;
  return `${a.slug.toUpperCase()}'s cottage hasn't been placed in the village yet, so it can't work. Choose a spot for it, then write again.`;
}

export function emptyChatText(a: AgentStatus): string {
  return a.is_mayor
    ? "The Mayor is at the window. Type below to begin; mention @someone to write to them instead."
    : `Nothing said to ${a.slug.toUpperCase()} yet this session.`;
}

/** The answer to "Replace later conversation?" goes on only with the word replace. */
export function confirmsReplace(typed: string): boolean {
  return typed.trim().toLowerCase() === "replace";
}

/** An attachment as the chat's file list sees it. */
export interface Attachment {
  id: number;
  /** The chat it was stored in, and when: with the id, they name its file across villages. */
  conversation_id?: number;
  created_at?: string;
  name: string;
  kind: string;
  size: number;
  readable: boolean;
  read_from_scan: boolean;
}

/** What a file's name is followed by when its contents cannot simply be read. */
export function attachmentNote(a: Attachment): string {
  if (a.readable) return "";
  if (a.kind === "pdf") {
    return a.read_from_scan
      ? " · scan: Claude models read the pages; others get its words read on this computer"
      : " · scan: Claude models can read it; others can't";
  }
  return " · can't be read";
}

/** A readable picture gets a thumbnail. */
export function hasThumbnail(a: Attachment): boolean {
  return a.kind === "image" && a.readable;
}

/** "N B" below 1,024 bytes, else rounded kilobytes. */
export function sizeText(bytes: number): string {
  return bytes < 1024 ? `${bytes} B` : `${Math.round(bytes / 1024)} KB`;
}

export interface WorkspaceEntry {
  path: string;
  size: number;
}

export const WORKSPACE_SHOWN = 40;
export const FILTER_FROM = 8;

/** The workspace files shown: up to 40, filtered by the typed text when there are more than 8. */
export function shownWorkspaceFiles(all: readonly WorkspaceEntry[], filter: string): WorkspaceEntry[] {
  const q = all.length > FILTER_FROM ? filter.trim().toLowerCase() : "";
  const hits = q ? all.filter((f) => f.path.toLowerCase().includes(q)) : all;
  return hits.slice(0, WORKSPACE_SHOWN);
}

/** The picture's media type by its name, for a thumbnail's data address. */
export function imageType(name: string): string {
  const ext = name.toLowerCase().split(".").pop() ?? "";
  const known: Record<string, string> = { png: "image/png", jpg: "image/jpeg", jpeg: "image/jpeg", gif: "image/gif", webp: "image/webp", heic: "image/heic", bmp: "image/bmp" };
  return known[ext] ?? "application/octet-stream";
}

/**
 * A picture's thumbnail: its bytes with their media type, or, when the file
 * could not be fetched, the note shown in its place, so that a missing
 * preview says why.
 */
export async function thumbnailOf(a: Attachment, fetch: (id: number) => Promise<{ bytes: Uint8Array<ArrayBuffer> }>): Promise<{ picture: Blob } | { note: string }> {
  try {
    const r = await fetch(a.id);
    return { picture: new Blob([r.bytes], { type: imageType(a.name) }) };
  } catch (err) {
    return { note: "no preview: " + errorText(err) };
  }
}

/** A file attached to the person's message, as its bubble shows it. */
export interface AttachedPart {
  kind: string;
  name: string;
  /** The words read from it, shown only when unfolded; null when none came with it. */
  text: string | null;
}

/**
 * The person's message split into what they typed and the files the back
 * end wrote after it ("[Attached kind: name…]" blocks, each with the words
 * read from the file up to "[End of name]"). A message that does not end in
 * such blocks stays whole. The model is given the message unchanged; only
 * the bubble folds the read words away.
 */
export function splitAttached(text: string): { words: string; files: AttachedPart[] } {
  const OPEN = "[Attached ";
  for (let at = text.indexOf(OPEN); at >= 0; at = text.indexOf(OPEN, at + 1)) {
    if (at !== 0 && text.slice(at - 2, at) !== "\n\n") continue;
    const files = attachedBlocks(text, at);
    if (files) return { words: text.slice(0, at).replace(/\n\n$/, ""), files };
  }
  return { words: text, files: [] };
}

/** The blocks from `at` to the end of `text`, or null when they don't run to the end. */
function attachedBlocks(text: string, at: number): AttachedPart[] | null {
  const out: AttachedPart[] = [];
  const NEXT = "\n\n[Attached ";
  let p = at;
  for (;;) {
    const lineEnd = text.indexOf("\n", p);
    const head = text.slice(p, lineEnd < 0 ? text.length : lineEnd);
    const m = /^\[Attached ([^:\n\]]+): (.+)\]$/.exec(head);
    if (!m) return null;
    const kind = m[1];
    const rest = m[2];
    const ref = rest.indexOf(" (attachment #");
    const unread = rest.indexOf(". Its contents can't be read");
    const name = ref >= 0 ? rest.slice(0, ref) : unread >= 0 ? rest.slice(0, unread) : rest;
    const after = p + head.length;
    const ends = (q: number) => q === text.length || text.startsWith(NEXT, q);
    // The words read from the file, up to the first "[End of name]" that ends the message or comes before the next file.
    let next = -1;
    let body: string | null = null;
    if (text[after] === "\n") {
      const close = "\n[End of " + name + "]";
      for (let c = text.indexOf(close, after); c >= 0; c = text.indexOf(close, c + 1)) {
        if (ends(c + close.length)) {
          body = text.slice(after + 1, c);
          next = c + close.length;
          break;
        }
      }
    }
    if (next < 0) {
      if (!ends(after)) return null;
      next = after;
    }
    out.push({ kind, name, text: body });
    if (next === text.length) return out;
    p = next + 2;
  }
}

/**
 * What the edit field of the person's message holds, and what it says: the
 * words alone, since the files the message was sent with stay with it
 * whatever the new words are.
 */
export function editField(text: string): { value: string; label: string } {
  const { words, files } = splitAttached(text);
  const label = "Its later conversation will be replaced. Enter the new message" + (files.length > 0 ? "; its files stay with it." : ".");
  return { value: words, label };
}

/** A message shown as waiting under the chat. */
export interface WaitingLine {
  key: string;
  label: string;
  words: string;
  files: string[];
}

/**
 * The messages the chat shows as waiting, oldest first: those the program
 * keeps for the agent (its last read of the chat), then the page's own
 * marks of messages sent and not yet taken that are none of those. A mark
 * and the kept message of its words are one message, shown once. A message
 * kept for the ordinary chat while a temporary one is shown says so: it
 * runs there once the temporary chat closes.
 */
export function waitingLines(kept: readonly KeptSay[] | undefined, marks: readonly Waiting[] | undefined): WaitingLine[] {
  const out: WaitingLine[] = [];
  const spoken: string[] = [];
  for (const k of kept ?? []) {
    const { words, files } = splitAttached(k.text);
    out.push({ key: `kept:${k.id}`, label: k.elsewhere ? "You · waiting for the ordinary chat" : "You · waiting", words, files: files.map((f) => f.name) });
    spoken.push(words.trim());
  }
  for (const m of marks ?? []) {
    const at = spoken.indexOf(m.text.trim());
    if (at >= 0) {
      spoken[at] = "\u0000";
      continue;
    }
    out.push({ key: `mark:${m.key}`, label: "You · waiting", words: m.text, files: m.files ? [...m.files] : [] });
  }
  return out;
}
