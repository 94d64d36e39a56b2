// Code fetched when it is first shown (the village view's 3D code, the
// terminal), so that the first page stays small. A fetch that fails (a
// phone whose connection dropped) is told in the panel's own place with a
// way to try again, and the rest of the frame works on: a failed lazy load
// stays failed, so trying again makes a new one.

import { Component, createElement, lazy, Suspense, useState, type ComponentType, type ReactNode } from "react";

type Loader<P> = () => Promise<{ default: ComponentType<P> }>;

class LoadBoundary extends Component<{ children: ReactNode; failed: (why: string, retry: () => void) => ReactNode; onRetry: () => void }, { error: Error | null }> {
  state = { error: null as Error | null };
  static getDerivedStateFromError(error: Error) {
    return { error };
  }
  render() {
    if (!this.state.error) return this.props.children;
    return this.props.failed(this.state.error.message, () => {
      this.props.onRetry();
      this.setState({ error: null });
    });
  }
}

/** The panel's own words for a fetch that failed: the reason and "Try again". */
export function LoadFailed({ why, retry, className = "panel" }: { why: string; retry: () => void; className?: string }) {
  return (
    <div className={className} role="status">
      <p>This part of Dunmir didn't load: {why}</p>
      <button type="button" onClick={retry}>
        Try again
      </button>
    </div>
  );
}

/**
 * A component whose code `load` fetches when it is first drawn; `fallback`
 * shows meanwhile, `failed` when the fetch failed.
 */
export function Later<P extends object>({
  load,
  props,
  fallback,
  failed = (why, retry) => <LoadFailed why={why} retry={retry} />,
}: {
  load: Loader<P>;
  props: P;
  fallback: ReactNode;
  failed?: (why: string, retry: () => void) => ReactNode;
}) {
  // React's lazy type loses the props' type: it is the loaded component's.
  const make = () => lazy(load) as unknown as ComponentType<P>;
  const [Shown, setShown] = useState(make);
  return (
    <LoadBoundary failed={failed} onRetry={() => setShown(make)}>
      <Suspense fallback={fallback}>
        {createElement(Shown, props)}
      </Suspense>
    </LoadBoundary>
  );
}
