// Sharing the village: a picture or an 8-second clip of the village view,
// recorded while the camera turns slowly around what it looks at.
// Frames are taken from the canvas's stream, which works whether or not the
// drawing buffer is kept between frames; a view that gives no frame within 3
// seconds is hidden (frame.ts). The clip is encoded frame by frame where the web view
// can (WebCodecs): a MediaRecorder starts late and drops the frames it has
// not yet encoded when it stops, which on a busy computer left a clip of a
// few seconds, or of none. The file goes to the Downloads folder through the back
// end, else to the browser's share sheet, else to a named download.

import { request } from "../connection";
import { useWork, WorkLine } from "../kit/Work";
import {
  CLIP_BITS,
  CLIP_FPS,
  CLIP_MAX_WIDTH,
  CLIP_SECONDS,
  CLIP_TURN_DEG,
  downloadName,
  KEEP_ON_SCREEN,
  NO_FRAME_MS,
  NO_VIDEO,
  PICTURE_MAX_WIDTH,
  RECORDING_CLIP,
  savedToast,
  SAVING,
  TAKING_PICTURE,
} from "./logic";
import { type Mp4Sample, writeMp4 } from "./mp4";
import { firstFrameShown } from "./frame";
import type { ShopView } from "./view";

class ShareError extends Error {}

// How long a frame that came in time may take to reach its element on a
// busy computer.
const FRAME_SETTLE_MS = 30_000;

const villageCanvas = (): HTMLCanvasElement | null => document.querySelector<HTMLCanvasElement>(".village-view canvas");

/** A video element playing the canvas's stream once its first frame is there. */
async function firstFrame(canvas: HTMLCanvasElement): Promise<{ video: HTMLVideoElement; stream: MediaStream }> {
  const stream = canvas.captureStream(CLIP_FPS);
  // The view draws only when something moves; a capture needs frames.
  window.dispatchEvent(new CustomEvent("dunmir-village-draw", { detail: { ms: NO_FRAME_MS } }));
  const video = document.createElement("video");
  video.muted = true;
  video.srcObject = stream;
  const ok = await firstFrameShown(video, NO_FRAME_MS, FRAME_SETTLE_MS);
  if (!ok || !video.videoWidth) {
    stream.getTracks().forEach((t) => t.stop());
    throw new ShareError(KEEP_ON_SCREEN);
  }
  return { video, stream };
}

function toBase64(bytes: Uint8Array): string {
  let s = "";
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

async function saveFile(name: string, ext: string, blob: Blob): Promise<string> {
  try {
    const data = toBase64(new Uint8Array(await blob.arrayBuffer()));
    const a = await request<{ file?: string; path?: string }>({ op: "save_share", name, ext, data });
    if (a && typeof a.file === "string") return savedToast(a.file, a.path);
  } catch {
    // not saved by the back end: hand it to the browser below
  }
  const fileName = downloadName(name, new Date(), ext);
  const file = new File([blob], fileName, { type: blob.type });
  if (typeof navigator.canShare === "function" && navigator.canShare({ files: [file] })) {
    try {
      await navigator.share({ files: [file] });
      return "";
    } catch {
      // the sheet was closed or refused; the download still keeps the file
    }
  }
  const url = URL.createObjectURL(blob);
  const link = document.createElement("a");
  link.href = url;
  link.download = fileName;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
  return `Downloaded ${fileName}.`;
}

type Step = (running: string) => void;

async function picture(name: string, step: Step): Promise<string> {
  const canvas = villageCanvas();
  if (!canvas) throw new ShareError(KEEP_ON_SCREEN);
  const { video, stream } = await firstFrame(canvas);
  try {
    const scale = Math.min(1, PICTURE_MAX_WIDTH / video.videoWidth);
    const out = document.createElement("canvas");
    out.width = Math.round(video.videoWidth * scale);
    out.height = Math.round(video.videoHeight * scale);
    const g = out.getContext("2d");
    if (!g) throw new ShareError(KEEP_ON_SCREEN);
    g.drawImage(video, 0, 0, out.width, out.height);
    const size = Math.max(16, Math.round(out.width / 40));
    g.font = `600 ${size}px serif`;
    g.fillStyle = "rgba(255,255,255,0.92)";
    g.strokeStyle = "rgba(0,0,0,0.55)";
    g.lineWidth = Math.max(2, size / 8);
    g.strokeText(name, size, out.height - size);
    g.fillText(name, size, out.height - size);
    const blob = await new Promise<Blob | null>((resolve) => out.toBlob(resolve, "image/png"));
    if (!blob) throw new ShareError(KEEP_ON_SCREEN);
    step(SAVING);
    return await saveFile(name, "png", blob);
  } finally {
    stream.getTracks().forEach((t) => t.stop());
  }
}

// The clip's H.264 profile, when the web view encodes it frame by frame:
// High at level 4, which holds a frame of up to 1920 × 1080.
const CLIP_CODEC = "avc1.640028";
// The frames that may wait for the encoder at once; past that a frame is
// left out (the clip keeps its length, with fewer frames).
const ENCODE_QUEUE = 8;

/** The encoder's settings for a clip of `width` × `height`, when the web view has one. */
async function clipEncoder(width: number, height: number): Promise<VideoEncoderConfig | null> {
  if (typeof VideoEncoder === "undefined" || typeof VideoFrame === "undefined") return null;
  const config: VideoEncoderConfig = {
    codec: CLIP_CODEC,
    width,
    height,
    bitrate: CLIP_BITS,
    framerate: CLIP_FPS,
    avc: { format: "avc" },
  };
  try {
    return (await VideoEncoder.isConfigSupported(config)).supported ? config : null;
  } catch {
    return null;
  }
}

/**
 * Records the clip frame by frame: each frame drawn from `video` into `out`
 * is encoded with the time it was taken, from the turn's start until a
 * frame at or past its end, and the MP4 is written once the encoder has
 * given back every frame. However slowly the view draws or the encoder
 * works, the clip lasts its seconds and ends on the turn's last frame.
 */
async function encodedClip(video: HTMLVideoElement, out: HTMLCanvasElement, config: VideoEncoderConfig): Promise<Blob> {
  const g = out.getContext("2d");
  if (!g) throw new ShareError(KEEP_ON_SCREEN);
  const samples: Mp4Sample[] = [];
  let avcc: Uint8Array | null = null;
  let failed: unknown = null;
  const encoder = new VideoEncoder({
    output: (chunk, meta) => {
      const description = meta?.decoderConfig?.description;
      if (description && !avcc) {
        avcc = ArrayBuffer.isView(description)
          ? new Uint8Array(description.buffer.slice(description.byteOffset, description.byteOffset + description.byteLength))
          : new Uint8Array(description.slice(0));
      }
      const data = new Uint8Array(chunk.byteLength);
      chunk.copyTo(data);
      samples.push({ data, us: chunk.timestamp, key: chunk.type === "key" });
    },
    error: (e) => (failed = e),
  });
  try {
    encoder.configure(config);
    const totalUs = CLIP_SECONDS * 1_000_000;
    const gapUs = 1_000_000 / CLIP_FPS;
    const t0 = performance.now();
    window.dispatchEvent(new CustomEvent("dunmir-camera-turn", { detail: { degrees: CLIP_TURN_DEG, ms: CLIP_SECONDS * 1000 } }));
    let frames = 0;
    let lastUs = -Infinity;
    for (;;) {
      const us = Math.round((performance.now() - t0) * 1000);
      const last = us >= totalUs;
      // At most the clip's rate; the frame at the end is always taken.
      if ((last || us - lastUs >= gapUs * 0.9) && (frames === 0 || last || encoder.encodeQueueSize < ENCODE_QUEUE)) {
        g.drawImage(video, 0, 0, out.width, out.height);
        const frame = new VideoFrame(out, { timestamp: Math.min(us, totalUs) });
        encoder.encode(frame, { keyFrame: frames % (CLIP_FPS * 2) === 0 });
        frame.close();
        frames++;
        lastUs = us;
      }
      if (last || failed) break;
      await new Promise((resolve) => requestAnimationFrame(resolve));
    }
    await encoder.flush();
    if (failed || !avcc || samples.length === 0) throw new ShareError(KEEP_ON_SCREEN);
    const bytes = writeMp4({ width: out.width, height: out.height, avcc, samples, durationUs: totalUs });
    return new Blob([bytes], { type: "video/mp4" });
  } catch (e) {
    if (e instanceof ShareError) throw e;
    throw new ShareError(KEEP_ON_SCREEN);
  } finally {
    if (encoder.state !== "closed") encoder.close();
  }
}

function clipType(): { mime: string; ext: string } | null {
  if (typeof MediaRecorder === "undefined") return null;
  for (const [mime, ext] of [
    ["video/mp4", "mp4"],
    ["video/webm;codecs=vp9", "webm"],
    ["video/webm", "webm"],
  ]) {
    if (MediaRecorder.isTypeSupported(mime)) return { mime, ext };
  }
  return null;
}

async function clip(name: string, step: Step): Promise<string> {
  const canvas = villageCanvas();
  if (!canvas) throw new ShareError(KEEP_ON_SCREEN);
  if (typeof MediaRecorder === "undefined" && typeof VideoEncoder === "undefined") throw new ShareError(NO_VIDEO);
  const { video, stream } = await firstFrame(canvas);
  // Record a copy no wider than the clip's most, drawn from the view's
  // stream; even sides, as the encoder's blocks want.
  const scale = Math.min(1, CLIP_MAX_WIDTH / video.videoWidth);
  const out = document.createElement("canvas");
  out.width = 2 * Math.max(1, Math.round((video.videoWidth * scale) / 2));
  out.height = 2 * Math.max(1, Math.round((video.videoHeight * scale) / 2));
  let blob: Blob;
  let ext: string;
  try {
    const config = await clipEncoder(out.width, out.height);
    if (config) {
      blob = await encodedClip(video, out, config);
      ext = "mp4";
    } else {
      const type = clipType();
      if (!type) throw new ShareError(NO_VIDEO);
      blob = await recordedClip(video, out, type.mime);
      ext = type.ext;
    }
  } finally {
    stream.getTracks().forEach((t) => t.stop());
  }
  step(SAVING);
  return await saveFile(name, ext, blob);
}

/**
 * Records the clip with the web view's MediaRecorder, where it cannot encode
 * frame by frame: the frames' times are the recorder's own.
 */
async function recordedClip(video: HTMLVideoElement, out: HTMLCanvasElement, mime: string): Promise<Blob> {
  const g = out.getContext("2d");
  const outStream = out.captureStream(CLIP_FPS);
  const rec = new MediaRecorder(outStream, { mimeType: mime, videoBitsPerSecond: CLIP_BITS });
  const parts: Blob[] = [];
  rec.ondataavailable = (e) => {
    if (e.data.size) parts.push(e.data);
  };
  let running = true;
  const draw = () => {
    if (!running) return;
    g?.drawImage(video, 0, 0, out.width, out.height);
    requestAnimationFrame(draw);
  };
  draw();
  const done = new Promise<void>((resolve) => (rec.onstop = () => resolve()));
  rec.start(1000);
  window.dispatchEvent(new CustomEvent("dunmir-camera-turn", { detail: { degrees: CLIP_TURN_DEG, ms: CLIP_SECONDS * 1000 } }));
  await new Promise((resolve) => setTimeout(resolve, CLIP_SECONDS * 1000));
  rec.stop();
  await done;
  running = false;
  outStream.getTracks().forEach((t) => t.stop());
  if (parts.length === 0) throw new ShareError(KEEP_ON_SCREEN);
  return new Blob(parts, { type: mime.split(";")[0] });
}

export function Share({ v }: { v: ShopView }) {
  const work = useWork();
  const go = (running: string, what: (name: string, step: Step) => Promise<string>) =>
    void work.run(running, async (step) => {
      try {
        return await what(v.name || "Dunmir", step);
      } catch (e) {
        return e instanceof Error ? e.message : String(e);
      }
    });
  const busy = work.running !== null;
  return (
    <section className="shop-share">
      <h3>Share</h3>
      <button type="button" disabled={busy} onClick={() => go(TAKING_PICTURE, picture)}>
        A picture
      </button>
      <button type="button" disabled={busy} onClick={() => go(RECORDING_CLIP, clip)}>
        An {CLIP_SECONDS}-second clip
      </button>
      <WorkLine work={work} />
    </section>
  );
}
