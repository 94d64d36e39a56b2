// Failures shown where the human acted: the page remembers the last control
// pressed or typed in, and an operation that fails shows its error in a
// small note beside that control (read out as an alert). When the control
// has gone from the page (a menu that closed, a row that was removed) the
// error falls back to the toast. The note goes at the next press or key.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";
import { store } from "../store";

const CONTROL = 'button, a[href], input, select, textarea, summary, [role="menuitem"], [role="menuitemradio"], [role="tab"], [tabindex]';

let lastPressed: HTMLElement | null = null;
let tracking = false;

function controlOf(target: EventTarget | null): HTMLElement | null {
  return target instanceof Element ? (target.closest(CONTROL) as HTMLElement | null) : null;
}

/** Starts remembering the control of every press and key (once for the page). */
export function trackControls(): void {
  if (tracking || typeof document === "undefined") return;
  tracking = true;
  const remember = (e: Event) => {
    const c = controlOf(e.target);
    if (c) lastPressed = c;
  };
  document.addEventListener("pointerdown", remember, true);
  document.addEventListener("keydown", remember, true);
}

function usable(el: HTMLElement | null): el is HTMLElement {
  return el !== null && el.isConnected && el.getClientRects().length > 0 && !el.closest("[inert]");
}

/** The control the human acted on last, while it is still on the page; else the one with focus. */
export function actedOn(): HTMLElement | null {
  if (usable(lastPressed)) return lastPressed;
  const f = typeof document !== "undefined" ? (document.activeElement as HTMLElement | null) : null;
  return f && f !== document.body && usable(f) ? f : null;
}

interface Tip {
  text: string;
  anchor: HTMLElement;
  key: number;
}

const tips = createStore<{ tip: Tip | null }>()(() => ({ tip: null }));
let tipKey = 0;

/** Shows `text` beside `anchor` (by default the control acted on when the operation began), else as a toast. */
export function showError(text: string, anchor: HTMLElement | null = actedOn()): void {
  if (usable(anchor)) {
    tips.setState({ tip: { text, anchor, key: ++tipKey } });
  } else {
    store().setToast(text);
  }
}

/** The error shown beside a control now, if any. */
export function shownError(): { text: string; anchor: HTMLElement } | null {
  const tip = tips.getState().tip;
  return tip ? { text: tip.text, anchor: tip.anchor } : null;
}

/** The note beside the control; placed under it, or over it near the bottom, always inside the window. */
export function ErrorTip() {
  const tip = useStore(tips, (s) => s.tip);
  const box = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<{ left: number; top: number } | null>(null);

  useLayoutEffect(() => {
    if (!tip || !box.current) {
      setPlace(null);
      return;
    }
    const r = tip.anchor.getBoundingClientRect();
    const own = box.current.getBoundingClientRect();
    const margin = 8;
    const left = Math.max(margin, Math.min(r.left, window.innerWidth - own.width - margin));
    const below = r.bottom + 6;
    const top = below + own.height + margin > window.innerHeight ? Math.max(margin, r.top - own.height - 6) : below;
    setPlace({ left, top });
  }, [tip]);

  useEffect(() => {
    if (!tip) return;
    const dismiss = (e: Event) => {
      if (box.current && e.target instanceof Node && box.current.contains(e.target)) return;
      tips.setState({ tip: null });
    };
    // Added after the press that led here has finished.
    const t = setTimeout(() => {
      document.addEventListener("pointerdown", dismiss, true);
      document.addEventListener("keydown", dismiss, true);
    }, 0);
    return () => {
      clearTimeout(t);
      document.removeEventListener("pointerdown", dismiss, true);
      document.removeEventListener("keydown", dismiss, true);
    };
  }, [tip]);

  if (!tip) return null;
  return createPortal(
    <div
      ref={box}
      key={tip.key}
      className="error-tip"
      role="alert"
      dir="auto"
      style={place ? { left: place.left, top: place.top } : { left: 0, top: 0, visibility: "hidden" }}
    >
      {tip.text}
    </div>,
    document.body,
  );
}
