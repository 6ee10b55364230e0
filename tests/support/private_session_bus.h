#pragma once
// Tests of desktop services run under a private session bus of their own
// (dbus-run-session, with GSettings' dconf back end), never against the
// developer's desktop.
//
//   TEST(DesktopTest, Something) {
//     if (!tovtest::InPrivateSessionBus()) return;
//     ... the test, now inside the private bus ...
//   }
//
// The first call runs the same test case again in a child process under
// dbus-run-session and reports the child's result as its own (skipped when
// dbus-run-session is missing); it returns false there. In the child it returns
// true and the test goes on.

namespace tovtest {

bool InPrivateSessionBus();

}  // namespace tovtest
