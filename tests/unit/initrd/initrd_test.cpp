// The initial RAM disk against fake firmware: the EFI_LOAD_FILE2_PROTOCOL
// route with its measurement, the "initrd=" files when that route finds
// nothing, "noinitrd", and every failure row with its message and its
// clean-up.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "efi-stub/cmdline.h"
#include "efi-stub/console.h"
#include "efi-stub/files.h"
#include "efi-stub/initrd.h"
#include "tests/support/bytes.h"
#include "tests/support/fake_file_system.h"
#include "tests/support/fake_firmware.h"
#include "tests/support/fake_load_file2.h"
#include "tests/support/fake_tcg2.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t no_limit = 0xFFFFFFFF;
// The exact console lines the code prints; tests compare fw.console() with their concatenation, so
// both the text and the order in which they appear must match.
constexpr const char *from_media = "EFI stub: Loaded initrd from TALIX_EFI_INITRD_MEDIA_GUID device path\n";
constexpr const char *measured = "EFI stub: Measured initrd data into PCR 9\n";
constexpr const char *from_option = "EFI stub: Loaded initrd from command line option\n";

// Builds the one error line every failure row ends with, the status in lower-case hex through %x,
// so each row's expected console is its earlier lines plus failed(status).
std::string failed(EFI_STATUS status) {
  char text[64];
  std::snprintf(text, sizeof text, "EFI stub: ERROR: Failed to load initrd: 0x%x\n", status);
  return text;
}

// The fixture sets the globals log_level, noinitrd_flag and device_path_from_text before each
// test, and clears the last two again afterwards so that one test setting noinitrd_flag cannot
// change the next.
class Initrd : public testing::Test {
 protected:
  Initrd() {
    log_level = 7;
    noinitrd_flag = 0;
    device_path_from_text = nullptr;
  }
  ~Initrd() override {
    noinitrd_flag = 0;
    device_path_from_text = nullptr;
  }

  // with_image false hands obtain_initrd a null loaded image; table_out receives the published
  // table, and both limits default to no_limit.
  EFI_STATUS obtain(uint32_t soft = no_limit, uint32_t hard = no_limit, bool with_image = true) {
    return obtain_initrd(with_image ? &fw.loaded_image() : nullptr, soft, hard, &table_out);
  }

  // Reads back whatever the firmware holds under the initrd GUID, null when nothing is installed,
  // so checks go through the firmware and not only through table_out.
  const initrd_table *table() const {
    return static_cast<const initrd_table *>(fw.config_table(TALIX_EFI_INITRD_MEDIA_GUID));
  }

  // The firmware holds only what was published: the table and its pages.
  void expect_published(const Bytes &data, std::optional<uint32_t> pages_for_bytes = std::nullopt) {
    const initrd_table *t = table();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(table_out, t);
    ASSERT_EQ(t->size, data.size());
    EXPECT_EQ(memory_at(t->base, t->size), data);
    // The table's pool must be recorded as EfiLoaderData with 8, the same entry the expected
    // ledger gets below.
    EXPECT_EQ(fw.pools().at(const_cast<initrd_table *>(t)), std::make_pair(EfiLoaderData, 8u));
    EXPECT_EQ(fw.page_type(t->base), EfiLoaderData);
    // Starting from the snapshot means any other page, pool or table left behind makes the ledgers
    // differ.
    FirmwareLedger expected = before;
    // Pages are counted from pages_for_bytes when given: in ReportedSize the pages follow the
    // queried size, e.g. 9000 bytes, while the table records only 5000.
    expected.pages = page_run(t->base, pages_for_bytes ? *pages_for_bytes : t->size);
    expected.pools[const_cast<initrd_table *>(t)] = 8;
    expected.tables[TALIX_EFI_INITRD_MEDIA_GUID] = const_cast<initrd_table *>(t);
    EXPECT_EQ(fw.ledger(), expected);
    EXPECT_TRUE(fw.errors().empty());
  }

  // After a failure the ledger must equal the snapshot, so every page and pool taken on the way
  // must have been given back.
  void expect_nothing_kept() {
    EXPECT_EQ(table(), nullptr);
    EXPECT_EQ(table_out, nullptr);
    EXPECT_EQ(fw.ledger(), before);
    EXPECT_TRUE(fw.errors().empty());
  }

  // Members initialise in declaration order: fs and before both use fw, so fw must stay first, and
  // before is taken once fw and fs exist.
  FakeFirmware fw;
  FakeFileSystem fs{fw};
  FirmwareLedger before = fw.ledger();
  initrd_table *table_out = nullptr;
};

// --- the EFI_LOAD_FILE2_PROTOCOL route ----------------------------------------------

TEST_F(Initrd, LoadFile2WithTpmIsLoadedMeasuredAndPublished) {
  FakeTcg2 tcg2(fw);
  Bytes data = contents(10000, 1);
  FakeLoadFile2 media(fw, data);
  fw.set_load_options(u"initrd=other");
  fs.add_file(u"other", contents(10, 2));

  // Only the hard limit is passed; this route allocates against it, and the check below keeps the
  // last byte, base + size - 1 in 64 bits so it cannot wrap, at or under 0x5FFFFFFF.
  EXPECT_EQ(obtain(no_limit, 0x5FFFFFFF), EFI_SUCCESS);

  EXPECT_EQ(fw.console(), std::string(from_media) + measured);
  expect_published(data);
  EXPECT_TRUE(fs.opened().empty()) << "\"initrd=\" is not looked at";
  EXPECT_EQ(allocation_limits(fw), std::vector<std::string>{"0x5fffffff"});
  EXPECT_LE(uint64_t{table()->base} + table()->size - 1, 0x5FFFFFFFu);

  // Two calls, each with the remaining path (the end node), BootPolicy FALSE.
  ASSERT_EQ(media.calls().size(), 2u);
  // The first call asks for the size with 0 and no buffer; the second loads with that size
  // straight into the pages that are then published.
  for (const auto &call : media.calls()) {
    EXPECT_TRUE(call.end_node);
    EXPECT_EQ(call.boot_policy, 0);
  }
  EXPECT_EQ(media.calls()[0].size_in, 0u);
  EXPECT_FALSE(media.calls()[0].buffer);
  EXPECT_EQ(media.calls()[1].size_in, data.size());
  EXPECT_EQ(media.buffer(), table()->base);

  // A single measurement covers the whole initrd, exactly the bytes the table points at.
  ASSERT_EQ(tcg2.measurements().size(), 1u);
  EXPECT_EQ(tcg2.measurements()[0].data, data);
  EXPECT_EQ(tcg2.measurements()[0].event[18], 0xEC) << "tagged as the initial RAM disk";
}

// With no FakeTcg2 present there is no measurement line, but the table is published all the same.
TEST_F(Initrd, LoadFile2WithoutTpmIsPublishedUnmeasured) {
  Bytes data = contents(4096, 3);
  FakeLoadFile2 media(fw, data);
  EXPECT_EQ(obtain(), EFI_SUCCESS);
  EXPECT_EQ(fw.console(), from_media);
  expect_published(data);
}

// A failing hash only adds a warning: the step still returns EFI_SUCCESS and the table is kept.
TEST_F(Initrd, FailedMeasurementWarnsAndThePublicationGoesOn) {
  FakeTcg2 tcg2(fw);
  tcg2.hash_status = EFI_DEVICE_ERROR;
  Bytes data = contents(100, 4);
  FakeLoadFile2 media(fw, data);
  EXPECT_EQ(obtain(), EFI_SUCCESS);
  EXPECT_EQ(fw.console(),
            std::string(from_media) + "EFI stub: WARNING: Failed to measure data for event 0: 0x80000007\n");
  expect_published(data);
}

// A null output pointer is accepted; the table is found only through the firmware.
TEST_F(Initrd, TableOutputMayBeNull) {
  Bytes data = contents(100, 5);
  FakeLoadFile2 media(fw, data);
  EXPECT_EQ(obtain_initrd(&fw.loaded_image(), no_limit, no_limit, nullptr), EFI_SUCCESS);
  ASSERT_NE(table(), nullptr);
  EXPECT_EQ(table()->size, 100u);
}

// The size that the loading call reports when it differs from the query's:
// the smaller of the two, never more than the pages hold.
struct SizeCase {
  const char *name;
  // data is what the fake holds, query what the size query reports, reported what the load call
  // reports if set, recorded the size the table must give, measured whether a measurement is
  // expected.
  size_t data;
  uint64_t query;
  std::optional<uint64_t> reported;
  uint32_t recorded;
  bool measured;
};

class ReportedSize : public Initrd, public testing::WithParamInterface<SizeCase> {};

TEST_P(ReportedSize, RecordsTheSmallerSize) {
  const SizeCase &c = GetParam();
  FakeTcg2 tcg2(fw);
  Bytes data = contents(c.data, 6);
  FakeLoadFile2 media(fw, data);
  media.query_size = c.query;
  media.load_size = c.reported;
  EXPECT_EQ(obtain(), EFI_SUCCESS);
  // The expected bytes are the first `recorded` of data, in pages counted from the query.
  expect_published(Bytes(data.begin(), data.begin() + c.recorded), static_cast<uint32_t>(c.query));
  EXPECT_EQ(tcg2.measurements().size(), c.measured ? 1u : 0u);
  if (c.measured) {
    EXPECT_EQ(tcg2.measurements()[0].data.size(), c.recorded);
  }
  EXPECT_EQ(fw.console(), std::string(from_media) + (c.measured ? measured : ""));
}

// Worked rows: query 9000 with 5000 loaded records 5000; query 4500 with 5000 reported records
// 4500; 0x10000000 reported against 5000 bytes of pages records 5000; 0 reported records 0, with
// no measurement and only the load line.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReportedSize,
    testing::Values(SizeCase{"as_queried", 5000, 5000, std::nullopt, 5000, true},
                    SizeCase{"less_than_queried", 5000, 9000, std::nullopt, 5000, true},
                    SizeCase{"more_than_queried", 5000, 4500, 5000, 4500, true},
                    SizeCase{"more_than_the_pages_hold", 5000, 5000, 0x10000000, 5000, true},
                    SizeCase{"nothing_loaded", 5000, 5000, 0, 0, false}),
    [](const auto &info) { return std::string(info.param.name); });

// --- failures of that route ----------------------------------------------------------

struct MediaFailure {
  const char *name;
  std::function<void(FakeFirmware &, FakeLoadFile2 &)> inject;
  EFI_STATUS status;  // in the error message and returned
  // true when the failure follows loading and measuring: the console then starts with both info
  // lines and the measurement remains.
  bool loaded = false;  // the failure comes after loading and measuring
};

class MediaFailures : public Initrd, public testing::WithParamInterface<MediaFailure> {};

// No fallback to "initrd=", nothing kept.
TEST_P(MediaFailures, EndTheStepWithTheirStatus) {
  const MediaFailure &c = GetParam();
  FakeTcg2 tcg2(fw);
  FakeLoadFile2 media(fw, contents(6000, 7));
  fw.set_load_options(u"initrd=a");
  fs.add_file(u"a", contents(10, 8));
  // Re-taken after the fakes and the "initrd=" file are set up, so only what obtain does is
  // compared.
  before = fw.ledger();
  c.inject(fw, media);
  EXPECT_EQ(obtain(), c.status);
  EXPECT_EQ(fw.console(), (c.loaded ? std::string(from_media) + measured : "") + failed(c.status));
  EXPECT_TRUE(fs.opened().empty());
  EXPECT_EQ(tcg2.measurements().size(), c.loaded ? 1u : 0u) << "a measurement stands";
  expect_nothing_kept();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MediaFailures,
    testing::Values(
        MediaFailure{"locate_device_path_other_error",
                     [](FakeFirmware &fw, FakeLoadFile2 &) { fw.fail(Service::LocateDevicePath, EFI_DEVICE_ERROR); },
                     EFI_DEVICE_ERROR},
        MediaFailure{"handle_protocol_unsupported",
                     [](FakeFirmware &fw, FakeLoadFile2 &) { fw.fail(Service::HandleProtocol, EFI_UNSUPPORTED); },
                     EFI_UNSUPPORTED},
        MediaFailure{"size_query_succeeds",
                     [](FakeFirmware &, FakeLoadFile2 &m) { m.query_status = EFI_SUCCESS; }, EFI_LOAD_ERROR},
        MediaFailure{"size_query_fails",
                     [](FakeFirmware &, FakeLoadFile2 &m) { m.query_status = EFI_DEVICE_ERROR; }, EFI_LOAD_ERROR},
        MediaFailure{"no_pages_out_of_resources",
                     [](FakeFirmware &fw, FakeLoadFile2 &) {
                       // Running out of pages ends this route with its status, whereas the
                       // Fallback rows' EFI_NOT_FOUND from the same service goes on to the files.
                       fw.fail(Service::AllocatePages, EFI_OUT_OF_RESOURCES);
                     },
                     EFI_OUT_OF_RESOURCES},
        MediaFailure{"loading_fails",
                     [](FakeFirmware &, FakeLoadFile2 &m) { m.load_status = EFI_DEVICE_ERROR; }, EFI_LOAD_ERROR},
        MediaFailure{"loading_says_too_small",
                     [](FakeFirmware &, FakeLoadFile2 &m) { m.query_size = 100; }, EFI_LOAD_ERROR},
        MediaFailure{"table_not_allocated",
                     [](FakeFirmware &fw, FakeLoadFile2 &) {
                       // The measurement's record is the first pool.
                       fw.fail(Service::AllocatePool, EFI_OUT_OF_RESOURCES, 2);
                     },
                     EFI_OUT_OF_RESOURCES, true},
        MediaFailure{"table_not_installed",
                     [](FakeFirmware &fw, FakeLoadFile2 &) {
                       // Both table rows fail after loading and measuring, so loaded is true, yet
                       // the pages must still be freed.
                       fw.fail(Service::InstallConfigurationTable, EFI_INVALID_PARAMETER);
                     },
                     EFI_INVALID_PARAMETER, true}),
    [](const auto &info) { return std::string(info.param.name); });

// --- the "initrd=" files ---------------------------------------------------------------

struct FallbackCase {
  const char *name;
  // Runs before the snapshot, so whatever the fake allocates for itself counts as the starting
  // state.
  std::function<void(FakeFirmware &, std::optional<FakeLoadFile2> &)> route;  // how the first route ends
};

class Fallback : public Initrd, public testing::WithParamInterface<FallbackCase> {};

// Two files, concatenated into one table; not measured.
TEST_P(Fallback, LoadsTheNamedFilesUnmeasured) {
  FakeTcg2 tcg2(fw);
  std::optional<FakeLoadFile2> media;
  // Sets up how the LoadFile2 route ends without an initrd, after which the "initrd=" files are
  // tried.
  GetParam().route(fw, media);
  fw.set_load_options(u"root=/dev/vda initrd=a.img initrd=b.img");
  Bytes a = contents(5000, 10), b = contents(300, 11);
  fs.add_file(u"a.img", a);
  fs.add_file(u"b.img", b);
  before = fw.ledger();

  EXPECT_EQ(obtain(0x7FFFFFFF, 0x9FFFFFFF), EFI_SUCCESS);

  // The table holds a's bytes followed by b's, in option order: 5000 + 300 = 5300 bytes.
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  EXPECT_EQ(fw.console(), from_option);
  expect_published(both);
  EXPECT_TRUE(tcg2.measurements().empty());
  // The soft limit first.
  EXPECT_EQ(allocation_limits(fw).back(), "0x7fffffff");
}

INSTANTIATE_TEST_SUITE_P(
    FirstRoute, Fallback,
    testing::Values(
        FallbackCase{"no_handle", [](FakeFirmware &, std::optional<FakeLoadFile2> &) {}},
        FallbackCase{"handle_without_protocol",
                     [](FakeFirmware &fw, std::optional<FakeLoadFile2> &m) {
                       // Constructed inside the test's optional so the fake lives until obtain has
                       // run.
                       m.emplace(fw, Bytes(10));
                       fw.fail(Service::HandleProtocol, EFI_NOT_FOUND);
                     }},
        FallbackCase{"no_pages_for_it",
                     [](FakeFirmware &fw, std::optional<FakeLoadFile2> &m) {
                       m.emplace(fw, Bytes(10));
                       fw.fail(Service::AllocatePages, EFI_NOT_FOUND);
                     }}),
    [](const auto &info) { return std::string(info.param.name); });

struct FilesCase {
  const char *name;
  std::u16string options;
  bool file_system;
  std::string console;
  EFI_STATUS status;
};

class FilesOutcome : public Initrd, public testing::WithParamInterface<FilesCase> {};

// No FakeLoadFile2 is made here, so the first route finds no handle and the files decide the
// outcome.
TEST_P(FilesOutcome, WithoutAHandle) {
  const FilesCase &c = GetParam();
  fw.set_load_options(c.options);
  fs.add_file(u"a.img", contents(10, 1));
  // A file with no contents: on its own it leads to success with nothing published.
  fs.add_file(u"empty");
  if (!c.file_system) {
    // A loaded image whose device has no file system.
    fw.loaded_image().DeviceHandle = fw.new_handle();
  }
  EXPECT_EQ(obtain(), c.status);
  EXPECT_EQ(fw.console(), c.console);
  expect_nothing_kept();
}

// Only file_missing returns an error; a device without a file system prints an error yet returns
// EFI_SUCCESS.
INSTANTIATE_TEST_SUITE_P(
    Rows, FilesOutcome,
    testing::Values(FilesCase{"no_option", u"root=/dev/vda quiet", true, "", EFI_SUCCESS},
                    FilesCase{"only_an_empty_file", u"initrd=empty", true, "", EFI_SUCCESS},
                    FilesCase{"no_file_system", u"initrd=a.img", false,
                              "EFI stub: ERROR: Failed to handle fs_proto\n", EFI_SUCCESS},
                    FilesCase{"file_missing", u"initrd=b.img", true,
                              "EFI stub: ERROR: Failed to open file: b.img\n" + failed(EFI_NOT_FOUND),
                              EFI_NOT_FOUND}),
    [](const auto &info) { return std::string(info.param.name); });

// A null loaded image leaves no file system to open, so the file system fake sees no call at all.
TEST_F(Initrd, WithoutALoadedImageTheFilesAreNotTried) {
  fw.set_load_options(u"initrd=a.img");
  fs.add_file(u"a.img", contents(10, 1));
  EXPECT_EQ(obtain(no_limit, no_limit, false), EFI_SUCCESS);
  EXPECT_EQ(fw.console(), "");
  EXPECT_TRUE(fs.calls().empty());
  expect_nothing_kept();
}

// The file was read into pages before the table install fails; the unchanged ledger shows those
// pages were freed.
TEST_F(Initrd, FilesTableNotInstalledFreesTheirPages) {
  fw.set_load_options(u"initrd=a.img");
  fs.add_file(u"a.img", contents(7000, 1));
  fw.fail(Service::InstallConfigurationTable, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(obtain(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.console(), std::string(from_option) + failed(EFI_OUT_OF_RESOURCES));
  expect_nothing_kept();
}

// --- "noinitrd" ----------------------------------------------------------------------------

TEST_F(Initrd, NoinitrdTriesNeitherRoute) {
  FakeTcg2 tcg2(fw);
  FakeLoadFile2 media(fw, contents(100, 1));
  fw.set_load_options(u"initrd=a.img");
  fs.add_file(u"a.img", contents(10, 1));
  noinitrd_flag = 1;
  EXPECT_EQ(obtain(), EFI_SUCCESS);
  EXPECT_TRUE(fw.calls().empty());
  EXPECT_TRUE(media.calls().empty());
  EXPECT_EQ(fw.console(), "");
  expect_nothing_kept();
}

// --- the device path --------------------------------------------------------------------------

TEST(InitrdMediaDevicePath, Bytes) {
  // Compares the path's raw bytes with the helper's copy and with fixed slices at offsets 0, 4 and
  // 20, so a change in its layout or padding shows up.
  const auto *bytes = reinterpret_cast<const uint8_t *>(&initrd_media_device_path);
  EXPECT_EQ(Bytes(bytes, bytes + sizeof initrd_media_device_path), initrd_media_path_bytes());
  EXPECT_EQ(Bytes(bytes, bytes + 4), (Bytes{0x04, 0x03, 0x14, 0x00}));
  EXPECT_EQ(Bytes(bytes + 4, bytes + 8), (Bytes{0x27, 0xe4, 0x68, 0x55}));
  EXPECT_EQ(Bytes(bytes + 20, bytes + 24), (Bytes{0x7f, 0xff, 0x04, 0x00}));
}

}  // namespace
