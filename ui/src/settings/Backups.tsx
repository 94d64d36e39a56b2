// Backups in the settings (this computer only): export the village, and
// restore from a file after reading what it holds, typing Restore to confirm.

import { useState } from "react";
import { hostInfo, nativeCommand, request } from "../connection";
import { store } from "../store";
import { send } from "./save";

interface Manifest {
  villages?: string[];
  agents?: number;
  files?: number;
  bytes?: number;
  made_at?: string;
  without_work?: boolean;
}

function manifestLine(m: Manifest): string {
  const names = m.villages && m.villages.length > 0 ? m.villages.join(", ") : "A village";
  const mb = ((m.bytes ?? 0) / 1e6).toFixed(1);
  return `${names} · ${m.agents ?? 0} agents · ${m.files ?? 0} files · ${mb} MB · ${m.made_at ?? ""}${m.without_work ? " · without work folders" : ""}`;
}

export function Backups() {
  const [chosen, setChosen] = useState<{ path: string; manifest: Manifest } | null>(null);
  const [waiting, setWaiting] = useState(false);

  const restore = (path: string) =>
    store().ask("Replace this village at next restart?", "Type Restore to confirm", "", (typed) => {
      if (typed !== "Restore") return "Type Restore to confirm, or Cancel.";
      return request({ op: "restore_backup", path }).then(() => {
        setWaiting(true);
        setChosen(null);
      });
    });

  return (
    <section className="settings-section" aria-labelledby="set-backups">
      <h3 id="set-backups">Backups</h3>
      <div className="row-buttons">
        <button type="button" onClick={() => void send<{ path: string }>({ op: "export_backup" }, (r) => store().setToast("Exported to " + r.path))}>
          Export village
        </button>
        <button
          type="button"
          onClick={() =>
            void send<{ path: string | null } | string | null>({ op: "choose_backup_file" }, async (r) => {
              const path = typeof r === "string" ? r : r?.path ?? null;
              if (!path) return;
              const manifest = await request<Manifest>({ op: "read_backup", path });
              setChosen({ path, manifest });
            })
          }
        >
          Restore from a file…
        </button>
      </div>
      {chosen && (
        <div className="settings-group">
          <p dir="auto">{manifestLine(chosen.manifest)}</p>
          <button type="button" onClick={() => restore(chosen.path)}>
            Restore this backup
          </button>
        </div>
      )}
      {waiting && (
        <p>
          Restore waiting{" "}
          {hostInfo().desktop && (
            <button type="button" onClick={() => void nativeCommand("restart").catch((e) => store().setToast(String(e)))}>
              Restart now
            </button>
          )}
        </p>
      )}
    </section>
  );
}
