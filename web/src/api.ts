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

export async function nodeApi<T>(method: string, path: string, body?: unknown, signal?: AbortSignal): Promise<T> {
  const headers: Record<string, string> = {};
  const init: RequestInit = { method, headers, credentials: "same-origin", signal };
  if (method !== "GET") {
    headers["X-Requested-With"] = NODE_MARKER;
    headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body ?? {});
  }
  const res = await fetch(path, init);
  const data = await res.json().catch(() => ({}));
  if (!res.ok) {
    const code: string = data?.error?.code ?? "http_" + res.status;
    throw new ApiError(res.status, code, code);
  }
  return data as T;
}

export async function dropApi<T>(method: string, path: string, body?: unknown, signal?: AbortSignal): Promise<T> {
  const headers: Record<string, string> = { "X-Requested-With": DROP_MARKER };
  const init: RequestInit = { method, headers, credentials: "same-origin", signal };
  if (body !== undefined) {
    headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const res = await fetch(DROP_BASE + path, init);
  if (!res.ok) {
    const text = (await res.text().catch(() => "")).trim();
    throw new ApiError(res.status, "", text || "HTTP " + res.status, res.headers.get("X-Taildrop-Reason") ?? "");
  }
  if (res.status === 204) return undefined as T;
  return (await res.json()) as T;
}

export interface UploadProgress {
  loaded: number;
  total: number;
}

// sendFile streams a file to a device; XMLHttpRequest reports upload progress,
// which fetch cannot.
export function sendFile(
  file: File,
  target: string,
  onProgress: (p: UploadProgress) => void,
): { done: Promise<void>; cancel: () => void } {
  const xhr = new XMLHttpRequest();
  const q = new URLSearchParams({ name: file.name, target });
  xhr.open("POST", DROP_BASE + "send?" + q.toString());
  xhr.setRequestHeader("X-Requested-With", DROP_MARKER);
  xhr.setRequestHeader("Content-Type", "application/octet-stream");
  xhr.upload.onprogress = (e) => onProgress({ loaded: e.loaded, total: e.lengthComputable ? e.total : file.size });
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
  return { done, cancel: () => xhr.abort() };
}
