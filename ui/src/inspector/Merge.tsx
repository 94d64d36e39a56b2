// Merging two agents into one cottage: choose the other agent and the name,
// see what the merged agent would be, and merge once both are quiet.

import { useEffect, useState } from "react";
import { errorText, request } from "../connection";
import { Dialog, ErrorLine } from "../kit/Dialog";
import { store, useVorlen } from "../store";
import type { AgentStatus } from "../types";
import { isQuiet, mergeCandidates, mergedModel, type MergePreview } from "./logic";

export function MergeDialog({ keep, onClose }: { keep: AgentStatus; onClose(): void }) {
  const snap = useVorlen((s) => s.snap);
  const candidates = snap ? mergeCandidates(keep, snap.agents) : [];
  const [absorbId, setAbsorbId] = useState<number | null>(candidates[0]?.id ?? null);
  const [name, setName] = useState(keep.slug);
  const [preview, setPreview] = useState<MergePreview | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [mergeError, setMergeError] = useState<string | null>(null);
  const absorb = candidates.find((a) => a.id === absorbId) ?? null;

  useEffect(() => {
    if (absorbId === null) return;
    let live = true;
    const named = name.trim();
    request<MergePreview>({ op: "merge_preview", keep_id: keep.id, absorb_id: absorbId, ...(named ? { name: named } : {}) }).then(
      (p) => {
        if (!live) return;
        setPreview(p);
        setError(null);
      },
      (err) => {
        if (!live) return;
        setPreview(null);
        setError(errorText(err));
      },
    );
    return () => {
      live = false;
    };
  }, [keep.id, absorbId, name]);

  const quiet = isQuiet(keep) && (absorb ? isQuiet(absorb) : true);
  const merge = async () => {
    if (!absorb || busy) return;
    setBusy(true);
    setMergeError(null);
    const named = name.trim();
    try {
      const r = await request<{ id: number; slug: string }>({ op: "merge_agents", keep_id: keep.id, absorb_id: absorb.id, ...(named ? { name: named } : {}) });
      store().setToast(`@${absorb.slug} has moved in with @${r.slug}: one house, both jobs.`);
      onClose();
      await store().refresh().catch(() => {});
      store().select(r.id);
    } catch (err) {
      setMergeError(errorText(err));
      setBusy(false);
    }
  };

  return (
    <Dialog label="Merge agents" onClose={onClose}>
        <h2>{`Merge into ${keep.slug.toUpperCase()}`}</h2>
        {candidates.length === 0 ? (
          <p>There is no other agent in this dunmir to merge with.</p>
        ) : (
          <>
            <label>
              Move in
              <select value={absorbId ?? ""} onChange={(e) => setAbsorbId(Number(e.target.value))}>
                {candidates.map((a) => (
                  <option key={a.id} value={a.id}>
                    {"@" + a.slug}
                  </option>
                ))}
              </select>
            </label>
            <label>
              Name
              <input value={name} dir="auto" onChange={(e) => setName(e.target.value)} />
            </label>
            {preview && (
              <dl className="merge-preview">
                <dt>role</dt>
                <dd dir="auto">{preview.role ?? ""}</dd>
                <dt>model</dt>
                <dd>{absorb && snap ? mergedModel(keep, absorb, snap.models) : preview.model ?? ""}</dd>
                <dt>tools</dt>
                <dd>{(preview.tools ?? []).join(", ")}</dd>
                <dt>notes added</dt>
                <dd>{`${preview.notes_added_chars ?? 0} characters`}</dd>
                <dt>files moved</dt>
                <dd>{String(preview.files_moved ?? 0)}</dd>
              </dl>
            )}
            <ErrorLine text={error} />
            <ErrorLine text={mergeError} />
            {!quiet && <p className="hint">Wait until both are quiet.</p>}
          </>
        )}
        <div className="buttons">
          <button type="button" onClick={onClose}>
            Cancel
          </button>
          {candidates.length > 0 && (
            <button type="button" className="primary" disabled={!quiet || busy || !absorb} onClick={() => void merge()}>
              MERGE
            </button>
          )}
        </div>
    </Dialog>
  );
}
