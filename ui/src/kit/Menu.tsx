// Menus shared by every panel: a button that opens a list of items, moved
// through with the arrow keys, Home and End, closed by Escape (focus goes
// back to the button), by Tab, by choosing an item and by a click
// elsewhere. An item may open a submenu (Right or Enter opens it, Left or
// Escape closes it). The bar that holds several menus decides which is
// open and moves between them with Left and Right (`useMenuBar`).

import { createContext, useContext, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { around, menuButtonKey, menuKey } from "./keys";

type FocusAt = "first" | "last";

interface MenuContextValue {
  /** Closes every menu of the bar; `refocus` gives focus back to the open menu's button. */
  close(refocus: boolean): void;
}

const MenuContext = createContext<MenuContextValue>({ close: () => {} });

/** The enabled items of one menu (not those of its submenus). */
function itemsOf(menu: HTMLElement): HTMLElement[] {
  return Array.from(menu.querySelectorAll<HTMLElement>('[role="menuitem"], [role="menuitemradio"], [role="menuitemcheckbox"]')).filter(
    (el) => el.closest('[role="menu"]') === menu && !(el as HTMLButtonElement).disabled,
  );
}

function focusItem(menu: HTMLElement | null, at: FocusAt | number): void {
  if (!menu) return;
  const items = itemsOf(menu);
  if (items.length === 0) return;
  const i = at === "first" ? 0 : at === "last" ? items.length - 1 : at;
  items[Math.max(0, Math.min(i, items.length - 1))].focus();
}

/** Which menu of a bar is open, and the moves between them. */
export function useMenuBar(names: readonly string[]) {
  const [state, setState] = useState<{ name: string; focus: FocusAt } | null>(null);
  const bar = useRef<HTMLElement>(null);

  useEffect(() => {
    if (!state) return;
    const outside = (e: MouseEvent) => {
      if (bar.current && !bar.current.contains(e.target as Node)) setState(null);
    };
    document.addEventListener("mousedown", outside);
    return () => document.removeEventListener("mousedown", outside);
  }, [state]);

  const buttonOf = (name: string) => bar.current?.querySelector<HTMLElement>(`[data-menu="${name}"]`) ?? null;

  return {
    bar,
    openName: state?.name ?? null,
    focusAt: state?.focus ?? "first",
    toggle(name: string, focus: FocusAt = "first") {
      setState((s) => (s?.name === name ? null : { name, focus }));
    },
    openMenu(name: string, focus: FocusAt = "first") {
      setState({ name, focus });
    },
    close(refocus: boolean) {
      const name = state?.name;
      setState(null);
      if (refocus && name) buttonOf(name)?.focus();
    },
    sideways(step: number) {
      if (!state) return;
      const next = names[around(names.indexOf(state.name), step, names.length)];
      setState({ name: next, focus: "first" });
      buttonOf(next)?.focus();
    },
  };
}

export type MenuBarControl = ReturnType<typeof useMenuBar>;

/** One menu of a bar: its button and, while open, its items. */
export function Menu({ name, title, label, bar, children }: { name: string; title: ReactNode; label: string; bar: MenuBarControl; children: ReactNode }) {
  const open = bar.openName === name;
  const list = useRef<HTMLDivElement>(null);
  const id = `menu-${name}`;

  useLayoutEffect(() => {
    if (open) focusItem(list.current, bar.focusAt);
  }, [open, bar.focusAt]);

  const onButtonKey = (e: KeyboardEvent) => {
    if (open) {
      if (e.key === "Escape") {
        e.preventDefault();
        bar.close(true);
      }
      return;
    }
    const at = menuButtonKey(e.key);
    if (!at) return;
    e.preventDefault();
    bar.openMenu(name, at);
  };

  return (
    <div className={"menu" + (open ? " open" : "")}>
      <button
        type="button"
        className="menu-title"
        data-menu={name}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls={open ? id : undefined}
        onClick={() => bar.toggle(name)}
        onKeyDown={onButtonKey}
      >
        {title}
      </button>
      {open && (
        <MenuContext.Provider value={{ close: bar.close }}>
          <MenuList id={id} label={label} listRef={list} onSideways={bar.sideways} onClose={bar.close}>
            {children}
          </MenuList>
        </MenuContext.Provider>
      )}
    </div>
  );
}

function MenuList({
  id,
  label,
  listRef,
  sub,
  onSideways,
  onClose,
  onCloseSub,
  children,
}: {
  id?: string;
  label: string;
  listRef: React.RefObject<HTMLDivElement>;
  sub?: boolean;
  onSideways?(step: number): void;
  onClose(refocus: boolean): void;
  onCloseSub?(): void;
  children: ReactNode;
}) {
  const onKeyDown = (e: KeyboardEvent) => {
    const menu = listRef.current;
    if (!menu || e.defaultPrevented) return;
    const items = itemsOf(menu);
    const active = document.activeElement as HTMLElement | null;
    const index = active ? items.indexOf(active) : -1;
    const hasSub = active?.getAttribute("aria-haspopup") === "menu" && index >= 0;
    const k = menuKey(e.key, index, items.length, { hasSub, inSub: sub === true });
    if (k.kind === "none") return;
    if (k.kind === "close" && !k.refocus) {
      // Tab: the menu closes and focus moves on as Tab moves it.
      onClose(false);
      return;
    }
    e.preventDefault();
    e.stopPropagation();
    switch (k.kind) {
      case "focus":
        items[k.index]?.focus();
        break;
      case "close":
        onClose(true);
        break;
      case "open-sub":
        active?.click();
        break;
      case "close-sub":
        onCloseSub?.();
        break;
      case "sideways":
        onSideways?.(k.step);
        break;
    }
  };
  return (
    <div ref={listRef} id={id} className={"menu-items" + (sub ? " sub" : "")} role="menu" aria-label={label} onKeyDown={onKeyDown}>
      {children}
    </div>
  );
}

/** An item: choosing it closes the menus, gives focus back to the menu's button, then acts. */
export function MenuItem({ onSelect, disabled, checked, children }: { onSelect(): void; disabled?: boolean; checked?: boolean; children: ReactNode }) {
  const menu = useContext(MenuContext);
  return (
    <button
      type="button"
      className="menu-item"
      role={checked === undefined ? "menuitem" : "menuitemradio"}
      aria-checked={checked}
      tabIndex={-1}
      disabled={disabled}
      onClick={() => {
        menu.close(true);
        onSelect();
      }}
    >
      {children}
    </button>
  );
}

/** A labelled group of items inside a menu. */
export function MenuGroup({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div role="group" aria-label={label} className="menu-group">
      <div className="menu-label" aria-hidden="true">
        {label}
      </div>
      {children}
    </div>
  );
}

/** An item that opens a submenu; `onOpen` runs each time it opens (to load its entries). */
export function SubMenu({ label, onOpen, children }: { label: string; onOpen?(): void; children: ReactNode }) {
  const [open, setOpen] = useState(false);
  const [focusFirst, setFocusFirst] = useState(false);
  const item = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const menu = useContext(MenuContext);

  // Entries may arrive after the submenu opens (a list loaded on opening):
  // the first of them takes focus when it comes.
  useLayoutEffect(() => {
    if (open && focusFirst && list.current && itemsOf(list.current).length > 0) {
      focusItem(list.current, "first");
      setFocusFirst(false);
    }
  });

  const show = (focus: boolean) => {
    onOpen?.();
    setOpen(true);
    setFocusFirst(focus);
  };

  return (
    <div className="submenu" onMouseEnter={() => show(false)} onMouseLeave={() => setOpen(false)}>
      <button
        ref={item}
        type="button"
        className="menu-item"
        role="menuitem"
        tabIndex={-1}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => show(true)}
        onKeyDown={(e) => {
          // Focus stays here while the submenu has nothing to choose (an
          // empty list, or one still loading): Left and Escape close it.
          if (open && (e.key === "ArrowLeft" || e.key === "Escape")) {
            e.preventDefault();
            e.stopPropagation();
            setOpen(false);
          }
        }}
      >
        {label} ▸
      </button>
      {open && (
        <MenuList
          label={label}
          listRef={list}
          sub
          onClose={menu.close}
          onCloseSub={() => {
            setOpen(false);
            item.current?.focus();
          }}
        >
          {children}
        </MenuList>
      )}
    </div>
  );
}
