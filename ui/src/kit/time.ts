// Times the program stores (RFC 3339) as the person reads them: in the
// page's local time, the date only when it is not today.

/** `iso` in the page's local time; the stored text when it does not read as a time. */
export function timeText(iso: string, now: Date = new Date()): string {
  const t = new Date(iso);
  if (Number.isNaN(t.getTime())) return iso;
  const hm = t.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
  return t.toDateString() === now.toDateString() ? hm : `${t.toLocaleDateString()} ${hm}`;
}

/** The day of `iso` in the page's local time; the stored text when it does not read as a time. */
export function dayText(iso: string): string {
  const t = new Date(iso);
  return Number.isNaN(t.getTime()) ? iso : t.toLocaleDateString();
}
