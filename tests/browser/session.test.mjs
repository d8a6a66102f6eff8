// A session clicked through on the simulator's page becomes a regression
// test: the demo phone runs on a real-clock simulator, the page records
// dialling, the menu, a name in letter mode and the display dimming, with
// golden frames marked on the way. The script then replays on a fresh
// virtual-clock simulator, on its own and with the demo phone playing its
// client, and fails at the right line with a difference picture when the
// demo has one character of a screen changed. A recording started with a
// client already connected warns on the page and offers a power cycle.
//
//   PANDEL_SIM=<pandel-sim> PANDELCTL=<pandelctl> DEMO_PHONE=<demo_phone> \
//   DEMO_PHONE_CHANGED=<the same with "Your nane"> node --test session.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { launchChromium, sleep, startSim as startSimOf, stop, waitFor } from "./support.mjs";

const SIM = process.env.PANDEL_SIM;
const PANDELCTL = process.env.PANDELCTL;
const DEMO = process.env.DEMO_PHONE;
const CHANGED = process.env.DEMO_PHONE_CHANGED;
assert.ok(SIM && PANDELCTL && DEMO && CHANGED, "PANDEL_SIM, PANDELCTL, DEMO_PHONE and DEMO_PHONE_CHANGED name the programs");
// The idle screen shows a clock; a fixed one keeps its frames the same.
const CLOCK = ["--clock", "12:00"];

const startSim = (dir, extra) => startSimOf(SIM, dir, extra);

let dir, recorded, replayer, demo, browser, page;

before(async () => {
  dir = mkdtempSync(path.join(os.tmpdir(), "pandel-session-"));
  recorded = startSim(path.join(dir), []);
  const url = await waitFor("the page's address", recorded.url);
  browser = await launchChromium();
  page = await browser.newPage({ viewport: { width: 1280, height: 960 } });
  await page.goto(url);
});

after(async () => {
  await browser?.close();
  await stop(demo);
  await stop(recorded?.child);
  await stop(replayer?.child);
  if (dir) rmSync(dir, { recursive: true, force: true });
});

async function api(url, p) { return (await fetch(new URL(p, url))).json(); }
// The server has drawn what the last key caused: the frame count holds still.
async function settled(url) {
  await waitFor("a quiet server", async () => {
    const a = await api(url, "/api/state");
    await sleep(150);
    const b = await api(url, "/api/state");
    return a.frame === b.frame && a.frame > 0;
  });
}
function ctl(socket, args) {
  return spawnSync(PANDELCTL, ["--socket", socket, "sim", ...args], { encoding: "utf8", timeout: 120000 });
}

test("a session clicked through on the page replays exactly, and a changed screen fails at its frame", async () => {
  const url = recorded.url();
  // Record first, then start the phone, so that the script holds its whole run.
  await page.click("#session");
  await waitFor("the recording", async () => (await page.textContent("#sessionnote")).startsWith("recording into"));
  demo = spawn(DEMO, ["--socket", recorded.socket, ...CLOCK], { stdio: "ignore" });
  await waitFor("the phone's idle screen", async () => (await api(url, "/api/state")).frame >= 3);
  await sleep(300);
  await settled(url);
  await page.click("#mark"); // idle
  await settled(url);

  // Dial 1 2 3, then back to idle.
  for (const k of ["1", "2", "3"]) { await page.keyboard.press(k); await settled(url); }
  await page.click("#mark"); // dial
  await page.keyboard.press("Escape");
  await settled(url);

  // The menu, down to "Enter a name", chosen.
  await page.keyboard.press("Enter");
  await settled(url);
  await page.keyboard.press("ArrowDown");
  await settled(url);
  await page.click("#mark"); // menu
  await page.keyboard.press("Enter");
  await settled(url);

  // A name in letter mode: 5 5 5 (l), a second for the commit, 2 (a).
  for (const k of ["5", "5", "5"]) { await page.keyboard.press(k); await settled(url); }
  await sleep(1300);
  await page.keyboard.press("2");
  await settled(url);
  await page.click("#mark"); // name
  await settled(url);
  // Back to the menu before the letter is committed, then let the panel dim.
  await page.keyboard.press("Escape");
  await settled(url);
  await waitFor("the display to dim", async () => (await api(url, "/api/state")).dot?.[0] === 17, 40000);
  await sleep(300);

  await page.click("#session");
  const note = await waitFor("the recording's end", async () => {
    const t = await page.textContent("#sessionnote");
    return /golden frames$/.test(t) ? t : null;
  });
  const script = note.slice(0, note.indexOf(": "));
  assert.match(note, /4 golden frames$/);
  const text = readFileSync(script, "utf8");
  for (const part of ["client 1\nconnect\nwallpaper\n", "press 83  # 1\n", "expect K00011\n",
    "expect-frame frame-2.png\n", "expect C00012\n", "method alphabet\n", "advance 30000\nexpect-display dimmed\n"])
    assert.ok(text.includes(part), `the script holds ${JSON.stringify(part)}:\n${text}`);
  // The pause before the 2 was well over the multi-tap second: rounded to it
  // or to the function key's 1.5 s, never below.
  assert.match(text, /\nadvance 1[05]00\npress 82  # 2\n/);

  // On a fresh simulator with the virtual clock: the same packets and frames.
  await stop(demo);
  demo = null;
  replayer = startSim(mkdtempSync(path.join(dir, "replay-")), ["--virtual-clock"]);
  await waitFor("the replay simulator", replayer.url);
  assert.equal(ctl(replayer.socket, ["wait"]).status, 0);
  let run = ctl(replayer.socket, ["run", script]);
  assert.equal(run.status, 0, run.stderr);
  run = ctl(replayer.socket, ["run", script]);
  assert.equal(run.status, 0, run.stderr);

  // The demo phone itself playing the client: the same packets and frames.
  run = ctl(replayer.socket, ["run", "--client-program", [DEMO, ...CLOCK].join(" "), script]);
  assert.equal(run.status, 0, run.stderr);

  // A demo with one character of its name screen changed fails at that
  // screen's golden frame, with the picture of the difference.
  const report = path.join(dir, "report.xml");
  run = ctl(replayer.socket, ["run", "--junit", report, "--client-program", [CHANGED, ...CLOCK].join(" "), script]);
  assert.equal(run.status, 3, run.stderr);
  const lines = text.split("\n");
  const nameScreen = lines.findIndex((l) => l.includes("Your name"));
  const golden = lines.findIndex((l, i) => i > nameScreen && l.startsWith("expect-frame")) + 1;
  assert.ok(run.stderr.includes("client 1 sent i0052disp\\n<MYour nane"), run.stderr);
  assert.ok(run.stderr.includes(`${script}:${golden}: expect-frame frame-4.png: the frame differs`), run.stderr);
  assert.ok(existsSync(path.join(path.dirname(script), "frame-4.diff.png")));
  assert.match(readFileSync(report, "utf8"), /failures="1"/);
});

test("a recording started with a client already connected warns and offers a power cycle", async () => {
  const url = recorded.url();
  const early = spawn(PANDELCTL, ["--socket", recorded.socket, "text", "disp\\n<MEarly\\n", "+", "listen"],
    { stdio: "ignore" });
  try {
    await waitFor("the client on the page", async () => /clients: /.test(await page.textContent("#clients")));
    await page.click("#session");
    const note = await waitFor("the warning", async () => {
      const t = await page.textContent("#sessionnote");
      return /connected before it/.test(t) ? t : null;
    });
    assert.match(note, /^recording into .* · 1 client was connected before it: .*Power cycle/);
    assert.equal(await page.isVisible("#sessioncycle"), true);
    const boot = (await api(url, "/api/state")).boot;
    await page.click("#sessioncycle");
    await waitFor("the power cycle", async () => (await api(url, "/api/state")).boot > boot, 20000);
    assert.equal(await page.isVisible("#sessioncycle"), false);
    await page.click("#session");
    await waitFor("the recording's end", async () => /golden frames$/.test(await page.textContent("#sessionnote")));
  } finally {
    await stop(early);
  }
});
