// End to end: the interface as people use it, at a desktop, a small desktop
// window and phone widths, with the keyboard alone, and read by axe-core.
//
//   node layout_e2e.mjs <program> <artefact folder>
//
// At each size the real program's page (fresh data folder, so the connect
// screen and the tour open by themselves) is walked through its dialogs and
// every panel; each step fails on a page that scrolls sideways, a dialog
// that leaves the window, a control that cannot be reached, or a serious or
// critical axe-core finding. At the desktop size a table of keyboard cases
// runs over every dialog and menu: focus taken on opening, Tab and
// Shift+Tab kept inside, Escape closing and giving focus back to what
// opened it, menus moved with the arrow keys, Home and End. At last the
// dunmir takes a very long name, and every size is checked again, the
// name over the village among the rest.
// Screenshots of every step are kept in the artefact folder.

import { execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { dismissGuidance, fail, log, runE2e, STEP_MS } from "./harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(resolve(here, "../../ui/package.json"));
const AXE = require.resolve("axe-core/axe.min.js");

const SIZES = [
  { name: "desktop", width: 1440, height: 900 },
  { name: "window", width: 1100, height: 680 },
  { name: "phone", width: 390, height: 844 },
  { name: "small-phone", width: 360, height: 740 },
  { name: "large-phone", width: 430, height: 932 },
];

const WIDE_TABS = ["CHAT", "VILLAGE", "PETITIONS", "SETTINGS"];
const NARROW_TABS = ["VILLAGE", "CHAT", "PETITIONS", "SETTINGS"];
// Panels reached from the VIEW and DUNMIR menus.
const MENU_PANELS = [
  ["view", "The library"],
  ["view", "Today's ledger"],
  ["view", "The village's growth"],
  ["view", "The terminal"],
  ["dunmir", "Help & field guide"],
];

/** The faults of the page as it stands: sideways scroll, dialogs outside the window, controls out of reach. */
async function layoutFaults(page) {
  return page.evaluate(() => {
    const faults = [];
    const W = window.innerWidth;
    const H = window.innerHeight;
    const doc = document.documentElement;
    if (doc.scrollWidth > W + 1 || document.body.scrollWidth > W + 1) faults.push(`the page is ${doc.scrollWidth} px wide in a window of ${W}`);
    const dialogs = Array.from(document.querySelectorAll('[role="dialog"]'));
    for (const d of dialogs) {
      const r = d.getBoundingClientRect();
      if (r.left < -1 || r.top < -1 || r.right > W + 1 || r.bottom > H + 1) {
        faults.push(`dialog "${d.getAttribute("aria-label")}" lies outside the window: ${Math.round(r.left)},${Math.round(r.top)} to ${Math.round(r.right)},${Math.round(r.bottom)}`);
      }
      if (d.getAttribute("aria-modal") !== "true") faults.push(`dialog "${d.getAttribute("aria-label")}" is not modal`);
      if (!d.getAttribute("aria-label")) faults.push("a dialog has no label");
    }
    // Only the newest dialog is live; without one, an open menu or list; else the application.
    const scope = dialogs.length > 0 ? dialogs[dialogs.length - 1] : document.querySelector('[role="menu"], [role="listbox"]') ?? document.getElementById("root");
    const controls = Array.from(scope.querySelectorAll("button, input:not([type=hidden]), select, textarea, a[href]")).filter((el) => {
      if (el.disabled || el.closest("[hidden]")) return false;
      const style = getComputedStyle(el);
      return el.getClientRects().length > 0 && style.visibility !== "hidden" && style.display !== "none";
    });
    for (const el of controls) {
      // Reachable: once scrolled to, it lies inside the window and a press at its middle lands on it.
      el.scrollIntoView({ block: "center", inline: "center" });
      const r = el.getBoundingClientRect();
      const name = (el.getAttribute("aria-label") || el.textContent || el.getAttribute("placeholder") || el.tagName).trim().slice(0, 40);
      if (r.width < 1 || r.height < 1) continue;
      if (r.right <= 0 || r.bottom <= 0 || r.left >= W || r.top >= H) {
        faults.push(`"${name}" cannot be scrolled into the window`);
        continue;
      }
      const x = Math.min(Math.max(r.left + r.width / 2, 0), W - 1);
      const y = Math.min(Math.max(r.top + r.height / 2, 0), H - 1);
      const hit = document.elementFromPoint(x, y);
      if (!hit || !(hit === el || el.contains(hit) || hit.contains(el) || hit.closest("label")?.contains(el))) {
        faults.push(`"${name}" is covered by ${hit ? hit.tagName.toLowerCase() + "." + String(hit.className).split(" ")[0] : "nothing"}`);
      }
    }
    window.scrollTo(0, 0);
    return faults;
  });
}

/** axe-core's serious and critical findings on the page as it stands. */
async function axeFindings(page) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.addScriptTag({ path: AXE });
  return page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ["violations"] });
    return r.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(" | ")}`);
  });
}

/** Checks the page as it stands and keeps a screenshot. */
async function check(run, page, size, step) {
  await page.waitForTimeout(150);
  const faults = await layoutFaults(page);
  const findings = await axeFindings(page);
  await run.shot(page, `layout-${size.name}-${step}`);
  const all = [...faults, ...findings.map((f) => "axe: " + f)];
  if (all.length > 0) fail(`${size.width} × ${size.height}, ${step}:\n  ` + all.join("\n  "));
}

async function topDialog(page) {
  return page.evaluate(() => {
    const all = document.querySelectorAll('[role="dialog"]');
    return all.length ? all[all.length - 1].getAttribute("aria-label") : null;
  });
}

async function openMenuItem(page, menu, item) {
  await page.locator(`[data-menu="${menu}"]`).click();
  await page.getByRole("menuitem", { name: item }).click();
}

const SQLITE = "/usr/bin/sqlite3";

/**
 * Opens the page as on a first visit, with the connect screen and the tour
 * to come: the page's storage cleared, and the data folder's record of the
 * connect screen turned away (kept for all its pages) gone too.
 */
async function firstVisit(run, page, address) {
  execFileSync(SQLITE, ["-cmd", ".timeout 5000", join(run.home, "vorlen.sqlite"), "DELETE FROM kv WHERE key='connect_dismissed'"]);
  await page.goto(address);
  await page.evaluate(() => {
    localStorage.clear();
    sessionStorage.clear();
  });
  await page.goto(address);
}

async function walkSize(run, page, address, size) {
  log(`${size.width} × ${size.height}`);
  await page.setViewportSize({ width: size.width, height: size.height });
  // A first visit: the connect screen, then the tour.
  await firstVisit(run, page, address);
  await page.locator('[role="dialog"][aria-label="Connect an AI"]').waitFor();
  await check(run, page, size, "connect");
  await page.getByRole("button", { name: "Not now" }).click();
  await page.locator('[role="dialog"][aria-label="How your village works"]').waitFor();
  await check(run, page, size, "tour");
  await page.keyboard.press("Escape");
  if ((await topDialog(page)) !== null) fail(`${size.name}: Escape left the tour open`);

  const narrow = size.width < 768;
  for (const tab of narrow ? NARROW_TABS : WIDE_TABS) {
    const bar = narrow ? page.locator("nav.switcher") : page.locator("nav.tabs");
    await bar.getByRole("tab", { name: new RegExp("^" + tab) }).click();
    // The tabs are a tab list that says which one is chosen.
    const chosen = await bar.locator('[role="tablist"] [role="tab"][aria-selected="true"]').allTextContents();
    if (chosen.length !== 1 || !chosen[0].startsWith(tab)) fail(`${size.name}: after ${tab}, the selected tabs are ${JSON.stringify(chosen)}`);
    await check(run, page, size, "tab-" + tab.toLowerCase());
  }
  // The shop unfolded over the village, as it opens by itself once the
  // stores hold goods: read by axe (its hints, the later eras' tabs), and
  // the message field under the village never covered, not even in part.
  const tabsBar = narrow ? page.locator("nav.switcher") : page.locator("nav.tabs");
  await tabsBar.getByRole("tab", { name: /^VILLAGE/ }).click();
  const unfold = page.getByRole("button", { name: "SHOP ›" });
  if (await unfold.isVisible()) await unfold.click();
  await page.locator("aside.shop").waitFor();
  await page.locator('aside.shop [role="tab"].later').first().waitFor();
  const covered = await page.locator("textarea.composer-text:visible").first().evaluate((el) => {
    const r = el.getBoundingClientRect();
    const out = [];
    for (const fx of [0.02, 0.25, 0.5, 0.75, 0.98]) {
      for (const fy of [0.1, 0.5, 0.9]) {
        const x = r.left + r.width * fx;
        const y = r.top + r.height * fy;
        const hit = document.elementFromPoint(x, y);
        if (hit !== el) out.push(`${Math.round(x)},${Math.round(y)} lies under ${hit ? hit.tagName.toLowerCase() + "." + String(hit.className).split(" ")[0] : "nothing"}`);
      }
    }
    return out;
  });
  if (covered.length) fail(`${size.name}: with the shop open, the message field is covered: ${covered.join("; ")}`);
  await check(run, page, size, "shop");
  await page.getByRole("button", { name: "Fold the shop" }).click();

  // The agent's details open above its chat, which keeps its tabs whole.
  await (narrow ? page.locator("nav.switcher") : page.locator("nav.tabs")).getByRole("tab", { name: /^CHAT/ }).click();
  await page.getByRole("button", { name: "details" }).click();
  const tabsHeight = await page.locator(".inspector-tabs:visible").evaluate((el) => el.getBoundingClientRect().height);
  if (tabsHeight < 30) fail(`${size.name}: with the details open, CHAT/NOTES/ARCHIVE are ${Math.round(tabsHeight)} px high`);
  await check(run, page, size, "details");
  await page.getByRole("button", { name: "details" }).click();
  // The chat model's box shows its choice whole.
  const cut = await page.locator(".chat-model select:visible").evaluate((el) => {
    const probe = document.createElement("span");
    probe.style.cssText = "position:absolute;visibility:hidden;white-space:pre;font:" + getComputedStyle(el).font;
    probe.textContent = el.options[el.selectedIndex]?.text ?? "";
    document.body.append(probe);
    const need = probe.getBoundingClientRect().width;
    probe.remove();
    return need > el.clientWidth - 8 ? `"${probe.textContent}" needs ${Math.round(need)} px in a box of ${el.clientWidth}` : null;
  });
  if (cut && size.width >= 768) fail(`${size.name}: the chat model's box is cut: ${cut}`);
  // The slash-command list lies wholly inside the window.
  const composer = page.locator("textarea.composer-text:visible").first();
  await composer.fill("/");
  const palette = page.locator(".palette:visible");
  await palette.waitFor();
  const box = await palette.boundingBox();
  if (!box || box.y < 0 || box.y + box.height > size.height || box.x < 0 || box.x + box.width > size.width) {
    fail(`${size.name}: the slash-command list lies outside the window: ${JSON.stringify(box)}`);
  }
  await check(run, page, size, "palette");
  await composer.fill("");
  for (const [menu, item] of MENU_PANELS) {
    await openMenuItem(page, menu, item);
    await check(run, page, size, "panel-" + item.replace(/[^a-z]+/gi, "-").toLowerCase());
  }
  // The menus, open.
  for (const menu of ["dunmir", "session", "view"]) {
    await page.locator(`[data-menu="${menu}"]`).click();
    await check(run, page, size, "menu-" + menu);
    await page.keyboard.press("Escape");
  }
  // The dialogs a new user meets first.
  await page.getByRole("button", { name: "+ NEW AGENT" }).click();
  await check(run, page, size, "new-agent");
  await page.keyboard.press("Escape");
  await openMenuItem(page, "dunmir", "Rename this dunmir…");
  await check(run, page, size, "ask");
  // An answer that cannot be taken says why in the dialog, which stays.
  await page.locator('[role="dialog"] input').fill("");
  await page.keyboard.press("Enter");
  await page.locator('[role="dialog"] [role="alert"]', { hasText: "Type a name first." }).waitFor();
  await check(run, page, size, "ask-error");
  await page.keyboard.press("Escape");
  if ((await topDialog(page)) !== null) fail(`${size.name}: a dialog stayed open`);
}

// ---- The keyboard table (desktop size) ----

/** What has focus: inside which dialog, and a short name. */
async function focusState(page) {
  return page.evaluate(() => {
    const a = document.activeElement;
    const dialog = a?.closest('[role="dialog"]');
    return {
      dialog: dialog ? dialog.getAttribute("aria-label") : null,
      name: a ? (a.getAttribute("aria-label") || a.getAttribute("data-menu") || a.labels?.[0]?.textContent || a.textContent || a.tagName).trim().slice(0, 40) : null,
      tabbables: dialog
        ? Array.from(dialog.querySelectorAll("a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled])")).filter(
            (el) => el.getClientRects().length > 0,
          ).length
        : 0,
    };
  });
}

async function dialogKeys(page, c) {
  await c.open(page);
  await page.locator(`[role="dialog"][aria-label="${c.label}"]`).waitFor();
  await page.waitForTimeout(100);
  const first = await focusState(page);
  if (first.dialog !== c.label) fail(`${c.label}: focus is not inside the dialog when it opens (it is on ${first.name})`);
  if (c.first && first.name !== c.first) fail(`${c.label}: the first focus is "${first.name}", not "${c.first}"`);
  // Tab goes round inside: after as many presses as there are controls, focus is back where it began.
  const count = Math.max(first.tabbables, 1);
  for (let i = 0; i < count; i++) {
    await page.keyboard.press("Tab");
    const s = await focusState(page);
    if (s.dialog !== c.label) fail(`${c.label}: Tab ${i + 1} left the dialog for "${s.name}"`);
  }
  const round = await focusState(page);
  if (round.name !== first.name) fail(`${c.label}: ${count} Tabs came to "${round.name}", not back to "${first.name}"`);
  for (let i = 0; i < count; i++) {
    await page.keyboard.press("Shift+Tab");
    const s = await focusState(page);
    if (s.dialog !== c.label) fail(`${c.label}: Shift+Tab ${i + 1} left the dialog for "${s.name}"`);
  }
  const back = await focusState(page);
  if (back.name !== first.name) fail(`${c.label}: ${count} Shift+Tabs came to "${back.name}", not back to "${first.name}"`);
  await page.keyboard.press("Escape");
  await page.waitForTimeout(100);
  if (c.escapes) {
    if ((await topDialog(page)) === c.label) fail(`${c.label}: Escape did not close it`);
    const after = await focusState(page);
    if (c.returnsTo && after.name !== c.returnsTo) fail(`${c.label}: focus went to "${after.name}", not back to "${c.returnsTo}"`);
  } else if ((await topDialog(page)) !== c.label) {
    fail(`${c.label}: Escape closed a dialog that has no way out`);
  }
}

async function menuKeys(page, menu, next) {
  const button = page.locator(`[data-menu="${menu}"]`);
  await button.focus();
  await page.keyboard.press("ArrowDown");
  const items = page.locator(`#menu-${menu} > [role="menuitem"], #menu-${menu} > [role="group"] > [role^="menuitem"], #menu-${menu} > .submenu > [role="menuitem"]`);
  const names = (await items.allTextContents()).map((t) => t.trim());
  const focused = async () => (await page.evaluate(() => document.activeElement?.textContent?.trim() ?? ""));
  const enabled = await items.evaluateAll((els) => els.filter((e) => !e.disabled).map((e) => e.textContent.trim()));
  const cases = [
    ["opened with ArrowDown", null, enabled[0]],
    ["ArrowDown", "ArrowDown", enabled[1]],
    ["End", "End", enabled[enabled.length - 1]],
    ["ArrowDown from the last", "ArrowDown", enabled[0]],
    ["ArrowUp from the first", "ArrowUp", enabled[enabled.length - 1]],
    ["Home", "Home", enabled[0]],
  ];
  for (const [name, key, want] of cases) {
    if (key) await page.keyboard.press(key);
    const got = await focused();
    if (got !== want) fail(`menu ${menu}, ${name}: focus is on "${got}", not "${want}" (items: ${names.join(", ")})`);
  }
  await page.keyboard.press("Escape");
  if ((await page.locator(`#menu-${menu}`).count()) !== 0) fail(`menu ${menu}: Escape did not close it`);
  if ((await page.evaluate(() => document.activeElement?.getAttribute("data-menu"))) !== menu) fail(`menu ${menu}: Escape did not give focus back to its button`);
  // ArrowUp opens on the last item; Right moves to the next menu of the bar.
  await page.keyboard.press("ArrowUp");
  if ((await focused()) !== enabled[enabled.length - 1]) fail(`menu ${menu}: ArrowUp did not open it on its last item`);
  await page.keyboard.press("ArrowRight");
  if ((await page.locator(`#menu-${next}`).count()) !== 1) fail(`menu ${menu}: ArrowRight did not move to ${next}`);
  await page.keyboard.press("Escape");
  // Tab closes the menu and moves on.
  await button.focus();
  await page.keyboard.press("Enter");
  await page.keyboard.press("Tab");
  if ((await page.locator(`#menu-${menu}`).count()) !== 0) fail(`menu ${menu}: Tab did not close it`);
}

async function keyboardTable(run, page, address) {
  await page.setViewportSize({ width: 1440, height: 900 });
  await firstVisit(run, page, address);
  const dialogs = [
    // The connect screen opens by itself on a fresh village; Escape is "Not now".
    { label: "Connect an AI", open: async () => {}, escapes: true },
    { label: "How your village works", open: async () => {}, first: "Next", escapes: true },
    { label: "New agent", open: (p) => p.getByRole("button", { name: "+ NEW AGENT" }).click(), first: "Name", escapes: true, returnsTo: "+ NEW AGENT" },
    {
      label: "Rename the dunmir",
      open: (p) => openMenuItem(p, "dunmir", "Rename this dunmir…"),
      escapes: true,
      returnsTo: "dunmir",
    },
    {
      label: "Save the village",
      open: (p) => openMenuItem(p, "session", "Save village…"),
      escapes: true,
      returnsTo: "session",
    },
  ];
  for (const c of dialogs) {
    log("keys:", c.label);
    await dialogKeys(page, c);
  }
  const menus = ["dunmir", "session", "view"];
  for (let i = 0; i < menus.length; i++) {
    log("keys: menu", menus[i]);
    await menuKeys(page, menus[i], menus[(i + 1) % menus.length]);
  }
  // The Load village submenu: Right opens it, Left closes it back to its item.
  await page.locator('[data-menu="session"]').focus();
  await page.keyboard.press("ArrowDown");
  const load = page.getByRole("menuitem", { name: /^Load village/ });
  await load.focus();
  await page.keyboard.press("ArrowRight");
  await page.locator(".menu-items.sub").waitFor();
  await page.keyboard.press("ArrowLeft");
  if ((await page.locator(".menu-items.sub").count()) !== 0) fail("Load village: Left did not close the submenu");
  if (!(await load.evaluate((el) => el === document.activeElement))) fail("Load village: focus did not come back to its item");
  await page.keyboard.press("Escape");
  await run.shot(page, "layout-keys-done");

  // The merge dialog needs a second agent: build one, then merge from it.
  await page.getByRole("button", { name: "+ NEW AGENT" }).click();
  await page.getByLabel("Name").fill("keeper");
  await page.getByRole("button", { name: "Build the cottage" }).click();
  await page.locator('[role="dialog"][aria-label="New agent"]').waitFor({ state: "detached" });
  await page.locator("nav.tabs").getByRole("tab", { name: /^CHAT/ }).click();
  const merge = page.getByRole("button", { name: "MERGE…" });
  await merge.waitFor();
  log("keys: Merge agents");
  await dialogKeys(page, { label: "Merge agents", open: () => merge.click(), escapes: true, returnsTo: "MERGE…" });
  await merge.click();
  await check(run, page, { name: "desktop", width: 1440, height: 900 }, "merge");
  await page.keyboard.press("Escape");
}

/**
 * The village's name over the view, with the shop folded and unfolded: each
 * of its lines lies inside the window and clear of the shop in the corner
 * (or under a shop that covers the whole view).
 */
async function nameClearOfShop(page, size) {
  const narrow = size.width < 768;
  await (narrow ? page.locator("nav.switcher") : page.locator("nav.tabs")).getByRole("tab", { name: /^VILLAGE/ }).click();
  for (const state of ["folded", "unfolded"]) {
    const toggle = page.getByRole("button", { name: state === "folded" ? "Fold the shop" : "SHOP ›" });
    if (await toggle.isVisible()) await toggle.click();
    await page.locator(state === "folded" ? ".shop.folded" : "aside.shop").waitFor();
    await page.waitForTimeout(150);
    const faults = await page.evaluate(() => {
      const shown = (sel) => Array.from(document.querySelectorAll(sel)).find((el) => el.getClientRects().length > 0);
      const name = shown(".village-caption h2");
      const shop = shown(".shop");
      if (!name || !shop) return [`no ${name ? "shop" : "name"} in sight`];
      const s = shop.getBoundingClientRect();
      // A phone's unfolded shop covers the whole view, the name with it.
      if (s.left <= 16) return [];
      const range = document.createRange();
      range.selectNodeContents(name);
      const out = [];
      for (const r of range.getClientRects()) {
        if (r.width < 1) continue;
        const where = `${Math.round(r.left)},${Math.round(r.top)} to ${Math.round(r.right)},${Math.round(r.bottom)}`;
        if (r.left < 0 || r.right > window.innerWidth) out.push(`a line of the name leaves the window: ${where}`);
        if (r.left < s.right && r.right > s.left && r.top < s.bottom && r.bottom > s.top) out.push(`a line of the name runs under the shop: ${where}`);
      }
      return out;
    });
    if (faults.length) fail(`${size.name}, the shop ${state}: ${faults.join("; ")}`);
  }
}

/**
 * The prompt to place the new agent's cottage, where it shows, lies inside
 * the village view with its buttons: read before the walk over the controls,
 * which scrolls even a view that hides its overflow to bring one in.
 */
async function hintInView(page, size) {
  await page.waitForTimeout(150);
  const fault = await page.evaluate(() => {
    const shown = (sel) => Array.from(document.querySelectorAll(sel)).find((el) => el.getClientRects().length > 0);
    const hint = shown(".placing-hint");
    const view = hint?.closest(".village-view");
    if (!hint || !view) return null;
    const h = hint.getBoundingClientRect();
    const v = view.getBoundingClientRect();
    const inside = (r) => r.left >= v.left - 1 && r.right <= v.right + 1;
    const out = [hint, ...hint.querySelectorAll("button")].filter((el) => !inside(el.getBoundingClientRect()));
    if (out.length === 0) {
      // A long name fills the free part of the view rather than running
      // down it in a narrow column.
      // It keeps clear of the shop in its corner, folded or not.
      const shop = shown(".shop")?.getBoundingClientRect();
      const free = shop && shop.left > v.left + 16 ? shop.left - v.left : v.width;
      if (shop && shop.left > v.left + 16 && h.right > shop.left && h.top < shop.bottom && h.bottom > shop.top)
        return `the placing prompt (${Math.round(h.left)} to ${Math.round(h.right)}) runs under the shop (${Math.round(shop.left)} to ${Math.round(shop.right)})`;
      if (h.width >= 0.6 * free) return null;
      return `the placing prompt is ${Math.round(h.width)}px wide, of ${Math.round(free)}px free`;
    }
    return `the placing prompt (${Math.round(h.left)} to ${Math.round(h.right)}) leaves the view (${Math.round(v.left)} to ${Math.round(v.right)}): ${out.map((el) => el.textContent.trim().slice(0, 20) || "the prompt").join(", ")}`;
  });
  if (fault) fail(`${size.name}: ${fault}`);
}

/**
 * The name over the new agent's cottage, shown while the cottage grows,
 * keeps to a label's width inside the view and clear of the shop. It shows
 * for a few seconds only, so it is read first at each size.
 */
async function tagClearOfShop(page, size, name) {
  // A shop folded just now brings the view back a frame or two later.
  await page.locator(".cottage-tag").filter({ visible: true }).first().waitFor({ timeout: 3_000 }).catch(() => {});
  // The camera flies to the new cottage, its name with it: read where it
  // comes to rest (or once it is gone), not where a slow machine's flight
  // has carried it so far.
  await page
    .waitForFunction(
      () => {
        const tag = Array.from(document.querySelectorAll(".cottage-tag")).find((el) => el.getClientRects().length > 0);
        if (!tag) return true;
        const r = tag.getBoundingClientRect();
        const at = `${Math.round(r.left)},${Math.round(r.top)}`;
        const still = window.__tagAt === at;
        window.__tagAt = at;
        return still;
      },
      null,
      { polling: 250, timeout: 5_000 },
    )
    .catch(() => {});
  const faults = await page.evaluate((name) => {
    const shown = (sel) => Array.from(document.querySelectorAll(sel)).find((el) => el.getClientRects().length > 0);
    const tag = shown(".cottage-tag");
    if (!tag) {
      // On a slow machine the name's few seconds may be over before it is
      // read: its width is then read from a label of the same kind.
      const view = shown(".village-view");
      if (!view) return ["no village view"];
      const probe = document.createElement("div");
      probe.className = "cottage-tag";
      probe.style.position = "absolute";
      probe.textContent = name;
      view.appendChild(probe);
      const w = probe.getBoundingClientRect().width;
      probe.remove();
      return w > 320 ? [`the name over a cottage is ${Math.round(w)}px wide`] : [];
    }
    const view = tag.closest(".village-view");
    if (!view) return ["the name over the new cottage is outside the village view"];
    const t = tag.getBoundingClientRect();
    const v = view.getBoundingClientRect();
    const where = `${Math.round(t.left)} to ${Math.round(t.right)}`;
    const out = [];
    if (t.width > 320) out.push(`the name over the cottage is ${Math.round(t.width)}px wide (${where})`);
    if (t.left < v.left - 1 || t.right > v.right + 1) out.push(`the name over the cottage (${where}) leaves the view (${Math.round(v.left)} to ${Math.round(v.right)})`);
    const shop = shown(".shop");
    const s = shop?.getBoundingClientRect();
    // A phone's unfolded shop covers the whole view, the name with it.
    if (s && s.left > 16 && t.left < s.right && t.right > s.left && t.top < s.bottom && t.bottom > s.top)
      out.push(`the name over the cottage (${where}) runs under the shop (${Math.round(s.left)} to ${Math.round(s.right)})`);
    return out;
  }, name);
  if (faults.length) fail(`${size.name}: ${faults.join("; ")}`);
}

/**
 * The longest settlement name there can be (80 characters, most of it one
 * word) and a long agent name (one word) must leave the page unscrolled sideways and
 * the menus and tabs in reach, and the settlement's name over the village
 * clear of the shop.
 */
async function longName(run, page, address) {
  const name = "The Dunmir of " + "Northernmostwindswepthighlands".repeat(3).slice(0, 66);
  const agent = "Quartermaster".repeat(12);
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.goto(address);
  await page.locator("nav.menubar").waitFor();
  await dismissGuidance(page);
  log("a long name");
  await openMenuItem(page, "dunmir", "Rename this dunmir…");
  const dialog = page.locator('form.dialog[aria-label="Rename the dunmir"]');
  await dialog.locator("input").fill(name);
  await dialog.locator('button[type="submit"]').click();
  await page.locator(".toast", { hasText: "This is " + name + " now." }).waitFor();
  await page.locator(".toast").waitFor({ state: "detached" });
  // Before the new agent, whose cottage waits to be placed over the view.
  for (const size of SIZES) {
    await page.setViewportSize({ width: size.width, height: size.height });
    await nameClearOfShop(page, size);
  }
  await page.setViewportSize({ width: 1440, height: 900 });
  await openMenuItem(page, "dunmir", "New agent…");
  const made = page.locator('[role="dialog"][aria-label="New agent"]');
  await made.getByLabel("Name").fill(agent);
  await made.getByLabel("What it does").fill("Keeps the stores.");
  await made.getByRole("button", { name: "Build the cottage" }).click();
  await page.locator(".inspector-head h2.slug:visible", { hasText: agent.toUpperCase() }).waitFor();
  // The shop is unfolded from the walk above; a phone's covers the view, so
  // there it is folded to bring the cottage into sight.
  for (const size of [SIZES[0], SIZES[2]]) {
    await page.setViewportSize({ width: size.width, height: size.height });
    if (size.width < 768) await page.getByRole("button", { name: "Fold the shop" }).click();
    await tagClearOfShop(page, size, agent);
    await hintInView(page, size);
    await run.shot(page, `layout-${size.name}-placing-long-name`);
  }
  await page.getByRole("button", { name: "SHOP ›" }).click();
  await page.locator("aside.shop").waitFor();
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.locator(".toast").waitFor({ state: "detached" });
  for (const size of SIZES) {
    await page.setViewportSize({ width: size.width, height: size.height });
    await hintInView(page, size);
    await check(run, page, size, "long-name");
  }
}

// A hang guard: beside the village view's runs on two busy cores the walk
// takes three to four minutes, and with a second suite's browsers on the
// same two cores more than eight.
await runE2e(
  900_000,
  async (run) => {
    const address = await run.start();
    const page = await run.page();
    page.setDefaultTimeout(STEP_MS);
    for (const size of SIZES) await walkSize(run, page, address, size);
    await keyboardTable(run, page, address);
    await longName(run, page, address);
  },
  { tools: [[SQLITE, "sqlite3"]] },
);
