// The device tree the kernel receives, built against the fake firmware: the
// choice of its source, its /chosen properties, and every failure with its
// messages and what it gives back.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "efi-stub/cmdline.h"
#include "efi-stub/exit.h"
#include "efi-stub/fdt.h"
#include "efi-stub/memory.h"
#include "fdt/fdt.h"
#include "tests/support/fake_firmware.h"
#include "tests/unit/exit/stub_doubles.h"
#include "tests/unit/exit/tree_bytes.h"

namespace {

using Region = FakeFirmware::Region;
// Unit for filler sizes; TreeLargerThan2MiB uses 3 MiB of filler to build a source that cannot fit
// in the new tree.
constexpr uint32_t MiB = 0x100000;

// --- source trees ----------------------------------------------------------

struct SourceShape {
  // SourceChoice tells which source reached the kernel by the root model: "firmware" for this
  // default, "file" for a dtb= tree, and none for a generated one.
  const char *model = "firmware";
  // Each reservation covers 0x1000 bytes at 0x48000000 plus i MiB, so five give five distinct
  // entries for fdt_num_mem_rsv to count.
  int reservations = 0;
  // With this false, the step has to create /chosen itself, which is what NoRoomForChosen and
  // SourceReservationsAreDeletedAndItsNodesKept exercise.
  bool chosen = true;
  const char *bootargs = nullptr;  // under /chosen
  // The filler is a root property of this many 0x77 bytes; make_source widens its working room by
  // the same amount, so any filler fits before packing.
  uint32_t filler = 0;             // bytes of a property that takes room
};

// A packed tree, 8-byte aligned like a firmware table.
struct Blob {
  // Kept as 64-bit words so data() is 8-byte aligned, as a firmware table would be.
  std::vector<uint64_t> words;
  // The packed totalsize of the tree, which is usually smaller than the storage in words.
  uint32_t size = 0;
  void *data() { return words.data(); }
  // Copies only the first size bytes, so the unused storage after the packed tree never enters a
  // comparison.
  std::vector<uint8_t> bytes() const {
    auto *p = reinterpret_cast<const uint8_t *>(words.data());
    return std::vector<uint8_t>(p, p + size);
  }
};

// Builds the tree in 64 KiB of room beyond the filler, then packs it so its totalsize covers only
// what was written; for example, filler 5000 gives room 70536 and 8818 words (70544 bytes) of
// zeroed storage.
Blob make_source(const SourceShape &shape) {
  Blob blob;
  const uint32_t room = shape.filler + 0x10000;
  blob.words.assign(room / 8 + 1, 0);
  void *tree = blob.data();
  EXPECT_EQ(talix::fdt_create_empty_tree(tree, room), 0);
  EXPECT_EQ(talix::fdt_setprop_string(tree, 0, "model", shape.model), 0);
  // The memory node's name and device_type are what SourceReservationsAreDeletedAndItsNodesKept
  // checks after the copy.
  const int memory = talix::fdt_add_subnode(tree, 0, "memory@40000000");
  EXPECT_GE(memory, 0);
  EXPECT_EQ(talix::fdt_setprop_string(tree, memory, "device_type", "memory"), 0);
  // Entries go at 0x48000000, 0x48100000 and so on, one MiB apart.
  for (int i = 0; i < shape.reservations; ++i)
    EXPECT_EQ(talix::fdt_add_mem_rsv(tree, 0x48000000 + i * 0x100000, 0x1000), 0);
  if (shape.chosen) {
    const int chosen = talix::fdt_add_subnode(tree, 0, "chosen");
    if (shape.bootargs) {
      EXPECT_EQ(talix::fdt_setprop_string(tree, chosen, "bootargs", shape.bootargs), 0);
    }
  }
  if (shape.filler) {
    std::vector<uint8_t> filler(shape.filler, 0x77);
    EXPECT_EQ(talix::fdt_setprop(tree, 0, "filler", filler.data(), filler.size()), 0);
  }
  // Packing drops the free space, so the sizes measured by nearly_full_source follow the content
  // exactly.
  EXPECT_EQ(talix::fdt_pack(tree), 0);
  blob.size = talix::fdt_totalsize(tree);
  return blob;
}

// A source that fdt_open_into still copies into 2 MiB, leaving fewer than
// 16 bytes free: too few for any node or property to be added.
Blob nearly_full_source(SourceShape shape) {
  // A first build with 1 MiB of filler measures the packed size; the filler is then widened to
  // bring the tree just under new_fdt_size.
  shape.filler = 0x100000;
  const uint32_t first = make_source(shape).size;
  // Both filler lengths are multiples of 4, so the packed size grows by exactly the added bytes;
  // with a 2 MiB new_fdt_size and a first size of 0x100123, the gap 0xFFED1 rounds down to 0xFFED0
  // and the final size is 0x1FFFF3, 13 bytes short.
  shape.filler += (new_fdt_size - 12 - first) & ~3u;
  Blob blob = make_source(shape);
  // Together these bounds leave 12 to 15 free bytes once the tree is opened into new_fdt_size.
  EXPECT_GT(blob.size, new_fdt_size - 16);
  EXPECT_LE(blob.size, new_fdt_size - 12);
  return blob;
}

// --- the tree that was handed over ----------------------------------------

std::vector<uint8_t> text(const char *s) { return std::vector<uint8_t>(s, s + std::strlen(s) + 1); }

// Gives "" when the root has no model, which is how a generated empty tree shows up; the property
// bytes are read as a NUL-terminated string.
std::string model_of(const void *tree) {
  auto model = property(tree, "/", "model");
  return model ? reinterpret_cast<const char *>(model->data()) : "";
}

// --- fixture -----------------------------------------------------------------

class FdtPrepare : public testing::Test {
 protected:
  // The stub doubles are global, so they are reset both before and after each test to keep one
  // case's settings out of the next.
  void SetUp() override { reset_stub_doubles(); }
  void TearDown() override { reset_stub_doubles(); }

 public:

  // The default shape gives a firmware tree with model "firmware" and an empty /chosen.
  void install_firmware_tree(const SourceShape &shape = {}) { install_firmware_blob(make_source(shape)); }
  // The blob is stored in the fixture before its address is registered, so the config table points
  // into storage that lives as long as the test.
  void install_firmware_blob(Blob blob) {
    firmware_tree = std::move(blob);
    fw.add_config_table(EFI_DTB_TABLE_GUID, firmware_tree.data());
  }
  // Disabling secure boot and answering EFI_SUCCESS makes the files double hand these bytes over
  // as the dtb= file; tests override either setting afterwards.
  void name_dtb_file(const std::vector<uint8_t> &bytes) {
    doubles.secure_boot = secure_boot_disabled;
    doubles.files_status = EFI_SUCCESS;
    doubles.dtb_file = bytes;
  }

  // Runs the whole step: the handover's arguments, or none when it
  // returned (with status).
  std::optional<HandoverCall> run(const char *command_line) {
    // On success the step ends in the handover, which the doubles throw as a HandoverCall; a
    // normal return means failure, with its status kept in status.
    try {
      status = prepare_fdt_and_leave_firmware(fw.image_handle(), &fw.loaded_image(), kernel_address, command_line);
      return std::nullopt;
    } catch (const HandoverCall &call) {
      return call;
    }
  }

  // Passed through unchanged; EmptyTreeHasTwoCellRootAndChosen checks it arrives at the handover.
  static constexpr uint32_t kernel_address = 0x40208000;
  FakeFirmware fw;
  Blob firmware_tree;
  EFI_STATUS status = EFI_SUCCESS;
};

// The last console line of every failure before ExitBootServices; Failure appends it to each
// case's expected text.
constexpr const char *summary = "EFI stub: ERROR: Failed to update FDT and exit boot services\n";

// --- source choice ---------------------------------------------------------

enum class FirmwareTree { None, Valid, Invalid };

struct SourceCase {
  const char *name;
  secure_boot_state secure_boot;
  EFI_STATUS files_status;
  FirmwareTree firmware;
  const char *command_line;
  const char *console;
  const char *model;  // of the tree handed over; "" for a generated one
  // How often the files loader was called; under secure boot or an undetermined state it is never
  // called, even if dtb= is present.
  int files_calls;
};
std::ostream &operator<<(std::ostream &out, const SourceCase &c) { return out << c.name; }

class SourceChoice : public FdtPrepare, public testing::WithParamInterface<SourceCase> {};

TEST_P(SourceChoice, TakesFilesOnlyWithoutSecureBootThenTheFirmwareTree) {
  const SourceCase &c = GetParam();
  if (c.firmware == FirmwareTree::Valid) install_firmware_tree();
  // 64 words of a repeating pattern, registered only in the Invalid case, as a table with no valid
  // tree header.
  std::vector<uint64_t> garbage(64, 0x1122334455667788ull);
  if (c.firmware == FirmwareTree::Invalid) fw.add_config_table(EFI_DTB_TABLE_GUID, garbage.data());
  // A file is always on offer, so only the secure-boot state and files_status decide whether it is
  // used.
  name_dtb_file(make_source({.model = "file"}).bytes());
  doubles.secure_boot = c.secure_boot;
  doubles.files_status = c.files_status;
  // Taken before the run; empty when no valid firmware tree was installed, which still compares
  // equal afterwards.
  const std::vector<uint8_t> firmware_bytes = firmware_tree.bytes();

  auto call = run(c.command_line);
  ASSERT_TRUE(call) << fw.console();
  EXPECT_EQ(fw.console(), c.console);
  EXPECT_EQ(model_of(address_to_pointer(call->fdt_address)), c.model);
  EXPECT_EQ(doubles.files_calls, c.files_calls);
  // When the loader runs it is asked for dtb= with both limits at 0xFFFFFFFF.
  if (c.files_calls) {
    EXPECT_EQ(doubles.files_option, u"dtb=");
    EXPECT_EQ(doubles.files_soft_limit, 0xFFFFFFFFu);
    EXPECT_EQ(doubles.files_hard_limit, 0xFFFFFFFFu);
  }
  // The firmware's tree is only read, and stays its own.
  EXPECT_EQ(firmware_tree.bytes(), firmware_bytes);
  EXPECT_EQ(fw.errors(), std::vector<std::string>{});
}

// Adjacent literals concatenate, so a case's console text is its lines in the order printed.
#define USING_FILES "EFI stub: Using DTB from command line\n"
#define USING_TABLE "EFI stub: Using DTB from configuration table\n"
#define GENERATING "EFI stub: Generating empty DTB\n"
#define EXITING "EFI stub: Exiting boot services...\n"
#define IGNORING "EFI stub: ERROR: Ignoring DTB from command line.\n"

// EFI_NOT_READY from the loader means no dtb= file was named, so the firmware table comes next,
// then an empty tree; "xdtb=" still draws the Ignoring line, showing the option is matched inside
// a word.
INSTANTIATE_TEST_SUITE_P(
    Sources, SourceChoice,
    testing::Values(
        SourceCase{"FilesWhenSecureBootIsDisabled", secure_boot_disabled, EFI_SUCCESS, FirmwareTree::Valid,
                   "console=ttyAMA0 dtb=board.dtb", USING_FILES EXITING, "file", 1},
        SourceCase{"FirmwareTreeWhenNoFileIsNamed", secure_boot_disabled, EFI_NOT_READY, FirmwareTree::Valid, "",
                   USING_TABLE EXITING, "firmware", 1},
        SourceCase{"EmptyTreeWithoutAnySource", secure_boot_disabled, EFI_NOT_READY, FirmwareTree::None,
                   "root=/dev/vda", GENERATING EXITING, "", 1},
        SourceCase{"SecureBootIgnoresTheDtbOption", secure_boot_enabled, EFI_SUCCESS, FirmwareTree::Valid,
                   "dtb=board.dtb", IGNORING USING_TABLE EXITING, "firmware", 0},
        SourceCase{"UndeterminedStateCountsAsEnabled", secure_boot_undetermined, EFI_SUCCESS, FirmwareTree::None,
                   "root=/dev/vda xdtb=board.dtb", IGNORING GENERATING EXITING, "", 0},
        SourceCase{"SecureBootWithoutDtbSaysNothing", secure_boot_enabled, EFI_SUCCESS, FirmwareTree::Valid,
                   "root=/dev/vda", USING_TABLE EXITING, "firmware", 0},
        SourceCase{"InvalidFirmwareTreeGivesAnEmptyOne", secure_boot_disabled, EFI_NOT_READY, FirmwareTree::Invalid,
                   "",
                   "EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n" GENERATING EXITING,
                   "", 1}),
    [](const auto &info) { return std::string(info.param.name); });

// --- what the new tree holds -------------------------------------------------

TEST_F(FdtPrepare, EmptyTreeHasTwoCellRootAndChosen) {
  // No source is installed, so the tree is generated, and the whole line becomes bootargs.
  auto call = run("console=ttyAMA0 root=/dev/vda");
  ASSERT_TRUE(call) << fw.console();
  const void *tree = address_to_pointer(call->fdt_address);
  // Both cell counts are the value 2 as 4-byte big-endian cells.
  EXPECT_EQ(property(tree, "/", "#address-cells"), be(2, 4));
  EXPECT_EQ(property(tree, "/", "#size-cells"), be(2, 4));
  EXPECT_EQ(property(tree, "/chosen", "bootargs"), text("console=ttyAMA0 root=/dev/vda"));
  // The system table address is stored as an 8-byte big-endian value.
  EXPECT_EQ(property(tree, "/chosen", "talix,uefi-system-table"), be(reinterpret_cast<uintptr_t>(fw.table()), 8));

  // The placeholders were filled in place with the published map.
  auto *map = static_cast<memory_map_snapshot *>(fw.config_table(TALIX_EFI_EXIT_MEMORY_MAP_GUID));
  ASSERT_TRUE(map);
  // The map itself starts 24 bytes into the published snapshot, and its size, descriptor size and
  // version must match the snapshot's fields.
  EXPECT_EQ(property(tree, "/chosen", "talix,uefi-mmap-start"), be(reinterpret_cast<uintptr_t>(map) + 24, 8));
  EXPECT_EQ(property(tree, "/chosen", "talix,uefi-mmap-size"), be(map->map_size, 4));
  EXPECT_EQ(property(tree, "/chosen", "talix,uefi-mmap-desc-size"), be(map->desc_size, 4));
  EXPECT_EQ(property(tree, "/chosen", "talix,uefi-mmap-desc-ver"), be(map->desc_ver, 4));

  // The packed size goes to the decompressor; all 2 MiB stay allocated.
  EXPECT_EQ(call->kernel_address, kernel_address);
  // The decompressor gets the packed totalsize, under one page here, while the whole new_fdt_size
  // run of pages stays allocated.
  EXPECT_EQ(call->fdt_size, talix::fdt_totalsize(tree));
  EXPECT_LT(call->fdt_size, 4096u);
  for (uint32_t offset = 0; offset < new_fdt_size; offset += FakeFirmware::page_size)
    ASSERT_TRUE(fw.ledger().pages.count(call->fdt_address + offset)) << offset;
  EXPECT_EQ(fw.page_type(call->fdt_address), EfiLoaderData);
  EXPECT_EQ(fw.errors(), std::vector<std::string>{});
}

TEST_F(FdtPrepare, SourceReservationsAreDeletedAndItsNodesKept) {
  // Five reservations and no /chosen, so the copy must drop the reservations and add /chosen.
  install_firmware_tree({.reservations = 5, .chosen = false});
  ASSERT_EQ(talix::fdt_num_mem_rsv(firmware_tree.data()), 5);
  auto call = run("");
  ASSERT_TRUE(call) << fw.console();
  const void *tree = address_to_pointer(call->fdt_address);
  // Reservations are cleared in the handed-over copy; the firmware's own blob still has five.
  EXPECT_EQ(talix::fdt_num_mem_rsv(tree), 0);
  EXPECT_EQ(property(tree, "/memory@40000000", "device_type"), text("memory"));
  EXPECT_EQ(model_of(tree), "firmware");
  // /chosen was created under the root.
  EXPECT_GE(talix::fdt_subnode_offset(tree, 0, "chosen"), 0);
  EXPECT_TRUE(property(tree, "/chosen", "talix,uefi-system-table"));
  // The line is empty and the source had no bootargs, so none is written.
  EXPECT_FALSE(property(tree, "/chosen", "bootargs"));
}

struct BootargsCase {
  const char *name;
  const char *source_bootargs;
  const char *command_line;
  const char *bootargs;  // nullptr: none
};
std::ostream &operator<<(std::ostream &out, const BootargsCase &c) { return out << c.name; }

class Bootargs : public FdtPrepare, public testing::WithParamInterface<BootargsCase> {};

// A non-empty command line replaces any bootargs from the source; an empty one leaves them as they
// were, including absent.
TEST_P(Bootargs, WrittenOnlyForANonEmptyLine) {
  const BootargsCase &c = GetParam();
  install_firmware_tree({.bootargs = c.source_bootargs});
  auto call = run(c.command_line);
  ASSERT_TRUE(call) << fw.console();
  auto bootargs = property(address_to_pointer(call->fdt_address), "/chosen", "bootargs");
  if (c.bootargs) {
    EXPECT_EQ(bootargs, text(c.bootargs));
  } else {
    EXPECT_FALSE(bootargs);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Chosen, Bootargs,
    testing::Values(BootargsCase{"LineReplacesTheSourceOnes", "console=ttyS0", "console=ttyAMA0", "console=ttyAMA0"},
                    BootargsCase{"EmptyLineKeepsTheSourceOnes", "console=ttyS0", "", "console=ttyS0"},
                    BootargsCase{"EmptyLineAndNoneInTheSource", nullptr, "", nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// --- failures before ExitBootServices: messages and a balanced ledger ------

struct FailureCase {
  const char *name;
  // Sets up the failure on the fixture and the fake firmware before the ledger is captured.
  std::function<void(FdtPrepare &, FakeFirmware &)> arrange;
  const char *console;
  EFI_STATUS status;
};
std::ostream &operator<<(std::ostream &out, const FailureCase &c) { return out << c.name; }

class Failure : public FdtPrepare, public testing::WithParamInterface<FailureCase> {};

TEST_P(Failure, PrintsItsLinesAndGivesEverythingBack) {
  const FailureCase &c = GetParam();
  c.arrange(*this, fw);
  // Captured after arranging, so anything arrange allocated is part of the baseline and only the
  // step's own leaks count.
  const FirmwareLedger before = fw.ledger();

  EXPECT_FALSE(run("console=ttyAMA0"));
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(fw.console(), std::string(c.console) + summary);
  // An equal ledger means every page, pool and table taken during the step was given back before
  // returning.
  EXPECT_EQ(fw.ledger(), before);
  EXPECT_EQ(fw.errors(), std::vector<std::string>{});
  // None of these failures may reach ExitBootServices.
  EXPECT_FALSE(boot_services_exited());
  EXPECT_EQ(fw.count(Service::ExitBootServices), 0u);
}

#define CONSTRUCT "EFI stub: ERROR: Unable to construct new device tree.\n"

// Keeps only the first half of a valid tree, so the header's totalsize claims more bytes than the
// file holds.
std::vector<uint8_t> truncated_tree() {
  std::vector<uint8_t> bytes = make_source({.model = "file"}).bytes();
  bytes.resize(bytes.size() / 2);
  return bytes;
}

// A GetMemoryMap failure while sizing the runtime map is reported as EFI_LOAD_ERROR, but an
// AllocatePool failure passes EFI_OUT_OF_RESOURCES through; the later cases fail after "Exiting
// boot services" is printed, yet still before ExitBootServices itself.
INSTANTIATE_TEST_SUITE_P(
    Failures, Failure,
    testing::Values(
        FailureCase{"RuntimeMapCannotBeSized",
                    [](FdtPrepare &, FakeFirmware &fw) { fw.fail(Service::GetMemoryMap, EFI_DEVICE_ERROR); },
                    "EFI stub: ERROR: Unable to retrieve UEFI memory map.\n", EFI_LOAD_ERROR},
        FailureCase{"RuntimeMapCannotBeAllocated",
                    [](FdtPrepare &, FakeFirmware &fw) { fw.fail(Service::AllocatePool, EFI_OUT_OF_RESOURCES); },
                    "EFI stub: ERROR: Unable to retrieve UEFI memory map.\n", EFI_OUT_OF_RESOURCES},
        FailureCase{"DtbFilesFailToLoad",
                    [](FdtPrepare &t, FakeFirmware &) {
                      // No bytes are named and the loader answers EFI_NOT_FOUND, which unlike
                      // EFI_NOT_READY stops the step.
                      t.name_dtb_file({});
                      doubles.files_status = EFI_NOT_FOUND;
                    },
                    "EFI stub: ERROR: Failed to load device tree!\n", EFI_LOAD_ERROR},
        FailureCase{"NoRoomForTheNewTree",
                    [](FdtPrepare &t, FakeFirmware &fw) {
                      t.name_dtb_file(make_source({.model = "file"}).bytes());
                      // The second AllocatePages fails, because the first one held the dtb file's
                      // pages.
                      fw.fail(Service::AllocatePages, EFI_OUT_OF_RESOURCES, 2);  // after the file's pages
                    },
                    USING_FILES EXITING "EFI stub: ERROR: Unable to allocate memory for new device tree.\n",
                    EFI_LOAD_ERROR},
        FailureCase{"FileWithoutATreeHeader",
                    [](FdtPrepare &t, FakeFirmware &) { t.name_dtb_file(std::vector<uint8_t>(300, 0x11)); },
                    USING_FILES EXITING "EFI stub: ERROR: Device Tree header not valid!\n" CONSTRUCT, EFI_LOAD_ERROR},
        FailureCase{"FileShorterThanItsTree",
                    [](FdtPrepare &t, FakeFirmware &) { t.name_dtb_file(truncated_tree()); },
                    USING_FILES EXITING "EFI stub: ERROR: Truncated device tree! foo!\n" CONSTRUCT, EFI_LOAD_ERROR},
        FailureCase{"TreeLargerThan2MiB",
                    [](FdtPrepare &t, FakeFirmware &) {
                      // 3 MiB of filler makes the source larger than the 2 MiB new tree, so
                      // copying it fails.
                      t.name_dtb_file(make_source({.model = "file", .filler = 3 * MiB}).bytes());
                    },
                    USING_FILES EXITING CONSTRUCT, EFI_LOAD_ERROR},
        FailureCase{"NoRoomForChosen",
                    [](FdtPrepare &t, FakeFirmware &) {
                      // Leaves fewer than 16 free bytes and no /chosen, so adding that node fails.
                      t.name_dtb_file(nearly_full_source({.model = "file", .chosen = false}).bytes());
                    },
                    USING_FILES EXITING CONSTRUCT, EFI_LOAD_ERROR},
        FailureCase{"NoRoomForTheProperties",
                    [](FdtPrepare &t, FakeFirmware &) {
                      // /chosen exists here, so the failure comes when its properties are added
                      // instead.
                      t.name_dtb_file(nearly_full_source({.model = "file", .chosen = true}).bytes());
                    },
                    USING_FILES EXITING CONSTRUCT, EFI_LOAD_ERROR},
        FailureCase{"FirmwareTreeWithNoRoomForChosen",
                    [](FdtPrepare &t, FakeFirmware &) {
                      // The same shortage reached through the configuration table rather than a
                      // file.
                      t.install_firmware_blob(nearly_full_source({.chosen = false}));
                    },
                    USING_TABLE EXITING CONSTRUCT, EFI_LOAD_ERROR},
        FailureCase{"SnapshotCannotBeAllocated",
                    [](FdtPrepare &t, FakeFirmware &fw) {
                      t.name_dtb_file(make_source({.model = "file"}).bytes());
                      // The second AllocatePool fails; the first was the runtime map's, so this
                      // one is the snapshot's.
                      fw.fail(Service::AllocatePool, EFI_OUT_OF_RESOURCES, 2);  // after the runtime map's
                    },
                    USING_FILES EXITING "EFI stub: ERROR: Exit boot services failed.\n", EFI_LOAD_ERROR},
        FailureCase{"RuntimeRegionsOutgrowTheRuntimeMap",
                    [](FdtPrepare &t, FakeFirmware &fw) {
                      t.name_dtb_file(make_source({.model = "file"}).bytes());
                      // The firmware splits its runtime regions after the
                      // runtime map was sized (here: when the tree's pages
                      // are allocated).
                      fw.intercept = [&fw](Service service) -> std::optional<EFI_STATUS> {
                        // Returning nullopt lets every call go ahead normally after the memory map
                        // has been replaced.
                        if (service != Service::AllocatePages) return std::nullopt;
                        std::vector<Region> split;
                        // Eight one-page runtime regions 64 KiB apart, plus one conventional
                        // region, replace the map after the runtime map buffer was sized.
                        for (uint64_t i = 0; i < 8; ++i)
                          split.push_back({EfiRuntimeServicesData, 0x7F000000 + i * 0x10000, 1, EFI_MEMORY_RUNTIME});
                        split.push_back({EfiConventionalMemory, 0x40000000, 0x10000});
                        fw.set_memory_map(split);
                        return std::nullopt;
                      };
                    },
                    USING_FILES EXITING "EFI stub: ERROR: Exit boot services failed.\n", EFI_LOAD_ERROR}),
    [](const auto &info) { return std::string(info.param.name); });

// --- failures after ExitBootServices ------------------------------------------

// Once ExitBootServices has been called, the step gives up without a single
// boot-service call: no message, no release; only the status goes back.
TEST_F(FdtPrepare, ExitFailureAfterExitBootServicesTouchesNothing) {
  // A small dtb file, so its single page is easy to find in the ledger afterwards.
  name_dtb_file(make_source({.model = "file"}).bytes());
  // Both ExitBootServices calls fail; the step calls it twice before giving up, as the count of 2
  // below confirms.
  fw.fail(Service::ExitBootServices, EFI_INVALID_PARAMETER, 1, 2);

  EXPECT_FALSE(run("console=ttyAMA0"));
  EXPECT_EQ(status, EFI_LOAD_ERROR);
  EXPECT_TRUE(boot_services_exited());
  EXPECT_EQ(fw.count(Service::ExitBootServices), 2u);
  // After the first ExitBootServices no boot service may be called, so nothing is freed and
  // nothing is printed.
  EXPECT_EQ(boot_services_after_first_exit(fw), std::vector<std::string>{});
  EXPECT_EQ(fw.console(), USING_FILES EXITING);
  // The file, the tree, the runtime map and the published snapshot all stay.
  const FirmwareLedger ledger = fw.ledger();
  EXPECT_TRUE(ledger.pages.count(doubles.files_address));
  // One page for the small file plus the new tree's pages.
  EXPECT_EQ(ledger.pages.size(), 1 + new_fdt_size / FakeFirmware::page_size);
  // The two pools are the runtime map and the snapshot.
  EXPECT_EQ(ledger.pools.size(), 2u);
  EXPECT_TRUE(ledger.tables.count(TALIX_EFI_EXIT_MEMORY_MAP_GUID));
  EXPECT_EQ(fw.count(Service::FreePool) + fw.count(Service::FreePages), 0u);
}

// --- novamap ---------------------------------------------------------------------

TEST_F(FdtPrepare, NovamapSetsNoRuntimeMapAside) {
  // With novamap set, only the snapshot's pool is allocated and SetVirtualAddressMap is never
  // called.
  novamap_flag = 1;
  auto call = run("");
  ASSERT_TRUE(call) << fw.console();
  EXPECT_EQ(fw.count(Service::AllocatePool), 1u);  // the snapshot only
  EXPECT_EQ(fw.count(Service::SetVirtualAddressMap), 0u);
}

TEST_F(FdtPrepare, NovamapFailureFreesNoRuntimeMap) {
  novamap_flag = 1;
  // No file is named, so the first AllocatePages is the new tree's, and it fails.
  fw.fail(Service::AllocatePages, EFI_OUT_OF_RESOURCES);
  const FirmwareLedger before = fw.ledger();
  EXPECT_FALSE(run(""));
  EXPECT_EQ(status, EFI_LOAD_ERROR);
  EXPECT_EQ(fw.ledger(), before);
  EXPECT_EQ(fw.count(Service::FreePool), 0u);
  // GetMemoryMap is never called, since the runtime map is not sized under novamap and the failure
  // comes before the snapshot.
  EXPECT_EQ(fw.count(Service::GetMemoryMap), 0u);
  EXPECT_EQ(fw.console(), std::string(GENERATING EXITING
                                       "EFI stub: ERROR: Unable to allocate memory for new device tree.\n") +
                              summary);
}

// --- helpers -----------------------------------------------------------------------

TEST_F(FdtPrepare, RuntimeMapBufferIsExactlyTheMapSize) {
  // Two descriptors of 56 bytes each, version 3, so the exact size is 112 bytes.
  fw.set_memory_map({{EfiConventionalMemory, 0x40000000, 0x1000}, {EfiRuntimeServicesData, 0x7F000000, 1, EFI_MEMORY_RUNTIME}},
                    56, 3);
  void *buffer = nullptr;
  uint32_t size = 0, desc_size = 0, desc_ver = 0;
  ASSERT_EQ(alloc_runtime_map_buffer(&buffer, &size, &desc_size, &desc_ver), EFI_SUCCESS);
  EXPECT_EQ(size, 2u * 56);
  EXPECT_EQ(desc_size, 56u);
  EXPECT_EQ(desc_ver, 3u);
  // The pool is EfiLoaderData and holds exactly 112 bytes, with no slack.
  EXPECT_EQ(fw.pools().at(buffer), std::make_pair(EfiLoaderData, 2u * 56));

  // Outputs stay as they were on failure.
  void *untouched = &size;
  fw.fail(Service::AllocatePool, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(alloc_runtime_map_buffer(&untouched, &size, &desc_size, &desc_ver), EFI_OUT_OF_RESOURCES);
  // A sizing call that succeeds instead of asking for a buffer is treated as an error and gives
  // EFI_LOAD_ERROR.
  fw.fail(Service::GetMemoryMap, EFI_SUCCESS);
  EXPECT_EQ(alloc_runtime_map_buffer(&untouched, &size, &desc_size, &desc_ver), EFI_LOAD_ERROR);
  EXPECT_EQ(untouched, &size);
  EXPECT_EQ(size, 2u * 56);
}

TEST_F(FdtPrepare, FirmwareTreeIsTakenOnlyWithAValidHeader) {
  uint32_t size = 1234;
  // With no DTB configuration table, the result is null and the size output is left alone.
  EXPECT_EQ(find_firmware_fdt(&size), nullptr);
  EXPECT_EQ(size, 1234u);

  // A zeroed buffer has no valid header, so it is refused with a message and the size stays
  // unchanged.
  std::vector<uint64_t> garbage(64, 0);
  fw.add_config_table(EFI_DTB_TABLE_GUID, garbage.data());
  EXPECT_EQ(find_firmware_fdt(&size), nullptr);
  EXPECT_EQ(size, 1234u);
  EXPECT_EQ(fw.console(), "EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
}

TEST_F(FdtPrepare, FirmwareTreeSizeIsItsTotalSize) {
  // The 5000-byte filler makes the tree differ from the default, so the reported size has to be
  // this tree's own totalsize.
  install_firmware_tree({.filler = 5000});
  uint32_t size = 0;
  EXPECT_EQ(find_firmware_fdt(&size), firmware_tree.data());
  EXPECT_EQ(size, firmware_tree.size);
  EXPECT_EQ(fw.console(), "");
}

}  // namespace
