// The node: its state at a glance, joining, settings, approvals, networking.
import { useEffect, useState } from "preact/hooks";
import type { JSX } from "preact";
import { nodeApi, TAILSCALE_CONTROL_URL, type NodeState } from "./api";
import { FALLBACK_REASONS, nodeErrorText } from "./messages";

const ADMIN_MACHINES = "https://login.tailscale.com/admin/machines";

interface Glance {
  badge: string;
  tone: "ok" | "wait" | "bad";
  next: string;
}

export type Problem = "" | "forbidden" | "unreachable";

export function glance(st: NodeState | null, problem: Problem): Glance {
  if (problem === "forbidden") {
    return { badge: "no access", tone: "bad", next: "Only administrators of this home server can manage the gateway. Ask one to give you the administrator role." };
  }
  if (!st) return problem ? { badge: "unreachable", tone: "bad", next: "The gateway is not answering. Reload the page in a moment." }
                          : { badge: "loading", tone: "wait", next: "" };
  if (st.joined) {
    const waiting = st.routes.filter((r) => !st.approvedRoutes.includes(r)).length +
      (st.exitNode && st.exitNodeApproved === false ? 1 : 0);
    return { badge: "connected", tone: "ok",
             next: waiting ? "Connected. Some of what it offers still waits for approval in the admin console (see below)."
                           : "Connected to the tailnet. Everything is working." };
  }
  switch (st.state) {
    case "NeedsMachineAuth":
      return { badge: "waiting for approval", tone: "wait",
               next: "The node has joined and waits for an admin of the tailnet to approve it in the admin console." };
    case "NeedsLogin":
      return st.haveNodeKey
        ? { badge: "login expired", tone: "bad", next: "The node's login has expired. Join again with a fresh auth key." }
        : { badge: "not joined", tone: "bad", next: "The node has not joined a tailnet. Join with an auth key below." };
    case "Stopped":
      return { badge: "stopped", tone: "bad", next: "Tailscale is stopped on this server. Press Resume to connect again." };
    case "Starting":
      return { badge: "starting", tone: "wait", next: "Tailscale is starting. This takes a few seconds." };
    case "Running":
      return { badge: "starting", tone: "wait", next: "Tailscale runs but has no address yet. Wait a moment." };
    default:
      return { badge: "unavailable", tone: "bad", next: "Tailscale is not answering. Check that the Tailscale service runs." };
  }
}

// Tailscale keeps routes sorted by prefix length, then address; send them that way.
export function parseRoutes(text: string): string[] {
  const list = text.split(/[\s,]+/).filter(Boolean);
  const key = (r: string): [number, number, string] => {
    const [addr, bits] = r.split("/");
    const v6 = addr.includes(":");
    return [Number(bits), v6 ? 1 : 0, v6 ? addr : addr.split(".").map((n) => n.padStart(3, "0")).join(".")];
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

function useAction(onState: (st: NodeState) => void) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const run = async (fn: () => Promise<NodeState>) => {
    setBusy(true);
    try {
      onState(await fn());
      setError("");
    } catch (err) {
      setError(nodeErrorText(err));
    } finally {
      setBusy(false);
    }
  };
  return { busy, error, run, setError };
}

function PrefsFields(props: { hostname: string; routes: string; exitNode: boolean; acceptDNS: boolean; webClient: boolean;
                              onRoutes: (v: string) => void; idPrefix: string }) {
  const problems = parseRoutes(props.routes).map(routeProblem).filter(Boolean);
  const hint = `${props.idPrefix}-routes-hint`;
  return (
    <>
      <label>Hostname <input name="hostname" defaultValue={props.hostname} placeholder="gateway" autoComplete="off" /></label>
      <label>Routes to offer (subnets of your home network)
        <input name="routes" value={props.routes} placeholder="192.168.1.0/24"
               onInput={(e) => props.onRoutes((e.target as HTMLInputElement).value)}
               aria-invalid={problems.length > 0} aria-describedby={hint} autoComplete="off" />
      </label>
      <p id={hint} class={problems.length ? "field-error" : "hint"} role={problems.length ? "alert" : undefined}>
        {problems.length ? problems[0] : "Separate several with commas. They are sent in Tailscale's order."}
      </p>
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

// The join form, while the node has no usable login. Its errors show beside it.
export function JoinCard({ st, onState }: CardProps) {
  const enroll = useAction(onState);
  const [enrollRoutes, setEnrollRoutes] = useState("");
  const showEnroll = !st.joined && !(st.haveNodeKey && st.state !== "NeedsLogin");
  if (!showEnroll) return null;
  const onEnroll = (e: JSX.TargetedEvent<HTMLFormElement>) => {
    e.preventDefault();
    const f = e.currentTarget;
    const authKey = (f.elements.namedItem("authKey") as HTMLInputElement).value.trim();
    // Left empty, the gateway's own default server applies.
    const controlURL = (f.elements.namedItem("controlURL") as HTMLInputElement).value.trim();
    enroll.run(() => nodeApi<NodeState>("POST", "api/node/enrollment",
                                        { authKey, ...formPrefs(f), ...(controlURL ? { controlURL } : {}) }));
  };
  const ownServer = ownControlServer(st);
  return (
    <section id="enroll" class="card" aria-labelledby="enroll-title">
      <h2 id="enroll-title">Join a tailnet</h2>
      <p class="hint">Create an auth key in the <a href="https://login.tailscale.com/admin/settings/keys" target="_blank" rel="noopener">Tailscale admin console</a> and paste it here. With a control server of your own, such as Headscale, make the key there and give the server under Advanced.</p>
      <form id="enroll-form" onSubmit={onEnroll}>
        <label>Auth key <input name="authKey" type="password" required placeholder="tskey-auth-…" autoComplete="off" /></label>
        <PrefsFields hostname={st.hostname} routes={enrollRoutes} onRoutes={setEnrollRoutes} exitNode={st.exitNode}
                     acceptDNS={st.acceptDNS} webClient={st.webClientRequested} idPrefix="enroll" />
        {/* A node that joins again stays with its server unless this is changed. */}
        <details id="enroll-advanced" open={!ownServer}>
          <summary>Advanced</summary>
          <label>Control server
            <input name="controlURL" defaultValue={st.controlURL} placeholder="https://headscale.example.com"
                   inputMode="url" spellcheck={false} autoComplete="off" aria-describedby="enroll-control-hint" />
          </label>
          <p id="enroll-control-hint" class="hint">Leave it empty for this gateway's default: Tailscale's own server, unless the app was set up with another. For a self-hosted server, give its address with http:// or https://.</p>
        </details>
        {enroll.error && <p id="enroll-error" class="error" role="alert">{enroll.error}</p>}
        <button type="submit" disabled={enroll.busy}>{enroll.busy ? "Joining…" : "Join"}</button>
      </form>
    </section>
  );
}

// Resume, for a node someone stopped that still holds its login.
export function ResumeCard({ st, onState }: CardProps) {
  const resume = useAction(onState);
  if (!(st.state === "Stopped" && st.haveNodeKey)) return null;
  return (
    <section id="resume-card" class="card" aria-labelledby="resume-title">
      <h2 id="resume-title">Tailscale is stopped</h2>
      <p class="hint">The node keeps its login and settings; Resume connects it again.</p>
      {resume.error && <p id="resume-error" class="error" role="alert">{resume.error}</p>}
      <button id="resume" disabled={resume.busy}
              onClick={() => resume.run(() => nodeApi<NodeState>("POST", "api/node/resume", {}))}>Resume</button>
    </section>
  );
}

export function ApprovalsCard({ st }: { st: NodeState }) {
  if (!st.joined) return null;
  const ownServer = ownControlServer(st);
  return (
    <section id="approvals" class="card" aria-labelledby="approvals-title">
      <h2 id="approvals-title">Approvals in the tailnet</h2>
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
    const prefs = formPrefs(e.currentTarget);
    settings.run(async () => {
      const next = await nodeApi<NodeState>("PATCH", "api/node/settings", prefs);
      setRoutesEdited(false);
      return next;
    });
  };
  return (
    <section id="settings" class="card" aria-labelledby="settings-title">
      <h2 id="settings-title">Settings</h2>
      <form id="settings-form" onSubmit={onSettings}>
        <PrefsFields hostname={st.hostname} routes={routes} onRoutes={(v) => { setRoutes(v); setRoutesEdited(true); }} exitNode={st.exitNode}
                     acceptDNS={st.acceptDNS} webClient={st.webClientRequested} idPrefix="settings" />
        {settings.error && <p id="settings-error" class="error" role="alert">{settings.error}</p>}
        <button type="submit" disabled={settings.busy}>{settings.busy ? "Saving…" : "Save settings"}</button>
      </form>
    </section>
  );
}

export function ModeCard({ st, onState }: CardProps) {
  const mode = useAction(onState);
  const fallback = st.networkModeFallback;
  return (
    <section id="mode" class="card" aria-labelledby="mode-title">
      <h2 id="mode-title">Networking</h2>
      <p id="mode-text">
        Requested: {st.networkMode === "kernel" ? "kernel" : "user space"}; active: {st.activeNetworkMode === "unknown" ? "not known yet" : st.activeNetworkMode === "kernel" ? "kernel" : "user space"}.
        {st.networkModeSwitching && " Switching; the Tailscale service applies it when it restarts."}
        {fallback && ` It fell back to user space because ${FALLBACK_REASONS[fallback] ?? fallback}.`}
        {!st.kernelModeAvailable && " Kernel networking is not available on this server."}
      </p>
      <p class="hint">Kernel mode lets other devices reach your home network through this server at full speed; user space works everywhere.</p>
      {mode.error && <p id="mode-error" class="error" role="alert">{mode.error}</p>}
      <div class="buttons">
        <button data-mode="kernel" disabled={mode.busy || st.networkMode === "kernel" || !st.kernelModeAvailable}
                onClick={() => mode.run(() => nodeApi<NodeState>("PUT", "api/node/network-mode", { networkMode: "kernel" }))}>Use kernel networking</button>
        <button data-mode="userspace" disabled={mode.busy || st.networkMode === "userspace"}
                onClick={() => mode.run(() => nodeApi<NodeState>("PUT", "api/node/network-mode", { networkMode: "userspace" }))}>Use user space</button>
      </div>
    </section>
  );
}
