// The menubar (DUNMIR, SESSION, VIEW and "+ NEW AGENT") and the status bar.

import { useEffect, useRef, useState, type ReactNode } from "react";
import { errorText, hostInfo, request } from "../connection";
import { store, useVorlen } from "../store";
import { openTab } from "./demo";
import { currentMayor, seedMakesIsland, statusBar } from "./logic";

async function run<T>(req: { op: string; [k: string]: unknown }, then?: (r: T) => void): Promise<void> {
  try {
    const r = await request<T>(req);
    then?.(r);
  } catch (err) {
    store().setToast(errorText(err));
  }
}

function Menu({ title, open, onOpen, children }: { title: ReactNode; open: boolean; onOpen(): void; children: ReactNode }) {
  return (
    <div className={"menu" + (open ? " open" : "")}>
      <button type="button" className="menu-title" onClick={onOpen} aria-expanded={open}>
        {title}
      </button>
      {open && <div className="menu-items">{children}</div>}
    </div>
  );
}

function Item({ onClick, disabled, children }: { onClick(): void; disabled?: boolean; children: ReactNode }) {
  return (
    <button type="button" className="menu-item" disabled={disabled} onClick={onClick}>
      {children}
    </button>
  );
}

const TIMES: [string, string][] = [
  ["clock", "Follow the clock"],
  ["day", "Always day"],
  ["night", "Always night"],
  ["quick", "Quick days (four minutes)"],
];

export function Menubar({ onNewAgent, onHome }: { onNewAgent(): void; onHome(): void }) {
  const snap = useVorlen((s) => s.snap);
  const selected = useVorlen((s) => s.selected);
  const [open, setOpen] = useState<string | null>(null);
  const [saves, setSaves] = useState<string[] | null>(null);
  const bar = useRef<HTMLElement>(null);

  useEffect(() => {
    const close = (e: MouseEvent) => {
      if (bar.current && !bar.current.contains(e.target as Node)) setOpen(null);
    };
    document.addEventListener("mousedown", close);
    return () => document.removeEventListener("mousedown", close);
  }, []);

  if (!snap) return null;
  const here = snap.vorlens.find((v) => v.id === snap.current_vorlen);
  const hereName = here?.name ?? "Dunmir";
  const toggle = (name: string) => () => setOpen(open === name ? null : name);
  const done = (f: () => void) => () => {
    setOpen(null);
    f();
  };
  const target = (selected !== null ? snap.agents.find((a) => a.id === selected) : null) ?? currentMayor(snap);
  const loadSaves = () => {
    if (saves === null) void run<string[]>({ op: "saves" }, (list) => setSaves(list.slice(0, 12)));
  };
  const theme = snap.settings.theme;

  return (
    <nav className="menubar" ref={bar}>
      <button type="button" className="home" title="The village" onClick={onHome}>
        ⌂
      </button>
      <Menu title={<>DUNMIR <span className="menu-sub">{hereName}</span></>} open={open === "dunmir"} onOpen={toggle("dunmir")}>
        <Item
          onClick={done(() =>
            store().ask("Rename the dunmir", "A new name", hereName, (name) => {
              if (name) void run({ op: "rename_vorlen", vorlen_id: snap.current_vorlen, name }, () => store().setToast(`This is ${name} now.`));
            }),
          )}
        >
          Rename this dunmir…
        </Item>
        <Item
          onClick={done(() =>
            void run<{ seed: number }>({ op: "new_landscape", vorlen_id: snap.current_vorlen }, (r) =>
              store().setToast(
                seedMakesIsland(r.seed)
                  ? "A new season, and the dunmir is an island now, with a harbor where the river meets the sea."
                  : "A new season and new hills for this dunmir.",
              ),
            ),
          )}
        >
          A new landscape
        </Item>
        <Item
          onClick={done(() =>
            store().ask("Found a new dunmir", "One dunmir per project. Its name", "", (name) => {
              if (name)
                void run({ op: "found_vorlen", name }, () => {
                  store().setCamera("realm");
                  store().setToast(`${name} is founded down the road.`);
                });
            }),
          )}
        >
          Found a new dunmir…
        </Item>
        <Item onClick={done(onNewAgent)}>New agent…</Item>
        {snap.vorlens.length > 1 && (
          <>
            <div className="menu-label">Travel to</div>
            {snap.vorlens.map((v) => (
              <Item
                key={v.id}
                disabled={v.id === snap.current_vorlen}
                onClick={done(() => void run({ op: "select_vorlen", vorlen_id: v.id }, () => setTimeout(() => store().select(null), 200)))}
              >
                {v.name}
              </Item>
            ))}
          </>
        )}
        <Item onClick={done(() => openTab("settings"))}>Settings</Item>
        <Item onClick={done(() => openTab("help"))}>Help &amp; field guide</Item>
        {hostInfo().desktop && <Item onClick={done(() => window.dispatchEvent(new Event("dunmir-check-update")))}>Check for updates…</Item>}
      </Menu>
      <Menu title="SESSION" open={open === "session"} onOpen={toggle("session")}>
        <Item
          disabled={!target}
          onClick={done(() => {
            if (target) void run({ op: "new_session", agent_id: target.id }, () => store().setToast(`A fresh page for ${target.slug.toUpperCase()}.`));
          })}
        >
          New session
        </Item>
        <Item
          onClick={done(() =>
            store().ask("Save the village", "A name for this save", hereName, (name) => {
              if (name) void run<{ file: string }>({ op: "save", name }, (r) => store().setToast("Saved as " + r.file));
            }),
          )}
        >
          Save village…
        </Item>
        <div className="menu-item submenu" onMouseEnter={loadSaves} onClick={loadSaves}>
          Load village ▸
          {saves !== null && (
            <div className="menu-items sub">
              {saves.length === 0 && <div className="menu-label">No saves yet</div>}
              {saves.map((file) => (
                <Item
                  key={file}
                  onClick={done(() =>
                    void run({ op: "load", file }, () => {
                      store().setToast("Loaded " + file);
                      setSaves(null);
                    }),
                  )}
                >
                  {file}
                </Item>
              ))}
            </div>
          )}
        </div>
        <Item onClick={done(() => void run({ op: "stop_all" }))}>Stop all</Item>
      </Menu>
      <Menu title="VIEW" open={open === "view"} onOpen={toggle("view")}>
        <Item onClick={done(() => store().setCamera("vorlen"))}>Look at the dunmir</Item>
        <Item onClick={done(() => store().setCamera("realm"))}>Zoom out to the realm</Item>
        <div className="menu-label">Time of day</div>
        {TIMES.map(([value, label]) => (
          <Item key={value} onClick={done(() => void run({ op: "save_settings", patch: { time_of_day: value } }))}>
            {(snap.settings.time_of_day === value ? "✓ " : "  ") + label}
          </Item>
        ))}
        <Item onClick={done(() => openTab("library"))}>The library</Item>
        <Item onClick={done(() => openTab("ledger"))}>Today's ledger</Item>
        <Item onClick={done(() => openTab("growth"))}>The village's growth</Item>
        <Item onClick={done(() => openTab("terminal"))}>The terminal</Item>
        <Item onClick={done(() => void run({ op: "save_settings", patch: { theme: theme === "parchment" ? "ledger" : "parchment" } }))}>
          {theme === "parchment" ? "Ledger by lamplight" : "Parchment pages"}
        </Item>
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
  if (!snap) return null;
  const who = selected !== null ? snap.agents.find((a) => a.id === selected) ?? null : null;
  const s = statusBar(snap, who);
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
