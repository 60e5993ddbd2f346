"""The node manager's exit-node choice, accepted routes, Tailscale SSH, account
facts and sign-out against a real tailnet: real tailscaled and tailscale
(v1.102.3) and Headscale on loopback inside a namespace of their own
(scripts/tailnet). The laptop offers an exit node that the gateway chooses and
lets go again; no traffic is ever sent through it, nor to a route."""

import json
import os
import re
import threading
import time
import unittest

from harness import KEY, Tailsim
from realnet import missing_binaries, wait_until
from test_real_tailnet import EXIT, RealTailnetCase, manager_call, node_manager

SKIP = missing_binaries()
SKIP_REASON = "real tailnet binaries are missing (run scripts/install-tailnet): " + ", ".join(SKIP)


def slow_cli(directory, real, command, seconds):
    """A tailscale wrapper that waits before one subcommand, so that a change
    holds the mutation slot long enough to be seen holding it."""
    path = os.path.join(directory, "tailscale-slow")
    with open(path, "w") as f:
        f.write('#!/bin/sh\nfor a; do [ "$a" = %s ] && sleep %d; done\nexec "%s" "$@"\n'
                % (command, seconds, real))
    os.chmod(path, 0o755)
    return path


@unittest.skipIf(SKIP, SKIP_REASON)
class NodeExtrasOnRealTailnet(RealTailnetCase):
    port_base = 18600
    join_gateway = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.mw = cls.start(node_manager(cls.net))

    def call(self, method, path, body=None, mw=None):
        return manager_call(mw or self.mw, method, path, body)

    def settings(self, **body):
        return self.call("PATCH", "/api/node/settings", body)

    def state_until(self, what, check, timeout=30):
        seen = []

        def ok():
            status, st = self.call("GET", "/api/node")
            seen[:] = [(status, st)]
            return st if status == 200 and check(st) else None
        try:
            return wait_until(ok, what, timeout)
        except AssertionError as e:
            raise AssertionError("%s; the last answer: %r" % (e, seen)) from None

    def get(self, name):
        return self.net.ts("gateway", "get", name).stdout.decode().strip()

    def real_status(self):
        return self.net.status("gateway")

    def test_01_account_key_version_and_os(self):
        real = self.real_status()
        status, st = self.call("GET", "/api/node")
        self.assertEqual(status, 200, st)
        self.assertEqual((st["loginName"], st["tailnet"], st["version"], st["os"]),
                         (self.net["USER"], real["CurrentTailnet"]["Name"], real["Version"], "linux"))
        # Headscale sets no expiry unless told to.
        self.assertEqual((st["keyExpiry"], st["keyNeverExpires"]), ("", True))
        gw = self.net["GATEWAY_NODE_ID"]
        when = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 7 * 86400))
        self.net.admin(gw, "expire", "--expiry", when)
        st = self.state_until("the key expiry", lambda s: s["keyExpiry"] == when)
        self.assertFalse(st["keyNeverExpires"])
        self.assertEqual(st["state"], "Running")
        self.net.admin(gw, "expire", "--disable")
        self.state_until("the key to expire never", lambda s: s["keyNeverExpires"])

    def test_02_accept_routes_and_ssh(self):
        status, st = self.settings(acceptRoutes=True, ssh=True)
        self.assertEqual((status, st["acceptRoutes"], st["ssh"]), (200, True, True), st)
        self.assertEqual((self.get("accept-routes"), self.get("ssh")), ("true", "true"))
        status, st = self.settings(acceptRoutes=False, ssh=False)
        self.assertEqual((status, st["acceptRoutes"], st["ssh"]), (200, False, False), st)
        self.assertEqual((self.get("accept-routes"), self.get("ssh")), ("false", "false"))

    def test_03_exit_node(self):
        status, st = self.call("GET", "/api/node")
        self.assertEqual((st["exitNodes"], st["exitNodeInUse"]), ([], None))
        laptop_ip = self.net["LAPTOP_IP4"]
        laptop = {"name": "laptop", "dnsName": "laptop.tailnet.test", "address": laptop_ip, "online": True}

        # Offered but not approved yet: the gateway sees no exit node there.
        self.net.ts("laptop", "set", "--advertise-exit-node")
        self.assertEqual(self.settings(useExitNode="laptop"), (409, {"error": {"code": "not_an_exit_node"}}))
        node_id = self.net["LAPTOP_NODE_ID"]

        def available():
            return any(n["id"] == int(node_id) and set(n.get("available_routes") or []) >= set(EXIT)
                       for n in self.net.hs("nodes", "list-routes"))
        wait_until(available, "Headscale to see the laptop's exit routes", 20)
        self.net.admin(node_id, "approve-routes", "-r", ",".join(EXIT))
        st = self.state_until("the laptop among the exit nodes", lambda s: s["exitNodes"] == [laptop])

        for body, code in (({"useExitNode": "pixel-7"}, "not_an_exit_node"),
                           ({"useExitNode": st["ipv4"]}, "not_an_exit_node"),
                           ({"useExitNode": "nas"}, "unknown_exit_node"),
                           ({"useExitNode": "laptop", "exitNode": True}, "exit_node_conflict")):
            with self.subTest(body=body):
                self.assertEqual(self.settings(**body), (409, {"error": {"code": code}}))

        # Only the choice: nothing is sent through it.
        status, st = self.settings(useExitNode="laptop.tailnet.test", exitNodeAllowLANAccess=True)
        self.assertEqual(status, 200, st)
        self.assertEqual((st["exitNodeInUse"], st["exitNodeAllowLANAccess"]), (laptop, True))
        self.assertEqual((self.get("exit-node"), self.get("exit-node-allow-lan-access")), (laptop_ip, "true"))
        self.assertEqual(self.settings(exitNode=True), (409, {"error": {"code": "exit_node_conflict"}}))
        status, st = self.settings(useExitNode="", exitNodeAllowLANAccess=False)
        self.assertEqual((status, st["exitNodeInUse"]), (200, None), st)
        self.assertEqual(self.get("exit-node"), "")

        # An exit node that goes offline is refused before the CLI would take it.
        self.net.ts("laptop", "down")
        try:
            self.state_until("the laptop to be offline", lambda s: s["exitNodes"] == [dict(laptop, online=False)],
                             timeout=60)
            self.assertEqual(self.settings(useExitNode="laptop"), (409, {"error": {"code": "exit_node_offline"}}))
        finally:
            self.net.ts("laptop", "up")
        self.state_until("the laptop to be back", lambda s: s["exitNodes"] == [laptop], timeout=60)

    def test_04_tailsim_words_its_refusals_as_the_cli_does(self):
        # The same refusals of "tailscale set --exit-node" from the real CLI and from
        # tailsim's, with the addresses of each tailnet taken out.
        ts = Tailsim().start()
        self.addCleanup(ts.close)
        self.assertEqual(ts.cli("up", "--auth-key=file:/dev/stdin", stdin=KEY).returncode, 0)
        ts.admin("peer-exit", "work-laptop", "on")
        sim_own = ts.cli("ip", "-4").stdout.decode().strip()
        sim_phone = [p for p in json.loads(ts.admin("peers")) if p["hostname"] == "pixel-7"][0]
        sim_phone_ip = json.loads(ts.cli("status", "--json").stdout)["Peer"]["nodekey:" + sim_phone["stableID"]][
            "TailscaleIPs"][0]
        real_own = self.net["GATEWAY_IP4"]
        real_phone_ip = self.net["PHONE_IP4"]
        cases = [  # (real arguments, tailsim arguments)
            (["--exit-node=pixel-7"], ["--exit-node=pixel-7"]),
            (["--exit-node=" + real_phone_ip], ["--exit-node=" + sim_phone_ip]),
            (["--exit-node=nosuch"], ["--exit-node=nosuch"]),
            (["--exit-node=100.64.0.99"], ["--exit-node=100.64.0.99"]),
            (["--exit-node=" + real_own], ["--exit-node=" + sim_own]),
            (["--exit-node=laptop", "--advertise-exit-node"], ["--exit-node=work-laptop", "--advertise-exit-node"]),
        ]
        plain = lambda text, *addrs: re.sub("|".join(re.escape(a) for a in addrs), "ADDR", text.strip())
        for real_args, sim_args in cases:
            with self.subTest(real_args):
                real = self.net.ts("gateway", "set", *real_args, check=False)
                sim = ts.cli("set", *sim_args)
                self.assertEqual((sim.returncode, plain(sim.stderr.decode(), sim_own, sim_phone_ip)),
                                 (real.returncode, plain(real.stderr.decode(), real_own, real_phone_ip)))
        self.assertEqual(self.get("exit-node"), "")  # none of them took

    def test_05_sign_out(self):
        identity = self.mw.env["TAILSCALE_IDENTITY_DIR"]
        os.makedirs(identity, exist_ok=True)
        kept = {"pending-owner": "admin-1\n", "binding.json": '{"ownerUID":"admin-1"}\n'}
        for name, text in kept.items():
            with open(os.path.join(identity, name), "w") as f:
                f.write(text)

        # While one sign-out waits (its CLI slowed down), no other change runs beside it.
        slow = node_manager(self.net, {"TAILSCALE_CLI": slow_cli(self.mw.root, self.net["TAILSCALE"], "logout", 3),
                                       "TAILSCALE_IDENTITY_DIR": identity})
        # Its daemon runs in user-space mode, so no mode switch turns the answer into 202.
        runtime = slow.env["TAILSCALE_RUNTIME_DIR"]
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        with open(os.path.join(runtime, "active-mode"), "w") as f:
            f.write("userspace\n")
        slow = self.start(slow)
        result = {}
        t = threading.Thread(target=lambda: result.update(out=self.call("POST", "/api/node/logout", {}, mw=slow)))
        t.start()
        try:
            time.sleep(1.5)
            for method, path, body in (("PATCH", "/api/node/settings", {"ssh": True}),
                                       ("POST", "/api/node/logout", {})):
                with self.subTest(path=path):
                    start = time.time()
                    self.assertEqual(self.call(method, path, body, mw=slow),
                                     (409, {"error": {"code": "mutation_in_progress"}}))
                    self.assertLess(time.time() - start, 1.5)
        finally:
            t.join(timeout=60)
        status, st = result["out"]
        self.assertEqual(status, 200, st)
        self.assertEqual((st["state"], st["haveNodeKey"], st["joined"], st["ipv4"], st["loginName"]),
                         ("NeedsLogin", False, False, "", ""))
        # The daemon forgot the profile and with it the prefs, Headscale the key.
        self.assertEqual((st["hostname"], self.real_status()["BackendState"]), ("", "NeedsLogin"))
        gw = [n for n in self.net.hs("nodes", "list") if str(n["id"]) == self.net["GATEWAY_NODE_ID"]][0]
        self.assertIsNotNone(gw.get("expiry"))
        for name, text in kept.items():
            with open(os.path.join(identity, name)) as f:
                self.assertEqual(f.read(), text, name)
        # Signed out already: nothing to do.
        self.assertEqual(self.call("POST", "/api/node/logout", {}, mw=slow)[0], 200)
        # It joins again as the same node.
        self.net.script("join", self.net.dir, "gateway", timeout=180)
        st = self.state_until("the node to be back", lambda s: s["joined"])
        self.assertEqual(st["loginName"], self.net["USER"])


if __name__ == "__main__":
    unittest.main()
