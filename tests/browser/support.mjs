// What the browser tests share: waiting, the frame format, a simulator
// started on a state directory of its own, and headless Chromium.
import { spawn } from "node:child_process";
import net from "node:net";
import path from "node:path";
import { chromium } from "playwright-core";

export const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";

export const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

// Polls condition every `step` ms until it gives something, for at most ms.
export async function waitFor(what, condition, ms = 10000, step = 20) {
  const until = Date.now() + ms;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await sleep(step);
  }
}

export function frame(command, payload = "") {
  const body = Buffer.from(payload, "latin1");
  return Buffer.concat([Buffer.from(command + String(body.length).padStart(4, "0"), "latin1"), body]);
}

// pandel-sim on dir/state and the socket dir/p.0; url() is the page's
// address once the simulator has printed it.
export function startSim(sim, dir, extra = [], port = "0") {
  const socket = path.join(dir, "p.0");
  const child = spawn(sim, ["--state", path.join(dir, "state"), "--socket", socket, "--port", String(port), ...extra],
    { stdio: ["ignore", "pipe", "inherit"] });
  let out = "";
  child.stdout.on("data", (d) => { out += d; });
  return { child, socket, url: () => out.match(/http:\/\/127\.0\.0\.1:\d+\//)?.[0] };
}

export async function stop(child) {
  if (!child || child.exitCode !== null) return;
  child.kill("SIGTERM");
  await new Promise((ok) => child.once("exit", ok));
}

// A socket connected to the server on file, once it listens.
export function connectWhenUp(file, ms) {
  return waitFor(`the server on ${file}`, () => new Promise((ok) => {
    const s = net.connect(file);
    s.once("connect", () => ok(s));
    s.once("error", () => ok(null));
  }), ms);
}

export function launchChromium() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
}
