// Backups in the settings (this computer only): export the village, restore
// from a file after reading what it holds (typing Restore to confirm), and
// the encrypted cloud backup. Where the program has no file chooser
// (`choose_backup_file` answers no path) the file's path is typed.

import { useState } from "react";
import { errorText, hostInfo, nativeCommand, request } from "../connection";
import { showError } from "../kit/errors";
import { useWork, WorkLine } from "../kit/Work";
import { store, useVorlen } from "../store";
import { manifestLine, restoreWaitingText, typedConfirms, type BackupInfo } from "./backups";
import { CloudBackup } from "./CloudBackup";
import { restoreStaged, restoreWaitingShown, usePendingBackup } from "./pending";
import { send } from "./save";

export function Backups() {
  const restored = useVorlen((s) => s.snap?.restored_backup === true);
  const stagedOnComputer = useVorlen((s) => s.snap?.restore_waiting === true);
  const [chosen, setChosen] = useState<{ path: string; manifest: BackupInfo } | null>(null);
  const [typing, setTyping] = useState(false);
  const [path, setPath] = useState("");
  // Kept for the page's life: the restore waits whichever tab is open.
  const waiting = restoreWaitingShown(usePendingBackup((p) => p.restoreWaiting), { restore_waiting: stagedOnComputer, restored_backup: restored });
  const exporting = useWork();

  // What an earlier read showed goes first: "Restore this backup" never
  // stands under another file's contents while a new one is read or fails.
  const read = (p: string) => {
    setChosen(null);
    return send<BackupInfo>({ op: "read_backup", path: p }, (manifest) => {
      setChosen({ path: p, manifest });
      setTyping(false);
    });
  };

  const restore = (p: string) =>
    store().ask("Replace this village at next restart?", "Type Restore to confirm", "", (typed) => {
      if (!typedConfirms(typed, "Restore")) return "Type Restore to confirm, or Cancel.";
      return request<{ restart_needed?: boolean }>({ op: "restore_backup", path: p }).then((r) => {
        restoreStaged(r);
        setChosen(null);
      });
    });

  return (
    <section className="settings-section" aria-labelledby="set-backups">
      <h3 id="set-backups">Backups</h3>
      <div className="row-buttons">
        <button
          type="button"
          disabled={exporting.running !== null}
          onClick={() =>
            void exporting.run("Exporting the village…", async () => {
              let said: string | null = null;
              await send<{ path: string }>({ op: "export_backup" }, (r) => {
                said = "Exported to " + r.path;
              });
              return said;
            })
          }
        >
          Export village
        </button>
        <button
          type="button"
          onClick={() =>
            void send<{ path: string | null } | string | null>({ op: "choose_backup_file" }, async (r) => {
              const p = typeof r === "string" ? r : (r?.path ?? null);
              if (p) await read(p);
              else setTyping(true);
            })
          }
        >
          Restore from a file…
        </button>
      </div>
      <WorkLine work={exporting} />
      {typing && (
        <form
          className="inline-form"
          onSubmit={(e) => {
            e.preventDefault();
            if (path.trim()) void read(path.trim());
          }}
        >
          <input aria-label="The backup file's path" placeholder="/home/you/Dunmir-2025-03-07-141502.dunmir" dir="auto" value={path} onChange={(e) => setPath(e.target.value)} />
          <button type="submit">Read it</button>
        </form>
      )}
      {chosen && (
        <div className="settings-group">
          <p dir="auto">{manifestLine(chosen.manifest)}</p>
          <button type="button" onClick={() => restore(chosen.path)}>
            Restore this backup
          </button>
        </div>
      )}
      <CloudBackup />
      {waiting && (
        <p role="status" className="restore-waiting">
          {restoreWaitingText(hostInfo().desktop)}{" "}
          {hostInfo().desktop && (
            <button type="button" onClick={() => void nativeCommand("restart").catch((e) => showError(errorText(e)))}>
              Restart now
            </button>
          )}
        </p>
      )}
    </section>
  );
}
