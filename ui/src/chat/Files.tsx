// The files of an agent's chat: its attachments (with a thumbnail for a
// readable picture) and the files of its workspace. Opening a file: the
// desktop window asks the program to open it; elsewhere the file is fetched
// and downloaded under its name.

import { useEffect, useState } from "react";
import { errorText, hostInfo, request } from "../connection";
import type { AgentStatus } from "../types";
import { act } from "./act";
import { attachmentNote, FILTER_FROM, hasThumbnail, shownWorkspaceFiles, sizeText, thumbnailOf, type Attachment, type WorkspaceEntry } from "./items";

function download(name: string, base64: string): void {
  const bin = atob(base64);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  const url = URL.createObjectURL(new Blob([bytes]));
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  a.rel = "noopener";
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}

type Source = { attachment: number } | { agent: number; path: string };

function openFile(src: Source): void {
  if (hostInfo().desktop) {
    const req = "attachment" in src ? { op: "open_file", attachment_id: src.attachment } : { op: "open_file", agent_id: src.agent, path: src.path };
    void act(req);
    return;
  }
  const req = "attachment" in src ? { op: "attachment_file", id: src.attachment } : { op: "workspace_file", agent_id: src.agent, path: src.path };
  void act<{ name: string; data: string }>(req, (r) => download(r.name, r.data));
}

function Thumbnail({ a }: { a: Attachment }) {
  const [shown, setShown] = useState<{ src: string } | { note: string } | null>(null);
  useEffect(() => {
    let live = true;
    void thumbnailOf(a, (id) => request<{ data: string }>({ op: "attachment_file", id })).then((t) => live && setShown(t));
    return () => {
      live = false;
    };
    // Fetched again only for another file.
  }, [a.id, a.name]);
  if (!shown) return null;
  if ("note" in shown) return <span className="hint thumb-note">{shown.note}</span>;
  return <img className="thumb" src={shown.src} alt={a.name} />;
}

export function Files({ agent }: { agent: AgentStatus }) {
  const [attachments, setAttachments] = useState<Attachment[] | null>(null);
  const [workspace, setWorkspace] = useState<WorkspaceEntry[] | null>(null);
  const [filter, setFilter] = useState("");
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    setAttachments(null);
    request<Attachment[]>({ op: "attachments", agent_id: agent.id }).then(
      (list) => live && setAttachments(Array.isArray(list) ? list : []),
      (err) => live && setError("Couldn't list the files attached to this chat: " + errorText(err)),
    );
    return () => {
      live = false;
    };
  }, [agent.id]);

  const loadWorkspace = () =>
    act<WorkspaceEntry[]>({ op: "workspace_files", agent_id: agent.id }, (list) => setWorkspace(Array.isArray(list) ? list : []));

  return (
    <div className="tool-pane files">
      {error && <p className="chat-error">{error}</p>}
      {attachments && attachments.length === 0 && <p className="hint">No files attached to this chat.</p>}
      {attachments && attachments.length > 0 && (
        <ul className="attachments">
          {attachments.map((a) => (
            <li key={a.id}>
              {hasThumbnail(a) && <Thumbnail a={a} />}
              <button type="button" className="link" onClick={() => openFile({ attachment: a.id })}>
                {a.name}
              </button>
              <span className="hint">{` ${a.kind}${attachmentNote(a)}`}</span>
            </li>
          ))}
        </ul>
      )}
      <button type="button" onClick={() => void loadWorkspace()}>
        workspace files
      </button>
      {workspace && (
        <>
          {workspace.length > FILTER_FROM && <input value={filter} placeholder="filter" onChange={(e) => setFilter(e.target.value)} />}
          {workspace.length === 0 && <p className="hint">The workspace is empty.</p>}
          <ul className="workspace">
            {shownWorkspaceFiles(workspace, filter).map((f) => (
              <li key={f.path}>
                <button type="button" className="link" onClick={() => openFile({ agent: agent.id, path: f.path })}>
                  {f.path}
                </button>
                <span className="hint">{" " + sizeText(f.size)}</span>
              </li>
            ))}
          </ul>
        </>
      )}
    </div>
  );
}
