// Builds the interface into dist/, which the program embeds and serves
// itself (desktop window and phone bridge). Everything the page needs is in
// the bundle: no outside fonts, scripts or addresses. The village view's 3D
// code is fetched only when its tab opens; it comes in a few chunks of its
// own (three.js's two modules, the React renderer with its helpers, the
// effects), each under the size the build warns about. So does the
// terminal's emulator.
import { defineConfig } from "vitest/config";

const CHUNKS: [RegExp, string][] = [
  // React and the store go in a chunk of their own, which the first page
  // loads: left alone they would join the 3D chunks that use them too, and
  // the first page would fetch those with them.
  [/^(react|react-dom|scheduler|zustand|use-sync-external-store)\//, "react"],
  [/^three\/build\/three\.core/, "three-core"],
  [/^three\//, "three"],
  [/^(postprocessing|n8ao|@react-three\/postprocessing)\//, "effects"],
  [/^(@react-three\/(fiber|drei)|three-stdlib|react-reconciler|its-fine|suspend-react)\//, "fiber"],
];

/** The chunk of a module, by the package the app's own node_modules holds it under; none for the app's code. */
function chunkOf(id: string): string | undefined {
  if (id.includes("commonjsHelpers") || id.includes("vite/preload-helper")) return "react";
  const pkg = id.split("/node_modules/")[1];
  if (pkg === undefined) return undefined;
  return CHUNKS.find(([re]) => re.test(pkg))?.[1];
}

export default defineConfig({
  base: "/",
  esbuild: { jsx: "automatic" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2020",
    sourcemap: false,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: { output: { manualChunks: chunkOf } },
  },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "node",
    // On two cores shared with a second suite, reading every source file
    // took past vitest's 5 s; a test that never ends still fails.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
