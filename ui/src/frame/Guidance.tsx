// Guiding a new user: the connect screen, the in-window sign-in it offers,
// the village tour and the new-agent dialog.

import { useEffect, useMemo, useState } from "react";
import { connection, errorText, hostInfo, request } from "../connection";
import { Dialog, ErrorLine } from "../kit/Dialog";
import { store, useVorlen } from "../store";
import type { ModelChoice } from "../types";
import { typeIntoComposer, openTab } from "./demo";
import { currentMayor, pollConnect, slugify, type ConnectState } from "./logic";
import { getVillageLocal, setVillageLocal } from "./storage";
import { EXAMPLE_PROMPT, fullTour, shortTour, type TourStep } from "./tour";

export const CONNECT_DISMISSED = "dunmir-connect-dismissed";
export const TUTORIAL_SEEN = "dunmir-tutorial-seen";

/** This computer: the desktop window, or a bridge client the bridge called local. */
export function onThisComputer(): boolean {
  return hostInfo().desktop || connection.local;
}

const PROVIDERS: Record<string, { name: string; program: string }> = {
  claude: { name: "Claude", program: "Claude Code" },
  chatgpt: { name: "ChatGPT", program: "OpenAI's Codex app" },
};

function safeLink(url: string | null): string | null {
  return url && /^https?:\/\//i.test(url) ? url : null;
}

/** Signing a coding-agent program in from inside the window, with its progress. */
export function InWindowSignIn({ provider, label }: { provider: string; label?: string }) {
  const { name, program } = PROVIDERS[provider] ?? { name: provider, program: provider };
  const [state, setState] = useState<ConnectState | null>(null);
  const [code, setCode] = useState("");
  const [error, setError] = useState<string | null>(null);

  const ask = () => request<ConnectState[]>({ op: "account_connect_state" });

  useEffect(() => {
    let alive = true;
    void pollConnect(ask, provider, null).then((p) => {
      if (!alive || p === null) return;
      if (p.kind === "error") setError(p.text);
      else if (p.kind === "show") setState(p.state);
    });
    return () => {
      alive = false;
    };
  }, [provider]);

  const waiting = state !== null && ["installing", "browser", "code"].includes(state.stage);
  useEffect(() => {
    if (!waiting) return;
    const timer = setInterval(() => {
      void pollConnect(ask, provider, state).then((p) => {
        if (p === null) return;
        if (p.kind === "error") {
          setError(p.text);
          return;
        }
        setError(null);
        if (p.kind === "show") {
          setState(p.state);
          return;
        }
        clearInterval(timer);
        setState(null);
        store().setToast(`Signed in to ${name}. Your agents use it now.`);
        void store().refresh().catch(() => {});
      });
    }, 1_500);
    return () => clearInterval(timer);
  }, [waiting, provider, name, state]);

  const start = () => {
    setError(null);
    request<ConnectState>({ op: "account_connect", provider }).then(setState, (err) => setError(errorText(err)));
  };
  const link = safeLink(state?.url ?? null);

  if (!state || state.stage === "done") {
    return (
      <div className="signin">
        <button type="button" className="primary" onClick={start}>
          {label ?? "Sign in with " + name}
        </button>
        <ErrorLine text={error} />
      </div>
    );
  }
  return (
    <div className="signin">
      <ErrorLine text={error} />
      {state.stage === "installing" && <p>{`Setting up ${program} for ${name} (about a minute)…`}</p>}
      {state.stage === "browser" && <p>{`Finish signing in to ${name} in your browser. Dunmir notices when you're done.`}</p>}
      {state.stage === "code" && (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            setError(null);
            request({ op: "account_connect_code", provider, code }).then(() => setCode(""), (err) => setError(errorText(err)));
          }}
        >
          <input placeholder="Paste the code" aria-label="Paste the code" value={code} onChange={(e) => setCode(e.target.value)} />
          <button type="submit">Continue</button>
        </form>
      )}
      {state.stage === "failed" && (
        <p>
          <span dir="auto">{state.message || "The sign-in didn't finish."}</span>{" "}
          <button type="button" className="link" onClick={start}>
            Try again?
          </button>
        </p>
      )}
      {link && (
        <a href={link} target="_blank" rel="noopener noreferrer">
          Open the sign-in page again
        </a>
      )}
    </div>
  );
}

export function ConnectScreen({ onDismiss }: { onDismiss(): void }) {
  const dismiss = (settings: boolean) => {
    setVillageLocal(CONNECT_DISMISSED, store().snap?.village_identity ?? "", "1");
    // Every page of this data folder keeps it closed; a failure leaves this page's own record.
    request({ op: "dismiss_connect" }).catch(() => {});
    if (settings) openTab("settings");
    onDismiss();
  };
  return (
    <Dialog label="Connect an AI" className="connect" onClose={() => dismiss(false)}>
      <h2>CONNECT AN AI</h2>
        <p>
          The Mayor and its neighbours think with an AI model. Sign in with a Claude or ChatGPT account you already have, or add an API key in the
          settings. Until then the village only rehearses.
        </p>
        <div className="buttons column">
          <InWindowSignIn provider="claude" />
          <InWindowSignIn provider="chatgpt" />
        </div>
        <div className="buttons">
          <button type="button" onClick={() => dismiss(true)}>
            Settings → Accounts
          </button>
          <button type="button" onClick={() => dismiss(false)}>
            Not now
          </button>
        </div>
    </Dialog>
  );
}

export function Tour() {
  const open = useVorlen((s) => s.tutorialOpen);
  const short = useVorlen((s) => s.tutorialShort);
  const snap = useVorlen((s) => s.snap);
  const [index, setIndex] = useState(0);
  const steps: TourStep[] = useMemo(() => (snap ? (short ? shortTour(snap) : fullTour(snap)) : []), [snap, short]);
  useEffect(() => setIndex(0), [open, short]);
  if (!open || steps.length === 0) return null;
  const step = steps[Math.min(index, steps.length - 1)];
  const last = index >= steps.length - 1;
  const close = () => {
    setVillageLocal(TUTORIAL_SEEN, snap?.village_identity ?? "", "1");
    store().set({ tutorialOpen: false });
  };
  const act = (kind: string) => {
    if (kind === "example") {
      const m = snap ? currentMayor(snap) : null;
      if (m) store().select(m.id);
      typeIntoComposer(EXAMPLE_PROMPT, false);
    } else {
      openTab("settings");
    }
    close();
  };
  return (
    <Dialog label="How your village works" className="tour" onClose={close}>
      <h3>How your village works</h3>
      <p className="step-count">{`${index + 1} of ${steps.length}`}</p>
      <h2 dir="auto">{step.title}</h2>
      {step.lines.map((l, i) => (
        <p key={i}>{l}</p>
      ))}
      {step.action && (
        <button type="button" className="primary" onClick={() => act(step.action!.kind)}>
          {step.action.label}
        </button>
      )}
      <div className="buttons">
        <button type="button" onClick={close}>
          {last ? "Close" : "Skip"}
        </button>
        {index > 0 && (
          <button type="button" onClick={() => setIndex(index - 1)}>
            Back
          </button>
        )}
        <button type="button" className="primary" data-autofocus onClick={() => (last ? close() : setIndex(index + 1))}>
          {last ? "Got it" : "Next"}
        </button>
      </div>
    </Dialog>
  );
}

function providerOf(id: string, models: ModelChoice[]): "anthropic" | "openai" | null {
  const p = models.find((m) => m.id === id)?.provider ?? (id.startsWith("openai:") ? "openai" : id.startsWith("claude-") ? "anthropic" : "");
  return p === "anthropic" || p === "openai" ? p : null;
}

const PROVIDER_NAME = { anthropic: "Anthropic", openai: "OpenAI" } as const;

export function NewAgentDialog({ onClose }: { onClose(): void }) {
  const snap = useVorlen((s) => s.snap);
  const defaultModel = snap?.settings.default_model ?? "rehearsal";
  const models = snap?.models ?? [];
  const ids = models.some((m) => m.id === defaultModel) ? models.map((m) => m.id) : [defaultModel, ...models.map((m) => m.id)];
  const [name, setName] = useState("");
  const [role, setRole] = useState("A helper.");
  const [model, setModel] = useState(defaultModel);
  const [ownKey, setOwnKey] = useState(false);
  const [key, setKey] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const provider = providerOf(model, models);
  const keyAllowed = provider !== null && onThisComputer();

  const build = async () => {
    if (busy) return;
    const slug = slugify(name);
    if (!slug) {
      setError("Give the new agent a name.");
      return;
    }
    setError(null);
    const NAME = slug.toUpperCase();
    setBusy(true);
    try {
      const r = await request<{ agent_id: number }>({ op: "create_agent", name: slug, role: role.trim() || "A helper.", model });
      let keyFailed: string | null = null;
      if (keyAllowed && ownKey && key.trim()) {
        try {
          await request({ op: "agent_key", agent_id: r.agent_id, provider, key: key.trim() });
        } catch (err) {
          keyFailed = `${NAME} is built, but its key didn't work: ${errorText(err)}. It uses the shared key for now.`;
        }
      }
      onClose();
      await store().refresh().catch(() => {});
      store().select(r.agent_id);
      window.dispatchEvent(new CustomEvent("dunmir-place-cottage", { detail: { agentId: r.agent_id } }));
      store().setToast(keyFailed ?? `Choose where ${NAME}'s cottage will stand.`);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog label="New agent" onClose={onClose} onSubmit={() => void build()}>
        <h2>A new agent</h2>
        <label>
          Name
          <input value={name} dir="auto" onChange={(e) => setName(e.target.value)} data-autofocus placeholder="translator" />
        </label>
        {name && <p className="hint">{"@" + slugify(name)}</p>}
        <label>
          What it does
          <input value={role} dir="auto" onChange={(e) => setRole(e.target.value)} />
        </label>
        <label>
          Model
          <select value={model} onChange={(e) => setModel(e.target.value)}>
            {ids.map((id) => (
              <option key={id} value={id}>
                {id}
              </option>
            ))}
          </select>
        </label>
        {keyAllowed && provider && (
          <>
            <label className="check">
              <input type="checkbox" checked={ownKey} onChange={(e) => setOwnKey(e.target.checked)} />
              {` Give it its own ${PROVIDER_NAME[provider]} key`}
            </label>
            {ownKey && (
              <input type="password" autoComplete="off" aria-label={`Its own ${PROVIDER_NAME[provider]} key`} value={key} onChange={(e) => setKey(e.target.value)} />
            )}
          </>
        )}
        <ErrorLine text={error} />
        <div className="buttons">
          <button type="button" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className="primary" disabled={busy}>
            Build the cottage
          </button>
        </div>
    </Dialog>
  );
}

/**
 * Whether the connect screen shows now. `dismissedHere` is the data folder's
 * own record (the snapshot's `connect_dismissed`): a second window of the
 * same folder is another page, with local storage of its own. The page's
 * own record is kept for the village (`village`, its identity).
 */
export function connectScreenWanted(cannotThink: boolean, dismissedHere: boolean, village: string): boolean {
  return onThisComputer() && cannotThink && !dismissedHere && getVillageLocal(CONNECT_DISMISSED, village) !== "1";
}
