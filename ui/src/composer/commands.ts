// The composer's slash commands. Each sends its operation through the
// injected `request` and reports through the injected store actions, so the
// commands run the same in the page and in tests. A failure is thrown to the
// composer, which toasts it and gives the typed text back.

import { currentAgents, currentMayor, slugify } from "../frame/logic";
import type { CameraMode } from "../store/store";
import type { AgentStatus, Req, Snapshot } from "../types";
import { mentioned, parseAmount, parseNewAgent } from "./parse";

export interface CommandDeps {
  request<T = unknown>(req: Req): Promise<T>;
  snap: Snapshot;
  /** The selected agent, or null. */
  selected: AgentStatus | null;
  toast(text: string): void;
  setCamera(mode: CameraMode): void;
  select(agentId: number | null): void;
  refresh(): Promise<void>;
  openTab(tab: string): void;
  showLibrary(): void;
  /** Starts placing an agent's cottage on the map. */
  placeCottage(agentId: number): void;
}

export const NEW_AGENT_EXAMPLE = "/new-agent translator — Translates text between languages";

const TIMES = new Set(["day", "night", "clock", "quick"]);

/** An error the composer shows as it stands. */
class CommandError extends Error {}

export async function runCommand(name: string, arg: string, d: CommandDeps): Promise<void> {
  const target = d.selected ?? currentMayor(d.snap);
  const needTarget = (): AgentStatus => {
    if (!target) throw new CommandError("There is no agent here to do that.");
    return target;
  };

  if (TIMES.has(name)) {
    await d.request({ op: "save_settings", patch: { time_of_day: name } });
    return;
  }

  switch (name) {
    case "new-agent": {
      const parsed = parseNewAgent(arg);
      const slug = parsed ? slugify(parsed.name) : "";
      if (!parsed || !slug) {
        d.toast(NEW_AGENT_EXAMPLE);
        return;
      }
      const r = await d.request<{ agent_id: number }>({ op: "create_agent", name: slug, role: parsed.role });
      await d.refresh().catch(() => {});
      d.select(r.agent_id);
      d.placeCottage(r.agent_id);
      d.toast(`Choose where ${slug.toUpperCase()}'s cottage will stand.`);
      return;
    }
    case "remove": {
      const who = arg.replace(/^@/, "").trim();
      const agent = who ? mentioned(who, currentAgents(d.snap)) : null;
      if (!agent) {
        d.toast("Nobody called " + arg.trim());
        return;
      }
      await d.request({ op: "remove_agent", agent_id: agent.id, keep: { notes: false, files: false, chats: false } });
      d.toast("The cottage has been taken down.");
      return;
    }
    case "stop":
      await d.request({ op: "stop_all" });
      return;
    case "budget": {
      const amount = parseAmount(arg);
      if (amount === null) throw new CommandError("Give the daily budget in dollars, like /budget 5.00");
      await d.request({ op: "save_settings", patch: { daily_budget: amount } });
      d.toast("Daily budget set.");
      return;
    }
    case "raise": {
      const amount = parseAmount(arg);
      if (amount === null) throw new CommandError("Give today's purse in dollars, like /raise 7.50");
      await d.request({ op: "raise_today", amount });
      d.toast("Today's purse is fuller.");
      return;
    }
    case "session": {
      const a = needTarget();
      await d.request({ op: "new_session", agent_id: a.id });
      d.toast(`A fresh page for ${a.slug.toUpperCase()}.`);
      return;
    }
    case "model": {
      const a = needTarget();
      const model = arg.trim();
      if (!model) throw new CommandError("Name the model, like /model rehearsal");
      await d.request({ op: "update_agent", agent_id: a.id, model });
      d.toast(`${a.slug.toUpperCase()} now thinks with ${model}.`);
      return;
    }
    case "vorlen": {
      const name = arg.trim();
      await d.request({ op: "rename_vorlen", vorlen_id: d.snap.current_vorlen, name });
      d.toast(`This is ${name} now.`);
      return;
    }
    case "found": {
      const name = arg.trim();
      await d.request({ op: "found_vorlen", name });
      d.setCamera("realm");
      d.toast(`${name} is founded down the road.`);
      return;
    }
    case "library":
      d.showLibrary();
      return;
    case "realm":
      d.setCamera("realm");
      return;
    case "ledger":
      d.openTab("ledger");
      return;
    default:
      throw new CommandError("No such command: /" + name);
  }
}
