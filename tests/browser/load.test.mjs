// The page under a flood of trace records: a client sends command after
// command until the page has taken 5,000 records, while keys are typed on
// the page. The page's main thread must never be blocked for more than
// 200 ms (a long-task observer in the page), every key must be handled
// within 100 ms of reaching the page, and the logs must keep only the rows
// in view on the page while holding every line for the filter.
//
//   PANDEL_SIM=<pandel-sim> node --test load.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { connectWhenUp, frame, launchChromium, sleep, startSim, stop, waitFor as pollFor } from "./support.mjs";

const SIM = process.env.PANDEL_SIM;
assert.ok(SIM, "PANDEL_SIM names the pandel-sim program");

const RECORDS = 5000;
// The flood takes its time: a minute at most, looked at every 50 ms.
function waitFor(what, condition, ms = 60000) {
  return pollFor(what, condition, ms, 50);
}

let dir, sim, url, browser, page, phone;

before(async () => {
  dir = mkdtempSync(path.join(os.tmpdir(), "pandel-browser-load-"));
  const started = startSim(SIM, dir, ["--virtual-clock"]);
  sim = started.child;
  url = await waitFor("the page's address", started.url);
  phone = await connectWhenUp(started.socket, 60000);
  phone.on("data", () => {}); // its key packets are read and dropped
  browser = await launchChromium();
  page = await browser.newPage({ viewport: { width: 1280, height: 960 } });
  await page.goto(url);
  await page.waitForFunction(() => document.querySelector("#server").textContent === "running");
  // What the page measures of itself: every task over 50 ms, how long each
  // key waited before its handler ran, and the records it has taken.
  await page.evaluate(() => {
    window.load = { longest: 0, tasks: 0, keyWaits: [], records: 0, lastScreen: 0 };
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) {
        load.tasks++;
        load.longest = Math.max(load.longest, e.duration);
      }
    }).observe({ type: "longtask", buffered: true });
    window.addEventListener("keydown", (e) => load.keyWaits.push(performance.now() - e.timeStamp), true);
    net.traceListeners.push((r) => {
      load.records++;
      const screen = /<MLine (\d+)/.exec(r.line);
      if (screen) load.lastScreen = Math.max(load.lastScreen, Number(screen[1]));
    });
  });
});

after(async () => {
  await browser?.close();
  phone?.destroy();
  await stop(sim);
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test("5,000 trace records leave the page answering keys, its main thread never blocked over 200 ms", async () => {
  const seen = () => page.evaluate(() => load.records);
  const start = await seen();
  // Screens as fast as the socket takes them, in bursts: each is a command,
  // the device requests of its frame and the frame.
  let sent = 0, flooding = true;
  const flood = (async () => {
    while (flooding && (await seen()) - start < RECORDS) {
      const burst = [];
      for (let i = 0; i < 40; i++) burst.push(frame("T", `disp\n<MLine ${++sent}\n<Mof the flood\n`));
      phone.write(Buffer.concat(burst));
      await sleep(20);
    }
  })();
  // Keys on the page meanwhile, as a person types them.
  let typed = 0;
  while ((await seen()) - start < RECORDS) {
    await page.keyboard.press("5");
    typed++;
    await sleep(150);
  }
  flooding = false;
  await flood;
  await waitFor("the flood's last screen on the page", () => page.evaluate((n) => load.lastScreen === n, sent));

  const m = await page.evaluate(() => load);
  console.log(`${m.records - start} records, ${typed} keys waiting ${m.keyWaits.map((w) => w.toFixed(1))} ms, ` +
    `${m.tasks} tasks over 50 ms, the longest ${m.longest.toFixed(0)} ms`);
  assert.ok(m.records - start >= RECORDS, `${m.records - start} records`);
  assert.ok(typed >= 3, `${typed} keys typed during the flood`);
  assert.equal(m.keyWaits.length, typed);
  const worstKey = Math.max(...m.keyWaits);
  assert.ok(worstKey < 100, `a key waited ${worstKey.toFixed(1)} ms for the page (${m.keyWaits.map((w) => w.toFixed(0))})`);
  assert.ok(m.longest <= 200, `the main thread was blocked for ${m.longest.toFixed(0)} ms (${m.tasks} tasks over 50 ms)`);

  // Only the rows in view are on the page; the log keeps its last lines.
  const shape = await page.evaluate(() => {
    const view = document.querySelector("#trace");
    return { rows: view.querySelector(".rows").textContent.split("\n").length,
      fit: Math.ceil(view.clientHeight / 17), kept: view.lineView.lines.length };
  });
  assert.ok(shape.rows <= shape.fit + 10, `${shape.rows} rows on the page for ${shape.fit} in view`);
  assert.ok(shape.kept <= 5500, `${shape.kept} lines kept`);
  const last = `Line ${sent}`;
  assert.ok(await page.evaluate((l) => document.querySelector("#trace").lineView.text().includes(l), last));
  // The filter finds the flood's last screen and shows it on the page.
  await page.fill("#tracefilter", `"disp\\n<MLine ${sent}\\n`);
  await waitFor("the filtered line on the page", () =>
    page.evaluate((l) => document.querySelector("#trace .rows").textContent.includes(l), last));
});
