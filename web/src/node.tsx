// The node: its state at a glance, joining, settings, approvals, networking.
import { useEffect, useMemo, useState } from "preact/hooks";
import type { JSX } from "preact";
import { ApiError, nodeApi, TAILSCALE_CONTROL_URL, type NodeState } from "./api";
import { FALLBACK_REASONS } from "./messages";
import { errorText, formUse, UseFields, USE_FIELD_OF_CODE } from "./tailnet";
import { ADMIN_MACHINES } from "./status";

// ipv6Hex writes an IPv6 address as 32 hex digits, so that comparing the
// texts compares the addresses by value; nothing when it is not one.
export function ipv6Hex(addr: string): string | null {
  let a = addr.toLowerCase();
  const v4 = /^(.*:)(\d+\.\d+\.\d+\.\d+)$/.exec(a);
  if (v4) {
    const o = v4[2].split(".").map(Number);
    if (o.some((n) => n > 255)) return null;
    a = v4[1] + ((o[0] << 8) | o[1]).toString(16) + ":" + ((o[2] << 8) | o[3]).toString(16);
  }
  const halves = a.split("::");
  if (halves.length > 2) return null;
  const head = halves[0] ? halves[0].split(":") : [];
  const tail = halves.length === 2 && halves[1] ? halves[1].split(":") : [];
  const missing = 8 - head.length - tail.length;
  if (halves.length === 1 ? missing !== 0 : missing < 1) return null;
  const groups = [...head, ...Array(halves.length === 2 ? missing : 0).fill("0"), ...tail];
  if (groups.some((g) => !/^[0-9a-f]{1,4}$/.test(g))) return null;
  return groups.map((g) => g.padStart(4, "0")).join("");
}

// Tailscale keeps routes sorted by prefix length, then IPv4 before IPv6,
// then address by value; send them that way.
export function parseRoutes(text: string): string[] {
  const list = text.split(/[\s,]+/).filter(Boolean);
  const key = (r: string): [number, number, string] => {
    const [addr, bits] = r.split("/");
    const v6 = addr.includes(":");
    return [Number(bits), v6 ? 1 : 0, v6 ? ipv6Hex(addr) ?? addr : addr.split(".").map((n) => n.padStart(3, "0")).join(".")];
  };
  return [...new Set(list)].sort((a, b) => {
    const x = key(a), y = key(b);
    for (let i = 0; i < 3; i++) if (x[i] !== y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
  });
}

function ipv4Bits(addr: string): number[] | null {
  const parts = addr.split(".");
  if (parts.length !== 4 || parts.some((p) => !/^\d{1,3}$/.test(p) || Number(p) > 255 || (p.length > 1 && p[0] === "0"))) return null;
  return parts.map(Number);
}

// routeProblem says what is wrong with one route as typed, or "".
export function routeProblem(route: string): string {
  const slash = route.indexOf("/");
  if (slash < 0) return `“${route}” needs a prefix length, like ${route}/24.`;
  const addr = route.slice(0, slash), bits = route.slice(slash + 1);
  if (!/^\d{1,3}$/.test(bits)) return `“${route}” has no valid prefix length.`;
  const n = Number(bits);
  if (addr.includes(":")) {
    if (n > 128 || !/^[0-9a-fA-F:.]+$/.test(addr)) return `“${route}” is not an IPv6 network prefix.`;
    if (n === 0) return "Offer “::/0” with the exit node switch instead.";
    return "";
  }
  const octets = ipv4Bits(addr);
  if (!octets || n > 32) return `“${route}” is not an IPv4 network prefix.`;
  if (n === 0) return "Offer “0.0.0.0/0” with the exit node switch instead.";
  const value = ((octets[0] << 24) | (octets[1] << 16) | (octets[2] << 8) | octets[3]) >>> 0;
  const mask = n === 32 ? 0xffffffff : (~(0xffffffff >>> n)) >>> 0;
  if ((value & mask) >>> 0 !== value) {
    const net = (value & mask) >>> 0;
    return `“${route}” has host bits set; did you mean ${[net >>> 24, (net >>> 16) & 255, (net >>> 8) & 255, net & 255].join(".")}/${n}?`;
  }
  return "";
}

// The field a refusal is about, by the API's error code.
const FIELD_OF_CODE: Record<string, string> = {
  invalid_hostname: "hostname",
  invalid_routes: "routes",
  invalid_auth_key: "authKey",
  invalid_control_url: "controlURL",
};

// useAction runs one change of the node and keeps its refusal: the sentence
// and the field it concerns, which the form marks and focuses.
function useAction(onState: (st: NodeState) => void) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [field, setField] = useState("");
  const [done, setDone] = useState(false);
  const run = async (fn: () => Promise<NodeState>, form?: HTMLFormElement | null, codeFields = FIELD_OF_CODE) => {
    setBusy(true);
    setDone(false);
    try {
      onState(await fn());
      setError("");
      setField("");
      setDone(true);
    } catch (err) {
      const f = err instanceof ApiError ? codeFields[err.code] ?? "" : "";
      setError(errorText(err));
      setField(f);
      if (f) requestAnimationFrame(() => (form?.elements.namedItem(f) as HTMLElement | null)?.focus());
    } finally {
      setBusy(false);
    }
  };
  return { busy, error, field, done, run, clearDone: () => setDone(false) };
}

// FieldError is a refusal shown under the field it concerns.
function FieldError(props: { id: string; text: string }) {
  return <p id={props.id} class="error" role="alert">{props.text}</p>;
}

// invalidProps marks a field refused by the gateway for assistive technology.
function invalidProps(bad: boolean, errorID: string, hint?: string) {
  const ids = [hint, bad ? errorID : ""].filter(Boolean).join(" ");
  return { "aria-invalid": bad, "aria-describedby": ids || undefined };
}

function PrefsFields(props: { hostname: string; routes: string; exitNode: boolean; acceptDNS: boolean; webClient: boolean;
                              onRoutes: (v: string) => void; idPrefix: string; field: string; error: string }) {
  const problems = parseRoutes(props.routes).map(routeProblem).filter(Boolean);
  const hint = `${props.idPrefix}-routes-hint`;
  const errorID = `${props.idPrefix}-error`;
  return (
    <>
      <label>Hostname <input name="hostname" defaultValue={props.hostname} placeholder="gateway" autoComplete="off"
                             {...invalidProps(props.field === "hostname", errorID)} /></label>
      {props.field === "hostname" && <FieldError id={errorID} text={props.error} />}
      <label>Routes to offer (subnets of your home network)
        <input name="routes" value={props.routes} placeholder="192.168.1.0/24"
               onInput={(e) => props.onRoutes((e.target as HTMLInputElement).value)} autoComplete="off"
               {...invalidProps(problems.length > 0 || props.field === "routes", errorID, hint)} />
      </label>
      <p id={hint} class={problems.length ? "field-error" : "hint"} role={problems.length ? "alert" : undefined}>
        {problems.length ? problems[0] : "Separate several with commas. They are sent in Tailscale's order."}
      </p>
      {props.field === "routes" && <FieldError id={errorID} text={props.error} />}
      <label class="check"><input name="exitNode" type="checkbox" defaultChecked={props.exitNode} /> Offer this server as an exit node</label>
      <label class="check"><input name="acceptDNS" type="checkbox" defaultChecked={props.acceptDNS} /> Use the tailnet's DNS settings</label>
      <label class="check"><input name="webClient" type="checkbox" defaultChecked={props.webClient} /> Device web console</label>
    </>
  );
}

function formPrefs(f: HTMLFormElement) {
  const el = (n: string) => f.elements.namedItem(n) as HTMLInputElement;
  return {
    hostname: el("hostname").value.trim(),
    routes: parseRoutes(el("routes").value),
    exitNode: el("exitNode").checked,
    acceptDNS: el("acceptDNS").checked,
    webClient: el("webClient").checked,
  };
}

interface CardProps {
  st: NodeState;
  onState: (st: NodeState) => void;
}

function ownControlServer(st: NodeState) {
  return !st.controlURL || st.controlURL === TAILSCALE_CONTROL_URL;
}

interface Prefs {
  hostname: string;
  routes: string[];
  exitNode: boolean;
  acceptDNS: boolean;
  webClient: boolean;
}

function prefsOf(st: NodeState): Prefs {
  return { hostname: st.hostname, routes: st.routes, exitNode: st.exitNode, acceptDNS: st.acceptDNS, webClient: st.webClientRequested };
}

// The settings of the node as it last was while joined: a logout clears them
// on the node, and joining again should not lose them.
const PREFS_KEY = "gateway.nodeSettings";

function storePrefs(p: Prefs) {
  try {
    localStorage.setItem(PREFS_KEY, JSON.stringify(p));
  } catch {
    // private mode: nothing is remembered past the page
  }
}

export function rememberPrefs(st: NodeState) {
  if (st.joined) storePrefs(prefsOf(st));
}

function rememberedPrefs(): Prefs | null {
  try {
    const p = JSON.parse(localStorage.getItem(PREFS_KEY) ?? "null");
    return p && typeof p.hostname === "string" && Array.isArray(p.routes) ? p as Prefs : null;
  } catch {
    return null;
  }
}

// joinPrefs fills the join form: a node that still holds its key (a login
// that expired) keeps its own settings; one that was logged out gets what it
// had before.
function joinPrefs(st: NodeState): Prefs {
  if (st.haveNodeKey) return prefsOf(st);
  return rememberedPrefs() ?? prefsOf(st);
}

const ENROLL_FIELDS: Record<string, string> = { ...FIELD_OF_CODE, tailscale_rejected: "authKey" };

// The join form, while the node has no usable login. Its errors show beside it.
export function JoinCard({ st, onState }: CardProps) {
  const enroll = useAction(onState);
  const showEnroll = !st.joined && !(st.haveNodeKey && st.state !== "NeedsLogin");
  const prefs = useMemo(() => joinPrefs(st), [showEnroll, st.haveNodeKey]);
  const [enrollRoutes, setEnrollRoutes] = useState(prefs.routes.join(", "));
  useEffect(() => setEnrollRoutes(prefs.routes.join(", ")), [prefs]);
  if (!showEnroll) return null;
  const onEnroll = (e: JSX.TargetedEvent<HTMLFormElement>) => {
    e.preventDefault();
    const f = e.currentTarget;
    const authKey = (f.elements.namedItem("authKey") as HTMLInputElement).value.trim();
    // Left empty, the gateway's own default server applies.
    const controlURL = (f.elements.namedItem("controlURL") as HTMLInputElement).value.trim();
    const typed = formPrefs(f);
    enroll.run(async () => {
      const next = await nodeApi<NodeState>("POST", "api/node/enrollment",
                                            { authKey, ...typed, ...(controlURL ? { controlURL } : {}) });
      // Taken: what was typed is what the node has, also if it waits for approval.
      storePrefs(typed);
      return next;
    }, f, ENROLL_FIELDS);
  };
  const ownServer = ownControlServer(st);
  const errorID = "enroll-error";
  const fieldError = (name: string) => enroll.field === name && <FieldError id={errorID} text={enroll.error} />;
  return (
    <section id="enroll" class="card" aria-labelledby="enroll-title">
      <h2 id="enroll-title">{st.haveNodeKey || rememberedPrefs() ? "Join the tailnet again" : "Join a tailnet"}</h2>
      <p class="hint">Create an auth key in the <a href="https://login.tailscale.com/admin/settings/keys" target="_blank" rel="noopener">Tailscale admin console</a> and paste it here. With a control server of your own, such as Headscale, make the key there and give the server under Advanced.</p>
      <form id="enroll-form" onSubmit={onEnroll}>
        <label>Auth key <input name="authKey" type="password" required placeholder="tskey-auth-…" autoComplete="off"
                               {...invalidProps(enroll.field === "authKey", errorID)} /></label>
        {fieldError("authKey")}
        <PrefsFields hostname={prefs.hostname} routes={enrollRoutes} onRoutes={setEnrollRoutes} exitNode={prefs.exitNode}
                     acceptDNS={prefs.acceptDNS} webClient={prefs.webClient} idPrefix="enroll"
                     field={enroll.field} error={enroll.error} />
        {/* A node that joins again stays with its server unless this is changed. */}
        <details id="enroll-advanced" open={!ownServer || enroll.field === "controlURL"}>
          <summary>Advanced</summary>
          <label>Control server
            <input name="controlURL" defaultValue={st.controlURL} placeholder="https://headscale.example.com"
                   inputMode="url" spellcheck={false} autoComplete="off"
                   {...invalidProps(enroll.field === "controlURL", errorID, "enroll-control-hint")} />
          </label>
          <p id="enroll-control-hint" class="hint">Leave it empty for this gateway's default: Tailscale's own server, unless the app was set up with another. For a self-hosted server, give its address with http:// or https://.</p>
          {fieldError("controlURL")}
        </details>
        {enroll.error && !enroll.field && <p id={errorID} class="error" role="alert">{enroll.error}</p>}
        <button type="submit" disabled={enroll.busy}>{enroll.busy ? "Joining…" : "Join"}</button>
      </form>
    </section>
  );
}

// Resume, for a node someone stopped that still holds its login; it sits in
// the node's card, under what it says.
export function ResumeCard({ st, onState }: CardProps) {
  const resume = useAction(onState);
  if (!(st.state === "Stopped" && st.haveNodeKey)) return null;
  return (
    <div id="resume-card">
      <p class="hint">The node keeps its login and settings; Resume connects it again.</p>
      {resume.error && <p id="resume-error" class="error" role="alert">{resume.error}</p>}
      <button id="resume" disabled={resume.busy}
              onClick={() => resume.run(() => nodeApi<NodeState>("POST", "api/node/resume", {}))}>{resume.busy ? "Resuming…" : "Resume"}</button>
    </div>
  );
}

export function ApprovalsCard({ st, stale }: { st: NodeState; stale?: boolean }) {
  if (!st.joined) return null;
  const ownServer = ownControlServer(st);
  return (
    <section id="approvals" class={"card" + (stale ? " stale" : "")} aria-labelledby="approvals-title">
      <h2 id="approvals-title">Approvals in the tailnet</h2>
      {stale && <p class="hint">As last read; they may have changed since.</p>}
      {!st.routes.length && !st.exitNode ? <p class="hint">This node offers no routes and no exit node.</p> : (
        <ul class="checklist">
          {st.routes.map((r) => {
            const ok = st.approvedRoutes.includes(r);
            return <li key={r} class={ok ? "ok" : "wait"}><span aria-hidden="true">{ok ? "✓" : "○"}</span> Route {r}: {ok ? "approved" : st.routeApprovalKnown ? "waiting for approval" : "approval unknown"}</li>;
          })}
          {st.exitNode && (
            <li class={st.exitNodeApproved ? "ok" : "wait"}><span aria-hidden="true">{st.exitNodeApproved ? "✓" : "○"}</span> Exit node: {st.exitNodeApproved === null ? "approval unknown" : st.exitNodeApproved ? "approved" : "waiting for approval"}</li>
          )}
        </ul>
      )}
      {(st.routes.some((r) => !st.approvedRoutes.includes(r)) || (st.exitNode && !st.exitNodeApproved)) && (ownServer
        ? <p class="hint">Approve them in the <a href={ADMIN_MACHINES} target="_blank" rel="noopener">admin console</a>: Machines → {st.name || "this machine"} → Edit route settings.</p>
        : <p class="hint">Approve them on your control server ({st.controlURL}); on Headscale, with “headscale nodes approve-routes”.</p>
      )}
    </section>
  );
}

export function SettingsCard({ st, onState }: CardProps) {
  const settings = useAction(onState);
  // The route field follows the node until the user edits it.
  const [routes, setRoutes] = useState("");
  const [routesEdited, setRoutesEdited] = useState(false);
  const nodeRoutes = st.routes.join(", ");
  useEffect(() => {
    if (!routesEdited) setRoutes(nodeRoutes);
  }, [nodeRoutes, routesEdited]);
  useEffect(() => rememberPrefs(st), [st]);
  if (!st.joined) {
    return (
      <section id="settings" class="card" aria-labelledby="settings-title">
        <h2 id="settings-title">Settings</h2>
        <p class="hint" id="settings-unjoined">The node's settings can be changed once it has joined its tailnet; the join form under Status sets them too.</p>
      </section>
    );
  }
  const onSettings = (e: JSX.TargetedEvent<HTMLFormElement>) => {
    e.preventDefault();
    const f = e.currentTarget;
    const prefs = { ...formPrefs(f), ...formUse(f, st) };
    settings.run(async () => {
      const next = await nodeApi<NodeState>("PATCH", "api/node/settings", prefs);
      setRoutesEdited(false);
      return next;
    }, f, { ...FIELD_OF_CODE, ...USE_FIELD_OF_CODE });
  };
  return (
    <section id="settings" class="card" aria-labelledby="settings-title">
      <h2 id="settings-title">Settings</h2>
      <form id="settings-form" onSubmit={onSettings} onInput={settings.clearDone}>
        <PrefsFields hostname={st.hostname} routes={routes} onRoutes={(v) => { setRoutes(v); setRoutesEdited(true); }} exitNode={st.exitNode}
                     acceptDNS={st.acceptDNS} webClient={st.webClientRequested} idPrefix="settings"
                     field={settings.field} error={settings.error} />
        <UseFields st={st} field={settings.field} error={settings.error} />
        {settings.error && !settings.field && <p id="settings-error" class="error" role="alert">{settings.error}</p>}
        <div class="buttons">
          <button type="submit" disabled={settings.busy}>{settings.busy ? "Saving…" : "Save settings"}</button>
          {settings.done && <span id="settings-saved" class="saved" role="status">Saved: Tailscale took the new settings.</span>}
        </div>
      </form>
    </section>
  );
}

// What the owner can do about a fallback to user space.
const FALLBACK_REMEDIES: Record<string, string> = {
  "missing-tun": "Give the app the /dev/net/tun device in its container settings, then restart the app.",
  "missing-net-admin": "Grant the app the NET_ADMIN capability in its container settings, then restart the app.",
  "ipv4-forwarding-disabled": "Switch IPv4 forwarding on on the server (net.ipv4.ip_forward = 1), then restart the app.",
  "ipv6-forwarding-disabled": "Switch IPv6 forwarding on on the server (net.ipv6.conf.all.forwarding = 1), then restart the app.",
};

const MODE_WORDS: Record<string, string> = { kernel: "kernel networking", userspace: "user space" };

export function ModeCard({ st, onState }: CardProps) {
  const mode = useAction(onState);
  const [choice, setChoice] = useState(st.networkMode);
  useEffect(() => setChoice(st.networkMode), [st.networkMode]);
  const fallback = st.networkModeFallback;
  const active = st.activeNetworkMode === "unknown" ? "" : st.activeNetworkMode;
  const apply = (e: Event) => {
    e.preventDefault();
    mode.run(() => nodeApi<NodeState>("PUT", "api/node/network-mode", { networkMode: choice }));
  };
  return (
    <section id="mode" class="card" aria-labelledby="mode-title">
      <h2 id="mode-title">Networking</h2>
      <form id="mode-form" onSubmit={apply}>
        <fieldset>
          <legend>How this server connects the tailnet to your home network</legend>
          <label class="check"><input type="radio" name="networkMode" value="kernel" checked={choice === "kernel"}
                                      disabled={!st.kernelModeAvailable} aria-describedby="mode-kernel-hint"
                                      onChange={() => setChoice("kernel")} /> Kernel networking</label>
          <p id="mode-kernel-hint" class="hint indent">
            Other devices reach your home network through this server at full speed.
            {!st.kernelModeAvailable && " Not available on this server: it lacks what the app needs for it."}
          </p>
          <label class="check"><input type="radio" name="networkMode" value="userspace" checked={choice === "userspace"}
                                      aria-describedby="mode-user-hint" onChange={() => setChoice("userspace")} /> User space</label>
          <p id="mode-user-hint" class="hint indent">Works on every server; routes to your home network are slower.</p>
        </fieldset>
        <p id="mode-text">
          {active ? `In use now: ${MODE_WORDS[active] ?? active}.` : "Which mode is in use is not known yet."}
          {st.networkModeSwitching && ` Switching to ${MODE_WORDS[st.networkMode] ?? st.networkMode}: that happens when the Tailscale service restarts, so restart the app to apply it now. Until then the node keeps working as it is.`}
        </p>
        {fallback && (
          <p id="mode-fallback" class="warning" role="status">
            Kernel networking was asked for, but the server fell back to user space because {FALLBACK_REASONS[fallback] ?? fallback}.
            {" "}{FALLBACK_REMEDIES[fallback] ?? ""}
          </p>
        )}
        {mode.error && <p id="mode-error" class="error" role="alert">{mode.error}</p>}
        <div class="buttons">
          <button type="submit" disabled={mode.busy || choice === st.networkMode}>
            {mode.busy ? "Switching…" : `Use ${MODE_WORDS[choice] ?? choice}`}
          </button>
        </div>
      </form>
    </section>
  );
}
