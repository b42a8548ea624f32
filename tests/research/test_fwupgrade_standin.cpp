// The stand-in firmware-upgrade library, loaded the way the research layer
// loads the real one: by path, all symbols resolved, local, closed after use.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "fwsim_control.h"
#include "research/fwupgrade_library.h"

namespace {

// The order is part of the contract: an index here is also the function number passed to
// set_result in EachFunctionAnswersTheCodeItIsGiven, and it pairs with the without_ directories in
// EachLoadsWithItsFunctionsAndUnloadsWhenLetGo. Reordering one without the other makes those tests
// blame the wrong function.
const char* const kFunctions[KAVRI_FWSIM_FUNCTION_COUNT] = {
    KAVRI_FWUPGRADE_CONTEXT_CREATE, KAVRI_FWUPGRADE_GET_EYE_TRACKER_METADATA, KAVRI_FWUPGRADE_GET_PACKAGE_METADATA,
    KAVRI_FWUPGRADE_UPGRADE_FIRMWARE, KAVRI_FWUPGRADE_CONTEXT_DESTROY};

// Variants share one file name and differ by directory. The last "/" joins the macro by literal
// concatenation, so the macro has to stay a string literal.
std::string variant(const std::string& dir) { return std::string(KAVRI_FWSIM_DIR) + "/" + dir + "/" KAVRI_FWUPGRADE_LIBRARY_NAME; }

// RTLD_NOLOAD loads nothing: it yields a handle if the library is already resident, else null.
// That handle counts as a reference, so without the dlclose the check itself would keep the
// library loaded.
bool is_loaded(const std::string& path) {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr) dlclose(h);
    return h != nullptr;
}

// One load of a variant, as the layer makes it for each call.
struct Library {
    void* handle = nullptr;
    kavri_fwupgrade_context_create_fn* create = nullptr;
    kavri_fwupgrade_get_eye_tracker_metadata_fn* tracker_metadata = nullptr;
    kavri_fwupgrade_get_package_metadata_fn* package_metadata = nullptr;
    kavri_fwupgrade_upgrade_firmware_fn* upgrade = nullptr;
    kavri_fwupgrade_context_destroy_fn* destroy = nullptr;

    // A failed load returns early with every pointer still null, so a caller checks handle before
    // calling through the others. A symbol the library lacks leaves just its own pointer null.
    explicit Library(const std::string& path) {
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return;
        create = reinterpret_cast<kavri_fwupgrade_context_create_fn*>(dlsym(handle, KAVRI_FWUPGRADE_CONTEXT_CREATE));
        tracker_metadata = reinterpret_cast<kavri_fwupgrade_get_eye_tracker_metadata_fn*>(
            dlsym(handle, KAVRI_FWUPGRADE_GET_EYE_TRACKER_METADATA));
        package_metadata = reinterpret_cast<kavri_fwupgrade_get_package_metadata_fn*>(
            dlsym(handle, KAVRI_FWUPGRADE_GET_PACKAGE_METADATA));
        upgrade = reinterpret_cast<kavri_fwupgrade_upgrade_firmware_fn*>(dlsym(handle, KAVRI_FWUPGRADE_UPGRADE_FIRMWARE));
        destroy = reinterpret_cast<kavri_fwupgrade_context_destroy_fn*>(dlsym(handle, KAVRI_FWUPGRADE_CONTEXT_DESTROY));
    }
    // Gives up one reference. The library stays resident while another handle, such as the
    // control's, is open; the function pointers must not be used after this in either case.
    ~Library() {
        if (handle != nullptr) dlclose(handle);
    }
    // A copy would close the same handle twice and drop a reference that belongs to someone else.
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
};

// Index 0 is the complete library; index v above 0 is the variant lacking kFunctions[v - 1]. For v
// = 3 the lookup must fail for f = 2, the package metadata function, and succeed for the other
// four.
TEST(FwsimVariants, EachLoadsWithItsFunctionsAndUnloadsWhenLetGo) {
    std::vector<std::string> dirs = {"lib"};
    for (const char* f : kFunctions) dirs.push_back(std::string("without_") + f);
    for (size_t v = 0; v < dirs.size(); ++v) {
        SCOPED_TRACE(dirs[v]);
        const std::string path = variant(dirs[v]);
        {
            // The inner scope ends the Library before the final is_loaded check; in the same scope
            // its handle would still hold the library.
            Library lib(path);
            ASSERT_NE(lib.handle, nullptr) << dlerror();
            for (size_t f = 0; f < KAVRI_FWSIM_FUNCTION_COUNT; ++f) {
                bool left_out = v > 0 && f == v - 1;
                EXPECT_EQ(dlsym(lib.handle, kFunctions[f]) == nullptr, left_out) << kFunctions[f];
            }
            kavri_fwsim_control_t control;
            ASSERT_EQ(kavri_fwsim_control_open(&control, path.c_str()), 0);
            EXPECT_EQ(control.open_contexts(), 0);
            kavri_fwsim_control_close(&control);
            // Closing the control gives back just its own reference, so the one held by lib must
            // still keep the library in.
            EXPECT_TRUE(is_loaded(path));
        }
        EXPECT_FALSE(is_loaded(path));
    }
}

TEST(FwsimVariants, UnresolvedAndNotALibraryDoNotLoad) {
    const std::string unresolved = variant("unresolved");
    // Clears any error left by an earlier call, so that the text read below belongs to this
    // dlopen.
    dlerror();
    EXPECT_EQ(dlopen(unresolved.c_str(), RTLD_NOW | RTLD_LOCAL), nullptr);
    const char* why = dlerror();
    ASSERT_NE(why, nullptr);
    // This is the wording of glibc's loader. It shows that the load failed on a symbol and not,
    // say, on a missing file.
    EXPECT_NE(std::strstr(why, "undefined symbol"), nullptr) << why;
    // It is a library all the same: loaded lazily it comes up, and goes again.
    void* lazy = dlopen(unresolved.c_str(), RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(lazy, nullptr) << dlerror();
    // Looks the function up without calling it. Lazy binding puts off resolving functions until
    // their first call, which is why this load succeeds where RTLD_NOW fails.
    EXPECT_NE(dlsym(lazy, KAVRI_FWUPGRADE_CONTEXT_CREATE), nullptr);
    dlclose(lazy);
    EXPECT_FALSE(is_loaded(unresolved));

    EXPECT_EQ(dlopen(variant("not_a_library").c_str(), RTLD_NOW | RTLD_LOCAL), nullptr);
    EXPECT_NE(dlerror(), nullptr);
}

// A name without a slash makes dlopen search the system's library directories, while variant()
// gives a path that is used as it is. A library of this name installed on the machine would make
// this test fail.
TEST(FwsimVariants, NoneIsOnTheSearchPath) {
    EXPECT_EQ(dlopen(KAVRI_FWUPGRADE_LIBRARY_NAME, RTLD_NOW | RTLD_LOCAL), nullptr);
}

// The test holds lib/ through the control; each step loads it again as the
// layer would, and the state lasts across those loads.
class Fwsim : public ::testing::Test {
protected:
    // The reset gives each test an empty call log and default answers. It has to follow the open,
    // which fills in the control's function pointers.
    void SetUp() override {
        ASSERT_EQ(kavri_fwsim_control_open(&control, path.c_str()), 0) << dlerror();
        control.reset();
    }
    // Library objects in a test body are gone by now, so once the control is closed nothing should
    // hold the library. A handle leaked by a test shows up here.
    void TearDown() override {
        kavri_fwsim_control_close(&control);
        EXPECT_FALSE(is_loaded(path));
    }

    // Static, so that it fits a plain function pointer; the vector arrives through context. The
    // text is copied into a string, so it outlives the caller's buffer.
    static void on_log(void* context, const char* text) { static_cast<std::vector<std::string>*>(context)->push_back(text); }

    // Uses EXPECT because ASSERT cannot return from a function with a result. After a refused
    // create the caller may get null. The caller has to destroy the context.
    void* open_context(Library& lib, const char* address) {
        void* context = nullptr;
        EXPECT_EQ(lib.create(&context, address, 0, &log), 0);
        return context;
    }

    // Takes a snapshot in call order, oldest first. Calls made through the control do not appear
    // in it.
    std::vector<kavri_fwsim_call_t> calls() {
        std::vector<kavri_fwsim_call_t> out(control.call_count());
        for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(control.get_call(i, &out[i]), 0);
        return out;
    }

    const std::string path = variant("lib");
    kavri_fwsim_control_t control{};
    std::vector<std::string> lines;
    // Initialised as context, then function. Tests compare the addresses of this struct and of
    // lines with what the library recorded, so both must stay in place during a test.
    const kavri_fwupgrade_log_t log = {&lines, on_log};
};

// A block is a row of fixed-size fields; with 512 bytes each, field 2 starts at byte 1024. strnlen
// stops at the field's end, because a text may fill its field with no terminator and strlen would
// run on into the next one.
std::string text_of(const char* block, int index) {
    const char* field = block + index * KAVRI_FWUPGRADE_TEXT_SIZE;
    return std::string(field, strnlen(field, KAVRI_FWUPGRADE_TEXT_SIZE));
}

TEST_F(Fwsim, ACheckAsTheLayerMakesItLogsEachCallAndOutlivesTheUnload) {
    void* context_seen = nullptr;
    const std::string package = "KAVRI-SIM\nboard-A\n1.2.4\nfirmware bytes";
    {
        Library lib(path);
        ASSERT_NE(lib.handle, nullptr);
        void* context = open_context(lib, "tracker-1");
        ASSERT_NE(context, nullptr);
        // Kept as a bare value to compare with the call log after the context is destroyed; it is
        // not dereferenced.
        context_seen = context;
        EXPECT_EQ(control.open_contexts(), 1);

        char tracker[KAVRI_FWUPGRADE_METADATA_SIZE] = {};
        ASSERT_EQ(lib.tracker_metadata(context, tracker), 0);
        EXPECT_EQ(text_of(tracker, 0), "KAVRI-SIM");
        EXPECT_EQ(text_of(tracker, 1), "board-A");
        EXPECT_EQ(text_of(tracker, 2), "1.2.3");

        char block[KAVRI_FWUPGRADE_METADATA_SIZE] = {};
        ASSERT_EQ(lib.package_metadata(package.data(), package.size(), block), 0);
        EXPECT_EQ(text_of(block, 2), "1.2.4");

        EXPECT_EQ(lib.destroy(context), 0);
    }
    EXPECT_TRUE(is_loaded(path));
    EXPECT_EQ(control.open_contexts(), 0);
    // The package call is given no context, yet its line is expected to carry tracker-1, the
    // address of the context open at that moment.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "fwsim kavri_fwupgrade_context_create tracker-1",
                         "fwsim kavri_fwupgrade_get_eye_tracker_metadata tracker-1",
                         "fwsim kavri_fwupgrade_get_package_metadata tracker-1",
                         "fwsim kavri_fwupgrade_context_destroy tracker-1",
                     }));

    auto log_of = calls();
    ASSERT_EQ(log_of.size(), 4u);
    EXPECT_EQ(log_of[0].function, KAVRI_FWSIM_CONTEXT_CREATE);
    EXPECT_TRUE(log_of[0].address_given);
    EXPECT_STREQ(log_of[0].address, "tracker-1");
    EXPECT_EQ(log_of[0].reserved, 0);
    EXPECT_EQ(log_of[0].log, &log);
    EXPECT_EQ(log_of[0].log_context, &lines);
    EXPECT_EQ(log_of[0].log_function, &Fwsim::on_log);
    EXPECT_EQ(log_of[1].function, KAVRI_FWSIM_GET_EYE_TRACKER_METADATA);
    EXPECT_EQ(log_of[1].context, context_seen);
    EXPECT_EQ(log_of[2].function, KAVRI_FWSIM_GET_PACKAGE_METADATA);
    // Compares pointers, not bytes: the log must hold the very buffer the caller passed.
    EXPECT_EQ(log_of[2].package, package.data());
    EXPECT_EQ(log_of[2].size, package.size());
    EXPECT_EQ(log_of[3].function, KAVRI_FWSIM_CONTEXT_DESTROY);
    EXPECT_EQ(log_of[3].context, context_seen);
}

TEST_F(Fwsim, RefusedArguments) {
    Library lib(path);
    // A marker value: create must leave the output untouched when it refuses, which the comparison
    // below confirms.
    void* context = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(lib.create(&context, "", 0, &log), 4);
    EXPECT_EQ(lib.create(&context, nullptr, 0, &log), 4);
    EXPECT_EQ(context, reinterpret_cast<void*>(0x1));
    EXPECT_EQ(lib.create(nullptr, "tracker-1", 0, &log), 5);
    EXPECT_EQ(control.open_contexts(), 0);
    auto log_of = calls();
    // Refused calls are logged too. Entry 1 is the one with the null address, and address_given
    // tells it from the empty one.
    ASSERT_EQ(log_of.size(), 3u);
    EXPECT_FALSE(log_of[1].address_given);

    // A valid address that create did not hand out, so the library has to recognise its own
    // contexts instead of just testing for null.
    int not_a_context = 0;
    char block[KAVRI_FWUPGRADE_METADATA_SIZE];
    EXPECT_EQ(lib.tracker_metadata(&not_a_context, block), 5);
    EXPECT_EQ(lib.upgrade(&not_a_context, "x", 1, nullptr), 5);
    EXPECT_EQ(lib.destroy(&not_a_context), 5);
    void* real = open_context(lib, "tracker-1");
    EXPECT_EQ(lib.tracker_metadata(real, nullptr), 5);
    // The package is sound, three lines in 5 bytes, so the null block is the sole reason for the
    // 5.
    EXPECT_EQ(lib.package_metadata("a\nb\nc", 5, nullptr), 5);
    EXPECT_EQ(lib.destroy(real), 0);
    // The same pointer again: once destroyed, it no longer counts as a context.
    EXPECT_EQ(lib.destroy(real), 5);
}

TEST_F(Fwsim, TrackerMetadataPerAddress) {
    // Overrides one address. tracker-1 must keep the defaults even while both contexts are open.
    ASSERT_EQ(control.set_tracker_metadata("tracker-2", "KAVRI-X", "board-B", "2.0.0"), 0);
    Library lib(path);
    void* one = open_context(lib, "tracker-1");
    void* two = open_context(lib, "tracker-2");
    char block[KAVRI_FWUPGRADE_METADATA_SIZE] = {};
    ASSERT_EQ(lib.tracker_metadata(two, block), 0);
    EXPECT_EQ(text_of(block, 0), "KAVRI-X");
    EXPECT_EQ(text_of(block, 1), "board-B");
    EXPECT_EQ(text_of(block, 2), "2.0.0");
    ASSERT_EQ(lib.tracker_metadata(one, block), 0);
    EXPECT_EQ(text_of(block, 0), "KAVRI-SIM");
    EXPECT_EQ(text_of(block, 2), "1.2.3");
    EXPECT_EQ(control.open_contexts(), 2);
    lib.destroy(one);
    lib.destroy(two);
}

// A third line must either have bytes or end in a newline. "a\nb\n\n" passes with an empty third
// text, while "a\nb\n" stops before a third line begins and gets 5.
TEST_F(Fwsim, PackageMetadataAreItsFirstThreeLines) {
    const std::string long_line(600, 'v');
    struct Case {
        std::string package;
        int result;
        const char* texts[3];
    } cases[] = {
        {"KAVRI-SIM\nboard-A\n1.2.4", 0, {"KAVRI-SIM", "board-A", "1.2.4"}},
        {"a\nb\nc\nd\n", 0, {"a", "b", "c"}},
        {"a\n\nc", 0, {"a", "", "c"}},
        {"a\nb\n\n", 0, {"a", "b", ""}},
        {"a\nb\n", 5, {}},
        {"a\nb", 5, {}},
        {"a", 5, {}},
        {"", 5, {}},
        {"a\nb\n" + long_line, 0, {"a", "b", nullptr}},
    };
    Library lib(path);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.package.substr(0, 40));
        char block[KAVRI_FWUPGRADE_METADATA_SIZE] = {};
        ASSERT_EQ(lib.package_metadata(c.package.data(), c.package.size(), block), c.result);
        // A refused package has no texts to compare; its entries in the table are null.
        if (c.result != 0) continue;
        for (int i = 0; i < 3; ++i) {
            // Null marks the 600-character line. It is expected cut to 511 characters, which
            // leaves one byte of the 512-byte field for the terminator.
            EXPECT_EQ(text_of(block, i), c.texts[i] != nullptr ? c.texts[i] : long_line.substr(0, 511));
        }
    }
}

TEST_F(Fwsim, ATextCanFillItsFieldWithoutATerminator) {
    Library lib(path);
    void* context = open_context(lib, "tracker-1");
    const std::string package = "KAVRI-SIM\nboard-A\n1.2.4";
    char block[KAVRI_FWUPGRADE_METADATA_SIZE];

    control.set_unterminated_text(KAVRI_FWSIM_BLOCK_TRACKER, 2, 'x');
    ASSERT_EQ(lib.tracker_metadata(context, block), 0);
    // The 5 characters of the version plus 507 fillers make exactly 512, leaving no room for a
    // terminator.
    EXPECT_EQ(text_of(block, 2), "1.2.3" + std::string(507, 'x'));
    EXPECT_EQ(text_of(block, 0), "KAVRI-SIM");
    ASSERT_EQ(lib.package_metadata(package.data(), package.size(), block), 0);
    EXPECT_EQ(text_of(block, 2), "1.2.4");

    // One setting holds at a time: choosing the package block ends the tracker's filling, as the
    // tracker read below shows. Here 9 characters plus 503 fillers make 512.
    control.set_unterminated_text(KAVRI_FWSIM_BLOCK_PACKAGE, 0, '#');
    ASSERT_EQ(lib.package_metadata(package.data(), package.size(), block), 0);
    EXPECT_EQ(text_of(block, 0), "KAVRI-SIM" + std::string(503, '#'));
    ASSERT_EQ(lib.tracker_metadata(context, block), 0);
    EXPECT_EQ(text_of(block, 2), "1.2.3");

    control.set_unterminated_text(KAVRI_FWSIM_BLOCK_NONE, 0, 0);
    ASSERT_EQ(lib.package_metadata(package.data(), package.size(), block), 0);
    EXPECT_EQ(text_of(block, 0), "KAVRI-SIM");
    lib.destroy(context);
}

TEST_F(Fwsim, EachFunctionAnswersTheCodeItIsGiven) {
    // The codes differ from one another, so a wrong answer can be traced to the function it was
    // meant for.
    const int codes[KAVRI_FWSIM_FUNCTION_COUNT] = {7, -1, 12, 3, 99};
    const std::string package = "KAVRI-SIM\nboard-A\n1.2.3";
    for (int f = 0; f < KAVRI_FWSIM_FUNCTION_COUNT; ++f) {
        SCOPED_TRACE(kFunctions[f]);
        // Drops the code, contexts and writes of the previous round; otherwise an earlier function
        // would go on failing.
        control.reset();
        control.set_result(f, codes[f]);
        Library lib(path);
        void* context = nullptr;
        int created = lib.create(&context, "tracker-1", 0, &log);
        char block[KAVRI_FWUPGRADE_METADATA_SIZE];
        EXPECT_EQ(created, f == KAVRI_FWSIM_CONTEXT_CREATE ? codes[f] : 0);
        // With create refused, context stays null and calls that need one answer 5. Round f = 0
        // thus gives 7, 5, 0, 5 and no destroy; round f = 1 gives 0, -1, 0, 0, 0.
        EXPECT_EQ(lib.tracker_metadata(context, block), f == 1 ? codes[f] : created == 0 ? 0 : 5);
        EXPECT_EQ(lib.package_metadata(package.data(), package.size(), block), f == 2 ? codes[f] : 0);
        EXPECT_EQ(lib.upgrade(context, package.data(), package.size(), nullptr), f == 3 ? codes[f] : created == 0 ? 0 : 5);
        // A write is kept just when upgrade answers 0, so the count is 0 both when upgrade is
        // given a code and when there was no context.
        EXPECT_EQ(control.write_count("tracker-1"), f == 3 || created != 0 ? 0 : 1);
        if (created == 0) {
            EXPECT_EQ(lib.destroy(context), f == 4 ? codes[f] : 0);
        }
        // Destroy closes the context whatever it answers.
        EXPECT_EQ(control.open_contexts(), 0);
    }
}

TEST_F(Fwsim, AFunctionCanBeSlowed) {
    control.set_delay_ms(KAVRI_FWSIM_GET_PACKAGE_METADATA, 60);
    Library lib(path);
    char block[KAVRI_FWUPGRADE_METADATA_SIZE];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lib.package_metadata("a\nb\nc", 5, block), 0);
    // Checks a lower bound on a monotonic clock, so neither a busy machine nor a change of the
    // system time can fail it.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
}

struct HookSeen {
    kavri_fwsim_control_t* control;
    std::vector<std::string> addresses;
    std::vector<int> writes_kept_before;
};

// Runs inside upgrade. The bytes are copied using size, since the package need not end in a zero.
void on_write(void* user_data, const char* address, const void* package, size_t size) {
    auto* seen = static_cast<HookSeen*>(user_data);
    seen->addresses.push_back(address + std::string(":") + std::string(static_cast<const char*>(package), size));
    // Calls back into the library during the write, so upgrade must not hold a lock here that
    // write_count needs. The count excludes the write in progress.
    seen->writes_kept_before.push_back(seen->control->write_count(address));
}

TEST_F(Fwsim, WritesAreKeptPerAddressWithTheHookRunInside) {
    HookSeen seen{&control, {}, {}};
    control.set_write_hook(on_write, &seen);
    Library lib(path);
    void* one = open_context(lib, "tracker-1");
    void* two = open_context(lib, "tracker-2");
    int reserved_marker = 0;
    EXPECT_EQ(lib.upgrade(one, "first", 5, &reserved_marker), 0);
    EXPECT_EQ(lib.upgrade(one, "second", 6, nullptr), 0);
    EXPECT_EQ(lib.upgrade(two, "other", 5, nullptr), 0);
    control.set_result(KAVRI_FWSIM_UPGRADE_FIRMWARE, 9);
    // The hook still runs for a write that is answered with a code, but that write is not kept:
    // four hook calls, three writes kept.
    EXPECT_EQ(lib.upgrade(two, "refused", 7, nullptr), 9);

    EXPECT_EQ(seen.addresses, (std::vector<std::string>{"tracker-1:first", "tracker-1:second", "tracker-2:other",
                                                        "tracker-2:refused"}));
    // Counts are per address: 0 then 1 for tracker-1, and 0 then 1 for tracker-2.
    EXPECT_EQ(seen.writes_kept_before, (std::vector<int>{0, 1, 0, 1}));
    EXPECT_EQ(control.write_count("tracker-1"), 2);
    EXPECT_EQ(control.write_count("tracker-2"), 1);
    EXPECT_EQ(control.write_count("tracker-3"), 0);
    const void* data = nullptr;
    size_t size = 0;
    ASSERT_EQ(control.get_write("tracker-1", 1, &data, &size), 0);
    EXPECT_EQ(std::string(static_cast<const char*>(data), size), "second");
    // Writes are indexed from zero, so with two kept, index 2 is past the end.
    EXPECT_EQ(control.get_write("tracker-1", 2, &data, &size), -1);

    auto log_of = calls();
    // Two creates and four upgrades, the refused one included, which puts the first upgrade at
    // index 2.
    ASSERT_EQ(log_of.size(), 6u);
    EXPECT_EQ(log_of[2].function, KAVRI_FWSIM_UPGRADE_FIRMWARE);
    EXPECT_EQ(log_of[2].context, one);
    EXPECT_EQ(log_of[2].size, 5u);
    EXPECT_EQ(log_of[2].reserved_pointer, &reserved_marker);
    lib.destroy(one);
    lib.destroy(two);
}

}  // namespace
