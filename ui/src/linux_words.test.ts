// Dunmir runs on Linux: nothing the person reads, and nothing the program
// says, calls this computer a Mac or names macOS and its tools as the
// program's own platform. A pairing browser's kind may still be "Mac" (a
// browser on one), and a phone's "Face ID" names the phone's own check.

import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";

const ROOT = join(__dirname, "..", "..");
const SOURCES = ["core", "desktop", "ui/src", "ui/index.html", "ui/public"];

// Words that would name the wrong computer or platform.
const WRONG = /\b(this|the|your|a|my) Mac\b|\bMac's\b|\bMacs\b|macOS|sandbox-exec|launch agents?\b|LaunchAgents|\bFinder\b|⌘/;

// Lines that may keep such a word, and why.
const KEPT: [RegExp, string][] = [
  [/Digests and MACs/, "message authentication codes"],
  [/Macintosh; Intel Mac OS X/, "the user agent sent to web pages"],
  [/naming a Mac; a settlement|"this Mac once the human approves/, "the earlier Mayor prompt, replaced at start"],
  [/may (report|call) itself (as )?a Mac with touch/, "an iPad's own user agent"],
];

function files(path: string): string[] {
  const st = statSync(path);
  if (st.isFile()) return [path];
  return readdirSync(path).flatMap((name) => (name === "node_modules" || name === "dist" ? [] : files(join(path, name))));
}

describe("texts name this computer as Linux's", () => {
  const sources = SOURCES.flatMap((s) => files(join(ROOT, s))).filter((f) => /\.(cpp|h|ts|tsx|html|json|webmanifest|css)$/.test(f) && !/\.test\.tsx?$/.test(f));

  it("finds the sources", () => {
    expect(sources.length).toBeGreaterThan(100);
  });

  it("no source line calls this computer a Mac or names macOS's tools", () => {
    const found: string[] = [];
    for (const f of sources) {
      readFileSync(f, "utf8")
        .split("\n")
        .forEach((line, i) => {
          if (WRONG.test(line) && !KEPT.some(([k]) => k.test(line))) found.push(`${relative(ROOT, f)}:${i + 1}: ${line.trim()}`);
        });
    }
    expect(found).toEqual([]);
  });
});
