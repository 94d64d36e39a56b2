// Work that takes a while after a press (an export, a picture, a report):
// while it runs its button says so and can't be pressed again, and what it
// came to stays in a line beside the button as well as in the toast, so the
// answer is there even when the toast has gone or is drawn over.

import { useRef, useState, type ReactNode } from "react";
import { store } from "../store";

export interface Work {
  /** The running text while the work runs, else null. */
  running: string | null;
  /** What the last run came to (already toasted), else null. */
  said: string | null;
  /**
   * Runs `work` unless a run is going: `running` is shown meanwhile; the
   * text it answers is toasted and kept; an empty answer says nothing.
   */
  run(running: string, work: (step: (running: string) => void) => Promise<string | null>): Promise<void>;
}

export function useWork(): Work {
  const [running, setRunning] = useState<string | null>(null);
  const [said, setSaid] = useState<string | null>(null);
  const busy = useRef(false);
  return {
    running,
    said,
    async run(text, work) {
      if (busy.current) return;
      busy.current = true;
      setRunning(text);
      setSaid(null);
      try {
        const answer = await work((next) => setRunning(next));
        if (answer) {
          store().setToast(answer);
          setSaid(answer);
        }
      } finally {
        busy.current = false;
        setRunning(null);
      }
    },
  };
}

/** The line beside the work's buttons: its running text, else what it came to. */
export function WorkLine({ work, children }: { work: Work; children?: ReactNode }) {
  const text = work.running ?? work.said;
  return (
    <p className={"work-line" + (work.running ? " running" : "")} role="status" dir="auto">
      {text}
      {children}
    </p>
  );
}
