#pragma once
// How the loopback proxy serves one accepted connection: sniffing, the decision, the refusal and
// the relay. The accept tasks hand every new connection here.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "daemon/proxy/proxy.hpp"

namespace wm {

// Serves a newly accepted connection, given as a non-blocking descriptor that this call owns.
// What needs no waiting is done before it returns, on the caller's thread and without a task:
// reading a first flight that has already arrived and refusing it. A relay goes to the pool with
// the bytes read so far and comes back to run on the lane that runs fewest relays; whatever else
// has to wait (more bytes, a refusal the socket cannot take at once) goes on as a task of its own
// on `lane`, the caller's (an index into the services' lanes), and relays there if it becomes a
// relay, unless another lane runs fewer.
// `scratch` is the caller's receive buffer; it is zero-filled on entry and left zero-filled.
void serve_accepted(int fd, Probe probe, const PassPredicate& is_pass,
                    ConnectionSemaphore::Permit permit,
                    const std::shared_ptr<const ProxyServices>& services,
                    std::span<uint8_t, kSniffWindow> scratch, size_t lane);

}  // namespace wm
