// Fails the build when the built page would reach outside the program: the
// page and its style sheet name no outside address at all, and the script
// names only the ones it never loads (XML namespaces, the text of React's
// error messages and of the 3D renderer's, the maker's site for links, form
// placeholders).
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";

const dist = new URL("../dist/", import.meta.url).pathname;
const allowedInScript = [
  /^http:\/\/www\.w3\.org\//,
  /^https:\/\/reactjs\.org\/docs\/error-decoder\.html/,
  /^https:\/\/dunmir\.invalid/,
  /^https:\/\/your-computer\.example/,
  /^https?:\/\/$/,
  // The text of two error messages of the 3D renderer's libraries.
  /^https:\/\/docs\.pmnd\.rs\/react-three-fiber\/api\/objects/,
  /^https:\/\/github\.com\/react-spring\/react-use-measure\/#resize-observer-polyfills$/,
];

const files = [join(dist, "index.html"), ...readdirSync(join(dist, "assets")).map((f) => join(dist, "assets", f))];
const bad = [];
for (const file of files) {
  const text = readFileSync(file, "utf8");
  for (const [url] of text.matchAll(/https?:\/\/[^\s"'`)<>\\]*/g)) {
    const ok = file.endsWith(".js") && allowedInScript.some((re) => re.test(url));
    if (!ok) bad.push(`${file}: ${url}`);
  }
}
if (bad.length > 0) {
  console.error("outside addresses in the built interface:\n" + bad.join("\n"));
  process.exit(1);
}
