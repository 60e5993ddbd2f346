// The server's reading of a request head: Beast's parser, then our framing,
// target and Host checks, then the query and length helpers.
#include "base/http.hpp"

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace bhttp = boost::beast::http;
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(65536);
    parser.eager(false);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(data, size), ec);
    if (ec || !parser.is_header_done()) {
        return 0;
    }
    auto& h = parser.get();
    if (base::http::checkRequestFraming(h) != 0) {
        return 0;
    }
    std::string target(h.target());
    auto t = base::http::parseTarget(target);
    if (!t) {
        return 0;
    }
    base::http::Request req(h.method(), std::string(h.method_string()), target, h.version(),
                            h.base(), t->path, t->query, !parser.is_done(), nullptr, nullptr);
    (void)req.queryValue("a");
    (void)req.contentLength();
    (void)base::http::parseHttpDate(req.header("If-Modified-Since"));
    return 0;
}
