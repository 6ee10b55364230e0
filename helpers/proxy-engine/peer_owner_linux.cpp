// The kernel's socket diagnostics answer, for the four addresses and ports of a
// TCP connection, with the socket that has them and its owner.

#include "helpers/proxy-engine/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace proxyengine {
namespace {

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// The far end's socket has the connection's addresses the other way round: its
// source is our peer and its destination is us.
bool FarEndOf(int connectedSocket, inet_diag_sockid& id) {
  sockaddr_in local{};
  sockaddr_in peer{};
  socklen_t localLength = sizeof(local);
  socklen_t peerLength = sizeof(peer);
  if (::getsockname(connectedSocket, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      ::getpeername(connectedSocket, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
      local.sin_family != AF_INET || peer.sin_family != AF_INET) {
    return false;
  }
  std::memset(&id, 0, sizeof(id));
  id.idiag_sport = peer.sin_port;
  id.idiag_dport = local.sin_port;
  id.idiag_src[0] = peer.sin_addr.s_addr;
  id.idiag_dst[0] = local.sin_addr.s_addr;
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return true;
}

bool Send(int channel, const inet_diag_sockid& id, uint32_t sequence) {
  DiagRequest request{};
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_seq = sequence;
  // Without NLM_F_DUMP the kernel looks the one socket up by its addresses.
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id = id;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return ::sendto(channel, &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel),
                  sizeof(kernel)) == static_cast<ssize_t>(sizeof(request));
}

// Only a connected socket that a process still holds tells its owner: a socket
// closed since is kept by the kernel alone and reports no owner (or root), and a
// listener found in its place would report its own.
std::optional<uid_t> OwnerInAnswer(const char* answer, ssize_t length, const inet_diag_sockid& asked) {
  for (auto* message = reinterpret_cast<const nlmsghdr*>(answer); NLMSG_OK(message, length);
       message = NLMSG_NEXT(message, length)) {
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      continue;
    }
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
    if (found->id.idiag_sport != asked.idiag_sport || found->id.idiag_dport != asked.idiag_dport ||
        found->idiag_state == TCP_LISTEN || found->idiag_inode == 0) {
      return std::nullopt;
    }
    return found->idiag_uid;
  }
  return std::nullopt;
}

}  // namespace

PeerOwnerLookup::~PeerOwnerLookup() { Reset(); }

std::optional<uid_t> PeerOwnerLookup::OwnerOfPeer(int connectedSocket) {
  inet_diag_sockid id{};
  if (!FarEndOf(connectedSocket, id)) return std::nullopt;
  if (channel_ < 0) channel_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  const uint32_t sequence = ++sequence_;
  if (channel_ < 0 || !Send(channel_, id, sequence)) return std::nullopt;
  // The kernel has put its answer in place before the send returned.
  alignas(nlmsghdr) char answer[8192];
  const ssize_t length = ::recv(channel_, answer, sizeof(answer), MSG_DONTWAIT);
  if (length < static_cast<ssize_t>(sizeof(nlmsghdr)) ||
      reinterpret_cast<const nlmsghdr*>(answer)->nlmsg_seq != sequence) {
    // A fresh channel for the next question, so that no answer left behind
    // can be taken for its own.
    Reset();
    return std::nullopt;
  }
  return OwnerInAnswer(answer, length, id);
}

bool PeerOwnersCanBeTold() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int accepted = -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // A connection to a loopback listener completes within connect, and waits in
  // the backlog for the accept.
  if (listener >= 0 && client >= 0 &&
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::listen(listener, 1) == 0 &&
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
      ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  std::optional<uid_t> owner;
  if (accepted >= 0) owner = PeerOwnerLookup().OwnerOfPeer(accepted);
  for (const int descriptor : {accepted, client, listener}) {
    if (descriptor >= 0) ::close(descriptor);
  }
  return owner == ::geteuid();
}

void PeerOwnerLookup::Reset() {
  if (channel_ >= 0) ::close(channel_);
  channel_ = -1;
}

}  // namespace proxyengine
