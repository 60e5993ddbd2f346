// The node's state at a glance: the header's badge, the next step, and the
// facts, all from the last answer and honest about its age.
import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { controlServerText, nodeApi, TAILSCALE_CONTROL_URL, type NodeState } from "./api";
import { timeText } from "./live";
import { keyWarning, statusRows } from "./tailnet";
import { nodeErrorText } from "./messages";

export const ADMIN_MACHINES = "https://login.tailscale.com/admin/machines";

// Problem is why the last read of the node failed: the user may not manage it,
// the gateway (or the way to it) did not answer, or the gateway answered that
// Tailscale did not.
export type Problem = "" | "forbidden" | "unreachable" | "daemon";

export interface NodeView {
  st: NodeState | null;  // the last state read
  at: number;            // when it was read
  problem: Problem;      // why the latest read failed, "" when it did not
  since: number;         // when the reads began to fail
}

// An answer older than this no longer counts as the node's present state.
export const FRESH_FOR = 20000;

export function isFresh(v: NodeView, now: number): boolean {
  return !!v.st && !v.problem && now - v.at < FRESH_FOR;
}

// stateWords says the daemon's backend state in an owner's words.
export function stateWords(st: NodeState): string {
  switch (st.state) {
    case "Running": return st.joined ? "connected" : "connected, waiting for an address";
    case "Starting": return "connecting";
    case "NeedsMachineAuth": return "waiting for approval in the tailnet";
    case "NeedsLogin": return st.haveNodeKey ? "login expired" : "not joined to a tailnet";
    case "Stopped": return "stopped";
    case "NoState": return "starting up";
    default: return "not answering";
  }
}

export interface Glance {
  badge: string;
  tone: "ok" | "wait" | "bad";
  next: string;
}

export function glance(v: NodeView, now: number): Glance {
  const { st, problem } = v;
  if (problem === "forbidden") {
    return { badge: "no access", tone: "bad", next: "Only administrators of this home server can manage the gateway. Ask one to give you the administrator role." };
  }
  if (problem === "unreachable") {
    return { badge: "not answering", tone: "bad",
             next: `The gateway has not answered since ${timeText(v.since)}. Check that the app runs; this page tries again by itself.` };
  }
  if (problem === "daemon") {
    return { badge: "Tailscale not answering", tone: "bad",
             next: `The gateway answers, but Tailscale on this server has not since ${timeText(v.since)}. Check that the Tailscale service runs; this page tries again by itself.` };
  }
  if (!st) return { badge: "loading", tone: "wait", next: "" };
  if (!isFresh(v, now)) {
    return { badge: "checking", tone: "wait", next: `Checking the gateway again; the last answer came at ${timeText(v.at)}.` };
  }
  if (st.joined) {
    const warning = keyWarning(st, now);
    if (warning) return { badge: "connected", tone: "wait", next: warning };
    const waiting = st.routeApprovalKnown
      ? st.routes.filter((r) => !st.approvedRoutes.includes(r)).length + (st.exitNode && st.exitNodeApproved === false ? 1 : 0)
      : 0;
    if (!st.routeApprovalKnown && (st.routes.length || st.exitNode)) {
      return { badge: "connected", tone: "ok", next: "Connected to the tailnet. Whether its routes and exit node are approved is not known yet." };
    }
    return { badge: "connected", tone: "ok",
             next: waiting ? "Connected. Some of what it offers still waits for approval in the tailnet (see Approvals)."
                           : "Connected to the tailnet. Everything is working." };
  }
  switch (st.state) {
    case "NeedsMachineAuth":
      return { badge: "waiting for approval", tone: "wait",
               next: "The node has joined and waits for an admin of the tailnet to approve it." };
    case "NeedsLogin":
      return st.haveNodeKey
        ? { badge: "login expired", tone: "bad", next: "The node's login has expired. Join again with a fresh auth key; its settings stay as they were." }
        : { badge: "not joined", tone: "bad", next: "The node has not joined a tailnet. Join with an auth key." };
    case "Stopped":
      return { badge: "stopped", tone: "bad", next: "Tailscale is stopped on this server. Press Resume to connect again." };
    case "Starting":
    case "NoState":
      return { badge: "starting", tone: "wait", next: "Tailscale is starting. This takes a few seconds." };
    case "Running":
      return { badge: "starting", tone: "wait", next: "Tailscale runs but has no address yet. Wait a moment." };
    default:
      return { badge: "not answering", tone: "bad", next: "Tailscale is not answering. Check that the Tailscale service runs." };
  }
}

function ownServer(st: NodeState) {
  return !st.controlURL || st.controlURL === TAILSCALE_CONTROL_URL;
}

// approvalText says how far a route or the exit node is approved, and says
// nothing while that cannot be known (a node that is not connected).
function approvalText(st: NodeState, approved: boolean | null): string {
  if (!st.joined) return "approval shows once connected";
  if (!st.routeApprovalKnown || approved === null) return "approval not known";
  return approved ? "approved" : "waiting for approval";
}

// CopyButton puts a value on the clipboard and says so. A page the browser
// gives no clipboard API (one not served over HTTPS or from localhost) shows
// no button at all rather than one that cannot work.
function CopyButton({ value, label }: { value: string; label: string }) {
  // A new object each time, so that a second copy keeps the word up longer.
  const [said, setSaid] = useState({ text: "" });
  useEffect(() => {
    if (!said.text) return;
    const t = setTimeout(() => setSaid({ text: "" }), 2000);
    return () => clearTimeout(t);
  }, [said]);
  if (!navigator.clipboard?.writeText) return null;
  const copy = () => navigator.clipboard.writeText(value).then(
    () => setSaid({ text: "Copied" }), () => setSaid({ text: "Could not copy" }));
  // The button shows the outcome in place of its word; the polite live
  // region says it to a screen reader, whose name for the button stays put.
  return (
    <>
      <button type="button" class="copy secondary" aria-label={label} onClick={copy}>{said.text || "Copy"}</button>
      <span class="copied visually-hidden" aria-live="polite">{said.text}</span>
    </>
  );
}

// The platform the daemon reports, "" when not known.
function osOf(st: NodeState): string {
  return (st as NodeState & { os?: string }).os || "";
}

export function Facts({ st, stale }: { st: NodeState; stale: boolean }) {
  const os = osOf(st);
  // A row's third entry names what its copy button copies.
  const rows: [string, string, string?][] = [
    ["Name", st.name || "—"],
    ["DNS name", st.dnsName || "—", st.dnsName && "Copy DNS name"],
    ["IPv4", st.ipv4 || "—", st.ipv4 && "Copy IPv4 address"],
    ["IPv6", st.ipv6 || "—", st.ipv6 && "Copy IPv6 address"],
    ["Routes", st.routes.length
      ? st.routes.map((r) => `${r} (${approvalText(st, st.approvedRoutes.includes(r))})`).join(", ")
      : "none"],
    ["Exit node", st.exitNode ? `offered (${approvalText(st, st.exitNodeApproved)})` : "no"],
    ["Tailscale", stateWords(st)],
    ["Control server", controlServerText(st.controlURL)],
    ...statusRows(st),
    ...(os ? [["OS", os] as [string, string]] : []),
  ];
  return (
    <dl id="facts" class={stale ? "stale" : ""}>
      {rows.map(([k, v, copy]) => [
        <dt key={k + "t"}>{k}</dt>,
        <dd key={k + "d"} class={copy ? "copyable" : undefined}>
          {copy ? <><span class="value">{v}</span><CopyButton value={v} label={copy} /></> : v}
        </dd>,
      ])}
    </dl>
  );
}

// AnotherKey signs a node that waits for approval out, so that it can join
// with another key (one that needs no approval, or of another tailnet).
function AnotherKey({ onState }: { onState: (st: NodeState) => void }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const run = async () => {
    setBusy(true);
    try {
      onState(await nodeApi<NodeState>("POST", "api/node/logout", {}));
      setError("");
    } catch (err) {
      setError(nodeErrorText(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <>
      <button id="another-key" class="secondary" disabled={busy} onClick={run}>{busy ? "Signing out…" : "Use another key"}</button>
      {error && <p id="another-key-error" class="error" role="alert">{error}</p>}
    </>
  );
}

// Overview is the node's card on the Status tab.
export function Overview({ view, now, onState, children }: { view: NodeView; now: number; onState: (st: NodeState) => void; children?: ComponentChildren }) {
  const g = glance(view, now);
  const st = view.st;
  const stale = !!st && !isFresh(view, now);
  return (
    <section id="overview" class="card" aria-labelledby="overview-title">
      <h2 id="overview-title">This node</h2>
      <p id="next-step" class={"next " + g.tone}>{g.next}</p>
      {st && st.state === "NeedsMachineAuth" && !view.problem && (
        <div id="approval-wait">
          <p class="hint">
            {ownServer(st)
              ? <>Approve it in the <a href={ADMIN_MACHINES} target="_blank" rel="noopener">Tailscale admin console</a> (Machines → {st.name || st.hostname || "this machine"} → Approve). This page notices the approval by itself.</>
              : <>Approve it on your control server ({st.controlURL}). This page notices the approval by itself.</>}
            {" "}Or sign it out and join with another key.
          </p>
          <AnotherKey onState={onState} />
        </div>
      )}
      {children}
      {stale && <p id="facts-age" class="hint">As last read at {timeText(view.at)}; they may have changed since.</p>}
      {st && <Facts st={st} stale={stale} />}
    </section>
  );
}
