// Taildrop cases of the gateway's browser test: sending to several devices
// at once, and files that are still arriving. Each takes the running page
// and gateway from the test that calls it (ctx: page, gw, check, setHidden).
import { existsSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { showTab, waitFor } from "./stack.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const text = (page, sel) => page.locator(sel).innerText();
const line = (file, device) => `#send-queue li[data-name="${file}"][data-target="${device}"]`;
const device = (page, name) => page.locator(`#send-targets label[data-device="${name}"] input`);

// watchSends records the sends the page starts, as (file, device) pairs in
// order, and how many ran at once at most.
async function watchSends(page) {
  const { targets } = await page.evaluate(() => fetch("taildrop-api/targets", {
    headers: { "X-Requested-With": "parcelbay-taildrop-request" } }).then((r) => r.json()));
  const names = Object.fromEntries(targets.map((t) => [t.id, t.name]));
  const w = { pairs: [], inFlight: 0, most: 0 };
  const isSend = (r) => r.method() === "POST" && r.url().includes("/taildrop-api/send?");
  const began = (r) => {
    if (!isSend(r)) return;
    const q = new URL(r.url()).searchParams;
    w.pairs.push(q.get("name") + " → " + names[q.get("target")]);
    w.most = Math.max(w.most, ++w.inFlight);
  };
  const ended = (r) => { if (isSend(r)) w.inFlight--; };
  page.on("request", began);
  page.on("requestfinished", ended);
  page.on("requestfailed", ended);
  w.stop = () => {
    page.off("request", began);
    page.off("requestfinished", ended);
    page.off("requestfailed", ended);
  };
  return w;
}

async function clearQueue(page) {
  const clear = page.locator("#taildrop-send button", { hasText: "Clear finished" });
  if (await clear.count()) await clear.click();
  for (;;) {
    const rm = page.locator('#send-queue li[data-state="failed"] button', { hasText: "Remove" });
    if (!(await rm.count())) break;
    await rm.first().click();
  }
}

// severalDevices: the devices pixel-7 and ipad are online and work-laptop is
// offline; pixel-7 is the one chosen so far.
export async function severalDevices({ page, gw, check }) {
  const peer = (name, file) => join(gw.state, "peers", name, file);
  const size = (name, file) => (existsSync(peer(name, file)) ? statSync(peer(name, file)).size : -1);
  await clearQueue(page);

  // Online devices first (in Tailscale's order); an offline one is shown
  // with when it was last seen and cannot be chosen.
  const order = await page.locator("#send-targets label").evaluateAll((ls) => ls.map((l) => l.dataset.device));
  assert.deepEqual([...order.slice(0, 2)].sort(), ["ipad", "pixel-7"]);
  assert.equal(order[2], "work-laptop");
  const [one, two] = order;
  assert.equal(await page.locator("#send-targets legend").innerText(), "Send to");
  assert.equal(await device(page, "work-laptop").isDisabled(), true);
  assert.match(await text(page, '#send-targets label[data-device="work-laptop"]'), /offline, last seen Dec 1, 2026/);
  assert.equal(await device(page, "pixel-7").isChecked(), true);
  assert.equal(await device(page, "ipad").isChecked(), false);
  // Chosen by keyboard, as a checkbox is.
  await device(page, "ipad").focus();
  await page.keyboard.press("Space");
  assert.equal(await device(page, "ipad").isChecked(), true);

  // Two files to two devices: four sends, one at a time, device by device,
  // each line with its own progress and outcome.
  gw.admin("peer-receive", one, "on", "--rate", "1000000");
  const a = Buffer.alloc(3 << 20, 9);
  await page.setInputFiles("#taildrop-send input[name=file]", [
    { name: "a.bin", mimeType: "application/octet-stream", buffer: a },
    { name: "b.txt", mimeType: "text/plain", buffer: Buffer.from("file b\n") },
  ]);
  assert.equal(await text(page, "#send-button"), "Send 2 files to 2 devices");
  let sends = await watchSends(page);
  await page.click("#send-button");
  assert.equal(await page.locator("#send-queue li").count(), 4);
  await page.locator(line("a.bin", one) + '[data-state="delivering"]', { hasText: "Delivering to " + one }).waitFor({ timeout: 10000 });
  assert.match(await text(page, line("b.txt", two)), new RegExp("Waiting to go to " + two));
  await check(page, "31-sending-to-two-devices");
  await page.locator("#send-status", { hasText: "Done: 4 sent." }).waitFor({ timeout: 60000 });
  sends.stop();
  const pairs = [["a.bin", one], ["b.txt", one], ["a.bin", two], ["b.txt", two]];
  assert.deepEqual(sends.pairs, pairs.map(([f, d]) => f + " → " + d));
  assert.equal(sends.most, 1, "sends at once");
  for (const [f, d] of pairs) {
    assert.equal(await page.locator(line(f, d)).getAttribute("data-state"), "sent", f + " to " + d);
    assert.equal(await text(page, line(f, d) + " .send-line"), `Sent to ${d}.`);
    assert.equal(await page.locator(line(f, d) + " progress").getAttribute("value"), "100");
  }
  for (const d of [one, two]) {
    assert.equal(size(d, "a.bin"), a.length);
    assert.equal(readFileSync(peer(d, "b.txt"), "utf8"), "file b\n");
  }

  // The first device refuses: its lines fail with the reason, the other
  // device's go on; once it takes files again, Try again sends the line.
  await clearQueue(page);
  gw.admin("peer-receive", one, "off");
  await page.setInputFiles("#taildrop-send input[name=file]", [
    { name: "c.txt", mimeType: "text/plain", buffer: Buffer.from("file c\n") },
    { name: "d.txt", mimeType: "text/plain", buffer: Buffer.from("file d\n") },
  ]);
  sends = await watchSends(page);
  await page.click("#send-button");
  await page.locator("#send-status", { hasText: "Done: 2 sent, 2 failed." }).waitFor({ timeout: 60000 });
  sends.stop();
  // The refusing device is tried once, not once per file.
  assert.deepEqual(sends.pairs, [`c.txt → ${one}`, `c.txt → ${two}`, `d.txt → ${two}`]);
  assert.match(await text(page, line("c.txt", one)), new RegExp(`Not sent to ${one}: Tailscale could not deliver the file`));
  assert.match(await text(page, line("d.txt", one)), new RegExp(`Not sent: ${one} refused “c\\.txt” just before`));
  assert.equal(await page.locator(line("c.txt", one) + " [role=alert]").count(), 1);
  for (const f of ["c.txt", "d.txt"]) {
    assert.equal(await page.locator(line(f, two)).getAttribute("data-state"), "sent");
    assert.equal(readFileSync(peer(two, f), "utf8"), `file ${f[0]}\n`);
    assert.equal(existsSync(peer(one, f)), false);
  }
  await check(page, "32-one-device-refused");
  gw.admin("peer-receive", one, "on");
  await page.click(`button[aria-label="Send d.txt to ${one} again"]`);
  await page.locator(line("d.txt", one) + '[data-state="sent"]').waitFor({ timeout: 15000 });
  assert.equal(readFileSync(peer(one, "d.txt"), "utf8"), "file d\n");
  await clearQueue(page);

  // Cancelling one line, running or waiting, leaves the others to go on.
  gw.admin("peer-receive", one, "on", "--rate", "500000");
  const e = Buffer.alloc(4 << 20, 4);
  await page.setInputFiles("#taildrop-send input[name=file]", [
    { name: "e.bin", mimeType: "application/octet-stream", buffer: e },
    { name: "f.txt", mimeType: "text/plain", buffer: Buffer.from("file f\n") },
  ]);
  await page.click("#send-button");
  await page.locator(line("e.bin", one) + '[data-state="delivering"]').waitFor({ timeout: 10000 });
  await page.click(`button[aria-label="Cancel sending f.txt to ${two}"]`);
  assert.equal(await page.locator(line("f.txt", two)).getAttribute("data-state"), "cancelled");
  await page.click(`button[aria-label="Cancel sending e.bin to ${one}"]`);
  await page.locator("#send-status", { hasText: "Done: 2 sent, 2 cancelled." }).waitFor({ timeout: 30000 });
  assert.match(await text(page, line("e.bin", one)), new RegExp(`Cancelled; ${one} keeps nothing of it`));
  assert.match(await text(page, line("f.txt", two)), new RegExp(`Cancelled; it did not go to ${two}`));
  assert.equal(await page.locator(line("f.txt", one)).getAttribute("data-state"), "sent");
  assert.equal(await page.locator(line("e.bin", two)).getAttribute("data-state"), "sent");
  assert.equal(await page.locator("#send-queue [role=alert]").count(), 0);
  assert.equal(size(two, "e.bin"), e.length);
  assert.equal(readFileSync(peer(one, "f.txt"), "utf8"), "file f\n");
  assert.equal(existsSync(peer(two, "f.txt")), false);
  await waitFor(() => !existsSync(peer(one, "e.bin")), "the cancelled partial file to go", 30000);
  await check(page, "33-one-line-cancelled");
  gw.admin("peer-receive", one, "on");
  await clearQueue(page);

  // A device that goes offline before its turn: its line says so, and it
  // can no longer be chosen until it is back, chosen as before.
  gw.admin("peer-receive", one, "on", "--rate", "1000000");
  await page.setInputFiles("#taildrop-send input[name=file]", { name: "g.bin", mimeType: "application/octet-stream", buffer: Buffer.alloc(2 << 20, 6) });
  await page.click("#send-button");
  await page.locator(line("g.bin", one) + '[data-state="delivering"]').waitFor({ timeout: 10000 });
  gw.admin("peer-online", two, "off");
  await page.locator("#send-status", { hasText: "Done: 1 sent, 1 failed." }).waitFor({ timeout: 30000 });
  assert.match(await text(page, line("g.bin", two)), new RegExp(`Not sent: ${two} is offline, last seen`));
  assert.equal(await page.locator(line("g.bin", one)).getAttribute("data-state"), "sent");
  assert.equal(existsSync(peer(two, "g.bin")), false);
  assert.equal(await device(page, two).isDisabled(), true);
  gw.admin("peer-online", two, "on");
  gw.admin("peer-receive", one, "on");
  await waitFor(async () => !(await device(page, two).isDisabled()), two + " to be choosable again", 15000);
  assert.equal(await device(page, two).isChecked(), true);
  await clearQueue(page);
  // Back to one device, as the owner had it.
  await device(page, "ipad").uncheck();
}

// arrivingMocked: the list of arriving files as the file-drop service
// answers it, played by the page's own stand-in; docs is the owner's
// Taildrop folder.
export async function arrivingMocked({ page, check, setHidden, docs }) {
  const started = new Date().toISOString().replace(/\.\d+Z$/, "Z");
  let received = 0, inFlight = 0, most = 0, asked = 0;
  let answer = () => ({ incoming: [
    { name: "beach.jpg", size: 64 << 20, received, started },
    { name: "stream.log", size: -1, received: received / 4, started },
  ] });
  await page.route("**/taildrop-api/incoming", async (route) => {
    asked++;
    most = Math.max(most, ++inFlight);
    received = Math.min(received + (4 << 20), 48 << 20);
    const body = JSON.stringify(answer());
    await sleep(300);
    inFlight--;
    await route.fulfill({ status: 200, contentType: "application/json; charset=utf-8", body }).catch(() => undefined);
  });
  // Coming back to the tab reads the list at once.
  await showTab(page, "status");
  await showTab(page, "taildrop");
  const row = '#taildrop-arriving li[data-arriving="beach.jpg"]';
  await page.locator(row).waitFor({ timeout: 3000 });
  const v1 = Number(await page.locator(row + " progress").getAttribute("value"));
  const n1 = asked;
  await sleep(4500);
  const v2 = Number(await page.locator(row + " progress").getAttribute("value"));
  // While the owner watches a file arrive, it is read every 2 seconds, one read at a time.
  assert.ok(asked - n1 >= 2, `${asked - n1} reads in 4.5 s`);
  assert.equal(most, 1, "reads of the arriving files at once");
  assert.ok(v2 > v1, `progress ${v1}% then ${v2}%`);
  assert.match(await text(page, row), /\d+% of 64\.0 MiB · [\d.]+ (KiB|MiB)\/s/);
  assert.match(await text(page, '#taildrop-arriving li[data-arriving="stream.log"]'), /[\d.]+ MiB so far/);
  assert.equal(await page.locator('#taildrop-arriving li[data-arriving="stream.log"] progress').count(), 0);
  // No sender is shown: Tailscale does not say.
  assert.match(await text(page, "#taildrop-arriving"), /Tailscale does not tell which device sends a file/);
  await check(page, "34-arriving");
  // Not read at all in a hidden tab.
  await setHidden(page, true);
  await sleep(500);
  const hiddenFrom = asked;
  await sleep(5000);
  assert.equal(asked, hiddenFrom, "reads while the tab is hidden");
  await setHidden(page, false);

  // Finished: it leaves the arriving list and the file list is read again
  // (here nothing else would tell the page: the file is put on the disk directly).
  writeFileSync(join(docs, "beach.jpg"), "a beach\n");
  answer = () => ({ incoming: [] });
  await page.locator('.files li[data-name="beach.jpg"]').waitFor({ timeout: 10000 });
  assert.equal(await page.locator("#taildrop-arriving").count(), 0);

  // An older file-drop service without the list: nothing shows, no error.
  await page.unroute("**/taildrop-api/incoming");
  await page.route("**/taildrop-api/incoming", (route) =>
    route.fulfill({ status: 404, contentType: "text/plain; charset=utf-8", body: "not found\n" }));
  await sleep(6000);
  assert.equal(await page.locator("#taildrop-arriving").count(), 0);
  assert.equal(await page.locator("#taildrop-files .error").count(), 0);
  await page.unroute("**/taildrop-api/incoming");
}

// arrivingReal: a device sends a file slowly; the file-drop service lists it
// while it arrives, then it is among the received files.
export async function arrivingReal({ page, gw, check }) {
  const total = 3 << 20;
  // The daemon reports a file's progress while it arrives (as Tailscale did before 1.84.0).
  gw.admin("receive-progress", "on");
  gw.admin("send-file", "pixel-7", "slow-arrival.bin", "--size", String(total), "--rate", "300000");
  const row = '#taildrop-arriving li[data-arriving="slow-arrival.bin"]';
  await page.locator(row).waitFor({ timeout: 10000 });
  await page.locator(row + " progress").waitFor();
  const v1 = Number(await page.locator(row + " progress").getAttribute("value"));
  await sleep(3000);
  const v2 = Number(await page.locator(row + " progress").getAttribute("value"));
  assert.ok(v2 > v1, `progress ${v1}% then ${v2}%`);
  assert.match(await text(page, row), /% of 3\.0 MiB · [\d.]+ KiB\/s/);
  await check(page, "35-arriving-from-device");
  await page.locator('.files li[data-name="slow-arrival.bin"]').waitFor({ timeout: 30000 });
  await page.locator(row).waitFor({ state: "detached", timeout: 5000 });
}
