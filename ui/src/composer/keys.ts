// The keys a message with files carries, so that sending it again after a
// failure (its answer lost on a slow link, or given up on while the file was
// still going out) stores each file once and delivers the message once.
//
// A file keeps its key for as long as it stays chosen, one key for each
// agent it is sent to; the program answers a file sent again under its key
// with what it stored the first time. The message's own key stays the same
// while it is sent again unchanged (same agent, text and files). Once the
// message has gone, its keys are let go: a new message gets new ones.

import { newKey } from "./outbox";

/** How many unsent messages' keys are kept; older ones are let go first. */
export const KEPT_MESSAGE_KEYS = 16;

export interface KeyedSay {
  agent_id: number | null;
  text: string;
  attachments: readonly number[];
}

export class SendKeys {
  private readonly uploads = new WeakMap<object, Map<string, string>>();
  private readonly messages = new Map<string, string>();

  /** Told of each upload key made, so that one kept with its file outlives the page. */
  made?: (file: object, agent: string, key: string) => void;

  constructor(private readonly make: () => string = () => newKey()) {}

  /** Upload keys a file had in an earlier page (its bytes kept since): its uploads go on under them. */
  adopt(file: object, keys: readonly (readonly [string, string])[]): void {
    if (keys.length > 0) this.uploads.set(file, new Map(keys));
  }

  /** The upload keys of `file`, by agent. */
  keysOf(file: object): [string, string][] {
    return [...(this.uploads.get(file) ?? [])];
  }

  /** The key of `file` (what the person chose) sent to `agentId`. */
  upload(file: object, agentId: number | null): string {
    let byAgent = this.uploads.get(file);
    if (!byAgent) this.uploads.set(file, (byAgent = new Map()));
    const agent = String(agentId);
    let key = byAgent.get(agent);
    if (key === undefined) {
      byAgent.set(agent, (key = this.make()));
      this.made?.(file, agent, key);
    }
    return key;
  }

  /** Whether the message has a key already: a send of it went out before and did not come back answered. */
  has(say: KeyedSay): boolean {
    return this.messages.has(JSON.stringify([say.agent_id, say.text, say.attachments]));
  }

  /** The key of a message with files: the same while it is sent again unchanged. */
  message(say: KeyedSay): string {
    const what = JSON.stringify([say.agent_id, say.text, say.attachments]);
    let key = this.messages.get(what);
    if (key === undefined) {
      key = this.make();
      this.messages.set(what, key);
      for (const oldest of this.messages.keys()) {
        if (this.messages.size <= KEPT_MESSAGE_KEYS) break;
        this.messages.delete(oldest);
      }
    }
    return key;
  }

  /** The message went with these files: their keys and the message's are let go. */
  sent(files: readonly object[], say: KeyedSay): void {
    for (const f of files) this.uploads.delete(f);
    this.messages.delete(JSON.stringify([say.agent_id, say.text, say.attachments]));
  }
}
