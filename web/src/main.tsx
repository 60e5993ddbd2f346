import { render } from "preact";
import type { ComponentChildren } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { ApiError, dropApi, nodeApi, TAILSCALE_CONTROL_URL, UNREACHABLE, type NodeState } from "./api";
import { Generation, notificationsWanted, poll, timeText } from "./live";
import { ApprovalsCard, JoinCard, ModeCard, ResumeCard, SettingsCard } from "./node";
import { AccountCard } from "./tailnet";
import { FRESH_FOR, glance, isFresh, Overview, type NodeView, type Problem } from "./status";
import { TaildropPanel, type IdentityAnswer, type IdentityView } from "./taildrop";
import "./style.css";

// The page's sections, one visible at a time, so that a phone does not scroll
// through every form; the address keeps the section across reloads.
const TABS = [
  ["status", "Status"],
  ["settings", "Settings"],
  ["taildrop", "Taildrop"],
  ["console", "Console"],
] as const;
type Tab = (typeof TABS)[number][0];

function tabFromHash(): Tab {
  const h = window.location.hash.replace(/^#/, "");
  return (TABS.find(([id]) => id === h)?.[0]) ?? "status";
}

function useTab(): [Tab, (t: Tab) => void] {
  const [tab, setTab] = useState<Tab>(tabFromHash());
  useEffect(() => {
    const on = () => setTab(tabFromHash());
    window.addEventListener("hashchange", on);
    return () => window.removeEventListener("hashchange", on);
  }, []);
  const choose = (t: Tab) => {
    history.replaceState(null, "", "#" + t);
    setTab(t);
  };
  return [tab, choose];
}

function Tabs({ tab, onTab, badges }: { tab: Tab; onTab: (t: Tab) => void; badges: Partial<Record<Tab, string>> }) {
  const refs = useRef<Record<string, HTMLButtonElement | null>>({});
  // Arrow keys move between the tabs, as in every tab list.
  const onKey = (e: KeyboardEvent) => {
    const i = TABS.findIndex(([id]) => id === tab);
    let j = -1;
    if (e.key === "ArrowRight") j = (i + 1) % TABS.length;
    else if (e.key === "ArrowLeft") j = (i + TABS.length - 1) % TABS.length;
    else if (e.key === "Home") j = 0;
    else if (e.key === "End") j = TABS.length - 1;
    if (j < 0) return;
    e.preventDefault();
    onTab(TABS[j][0]);
    refs.current[TABS[j][0]]?.focus();
  };
  return (
    <nav class="tabs" aria-label="Sections">
      <div role="tablist" aria-label="Sections" onKeyDown={onKey}>
        {TABS.map(([id, label]) => (
          <button key={id} id={"tab-" + id} role="tab" type="button" aria-selected={tab === id} aria-controls={"panel-" + id}
                  tabIndex={tab === id ? 0 : -1} ref={(el) => { refs.current[id] = el; }} onClick={() => onTab(id)}>
            {label}{badges[id] ? <>{" "}<span class="tab-count">{badges[id]}<span class="visually-hidden"> new</span></span></> : null}
          </button>
        ))}
      </div>
    </nav>
  );
}

function Panel({ id, tab, children }: { id: Tab; tab: Tab; children: ComponentChildren }) {
  return (
    <div id={"panel-" + id} role="tabpanel" aria-labelledby={"tab-" + id} class="panel" hidden={tab !== id}>
      {children}
    </div>
  );
}

// consoleProblem asks the console before the owner is sent there, and says
// in the page why it cannot open; "" when it answers.
async function consoleProblem(): Promise<string> {
  try {
    const res = await fetch("device-web/", { credentials: "same-origin", redirect: "manual", cache: "no-store" });
    if (res.ok || res.type === "opaqueredirect" || (res.status >= 300 && res.status < 400)) return "";
    const text = (await res.text().catch(() => "")).trim();
    if (res.status === 403) return "The device console is only for administrators of this home server.";
    if (res.status === 503 && /not ready/.test(text)) {
      return "The node's Tailscale console is not reachable right now: Tailscale has no address for it yet. Try again once the node is connected.";
    }
    return "The device console is not answering: the console proxy or the node's own web console is not running. Check that “Device web console” is on in Settings and that the app runs.";
  } catch {
    return "The gateway could not be reached, so the device console cannot open. Check your connection.";
  }
}

function Console({ st, visible }: { st: NodeState; visible: boolean }) {
  const [problem, setProblem] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  let why = "";
  if (!st.joined) why = "The device console opens once the node is connected to its tailnet.";
  else if (!st.webClientRequested) why = "The device console is off. Turn on “Device web console” in Settings to use it.";
  else if (!st.deviceWebUrl) why = "The node has no Tailscale address yet, so its console cannot be reached.";
  useEffect(() => {
    if (!visible || why) return;
    let live = true;
    consoleProblem().then((p) => { if (live) setProblem(p); });
    return () => { live = false; };
  }, [visible, why]);
  const open = async (e: Event) => {
    e.preventDefault();
    setChecking(true);
    const p = await consoleProblem();
    setChecking(false);
    setProblem(p);
    if (!p) window.open("device-web/", "_blank", "noopener");
  };
  return (
    <section id="console" class="card" aria-labelledby="console-title">
      <h2 id="console-title">Device console</h2>
      {why ? <p id="console-why">{why}</p> : (
        <>
          <p id="device-web">Tailscale's own web console for this node, with its sign-in. It opens in a new tab.</p>
          {/* Two gates: this page's own, then the console's, which on Tailscale's
              control server wants a fresh sign-in before it changes anything. */}
          <p id="console-gates" class="hint">
            {!st.controlURL || st.controlURL === TAILSCALE_CONTROL_URL
              ? "Only administrators of this home server get this far; the console then asks you to sign in to Tailscale once more before any change (Tailscale's check mode)."
              : "Only administrators of this home server get this far."}
          </p>
          {problem && <p id="console-problem" class="error" role="alert">{problem}</p>}
          {problem === "" && (
            <p><a id="device-web-link" href="device-web/" target="_blank" rel="noopener" onClick={open}
                  aria-busy={checking}>Open the device console</a></p>
          )}
          {problem && <button id="console-retry" class="secondary" onClick={() => consoleProblem().then(setProblem)}>Check again</button>}
          {problem === null && <p class="hint">Checking that the console answers…</p>}
        </>
      )}
    </section>
  );
}

// Notices kept while the owner has not looked at the Taildrop tab.
function useArrivals(tab: Tab) {
  const [unseen, setUnseen] = useState<string[]>([]);
  const [visible, setVisible] = useState(document.visibilityState !== "hidden");
  useEffect(() => {
    const on = () => setVisible(document.visibilityState !== "hidden");
    document.addEventListener("visibilitychange", on);
    return () => document.removeEventListener("visibilitychange", on);
  }, []);
  const looking = tab === "taildrop" && visible;
  useEffect(() => {
    if (looking && unseen.length) {
      // Seen: the counters go, the panel still shows what came.
      const t = setTimeout(() => setUnseen([]), 1500);
      return () => clearTimeout(t);
    }
    return undefined;
  }, [looking, unseen.length]);
  useEffect(() => {
    document.title = unseen.length ? `(${unseen.length}) Tailscale Gateway` : "Tailscale Gateway";
  }, [unseen.length]);
  const arrived = (names: string[]) => {
    if (!names.length) return;
    setUnseen((u) => [...u, ...names]);
    if (!looking && notificationsWanted() && "Notification" in window && Notification.permission === "granted") {
      const body = names.length === 1 ? names[0] : `${names.length} files, the last “${names[names.length - 1]}”`;
      try {
        new Notification("New Taildrop file" + (names.length > 1 ? "s" : ""), { body, tag: "taildrop-arrivals" });
      } catch {
        // a browser that offers no notifications to pages
      }
    }
  };
  return { unseen, arrived, looking };
}

function problemOf(err: unknown): Problem {
  if (err instanceof ApiError) {
    if (err.status === 403) return "forbidden";
    if (err.code === "daemon_unavailable") return "daemon";
  }
  return "unreachable";
}

// useNode keeps the node's state: read every 5 seconds, one read at a time,
// paused in a hidden tab; a change the owner made is never undone by a read
// that started before its answer came.
function useNode() {
  const [view, setView] = useState<NodeView>({ st: null, at: 0, problem: "", since: 0 });
  const gen = useMemo(() => new Generation(), []);
  const poller = useRef<{ now(): void } | null>(null);
  useEffect(() => {
    const p = poll(async () => {
      const ticket = gen.ticket();
      try {
        const st = await nodeApi<NodeState>("GET", "api/node");
        if (gen.claim(ticket)) setView({ st, at: Date.now(), problem: "", since: 0 });
      } catch (err) {
        if (!gen.claim(ticket)) return;
        const problem = problemOf(err);
        setView((v) => ({ st: problem === "forbidden" ? null : v.st, at: v.at, problem,
                          since: v.problem ? v.since : Date.now() }));
      }
    }, () => 5000);
    poller.current = p;
    return () => p.stop();
  }, []);
  const apply = (st: NodeState) => {
    gen.bump();
    setView({ st, at: Date.now(), problem: "", since: 0 });
  };
  return { view, apply, refresh: () => poller.current?.now() };
}

// useIdentity keeps Taildrop's view of the owner, read again at once when
// the node's state changes and otherwise every 10 seconds.
function useIdentity(nodeKey: string) {
  const [view, setView] = useState<IdentityView>({ id: null, at: 0, problem: "", since: 0 });
  const gen = useMemo(() => new Generation(), []);
  const poller = useRef<{ now(): void } | null>(null);
  useEffect(() => {
    const p = poll(async () => {
      const ticket = gen.ticket();
      try {
        const id = await dropApi<IdentityAnswer>("GET", "identity");
        if (gen.claim(ticket)) setView({ id, at: Date.now(), problem: "", since: 0 });
      } catch (err) {
        if (!gen.claim(ticket)) return;
        const problem = err instanceof ApiError && err.status === 403 ? "forbidden"
          : err instanceof ApiError && err.code !== UNREACHABLE && err.status === 503 ? "unavailable" : "unreachable";
        setView((v) => ({ id: problem === "forbidden" ? null : v.id, at: v.at, problem,
                          since: v.problem ? v.since : Date.now() }));
      }
    }, () => 10000);
    poller.current = p;
    return () => p.stop();
  }, []);
  useEffect(() => { poller.current?.now(); }, [nodeKey]);
  const apply = (id: IdentityAnswer) => {
    gen.bump();
    setView({ id, at: Date.now(), problem: "", since: 0 });
  };
  return { view, apply, refresh: () => poller.current?.now() };
}

function useClock(ms: number) {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), ms);
    return () => clearInterval(t);
  }, []);
  return now;
}

function App() {
  const node = useNode();
  const { st, problem } = node.view;
  const nodeKey = [st?.state, st?.joined, st?.haveNodeKey, st?.webClientRequested, problem].join("|");
  const identity = useIdentity(nodeKey);
  const [tab, setTab] = useTab();
  const now = useClock(FRESH_FOR / 4);
  const arrivals = useArrivals(tab);
  const g = glance(node.view, now);
  const idProblem = identity.view.problem;
  return (
    <>
      <header>
        <h1>Tailscale Gateway</h1>
        <span id="badge" class={"badge " + g.tone}>{g.badge}</span>
        {(idProblem === "unreachable" || idProblem === "unavailable") && (
          <span id="taildrop-badge" class="badge bad"
                title={"Since " + timeText(identity.view.since)}>{idProblem === "unreachable" ? "Taildrop not answering" : "Taildrop cannot read the Tailscale login"}</span>
        )}
        {arrivals.unseen.length > 0 && (
          <a id="arrivals" class="badge ok" href="#taildrop" onClick={(e) => { e.preventDefault(); setTab("taildrop"); }}>
            {arrivals.unseen.length === 1 ? "1 new file" : `${arrivals.unseen.length} new files`}
          </a>
        )}
        <p id="status-line" class="visually-hidden" role="status">{g.badge}</p>
      </header>
      <Tabs tab={tab} onTab={setTab} badges={{ taildrop: arrivals.unseen.length ? String(arrivals.unseen.length) : "" }} />
      <main>
        <Panel id="status" tab={tab}>
          <Overview view={node.view} now={now} onState={node.apply}>
            {st && !problem && <ResumeCard st={st} onState={node.apply} />}
          </Overview>
          {st && !problem && <JoinCard st={st} onState={node.apply} />}
          {st && <ApprovalsCard st={st} stale={!isFresh(node.view, now)} />}
        </Panel>
        <Panel id="settings" tab={tab}>
          {st && <SettingsCard st={st} onState={node.apply} />}
          {st && st.haveNodeKey && <AccountCard st={st} onState={node.apply} />}
          {st && <ModeCard st={st} onState={node.apply} />}
          {!st && <p class="card hint">{problem ? g.next : "Loading…"}</p>}
        </Panel>
        <Panel id="taildrop" tab={tab}>
          <TaildropPanel node={node.view} identity={identity.view} onIdentity={identity.apply} reload={identity.refresh}
                         visible={tab === "taildrop"} onArrived={arrivals.arrived} unseen={arrivals.unseen} />
        </Panel>
        <Panel id="console" tab={tab}>
          {st ? <Console st={st} visible={tab === "console"} /> : <p class="card hint">{problem ? g.next : "Loading…"}</p>}
        </Panel>
      </main>
    </>
  );
}

render(<App />, document.getElementById("app")!);
