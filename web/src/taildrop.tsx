// Taildrop for the Gateway owner: who owns it, the received files (kept up to
// date by long-polling the change feed), downloads, deletion and sending.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { ApiError, cancelSend, dropApi, sendFile, sendProgress } from "./api";
import { Generation, notificationsWanted, poll, setNotificationsWanted, timeText } from "./live";
import { dropErrorText, formatSize, OWNER_REASONS, OWNER_STATES } from "./messages";
import type { NodeView } from "./status";

interface Identity {
  profileID: string;
  userID: number;
  controlURL: string;
  loginName: string;
  displayName: string;
  tailnetName: string;
}

export interface IdentityAnswer {
  state: string;
  reason?: string;
  ownerUID?: string;
  ownerIsCurrentUser: boolean;
  currentIdentity?: Identity;
  canClaim: boolean;
  canRebind: boolean;
  canTakeOver: boolean;
  canUseTaildrop: boolean;
  storageMode?: string;
  documentsAvailable: boolean;
  fallbackFileCount?: number;
}

export interface IdentityView {
  id: IdentityAnswer | null;
  at: number;
  problem: "" | "forbidden" | "unreachable" | "unavailable";
  since: number;
}

interface StoredFile {
  name: string;
  source: string;
  size: number;
  modified: string;
}

interface Listing {
  files: StoredFile[];
  revision: number;
  documentsAvailable: boolean;
  fallbackFileCount: number;
  truncated: boolean;
}

interface Target {
  id: string;
  name: string;
  online: boolean | null;
  lastSeen?: string;
}

// Where received files land, in the words of the owner's drive.
const DOCUMENTS_FOLDER = "Documents › Taildrop";

// nodeLine says what the node's own state means for Taildrop, or nothing when
// the node runs and Taildrop's own answer tells the rest.
function nodeLine(v: NodeView): string | null {
  const st = v.st;
  if (v.problem === "daemon") return "Tailscale is not answering on this server, so Taildrop cannot work right now.";
  if (!st || v.problem) return null;
  if (st.joined) return null;
  switch (st.state) {
    case "Stopped":
      return `Tailscale is stopped on this server, so no files arrive and none can be sent. Resume it on the Status tab; the files you received stay in your ${DOCUMENTS_FOLDER} folder.`;
    case "NeedsLogin":
      return st.haveNodeKey
        ? "The node's login has expired, so Taildrop is paused. Join again on the Status tab with a key of the same Tailscale account, and Taildrop carries on as before."
        : "Taildrop starts once the node has joined a tailnet (on the Status tab).";
    case "NeedsMachineAuth":
      return "Taildrop starts once the tailnet's admin has approved this node.";
    default:
      return "Tailscale is starting; Taildrop follows in a moment.";
  }
}

// settling: Taildrop's answer still lags a node that has just come up.
function settling(v: NodeView, id: IdentityAnswer): boolean {
  if (!v.st?.joined) return false;
  return id.reason === "tailscale-not-running" || id.reason === "tailscale-identity-unavailable" ||
         id.reason === "binding-pending";
}

function ownerName(id: IdentityAnswer): string {
  return id.ownerUID ? `“${id.ownerUID}”` : "another administrator";
}

function identityLine(id: IdentityAnswer, nodeName: string): string {
  if (id.state === "active" && id.ownerIsCurrentUser && !id.reason) {
    return id.storageMode === "app-data"
      ? `Taildrop is set up. Your ${DOCUMENTS_FOLDER} folder is not available right now, so files sent to “${nodeName}” wait in the app's own inbox.`
      : `Taildrop is set up: files sent to “${nodeName}” land in your ${DOCUMENTS_FOLDER} folder.`;
  }
  if (id.state === "active" && !id.ownerIsCurrentUser) {
    return `Taildrop belongs to the home-server administrator ${ownerName(id)}; only they see its files. Whoever owned it before keeps the files they received in their own ${DOCUMENTS_FOLDER} folder.`;
  }
  return (OWNER_STATES[id.state] ?? id.state) + (id.reason && OWNER_REASONS[id.reason] ? " " + OWNER_REASONS[id.reason] : "");
}

type Action = "claim" | "rebind" | "takeover";
const ACTION_LABEL: Record<Action, string> = { claim: "Claim Taildrop", rebind: "Rebind to this account", takeover: "Take over Taildrop" };
const CONFIRM_LABEL: Record<Action, string> = { claim: "Yes, claim it", rebind: "Yes, rebind it", takeover: "Yes, take it over" };

function confirmText(action: Action, id: IdentityAnswer): string {
  switch (action) {
    case "claim":
      return `Files sent to this server will land in your ${DOCUMENTS_FOLDER} folder.`;
    case "rebind":
      return "Taildrop stays yours and follows the node's new Tailscale account; your files stay where they are.";
    case "takeover":
      return `Taildrop belongs to the home-server administrator ${ownerName(id)} now. Files sent to this server will land in your ${DOCUMENTS_FOLDER} folder from then on; the files ${id.ownerUID ? "“" + id.ownerUID + "”" : "they"} received stay in their own folder.`;
  }
}

function Owner(props: { id: IdentityAnswer; line: string; onChanged: (id: IdentityAnswer) => void }) {
  const { id } = props;
  const [confirming, setConfirming] = useState<Action | null>(null);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const bind = async (action: Action) => {
    const who = id.currentIdentity;
    if (!who) return;
    setBusy(true);
    try {
      const next = await dropApi<IdentityAnswer>("POST", "binding/" + action, {
        expectedProfileID: who.profileID, expectedUserID: who.userID,
        expectedControlURL: who.controlURL, confirm: true,
      });
      setConfirming(null);
      setError("");
      props.onChanged(next);
    } catch (err) {
      setError(dropErrorText(err));
    } finally {
      setBusy(false);
    }
  };
  const actions: Action[] = [];
  if (id.canClaim) actions.push("claim");
  if (id.canRebind) actions.push("rebind");
  if (id.canTakeOver) actions.push("takeover");
  return (
    <div id="taildrop-owner">
      <p id="taildrop-state">{props.line}</p>
      {error && <p class="error" role="alert">{error}</p>}
      {!confirming && actions.length > 0 && (
        <div class="buttons">{actions.map((a) => <button key={a} onClick={() => setConfirming(a)}>{ACTION_LABEL[a]}</button>)}</div>
      )}
      {confirming && id.currentIdentity && (
        <div class="confirm" role="group" aria-labelledby="confirm-title">
          <p id="confirm-title"><strong>{ACTION_LABEL[confirming]}?</strong> {confirmText(confirming, id)}{" "}
            Taildrop will be bound to the Tailscale account <strong>{id.currentIdentity.loginName}</strong>
            {id.currentIdentity.tailnetName ? <> in the tailnet <strong>{id.currentIdentity.tailnetName}</strong></> : null}.</p>
          <button id="confirm-bind" disabled={busy} onClick={() => bind(confirming)}>{CONFIRM_LABEL[confirming]}</button>
          <button class="secondary" onClick={() => setConfirming(null)}>Cancel</button>
        </div>
      )}
    </div>
  );
}

const fileKey = (f: { source: string; name: string }) => f.source + "/" + f.name;
const SHORT_LIST = 10;

// fileGone tells whether a stored file can still be read, before the browser
// is sent to download it: a failed download must not take the page away.
async function fileProblem(f: StoredFile): Promise<string> {
  try {
    const res = await fetch("taildrop-api/files/" + encodeURIComponent(f.source) + "/" + encodeURIComponent(f.name), {
      credentials: "same-origin", headers: { "X-Requested-With": "parcelbay-taildrop-request", Range: "bytes=0-0" },
    });
    await res.body?.cancel();
    if (res.ok || res.status === 416) return "";
    if (res.status === 404) return "It is no longer on the server: it was moved or deleted there.";
    if (res.status === 403) return "Only the owner of Taildrop can download it.";
    return "The server could not read it right now. Try again in a moment.";
  } catch {
    return "The gateway could not be reached. Check your connection and try again.";
  }
}

function Files(props: { onArrived: (names: string[]) => void; fresh: string[]; nodeName: string; onDeleted: (name: string) => void }) {
  const [listing, setListing] = useState<Listing | null>(null);
  const [error, setError] = useState("");
  const [confirmDelete, setConfirmDelete] = useState<string | null>(null);
  // Files whose download failed, with why: shown until dismissed, also once
  // the list no longer holds them.
  const [problems, setProblems] = useState<Record<string, { name: string; text: string }>>({});
  const known = useRef<Set<string> | null>(null);
  // A long list shows its newest files first and the rest on request, so
  // that the send form stays near on a phone.
  const [all, setAll] = useState(false);
  const heading = useRef<HTMLHeadingElement>(null);
  const listRef = useRef<HTMLUListElement>(null);

  const list = async () => {
    const l = await dropApi<Listing>("GET", "files");
    const keys = new Set(l.files.map(fileKey));
    if (known.current) {
      const fresh = l.files.filter((f) => !known.current!.has(fileKey(f)));
      // Oldest first, as they came.
      props.onArrived(fresh.map((f) => f.name).reverse());
    }
    known.current = keys;
    setListing(l);
    return l.revision;
  };

  useEffect(() => {
    const stop = new AbortController();
    (async () => {
      let revision = -1;
      let pause = 1000;
      while (!stop.signal.aborted) {
        try {
          if (revision < 0) revision = await list();
          const c = await dropApi<{ changed: boolean; revision: number }>("GET", "changes?after=" + revision, undefined, stop.signal);
          // A lower revision means the service restarted: list again.
          if (c.changed || c.revision < revision) revision = await list();
          else revision = c.revision;
          setError("");
          pause = 1000;
        } catch (err) {
          if (stop.signal.aborted) return;
          setError(dropErrorText(err));
          revision = -1;
          await new Promise((r) => setTimeout(r, pause));
          pause = Math.min(pause * 2, 30000);
        }
      }
    })();
    return () => stop.abort();
  }, []);

  const download = async (f: StoredFile) => {
    const why = await fileProblem(f);
    if (why) {
      setProblems((p) => ({ ...p, [fileKey(f)]: { name: f.name, text: why } }));
      await list().catch(() => undefined);
      return;
    }
    try {
      const t = await dropApi<{ url: string }>("POST", "downloads", { source: f.source, name: f.name });
      window.location.assign(t.url);
    } catch (err) {
      setProblems((p) => ({ ...p, [fileKey(f)]: { name: f.name, text: dropErrorText(err) } }));
    }
  };
  const remove = async (f: StoredFile, index: number) => {
    try {
      await dropApi("DELETE", "files/" + encodeURIComponent(f.source) + "/" + encodeURIComponent(f.name));
      setConfirmDelete(null);
      props.onDeleted(f.name);  // an arrival notice must not outlive the file it announced
    } catch (err) {
      setError(dropErrorText(err));
    }
    await list().catch(() => undefined);
    // Focus goes to the file that took its place, or the one before, or the list's heading.
    requestAnimationFrame(() => {
      const buttons = listRef.current?.querySelectorAll<HTMLButtonElement>("li[data-name] button.download");
      const next = buttons?.[Math.min(index, buttons.length - 1)];
      (next ?? heading.current)?.focus();
    });
  };
  const migrate = async () => {
    try {
      await dropApi("POST", "storage/migrate", {});
      await list();
    } catch (err) {
      setError(dropErrorText(err));
    }
  };
  const gone = Object.entries(problems).filter(([k]) => !listing?.files.some((f) => fileKey(f) === k));
  const dismiss = (k: string) => setProblems((p) => {
    const { [k]: _drop, ...rest } = p;
    return rest;
  });

  return (
    <section id="taildrop-files" class="card" aria-labelledby="files-title">
      <h2 id="files-title" ref={heading} tabIndex={-1}>Received files</h2>
      {error && <p class="error" role="alert">{error}</p>}
      {!listing ? <p class="hint">Loading…</p> : listing.files.length === 0 && gone.length === 0 ? (
        <p class="hint">No files yet. Send one from a phone or laptop with Taildrop to “{props.nodeName}”.</p>
      ) : (
        <ul class="files" ref={listRef}>
          {gone.map(([k, p]) => (
            <li key={"gone-" + k} class="gone" data-gone={p.name}>
              <span class="file-name">{p.name}</span>
              <span class="file-error" role="alert">Could not be downloaded. {p.text} The list was read again.</span>
              <span class="file-actions"><button class="secondary" onClick={() => dismiss(k)}>Dismiss</button></span>
            </li>
          ))}
          {(all ? listing.files : listing.files.slice(0, SHORT_LIST)).map((f, i) => {
            const k = fileKey(f);
            const isNew = props.fresh.includes(f.name);
            return (
              <li key={k} data-name={f.name} class={isNew ? "new" : ""}>
                <span class="file-name">{f.name}{isNew && <span class="tag">new</span>}</span>
                <span class="file-meta">{formatSize(f.size)} · <span class="nowrap">{new Date(f.modified).toLocaleString()}</span>{f.source === "fallback" ? " · in the app's inbox" : ""}</span>
                <span class="file-actions">
                  <button class="secondary download" onClick={() => download(f)} aria-label={"Download " + f.name}>Download</button>
                  <button class="secondary danger" onClick={() => setConfirmDelete(k)} aria-label={"Delete " + f.name}>Delete</button>
                </span>
                {problems[k] && <span class="file-error" role="alert">Could not be downloaded. {problems[k].text}</span>}
                {confirmDelete === k && (
                  <span class="confirm" role="group" aria-label={"Delete " + f.name + "?"}>
                    Delete “{f.name}” for good? It goes from your {DOCUMENTS_FOLDER} folder too.
                    <button class="danger" onClick={() => remove(f, i)}>Delete</button>
                    <button class="secondary" onClick={() => setConfirmDelete(null)}>Keep</button>
                  </span>
                )}
              </li>
            );
          })}
        </ul>
      )}
      {listing && listing.files.length > SHORT_LIST && (
        <button id="files-more" class="secondary" aria-expanded={all} onClick={() => setAll(!all)}>
          {all ? `Show the ${SHORT_LIST} newest only` : `Show all ${listing.files.length} files`}
        </button>
      )}
      {listing && listing.fallbackFileCount > 0 && listing.documentsAvailable && (
        <p>{listing.fallbackFileCount} file(s) wait in the app's own inbox because your {DOCUMENTS_FOLDER} folder was not available.{" "}
          <button class="secondary" onClick={migrate}>Move them into your {DOCUMENTS_FOLDER} folder</button></p>
      )}
      <NotifyChoice />
    </section>
  );
}

// The owner may ask for a browser notification for each arrival.
function NotifyChoice() {
  const supported = "Notification" in window;
  const [on, setOn] = useState(supported && notificationsWanted() && Notification.permission === "granted");
  const [hint, setHint] = useState("");
  if (!supported) return null;
  const change = async (want: boolean) => {
    if (!want) {
      setNotificationsWanted(false);
      setOn(false);
      setHint("");
      return;
    }
    const answer = Notification.permission === "granted" ? "granted" : await Notification.requestPermission();
    const granted = answer === "granted";
    setNotificationsWanted(granted);
    setOn(granted);
    setHint(granted ? "" : "The browser does not allow notifications for this page; allow them in its site settings to use this.");
  };
  return (
    <div class="notify">
      <label class="check"><input id="notify-arrivals" type="checkbox" checked={on}
                                  onChange={(e) => change((e.target as HTMLInputElement).checked)} /> Notify me in this browser when a file arrives</label>
      {hint && <p class="hint" role="status">{hint}</p>}
    </div>
  );
}

type SendState = "ready" | "waiting" | "sending" | "delivering" | "sent" | "cancelled" | "failed";

interface QueueItem {
  key: number;
  file: File;
  state: SendState;
  target?: Target;
  sent: number;
  rate: number;
  text: string;  // the outcome, for the finished states
}

// The sends the list keeps once they are over, newest last.
const FINISHED_KEPT = 5;
const finished = (it: QueueItem) => it.state === "sent" || it.state === "cancelled";

function keepRecent(q: QueueItem[]): QueueItem[] {
  const done = q.filter(finished);
  const drop = new Set(done.slice(0, Math.max(0, done.length - FINISHED_KEPT)).map((it) => it.key));
  return q.filter((it) => !drop.has(it.key));
}

// Rates are measured over the last few seconds of what Tailscale took.
const RATE_WINDOW = 4000;

function newID(): string {
  const b = new Uint8Array(12);
  crypto.getRandomValues(b);
  return Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
}

function targetLabel(t: Target): string {
  const status = t.online === true ? "online" : t.online === false
    ? "offline" + (t.lastSeen ? ", seen " + new Date(t.lastSeen).toLocaleDateString() : "")
    : "status unknown";
  return `${t.name} — ${status}`;
}

function Send(props: { visible: boolean; onSendFiles: (off: boolean) => void }) {
  const [targets, setTargets] = useState<Target[] | null>(null);
  const [listProblem, setListProblem] = useState("");
  const [target, setTarget] = useState("");
  const [queue, setQueue] = useState<QueueItem[]>([]);
  const [status, setStatus] = useState("");
  const [dragging, setDragging] = useState(false);
  const running = useRef<{ key: number; id: string; abort: () => void; cancelled: boolean } | null>(null);
  const nextKey = useRef(1);
  const dragDepth = useRef(0);
  const fileInput = useRef<HTMLInputElement>(null);
  const gen = useMemo(() => new Generation(), []);
  const poller = useRef<{ now(): void } | null>(null);

  const readTargets = async (): Promise<Target[] | null> => {
    const ticket = gen.ticket();
    try {
      const { targets: t } = await dropApi<{ targets: Target[] }>("GET", "targets");
      if (gen.claim(ticket)) {
        setTargets(t);
        setListProblem("");
        setTarget((cur) => cur && t.some((x) => x.id === cur) ? cur : (t.find((x) => x.online)?.id ?? t[0]?.id ?? ""));
      }
      return t;
    } catch (err) {
      if (gen.claim(ticket)) setListProblem(dropErrorText(err));
      return null;
    }
  };
  // The device list (and the tailnet's Send Files switch) is read again by
  // itself while the panel is open, not only when the owner presses Send.
  useEffect(() => {
    if (!props.visible) return undefined;
    const p = poll(async () => { await readTargets(); }, () => 5000);
    poller.current = p;
    return () => p.stop();
  }, [props.visible]);
  // A page that goes away mid-send tells the service, which frees its slot at once.
  useEffect(() => {
    const on = () => { if (running.current) cancelSend(running.current.id, true); };
    window.addEventListener("pagehide", on);
    return () => window.removeEventListener("pagehide", on);
  }, []);

  const update = (key: number, change: Partial<QueueItem>) =>
    setQueue((q) => q.map((it) => (it.key === key ? { ...it, ...change } : it)));

  const add = (files: FileList | File[] | null | undefined) => {
    if (!files || !files.length) return;
    const items = Array.from(files, (file): QueueItem => ({ key: nextKey.current++, file, state: "ready", sent: 0, rate: 0, text: "" }));
    setQueue((q) => [...keepRecent(q), ...items]);
    setStatus(items.length === 1 ? `“${items[0].file.name}” is ready to send.` : `${items.length} files are ready to send.`);
  };

  // sendOne streams one file, following what Tailscale has taken of it.
  const sendOne = async (item: QueueItem, to: Target): Promise<"sent" | "cancelled" | "failed"> => {
    const id = newID();
    const samples: [number, number][] = [];
    let uploaded = false;
    update(item.key, { state: "sending", target: to, sent: 0, rate: 0, text: "" });
    const s = sendFile(item.file, to.id, id, () => {
      uploaded = true;
      update(item.key, { state: "delivering" });
    });
    running.current = { key: item.key, id, abort: s.abort, cancelled: false };
    let finished = false;
    const follow = (async () => {
      while (!finished) {
        await new Promise((r) => setTimeout(r, 400));
        if (finished) break;
        const p = await sendProgress().catch(() => null);
        if (finished || !p || !p.active || p.id !== id || p.sent === undefined) continue;
        const t = performance.now();
        samples.push([t, p.sent]);
        while (samples.length > 2 && t - samples[1][0] >= RATE_WINDOW) samples.shift();
        const [t0, b0] = samples[0];
        const rate = t - t0 >= 1000 ? ((p.sent - b0) * 1000) / (t - t0) : 0;
        update(item.key, { sent: p.sent, rate, ...(uploaded ? { state: "delivering" as const } : {}) });
      }
    })();
    try {
      await s.done;
      update(item.key, { state: "sent", sent: item.file.size, rate: 0, text: `Sent to ${to.name}.` });
      return "sent";
    } catch (err) {
      if (running.current?.cancelled || (err instanceof ApiError && err.code === "cancelled")) {
        update(item.key, { state: "cancelled", rate: 0, text: `Cancelled; ${to.name} keeps nothing of it.` });
        return "cancelled";
      }
      update(item.key, { state: "failed", rate: 0, text: dropErrorText(err) });
      return "failed";
    } finally {
      finished = true;
      await follow;
      running.current = null;
    }
  };

  const start = async () => {
    if (running.current) return;
    const pending = queue.filter((it) => it.state === "ready");
    if (!pending.length) return;
    setQueue((q) => q.map((it) => (it.state === "ready" ? { ...it, state: "waiting" } : it)));
    setStatus("");
    let sent = 0, failed = 0, cancelled = 0;
    for (const item of pending) {
      // The device and the tailnet's Send Files switch are read again first.
      const list = await readTargets();
      const to = list?.find((t) => t.id === target);
      if (!list || !to) {
        const text = !list ? "Not sent: the device list could not be read." : "Not sent: that device is no longer in the tailnet. Pick another one.";
        setQueue((q) => q.map((it) => (it.state === "waiting" ? { ...it, state: "ready" } : it)));
        update(item.key, { state: "ready", text });
        setStatus(text);
        return;
      }
      const outcome = await sendOne(item, to);
      if (outcome === "sent") sent++;
      else if (outcome === "failed") failed++;
      else cancelled++;
    }
    const parts = [sent && `${sent} sent`, failed && `${failed} failed`, cancelled && `${cancelled} cancelled`].filter(Boolean);
    setStatus(pending.length === 1
      ? (sent ? `Sent “${pending[0].file.name}”.` : cancelled ? `Sending “${pending[0].file.name}” was cancelled.` : `“${pending[0].file.name}” was not sent.`)
      : `Done: ${parts.join(", ")}.`);
    if (fileInput.current) fileInput.current.value = "";
  };

  const cancel = async () => {
    const r = running.current;
    if (!r) return;
    r.cancelled = true;
    r.abort();
    await cancelSend(r.id).catch(() => undefined);
  };
  const removeItem = (key: number) => setQueue((q) => q.filter((it) => it.key !== key));

  const busy = queue.some((it) => it.state === "sending" || it.state === "delivering" || it.state === "waiting");
  const ready = queue.filter((it) => it.state === "ready").length;
  const offSwitch = /Send Files is switched off/.test(listProblem);
  useEffect(() => props.onSendFiles(offSwitch), [offSwitch]);
  const chosen = targets?.find((t) => t.id === target);
  return (
    <section id="taildrop-send" class="card" aria-labelledby="send-title">
      <h2 id="send-title">Send files to a device</h2>
      {listProblem && <p id="send-problem" class="error" role="alert">{listProblem}</p>}
      {targets && targets.length === 0 && !listProblem && <p class="hint">No device of your tailnet can receive files right now.</p>}
      {!targets && !listProblem && <p class="hint">Reading your devices…</p>}
      {targets && targets.length > 0 && (
        <label>Device
          <select name="target" value={target} disabled={busy} onChange={(e) => setTarget((e.target as HTMLSelectElement).value)}>
            {targets.map((t) => <option key={t.id} value={t.id}>{targetLabel(t)}</option>)}
          </select>
        </label>
      )}
      <div class={"drop" + (dragging ? " dragging" : "")}
           onDragEnter={(e) => { e.preventDefault(); dragDepth.current++; setDragging(true); }}
           onDragOver={(e) => { e.preventDefault(); if (e.dataTransfer) e.dataTransfer.dropEffect = "copy"; }}
           onDragLeave={() => { dragDepth.current = Math.max(0, dragDepth.current - 1); if (!dragDepth.current) setDragging(false); }}
           onDrop={(e) => { e.preventDefault(); dragDepth.current = 0; setDragging(false); add(e.dataTransfer?.files); }}>
        <p id="drop-text">{dragging ? "Drop the files to add them" : "Drop files here, or"}</p>
        <label class="file-pick">
          <span class="visually-hidden">Files to send</span>
          <input ref={fileInput} name="file" type="file" multiple
                 onChange={(e) => add((e.target as HTMLInputElement).files)} />
        </label>
      </div>
      {queue.length > 0 && (
        <ul id="send-queue" class="queue">
          {queue.map((it) => <QueueRow key={it.key} it={it} to={it.target ?? chosen}
                                       onCancel={cancel} onRemove={() => removeItem(it.key)} />)}
        </ul>
      )}
      <div class="buttons">
        <button id="send-button" disabled={!ready || busy || !chosen || offSwitch} onClick={start}>
          {ready > 1 ? `Send ${ready} files` : "Send"}
        </button>
        <button class="secondary" onClick={() => poller.current?.now()}>Refresh devices</button>
        {queue.some(finished) && (
          <button class="secondary" onClick={() => setQueue((q) => q.filter((it) => !finished(it)))}>Clear finished</button>
        )}
      </div>
      {status && <p id="send-status" role="status">{status}</p>}
    </section>
  );
}

function QueueRow({ it, to, onCancel, onRemove }: { it: QueueItem; to?: Target; onCancel: () => void; onRemove: () => void }) {
  const size = it.file.size;
  const pct = size > 0 ? Math.min(100, Math.floor((it.sent / size) * 100)) : it.state === "sent" ? 100 : 0;
  const who = to?.name ?? "the device";
  let line = "";
  switch (it.state) {
    case "ready": line = it.text || "Ready"; break;
    case "waiting": line = "Waiting for the files before it"; break;
    case "sending": line = `Sending to ${who}: ${pct}%` + (it.rate > 0 ? ` · ${formatSize(it.rate)}/s` : ""); break;
    case "delivering": line = `Delivering to ${who}: ${pct}%` + (it.rate > 0 ? ` · ${formatSize(it.rate)}/s` : "") + "; waiting for the device to take the rest"; break;
    default: line = it.text;
  }
  const active = it.state === "sending" || it.state === "delivering";
  return (
    <li data-name={it.file.name} data-state={it.state} class={"queue-" + it.state}>
      <span class="file-name">{it.file.name} <span class="file-meta">({formatSize(size)})</span></span>
      {(active || it.state === "sent") && (
        <progress max={100} value={pct} aria-label={`Sending ${it.file.name}`}>{pct}%</progress>
      )}
      <span class={"send-line" + (it.state === "failed" ? " field-error" : "")} id={active ? "send-percent" : undefined}
            role={it.state === "failed" ? "alert" : undefined}>{line}</span>
      {active && <button id="send-cancel" class="secondary" onClick={onCancel}>Cancel</button>}
      {(it.state === "ready" || it.state === "failed") && (
        <button class="secondary" onClick={onRemove} aria-label={"Remove " + it.file.name}>Remove</button>
      )}
    </li>
  );
}

interface DrivePreference {
  configured: boolean;
  customDirectory: string;
  directory: string;
  lastDirectory: string;
  mode: string;
}

// The folder on the home server's drive that the service remembers for the
// owner: the one used most recently, or a fixed one. Received files do not go
// there, so it sits folded away under its own name.
function DriveFolder() {
  const [pref, setPref] = useState<DrivePreference | null>(null);
  const [mode, setMode] = useState("recent");
  const [folder, setFolder] = useState("");
  const [error, setError] = useState("");
  const [saved, setSaved] = useState("");
  const apply = (p: DrivePreference) => {
    setPref(p);
    setMode(p.mode);
    setFolder(p.customDirectory);
  };
  useEffect(() => {
    dropApi<DrivePreference>("GET", "storage/drive-directory").then(apply, (err) => setError(dropErrorText(err)));
  }, []);
  const save = async (e: Event) => {
    e.preventDefault();
    try {
      apply(await dropApi<DrivePreference>("POST", "storage/drive-directory",
                                           { mode, directory: mode === "custom" ? folder : "" }));
      setError("");
      setSaved("Saved.");
    } catch (err) {
      setSaved("");
      setError(err instanceof ApiError && /invalid ZNAS Drive/.test(err.message)
        ? "That is not a folder path on the drive: it must begin with “/” and may not hold “.” or “..” as a part."
        : dropErrorText(err));
    }
  };
  return (
    <details id="taildrop-drive" class="card">
      <summary>Remembered drive folder</summary>
      <p class="hint">The gateway remembers one folder on your home server's drive for you, for apps that ask for it. It does not change where received files land: they always go to your {DOCUMENTS_FOLDER} folder.</p>
      {pref && <p class="hint">{pref.configured ? `Remembered now: ${pref.directory}` : "No folder remembered yet."}</p>}
      <form onSubmit={save}>
        <fieldset>
          <legend class="hint">Which folder should it remember?</legend>
          <label class="check"><input type="radio" name="drive-mode" value="recent" checked={mode === "recent"}
                                      onChange={() => setMode("recent")} /> The one I used most recently{pref?.lastDirectory ? ` (${pref.lastDirectory})` : ""}</label>
          <label class="check"><input type="radio" name="drive-mode" value="custom" checked={mode === "custom"}
                                      onChange={() => setMode("custom")} /> Always this folder</label>
          <label>Folder <input name="drive-folder" value={folder} placeholder="/Photos/From phone" disabled={mode !== "custom"}
                               aria-invalid={!!error} aria-describedby={error ? "drive-error" : undefined}
                               onInput={(e) => { setFolder((e.target as HTMLInputElement).value); setSaved(""); }} /></label>
        </fieldset>
        {error && <p id="drive-error" class="error" role="alert">{error}</p>}
        <div class="buttons">
          <button type="submit">Save folder</button>
          {saved && <span role="status" class="saved">{saved}</span>}
        </div>
      </form>
    </details>
  );
}

export function TaildropPanel(props: {
  node: NodeView;
  identity: IdentityView;
  onIdentity: (id: IdentityAnswer) => void;
  reload: () => void;
  visible: boolean;
  onArrived: (names: string[]) => void;
  unseen: string[];
}) {
  const { node, identity } = props;
  const id = identity.id;
  // The arrivals the panel announces: all of a burst, until a while after the last.
  const [recent, setRecent] = useState<string[]>([]);
  const nodeName = node.st?.name || node.st?.hostname || "this server";
  // Right after the node comes up, Taildrop may still answer from before:
  // read it again shortly instead of showing that.
  const settle = !!id && settling(node, id);
  useEffect(() => {
    if (!settle) return undefined;
    const t = setTimeout(props.reload, 1500);
    return () => clearTimeout(t);
  }, [settle, identity.at]);
  const arrived = (names: string[]) => {
    if (!names.length) return;
    setRecent((r) => [...r, ...names]);
    props.onArrived(names);
  };
  useEffect(() => {
    if (!recent.length || !props.visible) return undefined;
    const t = setTimeout(() => setRecent([]), 10000);
    return () => clearTimeout(t);
  }, [recent.length, props.visible]);
  const deleted = (name: string) => setRecent((r) => r.filter((n) => n !== name));
  // The tailnet's Send Files switch, as the device list last told it.
  const [sendFilesOff, setSendFilesOff] = useState(false);
  const blocked = nodeLine(node);
  let line = "";
  if (blocked) line = blocked;
  else if (id && settle) line = "Taildrop is connecting to Tailscale…";
  else if (id) line = identityLine(id, nodeName);
  if (line && sendFilesOff && !blocked) {
    line += " But Send Files is switched off for this tailnet, so no device can send files to it or from it until it is turned on in the Tailscale admin console.";
  }
  const usable = !!id && id.canUseTaildrop && id.ownerIsCurrentUser && !identity.problem && !blocked;
  const count = recent.length;
  return (
    <>
      <section id="taildrop" class={"card" + (usable ? "" : " wide")} aria-labelledby="taildrop-title">
        <h2 id="taildrop-title">Taildrop</h2>
        {count > 0 && usable && (
          <p id="taildrop-notice" class="notice" role="status">
            {count === 1 ? `New file: ${recent[0]}` : `${count} new files arrived: ${recent.slice(-3).join(", ")}${count > 3 ? ", …" : ""}`}
          </p>
        )}
        {identity.problem === "forbidden" && <p class="error" role="alert">Taildrop is only for administrators of this home server.</p>}
        {(identity.problem === "unreachable" || identity.problem === "unavailable") && (
          <p id="taildrop-problem" class="error" role="alert">
            {identity.problem === "unreachable"
              ? `The file-drop service has not answered since ${timeText(identity.since)}. This page tries again by itself.`
              : `The file-drop service answers, but cannot read the node's Tailscale login (since ${timeText(identity.since)}). This page tries again by itself.`}
            {id ? ` What follows is as it was at ${timeText(identity.at)}.` : ""}
          </p>
        )}
        {id && <Owner id={id} line={line} onChanged={props.onIdentity} />}
        {!id && blocked && <p id="taildrop-state">{blocked}</p>}
      </section>
      {usable && <Files onArrived={arrived} fresh={[...recent, ...props.unseen]} nodeName={nodeName} onDeleted={deleted} />}
      {usable && <Send visible={props.visible} onSendFiles={setSendFilesOff} />}
      {usable && <DriveFolder />}
    </>
  );
}

