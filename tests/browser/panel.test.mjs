// The simulator's page in a real browser: Debian's Chromium, headless,
// driven by Playwright. Keys pressed on the page must reach a connected
// client as the right 'K', 'I' and 'C' packets, and the panel on the page
// must change as the server draws.
//
//   PANDEL_SIM=<pandel-sim> node --test panel.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { readFile } from "node:fs/promises";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { connectWhenUp, frame, launchChromium, sleep, startSim, stop, waitFor } from "./support.mjs";

const SIM = process.env.PANDEL_SIM;
assert.ok(SIM, "PANDEL_SIM names the pandel-sim program");

// ---- a client of the panel server, speaking the frame and packet format
class client {
  constructor(socket) {
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.packets = [];
    this.closed = false;
    socket.on("data", (d) => {
      this.buffer = Buffer.concat([this.buffer, d]);
      while (this.buffer.length >= 5) {
        const n = Number(this.buffer.subarray(1, 5).toString("latin1"));
        if (this.buffer.length < 5 + n) break;
        this.packets.push(this.buffer.subarray(0, 5 + n).toString("latin1"));
        this.buffer = this.buffer.subarray(5 + n);
      }
    });
    socket.on("close", () => { this.closed = true; });
  }
  static async connect(file) {
    return new client(await connectWhenUp(file));
  }
  send(command, payload) { this.socket.write(frame(command, payload)); }
  // Waits until n packets have come, and takes them.
  async take(n) {
    await waitFor(`${n} packet(s), have ${JSON.stringify(this.packets)}`, () => this.packets.length >= n);
    return this.packets.splice(0, n);
  }
  close() { this.socket.destroy(); }
}

// ---- the simulator and the browser
let dir, sim, url, browser, page, phone, startup;

before(async () => {
  dir = mkdtempSync(path.join(os.tmpdir(), "pandel-browser-"));
  const started = startSim(SIM, dir, ["--virtual-clock"]);
  sim = started.child;
  url = await waitFor("the page's address", started.url);
  phone = await client.connect(started.socket);
  browser = await launchChromium();
  page = await browser.newPage({ viewport: { width: 1280, height: 960 } });
  await page.goto(url);
  await shownFrame(1);
  startup = await rawFrame(); // the start-up picture, before any client draws
});

after(async () => {
  await browser?.close();
  phone?.close();
  await stop(sim);
  if (dir) rmSync(dir, { recursive: true, force: true });
});

async function state() {
  return (await fetch(new URL("/api/state", url))).json();
}
// Waits until the page shows frame n or a later one, and the image is loaded.
// Every trace record kept: /api/trace comes in pages, each naming the next.
async function wholeTrace() {
  const records = [];
  for (let after = "0"; after; ) {
    const answer = await fetch(new URL(`/api/trace?after=${after}`, url));
    records.push(...(await answer.json()));
    after = answer.headers.get("X-Trace-Next");
  }
  return records;
}

async function shownFrame(n) {
  await page.waitForFunction((k) => {
    const img = document.querySelector("#panel");
    return Number(img.dataset.frame) >= k && img.complete && img.naturalWidth === 160;
  }, n);
  return Number(await page.locator("#panel").getAttribute("data-frame"));
}
// The page has caught up with the last frame the server wrote.
async function pageIsCurrent() {
  const s = await waitFor("a quiet server", async () => {
    const a = await state();
    await sleep(50);
    const b = await state();
    return a.frame === b.frame ? b : null;
  });
  return shownFrame(s.frame);
}
async function rawFrame() {
  return Buffer.from(await (await fetch(new URL("/frame.raw", url))).arrayBuffer());
}
// Pure black pixels below the title bar (frame rows 18..127): the colour of
// the disp area's text.
function inkBelowTitle(raw) {
  let ink = 0;
  for (let i = 18 * 480; i < raw.length; i += 3) if (raw[i] === 0 && raw[i + 1] === 0 && raw[i + 2] === 0) ink++;
  return ink;
}
function key(code) { return page.locator(`button.key[data-code="${code}"]`); }
// A log's lines that pass its filter, as it would show them whole (only
// the rows in view are on the page).
function logText(selector) {
  return page.evaluate((s) => document.querySelector(s).lineView.text(), selector);
}

test("digits typed on the page come back as keys and as the input, and the panel shows them", async () => {
  phone.send("i", "disp\n<MDial\n<i1\n");
  await pageIsCurrent();
  const emptyField = inkBelowTitle(await rawFrame());
  const before = await page.locator("#panel").screenshot();

  await key(83).click(); // the page's 1
  assert.deepEqual(await phone.take(1), ["K00011"]);
  await pageIsCurrent();
  const oneDigit = inkBelowTitle(await rawFrame());
  assert.ok(oneDigit > emptyField, `the digit adds ink: ${emptyField} -> ${oneDigit}`);
  assert.notDeepEqual(await page.locator("#panel").screenshot(), before);

  await page.keyboard.press("2");
  await page.keyboard.press("#"); // ends the field: the input, and no key packet for '#'
  await page.keyboard.press("Enter"); // OK on the now empty field, then its release
  assert.deepEqual(await phone.take(4), ["K00012", "I000212", "K0001S", "K0001A"]);
  await pageIsCurrent();
  assert.equal(Number(await page.locator("#panel").getAttribute("data-frame")), (await state()).frame);
});

test("a menu choice made with the OK button arrives as a choice packet", async () => {
  phone.send("M", "Menu\nOne\nTwo\nThree");
  phone.send("t", "1");
  await pageIsCurrent();
  await key(17).click();
  // The release of OK is a key of its own.
  assert.deepEqual(await phone.take(2), ["C00012", "K0001A"]);
});

test("the function key gives the digits their second characters", async () => {
  phone.send("T", "disp\n<MKeys\n");
  await key(115).click(); // Fn
  await key(83).click();  // 1 -> G while armed
  await key(67).click();  // 4 -> M, which disarms
  await key(83).click();  // 1 again
  assert.deepEqual(await phone.take(4), ["K0001z", "K0001G", "K0001M", "K00011"]);
});

test("a held key is released only when it is let go", async () => {
  await key(19).hover();
  await page.mouse.down();
  assert.deepEqual(await phone.take(1), ["K0001V"]);
  await page.waitForFunction(() => document.querySelector("#hold").textContent.includes("key 19 held"));
  const log = () => logText("#log");
  await waitFor("the press in the log", async () => (await log()).includes("kbd 0x13 (press of key 19)"));
  assert.ok(!(await log()).includes("kbd 0x93"), "no release while held");
  await page.mouse.up();
  await waitFor("the release in the log", async () => (await log()).includes("kbd 0x93 (release of key 19)"));
});

test("the panel dims after 30 s, goes dark 30 s later and wakes with a key", async () => {
  const power = () => page.locator("#device").getAttribute("data-power");
  await page.click("text=+30 s");
  await waitFor("dimmed", async () => (await power()) === "dimmed");
  await waitFor("a dimmed panel", async () =>
    (await page.locator("#panel").evaluate((e) => getComputedStyle(e).filter)) === "brightness(0.35)");
  await page.click("text=+30 s");
  await waitFor("off", async () => (await power()) === "off");
  await waitFor("a dark panel", async () =>
    (await page.locator("#panel").evaluate((e) => getComputedStyle(e).opacity)) === "0");
  await page.keyboard.press("5");
  assert.deepEqual(await phone.take(1), ["K00015"]);
  await waitFor("on again", async () => (await power()) === "on");
  await waitFor("the backlight", async () =>
    (await page.locator("#device").getAttribute("class")).includes("backlight"));
});

test("the frame is a PNG at its own address", async () => {
  for (const [query, w, h] of [["", 160, 128], ["?scale=3", 480, 384]]) {
    const r = await fetch(new URL("/frame.png" + query, url));
    assert.equal(r.status, 200);
    assert.equal(r.headers.get("content-type"), "image/png");
    const png = Buffer.from(await r.arrayBuffer());
    assert.equal(png.subarray(1, 4).toString("latin1"), "PNG");
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [w, h]);
  }
  assert.equal((await fetch(new URL("/frame.png?scale=17", url))).status, 400);
});

test("holding Hold over ten seconds resets the device, which comes back with the start-up picture", async () => {
  phone.send("T", "disp\n<MReady\n");
  await pageIsCurrent();
  await page.keyboard.down("h"); // Hold, kept down while the clock moves on
  assert.deepEqual(await phone.take(1), ["K0001h"]);
  await page.click("text=+10 s");
  await page.click("text=+1 s");
  await waitFor("11 s on the clock", async () => (await state()).time >= 11000);
  await page.keyboard.up("h");
  await waitFor("the reboot", async () => (await page.locator("#boot").textContent()) === "2", 20000);
  await waitFor("the server back", async () => (await page.locator("#server").textContent()) === "running");
  await waitFor("the old connection closed", () => phone.closed);
  const log = await logText("#log");
  for (const line of ["/dev/fla5: 1048576 bytes written, all zero (erased)", "svcctl: \"start reboot\"",
    "restarting the server", "boot 2: pandel starts"])
    assert.ok(log.includes(line), line);
  await pageIsCurrent();
  assert.deepEqual(await rawFrame(), startup);
  phone = await client.connect(path.join(dir, "p.0"));
});

test("the page fits a 1024 x 700 window with every key and both logs in view", async () => {
  await page.setViewportSize({ width: 1024, height: 700 });
  try {
    await page.waitForFunction(() => document.querySelector("#device").style.zoom !== "1");
    const outside = await page.evaluate(() => {
      const bad = [];
      for (const e of document.querySelectorAll("button.key, #log, #trace, #shot1, #record")) {
        const r = e.getBoundingClientRect();
        if (r.width === 0 || r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight)
          bad.push(`${e.id || e.dataset.code}: ${r.left},${r.top}-${r.right},${r.bottom}`);
      }
      return bad;
    });
    assert.deepEqual(outside, []);
    assert.ok(await page.evaluate(() => document.documentElement.scrollHeight <= innerHeight));
    // A key still works at the smaller size.
    await key(83).click();
    assert.deepEqual(await phone.take(1), ["K00011"]);
  } finally {
    await page.setViewportSize({ width: 1280, height: 960 });
  }
  const icon = await fetch(new URL("/favicon.ico", url));
  assert.equal(icon.status, 200);
  assert.equal(icon.headers.get("content-type"), "image/svg+xml");
});

test("the protocol trace shows each command and packet with the client's number, and the logs filter", async () => {
  phone.send("i", "disp\n<MTrace\n<i1\n");
  const trace = () => logText("#trace");
  await waitFor("the command in the trace", async () =>
    (await trace()).includes("command 'i' 0017 [active, primary] \"disp\\n<MTrace\\n<i1\\n\""));
  await key(50).click(); // 8
  assert.deepEqual(await phone.take(1), ["K00018"]);
  await waitFor("the packet in the trace", async () => /client \d+ packet 'K' 0001 \[active, primary\] "8"/.test(await trace()));
  assert.match(await page.locator("#clients").textContent(), /\d+ \(active, primary\)/);

  // The frame counter at the top and the log's frame lines count alike.
  await pageIsCurrent();
  const frame = Number(await page.locator("#frame").textContent());
  await waitFor("the frame's line", async () => (await logText("#log")).includes(`glcd frame ${frame} written`));

  await page.fill("#logfilter", "set area");
  const lines = (await logText("#log")).trim().split("\n");
  assert.ok(lines.every((l) => l.includes("glcd request 161 (set area) ")), lines.join("\n"));
  // Every frame's write names the whole panel.
  assert.ok(lines.some((l) => l.endsWith("(set area) 0-159 x 0-127")), lines.join("\n"));
  await page.fill("#logfilter", "");
  assert.ok((await logText("#log")).includes("kbd 0x32 (press of key 50)"));
});

test("the screenshot buttons give the frame on the glass, as /frame.png gives it", async () => {
  await pageIsCurrent();
  const n = Number(await page.locator("#panel").getAttribute("data-frame"));
  for (const [button, scale] of [["#shot1", 1], ["#shot4", 4]]) {
    const [download] = await Promise.all([page.waitForEvent("download"), page.click(button)]);
    const got = await readFile(await download.path());
    const want = Buffer.from(await (await fetch(new URL(`/frame.png?n=${n}&scale=${scale}`, url))).arrayBuffer());
    assert.ok(got.equals(want), `${button}: ${got.length} bytes, /frame.png ${want.length}`);
    assert.deepEqual([got.readUInt32BE(16), got.readUInt32BE(20)], [160 * scale, 128 * scale]);
  }
});

test("the record button makes a clip of the panel", async () => {
  await page.click("#record");
  await key(50).click();
  assert.deepEqual(await phone.take(1), ["K00018"]);
  await sleep(800);
  const [download] = await Promise.all([page.waitForEvent("download"), page.click("#record")]);
  assert.match(download.suggestedFilename(), /\.webm$/);
  const clip = await readFile(await download.path());
  assert.ok(clip.length > 100, `${clip.length} bytes`);
  assert.equal(clip.readUInt32BE(0), 0x1a45dfa3, "a WebM (EBML) file");
});

// An event stream read by hand: the highest frame number its state events gave.
function openStream() {
  const stream = { frame: 0, buffer: "", request: null };
  stream.request = http.get(new URL("/api/events", url), (res) => {
    res.setEncoding("utf8");
    res.on("data", (d) => {
      stream.buffer += d;
      let end;
      while ((end = stream.buffer.indexOf("\n\n")) >= 0) {
        const block = stream.buffer.slice(0, end);
        stream.buffer = stream.buffer.slice(end + 2);
        if (block.startsWith("event: state\ndata: "))
          stream.frame = Math.max(stream.frame, JSON.parse(block.slice(19)).frame);
      }
    });
  });
  stream.request.on("error", () => {});
  return stream;
}

test("with over a hundred pages open a key from any of them reaches the client and the frame every page", async () => {
  // Three more browser pages beside the first, and 97 event streams as a
  // script holds them: 101 open pages, each its own event stream.
  const pages = [];
  for (let i = 0; i < 3; i++) {
    const p = await browser.newPage({ viewport: { width: 1024, height: 700 } });
    await p.goto(url);
    pages.push(p);
  }
  const streams = Array.from({ length: 97 }, openStream);
  try {
    phone.send("i", "disp\n<MMany\n<i1\n");
    const before = (await pageIsCurrent());
    await waitFor("every stream at the current frame", () => streams.every((s) => s.frame >= before));
    await pages[2].locator('button.key[data-code="66"]').click(); // 5 on the last page
    assert.deepEqual(await phone.take(1), ["K00015"]);
    const after = await waitFor("a new frame", async () => {
      const s = await state();
      return s.frame > before ? s.frame : 0;
    });
    await waitFor(`frame ${after} on every stream`, () => streams.every((s) => s.frame >= after));
    for (const p of [page, ...pages])
      await p.waitForFunction((k) => Number(document.querySelector("#panel").dataset.frame) >= k, after);
  } finally {
    for (const s of streams) s.request.destroy();
    for (const p of pages) await p.close();
  }
});

test("a POST from another site is refused and changes nothing", async () => {
  const before = (await wholeTrace()).filter((r) => r.kind === "key").length;
  // A site of its own on this machine, with a form that posts a key press
  // and a script that tries the same.
  const target = new URL("/api/key?code=83&action=press", url).href;
  const site = http.createServer((req, res) => {
    res.setHeader("Content-Type", "text/html");
    res.end(`<form id="f" method="post" action="${target}"></form>
      <script>
        fetch(${JSON.stringify(target)}, { method: "POST", mode: "no-cors" }).finally(() => document.getElementById("f").submit());
      </script>`);
  });
  await new Promise((ok) => site.listen(0, "127.0.0.1", ok));
  const other = await browser.newPage();
  try {
    const refused = other.waitForResponse((r) => r.url() === target && r.request().resourceType() === "document");
    await other.goto(`http://localhost:${site.address().port}/`);
    const answer = await refused;
    assert.equal(answer.status(), 403);
    assert.match(await answer.text(), /X-Pandel-Client/);
  } finally {
    await other.close();
    site.close();
  }
  await sleep(300);
  assert.deepEqual(phone.packets, [], "no key reached the client");
  const keys = (await wholeTrace()).filter((r) => r.kind === "key").length;
  assert.equal(keys, before, "no key reached the keypad");
});

test("a stopped simulator shows on the page, which picks up again when it is back", async () => {
  const port = new URL(url).port;
  sim.kill("SIGTERM");
  await new Promise((ok) => sim.once("exit", ok));
  await page.waitForFunction(() => document.querySelector("#server").textContent === "simulator gone");
  assert.match(await page.locator("#server").getAttribute("class"), /gone/);
  assert.ok(await key(83).isDisabled(), "keys cannot be pressed");
  phone.close();

  sim = startSim(SIM, dir, ["--virtual-clock"], port).child;
  phone = await client.connect(path.join(dir, "p.0"));
  await waitFor("the server back", async () => (await page.locator("#server").textContent()) === "running", 15000);
  assert.ok(!(await key(83).isDisabled()), "keys work again");
  await key(83).click();
  assert.deepEqual(await phone.take(1), ["K00011"]);
});
