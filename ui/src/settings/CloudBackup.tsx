// The encrypted cloud backup in the settings: its state, switching it on
// (the recovery code shown once, then a first copy), copying now, switching
// it off (typing Delete) and restoring from a recovery code.

import { useState } from "react";
import { errorText, request } from "../connection";
import { ErrorLine } from "../kit/Dialog";
import { store } from "../store";
import { cloudStatusLine, FIRST_UPLOAD_RUNNING, firstUploadFailed, typedConfirms, type CloudStatus } from "./backups";
import { recoveryCodeSaved, restoreStaged, setFirstUpload, showRecoveryCode, usePendingBackup } from "./pending";
import { CopyButton } from "./Phones";
import { send, useLoad } from "./save";

export function CloudBackup() {
  const status = useLoad<CloudStatus>({ op: "cloud_backup_status" }, []);
  // The code stays until "I've saved it", across tabs and panels (pending.ts).
  const code = usePendingBackup((p) => p.code);
  const first = usePendingBackup((p) => p.first);
  const [recovery, setRecovery] = useState("");
  const [copying, setCopying] = useState(false);
  const s = status.data;

  const finished = () => {
    store().setToast("Encrypted backup finished.");
    status.reload();
  };

  const backUpNow = async () => {
    setCopying(true);
    try {
      await send({ op: "cloud_backup_now" }, finished);
    } finally {
      setCopying(false);
    }
  };

  // Turning on is done once the key is kept and the code shown; the first
  // upload's failure is said beside the code, not as if turning on failed.
  const turnOn = () =>
    void send<{ code: string }>({ op: "cloud_backup_enable" }, async (r) => {
      showRecoveryCode(r.code);
      status.reload();
      try {
        await request({ op: "cloud_backup_now" });
        setFirstUpload(null);
        finished();
      } catch (err) {
        setFirstUpload({ failed: errorText(err) });
        status.reload();
      }
    });

  const turnOff = () =>
    store().ask("Turn off cloud backup and delete its copy?", "Type Delete to confirm", "", (typed) => {
      if (!typedConfirms(typed, "Delete")) return "Type Delete to confirm, or Cancel.";
      return request({ op: "cloud_backup_disable" }).then(() => {
        store().setToast("Cloud backup is off and its copy deleted.");
        status.reload();
      });
    });

  const restore = () => {
    const c = recovery.trim();
    if (!c) return;
    store().ask("Replace this village at next restart?", "Type Restore to confirm", "", (typed) => {
      if (!typedConfirms(typed, "Restore")) return "Type Restore to confirm, or Cancel.";
      return request<{ restart_needed?: boolean }>({ op: "cloud_backup_restore", code: c }).then((r) => {
        setRecovery("");
        restoreStaged(r);
        // The restore keeps the code's key here: cloud backup is on now.
        status.reload();
      });
    });
  };

  return (
    <div className="settings-group">
      <h4>Encrypted cloud backup</h4>
      <ErrorLine text={status.error} />
      {s && <p>{cloudStatusLine(s)}</p>}
      {code && (
        <div className="settings-group" role="region" aria-label="Recovery code">
          <p>Write down this recovery code</p>
          <p className="pair-line">
            <code className="recovery-code">{code}</code> <CopyButton text={code} />
          </p>
          <p className="hint">It is shown only now. Without it the cloud copy can't be opened, not even by Dunmir.</p>
          {first && (
            <p role="status" className="first-upload">
              {"running" in first ? FIRST_UPLOAD_RUNNING : firstUploadFailed(first.failed)}
            </p>
          )}
          <button
            type="button"
            onClick={() => recoveryCodeSaved()}
          >
            I've saved it
          </button>
        </div>
      )}
      {s && (
        <div className="row-buttons">
          {s.enabled ? (
            <>
              <button type="button" disabled={copying || (first !== null && "running" in first)} onClick={() => void backUpNow()}>
                {copying ? "Backing up…" : "Back up now"}
              </button>
              <button type="button" className="danger" onClick={turnOff}>
                Turn off
              </button>
            </>
          ) : (
            <button type="button" onClick={turnOn}>
              Turn on
            </button>
          )}
        </div>
      )}
      <form
        className="inline-form"
        onSubmit={(e) => {
          e.preventDefault();
          restore();
        }}
      >
        <input aria-label="Recovery code" autoComplete="off" placeholder="Recovery code" value={recovery} onChange={(e) => setRecovery(e.target.value)} />
        <button type="submit" disabled={!recovery.trim()}>
          Restore
        </button>
      </form>
    </div>
  );
}
