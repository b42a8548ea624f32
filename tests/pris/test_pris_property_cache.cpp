// The first value after a subscription answers the notifications-start request.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "pris/property_cache.h"

namespace {

// Checks a cache that keeps the latest value of each property and tells whether an update is the
// first one since the start or since a removal. Tests pass notifications to property_cache_update,
// where true marks a first value, and read back with property_cache_get, which fills the response
// for the property named in it. The fixture needs its sif context before the cache and destroys
// them in the opposite order. Responses are prefilled with a marker byte, so an untouched one
// shows.
struct cache_fixture {
    alignas(8) unsigned char area[SIF_CONTEXT_SIZE(1, 0, 0)];
    // Members are initialised in declaration order, so area has to stay above this line.
    sif_ctx* sif = sif_context_create(1, 0, 0, area, sizeof area);
    std::unique_ptr<property_cache_t> cache = std::make_unique<property_cache_t>();
    // EXPECT, because an ASSERT contains a return that a constructor cannot compile.
    cache_fixture() { EXPECT_TRUE(property_cache_create(sif, cache.get())); }
    ~cache_fixture() {
        property_cache_destroy(cache.get());
        sif_context_destroy(sif);
    }
};

prp_property_notification_t paused(bool value) {
    prp_property_notification_t n;
    std::memset(&n, 0, sizeof n);
    n.property = PRP_PROPERTY_ENUM_DEVICE_PAUSED;
    n.value.device_paused.paused = value;
    return n;
}

prp_command_property_notifications_start_response_t response_for(prp_property_enum_t property) {
    prp_command_property_notifications_start_response_t r;
    std::memset(&r, 0x7e, sizeof r);
    r.property = property;
    return r;
}

TEST(property_cache, first_value_after_subscription_is_held_later_ones_are_sent) {
    cache_fixture f;
    const prp_property_notification_t first = paused(true);
    const prp_property_notification_t second = paused(false);
    EXPECT_TRUE(property_cache_update(f.cache.get(), &first));
    EXPECT_FALSE(property_cache_update(f.cache.get(), &second));
    EXPECT_FALSE(property_cache_update(f.cache.get(), &second));  // equal values are sent too
    auto r = response_for(PRP_PROPERTY_ENUM_DEVICE_PAUSED);
    ASSERT_TRUE(property_cache_get(f.cache.get(), &r));
    // An update that returns false is stored all the same: true went in first, false later, and
    // false comes back.
    EXPECT_FALSE(r.value.device_paused.paused);
}

TEST(property_cache, removed_entry_is_not_reported_although_its_value_stays) {
    cache_fixture f;
    prp_property_notification_t name;
    std::memset(&name, 0, sizeof name);
    name.property = PRP_PROPERTY_ENUM_DISPLAY_ID;
    // The last byte stays zero from the memset and ends the string.
    std::memset(name.value.display_id.id, 'd', sizeof name.value.display_id.id - 1);
    EXPECT_TRUE(property_cache_update(f.cache.get(), &name));
    property_cache_remove(f.cache.get(), PRP_PROPERTY_ENUM_DISPLAY_ID);
    auto r = response_for(PRP_PROPERTY_ENUM_DISPLAY_ID);
    EXPECT_FALSE(property_cache_get(f.cache.get(), &r));
    EXPECT_EQ(r.value.display_id.id[0], char(0x7e));  // untouched
    EXPECT_EQ(f.cache->storage.display_id.id[254], 'd');
    // After removal the next value is a first value again.
    EXPECT_TRUE(property_cache_update(f.cache.get(), &name));
    const prp_property_notification_t p = paused(true);
    // First values are tracked per property: the display id already held does not keep this one
    // from being a first value.
    EXPECT_TRUE(property_cache_update(f.cache.get(), &p));
    property_cache_remove_all(f.cache.get());
    EXPECT_TRUE(property_cache_update(f.cache.get(), &p));
}

TEST(property_cache, each_value_keeps_its_own_size) {
    cache_fixture f;
    prp_property_notification_t faults;
    std::memset(&faults, 0, sizeof faults);
    faults.property = PRP_PROPERTY_ENUM_FAULTS;
    std::memset(faults.value.faults.text, 'f', 511);
    prp_property_notification_t presence;
    std::memset(&presence, 0, sizeof presence);
    presence.property = PRP_PROPERTY_ENUM_USER_PRESENCE;
    presence.value.user_presence = {123456789, 2};
    // The short presence value goes in after the long text; were the two to share storage, it
    // would overwrite part of the text.
    property_cache_update(f.cache.get(), &faults);
    property_cache_update(f.cache.get(), &presence);
    auto r = response_for(PRP_PROPERTY_ENUM_USER_PRESENCE);
    ASSERT_TRUE(property_cache_get(f.cache.get(), &r));
    EXPECT_EQ(r.value.user_presence.timestamp_us, 123456789);
    EXPECT_EQ(r.value.user_presence.value, 2);
    auto q = response_for(PRP_PROPERTY_ENUM_FAULTS);
    ASSERT_TRUE(property_cache_get(f.cache.get(), &q));
    // The comparison also covers the end of the text: without the copied zero, the 0x7e filling
    // would lengthen the string.
    EXPECT_EQ(std::string(q.value.faults.text), std::string(511, 'f'));
}

// Ids 0 (none), 25 (the count) and 200 are refused: nothing stored, never held,
// each update a first value.
TEST(property_cache, ids_outside_one_to_twenty_four_are_refused) {
    cache_fixture f;
    for (uint32_t id : {0u, 25u, 200u}) {
        prp_property_notification_t n;
        // Non-zero bytes, so that a store to a wrong slot would show in the check of the storage
        // at the end.
        std::memset(&n, 0x33, sizeof n);
        n.property = prp_property_enum_t(id);
        EXPECT_TRUE(property_cache_update(f.cache.get(), &n)) << id;
        EXPECT_TRUE(property_cache_update(f.cache.get(), &n)) << id;
        auto r = response_for(prp_property_enum_t(id));
        EXPECT_FALSE(property_cache_get(f.cache.get(), &r)) << id;
        EXPECT_FALSE(property_cache_get_initialized(f.cache.get(), prp_property_enum_t(id)));
        // Setting the flag must have no effect for such an id; the next line still reads false.
        property_cache_set_initialized(f.cache.get(), prp_property_enum_t(id), true);
        EXPECT_FALSE(property_cache_get_initialized(f.cache.get(), prp_property_enum_t(id)));
        property_cache_remove(f.cache.get(), prp_property_enum_t(id));
    }
    // Nothing of them reached any slot.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&f.cache->storage);
    for (size_t i = 0; i < sizeof f.cache->storage; ++i) ASSERT_EQ(bytes[i], 0) << i;
}

}  // namespace
