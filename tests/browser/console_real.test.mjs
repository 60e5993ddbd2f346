// The device web console on a real tailnet, in headless Chromium behind the
// HTTPS ingress stand-in (nginx): panelproxy reaches the gateway's real
// Tailscale web client through the gateway's own forward proxy. The page and
// its assets load under the prefix, the client's API answers carry it, the
// session cookie is moved under it, and a non-administrator is refused.
//
// Runs inside the tailnet's namespace with its DIR/env exported
// (scripts/tailnet exec DIR -- node console_real.test.mjs, as
// tests/program/test_real_tailnet.py does), on a gateway that is joined and
// runs its web client.
import { chromium } from "playwright-core";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import { Children, chromiumArgs, ensureDir, finish, freePort, waitFor } from "./stack.mjs";

const env = process.env;
for (const name of ["PANELPROXY_BIN", "REPO_ROOT", "TAILNET_GATEWAY_PROXY_URL", "TAILNET_TAILSCALE",
                    "TAILNET_GATEWAY_SOCKET", "TAILNET_GATEWAY_IP4"]) {
  if (!env[name]) throw new Error(name + " is not set; run inside scripts/tailnet exec");
}
const domain = "gateway.example.com";
const base = `https://${domain}/device-web/`;
const dir = mkdtempSync(join(tmpdir(), "console-real-"));
const children = new Children();

let browser;
try {
  const consolePort = await freePort();
  children.start(env.PANELPROXY_BIN, [], {
    DEVICE_WEB_LISTEN_ADDR: "127.0.0.1:" + consolePort,
    TAILSCALE_HTTP_PROXY_URL: env.TAILNET_GATEWAY_PROXY_URL,
    TAILSCALE_CLI: env.TAILNET_TAILSCALE,
    TAILSCALE_SOCKET: env.TAILNET_GATEWAY_SOCKET,
    ZEPHON_APP_DOMAIN: domain,
  });
  // Only the console is served here; the other two apps' ports stay closed.
  const ingress = join(dir, "ingress");
  const httpsPort = await freePort();
  execFileSync("bash", [join(env.REPO_ROOT, "scripts/ingress-config"), ingress, domain, String(httpsPort),
                        String(await freePort()), String(await freePort()), String(consolePort)]);
  children.start("nginx", ["-p", ingress, "-c", join(ingress, "nginx.conf")]);
  await waitFor(async () => {
    try { return (await fetch(`http://127.0.0.1:${consolePort}/-/healthz`)).status === 204; } catch { return false; }
  }, "panelproxy");
  await waitFor(() => existsSync(join(ingress, "nginx.pid")), "nginx");

  browser = await chromium.launch({
    executablePath: env.CHROMIUM || "/usr/bin/chromium",
    args: [...chromiumArgs, `--host-resolver-rules=MAP ${domain}:443 127.0.0.1:${httpsPort}`],
  });
  const admin = await browser.newContext({ ignoreHTTPSErrors: true });
  const page = await admin.newPage();
  const answers = [];
  const failed = [];
  page.on("response", (r) => answers.push(r));
  page.on("requestfailed", (r) => failed.push(r.url() + " " + r.failure()?.errorText));
  const nodeData = page.waitForResponse((r) => r.url() === base + "api/data");

  const first = await page.goto(base);
  assert.equal(first.status(), 200);
  assert.match(first.headers()["content-type"], /^text\/html/);
  // The client's router takes its base from the node data: only under the
  // prefix does "/" match, and the home view with its link appear.
  const details = page.getByText("View device details");
  await details.waitFor();
  const data = await (await nodeData).json();
  assert.equal(data.URLPrefix, "/device-web");
  assert.equal(data.IPv4, env.TAILNET_GATEWAY_IP4);
  assert.equal(data.Status, "Running");
  const assets = answers.filter((r) => r.url().startsWith(base + "assets/"));
  assert.ok(assets.some((r) => r.url().endsWith(".js")), "a script was loaded");
  assert.ok(assets.some((r) => r.url().endsWith(".css")), "a style sheet was loaded");
  for (const r of answers) {
    assert.ok(r.url().startsWith(base), "only the console's own origin and prefix: " + r.url());
    assert.ok(r.status() < 400, r.url() + " answered " + r.status());
  }
  assert.deepEqual(failed, []);

  // Its API, as the page calls it (relative URLs, so under the prefix).
  const auth = () => page.evaluate(() => fetch("api/auth").then((r) => r.json()));
  const before = await auth();
  assert.equal(before.serverMode, "manage");
  assert.equal(before.authorized, false);
  assert.equal(before.viewerIdentity.nodeName, "gateway.tailnet.test.");
  assert.equal((await admin.cookies()).length, 0);

  // A session of its own: with a self-hosted control server the web client
  // authorises it at once, no check-mode login.
  await page.goto(base + "?check=now");
  await waitFor(async () => (await auth()).authorized === true, "the session to be authorised");
  const cookies = await admin.cookies();
  assert.deepEqual(cookies.map((c) => c.name), ["TS-Web-Session"]);
  const [session] = cookies;
  assert.match(session.value, /^ts-web-/);
  assert.equal(session.domain, domain);
  assert.equal(session.path, "/device-web/");
  assert.equal(session.secure, true);
  assert.equal(session.httpOnly, true);
  assert.equal(session.sameSite, "Strict");
  assert.ok(session.expires * 1000 > Date.now() + 29 * 24 * 3600 * 1000, "kept for about 30 days");

  // A link built under the prefix, with the client's own POST beside it.
  const click = page.waitForResponse((r) => r.url() === base + "api/device-details-click");
  await page.getByText("View device details").click();
  assert.equal((await click).status(), 200);
  await page.getByRole("heading", { name: "Device details" }).waitFor();
  assert.equal(new URL(page.url()).pathname, "/device-web/details");
  await page.reload();
  await page.getByRole("heading", { name: "Device details" }).waitFor();
  assert.equal((await auth()).authorized, true);
  const shots = ensureDir(env.SCREENSHOT_DIR || join(dir, "screenshots"));
  await page.screenshot({ path: join(shots, "console-real-details.png") });

  const user = await browser.newContext({ ignoreHTTPSErrors: true });
  await user.addCookies([{ name: "zp_demo_role", value: "user", domain, path: "/" }]);
  const refused = await (await user.newPage()).goto(base);
  assert.equal(refused.status(), 403);
  assert.equal(await refused.text(), "Zephon administrator access is required\n");
  console.log("real console browser test passed");
} catch (err) {
  console.error(err);
  process.exitCode = 1;
} finally {
  await finish(browser, children, dir);
}
