// The console proxy's redirect rewrite with whatever Location arrives. Input:
// the value. Under either prefix and browser-facing scheme, an accepted value
// must come out as printable ASCII that parses as a URL reference and that a
// browser, resolving it against a console page (dot segments, "%2e" ones
// included), takes to the console's own origin and, with a prefix, under it.
#include "panelproxy/rewrite.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cstdint>
#include <cstdlib>

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view value(reinterpret_cast<const char*>(data), size);
    for (std::string prefix : {"", "/device-web"}) {
        for (std::string scheme : {"https", "http"}) {
            panelproxy::RequestMeta meta;
            meta.scheme = scheme;
            meta.host = "app.example.com";
            meta.pathPrefix = prefix;
            meta.target = boost::urls::url("http://100.64.0.1:5252");
            auto got = panelproxy::rewriteLocation(value, &meta);
            if (!got) {
                continue;
            }
            for (char c : *got) {
                check(c > 0x20 && c < 0x7f && c != '\\');
            }
            auto ref = boost::urls::parse_uri_reference(*got);
            check(ref.has_value());
            boost::urls::url page(scheme + "://app.example.com" + prefix + "/some/page");
            boost::urls::url seen;
            check(boost::urls::resolve(page, *ref, seen).has_value());
            seen.normalize();
            check(seen.scheme() == scheme && seen.encoded_host_and_port() == "app.example.com");
            std::string path = seen.encoded_path().empty() ? "/" : std::string(seen.encoded_path());
            check(path.starts_with(prefix + "/"));
        }
    }
    return 0;
}
