// The PETITIONS tab: what the agents ask of the human, oldest first, with
// one shared reply field and the answer buttons each kind offers where the
// page runs. Guarded approvals from away pass through the Face ID dialog.

import { useEffect, useState } from "react";
import { connection, hostInfo, nativeCommand, request } from "../connection";
import { act } from "../chat/act";
import { Dialog, ErrorLine } from "../kit/Dialog";
import { store, useVorlen } from "../store";
import type { Petition } from "../types";
import {
  askPieces,
  buttonsFor,
  dialogBody,
  dialogTitle,
  EMPTY_TEXT,
  headText,
  kindLabel,
  MAC_EXPLAIN,
  needsStepUp,
  SIGN_IN_NEXT,
  approvedToast,
  detailOf,
  timeText,
  type AskPiece,
  type ButtonAction,
  type Where,
} from "./logic";
import { browserAssertion, StepUpSession, type StepUpView } from "./stepup";
import "./petitions.css";

function where(): Where {
  const h = hostInfo();
  return { phoneApp: h.phoneApp, remote: !h.desktop && !connection.local, passkey: connection.device?.passkey === true };
}

function Pieces({ pieces }: { pieces: AskPiece[] }) {
  return (
    <>
      {pieces.map((p, i) =>
        "code" in p ? (
          <pre key={i} className="ask-code" dir="auto">
            <code>{p.code}</code>
          </pre>
        ) : (
          <p key={i} className="ask-text" dir="auto">
            {p.text}
          </p>
        ),
      )}
    </>
  );
}

function StepUpDialog({ petition, onClose, onSettings }: { petition: Petition; onClose(): void; onSettings(): void }) {
  const [view, setView] = useState<StepUpView>({ options: null, error: null, settings: false, busy: false });
  const [session, setSession] = useState<StepUpSession | null>(null);
  const replyText = useVorlen((s) => s.replyText);

  useEffect(() => {
    const s = new StepUpSession(
      petition.id,
      store().replyText,
      {
        request,
        appSign: async (message, reason) => {
          const r = await nativeCommand<{ signature?: unknown }>("plugin:vorlen-push|face_id_sign", { message, reason });
          if (!r || typeof r.signature !== "string") throw new Error("Face ID didn't sign.");
          return r.signature;
        },
        webauthn: browserAssertion,
        setInterval: (f, ms) => setInterval(f, ms),
        clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
      },
      setView,
    );
    setSession(s);
    s.open();
    return () => s.close();
  }, [petition.id]);

  const confirm = async () => {
    if (!session) return;
    if (await session.confirm()) {
      store().set({ replyText: "" });
      store().setToast(approvedToast(petition));
      onClose();
    }
  };

  return (
    <Dialog label={dialogTitle(petition)} onClose={onClose}>
        <h2 dir="auto">{dialogTitle(petition)}</h2>
        <Pieces pieces={dialogBody(petition, replyText)} />
        <ErrorLine text={view.error} />
        <div className="buttons">
          <button type="button" onClick={onClose}>
            Cancel
          </button>
          {view.settings ? (
            <button type="button" className="primary" onClick={onSettings}>
              Settings
            </button>
          ) : (
            <button type="button" className="primary" disabled={!view.options || view.busy} onClick={() => void confirm()}>
              Confirm with Face ID
            </button>
          )}
        </div>
    </Dialog>
  );
}

function PetitionCard({ p, onStepUp }: { p: Petition; onStepUp(p: Petition): void }) {
  const replyText = useVorlen((s) => s.replyText);
  const w = where();
  const d = detailOf(p);

  const press = (action: ButtonAction) => {
    if (action === "computer") {
      store().setToast(MAC_EXPLAIN[p.kind] ?? MAC_EXPLAIN.sandbox);
      return;
    }
    if (action === "sign_in") {
      void act({ op: "account_sign_in", provider: "claude" }, () => store().setToast(SIGN_IN_NEXT));
      return;
    }
    if (needsStepUp(p, action, w)) {
      onStepUp(p);
      return;
    }
    void act({ op: "answer", petition_id: p.id, action, text: store().replyText }, () => store().set({ replyText: "" }));
  };

  return (
    <li className={"petition " + p.kind}>
      <div className="petition-head">
        <b>{kindLabel(p.kind)}</b> <span className="hint">{timeText(p.created_at)}</span>
      </div>
      <div className="petition-who">
        {p.agent_id !== null && p.agent ? (
          <button type="button" className="link" dir="auto" onClick={() => store().select(p.agent_id)}>
            {p.agent.toUpperCase()}
          </button>
        ) : (
          <span>The dunmir</span>
        )}
        {p.kind === "sandbox" && d.reason && <span dir="auto">{" · " + d.reason}</span>}
      </div>
      <Pieces pieces={askPieces(p)} />
      <div className="buttons petition-buttons">
        {buttonsFor(p, w).map((b) => (
          <button
            key={b.action}
            type="button"
            className={b.action === "approve" ? "primary" : ""}
            disabled={b.needsReply === true && replyText.trim() === ""}
            onClick={() => press(b.action)}
          >
            {b.label}
          </button>
        ))}
      </div>
    </li>
  );
}

export function PetitionsPanel() {
  const petitions = useVorlen((s) => s.snap?.petitions ?? []);
  const replyText = useVorlen((s) => s.replyText);
  const [stepUp, setStepUp] = useState<Petition | null>(null);

  // The dialog closes by itself when its petition is settled elsewhere.
  const open = stepUp && petitions.some((p) => p.id === stepUp.id) ? stepUp : null;

  return (
    <section className="panel petitions" aria-label="Petitions">
      <header className="petitions-head">
        <h2>{headText(petitions.length)}</h2>
        <label className="reply">
          <span className="hint">Reason or reply, then answer</span>
          <input value={replyText} dir="auto" placeholder="A reason, a reply, or an amount" onChange={(e) => store().set({ replyText: e.target.value })} />
        </label>
        <button
          type="button"
          className="danger"
          onClick={() => void act({ op: "stop_all" })}
        >
          STOP ALL
        </button>
      </header>
      {petitions.length === 0 ? (
        <p className="hint">{EMPTY_TEXT}</p>
      ) : (
        <ol className="petition-list">
          {petitions.map((p) => (
            <PetitionCard key={p.id} p={p} onStepUp={setStepUp} />
          ))}
        </ol>
      )}
      {open && (
        <StepUpDialog
          petition={open}
          onClose={() => setStepUp(null)}
          onSettings={() => {
            setStepUp(null);
            window.dispatchEvent(new CustomEvent("vorlen-open", { detail: "settings" }));
          }}
        />
      )}
    </section>
  );
}
