#pragma once
// Why a service cannot listen on an address and port, found by trying to listen
// there the way the services do (reusing the address): neither the web server
// nor libssh tells the reason alone.

#include <string>

// The system's reason, such as "Address already in use".
std::string ListenFailureReason(const std::string& address, int port);
