#pragma once
// For targets whose code keeps files under the user's folders (the registry
// store, the named locks): a home of the run's own.

// Points HOME and the XDG folders at a fresh folder, removed when the run ends,
// and keeps the desktop session bus out of reach. The folder is in memory where
// the machine offers it, since some targets write durably on every input; its
// name starts with `name`. Aborts when it cannot be made. Called once, from
// LLVMFuzzerInitialize.
void UsePrivateHome(const char* name);
