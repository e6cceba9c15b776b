// Inside of the message layer: the per-process message socket in the user's
// object root (named by the pid) that carries messages to the windows
// of another process, and its service thread. The service reads one request
// per connection, checks that the peer is the same user (SO_PEERCRED),
// hands the message to the owning thread's queue and leaves the answer of a
// send to that thread.
//
// Senders that never finish their request cannot stop the service: a request
// that has not arrived in time is dropped, each connection holds at most a
// small allowance plus what is left of one shared pool (a connection that
// wants more waits unread until the pool has room), and when every slot is
// taken the oldest connection of the sender holding the most slots makes room
// for the new one, so that a hand-over from another process still gets
// through.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

#include "MessageWire.h"

namespace Platform::MessageLayer {

// How long a post may take to reach the other process, and how long the
// service keeps a connection whose request has not fully arrived.
constexpr uint32_t kPostDeliveryTimeoutMs = 2000;
constexpr uint32_t kIncompleteRequestTimeoutMs = 5000;
// Connections the service reads at the same time.
constexpr size_t kMaxPendingConnections = 256;
// What every connection may hold of its request, and the pool shared by the
// requests that are larger (copied data of up to kMaxCopyDataSize).
constexpr size_t kConnectionAllowance = 64 * 1024;
constexpr size_t kSharedRequestPool = 2 * (kRequestHeaderSize + kMaxCopyDataSize);

std::string MessageSocketPath(pid_t pid);

// Starts the socket and its service thread once per process; raises
// EOSError when the socket cannot be made (a later call tries again).
void EnsureMessageService();

bool PostAcrossProcess(pid_t pid, const TWireRequest& request);
// Waits for the answer while the calling thread serves its sent messages.
bool SendAcrossProcess(pid_t pid, const TWireRequest& request, uint32_t timeoutMs, LRESULT* result);

} // namespace Platform::MessageLayer
