// Content serving with whatever Range and conditional headers arrive. Input:
// line 1 Range, line 2 If-Range, line 3 If-Modified-Since, then the entity.
#include "base/content.hpp"
#include "base/http_testing.hpp"
#include "base/timefmt.hpp"

#include <cstdint>

// Serves an in-memory entity to one GET request and ignores the response, so any input that
// returns normally passes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::string lines[3];
    for (auto& l : lines) {
        // Once the input runs out, the remaining lines are empty, and so is the entity.
        auto nl = in.find('\n');
        l = std::string(in.substr(0, nl));
        in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    }
    base::http::Entity e;
    e.name = "x.bin";
    // Size and content are both taken after the three lines are removed, so they agree.
    e.size = in.size();
    e.memory = std::make_shared<const std::string>(in);
    // A constant time keeps each input's result repeatable.
    e.modTime = base::timefmt::systemTime(1'700'000'000);
    auto req = base::http::testing::makeRequest(
        base::http::Verb::get, "/x.bin",
        {{"Range", lines[0]}, {"If-Range", lines[1]}, {"If-Modified-Since", lines[2]}});
    base::http::Response w;
    base::http::serveContent(*req, w, e);
    return 0;
}
