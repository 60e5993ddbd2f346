// The console proxy's session cookie rewrite with whatever Set-Cookie line
// arrives. Input: the line. A line accepted once must come out as a header
// value (no control byte), in a form that a second pass accepts and leaves
// as it is, and under the path it was given.
#include "panelproxy/rewrite.hpp"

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
    std::string_view line(reinterpret_cast<const char*>(data), size);
    for (bool secure : {false, true}) {
        auto once = panelproxy::sanitizeTailscaleSessionCookie(line, secure, "/");
        auto prefixed = panelproxy::sanitizeTailscaleSessionCookie(line, secure, "/device-web/");
        check(once.has_value() == prefixed.has_value());
        if (!once) {
            continue;
        }
        for (char c : *once) {
            check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
        }
        check(once->rfind("TS-Web-Session=", 0) == 0);
        check(prefixed->find("; Path=/device-web/;") != std::string::npos);
        check(!secure || once->find("; Secure") != std::string::npos);
        auto twice = panelproxy::sanitizeTailscaleSessionCookie(*once, secure, "/");
        check(twice.has_value() && *twice == *once);
    }
    return 0;
}
