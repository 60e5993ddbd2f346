// What the node uses of its tailnet and the account it runs under: another
// device as its exit node, routes other devices offer, Tailscale SSH, the
// login with its key's expiry, and signing out.
import { useState } from "preact/hooks";
import { ApiError, nodeApi, type NodeState } from "./api";
import { nodeErrorText } from "./messages";

// A device of the tailnet as an exit node.
export interface ExitNodePeer {
  name: string;
  dnsName: string;
  address: string;
  online: boolean;
}

// The members of the node state this file shows and changes.
export interface NodeExtras {
  acceptRoutes: boolean;
  ssh: boolean;
  exitNodes: ExitNodePeer[];
  // The one in use; one the node cannot find has an empty name (and perhaps no address).
  exitNodeInUse: ExitNodePeer | null;
  exitNodeAllowLANAccess: boolean;
  loginName: string;
  tailnet: string;
  // RFC 3339, "" when not known; keyNeverExpires when the tailnet sets no expiry.
  keyExpiry: string;
  keyNeverExpires: boolean;
  version: string;
}

export function extras(st: NodeState): NodeExtras {
  return st as NodeState & NodeExtras;
}

// The value of the choice in use that the node cannot find by any address.
const KEEP = "keep";

const ERRORS: Record<string, string> = {
  invalid_exit_node: "Name the exit node by its device name or its Tailscale address.",
  unknown_exit_node: "That device is not in the tailnet (any more). Pick one from the list.",
  not_an_exit_node: "That device does not offer itself as an exit node. Turn “Run as exit node” on there and approve it in the admin console, or pick another one.",
  exit_node_offline: "That exit node is offline right now, and using it would cut this server off the internet. Pick another one, or wait until it is back.",
  exit_node_conflict: "This server cannot offer itself as an exit node and use another one at the same time. Switch one of the two off.",
  logout_unconfirmed: "Tailscale did not confirm the sign-out; its control server may be out of reach. Try again in a moment.",
};

// The field of UseFields each refusal is about.
export const USE_FIELD_OF_CODE: Record<string, string> = {
  invalid_exit_node: "useExitNode",
  unknown_exit_node: "useExitNode",
  not_an_exit_node: "useExitNode",
  exit_node_offline: "useExitNode",
  exit_node_conflict: "useExitNode",
};

// errorText turns a refusal of these settings, or any other node answer, into a sentence.
export function errorText(err: unknown): string {
  if (err instanceof ApiError && ERRORS[err.code]) return ERRORS[err.code];
  return nodeErrorText(err);
}

const DAY = 24 * 60 * 60 * 1000;
// A key that expires sooner than this earns a warning.
export const KEY_WARNING_DAYS = 14;

export interface KeyExpiry {
  text: string;   // when, for people
  soon: boolean;  // less than KEY_WARNING_DAYS away, or past
  days: number;   // whole days left, rounded up; Infinity when it never expires or is not known
}

export function keyExpiry(st: NodeState, now = Date.now()): KeyExpiry {
  const x = extras(st);
  if (x.keyNeverExpires) return { text: "never", soon: false, days: Infinity };
  const t = x.keyExpiry ? Date.parse(x.keyExpiry) : NaN;
  if (Number.isNaN(t)) return { text: "—", soon: false, days: Infinity };
  const when = new Date(t).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
  const left = t - now;
  if (left <= 0) return { text: `${when} (expired)`, soon: true, days: 0 };
  const days = Math.ceil(left / DAY);
  return { text: `${when} (${days === 1 ? "within a day" : `in ${days} days`})`, soon: left < KEY_WARNING_DAYS * DAY, days };
}

// keyWarning is the next step for a joined node whose key expires soon, or "".
export function keyWarning(st: NodeState, now = Date.now()): string {
  const key = keyExpiry(st, now);
  if (!st.joined || !key.soon) return "";
  return `Connected, but the node's key expires ${key.days === 1 ? "within a day" : `in ${key.days} days`}. ` +
    "Renew it, or switch key expiry off for this machine, on its control server; otherwise sign out and join again with a fresh auth key before then.";
}

function exitNodeLabel(p: ExitNodePeer): string {
  if (!p.name) return p.address ? `a device no longer in the tailnet (${p.address})` : "a device no longer in the tailnet";
  return `${p.name} (${p.address})`;
}

// statusRows: the facts about the account, the key, the exit node in use, SSH and the version.
export function statusRows(st: NodeState, now = Date.now()): [string, string][] {
  const x = extras(st);
  const key = keyExpiry(st, now);
  const inUse = x.exitNodeInUse;
  return [
    ["Account", x.loginName ? (x.tailnet ? `${x.loginName}, tailnet ${x.tailnet}` : x.loginName) : "—"],
    ["Key expires", (key.soon ? "⚠ " : "") + key.text],
    ["Uses exit node", inUse ? exitNodeLabel(inUse) + (inUse.online ? "" : ", offline") : "no"],
    ["Routes of other devices", x.acceptRoutes ? "used" : "not used"],
    ["Tailscale SSH", x.ssh ? "on" : "off"],
    ["Tailscale version", x.version || "—"],
  ];
}

// UseFields: the settings only a joined node has, for its settings form; a
// refusal about the exit node (field "useExitNode") shows under its choice.
export function UseFields({ st, field, error }: { st: NodeState; field: string; error: string }) {
  const x = extras(st);
  const inUse = x.exitNodeInUse;
  const listed = !!inUse && x.exitNodes.some((p) => p.address === inUse.address);
  const bad = field === "useExitNode";
  return (
    <>
      <fieldset id="exit-use">
        <legend>This server's internet traffic</legend>
        <label>Send it through an exit node
          <select name="useExitNode" aria-invalid={bad} aria-describedby={bad ? "exit-use-hint exit-use-error" : "exit-use-hint"}>
            <option value="" selected={!inUse}>None: its own internet connection</option>
            {inUse && !listed && (
              <option value={inUse.address || KEEP} selected>{exitNodeLabel(inUse)}{inUse.name ? ", no longer offered" : ""}</option>
            )}
            {x.exitNodes.map((p) => (
              <option key={p.address} value={p.address} selected={inUse?.address === p.address}
                      disabled={!p.online && inUse?.address !== p.address}>
                {exitNodeLabel(p)}{p.online ? "" : " — offline"}
              </option>
            ))}
          </select>
        </label>
        <p id="exit-use-hint" class="hint">
          {x.exitNodes.length
            ? "Another device of the tailnet then carries this server's traffic to the internet."
            : "No device of the tailnet offers itself as an exit node yet. Turn “Run as exit node” on for one and approve it in the admin console."}
        </p>
        {bad && <p id="exit-use-error" class="error" role="alert">{error}</p>}
        <label class="check"><input name="exitNodeAllowLANAccess" type="checkbox" defaultChecked={x.exitNodeAllowLANAccess} /> While it uses an exit node, still reach this server's own local network directly</label>
      </fieldset>
      <label class="check"><input name="acceptRoutes" type="checkbox" defaultChecked={x.acceptRoutes} /> Use the routes other devices offer (reach the networks they share)</label>
      <label class="check"><input name="ssh" type="checkbox" defaultChecked={x.ssh} /> Tailscale SSH: let people sign in to this server over SSH, as the tailnet's access rules allow</label>
    </>
  );
}

// formUse reads UseFields and keeps only what differs from the node, so that
// changing the hostname is not refused because the exit node in use went offline.
export function formUse(f: HTMLFormElement, st: NodeState): Record<string, unknown> {
  const x = extras(st);
  const out: Record<string, unknown> = {};
  const useExitNode = (f.elements.namedItem("useExitNode") as HTMLSelectElement).value;
  if (useExitNode !== KEEP && (useExitNode ? useExitNode !== x.exitNodeInUse?.address : x.exitNodeInUse !== null)) {
    out.useExitNode = useExitNode;
  }
  const flags: [keyof NodeExtras, boolean][] = [
    ["exitNodeAllowLANAccess", x.exitNodeAllowLANAccess], ["acceptRoutes", x.acceptRoutes], ["ssh", x.ssh],
  ];
  for (const [name, now] of flags) {
    const checked = (f.elements.namedItem(name) as HTMLInputElement).checked;
    if (checked !== now) out[name] = checked;
  }
  return out;
}

// AccountCard: who the node runs as, when its key expires, and signing out.
export function AccountCard({ st, onState }: { st: NodeState; onState: (st: NodeState) => void }) {
  const [confirm, setConfirm] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const x = extras(st);
  const key = keyExpiry(st);
  const signOut = async () => {
    setBusy(true);
    try {
      onState(await nodeApi<NodeState>("POST", "api/node/logout", {}));
      setConfirm(false);
      setError("");
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <section id="account" class="card" aria-labelledby="account-title">
      <h2 id="account-title">Tailscale account</h2>
      {error && <p id="account-error" class="error" role="alert">{error}</p>}
      {key.soon && (
        <p id="key-warning" class="error">⚠ The key expires in less than {KEY_WARNING_DAYS} days. Once it has, the node drops off the tailnet until it joins again.</p>
      )}
      <p id="account-text">
        {x.loginName
          ? <>Signed in as <strong>{x.loginName}</strong>{x.tailnet && <> on the tailnet <strong>{x.tailnet}</strong></>}.</>
          : "Signed in to a tailnet."}
        {" "}The node's key expires: {key.text}.
      </p>
      {!confirm ? (
        <button id="sign-out" class="danger secondary" disabled={busy} onClick={() => setConfirm(true)}>Sign out…</button>
      ) : (
        <div class="confirm" role="group" aria-labelledby="sign-out-question">
          <p id="sign-out-question">Sign this server out of the tailnet? It disconnects at once, and no device can reach it until someone joins it again with an auth key. Taildrop keeps its owner.</p>
          <button id="confirm-sign-out" class="danger" disabled={busy} onClick={signOut}>{busy ? "Signing out…" : "Sign out"}</button>
          <button class="secondary" disabled={busy} onClick={() => setConfirm(false)}>Cancel</button>
        </div>
      )}
    </section>
  );
}
