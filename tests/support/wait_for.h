#pragma once
// Waiting for a condition instead of sleeping a fixed time: these machines are
// noisy, so deadlines are generous and the wait ends as soon as the condition holds.

#include <chrono>
#include <functional>
#include <string>

namespace tovtest {

// Polls the predicate every few milliseconds; true as soon as it holds, false
// when the deadline passes first.
bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds deadline,
             std::chrono::milliseconds interval = std::chrono::milliseconds(5));

// Notes how far the running test got; the watchdog prints it if the test hangs.
void Progress(const std::string& note);

}  // namespace tovtest
