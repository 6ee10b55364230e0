// The VPN's system repairs against a machine store of the test's own and the
// simulated service table in it; as the store's owner (an administrator) here,
// and as a user who may not change it through the helper.

#include "transports/vpn_repairs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/services.h"
#include "tests/support/child_process.h"
#include "tests/support/log_lines.h"
#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using platform::Hive;
using platform::RegistryType;
using platform::RegistryValue;
using platform::ServiceStartType;
using platform::ServiceState;
using tovtest::LogLines;
using namespace std::string_literals;

// The two keys under which the repairs look for their values, "ProhibitIpSec" here and "Bind" in
// the next.
constexpr const char* kRasManParameters = "SYSTEM\\CurrentControlSet\\Services\\RasMan\\Parameters";
constexpr const char* kTcpipLinkage = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Linkage";
constexpr platform::WindowsVersion kWindows7{6, 1};
constexpr platform::WindowsVersion kWindowsXP{5, 1};

// Stores the number as four bytes, lowest first, whatever the byte order of the machine. For 1 the
// shifts by 0, 8, 16 and 24 give the bytes 1, 0, 0, 0.
RegistryValue Dword(std::uint32_t number) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((number >> (8 * i)) & 0xFF);
  return {RegistryType::Dword, bytes};
}
// Takes the data as it is: the zero bytes between and after the names are the caller's to supply,
// so a test can also leave them out.
RegistryValue MultiString(const std::string& data) { return {RegistryType::MultiString, data}; }

// A value as "<type>:<data>", "(none)" for none, so that values compare.
std::string Text(const std::optional<RegistryValue>& value) {
  if (!value) return "(none)";
  // The type is part of the text, so a String "1" and a Dword 1 do not compare equal.
  return std::to_string(static_cast<int>(value->type)) + ":" + value->data;
}

std::string Read(const std::string& key, const std::string& name) {
  RegistryValue value;
  // Any failure to read counts as no value, so a missing key and a missing value look the same to
  // the tests.
  if (platform::RegistryQueryValue(Hive::LocalMachine, key, name, &value) != 0) return Text(std::nullopt);
  return Text(value);
}

struct ServiceSetting {
  ServiceStartType startType;
  ServiceState state;
  // Compares both members; the expectations on Service() rely on it.
  bool operator==(const ServiceSetting&) const = default;
};

std::optional<ServiceSetting> Service(const std::string& name) {
  ServiceSetting setting{};
  // A service that cannot be queried gives no setting, which is how the tests see that one is not
  // installed.
  if (platform::QueryServiceStartType(name, setting.startType) != 0) return std::nullopt;
  if (platform::QueryServiceState(name, setting.state) != 0) return std::nullopt;
  return setting;
}

void Install(const std::string& name, ServiceSetting setting, std::uint32_t pendingQueries = 0) {
  // A failed assertion returns from this function only. The test is marked as failed but carries
  // on.
  ASSERT_EQ(platform::InstallSimulatedService(name, setting.startType, setting.state, pendingQueries), 0);
}

// Non-debug lines since the mark.
std::vector<std::wstring> PlainLines(const LogLines& log) {
  std::vector<std::wstring> lines;
  for (const std::wstring& line : log.Lines()) {
    // rfind with position 0 can match only at the start, so this drops lines that begin with the
    // debug prefix and keeps those that merely contain it.
    if (line.rfind(L"DEBUG: ", 0) != 0) lines.push_back(line);
  }
  return lines;
}

class VPNRepairsTest : public ::testing::Test {
 protected:
  // These three members depend on their order: the store's path is built from the folder, and the
  // environment variable is set from the store's path.
  const fs::path machineFolder_ = tovtest::SandboxRoot() / "machine";
  const fs::path machineStore_ = machineFolder_ / "machine-registry.db";
  // Points the simulated machine registry at the test's own store. The helper process finds the
  // same store through it.
  tovtest::ScopedEnvironment machine_{"TOVRANE3_MACHINE_REGISTRY", machineStore_.string()};
  LogLines log_;
};

TEST_F(VPNRepairsTest, ProhibitedIpSecIsAllowedAndAnythingElseIsLeftUnwritten) {
  struct Case {
    std::string name;
    // What is in the store before the repair. Comparing it with what is expected after shows
    // whether the repair wrote anything.
    std::optional<RegistryValue> before;  // none: no key at all
    std::optional<RegistryValue> after;
    std::vector<std::wstring> lines;
  };
  // Just the Dword 1 is turned into 0. The String "1" is found, so the code in its message is 0,
  // but having the wrong type it is reported and left as it was.
  const std::vector<Case> cases = {
      {"no key", std::nullopt, std::nullopt, {}},
      {"allowed", Dword(0), Dword(0), {}},
      {"prohibited", Dword(1), Dword(0), {}},
      {"not a number",
       RegistryValue{RegistryType::String, "1"},
       RegistryValue{RegistryType::String, "1"},
       {L"Fix ProhibitIpSec failed: Query Registry Value failed (0)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the last case left. The result is ignored because the key may not exist, and the
    // first case needs it to be absent.
    platform::RegistryDeleteKey(Hive::LocalMachine, kRasManParameters);
    if (c.before) {
      ASSERT_EQ(platform::RegistrySetValue(Hive::LocalMachine, kRasManParameters, "ProhibitIpSec", *c.before),
                0);
    }
    // A log of its own per case, begun after the setup, so that lines from an earlier case do not
    // count.
    LogLines log;
    FixProhibitIpSec();
    EXPECT_EQ(Read(kRasManParameters, "ProhibitIpSec"), Text(c.after));
    EXPECT_EQ(PlainLines(log), c.lines);
  }
}

TEST_F(VPNRepairsTest, ServicesGetTheStartTypesTheVpnWantsAndTheAutomaticOnesRun) {
  const ServiceSetting disabledStopped{ServiceStartType::Disabled, ServiceState::Stopped};
  struct Case {
    platform::WindowsVersion version;
    // The setting expected for PolicyAgent, the one service here whose outcome depends on the
    // system version.
    ServiceSetting policyAgent;
  };
  // The line runs between 6.0 and 6.1: before it PolicyAgent must start automatically and run,
  // from it on demand is enough. 10.0 belongs with the newer ones although its minor number is
  // below 1, so the major number has to be compared first.
  const std::vector<Case> cases = {
      {kWindows7, {ServiceStartType::OnDemand, ServiceState::Stopped}},
      {{10, 0}, {ServiceStartType::OnDemand, ServiceState::Stopped}},
      {{6, 0}, {ServiceStartType::Automatic, ServiceState::Running}},
      {kWindowsXP, {ServiceStartType::Automatic, ServiceState::Running}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.version.major) + "." + std::to_string(c.version.minor));
    // IKEEXT takes a few looks before it reports that it runs.
    Install("IKEEXT", disabledStopped, 3);
    // Disabled is less than either wanted start type, so the repair has to raise it in all four
    // versions.
    Install("PolicyAgent", disabledStopped);
    Install("RasMan", {ServiceStartType::Automatic, ServiceState::Stopped});
    // The store is kept between the cases, so the service is taken out each time to be sure it is
    // absent.
    platform::RemoveSimulatedService("TapiSrv");
    LogLines log;
    FixVPNServices(c.version);
    EXPECT_EQ(Service("IKEEXT"), (ServiceSetting{ServiceStartType::Automatic, ServiceState::Running}));
    EXPECT_EQ(Service("PolicyAgent"), c.policyAgent);
    // Automatic already: more eager than wanted, so left as it is, and not started.
    EXPECT_EQ(Service("RasMan"), (ServiceSetting{ServiceStartType::Automatic, ServiceState::Stopped}));
    // A service this system does not have is skipped without a word.
    EXPECT_EQ(Service("TapiSrv"), std::nullopt);
    // Successful changes, the wait for IKEEXT and the missing TapiSrv must all leave no line that
    // a user would see.
    EXPECT_EQ(PlainLines(log), std::vector<std::wstring>{});
  }
}

TEST_F(VPNRepairsTest, OnlyWindowsXPPutsTheDialUpBindingFirst) {
  // The s suffix keeps the zero bytes, at the first of which a plain literal would be cut off.
  // Each name ends with a zero byte, and one more ends the list.
  const std::string twoThenDialUp = "\\Device\\Tcpip_A\0\\Device\\Tcpip_B\0\\Device\\NdisWanIp\0\0"s;
  // The dial-up binding moves to the front, and the other two keep their order behind it.
  const std::string dialUpFirst = "\\Device\\NdisWanIp\0\\Device\\Tcpip_A\0\\Device\\Tcpip_B\0\0"s;
  struct Case {
    std::string name;
    platform::WindowsVersion version;
    std::optional<RegistryValue> before;
    std::optional<RegistryValue> after;
    std::vector<std::wstring> lines;
  };
  // The second case has a single zero byte between its names and none at the end, yet the written
  // list must have both final ones. Windows 7 gets the same data as the first case and must leave
  // it alone. A value of the wrong type is reported with code 0 and a missing key with code 2.
  const std::vector<Case> cases = {
      {"XP", kWindowsXP, MultiString(twoThenDialUp), MultiString(dialUpFirst), {}},
      {"XP, without the final terminators",
       kWindowsXP,
       MultiString("A\0\\Device\\NdisWanIp"s),
       MultiString("\\Device\\NdisWanIp\0A\0\0"s),
       {}},
      {"XP, first already", kWindowsXP, MultiString(dialUpFirst), MultiString(dialUpFirst), {}},
      {"XP, no dial-up binding", kWindowsXP, MultiString("A\0B\0\0"s), MultiString("A\0B\0\0"s), {}},
      {"Windows 7", kWindows7, MultiString(twoThenDialUp), MultiString(twoThenDialUp), {}},
      {"XP, not a list",
       kWindowsXP,
       Dword(1),
       Dword(1),
       {L"Fix DNS failed: Query Registry Value failed (0)"}},
      {"XP, no key",
       kWindowsXP,
       std::nullopt,
       std::nullopt,
       {L"Fix DNS failed: Open Registry Key failed (2)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the last case's value, so that the case without a key really finds none.
    platform::RegistryDeleteKey(Hive::LocalMachine, kTcpipLinkage);
    if (c.before) {
      ASSERT_EQ(platform::RegistrySetValue(Hive::LocalMachine, kTcpipLinkage, "Bind", *c.before), 0);
    }
    LogLines log;
    PatchDNS(c.version);
    // Read back from the store, so zero bytes and terminators are compared too.
    EXPECT_EQ(Read(kTcpipLinkage, "Bind"), Text(c.after));
    EXPECT_EQ(PlainLines(log), c.lines);
  }
}

TEST_F(VPNRepairsTest, UserWhoMayNotChangeTheMachineGetsOneLinePerRepairAndNothingChanges) {
  // Only root can change to another user. Running the repairs as root would prove nothing, because
  // file permissions do not hold root back.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the repairs as another user";
  ASSERT_EQ(platform::RegistrySetValue(Hive::LocalMachine, kRasManParameters, "ProhibitIpSec", Dword(1)), 0);
  const ServiceSetting disabledStopped{ServiceStartType::Disabled, ServiceState::Stopped};
  Install("IKEEXT", disabledStopped);
  Install("PolicyAgent", disabledStopped);
  // RasMan and TapiSrv already have a start type that is enough, so no lines are expected for
  // them; the two disabled services get one each.
  Install("RasMan", {ServiceStartType::OnDemand, ServiceState::Stopped});
  Install("TapiSrv", {ServiceStartType::OnDemand, ServiceState::Stopped});
  const RegistryValue bindings = MultiString("A\0\\Device\\NdisWanIp\0\0"s);
  ASSERT_EQ(platform::RegistrySetValue(Hive::LocalMachine, kTcpipLinkage, "Bind", bindings), 0);
  // Others may read the store, not write it.
  fs::permissions(tovtest::SandboxRoot(), fs::perms::owner_all | fs::perms::others_exec);
  // The helper is neither the owner nor in the owner's group, so the rights of others apply to it.
  // It may pass through the sandbox folder, list this one and read the store, but write to none of
  // them.
  fs::permissions(machineFolder_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(machineStore_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);

  tovtest::ChildOptions options;
  options.errorWithOutput = false;
  // A child process is needed because giving up root cannot be undone in the test's own process.
  // Version 5.1 is XP, so the DNS repair takes part too.
  tovtest::ChildProcess helper({VPN_REPAIRS_HELPER, "--as-nobody", "5", "1"}, options);
  // Read to the end before waiting: a child that fills its output pipe would otherwise block while
  // the test waits for it to exit.
  const std::string output = helper.ReadAll();
  // Repairs that were refused are not an error of the helper. A 3 here would mean that it could
  // not change the user.
  EXPECT_EQ(helper.Wait(), 0);
  // The lines come in the order in which the helper runs the repairs, and each names what could
  // not be changed.
  EXPECT_EQ(output,
            "Fix ProhibitIpSec failed: insufficient privileges to set "
            "HKLM\\SYSTEM\\CurrentControlSet\\Services\\RasMan\\Parameters\\ProhibitIpSec to 0\n"
            "Fix VPN Services failed: insufficient privileges to configure or start service IKEEXT\n"
            "Fix VPN Services failed: insufficient privileges to configure or start service PolicyAgent\n"
            "Fix DNS failed: insufficient privileges (See KB311218)\n");
  // Read as root from the store itself, to show that the refused repairs left no partial change.
  EXPECT_EQ(Read(kRasManParameters, "ProhibitIpSec"), Text(Dword(1)));
  EXPECT_EQ(Service("IKEEXT"), disabledStopped);
  EXPECT_EQ(Read(kTcpipLinkage, "Bind"), Text(bindings));

  // Where nothing needs changing, reading is all it takes: not a line.
  ASSERT_EQ(platform::RegistrySetValue(Hive::LocalMachine, kRasManParameters, "ProhibitIpSec", Dword(0)), 0);
  // Automatic and running is at least what version 6.1 wants of both services, so neither has to
  // be touched.
  for (const char* service : {"IKEEXT", "PolicyAgent"}) {
    Install(service, {ServiceStartType::Automatic, ServiceState::Running});
  }
  // The bindings are still in the wrong order, but 6.1 is not XP, so the DNS repair has nothing to
  // do.
  tovtest::ChildProcess quiet({VPN_REPAIRS_HELPER, "--as-nobody", "6", "1"}, options);
  EXPECT_EQ(quiet.ReadAll(), "");
  EXPECT_EQ(quiet.Wait(), 0);
}

TEST_F(VPNRepairsTest, DnsCacheIsFlushedWithResolvectlWhereThereIsOne) {
  const fs::path bin = tovtest::SandboxRoot() / "bin";
  const fs::path calls = tovtest::SandboxRoot() / "resolvectl-calls";
  fs::create_directories(bin);
  // PATH now holds this folder alone, so a resolvectl installed on the machine cannot be found and
  // just the test's own script counts.
  tovtest::ScopedEnvironment path("PATH", bin.string());
  struct Case {
    std::string name;
    std::optional<int> exitCode;  // none: no resolvectl
    bool flushed;
    std::vector<std::wstring> lines;
  };
  // A missing resolvectl counts as success and logs nothing; only one that ran and failed gives
  // false and a line with its exit code.
  const std::vector<Case> cases = {
      {"flushes", 0, true, {}},
      {"fails", 1, false, {L"FlushDnsCache: resolvectl flush-caches failed (1)"}},
      {"absent", std::nullopt, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes away the last case's script and record, or the absent case would find a program and
    // old arguments.
    fs::remove(bin / "resolvectl");
    fs::remove(calls);
    if (c.exitCode) {
      // The script appends its arguments to the calls file and exits with the case's code. The
      // stream is a temporary, closed at the end of this statement, so the file is complete before
      // it is run.
      std::ofstream(bin / "resolvectl")
          << "#!/bin/sh\necho \"$@\" >> '" << calls.string() << "'\nexit " << *c.exitCode << "\n";
      // The new file has no execute permission of its own, and without it the script could not be
      // started.
      fs::permissions(bin / "resolvectl", fs::perms::owner_all);
    }
    LogLines log;
    EXPECT_EQ(FlushDnsCache(), c.flushed);
    EXPECT_EQ(PlainLines(log), c.lines);
    std::ifstream called(calls);
    std::string arguments;
    // If nothing was called there is no file, the read fails and the string stays empty, which is
    // what the absent case expects.
    std::getline(called, arguments);
    EXPECT_EQ(arguments, c.exitCode ? "flush-caches" : "");
  }
}

}  // namespace
