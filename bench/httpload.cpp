// httpload: a small closed-loop HTTP load generator on base's client, so that a
// service and the daemon's Unix socket are measured by the same tool. Each of
// N workers repeats one operation (the listed paths, in turn, on kept-alive
// connections) for the given time, or until the given number of operations
// has been made between them all; prints operations, median and 99th
// percentile latency in microseconds.
//   httpload (--unix PATH | --base http://HOST:PORT) --path P [--path P ...]
//            [--header "Name: value" ...] [--concurrency 16]
//            [--seconds 5 | --requests N]
#include "base/http_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    std::string unix, base;
    std::vector<std::string> paths;
    std::vector<std::pair<std::string, std::string>> headers;
    int concurrency = 16;
    int seconds = 5;
    long requests = 0;  // 0: as many as fit in seconds
};

net::awaitable<void> worker(base::http::Client& client, const Options& o, Clock::time_point end,
                            long& remaining, std::vector<double>& latencies, int& failures) {
    while (o.requests > 0 ? remaining-- > 0 : Clock::now() < end) {
        auto start = Clock::now();
        for (const auto& p : o.paths) {
            base::http::ClientRequest req;
            req.target = o.unix.empty() ? o.base + p : p;
            for (const auto& [k, v] : o.headers) {
                req.headers.set(k, v);
            }
            auto resp = co_await client.send(std::move(req), nullptr);
            if (!resp) {
                ++failures;
                co_return;
            }
            auto body = co_await (*resp)->readAll(16 << 20);
            if (!body || (*resp)->status() >= 400) {
                ++failures;
            }
        }
        latencies.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--unix")
            o.unix = v;
        else if (k == "--base")
            o.base = v;
        else if (k == "--path")
            o.paths.push_back(v);
        else if (k == "--concurrency")
            o.concurrency = std::stoi(v);
        else if (k == "--seconds")
            o.seconds = std::stoi(v);
        else if (k == "--requests")
            o.requests = std::stol(v);
        else if (k == "--header") {
            auto c = v.find(':');
            o.headers.emplace_back(v.substr(0, c), v.substr(c + 1 + (v[c + 1] == ' ')));
        } else {
            std::fprintf(stderr, "unknown option %s\n", k.c_str());
            return 2;
        }
    }
    if (o.paths.empty() || (o.unix.empty() && o.base.empty())) {
        std::fprintf(stderr, "usage: httpload (--unix PATH | --base URL) --path P ...\n");
        return 2;
    }
    net::io_context ioc(1);
    base::http::ClientOptions copts;
    copts.unixSocket = o.unix;
    base::http::Client client(ioc.get_executor(), copts);
    auto end = Clock::now() + std::chrono::seconds(o.seconds);
    std::vector<std::vector<double>> lat(o.concurrency);
    int failures = 0;
    long remaining = o.requests;
    for (int i = 0; i < o.concurrency; ++i) {
        net::co_spawn(ioc, worker(client, o, end, remaining, lat[i], failures), net::detached);
    }
    ioc.run();
    std::vector<double> all;
    for (auto& l : lat)
        all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    if (all.empty()) {
        std::printf("ops 0 failures %d\n", failures);
        return 1;
    }
    std::printf("ops %zu median_us %.1f p99_us %.1f failures %d connections %zu\n", all.size(),
                all[all.size() / 2], all[all.size() * 99 / 100], failures,
                client.connectionsOpened());
    return failures == 0 ? 0 : 1;
}
