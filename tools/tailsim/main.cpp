// tailsim: a simulated Tailscale installation for tests and demos. Run as
// "tailscale" (a symlink) it is the CLI; "tailsim daemon" runs the daemon,
// "tailsim admin" drives the simulated tailnet.
#include "tools/tailsim/cli.hpp"
#include "tools/tailsim/daemon.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Goes to stderr after a usage error and to stdout when help is asked for. The flags and defaults
// it lists are kept by hand, so a change to the dispatch in main needs a matching change here.
const char* kUsage =
    "usage:\n"
    "  tailsim daemon --state-dir DIR --socket PATH [--proxy-listen ADDR]\n"
    "      run the daemon in the foreground until SIGINT or SIGTERM: the LocalAPI on the\n"
    "      socket, the node's web client, and the forward proxy (default 127.0.0.1:1055)\n"
    "  tailscale --socket=PATH status --json --peers=false | get NAME | set FLAGS | up FLAGS | ip "
    "-4|-6\n"
    "  tailsim cli --socket=PATH ...             the same CLI without the symlink\n"
    "  tailsim admin --socket=PATH COMMAND ...   drive the simulated tailnet:\n"
    "      approve                     approve the machine (after a key that needs approval)\n"
    "      require-approval on|off     new logins wait for approval\n"
    "      approve-routes [ROUTE...]   approve advertised routes (all when none given)\n"
    "      withhold-routes             withdraw every route approval\n"
    "      approve-exit [on|off]       approve the node as an exit node\n"
    "      stop | expire               stop the node | expire its login\n"
    "      tag [TAG...]                tag the node (no tags: untag)\n"
    "      send-files on|off           switch Send Files on or off\n"
    "      peer-add NAME [offline] | peer-remove NAME | peers\n"
    "      send-file PEER NAME [PATH]  a peer sends a file to the node (content from PATH or "
    "stdin)\n"
    "  tailsim admin runtime --dir DIR active-mode|mode-fallback-reason|kernel-mode-available "
    "VALUE\n"
    "      report the network mode as the component that starts tailscaled would\n"
    "auth keys: tskey-auth-... is accepted; one containing \"approval\" waits for approval;\n"
    "one containing \"invalid\" (or without the tskey-auth- prefix) is refused.\n";

}  // namespace

// The program's own name is looked at first, then the first argument. Usage errors found here
// return 2, and otherwise the exit code is whatever the chosen run function returns.
int main(int argc, char** argv) {
    // Writing to a socket or pipe whose reader has gone would end the process by default. With the
    // signal ignored, the write fails with EPIPE instead and the caller can carry on.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string self = argv[0];
    // Keeps what follows the last slash, so "/usr/bin/tailscale" (last slash at index 8) gives
    // "tailscale". A name without a slash is kept whole.
    self = self.substr(self.rfind('/') == std::string::npos ? 0 : self.rfind('/') + 1);
    // Tested before the help and command words, so under this name words such as "help" or
    // "daemon" reach runCLI untouched.
    if (self == "tailscale") {
        return tailsim::runCLI(args);
    }
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::fputs(kUsage, args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    std::string cmd = args[0];
    // With the command word gone, "tailsim cli status" hands runCLI the same list as "tailscale
    // status".
    args.erase(args.begin());
    if (cmd == "cli") return tailsim::runCLI(args);
    if (cmd == "admin") return tailsim::runAdmin(args);
    if (cmd == "daemon") {
        tailsim::DaemonOptions opts;
        for (std::size_t i = 0; i < args.size(); ++i) {
            std::string a = args[i];
            std::string value;
            // Accepts both "--socket=PATH" and "--socket PATH". Only the first '=' splits, so a
            // path may itself contain one.
            auto eq = a.find('=');
            if (eq != std::string::npos) {
                value = a.substr(eq + 1);
                a = a.substr(0, eq);
            } else if (i + 1 < args.size()) {
                // Advances the loop index too, so the value is not read again as a flag.
                value = args[++i];
            }
            if (a == "--state-dir")
                opts.stateDir = value;
            else if (a == "--socket")
                opts.socket = value;
            else if (a == "--proxy-listen")
                opts.proxyListen = value;
            else {
                std::fprintf(stderr, "tailsim: unknown flag %s\n%s", a.c_str(), kUsage);
                return 2;
            }
        }
        // Also catches a last flag that came without its value, since value then stays empty.
        if (opts.stateDir.empty() || opts.socket.empty()) {
            std::fputs(kUsage, stderr);
            return 2;
        }
        return tailsim::runDaemon(opts);
    }
    std::fprintf(stderr, "tailsim: unknown command %s\n%s", cmd.c_str(), kUsage);
    return 2;
}
