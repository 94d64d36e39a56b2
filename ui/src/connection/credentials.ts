// Choosing what to sign in to the bridge with, in a browser and in the phone
// app. The stores and the pairing screens come in from outside, so the rules
// can be tested without a page.

import { NOT_A_PAIRING_CODE, readTyped, type Pairing } from "./address";
import type { Credentials } from "./bridge";

export const TOKEN_KEY = "vorlen-device-token";
export const PASSCODE_KEY = "vorlen-passcode";

export interface KeyValue {
  get(key: string): string | null;
  set(key: string, value: string): void;
  remove(key: string): void;
}

export interface BrowserCredentialDeps {
  local: KeyValue;
  session: KeyValue;
  /** The pairing code taken from the address at start, if any. */
  keptCode: string | null;
  label(): string;
  /** The browser pairing screen; resolves with the typed text. */
  showPairing(passcodeAllowed: boolean, reason: string | null): Promise<string>;
}

/**
 * A browser signs in with, in this order: a code from the address (used
 * once), its stored device token, the session's passcode when the bridge
 * takes passcodes, or what the human types on the pairing screen.
 */
export class BrowserCredentials {
  private keptCode: string | null;

  constructor(private readonly deps: BrowserCredentialDeps) {
    this.keptCode = deps.keptCode;
  }

  async pick(passcodeAllowed: boolean, reason: string | null): Promise<Credentials> {
    if (this.keptCode !== null) {
      const pair = this.keptCode;
      this.keptCode = null;
      return { pair, name: this.deps.label() };
    }
    const token = this.deps.local.get(TOKEN_KEY);
    if (token) return { token };
    const passcode = this.deps.session.get(PASSCODE_KEY);
    if (passcodeAllowed && passcode) return { passcode };
    let typed = readTyped(await this.deps.showPairing(passcodeAllowed, reason));
    // Without passcodes, text that is no code is a mistyped code: sent, it
    // would come back only as "not signed in" and count as a wrong guess.
    while (!passcodeAllowed && !("pair" in typed)) {
      typed = readTyped(await this.deps.showPairing(passcodeAllowed, NOT_A_PAIRING_CODE));
    }
    if ("pair" in typed) return { pair: typed.pair, name: this.deps.label() };
    this.deps.session.set(PASSCODE_KEY, typed.passcode);
    return { passcode: typed.passcode };
  }

  forget(kind: "token" | "passcode"): void {
    if (kind === "token") this.deps.local.remove(TOKEN_KEY);
    else this.deps.session.remove(PASSCODE_KEY);
  }

  storeToken(token: string): void {
    this.deps.local.set(TOKEN_KEY, token);
  }
}

export interface PhoneAppCredentialDeps {
  /** The keychain's "server" and "token", read once at start. */
  readKeychain(): Promise<{ server: string | null; token: string | null }>;
  writeKeychain(key: "server" | "token", value: string): Promise<void>;
  /** Tells the app the pairing changed ("plugin:vorlen-push|share_pairing"). */
  sharePairing(server: string, token: string): void;
  label(): string;
  /** The phone app's pairing gate. */
  showGate(message?: string): Promise<Pairing>;
}

/**
 * The phone app keeps the computer's address and the device token in its
 * keychain; without them it shows its pairing gate, whose code is used for
 * the coming sign-in only.
 */
export class PhoneAppCredentials {
  server: string | null = null;
  private token: string | null = null;
  private keptCode: string | null = null;
  private readonly ready: Promise<void>;

  constructor(private readonly deps: PhoneAppCredentialDeps) {
    this.ready = deps.readKeychain().then(
      (k) => {
        this.server = k.server;
        this.token = k.token;
      },
      () => {},
    );
  }

  /** The computer's address, asking for a pairing first when none is stored. */
  async serverAddress(): Promise<string> {
    await this.ready;
    if (!this.server) await this.gate();
    return this.server!;
  }

  async pick(): Promise<Credentials> {
    await this.ready;
    if (this.keptCode === null && !this.token) await this.gate();
    if (this.keptCode !== null) {
      const pair = this.keptCode;
      this.keptCode = null;
      return { pair, name: this.deps.label() };
    }
    return { token: this.token! };
  }

  /** Take a pairing from the gate: the new server, and its code for the next sign-in. */
  async accept(p: Pairing): Promise<void> {
    this.keptCode = p.code;
    await this.setServer(p.server);
  }

  async gate(message?: string): Promise<void> {
    await this.accept(await this.deps.showGate(message));
  }

  async setToken(token: string | null): Promise<void> {
    // The keychain read must not land after this and bring the old token back.
    await this.ready;
    this.token = token;
    await this.deps.writeKeychain("token", token ?? "");
    this.deps.sharePairing(this.server ?? "", token ?? "");
  }

  private async setServer(server: string): Promise<void> {
    await this.ready;
    this.server = server;
    await this.deps.writeKeychain("server", server);
    this.deps.sharePairing(server, this.token ?? "");
  }
}
