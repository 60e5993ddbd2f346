import { render } from "preact";
import { useEffect, useState } from "preact/hooks";
import { ApiError, controlServerText, nodeApi, type NodeState } from "./api";
import { glance, NodePanel, type Problem } from "./node";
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

function App() {
  const [st, setSt] = useState<NodeState | null>(null);
  const [problem, setProblem] = useState<Problem>("");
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
      <main>
        <section id="overview" class="card" aria-labelledby="overview-title">
          <h2 id="overview-title">This node</h2>
          <p id="next-step" class={"next " + g.tone}>{g.next}</p>
          {st && <Facts st={st} />}
        </section>
        <NodePanel state={st} onState={setSt} />
        {st && <Console st={st} />}
        <TaildropPanel />
      </main>
    </>
  );
}

render(<App />, document.getElementById("app")!);
