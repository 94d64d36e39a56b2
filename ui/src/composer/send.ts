// Sending what the composer holds: a slash command, a message that names
// its agent with a mention, or a message (with the chosen files) to the
// selected agent or the Mayor. Independent of the page for tests.

import { currentAgents, currentMayor } from "../frame/logic";
import { runCommand, type CommandDeps } from "./commands";
import { FILES_ONLY_TEXT, mentioned, planSend } from "./parse";

/** A chosen file, read when the message is sent. */
export interface ChosenFile {
  name: string;
  /** The file's content in base64, without a data-address prefix. */
  read(): Promise<string>;
}

export type SendDeps = CommandDeps;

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
      await runCommand(plan.name, plan.arg, d);
      return { filesSent: false };
    case "mention": {
      // The back end routes the message by its mention; the page only turns
      // to the agent named. Files are not sent with a mention and stay chosen.
      const named = plan.slug ? mentioned(plan.slug, currentAgents(d.snap)) : null;
      if (named) d.select(named.id);
      await d.request({ op: "say", agent_id: null, text: plan.text });
      return { filesSent: false };
    }
    case "say": {
      const target = d.selected ?? currentMayor(d.snap);
      const ids: number[] = [];
      for (const f of files) {
        const data = await f.read();
        const stored = await d.request<{ id: number }>({ op: "attach", agent_id: target?.id ?? null, name: f.name, data });
        ids.push(stored.id);
      }
      await d.request({
        op: "say",
        agent_id: target?.id ?? null,
        text: plan.text === "" ? FILES_ONLY_TEXT : plan.text,
        attachments: ids,
      });
      return { filesSent: files.length > 0 };
    }
  }
}

/** A data address's content without its "data:…;base64," prefix. */
export function base64OfDataUrl(url: string): string {
  const comma = url.indexOf(",");
  return comma >= 0 ? url.slice(comma + 1) : url;
}
