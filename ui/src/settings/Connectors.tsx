// Connectors in the settings: the sign-in providers ("Sign in once"), one
// row per known service and per configured connector, each with its panel
// (token, address, sign-in, writes and their log), and a last row that adds
// another service; then session service access for connectors that may
// write. Every answer and error is shown as the back end gives it.

import { useState } from "react";
import { store, useVorlen } from "../store";
import { ErrorLine } from "../kit/Dialog";
import { showError } from "../kit/errors";
import {
  connectorEntries,
  connectorRows,
  connectorState,
  keptText,
  providerState,
  saveRequests,
  tokenPlaceholder,
  writeList,
  writeSucceeded,
  type ConnectorRow,
  type KeptCopies,
  type Presets,
  type SignInProvider,
} from "./connectors";
import { send, useLoad } from "./save";

/** Opens a sign-in page the back end gave, when it is a web address. */
function openSignIn(url: unknown): string | null {
  if (typeof url !== "string" || !/^https?:\/\//i.test(url)) return null;
  window.open(url, "_blank", "noopener,noreferrer");
  return url;
}

function useSignIn() {
  const [link, setLink] = useState<string | null>(null);
  const signIn = (provider: SignInProvider, write: boolean) =>
    void send<{ url?: unknown }>({ op: "connector_sign_in", name: provider.name, write }, (r) => {
      setLink(openSignIn(r?.url));
      store().setToast(write ? `Finish allowing ${provider.title} writes in your browser.` : `Finish signing in to ${provider.title} in your browser.`);
    });
  const linkLine = link && (
    <p className="hint">
      <a href={link} target="_blank" rel="noopener noreferrer">
        Open the sign-in page
      </a>
    </p>
  );
  return { signIn, linkLine };
}

function Providers({ providers }: { providers: SignInProvider[] }) {
  const { signIn, linkLine } = useSignIn();
  return (
    <div className="settings-group">
      <h4>Sign in once</h4>
      <ul className="settings-list">
        {providers.map((v) => (
          <li key={v.name}>
            <span>
              {v.title} <span className="settings-state">{v.opens}</span>
              {providerState(v) && <span className="settings-state"> · {providerState(v)}</span>}
            </span>
            {v.ready ? (
              <span className="row-buttons">
                <button type="button" onClick={() => signIn(v, false)}>
                  {v.signed_in ? "Sign in again" : "Sign in"}
                </button>
                {v.writes && (
                  <button type="button" onClick={() => signIn(v, true)}>
                    Allow writing
                  </button>
                )}
                {(v.signed_in || v.write_signed_in) && (
                  <button type="button" onClick={() => void send({ op: "connector_sign_out", provider: v.name })}>
                    Sign out
                  </button>
                )}
              </span>
            ) : (
              <span className="hint">{v.why_not}</span>
            )}
          </li>
        ))}
      </ul>
      {linkLine}
    </div>
  );
}

function WriteLog({ name }: { name: string }) {
  const log = useLoad<{ writes: { action: string; status: number; summary: string; at: string }[] }>({ op: "connector_log", name }, [name]);
  if (log.error) return <p className="error-line">{log.error}</p>;
  const writes = log.data?.writes ?? [];
  if (writes.length === 0) return null;
  return (
    <ul className="settings-list write-log" aria-label="Recent writes">
      {writes.map((w, i) => (
        <li key={i}>
          <span dir="auto">{w.summary}</span> <span className={writeSucceeded(w.status) ? "ok" : "bad"}>{w.status}</span>
        </li>
      ))}
    </ul>
  );
}

function ConnectorPanel({ row, presets }: { row: ConnectorRow; presets: Presets }) {
  const [token, setToken] = useState("");
  const [address, setAddress] = useState(row.entry?.base_url ?? "");
  const [writeToken, setWriteToken] = useState("");
  const [why, setWhy] = useState<string | null>(null);
  const { signIn, linkLine } = useSignIn();
  const writes = writeList(presets.writes, row.name);
  const help = row.preset?.token_help;

  const save = async () => {
    const plan = saveRequests(row, token, address);
    if ("why" in plan) {
      setWhy(plan.why);
      return;
    }
    setWhy(null);
    for (const req of plan.reqs) {
      if (!(await send(req))) return;
    }
    setToken("");
    store().setToast(`${row.title} is connected.`);
  };

  return (
    <div className="connector-panel">
      {help && <p className="hint">{help}</p>}
      {row.provider && (
        <p>
          <button type="button" disabled={!row.provider.ready} onClick={() => signIn(row.provider!, false)}>
            Sign in with {row.provider.title}
          </button>
          {!row.provider.ready && <span className="hint"> {row.provider.why_not}</span>}
        </p>
      )}
      {linkLine}
      <form
        className="inline-form"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        {row.preset?.own_address && (
          <input aria-label={`${row.title} address`} placeholder="its https address" value={address} onChange={(e) => setAddress(e.target.value)} />
        )}
        <input
          type="password"
          autoComplete="off"
          aria-label={`${row.title} token`}
          placeholder={tokenPlaceholder(row.preset)}
          value={token}
          onChange={(e) => setToken(e.target.value)}
        />
        <button type="submit">Save</button>
      </form>
      <ErrorLine text={why} />
      {writes && (
        <div className="settings-group">
          <p>{writes}</p>
          {presets.write_help[row.name] && <p className="hint">{presets.write_help[row.name]}</p>}
          {row.provider?.writes ? (
            <button type="button" disabled={!row.provider.ready} onClick={() => signIn(row.provider!, true)}>
              Allow writing
            </button>
          ) : (
            <form
              className="inline-form"
              onSubmit={(e) => {
                e.preventDefault();
                if (!writeToken.trim()) {
                  showError("Paste a token first.");
                  return;
                }
                void send({ op: "connector_token", name: row.name, token: writeToken.trim(), write: true }, () => {
                  setWriteToken("");
                  store().setToast(`${row.title} may now be written to, when you approve each write.`);
                });
              }}
            >
              <input
                type="password"
                autoComplete="off"
                aria-label={`${row.title} write token`}
                placeholder="A token that may write"
                value={writeToken}
                onChange={(e) => setWriteToken(e.target.value)}
              />
              <button type="submit">Save</button>
            </form>
          )}
          {row.entry?.write && <WriteLog name={row.name} />}
        </div>
      )}
      {row.entry && (
        <button type="button" className="danger" onClick={() => void send({ op: "connector_remove", name: row.name }, () => store().setToast(`${row.title} is disconnected.`))}>
          Disconnect
        </button>
      )}
    </div>
  );
}

function AddConnector() {
  const [name, setName] = useState("");
  const [url, setUrl] = useState("");
  return (
    <form
      className="inline-form"
      onSubmit={(e) => {
        e.preventDefault();
        void send({ op: "connector_set", name: name.trim(), base_url: url.trim() }, () => {
          store().setToast(`${name.trim()} is added. Paste its token under Connect.`);
          setName("");
          setUrl("");
        });
      }}
    >
      <input aria-label="Another service's name" placeholder="name, like my-tracker" value={name} onChange={(e) => setName(e.target.value)} />
      <input aria-label="Its address" placeholder="its https address" value={url} onChange={(e) => setUrl(e.target.value)} />
      <button type="submit">Add</button>
    </form>
  );
}

export function Connectors({ here }: { here: boolean }) {
  const snapConnectors = useVorlen((s) => s.snap?.connectors);
  const entries = connectorEntries(snapConnectors);
  // Read again when the connectors change, not at every snapshot.
  const presets = useLoad<Presets>({ op: "connector_presets" }, [JSON.stringify(snapConnectors ?? null)]);
  const [open, setOpen] = useState<string | null>(null);
  const p = presets.data;
  const rows = p ? connectorRows(p, entries) : [];
  return (
    <section className="settings-section" aria-labelledby="set-connectors">
      <h3 id="set-connectors">Connectors</h3>
      <ErrorLine text={presets.error} />
      {p && <Providers providers={p.providers} />}
      <ul className="settings-list connectors">
        {rows.map((r) => (
          <li key={r.name} className="connector-row">
            <span className="settings-name">{r.title}</span>
            <span className="settings-state">{connectorState(r)}</span>
            <button type="button" aria-expanded={open === r.name} onClick={() => setOpen(open === r.name ? null : r.name)}>
              {r.entry?.token ? "Manage" : "Connect"}
            </button>
            {open === r.name && p && <ConnectorPanel row={r} presets={p} />}
          </li>
        ))}
      </ul>
      {here && <AddConnector />}
      <ServiceAccess entries={entries.filter((e) => e.write)} />
    </section>
  );
}

/** Session service access: a writing connector allowed for this run, or revoked with its copies. */
function ServiceAccess({ entries }: { entries: { name: string; title: string | null }[] }) {
  const [allowed, setAllowed] = useState<Record<string, boolean>>({});
  const [kept, setKept] = useState<Record<string, KeptCopies>>({});
  if (entries.length === 0) return null;
  return (
    <div className="settings-group">
      <h4>Session service access</h4>
      <ul className="settings-list">
        {entries.map((e) => (
          <li key={e.name}>
            <span>
              {e.title ?? e.name}
              {allowed[e.name] !== undefined && <span className="settings-state"> · {allowed[e.name] ? "allowed this session" : "revoked"}</span>}
            </span>
            <span className="row-buttons">
              <button type="button" onClick={() => void send({ op: "grant_service", connector: e.name }, () => setAllowed({ ...allowed, [e.name]: true }))}>
                allow
              </button>
              <button
                type="button"
                onClick={() =>
                  void send<{ kept: KeptCopies }>({ op: "revoke_service", connector: e.name }, (r) => {
                    setAllowed({ ...allowed, [e.name]: false });
                    setKept({ ...kept, [e.name]: r.kept });
                  })
                }
              >
                revoke
              </button>
            </span>
            {kept[e.name] && (
              <p className="hint">
                {keptText(kept[e.name])}
                <button
                  type="button"
                  onClick={() =>
                    void send({ op: "purge_copies", connector: e.name }, () => {
                      const rest = { ...kept };
                      delete rest[e.name];
                      setKept(rest);
                      store().setToast("Retained copies removed.");
                    })
                  }
                >
                  remove copies
                </button>
              </p>
            )}
          </li>
        ))}
      </ul>
    </div>
  );
}
