/*
 * Turns command lines into HTTP requests over the daemon's Unix socket and prints the answers as
 * the tailscale command would. runCLI settles the socket path, then passes the arguments, with the
 * subcommand still at index 0, to one cmd function, which parses its flags into a JSON object,
 * talks to the daemon through call and returns the exit code. runAdmin forwards its argument list
 * to the daemon as a whole, except for runtime, which only writes local files. Failures travel as
 * text, either from the transport or as an "error" member of a JSON reply, and end in fatal with
 * exit code 1.
 */
#include "tools/tailsim/cli.hpp"

#include "base/text.hpp"

#include "base/hex.hpp"
#include "tools/tailsim/jsonfmt.hpp"
#include "tools/tailsim/sim.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace tailsim {
namespace {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
namespace json = boost::json;
using Local = net::local::stream_protocol;

// After a failed exchange error is non-empty, and a caller has to test it before using the rest.
// An HTTP refusal such as 404 is not a transport failure: it leaves error empty and shows only in
// status and body.
struct Answer {
    unsigned status = 0;
    std::string body;
    std::string error;  // transport failure
};

// Opens a new connection for one request and blocks until the whole response has been read. The
// path is given without a leading slash and may carry a query: "status?peers=false" is requested
// as "/localapi/v0/status?peers=false". Exceptions from the exchange are turned into error text,
// so callers need no try block of their own.
Answer call(const std::string& socket, bhttp::verb method, const std::string& path,
            const std::string& body = "") {
    Answer a;
    try {
        net::io_context ioc;
        Local::socket s(ioc);
        s.connect(Local::endpoint(socket));
        bhttp::request<bhttp::string_body> req{method, "/localapi/v0/" + path, 11};
        req.set(bhttp::field::host, "local-tailscaled.sock");
        req.body() = body;
        // Has to follow the assignment of the body, because it works out the Content-Length header
        // from it.
        req.prepare_payload();
        bhttp::write(s, req);
        boost::beast::flat_buffer buf;
        bhttp::response<bhttp::string_body> res;
        bhttp::read(s, buf, res);
        a.status = res.result_int();
        a.body = res.body();
    } catch (const std::exception& e) {
        // A connection that breaks halfway through the response gets this wording too; the text in
        // parentheses tells the cases apart.
        a.error = "failed to connect to local tailscaled; it doesn't appear to be running (" +
                  std::string(e.what()) + ")";
    }
    return a;
}

// Prints and returns 1 but does not exit, so a caller has to write "return fatal(...)" to stop.
int fatal(const std::string& msg) {
    std::fprintf(stderr, "%s\n", msg.c_str());
    return 1;
}

// parseFlags reads Go-style flags: -name, --name, --name=value, --name value.
bool parseFlags(const std::vector<std::string>& args, std::size_t from,
                const std::vector<std::string>& bools, const std::vector<std::string>& values,
                json::object& out, std::string& err) {
    // The start index skips the words of the command itself: 1 for "status", 2 for "debug prefs".
    // On failure out may already hold the flags read before the bad one.
    for (std::size_t i = from; i < args.size(); ++i) {
        std::string a = args[i];
        // A lone "-" is refused here along with plain words, since no command using this parser
        // takes positional arguments after the start index.
        if (a.size() < 2 || a[0] != '-') {
            err = "too many non-flag arguments: " + a;
            return false;
        }
        // For "--timeout=30s" this leaves "timeout=30s", which splits into the name "timeout" and
        // the value "30s". The split is at the first "=", so a value may contain further ones.
        a = a.substr(a[1] == '-' ? 2 : 1);
        std::string name = a.substr(0, a.find('='));
        bool hasValue = a.find('=') != std::string::npos;
        std::string value = hasValue ? a.substr(a.find('=') + 1) : "";
        // Both spellings end up under one key, so the lists of known flags and the later lookups
        // need only "auth-key".
        if (name == "authkey") name = "auth-key";
        if (std::find(bools.begin(), bools.end(), name) != bools.end()) {
            // A boolean never takes the next argument as its value: "--ssh false" sets ssh to true
            // and then fails on "false" as a non-flag argument. Turning it off takes
            // "--ssh=false".
            if (!hasValue || value == "true") {
                out[name] = true;
            } else if (value == "false") {
                out[name] = false;
            } else {
                err = "invalid boolean value " + std::string("\"") + value + "\" for -" + name +
                      ": parse error";
                return false;
            }
        } else if (std::find(values.begin(), values.end(), name) != values.end()) {
            if (!hasValue) {
                if (i + 1 >= args.size()) {
                    err = "flag needs an argument: -" + name;
                    return false;
                }
                // Moves past the value so that the loop does not read it as a flag. It is taken as
                // it stands, even when it starts with a dash.
                value = args[++i];
            }
            // Stored as a string, where the booleans above are stored as JSON bools; the as_string
            // and as_bool calls in the commands rely on that. A repeated flag overwrites the
            // earlier value, so the last one wins.
            out[name] = value;
        } else {
            err = "flag provided but not defined: -" + name;
            return false;
        }
    }
    return true;
}

// parseDuration reads the Go durations the CLI is given ("30s", "1m", "500ms").
std::optional<std::chrono::milliseconds> parseDuration(const std::string& s) {
    // std::stod throws on text without a leading number and on numbers out of range; both end as
    // nullopt.
    try {
        std::size_t used = 0;
        // used is where the number stops, so "1.5m" gives 1.5 and the unit "m", which is 90000 ms.
        // A compound such as "1m30s" leaves the unit "m30s", matches nothing and is refused.
        double v = std::stod(s, &used);
        std::string unit = s.substr(used);
        if (unit == "ms") return std::chrono::milliseconds(static_cast<long>(v));
        if (unit == "s") return std::chrono::milliseconds(static_cast<long>(v * 1000));
        if (unit == "m") return std::chrono::milliseconds(static_cast<long>(v * 60000));
        if (unit == "h") return std::chrono::milliseconds(static_cast<long>(v * 3600000));
        // Zero is the one number accepted without a unit.
        if (s == "0") return std::chrono::milliseconds(0);
    } catch (...) {
    }
    return std::nullopt;
}

// Reports failure through err and a null value, and leaves err alone on success, so callers pass
// it in empty and test it before touching the document. Unless peers is set, the daemon is asked
// to leave the peers out.
json::value statusOf(const std::string& socket, std::string& err, bool peers = false) {
    auto a = call(socket, bhttp::verb::get, peers ? "status" : "status?peers=false");
    if (!a.error.empty()) {
        err = a.error;
        return nullptr;
    }
    boost::system::error_code ec;
    auto v = json::parse(a.body, ec);
    if (ec) {
        err = "bad status document";
        return nullptr;
    }
    return v;
}

// The JSON form returns 0 whatever the state is; the text form returns 1 unless the node is
// Running.
int cmdStatus(const std::string& socket, const std::vector<std::string>& args) {
    json::object flags;
    std::string err;
    if (!parseFlags(args, 1, {"json", "peers", "active", "self"}, {}, flags, err))
        return fatal(err);
    // Peers are included unless --peers=false is given. The contains test has to come first:
    // indexing a missing key would insert a null, and as_bool throws on that.
    const bool peers = !flags.contains("peers") || flags["peers"].as_bool();
    auto st = statusOf(socket, err, peers);
    if (!err.empty()) return fatal(err);
    if (flags.contains("json") && flags["json"].as_bool()) {
        // Sets the member explicitly, so the printed document has a "Peer" key holding null
        // whether or not the daemon sent one.
        if (!peers) {
            st.as_object()["Peer"] = nullptr;
        }
        std::string out = indentJSON(st, "  ");
        std::fwrite(out.data(), 1, out.size(), stdout);
        return 0;
    }
    std::string state(st.at("BackendState").as_string());
    if (state != "Running") {
        std::printf("%s\n", state == "Stopped" ? "Tailscale is stopped." : "Logged out.");
        return 1;
    }
    const auto& self = st.at("Self").as_object();
    std::printf("%s  %s  %s  linux  -\n",
                std::string(st.at("TailscaleIPs").as_array()[0].as_string()).c_str(),
                std::string(self.at("HostName").as_string()).c_str(),
                std::string(st.at("CurrentTailnet").at("Name").as_string()).c_str());
    return 0;
}

// Without a flag every address is printed, one a line; -1 prints the first address and -4 or -6
// the first of its family.
int cmdIP(const std::string& socket, const std::vector<std::string>& args) {
    json::object flags;
    std::string err;
    if (!parseFlags(args, 1, {"4", "6", "1"}, {}, flags, err)) return fatal(err);
    // Counts distinct flags, since a repeated one occupies the same key: "-4 -4" passes and "-4
    // -1" does not.
    if (flags.size() > 1) return fatal("too many flags");
    auto st = statusOf(socket, err);
    if (!err.empty()) return fatal(err);
    const auto& ips = st.at("TailscaleIPs");
    if (!ips.is_array() || ips.as_array().empty()) {
        return fatal("no current Tailscale IPs; state: " +
                     std::string(st.at("BackendState").as_string()));
    }
    bool want4 = flags.contains("4"), want6 = flags.contains("6"), one = flags.contains("1");
    int printed = 0;
    for (const auto& ip : ips.as_array()) {
        std::string s(ip.as_string());
        // A colon occurs in IPv6 text and not in dotted IPv4.
        bool v6 = s.find(':') != std::string::npos;
        if ((want4 && v6) || (want6 && !v6)) continue;
        std::printf("%s\n", s.c_str());
        ++printed;
        if (one || want4 || want6) break;
    }
    // The list was not empty, so nothing is printed only when -4 or -6 filtered out every address.
    // That is why two messages are enough.
    if (printed == 0)
        return fatal(want4 ? "no Tailscale IPv4 address" : "no Tailscale IPv6 address");
    return 0;
}

// Asks tailsim/prefs, whose keys are the flag names that set uses, so the setting can be looked up
// as typed. The plain "prefs" endpoint read by cmdDebug is a different document.
int cmdGet(const std::string& socket, const std::vector<std::string>& args) {
    if (args.size() != 2) return fatal("usage: tailscale get <setting>");
    auto a = call(socket, bhttp::verb::get, "tailsim/prefs");
    if (!a.error.empty()) return fatal(a.error);
    auto v = json::parse(a.body);
    const auto& o = v.as_object();
    if (!o.contains(args[1])) {
        return fatal("unknown setting \"" + args[1] +
                     "\"; see \"tailscale set --help\" for valid settings");
    }
    const auto& val = o.at(args[1]);
    // The daemon sends each setting as a bool or a string; a list of routes arrives already
    // joined, as in "a,b".
    if (val.is_bool()) {
        std::printf("%s\n", val.as_bool() ? "true" : "false");
    } else {
        std::printf("%s\n", std::string(val.as_string()).c_str());
    }
    return 0;
}

// controlURLOf reads the ControlURL pref ("" when it cannot be read).
std::string controlURLOf(const std::string& socket) {
    auto a = call(socket, bhttp::verb::get, "prefs");
    boost::system::error_code ec;
    auto v = json::parse(a.body, ec);
    // After a transport failure the body is empty and parse only sets ec, so this one test covers
    // all the failures. is_object has to come before as_object, which throws on other kinds.
    if (!a.error.empty() || ec || !v.is_object() || !v.as_object().contains("ControlURL")) {
        return "";
    }
    return std::string(v.at("ControlURL").as_string());
}

// cmdDebug knows one debug command: "prefs", the daemon's prefs as it sends them.
int cmdDebug(const std::string& socket, const std::vector<std::string>& args) {
    if (args.size() < 2 || args[1] != "prefs") {
        return fatal("tailscale debug: only \"prefs\" is simulated");
    }
    json::object flags;
    std::string err;
    // No flags are defined here, so anything after "prefs" is an error.
    if (!parseFlags(args, 2, {}, {}, flags, err)) return fatal(err);
    auto a = call(socket, bhttp::verb::get, "prefs");
    if (!a.error.empty()) return fatal(a.error);
    // The status is checked because a refusal's body would otherwise be printed as if it were the
    // prefs. It is trimmed since fatal adds its own newline.
    if (a.status != 200) return fatal(std::string(base::text::trimSpace(a.body)));
    std::fwrite(a.body.data(), 1, a.body.size(), stdout);
    return 0;
}

// The parsed flags are posted under their own names, and the daemon's applyFlags looks up those
// same names; a key that is absent leaves its preference as it was. A new flag therefore has to be
// added in both places.
int cmdSet(const std::string& socket, const std::vector<std::string>& args) {
    json::object flags;
    std::string err;
    if (!parseFlags(args, 1,
                    {"advertise-exit-node", "accept-dns", "webclient", "accept-routes", "ssh",
                     "exit-node-allow-lan-access"},
                    {"hostname", "advertise-routes", "exit-node", "accept-risk"}, flags, err)) {
        return fatal(err);
    }
    // No prompt is simulated, so an accepted risk changes nothing.
    flags.erase("accept-risk");
    // Tested after the erase, so a command with nothing but --accept-risk counts as empty too. An
    // empty object is not sent, because the daemon answers it with a failure.
    if (flags.empty()) {
        // Without a flag the CLI shows its help, and that is no failure.
        std::fputs("Change specified preferences\n\nUSAGE\n  tailscale set [flags]\n\n"
                   "\"tailscale set\" allows changing specific preferences.\n\n"
                   "Unlike \"tailscale up\", this command does not require the complete set of "
                   "desired settings.\n\nOnly settings explicitly mentioned will be set. There are "
                   "no default values.\n\nFLAGS (simulated)\n  --accept-dns --accept-routes "
                   "--advertise-exit-node --advertise-routes --exit-node\n  "
                   "--exit-node-allow-lan-access --hostname --ssh --webclient\n",
                   stderr);
        return 0;
    }
    auto a = call(socket, bhttp::verb::post, "tailsim/set", json::serialize(flags));
    if (!a.error.empty()) return fatal(a.error);
    auto v = json::parse(a.body).as_object();
    if (v.contains("error")) return fatal(std::string(v["error"].as_string()));
    // The message carries its own line breaks, such as the web interface notice that begins and
    // ends with one, so it is written without adding any.
    std::string msg(v["message"].as_string());
    std::fwrite(msg.data(), 1, msg.size(), stdout);
    return 0;
}

int cmdLogout(const std::string& socket, const std::vector<std::string>& args) {
    json::object flags;
    std::string err;
    if (!parseFlags(args, 1, {}, {"reason"}, flags, err)) return fatal(err);
    auto a = call(socket, bhttp::verb::post, "logout");
    if (!a.error.empty()) return fatal(a.error);
    // Success is 204 without a body. The daemon answers that even when there is no node key, so a
    // second logout succeeds as well.
    if (a.status != 204) return fatal(std::string(base::text::trimSpace(a.body)));
    return 0;
}

// Works in two stages: it posts the settings, then polls the status until the node runs. Without a
// key, a node that needs a login gets a successful reply with the login still pending, and it is
// the polling stage that shows the user where to go.
int cmdUp(const std::string& socket, const std::vector<std::string>& args) {
    json::object flags;
    std::string err;
    if (!parseFlags(args, 1,
                    {"reset", "force-reauth", "advertise-exit-node", "accept-dns", "accept-routes",
                     "ssh"},
                    {"auth-key", "timeout", "hostname", "advertise-routes", "login-server"}, flags,
                    err)) {
        return fatal(err);
    }
    // Zero (the default) waits without limit.
    std::chrono::milliseconds timeout{0};
    // The timeout is used here but stays among the flags sent. The daemon treats only an empty
    // object as a bare up, and it repeats the given flags in the command it suggests after a
    // refusal.
    if (flags.contains("timeout")) {
        auto d = parseDuration(std::string(flags["timeout"].as_string()));
        if (!d) return fatal("invalid value for --timeout");
        timeout = *d;
    }
    if (flags.contains("auth-key")) {
        std::string v(flags["auth-key"].as_string());
        // "file:key.txt" means that the key is the content of key.txt; five is the length of the
        // prefix. Any other value is the key itself.
        if (v.rfind("file:", 0) == 0) {
            std::ifstream f(v.substr(5), std::ios::binary);
            if (!f)
                return fatal("reading auth key: open " + v.substr(5) +
                             ": no such file or directory");
            std::stringstream ss;
            ss << f.rdbuf();
            v = ss.str();
        }
        // The daemon's up reads the key as "authKey" and skips that name when it writes out the
        // suggested command, so the key is not echoed there. Trimming removes the newline a key
        // file often ends with, which would otherwise become part of the key.
        flags.erase("auth-key");
        flags["authKey"] = std::string(base::text::trimSpace(v));
    }
    auto a = call(socket, bhttp::verb::post, "tailsim/up", json::serialize(flags));
    if (!a.error.empty()) return fatal(a.error);
    auto v = json::parse(a.body).as_object();
    if (v.contains("error")) {
        std::string msg(v["error"].as_string());
        // rfind with position 0 is a starts-with test. It picks out the refusal that lists the
        // flags to repeat; other errors are printed as they come.
        if (msg.rfind("changing settings", 0) == 0) msg = "Error: " + msg;
        return fatal(msg);
    }
    // Wait for the node to run, telling the user what it waits for.
    auto deadline = timeout.count() > 0 ? std::chrono::steady_clock::now() + timeout
                                        : std::chrono::steady_clock::time_point::max();
    // Records that the user was sent to a page. Only then is "Success." printed, so an up that
    // needs no visit ends silently.
    bool printed = false;
    std::string shown;
    for (;;) {
        auto st = statusOf(socket, err);
        if (!err.empty()) return fatal(err);
        std::string state(st.at("BackendState").as_string());
        if (state == "Running") {
            if (printed) std::fprintf(stderr, "Success.\n");
            return 0;
        }
        // Prompts once for each change of state rather than on every poll. A node going from
        // NeedsLogin to NeedsMachineAuth shows both prompts, one after the other.
        if (state != shown) {
            shown = state;
            if (state == "NeedsLogin") {
                std::fprintf(stderr, "\nTo authenticate, visit:\n\n\t%s\n\n",
                             std::string(st.at("AuthURL").as_string()).c_str());
                printed = true;
            } else if (state == "NeedsMachineAuth") {
                std::fprintf(stderr, "\nTo approve your machine, visit (as admin):\n\n\t%s\n\n",
                             adminPageURL(controlURLOf(socket)).c_str());
                printed = true;
            }
        }
        // Comes after the state check, so even a very short timeout gets one look at the state and
        // any prompt is shown before giving up. With 250 ms the polls fall at about 0, 100, 200
        // and 300 ms, and the last one ends the wait.
        if (std::chrono::steady_clock::now() >= deadline) {
            return fatal(
                "timeout waiting for Tailscale service to enter a Running state; check health with "
                "\"tailscale status\"");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace

// Expects the arguments without the program's name, and returns the process's exit code.
int runCLI(std::vector<std::string> args) {
    std::string socket = "/var/run/tailscale/tailscaled.sock";
    // Socket flags are recognised only before the subcommand; later ones reach that command's own
    // parser, which does not know them. When several are given, the last one wins.
    while (!args.empty() && args[0].rfind("--socket", 0) == 0) {
        if (args[0].find('=') != std::string::npos) {
            socket = args[0].substr(args[0].find('=') + 1);
            args.erase(args.begin());
        } else if (args.size() > 1) {
            socket = args[1];
            args.erase(args.begin(), args.begin() + 2);
        } else {
            return fatal("flag needs an argument: -socket");
        }
    }
    if (args.empty())
        return fatal("usage: tailscale [--socket=PATH] <status|get|set|up|logout|ip|debug prefs> ...");
    // The subcommand stays in args, which is why the commands start parsing at index 1 or later.
    const std::string& cmd = args[0];
    if (cmd == "status") return cmdStatus(socket, args);
    if (cmd == "ip") return cmdIP(socket, args);
    if (cmd == "get") return cmdGet(socket, args);
    if (cmd == "set") return cmdSet(socket, args);
    if (cmd == "up") return cmdUp(socket, args);
    if (cmd == "logout") return cmdLogout(socket, args);
    if (cmd == "debug") return cmdDebug(socket, args);
    return fatal("tailscale: unknown subcommand: " + cmd);
}

// Accepts the socket only as a single leading "--socket=PATH" argument, unlike runCLI, which also
// takes the path as a separate word.
int runAdmin(std::vector<std::string> args) {
    std::string socket = "/var/run/tailscale/tailscaled.sock";
    if (!args.empty() && args[0].rfind("--socket=", 0) == 0) {
        socket = args[0].substr(9);
        args.erase(args.begin());
    }
    if (args.empty()) return fatal("usage: tailsim admin --socket=PATH COMMAND ...");
    if (args[0] == "runtime") {
        // The component that starts tailscaled reports the network mode through these files.
        if (args.size() != 5 || args[1] != "--dir")
            return fatal("usage: tailsim admin runtime --dir DIR FILE VALUE");
        // The name is matched against the fixed list before it is joined into a path, so nothing
        // outside these three files is written.
        const std::string& name = args[3];
        if (name != "active-mode" && name != "mode-fallback-reason" &&
            name != "kernel-mode-available") {
            return fatal("runtime files: active-mode, mode-fallback-reason, kernel-mode-available");
        }
        ::mkdir(args[2].c_str(), 0700);
        // The value goes to a temporary file in the same directory and is then renamed over the
        // real name, so a reader finds either the old content or the whole new one. Rename
        // replaces a file in one step only within one file system, hence the shared directory.
        std::string path = args[2] + "/" + name, tmp = args[2] + "/." + name + ".tmp";
        // The stream is a temporary that is destroyed at the end of this statement, so the data is
        // flushed and the file closed before its mode is set and it is renamed.
        std::ofstream(tmp, std::ios::trunc) << args[4] << "\n";
        ::chmod(tmp.c_str(), 0600);
        if (std::rename(tmp.c_str(), path.c_str()) != 0) return fatal("rename " + tmp + " failed");
        return 0;
    }
    if (args[0] == "send-file") {
        // send-file PEER NAME [[--path] PATH] [--size N] [--rate BPS]: the
        // content comes from PATH, is N generated bytes, or is read from
        // standard input.
        if (args.size() < 3)
            return fatal("usage: send-file PEER NAME [[--path] PATH] [--size N] [--rate BPS]");
        // Keeps the command, PEER and NAME, and rebuilds the rest in the one form sent to the
        // daemon.
        std::vector<std::string> out(args.begin(), args.begin() + 3);
        bool haveSource = false;
        for (std::size_t i = 3; i < args.size(); ++i) {
            if ((args[i] == "--size" || args[i] == "--rate") && i + 1 < args.size()) {
                // Only --size supplies content; --rate by itself still leaves standard input as
                // the source.
                haveSource = haveSource || args[i] == "--size";
                out.push_back(args[i]);
                out.push_back(args[++i]);
            } else {
                if (args[i] == "--path" && i + 1 < args.size()) {
                    ++i;  // the daemon's own spelling, also accepted here
                }
                char resolved[PATH_MAX];
                // The daemon receives the path rather than the content and may run in another
                // directory, so a relative path is made absolute here. realpath also fails for a
                // file that does not exist, which is then reported before anything is sent.
                if (::realpath(args[i].c_str(), resolved) == nullptr) {
                    return fatal("open " + args[i] + " failed");
                }
                out.push_back("--path");
                out.push_back(resolved);
                haveSource = true;
            }
        }
        // Standard input is read to its end only when neither a path nor a size was given;
        // otherwise the command would wait for input it does not need.
        if (!haveSource) {
            std::stringstream ss;
            ss << std::cin.rdbuf();
            // File content can be any bytes, which a JSON string cannot carry as they are, so each
            // byte becomes two hex digits: "Hi" is sent as "4869".
            out.push_back("--hex");
            out.push_back(base::hexEncode(ss.str()));
        }
        args = std::move(out);
    }
    // The command name goes along as the first element, as in
    // {"args":["send-file","PEER","NAME","--size","10"]}, and the daemon chooses the action from
    // it.
    json::array a;
    for (auto& s : args)
        a.emplace_back(s);
    auto ans = call(socket, bhttp::verb::post, "tailsim/admin",
                    json::serialize(json::object{{"args", a}}));
    if (!ans.error.empty()) return fatal(ans.error);
    auto v = json::parse(ans.body).as_object();
    if (v.contains("error")) return fatal(std::string(v["error"].as_string()));
    // A reply with peers is printed as one line of JSON; other successful commands print nothing.
    if (v.contains("peers")) {
        std::printf("%s\n", json::serialize(v["peers"]).c_str());
    }
    return 0;
}

}  // namespace tailsim
