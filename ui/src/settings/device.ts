// This device's notifications and Face ID, as plain functions over what the
// page can learn, so that tests reach them without a browser.

import { fromBase64url, toBase64url } from "../petitions/stepup";
import type { DeviceView, Req } from "../types";

export type NotifyStatus = "on" | "off" | "blocked" | "needs-install" | "unsupported";

export interface NotifyFacts {
  phoneApp: boolean;
  /** The phone app's push permission: "granted", "denied" or anything else. */
  appPermission?: string;
  /** An iPhone or iPad browser (an iPad may call itself a Mac with touch). */
  appleMobile: boolean;
  standalone: boolean;
  serviceWorker: boolean;
  pushManager: boolean;
  notifications: boolean;
  secure: boolean;
  /** The browser's notification permission. */
  permission: string;
  /** The browser holds a current push subscription. */
  subscribed: boolean;
  /** whoami's device has notifications: the program will send to it. */
  devicePush: boolean;
}

/**
 * Whether petitions reach this device. "on" needs both ends: the app's or
 * browser's subscription and the program's record of it (whoami's device
 * with `push`); either alone would show "on" while nothing is sent.
 */
export function notifyStatus(f: NotifyFacts): NotifyStatus {
  if (f.phoneApp) {
    if (f.appPermission === "denied") return "blocked";
    return f.appPermission === "granted" && f.devicePush ? "on" : "off";
  }
  if (f.appleMobile && !f.standalone) return "needs-install";
  if (!f.serviceWorker || !f.pushManager || !f.notifications || !f.secure) return "unsupported";
  if (f.permission === "denied") return "blocked";
  return f.subscribed && f.devicePush ? "on" : "off";
}

export interface PushSub {
  options: { applicationServerKey: ArrayBuffer | null };
  toJSON(): unknown;
  unsubscribe(): Promise<boolean>;
}

export interface PushDeps {
  requestPermission(): Promise<string>;
  getSubscription(): Promise<PushSub | null>;
  subscribe(key: Uint8Array<ArrayBuffer>): Promise<PushSub>;
  request<T = unknown>(req: Req): Promise<T>;
}

function sameKey(a: ArrayBuffer | null, b: Uint8Array): boolean {
  if (!a || a.byteLength !== b.length) return false;
  const x = new Uint8Array(a);
  return x.every((v, i) => v === b[i]);
}

/**
 * "Notify me" in a browser: permission, the program's key, a subscription
 * made with that key (one made with another key is dropped, not reused),
 * then `push_subscribe`. When the program refuses it, the new subscription
 * is dropped again, so the browser never holds one the program ignores.
 */
export async function turnOnNotifications(d: PushDeps): Promise<void> {
  if ((await d.requestPermission()) !== "granted") throw new Error("Notifications weren't allowed.");
  const { key } = await d.request<{ key: string }>({ op: "push_key" });
  const serverKey = fromBase64url(key);
  const existing = await d.getSubscription();
  let sub = existing;
  if (existing && !sameKey(existing.options.applicationServerKey, serverKey)) {
    await existing.unsubscribe();
    sub = null;
  }
  const made = sub === null;
  sub ??= await d.subscribe(serverKey);
  try {
    await d.request({ op: "push_subscribe", subscription: sub.toJSON() });
  } catch (err) {
    if (made) await sub.unsubscribe().catch(() => false);
    throw err;
  }
}

/** "Turn off": the browser's subscription goes, then the program forgets it. */
export async function turnOffNotifications(d: Pick<PushDeps, "getSubscription" | "request">): Promise<void> {
  const sub = await d.getSubscription();
  if (sub) await sub.unsubscribe();
  await d.request({ op: "push_unsubscribe" });
}

export interface PasskeyOptions {
  app?: boolean;
  challenge: string;
  rp_id: string;
  user_id: string;
  user_name: string;
  timeout_ms: number;
}

/** Face ID set up in a browser: a platform passkey made for the program, registered with it. */
export async function setUpBrowserPasskey(o: PasskeyOptions, request: PushDeps["request"]): Promise<DeviceView> {
  const cred = (await navigator.credentials.create({
    publicKey: {
      challenge: fromBase64url(o.challenge),
      rp: { id: o.rp_id, name: "Dunmir" },
      user: { id: fromBase64url(o.user_id), name: o.user_name, displayName: "Dunmir · " + o.user_name },
      pubKeyCredParams: [{ type: "public-key", alg: -7 }],
      authenticatorSelection: { authenticatorAttachment: "platform", userVerification: "required", residentKey: "preferred" },
      attestation: "none",
      timeout: o.timeout_ms,
    },
  })) as PublicKeyCredential | null;
  if (!cred) throw new DOMException("no passkey was made", "NotAllowedError");
  const r = cred.response as AuthenticatorAttestationResponse;
  const out = await request<{ device: DeviceView }>({
    op: "passkey_register",
    credential: { credential_id: toBase64url(cred.rawId), client_data_json: toBase64url(r.clientDataJSON), attestation_object: toBase64url(r.attestationObject) },
  });
  return out.device;
}

// ---- The phone app's own paths ----

/** What the page asks of the phone app's native side (`nativeCommand`). */
export type NativeCall = <T = unknown>(name: string, args?: Record<string, unknown>) => Promise<T | null>;

/** The fixed label the bridge checks in a phone app's signature. */
export const FACE_ID_LABEL = "dunmir-face-id";
export const SET_UP_REASON = "Set up Face ID for approvals in Dunmir";

/** The text the phone app signs to register its Face ID key. */
export const registerMessage = (challenge: string) => `${FACE_ID_LABEL}:register:${challenge}`;

/** The phone app's push permission ("granted", "denied", …), or null when it says nothing. */
export async function appPushPermission(native: NativeCall): Promise<string | null> {
  const r = await native<{ permission?: unknown }>("plugin:vorlen-push|status");
  return typeof r?.permission === "string" ? r.permission : null;
}

/** Whether the phone app reports Face ID it can use. */
export async function appFaceIdAvailable(native: NativeCall): Promise<boolean> {
  const r = await native<{ available?: unknown }>("plugin:vorlen-push|face_id_status");
  return r?.available === true;
}

/**
 * "Notify me" in the phone app: the app's push registration gives a device
 * token, `companion_info` whether the app is a development build (its
 * sandbox flag), and the program records both.
 */
export async function turnOnAppNotifications(native: NativeCall, request: PushDeps["request"]): Promise<void> {
  const reg = await native<{ token?: unknown }>("plugin:vorlen-push|register");
  if (typeof reg?.token !== "string" || reg.token === "") throw new Error("Notifications weren't allowed.");
  const info = await native<{ sandbox?: unknown }>("companion_info");
  await request({ op: "push_subscribe", subscription: { apns: reg.token, sandbox: info?.sandbox === true } });
}

/**
 * Face ID set up in the phone app: its Face ID key and its signature over
 * the label, the purpose register and the challenge, joined by ":".
 */
export async function setUpAppFaceId(o: PasskeyOptions, native: NativeCall, request: PushDeps["request"]): Promise<DeviceView> {
  const key = await native<{ public_key?: unknown }>("plugin:vorlen-push|face_id_key");
  if (typeof key?.public_key !== "string") throw new Error("Face ID didn't give its key.");
  const signed = await native<{ signature?: unknown }>("plugin:vorlen-push|face_id_sign", { message: registerMessage(o.challenge), reason: SET_UP_REASON });
  if (typeof signed?.signature !== "string") throw new Error("Face ID didn't sign.");
  const out = await request<{ device: DeviceView }>({
    op: "passkey_register",
    app_key: { public_key: key.public_key, challenge: o.challenge, signature: signed.signature },
  });
  return out.device;
}

/** Options for Face ID setup are asked for when it shows and again this often, before a challenge lapses. */
export const OPTIONS_EVERY_MS = 90_000;

/**
 * The options that Face ID setup will use: asked for at once and every
 * 90 seconds while open, so that the button makes the credential within the
 * human's press (some browsers allow WebAuthn only then). A late answer
 * never replaces a newer one.
 */
export class SetupOptions {
  private asked = 0;
  private timer: unknown = null;
  current: PasskeyOptions | null = null;
  error: unknown = null;

  constructor(
    private readonly app: boolean,
    private readonly deps: {
      request: PushDeps["request"];
      setInterval(f: () => void, ms: number): unknown;
      clearInterval(h: unknown): void;
      onChange(): void;
    },
  ) {}

  open(): void {
    void this.fetch();
    this.timer = this.deps.setInterval(() => void this.fetch(), OPTIONS_EVERY_MS);
  }

  close(): void {
    if (this.timer !== null) this.deps.clearInterval(this.timer);
    this.timer = null;
    this.asked = -1;
  }

  async fetch(): Promise<void> {
    if (this.asked < 0) return;
    const n = ++this.asked;
    try {
      const o = await this.deps.request<PasskeyOptions>(this.app ? { op: "passkey_options", app: true } : { op: "passkey_options" });
      if (n !== this.asked) return;
      this.current = o;
      this.error = null;
    } catch (err) {
      if (n !== this.asked) return;
      this.error = err;
    }
    this.deps.onChange();
  }
}

export interface UnpairDeps {
  request<T = unknown>(req: Req): Promise<T>;
  /** Forgets this browser's pairing (its credentials and device record). */
  forget(): Promise<void>;
  /** Starts the page afresh, at the pairing screen. */
  restart(): void;
}

/**
 * "Unpair this device": the program forgets the phone first, and only then
 * does the phone forget its pairing. When the program cannot be told, both
 * stay as they are and the error goes to the caller: a phone that dropped
 * its own pairing alone would still be listed, and let in, on the computer.
 */
export async function unpairThisDevice(d: UnpairDeps): Promise<void> {
  await d.request({ op: "unpair_self" });
  await d.forget();
  d.restart();
}
