// The frame's small overlays: the toast, the one-line question dialog, the
// maker's notice card and the update card. Texts from the back end and the
// maker's service are rendered as text, never as HTML.

import { useEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { errorText, nativeCommand } from "../connection";
import { Dialog, ErrorLine } from "../kit/Dialog";
import { store, useVorlen } from "../store";
import type { AskDialog as AskDialogState, AskOutcome } from "../store/store";
import { noticeToShow, offerUpdate, UPDATE_EVERY_MS, UPDATE_FIRST_MS, UPDATE_ON_FOCUS_AFTER_MS, type Notice } from "./logic";
import { getLocal, getSession, setLocal, setSession } from "./storage";

export function Toast() {
  const toast = useVorlen((s) => s.toast);
  if (!toast) return null;
  // Outside the application, so that it is heard while a dialog is open.
  return createPortal(
    <div className="toast" role="status" dir="auto">
      {toast}
    </div>,
    document.body,
  );
}

/** One question: a line of text, answered with "Very well"; an answer that fails shows why and stays. */
function AskBody({ modal }: { modal: AskDialogState }) {
  const [value, setValue] = useState(modal.value);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.select(), []);

  const ok = async () => {
    if (busy) return;
    setError(null);
    let outcome: AskOutcome;
    try {
      outcome = modal.onOk(value.trim());
    } catch (err) {
      setError(errorText(err));
      return;
    }
    if (typeof outcome === "string" && outcome) {
      setError(outcome);
      return;
    }
    if (outcome instanceof Promise) {
      setBusy(true);
      try {
        await outcome;
      } catch (err) {
        setBusy(false);
        setError(errorText(err));
        return;
      }
      setBusy(false);
    }
    store().closeAsk(modal.id);
  };

  return (
    <Dialog label={modal.title} onClose={() => store().closeAsk(modal.id)} onSubmit={() => void ok()}>
      <h2 dir="auto">{modal.title}</h2>
      <label>
        {modal.label}
        <input ref={input} value={value} dir="auto" data-autofocus onChange={(e) => setValue(e.target.value)} aria-invalid={error !== null} />
      </label>
      <ErrorLine text={error} />
      <div className="buttons">
        <button type="button" onClick={() => store().closeAsk(modal.id)}>
          Cancel
        </button>
        <button type="submit" className="primary" disabled={busy}>
          Very well
        </button>
      </div>
    </Dialog>
  );
}

export function AskDialog() {
  const modal = useVorlen((s) => s.modal);
  if (!modal) return null;
  return <AskBody key={modal.id} modal={modal} />;
}

const NOTICE_CLOSED = "dunmir-notice-closed";

/** The maker's notice, fetched once at start (desktop window only). */
export function NoticeCard() {
  const [notice, setNotice] = useState<Notice | null>(null);
  useEffect(() => {
    nativeCommand("notice").then(
      (r) => setNotice(noticeToShow(r, getLocal(NOTICE_CLOSED))),
      () => {},
    );
  }, []);
  if (!notice) return null;
  const close = () => {
    setLocal(NOTICE_CLOSED, notice.id);
    setNotice(null);
  };
  return (
    <Dialog label={notice.title || "Notice"} onClose={close} className="notice-card">
      {notice.title && <h2 dir="auto">{notice.title}</h2>}
      {notice.body && <p dir="auto">{notice.body}</p>}
      <div className="buttons">
        {notice.link && (
          <a href={notice.link} target="_blank" rel="noopener noreferrer">
            {notice.link_text || "Read more"}
          </a>
        )}
        <button type="button" onClick={close}>
          Close
        </button>
      </div>
    </Dialog>
  );
}

const UPDATE_LATER = "dunmir-update-later";

type UpdateStage = { kind: "offer"; version: string } | { kind: "installing"; version: string } | { kind: "failed"; version: string; error: string };

/** Offers a new release in the desktop window, checking now and then and on request. */
export function UpdateCard() {
  const [stage, setStage] = useState<UpdateStage | null>(null);
  const lastCheck = useRef(0);

  useEffect(() => {
    const check = async (manual: boolean) => {
      lastCheck.current = Date.now();
      try {
        const version = await nativeCommand("check_update", { install: false });
        const offered = offerUpdate(version, getSession(UPDATE_LATER), manual);
        if (offered) setStage({ kind: "offer", version: offered });
        else if (manual) store().setToast("This is the latest Dunmir.");
      } catch (err) {
        if (manual) store().setToast("Couldn't check for updates: " + errorText(err));
      }
    };
    const first = setTimeout(() => void check(false), UPDATE_FIRST_MS);
    const hourly = setInterval(() => void check(false), UPDATE_EVERY_MS);
    const onFocus = () => {
      if (document.visibilityState === "visible" && Date.now() - lastCheck.current > UPDATE_ON_FOCUS_AFTER_MS) void check(false);
    };
    const onManual = () => void check(true);
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onFocus);
    window.addEventListener("dunmir-check-update", onManual);
    return () => {
      clearTimeout(first);
      clearInterval(hourly);
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onFocus);
      window.removeEventListener("dunmir-check-update", onManual);
    };
  }, []);

  if (!stage) return null;
  const install = async () => {
    setStage({ kind: "installing", version: stage.version });
    try {
      await nativeCommand("check_update", { install: true });
      setStage(null);
    } catch (err) {
      setStage({ kind: "failed", version: stage.version, error: errorText(err) });
    }
  };
  return (
    <section className="card update-card" aria-label="Update">
      <h2>{`Dunmir ${stage.version} is ready`}</h2>
      {stage.kind === "installing" ? (
        <p>Downloading and installing… Dunmir restarts when it's done.</p>
      ) : (
        <>
          <p>{stage.kind === "failed" ? "Couldn't install it: " + stage.error : "Install it now and Dunmir restarts, or keep working and install it later."}</p>
          <div className="buttons">
            <button
              type="button"
              onClick={() => {
                setSession(UPDATE_LATER, stage.version);
                setStage(null);
              }}
            >
              Later
            </button>
            <button type="button" className="primary" onClick={() => void install()}>
              {stage.kind === "failed" ? "Try again" : "Install and restart"}
            </button>
          </div>
        </>
      )}
    </section>
  );
}
