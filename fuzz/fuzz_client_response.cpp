// The client's reading of an answer: Beast's parser, our framing checks, and
// the body as far as it goes.
#include "base/http_wire.hpp"

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace bhttp = boost::beast::http;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.header_limit(1 << 20);
    parser.body_limit(1 << 20);
    boost::system::error_code ec;
    std::size_t used = parser.put(boost::asio::buffer(data, size), ec);
    if (ec || !parser.is_header_done()) {
        return 0;
    }
    if (!base::http::checkResponseFraming(parser.get())) {
        return 0;
    }
    // Feed the rest the way a stream would, a piece at a time.
    while (used < size && !parser.is_done()) {
        std::size_t n = parser.put(boost::asio::buffer(data + used, size - used), ec);
        if (ec || n == 0) {
            break;
        }
        used += n;
    }
    return 0;
}
