#pragma once
// The script that the simulated dial service follows, for tests and the demo.
// It is kept in the user's registry store, so a test can script a client that
// runs in another process; each dial reads it when it starts.

#include <cstdint>
#include <string>

#include "platform/ras.h"

namespace platform {

struct SimulatedDialScript {
  // Intermediate states reported before the outcome (OpenPort, PortOpened, ...).
  std::uint32_t progressStates = 3;
  // Time between two notifications of a dial.
  std::uint32_t stepMilliseconds = 20;
  // 0: the dial connects; otherwise it fails with this code after the states.
  std::uint32_t failWithError = 0;
  // 0: the link stays up until hung up; otherwise it drops this long after it
  // connected.
  std::uint32_t dropAfterMilliseconds = 0;
  // The client's address on the link.
  std::string clientAddress = "10.0.8.2";
  // Time a hang-up takes before the handle becomes invalid.
  std::uint32_t hangUpMilliseconds = 0;

  bool operator==(const SimulatedDialScript&) const = default;
};

// Writes the script for the dials that start from now on; the store's result code.
// May be called from any thread and any process of the user.
long SetSimulatedDialScript(const SimulatedDialScript& script);
// The script in force (the defaults above when none was written).
SimulatedDialScript GetSimulatedDialScript();

// Drops every connected simulated link of the user, as if the server or the
// network had ended it; the link's process notices within 100 ms.
long DropSimulatedLinks();

// The pre-shared key stored for an entry (for tests that check what a dial
// would authenticate with); empty when there is none.
std::string SimulatedPreSharedKey(const std::string& entryName);

}  // namespace platform
