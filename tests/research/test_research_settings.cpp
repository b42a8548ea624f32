// Device settings and geometry through the whole stack: research layer,
// streaming client, embedded service, legacy module and the simulated tracker.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kavri/kavri_config.h"
#include "research/research_calibration_result.h"
#include "research/status.h"
#include "research_fixture.h"
#include "sim/tracker/sim_tracker.h"

// Fills twelve sizes and offsets as the C compiler sees them, in the order of the arrays in the
// layout test. An array parameter is a pointer, so the caller has to supply room for all twelve.
extern "C" void research_api_c_layout(size_t out[12]);

namespace research_test {
namespace {

// Written from the field lists: floats and int32s of 4 bytes, pointers and sizes of 8.
TEST(ResearchApiHeader, RecordsHaveTheSameLayoutInCAndCpp) {
    size_t c[12];
    research_api_c_layout(c);
    // Three corners of three floats make 36 bytes, with the third corner at 24. Eight corners make
    // 96, with the last at 7 * 12 = 84. A calibration sample has eight 4-byte fields, so its
    // validities, fifth and eighth, lie at 16 and 28.
    const size_t want[12] = {36, 24, 96, 84, 24, 32, 16, 28, 16, 8, 16, 8};
    const size_t cpp[12] = {sizeof(KavriRynDisplayAreaCorners),
                            offsetof(KavriRynDisplayAreaCorners, top_right),
                            sizeof(KavriResearchTrackBox),
                            offsetof(KavriResearchTrackBox, front_upper_right),
                            sizeof(KavriResearchHmdLensConfiguration),
                            sizeof(KavriRynCalibrationSample),
                            offsetof(KavriRynCalibrationSample, left_validity),
                            offsetof(KavriRynCalibrationSample, right_validity),
                            sizeof(KavriResearchCalibrationData),
                            offsetof(KavriResearchCalibrationData, size),
                            sizeof(KavriResearchSdkVersion),
                            offsetof(KavriResearchEyeTrackingModes, count)};
    // Both sides are compared with the written numbers and not with each other, so a layout that
    // changed in C and C++ alike is still noticed.
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(c[i], want[i]);
        EXPECT_EQ(cpp[i], want[i]);
    }
}

// Every settings call of the lower layer with valid pointers, and which of them
// take a pointer the layer must refuse when NULL.
struct ryn_call {
    // Labels the trace, since one loop runs all the calls and a failing line number alone would
    // not tell which call it was.
    const char* name;
    std::function<int(KavriRynEyeTracker*)> valid;
    std::function<int(KavriRynEyeTracker*)> null_pointer;  // empty: no pointer is tested
};

std::vector<ryn_call> settings_calls() {
    // The returned functions use these buffers after this function has ended, so they are static.
    // They are shared by all calls in the list, which therefore must not run on several threads at
    // once.
    static float hz[8];
    static int count;
    static char modes[4][KAVRI_RYN_EYE_TRACKING_MODE_SIZE];
    static char text[KAVRI_RYN_STATE_STRING_SIZE];
    static KavriResearchTrackBox box;
    static KavriResearchDisplayArea area;
    static KavriRynDisplayAreaCorners corners;
    static KavriResearchHmdLensConfiguration lens;
    static kavri_geometry_mounting_t mounting;
    // The valid forms are run with a null tracker, or with the layer down, so the setters among
    // them do not reach a device and the zeroed corners and lens are not written anywhere.
    return {
        {"get_all_gaze_output_frequencies",
         [](KavriRynEyeTracker* t) { return kavri_ryn_get_all_gaze_output_frequencies(t, hz, 8, &count); },
         [](KavriRynEyeTracker* t) { return kavri_ryn_get_all_gaze_output_frequencies(t, hz, 8, nullptr); }},
        {"get_gaze_output_frequency", [](KavriRynEyeTracker* t) { return kavri_ryn_get_gaze_output_frequency(t, hz); },
         [](KavriRynEyeTracker* t) { return kavri_ryn_get_gaze_output_frequency(t, nullptr); }},
        {"set_gaze_output_frequency", [](KavriRynEyeTracker* t) { return kavri_ryn_set_gaze_output_frequency(t, 120); },
         {}},
        {"get_all_eye_tracking_modes",
         [](KavriRynEyeTracker* t) { return kavri_ryn_get_all_eye_tracking_modes(t, modes[0], 4, &count); },
         [](KavriRynEyeTracker* t) { return kavri_ryn_get_all_eye_tracking_modes(t, modes[0], 4, nullptr); }},
        {"get_eye_tracking_mode", [](KavriRynEyeTracker* t) { return kavri_ryn_get_eye_tracking_mode(t, modes[0]); },
         [](KavriRynEyeTracker* t) { return kavri_ryn_get_eye_tracking_mode(t, nullptr); }},
        {"set_eye_tracking_mode", [](KavriRynEyeTracker* t) { return kavri_ryn_set_eye_tracking_mode(t, "Default"); },
         [](KavriRynEyeTracker* t) { return kavri_ryn_set_eye_tracking_mode(t, nullptr); }},
        {"set_device_name", [](KavriRynEyeTracker* t) { return kavri_ryn_set_device_name(t, "name"); },
         [](KavriRynEyeTracker* t) { return kavri_ryn_set_device_name(t, nullptr); }},
        {"get_track_box", [](KavriRynEyeTracker* t) { return kavri_ryn_get_track_box(t, &box); },
         [](KavriRynEyeTracker* t) { return kavri_ryn_get_track_box(t, nullptr); }},
        {"get_display_area", [](KavriRynEyeTracker* t) { return kavri_ryn_get_display_area(t, &area); },
         [](KavriRynEyeTracker* t) { return kavri_ryn_get_display_area(t, nullptr); }},
        {"get_display_area_coordinates",
         [](KavriRynEyeTracker* t) { return kavri_ryn_get_display_area_coordinates(t, &corners); },
         [](KavriRynEyeTracker* t) { return kavri_ryn_get_display_area_coordinates(t, nullptr); }},
        {"set_display_area_coordinates",
         [](KavriRynEyeTracker* t) { return kavri_ryn_set_display_area_coordinates(t, &corners); },
         [](KavriRynEyeTracker* t) { return kavri_ryn_set_display_area_coordinates(t, nullptr); }},
        {"get_hmd_lens_configuration", [](KavriRynEyeTracker* t) { return kavri_ryn_get_hmd_lens_configuration(t, &lens); },
         [](KavriRynEyeTracker* t) { return kavri_ryn_get_hmd_lens_configuration(t, nullptr); }},
        {"set_hmd_lens_configuration", [](KavriRynEyeTracker* t) { return kavri_ryn_set_hmd_lens_configuration(t, &lens); },
         [](KavriRynEyeTracker* t) { return kavri_ryn_set_hmd_lens_configuration(t, nullptr); }},
        {"get_geometry_mounting", [](KavriRynEyeTracker* t) { return kavri_ryn_get_geometry_mounting(t, &mounting); },
         [](KavriRynEyeTracker* t) { return kavri_ryn_get_geometry_mounting(t, nullptr); }},
        {"get_state_string", [](KavriRynEyeTracker* t) { return kavri_ryn_get_state_string(t, 0, text); }, {}},
    };
}

// A NULL tracker, and each pointer a call names, gives 10 on a connected tracker.
void expect_null_arguments_refused(const std::vector<ryn_call>& calls, KavriRynEyeTracker* t) {
    for (const ryn_call& c : calls) {
        SCOPED_TRACE(c.name);
        // One argument is wrong at a time. Here the pointers are good and the tracker is null;
        // below the tracker is good and a pointer is null, so each check is tested alone.
        EXPECT_EQ(c.valid(nullptr), KAVRI_RYN_STATUS_INVALID_PARAMETER);
        // Calling an empty std::function throws, so calls without a tested pointer are passed
        // over.
        if (c.null_pointer) {
            EXPECT_EQ(c.null_pointer(t), KAVRI_RYN_STATUS_INVALID_PARAMETER);
        }
    }
}

// Never dereferenced: the layer refuses before it looks at the tracker.
KavriRynEyeTracker* const not_a_tracker = reinterpret_cast<KavriRynEyeTracker*>(uintptr_t{0x1000});

TEST(ResearchSettingsLayerDown, EveryCallAnswersNotInitializedBeforeStartAndAfterTerminate) {
    fresh_directory directory;
    // Run twice, before the first initialization and after a full start and stop, so that a state
    // left behind by terminate would be found. The text in the trace tells the two runs apart.
    auto check = [](const char* when) {
        for (const ryn_call& c : settings_calls()) {
            SCOPED_TRACE(std::string(when) + " " + c.name);
            EXPECT_EQ(c.valid(not_a_tracker), KAVRI_RYN_STATUS_NOT_INITIALIZED);
            if (c.null_pointer) {
                // Two things are wrong here, the null pointer and the layer being down. The answer
                // is NOT_INITIALIZED, so that check comes before the arguments are looked at.
                EXPECT_EQ(c.null_pointer(not_a_tracker), KAVRI_RYN_STATUS_NOT_INITIALIZED);
            }
        }
    };
    // The first check means something only while the layer is down, so a layer left running by an
    // earlier test stops this one here.
    ASSERT_EQ(kavri_ryn_initialized.load(), 0);
    check("before initialize");
    ASSERT_EQ(kavri_ryn_initialize(), KAVRI_RYN_STATUS_OK);
    ASSERT_EQ(kavri_ryn_terminate(), KAVRI_RYN_STATUS_OK);
    check("after terminate");
}

// A notification the layer raised, with its value.
struct raised {
    int type;
    float frequency;
};

// Records the notifications of one tracker. The callback finds its object through a static
// pointer, so only one capture may be watching at a time; a second would take over the first one's
// notifications.
class settings_capture {
public:
    void watch(KavriRynEyeTracker* tracker) {
        // Set before the registration, so that a notification arriving at once already finds its
        // object.
        current = this;
        add_internal_notification_callback(reinterpret_cast<uintptr_t>(this), tracker, receive);
    }
    ~settings_capture() {
        // The callback is removed before the pointer is cleared, the reverse of watch(), so new
        // notifications stop before their target goes away.
        remove_internal_notification_callback(reinterpret_cast<uintptr_t>(this));
        current = nullptr;
    }
    // Returns a copy made under the lock, because notifications may still arrive while the test
    // looks at the result.
    std::vector<raised> seen() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return seen_;
    }

private:
    static void receive(KavriRynNotification* n, uintptr_t) {
        settings_capture* self = current.load();
        if (self == nullptr) return;
        std::lock_guard<std::mutex> hold(self->mutex_);
        // The frequency is copied for every type of notification. The calibration test looks at
        // the type alone.
        self->seen_.push_back({n->notification_type, n->value.gaze_output_frequency});
    }
    static inline std::atomic<settings_capture*> current{nullptr};
    mutable std::mutex mutex_;
    std::vector<raised> seen_;
};

// Runs the layer against a simulated tracker that each test creates through connect(). Tests that
// use the fake runtime instead leave sim_ empty, which the teardown accepts.
class ResearchSettings : public tracker_layer {
protected:
    void SetUp() override {
        // Skipping returns before the base class is set up. TearDown still runs after a skip,
        // which is why it tests the same condition.
        if (!KAVRI_EMBEDDED_SERVICE) GTEST_SKIP() << "this build's streaming client refuses legacy addresses";
        tracker_layer::SetUp();
    }
    void TearDown() override {
        if (!KAVRI_EMBEDDED_SERVICE) return;
        // The cached trackers go first, then the simulator they talk to, and the layer last. Tests
        // that connect a second time repeat the first two steps in the same order.
        eyetrackercache_clear();
        sim_.reset();
        tracker_layer::TearDown();
    }

    // Starts a simulator and returns its tracker once the layer reports it as ready. The address
    // is the same each time, so a second connection in one test needs the cache cleared and sim_
    // reset first. The options are taken by value because the address is filled in here.
    KavriRynEyeTracker* connect(kavri_sim::sim_options options = {}) {
        options.listen = "kavri-ktp://research-settings";
        sim_ = std::make_unique<kavri_sim::sim_tracker>(options);
        std::string error;
        // The function returns a value, so the fatal ASSERT forms, which need a void function,
        // cannot be used. The error text is shown when the start fails.
        EXPECT_TRUE(sim_->start(&error)) << error;
        KavriRynEyeTracker* t = report(options.listen);
        EXPECT_TRUE(settles_at(t, KAVRI_RYN_STATUS_OK));
        return t;
    }

    // Everything the dispatch thread had queued before this has been delivered.
    void drain_dispatch() {
        // The number makes each marker text new, so a line logged by an earlier drain cannot end
        // the wait.
        static int marker = 0;
        const std::string text = "settings test marker " + std::to_string(++marker);
        // The log line passes through the same dispatch queue as the notifications, so once it has
        // come out, those queued before it have been delivered.
        log_message(2, "%s", text.c_str());
        ASSERT_TRUE(logs.wait_for(text));
    }

    // Dereferences sim_ without a check, so it may be used only after connect() and before sim_ is
    // reset.
    kavri_sim::sim_tracker& sim() { return *sim_; }

    std::unique_ptr<kavri_sim::sim_tracker> sim_;
};

TEST_F(ResearchSettings, NullTrackerAndPointersAreRefusedAndAllocatingFormsAllocateNothing) {
    KavriRynEyeTracker* t = connect();
    expect_null_arguments_refused(settings_calls(), t);
    // The results start as null and are compared with null after the refused calls, so an
    // allocation made before the argument check would show up here.
    KavriResearchGazeOutputFrequencies* hz = nullptr;
    KavriResearchEyeTrackingModes* modes = nullptr;
    char* mode = nullptr;
    EXPECT_EQ(kavri_research_get_all_gaze_output_frequencies(nullptr, &hz), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(kavri_research_get_all_gaze_output_frequencies(t, nullptr), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(kavri_research_get_all_eye_tracking_modes(nullptr, &modes), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(kavri_research_get_all_eye_tracking_modes(t, nullptr), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(kavri_research_get_eye_tracking_mode(nullptr, &mode), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(kavri_research_get_eye_tracking_mode(t, nullptr), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(hz, nullptr);
    EXPECT_EQ(modes, nullptr);
    EXPECT_EQ(mode, nullptr);
    EXPECT_EQ(kavri_research_get_track_box(t, nullptr), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(kavri_research_get_display_area(t, nullptr), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(kavri_research_set_display_area(t, nullptr), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(kavri_research_get_hmd_lens_configuration(t, nullptr), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(kavri_research_set_device_name(t, nullptr), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    // The free functions accept null, so a caller may free a result without looking at the status
    // first.
    kavri_research_free_gaze_output_frequencies(nullptr);
    kavri_research_free_eye_tracking_modes(nullptr);
    kavri_research_free_string(nullptr);
    // Outside the conversion table: refused before any request.
    const size_t before = sim().requests().size();
    char text[KAVRI_RYN_STATE_STRING_SIZE];
    // One index lies above the table and one below it. A check of the upper end alone would let -1
    // read in front of it. The unchanged request count shows that the device was not asked.
    EXPECT_EQ(kavri_ryn_get_state_string(t, 2, text), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(kavri_ryn_get_state_string(t, -1, text), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(sim().requests().size(), before);
    EXPECT_EQ(kavri_ryn_get_state_string(t, KAVRI_RYN_DEVICE_STATE_WARNINGS, text), KAVRI_RYN_STATUS_OK);
}

// What the device lists, asked for through the streaming client itself.
std::vector<float> device_frequencies(KavriRynEyeTracker* t) {
    std::vector<float> listed;
    // Goes past the research layer to get an independent list to compare with. The function
    // without captures receives the vector as its void pointer. The status is dropped, so a failed
    // request gives an empty list, which the callers' checks on its contents catch.
    eyetracker_call(
        t,
        [](KavriRynEyeTracker*, kavri_device_t** d, void* out) {
            return convert_vl_error_code(kavri_enumerate_output_frequencies(
                *d, [](float hz, void* v) { static_cast<std::vector<float>*>(v)->push_back(hz); }, out));
        },
        &listed, 1);
    return listed;
}

TEST_F(ResearchSettings, FrequencyListsAnswerTheFullCount) {
    KavriRynEyeTracker* t = connect();
    const std::vector<float> listed = device_frequencies(t);
    ASSERT_GE(listed.size(), 2u);
    int count = -1;
    // No buffer and a capacity of zero is the plain question for the count, and it succeeds. A
    // buffer that is too short fails but still reports the full count.
    EXPECT_EQ(kavri_ryn_get_all_gaze_output_frequencies(t, nullptr, 0, &count), KAVRI_RYN_STATUS_OK);
    EXPECT_EQ(count, int(listed.size()));
    // Filled with -1, which is no frequency, so that a write past the claimed capacity of one
    // would be seen in the second place.
    float one[2] = {-1, -1};
    EXPECT_EQ(kavri_ryn_get_all_gaze_output_frequencies(t, one, 1, &count), KAVRI_RYN_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, int(listed.size()));
    EXPECT_EQ(one[0], listed[0]);
    EXPECT_EQ(one[1], -1);  // nothing past the capacity

    KavriResearchGazeOutputFrequencies* list = nullptr;
    ASSERT_EQ(kavri_research_get_all_gaze_output_frequencies(t, &list), KAVRI_RYN_STATUS_OK);
    ASSERT_NE(list, nullptr);
    // Compares count, values and order with the device's own list in one step.
    EXPECT_EQ(std::vector<float>(list->frequencies, list->frequencies + list->count), listed);
    kavri_research_free_gaze_output_frequencies(list);
}

TEST_F(ResearchSettings, SettingTheFrequencyWritesOnlyChangesAndRaisesOnlyForTheQrm01Family) {
    const struct {
        const char* serial;
        bool raises;
    } cases[] = {{"QRM01-000042", true}, {"KS1-000042", false}, {"QRM02-000042", false}};
    // The serial number alone differs between the cases, so it is what decides whether a
    // notification is raised. QRM02 shows that the match reaches beyond the first letters.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        kavri_sim::sim_options options;
        options.serial_number = c.serial;
        KavriRynEyeTracker* t = connect(options);
        settings_capture capture;
        capture.watch(t);
        float now = 0;
        ASSERT_EQ(kavri_research_get_gaze_output_frequency(t, &now), KAVRI_RYN_STATUS_OK);
        // Ends up as the last listed frequency that differs from the present one. A device listing
        // a single frequency would leave it equal, and the assertion below stops the test.
        float other = now;
        for (float hz : device_frequencies(t))
            if (hz != now) other = hz;
        ASSERT_NE(other, now);

        // Setting the value already in force succeeds without a write, and it must not raise a
        // notification either: the list read further down holds one entry, for the real change.
        EXPECT_EQ(kavri_research_set_gaze_output_frequency(t, now), KAVRI_RYN_STATUS_OK);
        // A device takes the frequency alone or as a pair, by generation.
        auto writes = [&] { return sim().requests(1620).size() + sim().requests(1660).size(); };
        EXPECT_EQ(writes(), 0u);
        EXPECT_EQ(kavri_research_set_gaze_output_frequency(t, other), KAVRI_RYN_STATUS_OK);
        EXPECT_EQ(writes(), 1u);
        // Read back through the layer, which shows that the new value took effect and was not
        // merely sent.
        EXPECT_EQ(kavri_research_get_gaze_output_frequency(t, &now), KAVRI_RYN_STATUS_OK);
        EXPECT_EQ(now, other);
        // Notifications arrive on the dispatch thread. Without this, the empty list of the other
        // serial numbers would prove nothing, since a notification might still be on its way.
        drain_dispatch();
        const std::vector<raised> seen = capture.seen();
        if (c.raises) {
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].type, 7);
            EXPECT_EQ(seen[0].frequency, other);
        } else {
            EXPECT_TRUE(seen.empty());
        }
        // The next case connects to the same address with another serial number, so the cached
        // tracker and its simulator both have to be gone.
        eyetrackercache_clear();
        sim_.reset();
    }
}

TEST_F(ResearchSettings, EyeTrackingModesListReadAndSet) {
    KavriRynEyeTracker* t = connect();
    KavriResearchEyeTrackingModes* modes = nullptr;
    ASSERT_EQ(kavri_research_get_all_eye_tracking_modes(t, &modes), KAVRI_RYN_STATUS_OK);
    ASSERT_NE(modes, nullptr);
    ASSERT_GE(modes->count, 1u);
    // Copies the names into strings, because the list and the texts it points to are released on
    // the next line.
    std::vector<std::string> names(modes->modes, modes->modes + modes->count);
    kavri_research_free_eye_tracking_modes(modes);
    char* current = nullptr;
    ASSERT_EQ(kavri_research_get_eye_tracking_mode(t, &current), KAVRI_RYN_STATUS_OK);
    const std::string now = current;
    kavri_research_free_string(current);
    // The current mode has to be one of those listed, so that a mode read from the device can be
    // given back to the setter, as the next call does.
    EXPECT_NE(std::find(names.begin(), names.end(), now), names.end()) << now;
    EXPECT_EQ(kavri_research_set_eye_tracking_mode(t, now.c_str()), KAVRI_RYN_STATUS_OK);
    // A name that is not in the device's list is refused as a bad parameter.
    EXPECT_EQ(kavri_research_set_eye_tracking_mode(t, "no such mode"), KAVRI_RYN_STATUS_INVALID_PARAMETER);
}

TEST_F(ResearchSettings, DeviceNameIsWrittenReadBackAndCached) {
    KavriRynEyeTracker* t = connect();
    EXPECT_EQ(kavri_research_set_device_name(t, "Lab tracker 3"), KAVRI_RYN_STATUS_OK);
    EXPECT_EQ(property(t, EYETRACKER_PROPERTY_DEVICE_NAME), "Lab tracker 3");
    // One request after the write and the read back: the cached property answers with the new
    // name, and the name was sent once.
    ASSERT_EQ(sim().requests(1710).size(), 1u);
    // The same name again is not written.
    EXPECT_EQ(kavri_ryn_set_device_name(t, "Lab tracker 3"), KAVRI_RYN_STATUS_OK);
    EXPECT_EQ(sim().requests(1710).size(), 1u);

    // 63 characters and the terminating null make 64 bytes, the longest name accepted. One
    // character more is refused.
    const std::string longest(63, 'n');
    EXPECT_EQ(kavri_ryn_set_device_name(t, longest.c_str()), KAVRI_RYN_STATUS_OK);
    EXPECT_EQ(property(t, EYETRACKER_PROPERTY_DEVICE_NAME), longest);
    // Taken after the longest name was written, so the comparison at the end covers just the two
    // refused calls and shows that neither sent a shortened name.
    const size_t writes = sim().requests(1710).size();
    const std::string too_long(64, 'n');
    EXPECT_EQ(kavri_ryn_set_device_name(t, too_long.c_str()), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(kavri_research_set_device_name(t, too_long.c_str()), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(sim().requests(1710).size(), writes);
}

KavriResearchPoint3D p(const kavri_point3d_t& v) { return {v.x, v.y, v.z}; }

// EXPECT_FLOAT_EQ allows a few units in the last place, which leaves room for rounding when
// coordinates are converted or computed.
void expect_point(const KavriResearchPoint3D& got, const KavriResearchPoint3D& want) {
    EXPECT_FLOAT_EQ(got.x, want.x);
    EXPECT_FLOAT_EQ(got.y, want.y);
    EXPECT_FLOAT_EQ(got.z, want.z);
}

TEST_F(ResearchSettings, TrackBoxCornersComeInTheResearchOrder) {
    KavriRynEyeTracker* t = connect();
    // The same box is read from the streaming client directly. It serves as the reference, so the
    // test does not depend on the simulator's actual coordinates.
    kavri_track_box_t vl{};
    ASSERT_EQ(eyetracker_call(
                  t,
                  [](KavriRynEyeTracker*, kavri_device_t** d, void* out) {
                      return convert_vl_error_code(kavri_get_track_box(*d, static_cast<kavri_track_box_t*>(out)));
                  },
                  &vl, 1),
              KAVRI_RYN_STATUS_OK);
    KavriResearchTrackBox box;
    ASSERT_EQ(kavri_research_get_track_box(t, &box), KAVRI_RYN_STATUS_OK);
    // Both boxes are walked as arrays from their first corner. This relies on the eight points
    // lying one after the other without gaps, as the 96 bytes in the layout test confirm for the
    // research box.
    const kavri_point3d_t* corners = &vl.front_upper_right;
    const KavriResearchPoint3D* got = &box.back_lower_left;
    // Entry i is the place, in the client's box, of research corner i. The research box begins
    // with back_lower_left, the client's corner 6, and ends with front_upper_right, the client's
    // corner 0.
    const int order[8] = {6, 7, 5, 4, 2, 3, 1, 0};
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        expect_point(got[i], p(corners[order[i]]));
    }
}

TEST_F(ResearchSettings, DisplayAreaIsConvertedWrittenAndReadBack) {
    KavriRynEyeTracker* t = connect();
    KavriResearchDisplayArea a;
    ASSERT_EQ(kavri_research_get_display_area(t, &a), KAVRI_RYN_STATUS_OK);
    // The corners agree with these sizes: x runs from -250 to 250, which is 500 wide, and y from
    // -150 to 150, which is 300 high.
    EXPECT_FLOAT_EQ(a.height, 300);
    EXPECT_FLOAT_EQ(a.width, 500);
    expect_point(a.bottom_right, {250, -150, 0});
    expect_point(a.bottom_left, {-250, -150, 0});
    expect_point(a.top_left, {-250, 150, 0});
    expect_point(a.top_right, {250, 150, 0});

    KavriResearchDisplayArea written{};
    // Three corners fix the area, and the rest is worked out from them. Height is 10 - 0 = 10,
    // width 20 - 0 = 20, and the missing corner is level with bottom_left and below top_right, at
    // (20, 0, 0).
    written.top_left = {0, 10, 0};
    written.bottom_left = {0, 0, 0};
    written.top_right = {20, 10, 0};
    written.bottom_right = {99, 99, 99};  // ignored, as are height and width
    // A false height on purpose. Reading back 10 and not 7 shows that the value was computed from
    // the corners.
    written.height = 7;
    ASSERT_EQ(kavri_research_set_display_area(t, &written), KAVRI_RYN_STATUS_OK);
    ASSERT_EQ(kavri_research_get_display_area(t, &a), KAVRI_RYN_STATUS_OK);
    EXPECT_FLOAT_EQ(a.height, 10);
    EXPECT_FLOAT_EQ(a.width, 20);
    expect_point(a.bottom_right, {20, 0, 0});
    // The lower layer's form has no sizes and no fourth corner, so it shows exactly the three
    // corners that were written.
    KavriRynDisplayAreaCorners c;
    ASSERT_EQ(kavri_ryn_get_display_area_coordinates(t, &c), KAVRI_RYN_STATUS_OK);
    expect_point(c.top_left, {0, 10, 0});
    expect_point(c.bottom_left, {0, 0, 0});
    expect_point(c.top_right, {20, 10, 0});
}

TEST_F(ResearchSettings, AnHmdSerialHasALensConfigurationAndNoDisplayArea) {
    kavri_sim::sim_options hmd;
    // The serial number and the generation together make the simulator a headset tracker; the
    // default options give a screen tracker.
    hmd.serial_number = "VR4U2-000001";
    hmd.generation = "VR4";
    KavriRynEyeTracker* t = connect(hmd);
    // Connecting may read the display area already, so later checks compare with this count and
    // not with zero.
    const size_t reads = sim().requests(1430).size();
    KavriResearchDisplayArea a;
    EXPECT_EQ(kavri_research_get_display_area(t, &a), KAVRI_RYN_STATUS_VL_NOT_SUPPORTED);
    KavriRynDisplayAreaCorners c;
    EXPECT_EQ(kavri_ryn_get_display_area_coordinates(t, &c), KAVRI_RYN_STATUS_VL_NOT_SUPPORTED);
    // The refusal came without a request, so the layer decided it from what it already knows about
    // the tracker.
    EXPECT_EQ(sim().requests(1430).size(), reads);
    KavriResearchHmdLensConfiguration lens;
    ASSERT_EQ(kavri_research_get_hmd_lens_configuration(t, &lens), KAVRI_RYN_STATUS_OK);
    expect_point(lens.left, {-32, 0, 0});
    expect_point(lens.right, {32, 0, 0});
    // The two lenses are not mirror images of each other, so a left and right exchanged on the way
    // would be noticed, as would a lost y or z.
    const KavriResearchHmdLensConfiguration moved = {{-30, 1, 2}, {31, 1, 2}};
    ASSERT_EQ(kavri_research_set_hmd_lens_configuration(t, &moved), KAVRI_RYN_STATUS_OK);
    ASSERT_EQ(kavri_research_get_hmd_lens_configuration(t, &lens), KAVRI_RYN_STATUS_OK);
    expect_point(lens.left, moved.left);
    expect_point(lens.right, moved.right);
    eyetrackercache_clear();
    sim_.reset();

    // The opposite case: a screen tracker refuses the lens configuration but still answers its
    // mounting geometry.
    KavriRynEyeTracker* screen = connect();
    EXPECT_EQ(kavri_research_get_hmd_lens_configuration(screen, &lens), KAVRI_RYN_STATUS_VL_NOT_SUPPORTED);
    kavri_geometry_mounting_t mounting;
    EXPECT_EQ(kavri_research_get_geometry_mounting(screen, &mounting), KAVRI_RYN_STATUS_OK);
}

// A platform runtime's device has no illumination modes: its one mode is "Default".
TEST_F(ResearchSettings, ADeviceWithoutModesHasExactlyDefault) {
    fake& r = runtime("modes", "KS-M");
    (void)r;
    KavriRynEyeTracker* t = report("kavri-prp://modes");
    ASSERT_TRUE(settles_at(t, KAVRI_RYN_STATUS_OK));
    KavriResearchEyeTrackingModes* modes = nullptr;
    ASSERT_EQ(kavri_research_get_all_eye_tracking_modes(t, &modes), KAVRI_RYN_STATUS_OK);
    ASSERT_NE(modes, nullptr);
    ASSERT_EQ(modes->count, 1u);
    EXPECT_STREQ(modes->modes[0], "Default");
    kavri_research_free_eye_tracking_modes(modes);
    int count = -1;
    char entry[KAVRI_RYN_EYE_TRACKING_MODE_SIZE];
    // A buffer is given but its capacity is zero, so this is no count query and fails for want of
    // room. The count is filled in all the same.
    EXPECT_EQ(kavri_ryn_get_all_eye_tracking_modes(t, entry, 0, &count), KAVRI_RYN_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 1);
    char current[KAVRI_RYN_EYE_TRACKING_MODE_SIZE] = {};
    EXPECT_EQ(kavri_ryn_get_eye_tracking_mode(t, current), KAVRI_RYN_STATUS_OK);
    EXPECT_STREQ(current, "Default");
    // The one mode can be set although the device knows nothing of modes. Any other name is
    // refused, so setting back a mode that was read works here too.
    EXPECT_EQ(kavri_research_set_eye_tracking_mode(t, "Default"), KAVRI_RYN_STATUS_OK);
    EXPECT_EQ(kavri_research_set_eye_tracking_mode(t, "Bright"), KAVRI_RYN_STATUS_INVALID_PARAMETER);
}

// The device's answer changes between the count and the fetch of one call: the
// result is built from the second answer, or the call fails when it grew.
TEST_F(ResearchSettings, CalibrationDataWhoseSizeChangesBetweenTheTwoCalls) {
    using kavri_sim::sim_fields;
    // Length and content both differ, so the result tells which answer it was built from. Both are
    // longer than eight bytes, since a shorter blob would count as no calibration at all.
    const kavri_sim::bytes_t twenty(20, 0x5a), twelve(12, 0xa5);
    struct change_case {
        const char* name;
        kavri_sim::bytes_t first, second;
        int status;
    } const cases[] = {{"shrinks", twenty, twelve, KAVRI_RYN_STATUS_OK},
                       {"grows", twelve, twenty, KAVRI_RYN_STATUS_BUFFER_TOO_SMALL}};
    KavriRynEyeTracker* t = connect();
    for (const change_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the answers the previous case prepared. Otherwise its second blob could still be
        // in force when this case asks for the size.
        sim().clear_faults();
        sim().set_reply_fields(1100, sim_fields().blob(c.first));
        // The first blob answers one request and the second answers those after it, which puts the
        // change exactly between the size query and the fetch.
        sim().set_reply_fields_after(1100, 1, sim_fields().blob(c.second));
        const size_t before = sim().requests(1100).size();
        KavriResearchCalibrationData* data = nullptr;
        EXPECT_EQ(kavri_research_retrieve_calibration_data(t, &data), c.status);
        // Two requests, no more: the call does not start again when the size has changed. A caller
        // that gets BUFFER_TOO_SMALL has to repeat it.
        EXPECT_EQ(sim().requests(1100).size(), before + 2);
        if (c.status != KAVRI_RYN_STATUS_OK) {
            EXPECT_EQ(data, nullptr);
            continue;
        }
        ASSERT_NE(data, nullptr);
        // In the shrinking case the buffer was made for 20 bytes and 12 came. The reported size
        // must be 12, or the caller would read bytes the device never sent.
        EXPECT_EQ(std::vector<uint8_t>(data->data, data->data + data->size), c.second);
        kavri_research_free_calibration_data(data);
    }
}

// Counts enumeration requests of any property, so the number has meaning only as a difference
// taken around one call.
size_t frequency_listings(const fake& runtime) {
    size_t n = 0;
    for (const fake::request_t& r : runtime.requests_on(fake::COMMAND))
        if (r.message.operation == PRP_OPERATION_ENUM_PROPERTY_ENUMERATION_REQUEST) ++n;
    return n;
}

TEST_F(ResearchSettings, FrequenciesWhoseCountChangesBetweenTheTwoCalls) {
    struct change_case {
        const char* name;
        std::vector<float> first, second;
        int status;
    } const cases[] = {{"shrinks", {30, 60, 90, 120}, {30, 60}, KAVRI_RYN_STATUS_OK},
                       {"grows", {30}, {30, 60, 90}, KAVRI_RYN_STATUS_BUFFER_TOO_SMALL}};
    fake& r = runtime("frequencies", "KS-F");
    KavriRynEyeTracker* t = report("kavri-prp://frequencies");
    ASSERT_TRUE(settles_at(t, KAVRI_RYN_STATUS_OK));
    for (const change_case& c : cases) {
        SCOPED_TRACE(c.name);
        r.set_frequencies(c.first);
        // The longer or shorter list takes over after one answer, between the count and the fetch.
        // With four frequencies counted and two fetched, the result must hold two.
        r.set_frequencies_after(1, c.second);
        const size_t before = frequency_listings(r);
        KavriResearchGazeOutputFrequencies* list = nullptr;
        EXPECT_EQ(kavri_research_get_all_gaze_output_frequencies(t, &list), c.status);
        // The count and the fetch each ask the runtime, so the count is not taken from an earlier
        // listing.
        EXPECT_EQ(frequency_listings(r), before + 2);
        if (c.status != KAVRI_RYN_STATUS_OK) {
            // On failure the list stays null, so there is nothing to free and the next case can
            // begin.
            EXPECT_EQ(list, nullptr);
            continue;
        }
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(std::vector<float>(list->frequencies, list->frequencies + list->count), c.second);
        kavri_research_free_gaze_output_frequencies(list);
    }
}

// ---- calibration

std::vector<ryn_call> calibration_calls() {
    // Static for the same reason as in settings_calls(): the returned functions use this storage
    // after the function has ended.
    static kavri_enabled_eye_t eyes;
    static KavriRynCalibrationSample samples[4];
    static int count;
    static unsigned char blob[16];
    static size_t size;
    return {
        {"enter", [](KavriRynEyeTracker* t) { return kavri_ryn_calibration_enter_calibration_mode(t); }, {}},
        {"leave", [](KavriRynEyeTracker* t) { return kavri_ryn_calibration_leave_calibration_mode(t); }, {}},
        {"collect", [](KavriRynEyeTracker* t) { return kavri_ryn_screen_based_calibration_collect_data(t, .5f, .5f); },
         {}},
        {"discard", [](KavriRynEyeTracker* t) { return kavri_ryn_screen_based_calibration_discard_data(t, .5f, .5f); },
         {}},
        {"monocular collect",
         [](KavriRynEyeTracker* t) {
             return kavri_ryn_screen_based_monocular_calibration_collect_data(t, .5f, .5f, KAVRI_ENABLED_EYE_LEFT, &eyes);
         },
         {}},
        {"monocular discard",
         [](KavriRynEyeTracker* t) {
             return kavri_ryn_screen_based_monocular_calibration_discard_data(t, .5f, .5f, KAVRI_ENABLED_EYE_LEFT);
         },
         {}},
        {"hmd collect", [](KavriRynEyeTracker* t) { return kavri_ryn_hmd_based_calibration_collect_data(t, 1, 2, 3); },
         {}},
        {"compute", [](KavriRynEyeTracker* t) { return kavri_ryn_calibration_compute_and_apply(t); }, {}},
        {"monocular compute",
         [](KavriRynEyeTracker* t) { return kavri_ryn_monocular_calibration_compute_and_apply(t, &eyes); }, {}},
        {"points",
         [](KavriRynEyeTracker* t) {
             return kavri_ryn_screen_based_calibration_get_calibration_points(t, samples, 4, &count);
         },
         [](KavriRynEyeTracker* t) {
             return kavri_ryn_screen_based_calibration_get_calibration_points(t, samples, 4, nullptr);
         }},
        {"retrieve", [](KavriRynEyeTracker* t) { return kavri_ryn_retrieve_calibration_data(t, blob, 16, &size); },
         [](KavriRynEyeTracker* t) { return kavri_ryn_retrieve_calibration_data(t, blob, 16, nullptr); }},
        {"apply", [](KavriRynEyeTracker* t) { return kavri_ryn_apply_calibration_data(t, blob, 16); },
         [](KavriRynEyeTracker* t) { return kavri_ryn_apply_calibration_data(t, nullptr, 16); }},
    };
}

TEST(ResearchCalibrationLayerDown, EveryCallAnswersNotInitialized) {
    // With the layer up, the false tracker pointer would meet other checks and the expected answer
    // would be a different one.
    ASSERT_EQ(kavri_ryn_initialized.load(), 0);
    for (const ryn_call& c : calibration_calls()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.valid(not_a_tracker), KAVRI_RYN_STATUS_NOT_INITIALIZED);
    }
}

using ResearchCalibration = ResearchSettings;

TEST_F(ResearchCalibration, NullTrackerPointersAndBuffersWithoutRoomAreRefusedBeforeTheDevice) {
    KavriRynEyeTracker* t = connect();
    expect_null_arguments_refused(calibration_calls(), t);
    // A NULL buffer with room claimed would be written through.
    int count = -1;
    size_t size = 99;
    // Claiming room for three without a buffer is refused. A null buffer with a capacity of zero
    // is allowed elsewhere, as the way to ask for the count.
    EXPECT_EQ(kavri_ryn_screen_based_calibration_get_calibration_points(t, nullptr, 3, &count),
              KAVRI_RYN_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(kavri_ryn_retrieve_calibration_data(t, nullptr, 3, &size), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    // None of the refused calls asked the device for its calibration, so the arguments are checked
    // before any request is made.
    EXPECT_TRUE(sim().requests(1100).empty());
    KavriResearchCalibrationData* data = nullptr;
    EXPECT_EQ(kavri_research_retrieve_calibration_data(nullptr, &data), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(kavri_research_retrieve_calibration_data(t, nullptr), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(kavri_research_apply_calibration_data(t, nullptr), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    kavri_research_free_calibration_data(nullptr);
}

// Calibration can be started by either of two requests, depending on the device, so both are
// counted together.
size_t starts(kavri_sim::sim_tracker& sim) { return sim.requests(1010).size() + sim.requests(1011).size(); }

TEST_F(ResearchCalibration, AnUnsetDisplayAreaRefusesToStart) {
    kavri_sim::sim_options options;
    // display_area is an array member, so sizeof covers all its coordinates and the memset clears
    // every corner.
    std::memset(options.display_area, 0, sizeof options.display_area);
    options.display_area[0][0] = 10;  // at the limit is still unset
    KavriRynEyeTracker* t = connect(options);
    EXPECT_EQ(kavri_research_screen_based_calibration_enter_calibration_mode(t),
              KAVRI_RYN_STATUS_DISPLAY_AREA_NOT_VALID);
    // The refusal comes before the start request, so the device has not entered calibration mode
    // and needs no leave.
    EXPECT_EQ(starts(sim()), 0u);
}

TEST_F(ResearchCalibration, AnHmdTrackerEntersWithoutLookingAtTheDisplayArea) {
    kavri_sim::sim_options options;
    options.serial_number = "VR4U2-000002";
    options.generation = "VR4";
    std::memset(options.display_area, 0, sizeof options.display_area);
    KavriRynEyeTracker* t = connect(options);
    // The area is all zero, which would stop a screen tracker. The count shows that it was not
    // even read for this one.
    const size_t reads = sim().requests(1430).size();
    EXPECT_EQ(kavri_research_hmd_based_calibration_enter_calibration_mode(t), KAVRI_RYN_STATUS_OK);
    EXPECT_EQ(sim().requests(1430).size(), reads);
    EXPECT_EQ(kavri_research_hmd_based_calibration_collect_data(t, 1, 2, 300), KAVRI_RYN_STATUS_OK);
    // Starts as -1, a value not expected from the call, so a status that was never written cannot
    // pass for a result.
    int32_t status = -1;
    EXPECT_EQ(kavri_research_hmd_based_calibration_compute_and_apply(t, &status), KAVRI_RYN_STATUS_OK);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(kavri_research_hmd_based_calibration_leave_calibration_mode(t), KAVRI_RYN_STATUS_OK);
}

TEST_F(ResearchCalibration, EnteringRaisesTheNotificationThenClearsAndLeavingRaisesItsOwn) {
    KavriRynEyeTracker* t = connect();
    settings_capture capture;
    capture.watch(t);
    ASSERT_EQ(kavri_research_screen_based_calibration_enter_calibration_mode(t), KAVRI_RYN_STATUS_OK);
    std::vector<uint32_t> order;
    // The second start request is folded into the first, so that the order can be compared without
    // knowing which of them the device was sent.
    for (const kavri_sim::sim_request& r : sim().requests())
        if (r.opcode == 1010 || r.opcode == 1011 || r.opcode == 1060) order.push_back(r.opcode == 1060 ? 1060 : 1010);
    // The start has to come before the clearing of old data, and each is sent once.
    EXPECT_EQ(order, (std::vector<uint32_t>{1010, 1060}));
    // A second enter is refused by the streaming client: no notification, no clear.
    EXPECT_EQ(kavri_research_screen_based_calibration_enter_calibration_mode(t),
              KAVRI_RYN_STATUS_VL_CALIBRATION_ALREADY_STARTED);
    EXPECT_EQ(sim().requests(1060).size(), 1u);
    ASSERT_EQ(kavri_research_screen_based_calibration_leave_calibration_mode(t), KAVRI_RYN_STATUS_OK);
    // Both notifications have to be delivered before they are read. The result holds one for
    // entering and one for leaving, and none for the enter that was refused.
    drain_dispatch();
    std::vector<int> types;
    for (const raised& r : capture.seen()) types.push_back(r.type);
    EXPECT_EQ(types, (std::vector<int>{2, 3}));
}

TEST_F(ResearchCalibration, StepsOutsideCalibrationModeSendNothing) {
    KavriRynEyeTracker* t = connect();
    const struct {
        const char* name;
        std::function<int()> step;
        // The request the step would send if it were allowed. None may be found afterwards, so the
        // refusal rests on the state kept on this side and not on the device's answer.
        uint32_t opcode;
    } steps[] = {
        {"leave", [&] { return kavri_research_screen_based_calibration_leave_calibration_mode(t); }, 1020},
        {"collect", [&] { return kavri_research_screen_based_calibration_collect_data(t, .1f, .1f); }, 1030},
        {"compute", [&] { return kavri_ryn_calibration_compute_and_apply(t); }, 1070},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(s.step(), KAVRI_RYN_STATUS_VL_CALIBRATION_NOT_STARTED);
        EXPECT_TRUE(sim().requests(s.opcode).empty());
    }
}

TEST_F(ResearchCalibration, CalibrationDataIsRetrievedInTwoCallsAndAppliedBack) {
    KavriRynEyeTracker* t = connect();
    ASSERT_EQ(kavri_research_screen_based_calibration_enter_calibration_mode(t), KAVRI_RYN_STATUS_OK);
    // Three points, collected before leaving, so that there is a calibration to retrieve.
    for (float x : {.1f, .5f, .9f}) ASSERT_EQ(kavri_research_screen_based_calibration_collect_data(t, x, x), 0);
    ASSERT_EQ(kavri_research_screen_based_calibration_leave_calibration_mode(t), KAVRI_RYN_STATUS_OK);

    size_t size = 0;
    // The first of the two calls: no buffer, no room, just the size. It also gives the reference
    // for the checks below.
    ASSERT_EQ(kavri_ryn_retrieve_calibration_data(t, nullptr, 0, &size), KAVRI_RYN_STATUS_OK);
    ASSERT_GT(size, 8u);
    // One byte short is the closest case that must fail. The full size is still reported, so the
    // caller can make room and call again.
    std::vector<unsigned char> short_by_one(size - 1);
    size_t reported = 0;
    EXPECT_EQ(kavri_ryn_retrieve_calibration_data(t, short_by_one.data(), short_by_one.size(), &reported),
              KAVRI_RYN_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(reported, size);

    KavriResearchCalibrationData* data = nullptr;
    ASSERT_EQ(kavri_research_retrieve_calibration_data(t, &data), KAVRI_RYN_STATUS_OK);
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(data->size, size);
    // Copied before the structure is freed, because the comparison with the device's data comes
    // after that.
    const std::vector<unsigned char> blob(data->data, data->data + data->size);
    EXPECT_EQ(kavri_research_apply_calibration_data(t, data), KAVRI_RYN_STATUS_OK);
    kavri_research_free_calibration_data(data);
    // Looks at the simulator's own state, so it shows that the bytes arrived unchanged and not
    // merely that the call succeeded.
    EXPECT_EQ(sim().device().snapshot().calibration_data, blob);

    // Eight bytes or less is no calibration.
    sim().set_reply_fields(1100, kavri_sim::sim_fields().blob({1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(kavri_ryn_retrieve_calibration_data(t, nullptr, 0, &size), KAVRI_RYN_STATUS_OK);
    // Having no calibration is not an error: the call succeeds with size zero, and the point query
    // below with count zero.
    EXPECT_EQ(size, 0u);
    int count = -1;
    EXPECT_EQ(kavri_ryn_screen_based_calibration_get_calibration_points(t, nullptr, 0, &count), KAVRI_RYN_STATUS_OK);
    EXPECT_EQ(count, 0);
}

class ResearchCalibrationResult : public ResearchSettings {
protected:
    // Enters calibration mode, collects the points in the given order and computes. It does not
    // leave the mode again, so a test can collect further points or compute once more on the
    // tracker it gets.
    KavriRynEyeTracker* calibrated(const std::vector<std::pair<float, float>>& points) {
        kavri_sim::sim_options options;
        // The point queries read their samples out of the blob, so the simulator has to produce
        // one with a content that can be parsed.
        options.calibration_blob = kavri_sim::sim_calibration_blob::parsed;
        KavriRynEyeTracker* t = connect(options);
        EXPECT_EQ(kavri_research_screen_based_calibration_enter_calibration_mode(t), KAVRI_RYN_STATUS_OK);
        for (const auto& [x, y] : points)
            EXPECT_EQ(kavri_research_screen_based_calibration_collect_data(t, x, y), KAVRI_RYN_STATUS_OK);
        EXPECT_EQ(kavri_ryn_calibration_compute_and_apply(t), KAVRI_RYN_STATUS_OK);
        return t;
    }
};

TEST_F(ResearchCalibrationResult, PointsAreCountedSortedAndSizedByTheCaller) {
    // Both values are exact in binary, so they come back unchanged and can be compared with ==
    // further down.
    const float a = 0.75f, b = 0.25f;
    KavriRynEyeTracker* t = calibrated({{a, a}, {b, b}, {a, a}, {b, b}, {b, b}});
    int count = -1;
    EXPECT_EQ(kavri_ryn_screen_based_calibration_get_calibration_points(t, nullptr, 0, &count), KAVRI_RYN_STATUS_OK);
    EXPECT_EQ(count, 5);
    KavriRynCalibrationSample one[2] = {};
    // Marks the place behind the claimed capacity of one. If the -7 is gone afterwards, the call
    // wrote past the room it was given.
    one[1].point_x = -7;
    EXPECT_EQ(kavri_ryn_screen_based_calibration_get_calibration_points(t, one, 1, &count),
              KAVRI_RYN_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(one[1].point_x, -7);

    KavriRynCalibrationSample samples[5];
    ASSERT_EQ(kavri_ryn_screen_based_calibration_get_calibration_points(t, samples, 5, &count), KAVRI_RYN_STATUS_OK);
    // The loop below reads five entries, so a smaller count has to stop the test here.
    ASSERT_EQ(count, 5);
    // Equal points are neighbours: one run of each.
    int runs = 1;
    for (int i = 1; i < 5; ++i)
        if (samples[i].point_x != samples[i - 1].point_x) ++runs;
    // Collected as a, b, a, b, b, the samples would form four runs. Two runs show that the layer
    // has sorted them, which the later grouping by neighbours depends on.
    EXPECT_EQ(runs, 2);
    for (const KavriRynCalibrationSample& s : samples) {
        EXPECT_TRUE(s.point_x == a || s.point_x == b);
        EXPECT_EQ(s.left_validity, KAVRI_RYN_CALIBRATION_EYE_VALIDITY_VALID_AND_USED);
        EXPECT_EQ(s.right_validity, KAVRI_RYN_CALIBRATION_EYE_VALIDITY_VALID_AND_USED);
    }
}

// Blobs of the device's own making, of five and six samples, answered one after
// the other within one compute: the outcome is built from the second answer.
TEST_F(ResearchCalibrationResult, PointsWhoseCountChangesBetweenTheTwoCalls) {
    const float a = 0.75f, b = 0.25f, c = 0.5f;
    KavriRynEyeTracker* t = calibrated({{a, a}, {b, b}, {a, a}, {b, b}, {b, b}});
    // Asks for the size, then fetches that many bytes. These are blobs the simulator made itself,
    // so both parse and differ only in what was collected.
    auto blob = [&] {
        size_t size = 0;
        EXPECT_EQ(kavri_ryn_retrieve_calibration_data(t, nullptr, 0, &size), KAVRI_RYN_STATUS_OK);
        kavri_sim::bytes_t bytes(size);
        EXPECT_EQ(kavri_ryn_retrieve_calibration_data(t, bytes.data(), size, &size), KAVRI_RYN_STATUS_OK);
        return bytes;
    };
    const kavri_sim::bytes_t five = blob();
    // The tracker is still in calibration mode, so one more point makes six samples at three
    // places.
    ASSERT_EQ(kavri_research_screen_based_calibration_collect_data(t, c, c), KAVRI_RYN_STATUS_OK);
    ASSERT_EQ(kavri_ryn_calibration_compute_and_apply(t), KAVRI_RYN_STATUS_OK);
    const kavri_sim::bytes_t six = blob();
    // If the two blobs were equal, exchanging one for the other would prove nothing.
    ASSERT_NE(five, six);

    // Blob requests of one count query, and of a whole compute with its two.
    size_t before = sim().requests(1100).size();
    int count = 0;
    ASSERT_EQ(kavri_ryn_screen_based_calibration_get_calibration_points(t, nullptr, 0, &count), 0);
    ASSERT_EQ(count, 6);
    // The number of blob requests behind one query is measured and not assumed, so the test holds
    // even if a query needs several.
    const size_t per_query = sim().requests(1100).size() - before;
    before = sim().requests(1100).size();
    KavriResearchCalibrationOutcome* outcome = nullptr;
    ASSERT_EQ(kavri_research_screen_based_calibration_compute_and_apply(t, &outcome), KAVRI_RYN_STATUS_OK);
    kavri_research_free_screen_based_calibration_result(outcome);
    const size_t per_compute = sim().requests(1100).size() - before;
    // A whole compute contains at least a count and a fetch. If it did not, the place of the
    // change worked out below would make no sense.
    ASSERT_GE(per_compute, 2 * per_query);

    struct change_case {
        const char* name;
        // References to the two blobs above, which outlive the table.
        const kavri_sim::bytes_t& first;
        const kavri_sim::bytes_t& second;
        int status;
        std::vector<size_t> groups;
    } const cases[] = {{"shrinks", six, five, KAVRI_RYN_STATUS_OK, {3, 2}},
                       {"grows", five, six, KAVRI_RYN_STATUS_BUFFER_TOO_SMALL, {}}};
    for (const change_case& k : cases) {
        SCOPED_TRACE(k.name);
        sim().clear_faults();
        sim().set_reply_fields(1100, kavri_sim::sim_fields().blob(k.first));
        // Puts the change just before the last query. If a compute needs three requests and a
        // query one, the first 3 - 1 = 2 get the old blob and the fetch gets the new one.
        sim().set_reply_fields_after(1100, int(per_compute - per_query), kavri_sim::sim_fields().blob(k.second));
        outcome = nullptr;
        EXPECT_EQ(kavri_research_screen_based_calibration_compute_and_apply(t, &outcome), k.status);
        if (k.status != KAVRI_RYN_STATUS_OK) {
            EXPECT_EQ(outcome, nullptr);
            continue;
        }
        ASSERT_NE(outcome, nullptr);
        std::vector<size_t> sizes;
        for (size_t g = 0; g < outcome->group_count; ++g) sizes.push_back(outcome->groups[g].sample_count);
        // Largest first, since the order of the groups is not what is tested here. The blob of
        // five has three samples at b and two at a, hence 3 and 2.
        std::sort(sizes.begin(), sizes.end(), std::greater<size_t>());
        EXPECT_EQ(sizes, k.groups);
        kavri_research_free_screen_based_calibration_result(outcome);
    }
}

TEST_F(ResearchCalibrationResult, CraftedBlobsGiveAFailureAndNoPoints) {
    KavriRynEyeTracker* t = calibrated({{0.5f, 0.5f}});
    // Appends a value with the lowest byte first: 1000 becomes e8 03 00 00. The conversion to
    // unsigned makes the shift well defined for negative values too, so -4 becomes fc ff ff ff.
    auto le32 = [](kavri_sim::bytes_t& b, int32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(uint32_t(v) >> (8 * i)));
    };
    kavri_sim::bytes_t past_end, negative, huge;
    // Claims 1000 while eight bytes follow. Each of the three blobs is twelve bytes long, above
    // the limit of eight, so it reaches the parser and is not taken for a missing calibration.
    le32(past_end, 1000);
    past_end.insert(past_end.end(), 8, 0);
    le32(negative, -4);
    negative.insert(negative.end(), 8, 0);
    le32(huge, 4);
    huge.insert(huge.end(), 4, 0);
    // The largest positive 32-bit value. Multiplied by a record size in 32 bits it would wrap, so
    // a length check made that way could let it through.
    le32(huge, INT32_MAX);
    const struct {
        const char* name;
        kavri_sim::bytes_t blob;
    } cases[] = {{"L past the end", past_end}, {"negative L", negative}, {"N = 2^31 - 1", huge}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim().set_reply_fields(1100, kavri_sim::sim_fields().blob(c.blob));
        KavriRynCalibrationSample samples[4];
        // Starts as -1, so the zero expected below was written by the call. A caller that ignores
        // the status then finds no points to read.
        int count = -1;
        EXPECT_NE(kavri_ryn_screen_based_calibration_get_calibration_points(t, samples, 4, &count),
                  KAVRI_RYN_STATUS_OK);
        EXPECT_EQ(count, 0);
    }
}

// ---- general and identity

TEST(ResearchIdentityLayerDown, OnlyTheVersionAnswersAndNoHandleIsRead) {
    ASSERT_EQ(kavri_ryn_initialized.load(), 0);
    KavriResearchSdkVersion v{};
    ASSERT_EQ(kavri_research_get_sdk_version(&v), KAVRI_RYN_STATUS_OK);
    // The version is known without the streaming client, so it is answered while the layer is
    // down. The client's own version, asked for further down, is not.
    EXPECT_EQ(std::vector<int>({v.major, v.minor, v.revision, v.build}), std::vector<int>({1, 10, 1, 2}));
    EXPECT_EQ(kavri_ryn_get_sdk_version(nullptr), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    char text[KAVRI_RYN_PROPERTY_SIZE];
    int bits = 0;
    int64_t now = 0;
    KavriRynEyeTracker* t = nullptr;
    // The pointer leads nowhere, so these calls must give their answer before reading through it.
    EXPECT_EQ(kavri_ryn_get_property(not_a_tracker, 0, text), KAVRI_RYN_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(kavri_ryn_get_capabilities(not_a_tracker, &bits), KAVRI_RYN_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(kavri_ryn_get_system_time_stamp(&now), KAVRI_RYN_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(kavri_ryn_get_vl_api_version(&v), KAVRI_RYN_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(kavri_ryn_get_eyetracker("kavri-ktp://x", &t), KAVRI_RYN_STATUS_NOT_INITIALIZED);
}

using ResearchIdentity = ResearchSettings;

TEST_F(ResearchIdentity, TextsAndCapabilitiesOfKnownTrackersOnly) {
    kavri_sim::sim_options options;
    options.serial_number = "KS1-IDENT-7";
    KavriRynEyeTracker* t = connect(options);
    // The five getters share one signature, so a table of function pointers lets one loop test
    // them all. The texts expected are those the simulator was started with.
    const struct {
        int (*get)(KavriRynEyeTracker*, char**);
        std::string want;
    } texts[] = {
        {kavri_research_get_address, "kavri-ktp://research-settings"},
        {kavri_research_get_serial_number, options.serial_number},
        {kavri_research_get_device_name, options.device_name},
        {kavri_research_get_model, options.model},
        {kavri_research_get_firmware_version, options.firmware_version},
    };
    for (const auto& c : texts) {
        SCOPED_TRACE(c.want);
        char* text = nullptr;
        ASSERT_EQ(c.get(t, &text), KAVRI_RYN_STATUS_OK);
        EXPECT_EQ(std::string(text), c.want);
        // Each successful call hands over a string of its own, which the caller releases with this
        // function.
        kavri_research_free_string(text);
        EXPECT_EQ(c.get(t, nullptr), KAVRI_RYN_STATUS_INVALID_PARAMETER);
        EXPECT_EQ(c.get(nullptr, &text), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    }
    int bits = 0;
    EXPECT_EQ(kavri_research_get_capabilities(t, &bits), KAVRI_RYN_STATUS_OK);
    EXPECT_NE(bits & KAVRI_RYN_CAP_GAZE_DATA, 0);
    EXPECT_EQ(kavri_research_get_capabilities(t, nullptr), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    char text[KAVRI_RYN_PROPERTY_SIZE];
    // One number beyond the known properties and one below them, both refused on a tracker that is
    // otherwise good.
    EXPECT_EQ(kavri_ryn_get_property(t, 6, text), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(kavri_ryn_get_property(t, -1, text), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    // A handle the cache does not hold is never read.
    EXPECT_EQ(kavri_ryn_get_property(not_a_tracker, 0, text), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(kavri_ryn_get_capabilities(not_a_tracker, &bits), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    int64_t now = 0;
    EXPECT_EQ(kavri_research_get_system_time_stamp(&now), KAVRI_RYN_STATUS_OK);
    EXPECT_GT(now, 0);
    EXPECT_EQ(kavri_research_get_system_time_stamp(nullptr), KAVRI_RYN_STATUS_INVALID_PARAMETER);
}

TEST_F(ResearchIdentity, GetEyetrackerFailsWithoutADeviceAndFindsTheListedObjectOnceItIsUp) {
    const std::string address = "kavri-ktp://research-settings";
    // Starts as something other than null, so the null found after the failed call was written by
    // it and is not left over.
    KavriRynEyeTracker* t = not_a_tracker;
    EXPECT_EQ(kavri_research_get_eyetracker(address.c_str(), &t), KAVRI_RYN_STATUS_VL_CONNECTION_FAILED);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(kavri_research_get_eyetracker(nullptr, &t), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(kavri_research_get_eyetracker(address.c_str(), nullptr), KAVRI_RYN_STATUS_INVALID_PARAMETER);

    kavri_sim::sim_options options;
    options.listen = address;
    // A local simulator and not sim_, because the first call needs an address where nothing is
    // listening yet.
    kavri_sim::sim_tracker sim(options);
    ASSERT_TRUE(sim.start());
    ASSERT_EQ(kavri_research_get_eyetracker(address.c_str(), &t), KAVRI_RYN_STATUS_OK);
    ASSERT_NE(t, nullptr);
    KavriResearchEyeTrackerList* all = nullptr;
    ASSERT_EQ(kavri_research_find_all_eyetrackers(&all), KAVRI_RYN_STATUS_OK);
    ASSERT_NE(all, nullptr);
    // Compares pointers: the lookup by address and the list have to give the same object, not two
    // for one device.
    EXPECT_NE(std::find(all->eyetrackers, all->eyetrackers + all->count, t), all->eyetrackers + all->count);
    kavri_research_free_eyetrackers(all);
    // The local simulator is destroyed at the end of this function, before TearDown runs, so the
    // cached tracker has to go now.
    eyetrackercache_clear();
}

// ---- calibration outcome

KavriRynCalibrationSample at(float x, float y, float left) { return {x, y, left, 0, 1, 0, 0, -1}; }

TEST(ResearchCalibrationRegrouping, GroupsFollowChangesOfPoint) {
    // NaN is not equal to itself, so two neighbouring samples with a NaN coordinate count as
    // different points and each gets its own group, whatever the other coordinate is.
    const float nan = std::nanf("");
    const struct {
        const char* name;
        std::vector<KavriRynCalibrationSample> samples;
        std::vector<size_t> sizes;
    } cases[] = {
        {"none", {}, {}},
        {"A A B B B", {at(1, 1, 1), at(1, 1, 2), at(2, 1, 3), at(2, 1, 4), at(2, 1, 5)}, {2, 3}},
        {"NaN points stand alone", {at(nan, 1, 1), at(nan, 1, 2), at(3, nan, 3)}, {1, 1, 1}},
        {"y differs", {at(1, 1, 1), at(1, 2, 2)}, {1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The conversion below fills an array it does not size itself, so the groups have to be
        // counted first by the same rule.
        const size_t n = count_calibration_point_groups(c.samples.data(), c.samples.size());
        ASSERT_EQ(n, c.sizes.size());
        std::vector<KavriResearchCalibrationPointGroup> groups(n);
        ASSERT_EQ(convert_calibration_points_format_from_ryn_to_research(groups.data(), c.samples.data(),
                                                                         c.samples.size()),
                  0);
        // Runs on through the samples across all groups, so the checks also show that the order is
        // kept and, at the end, that none was lost or repeated.
        size_t next = 0;
        for (size_t g = 0; g < n; ++g) {
            EXPECT_EQ(groups[g].sample_count, c.sizes[g]);
            for (size_t k = 0; k < groups[g].sample_count; ++k, ++next) {
                // left_x carries a different number for each sample of a case, which identifies it
                // after the conversion.
                EXPECT_EQ(groups[g].samples[k].left_x, c.samples[next].left_x);
                EXPECT_EQ(groups[g].samples[k].left_validity, 1);
                EXPECT_EQ(groups[g].samples[k].right_validity, -1);
            }
            // Each group's samples are a separate allocation that passes to the caller. The group
            // array itself is the vector here, so the library's function for freeing a whole
            // outcome is not used.
            std::free(groups[g].samples);
        }
        EXPECT_EQ(next, c.samples.size());
    }
}

TEST_F(ResearchCalibrationResult, ComputeAndApplyGroupsTheSamplesByPoint) {
    KavriRynEyeTracker* t = calibrated({{0.25f, 0.25f}, {0.25f, 0.25f}, {0.75f, 0.5f}, {0.75f, 0.5f}, {0.75f, 0.5f}});
    KavriResearchCalibrationOutcome* outcome = nullptr;
    ASSERT_EQ(kavri_research_screen_based_calibration_compute_and_apply(t, &outcome), KAVRI_RYN_STATUS_OK);
    ASSERT_NE(outcome, nullptr);
    EXPECT_EQ(outcome->status, 1);
    ASSERT_EQ(outcome->group_count, 2u);
    // Keyed by the x of the point, so the check does not depend on the order in which the groups
    // come.
    std::map<float, size_t> sizes;
    for (size_t g = 0; g < outcome->group_count; ++g) sizes[outcome->groups[g].point_x] = outcome->groups[g].sample_count;
    EXPECT_EQ(sizes, (std::map<float, size_t>{{0.25f, 2}, {0.75f, 3}}));
    kavri_research_free_screen_based_calibration_result(outcome);
    kavri_research_free_screen_based_calibration_result(nullptr);
    EXPECT_EQ(kavri_research_screen_based_calibration_compute_and_apply(t, nullptr), KAVRI_RYN_STATUS_INVALID_PARAMETER);
    int32_t status = -1;
    EXPECT_EQ(kavri_research_hmd_based_calibration_compute_and_apply(nullptr, &status),
              KAVRI_RYN_STATUS_INVALID_PARAMETER);
    // The tracker is still in calibration mode, so a second compute is possible. This form reports
    // the status alone and has no outcome to free.
    EXPECT_EQ(kavri_research_hmd_based_calibration_compute_and_apply(t, &status), KAVRI_RYN_STATUS_OK);
    EXPECT_EQ(status, 1);
}

TEST_F(ResearchCalibrationResult, ADeviceThatComputesWithoutSuccessGivesStatusZeroAndNoGroups) {
    KavriRynEyeTracker* t = calibrated({{0.5f, 0.5f}});
    const uint32_t operation_failed = 0x20000502;
    // The device now answers the compute request with a failure, after the compute inside
    // calibrated() had succeeded.
    sim().set_status(1070, operation_failed);
    KavriResearchCalibrationOutcome* outcome = nullptr;
    ASSERT_EQ(kavri_research_screen_based_calibration_compute_and_apply(t, &outcome), KAVRI_RYN_STATUS_OK);
    ASSERT_NE(outcome, nullptr);
    // The call itself succeeds and the failure shows in the status, so a caller has to look at
    // both. The groups stay empty although an earlier compute on this tracker was successful.
    EXPECT_EQ(outcome->status, 0);
    EXPECT_EQ(outcome->group_count, 0u);
    kavri_research_free_screen_based_calibration_result(outcome);
    int32_t status = -1;
    EXPECT_EQ(kavri_research_hmd_based_calibration_compute_and_apply(t, &status), KAVRI_RYN_STATUS_OK);
    EXPECT_EQ(status, 0);
}

TEST_F(ResearchCalibrationResult, AMonocularCalibrationOfTheRightEyeGivesStatusThree) {
    KavriRynEyeTracker* t = calibrated({{0.5f, 0.5f}});
    // The device's value 2 has to come out as status 3, so the status is translated and not passed
    // on.
    sim().set_reply_fields(1071, kavri_sim::sim_fields().u32(2));  // the device's right eye
    KavriResearchCalibrationOutcome* outcome = nullptr;
    ASSERT_EQ(kavri_research_screen_based_monocular_calibration_compute_and_apply(t, &outcome), KAVRI_RYN_STATUS_OK);
    ASSERT_NE(outcome, nullptr);
    EXPECT_EQ(outcome->status, 3);
    kavri_research_free_screen_based_calibration_result(outcome);
}

TEST_F(ResearchCalibration, AComputeOutsideCalibrationModeLeavesAnEmptyOutcome) {
    KavriRynEyeTracker* t = connect();
    KavriResearchCalibrationOutcome* outcome = nullptr;
    EXPECT_EQ(kavri_research_screen_based_calibration_compute_and_apply(t, &outcome),
              KAVRI_RYN_STATUS_VL_CALIBRATION_NOT_STARTED);
    // Here the failed call does leave an outcome, unlike the one that fails because the points
    // grew in number. It has to be freed whatever the status was.
    ASSERT_NE(outcome, nullptr);
    EXPECT_EQ(outcome->status, 0);
    EXPECT_EQ(outcome->group_count, 0u);
    EXPECT_EQ(outcome->groups, nullptr);
    kavri_research_free_screen_based_calibration_result(outcome);
}

}  // namespace
}  // namespace research_test
