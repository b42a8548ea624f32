// Samples lost in this process on the embedded legacy path: the module's sample
// rings overwrite their oldest entries, and the service drops packages it has no
// room or no reader for, when processing stops for longer than they hold. Each
// gap is logged once with its count and kept for the layer above.
#include <algorithm>
#include <iterator>
#include <cinttypes>
#include <cstdio>

#include "kavri/kavri_device.h"
#include "kavri/kavri_stream_losses.h"

#if KAVRI_EMBEDDED_SERVICE
#include "platmod/platmod_internal.h"
#include "platmod/platmod_legacy.h"
#include "pris/pris_capacity.h"
#include "pris/pris_losses.h"

// The service's pool is sized for one drain of these rings.
static_assert(PLATMOD_GAZE_RING_SLOTS - 1 <= PRIS_MODULE_GAZE_RING_ENTRIES);
// The bounds use slots minus one, so a ring of 8 slots counts as 7 samples in one drain. Making a
// ring larger without the matching allowance in the service stops the build here.
static_assert(PLATMOD_WEARABLE_RING_SLOTS - 1 <= PRIS_MODULE_SAMPLE_RING_ENTRIES);
static_assert(PLATMOD_HEAD_POSE_RING_SLOTS - 1 <= PRIS_MODULE_SAMPLE_RING_ENTRIES);
// These five rings draw on one shared allowance, so their sum is checked and not the single rings.
// A larger image ring can therefore break the build even though it would fit alone.
static_assert((PLATMOD_PRESENCE_RING_SLOTS - 1) + (PLATMOD_NOTIFICATION_RING_SLOTS - 1) +
                  (PLATMOD_IMAGE_COLLECTION_RING_SLOTS - 1) + (PLATMOD_CUSTOM_RING_SLOTS - 1) +
                  (PLATMOD_IMAGE_RING_SLOTS - 1) <=
              PRIS_MODULE_SMALL_RING_ENTRIES);
#endif

namespace {

// A gap that goes on is reported in parts: once it has been open for 1,000,000 us, the next step
// that loses samples tells the count so far.
constexpr int64_t steady_loss_report_us = 1000000;
constexpr int stream_count = int(PRP_STREAMCOUNT);
constexpr int compound_count = int(PRP_COMPOUNDSTREAMCOUNT);

// What a gap's warning line calls the samples of a slot.
void describe(int slot, char* out, size_t size) {
    // The order must follow the slots from DEVICE_LOSS_GAZE_RAW on, because describe() indexes by
    // the distance from that slot. The assertion below checks the number of names, not their
    // order.
    static constexpr const char* module_streams[] = {
        "samples of the raw gaze stream", "samples of the foveated rendering gaze point",
        "samples of the digital sync port", "eye images", "clean IR images", "notifications"};
    static_assert(sizeof module_streams / sizeof module_streams[0] == DEVICE_LOSS_SLOTS - DEVICE_LOSS_GAZE_RAW);
    // Slots come in three ranges: stream ids unchanged, compound stream ids shifted by
    // DEVICE_LOSS_COMPOUND, then the slots named in the table above. The shift has to be taken off
    // before the id is turned into a name.
    if (slot < DEVICE_LOSS_COMPOUND)
        std::snprintf(out, size, "samples of %s", string_from_prp_stream_enum(prp_stream_enum_t(slot)));
    else if (slot < DEVICE_LOSS_GAZE_RAW)
        std::snprintf(out, size, "samples of %s",
                      string_from_prp_compound_stream_enum(prp_compound_stream_enum_t(slot - DEVICE_LOSS_COMPOUND)));
    else
        std::snprintf(out, size, "%s", module_streams[slot - DEVICE_LOSS_GAZE_RAW]);
}

// Ends the slot's current gap: the open count is logged, added to the told count that
// kavri_device_take_lost_samples() hands out, and set back to 0 so that the next loss starts a new
// gap.
void tell(kavri_device_t* device, int slot) {
    device_losses_t& l = device->losses;
    char what[96];
    describe(slot, what, sizeof what);
    char text[160];
    std::snprintf(text, sizeof text, "%" PRIu64 " %s were lost: processing fell behind", l.open[slot], what);
    internal_api_log(device->api, KAVRI_LOG_LEVEL_WARNING, text);
    // Adds to what is there, because earlier gaps may not have been taken yet: gaps of 5 and 2
    // samples read as 7.
    l.told[slot].fetch_add(l.open[slot], std::memory_order_relaxed);
    // Set after the count, with release order. A reader that sees the flag through its acquire
    // load also sees the count added above.
    l.any_told.store(true, std::memory_order_release);
    l.open[slot] = 0;
}

#if KAVRI_EMBEDDED_SERVICE
// The module's rings and the slots they feed; the compound slots are found by
// the compound stream that feeds them. The legacy-only streams' counts come from
// the module only while their callback is set.
struct ring_feed {
    // A pointer to the ring's counter in the drop record, so that one loop can add up the whole
    // table.
    uint32_t platmod_ring_drops_t::*drops;
    int slot;
};
// A ring may appear in several rows, as one overwritten gaze entry is a missing sample in five
// streams: 3 gaze drops put 3 on each of the five slots, not a share of them.
constexpr ring_feed ring_feeds[] = {
    {&platmod_ring_drops_t::gaze, PRP_STREAM_ENUM_GAZE_POINT},
    {&platmod_ring_drops_t::gaze, PRP_STREAM_ENUM_ADVANCED_GAZE},
    {&platmod_ring_drops_t::gaze, PRP_STREAM_ENUM_GAZE_ORIGIN},
    {&platmod_ring_drops_t::gaze, PRP_STREAM_ENUM_EYE_POSITION_NORMALIZED},
    {&platmod_ring_drops_t::gaze, PRP_STREAM_ENUM_ABSOLUTE_EYE_OPENNESS},
    {&platmod_ring_drops_t::head_pose, PRP_STREAM_ENUM_HEADPOSE},
    {&platmod_ring_drops_t::custom, PRP_STREAM_ENUM_CUSTOM},
    {&platmod_ring_drops_t::image_collections, PRP_STREAM_ENUM_IMAGE_COLLECTION},
    {&platmod_ring_drops_t::diagnostics_images, PRP_STREAM_ENUM_DIAGNOSTICS_IMAGE},
    {&platmod_ring_drops_t::wearable, DEVICE_LOSS_COMPOUND + int(PRP_COMPOUND_STREAM_ENUM_WEARABLE)},
    {&platmod_ring_drops_t::notifications, DEVICE_LOSS_NOTIFICATIONS},
    {&platmod_ring_drops_t::gaze_raw, DEVICE_LOSS_GAZE_RAW},
    {&platmod_ring_drops_t::foveated_point, DEVICE_LOSS_FOVEATED_POINT},
    {&platmod_ring_drops_t::syncport, DEVICE_LOSS_SYNCPORT},
    {&platmod_ring_drops_t::image, DEVICE_LOSS_EYE_IMAGE},
    {&platmod_ring_drops_t::clean_ir, DEVICE_LOSS_CLEAN_IR_IMAGE},
};

static_assert(DEVICE_LOSS_COMPOUND == stream_count && DEVICE_LOSS_GAZE_RAW == stream_count + compound_count,
              "the service's counts fill the stream and compound slots in place");

// Whether the application takes the stream of a PRP stream slot (callback mutex held).
bool stream_taken(const kavri_callback_table_t& table, int stream) {
    // Custom streams have a list of callbacks in place of the single slot, so that id is handled
    // apart.
    if (stream != PRP_STREAM_ENUM_CUSTOM) return table.streams[stream].callback != nullptr;
    // The count is limited to the size of the array before it bounds the loop.
    const int32_t used = std::clamp<int32_t>(table.custom_stream_count, 0, KAVRI_CUSTOM_STREAMS_MAX);
    for (int32_t i = 0; i < used; ++i)
        if (table.custom_streams[i].callback != nullptr) return true;
    return false;
}
#endif

}  // namespace

// Takes the losses of one processing step and joins those of successive steps into gaps. Losses of
// 3, 2 and then 0 give one warning for 5, at the third call. A step without losses must therefore
// still be passed in while a gap is open, or the gap would not close.
void device_note_step_losses(kavri_device_t* device, const uint64_t (&lost)[DEVICE_LOSS_SLOTS]) {
    device_losses_t& l = device->losses;
    int64_t now = 0;
    internal_system_clock(device->api, &now);
    bool any_open = false;
    for (int slot = 0; slot < DEVICE_LOSS_SLOTS; ++slot) {
        if (lost[slot] > 0) {
            // The time is that of the gap's first loss. After a part has been told the open count
            // is 0, so the next loss starts a new second.
            if (l.open[slot] == 0) l.open_since_us[slot] = now;
            l.open[slot] += lost[slot];
            if (now - l.open_since_us[slot] >= steady_loss_report_us) tell(device, slot);
        } else if (l.open[slot] > 0) {
            // The first step without a loss on this slot closes its gap.
            tell(device, slot);
        }
        // Read after tell(), which empties the slot, so a gap just closed does not count as open.
        any_open = any_open || l.open[slot] > 0;
    }
    // Lets legacy_collect_losses() leave early on later steps while still coming here once more to
    // close a gap.
    l.any_open = any_open;
}

// Gathers one step's losses from the module's rings and the service, keeps those of streams in use
// and passes them to device_note_step_losses().
void legacy_collect_losses(kavri_device_t* device) {
#if KAVRI_EMBEDDED_SERVICE
    if (device->module == nullptr || device->service == nullptr) return;
    platmod_ring_drops_t drops;
    const bool dropped = platmod_ktp_take_ring_drops(device->module, &drops);
    uint64_t streams[PRP_STREAMCOUNT] = {};
    uint64_t compounds[PRP_COMPOUNDSTREAMCOUNT] = {};
    // Taken whatever the rings reported, so that lost packages are not left over for a later step.
    const bool packages_lost = pris_embedded_take_lost_packages(device->service, streams, compounds);
    // The common step lost nothing and has no gap to close.
    if (!dropped && !packages_lost && !device->losses.any_open) return;
    // What a slot's feeders lost: the service's packages of its stream and its ring's overwrites.
    uint64_t fed[DEVICE_LOSS_SLOTS] = {};
    // The streams go to the front of the slots and the compounds right behind them, which the
    // assertion on the slot layout makes possible.
    std::copy(std::begin(streams), std::end(streams), fed);
    std::copy(std::begin(compounds), std::end(compounds), fed + DEVICE_LOSS_COMPOUND);
    // Adds to the service's counts: 2 dropped packages and 3 overwritten entries make 5 for the
    // slot.
    for (const ring_feed& feed : ring_feeds) fed[feed.slot] += drops.*feed.drops;
    // A slot loses them only while the application takes its stream.
    uint64_t lost[DEVICE_LOSS_SLOTS] = {};
    // Held just while the callback table is read. It is released before the losses are noted,
    // which may write to the log.
    sif_mutex_lock(device->callback_mutex);
    const kavri_callback_table_t& table = device->callbacks;
    for (int stream = 0; stream < stream_count; ++stream)
        if (stream_taken(table, stream)) lost[stream] = fed[stream];
    for (int compound = 0; compound < compound_count; ++compound) {
        const kavri_stream_slot_t& slot = table.compound_streams[compound];
        // The slot's stream id is used as an index below, so an id outside the compound streams is
        // skipped.
        if (slot.callback == nullptr || slot.prp_stream < 0 || slot.prp_stream >= compound_count) continue;
        // The count comes from the stream that feeds the slot, not from the slot's own id. Two
        // wearable kinds fed by the combined stream both get its full count.
        lost[DEVICE_LOSS_COMPOUND + compound] = fed[DEVICE_LOSS_COMPOUND + slot.prp_stream];
    }
    if (table.notification.callback != nullptr) lost[DEVICE_LOSS_NOTIFICATIONS] = fed[DEVICE_LOSS_NOTIFICATIONS];
    sif_mutex_unlock(device->callback_mutex);
    // These slots need no look at the callback table, as the module counts them just while their
    // callback is set. The loop relies on the notification slot following them.
    for (int slot = DEVICE_LOSS_GAZE_RAW; slot < DEVICE_LOSS_NOTIFICATIONS; ++slot) lost[slot] = fed[slot];
    device_note_step_losses(device, lost);
#else
    (void)device;
#endif
}

// Turns the name used by the layer above into an index of the loss arrays. The same stream number
// can mean different things in the two stream families, so the family is looked at first.
int device_loss_slot(kavri_lost_family_t family, int32_t stream) {
    switch (family) {
        case KAVRI_LOST_STREAM: {
            // The sync port has a slot of its own behind the stream and compound slots, so it is
            // picked out before the general lookups.
            if (stream == KAVRI_STREAM_DIGITAL_SYNCPORT) return DEVICE_LOSS_SYNCPORT;
            const prp_compound_stream_enum_t compound = prp_compound_stream_enum_from_stream(stream);
            if (compound != PRP_COMPOUND_STREAM_ENUM_INVALID) return DEVICE_LOSS_COMPOUND + int(compound);
            const prp_stream_enum_t id = prp_stream_enum_from_stream(stream);
            // Ids of 0 and below, or past the stream slots, give -1 and so cannot index the
            // arrays.
            return id > 0 && id < stream_count ? int(id) : -1;
        }
        case KAVRI_LOST_INTERNAL_STREAM: {
            if (stream == KAVRI_INTERNAL_STREAM_EYE_IMAGE) return DEVICE_LOSS_EYE_IMAGE;
            if (stream == KAVRI_INTERNAL_STREAM_CLEAN_IR_IMAGE) return DEVICE_LOSS_CLEAN_IR_IMAGE;
            const prp_stream_enum_t id = prp_stream_enum_from_internal_stream(stream);
            return id > 0 && id < stream_count ? int(id) : -1;
        }
        case KAVRI_LOST_NOTIFICATIONS:
            return DEVICE_LOSS_NOTIFICATIONS;
    }
    // Reached for a family value outside the enumeration.
    return -1;
}

bool kavri_device_take_any_lost(kavri_device_t* device) {
    // The plain load answers the common case without writing to the shared flag.
    if (device == nullptr || !device->losses.any_told.load(std::memory_order_acquire)) return false;
    // The exchange clears the flag and tells who cleared it, so of two callers at once one gets
    // true. Because the counts are read afterwards, a gap told in between raises the flag again.
    return device->losses.any_told.exchange(false, std::memory_order_acq_rel);
}

uint64_t kavri_device_take_lost_samples(kavri_device_t* device, kavri_lost_family_t family, int32_t stream) {
    const int slot = device_loss_slot(family, stream);
    // Covers a stream without a slot, so callers can ask for whichever stream they like and get 0.
    if (device == nullptr || slot < 0) return 0;
    // Reading and clearing are one step. A gap told at the same moment lands in this take or in
    // the next, and is not lost between them.
    return device->losses.told[slot].exchange(0, std::memory_order_relaxed);
}
