// What the browser tests share: free ports, waiting, child processes, and the
// whole gateway (tailsim, the three programs, the HTTPS ingress stand-in).
import { spawn, execFileSync } from "node:child_process";
import { existsSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join, dirname } from "node:path";
import { createServer } from "node:net";

export function freePort() {
  return new Promise((resolve) => {
    const srv = createServer();
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export async function waitFor(check, what, ms = 20000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("timed out waiting for " + what);
}

export class Children {
  constructor() { this.list = []; }
  start(cmd, args, env = {}) {
    const child = spawn(cmd, args, { env: { ...process.env, ...env },
      stdio: ["ignore", process.env.UI_TEST_STDOUT ? "inherit" : "ignore", "inherit"] });
    this.list.push(child);
    return child;
  }
  async stop() {
    for (const c of this.list) c.kill("SIGTERM");
    await new Promise((r) => setTimeout(r, 300));
  }
}

async function healthy(port) {
  try { return (await fetch(`http://127.0.0.1:${port}/-/healthz`)).status === 204; } catch { return false; }
}

// startGateway runs the gateway in dir the way scripts/run does, behind the
// ingress at https://DOMAIN (the browser maps DOMAIN:443 to the returned port).
export async function startGateway(children, dir, { repo, bin, domain = "gateway.example.com", content }) {
  const tailsim = join(bin, "tailsim");
  const tailscale = join(bin, "tailscale");
  const sock = join(dir, "tailscaled.sock");
  const proxyPort = await freePort();
  const procs = {};
  procs.tailsim = children.start(tailsim, ["daemon", "--state-dir", join(dir, "state"), "--socket", sock,
                                           "--proxy-listen", "127.0.0.1:" + proxyPort]);
  await waitFor(() => existsSync(sock), "tailsim");
  const runtime = join(dir, "runtime");
  execFileSync(tailsim, ["admin", "runtime", "--dir", runtime, "active-mode", "userspace"]);
  execFileSync(tailsim, ["admin", "runtime", "--dir", runtime, "kernel-mode-available", "false"]);
  const ports = { manager: await freePort(), taildrop: await freePort(), console: await freePort(), https: await freePort() };
  const common = { ZEPHON_APP_DOMAIN: domain, TAILSCALE_SOCKET: sock };
  procs.meshwarden = children.start(join(bin, "meshwarden"), [], { ...common,
    MANAGER_LISTEN_ADDR: "127.0.0.1:" + ports.manager, CONTENT_ROOT: content, TAILSCALE_CLI: tailscale,
    TAILSCALE_RUNTIME_DIR: runtime, TAILSCALE_IDENTITY_DIR: join(dir, "identity") });
  procs.parcelbay = children.start(join(bin, "parcelbay"), [], { ...common,
    TAILDROP_LISTEN_ADDR: "127.0.0.1:" + ports.taildrop, TAILSCALE_IDENTITY_DIR: join(dir, "identity"),
    TAILDROP_APP_DATA_ROOT: join(dir, "app"), TAILDROP_DOCUMENTS_ROOT: join(dir, "documents") });
  procs.panelproxy = children.start(join(bin, "panelproxy"), [], { ...common,
    DEVICE_WEB_LISTEN_ADDR: "127.0.0.1:" + ports.console, TAILSCALE_HTTP_PROXY_URL: "http://127.0.0.1:" + proxyPort,
    TAILSCALE_CLI: tailscale });
  const ingress = join(dir, "ingress");
  execFileSync("bash", [join(repo, "scripts/ingress-config"), ingress, domain, String(ports.https),
                        String(ports.manager), String(ports.taildrop), String(ports.console)]);
  children.start("nginx", ["-p", ingress, "-c", join(ingress, "nginx.conf")]);
  for (const p of [ports.manager, ports.taildrop, ports.console]) await waitFor(() => healthy(p), "port " + p);
  await waitFor(() => existsSync(join(ingress, "nginx.pid")), "nginx");
  const admin = (...args) => execFileSync(tailsim, ["admin", "--socket=" + sock, ...args]).toString();
  const runtimeFile = (...args) => execFileSync(tailsim, ["admin", "runtime", "--dir", runtime, ...args]);
  return { sock, ports, admin, tailscale, procs, runtimeFile, state: join(dir, "state"), documents: join(dir, "documents"),
           hostRule: `--host-resolver-rules=MAP ${domain}:443 127.0.0.1:${ports.https}`, url: `https://${domain}/` };
}

export const chromiumArgs = ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                             "--disable-background-networking", "--disable-component-update", "--disable-sync"];

// finish ends a browser test: the browser and the programs stop, and the work
// folder is kept (and named) only when the test failed.
export async function finish(browser, children, dir) {
  if (browser) await browser.close();
  await children.stop();
  if (!process.exitCode) rmSync(dir, { recursive: true, force: true });
  else console.error("kept " + dir);
}

export function ensureDir(d) {
  mkdirSync(d, { recursive: true });
  return d;
}

export function writeKey(dir, key) {
  const p = join(dir, "authkey");
  writeFileSync(p, key + "\n", { mode: 0o600 });
  return p;
}

export { dirname };

// showTab opens one of the page's sections (Status, Settings, Taildrop, Console).
export async function showTab(page, id) {
  await page.click("#tab-" + id);
  await page.locator("#panel-" + id).waitFor();
}
