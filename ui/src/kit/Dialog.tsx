// The one modal dialog every panel uses: drawn over a scrim in a layer of
// its own outside the application, it takes focus when it opens, keeps Tab
// and Shift+Tab inside, closes with Escape (and a click on the scrim) when
// it has a way out, is marked modal with a label, and gives focus back to
// what had it when it opened. While any dialog is open the application
// behind it is inert; of several open dialogs only the newest takes keys.

import { useEffect, useLayoutEffect, useRef, type FormEvent, type KeyboardEvent, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { dialogKey } from "./keys";

/** What Tab may reach inside a container, in document order. */
export function tabbables(root: HTMLElement): HTMLElement[] {
  const found = root.querySelectorAll<HTMLElement>(
    'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), summary, [tabindex]:not([tabindex="-1"])',
  );
  return Array.from(found).filter((el) => {
    if (el.tabIndex < 0 || el.closest("[inert]")) return false;
    if (el.getClientRects().length === 0) return false;
    return getComputedStyle(el).visibility !== "hidden";
  });
}

// The open dialogs, oldest first; only the last is live.
const open: HTMLElement[] = [];

function applyInert(): void {
  const root = document.getElementById("root");
  root?.toggleAttribute("inert", open.length > 0);
  open.forEach((el, i) => el.toggleAttribute("inert", i < open.length - 1));
}

/** Whether a modal dialog is open now (for listeners of the page behind). */
export function dialogOpen(): boolean {
  return open.length > 0;
}

export interface DialogProps {
  /** The dialog's name, read out when it opens. */
  label: string;
  /** The way out: Escape and a click on the scrim call it. Without it the dialog's own buttons are the only way. */
  onClose?: () => void;
  /** Extra classes besides "dialog". */
  className?: string;
  /** Drawn as a form whose submit (Enter in a field) calls this. */
  onSubmit?: () => void;
  children: ReactNode;
}

/**
 * A modal dialog. The control marked `data-autofocus` takes focus first,
 * else the first control that Tab reaches, else the dialog itself.
 */
export function Dialog({ label, onClose, className, onSubmit, children }: DialogProps) {
  const box = useRef<HTMLElement | null>(null);
  const scrim = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  // Opening: remember who had focus, make the page behind inert, take focus.
  useLayoutEffect(() => {
    const layer = scrim.current!;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    open.push(layer);
    applyInert();
    const dialog = box.current!;
    if (!dialog.contains(document.activeElement)) {
      const first = dialog.querySelector<HTMLElement>("[data-autofocus]") ?? tabbables(dialog)[0] ?? dialog;
      first.focus();
    }
    return () => {
      const at = open.indexOf(layer);
      if (at >= 0) open.splice(at, 1);
      applyInert();
      // Focus goes back to the opener, unless another dialog is still up
      // (it keeps its own) or the opener has gone from the page.
      if (open.length === 0 && opener && opener.isConnected && !opener.closest("[inert]")) opener.focus();
      else if (open.length > 0) open[open.length - 1].querySelector<HTMLElement>('[role="dialog"]')?.focus();
    };
  }, []);

  // Focus that strays out of the newest dialog (a click elsewhere, a script) comes back.
  useEffect(() => {
    const onFocusIn = (e: FocusEvent) => {
      const layer = scrim.current;
      if (!layer || open[open.length - 1] !== layer) return;
      const t = e.target as Node | null;
      if (t && !layer.contains(t)) box.current?.focus();
    };
    document.addEventListener("focusin", onFocusIn);
    return () => document.removeEventListener("focusin", onFocusIn);
  }, []);

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.defaultPrevented || open[open.length - 1] !== scrim.current) return;
    const dialog = box.current!;
    const items = tabbables(dialog);
    const index = items.indexOf(document.activeElement as HTMLElement);
    const k = dialogKey(e.key, e.shiftKey, index, items.length, closeRef.current !== undefined);
    if (k.kind === "none") return;
    e.preventDefault();
    e.stopPropagation();
    if (k.kind === "close") closeRef.current?.();
    else (k.index >= 0 ? items[k.index] : dialog).focus();
  };

  const common = {
    className: "dialog" + (className ? " " + className : ""),
    role: "dialog",
    "aria-modal": true,
    "aria-label": label,
    tabIndex: -1,
  } as const;

  const body = onSubmit ? (
    <form
      {...common}
      ref={(el) => {
        box.current = el;
      }}
      onSubmit={(e: FormEvent) => {
        e.preventDefault();
        onSubmit();
      }}
    >
      {children}
    </form>
  ) : (
    <div
      {...common}
      ref={(el) => {
        box.current = el;
      }}
    >
      {children}
    </div>
  );

  return createPortal(
    <div
      ref={scrim}
      className="scrim"
      onKeyDown={onKeyDown}
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) closeRef.current?.();
      }}
    >
      {body}
    </div>,
    document.body,
  );
}

/** A line of error inside a dialog or panel, read out when it appears. */
export function ErrorLine({ text }: { text: string | null }) {
  if (!text) return null;
  return (
    <p className="error-line" role="alert" dir="auto">
      {text}
    </p>
  );
}
