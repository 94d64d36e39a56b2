// The keyboard decisions of dialogs and menus, as plain functions over
// positions so that tests reach them without a page. The components in this
// folder apply them to the elements they find.

/** What a key does inside a modal dialog. */
export type DialogKey = { kind: "close" } | { kind: "focus"; index: number } | { kind: "none" };

/**
 * A key pressed in a dialog whose focusable controls are `count` long and
 * of which `index` has focus (-1: the dialog itself or something else).
 * Tab and Shift+Tab go round inside; Escape closes when there is a way out.
 */
export function dialogKey(key: string, shift: boolean, index: number, count: number, canClose: boolean): DialogKey {
  if (key === "Escape") return canClose ? { kind: "close" } : { kind: "none" };
  if (key !== "Tab") return { kind: "none" };
  if (count === 0) return { kind: "focus", index: -1 };
  if (shift) return { kind: "focus", index: index <= 0 ? count - 1 : index - 1 };
  return { kind: "focus", index: index < 0 || index >= count - 1 ? 0 : index + 1 };
}

/** What a key does inside an open menu. */
export type MenuKey =
  | { kind: "focus"; index: number }
  | { kind: "close"; refocus: boolean }
  | { kind: "open-sub" }
  | { kind: "close-sub" }
  | { kind: "sideways"; step: 1 | -1 }
  | { kind: "none" };

/**
 * A key pressed on item `index` of a menu of `count` items. Up and Down go
 * round, Home and End go to the ends; Escape closes and gives focus back to
 * what opened the menu, Tab closes and lets focus move on. Right opens the
 * item's submenu when it has one, else moves to the next menu of the bar;
 * Left closes a submenu, else moves to the previous menu.
 */
export function menuKey(key: string, index: number, count: number, opts: { hasSub: boolean; inSub: boolean }): MenuKey {
  if (count === 0) return key === "Escape" ? { kind: "close", refocus: true } : { kind: "none" };
  switch (key) {
    case "ArrowDown":
      return { kind: "focus", index: index < 0 || index >= count - 1 ? 0 : index + 1 };
    case "ArrowUp":
      return { kind: "focus", index: index <= 0 ? count - 1 : index - 1 };
    case "Home":
    case "PageUp":
      return { kind: "focus", index: 0 };
    case "End":
    case "PageDown":
      return { kind: "focus", index: count - 1 };
    case "Escape":
      return opts.inSub ? { kind: "close-sub" } : { kind: "close", refocus: true };
    case "Tab":
      return { kind: "close", refocus: false };
    case "ArrowRight":
      return opts.hasSub ? { kind: "open-sub" } : { kind: "sideways", step: 1 };
    case "ArrowLeft":
      return opts.inSub ? { kind: "close-sub" } : { kind: "sideways", step: -1 };
    default:
      return { kind: "none" };
  }
}

/** What a key does on a menu's button while its menu is closed: which item to focus once open, or nothing. */
export function menuButtonKey(key: string): "first" | "last" | null {
  if (key === "ArrowDown" || key === "Enter" || key === " ") return "first";
  if (key === "ArrowUp") return "last";
  return null;
}

/** The index `step` places round from `index` among `count` (for moving between a bar's menus). */
export function around(index: number, step: number, count: number): number {
  if (count <= 0) return -1;
  return (((index + step) % count) + count) % count;
}
