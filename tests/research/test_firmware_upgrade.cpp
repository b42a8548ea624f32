// Firmware checks and upgrades of trackers on fake platform runtimes, through
// the stand-in upgrade library and its variants.
#include <dlfcn.h>
#include <limits.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fwsim_control.h"
#include "research/firmware_upgrade.h"
#include "research/fwupgrade_library.h"
#include "research_fixture.h"

namespace research_test {
namespace {

const std::string fwsim_dir = KAVRI_FWSIM_DIR;

// The closing '/' is needed, because the library's name is appended to the directory text as it
// stands.
std::string variant_dir(const std::string& dir) { return fwsim_dir + "/" + dir + "/"; }
std::string variant(const std::string& dir) { return variant_dir(dir) + KAVRI_FWUPGRADE_LIBRARY_NAME; }

// RTLD_NOLOAD gives a handle only if the library is already loaded and never loads it. Such a
// handle counts as a reference, so it is closed at once; otherwise asking would keep the library
// in memory.
bool is_loaded(const std::string& path) {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr) dlclose(h);
    return h != nullptr;
}

std::string package(const std::string& first, const std::string& second, const std::string& version) {
    return first + "\n" + second + "\n" + version + "\nfirmware image bytes";
}
const std::string matching = package("KAVRI-SIM", "board-A", "1.2.4");

// The directory and the name are joined without adding a separator, so "/opt/fw" gives a file
// whose name begins with "fw". A null or empty directory leaves the bare name.
TEST(FirmwareLibraryPath, DirectoryTextJoinedAsThePathToLoad) {
    const std::string name = KAVRI_FWUPGRADE_LIBRARY_NAME;
    struct Case {
        const char* directory;
        std::string path;
    } cases[] = {
        {"/opt/fw/", "/opt/fw/" + name},
        {"/opt/fw", "/opt/fw" + name},
        {nullptr, name},
        {"", name},
        // Without a '/' the loader would search its path for the joined name.
        {"fw", "./fw" + name},
        {"fw/", "fw/" + name},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directory != nullptr ? c.directory : "(null)");
        char* path = nullptr;
        ASSERT_EQ(firmware_upgrade_library_path(c.directory, &path), KAVRI_RYN_STATUS_OK);
        EXPECT_EQ(std::string(path), c.path);
        // The path is allocated for the caller, who must free it.
        std::free(path);
    }
}

TEST(FirmwareLibraryPath, APathBeyondPathMaxIsRefused) {
    const size_t name_length = std::strlen(KAVRI_FWUPGRADE_LIBRARY_NAME);
    // Exactly PATH_MAX bytes with its NUL still fits.
    const std::string longest = "/" + std::string(PATH_MAX - 2 - name_length, 'd');
    // The directory is built to fill the limit: one '/', PATH_MAX - 2 - name_length letters and
    // the name make PATH_MAX - 1 characters. With a PATH_MAX of 4096 that is 4095 and the
    // terminator.
    char* path = nullptr;
    ASSERT_EQ(firmware_upgrade_library_path(longest.c_str(), &path), KAVRI_RYN_STATUS_OK);
    EXPECT_EQ(std::strlen(path), size_t(PATH_MAX - 1));
    std::free(path);
    // The first text is a single character too long, the second is over the limit before the name
    // is even added.
    for (const std::string& over : {longest + "d", std::string(3 * PATH_MAX, '/')}) {
        // A junk value, so the null below proves that a refusal resets the output and leaves
        // nothing for the caller to free by mistake.
        path = reinterpret_cast<char*>(1);
        EXPECT_EQ(firmware_upgrade_library_path(over.c_str(), &path), KAVRI_RYN_STATUS_INVALID_OPERATION);
        EXPECT_EQ(path, nullptr);
    }
}

// Blocks as the library might leave them: three texts of 512 bytes.
struct blocks {
    char tracker[KAVRI_FWUPGRADE_METADATA_SIZE] = {};
    char package[KAVRI_FWUPGRADE_METADATA_SIZE] = {};
    // Writes a text at its slot, text 2 starting at byte 1024, and adds no terminator. A value of
    // 512 bytes therefore fills its slot to the end, which is the case the metadata test needs.
    void set(char* block, int text, const std::string& value) {
        std::memcpy(block + text * KAVRI_FWUPGRADE_TEXT_SIZE, value.data(),
                    std::min(value.size(), size_t(KAVRI_FWUPGRADE_TEXT_SIZE)));
    }
};

TEST(FirmwareMetadata, TextsOfAFullFieldEndAtItsLastByte) {
    blocks b;
    // Filling both blocks leaves them without a single zero byte, so a read that looked for a
    // terminator would leave the block.
    std::memset(b.tracker, 'x', sizeof b.tracker);
    std::memset(b.package, 'x', sizeof b.package);
    // The two versions differ only in their last byte, 'T' against 'P'. That byte lies beyond the
    // 511 characters kept, so they must come out equal.
    b.set(b.tracker, 2, std::string(511, '7') + "T");
    b.set(b.package, 2, std::string(511, '7') + "P");
    KavriRynFirmwareCompatibility record;
    // The record starts as non-zero filler, so the terminators found below must have been written
    // by the comparison.
    std::memset(&record, 0x5a, sizeof record);
    firmware_upgrade_compare_metadata(b.tracker, b.package, &record);
    EXPECT_EQ(std::string(record.current_firmware_version), std::string(511, '7'));
    EXPECT_EQ(std::string(record.package_firmware_version), std::string(511, '7'));
    // The first two texts compare over 511 characters each, so they match.
    EXPECT_EQ(record.compatible, 1);
    // The value 2 stands for equal versions: both were cut to the same 511 digits.
    EXPECT_EQ(record.version_comparison, 2);
}

// DEVICE_CONNECT commands a runtime received: the tracker's own and the probes.
size_t device_connect_count(const fake& r) {
    // Counts connects from any source together, so a test that wants only the probes takes a count
    // beforehand and compares.
    size_t n = 0;
    for (const fake::request_t& q : r.requests_on(fake::COMMAND))
        n += q.message.operation == PRP_OPERATION_ENUM_COMMAND_REQUEST &&
             q.command() == PRP_COMMAND_ENUM_DEVICE_CONNECT;
    return n;
}

// The layer up with trackers on fake runtimes, and the test holding lib/ so the
// stand-in's state outlives the layer's loads.
class FirmwareUpgrade : public tracker_layer {
protected:
    void SetUp() override {
        tracker_layer::SetUp();
        // Opens the very file that the layer will load, so both share one copy of the library and
        // its recorded calls.
        ASSERT_EQ(kavri_fwsim_control_open(&control, variant("lib").c_str()), 0) << dlerror();
        control.reset();
        // Short pauses keep most of the upgrades here quick. The test of the real ones switches
        // back to them itself.
        firmware_upgrade_set_pauses(&quick);
    }
    void TearDown() override {
        // Null puts the layer's own pauses back, so the values of one test do not reach the next.
        firmware_upgrade_set_pauses(nullptr);
        firmware_upgrade_set_status_reader(nullptr);
        // Some tests close the control themselves to watch the library being unloaded, and for
        // those this part is skipped.
        if (control.handle != nullptr) {
            // Checked for each test that still holds the control: a context the layer created and
            // did not destroy would show here.
            EXPECT_EQ(control.open_contexts(), 0);
            // The hooks point at objects local to the test bodies, which are gone by now, so the
            // pointer must not stay behind in the library.
            control.set_write_hook(nullptr, nullptr);
            kavri_fwsim_control_close(&control);
        }
        tracker_layer::TearDown();
    }

    // Starts a runtime with the given serial number and waits until the tracker is connected, so
    // the serial is known before a check or upgrade looks at it.
    KavriRynEyeTracker* connected(const std::string& name, const std::string& serial) {
        runtime(name, serial);
        KavriRynEyeTracker* tracker = report("kavri-prp://" + name);
        EXPECT_TRUE(settles_at(tracker, KAVRI_RYN_STATUS_OK));
        return tracker;
    }

    std::vector<kavri_fwsim_call_t> calls() const {
        std::vector<kavri_fwsim_call_t> out(control.call_count());
        for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(control.get_call(i, &out[i]), 0);
        return out;
    }
    size_t calls_of(int function) const {
        size_t n = 0;
        for (const kavri_fwsim_call_t& c : calls()) n += c.function == function;
        return n;
    }

    int check(KavriRynEyeTracker* tracker, const std::string& bytes, KavriRynFirmwareCompatibility* record,
              const char* directory) {
        return kavri_ryn_check_firmware_package_compatibility(tracker, bytes.data(), bytes.size(), record,
                                                              directory);
    }
    int check(KavriRynEyeTracker* tracker, const std::string& bytes, KavriRynFirmwareCompatibility* record) {
        return check(tracker, bytes, record, lib.c_str());
    }
    int upgrade(KavriRynEyeTracker* tracker, const std::string& bytes, const char* directory) {
        return kavri_ryn_upgrade_firmware(tracker, bytes.data(), bytes.size(), directory);
    }
    int upgrade(KavriRynEyeTracker* tracker, const std::string& bytes) {
        return upgrade(tracker, bytes, lib.c_str());
    }

    // Static, so the pointer handed over in SetUp stays valid for as long as these pauses are set.
    static constexpr firmware_upgrade_pauses quick = {0, 0, 0, 20, 0};
    const std::string lib = variant_dir("lib");
    mutable kavri_fwsim_control_t control{};
};

TEST_F(FirmwareUpgrade, ResearchCallsRefuseMissingArgumentsAndAStoppedLayer) {
    KavriRynEyeTracker* tracker = connected("one", "KS-1");
    KavriRynFirmwareCompatibility record{};
    const char* bytes = matching.data();
    const size_t size = matching.size();
    EXPECT_EQ(kavri_research_check_firmware_package_compatibility(nullptr, bytes, size, &record, lib.c_str()),
              KAVRI_RYN_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(kavri_research_check_firmware_package_compatibility(tracker, nullptr, size, &record, lib.c_str()),
              KAVRI_RYN_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(kavri_research_check_firmware_package_compatibility(tracker, bytes, size, nullptr, lib.c_str()),
              KAVRI_RYN_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(kavri_research_upgrade_firmware(nullptr, bytes, size, lib.c_str()), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(kavri_research_upgrade_firmware(tracker, nullptr, size, lib.c_str()), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    // The refusals come before the library is used: not even a context was created.
    EXPECT_EQ(control.call_count(), 0u);

    kavri_ryn_initialized = 0;
    EXPECT_EQ(kavri_research_check_firmware_package_compatibility(tracker, bytes, size, &record, lib.c_str()),
              KAVRI_RYN_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(kavri_research_upgrade_firmware(tracker, bytes, size, lib.c_str()), KAVRI_RYN_STATUS_NOT_INITIALIZED);
    // With the layer stopped, that state is reported ahead of the missing arguments, which would
    // otherwise give an invalid parameter.
    EXPECT_EQ(kavri_ryn_upgrade_firmware(nullptr, nullptr, 0, nullptr), KAVRI_RYN_STATUS_NOT_INITIALIZED);
    // The flag is restored before the fixture takes the layer down.
    kavri_ryn_initialized = 1;
    EXPECT_EQ(control.call_count(), 0u);
}

TEST_F(FirmwareUpgrade, ALibraryThatCannotBeLoadedGivesInvalidOperationWithTheLoadersText) {
    KavriRynEyeTracker* tracker = connected("one", "KS-1");
    // Not held: the system loader would find a loaded library by its bare name.
    kavri_fwsim_control_close(&control);
    // The stand-in in the working directory is not found by a NULL or empty
    // directory: the layer searches no directory of its own.
    fresh_directory here;
    std::filesystem::copy_file(variant("lib"), here.path() / KAVRI_FWUPGRADE_LIBRARY_NAME);
    const std::string missing = "/nonexistent-kavri-dir/";
    const std::string not_a_library = variant_dir("not_a_library");
    const std::string unresolved = variant_dir("unresolved");
    // Five ways to fail: a directory that does not exist, a file that is no library, a library
    // with an unresolved symbol, and two forms of the bare name.
    const char* directories[] = {missing.c_str(), not_a_library.c_str(), unresolved.c_str(), nullptr, ""};
    for (const char* directory : directories) {
        SCOPED_TRACE(directory != nullptr ? directory : "(null)");
        KavriRynFirmwareCompatibility record{};
        EXPECT_EQ(check(tracker, matching, &record, directory), KAVRI_RYN_STATUS_INVALID_OPERATION);
        EXPECT_EQ(upgrade(tracker, matching, directory), KAVRI_RYN_STATUS_INVALID_OPERATION);
    }
    EXPECT_FALSE(is_loaded(variant("unresolved")));
    EXPECT_FALSE(is_loaded(variant("lib")));
    EXPECT_FALSE(is_loaded((here.path() / KAVRI_FWUPGRADE_LIBRARY_NAME).string()));
    // The loader's own message is passed on to the log, where it tells the causes apart although
    // the status is the same for each.
    EXPECT_TRUE(logs.wait_for("undefined symbol"));
    EXPECT_TRUE(logs.wait_for("nonexistent-kavri-dir"));
}

// Each variant lacks the one function its directory is named after. The layer must notice that
// before it starts, since a function found missing halfway could leave a context open.
TEST_F(FirmwareUpgrade, EachMissingFunctionRefusesTheCallsThatNeedItAndUnloads) {
    KavriRynEyeTracker* tracker = connected("one", "KS-1");
    struct Case {
        const char* dir;
        int check;
        int upgrade;
    } cases[] = {
        {"without_kavri_fwupgrade_context_create", KAVRI_RYN_STATUS_FATAL_ERROR, KAVRI_RYN_STATUS_FATAL_ERROR},
        {"without_kavri_fwupgrade_get_eye_tracker_metadata", KAVRI_RYN_STATUS_FATAL_ERROR,
         KAVRI_RYN_STATUS_FATAL_ERROR},
        {"without_kavri_fwupgrade_get_package_metadata", KAVRI_RYN_STATUS_FATAL_ERROR, KAVRI_RYN_STATUS_FATAL_ERROR},
        // The check does not write, so it works without the write.
        {"without_kavri_fwupgrade_upgrade_firmware", KAVRI_RYN_STATUS_OK, KAVRI_RYN_STATUS_FATAL_ERROR},
        {"without_kavri_fwupgrade_context_destroy", KAVRI_RYN_STATUS_FATAL_ERROR, KAVRI_RYN_STATUS_FATAL_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        KavriRynFirmwareCompatibility record{};
        EXPECT_EQ(check(tracker, matching, &record, variant_dir(c.dir).c_str()), c.check);
        // A refusal after a successful load has to close the library again. Checking after each
        // call shows which of the two kept it.
        EXPECT_FALSE(is_loaded(variant(c.dir)));
        EXPECT_EQ(upgrade(tracker, matching, variant_dir(c.dir).c_str()), c.upgrade);
        EXPECT_FALSE(is_loaded(variant(c.dir)));
    }
}

TEST_F(FirmwareUpgrade, WithNoHandleHeldTheStandInIsUnloadedAfterEachCall) {
    KavriRynEyeTracker* tracker = connected("one", "KS-1");
    // The fixture's own handle would keep the library loaded whatever the layer does, so it is
    // given up first.
    kavri_fwsim_control_close(&control);
    KavriRynFirmwareCompatibility record{};
    EXPECT_EQ(check(tracker, matching, &record), KAVRI_RYN_STATUS_OK);
    EXPECT_EQ(record.compatible, 1);
    EXPECT_FALSE(is_loaded(variant("lib")));
    EXPECT_EQ(upgrade(tracker, matching), KAVRI_RYN_STATUS_OK);
    EXPECT_FALSE(is_loaded(variant("lib")));
}

TEST_F(FirmwareUpgrade, RefusedModelsOfAConnectedTrackerNeverReachTheLibrary) {
    const char* refused[] = {"QRM03", "QRM04", "QRM05", "QRM06", "QRM07", "QRM08", "QRM02", "QRM09", "QRM10", "QRM11"};
    // Runs on through both loops, so each tracker gets a name of its own.
    int n = 0;
    for (const char* prefix : refused) {
        SCOPED_TRACE(prefix);
        KavriRynEyeTracker* tracker = connected("refused" + std::to_string(n++), std::string(prefix) + "-0042");
        KavriRynFirmwareCompatibility record{};
        EXPECT_EQ(check(tracker, matching, &record), KAVRI_RYN_STATUS_FWUPGRADE_NOT_SUPPORTED);
        EXPECT_EQ(upgrade(tracker, matching), KAVRI_RYN_STATUS_FWUPGRADE_NOT_SUPPORTED);
    }
    // Read before the second loop, whose trackers do reach the library. A refused model must not
    // cost even a context.
    EXPECT_EQ(control.call_count(), 0u);
    // Near misses that must pass: another model number, lower case letters, and the same
    // characters with the hyphen moved. They show that the prefix is compared exactly and with
    // case.
    for (const char* serial : {"QRM01-0001", "qrm03-0001", "QRM0-31"}) {
        SCOPED_TRACE(serial);
        KavriRynEyeTracker* tracker = connected("passes" + std::to_string(n++), serial);
        KavriRynFirmwareCompatibility record{};
        EXPECT_EQ(check(tracker, matching, &record), KAVRI_RYN_STATUS_OK);
    }
}

TEST_F(FirmwareUpgrade, ATrackerThatIsNotConnectedIsNotRefusedForItsSerialNumber) {
    KavriRynEyeTracker* tracker = connected("old", "QRM03-0007");
    runtimes.back()->stop();
    // Waits until the tracker has left the connected state and is not merely connecting again,
    // since the refusal of models depends on that status.
    ASSERT_TRUE(eventually([&] { return eyetracker_get_status(tracker) != KAVRI_RYN_STATUS_OK &&
                                        eyetracker_get_status(tracker) != KAVRI_RYN_STATUS_UNINITIALIZED; }));
    // The serial number is still known and still has a refused prefix, so the check passes because
    // of the status and not because the number was missing.
    ASSERT_EQ(property(tracker, EYETRACKER_PROPERTY_SERIAL_NUMBER), "QRM03-0007");
    KavriRynFirmwareCompatibility record{};
    EXPECT_EQ(check(tracker, matching, &record), KAVRI_RYN_STATUS_OK);
    EXPECT_EQ(calls_of(KAVRI_FWSIM_CONTEXT_CREATE), 1u);
}

TEST_F(FirmwareUpgrade, CompatibilityComparesTheFirstTwoTextsAndTheVersions) {
    KavriRynEyeTracker* tracker = connected("one", "KS-1");
    // The tracker has 1.2.3. A package with 1.2.4 is newer and gives 0, 1.2.2 is older and gives
    // 1, and 1.2.3 is equal and gives 2. The value 3 means no comparison: "1.2" has too few parts,
    // and an incompatible package gets 3 even with a newer version.
    struct Case {
        std::string package;
        int compatible;
        int comparison;
    } cases[] = {
        {package("KAVRI-SIM", "board-A", "1.2.4"), 1, 0},
        {package("KAVRI-SIM", "board-A", "1.2.3"), 1, 2},
        {package("KAVRI-SIM", "board-A", "1.2.2"), 1, 1},
        {package("KAVRI-SIM", "board-A", "1.2"), 1, 3},
        {package("KAVRI-SIX", "board-A", "1.2.4"), 0, 3},
        {package("KAVRI-SIM", "board-B", "1.2.4"), 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.package);
        KavriRynFirmwareCompatibility record;
        // Filler in the record, so a field the check forgot to set would not pass for a zero.
        std::memset(&record, 0x5a, sizeof record);
        ASSERT_EQ(check(tracker, c.package, &record), KAVRI_RYN_STATUS_OK);
        EXPECT_EQ(record.compatible, c.compatible);
        EXPECT_EQ(record.version_comparison, c.comparison);
        EXPECT_STREQ(record.current_firmware_version, "1.2.3");
        // Finds the start of the third line, one past the second newline. For
        // "KAVRI-SIM\nboard-A\n1.2.4" the newlines are at 9 and 17, so the version starts at 18.
        const size_t version_at = c.package.find('\n', c.package.find('\n') + 1) + 1;
        EXPECT_EQ(std::string(record.package_firmware_version),
                  c.package.substr(version_at, c.package.find('\n', version_at) - version_at));
    }
    // The check's context gets the layer's log receiver too.
    const std::vector<kavri_fwsim_call_t> seen = calls();
    // Must hold before the first call is read by its index below.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].function, KAVRI_FWSIM_CONTEXT_CREATE);
    EXPECT_STREQ(seen[0].address, "kavri-prp://one");
    EXPECT_EQ(seen[0].reserved, 0);
    EXPECT_EQ(seen[0].log_context, nullptr);
    EXPECT_EQ(seen[0].log_function, &fwupgrade_log_callback);
    // Six checks ran, and none of them may write to the tracker.
    EXPECT_EQ(calls_of(KAVRI_FWSIM_UPGRADE_FIRMWARE), 0u);
}

TEST_F(FirmwareUpgrade, UnterminatedTextsFromTheLibraryAreCutTo511Characters) {
    KavriRynEyeTracker* tracker = connected("one", "KS-1");
    for (int block : {KAVRI_FWSIM_BLOCK_TRACKER, KAVRI_FWSIM_BLOCK_PACKAGE}) {
        for (int text = 0; text < 3; ++text) {
            SCOPED_TRACE(testing::Message() << "block " << block << " text " << text);
            // Each call replaces the setting before it, so one text at a time is unterminated. The
            // compatible result for text 2 depends on the first two being intact again.
            control.set_unterminated_text(block, text, '9');
            KavriRynFirmwareCompatibility record;
            std::memset(&record, 0x5a, sizeof record);
            ASSERT_EQ(check(tracker, matching, &record), KAVRI_RYN_STATUS_OK);
            const char* version =
                block == KAVRI_FWSIM_BLOCK_TRACKER ? record.current_firmware_version : record.package_firmware_version;
            if (text == 2) {
                // The version keeps 511 nines and a terminator. The first two texts still match,
                // so the package is compatible, but a run of digits without dots cannot be
                // compared and gives 3.
                EXPECT_EQ(std::strlen(version), 511u);
                EXPECT_EQ(record.compatible, 1);
                EXPECT_EQ(record.version_comparison, 3);
            } else {
                // One of the first two texts is now nines on one side only, so the devices no
                // longer match and the versions are not compared.
                EXPECT_EQ(record.compatible, 0);
                EXPECT_EQ(record.version_comparison, 3);
            }
        }
    }
}

TEST_F(FirmwareUpgrade, AFailingContextOrMetadataCallLeavesTheRecordUntouched) {
    KavriRynEyeTracker* tracker = connected("one", "KS-1");
    for (int function : {KAVRI_FWSIM_CONTEXT_CREATE, KAVRI_FWSIM_GET_EYE_TRACKER_METADATA,
                         KAVRI_FWSIM_GET_PACKAGE_METADATA}) {
        for (int code : {1, 5, 11}) {
            SCOPED_TRACE(testing::Message() << "function " << function << " code " << code);
            control.reset();
            control.set_result(function, code);
            KavriRynFirmwareCompatibility record, before;
            std::memset(&record, 0x5a, sizeof record);
            // A copy of the filled record. Comparing the whole of it afterwards catches a partial
            // write in any field.
            before = record;
            // The statuses follow the library's codes at a fixed distance: 1 gives 400, 5 gives
            // 404 and 11 gives 410.
            EXPECT_EQ(check(tracker, matching, &record), 399 + code);
            EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0);
            // When a metadata call fails the context already exists, so the error path has to
            // destroy it too.
            EXPECT_EQ(control.open_contexts(), 0);
        }
    }
    // A package of fewer than three lines is the library's refusal (5).
    control.reset();
    KavriRynFirmwareCompatibility record{};
    EXPECT_EQ(check(tracker, "KAVRI-SIM\nboard-A", &record), KAVRI_RYN_STATUS_FWUPGRADE_INVALID_PARAMETER);
}

TEST_F(FirmwareUpgrade, LibraryCodesMapToTheirStatusesAndContextsStayBalanced) {
    KavriRynEyeTracker* tracker = connected("one", "KS-1");
    std::vector<std::pair<int, int>> codes;
    // The known codes are 1 to 11, giving 400 to 410. The two added below lie just outside that
    // range on either side and fall back to the internal error.
    for (int n = 1; n <= 11; ++n) codes.push_back({n, 399 + n});
    codes.push_back({12, KAVRI_RYN_STATUS_FWUPGRADE_INTERNAL});
    codes.push_back({-1, KAVRI_RYN_STATUS_FWUPGRADE_INTERNAL});
    for (int function : {KAVRI_FWSIM_CONTEXT_CREATE, KAVRI_FWSIM_GET_EYE_TRACKER_METADATA,
                         KAVRI_FWSIM_GET_PACKAGE_METADATA, KAVRI_FWSIM_UPGRADE_FIRMWARE}) {
        for (const auto& [code, status] : codes) {
            SCOPED_TRACE(testing::Message() << "function " << function << " code " << code);
            control.reset();
            control.set_result(function, code);
            // A check never writes, so a failure set for the write cannot show in it, and only the
            // upgrade is tested then.
            if (function != KAVRI_FWSIM_UPGRADE_FIRMWARE) {
                KavriRynFirmwareCompatibility record{};
                EXPECT_EQ(check(tracker, matching, &record), status);
                EXPECT_EQ(control.open_contexts(), 0);
            }
            EXPECT_EQ(upgrade(tracker, matching), status);
            EXPECT_EQ(control.open_contexts(), 0);
            // No failure, at whichever of the four functions, may leave a recorded write behind.
            EXPECT_EQ(control.write_count("kavri-prp://one"), 0);
        }
    }
    // Closing a context is not the call's result.
    control.reset();
    // The destroy call now reports 7, yet both operations keep their own result. After the tracker
    // has been written, a closing error must not turn the upgrade into a failure.
    control.set_result(KAVRI_FWSIM_CONTEXT_DESTROY, 7);
    KavriRynFirmwareCompatibility record{};
    EXPECT_EQ(check(tracker, matching, &record), KAVRI_RYN_STATUS_OK);
    EXPECT_EQ(upgrade(tracker, matching), KAVRI_RYN_STATUS_OK);
    EXPECT_EQ(control.open_contexts(), 0);
    EXPECT_EQ(control.write_count("kavri-prp://one"), 1);
}

TEST_F(FirmwareUpgrade, TheLibrarysLinesReachTheLoggerInOrder) {
    KavriRynEyeTracker* tracker = connected("one", "KS-1");
    KavriRynFirmwareCompatibility record{};
    ASSERT_EQ(check(tracker, matching, &record), KAVRI_RYN_STATUS_OK);
    // One line for each library call of a check, in calling order, each with the tracker's
    // address.
    const std::vector<std::string> expected = {
        "fwsim kavri_fwupgrade_context_create kavri-prp://one",
        "fwsim kavri_fwupgrade_get_eye_tracker_metadata kavri-prp://one",
        "fwsim kavri_fwupgrade_get_package_metadata kavri-prp://one",
        "fwsim kavri_fwupgrade_context_destroy kavri-prp://one",
    };
    std::vector<log_line> lines;
    // Collects the library's lines afresh on each try, because eventually() repeats it until
    // enough have arrived. Without the clear, lines from an earlier try would be counted twice.
    auto library_lines = [&] {
        lines.clear();
        for (const log_line& l : logs.lines())
            if (l.source == LOG_SOURCE_FIRMWARE_UPGRADE) lines.push_back(l);
        return lines.size() >= expected.size();
    };
    ASSERT_TRUE(eventually(library_lines));
    // The wait ends at four lines or more, so this rejects extra ones and keeps the indexes below
    // in range.
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(lines[i].text, expected[i]);
        EXPECT_EQ(lines[i].level, KAVRI_LOG_LEVEL_INFORMATION);
    }
    // A NULL text from the library is no line.
    fwupgrade_log_callback(nullptr, nullptr);
    // A marker that follows the null text through the same logger. Once it has arrived, a line
    // made from the null would have arrived too, so its absence can be checked without a fixed
    // wait.
    log_message(KAVRI_LOG_LEVEL_INFORMATION, "after the library");
    ASSERT_TRUE(logs.wait_for("after the library"));
    // Called for its effect only: it refills the lines, which must still number four.
    library_lines();
    EXPECT_EQ(lines.size(), expected.size());
}

// Counts what the runtime had seen when the write ran.
struct write_probe {
    const fake* runtime = nullptr;
    // Notes the count at the moment of the write, which separates the connect made when the
    // tracker started from the probes that come after the upgrade.
    std::atomic<size_t> connects_at_write{0};
    std::atomic<int> writes{0};
    static void hook(void* self, const char*, const void*, size_t) {
        auto* p = static_cast<write_probe*>(self);
        p->connects_at_write = device_connect_count(*p->runtime);
        ++p->writes;
    }
};

TEST_F(FirmwareUpgrade, AnUpgradeWithTheRealPausesWritesOnceAndProbesTheTracker) {
    // Puts the layer's real pauses back in place of the fixture's short ones, which makes this
    // test take seven seconds or more.
    firmware_upgrade_set_pauses(nullptr);
    KavriRynEyeTracker* tracker = connected("one", "KS-1");
    write_probe probe;
    probe.runtime = runtimes.back().get();
    control.set_write_hook(write_probe::hook, &probe);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(upgrade(tracker, matching), KAVRI_RYN_STATUS_OK);
    // Only a lower bound, since a busy machine may take longer. A pause left out would show as
    // less than seven seconds.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(7000));
    ASSERT_EQ(control.write_count("kavri-prp://one"), 1);
    const void* data = nullptr;
    size_t size = 0;
    ASSERT_EQ(control.get_write("kavri-prp://one", 0, &data, &size), 0);
    // The bytes must reach the library unchanged and complete, version lines and payload alike.
    EXPECT_EQ(std::string(static_cast<const char*>(data), size), matching);
    for (const kavri_fwsim_call_t& c : calls()) {
        if (c.function == KAVRI_FWSIM_CONTEXT_CREATE) {
            EXPECT_EQ(c.reserved, 0);
        }
        if (c.function == KAVRI_FWSIM_UPGRADE_FIRMWARE) {
            EXPECT_EQ(c.reserved_pointer, nullptr);
        }
    }
    // More connects than at the time of the write means that the layer probed the tracker
    // afterwards.
    EXPECT_GT(device_connect_count(*probe.runtime), probe.connects_at_write.load());
}

// Refuses new connections from the write on, until at least the time given has
// passed and two connections were refused.
struct refusing_restart {
    fake* runtime = nullptr;
    std::chrono::milliseconds length{2500};
    size_t connects_at_write = 0;
    std::thread restorer;

    // Runs inside the library's write, so the refusal is in force before the layer can send its
    // first probe, as with a device that restarts after its upgrade.
    static void hook(void* self, const char*, const void*, size_t) {
        auto* r = static_cast<refusing_restart*>(self);
        r->runtime->set_connect_response(PRP_ERROR_ENUM_CONNECTION_FAILED,
                                         capabilities::everything().response("KS-1"));
        r->connects_at_write = device_connect_count(*r->runtime);
        // The waiting is left to a thread, because the upgrade cannot go on to its probes until
        // this hook returns. The count is set before the thread starts, so the thread reads it
        // without a race.
        r->restorer = std::thread([r] {
            const auto until = std::chrono::steady_clock::now() + r->length;
            // Goes on until both conditions are met. The time alone would not prove that a probe
            // was refused, and two refusals alone might come too early to test a longer restart.
            while (std::chrono::steady_clock::now() < until ||
                   device_connect_count(*r->runtime) < r->connects_at_write + 2)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            r->runtime->set_connect_response(PRP_ERROR_ENUM_NO_ERROR, capabilities::everything().response("KS-1"));
        });
    }
    // The thread uses this object and the runtime, so it must finish before they go. Destroying a
    // std::thread that is still joinable would also end the program.
    ~refusing_restart() {
        if (restorer.joinable()) restorer.join();
    }
};

TEST_F(FirmwareUpgrade, ProbesGoOnWhileTheRestartedTrackerRefusesConnections) {
    const firmware_upgrade_pauses probing = {0, 0, 500, 20, 0};
    firmware_upgrade_set_pauses(&probing);
    // Connected before the hook is set and before any refusal, so its own connect succeeds.
    KavriRynEyeTracker* tracker = connected("one", "KS-1");
    refusing_restart refusal;
    refusal.runtime = runtimes.back().get();
    control.set_write_hook(refusing_restart::hook, &refusal);
    // Success after refused probes shows that a refusal makes the layer try again and is not taken
    // as the result of the upgrade.
    ASSERT_EQ(upgrade(tracker, matching), KAVRI_RYN_STATUS_OK);
    // Two refused and the one that got through.
    EXPECT_GE(device_connect_count(*refusal.runtime), refusal.connects_at_write + 3);
    EXPECT_EQ(control.write_count("kavri-prp://one"), 1);
}

TEST_F(FirmwareUpgrade, APackageForAnotherDeviceIsRefusedUnwritten) {
    KavriRynEyeTracker* tracker = connected("one", "KS-1");
    // The starting point for the last check, since the tracker's own connect is already in the
    // count.
    const size_t connects = device_connect_count(*runtimes.back());
    // Only the second line differs, "board-B" against "board-A", and that is enough to stop the
    // upgrade after the metadata was read and before the write.
    EXPECT_EQ(upgrade(tracker, package("KAVRI-SIM", "board-B", "1.2.4")),
              KAVRI_RYN_STATUS_FWUPGRADE_PACKAGE_DEVICE_MISMATCH);
    EXPECT_EQ(calls_of(KAVRI_FWSIM_UPGRADE_FIRMWARE), 0u);
    EXPECT_EQ(control.write_count("kavri-prp://one"), 0);
    // Only a successful write is followed by probes.
    EXPECT_EQ(device_connect_count(*runtimes.back()), connects);
}

TEST_F(FirmwareUpgrade, AFailedTrackerGivesItsStatusWithoutAContext) {
    KavriRynEyeTracker* connected_one = nullptr;
    KavriRynEyeTracker* failed = nullptr;
    connected_and_failed(connected_one, failed);
    // The tracker's own status is returned instead of a firmware status, and it is read before a
    // context is created, as the next count shows.
    EXPECT_EQ(upgrade(failed, matching), KAVRI_RYN_STATUS_VL_CONNECTION_FAILED);
    EXPECT_EQ(calls_of(KAVRI_FWSIM_CONTEXT_CREATE), 0u);
}

// Takes the place of the status reader during an upgrade, which fixes the tracker in the
// connecting state without having to catch that moment in a race.
int still_connecting(KavriRynEyeTracker*) { return KAVRI_RYN_STATUS_UNINITIALIZED; }

TEST_F(FirmwareUpgrade, ATrackerStillConnectingIsUpgradedWithoutPausesOrProbes) {
    // Pauses long enough that taking one would outlast the test's time limit.
    const firmware_upgrade_pauses long_waits = {600000, 0, 600000, 20, 600000};
    firmware_upgrade_set_pauses(&long_waits);
    // Changes only what the upgrade sees. The wait in connected() still observes the real status
    // and can reach OK.
    firmware_upgrade_set_status_reader(still_connecting);
    KavriRynEyeTracker* tracker = connected("one", "KS-1");
    const size_t connects = device_connect_count(*runtimes.back());
    EXPECT_EQ(upgrade(tracker, matching), KAVRI_RYN_STATUS_OK);
    EXPECT_EQ(control.write_count("kavri-prp://one"), 1);
    // The write went through, but no probe followed: a tracker that was not connected beforehand
    // is not waited for afterwards.
    EXPECT_EQ(device_connect_count(*runtimes.back()), connects);
}

TEST_F(FirmwareUpgrade, TwoTrackersAreUpgradedAtOnce) {
    KavriRynEyeTracker* trackers[2] = {connected("one", "KS-1"), connected("two", "KS-2")};
    for (int round = 0; round < 3; ++round) {
        int results[2] = {-1, -1};
        // Each side writes only its own result, and both are read after the join, so the array
        // needs no lock. The threads share one loaded library, whose use by one must survive the
        // other's unloading.
        std::thread others([&] { results[1] = upgrade(trackers[1], matching); });
        results[0] = upgrade(trackers[0], matching);
        others.join();
        EXPECT_EQ(results[0], KAVRI_RYN_STATUS_OK);
        EXPECT_EQ(results[1], KAVRI_RYN_STATUS_OK);
    }
    // Writes are counted by address, so three for each tracker shows that no round wrote to the
    // wrong one or was dropped.
    EXPECT_EQ(control.write_count("kavri-prp://one"), 3);
    EXPECT_EQ(control.write_count("kavri-prp://two"), 3);
    EXPECT_EQ(control.open_contexts(), 0);
}

}  // namespace
}  // namespace research_test
