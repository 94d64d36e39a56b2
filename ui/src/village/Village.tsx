// The village view: the canvas with the landscape and every settlement, the
// caption, hint, banner and placing line over it. It draws on demand (a
// frame when something changes or moves, few at rest; see Pacer.tsx), none
// while hidden (another tab of the frame, or of the browser), takes the
// reduced path on small screens, phones and software renderers, and says so
// in its own place, leaving the rest of the frame working, when the browser
// cannot draw it (no WebGL, or the graphics context lost). This module and
// the 3D code it pulls in load only when the village tab is first opened
// (VillageSlot.tsx).

import { Canvas, useFrame, type ThreeEvent } from "@react-three/fiber";
import { Component, lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { flushSync } from "react-dom";
import type { Mesh } from "three";
import { useStore } from "zustand";
import { linkStore, request } from "../connection";
import { villageTouched, VillageHint } from "../frame/VillageHint";
import { store, useVorlen } from "../store";
import type { Snapshot } from "../types";
import { CameraRig } from "./Camera";
import { budgetMeter, caption, drawSettings, originOf, reducedMode, worldOf } from "./logic";
import { Pacer } from "./Pacer";
import { isDrag } from "./place";
import { Placing, PlacingOverlay, usePlacing } from "./Placing";
import { Carts, Ground, Labels, Ribbons, River, Roads, Sky } from "./Scene";
import { Settlement } from "./Settlement";
import { VillageLoading } from "./VillageSlot";

const Effects = lazy(() => import("./Effects"));

export interface Probe {
  webgl: boolean;
  renderer: string | null;
}

/** Whether this browser can draw WebGL, and which renderer it would use. */
export function probeWebGL(): Probe {
  try {
    const canvas = document.createElement("canvas");
    const gl = (canvas.getContext("webgl2") ?? canvas.getContext("webgl")) as WebGLRenderingContext | null;
    if (!gl) return { webgl: false, renderer: null };
    const info = gl.getExtension("WEBGL_debug_renderer_info");
    const renderer = String(info ? gl.getParameter(info.UNMASKED_RENDERER_WEBGL) : gl.getParameter(gl.RENDERER));
    gl.getExtension("WEBGL_lose_context")?.loseContext();
    return { webgl: true, renderer };
  } catch {
    return { webgl: false, renderer: null };
  }
}

/** A test-only seam: the address parameter villagefx=full forces the full effects. */
const forceFull = () => new URLSearchParams(location.search).get("villagefx") === "full";

class CanvasBoundary extends Component<{ children: ReactNode }, { error: Error | null }> {
  state = { error: null as Error | null };
  static getDerivedStateFromError(error: Error) {
    return { error };
  }
  render() {
    if (this.state.error) return <CantDraw why={this.state.error.message} />;
    return this.props.children;
  }
}

function CantDraw({ why }: { why: string }) {
  return (
    <div className="village-cant" role="status">
      <p>The village can't be drawn here: {why}</p>
      <p>Chat, petitions and the other panels work as usual.</p>
    </div>
  );
}

function Caption({ snap }: { snap: Snapshot }) {
  const c = caption(snap, useStore(linkStore, (l) => l.connected));
  const meter = budgetMeter(snap.today, snap.budget);
  return (
    <div className="village-caption">
      <h2>{c.name}</h2>
      <p>{c.line}</p>
      {c.era && <p className="era">{c.era}</p>}
      {c.stock && <p className="stock">{c.stock}</p>}
      <div className="budget-meter" title="The day's budget left">
        <span style={{ width: `${Math.round(meter.fill * 100)}%`, background: meter.colour }} />
      </div>
    </div>
  );
}

function useDocumentVisible(): boolean {
  const [visible, setVisible] = useState(() => typeof document === "undefined" || document.visibilityState !== "hidden");
  useEffect(() => {
    const on = () => setVisible(document.visibilityState !== "hidden");
    document.addEventListener("visibilitychange", on);
    return () => document.removeEventListener("visibilitychange", on);
  }, []);
  return visible;
}

export default function VillageView({ active }: { active: boolean }) {
  const snap = useVorlen((s) => s.snap)!;
  const building = useVorlen((s) => s.building);
  const ribbons = useVorlen((s) => s.ribbons);
  const zoomedOut = useVorlen((s) => s.zoomedOut);
  const probe = useMemo(probeWebGL, []);
  const [lost, setLost] = useState(false);
  const [generation, setGeneration] = useState(0);
  // The canvas whose context events count: a replaced canvas is made to lose
  // its context as it goes, and that loss is not the view's.
  const current = useRef<HTMLCanvasElement | null>(null);
  const visible = useDocumentVisible();
  const down = useRef<{ x: number; y: number } | null>(null);
  const [width, setWidth] = useState(() => window.innerWidth);
  const placing = usePlacing(snap);
  const [sun, setSun] = useState<Mesh | null>(null);
  const [drawn, setDrawn] = useState(false);
  const onFirstFrame = useCallback(() => setDrawn(true), []);

  useEffect(() => {
    const on = () => setWidth(window.innerWidth);
    window.addEventListener("resize", on);
    return () => window.removeEventListener("resize", on);
  }, []);

  useEffect(() => {
    if (probe.renderer) console.info("[village] renderer: " + probe.renderer);
  }, [probe.renderer]);

  const reduced = reducedMode(width, navigator.userAgent, probe.renderer) && !forceFull();
  const draw = drawSettings(reduced);
  const world = useMemo(() => worldOf(snap), [snap.vorlens, snap.roads]); // eslint-disable-line react-hooks/exhaustive-deps
  const centre = useMemo(() => {
    const o = originOf(snap);
    return { x: Math.round(o.x / 50) * 50, z: Math.round(o.z / 50) * 50 };
  }, [snap.vorlens, snap.current_vorlen]); // eslint-disable-line react-hooks/exhaustive-deps
  const now = useCallback(() => performance.now(), []);
  const isClick = useCallback((e: ThreeEvent<MouseEvent>) => !isDrag(down.current, { x: e.nativeEvent.clientX, y: e.nativeEvent.clientY }), []);
  const pickSettlement = useCallback((id: number) => {
    request({ op: "select_vorlen", vorlen_id: id }).then(
      () => {
        void store().refresh().catch(() => {});
        setTimeout(() => store().setCamera("vorlen"), 150);
      },
      (err) => store().setToast(err instanceof Error ? err.message : String(err)),
    );
  }, []);

  if (!probe.webgl) return <CantDraw why="this browser offers no WebGL." />;

  const drawing = active && visible && !lost;
  return (
    <div
      className="village-view"
      onPointerDownCapture={(e) => {
        down.current = { x: e.clientX, y: e.clientY };
      }}
      onPointerMoveCapture={(e) => {
        if (e.buttons !== 0 && isDrag(down.current, { x: e.clientX, y: e.clientY })) villageTouched();
      }}
      onWheelCapture={() => villageTouched()}
    >
      {/* The canvas stays while its context is lost, so that the browser can
          restore it; a restored context draws on a fresh renderer. */}
      {lost && <CantDraw why="the graphics context was lost. It comes back when the browser restores it." />}
      <CanvasBoundary key={generation}>
        <Canvas
          className={"village-canvas" + (lost ? " lost" : "")}
          shadows={draw.softShadows ? "soft" : "basic"}
          dpr={draw.dpr}
          frameloop={drawing ? "demand" : "never"}
          gl={{ powerPreference: draw.powerPreference, antialias: !reduced }}
          camera={{ fov: 38, near: 0.5, far: 2000, position: [0, 40, 50] }}
          onCreated={({ gl }) => {
            const el = gl.domElement;
            current.current = el;
            el.addEventListener("webglcontextlost", (e) => {
              e.preventDefault();
              if (current.current !== el) return;
              // At once, before another frame: the effects come off with the
              // context, since building their passes again reads the lost
              // context's attributes and throws.
              flushSync(() => setLost(true));
            });
            el.addEventListener("webglcontextrestored", () => {
              if (current.current !== el) return;
              current.current = null;
              setLost(false);
              setGeneration((g) => g + 1);
            });
            (window as unknown as { __villageFrames?: number }).__villageFrames ??= 0;
          }}
        >
          <FrameCount onFirst={onFirstFrame} />
          <Pacer changes={[snap, building, ribbons, zoomedOut, placing.mode, placing.hover, reduced]} />
          <Sky ref={setSun} setting={snap.settings?.time_of_day} centre={centre} shadowMapSize={draw.shadowMapSize} clouds={draw.clouds} />
          <Ground world={world} centre={centre} />
          <River centre={centre} />
          <Roads snap={snap} world={world} />
          {world.settlements.map((s) => (
            <Settlement
              key={s.id}
              snap={snap}
              s={s}
              world={world}
              building={building}
              now={now}
              placing={placing.mode !== null}
              reduced={reduced}
              onSelect={(id) => store().select(id)}
              isClick={isClick}
            />
          ))}
          <Carts snap={snap} world={world} onArrived={() => store().scheduleRefresh()} />
          <Ribbons snap={snap} ribbons={ribbons} />
          {zoomedOut && <Labels snap={snap} onPick={pickSettlement} />}
          <Placing snap={snap} state={placing} isClick={isClick} />
          <CameraRig />
          {draw.effects && sun && !lost && (
            <Suspense fallback={null}>
              <Effects sun={sun} />
            </Suspense>
          )}
        </Canvas>
      </CanvasBoundary>
      {!drawn && !lost && <VillageLoading />}
      <Caption snap={snap} />
      <VillageHint />
      <PlacingOverlay snap={snap} state={placing} />
    </div>
  );
}

/** Counts drawn frames (window.__villageFrames), so a page can tell whether the view draws. */
function FrameCount({ onFirst }: { onFirst: () => void }) {
  const first = useRef(true);
  useFrame(() => {
    const w = window as unknown as { __villageFrames?: number; __villageFirstFrame?: number };
    w.__villageFrames = (w.__villageFrames ?? 0) + 1;
    w.__villageFirstFrame ??= performance.now();
    if (first.current) {
      first.current = false;
      onFirst();
    }
  });
  return null;
}
