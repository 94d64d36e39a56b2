// The full-window screens of signing in to the bridge: the browser's pairing
// form, the phone app's pairing gate and its offline banner. They stand
// outside React because they can be needed before the application draws.
// Every text goes in as text (never as HTML): reasons come from the bridge.

import { isSitePairingLink, NOT_A_PAIRING_CODE, readPairingLink, readTypedPairing, type Pairing } from "./address";

type Attrs = { [key: string]: string };

export function el<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attrs: Attrs = {},
  ...children: (Node | string | null | undefined | false)[]
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    node.append(typeof c === "string" ? document.createTextNode(c) : c);
  }
  return node;
}

const GATE_ID = "vorlen-gate";
const BANNER_ID = "vorlen-offline";

/** The browser's pairing screen while it is up, unanswered. */
let browserPairing: { promise: Promise<string>; form: HTMLElement } | null = null;

/**
 * The browser's pairing screen: one field for a pairing code (or the
 * bridge's passcode when it has one). Resolves with the typed text. Asked
 * again while it is up, unanswered, the same screen stays, with what the
 * person has typed so far, and answers both.
 */
export function showBrowserPairing(opts: { passcodeAllowed: boolean; reason: string | null; installed: boolean }): Promise<string> {
  if (browserPairing && browserPairing.form.isConnected) return browserPairing.promise;
  removeGate();
  let shown: HTMLElement | null = null;
  const promise = new Promise<string>((resolve) => {
    const input = el("input", {
      id: "vorlen-pair-code",
      placeholder: "XXXX-XXXX",
      autocomplete: "one-time-code",
      autocapitalize: "characters",
      spellcheck: "false",
    });
    const label = el("label", { for: "vorlen-pair-code" }, opts.passcodeAllowed ? "Pairing code or passcode" : "Pairing code");
    const explain = opts.installed
      ? "This Home Screen app keeps its own sign-in. On your computer, open Dunmir, choose Settings → Phones → Pair a phone, and type the new code here (scanning would open the browser instead)."
      : "On your computer, open Dunmir and choose Settings → Phones → Pair a phone. Type the code it shows, or open the link it gives on this device.";
    const form = el(
      "form",
      { class: "gate-card" },
      el("h1", {}, "Dunmir"),
      el("p", {}, explain),
      label,
      input,
      opts.reason ? el("p", { class: "gate-error", role: "alert" }, opts.reason) : null,
      el("button", { type: "submit" }, "Sign in"),
    );
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      const text = input.value;
      if (text.trim() === "") return;
      browserPairing = null;
      removeGate();
      resolve(text);
    });
    document.body.append(el("div", { id: GATE_ID, class: "gate" }, form));
    shown = form;
    input.focus();
  });
  if (shown) browserPairing = { promise, form: shown };
  return promise;
}

export interface GateOptions {
  /** Text above the buttons, for instance why the computer can't be reached. */
  message?: string;
  reason: string | null;
  scan(): Promise<string>;
}

/**
 * The phone app's pairing gate: scan the pairing code's QR code, or type the
 * computer's address and the code. Links that reach the app while it is up are
 * read the same way. A second gate replaces the first.
 */
export function showPhoneGate(opts: GateOptions): Promise<Pairing> {
  removeGate();
  return new Promise((resolve) => {
    const error = el("p", { class: "gate-error", role: "alert" }, opts.reason ?? "");
    const say = (text: string) => {
      error.textContent = text;
    };
    const done = (p: Pairing) => {
      window.removeEventListener("vorlen-link", onLink);
      removeGate();
      resolve(p);
    };
    const onLink = (e: Event) => {
      const url = (e as CustomEvent<{ url?: string }>).detail?.url;
      if (typeof url !== "string" || !isSitePairingLink(url)) return;
      const p = readPairingLink(url);
      if (p) done(p);
      else say(NOT_A_PAIRING_CODE);
    };
    window.addEventListener("vorlen-link", onLink);

    const scan = el("button", { type: "button" }, "Scan the code");
    scan.addEventListener("click", () => {
      opts.scan().then(
        (text) => {
          const p = readPairingLink(text);
          if (p) done(p);
          else say(NOT_A_PAIRING_CODE);
        },
        (err) => {
          const text = err instanceof Error ? err.message : String(err);
          say(text.includes("denied") ? "Dunmir needs the camera to scan. Allow it in iOS Settings → Dunmir." : "Couldn't scan; try typing it instead.");
        },
      );
    });

    const server = el("input", { placeholder: "https://your-computer.example", autocapitalize: "none", spellcheck: "false", inputmode: "url" });
    const code = el("input", { placeholder: "XXXX-XXXX", autocapitalize: "characters", spellcheck: "false" });
    const typed = el(
      "form",
      { class: "gate-typed", hidden: "" },
      el("label", {}, "Your computer's address", server),
      el("label", {}, "Pairing code", code),
      el("button", { type: "submit" }, "Pair"),
    );
    typed.addEventListener("submit", (e) => {
      e.preventDefault();
      const p = readTypedPairing(server.value, code.value);
      if (typeof p === "string") say(p);
      else done(p);
    });
    const typeIt = el("button", { type: "button", class: "link" }, "Type it instead");
    typeIt.addEventListener("click", () => {
      typed.hidden = false;
      server.focus();
    });

    const card = el(
      "div",
      { class: "gate-card" },
      el("h1", {}, "Dunmir"),
      el("p", {}, opts.message ?? "On your computer, open Dunmir and choose Settings → Phones → Pair a phone, then scan the code it shows."),
      scan,
      typeIt,
      typed,
      error,
    );
    document.body.append(el("div", { id: GATE_ID, class: "gate" }, card));
  });
}

export function gateIsUp(): boolean {
  return document.getElementById(GATE_ID) !== null || document.getElementById(BANNER_ID) !== null;
}

export function removeGate(): void {
  document.getElementById(GATE_ID)?.remove();
}

/** The phone app's banner while the computer can't be reached after it was signed in. */
export function showOfflineBanner(onPairAgain: () => void): void {
  if (document.getElementById(BANNER_ID)) return;
  const again = el("button", { type: "button" }, "Pair again");
  again.addEventListener("click", () => {
    removeOfflineBanner();
    onPairAgain();
  });
  document.body.append(
    el("div", { id: BANNER_ID, class: "offline-banner", role: "status" }, "Can't reach your computer. Retrying; messages you queue wait on this iPhone. ", again),
  );
}

export function removeOfflineBanner(): void {
  document.getElementById(BANNER_ID)?.remove();
}
