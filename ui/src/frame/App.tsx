// The application frame: boot screens, the wide and narrow layouts with
// their tabs, and the page-wide listeners (window events, address
// parameters, links handed in).

import { Component, Fragment, useCallback, useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { errorText, hostInfo, listenShell, nativeCommand, request, takeLink } from "../connection";
import { actedOn, ErrorTip, showError, trackControls } from "../kit/errors";
import { store, useVorlen } from "../store";
import { AskDialog, NoticeCard, Toast, UpdateCard } from "./Dialogs";
import { ConnectScreen, connectScreenWanted, NewAgentDialog, TUTORIAL_SEEN, Tour } from "./Guidance";
import { HelpPanel } from "./Help";
import { Composer } from "../composer/Composer";
import { GrowthPanel } from "../growth/Growth";
import { Inspector } from "../inspector/Inspector";
import { LedgerPanel } from "../ledger/Ledger";
import { LibraryPanel } from "../library/Library";
import { PetitionsPanel } from "../petitions/Petitions";
import { FaceIdOffer, HomeScreenHint } from "../settings/Offers";
import { restoreFinished } from "../settings/pending";
import { SettingsPanel } from "../settings/Settings";
import { Shop } from "../shop/Shop";
import { Later } from "../kit/Later";
import { followPlacing } from "../village/placeMode";
import { VillageSlot } from "../village/VillageSlot";
import { backEndTooOld, currentAgents, demoPlan, EXTRA_TABS, firstTab, isTradeLink, mayorCannotThink, meetingHallStands, startupNotices, tabFromName, tabKeyTarget, tourOpensByItself, type Tab } from "./logic";
import { Menubar, StatusLine } from "./Menubar";
import { OfflineBanner } from "./Offline";
import { typeIntoComposer } from "./demo";
import { getLocal, getSession, getVillageLocal, setSession } from "./storage";

const NARROW = "(max-width: 767px)";
const loadTerminal = () => import("../terminal/Terminal").then((m) => ({ default: m.TerminalPanel }));
const DEMO_DONE = "vorlen-demo-done";

const TAB_LABEL: Record<Tab, string> = {
  chat: "CHAT",
  village: "VILLAGE",
  petitions: "PETITIONS",
  settings: "SETTINGS",
  library: "LIBRARY",
  ledger: "LEDGER",
  growth: "GROWTH",
  terminal: "TERMINAL",
  help: "HELP",
};

function useNarrow(): boolean {
  const [query] = useState(() => (typeof window.matchMedia === "function" ? window.matchMedia(NARROW) : null));
  const [narrow, setNarrow] = useState(query?.matches ?? false);
  useEffect(() => {
    if (!query) return;
    const on = () => setNarrow(query.matches);
    query.addEventListener("change", on);
    return () => query.removeEventListener("change", on);
  }, [query]);
  return narrow;
}

/**
 * The main tabs as a tab list: the chosen one is selected and is the one
 * Tab reaches; the arrow keys, Home and End choose among them.
 */
function TabList({ tabs, current, className, onChoose, badge }: { tabs: Tab[]; current: Tab; className: string; onChoose(t: Tab): void; badge(t: Tab): ReactNode }) {
  const list = useRef<HTMLDivElement>(null);
  const focusable = tabs.includes(current) ? current : tabs[0];
  const onKey = (e: KeyboardEvent, i: number) => {
    const to = tabKeyTarget(e.key, i, tabs.length);
    if (to === null) return;
    e.preventDefault();
    onChoose(tabs[to]);
    list.current?.querySelectorAll<HTMLElement>('[role="tab"]')[to]?.focus();
  };
  return (
    <div role="tablist" aria-label="Panels" className="tab-list" ref={list}>
      {tabs.map((t, i) => (
        <button
          key={t}
          type="button"
          role="tab"
          id={"tab-" + t}
          aria-selected={t === current}
          tabIndex={t === focusable ? 0 : -1}
          className={className + (t === current ? " active" : "")}
          onClick={() => onChoose(t)}
          onKeyDown={(e) => onKey(e, i)}
        >
          {TAB_LABEL[t]}
          {badge(t)}
        </button>
      ))}
    </div>
  );
}

function Panel({ tab }: { tab: Tab }) {
  switch (tab) {
    case "chat":
      return <Inspector />;
    case "village":
      return (
        <>
          <VillageSlot active />
          <Shop />
        </>
      );
    case "petitions":
      return <PetitionsPanel />;
    case "settings":
      return <SettingsPanel />;
    case "library":
      return <LibraryPanel />;
    case "ledger":
      return <LedgerPanel />;
    case "growth":
      return <GrowthPanel />;
    case "terminal":
      // The terminal's emulator is a large piece of code: fetched when the tab opens.
      return <Later load={loadTerminal} props={{}} fallback={null} />;
    case "help":
      return <HelpPanel />;
  }
}

function RecoveryNotice() {
  const from = useVorlen((s) => s.snap?.recovered_from ?? null);
  const restored = useVorlen((s) => s.snap?.restored_backup === true);
  const gaveWay = useVorlen((s) => s.snap?.restore_gave_way ?? null);
  const setAside = useVorlen((s) => s.snap?.village_set_aside ?? null);
  const notices = startupNotices({ recovered_from: from, restored_backup: restored, restore_gave_way: gaveWay, village_set_aside: setAside });
  if (notices.length === 0) return null;
  return (
    <div className="card recovery" role="alert">
      {notices.map((n) => (
        <Fragment key={n.title}>
          <h2>{n.title}</h2>
          <p>{n.text}</p>
        </Fragment>
      ))}
      <button
        type="button"
        onClick={() => {
          const anchor = actedOn();
          request({ op: "dismiss_recovery" }).then(
            () => store().refresh().catch(() => {}),
            (err) => showError(errorText(err), anchor),
          );
        }}
      >
        I understand
      </button>
    </div>
  );
}

function Boot({ error }: { error: string | null }) {
  return (
    <div className="boot">
      <OfflineBanner />
      <h1>Dunmir</h1>
      {error === null ? (
        <p>Opening the village gates…</p>
      ) : (
        <p>
          Waiting for the harness… (run <code>vorlen serve</code> when using a browser)
        </p>
      )}
    </div>
  );
}

function TooOld() {
  return (
    <div className="boot">
      <h1>Dunmir</h1>
      <p>
        Dunmir on your computer needs updating to work with this app. On the computer, open Dunmir and choose <b>Check for updates…</b> from the menu.
      </p>
    </div>
  );
}

export function App() {
  const snap = useVorlen((s) => s.snap);
  const error = useVorlen((s) => s.error);
  const narrow = useNarrow();
  const [tab, setTab] = useState<Tab>(() => firstTab(location.search));
  const [newAgent, setNewAgent] = useState(false);
  // The village (its identity) whose connect screen this page has closed.
  const [connectDismissed, setConnectDismissed] = useState<string | null>(null);
  const [sidePanel, setSidePanel] = useState(() => getLocal("dunmir-mayor-panel") !== "closed");
  const desktop = hostInfo().desktop;
  const haveSnap = snap !== null;

  useEffect(trackControls, []);
  // Placing requests wait for the village view, which is built only when its tab opens.
  useEffect(followPlacing, []);

  const open = useCallback((name: unknown) => {
    const t = tabFromName(name);
    if (t) setTab(t);
  }, []);

  // Window events any part of the page may send.
  useEffect(() => {
    const onOpen = (e: Event) => {
      const d = (e as CustomEvent).detail;
      open(typeof d === "object" && d !== null ? (d as { tab?: unknown }).tab : d);
    };
    const onNewAgent = () => setNewAgent(true);
    const onMessage = (e: MessageEvent) => {
      const d = e.data as { open?: unknown } | null;
      if (d && typeof d === "object" && "open" in d) open(d.open);
    };
    window.addEventListener("vorlen-open", onOpen);
    window.addEventListener("vorlen-new-agent", onNewAgent);
    navigator.serviceWorker?.addEventListener("message", onMessage);
    return () => {
      window.removeEventListener("vorlen-open", onOpen);
      window.removeEventListener("vorlen-new-agent", onNewAgent);
      navigator.serviceWorker?.removeEventListener("message", onMessage);
    };
  }, [open]);

  // Links handed in: trade links open the shop once the Meeting Hall stands.
  useEffect(() => {
    const onLink = (e: Event) => {
      const url = (e as CustomEvent<{ url?: unknown }>).detail?.url;
      const s = store().snap;
      if (typeof url !== "string" || !s || !isTradeLink(url)) return;
      if (!meetingHallStands(s)) {
        store().setToast("Someone sent you a trade. Trading opens once your Meeting Hall stands: build it from the shop.");
        return;
      }
      store().set({ pendingLink: url });
      setTab("village");
    };
    window.addEventListener("vorlen-link", onLink);
    return () => window.removeEventListener("vorlen-link", onLink);
  }, []);

  // Once the first snapshot is held: the focus and demo parameters, the phone app's links.
  useEffect(() => {
    if (!haveSnap) return;
    const params = new URLSearchParams(location.search);
    const focus = params.get("focus");
    const timers: ReturnType<typeof setTimeout>[] = [];
    if (focus) {
      timers.push(
        setTimeout(() => {
          const s = store().snap;
          const a = s ? currentAgents(s).find((x) => x.slug === focus) : undefined;
          if (a) store().select(a.id);
        }, 800),
      );
    }
    void (async () => {
      let command: string | null = null;
      if (desktop) {
        try {
          const v = await nativeCommand<unknown>("demo_prompt");
          command = typeof v === "string" ? v : null;
        } catch {
          command = null;
        }
      }
      const plan = demoPlan({ param: params.get("demo"), command, desktop, doneThisTab: getSession(DEMO_DONE) === "1" });
      void nativeCommand("ui_log", { msg: "demo prompt: " + (plan?.text ?? "(none)") }).catch(() => {});
      if (!plan) return;
      setSession(DEMO_DONE, "1");
      timers.push(setTimeout(() => typeIntoComposer(plan.text, plan.send), 2_500));
    })();
    if (hostInfo().phoneApp) {
      listenShell("open", (payload) => {
        const url = (payload as { url?: unknown } | null)?.url;
        let panel = "petitions";
        try {
          panel = new URL(String(url), location.href).searchParams.get("panel") ?? "petitions";
        } catch {
          // keep the default
        }
        open(panel);
      });
      takeLink().catch(() => false);
    }
    return () => timers.forEach(clearTimeout);
  }, [haveSnap, desktop, open]);

  // Once the program has put a restore in place, the page that staged it
  // stops saying that one waits.
  const restored = snap?.restored_backup === true;
  useEffect(() => restoreFinished(restored), [restored]);

  const cannotThink = snap ? mayorCannotThink(snap) : false;
  // What the page keeps of the guidance it keeps for the village it shows.
  const village = snap?.village_identity ?? "";
  const connectUp = connectDismissed !== village && haveSnap && connectScreenWanted(cannotThink, snap?.connect_dismissed === true, village);

  // The short tour opens by itself once in each village, never over the connect screen.
  useEffect(() => {
    if (tourOpensByItself({ haveSnapshot: haveSnap, connectUp, seen: !haveSnap || getVillageLocal(TUTORIAL_SEEN, village) === "1" }) && !store().tutorialOpen) {
      store().set({ tutorialOpen: true, tutorialShort: true });
    }
  }, [haveSnap, connectUp, village]);

  if (!snap) return <Boot error={error} />;
  if (backEndTooOld(snap)) return <TooOld />;

  const openPetitions = snap.petitions.length;
  const extra = EXTRA_TABS.includes(tab) ? tab : null;
  const home = () => {
    store().setCamera("vorlen");
    setTab("village");
  };
  const overlays = (
    <>
      <AskDialog />
      {connectUp && <ConnectScreen onDismiss={() => setConnectDismissed(village)} />}
      <Tour />
      {newAgent && <NewAgentDialog onClose={() => setNewAgent(false)} />}
      {!desktop && <FaceIdOffer />}
      <Toast />
      <ErrorTip />
    </>
  );

  if (narrow) {
    return (
      <div className="app narrow">
        <OfflineBanner />
        <Menubar onNewAgent={() => setNewAgent(true)} onHome={home} />
        {extra && (
          <div className="tabs">
            <span className="tab active">{TAB_LABEL[extra]}</span>
            <button type="button" className="close" aria-label="Close" onClick={() => setTab("village")}>
              ×
            </button>
          </div>
        )}
        <main className="content">
          <Panel tab={tab} />
        </main>
        {/* A phone is told what the start did to the village as the wide page is. */}
        {tab !== "settings" && <RecoveryNotice />}
        <Composer />
        <HomeScreenHint />
        <nav className="switcher">
          <TabList tabs={["village", "chat", "petitions", "settings"]} current={tab} className="" onChoose={setTab} badge={(t) => (t === "petitions" && openPetitions > 0 ? ` ${openPetitions}` : "")} />
        </nav>
        {overlays}
      </div>
    );
  }

  return (
    <div className="app wide">
      <OfflineBanner />
      <Menubar onNewAgent={() => setNewAgent(true)} onHome={home} />
      <nav className="tabs">
        <TabList tabs={["chat", "village", "petitions", "settings"]} current={tab} className="tab" onChoose={setTab} badge={(t) => (t === "petitions" ? <span className="count">{openPetitions}</span> : null)} />
        {extra && (
          <span className="tab active extra">
            {TAB_LABEL[extra]}
            <button type="button" className="close" aria-label="Close" onClick={() => setTab("chat")}>
              ×
            </button>
          </span>
        )}
      </nav>
      <main className="content">
        {/* The village view is built when its tab first opens and stays a
            minute after the tab is left; other tabs cover it meanwhile. */}
        <div className="village-area" hidden={tab !== "village"}>
          <div className="village-main">
            <VillageSlot active={tab === "village"} />
            <Shop />
            <Composer />
          </div>
          <aside className={"side" + (sidePanel ? "" : " folded")}>
            <button
              type="button"
              className="fold"
              onClick={() => {
                const next = !sidePanel;
                setSidePanel(next);
                try {
                  localStorage.setItem("dunmir-mayor-panel", next ? "open" : "closed");
                } catch {
                  // storage refused; the fold still works for this page
                }
              }}
            >
              {sidePanel ? "IN THE VILLAGE" : "‹ AGENT"}
            </button>
            {sidePanel && <Panel tab="chat" />}
          </aside>
        </div>
        {tab === "chat" && (
          <div className="chat-area">
            <Panel tab="chat" />
            <Composer />
          </div>
        )}
        {tab !== "chat" && tab !== "village" && <Panel tab={tab} />}
      </main>
      {/* The settings say it at their top already. */}
      {tab !== "settings" && <RecoveryNotice />}
      <StatusLine />
      {desktop && <NoticeCard />}
      {desktop && <UpdateCard />}
      {overlays}
    </div>
  );
}

/** Draws the application; a drawing failure shows what went wrong instead of a blank page. */
export class ErrorBoundary extends Component<{ children: ReactNode }, { error: Error | null }> {
  state = { error: null as Error | null };

  static getDerivedStateFromError(error: Error) {
    return { error };
  }

  render() {
    if (!this.state.error) return this.props.children;
    return (
      <div className="boot">
        <h1>Dunmir</h1>
        <p>This screen couldn't be drawn. If Dunmir on your computer or this app has an update waiting, installing it usually fixes this.</p>
        <p>
          <a href="" onClick={() => location.reload()}>
            Reload
          </a>
        </p>
        <pre>{this.state.error.message}</pre>
      </div>
    );
  }
}
