/*
 * Exercises the simulated service table through install, reconfigure, start, stop, query and
 * remove calls, comparing the Windows error code of each step. The fixture points an environment
 * variable at a registry file below the sandbox, and each test installs the services it needs
 * there. Steps build on the state left by earlier ones, so their order matters. The last test
 * makes its calls from a helper process without write access to that file and reads the answers
 * line by line.
 */
#include "platform/services.h"

#include <gtest/gtest.h>

#include "tests/platform/helper_process.h"
#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace platform;
using platformtest::StartHelper;
using tovtest::ScopedEnvironment;

class ServiceTable : public ::testing::Test {
 protected:
  // Must stay declared before store_, whose initializer reads it; members are constructed in
  // declaration order.
  const fs::path machine_ = tovtest::SandboxRoot() / "machine" / "machine-registry.db";
  ScopedEnvironment store_{"TOVRANE3_MACHINE_REGISTRY", machine_.string()};
};

// A failed query is recorded but does not end the test, so the caller then compares whatever is
// left in the zeroed value.
ServiceStartType StartTypeOf(const std::string& name) {
  ServiceStartType startType{};
  EXPECT_EQ(QueryServiceStartType(name, startType), ERROR_SUCCESS);
  return startType;
}

ServiceState StateOf(const std::string& name) {
  ServiceState state{};
  EXPECT_EQ(QueryServiceState(name, state), ERROR_SUCCESS);
  return state;
}

TEST_F(ServiceTable, AServiceIsReconfiguredStartedAndStopped) {
  ASSERT_EQ(InstallSimulatedService("IKEEXT", ServiceStartType::Disabled, ServiceState::Stopped),
            ERROR_SUCCESS);
  EXPECT_EQ(StartService("IKEEXT"), ERROR_SERVICE_DISABLED);
  ASSERT_EQ(ChangeServiceStartType("IKEEXT", ServiceStartType::Automatic), ERROR_SUCCESS);
  EXPECT_EQ(StartTypeOf("IKEEXT"), ServiceStartType::Automatic);
  // Changing the start type must not start the service by itself.
  EXPECT_EQ(StateOf("IKEEXT"), ServiceState::Stopped);
  ASSERT_EQ(StartService("IKEEXT"), ERROR_SUCCESS);
  EXPECT_EQ(StateOf("IKEEXT"), ServiceState::Running);
  EXPECT_EQ(StartService("IKEEXT"), ERROR_SERVICE_ALREADY_RUNNING);
  ASSERT_EQ(StopService("IKEEXT"), ERROR_SUCCESS);
  EXPECT_EQ(StateOf("IKEEXT"), ServiceState::Stopped);
  EXPECT_EQ(StopService("IKEEXT"), ERROR_SERVICE_NOT_ACTIVE);
}

TEST_F(ServiceTable, AStartStaysPendingForTheQueriesInstalled) {
  // The trailing 2 is how many state queries answer StartPending after a start: the first two do,
  // the third reports Running. An extra StateOf call in between would use one up.
  ASSERT_EQ(InstallSimulatedService("PolicyAgent", ServiceStartType::OnDemand, ServiceState::Stopped, 2),
            ERROR_SUCCESS);
  ASSERT_EQ(StartService("PolicyAgent"), ERROR_SUCCESS);
  EXPECT_EQ(StateOf("PolicyAgent"), ServiceState::StartPending);
  EXPECT_EQ(StateOf("PolicyAgent"), ServiceState::StartPending);
  EXPECT_EQ(StateOf("PolicyAgent"), ServiceState::Running);
  EXPECT_EQ(StartService("PolicyAgent"), ERROR_SERVICE_ALREADY_RUNNING);
}

// A key of the table without a start type is no service, even where other parts
// keep settings under it; removing a service leaves those settings alone.
TEST_F(ServiceTable, OnlyKeysWithAStartTypeAreServices) {
  // Writing below Parameters gives RasMan a key but no start type, while TapiSrv has nothing
  // written at all. Both must give the same answer.
  const std::string parameters = "SYSTEM\\CurrentControlSet\\Services\\RasMan\\Parameters";
  ASSERT_EQ(RegistrySetValue(Hive::LocalMachine, parameters, "ProhibitIpSec",
                             {RegistryType::Dword, std::string(4, '\1')}),
            ERROR_SUCCESS);
  ServiceStartType startType{};
  ServiceState state{};
  for (const char* name : {"RasMan", "TapiSrv"}) {
    EXPECT_EQ(QueryServiceStartType(name, startType), ERROR_SERVICE_DOES_NOT_EXIST) << name;
    EXPECT_EQ(QueryServiceState(name, state), ERROR_SERVICE_DOES_NOT_EXIST) << name;
    EXPECT_EQ(ChangeServiceStartType(name, ServiceStartType::OnDemand), ERROR_SERVICE_DOES_NOT_EXIST) << name;
    EXPECT_EQ(StartService(name), ERROR_SERVICE_DOES_NOT_EXIST) << name;
  }
  ASSERT_EQ(InstallSimulatedService("RasMan", ServiceStartType::Automatic, ServiceState::Running),
            ERROR_SUCCESS);
  EXPECT_EQ(StartTypeOf("RasMan"), ServiceStartType::Automatic);
  ASSERT_EQ(RemoveSimulatedService("RasMan"), ERROR_SUCCESS);
  EXPECT_EQ(QueryServiceStartType("RasMan", startType), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(RemoveSimulatedService("RasMan"), ERROR_SERVICE_DOES_NOT_EXIST);
  RegistryValue kept;
  EXPECT_EQ(RegistryQueryValue(Hive::LocalMachine, parameters, "ProhibitIpSec", &kept), ERROR_SUCCESS);
}

TEST_F(ServiceTable, WithoutWriteAccessToTheMachineStoreServicesAreOnlyQueried) {
  ASSERT_EQ(InstallSimulatedService("IKEEXT", ServiceStartType::Disabled, ServiceState::Stopped),
            ERROR_SUCCESS);
  // Opening for change works in this process, so the refusals below come from the helper's missing
  // access.
  EXPECT_EQ(OpenServiceTable(ServiceAccess::Change), ERROR_SUCCESS);
  auto arguments =
      platformtest::AsUserWithoutMachineWrites("services-change", machine_, tovtest::SandboxRoot());
  arguments.push_back("IKEEXT");
  auto helper = StartHelper(arguments);
  // 5 is ERROR_ACCESS_DENIED, for opening the table and for changing the service.
  EXPECT_EQ(helper.ReadLine(), "open 5");
  EXPECT_EQ(helper.ReadLine(), "change 5");
  // 1058 is ERROR_SERVICE_DISABLED: the start fails on the start type, which the helper can still
  // read.
  EXPECT_EQ(helper.ReadLine(), "start 1058");
  // The query succeeds with 0 and yields 4, the Windows value for a disabled service, so the
  // refused change left no trace.
  EXPECT_EQ(helper.ReadLine(), "start-type 0 4");
  EXPECT_EQ(helper.Wait(), 0);
  EXPECT_EQ(StateOf("IKEEXT"), ServiceState::Stopped);
}

}  // namespace
