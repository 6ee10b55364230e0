/*
 * Passes messages to one registered main window, whose pointer a single mutex guards.
 */
#include "platform/window_messages.h"

#include <mutex>

namespace platform {
namespace {

std::mutex& WindowLock() {
  static std::mutex lock;
  return lock;
}

IMainWindow* g_mainWindow = nullptr;

}  // namespace

void SetMainWindow(IMainWindow* window) {
  std::lock_guard<std::mutex> lock(WindowLock());
  g_mainWindow = window;
}

bool PostMainWindowMessage(WindowMessage message) {
  // Held across Post, so the window cannot be swapped out mid-call.
  std::lock_guard<std::mutex> lock(WindowLock());
  return g_mainWindow != nullptr && g_mainWindow->Post(std::move(message));
}

}  // namespace platform
