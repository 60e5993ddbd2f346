// The node manager's web UI: shows the node, enrolls it, changes its settings.
// Every request that changes something carries the node manager's marker.
"use strict";

const MARKER = "meshwarden-web-mutation";
const MESSAGES = {
  forbidden: "You need to be a platform administrator.",
  mutation_in_progress: "Another change is still running. Try again in a moment.",
  daemon_unavailable: "Tailscale is not answering right now.",
  node_needs_resume: "The node is stopped. Resume it instead of joining again.",
  node_not_joined: "The node has not joined a tailnet yet.",
  node_needs_reauth: "The node needs a new login: join again with a fresh auth key.",
  owner_conflict: "Another administrator is already setting up this gateway.",
  identity_store_unavailable: "The gateway could not record its owner.",
  tailscale_rejected: "Tailscale did not accept this. Check the auth key and settings.",
  webclient_unconfirmed: "The device console setting was not confirmed by the node.",
  kernel_unavailable: "Kernel networking is not available on this server.",
  mode_store_unavailable: "The networking choice could not be saved.",
  invalid_auth_key: "That does not look like a Tailscale auth key.",
  invalid_hostname: "The hostname may hold letters, digits, dashes and dots.",
  invalid_routes: "One of the routes is not a valid network prefix.",
};

const $ = (id) => document.getElementById(id);

async function api(method, path, body) {
  const init = { method, headers: {}, credentials: "same-origin" };
  if (method !== "GET") {
    init.headers["X-Requested-With"] = MARKER;
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body ?? {});
  }
  const res = await fetch(path, init);
  const data = await res.json().catch(() => ({}));
  if (!res.ok) {
    const code = data?.error?.code ?? "http_" + res.status;
    throw new Error(MESSAGES[code] ?? code);
  }
  return data;
}

// An error stays until the kind of work that caused it succeeds: the periodic
// refresh must not wipe out what an action just reported.
let errorSource = null;
function showError(err, source) {
  if (!err && errorSource !== source) return;
  errorSource = err ? source : null;
  $("error").hidden = !err;
  $("error").textContent = err ? err.message : "";
}

// Tailscale keeps routes sorted by prefix length, then address; send them that way.
function parseRoutes(text) {
  const list = text.split(/[\s,]+/).filter(Boolean);
  const key = (r) => {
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

function render(st) {
  const badge = $("badge");
  badge.textContent = st.joined ? "connected" : st.pendingApproval ? "waiting for approval" : st.state;
  badge.className = "badge " + (st.joined ? "ok" : st.pendingApproval || st.state === "Starting" ? "wait" : "bad");
  const facts = [
    ["State", st.state], ["Name", st.name || "—"], ["DNS name", st.dnsName || "—"],
    ["IPv4", st.ipv4 || "—"], ["IPv6", st.ipv6 || "—"],
    ["Routes", st.routes.length ? st.routes.map((r) => r + (st.approvedRoutes.includes(r) ? " ✓" : " (awaiting approval)")).join(", ") : "none"],
    ["Exit node", st.exitNode ? (st.exitNodeApproved ? "offered, approved" : "offered, awaiting approval") : "no"],
  ];
  $("facts").replaceChildren(...facts.flatMap(([k, v]) => {
    const dt = document.createElement("dt"); dt.textContent = k;
    const dd = document.createElement("dd"); dd.textContent = v;
    return [dt, dd];
  }));
  $("device-web").hidden = !st.deviceWebUrl || !st.webClientRequested;
  // The node's own address is inside the tailnet; the console proxy serves it here.
  $("device-web-link").textContent = "Open the device console";
  $("device-web-link").href = "/device-web/";
  $("resume").hidden = !(st.state === "Stopped" && st.haveNodeKey);
  $("enroll").hidden = st.joined || st.haveNodeKey && st.state !== "NeedsLogin";
  $("settings").hidden = !st.joined;
  const f = $("settings-form");
  if (!f.contains(document.activeElement)) {
    f.hostname.value = st.hostname;
    f.routes.value = st.routes.join(", ");
    f.exitNode.checked = st.exitNode;
    f.acceptDNS.checked = st.acceptDNS;
    f.webClient.checked = st.webClientRequested;
  }
  let mode = `Requested: ${st.networkMode}, active: ${st.activeNetworkMode}.`;
  if (st.networkModeSwitching) mode += " Switching…";
  if (st.networkModeFallback) mode += ` Fell back to user space (${st.networkModeFallback}).`;
  if (!st.kernelModeAvailable) mode += " Kernel networking is not available here.";
  $("mode-text").textContent = mode;
}

async function refresh() {
  try {
    render(await api("GET", "api/node"));
    showError(null, "refresh");
  } catch (err) {
    showError(err, "refresh");
  }
}

async function act(button, fn) {
  button.disabled = true;
  try {
    render(await fn());
    showError(null, "action");
  } catch (err) {
    showError(err, "action");
  } finally {
    button.disabled = false;
  }
}

$("enroll-form").addEventListener("submit", (e) => {
  e.preventDefault();
  const f = e.target;
  act(f.querySelector("button"), () => api("POST", "api/node/enrollment", {
    authKey: f.authKey.value.trim(), hostname: f.hostname.value.trim(), routes: parseRoutes(f.routes.value),
    exitNode: f.exitNode.checked, acceptDNS: f.acceptDNS.checked, webClient: f.webClient.checked,
  }));
});

$("settings-form").addEventListener("submit", (e) => {
  e.preventDefault();
  const f = e.target;
  act(f.querySelector("button"), () => api("PATCH", "api/node/settings", {
    hostname: f.hostname.value.trim(), routes: parseRoutes(f.routes.value),
    exitNode: f.exitNode.checked, acceptDNS: f.acceptDNS.checked, webClient: f.webClient.checked,
  }));
});

$("resume").addEventListener("click", (e) => act(e.target, () => api("POST", "api/node/resume", {})));
document.querySelectorAll("#mode button").forEach((b) =>
  b.addEventListener("click", () => act(b, () => api("PUT", "api/node/network-mode", { networkMode: b.dataset.mode }))));

refresh();
setInterval(refresh, 5000);
