// The files on their way to the node, for the owner to watch arrive. They are
// the daemon's, not yet the owner's: the receive loop stores each one once it
// is whole, and only that counts as a change of the owner's files.
#include "base/timefmt.hpp"
#include "parcelbay/internal/httpapi/common.hpp"

namespace parcelbay::httpapi {

net::awaitable<void> Server::serveIncoming(Request& req, ResponseWriter& w, std::string uid) {
    // The owner check of the file listing, with its refusals.
    if (!co_await ownerOrForbidden(req, w, uid)) {
        co_return;
    }
    boost::json::array list;
    if (config_.Incoming) {
        for (const auto& f : config_.Incoming->Incoming()) {
            boost::json::object o;
            o["name"] = f.Name;
            o["size"] = f.DeclaredSize < 0 ? -1 : f.DeclaredSize;
            o["received"] = f.Received;
            o["started"] = base::timefmt::formatRFC3339Nano(f.Started);
            list.push_back(std::move(o));
        }
    }
    writeJSON(w, 200, boost::json::object{{"incoming", std::move(list)}});
}

}  // namespace parcelbay::httpapi
