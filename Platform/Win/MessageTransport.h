// Inside of the message layer: the per-process message socket in the user's
// object root (named by the pid) that carries messages to the windows
// of another process, and its service thread. The service reads one request
// per connection, checks that the peer is the same user (SO_PEERCRED),
// hands the message to the owning thread's queue and leaves the answer of a
// send to that thread.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

#include "MessageWire.h"

namespace Platform::MessageLayer {

// How long a post may take to reach the other process, and how long the
// service keeps a connection whose request has not fully arrived.
constexpr uint32_t kPostDeliveryTimeoutMs = 2000;
constexpr uint32_t kIncompleteRequestTimeoutMs = 10000;
// Connections the service reads at the same time; more are refused.
constexpr size_t kMaxPendingConnections = 256;

std::string MessageSocketPath(pid_t pid);

// Starts the socket and its service thread once per process; raises
// EOSError when the socket cannot be made (a later call tries again).
void EnsureMessageService();

bool PostAcrossProcess(pid_t pid, const TWireRequest& request);
// Waits for the answer while the calling thread serves its sent messages.
bool SendAcrossProcess(pid_t pid, const TWireRequest& request, uint32_t timeoutMs, LRESULT* result);

} // namespace Platform::MessageLayer
