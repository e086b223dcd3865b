// A cache folder removed under the running daemon (`rm -rf ~/.kestrum`): the requests that read
// or show what the cache keeps look for it first, so that nothing the removed folder held is
// answered from memory afterwards, and what remains of it (the graph, the fast paths) is
// forgotten as a restart on an empty folder would forget it.
// Thread-safety: any runtime thread, any number at once; its file work runs on the blocking pool.
#pragma once

#include <asio/awaitable.hpp>

#include "kestrum-daemon/server/server_state.hpp"

namespace kestrum_daemon::server {

// One stat of the index path when nothing was removed. When the folder is gone: the artifact
// table emptied and the folder made again (`renew_removed_cache_folder`), then the graph and the
// fast-path maps emptied, once per renewal (whoever renewed it, a persist job included). A
// request that returns from here after the removal finds no artifact of the removed folder.
asio::awaitable<void> forget_removed_cache_folder(ServerState& state);

} // namespace kestrum_daemon::server
