#pragma once
// Inside the dial-up/VPN service: what both back ends share (the phone book, the
// table of links and their handles, the notification threads of dials, the
// disconnection events) around a driver that brings links up and down.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ras.h"

namespace platform::ras {

struct LinkRequest {
  RasConnectionHandle connection = 0;
  PhoneBookEntry entry;
  std::string preSharedKey;
  DialParameters parameters;
};

// What a driver reports about its links. May be called from any thread, from
// within the driver's Start and Stop too.
class LinkEvents {
 public:
  virtual ~LinkEvents() = default;
  virtual void Progress(RasConnectionHandle connection, RasConnectionState state) = 0;
  virtual void Connected(RasConnectionHandle connection, const std::string& clientAddress) = 0;
  // The link is down: `error` is why it failed or dropped, 0 after a hang-up.
  // Nothing more is reported about it afterwards.
  virtual void Ended(RasConnectionHandle connection, std::uint32_t error) = 0;
};

// Brings links up and down. Start and Stop return without waiting for the
// network; the service calls them without holding a lock of its own.
class LinkDriver {
 public:
  virtual ~LinkDriver() = default;

  // Sets `events` once, before the first Start.
  virtual void Attach(LinkEvents& events) = 0;
  virtual void Start(const LinkRequest& request) = 0;
  // Takes a link down (one started here or a left-over); Ended follows.
  virtual void Stop(RasConnectionHandle connection) = 0;
  // Links that exist without this process having started them (an earlier run
  // left them up).
  virtual std::vector<ActiveConnection> LeftOverLinks() = 0;
  // The entry was deleted from the phone book.
  virtual void EntryDeleted(const std::string& entryName) = 0;
  // What ERROR_VPN_NOT_AVAILABLE meant at the last dial: the part after
  // "L2TP/IPsec VPN is not available on this system: ".
  virtual std::string NotAvailableReason() = 0;
};

std::unique_ptr<IRemoteAccess> MakeService(std::unique_ptr<LinkDriver> driver);

// The entry's pre-shared key from the phone book; empty when it has none, or one
// this user can no longer unprotect.
std::string ReadPreSharedKey(const std::string& entryName);

// The prefix of the text for ERROR_VPN_NOT_AVAILABLE.
inline constexpr const char* kNotAvailablePrefix = "L2TP/IPsec VPN is not available on this system: ";

}  // namespace platform::ras
