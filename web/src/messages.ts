// Every answer of the APIs turned into a sentence: what happened, and what to do.
import { ApiError, UNREACHABLE } from "./api";

const NODE_ERRORS: Record<string, string> = {
  forbidden: "You need to be an administrator of this home server to change the node.",
  not_found: "The gateway does not know this request. Reload the page; the app may have been updated.",
  method_not_allowed: "The gateway does not accept this request. Reload the page; the app may have been updated.",
  invalid_request: "The request was not understood. Reload the page and try again.",
  request_too_large: "The request was too large. Shorten the route list and try again.",
  unsupported_media_type: "The request was sent in a form the gateway does not accept. Reload the page and try again.",
  mutation_in_progress: "Another change is still running. Wait a moment, then try again.",
  daemon_unavailable: "Tailscale is not answering right now. Check that the Tailscale service runs, then try again.",
  node_needs_resume: "The node is stopped but still joined. Press Resume instead of joining again.",
  node_not_joined: "The node has not joined a tailnet yet. Join with an auth key first.",
  node_needs_reauth: "The node's login is no longer valid. Join again with a fresh auth key.",
  owner_conflict: "Another administrator is setting up this gateway right now. Wait until they are done.",
  identity_store_unavailable: "The gateway could not record who set it up. Check the app's storage, then try again.",
  tailscale_rejected: "Tailscale did not accept this. Check the auth key (it may be used up, expired, or made on another control server) and the settings.",
  webclient_unconfirmed: "The node did not confirm the device console setting. Try again in a moment.",
  kernel_unavailable: "Kernel networking is not available on this server, so the node stays in user-space mode.",
  mode_store_unavailable: "The networking choice could not be saved. Check the app's storage, then try again.",
  invalid_auth_key: "That does not look like an auth key. For Tailscale's own control server, keys start with “tskey-”; create one in the admin console. For another control server (such as Headscale, whose keys start with “hskey-auth-”), a key has 16 to 2048 characters and no blanks.",
  invalid_control_url: "The control server must be a full http:// or https:// address with a host name, like https://headscale.example.com, without a user name, “?” or “#” part, and at most 2048 characters long.",
  invalid_hostname: "The hostname may hold letters, digits and dashes, in labels of up to 63 characters separated by dots.",
  invalid_routes: "One of the routes is not a network prefix Tailscale accepts (like 192.168.1.0/24).",
};

export function nodeErrorText(err: unknown): string {
  if (err instanceof ApiError && err.code === UNREACHABLE) {
    return "The gateway did not answer. Check that the app runs, then try again; what you typed is kept.";
  }
  if (err instanceof ApiError) {
    return NODE_ERRORS[err.code] ?? `The gateway answered with an unexpected error (${err.code}). Try again.`;
  }
  return "The gateway could not be reached. Check your connection and reload the page.";
}

export const FALLBACK_REASONS: Record<string, string> = {
  "missing-tun": "the server has no TUN device (/dev/net/tun) for the app",
  "missing-net-admin": "the app lacks the NET_ADMIN permission it needs to manage network interfaces",
  "ipv4-forwarding-disabled": "IPv4 forwarding is switched off on the server, so routes and an exit node could not work",
  "ipv6-forwarding-disabled": "IPv6 forwarding is switched off on the server, so routes and an exit node could not work",
};

export const OWNER_STATES: Record<string, string> = {
  unbound: "Taildrop has no owner yet. Claim it to receive the files your devices send to this server.",
  active: "Taildrop is set up.",
  pending: "Taildrop is waiting for the node's Tailscale login.",
  mismatch: "The node is no longer logged in as the account Taildrop was set up for.",
  tagged: "This node is tagged in its tailnet; tagged nodes cannot receive Taildrop files for a person.",
};

export const OWNER_REASONS: Record<string, string> = {
  "tailscale-identity-unavailable": "Tailscale has not told the gateway which account it runs as yet.",
  "binding-pending": "The administrator who joined the node becomes the owner as soon as Tailscale is connected.",
  "tailscale-not-running": "Tailscale is not running, so files cannot arrive right now.",
  "tailscale-logged-out": "The node is logged out of the owner's account. Join it again with that account's auth key.",
  "tailscale-identity-changed": "The node now runs as another Tailscale account. The owner can rebind Taildrop to it, or another administrator can take it over.",
  "pending-profile-changed": "The node switched accounts while Taildrop was being set up. Bind it again.",
  "tailscale-node-tagged": "Remove the node's tags in the admin console to use Taildrop.",
};

export function dropErrorText(err: unknown): string {
  if (!(err instanceof ApiError)) return "The gateway could not be reached. Check your connection and reload the page.";
  if (err.code === "cancelled" || err.code === "network") return err.message;
  if (err.code === UNREACHABLE) return "The file-drop service did not answer. Check that the app runs, then try again.";
  if (err.reason === "send-files-disabled" || /Send Files is not enabled/.test(err.message)) {
    return "Send Files is switched off for this tailnet. Turn it on in the Tailscale admin console (Settings → Send Files).";
  }
  if (err.status === 413) return "The file is too large: Taildrop sends at most 64 GiB at a time.";
  if (err.status === 409 && /in progress/.test(err.message)) return "Another file is being sent right now. Wait until it is done.";
  if (/no longer available/.test(err.message)) return "That device is no longer in the tailnet. Pick another one.";
  if (err.status === 502 && /could not send/.test(err.message)) {
    return "Tailscale could not deliver the file. The device may be offline or have Taildrop switched off.";
  }
  if (err.status === 404 && err.message === "file not found") return "That file is gone. The list has been refreshed.";
  if (err.status === 403) return `You cannot do this: ${err.message}.`;
  if (err.status === 503 && /targets are unavailable/.test(err.message)) return "Tailscale could not list your devices right now. Try again in a moment.";
  if (err.status === 503) return "Taildrop is not available right now: Tailscale did not answer. Try again in a moment.";
  return `Taildrop could not do this: ${err.message}.`;
}

export function formatSize(bytes: number): string {
  if (bytes < 1024) return bytes + " B";
  const units = ["KiB", "MiB", "GiB", "TiB"];
  let v = bytes / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return (v >= 100 ? v.toFixed(0) : v.toFixed(1)) + " " + units[i];
}
