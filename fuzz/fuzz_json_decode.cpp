// The node manager's strict JSON decoding and the validators behind it.
#include "meshwarden/internal/httpapi/decode.hpp"

#include <cstdint>

namespace mh = meshwarden::httpapi;

// The same bytes go to each decoder and to both text validators, so one corpus serves them all.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    mh::settingsRequest s;
    // A result that tests true skips the validator, which therefore sees only bodies that
    // decodeBody accepted.
    if (!mh::decodeBody(body, s)) {
        (void)mh::validateSettings(s);
    }
    mh::enrollmentRequest e;
    if (!mh::decodeBody(body, e)) {
        (void)mh::validateEnrollment(e);
    }
    mh::networkModeRequest m;
    (void)mh::decodeBody(body, m);
    mh::resumeRequest r;
    (void)mh::decodeBody(body, r);
    (void)mh::validHostname(body);
    (void)mh::validAuthKey(body);
    return 0;
}
