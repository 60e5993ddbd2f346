// Taildrop for the Gateway owner: who owns it, the received files (kept up to
// date by long-polling the change feed), downloads, deletion and sending.
import { useEffect, useRef, useState } from "preact/hooks";
import { ApiError, dropApi, sendFile, type UploadProgress } from "./api";
import { dropErrorText, formatSize, OWNER_REASONS, OWNER_STATES } from "./messages";

interface Identity {
  profileID: string;
  userID: number;
  controlURL: string;
  loginName: string;
  displayName: string;
  tailnetName: string;
}

interface IdentityAnswer {
  state: string;
  reason?: string;
  ownerIsCurrentUser: boolean;
  currentIdentity?: Identity;
  canClaim: boolean;
  canRebind: boolean;
  canTakeOver: boolean;
  canUseTaildrop: boolean;
  documentsAvailable: boolean;
  fallbackFileCount?: number;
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

type Action = "claim" | "rebind" | "takeover";
const ACTION_LABEL: Record<Action, string> = { claim: "Claim Taildrop", rebind: "Rebind to this account", takeover: "Take over Taildrop" };
const CONFIRM_LABEL: Record<Action, string> = { claim: "Yes, claim it", rebind: "Yes, rebind it", takeover: "Yes, take it over" };

function Owner(props: { id: IdentityAnswer; onChanged: () => void }) {
  const { id } = props;
  const [confirming, setConfirming] = useState<Action | null>(null);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const bind = async (action: Action) => {
    const who = id.currentIdentity;
    if (!who) return;
    setBusy(true);
    try {
      await dropApi("POST", "binding/" + action, {
        expectedProfileID: who.profileID, expectedUserID: who.userID,
        expectedControlURL: who.controlURL, confirm: true,
      });
      setConfirming(null);
      setError("");
      props.onChanged();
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
      <p id="taildrop-state">{OWNER_STATES[id.state] ?? id.state}
        {id.reason && OWNER_REASONS[id.reason] ? " " + OWNER_REASONS[id.reason] : ""}
        {id.state === "active" && !id.ownerIsCurrentUser ? " Another administrator owns it; only the owner sees the files." : ""}
      </p>
      {error && <p class="error" role="alert">{error}</p>}
      {!confirming && actions.map((a) => <button key={a} onClick={() => setConfirming(a)}>{ACTION_LABEL[a]}</button>)}
      {confirming && id.currentIdentity && (
        <div class="confirm" role="group" aria-labelledby="confirm-title">
          <p id="confirm-title"><strong>{ACTION_LABEL[confirming]}?</strong> Files sent to this server will go to your folder.
            Taildrop will be bound to the Tailscale account <strong>{id.currentIdentity.loginName}</strong>
            {id.currentIdentity.tailnetName ? <> in the tailnet <strong>{id.currentIdentity.tailnetName}</strong></> : null}.</p>
          <button id="confirm-bind" disabled={busy} onClick={() => bind(confirming)}>{CONFIRM_LABEL[confirming]}</button>
          <button class="secondary" onClick={() => setConfirming(null)}>Cancel</button>
        </div>
      )}
    </div>
  );
}

function Files(props: { onNotice: (text: string) => void }) {
  const [listing, setListing] = useState<Listing | null>(null);
  const [error, setError] = useState("");
  const [confirmDelete, setConfirmDelete] = useState<StoredFile | null>(null);
  const known = useRef<Set<string> | null>(null);

  const list = async () => {
    const l = await dropApi<Listing>("GET", "files");
    const keys = new Set(l.files.map((f) => f.source + "/" + f.name));
    if (known.current) {
      const fresh = l.files.filter((f) => !known.current!.has(f.source + "/" + f.name));
      if (fresh.length) props.onNotice(fresh.length === 1 ? `New file: ${fresh[0].name}` : `${fresh.length} new files arrived`);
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
    try {
      const t = await dropApi<{ url: string }>("POST", "downloads", { source: f.source, name: f.name });
      window.location.assign(t.url);
    } catch (err) {
      setError(dropErrorText(err));
    }
  };
  const remove = async (f: StoredFile) => {
    try {
      await dropApi("DELETE", "files/" + encodeURIComponent(f.source) + "/" + encodeURIComponent(f.name));
      setConfirmDelete(null);
      props.onNotice("");  // an arrival notice must not outlive the file it announced
    } catch (err) {
      setError(dropErrorText(err));
    }
    await list().catch(() => undefined);
  };
  const migrate = async () => {
    try {
      await dropApi("POST", "storage/migrate", {});
      await list();
    } catch (err) {
      setError(dropErrorText(err));
    }
  };

  return (
    <div id="taildrop-files">
      <h3>Received files</h3>
      {error && <p class="error" role="alert">{error}</p>}
      {!listing ? <p class="hint">Loading…</p> : listing.files.length === 0 ? (
        <p class="hint">No files yet. Send one from a phone or laptop with Taildrop to “this server”.</p>
      ) : (
        <ul class="files">
          {listing.files.map((f) => (
            <li key={f.source + "/" + f.name} data-name={f.name}>
              <span class="file-name">{f.name}</span>
              <span class="file-meta">{formatSize(f.size)} · {new Date(f.modified).toLocaleString()}{f.source === "fallback" ? " · in the app's inbox" : ""}</span>
              <span class="file-actions">
                <button class="secondary" onClick={() => download(f)} aria-label={"Download " + f.name}>Download</button>
                <button class="secondary danger" onClick={() => setConfirmDelete(f)} aria-label={"Delete " + f.name}>Delete</button>
              </span>
              {confirmDelete === f && (
                <span class="confirm" role="group" aria-label={"Delete " + f.name + "?"}>
                  Delete “{f.name}” for good?
                  <button class="danger" onClick={() => remove(f)}>Delete</button>
                  <button class="secondary" onClick={() => setConfirmDelete(null)}>Keep</button>
                </span>
              )}
            </li>
          ))}
        </ul>
      )}
      {listing && listing.fallbackFileCount > 0 && listing.documentsAvailable && (
        <p>{listing.fallbackFileCount} file(s) wait in the app's own inbox because your documents folder was not available.
          <button class="secondary" onClick={migrate}>Move them into your documents folder</button></p>
      )}
    </div>
  );
}

function Send() {
  const [targets, setTargets] = useState<Target[] | null>(null);
  const [target, setTarget] = useState("");
  const [file, setFile] = useState<File | null>(null);
  const [progress, setProgress] = useState<{ p: UploadProgress; rate: number } | null>(null);
  const [status, setStatus] = useState("");
  const [error, setError] = useState("");
  const cancel = useRef<(() => void) | null>(null);

  const loadTargets = async () => {
    try {
      const { targets: t } = await dropApi<{ targets: Target[] }>("GET", "targets");
      setTargets(t);
      if (!target && t.length) setTarget(t[0].id);
      setError("");
    } catch (err) {
      setError(dropErrorText(err));
    }
  };
  useEffect(() => { loadTargets(); }, []);

  const start = async () => {
    if (!file || !target) return;
    setError("");
    setStatus("");
    const began = performance.now();
    const s = sendFile(file, target, (p) => {
      const secs = (performance.now() - began) / 1000;
      setProgress({ p, rate: secs > 0 ? p.loaded / secs : 0 });
    });
    cancel.current = s.cancel;
    try {
      await s.done;
      setProgress({ p: { loaded: file.size, total: file.size }, rate: 0 });
      setStatus(`Sent “${file.name}”.`);
    } catch (err) {
      setProgress(null);
      setError(dropErrorText(err));
    } finally {
      cancel.current = null;
    }
  };

  const pct = progress && progress.p.total > 0 ? Math.floor((progress.p.loaded / progress.p.total) * 100) : 0;
  return (
    <div id="taildrop-send">
      <h3>Send a file to a device</h3>
      {error && <p class="error" role="alert">{error}</p>}
      {targets && targets.length === 0 && <p class="hint">No device of your tailnet can receive files right now.</p>}
      {targets && targets.length > 0 && (
        <>
          <label>Device
            <select name="target" value={target} onChange={(e) => setTarget((e.target as HTMLSelectElement).value)}>
              {targets.map((t) => (
                <option key={t.id} value={t.id}>
                  {t.name} — {t.online === true ? "online" : t.online === false ? "offline" + (t.lastSeen ? ", last seen " + new Date(t.lastSeen).toLocaleString() : "") : "status unknown"}
                </option>
              ))}
            </select>
          </label>
          <label class="drop"
                 onDragOver={(e) => e.preventDefault()}
                 onDrop={(e) => { e.preventDefault(); const f = e.dataTransfer?.files[0]; if (f) setFile(f); }}>
            {file ? `${file.name} (${formatSize(file.size)})` : "Choose a file, or drop it here"}
            <input name="file" type="file" onChange={(e) => setFile((e.target as HTMLInputElement).files?.[0] ?? null)} />
          </label>
          <div class="buttons">
            <button id="send-button" disabled={!file || !!cancel.current} onClick={start}>Send</button>
            {cancel.current && <button id="send-cancel" class="secondary" onClick={() => cancel.current?.()}>Cancel</button>}
            <button class="secondary" onClick={loadTargets}>Refresh devices</button>
          </div>
        </>
      )}
      {progress && (
        <div class="progress-row">
          <progress id="send-progress" max={100} value={pct} aria-label="Sending progress">{pct}%</progress>
          <span id="send-percent">{pct}%{progress.rate > 0 && pct < 100 ? ` · ${formatSize(progress.rate)}/s` : ""}</span>
        </div>
      )}
      {status && <p id="send-status" role="status">{status}</p>}
    </div>
  );
}

interface DrivePreference {
  configured: boolean;
  customDirectory: string;
  directory: string;
  lastDirectory: string;
  mode: string;
}

// The folder on the home server's drive that the owner works with: the one
// used most recently, or a fixed one.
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
    <div id="taildrop-drive">
      <h3>Folder on the drive</h3>
      {pref && <p class="hint">{pref.configured ? `Now: ${pref.directory}` : "No folder chosen yet."}</p>}
      <form onSubmit={save}>
        <fieldset>
          <legend class="hint">Which folder should Taildrop work with?</legend>
          <label class="check"><input type="radio" name="drive-mode" value="recent" checked={mode === "recent"}
                                      onChange={() => setMode("recent")} /> The one I used most recently{pref?.lastDirectory ? ` (${pref.lastDirectory})` : ""}</label>
          <label class="check"><input type="radio" name="drive-mode" value="custom" checked={mode === "custom"}
                                      onChange={() => setMode("custom")} /> Always this folder</label>
          <label>Folder <input name="drive-folder" value={folder} placeholder="/Photos/From phone" disabled={mode !== "custom"}
                               onInput={(e) => setFolder((e.target as HTMLInputElement).value)} /></label>
        </fieldset>
        {error && <p class="error" role="alert">{error}</p>}
        <div class="buttons">
          <button type="submit">Save folder</button>
          {saved && <span role="status" class="hint">{saved}</span>}
        </div>
      </form>
    </div>
  );
}

export function TaildropPanel() {
  const [id, setId] = useState<IdentityAnswer | null>(null);
  const [error, setError] = useState("");
  const [notice, setNotice] = useState("");
  const load = async () => {
    try {
      setId(await dropApi<IdentityAnswer>("GET", "identity"));
      setError("");
    } catch (err) {
      setId(null);
      setError(err instanceof ApiError && err.status === 403
        ? "Taildrop is only for administrators of this home server."
        : "Taildrop is not available: the file-drop service does not answer. Try again in a moment.");
    }
  };
  useEffect(() => {
    load();
    const t = setInterval(load, 15000);
    return () => clearInterval(t);
  }, []);
  useEffect(() => {
    if (!notice) return;
    const t = setTimeout(() => setNotice(""), 8000);
    return () => clearTimeout(t);
  }, [notice]);
  return (
    <section id="taildrop" class="card wide" aria-labelledby="taildrop-title">
      <h2 id="taildrop-title">Taildrop</h2>
      {notice && <p id="taildrop-notice" class="notice" role="status">{notice}</p>}
      {error && <p class="error" role="alert">{error}</p>}
      {id && <Owner id={id} onChanged={load} />}
      {id?.canUseTaildrop && id.ownerIsCurrentUser && <Files onNotice={setNotice} />}
      {id?.canUseTaildrop && id.ownerIsCurrentUser && <Send />}
      {id?.canUseTaildrop && id.ownerIsCurrentUser && <DriveFolder />}
    </section>
  );
}
