// The desktop program as its user meets it: the real tovrane3 with its window and
// web view on a virtual display (Xvfb) under a private session bus, its page's
// commands and script calls read from the bridge's trace, its window seen and
// handled from outside as a window manager would.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <json/value.h>

#include "config/registry_functions.h"
#include "config/settings.h"
#include "encoding/json_text.h"
#include "platform/internet_settings.h"
#include "platform/named_mutex.h"
#include "platform/paths.h"
#include "servers/server_list.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/private_session_bus.h"
#include "tests/support/relay_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"
#include "tests/ui/tray_desktop_services.h"
#include "ui/window_placement.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kDeadline = 60s;
constexpr char kTitle[] = "Tovrane 3";
constexpr char kStoppedState[] = "HtmlCtrlInterface_SetState\t{\"state\":\"stopped\"}";
const platform::ConnectionProxyOptions kUsersOwnProxy{platform::PROXY_TYPE_PROXY,
                                                      "http=user-proxy.example:3128", "<local>"};

// The command, made to receive the signal when the test's process ends, so that
// a test cut short (its watchdog, a crash) leaves no display or program behind.
std::vector<std::string> EndingWithTheTest(const char* signal, std::vector<std::string> command) {
  command.insert(command.begin(), {"/usr/bin/setpriv", "--pdeathsig", signal, "--"});
  return command;
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// An X server of its own; the display number is the one it found free.
class VirtualDisplay {
 public:
  VirtualDisplay()
      : server_(EndingWithTheTest("KILL", {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24",
                                           "-nolisten", "tcp"}),
                ServerOptions()) {
    const auto number = server_.ReadLine(30s);
    if (number) name_ = ":" + *number;
    if (!name_.empty()) setenv("DISPLAY", name_.c_str(), 1);
  }
  ~VirtualDisplay() { unsetenv("DISPLAY"); }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  bool IsUp() const { return !name_.empty(); }

 private:
  static tovtest::ChildOptions ServerOptions() {
    tovtest::ChildOptions options;
    options.errorWithOutput = false;
    options.errorFile = tovtest::SandboxRoot() / "xvfb.log";
    return options;
  }

  tovtest::ChildProcess server_;
  std::string name_;
};

// The x_window tool's answer; empty when it failed.
std::string XWindow(const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {TOV_X_WINDOW_TOOL};
  command.insert(command.end(), arguments.begin(), arguments.end());
  int code = -1;
  const std::string output = tovtest::RunToCompletion(command, &code);
  return code == 0 ? Trimmed(output) : "";
}

struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool mapped = false;
};

std::optional<WindowGeometry> Geometry(const std::string& window) {
  std::istringstream fields(XWindow({"geometry", window}));
  WindowGeometry geometry;
  int mapped = 0;
  if (!(fields >> geometry.x >> geometry.y >> geometry.width >> geometry.height >> mapped))
    return std::nullopt;
  geometry.mapped = mapped != 0;
  return geometry;
}

// The processes that carry this marker in their environment: the program and
// everything it started (WebKit's processes, the tunnel-core).
std::vector<std::string> ProcessesWithMarker(const std::string& marker) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(getpid())) continue;
    std::ifstream environment(entry.path() / "environ", std::ios::binary);
    const std::string variables((std::istreambuf_iterator<char>(environment)),
                                std::istreambuf_iterator<char>());
    if (variables.find(marker + '\0') == std::string::npos) continue;
    std::error_code error;
    found.push_back(pid + " " + fs::read_symlink(entry.path() / "exe", error).filename().string());
  }
  return found;
}

// A pixel of a PNG file as rrggbb.
std::string PixelAt(const std::string& png, int x, int y) {
  const std::string point = std::to_string(x) + "," + std::to_string(y);
  std::string hex = Trimmed(
      tovtest::RunToCompletion({"/usr/bin/convert", png, "-format", "%[hex:p{" + point + "}]", "info:"}));
  for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return hex.substr(0, 6);
}

// The middle pixel of a PNG file, as the window's icon would show it.
std::string MiddlePixel(const std::string& png) {
  std::istringstream size(tovtest::RunToCompletion({"/usr/bin/identify", "-format", "%w %h", png}));
  int width = 0, height = 0;
  size >> width >> height;
  return PixelAt(png, width / 2, height / 2);
}

// The window's icon follows the tray's: the tray's artwork for the state.
bool WindowIconIs(const std::string& window, const char* trayArtwork) {
  const std::string expected = MiddlePixel(std::string(TOV_TRAY_ARTWORK_DIR) + "/" + trayArtwork);
  return tovtest::WaitFor([&] { return XWindow({"icon", window}) == expected; }, kDeadline);
}

// The page's commands carry their data escaped as in a URL.
std::string PercentDecoded(const std::string& text) {
  std::string decoded;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      decoded += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

// The user's hand: the display's own pointer and keyboard (XTEST). With no
// window manager, keys go to the window under the pointer.
void ClickAt(int x, int y) {
  tovtest::RunToCompletion(
      {"/usr/bin/xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"});
}

void PressKeys(const std::vector<std::string>& keys) {
  std::vector<std::string> command = {"/usr/bin/xdotool", "key", "--delay", "100"};
  command.insert(command.end(), keys.begin(), keys.end());
  tovtest::RunToCompletion(command);
}

// The screen shows the colour (rrggbb) at the point, as the user would see it.
bool ScreenShows(int x, int y, const std::string& colour) {
  const std::string screenshot = (tovtest::SandboxRoot() / "screen.png").string();
  return tovtest::WaitFor(
      [&] {
        tovtest::RunToCompletion({"/usr/bin/import", "-window", "root", screenshot});
        return PixelAt(screenshot, x, y) == colour;
      },
      kDeadline, 500ms);
}

bool AcceptsConnections(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool accepted = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return accepted;
}

std::string DefaultProxy() {
  platform::ConnectionProxyOptions options;
  platform::SystemInternetSettings().QueryConnectionProxy("", options);
  return options.proxyServer;
}

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trace_ = tovtest::SandboxRoot() / "bridge-trace.txt";
    marker_ = "TOV_PAGE_BRIDGE_TRACE=" + trace_.string();
    // No page is opened in a real browser.
    setenv("BROWSER", "/bin/true", 1);
    ASSERT_TRUE(WriteRegistryDwordValue("SkipBrowser", 1));
    ASSERT_TRUE(WriteRegistryDwordValue("SkipAutoConnect", 1));
  }

  void TearDown() override { unsetenv("BROWSER"); }

  // Starts a copy of the program, its output in a file of its own. The trace's
  // variable marks it and whatever it starts, and nothing else.
  std::unique_ptr<tovtest::ChildProcess> StartProgram(const std::string& program = TOV_CLIENT_PROGRAM) {
    tovtest::ChildOptions options;
    options.outputFile = tovtest::SandboxRoot() / ("program-" + std::to_string(++started_) + ".log");
    setenv("TOV_PAGE_BRIDGE_TRACE", trace_.c_str(), 1);
    // The sanitizer build checks the program for leaks of its own.
    setenv("LSAN_OPTIONS", "suppressions=" TOV_DESKTOP_LEAK_SUPPRESSIONS ":print_suppressions=0", 1);
    // Ended as the desktop session's end would end it.
    auto child = std::make_unique<tovtest::ChildProcess>(EndingWithTheTest("TERM", {program}), options);
    unsetenv("TOV_PAGE_BRIDGE_TRACE");
    return child;
  }

  std::string ProgramOutput(int copy = 1) const {
    return tovtest::ReadFile(tovtest::SandboxRoot() / ("program-" + std::to_string(copy) + ".log"));
  }

  std::vector<std::string> Trace() const {
    std::vector<std::string> lines;
    std::ifstream in(trace_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  bool TraceHas(const std::string& line) const {
    const auto lines = Trace();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // The first state of that name that the page was told, with its details.
  std::optional<Json::Value> StateReported(const std::string& name) const {
    const std::string prefix = "HtmlCtrlInterface_SetState\t";
    for (const std::string& line : Trace()) {
      Json::Value state;
      if (line.compare(0, prefix.size(), prefix) == 0 &&
          ParseJsonLenient(line.substr(prefix.size()), state) && state["state"] == name) {
        return state;
      }
    }
    return std::nullopt;
  }

  // The texts of the locale that the page handed over in its string table.
  std::map<std::string, std::string> StringTableSent(const std::string& locale) const {
    const std::string prefix = "command\ttov:stringtable?";
    std::map<std::string, std::string> table;
    for (const std::string& line : Trace()) {
      Json::Value entry;
      if (line.compare(0, prefix.size(), prefix) == 0 &&
          ParseJsonLenient(PercentDecoded(line.substr(prefix.size())), entry) && entry["locale"] == locale) {
        table[entry["key"].asString()] = entry["string"].asString();
      }
    }
    return table;
  }

  // The JSON after the prefix on the first traced line that has it; escaped
  // when the line is a page command.
  std::optional<Json::Value> TracedJson(const std::string& prefix, bool escaped) const {
    for (const std::string& line : Trace()) {
      Json::Value json;
      if (line.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string text = line.substr(prefix.size());
      if (ParseJsonLenient(escaped ? PercentDecoded(text) : text, json)) return json;
    }
    return std::nullopt;
  }

  // The page has said it is ready and was told "stopped": the window is shown.
  void WaitUntilShown() {
    tovtest::Progress("waiting for the page");
    ASSERT_TRUE(tovtest::WaitFor([&] { return TraceHas(kStoppedState); }, kDeadline)) << ProgramOutput();
    ASSERT_TRUE(tovtest::WaitFor([&] { return !(window_ = XWindow({"find", kTitle})).empty(); }, kDeadline));
    ASSERT_TRUE(tovtest::WaitFor([&] { return Geometry(window_) && Geometry(window_)->mapped; }, kDeadline));
  }

  void ExpectEndsCleanly(tovtest::ChildProcess& program) {
    tovtest::Progress("waiting for the end");
    const auto code = program.Wait(kDeadline);
    ASSERT_TRUE(code.has_value()) << ProgramOutput();
    EXPECT_EQ(*code, 0) << ProgramOutput();
    // WebKit's processes and the tunnel-core go with it.
    EXPECT_TRUE(tovtest::WaitFor([&] { return ProcessesWithMarker(marker_).empty(); }, 10s))
        << ::testing::PrintToString(ProcessesWithMarker(marker_));
  }

  fs::path trace_;
  std::string marker_;
  std::string window_;
  int started_ = 0;
};

TEST_F(DesktopTest, TheWindowOpensWhereItWasShowsThePageAndKeepsItsPlaceWhenClosed) {
  if (!tovtest::InPrivateSessionBus()) return;
  VirtualDisplay display;
  ASSERT_TRUE(display.IsUp());
  bool tooLarge = false;
  ASSERT_TRUE(WriteRegistryStringValue("UIWindowPlacement",
                                       WriteWindowPlacement({kShowNormal, {100, 80, 900, 720}}), tooLarge));

  auto program = StartProgram();
  WaitUntilShown();
  const auto geometry = Geometry(window_);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->x, 100);
  EXPECT_EQ(geometry->y, 80);
  EXPECT_EQ(geometry->width, 800);
  EXPECT_EQ(geometry->height, 640);
  // The program and WebKit's web and network processes.
  EXPECT_GE(ProcessesWithMarker(marker_).size(), 3u)
      << ::testing::PrintToString(ProcessesWithMarker(marker_));

  // The page is drawn: a blank view is one colour, the page many.
  tovtest::Progress("screenshot");
  const fs::path screenshot = fs::path(TOV_SCREENSHOT_DIR) / "window.png";
  fs::create_directories(screenshot.parent_path());
  int code = -1;
  std::string colours;
  ASSERT_TRUE(tovtest::WaitFor(
      [&] {
        tovtest::RunToCompletion({"/usr/bin/import", "-window", "root", screenshot.string()}, &code);
        colours = Trimmed(tovtest::RunToCompletion({"/usr/bin/convert", screenshot.string(), "-crop",
                                                    "800x640+100+80", "+repage", "-format", "%k", "info:"},
                                                   &code));
        return code == 0 && std::atoi(colours.c_str()) >= 16;
      },
      kDeadline, 500ms))
      << "colours in the window: " << colours;

  EXPECT_TRUE(WindowIconIs(window_, "disconnected.png")) << XWindow({"icon", window_});

  // With "SkipAutoConnect" set nothing connects.
  for (const std::string& line : Trace()) EXPECT_EQ(line.find("\"starting\""), std::string::npos) << line;

  // The user moves the window, then closes it.
  // The server sends the move before the close, and GTK handles them in order.
  XWindow({"move", window_, "150", "120"});
  ASSERT_TRUE(tovtest::WaitFor([&] { return Geometry(window_) && Geometry(window_)->x == 150; }, kDeadline));
  XWindow({"close", window_});
  ExpectEndsCleanly(*program);
  EXPECT_EQ(ParseWindowPlacement(Settings::UIWindowPlacement(), 1.0f),
            (WindowPlacement{kShowNormal, {150, 120, 950, 760}}))
      << Settings::UIWindowPlacement();
}

// Saved where no monitor is any more, and minimised: it opens on the screen, shown.
TEST_F(DesktopTest, APlacementOffEveryMonitorComesBackOntoTheScreen) {
  if (!tovtest::InPrivateSessionBus()) return;
  VirtualDisplay display;
  ASSERT_TRUE(display.IsUp());
  bool tooLarge = false;
  ASSERT_TRUE(WriteRegistryStringValue(
      "UIWindowPlacement", WriteWindowPlacement({kShowMinimized, {3000, 2000, 3800, 2640}}), tooLarge));
  auto program = StartProgram();
  WaitUntilShown();
  const auto geometry = Geometry(window_);
  ASSERT_TRUE(geometry);
  // The virtual screen is 1280 by 1024.
  EXPECT_EQ(geometry->x, 480);
  EXPECT_EQ(geometry->y, 384);
  EXPECT_EQ(geometry->width, 800);
  EXPECT_EQ(geometry->height, 640);
  XWindow({"close", window_});
  ExpectEndsCleanly(*program);
}

TEST_F(DesktopTest, ASecondStartShowsTheFirstWindowAndExits) {
  if (!tovtest::InPrivateSessionBus()) return;
  VirtualDisplay display;
  ASSERT_TRUE(display.IsUp());
  auto first = StartProgram();
  WaitUntilShown();
  // Out of sight, as when hidden to the tray.
  XWindow({"unmap", window_});
  ASSERT_TRUE(tovtest::WaitFor([&] { return Geometry(window_) && !Geometry(window_)->mapped; }, kDeadline));

  const auto started = std::chrono::steady_clock::now();
  auto second = StartProgram();
  const auto code = second->Wait(kDeadline);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << ProgramOutput(2);
  EXPECT_NE(
      ProgramOutput(2).find("tovrane3: Tovrane 3 is already running; it was asked to show its window\n"),
      std::string::npos)
      << ProgramOutput(2);
  std::printf("the second start ended after %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_TRUE(tovtest::WaitFor([&] { return Geometry(window_) && Geometry(window_)->mapped; }, kDeadline));
  // Only one page ever loaded.
  const auto lines = Trace();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("command\ttov:ready")), 1);

  // The end of the desktop session.
  first->Kill(SIGTERM);
  ExpectEndsCleanly(*first);
}

TEST_F(DesktopTest, AutoConnectTellsThePageItsPortsAndTheEndOfTheSessionPutsTheProxyBack) {
  if (!tovtest::InPrivateSessionBus()) return;
  VirtualDisplay display;
  ASSERT_TRUE(display.IsUp());
  tovtest::RelayProcess relay({});
  ASSERT_GT(relay.Port(), 0) << relay.Output();
  ASSERT_GT(relay.SshPort(), 0) << relay.Output();
  ServerList("CoreTransport", "").WriteListToSystem({relay.Entry()});
  ASSERT_EQ(platform::SystemInternetSettings().SetConnectionProxy("", kUsersOwnProxy), 0);
  ASSERT_EQ(DefaultProxy(), kUsersOwnProxy.proxyServer);
  ASSERT_TRUE(WriteRegistryDwordValue("SkipAutoConnect", 0));

  auto program = StartProgram();
  tovtest::Progress("waiting for the connection");
  std::optional<Json::Value> connected;
  ASSERT_TRUE(
      tovtest::WaitFor([&] { return (connected = StateReported("connected")).has_value(); }, kDeadline))
      << ProgramOutput();

  // "starting" came first, after the page was told "stopped".
  const auto lines = Trace();
  const auto stopped = std::find(lines.begin(), lines.end(), std::string(kStoppedState));
  const auto starting = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("{\"state\":\"starting\",\"transport\":\"CoreTransport\"}") != std::string::npos;
  });
  ASSERT_NE(stopped, lines.end());
  ASSERT_NE(starting, lines.end());
  EXPECT_LT(stopped - lines.begin(), starting - lines.begin());
  EXPECT_EQ((*connected)["transport"].asString(), "CoreTransport");
  const int socksPort = (*connected)["socksPort"].asInt();
  const int httpPort = (*connected)["httpPort"].asInt();
  EXPECT_TRUE((*connected)["socksPortAuto"].asBool());
  EXPECT_TRUE((*connected)["httpPortAuto"].asBool());
  EXPECT_TRUE(AcceptsConnections(socksPort)) << socksPort;
  EXPECT_TRUE(AcceptsConnections(httpPort)) << httpPort;
  EXPECT_NE(DefaultProxy().find("127.0.0.1:" + std::to_string(httpPort)), std::string::npos)
      << DefaultProxy();
  // The tray shows the connection, and the window's icon with it.
  const std::string window = XWindow({"find", kTitle});
  EXPECT_TRUE(WindowIconIs(window, "connected.png")) << XWindow({"icon", window});

  program->Kill(SIGTERM);
  ExpectEndsCleanly(*program);
  EXPECT_EQ(DefaultProxy(), kUsersOwnProxy.proxyServer);
  // Whoever started it from a terminal was told the ports there, once.
  const std::string told = "Connected. Local proxies: SOCKS 127.0.0.1:" + std::to_string(socksPort) +
                           ", HTTP 127.0.0.1:" + std::to_string(httpPort) + "\n";
  const std::string output = ProgramOutput();
  EXPECT_NE(output.find(told), std::string::npos) << output;
  EXPECT_EQ(output.find(told), output.rfind(told)) << output;
  // The tray's icon files went with it.
  EXPECT_FALSE(fs::exists(*platform::PrivateTempDirectory() / "tray-icons"));
}

// Points on the page in its window (780 by 600 at scale 1), where its layout
// puts them in either direction: the state panel's button (Connect, Cancel,
// Disconnect all sit there), the first tab, and Settings' Apply button.
struct PagePoint {
  int x, y;
};
constexpr PagePoint kStateButton{390, 375};
constexpr PagePoint kFirstTab{40, 92};
constexpr PagePoint kApplyButton{700, 580};
// The page's primary colour: an enabled primary button.
constexpr char kPrimaryColour[] = "0f766e";

bool HasNotification(const tovtest::FakeDesktopServices& services, const std::string& summary) {
  return tovtest::WaitFor(
      [&] {
        const auto shown = services.Notifications();
        return std::any_of(shown.begin(), shown.end(), [&](const auto& n) { return n.summary == summary; });
      },
      kDeadline);
}

// The user connects from the page's button, turns a setting on and applies it,
// and switches to Persian; the tray's next balloon speaks Persian. Clicks and
// keys come in through the display, as a user's do; tabs are walked with the
// arrow keys, which does not depend on how wide their labels are.
TEST_F(DesktopTest, TheUserConnectsAppliesASettingAndSwitchesLanguageAndTheTrayFollows) {
  if (!tovtest::InPrivateSessionBus()) return;
  VirtualDisplay display;
  ASSERT_TRUE(display.IsUp());
  tovtest::FakeDesktopServices services(true);
  ASSERT_TRUE(services.Ready());
  tovtest::RelayProcess relay({});
  ASSERT_GT(relay.Port(), 0) << relay.Output();
  ServerList("CoreTransport", "").WriteListToSystem({relay.Entry()});

  auto program = StartProgram();
  WaitUntilShown();
  const auto window = Geometry(window_);
  ASSERT_TRUE(window);
  const auto click = [&](PagePoint point) { ClickAt(window->x + point.x, window->y + point.y); };
  const auto shows = [&](PagePoint point) {
    return ScreenShows(window->x + point.x, window->y + point.y, kPrimaryColour);
  };

  tovtest::Progress("connecting from the page");
  ASSERT_TRUE(shows(kStateButton)) << "the Connect button is not drawn";
  click(kStateButton);
  std::optional<Json::Value> connected;
  ASSERT_TRUE(
      tovtest::WaitFor([&] { return (connected = StateReported("connected")).has_value(); }, kDeadline))
      << ProgramOutput();
  EXPECT_TRUE(TraceHas("command\ttov:start"));
  EXPECT_TRUE(AcceptsConnections((*connected)["socksPort"].asInt())) << connected->toStyledString();
  EXPECT_TRUE(AcceptsConnections((*connected)["httpPort"].asInt())) << connected->toStyledString();
  const auto english = StringTableSent("en");
  ASSERT_TRUE(english.count("appbackend#state-connected-title"));
  EXPECT_TRUE(HasNotification(services, english.at("appbackend#state-connected-title")));

  tovtest::Progress("the tray setting");
  EXPECT_FALSE(Settings::SystrayMinimize());
  // Settings; its first section (the tray's) opened; its switch turned on.
  click(kFirstTab);
  PressKeys({"Right", "Tab", "Return", "Tab", "space"});
  ASSERT_TRUE(shows(kApplyButton)) << "Apply did not become enabled";
  click(kApplyButton);
  ASSERT_TRUE(tovtest::WaitFor([] { return Settings::SystrayMinimize(); }, kDeadline));
  const auto saved = TracedJson("command\ttov:savesettings?", true);
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["SystrayMinimize"], 1);
  std::optional<Json::Value> refreshed;
  ASSERT_TRUE(tovtest::WaitFor(
      [&] { return (refreshed = TracedJson("HtmlCtrlInterface_RefreshSettings\t", false)).has_value(); },
      kDeadline));
  EXPECT_EQ((*refreshed)["settings"]["SystrayMinimize"], 1) << refreshed->toStyledString();
  EXPECT_FALSE((*refreshed)["reconnectRequired"].asBool());

  tovtest::Progress("switching to Persian");
  // The Language tab is the sixth; Persian is second in its list.
  click(kFirstTab);
  PressKeys({"Right", "Right", "Right", "Right", "Right", "Tab", "Tab", "Return"});
  std::map<std::string, std::string> persian;
  ASSERT_TRUE(
      tovtest::WaitFor([&] { return (persian = StringTableSent("fa")).size() == english.size(); }, kDeadline))
      << persian.size() << " of " << english.size();
  for (const auto& [key, text] : english) {
    ASSERT_TRUE(persian.count(key)) << key;
    EXPECT_NE(persian.at(key), text) << key;
  }

  tovtest::Progress("disconnecting");
  // Back from the language to its tab, round to the Connection tab, and Disconnect.
  PressKeys({"shift+Tab", "shift+Tab", "Up", "Up", "Up", "Up", "Up"});
  click(kStateButton);
  EXPECT_TRUE(HasNotification(services, persian.at("appbackend#state-stopped-title"))) << ProgramOutput();
  EXPECT_TRUE(TraceHas("command\ttov:stop"));

  program->Kill(SIGTERM);
  ExpectEndsCleanly(*program);
}

// At a display scale of 2 the window is twice the size in screen pixels.
TEST_F(DesktopTest, TheWindowSizeFollowsTheDisplayScale) {
  if (!tovtest::InPrivateSessionBus()) return;
  VirtualDisplay display;
  ASSERT_TRUE(display.IsUp());
  tovtest::ScopedEnvironment scale("GDK_SCALE", "2");
  auto program = StartProgram();
  WaitUntilShown();
  const auto geometry = Geometry(window_);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->width, 1560);
  EXPECT_EQ(geometry->height, 1200);
  XWindow({"close", window_});
  ExpectEndsCleanly(*program);
}

// Worker threads log without pause while the window closes and after it is
// gone: every post after the close is released, none reaches freed memory (the
// sanitizer build runs this too).
TEST_F(DesktopTest, AFloodOfLogLinesWhileTheWindowClosesEndsCleanly) {
  if (!tovtest::InPrivateSessionBus()) return;
  VirtualDisplay display;
  ASSERT_TRUE(display.IsUp());
  auto program = StartProgram(TOV_LOG_FLOOD_PROGRAM);
  WaitUntilShown();
  ASSERT_TRUE(tovtest::WaitFor(
      [&] {
        const auto lines = Trace();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                 return line.find("HtmlCtrlInterface_AddLog\t{\"message\":\"flood") == 0;
               }) >= 100;
      },
      kDeadline))
      << ProgramOutput();
  XWindow({"close", window_});
  ExpectEndsCleanly(*program);
  EXPECT_NE(ProgramOutput().find("log_flood: done"), std::string::npos) << ProgramOutput();
}

}  // namespace

namespace {

// The command line, without a display.
TEST(CommandLineTest, HelpAndVersionAnswerAndUnknownOptionsAreRefused) {
  const struct {
    std::vector<std::string> arguments;
    int code;
    std::string output;
  } kCases[] = {
      {{"--help"}, 0, "Usage: tovrane3 [--console]"},
      {{"--version"}, 0, "tovrane3 "},
      {{"--connect-now"}, 2, "tovrane3: unknown option '--connect-now'"},
      {{"--console", "extra"}, 2, "tovrane3: unknown option 'extra'"},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> command = {TOV_CLIENT_PROGRAM};
    command.insert(command.end(), c.arguments.begin(), c.arguments.end());
    int code = -1;
    const std::string output = tovtest::RunToCompletion(command, &code);
    EXPECT_EQ(code, c.code) << c.arguments[0];
    EXPECT_NE(output.find(c.output), std::string::npos) << output;
  }
  // Asking for help starts nothing: no setting was written.
  EXPECT_FALSE(fs::exists(tovtest::SandboxRoot() / "config" / "tovrane3" / "registry.db"));
}

// Without a display the program says so and runs on the console, trying to
// connect (there is no server here) until the session ends.
TEST(CommandLineTest, WithoutADisplayItRunsOnTheConsole) {
  tovtest::ScopedEnvironment noDisplay("DISPLAY", std::nullopt);
  tovtest::ScopedEnvironment noBus("DBUS_SESSION_BUS_ADDRESS", "disabled:");
  tovtest::ChildOptions options;
  options.outputFile = tovtest::SandboxRoot() / "console.log";
  tovtest::ChildProcess program({TOV_CLIENT_PROGRAM}, options);
  ASSERT_TRUE(tovtest::WaitFor(
      [&] {
        return tovtest::ReadFile(options.outputFile).find("running on the console") != std::string::npos;
      },
      kDeadline));
  EXPECT_FALSE(program.Wait(1s).has_value()) << tovtest::ReadFile(options.outputFile);
  program.Kill(SIGTERM);
  const auto code = program.Wait(kDeadline);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << tovtest::ReadFile(options.outputFile);
}

// The client's single-instance lock, held the way the login-time guard holds it:
// by name, with no socket that would take a request to show a window.
class SilentLockHolder {
 public:
  SilentLockHolder() : lock_(std::in_place, "Global\\{B88F6262-9CC8-44EF-887D-FB77DC89BB8C}") {}
  void Release() { lock_.reset(); }

 private:
  std::optional<platform::NamedMutex> lock_;
};

// A console start without a display; its output goes to a file of the sandbox.
class ConsoleStart {
 public:
  ConsoleStart() : noDisplay_("DISPLAY", std::nullopt), noBus_("DBUS_SESSION_BUS_ADDRESS", "disabled:") {
    options_.outputFile = tovtest::SandboxRoot() / "console.log";
    program_.emplace(std::vector<std::string>{TOV_CLIENT_PROGRAM}, options_);
  }
  std::string Output() const { return tovtest::ReadFile(options_.outputFile); }
  // True once the output holds the text; false when the program ended or the
  // deadline passed first.
  bool AwaitOutput(const std::string& text) {
    tovtest::WaitFor([&] { return Output().find(text) != std::string::npos || Ended(); }, kDeadline);
    return Output().find(text) != std::string::npos;
  }
  bool Ended() { return code_.has_value() || (code_ = program_->Wait(0ms)).has_value(); }
  std::optional<int> Wait() { return code_ ? code_ : (code_ = program_->Wait(kDeadline)); }
  void Kill(int signalNumber) { program_->Kill(signalNumber); }

 private:
  tovtest::ScopedEnvironment noDisplay_;
  tovtest::ScopedEnvironment noBus_;
  tovtest::ChildOptions options_;
  std::optional<tovtest::ChildProcess> program_;
  std::optional<int> code_;
};

// Started while the guard still works at login, the client waits for it and
// then runs, instead of ending without a word.
TEST(CommandLineTest, AStartWaitsForASilentHolderOfTheLockAndRunsOnceItHasGone) {
  SilentLockHolder guard;
  ConsoleStart program;
  ASSERT_TRUE(program.AwaitOutput("does not answer yet; waiting for it")) << program.Output();
  guard.Release();
  ASSERT_TRUE(program.AwaitOutput("running on the console")) << program.Output();
  EXPECT_FALSE(program.Ended()) << program.Output();
  program.Kill(SIGTERM);
  EXPECT_EQ(program.Wait(), 0) << program.Output();
}

// A holder that never lets go is named, and the start fails, in bounded time.
TEST(CommandLineTest, AStartAgainstAStuckHolderOfTheLockSaysSoAndFails) {
  SilentLockHolder stuck;
  ConsoleStart program;
  const std::optional<int> code = program.Wait();
  ASSERT_TRUE(code.has_value()) << program.Output();
  EXPECT_EQ(*code, 1) << program.Output();
  EXPECT_NE(program.Output().find("tovrane3: another Tovrane 3 is starting or not answering"),
            std::string::npos)
      << program.Output();
  EXPECT_EQ(program.Output().find("running on the console"), std::string::npos) << program.Output();
}

}  // namespace
