import { render } from "preact";
import type * as preact from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { ApiError, controlServerText, nodeApi, type NodeState } from "./api";
import { ApprovalsCard, glance, JoinCard, ModeCard, ResumeCard, SettingsCard, type Problem } from "./node";
import { TaildropPanel } from "./taildrop";
import "./style.css";

function Facts({ st }: { st: NodeState }) {
  const rows: [string, string][] = [
    ["Name", st.name || "—"],
    ["DNS name", st.dnsName || "—"],
    ["IPv4", st.ipv4 || "—"],
    ["IPv6", st.ipv6 || "—"],
    ["Routes", st.routes.length
      ? st.routes.map((r) => r + (st.approvedRoutes.includes(r) ? " (approved)" : " (awaiting approval)")).join(", ")
      : "none"],
    ["Exit node", st.exitNode ? (st.exitNodeApproved ? "offered, approved" : "offered, awaiting approval") : "no"],
    ["Tailscale state", st.state],
    ["Control server", controlServerText(st.controlURL)],
  ];
  return (
    <dl id="facts">
      {rows.map(([k, v]) => [<dt key={k + "t"}>{k}</dt>, <dd key={k + "d"}>{v}</dd>])}
    </dl>
  );
}

function Console({ st }: { st: NodeState }) {
  let why = "";
  if (!st.joined) why = "The device console opens once the node is connected to its tailnet.";
  else if (!st.webClientRequested) why = "The device console is off. Turn on “Device web console” in the settings to use it.";
  else if (!st.deviceWebUrl) why = "The node has no Tailscale address yet, so its console cannot be reached.";
  return (
    <section id="console" class="card" aria-labelledby="console-title">
      <h2 id="console-title">Device console</h2>
      {why ? <p id="console-why">{why}</p> : (
        <p id="device-web">Tailscale's own web console for this node, with its sign-in:{" "}
          <a id="device-web-link" href="/device-web/" target="_blank" rel="noopener">Open the device console</a></p>
      )}
    </section>
  );
}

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

function Tabs({ tab, onTab }: { tab: Tab; onTab: (t: Tab) => void }) {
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
                  tabIndex={tab === id ? 0 : -1} ref={(el) => { refs.current[id] = el; }} onClick={() => onTab(id)}>{label}</button>
        ))}
      </div>
    </nav>
  );
}

function Panel({ id, tab, children }: { id: Tab; tab: Tab; children: preact.ComponentChildren }) {
  return (
    <div id={"panel-" + id} role="tabpanel" aria-labelledby={"tab-" + id} class="panel" hidden={tab !== id}>
      {children}
    </div>
  );
}

function App() {
  const [st, setSt] = useState<NodeState | null>(null);
  const [problem, setProblem] = useState<Problem>("");
  const [tab, setTab] = useTab();
  useEffect(() => {
    let live = true;
    const refresh = async () => {
      try {
        const next = await nodeApi<NodeState>("GET", "api/node");
        if (live) {
          setSt(next);
          setProblem("");
        }
      } catch (err) {
        if (!live) return;
        if (err instanceof ApiError && err.status === 403) {
          setSt(null);
          setProblem("forbidden");
        } else {
          setProblem("unreachable");
        }
      }
    };
    refresh();
    const t = setInterval(refresh, 5000);
    return () => {
      live = false;
      clearInterval(t);
    };
  }, []);
  const g = glance(st, problem);
  return (
    <>
      <header>
        <h1>Tailscale Gateway</h1>
        <span id="badge" class={"badge " + g.tone}>{g.badge}</span>
      </header>
      <Tabs tab={tab} onTab={setTab} />
      <main>
        <Panel id="status" tab={tab}>
          <section id="overview" class="card" aria-labelledby="overview-title">
            <h2 id="overview-title">This node</h2>
            <p id="next-step" class={"next " + g.tone}>{g.next}</p>
            {st && <Facts st={st} />}
          </section>
          {st && <ResumeCard st={st} onState={setSt} />}
          {st && <JoinCard st={st} onState={setSt} />}
          {st && <ApprovalsCard st={st} />}
        </Panel>
        <Panel id="settings" tab={tab}>
          {st && <SettingsCard st={st} onState={setSt} />}
          {st && <ModeCard st={st} onState={setSt} />}
        </Panel>
        <Panel id="taildrop" tab={tab}>
          <TaildropPanel />
        </Panel>
        <Panel id="console" tab={tab}>
          {st && <Console st={st} />}
        </Panel>
      </main>
    </>
  );
}

render(<App />, document.getElementById("app")!);
