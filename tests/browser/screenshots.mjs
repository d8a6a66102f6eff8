// Renders the README's pictures of the simulator's page with the demo
// phone: docs/sim-idle.png, sim-dial.png, sim-menu.png, sim-name.png,
// sim-pin.png and sim-dimmed.png. Run through screenshots.sh.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const [SIM, DEMO, CHROMIUM] = [process.env.PANDEL_SIM, process.env.DEMO_PHONE, process.env.CHROMIUM];
const docs = process.argv[2];
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

const dir = mkdtempSync(path.join(os.tmpdir(), "pandel-shots-"));
const socket = path.join(dir, "p.0");
const sim = spawn(SIM, ["--state", path.join(dir, "state"), "--socket", socket, "--port", "0",
  "--virtual-clock"], { stdio: ["ignore", "pipe", "inherit"] });
let out = "";
sim.stdout.on("data", (d) => { out += d; });
while (!/http:\/\/127\.0\.0\.1:\d+\//.test(out)) await sleep(20);
const url = out.match(/http:\/\/127\.0\.0\.1:\d+\//)[0];
const demo = spawn(DEMO, ["--socket", socket], { stdio: "inherit" });

const browser = await chromium.launch({
  executablePath: CHROMIUM, headless: true,
  args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync"],
});
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 940 } });
  await page.goto(url);
  const state = async () => (await fetch(new URL("/api/state", url))).json();
  // The demo answers keys from its own process: wait until nothing has been
  // drawn for a while and the page shows the last frame.
  async function settle() {
    let last = -1;
    for (;;) {
      const s = await state();
      if (s.frame === last && s.frame > 2) break;
      last = s.frame;
      await sleep(300);
    }
    await page.waitForFunction((k) => {
      const img = document.querySelector("#panel");
      return Number(img.dataset.frame) >= k && img.complete;
    }, last);
    await sleep(300); // the dimming transition
  }
  const keys = async (...codes) => {
    for (const c of codes) await page.locator(`button.key[data-code="${c}"]`).click();
    await settle();
  };
  const shot = (name) => page.screenshot({ path: path.join(docs, `sim-${name}.png`) });

  await settle();
  await shot("idle");
  await keys(34, 51, 34, 34, 66, 66, 66); // 0 7 0 0 5 5 5
  await shot("dial");
  await keys(1, 17, 98); // back to idle, OK: the menu, down to the second item
  await shot("menu");
  await keys(17, 82, 82, 82, 82, 82, 82, 65, 65, 65, 65); // "Enter a name": 2 x6 = B, 6 x4 = o
  await shot("name");
  await keys(1, 98, 17, 83, 82, 81); // back to the menu, "Change PIN", 1 2 3
  await shot("pin");
  await page.click("text=+30 s");
  await settle();
  await shot("dimmed");
} finally {
  await browser.close();
  demo.kill("SIGTERM");
  sim.kill("SIGTERM");
  await new Promise((ok) => sim.once("exit", ok));
  rmSync(dir, { recursive: true, force: true });
}
