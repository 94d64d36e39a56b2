// The backup settings' texts as plain functions: a backup's manifest as
// shown before a restore, the cloud backup's state, and the typed words
// that confirm a restore or switching the cloud copy off.

/** A backup's manifest, as `read_backup` answers it. */
export interface BackupInfo {
  villages?: string[];
  agents?: number;
  files?: number;
  bytes?: number;
  created_at?: string;
  workspaces?: boolean;
}

/** Megabytes with one decimal. */
export const megabytes = (bytes: number) => (bytes / 1e6).toFixed(1);

/** "A village · 3 agents · 12 files · 1.5 MB · made …", and " · without work folders" when they were left out. */
export function manifestLine(m: BackupInfo): string {
  const names = m.villages && m.villages.length > 0 ? m.villages.join(", ") : "A village";
  const made = m.created_at ? ` · made ${m.created_at.slice(0, 16).replace("T", " ")}` : "";
  return `${names} · ${m.agents ?? 0} agents · ${m.files ?? 0} files · ${megabytes(m.bytes ?? 0)} MB${made}${m.workspaces === false ? " · without work folders" : ""}`;
}

/** The cloud backup's state, as `cloud_backup_status` answers it. */
export interface CloudStatus {
  enabled: boolean;
  last_at: string | null;
  bytes: number | null;
}

export function cloudStatusLine(s: CloudStatus): string {
  if (!s.enabled) return "Off. An encrypted copy of this village (without work folders) can be kept with the Dunmir service.";
  if (!s.last_at) return "On. No copy has been made yet.";
  const size = s.bytes !== null ? ` (${megabytes(s.bytes)} MB)` : "";
  return `On. Last copy ${s.last_at.slice(0, 16).replace("T", " ")}${size}.`;
}

/**
 * Turning the backup on succeeded (the key is kept here and the code is
 * shown) even when its first upload did not: the two are said apart, and
 * the background check uploads again within the hour.
 */
export function firstUploadFailed(error: string): string {
  return `Cloud backup is on. Its first upload didn't go through (${error}); Dunmir tries again within the hour, so keep the recovery code either way.`;
}

export const FIRST_UPLOAD_RUNNING = "Cloud backup is on. Making its first encrypted copy…";

/**
 * A staged restore replaces the village only when Dunmir starts again; the
 * page says so, with "Restart now" in the desktop window.
 */
export function restoreWaitingText(desktop: boolean): string {
  return desktop
    ? "Restore waiting. Dunmir must restart to finish it: the backup replaces this village when Dunmir starts again."
    : "Restore waiting. Dunmir must start again on the computer to finish it: the backup replaces this village when it does.";
}

/** The typed word a dangerous step needs; anything else asks again. */
export function typedConfirms(typed: string, word: string): boolean {
  return typed.trim() === word;
}
