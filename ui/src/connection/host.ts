// Where the page runs, decided once at load, and the facts about the device
// that pairing sends along. Pure functions over what the browser reports, so
// that every host can be tested without one.

/**
 * The desktop window injects this object before the page's scripts run:
 * `invoke` carries a named command to the program and answers its result
 * (or rejects with its error text); `listen` hands every payload of the named
 * back-end event to the handler.
 */
export interface ShellBridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(name: string, handler: (payload: unknown) => void): unknown;
}

export type HostMode = "desktop" | "phoneApp" | "bridge";

export interface Host {
  /** The desktop shell's bridge object is present. */
  inShell: boolean;
  /** Inside the shell on an iPhone, iPad or iPod: the phone app. */
  phoneApp: boolean;
  /** Inside the desktop window, talking to the program directly. */
  desktop: boolean;
  mode: HostMode;
}

export interface HostFacts {
  shell: boolean;
  userAgent: string;
  /** The address's query, with or without its leading "?". */
  search: string;
}

const APPLE_MOBILE = /iPhone|iPad|iPod/;

export function detectHost(f: HostFacts): Host {
  const inShell = f.shell;
  const phoneApp = inShell && APPLE_MOBILE.test(f.userAgent);
  // A second instance of the program shows the first one's bridge page with
  // "?client=1": it runs as a bridge client although it is inside the shell.
  const client = new URLSearchParams(f.search).has("client");
  const desktop = inShell && !phoneApp && !client;
  return { inShell, phoneApp, desktop, mode: desktop ? "desktop" : phoneApp ? "phoneApp" : "bridge" };
}

/** The shell's bridge object when the window offers a usable one. */
export function findShellBridge(w: unknown): ShellBridge | null {
  const b = (w as { __DUNMIR__?: unknown } | undefined)?.__DUNMIR__ as Partial<ShellBridge> | undefined;
  if (b && typeof b.invoke === "function" && typeof b.listen === "function") return b as ShellBridge;
  return null;
}

/**
 * The name a phone is paired under: the kind of device, then " (home screen)"
 * for an installed app or the browser in brackets.
 */
export function deviceLabel(userAgent: string, standalone: boolean): string {
  const marks: [string, string][] = [
    ["iPhone", "iPhone"],
    ["iPad", "iPad"],
    ["Android", "Android phone"],
    ["Mac", "Mac"],
  ];
  const kind = marks.find(([mark]) => userAgent.includes(mark))?.[1] ?? "Browser";
  if (standalone) return kind + " (home screen)";
  // Chrome's agent also names Safari, so Chrome is looked for first.
  const browser = ["Chrome", "Firefox", "Safari"].find((b) => userAgent.includes(b));
  return browser ? `${kind} (${browser})` : kind;
}
