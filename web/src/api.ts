// Talking to the gateway's two APIs. Every request that changes something (and
// every file-drop request) carries the program's same-origin marker.

const NODE_MARKER = "meshwarden-web-mutation";
const DROP_MARKER = "parcelbay-taildrop-request";
export const DROP_BASE = "taildrop-api/";

export class ApiError extends Error {
  constructor(
    readonly status: number,
    readonly code: string,
    message: string,
    readonly reason = "",
  ) {
    super(message);
  }
}

export interface NodeState {
  state: string;
  joined: boolean;
  pendingApproval: boolean;
  haveNodeKey: boolean;
  hostname: string;
  name: string;
  dnsName: string;
  ipv4: string;
  ipv6: string;
  deviceWebUrl: string;
  webClientRequested: boolean;
  deviceWebApplyFailed: boolean;
  routes: string[];
  approvedRoutes: string[];
  routeApprovalKnown: boolean;
  exitNode: boolean;
  exitNodeApproved: boolean | null;
  acceptDNS: boolean;
  networkMode: string;
  activeNetworkMode: string;
  networkModeSwitching: boolean;
  networkModeFallback: string;
  networkModeFallbackVersion: number;
  kernelModeAvailable: boolean;
  // "" while the node has never been given one; TAILSCALE_CONTROL_URL for Tailscale's own.
  controlURL: string;
}

export const TAILSCALE_CONTROL_URL = "https://controlplane.tailscale.com";

// controlServerText names the node's control server for people.
export function controlServerText(url: string): string {
  if (!url) return "—";
  return url === TAILSCALE_CONTROL_URL ? "Tailscale (controlplane.tailscale.com)" : url;
}

// timeoutSignal ends after ms, or with the caller's own signal.
function timeoutSignal(ms: number, signal?: AbortSignal): { signal: AbortSignal; done: () => void } {
  const c = new AbortController();
  const t = setTimeout(() => c.abort(new DOMException("timed out", "TimeoutError")), ms);
  const onAbort = () => c.abort(signal?.reason);
  signal?.addEventListener("abort", onAbort);
  if (signal?.aborted) c.abort(signal.reason);
  return { signal: c.signal, done: () => { clearTimeout(t); signal?.removeEventListener("abort", onAbort); } };
}

// How long the page waits for an answer: longer than the program's own limit
// for the request (12 s for a read of the node, 85 s for a join, 20 s for a
// change-feed wait), so that its answer, not this one, tells what failed.
const READ_TIMEOUT = 20000;
const CHANGE_TIMEOUT = 95000;
const FEED_TIMEOUT = 40000;

// UNREACHABLE is the code of a request that got no answer of the program it
// was for: no connection, a time-out, or the ingress's own error page.
export const UNREACHABLE = "unreachable";

async function exchange(path: string, init: RequestInit, timeout: number, signal?: AbortSignal): Promise<Response> {
  const limit = timeoutSignal(timeout, signal);
  try {
    return await fetch(path, { ...init, signal: limit.signal });
  } catch (err) {
    if (signal?.aborted) throw err;
    throw new ApiError(0, UNREACHABLE, "The gateway could not be reached.");
  } finally {
    limit.done();
  }
}

export async function nodeApi<T>(method: string, path: string, body?: unknown, signal?: AbortSignal): Promise<T> {
  const headers: Record<string, string> = {};
  const init: RequestInit = { method, headers, credentials: "same-origin" };
  if (method !== "GET") {
    headers["X-Requested-With"] = NODE_MARKER;
    headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body ?? {});
  }
  const res = await exchange(path, init, method === "GET" ? READ_TIMEOUT : CHANGE_TIMEOUT, signal);
  const data = await res.json().catch(() => undefined);
  if (!res.ok) {
    // Without the node manager's envelope the answer came from the ingress.
    const code: string = data?.error?.code ?? (res.status >= 500 ? UNREACHABLE : "http_" + res.status);
    throw new ApiError(res.status, code, code);
  }
  if (data === undefined) throw new ApiError(res.status, UNREACHABLE, "The gateway's answer was cut off.");
  return data as T;
}

export async function dropApi<T>(method: string, path: string, body?: unknown, signal?: AbortSignal): Promise<T> {
  const headers: Record<string, string> = { "X-Requested-With": DROP_MARKER };
  const init: RequestInit = { method, headers, credentials: "same-origin" };
  if (body !== undefined) {
    headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const res = await exchange(DROP_BASE + path, init, path.startsWith("changes") ? FEED_TIMEOUT : READ_TIMEOUT, signal);
  if (!res.ok) {
    const plain = (res.headers.get("Content-Type") ?? "").startsWith("text/plain");
    const text = (await res.text().catch(() => "")).trim();
    // The file-drop service answers errors in plain text; anything else is the ingress's page.
    const code = !plain && res.status >= 500 ? UNREACHABLE : "";
    throw new ApiError(res.status, code, plain ? text : "HTTP " + res.status, res.headers.get("X-Taildrop-Reason") ?? "");
  }
  if (res.status === 204) return undefined as T;
  return (await res.json()) as T;
}


export interface SendProgress {
  active: boolean;
  id?: string;
  name?: string;
  target?: string;
  size?: number | null;
  sent?: number;
}

// sendFile streams a file to a device under the given id, which names the
// send for its progress and its cancel. XMLHttpRequest reports when the last
// byte has left the browser, which fetch cannot.
export function sendFile(
  file: File,
  target: string,
  id: string,
  onUploaded: () => void,
): { done: Promise<void>; abort: () => void } {
  const xhr = new XMLHttpRequest();
  const q = new URLSearchParams({ name: file.name, target, id });
  xhr.open("POST", DROP_BASE + "send?" + q.toString());
  xhr.setRequestHeader("X-Requested-With", DROP_MARKER);
  xhr.setRequestHeader("Content-Type", "application/octet-stream");
  xhr.upload.onload = () => onUploaded();
  const done = new Promise<void>((resolve, reject) => {
    xhr.onload = () => {
      if (xhr.status >= 200 && xhr.status < 300) resolve();
      else reject(new ApiError(xhr.status, "", xhr.responseText.trim() || "HTTP " + xhr.status,
                               xhr.getResponseHeader("X-Taildrop-Reason") ?? ""));
    };
    xhr.onerror = () => reject(new ApiError(0, "network", "The connection to the gateway broke off."));
    xhr.onabort = () => reject(new ApiError(0, "cancelled", "Sending was cancelled."));
  });
  xhr.send(file);
  return { done, abort: () => xhr.abort() };
}

// sendProgress is how much of the running send Tailscale has taken.
export function sendProgress(): Promise<SendProgress> {
  return dropApi<SendProgress>("GET", "send");
}

// cancelSend ends the send with this id; it answers once the service can
// take the next one.
export function cancelSend(id: string, keepalive = false): Promise<void> {
  if (keepalive) {
    // The page is going away: the request must outlive it.
    fetch(DROP_BASE + "send?id=" + encodeURIComponent(id),
          { method: "DELETE", keepalive: true, credentials: "same-origin", headers: { "X-Requested-With": DROP_MARKER } })
      .catch(() => undefined);
    return Promise.resolve();
  }
  return dropApi<void>("DELETE", "send?id=" + encodeURIComponent(id));
}
