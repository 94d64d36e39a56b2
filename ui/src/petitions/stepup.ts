// The Face ID confirmation of a guarded approval from away: fresh options
// (a challenge) when the dialog opens and every 90 seconds while it stays
// open, an assertion made with them (the phone app's own key, or the
// browser's passkey), and the answer that carries it. The back end checks
// the assertion; nothing here decides whether it is good.

import type { Req } from "../types";
import { stepUpFailure, optionsNeedSettings } from "./logic";

export const OPTIONS_EVERY_MS = 90_000;
/** The fixed label the bridge checks in a phone app's signature. */
export const FACE_ID_LABEL = "dunmir-face-id";
export const APPROVE_REASON = "Approve this in Dunmir";

export interface StepUpOptions {
  app: boolean;
  challenge: string;
  rp_id: string;
  credential_id: string;
  timeout_ms: number;
}

export type StepUpProof =
  | { challenge: string; signature: string }
  | { credential_id: string; client_data_json: string; authenticator_data: string; signature: string };

export interface StepUpDeps {
  request<T = unknown>(req: Req): Promise<T>;
  /** The phone app signs the message with its Face ID key; answers the signature. */
  appSign(message: string, reason: string): Promise<string>;
  /** The browser's WebAuthn assertion with the options. */
  webauthn(opts: StepUpOptions): Promise<StepUpProof>;
  setInterval(f: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

export interface StepUpView {
  options: StepUpOptions | null;
  /** Why the last attempt or options request failed. */
  error: string | null;
  /** The options were refused for a reason only Settings can mend. */
  settings: boolean;
  busy: boolean;
}

export class StepUpSession {
  private view: StepUpView = { options: null, error: null, settings: false, busy: false };
  private timer: unknown = null;
  private closed = false;
  /** Counts option requests so a late answer never replaces a newer one. */
  private asked = 0;

  constructor(
    private readonly petitionId: number,
    private readonly text: string,
    private readonly deps: StepUpDeps,
    private readonly onChange: (v: StepUpView) => void,
  ) {}

  get state(): StepUpView {
    return this.view;
  }

  open(): void {
    void this.fetchOptions();
    this.timer = this.deps.setInterval(() => void this.fetchOptions(), OPTIONS_EVERY_MS);
  }

  close(): void {
    this.closed = true;
    if (this.timer !== null) this.deps.clearInterval(this.timer);
    this.timer = null;
  }

  private set(patch: Partial<StepUpView>): void {
    if (this.closed) return;
    this.view = { ...this.view, ...patch };
    this.onChange(this.view);
  }

  async fetchOptions(): Promise<void> {
    const n = ++this.asked;
    try {
      const options = await this.deps.request<StepUpOptions>({
        op: "step_up_options",
        petition_id: this.petitionId,
        action: "approve",
        text: this.text,
      });
      if (n === this.asked) this.set({ options, settings: false });
    } catch (err) {
      if (n !== this.asked) return;
      const text = stepUpFailure(err);
      this.set({ options: null, error: text, settings: optionsNeedSettings(text) });
    }
  }

  /** Makes the assertion and sends the approval; true when it went through. */
  async confirm(): Promise<boolean> {
    const o = this.view.options;
    if (!o || this.view.busy) return false;
    this.set({ busy: true, error: null });
    try {
      let proof: StepUpProof;
      if (o.app) {
        const signature = await this.deps.appSign(`${FACE_ID_LABEL}:approve:${o.challenge}`, APPROVE_REASON);
        proof = { challenge: o.challenge, signature };
      } else {
        proof = await this.deps.webauthn(o);
      }
      await this.deps.request({ op: "answer", petition_id: this.petitionId, action: "approve", text: this.text, step_up: proof });
      this.set({ busy: false });
      return true;
    } catch (err) {
      // A challenge is used once: whatever failed, ask for a fresh one.
      this.set({ busy: false, error: stepUpFailure(err), options: null });
      void this.fetchOptions();
      return false;
    }
  }
}

// Unpadded base64url, as the bridge reads and writes WebAuthn values.
export function fromBase64url(s: string): Uint8Array<ArrayBuffer> {
  const b64 = s.replace(/-/g, "+").replace(/_/g, "/");
  const bin = atob(b64 + "=".repeat((4 - (b64.length % 4)) % 4));
  const out = new Uint8Array(new ArrayBuffer(bin.length));
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

export function toBase64url(bytes: ArrayBuffer | Uint8Array): string {
  const u = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let bin = "";
  for (let i = 0; i < u.length; i++) bin += String.fromCharCode(u[i]);
  return btoa(bin).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

/** The browser's passkey assertion (user verification required). */
export async function browserAssertion(o: StepUpOptions): Promise<StepUpProof> {
  const cred = (await navigator.credentials.get({
    publicKey: {
      challenge: fromBase64url(o.challenge),
      rpId: o.rp_id,
      allowCredentials: [{ type: "public-key", id: fromBase64url(o.credential_id) }],
      userVerification: "required",
      timeout: o.timeout_ms,
    },
  })) as PublicKeyCredential | null;
  if (!cred) throw new DOMException("no passkey answered", "NotAllowedError");
  const r = cred.response as AuthenticatorAssertionResponse;
  return {
    credential_id: toBase64url(cred.rawId),
    client_data_json: toBase64url(r.clientDataJSON),
    authenticator_data: toBase64url(r.authenticatorData),
    signature: toBase64url(r.signature),
  };
}
