// The petitions panel's decisions, apart from its components for tests:
// labels, how each ask is shown, which buttons a petition gets where the page
// runs, and the texts of the Face ID confirmation.

import type { Petition } from "../types";

export const KIND_LABEL: Record<string, string> = {
  sandbox: "Beyond the sandbox",
  objection: "An objection",
  question: "A question",
  fault: "A fault",
  budget: "Budget reached",
  new_agent: "A new cottage",
  connector_write: "A write to approve",
  web_after_read: "Going online after a read",
};

/** Approving these from away needs a fresh Face ID assertion. */
export const GUARDED: ReadonlySet<string> = new Set(["sandbox", "budget", "connector_write", "web_after_read"]);

export const EMPTY_TEXT =
  "Nothing waits for you. A command that reaches past its sandbox, an objection to something you told an agent, a question and a fault all come here, oldest first.";

export function headText(count: number): string {
  if (count === 0) return "NOTHING NEEDS YOU";
  if (count === 1) return "ONE THING NEEDS YOU";
  return `${count} THINGS NEED YOU`;
}

export function kindLabel(kind: string): string {
  return KIND_LABEL[kind] ?? kind;
}

/** The members of `detail` the panel reads; anything else in it is ignored. */
export interface Detail {
  reason?: string;
  always?: { label?: string };
  tool?: string;
  read?: string;
  value?: string;
  connector?: string;
  sign_in?: string;
  /** A held write: the method, the full address and the whole body that would be sent. */
  write?: string;
}

export function detailOf(p: Petition): Detail {
  const d = p.detail;
  if (!d || typeof d !== "object" || Array.isArray(d)) return {};
  const o = d as Record<string, unknown>;
  const text = (v: unknown) => (typeof v === "string" ? v : undefined);
  const always = o.always && typeof o.always === "object" ? { label: text((o.always as Record<string, unknown>).label) } : undefined;
  return {
    reason: text(o.reason),
    always,
    tool: text(o.tool),
    read: text(o.read),
    value: text(o.value),
    connector: text(o.connector),
    sign_in: text(o.sign_in),
    write: heldWrite(o),
  };
}

// The whole of a held write as it would go out. The ask's own preview cuts
// a long body, and what lies past the cut would be sent unseen.
function heldWrite(o: Record<string, unknown>): string | undefined {
  const r = o.request;
  if (typeof o.url !== "string" || !r || typeof r !== "object" || Array.isArray(r)) return undefined;
  const req = r as Record<string, unknown>;
  if (typeof req.method !== "string" || !("body" in req)) return undefined;
  return `${req.method} ${o.url}\n${JSON.stringify(req.body, null, 2)}`;
}

/** How the ask is shown: pieces of text and code in order. */
export type AskPiece = { text: string } | { code: string };

export const WEB_WARNING = "Only allow it if nothing private is in it. Pages can ask agents to send your data somewhere.";

export function askPieces(p: Petition): AskPiece[] {
  const d = detailOf(p);
  switch (p.kind) {
    case "sandbox":
      return [{ code: p.ask }];
    case "connector_write": {
      const [first, ...rest] = p.ask.split("\n");
      if (d.write !== undefined) return [{ text: first }, { code: d.write }];
      return rest.length > 0 ? [{ text: first }, { code: rest.join("\n") }] : [{ text: first }];
    }
    case "web_after_read": {
      const who = p.agent ?? "An agent";
      const what = d.tool === "web_fetch" ? "open this address" : "search the web for";
      return [
        { text: `${who} read from ${d.read ?? "one of your services"} this turn, and now wants to ${what}:` },
        { code: d.value ?? p.ask },
        { text: WEB_WARNING },
      ];
    }
    default:
      return [{ text: p.ask }];
  }
}

/** Where the page runs, as the buttons need it. */
export interface Where {
  phoneApp: boolean;
  /** Neither the desktop window nor a bridge client on this computer. */
  remote: boolean;
  /** This device has a passkey for Face ID. */
  passkey: boolean;
}

export type ButtonAction = "approve" | "always" | "deny" | "reply" | "sign_in" | "computer";

export interface PetitionButton {
  action: ButtonAction;
  label: string;
  /** Disabled until the reply field holds text. */
  needsReply?: boolean;
}

export const MAC_EXPLAIN: Record<string, string> = {
  budget: "Raising the budget is done on your computer, so a lost phone can't spend for you.",
  connector_write: "Writes to your services are approved on your computer, so a lost phone can't send them.",
  web_after_read: "What goes online after reading your services is approved on your computer, so a lost phone can't send it.",
  sandbox: "Commands outside the sandbox are approved on your computer, so a lost phone can't run them.",
};

export function buttonsFor(p: Petition, w: Where): PetitionButton[] {
  const d = detailOf(p);
  if (w.phoneApp && w.remote && GUARDED.has(p.kind) && !w.passkey) {
    return [{ action: "computer", label: p.kind === "budget" ? "Raise on your computer" : "Approve on your computer" }];
  }
  const out: PetitionButton[] = [];
  if (p.kind === "fault" && d.sign_in === "claude" && !w.remote) out.push({ action: "sign_in", label: "Sign in to Claude" });
  out.push({ action: "approve", label: p.kind === "budget" ? "Raise" : p.kind === "fault" ? "Try again" : "Approve" });
  if (p.kind === "sandbox" && d.always?.label && !w.remote) out.push({ action: "always", label: d.always.label });
  out.push({ action: "deny", label: p.kind === "fault" ? "Dismiss" : "Deny" });
  if (p.kind !== "budget") out.push({ action: "reply", label: "Reply", needsReply: true });
  return out;
}

/** An approval that must pass through the Face ID confirmation first. */
export function needsStepUp(p: Petition, action: ButtonAction, w: Where): boolean {
  return action === "approve" && w.remote && GUARDED.has(p.kind);
}

export const SIGN_IN_NEXT = "Finish signing in to Claude in the Terminal window, then choose Try again.";

export function dialogTitle(p: Petition): string {
  switch (p.kind) {
    case "budget":
      return "Raise the budget?";
    case "connector_write":
      return `Send to ${detailOf(p).connector ?? "the service"}?`;
    case "web_after_read":
      return "Let this go online?";
    default:
      return "Run outside the sandbox?";
  }
}

/** The confirmation's body: pieces of text and code, with the reply where it matters. */
export function dialogBody(p: Petition, replyText: string): AskPiece[] {
  const reply = replyText.trim();
  if (p.kind === "sandbox") {
    const d = detailOf(p);
    const out: AskPiece[] = [{ text: `${p.agent ?? "An agent"} wants to run this with full access to your computer:` }, { code: p.ask }];
    if (d.reason) out.push({ text: d.reason });
    if (reply) out.push({ text: "Reason: " + reply });
    return out;
  }
  if (p.kind === "budget") {
    return [
      ...askPieces(p),
      { text: reply ? `Raise today's budget: ${reply}.` : "Raise today's budget by half the daily budget." },
    ];
  }
  return askPieces(p);
}

export function approvedToast(p: Petition): string {
  return p.kind === "budget" ? "Budget raised." : "Approved; the command is running.";
}

/** A failed assertion, in words for the human. */
export function stepUpFailure(err: unknown): string {
  const name = (err as { name?: unknown } | null)?.name;
  if (name === "NotAllowedError") return "Face ID was cancelled or timed out.";
  if (name === "InvalidStateError") return "This phone already has a Dunmir passkey; on the computer, allow Face ID setup again.";
  if (name === "SecurityError") return "Face ID only works from the phone address set on the computer.";
  return err instanceof Error ? err.message : String(err);
}

/** Options refused for these reasons are mended in Settings, not by trying again. */
export function optionsNeedSettings(text: string): boolean {
  return /set up Face ID|paired phone|passcode/i.test(text);
}

/** When a petition was raised, in the page's local time; the stored text when it does not read as a time. */
export { timeText } from "../kit/time";
