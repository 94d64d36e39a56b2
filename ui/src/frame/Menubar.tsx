// The menubar (DUNMIR, SESSION, VIEW and "+ NEW AGENT") and the status bar.

import { useState } from "react";
import { useStore } from "zustand";
import { errorText, hostInfo, linkStore, request } from "../connection";
import { actedOn, showError } from "../kit/errors";
import { Menu, MenuGroup, MenuItem, SubMenu, useMenuBar } from "../kit/Menu";
import { store, useVorlen } from "../store";
import { openTab } from "./demo";
import { currentMayor, seedMakesIsland, statusBar } from "./logic";

/** Sends one operation; a failure shows beside the menu the human chose from. */
async function run<T>(req: { op: string; [k: string]: unknown }, then?: (r: T) => void): Promise<void> {
  const anchor = actedOn();
  try {
    const r = await request<T>(req);
    then?.(r);
  } catch (err) {
    showError(errorText(err), anchor);
  }
}

const TIMES: [string, string][] = [
  ["clock", "Follow the clock"],
  ["day", "Always day"],
  ["night", "Always night"],
  ["quick", "Quick days (four minutes)"],
];

const MENUS = ["dunmir", "session", "view"] as const;

export function Menubar({ onNewAgent, onHome }: { onNewAgent(): void; onHome(): void }) {
  const snap = useVorlen((s) => s.snap);
  const selected = useVorlen((s) => s.selected);
  const [saves, setSaves] = useState<string[] | null>(null);
  const bar = useMenuBar(MENUS);

  if (!snap) return null;
  const here = snap.vorlens.find((v) => v.id === snap.current_vorlen);
  const hereName = here?.name ?? "Dunmir";
  const target = (selected !== null ? snap.agents.find((a) => a.id === selected) : null) ?? currentMayor(snap);
  const loadSaves = () => void run<string[]>({ op: "saves" }, (list) => setSaves(Array.isArray(list) ? list.slice(0, 12) : []));
  const theme = snap.settings.theme;
  const named = (fn: (name: string) => Promise<unknown>) => (name: string) => (name ? fn(name) : "Type a name first.");

  return (
    <nav className="menubar" ref={bar.bar} aria-label="Menus">
      <button type="button" className="home" title="The village" aria-label="The village" onClick={onHome}>
        ⌂
      </button>
      <Menu
        name="dunmir"
        label="Dunmir"
        bar={bar}
        title={
          <>
            DUNMIR{" "}
            <span className="menu-sub" dir="auto">
              {hereName}
            </span>
          </>
        }
      >
        <MenuItem
          onSelect={() =>
            store().ask(
              "Rename the dunmir",
              "A new name",
              hereName,
              named((name) => request({ op: "rename_vorlen", vorlen_id: snap.current_vorlen, name }).then(() => store().setToast(`This is ${name} now.`))),
            )
          }
        >
          Rename this dunmir…
        </MenuItem>
        <MenuItem
          onSelect={() =>
            void run<{ seed: number }>({ op: "new_landscape", vorlen_id: snap.current_vorlen }, (r) =>
              store().setToast(
                seedMakesIsland(r.seed)
                  ? "A new season, and the dunmir is an island now, with a harbor where the river meets the sea."
                  : "A new season and new hills for this dunmir.",
              ),
            )
          }
        >
          A new landscape
        </MenuItem>
        <MenuItem
          onSelect={() =>
            store().ask(
              "Found a new dunmir",
              "One dunmir per project. Its name",
              "",
              named((name) =>
                request({ op: "found_vorlen", name }).then(() => {
                  store().setCamera("realm");
                  store().setToast(`${name} is founded down the road.`);
                }),
              ),
            )
          }
        >
          Found a new dunmir…
        </MenuItem>
        <MenuItem onSelect={onNewAgent}>New agent…</MenuItem>
        {snap.vorlens.length > 1 && (
          <MenuGroup label="Travel to">
            {snap.vorlens.map((v) => (
              <MenuItem
                key={v.id}
                disabled={v.id === snap.current_vorlen}
                onSelect={() => void run({ op: "select_vorlen", vorlen_id: v.id }, () => setTimeout(() => store().select(null), 200))}
              >
                <span dir="auto">{v.name}</span>
              </MenuItem>
            ))}
          </MenuGroup>
        )}
        <MenuItem onSelect={() => openTab("settings")}>Settings</MenuItem>
        <MenuItem onSelect={() => openTab("help")}>Help &amp; field guide</MenuItem>
        {hostInfo().desktop && <MenuItem onSelect={() => window.dispatchEvent(new Event("dunmir-check-update"))}>Check for updates…</MenuItem>}
      </Menu>
      <Menu name="session" label="Session" title="SESSION" bar={bar}>
        <MenuItem
          disabled={!target}
          onSelect={() => {
            if (target) void run({ op: "new_session", agent_id: target.id }, () => store().setToast(`A fresh page for ${target.slug.toUpperCase()}.`));
          }}
        >
          New session
        </MenuItem>
        <MenuItem
          onSelect={() =>
            store().ask(
              "Save the village",
              "A name for this save",
              hereName,
              named((name) => request<{ file: string }>({ op: "save", name }).then((r) => store().setToast("Saved as " + r.file))),
            )
          }
        >
          Save village…
        </MenuItem>
        <SubMenu label="Load village" onOpen={() => saves === null && loadSaves()}>
          {saves !== null && saves.length === 0 && (
            <MenuItem disabled onSelect={() => {}}>
              No saves yet
            </MenuItem>
          )}
          {(saves ?? []).map((file) => (
            <MenuItem
              key={file}
              onSelect={() =>
                void run({ op: "load", file }, () => {
                  store().setToast("Loaded " + file);
                  setSaves(null);
                })
              }
            >
              <span dir="auto">{file}</span>
            </MenuItem>
          ))}
        </SubMenu>
        <MenuItem onSelect={() => void run({ op: "stop_all" })}>Stop all</MenuItem>
      </Menu>
      <Menu name="view" label="View" title="VIEW" bar={bar}>
        <MenuItem onSelect={() => store().setCamera("vorlen")}>Look at the dunmir</MenuItem>
        <MenuItem onSelect={() => store().setCamera("realm")}>Zoom out to the realm</MenuItem>
        <MenuGroup label="Time of day">
          {TIMES.map(([value, label]) => (
            <MenuItem key={value} checked={snap.settings.time_of_day === value} onSelect={() => void run({ op: "save_settings", patch: { time_of_day: value } })}>
              {(snap.settings.time_of_day === value ? "✓ " : "  ") + label}
            </MenuItem>
          ))}
        </MenuGroup>
        <MenuItem onSelect={() => openTab("library")}>The library</MenuItem>
        <MenuItem onSelect={() => openTab("ledger")}>Today's ledger</MenuItem>
        <MenuItem onSelect={() => openTab("growth")}>The village's growth</MenuItem>
        <MenuItem onSelect={() => openTab("terminal")}>The terminal</MenuItem>
        <MenuItem onSelect={() => void run({ op: "save_settings", patch: { theme: theme === "parchment" ? "ledger" : "parchment" } })}>
          {theme === "parchment" ? "Ledger by lamplight" : "Parchment pages"}
        </MenuItem>
      </Menu>
      <button type="button" className="new-agent" onClick={onNewAgent}>
        + NEW AGENT
      </button>
    </nav>
  );
}

export function StatusLine() {
  const snap = useVorlen((s) => s.snap);
  const selected = useVorlen((s) => s.selected);
  const flash = useVorlen((s) => s.spendFlash);
  const connected = useStore(linkStore, (l) => l.connected);
  if (!snap) return null;
  const who = selected !== null ? snap.agents.find((a) => a.id === selected) ?? null : null;
  const s = statusBar(snap, who, connected);
  return (
    <footer className="statusbar">
      {s.warning && <span className="warning">{s.warning}</span>}
      <span key={flash} className={flash ? "spend flash" : "spend"}>
        {s.spend}
      </span>
      <span className="run" title={s.tooltip}>
        {s.run}
      </span>
    </footer>
  );
}
