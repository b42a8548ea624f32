// Samples lost in this process on the embedded legacy path: the module's sample
// rings overwrite their oldest entries, and the service drops packages it has no
// room or no reader for, when processing stops for longer than they hold. Each
// gap is logged once with its count and kept for the layer above.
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
static_assert(PLATMOD_WEARABLE_RING_SLOTS - 1 <= PRIS_MODULE_SAMPLE_RING_ENTRIES);
static_assert(PLATMOD_HEAD_POSE_RING_SLOTS - 1 <= PRIS_MODULE_SAMPLE_RING_ENTRIES);
static_assert((PLATMOD_PRESENCE_RING_SLOTS - 1) + (PLATMOD_NOTIFICATION_RING_SLOTS - 1) +
                  (PLATMOD_IMAGE_COLLECTION_RING_SLOTS - 1) + (PLATMOD_CUSTOM_RING_SLOTS - 1) +
                  (PLATMOD_IMAGE_RING_SLOTS - 1) <=
              PRIS_MODULE_SMALL_RING_ENTRIES);
#endif

namespace {

constexpr int64_t steady_loss_report_us = 1000000;
constexpr int stream_count = int(PRP_STREAMCOUNT);
constexpr int compound_count = int(PRP_COMPOUNDSTREAMCOUNT);

const char* slot_name(int slot) {
    return slot < stream_count
               ? string_from_prp_stream_enum(prp_stream_enum_t(slot))
               : string_from_prp_compound_stream_enum(prp_compound_stream_enum_t(slot - stream_count));
}

void tell(kavri_device_t* device, int slot) {
    device_losses_t& l = device->losses;
    char text[160];
    std::snprintf(text, sizeof text, "%" PRIu64 " samples of %s were lost: processing fell behind", l.open[slot],
                  slot_name(slot));
    internal_api_log(device->api, KAVRI_LOG_LEVEL_WARNING, text);
    l.told[slot].fetch_add(l.open[slot], std::memory_order_relaxed);
    l.open[slot] = 0;
}

// One processing step's losses of every slot.
void note_step(kavri_device_t* device, const uint64_t (&lost)[DEVICE_LOSS_SLOTS]) {
    device_losses_t& l = device->losses;
    int64_t now = 0;
    internal_system_clock(device->api, &now);
    for (int slot = 0; slot < DEVICE_LOSS_SLOTS; ++slot) {
        if (lost[slot] > 0) {
            if (l.open[slot] == 0) l.open_since_us[slot] = now;
            l.open[slot] += lost[slot];
            if (now - l.open_since_us[slot] >= steady_loss_report_us) tell(device, slot);
        } else if (l.open[slot] > 0) {
            tell(device, slot);
        }
    }
}

#if KAVRI_EMBEDDED_SERVICE
bool any_gap_open(const kavri_device_t* device) {
    for (const uint64_t open : device->losses.open)
        if (open > 0) return true;
    return false;
}

bool fed_by_gaze_ring(int stream) {
    switch (stream) {
        case PRP_STREAM_ENUM_GAZE_POINT:
        case PRP_STREAM_ENUM_ADVANCED_GAZE:
        case PRP_STREAM_ENUM_GAZE_ORIGIN:
        case PRP_STREAM_ENUM_EYE_POSITION_NORMALIZED:
        case PRP_STREAM_ENUM_ABSOLUTE_EYE_OPENNESS: return true;
        default: return false;
    }
}
#endif

}  // namespace

void legacy_collect_losses(kavri_device_t* device) {
#if KAVRI_EMBEDDED_SERVICE
    if (device->module == nullptr || device->service == nullptr) return;
    platmod_ring_drops_t drops;
    platmod_ktp_take_ring_drops(device->module, &drops);
    uint64_t streams[PRP_STREAMCOUNT] = {};
    uint64_t compounds[PRP_COMPOUNDSTREAMCOUNT] = {};
    const bool packages_lost = pris_embedded_take_lost_packages(device->service, streams, compounds);
    // The common step lost nothing and has no gap to close.
    if (!packages_lost && drops.gaze == 0 && drops.wearable == 0 && drops.head_pose == 0 && !any_gap_open(device))
        return;
    // A slot loses what the service lost of the packages that feed it, and,
    // while subscribed, every sample its module ring overwrote.
    uint64_t lost[DEVICE_LOSS_SLOTS] = {};
    sif_mutex_lock(device->callback_mutex);
    for (int stream = 0; stream < stream_count; ++stream) {
        if (device->callbacks.streams[stream].callback == nullptr) continue;
        lost[stream] = streams[stream];
        if (fed_by_gaze_ring(stream)) lost[stream] += drops.gaze;
        if (stream == PRP_STREAM_ENUM_HEADPOSE) lost[stream] += drops.head_pose;
    }
    for (int compound = 0; compound < compound_count; ++compound) {
        const kavri_stream_slot_t& slot = device->callbacks.compound_streams[compound];
        if (slot.callback == nullptr || slot.prp_stream < 0 || slot.prp_stream >= compound_count) continue;
        uint64_t& out = lost[stream_count + compound];
        out = compounds[slot.prp_stream];
        if (slot.prp_stream == PRP_COMPOUND_STREAM_ENUM_WEARABLE) out += drops.wearable;
    }
    sif_mutex_unlock(device->callback_mutex);
    note_step(device, lost);
#else
    (void)device;
    (void)note_step;
#endif
}

uint64_t kavri_device_take_lost_samples(kavri_device_t* device, int32_t stream) {
    if (device == nullptr) return 0;
    const int32_t id = prp_stream_enum_from_stream(stream);
    if (id <= 0 || id >= stream_count) return 0;
    return device->losses.told[id].exchange(0, std::memory_order_relaxed);
}
