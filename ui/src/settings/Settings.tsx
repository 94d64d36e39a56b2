// The SETTINGS tab: accounts, keys, models, budget, computer access, phones,
// the Message Queue and appearance, edited through the back end's
// operations. On this computer everything is editable; from a phone the
// providers, budget and sandbox are shown disabled, and the phone's own
// section and the Message Queue come first. Every answer or error is shown
// as it comes.

import { Fragment, useEffect, useState } from "react";
import { errorText, hostInfo, nativeCommand, request } from "../connection";
import { useWork, WorkLine } from "../kit/Work";
import { showError } from "../kit/errors";
import { openTab } from "../frame/demo";
import { InWindowSignIn, onThisComputer } from "../frame/Guidance";
import { startupNotices } from "../frame/logic";
import { ErrorLine } from "../kit/Dialog";
import { store, useVorlen } from "../store";
import type { Snapshot } from "../types";
import { Backups } from "./Backups";
import { Connectors } from "./Connectors";
import { ProjectContext } from "./ProjectContext";
import { Phones } from "./Phones";
import { ThisDevice } from "./ThisDevice";
import { MessageQueue } from "./Queue";
import { budgetSaved, hourLabel, modelLabel, parseBudget, quietHoursSaved, SANDBOX_MODES, THEMES, TIMES_OF_DAY } from "./logic";
import { NOTED, saveSettings, send } from "./save";
import "./settings.css";

const ACCOUNTS: { key: string; name: string; program: string; signIn: boolean }[] = [
  { key: "claude", name: "Claude", program: "Claude Code", signIn: true },
  { key: "chatgpt", name: "ChatGPT", program: "OpenAI's Codex app", signIn: true },
  { key: "gemini", name: "Gemini (Google)", program: "Google's Gemini CLI", signIn: false },
];

function Accounts({ snap, here }: { snap: Snapshot; here: boolean }) {
  const [waiting, setWaiting] = useState<Record<string, boolean>>({});
  return (
    <section className="settings-section" aria-labelledby="set-accounts">
      <h3 id="set-accounts">Accounts</h3>
      {ACCOUNTS.map((a) => {
        const s = snap.settings.accounts?.[a.key] ?? { installed: false, signed_in: false, note: null };
        const status = s.signed_in ? "signed in" : waiting[a.key] ? "waiting for sign-in…" : s.installed ? "not signed in" : "not set up";
        const signInHere = () =>
          void send({ op: "account_sign_in", provider: a.key }, () => {
            setWaiting({ ...waiting, [a.key]: true });
            store().setToast(
              s.installed
                ? `Finish signing in to ${a.name} in the Terminal window and your browser.`
                : `Terminal is installing ${a.program}, then it will ask you to sign in.`,
            );
          });
        return (
          <div className="settings-row" key={a.key}>
            <span className="settings-name">{a.name}</span>
            <span className="settings-state">{status}</span>
            {here && !s.signed_in && a.signIn && <InWindowSignIn provider={a.key} />}
            {here && (s.signed_in || !a.signIn) && (
              <button type="button" onClick={signInHere}>
                {s.signed_in ? "Switch account" : s.installed ? "Sign in" : "Set up and sign in"}
              </button>
            )}
            {s.note && (
              <p className="hint" dir="auto">
                {s.note}
              </p>
            )}
          </div>
        );
      })}
    </section>
  );
}

function KeyRow({ provider, name, set, here }: { provider: "anthropic" | "openai"; name: string; set: boolean; here: boolean }) {
  const [key, setKey] = useState("");
  const save = () => {
    if (!key.trim()) {
      showError("Paste a key first.");
      return;
    }
    void send({ op: "set_key", provider, key: key.trim(), check: true }, () => {
      setKey("");
      // The row reads the snapshot: the toast waits for a fresh one, so the
      // row never says "no key" beside it.
      void store()
        .refresh()
        .catch(() => {})
        .then(() => store().setToast(`${name} key checked and saved.`));
    });
  };
  return (
    <div className="settings-row">
      <span className="settings-name">{provider === "anthropic" ? "Anthropic (Claude)" : "OpenAI-compatible"}</span>
      <span className="settings-state">{set ? "key set" : "no key"}</span>
      {here && (
        <form
          className="inline-form"
          onSubmit={(e) => {
            e.preventDefault();
            save();
          }}
        >
          <input
            type="password"
            autoComplete="off"
            aria-label={`${name} key`}
            placeholder={set ? "Replace the key" : "Paste a key"}
            value={key}
            onChange={(e) => setKey(e.target.value)}
          />
          <button type="submit">Save</button>
          {set && (
            <button
              type="button"
              onClick={() =>
                void send({ op: "set_key", provider, key: null }, () =>
                  void store()
                    .refresh()
                    .catch(() => {})
                    .then(() => store().setToast(`${name} key removed.`)),
                )
              }
            >
              Remove
            </button>
          )}
        </form>
      )}
    </div>
  );
}

/** A text field saved when it loses focus: when changed, or every time with `always`. */
function SavedField({ label, value, placeholder, always, onSave }: { label: string; value: string; placeholder?: string; always?: boolean; onSave(text: string, field: HTMLElement): void }) {
  const [text, setText] = useState(value);
  useEffect(() => setText(value), [value]);
  return (
    <label className="settings-field">
      <span>{label}</span>
      <input
        value={text}
        placeholder={placeholder}
        dir="auto"
        onChange={(e) => setText(e.target.value)}
        onBlur={(e) => {
          if (always || text !== value) onSave(text, e.currentTarget);
        }}
      />
    </label>
  );
}

function BudgetField({ value }: { value: number | null }) {
  const shown = value === null ? "" : String(value);
  const [text, setText] = useState(shown);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => setText(shown), [shown]);
  return (
    <div>
      <label className="settings-field">
        <span>Daily budget</span>
        <input
          value={text}
          inputMode="decimal"
          aria-invalid={error !== null}
          onChange={(e) => setText(e.target.value)}
          onBlur={(e) => {
            // The stored amount typed back is right again: nothing to save.
            if (text === shown) {
              setError(null);
              return;
            }
            const n = parseBudget(text);
            if (n === null) {
              setError("Type an amount of dollars, like 5 or $12.50.");
              return;
            }
            setError(null);
            void saveSettings({ daily_budget: n }, budgetSaved(n), e.currentTarget);
          }}
        />
      </label>
      <ErrorLine text={error} />
    </div>
  );
}

interface AllowRule {
  kind: string;
  value: string;
  project: number;
  project_name: string;
}

function AllowRules({ here }: { here: boolean }) {
  const settings = useVorlen((s) => s.snap?.settings);
  const [rules, setRules] = useState<AllowRule[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    request<AllowRule[]>({ op: "allow_rules" }).then(
      (r) => live && (setRules(Array.isArray(r) ? r : []), setError(null)),
      (err) => live && setError(err instanceof Error ? err.message : String(err)),
    );
    return () => {
      live = false;
    };
  }, [settings]);
  const projects = [...new Set((rules ?? []).map((r) => r.project_name))];
  const shown = (r: AllowRule) => (r.kind === "run" ? "run " + r.value : "read and write in " + r.value.replace(/^\/(root|home\/[^/]+)(?=\/|$)/, "~"));
  return (
    <div className="settings-group">
      <h4>Always allowed</h4>
      {error && <p className="error-line">{error}</p>}
      {rules && rules.length === 0 && <p className="hint">Nothing is allowed for good yet. Choose "Always allow" on a petition to stop being asked about it.</p>}
      {projects.map((p) => (
        <div key={p}>
          <p className="settings-sub" dir="auto">
            {p}
          </p>
          <ul className="settings-list">
            {(rules ?? [])
              .filter((r) => r.project_name === p)
              .map((r) => (
                <li key={r.kind + r.value}>
                  <span dir="auto">{shown(r)}</span>
                  {here && (
                    <button type="button" onClick={() => void send({ op: "allow_rule_remove", rule: { kind: r.kind, value: r.value }, project: r.project }, () => setRules(rules!.filter((x) => x !== r)))}>
                      Remove
                    </button>
                  )}
                </li>
              ))}
          </ul>
        </div>
      ))}
    </div>
  );
}

function Providers({ snap, here }: { snap: Snapshot; here: boolean }) {
  const st = snap.settings;
  return (
    <>
      {!here && <p className="hint">Providers, budget and sandbox are changed on the computer Dunmir runs on.</p>}
      <fieldset className="settings-providers" disabled={!here}>
        <legend className="visually-hidden">Providers, budget and sandbox</legend>
        <Accounts snap={snap} here={here} />
        <section className="settings-section" aria-labelledby="set-keys">
          <h3 id="set-keys">API keys</h3>
          <KeyRow provider="anthropic" name="Anthropic" set={st.anthropic_key_set} here={here} />
          <KeyRow provider="openai" name="OpenAI" set={st.openai_key_set} here={here} />
          <SavedField label="OpenAI base URL" value={st.openai_base_url ?? ""} onSave={(t, field) => void saveSettings({ openai_base_url: t }, NOTED, field)} />
          <p className="hint">Base URL for models named openai:&lt;model&gt;</p>
          <div className="settings-row">
            <span className="settings-name">Ollama (local)</span>
            <span className="settings-state">no key needed</span>
          </div>
          <SavedField label="Ollama URL" value={st.ollama_url ?? ""} onSave={(t, field) => void saveSettings({ ollama_url: t }, NOTED, field)} />
          {here && st.settings_path && (
            <p className="hint">
              <span dir="auto">{st.settings_path}</span>{" "}
              {hostInfo().desktop && (
                <button type="button" className="link" onClick={() => void nativeCommand("reveal_settings").catch((e) => showError(errorText(e)))}>
                  Show it in its folder
                </button>
              )}
            </p>
          )}
        </section>
        <Connectors here={here} />
        <ProjectContext />
        {here ? <Backups /> : <p className="hint">Backups and restore are managed on your computer.</p>}
        <section className="settings-section" aria-labelledby="set-models">
          <h3 id="set-models">Models and budget</h3>
          <label className="settings-field">
            <span>Default model</span>
            <select value={st.default_model} onChange={(e) => void saveSettings({ default_model: e.target.value })}>
              {snap.models.map((m) => (
                <option key={m.id} value={m.id}>
                  {modelLabel(m)}
                </option>
              ))}
            </select>
          </label>
          <label className="settings-field">
            <span>Savings reference model</span>
            <select value={st.reference_model} onChange={(e) => void saveSettings({ reference_model: e.target.value })}>
              {snap.models.map((m) => (
                <option key={m.id} value={m.id}>
                  {modelLabel(m)}
                </option>
              ))}
            </select>
          </label>
          <p className="hint">Future tasks compare savings against this model.</p>
          <BudgetField value={st.daily_budget} />
          <label className="settings-field">
            <span>Budget resets at</span>
            <select value={st.budget_reset_hour} onChange={(e) => void saveSettings({ budget_reset_hour: Number(e.target.value) })}>
              {Array.from({ length: 24 }, (_, h) => (
                <option key={h} value={h}>
                  {hourLabel(h)}
                </option>
              ))}
            </select>
          </label>
          <button
            type="button"
            onClick={() => void send<{ resumed: number }>({ op: "resume_paused" }, (r) => store().setToast(`${r.resumed} task${r.resumed === 1 ? "" : "s"} resumed.`))}
          >
            Resume work paused by the budget
          </button>
        </section>
        <section className="settings-section" aria-labelledby="set-access">
          <h3 id="set-access">Computer access</h3>
          <div role="radiogroup" aria-labelledby="set-access">
            {SANDBOX_MODES.map(([value, label]) => (
              <label className="check" key={value}>
                <input type="radio" name="sandbox" checked={st.sandbox_mode === value} onChange={() => void saveSettings({ sandbox_mode: value })} />
                {label}
              </label>
            ))}
          </div>
          <AllowRules here={here} />
          <SavedField label="Phone quiet hours" value={st.quiet_hours ?? ""} placeholder="22-7" always onSave={(t, field) => void saveSettings({ quiet_hours: t.trim() }, quietHoursSaved(t), field)} />
          <label className="check">
            <input
              type="checkbox"
              checked={st.usage_count}
              onChange={(e) =>
                void saveSettings({ usage_count: e.target.checked }, e.target.checked ? "Dunmir will send its daily count." : "Dunmir won't send its daily count.")
              }
            />
            Send an anonymous daily count
          </label>
        </section>
      </fieldset>
    </>
  );
}

function Appearance({ snap }: { snap: Snapshot }) {
  return (
    <section className="settings-section" aria-labelledby="set-look">
      <h3 id="set-look">Appearance</h3>
      <label className="settings-field">
        <span>Theme</span>
        <select value={snap.settings.theme} onChange={(e) => void saveSettings({ theme: e.target.value })}>
          {THEMES.map(([v, l]) => (
            <option key={v} value={v}>
              {l}
            </option>
          ))}
        </select>
      </label>
      <label className="settings-field">
        <span>Time of day</span>
        <select value={snap.settings.time_of_day} onChange={(e) => void saveSettings({ time_of_day: e.target.value })}>
          {TIMES_OF_DAY.map(([v, l]) => (
            <option key={v} value={v}>
              {l}
            </option>
          ))}
        </select>
      </label>
    </section>
  );
}

function Recovered({ snap }: { snap: Snapshot }) {
  const notices = startupNotices(snap);
  if (notices.length === 0) return null;
  return (
    <section className="settings-section recovery" role="alert">
      {notices.map((n) => (
        <Fragment key={n.title}>
          <h3>{n.title}</h3>
          <p>{n.text}</p>
        </Fragment>
      ))}
      <button type="button" onClick={() => void send({ op: "dismiss_recovery" }, () => store().refresh())}>
        I understand
      </button>
    </section>
  );
}

export function SettingsPanel() {
  const snap = useVorlen((s) => s.snap);
  if (!snap) return null;
  const here = onThisComputer();
  return (
    <section className="panel settings" aria-label="Settings">
      <h2>SETTINGS</h2>
      <p className="hint">
        Need a hand with a setting?{" "}
        <button type="button" aria-label="Open the field guide" onClick={() => openTab("help")}>
          ?
        </button>
      </p>
      {!here && (
        <>
          <ThisDevice />
          <MessageQueue />
        </>
      )}
      <Recovered snap={snap} />
      <Providers snap={snap} here={here} />
      {here && (
        <>
          <Phones snap={snap} />
          <MessageQueue />
        </>
      )}
      <Appearance snap={snap} />
      {here && <Diagnostics />}
    </section>
  );
}

/** The diagnostics report: saving it says so while it runs, and where it went beside the button. */
function Diagnostics() {
  const saving = useWork();
  return (
    <section className="settings-section">
      <button
        type="button"
        disabled={saving.running !== null}
        onClick={() =>
          void saving.run("Saving the report…", async () => {
            let said: string | null = null;
            await send<{ path: string }>({ op: "diagnostics" }, (r) => {
              said = "Saved " + r.path;
            });
            return said;
          })
        }
      >
        Save a diagnostics report
      </button>
      <WorkLine work={saving} />
    </section>
  );
}
