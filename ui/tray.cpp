// Placeholder until the tray is built: no icon, no notifications.
#include "ui/tray.h"

struct Systray::State {};

Systray::Systray(ITrayHost&) : state_(std::make_unique<State>()) {}
Systray::~Systray() = default;
bool Systray::IsTrayAvailable() const { return false; }
bool Systray::IsIconPresent() const { return false; }
void Systray::UpdateSystrayConnectedState() {}
void Systray::ArmReminder() {}
void Systray::ResetReminder() {}
void Systray::SwitchReminderPeriod() {}
void Systray::OnTimer(unsigned) {}
void Systray::Remove() {}
