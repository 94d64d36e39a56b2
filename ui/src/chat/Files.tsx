// The files of an agent's chat: its attachments (with a thumbnail for a
// readable picture) and the files of its workspace. Opening a file: the
// desktop window asks the program to open it; elsewhere the file is fetched
// and downloaded under its name. Whole files (previews and downloads) are
// read through `fileReads`: piece by piece, one file at a time, a download
// ahead of the previews, a preview only while its picture is in sight and
// not read again once it came, a read cut by a stalling link going on where
// it stopped (on the next tap too).

import { useEffect, useRef, useState, type RefObject } from "react";
import { errorText, hostInfo, request } from "../connection";
import { actedOn, showError } from "../kit/errors";
import type { AgentStatus } from "../types";
import { act } from "./act";
import { FileReads, type FilePiece } from "./fileReads";
import { attachmentNote, FILTER_FROM, hasThumbnail, shownWorkspaceFiles, sizeText, thumbnailOf, type Attachment, type WorkspaceEntry } from "./items";

function download(name: string, bytes: Uint8Array<ArrayBuffer>): void {
  const url = URL.createObjectURL(new Blob([bytes]));
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  a.rel = "noopener";
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}

// Kept for the page, so that a preview that came is not read again when
// the pane opens again.
const reads = new FileReads((req) => request<FilePiece>(req));

/** An attachment's file, named so that another village's file of the same id is another. */
function attachmentKey(a: Attachment): string {
  return `attachment:${a.id}:${a.conversation_id ?? ""}:${a.created_at ?? ""}`;
}

type Source = { attachment: Attachment } | { agent: number; path: string };

function openFile(src: Source): void {
  if (hostInfo().desktop) {
    const req = "attachment" in src ? { op: "open_file", attachment_id: src.attachment.id } : { op: "open_file", agent_id: src.agent, path: src.path };
    void act(req);
    return;
  }
  const anchor = actedOn();
  const got =
    "attachment" in src
      ? reads.download(attachmentKey(src.attachment), { op: "attachment_file", id: src.attachment.id })
      : reads.download(`workspace:${src.agent}:${src.path}`, { op: "workspace_file", agent_id: src.agent, path: src.path });
  got.then(
    (r) => download(r.name, r.bytes),
    (err) => showError(errorText(err), anchor),
  );
}

/** Whether the element is in sight; true where the browser cannot tell. */
function useInSight(ref: RefObject<Element>): boolean {
  const [inSight, setInSight] = useState(typeof IntersectionObserver === "undefined");
  useEffect(() => {
    const el = ref.current;
    if (!el || typeof IntersectionObserver === "undefined") return;
    const seen = new IntersectionObserver((entries) => setInSight(entries.some((e) => e.isIntersecting)));
    seen.observe(el);
    return () => seen.disconnect();
  }, [ref]);
  return inSight;
}

/** An address for the picture while it is shown, let go of after. */
function usePictureAddress(picture: Blob | null): string | null {
  const [address, setAddress] = useState<string | null>(null);
  useEffect(() => {
    if (!picture) return;
    const url = URL.createObjectURL(picture);
    setAddress(url);
    return () => {
      URL.revokeObjectURL(url);
      setAddress(null);
    };
  }, [picture]);
  return address;
}

function Thumbnail({ a }: { a: Attachment }) {
  const [shown, setShown] = useState<{ picture: Blob } | { note: string } | null>(null);
  const address = usePictureAddress(shown && "picture" in shown ? shown.picture : null);
  const slot = useRef<HTMLSpanElement>(null);
  const inSight = useInSight(slot);
  const wanted = inSight && shown === null;
  useEffect(() => {
    if (!wanted) return;
    let live = true;
    const preview = reads.preview(attachmentKey(a), { op: "attachment_file", id: a.id });
    void thumbnailOf(a, () => preview.result).then((t) => live && setShown(t));
    return () => {
      live = false;
      preview.release();
    };
    // Read again only for another file.
  }, [wanted, a.id, a.name]);
  if (shown && "note" in shown) return <span className="hint thumb-note">{shown.note}</span>;
  if (!shown || !address) return <span ref={slot} className="thumb-slot" />;
  return <img className="thumb" src={address} alt={a.name} />;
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
              <button type="button" className="link" onClick={() => openFile({ attachment: a })}>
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
