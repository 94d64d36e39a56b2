import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Req } from "../types";
import { fromBase64url, OPTIONS_EVERY_MS, StepUpSession, toBase64url, type StepUpDeps, type StepUpOptions } from "./stepup";

const last = <T,>(xs: readonly T[]): T | undefined => xs[xs.length - 1];

const options = (n: number, app = false): StepUpOptions => ({ app, challenge: "ch" + n, rp_id: "dunmir.example", credential_id: "Y3JlZA", timeout_ms: 60_000 });

function session(opts: { app?: boolean; failAnswer?: Error; failOptions?: Error; webauthn?: StepUpDeps["webauthn"] } = {}) {
  const sent: Req[] = [];
  let n = 0;
  const deps: StepUpDeps = {
    request: async <T,>(req: Req): Promise<T> => {
      sent.push(req);
      if (req.op === "step_up_options") {
        if (opts.failOptions) throw opts.failOptions;
        return options(++n, opts.app) as T;
      }
      if (opts.failAnswer) throw opts.failAnswer;
      return {} as T;
    },
    appSign: vi.fn(async (message: string) => "sig(" + message + ")"),
    webauthn: opts.webauthn ?? vi.fn(async (o: StepUpOptions) => ({ credential_id: o.credential_id, client_data_json: "cd", authenticator_data: "ad", signature: "s" })),
    setInterval: (f, ms) => setInterval(f, ms),
    clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
  };
  const views: unknown[] = [];
  const s = new StepUpSession(5, "10", deps, (v) => views.push(v));
  return { s, sent, deps, views };
}

describe("the Face ID confirmation", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("asks for options at 0, 90 and 180 seconds while open, and stops when closed", async () => {
    const { s, sent } = session();
    s.open();
    await vi.advanceTimersByTimeAsync(3 * 60_000);
    const asked = sent.filter((r) => r.op === "step_up_options");
    expect(asked).toHaveLength(3);
    expect(asked[0]).toEqual({ op: "step_up_options", petition_id: 5, action: "approve", text: "10" });
    s.close();
    await vi.advanceTimersByTimeAsync(10 * OPTIONS_EVERY_MS);
    expect(sent.filter((r) => r.op === "step_up_options")).toHaveLength(3);
  });

  it("in the phone app, signs the label, the purpose and the challenge and sends the proof", async () => {
    const { s, sent, deps } = session({ app: true });
    s.open();
    await vi.advanceTimersByTimeAsync(0);
    expect(s.state.options?.challenge).toBe("ch1");
    expect(await s.confirm()).toBe(true);
    expect(deps.appSign).toHaveBeenCalledWith("dunmir-face-id:approve:ch1", "Approve this in Dunmir");
    expect(last(sent)).toEqual({
      op: "answer",
      petition_id: 5,
      action: "approve",
      text: "10",
      step_up: { challenge: "ch1", signature: "sig(dunmir-face-id:approve:ch1)" },
    });
    s.close();
  });

  it("in a browser, sends the passkey's assertion", async () => {
    const { s, sent } = session();
    s.open();
    await vi.advanceTimersByTimeAsync(0);
    expect(await s.confirm()).toBe(true);
    expect(last(sent)?.step_up).toEqual({ credential_id: "Y3JlZA", client_data_json: "cd", authenticator_data: "ad", signature: "s" });
    s.close();
  });

  it("after a cancelled Face ID, says so and asks for a fresh challenge", async () => {
    const { s, sent } = session({ webauthn: async () => Promise.reject(new DOMException("no", "NotAllowedError")) });
    s.open();
    await vi.advanceTimersByTimeAsync(0);
    expect(await s.confirm()).toBe(false);
    expect(s.state.error).toBe("Face ID was cancelled or timed out.");
    await vi.advanceTimersByTimeAsync(0);
    expect(s.state.options?.challenge).toBe("ch2");
    expect(sent.some((r) => r.op === "answer")).toBe(false);
    s.close();
  });

  it("a refused approval shows the back end's reason", async () => {
    const { s } = session({ failAnswer: new Error("the Face ID signature didn't verify") });
    s.open();
    await vi.advanceTimersByTimeAsync(0);
    expect(await s.confirm()).toBe(false);
    expect(s.state.error).toBe("the Face ID signature didn't verify");
    s.close();
  });

  it("offers Settings when the options are refused for want of Face ID set-up", async () => {
    const { s } = session({ failOptions: new Error("set up Face ID on this phone first") });
    s.open();
    await vi.advanceTimersByTimeAsync(0);
    expect(s.state).toMatchObject({ options: null, settings: true, error: "set up Face ID on this phone first" });
    expect(await s.confirm()).toBe(false);
    s.close();
  });

  it("never confirms twice at once", async () => {
    let release!: () => void;
    const { s, sent } = session({ webauthn: () => new Promise((r) => (release = () => r({ credential_id: "c", client_data_json: "d", authenticator_data: "a", signature: "s" }))) });
    s.open();
    await vi.advanceTimersByTimeAsync(0);
    const first = s.confirm();
    expect(await s.confirm()).toBe(false);
    release();
    expect(await first).toBe(true);
    expect(sent.filter((r) => r.op === "answer")).toHaveLength(1);
    s.close();
  });
});

describe("base64url", () => {
  it.each([[""], ["f"], ["fo"], ["foo"], ["\u00ff\u00fe\u00fd\u0000?"]])("round-trips %j without padding", (text) => {
    const bytes = Uint8Array.from(text, (c) => c.charCodeAt(0));
    const enc = toBase64url(bytes);
    expect(enc).not.toMatch(/[=+/]/);
    expect(Array.from(fromBase64url(enc))).toEqual(Array.from(bytes));
  });
});
