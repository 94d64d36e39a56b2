// Sending what the composer holds: a slash command, a message that names
// its agent with a mention, or a message (with the chosen files) to the
// selected agent or the Mayor. Independent of the page for tests.

import { currentAgents, currentMayor } from "../frame/logic";
import type { Req } from "../types";
import { runCommand, type CommandDeps } from "./commands";
import type { SendKeys } from "./keys";
import { FILES_ONLY_TEXT, mentioned, planSend } from "./parse";
import { base64Source, MAX_UPLOAD_BYTES, OVER_LIMIT, untilAnswered, uploadFile } from "./upload";

/** A chosen file, read when the message is sent. */
export interface ChosenFile {
  name: string;
  /** The file's content in base64, without a data-address prefix. */
  read(): Promise<string>;
  /** Its size in bytes, when known before it is read: a file too large is refused unread. */
  size?: number;
  /** `length` bytes from `offset` in base64, when the file can be read in pieces. */
  readPiece?(offset: number, length: number): Promise<string>;
  /** What the person chose, the same on every send of one draft: its uploads share a key. */
  source?: object;
}

export interface SendDeps extends CommandDeps {
  /**
   * Shows the human's message in its agent's chat at once (its words and
   * the names of its files), marked as waiting until the agent takes it;
   * the returned function takes it back when the send fails.
   */
  waiting?(agentId: number, text: string, files?: readonly string[]): () => void;
  /** Told, before anything goes, in whose chat the message will show (null: none the page knows) and with which words. */
  aimed?(shownAt: number | null, shown: string): void;
  /**
   * Where the page may be cut off from its program: a message without files
   * goes through the outbox, which keeps it until the program has it.
   */
  outbox?: { say(req: { agent_id: number | null; text: string; session_id?: number }, shownAt: number | null, shown: string, key?: string, held?: () => void): Promise<unknown> };
  /**
   * The chat the message is typed into, for the agent whose chat shows it
   * (null: none the page knows). Its `say` names that chat, so a message is
   * never stored in a chat that began after it was written: the program
   * refuses it once that chat has ended, and the person decides.
   */
  chatOf?(agentId: number): number | null;
  /** The chat a message taken back to be edited was written in, for the agent whose chat it is: it goes there rather than to the one shown. */
  writtenIn?: { agent: number; session: number };
  /** Told the chat the message goes to, before it goes. */
  inChat?(session: number): void;
  /** Keys for a message's files (and, without `key`, for a message with files), kept across sends of one draft. */
  keys?: SendKeys;
  /** The message's own key, kept with it from Enter: its `say` carries it, whichever way it goes. */
  key?: string;
  /** The message may have gone before under `key` (a "Send again"). */
  again?: boolean;
  /** Told as the `say` goes, with what it carries. */
  saying?(said: { agent_id: number | null; text: string; attachments: number[] }): void;
  /** Told once the outbox holds the message. */
  held?(): void;
  /** The sends before this one: its chat and agent are named at once, and nothing of it goes until they have ended. */
  after?: Promise<void>;
}

/**
 * Waits for the sends before this one, then uploads its files, the message
 * shown meanwhile as waiting in `shownAt`'s chat: a long upload on a slow
 * link never leaves the person without a sign of what they sent. The stored
 * ids, and the function that takes the mark back (the `say` shows its own).
 */
async function turnAndFiles(shownAt: number | null, shown: string, files: readonly ChosenFile[], agentId: number | null, d: SendDeps): Promise<{ ids: number[]; takeBack: () => void }> {
  const waits = d.after !== undefined || files.length > 0;
  const takeBack = (waits && shownAt !== null ? d.waiting?.(shownAt, shown, files.map((f) => f.name)) : undefined) ?? (() => {});
  try {
    await d.after;
    return { ids: files.length > 0 ? await attachAll(files, agentId, d) : [], takeBack };
  } catch (err) {
    takeBack();
    throw err;
  }
}

/** Reads and attaches every file for `agentId`; the stored ids, or the first failure. */
async function attachAll(files: readonly ChosenFile[], agentId: number | null, d: SendDeps): Promise<number[]> {
  const ids: number[] = [];
  // Every file is measured before any goes: one too large sends nothing.
  for (const f of files) if (f.size !== undefined && f.size > MAX_UPLOAD_BYTES) throw new Error(OVER_LIMIT);
  for (const f of files) {
    const source = f.size !== undefined && f.readPiece ? { size: f.size, piece: f.readPiece } : base64Source(await f.read());
    const key = d.keys?.upload(f.source ?? f, agentId);
    const stored = await uploadFile(source, f.name, agentId, key, <T,>(req: Req) => d.request<T>(req));
    ids.push(stored.id);
  }
  return ids;
}

/** The chat a message shown in `shownAt`'s chat is typed into (null: none known), told before anything of it goes. */
function chatFor(shownAt: number | null, d: SendDeps): number | null {
  const chat = shownAt === null ? null : d.writtenIn?.agent === shownAt ? d.writtenIn.session : d.chatOf?.(shownAt) ?? null;
  if (chat !== null) d.inChat?.(chat);
  return chat;
}

/** Sends one `say`, with the waiting mark shown meanwhile and taken back on failure. */
async function say(req: { agent_id: number | null; text: string; attachments?: number[] }, shownAt: number | null, shown: string, chat: number | null, files: readonly ChosenFile[], d: SendDeps, before: () => void): Promise<void> {
  const inChat = chat !== null ? { session_id: chat } : {};
  if (d.outbox && (req.attachments ?? []).length === 0) {
    // A message for nobody the page knows waits in the Mayor's chat, whole,
    // so that it is seen (and its refusal, when it comes).
    const at = shownAt ?? currentMayor(d.snap)?.id ?? null;
    const held = d.outbox.say({ agent_id: req.agent_id, text: req.text, ...inChat }, at, shownAt !== null ? shown : req.text, d.key, d.held);
    // The outbox shows the message from here.
    before();
    await held;
    return;
  }
  // A mark of its own, made as the `say` goes: only a message stored after that takes it.
  const takeBack = shownAt !== null ? d.waiting?.(shownAt, shown, files.map((f) => f.name)) : undefined;
  before();
  const keyed = { agent_id: req.agent_id, text: req.text, attachments: req.attachments ?? [] };
  const withFiles = keyed.attachments.length > 0;
  const again = d.key !== undefined ? d.again === true : withFiles && (d.keys?.has(keyed) ?? false);
  const key = d.key ?? (withFiles ? d.keys?.message(keyed) : undefined);
  if (key) d.saying?.({ ...keyed, attachments: [...keyed.attachments] });
  try {
    // A message with a key is delivered once however often it is sent: one
    // lost on a stalling link is sent again once the link is back.
    // Every try names the same chat: a retry after a chat ended is refused, never stored in the next.
    const send = () => d.request({ op: "say", ...req, ...inChat, ...(key ? { key } : {}) });
    await (key ? untilAnswered(send) : send());
  } catch (err) {
    takeBack?.();
    throw err;
  }
  // Sent again under its key: the program may have had it since the first
  // send, and answers without a chat event to take the mark (see the
  // outbox's send). The program has it: the mark goes.
  if (again) takeBack?.();
  if (withFiles) d.keys?.sent(files.map((f) => f.source ?? f), keyed);
}

export interface SendOutcome {
  /** The chosen files went with the message: the list is emptied. */
  filesSent: boolean;
}

/** Sends the text and files; a failure is thrown for the composer to show. */
export async function sendComposer(raw: string, files: readonly ChosenFile[], d: SendDeps): Promise<SendOutcome> {
  const plan = planSend(raw, files.length);
  switch (plan.kind) {
    case "nothing":
      return { filesSent: false };
    case "unknown":
      d.toast("No such command: " + plan.word);
      return { filesSent: false };
    case "command":
      await d.after;
      await runCommand(plan.name, plan.arg, d);
      return { filesSent: false };
    case "mention": {
      // The back end routes the message by its mention; the page turns to
      // the agent named. Files go to that agent with the message; with no
      // agent of that name here they cannot, and nothing is sent.
      const named = plan.slug ? mentioned(plan.slug, currentAgents(d.snap)) : null;
      const body = plan.text.slice(1 + plan.slug.length).trim();
      d.aimed?.(named?.id ?? null, body || plan.text);
      const chat = chatFor(named?.id ?? null, d);
      if (named) d.select(named.id);
      if (files.length > 0 && !named) throw new Error(`nobody called @${plan.slug} lives here, so the files can't go with the message`);
      const { ids, takeBack } = await turnAndFiles(named?.id ?? null, body || plan.text, files, named?.id ?? null, d);
      await say({ agent_id: null, text: plan.text, ...(ids.length > 0 ? { attachments: ids } : {}) }, named?.id ?? null, body || plan.text, chat, files, d, takeBack);
      return { filesSent: files.length > 0 };
    }
    case "say": {
      const target = d.selected ?? currentMayor(d.snap);
      const text = plan.text === "" ? FILES_ONLY_TEXT : plan.text;
      d.aimed?.(target?.id ?? null, text);
      const chat = chatFor(target?.id ?? null, d);
      const { ids, takeBack } = await turnAndFiles(target?.id ?? null, text, files, target?.id ?? null, d);
      await say({ agent_id: target?.id ?? null, text, attachments: ids }, target?.id ?? null, text, chat, files, d, takeBack);
      return { filesSent: files.length > 0 };
    }
  }
}

/** A data address's content without its "data:…;base64," prefix. */
export function base64OfDataUrl(url: string): string {
  const comma = url.indexOf(",");
  return comma >= 0 ? url.slice(comma + 1) : url;
}
