// The composer's Enter, and the sends of the messages kept as not sent
// (unsent.ts): what leaves the draft when, and where a send that fails goes.
// Independent of the page for tests.
//
// A message leaves the draft at Enter with the files chosen for it: what is
// typed or chosen while it goes (a long upload on a slow phone) is the next
// message's. A message whose send fails is kept as not sent, with its own
// words and files, whatever was typed since; it is sent again, taken back
// into the field, or cancelled from there. A command is not a message: one
// that fails comes back into the field when the field is still empty, and
// is kept like a message otherwise.
//
// One send at a time: Enter or "Send again" while a send is going sends
// nothing, and leaves the draft where it is.

import { errorText } from "../connection/bridge";
import { planSend } from "./parse";
import type { Unsent, UnsentList } from "./unsent";

export interface Draft<F> {
  text: string;
  files: F[];
}

export interface SenderDeps<F> {
  draft: { getState(): Draft<F>; setState(patch: Partial<Draft<F>>): void };
  unsent: UnsentList<F>;
  /**
   * Sends the text and files as the composer does (send.ts), with `to` as
   * the agent selected (null: none); `aimed` is told in whose chat the
   * message shows, and with which words.
   */
  send(text: string, files: readonly F[], to: number | null, aimed: (shownAt: number | null, shown: string) => void): Promise<unknown>;
  name(file: F): string;
  /** The agent selected now, or null. */
  selected(): number | null;
  /** Turns to an agent (a message taken back to be edited turns to the agent it was for). */
  select(agentId: number): void;
  /** The village a message typed now is for. */
  village(): string;
  /** The newest stored message the page has seen. */
  newestMessage(): number;
  /** Shows a failure whose words went back into the field. */
  failed(text: string): void;
  /** What is kept, or what is being sent, changed. */
  changed(): void;
  newKey(): string;
}

export class ComposerSender<F> {
  /** A send is going. */
  busy = false;
  /** The kept message being sent again, if that is the send going. */
  sending: string | null = null;

  constructor(private readonly deps: SenderDeps<F>) {}

  /** Sends what the composer holds (Enter). */
  async sendDraft(text: string, files: readonly F[]): Promise<void> {
    if (this.busy) return;
    const plan = planSend(text, files.length);
    if (plan.kind === "nothing") return;
    const message = plan.kind === "say" || plan.kind === "mention";
    const own = message ? [...files] : [];
    this.busy = true;
    const before = this.deps.draft.getState();
    this.deps.draft.setState(message ? { text: "", files: before.files.filter((f) => !own.includes(f)) } : { text: "" });
    this.deps.changed();
    const to = this.deps.selected();
    const after = this.deps.newestMessage();
    let shownAt: number | null = null;
    let shown = text.trim();
    try {
      await this.deps.send(text, own, to, (at, words) => {
        shownAt = at;
        shown = words;
      });
    } catch (err) {
      const reason = errorText(err);
      if (!message && this.deps.draft.getState().text === "") {
        this.deps.draft.setState({ text });
        this.deps.failed(reason);
      } else {
        this.deps.unsent.keep({ key: this.deps.newKey(), village: this.deps.village(), text, to, shownAt, shown, files: own.map((f) => this.deps.name(f)), reason, after }, own);
      }
    } finally {
      this.busy = false;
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
    this.deps.unsent.keep({ key: this.deps.newKey(), village: this.deps.village(), text, to: null, shownAt: null, shown: text.trim(), files: [], reason, after: 0 }, []);
    this.deps.changed();
    return false;
  }

  /** Sends a kept message again, with its own files, to the agent it was for. */
  async sendAgain(key: string): Promise<void> {
    if (this.busy) return;
    const item = this.find(key);
    const files = this.deps.unsent.filesOf(key);
    // Its files went with an earlier page: they are chosen again (edit).
    if (!item || files === null) return;
    this.busy = true;
    this.sending = key;
    this.deps.changed();
    try {
      await this.deps.send(item.text, files, item.to, () => {});
      this.deps.unsent.drop(key);
    } catch (err) {
      this.deps.unsent.update(key, { reason: errorText(err) });
    } finally {
      this.busy = false;
      this.sending = null;
      this.deps.changed();
    }
  }

  /**
   * Takes a kept message back into the field to be edited: its words go
   * before whatever is typed there, its files (those the page still holds)
   * before those chosen, and the composer turns to the agent it was for.
   */
  edit(key: string): void {
    const item = this.find(key);
    if (!item || this.sending === key) return;
    const files = this.deps.unsent.filesOf(key) ?? [];
    const now = this.deps.draft.getState();
    this.deps.draft.setState({
      text: now.text.trim() === "" ? item.text : item.text + "\n" + now.text,
      files: [...files, ...now.files.filter((f) => !files.includes(f))],
    });
    if (item.to !== null) this.deps.select(item.to);
    this.deps.unsent.drop(key);
    this.deps.changed();
  }

  /** Lets a kept message go. */
  cancel(key: string): void {
    if (this.sending === key) return;
    this.deps.unsent.drop(key);
    this.deps.changed();
  }

  private find(key: string): Unsent | undefined {
    return this.deps.unsent.list().find((x) => x.key === key);
  }
}
