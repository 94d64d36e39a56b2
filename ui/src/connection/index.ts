// The page's one way to the back end. Every panel sends operations through
// `request` and hears events through `subscribe`; `nativeCommand` reaches
// the shell around the page where there is one.
//
// In the desktop window both go through the shell's bridge object
// (`window.__DUNMIR__`): the command `rpc` and the named event "vorlen".
// Everywhere else (a browser, the phone app, or a second instance's window
// opened with "?client=1") they go through the bridge's WebSocket.

import { createStore } from "zustand/vanilla";
import type { DeviceView, Req, VorlenEvent } from "../types";
import { bridgeUrl, pairFromFragment, type PageLocation } from "./address";
import { BrowserCredentials, PhoneAppCredentials, TOKEN_KEY, type KeyValue } from "./credentials";
import { BridgeClient, errorText, type BridgeDeps, type Link, type SocketLike } from "./bridge";
import { detectHost, deviceLabel, findShellBridge, type Host, type ShellBridge } from "./host";
import { gateIsUp, removeGate, removeOfflineBanner, showBrowserPairing, showOfflineBanner, showPhoneGate } from "./screens";

export { errorText, failedOnTheWay, type Link } from "./bridge";

/** What the bridge said about this page when it signed in. */
export interface Connection {
  local: boolean;
  device: DeviceView | null;
  justPaired: boolean;
}

export const connection: Connection = { local: true, device: null, justPaired: false };

type Listener = (ev: VorlenEvent) => void;

/**
 * The page's way to the program as the page should show it. The desktop
 * window runs in the program's own process: always connected. A bridge
 * client is connected only while its socket is signed in.
 */
export const linkStore = createStore<Link>(() => ({ connected: true, unreachable: false, failures: 0, signIn: 0 }));

/**
 * The village the page talks to now: the identity the snapshot gave
 * (`village_identity`), with the sign-in whose socket brought it (0 in the
 * desktop window). Every data folder serves the page at the same address,
 * so the program at the other end may change with any sign-in, and the
 * village with a load: `identity` is null from a socket's end, or a
 * "reloaded", until the next snapshot tells it.
 */
export interface VillageNow {
  identity: string | null;
  signIn: number;
  /** The village the page talked to last, known or not now: what is typed meanwhile is for it. */
  last: string | null;
}

export const villageStore = createStore<VillageNow>(() => ({ identity: null, signIn: 0, last: null }));

/** A snapshot came: the page talks to its village. */
export function snapshotVillage(identity: string | undefined): void {
  villageStore.setState({ identity: identity ?? "", signIn: linkStore.getState().signIn, last: identity ?? "" });
}

/** The village is no longer known: a socket ended, or the program said everything changed. */
export function villageUnknown(): void {
  if (villageStore.getState().identity !== null) villageStore.setState({ identity: null, signIn: 0 });
}

let host: Host | null = null;
let shell: ShellBridge | null = null;
let bridge: BridgeClient | null = null;
const shellListeners = new Set<Listener>();
let shellListening = false;

/** Where the page runs; decided on first use. */
export function hostInfo(): Host {
  if (!host) setUp();
  return host!;
}

/**
 * One operation. `onSignIn` (a Link.signIn) keeps a bridge request to the
 * socket of that sign-in: once it has gone the request fails as
 * unreachable. The desktop window has one program for its whole life.
 */
export function request<T = unknown>(req: Req, onSignIn?: number): Promise<T> {
  const h = hostInfo();
  if (h.desktop) {
    return shell!.invoke("rpc", { req }).then(
      (v) => v as T,
      (err) => {
        throw new Error(errorText(err));
      },
    );
  }
  return bridge!.request(req, onSignIn) as Promise<T>;
}

export function subscribe(listener: Listener): () => void {
  const h = hostInfo();
  if (!h.desktop) return bridge!.subscribe(listener);
  shellListeners.add(listener);
  if (!shellListening) {
    shellListening = true;
    shell!.listen("vorlen", (payload) => {
      const ev = (typeof payload === "string" ? JSON.parse(payload) : payload) as VorlenEvent;
      for (const l of [...shellListeners]) l(ev);
    });
  }
  return () => {
    shellListeners.delete(listener);
  };
}

const PHONE_APP_COMMANDS = new Set(["keychain_get", "keychain_set", "companion_info", "take_link"]);

/** A command of the shell around the page, or null where there is none. */
export async function nativeCommand<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T | null> {
  const h = hostInfo();
  if (!shell) return null;
  if (h.desktop || (h.phoneApp && (name.startsWith("plugin:") || PHONE_APP_COMMANDS.has(name)))) {
    try {
      return (await shell.invoke(name, args)) as T;
    } catch (err) {
      throw new Error(errorText(err));
    }
  }
  return null;
}

/** Forget this page's device token (after unpairing itself). */
export async function forgetDevice(): Promise<void> {
  if (hostInfo().phoneApp) {
    await keychainSet("token", "");
    await keychainSet("server", "");
  } else {
    safeStorage(() => localStorage.removeItem(TOKEN_KEY));
  }
}

function setUp(): void {
  shell = findShellBridge(window);
  host = detectHost({ shell: shell !== null, userAgent: navigator.userAgent, search: location.search });
  if (host.desktop) return;
  if (host.phoneApp) {
    // Links the app is opened with reach the page as the window event
    // "vorlen-link", whether the pairing gate or the application is up.
    shell!.listen("vorlen-link", (payload) => {
      takeLink().then(
        (taken) => {
          if (!taken) passLink((payload as { url?: unknown } | null)?.url ?? payload);
        },
        () => passLink((payload as { url?: unknown } | null)?.url ?? payload),
      );
    });
  }
  bridge = new BridgeClient({
    ...(host.phoneApp ? phoneAppDeps() : browserDeps()),
    linkChanged: (l) => {
      if (!l.connected) villageUnknown();
      linkStore.setState(l);
    },
  });
  linkStore.setState(bridge.link());
  bridge.startLiveness();
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") bridge!.visible();
  });
}

function passLink(url: unknown): boolean {
  if (typeof url !== "string" || url === "") return false;
  window.dispatchEvent(new CustomEvent("vorlen-link", { detail: { url } }));
  return true;
}

/** The phone app's link it was opened with (`take_link`), passed on as "vorlen-link". */
export async function takeLink(): Promise<boolean> {
  if (!hostInfo().phoneApp) return false;
  return passLink(await nativeCommand<unknown>("take_link"));
}

function pageLocation(): PageLocation {
  return { protocol: location.protocol, host: location.host, port: location.port, href: location.href };
}

function standalone(): boolean {
  return window.matchMedia?.("(display-mode: standalone)").matches === true;
}

function label(): string {
  return deviceLabel(navigator.userAgent, standalone());
}

function safeStorage<T>(f: () => T): T | null {
  try {
    return f();
  } catch {
    return null;
  }
}

function commonDeps(): Pick<BridgeDeps, "openSocket" | "now" | "log"> {
  return {
    // The browser's WebSocket has every member the client uses.
    openSocket: (url) => new WebSocket(url) as unknown as SocketLike,
    now: () => performance.now(),
    log: (m) => console.warn("[bridge]", m),
  };
}

function noteSignedIn(info: { local: boolean; device: DeviceView | null; token: string | null }): void {
  connection.local = info.local;
  connection.device = info.device;
  connection.justPaired = info.token !== null || connection.justPaired;
}

function storage(which: () => Storage): KeyValue {
  return {
    get: (k) => safeStorage(() => which().getItem(k)),
    set: (k, v) => void safeStorage(() => which().setItem(k, v)),
    remove: (k) => void safeStorage(() => which().removeItem(k)),
  };
}

function browserDeps(): BridgeDeps {
  // A code in the address is taken at once, so the address loses it before
  // the socket opens (and before anything could copy it from the page).
  const keptCode = pairFromFragment(location.hash);
  if (keptCode !== null) history.replaceState(null, "", location.pathname + location.search);
  const creds = new BrowserCredentials({
    local: storage(() => localStorage),
    session: storage(() => sessionStorage),
    keptCode,
    label,
    showPairing: (passcodeAllowed, reason) => showBrowserPairing({ passcodeAllowed, reason, installed: standalone() }),
  });
  return {
    ...commonDeps(),
    phoneApp: false,
    address: async () => bridgeUrl({ phoneAppServer: null, bridgeParam: new URLSearchParams(location.search).get("bridge"), location: pageLocation() }),
    pickCredentials: (passcodeAllowed, reason) => creds.pick(passcodeAllowed, reason),
    forget: (kind) => creds.forget(kind),
    storeToken: (token) => creds.storeToken(token),
    signedIn: noteSignedIn,
  };
}

async function keychainGet(key: string): Promise<string | null> {
  try {
    const v = await nativeCommand<unknown>("keychain_get", { key });
    return typeof v === "string" && v !== "" ? v : null;
  } catch {
    return null;
  }
}

async function keychainSet(key: string, value: string): Promise<void> {
  try {
    await nativeCommand("keychain_set", { key, value });
  } catch (err) {
    console.warn("[keychain]", errorText(err));
  }
}

function phoneAppDeps(): BridgeDeps {
  const scan = async (): Promise<string> => {
    const r = await nativeCommand<{ content?: string }>("plugin:barcode-scanner|scan", { formats: ["QR_CODE"], windowed: false });
    return r?.content ?? "";
  };
  const creds = new PhoneAppCredentials({
    readKeychain: async () => ({ server: await keychainGet("server"), token: await keychainGet("token") }),
    writeKeychain: keychainSet,
    sharePairing: (server, token) => {
      nativeCommand("plugin:vorlen-push|share_pairing", { server, token }).catch(() => {});
    },
    label,
    showGate: (message) => {
      const answer = showPhoneGate({ message, reason: bridge?.reason ?? null, scan });
      takeLink().catch(() => false);
      return answer;
    },
  });

  // Pairing again after the computer stayed out of reach: a new server and code,
  // the old token dropped, and the current socket closed so the next one
  // goes to the new address.
  const repair = async (message?: string) => {
    const p = await showPhoneGate({ message, reason: bridge?.reason ?? null, scan });
    if (bridge) bridge.failures = 0;
    await creds.setToken(null);
    await creds.accept(p);
    bridge?.closeCurrent();
  };

  return {
    ...commonDeps(),
    phoneApp: true,
    address: async () => bridgeUrl({ phoneAppServer: await creds.serverAddress(), bridgeParam: null, location: pageLocation() }),
    pickCredentials: () => creds.pick(),
    forget: (kind) => {
      if (kind === "token") void creds.setToken(null);
    },
    storeToken: (t) => void creds.setToken(t),
    signedIn: (info) => {
      removeOfflineBanner();
      removeGate();
      noteSignedIn(info);
    },
    unreachable: (failures, signedInOnce) => {
      if (failures < 3 || gateIsUp()) return;
      if (signedInOnce) {
        showOfflineBanner(() => {
          if (bridge) bridge.signedInOnce = false;
          void repair();
        });
      } else {
        const where = creds.server ? safeHost(creds.server) : "your computer";
        void repair(`Can't reach ${where}. Make sure Dunmir is open on your computer, or pair again.`);
      }
    },
  };
}

function safeHost(server: string): string {
  try {
    return new URL(server).host;
  } catch {
    return "your computer";
  }
}

/** Listen to a named event of the shell around the page (desktop window or phone app). */
export function listenShell(name: string, handler: (payload: unknown) => void): void {
  if (hostInfo() && shell && (host!.desktop || host!.phoneApp)) shell.listen(name, handler);
}
