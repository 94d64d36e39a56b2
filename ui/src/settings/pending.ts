// What the backup settings must keep while the person moves around the
// page: the recovery code shown once when cloud backup is turned on (until
// "I've saved it"), the first upload after it, and a restore that waits for
// the next start. They live in memory for the page's life, never in
// storage: the code opens every cloud copy and is not written anywhere.

import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";

/** The first upload after turning on: running, failed (with the reason), or done (null). */
export type FirstUpload = { running: true } | { failed: string } | null;

export interface PendingBackup {
  code: string | null;
  first: FirstUpload;
  restoreWaiting: boolean;
}

export const pendingBackup = createStore<PendingBackup>()(() => ({ code: null, first: null, restoreWaiting: false }));

export const usePendingBackup = <T>(pick: (p: PendingBackup) => T): T => useStore(pendingBackup, pick);

/** The browser asks before a page is left while the code is unsaved. */
export function askBeforeLeaving(e: Event): void {
  e.preventDefault();
  // Older Chromium and WebKit ask only when a return value is set as well.
  Reflect.set(e, "returnValue", "");
}

const pageOf = (): EventTarget | null => (typeof window === "undefined" ? null : window);

/** Shows the code until it is saved, and guards the page meanwhile. */
export function showRecoveryCode(code: string, page: EventTarget | null = pageOf()): void {
  pendingBackup.setState({ code, first: { running: true } });
  page?.addEventListener("beforeunload", askBeforeLeaving);
}

/** "I've saved it": the code goes from the page, and the page may be left. */
export function recoveryCodeSaved(page: EventTarget | null = pageOf()): void {
  pendingBackup.setState({ code: null, first: null });
  page?.removeEventListener("beforeunload", askBeforeLeaving);
}

export function setFirstUpload(first: FirstUpload): void {
  // The outcome of an upload that ends after the code was saved is not shown.
  if (pendingBackup.getState().code !== null) pendingBackup.setState({ first });
}

/** A restore staged (`restore_backup`, `cloud_backup_restore`): it waits for the next start. */
export function restoreStaged(answer: { restart_needed?: boolean } | null | undefined): void {
  if (answer?.restart_needed !== false) pendingBackup.setState({ restoreWaiting: true });
}

/**
 * Whether "Restore waiting" shows: the computer's word (the snapshot's
 * `restore_waiting`) holds for every page, one reloaded or opened later
 * included; this page's own staging shows at once, before the next
 * snapshot, unless a start has put a restore in place since.
 */
export function restoreWaitingShown(stagedHere: boolean, snap: { restore_waiting?: boolean; restored_backup?: boolean } | null | undefined): boolean {
  if (snap?.restore_waiting === true) return true;
  return stagedHere && snap?.restored_backup !== true;
}

/**
 * The program started again and put a staged restore in place (the
 * snapshot's `restored_backup`): nothing waits any more. The page that
 * staged it shows the restore done, never both.
 */
export function restoreFinished(restored: boolean): void {
  if (restored && pendingBackup.getState().restoreWaiting) pendingBackup.setState({ restoreWaiting: false });
}
