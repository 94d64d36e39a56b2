// The composer's Enter, and the sends of the messages kept as not sent
// (unsent.ts): what leaves the draft when, and where a send that fails goes.
// Independent of the page for tests.
//
// A message leaves the draft at Enter with the files chosen for it: what is
// typed or chosen while it goes (a long upload on a slow phone) is the next
// message's. It is kept from that moment under its own key, the key its
// `say` carries, and let go only once the program answers that it has it.
// A message whose send fails stays kept as not sent, with its own words and
// files, whatever was typed since; it is sent again, taken back into the
// field, or cancelled from there. A command is not a message: one that
// fails comes back into the field when the field is still empty, and is
// kept like a message otherwise.
//
// A message taken back into the field (Edit) stays kept, marked as being
// edited, under its own key, with the field's words and files as the person
// changes them: a reload or another tab puts it back into the field, with
// the files kept for it, naming those it lacks to choose again. Its Enter sends it
// under the same key (after asking the program, when an earlier `say` of it
// may have arrived), so it is never stored twice; Cancel lets it go.
//
// A message is sent to the chat it was typed into: its Enter names that
// chat (the one the page showed, or the one an edited message was written
// in), and so does every try of that send. "Send again" is the person's own
// choice made now, and names the chat open now.
//
// One send at a time, in the order of the Enters: an Enter while a send is
// going takes the draft at once, kept like any message, and its send (its
// chat and agent named as at Enter) waits for the sends before it. "Send
// again" while a send is going sends nothing.

import { errorText, failedOnTheWay } from "../connection/bridge";
import { FILES_ONLY_TEXT, planSend } from "./parse";
import type { HeldSay } from "./outbox";
import type { Said, Unsent, UnsentList } from "./unsent";

export interface Draft<F> {
  text: string;
  files: F[];
}

/** What a send of a kept message is given, and tells on its way (send.ts). */
export interface SendSteps {
  /** The message's own key: every `say` of it carries it. */
  key: string;
  /** It may have gone before: the program may answer it from its key, with no chat event. */
  again: boolean;
  /** In whose chat the message shows (null: none the page knows), and with which words; told before anything goes. */
  aimed(shownAt: number | null, shown: string): void;
  /** Its `say` goes now, as it stands: from here on the program may have it. */
  saying(said: Said): void;
  /** The outbox holds it now, under the same key, and keeps it until the program has it. */
  held(): void;
  /** The chat it was written in, for the agent whose chat that is (a message taken back to edit); absent: the chat the page shows. */
  writtenIn?: { agent: number; session: number };
  /** The chat it goes to, told before it goes. */
  inChat(session: number): void;
  /** The sends before this one: nothing of it goes until they have ended (its chat and agent are named before). */
  after?: Promise<void>;
}

export interface SenderDeps<F> {
  draft: { getState(): Draft<F>; setState(patch: Partial<Draft<F>>): void };
  unsent: UnsentList<F>;
  /** Sends the text and files as the composer does (send.ts), with `to` as the agent selected (null: none). */
  send(text: string, files: readonly F[], to: number | null, steps: SendSteps): Promise<unknown>;
  /**
   * Asks the program whether it has the message of `key` (its `say` as it
   * went): true when it has, or when it went with a temporary chat closed
   * since (nothing of it is kept, and it is sent nowhere else). A failure
   * is thrown.
   */
  check(key: string, said: Said): Promise<boolean>;
  name(file: F): string;
  /** The agent selected now, or null. */
  selected(): number | null;
  /** Turns to an agent (a message taken back to be edited turns to the agent it was for). */
  select(agentId: number): void;
  /** The village a message typed now is for. */
  village(): string;
  /** Shows a failure whose words went back into the field. */
  failed(text: string): void;
  /** What is kept, or what is being sent, changed. */
  changed(): void;
  newKey(): string;
}

/** The kept message the field holds to be edited, and the names of its files still to be chosen again. */
export interface Editing {
  key: string;
  choose: string[];
}

export class ComposerSender<F> {
  /** The sends going or waiting their turn. */
  private pending = 0;
  /** Ends when the last send taken has ended. */
  private queue: Promise<void> = Promise.resolve();
  /** The kept message being sent again, if that is the send going. */
  sending: string | null = null;
  /** The kept message this page's field holds, if any. */
  editing: Editing | null = null;
  private checking = false;
  private checkAgain = false;
  /** The field's files as last seen, to tell those chosen since. */
  private fieldFiles: readonly F[] = [];
  /** The field held words or files when last seen. */
  private fieldHeld = false;

  constructor(private readonly deps: SenderDeps<F>) {}

  /** A send is going. */
  get busy(): boolean {
    return this.pending > 0;
  }

  /** Takes the next turn to send: the sends before it, and what ends this one's turn. */
  private takeTurn(): { after: Promise<void>; ended: () => void } {
    const after = this.queue;
    let ended!: () => void;
    this.queue = new Promise<void>((resolve) => (ended = resolve));
    this.pending++;
    return {
      after,
      ended: () => {
        this.pending--;
        ended();
      },
    };
  }

  /** Sends what the composer holds (Enter). */
  async sendDraft(text: string, files: readonly F[]): Promise<void> {
    // While a send is going, an Enter seen twice finds the field already taken.
    const field = this.deps.draft.getState();
    if (this.busy && (field.text !== text || files.some((f) => !field.files.includes(f)))) return;
    const plan = planSend(text, files.length);
    if (plan.kind === "nothing") return;
    const message = plan.kind === "say" || plan.kind === "mention";
    const own = message ? [...files] : [];
    const unsent = this.deps.unsent;
    // The field's kept message goes with this Enter (a command leaves it kept, in the field).
    const edited = message && this.editing ? this.find(this.editing.key) : undefined;
    if (message) this.editing = null;
    const turn = this.takeTurn();
    const before = this.deps.draft.getState();
    this.deps.draft.setState(message ? { text: "", files: before.files.filter((f) => !own.includes(f)) } : { text: "" });
    const item: Unsent = {
      key: edited?.key ?? this.deps.newKey(),
      village: this.deps.village(),
      text,
      to: this.deps.selected(),
      shownAt: null,
      shown: text.trim(),
      files: own.map((f) => this.deps.name(f)),
      reason: "",
    };
    if (edited?.session !== undefined) item.session = edited.session;
    if (edited?.said) item.said = edited.said;
    // Kept before anything of it goes: a reload, a closed tab or a crash
    // from here on finds it. An edited message is kept anew under its key, as the field now holds it.
    if (message) {
      if (edited) unsent.drop(edited.key);
      unsent.keep(item, own);
      unsent.setGoing(item.key, true);
    }
    this.deps.changed();
    try {
      const steps = { ...this.steps(item, edited?.said !== undefined), after: turn.after };
      if (edited && edited.shownAt !== null && edited.session !== undefined) steps.writtenIn = { agent: edited.shownAt, session: edited.session };
      if (edited?.said && (await this.has(item.key, edited.said))) {
        // An earlier `say` of it arrived: the program has it under its key.
        // The same message is not stored again; changed words go as a new one.
        if (!sameMessage(edited.said, text, own.length)) {
          unsent.drop(item.key);
          item.key = this.deps.newKey();
          delete item.said;
          unsent.keep(item, own);
          unsent.setGoing(item.key, true);
          await this.deps.send(text, own, item.to, { ...this.steps(item, false), after: turn.after, ...(steps.writtenIn ? { writtenIn: steps.writtenIn } : {}) });
        }
      } else {
        await this.deps.send(text, own, item.to, steps);
      }
      // Answered: the program has it (or the outbox holds it).
      unsent.drop(item.key);
    } catch (err) {
      const reason = errorText(err);
      if (!message && this.deps.draft.getState().text === "") {
        this.deps.draft.setState({ text });
        this.deps.failed(reason);
      } else {
        unsent.keep({ ...item, reason }, own);
      }
    } finally {
      unsent.setGoing(item.key, false);
      turn.ended();
      this.deps.changed();
    }
  }

  /**
   * A message sent by other means (the demo prompt) whose send failed: its
   * words go back into the field when nothing was typed there since (true),
   * else it is kept as not sent.
   */
  failedElsewhere(text: string, reason: string): boolean {
    if (this.deps.draft.getState().text === "") {
      this.deps.draft.setState({ text });
      return true;
    }
    this.deps.unsent.keep({ key: this.deps.newKey(), village: this.deps.village(), text, to: null, shownAt: null, shown: text.trim(), files: [], reason }, []);
    this.deps.changed();
    return false;
  }

  /**
   * Sends a kept message again, with its own files, to the agent it was
   * for, under its own key. One whose `say` went before is first asked
   * about: the program may have it (in whichever chat it now stands), and
   * then nothing is sent, no file uploaded again.
   */
  async sendAgain(key: string): Promise<void> {
    if (this.busy) return;
    const found = this.find(key);
    const files = this.deps.unsent.filesOf(key);
    // Its files went with an earlier page: they are chosen again (edit).
    // One being edited is the field's: its Enter sends it.
    if (!found || files === null || found.editing) return;
    const item = { ...found };
    const unsent = this.deps.unsent;
    const turn = this.takeTurn();
    this.sending = key;
    unsent.setGoing(key, true);
    this.deps.changed();
    try {
      if (!(item.said && (await this.has(item.key, item.said)))) await this.deps.send(item.text, files, item.to, this.steps(item, true));
      unsent.drop(key);
    } catch (err) {
      unsent.keep({ ...item, reason: errorText(err) }, files);
    } finally {
      unsent.setGoing(key, false);
      turn.ended();
      this.sending = null;
      this.deps.changed();
    }
  }

  /**
   * A message the outbox held, refused because the chat it was typed into
   * has ended: kept as not sent, with `reason`, for the person to send to
   * the chat open now, edit or cancel. Its `say` went, and an earlier try
   * may have arrived before the chat ended: it is asked about by its key.
   */
  keptBack(held: HeldSay, reason: string): boolean {
    const item: Unsent = {
      key: held.key,
      village: held.village,
      text: held.text,
      to: held.agent_id ?? held.shownAt,
      shownAt: held.shownAt,
      shown: held.shown,
      files: [],
      reason,
      said: { agent_id: held.agent_id, text: held.text, attachments: [] },
    };
    if (held.session_id !== undefined) item.session = held.session_id;
    this.deps.unsent.keep(item, []);
    this.deps.changed();
    // An earlier try went: the program may have it (its chat ended after it
    // arrived), or it went with a temporary chat. Asked now, not at the next sign-in.
    if (held.tried) void this.checkKept(held.village);
    return this.find(held.key) !== undefined;
  }

  /**
   * Asks the program about the kept messages of `village` whose `say` went
   * and whose answer never came (lost, or the page left meanwhile), and
   * lets go those it has. One round at a time; a call during one makes
   * another after it. A failure on the way ends the round: the next
   * sign-in asks again.
   */
  async checkKept(village: string): Promise<void> {
    if (this.checking) {
      this.checkAgain = true;
      return;
    }
    this.checking = true;
    try {
      do {
        this.checkAgain = false;
        for (const item of this.deps.unsent.toCheck(village)) {
          let has: boolean;
          try {
            has = await this.deps.check(item.key, item.said!);
          } catch (err) {
            if (failedOnTheWay(err)) return;
            continue;
          }
          // Sent again meanwhile: that send lets it go.
          if (!has || this.deps.unsent.isGoing(item.key)) continue;
          this.deps.unsent.drop(item.key);
          // The field keeps its words, no longer kept: the program has the message.
          if (this.editing?.key === item.key) this.editing = null;
          this.deps.changed();
        }
      } while (this.checkAgain);
    } finally {
      this.checking = false;
    }
  }

  /**
   * Takes a kept message back into the field to be edited: its words go
   * before whatever is typed there, its files (those the page still holds)
   * before those chosen, and the composer turns to the agent it was for.
   */
  edit(key: string): void {
    const item = this.find(key);
    if (!item || this.sending === key || this.editing?.key === key || this.deps.unsent.isGoing(key)) return;
    // Files this page doesn't hold (another tab kept them, or they couldn't be kept) are chosen again.
    const { files, choose } = this.deps.unsent.heldFiles(key);
    const now = this.deps.draft.getState();
    // A kept message the field already holds joins this one: the field's words are kept once, under this key.
    const before = this.editing;
    this.editing = { key, choose: [...choose, ...this.arriving(files), ...(before?.choose ?? [])] };
    if (before) this.deps.unsent.drop(before.key);
    this.deps.draft.setState({
      text: now.text.trim() === "" ? item.text : item.text + "\n" + now.text,
      files: [...files, ...now.files.filter((f) => !files.includes(f))],
    });
    if (item.to !== null) this.deps.select(item.to);
    this.deps.unsent.update(key, { editing: true });
    this.fieldChanged();
    this.deps.changed();
  }

  /**
   * The field changed: the kept message it holds follows it (its words and
   * the names of its files, those still to choose again included). A file
   * chosen of a name still to choose is that one, chosen again. The person
   * emptying the field of its words and files lets it go (a photo sent
   * alone comes back into a field already empty, and stays kept).
   */
  fieldChanged(): void {
    const field = this.deps.draft.getState();
    const added = field.files.filter((f) => !this.fieldFiles.includes(f));
    const held = field.text.trim() !== "" || field.files.length > 0;
    const emptied = this.fieldHeld && !held;
    this.fieldFiles = field.files;
    this.fieldHeld = held;
    const editing = this.editing;
    if (!editing) return;
    const item = this.find(editing.key);
    if (!item) {
      // Let go elsewhere (another tab sent or cancelled it, or the program has it).
      this.editing = null;
      this.deps.changed();
      return;
    }
    for (const f of added) {
      const at = editing.choose.indexOf(this.deps.name(f));
      if (at >= 0) editing.choose.splice(at, 1);
    }
    const names = [...field.files.map((f) => this.deps.name(f)), ...editing.choose];
    if (emptied) {
      this.editing = null;
      this.deps.unsent.drop(editing.key);
      this.deps.changed();
      return;
    }
    if (item.text !== field.text || item.files.join("\n") !== names.join("\n")) {
      this.deps.unsent.update(editing.key, { text: field.text, shown: field.text.trim(), files: names });
      this.deps.changed();
    }
    // A file removed from the field goes from what is kept of it, one chosen joins it.
    this.deps.unsent.keepFiles(editing.key, field.files);
  }

  /**
   * The files kept for message `key` came back (read after the page
   * started): those of the message the field holds join the field, in
   * place of their names still to choose again.
   */
  filesCame(key: string): void {
    if (this.editing?.key !== key) return;
    const field = this.deps.draft.getState();
    const came = this.deps.unsent.heldFiles(key).files.filter((f) => !field.files.includes(f) && this.editing!.choose.includes(this.deps.name(f)));
    if (came.length > 0) this.deps.draft.setState({ files: [...field.files, ...came] });
    this.fieldChanged();
  }

  /**
   * Puts back into the empty field the newest message of `village` kept as
   * being edited that this page doesn't hold (a reload, a closed tab, or a
   * page opened since), with the files kept for it and the names of those
   * it lacks to choose again. Its others stay kept with Edit and Cancel.
   * True when one came back.
   */
  restoreEdited(village: string): boolean {
    const field = this.deps.draft.getState();
    if (this.editing || field.text !== "" || field.files.length > 0) return false;
    const mine = this.deps.unsent.list().filter((x) => x.editing && (x.village === village || x.village === "") && !this.deps.unsent.keptByThisPage(x.key));
    const item = mine[mine.length - 1];
    if (!item) return false;
    const { files, choose } = this.deps.unsent.heldFiles(item.key);
    this.editing = { key: item.key, choose: [...choose, ...this.arriving(files)] };
    this.deps.draft.setState({ text: item.text, files: [...files] });
    if (item.to !== null) this.deps.select(item.to);
    this.fieldChanged();
    this.deps.changed();
    return true;
  }

  /** Lets a kept message go; the field's own kept message goes with the field's words and files. */
  cancel(key: string): void {
    if (this.sending === key) return;
    if (this.editing?.key === key) {
      this.editing = null;
      this.deps.draft.setState({ text: "", files: [] });
    }
    this.deps.unsent.drop(key);
    this.deps.changed();
  }

  /**
   * The names of `files` the field hasn't seen yet: the field's change
   * counts each as a name chosen again, so they are counted in first.
   */
  private arriving(files: readonly F[]): string[] {
    return files.filter((f) => !this.fieldFiles.includes(f)).map((f) => this.deps.name(f));
  }

  /** Whether this page holds the kept message of `key` in its field. */
  inField(key: string): boolean {
    return this.editing?.key === key;
  }

  private find(key: string): Unsent | undefined {
    return this.deps.unsent.list().find((x) => x.key === key);
  }

  /** Whether the program has the message of `key`; a refusal of the question is a no (the send after it says why). */
  private async has(key: string, said: Said): Promise<boolean> {
    try {
      return await this.deps.check(key, said);
    } catch (err) {
      if (failedOnTheWay(err)) throw err;
      return false;
    }
  }

  /** The steps of a send of `item`, which note on it (and in the storage) what they learn. */
  private steps(item: Unsent, again: boolean): SendSteps {
    const unsent = this.deps.unsent;
    return {
      key: item.key,
      again,
      aimed: (shownAt, shown) => {
        item.shownAt = shownAt;
        item.shown = shown;
        unsent.update(item.key, { shownAt, shown });
      },
      saying: (said) => {
        item.said = said;
        unsent.update(item.key, { said });
      },
      held: () => {
        unsent.drop(item.key);
        this.deps.changed();
      },
      inChat: (session) => {
        item.session = session;
        unsent.update(item.key, { session });
      },
    };
  }
}

/** Whether a message as now typed is the one an earlier `say` carried: its words as they went, and as many files. */
export function sameMessage(said: Said, text: string, files: number): boolean {
  const plan = planSend(text, files);
  const words = plan.kind === "say" ? (plan.text === "" ? FILES_ONLY_TEXT : plan.text) : plan.kind === "mention" ? plan.text : null;
  return words === said.text && said.attachments.length === files;
}
