// The PCI bus-master shutdown against the fake firmware: which functions are
// disconnected and which bridges lose Bus Master Enable, how failures of one
// function leave the others alone, and that the handle buffer always goes
// back.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "efi-stub/pci.h"
#include "efi-stub/system_table.h"
#include "tests/support/fake_firmware.h"
#include "tests/support/fake_pci.h"

namespace {

// Console lines the stub must print, compared character for character.
constexpr const char *locate_error = "EFI stub: ERROR: Failed to locate PCI I/O handles'\n";
constexpr const char *write_error = "EFI stub: ERROR: Failed to disable PCI busmastering\n";

// Each test gets a fresh fake firmware and a fake PCI bus registered with it. The call records and
// the ledger start empty per test.
class Pci : public testing::Test {
 protected:
  // Rebuilds the disconnected handles, in call order, from the DisconnectController records by
  // matching each record's detail against the printed handle of every bus device. A record that
  // matches no device adds nothing.
  std::vector<EFI_HANDLE> disconnected() {
    std::vector<EFI_HANDLE> handles;
    for (const auto &call : fw.calls()) {
      if (call.service != Service::DisconnectController) continue;
      for (auto &dev : bus.devices())
        if (call.detail == handle_text(dev.handle())) handles.push_back(dev.handle());
    }
    return handles;
  }
  // Formats a handle through an ostream so that it can be compared with the call details.
  static std::string handle_text(EFI_HANDLE handle) {
    std::ostringstream text;
    text << handle;
    return text.str();
  }
  // Passes when no device has logged an error. On failure, only the first error is printed.
  void expect_only_16_bit_accesses() {
    for (auto &dev : bus.devices()) EXPECT_TRUE(dev.errors().empty()) << dev.errors()[0];
  }

  FakeFirmware fw;
  // bus takes fw in its constructor, so fw must be declared first; members are built in
  // declaration order.
  FakePciBus bus{fw};
};

// --- one run over a mixed set of functions --------------------------------------

struct Function {
  const char *what;
  uint32_t bus;
  uint16_t class_word;
  uint16_t command;
  bool disconnected;
  // The expected command word. For example, 0x0547 becomes 0x0543 and 0xFFFF becomes 0xFFFB, so
  // only bit 0x0004 is cleared. A bridge already at 0x0403 has that bit clear and stays as it is.
  uint16_t command_after;
};

// In the order the firmware reports them; both passes keep it.
const Function functions[] = {
    {"host bridge", 0, 0x0600, 0x0006, false, 0x0006},
    {"network controller on bus 0", 0, 0x0200, 0x0007, false, 0x0007},
    {"network controller on bus 1", 1, 0x0200, 0x0007, true, 0x0007},
    {"VGA display on bus 0", 0, 0x0300, 0x0007, false, 0x0007},
    {"VGA display on bus 2", 2, 0x0300, 0x0007, false, 0x0007},
    {"other display on bus 1", 1, 0x0380, 0x0007, true, 0x0007},
    {"other display on bus 0", 0, 0x0380, 0x0007, false, 0x0007},
    {"PCI-to-PCI bridge on bus 0", 0, 0x0604, 0x0547, false, 0x0543},
    {"PCI-to-PCI bridge on bus 1", 1, 0x0604, 0xFFFF, true, 0xFFFB},
    {"PCI-to-PCI bridge, bus master already off", 0, 0x0604, 0x0403, false, 0x0403},
    {"PCMCIA bridge", 0, 0x0605, 0x0007, false, 0x0007},
};

// Going by the table, functions off bus 0 are disconnected unless they are VGA (class 0x0300).
// Every class 0x0604 bridge on any bus loses bit 0x0004, while the PCMCIA bridge (0x0605) keeps
// its command.
TEST_F(Pci, DisconnectsOffRootBusExceptVgaThenStopsBridges) {
  for (const Function &f : functions) bus.add(f.bus, f.class_word, f.command);
  // The ledger must be the same afterwards, so the handle buffer taken during the call has been
  // given back.
  auto before = fw.ledger();

  disable_pci_bus_mastering();

  std::vector<EFI_HANDLE> expected_disconnected;
  for (size_t i = 0; i < std::size(functions); ++i) {
    FakePciDevice &dev = bus.devices()[i];
    if (functions[i].disconnected) expected_disconnected.push_back(dev.handle());
    EXPECT_EQ(dev.command(), functions[i].command_after) << functions[i].what;
    // Exactly one write where the command changes and none where it doesn't, so a bridge already
    // stopped is never written.
    EXPECT_EQ(dev.writes(), functions[i].command_after != functions[i].command ? 1u : 0u) << functions[i].what;
  }
  EXPECT_EQ(disconnected(), expected_disconnected);
  EXPECT_EQ(fw.console(), "");
  EXPECT_EQ(fw.ledger(), before);
  EXPECT_TRUE(fw.errors().empty());
  expect_only_16_bit_accesses();
}

// Every disconnection comes before the first bridge is touched: the first
// pass ends before the second begins.
TEST_F(Pci, FirstPassEndsBeforeTheSecondBegins) {
  FakePciDevice &bridge = bus.add(0, 0x0604, 0x0007);
  bus.add(1, 0x0200);
  disable_pci_bus_mastering();
  // The bridge is read for its class in pass 1, then its class and command in
  // pass 2; the function on bus 1 is handed over to the firmware in between.
  ASSERT_EQ(disconnected().size(), 1u);
  std::vector<uint32_t> offsets;
  for (const auto &access : bridge.accesses()) offsets.push_back(access.offset);
  // The bridge sees exactly one access at the class offset 0x0a and two at the command offset
  // 0x04, in that order.
  EXPECT_EQ(offsets, (std::vector<uint32_t>{0x0a, 0x04, 0x04})) << "bus 0: no class read in pass 1";
  // HandleProtocol for each function in pass 1, then for each in pass 2.
  std::vector<std::string> asked;
  for (const auto &call : fw.calls())
    if (call.service == Service::HandleProtocol || call.service == Service::DisconnectController)
      asked.push_back(service_name(call.service) + std::string(" ") + call.detail.substr(0, call.detail.find(',')));
  std::string b = handle_text(bridge.handle()), n = handle_text(bus.devices()[1].handle());
  // HandleProtocol runs over every handle in firmware order, the disconnection comes next, and
  // then a second HandleProtocol round runs over every handle again.
  EXPECT_EQ(asked, (std::vector<std::string>{"HandleProtocol " + b, "HandleProtocol " + n,
                                             "DisconnectController " + n, "HandleProtocol " + b,
                                             "HandleProtocol " + n}));
}

// --- failures of one function ----------------------------------------------------

struct FunctionFailure {
  const char *name;
  uint32_t bus;
  uint16_t class_word;
  bool location_fails;
  uint32_t read_fails_at;  // 0: no read fails
  bool disconnected;
  uint16_t command_after;  // the command starts as 0x0007
};

class OneFunctionFails : public Pci, public testing::WithParamInterface<FunctionFailure> {};

// The neighbour is a bridge on bus 1. In every case it is disconnected and stopped (0x0007 to
// 0x0003), so one function's failure never stops the loop.
TEST_P(OneFunctionFails, OnlyThatPassSkipsIt) {
  const FunctionFailure &c = GetParam();
  FakePciDevice &dev = bus.add(c.bus, c.class_word);
  FakePciDevice &neighbour = bus.add(1, 0x0604);
  if (c.location_fails) dev.location_status = EFI_DEVICE_ERROR;
  // read_failures is keyed by configuration-space offset: 0x0a for the class word and 0x04 for the
  // command.
  if (c.read_fails_at) dev.read_failures[c.read_fails_at] = EFI_DEVICE_ERROR;
  auto before = fw.ledger();
  disable_pci_bus_mastering();
  std::vector<EFI_HANDLE> expected;
  if (c.disconnected) expected.push_back(dev.handle());
  expected.push_back(neighbour.handle());
  EXPECT_EQ(disconnected(), expected);
  EXPECT_EQ(dev.command(), c.command_after);
  EXPECT_EQ(dev.writes(), c.command_after != 0x0007 ? 1u : 0u);
  EXPECT_EQ(neighbour.command(), 0x0003) << "the next function is still handled";
  EXPECT_EQ(fw.console(), "");
  EXPECT_EQ(fw.ledger(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OneFunctionFails,
    testing::Values(
        // GetLocation is asked only in pass 1: a bridge is still stopped.
        FunctionFailure{"location_fails_for_a_bridge", 1, 0x0604, true, 0, false, 0x0003},
        FunctionFailure{"location_fails_for_a_device", 1, 0x0200, true, 0, false, 0x0007},
        // The class word is read in both passes.
        FunctionFailure{"class_read_fails_for_a_bridge", 1, 0x0604, false, 0x0a, false, 0x0007},
        FunctionFailure{"class_read_fails_for_a_device", 1, 0x0200, false, 0x0a, false, 0x0007},
        // The command is read only in pass 2.
        FunctionFailure{"command_read_fails_for_a_bridge", 1, 0x0604, false, 0x04, true, 0x0007},
        FunctionFailure{"command_read_fails_for_a_bridge_on_bus_0", 0, 0x0604, false, 0x04, false, 0x0007}),
    [](const auto &info) { return std::string(info.param.name); });

// A fresh firmware per row restarts the call count that nth refers to. With nth 1, pass 1's lookup
// fails, so there is no disconnection but pass 2 still clears 0x0007 to 0x0003. With nth 2, the
// bridge is disconnected but pass 2 skips it, leaving 0x0007.
TEST(PciHandleProtocol, FailingInOnePassSkipsTheFunctionThereOnly) {
  struct Row {
    unsigned nth;  // which HandleProtocol call fails: 1 in pass 1, 2 in pass 2
    bool disconnected;
    uint16_t command_after;
  };
  for (const Row &row : {Row{1, false, 0x0003}, Row{2, true, 0x0007}}) {
    FakeFirmware fw;
    FakePciBus bus{fw};
    FakePciDevice &bridge = bus.add(1, 0x0604);
    fw.fail(Service::HandleProtocol, EFI_UNSUPPORTED, row.nth);
    disable_pci_bus_mastering();
    EXPECT_EQ(fw.count(Service::DisconnectController), row.disconnected ? 1u : 0u) << row.nth;
    EXPECT_EQ(bridge.command(), row.command_after) << row.nth;
    EXPECT_EQ(fw.console(), "");
  }
}

// Three bridges sit on bus 0 and the middle one rejects its write. That write is still counted
// once and the error line is printed once, while both neighbours are cleared to 0x0003.
TEST_F(Pci, FailingWriteIsReportedOnceForThatBridgeAndTheOthersAreStillStopped) {
  FakePciDevice &first = bus.add(0, 0x0604);
  FakePciDevice &failing = bus.add(0, 0x0604);
  FakePciDevice &last = bus.add(0, 0x0604);
  failing.write_status = EFI_DEVICE_ERROR;
  disable_pci_bus_mastering();
  EXPECT_EQ(fw.console(), write_error);
  EXPECT_EQ(first.command(), 0x0003);
  EXPECT_EQ(failing.command(), 0x0007);
  EXPECT_EQ(failing.writes(), 1u);
  EXPECT_EQ(last.command(), 0x0003);
}

// Both functions on bus 1 are still asked to disconnect even though DisconnectController reports
// an error. The bridge is still stopped and nothing is printed.
TEST_F(Pci, DisconnectFailureIsIgnored) {
  FakePciDevice &first = bus.add(1, 0x0200);
  FakePciDevice &bridge = bus.add(1, 0x0604);
  fw.fail(Service::DisconnectController, EFI_DEVICE_ERROR);
  disable_pci_bus_mastering();
  EXPECT_EQ(disconnected(), (std::vector<EFI_HANDLE>{first.handle(), bridge.handle()}));
  EXPECT_EQ(bridge.command(), 0x0003);
  EXPECT_EQ(fw.console(), "");
}

// --- the handle buffer --------------------------------------------------------------

struct LocateCase {
  const char *name;
  Service service;
  EFI_STATUS status;
  unsigned nth;
  const char *console;
};

class HandleBuffer : public Pci, public testing::WithParamInterface<LocateCase> {};

// Whatever fails, no function is disconnected, the bridge keeps 0x0007, only the case's console
// text appears and the ledger is unchanged.
TEST_P(HandleBuffer, EndsEarlyWithItsMessageAndGivesTheBufferBack) {
  const LocateCase &c = GetParam();
  FakePciDevice &bridge = bus.add(1, 0x0604);
  // The intercept answers every LocateHandle call, not only the first, with EFI_SUCCESS. Other
  // services reach the fake unchanged.
  if (c.service == Service::LocateHandle && c.nth == 1 && c.status == EFI_SUCCESS) {
    // A probe that answers success finds nothing to do.
    fw.intercept = [](Service service) -> std::optional<EFI_STATUS> {
      if (service == Service::LocateHandle) return EFI_SUCCESS;
      return std::nullopt;
    };
  } else {
    fw.fail(c.service, c.status, c.nth);
  }
  auto before = fw.ledger();
  disable_pci_bus_mastering();
  EXPECT_EQ(fw.console(), c.console);
  EXPECT_EQ(fw.ledger(), before);
  EXPECT_TRUE(fw.errors().empty());
  EXPECT_EQ(fw.count(Service::DisconnectController), 0u);
  EXPECT_EQ(bridge.command(), 0x0007);
}

// A probe answering EFI_NOT_FOUND ends silently. Other LocateHandle failures, including one on the
// second call after the buffer exists, print locate_error. An allocation failure prints its own
// line.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandleBuffer,
    testing::Values(LocateCase{"probe_success", Service::LocateHandle, EFI_SUCCESS, 1, ""},
                    LocateCase{"probe_not_found", Service::LocateHandle, EFI_NOT_FOUND, 1, ""},
                    LocateCase{"probe_fails", Service::LocateHandle, EFI_DEVICE_ERROR, 1, locate_error},
                    LocateCase{"probe_invalid_parameter", Service::LocateHandle, EFI_INVALID_PARAMETER, 1,
                               locate_error},
                    LocateCase{"allocation_fails", Service::AllocatePool, EFI_OUT_OF_RESOURCES, 1,
                               "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\n"},
                    LocateCase{"second_locate_fails", Service::LocateHandle, EFI_DEVICE_ERROR, 2, locate_error}),
    [](const auto &info) { return std::string(info.param.name); });

// With no PCI functions, the probe is the only firmware call made, so nothing is allocated or
// freed.
TEST_F(Pci, NoPciFunctionsNothingHappens) {
  auto before = fw.ledger();
  disable_pci_bus_mastering();
  EXPECT_EQ(fw.console(), "");
  EXPECT_EQ(fw.ledger(), before);
  EXPECT_EQ(fw.services_called(), std::vector<Service>{Service::LocateHandle});
}

// Three functions give one AllocatePool call sized for three handles, for example 24 bytes with
// 8-byte handles. All three functions on bus 1 are then disconnected.
TEST_F(Pci, BufferSizedByTheProbeAndHandlesCountedFromTheSecondAnswer) {
  for (int i = 0; i < 3; ++i) bus.add(1, 0x0200);
  disable_pci_bus_mastering();
  std::vector<std::string> allocations;
  for (const auto &call : fw.calls())
    if (call.service == Service::AllocatePool) allocations.push_back(call.detail);
  EXPECT_EQ(allocations, std::vector<std::string>{"memory 2, size " + std::to_string(3 * sizeof(EFI_HANDLE))});
  EXPECT_EQ(disconnected().size(), 3u);
}

}  // namespace
