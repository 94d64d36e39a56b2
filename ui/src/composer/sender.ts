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
// One send at a time: Enter or "Send again" while a send is going sends
// nothing, and leaves the draft where it is.

import { errorText, failedOnTheWay } from "../connection/bridge";
import { planSend } from "./parse";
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
}

export interface SenderDeps<F> {
  draft: { getState(): Draft<F>; setState(patch: Partial<Draft<F>>): void };
  unsent: UnsentList<F>;
  /** Sends the text and files as the composer does (send.ts), with `to` as the agent selected (null: none). */
  send(text: string, files: readonly F[], to: number | null, steps: SendSteps): Promise<unknown>;
  /**
   * Asks the program whether it has the message of `key` (its `say` as it
   * went): true when it has. A failure is thrown.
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

export class ComposerSender<F> {
  /** A send is going. */
  busy = false;
  /** The kept message being sent again, if that is the send going. */
  sending: string | null = null;
  private checking = false;
  private checkAgain = false;

  constructor(private readonly deps: SenderDeps<F>) {}

  /** Sends what the composer holds (Enter). */
  async sendDraft(text: string, files: readonly F[]): Promise<void> {
    if (this.busy) return;
    const plan = planSend(text, files.length);
    if (plan.kind === "nothing") return;
    const message = plan.kind === "say" || plan.kind === "mention";
    const own = message ? [...files] : [];
    const unsent = this.deps.unsent;
    this.busy = true;
    const before = this.deps.draft.getState();
    this.deps.draft.setState(message ? { text: "", files: before.files.filter((f) => !own.includes(f)) } : { text: "" });
    const item: Unsent = {
      key: this.deps.newKey(),
      village: this.deps.village(),
      text,
      to: this.deps.selected(),
      shownAt: null,
      shown: text.trim(),
      files: own.map((f) => this.deps.name(f)),
      reason: "",
    };
    // Kept before anything of it goes: a reload, a closed tab or a crash
    // from here on finds it.
    if (message) {
      unsent.keep(item, own);
      unsent.setGoing(item.key, true);
    }
    this.deps.changed();
    try {
      await this.deps.send(text, own, item.to, this.steps(item, false));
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
    if (!found || files === null) return;
    const item = { ...found };
    const unsent = this.deps.unsent;
    this.busy = true;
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
      this.busy = false;
      this.sending = null;
      this.deps.changed();
    }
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
    };
  }
}
