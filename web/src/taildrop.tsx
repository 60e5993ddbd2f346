// Taildrop for the Gateway owner: who owns it, the received files (kept up to
// date by long-polling the change feed), downloads, deletion and sending.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { ApiError, cancelSend, dropApi, sendFile, sendProgress } from "./api";
import { Generation, notificationsWanted, poll, type Poller, RateMeter, setNotificationsWanted, timeText } from "./live";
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

// A file Tailscale is still receiving for the owner.
interface Incoming {
  name: string;
  size: number;  // -1 when the sender did not say
  received: number;
  started: string;
}

interface Arrival extends Incoming {
  rate: number;
}

const incomingKey = (f: Incoming) => f.name + "\n" + f.started;

// How often the arriving files are read: often while the owner watches one
// come in, seldom when the service is too old to tell.
const ARRIVING_WATCHED = 2000;
const ARRIVING_IDLE = 5000;
const ARRIVING_UNKNOWN = 60000;

// useArriving follows the files still arriving, one read at a time, paused
// in a hidden tab; onLanded runs when one of them is no longer arriving.
function useArriving(watched: boolean, onLanded: () => void): Arrival[] {
  const [arriving, setArriving] = useState<Arrival[]>([]);
  const shown = useRef<Arrival[]>([]);
  const meters = useRef(new Map<string, RateMeter>());
  const unknown = useRef(false);
  const watchedRef = useRef(watched);
  watchedRef.current = watched;
  const landed = useRef(onLanded);
  landed.current = onLanded;
  const poller = useRef<Poller | null>(null);
  useEffect(() => {
    const show = (next: Arrival[]) => {
      const keys = new Set(next.map(incomingKey));
      const went = shown.current.some((a) => !keys.has(incomingKey(a)));
      for (const k of meters.current.keys()) if (!keys.has(k)) meters.current.delete(k);
      shown.current = next;
      setArriving(next);
      if (went) landed.current();
    };
    const p = poll(async () => {
      try {
        const { incoming } = await dropApi<{ incoming: Incoming[] }>("GET", "incoming");
        unknown.current = false;
        const t = performance.now();
        show(incoming.map((f) => {
          const k = incomingKey(f);
          let m = meters.current.get(k);
          if (!m) meters.current.set(k, (m = new RateMeter()));
          return { ...f, rate: m.add(t, f.received) };
        }));
      } catch (err) {
        // A service from before this list answers 404: there is nothing to show.
        // Any other failure is told by the file list, which reads the same service.
        unknown.current = err instanceof ApiError && err.status === 404;
        show([]);
      }
    }, () => (unknown.current ? ARRIVING_UNKNOWN : watchedRef.current && shown.current.length ? ARRIVING_WATCHED : ARRIVING_IDLE));
    poller.current = p;
    return () => p.stop();
  }, []);
  // Coming back to the tab shows how far they got at once.
  useEffect(() => { if (watched) poller.current?.now(); }, [watched]);
  return arriving;
}

function Arriving({ list }: { list: Arrival[] }) {
  if (!list.length) return null;
  return (
    <div id="taildrop-arriving">
      <h3 id="arriving-title">Arriving</h3>
      <ul class="files arriving" aria-labelledby="arriving-title">
        {list.map((f) => {
          const pct = f.size > 0 ? Math.min(100, Math.floor((f.received / f.size) * 100)) : 0;
          const rate = f.rate > 0 ? ` · ${formatSize(f.rate)}/s` : "";
          return (
            <li key={incomingKey(f)} data-arriving={f.name}>
              <span class="file-name">{f.name}</span>
              {f.size >= 0 && <progress max={100} value={pct} aria-label={`Arriving ${f.name}`}>{pct}%</progress>}
              <span class="arrival-line">
                {f.size >= 0 ? `${pct}% of ${formatSize(f.size)}` : `${formatSize(f.received)} so far`}{rate}
              </span>
            </li>
          );
        })}
      </ul>
      <p class="hint">Tailscale does not tell which device sends a file.</p>
    </div>
  );
}

function Files(props: { onArrived: (names: string[]) => void; fresh: string[]; nodeName: string; onDeleted: (name: string) => void; visible: boolean }) {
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
  // A file that has finished arriving is in the listing by now.
  const arriving = useArriving(props.visible, () => { list().catch(() => undefined); });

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
      <Arriving list={arriving} />
      {!listing ? <p class="hint">Loading…</p> : listing.files.length === 0 && gone.length === 0 ? (arriving.length ? null :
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

// One line of the send list: a file, and once Send is pressed the device it
// goes to (a file sent to three devices is three lines).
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

function newID(): string {
  const b = new Uint8Array(12);
  crypto.getRandomValues(b);
  return Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
}

// Only a device Tailscale does not call offline can be chosen.
const choosable = (t: Target) => t.online !== false;

function seenText(t: Target): string {
  if (!t.lastSeen) return "offline";
  const at = new Date(t.lastSeen);
  return "offline, last seen " + at.toLocaleString([], { dateStyle: "medium", timeStyle: "short" });
}

function targetStatus(t: Target): string {
  return t.online === true ? "online" : t.online === false ? seenText(t) : "status unknown";
}

// Online devices first, then the unknown ones, then the offline ones, each
// group in Tailscale's own order.
function ordered(ts: Target[]): Target[] {
  const rank = (t: Target) => (t.online === true ? 0 : t.online === null ? 1 : 2);
  return ts.map((t, i) => [t, i] as const).sort((a, b) => rank(a[0]) - rank(b[0]) || a[1] - b[1]).map(([t]) => t);
}

// A device that refused a file or went away: the rest of its lines are not tried.
function refused(err: unknown): boolean {
  return err instanceof ApiError && (err.status === 502 || (err.status === 400 && /no longer available/.test(err.message)));
}

type Outcome = "sent" | "cancelled" | "failed" | "refused";

function Send(props: { visible: boolean; onSendFiles: (off: boolean) => void }) {
  const [targets, setTargets] = useState<Target[] | null>(null);
  const [listProblem, setListProblem] = useState("");
  // The devices the owner chose, by id; kept while one is offline for a while.
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const touched = useRef(false);
  const [queue, setQueueState] = useState<QueueItem[]>([]);
  // The send loop reads the list as it is now, not as the last render saw it.
  const queueRef = useRef<QueueItem[]>([]);
  const [status, setStatus] = useState("");
  const [dragging, setDragging] = useState(false);
  const running = useRef<{ key: number; id: string; abort: () => void; cancelled: boolean } | null>(null);
  const looping = useRef(false);
  const nextKey = useRef(1);
  const dragDepth = useRef(0);
  const fileInput = useRef<HTMLInputElement>(null);
  const gen = useMemo(() => new Generation(), []);
  const poller = useRef<{ now(): void } | null>(null);

  const mutate = (f: (q: QueueItem[]) => QueueItem[]) => {
    queueRef.current = f(queueRef.current);
    setQueueState(queueRef.current);
  };
  const update = (key: number, change: Partial<QueueItem>) =>
    mutate((q) => q.map((it) => (it.key === key ? { ...it, ...change } : it)));
  const stateOf = (key: number) => queueRef.current.find((it) => it.key === key)?.state;

  const readTargets = async (): Promise<Target[] | null> => {
    const ticket = gen.ticket();
    try {
      const { targets: t } = await dropApi<{ targets: Target[] }>("GET", "targets");
      if (gen.claim(ticket)) {
        setTargets(t);
        setListProblem("");
        // With one device to send to, it is chosen already: one click sends.
        const open = t.filter(choosable);
        if (!touched.current && open.length === 1) setChosen(new Set([open[0].id]));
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

  const add = (files: FileList | File[] | null | undefined) => {
    if (!files || !files.length) return;
    const items = Array.from(files, (file): QueueItem => ({ key: nextKey.current++, file, state: "ready", sent: 0, rate: 0, text: "" }));
    mutate((q) => [...keepRecent(q), ...items]);
    setStatus(items.length === 1 ? `“${items[0].file.name}” is ready to send.` : `${items.length} files are ready to send.`);
  };
  const choose = (id: string, on: boolean) => {
    touched.current = true;
    setChosen((c) => {
      const n = new Set(c);
      if (on) n.add(id);
      else n.delete(id);
      return n;
    });
  };

  // sendOne streams one file to one device, following what Tailscale has taken of it.
  const sendOne = async (item: QueueItem, to: Target): Promise<Outcome> => {
    const id = newID();
    const meter = new RateMeter();
    let uploaded = false;
    update(item.key, { state: "sending", target: to, sent: 0, rate: 0, text: "" });
    const s = sendFile(item.file, to.id, id, () => {
      uploaded = true;
      update(item.key, { state: "delivering" });
    });
    running.current = { key: item.key, id, abort: s.abort, cancelled: false };
    let over = false;
    const follow = (async () => {
      while (!over) {
        await new Promise((r) => setTimeout(r, 400));
        if (over) break;
        const p = await sendProgress().catch(() => null);
        if (over || !p || !p.active || p.id !== id || p.sent === undefined) continue;
        const rate = meter.add(performance.now(), p.sent);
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
      update(item.key, { state: "failed", rate: 0, text: `Not sent to ${to.name}: ${dropErrorText(err)}` });
      return refused(err) ? "refused" : "failed";
    } finally {
      over = true;
      await follow;
      running.current = null;
    }
  };

  // failRest marks the device's lines that still wait as failed, with why.
  const failRest = (deviceID: string, text: string) =>
    mutate((q) => q.map((it) => (it.state === "waiting" && it.target?.id === deviceID ? { ...it, state: "failed", text } : it)));

  // run sends the waiting lines one at a time, in the list's order, until
  // none is left; lines added meanwhile join it.
  const run = async () => {
    if (looping.current) return;
    looping.current = true;
    // Every line this run took care of, for its summary (a line cancelled
    // before its turn counts too).
    const covered = new Set<number>();
    try {
      for (;;) {
        for (const it of queueRef.current) if (it.state === "waiting") covered.add(it.key);
        const item = queueRef.current.find((it) => it.state === "waiting");
        if (!item || !item.target) break;
        // The device and the tailnet's Send Files switch are read again first.
        const list = await readTargets();
        if (stateOf(item.key) !== "waiting") continue;  // cancelled meanwhile
        if (!list) {
          // Nothing can be sent now: the lines wait for the owner to press Send again.
          const text = "Not sent: the device list could not be read.";
          mutate((q) => q.map((it) => (it.state === "waiting" ? { ...it, state: "ready", text } : it)));
          setStatus(text);
          return;
        }
        const to = list.find((t) => t.id === item.target!.id);
        if (!to || !choosable(to)) {
          const name = item.target.name;
          failRest(item.target.id, !to ? `Not sent: ${name} is no longer in the tailnet.` : `Not sent: ${name} is ${seenText(to)}.`);
          continue;
        }
        if (await sendOne(item, to) === "refused") {
          failRest(to.id, `Not sent: ${to.name} refused “${item.file.name}” just before, so this was not tried.`);
        }
      }
    } finally {
      looping.current = false;
    }
    const lines = queueRef.current.filter((it) => covered.has(it.key));
    if (!lines.length) return;
    const count = (st: SendState) => lines.filter((it) => it.state === st).length;
    const sent = count("sent"), failed = count("failed"), cancelled = count("cancelled");
    const parts = [sent && `${sent} sent`, failed && `${failed} failed`, cancelled && `${cancelled} cancelled`].filter(Boolean);
    const only = lines[0].file.name;
    setStatus(lines.length === 1
      ? (sent ? `Sent “${only}”.` : cancelled ? `Sending “${only}” was cancelled.` : `“${only}” was not sent.`)
      : `Done: ${parts.join(", ")}.`);
    if (fileInput.current) fileInput.current.value = "";
  };

  const sorted = useMemo(() => ordered(targets ?? []), [targets]);
  const devices = sorted.filter((t) => choosable(t) && chosen.has(t.id));
  const fresh = queue.filter((it) => it.state === "ready" && !it.target);
  const again = queue.filter((it) => it.state === "ready" && it.target);
  const sends = fresh.length * devices.length + again.length;

  const start = () => {
    if (!sends) return;
    // Each new file goes to each chosen device, device by device.
    const pairs = devices.flatMap((d) => fresh.map((f): QueueItem => ({ ...f, key: nextKey.current++, target: d, state: "waiting", text: "" })));
    const gone = new Set(devices.length ? fresh.map((f) => f.key) : []);
    mutate((q) => [...q.filter((it) => !gone.has(it.key))
      .map((it) => (it.state === "ready" && it.target ? { ...it, state: "waiting" as const, text: "" } : it)), ...pairs]);
    setStatus("");
    void run();
  };

  const cancel = async (key: number) => {
    const r = running.current;
    if (r && r.key === key) {
      r.cancelled = true;
      r.abort();
      await cancelSend(r.id).catch(() => undefined);
      return;
    }
    const it = queueRef.current.find((x) => x.key === key);
    if (it?.state === "waiting") update(key, { state: "cancelled", text: `Cancelled; it did not go to ${it.target?.name ?? "the device"}.` });
  };
  // Try again sends the line at once (after those already waiting).
  const retry = (key: number) => {
    update(key, { state: "waiting", sent: 0, rate: 0, text: "" });
    setStatus("");
    void run();
  };
  const removeItem = (key: number) => mutate((q) => q.filter((it) => it.key !== key));

  const busy = queue.some((it) => it.state === "sending" || it.state === "delivering" || it.state === "waiting");
  const offSwitch = /Send Files is switched off/.test(listProblem);
  useEffect(() => props.onSendFiles(offSwitch), [offSwitch]);
  let label = fresh.length > 1 ? `Send ${fresh.length} files` : "Send";
  if (again.length && !fresh.length) label = again.length > 1 ? `Send ${again.length} again` : "Send again";
  else if (again.length) label = `Send ${sends} files`;
  else if (devices.length > 1 && fresh.length) label = `Send ${fresh.length > 1 ? fresh.length + " files " : ""}to ${devices.length} devices`;
  return (
    <section id="taildrop-send" class="card" aria-labelledby="send-title">
      <h2 id="send-title">Send files to your devices</h2>
      {listProblem && <p id="send-problem" class="error" role="alert">{listProblem}</p>}
      {targets && targets.length === 0 && !listProblem && <p class="hint">No device of your tailnet can receive files right now.</p>}
      {!targets && !listProblem && <p class="hint">Reading your devices…</p>}
      {targets && targets.length > 0 && (
        <fieldset id="send-targets" class="targets">
          <legend>Send to</legend>
          {sorted.map((t) => (
            <label key={t.id} class={"check target" + (choosable(t) ? "" : " off")} data-device={t.name}>
              <input type="checkbox" name="target" value={t.id} disabled={!choosable(t)}
                     checked={choosable(t) && chosen.has(t.id)}
                     onChange={(e) => choose(t.id, (e.target as HTMLInputElement).checked)} />
              <span class="target-text">
                <span class="target-name">{t.name}</span>
                <span class="target-status">{targetStatus(t)}</span>
              </span>
            </label>
          ))}
        </fieldset>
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
        <ul id="send-queue" class="queue" aria-label="Sends">
          {queue.map((it) => <QueueRow key={it.key} it={it} to={it.target ?? (devices.length === 1 ? devices[0] : undefined)}
                                       onCancel={() => cancel(it.key)} onRetry={() => retry(it.key)}
                                       onRemove={() => removeItem(it.key)} />)}
        </ul>
      )}
      {fresh.length > 0 && !devices.length && targets && targets.some(choosable) && (
        <p id="send-hint" class="hint">Choose at least one device to send to.</p>
      )}
      <div class="buttons">
        <button id="send-button" disabled={!sends || offSwitch} onClick={start}>{label}</button>
        <button class="secondary" onClick={() => poller.current?.now()}>Refresh devices</button>
        {queue.some(finished) && !busy && (
          <button class="secondary" onClick={() => mutate((q) => q.filter((it) => !finished(it)))}>Clear finished</button>
        )}
      </div>
      {status && <p id="send-status" role="status">{status}</p>}
    </section>
  );
}

function QueueRow({ it, to, onCancel, onRetry, onRemove }: {
  it: QueueItem; to?: Target; onCancel: () => void; onRetry: () => void; onRemove: () => void;
}) {
  const size = it.file.size;
  const pct = size > 0 ? Math.min(100, Math.floor((it.sent / size) * 100)) : it.state === "sent" ? 100 : 0;
  const who = to?.name ?? "the device";
  const what = it.file.name + (it.target ? " to " + it.target.name : "");
  let line = "";
  switch (it.state) {
    case "ready": line = it.text || (it.target ? `Ready to go to ${who}` : "Ready"); break;
    case "waiting": line = `Waiting to go to ${who}`; break;
    case "sending": line = `Sending to ${who}: ${pct}%` + (it.rate > 0 ? ` · ${formatSize(it.rate)}/s` : ""); break;
    case "delivering": line = `Delivering to ${who}: ${pct}%` + (it.rate > 0 ? ` · ${formatSize(it.rate)}/s` : "") + "; waiting for the device to take the rest"; break;
    default: line = it.text;
  }
  const active = it.state === "sending" || it.state === "delivering";
  return (
    <li data-name={it.file.name} data-target={it.target?.name} data-state={it.state} class={"queue-" + it.state}>
      <span class="file-name">{it.file.name} <span class="file-meta">({formatSize(size)})</span></span>
      {(active || it.state === "sent") && (
        <progress max={100} value={pct} aria-label={`Sending ${what}`}>{pct}%</progress>
      )}
      <span class={"send-line" + (it.state === "failed" ? " field-error" : "")} id={active ? "send-percent" : undefined}
            role={it.state === "failed" ? "alert" : undefined}>{line}</span>
      <span class="queue-actions">
        {(active || it.state === "waiting") && (
          <button id={active ? "send-cancel" : undefined} class="secondary" onClick={onCancel}
                  aria-label={"Cancel sending " + what}>Cancel</button>
        )}
        {it.target && (it.state === "failed" || it.state === "cancelled") && (
          <button class="secondary" onClick={onRetry} aria-label={"Send " + what + " again"}>Try again</button>
        )}
        {(it.state === "ready" || it.state === "failed") && (
          <button class="secondary" onClick={onRemove}
                  aria-label={"Remove " + it.file.name + (it.target ? ` (to ${it.target.name})` : "")}>Remove</button>
        )}
      </span>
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
      {usable && <Files onArrived={arrived} fresh={[...recent, ...props.unseen]} nodeName={nodeName} onDeleted={deleted}
                        visible={props.visible} />}
      {usable && <Send visible={props.visible} onSendFiles={setSendFilesOff} />}
      {usable && <DriveFolder />}
    </>
  );
}

