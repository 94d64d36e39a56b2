// The frame's small overlays: the toast, the one-line question dialog, the
// maker's notice card and the update card. Texts from the back end and the
// maker's service are rendered as text, never as HTML.

import { useEffect, useRef, useState } from "react";
import { errorText, nativeCommand } from "../connection";
import { store, useVorlen } from "../store";
import { noticeToShow, offerUpdate, UPDATE_EVERY_MS, UPDATE_FIRST_MS, UPDATE_ON_FOCUS_AFTER_MS, type Notice } from "./logic";
import { getLocal, getSession, setLocal, setSession } from "./storage";

export function Toast() {
  const toast = useVorlen((s) => s.toast);
  if (!toast) return null;
  return (
    <div className="toast" role="status">
      {toast}
    </div>
  );
}

export function AskDialog() {
  const modal = useVorlen((s) => s.modal);
  const [value, setValue] = useState("");
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (modal) {
      setValue(modal.value);
      setTimeout(() => input.current?.select(), 0);
    }
  }, [modal]);
  if (!modal) return null;
  const ok = () => {
    store().closeAsk();
    modal.onOk(value.trim());
  };
  return (
    <div className="scrim" onMouseDown={(e) => e.target === e.currentTarget && store().closeAsk()}>
      <form
        className="dialog"
        role="dialog"
        aria-label={modal.title}
        onSubmit={(e) => {
          e.preventDefault();
          ok();
        }}
        onKeyDown={(e) => {
          if (e.key === "Escape") store().closeAsk();
        }}
      >
        <h2>{modal.title}</h2>
        <label>
          {modal.label}
          <input ref={input} value={value} onChange={(e) => setValue(e.target.value)} autoFocus />
        </label>
        <div className="buttons">
          <button type="button" onClick={() => store().closeAsk()}>
            Cancel
          </button>
          <button type="submit" className="primary">
            Very well
          </button>
        </div>
      </form>
    </div>
  );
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
    <div className="card notice-card" role="dialog" aria-label={notice.title ?? "Notice"}>
      {notice.title && <h2>{notice.title}</h2>}
      {notice.body && <p>{notice.body}</p>}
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
    </div>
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
    <div className="card update-card" role="dialog" aria-label="Update">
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
    </div>
  );
}
