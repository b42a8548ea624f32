/*
 * Describes each message block as constant data: which 32-bit word of the block holds a value, and
 * where that value sits in the matching C struct. A record gathers its field list, the block size
 * of each generation and, for two streams, a hook that fills in what an older writer did not send.
 * Callers pick a record by numeric identifier through the lookup functions at the end, then settle
 * the generation with encode_generation when writing or decode_generation when reading. The tables
 * are constexpr, so nothing here changes at run time. Field order inside a list matters, because
 * it also sets the order in which variable-length data enters the tail.
 */
#include "prp/prp_layout.h"

#include <utility>

namespace prp_layout {
namespace {

// Each record's table lives in a namespace of its own with R naming the record
// type, so that a field is one line: member, first word, and where it differs
// the generation that introduced it.
#define MSIZE(m) sizeof(std::declval<R&>().m)
// Plain members leave the list slots at zero or null, so kind alone tells which slots of a field
// carry meaning. The word w counts 32-bit units from the start of the block, while the offset
// counts bytes in the struct; the two need not rise together.
#define FIELD(k, g, m, w, n) field{k, g, w, offsetof(R, m), (uint32_t)(n), 0, 0, nullptr, over::refuse, 0}
// The count comes from the member's size, so an array needs no separate length: a 12-byte member
// gives 3 and fills three consecutive words. Changing the member's type in the struct therefore
// changes the wire layout too, and the words of later fields must still fit.
#define U32G(m, w, g) FIELD(kind::w32, g, m, w, MSIZE(m) / 4)
#define U32(m, w) U32G(m, w, 0)
// Counts bytes of the member rather than words, so an array of one-byte bools yields one flag per
// element. Each flag still fills a whole word on the wire, which is why a value begins one word
// after its valid flag.
#define FLAGG(m, w, g) FIELD(kind::flag, g, m, w, MSIZE(m))
#define FLAG(m, w) FLAGG(m, w, 0)
// Each value spans two words. A timestamp at word 1 starts at byte 4 of the block, so the wire
// position is not 8-byte aligned even where the struct member is.
#define U64(m, w) FIELD(kind::w64, 0, m, w, MSIZE(m) / 8)
// The count is the capacity of the char array in bytes, so the member must be an array; a pointer
// would yield the size of the pointer. On the wire a text takes one word, as the 8-byte text256
// block with its text at word 1 shows.
#define TEXTG(m, w, g) FIELD(kind::text, g, m, w, MSIZE(m))
#define TEXT(m, w) TEXTG(m, w, 0)
// For text held through a pointer. The count is fixed at 1 because sizeof would say nothing about
// the room behind the pointer.
#define TEXTP(m, w) FIELD(kind::text_ptr, 0, m, w, 1)
// Takes two words of the block. In custom, for instance, the blob starts at word 2 and the block
// ends after word 3, at 16 bytes.
#define BLOB(m, w) FIELD(kind::blob, 0, m, w, 1)
// Capacity and stride both come from the array member, so resizing the array in the struct adjusts
// the bound here without further edits. The arr argument must be a real array for the division to
// give its element count. The count member has its own offset and need not lie next to the array.
// In the block a list takes two words.
#define LIST_FULL(k, g, cnt, arr, w, elem, pol, lim)                                          \
    field{k, g, w, offsetof(R, arr), MSIZE(arr) / MSIZE(arr[0]), offsetof(R, cnt),            \
          MSIZE(arr[0]), &elem, pol, lim}
#define LISTG(cnt, arr, w, elem, pol, g) LIST_FULL(kind::list, g, cnt, arr, w, elem, pol, 0)
#define LIST(cnt, arr, w, elem, pol) LISTG(cnt, arr, w, elem, pol, 0)
// The one list form with a non-zero lim. The limits passed are the same counts that size the
// lookup tables, so an identifier kept by the filter is also a valid index into its table.
#define FILTER(cnt, arr, w, elem, lim) LIST_FULL(kind::list, 0, cnt, arr, w, elem, over::filter, lim)
// Unlike the other lists, the elements lie inside the fixed block, so the block size has to
// include room for the full capacity.
#define INLINE_LIST(cnt, arr, w, elem) LIST_FULL(kind::inline_list, 0, cnt, arr, w, elem, over::refuse, 0)
// Occupies two words but has no struct member. Its offset of 0 is only a filler, so code walking
// the fields must go by kind and not touch the record through it.
#define RESERVED_LIST(w) field{kind::reserved_list, 0, w, 0, 0, 0, 0, nullptr, over::refuse, 0}
// One word without a struct member; as with RESERVED_LIST, the zero offset does not refer to the
// start of the record.
#define ZERO(w) field{kind::zero, 0, w, 0, 1, 0, 0, nullptr, over::refuse, 0}

// N is deduced from the field array, so the stored field count cannot drift from the list. Sizes
// are given oldest generation first and must grow, since decode_generation compares a block
// against them in turn.
template <size_t N>
constexpr record make(const char* name, uint32_t memory_size, const field (&fields)[N],
                      uint32_t s0, uint32_t s1 = 0, uint32_t s2 = 0, uint32_t s3 = 0,
                      void (*decoded)(void*, int) = nullptr) {
    // A zero size means no such generation, and the generation count is one plus the number of
    // non-zero later sizes. The sizes must therefore be given without a gap: 172, 196, 212, 220
    // gives four generations, and 164, 172, 0, 0 gives two.
    return record{name, memory_size, {s0, s1, s2, s3},
                  (uint8_t)(1 + (s1 != 0) + (s2 != 0) + (s3 != 0)), fields, (uint16_t)N, decoded};
}
// Relies on the names R and fields of the enclosing namespace and defines layout there. That is
// why each record needs its own namespace, and why an element's namespace has to come before the
// list that refers to its layout.
#define RECORD(name, ...) constexpr record layout = make(name, sizeof(R), fields, __VA_ARGS__)

// A block of one word and no fields. It differs from a null table entry: the identifier is
// accepted and simply carries no values.
constexpr record empty{"empty", 0, {4, 0, 0, 0}, 1, nullptr, 0, nullptr};

// List elements that are one value each.
constexpr field one_u32[] = {{kind::w32, 0, 0, 0, 1, 0, 0, nullptr, over::refuse, 0}};
// Elements start at word 0, whereas the fields of whole blocks start at word 1, so an element's
// size covers its values alone.
constexpr record u32_element = make("u32", 4, one_u32, 4);
constexpr field one_u64[] = {{kind::w64, 0, 0, 0, 1, 0, 0, nullptr, over::refuse, 0}};
// Stride and block size are both 8 here, but in general a list steps through memory by the size of
// the struct element and through the wire by the element record's own block size.
constexpr record u64_element = make("u64", 8, one_u64, 8);

// ---------------------------------------------------------------------------
// Streams.

namespace custom {
using R = prp_stream_custom_t;
// The 16 bytes are word 0, the identifier and the two words of the blob. Word 0 counts towards
// every block size although no field describes it.
constexpr field fields[] = {U32(custom_stream_id, 1), BLOB(data, 2)};
RECORD("custom", 16);
}  // namespace custom

namespace headpose {
using R = prp_stream_headpose_t;
// Word 10 plus three rotation words ends at word 12, and 13 words make the 52 bytes given below.
// This sum is the quickest check after editing any field list.
constexpr field fields[] = {U64(timestamp_us, 1), FLAG(position_valid, 3), U32(position, 4),
                            FLAG(rotation_valid, 7), U32(rotation, 10)};
RECORD("headpose", 52);
}  // namespace headpose

namespace gaze_point {
using R = prp_stream_gaze_point_t;
constexpr field fields[] = {U64(timestamp_us, 1), FLAG(valid, 3), U32(point, 4)};
RECORD("gaze_point", 24);
}  // namespace gaze_point

namespace gaze_origin {
using R = prp_stream_gaze_origin_t;
// The two eyes are spelled out instead of being a list, so both are present in each block and a
// missing eye shows only in its valid flag. Streams 4, 5 and 27 and compound stream 2 share this
// layout.
constexpr field fields[] = {U64(timestamp_us, 1), FLAG(eyes[0].valid, 3), U32(eyes[0].point, 4),
                            FLAG(eyes[1].valid, 7), U32(eyes[1].point, 8)};
RECORD("gaze_origin", 44);
}  // namespace gaze_origin

namespace advanced_gaze {
using R = prp_stream_advanced_gaze_t;
// An older writer has no flag for group 2: it shares group 1's validity.
void decoded(void* record, int generation) {
    // A generation 1 writer sends both flags itself, in words 41 and 42, and copying over them
    // would lose what it said about group 2.
    if (generation >= 1) return;
    auto* r = static_cast<R*>(record);
    // Reads group1_valid from the record, so the hook has to run after the fields have been
    // decoded. The group 2 values themselves need no repair, as their words 7 and 26 exist in both
    // generations.
    for (auto& eye : r->eyes) eye.group2_valid = eye.group1_valid;
}
// The group 2 flags sit at words 41 and 42, past all the older words, because inserting them next
// to their values would have moved every later field for generation 0 readers. The list still
// keeps each flag beside its value, which is harmless as neither kind puts data in the tail.
constexpr field fields[] = {
    U64(timestamp_us, 1),
    FLAG(eyes[0].group1_valid, 3), U32(eyes[0].group1, 4),
    FLAGG(eyes[0].group2_valid, 41, 1), U32(eyes[0].group2, 7),
    FLAG(eyes[0].group3_valid, 10), U32(eyes[0].group3, 11),
    FLAG(eyes[0].group4_valid, 16), U32(eyes[0].group4, 17),
    FLAG(eyes[0].group5_valid, 20), U32(eyes[0].group5, 21),
    FLAG(eyes[1].group1_valid, 22), U32(eyes[1].group1, 23),
    FLAGG(eyes[1].group2_valid, 42, 1), U32(eyes[1].group2, 26),
    FLAG(eyes[1].group3_valid, 29), U32(eyes[1].group3, 30),
    FLAG(eyes[1].group4_valid, 35), U32(eyes[1].group4, 36),
    FLAG(eyes[1].group5_valid, 39), U32(eyes[1].group5, 40),
};
// Generation 0 ends after word 40, at 41 * 4 = 164 bytes; the two added flags bring it to 172.
RECORD("advanced_gaze", 164, 172, 0, 0, decoded);
}  // namespace advanced_gaze

namespace image_collection {
namespace image {
using R = prp_image_collection_image_t;
constexpr field fields[] = {U32(values, 0)};
RECORD("image_collection_image", 36);
}  // namespace image
namespace entry {
using R = prp_image_collection_entry_t;
constexpr field fields[] = {U32(values, 0), U32(weight, 3)};
RECORD("image_collection_entry", 16);
}  // namespace entry
using R = prp_stream_image_collection_t;
// Three fields use the tail, in the order images, entries, image. Their two-word slots are 9 to
// 10, 16 to 17 and 18 to 19, the last of which closes the 80-byte block.
constexpr field fields[] = {
    U64(timestamp_us, 1), U32(header, 3),
    LIST(image_count, images, 9, image::layout, over::cut),
    U32(values, 11),
    LIST(entry_count, entries, 16, entry::layout, over::cut),
    BLOB(image, 18),
};
RECORD("image_collection", 80);
}  // namespace image_collection

namespace low_frequency_head {
using R = prp_stream_low_frequency_head_position_t;
constexpr field fields[] = {U64(timestamp_us, 1), FLAG(valid, 3), U32(value, 4)};
RECORD("low_frequency_head", 28);
}  // namespace low_frequency_head

namespace multiple_faces {
namespace face {
using R = prp_face_t;
constexpr field fields[] = {U32(box, 0), U32(id, 4), U32(kind, 5)};
RECORD("face", 24);
}  // namespace face
using R = prp_stream_multiple_faces_t;
// The valid flag and the face count are separate values, so a block can be valid with no faces in
// it.
constexpr field fields[] = {U64(timestamp_us, 1), FLAG(valid, 3),
                            LIST(face_count, faces, 4, face::layout, over::cut)};
RECORD("multiple_faces", 24);
}  // namespace multiple_faces

namespace wearable_limited_image {
using R = prp_stream_wearable_limited_image_t;
// The two images enter the tail in the order they are listed, each with its values directly before
// its blob.
constexpr field fields[] = {U64(timestamp_us, 1), U32(values, 3), BLOB(first_image, 6),
                            U32(second_values, 8), BLOB(second_image, 10)};
RECORD("wearable_limited_image", 48);
}  // namespace wearable_limited_image

namespace wearable_foveated {
using R = prp_stream_wearable_foveated_t;
constexpr field fields[] = {U64(timestamp_us, 1), U32(state, 3), U32(groups, 4), U32(value, 13)};
RECORD("wearable_foveated", 56);
}  // namespace wearable_foveated

namespace diagnostics_image {
namespace region {
using R = prp_diagnostics_image_region_t;
// Seven values in 28 bytes. The indexes used by the hook and by the single-region words below
// refer to positions in this array.
constexpr field fields[] = {U32(values, 0)};
RECORD("diagnostics_image_region", 28);
}  // namespace region
using R = prp_stream_diagnostics_image_t;
// An older writer carries one region, and only three of its values (words 4 to 6).
void decoded(void* record, int generation) {
    // From generation 1 on, the block brings b and the region list itself, so the defaults must
    // not replace them.
    if (generation >= 1) return;
    auto* r = static_cast<R*>(record);
    // Generation 0 has no word for b, so it gets a defined value here instead of whatever the
    // record held before.
    r->b = 0;
    r->region_count = 1;
    // Words 4, 5 and 6 fill values 3, 4 and 0, so these four are the ones left over. Together they
    // cover all seven values of the region.
    for (int i : {1, 2, 5, 6}) r->regions[0].values[i] = 0;
}
// Words 4 to 6 go to values 3, 4 and 0 of the first region, not in ascending order. They stay in
// generation 1 as well, so a block with a non-empty list carries those three values twice: once
// for older readers and once inside the list. Removing them would break the generation 0 layout.
constexpr field fields[] = {
    U64(timestamp_us, 1), U32(a, 3),
    U32(regions[0].values[3], 4), U32(regions[0].values[4], 5), U32(regions[0].values[0], 6),
    U32(c, 7), BLOB(image, 8),
    U32G(b, 10, 1),
    LISTG(region_count, regions, 11, region::layout, over::cut, 1),
};
// Generation 0 ends with the blob in words 8 and 9, giving 40 bytes. Word 10 for b and words 11
// and 12 for the list make it 52.
RECORD("diagnostics_image", 40, 52, 0, 0, decoded);
}  // namespace diagnostics_image

namespace camera_image {
using R = prp_stream_camera_image_t;
constexpr field fields[] = {U64(timestamp_us, 1), U32(values, 3), BLOB(image, 7)};
RECORD("camera_image", 36);
}  // namespace camera_image

namespace proximity {
using R = prp_stream_proximity_data_collection_t;
constexpr field fields[] = {U64(timestamp_us, 1), U32(a, 3), U32(b, 4), U32(value, 5)};
RECORD("proximity_data_collection", 24);
}  // namespace proximity

namespace wearable_image {
namespace region {
using R = prp_wearable_image_region_t;
constexpr field fields[] = {U32(values, 0)};
RECORD("wearable_image_region", 20);
}  // namespace region
using R = prp_stream_wearable_image_t;
// The image goes into the tail before the regions although it is stored after them.
constexpr field fields[] = {U64(timestamp_us, 1), U32(a, 3), BLOB(image, 4), U32(b, 6),
                            LIST(region_count, regions, 7, region::layout, over::cut)};
RECORD("wearable_image", 36);
}  // namespace wearable_image

namespace device_log {
namespace entry {
using R = prp_device_log_entry_t;
// Being a list element, it starts at word 0: two words of timestamp and one for the text, 12 bytes
// in all.
constexpr field fields[] = {U64(timestamp_us, 0), TEXTP(text, 2)};
RECORD("device_log_entry", 12);
}  // namespace entry
using R = prp_stream_device_log_t;
constexpr field fields[] = {LIST(count, entries, 1, entry::layout, over::cut)};
RECORD("device_log", 12);
}  // namespace device_log

namespace absolute_eye_openness {
using R = prp_stream_absolute_eye_openness_t;
constexpr field fields[] = {U64(timestamp_us, 1), FLAG(eyes[0].valid, 3), U32(eyes[0].value, 4),
                            FLAG(eyes[1].valid, 5), U32(eyes[1].value, 6)};
RECORD("absolute_eye_openness", 28);
}  // namespace absolute_eye_openness

// Indexed directly by stream identifier, so entries must stay in order and gaps need a null. An
// entry too many fails to compile, while one too few leaves a null at the end. A null means the
// stream has no block of its own here, and the lookup reports it just as it reports an unknown
// identifier.
constexpr const record* streams[PRP_STREAMCOUNT] = {
    &empty,                          // 0 INVALID
    &custom::layout,                 // 1
    &headpose::layout,               // 2
    &gaze_point::layout,             // 3
    &gaze_origin::layout,            // 4
    &gaze_origin::layout,            // 5 EYE_POSITION_NORMALIZED
    &advanced_gaze::layout,          // 6
    &image_collection::layout,       // 7
    &low_frequency_head::layout,     // 8
    &low_frequency_head::layout,     // 9
    &multiple_faces::layout,         // 10
    &wearable_limited_image::layout, // 11
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // 12-18: compound only
    &wearable_foveated::layout,      // 19
    nullptr, nullptr,                // 20, 21: compound only
    &diagnostics_image::layout,      // 22
    &camera_image::layout,           // 23
    nullptr, nullptr,                // 24, 25: compound only
    &proximity::layout,              // 26
    &gaze_origin::layout,            // 27 WEARABLE_ENTRANCE_PUPIL_POSITION
    &camera_image::layout,           // 28
    &gaze_point::layout,             // 29 RESPONSIVE_GAZE_POINT
    &wearable_image::layout,         // 30
    &wearable_image::layout,         // 31
    &device_log::layout,             // 32
    &absolute_eye_openness::layout,  // 33
};

// ---------------------------------------------------------------------------
// Compound streams.

namespace wearable {
using R = prp_compound_stream_wearable_t;
// Fields of later generations have words from 43 upwards even where they stand among older ones in
// this list, so the older words keep their places. The per-eye group 6 comes at 43 and 46, then
// the value list and extra at 49 to 52, then flags at 53.
constexpr field fields[] = {
    U64(timestamp_us, 1), U32(value1, 3), U32(value2, 4),
    FLAG(eyes[0].group1_valid, 5), U32(eyes[0].group1, 6),
    FLAG(eyes[0].group2_valid, 9), U32(eyes[0].group2, 10),
    FLAG(eyes[0].group3_valid, 13), U32(eyes[0].group3, 14),
    FLAG(eyes[0].group4_valid, 15), U32(eyes[0].group4, 16),
    FLAG(eyes[0].group5_valid, 17), U32(eyes[0].group5, 18),
    FLAGG(eyes[0].group6_valid, 43, 1), U32G(eyes[0].group6, 44, 1),
    FLAG(eyes[1].group1_valid, 20), U32(eyes[1].group1, 21),
    FLAG(eyes[1].group2_valid, 24), U32(eyes[1].group2, 25),
    FLAG(eyes[1].group3_valid, 28), U32(eyes[1].group3, 29),
    FLAG(eyes[1].group4_valid, 30), U32(eyes[1].group4, 31),
    FLAG(eyes[1].group5_valid, 32), U32(eyes[1].group5, 33),
    FLAGG(eyes[1].group6_valid, 46, 1), U32G(eyes[1].group6, 47, 1),
    FLAG(combined1_valid, 35), U32(combined1, 36),
    FLAG(combined2_valid, 39), U32(combined2, 40),
    LISTG(value_count, values, 49, u32_element, over::cut, 2),
    FLAGG(extra_valid, 51, 2), U32G(extra, 52, 2),
    FLAGG(flags, 53, 3),
};
// Each size is the end of what that generation added: 43 words for the first, 49 with group 6, 53
// with the list and extra, and 55 with the flags. The last step leaves room for two flags, in
// words 53 and 54.
RECORD("wearable", 172, 196, 212, 220);
}  // namespace wearable

namespace wearable_consumer {
using R = prp_compound_stream_wearable_consumer_t;
// Each eye's fields repeat at a distance of 8 words, 3 to 11 and so on, while the combined groups
// follow from word 19. The flags members carry no value after them, unlike the valid flags.
constexpr field fields[] = {
    U64(timestamp_us, 1),
    FLAG(eyes[0].group1_valid, 3), U32(eyes[0].group1, 4),
    FLAG(eyes[0].group2_valid, 6), U32(eyes[0].group2, 7), FLAG(eyes[0].flags, 9),
    FLAG(eyes[1].group1_valid, 11), U32(eyes[1].group1, 12),
    FLAG(eyes[1].group2_valid, 14), U32(eyes[1].group2, 15), FLAG(eyes[1].flags, 17),
    FLAG(combined1_valid, 19), U32(combined1, 20),
    FLAG(combined2_valid, 23), U32(combined2, 24),
    FLAG(combined3_valid, 27), U32(combined3, 28),
    FLAG(flags, 29),
};
RECORD("wearable_consumer", 124);
}  // namespace wearable_consumer

namespace wearable_advanced {
using R = prp_compound_stream_wearable_advanced_t;
// The second eye repeats the first 18 words later: group 1 is flagged at word 3 and at word 21,
// flags at 19 and at 37. The trailing flags start at word 49 of 51.
constexpr field fields[] = {
    U64(timestamp_us, 1),
    FLAG(eyes[0].group1_valid, 3), U32(eyes[0].group1, 4),
    FLAG(eyes[0].group2_valid, 7), U32(eyes[0].group2, 8),
    FLAG(eyes[0].group3_valid, 11), U32(eyes[0].group3, 12),
    FLAG(eyes[0].group4_valid, 13), U32(eyes[0].group4, 14),
    FLAG(eyes[0].group5_valid, 16), U32(eyes[0].group5, 17),
    FLAG(eyes[0].flags, 19),
    FLAG(eyes[1].group1_valid, 21), U32(eyes[1].group1, 22),
    FLAG(eyes[1].group2_valid, 25), U32(eyes[1].group2, 26),
    FLAG(eyes[1].group3_valid, 29), U32(eyes[1].group3, 30),
    FLAG(eyes[1].group4_valid, 31), U32(eyes[1].group4, 32),
    FLAG(eyes[1].group5_valid, 34), U32(eyes[1].group5, 35),
    FLAG(eyes[1].flags, 37),
    FLAG(combined1_valid, 39), U32(combined1, 40),
    FLAG(combined2_valid, 43), U32(combined2, 44),
    FLAG(combined3_valid, 47), U32(combined3, 48),
    FLAG(flags, 49),
};
RECORD("wearable_advanced", 204);
}  // namespace wearable_advanced

// Compound identifiers are numbered apart from plain streams, so the same number means different
// layouts in the two tables; 2 is gaze_origin here but headpose among the streams.
constexpr const record* compound_streams[PRP_COMPOUNDSTREAMCOUNT] = {
    &empty, &wearable::layout, &gaze_origin::layout, &wearable_consumer::layout,
    &wearable_advanced::layout,
};

// ---------------------------------------------------------------------------
// Properties.

namespace display_area {
using R = prp_property_display_area_t;
constexpr field fields[] = {U32(top_left, 1), U32(top_right, 4), U32(bottom_left, 7)};
RECORD("display_area", 40);
}  // namespace display_area

namespace flag_value {
using R = prp_property_power_save_active_t;  // every flag property is one bool
// The offset is taken from active in this one struct, so a property can share the layout only if
// its bool lies at the same offset in its own struct.
constexpr field fields[] = {FLAG(active, 1)};
RECORD("flag", 8);
}  // namespace flag_value
// Guards the sharing at compile time, but by size alone; the order of members inside the structs
// is not compared.
static_assert(sizeof(prp_property_device_paused_t) == sizeof(prp_property_power_save_active_t));

namespace u32_value {
using R = prp_property_calibration_id_t;  // every one-word property
// Shared by enumerations and plain numbers alike, since the layout moves a word without looking at
// its meaning or range.
constexpr field fields[] = {U32(id, 1)};
RECORD("u32", 8);
}  // namespace u32_value

namespace text256 {
using R = prp_property_device_name_t;
// The capacity comes from the name array of this struct, so DISPLAY_ID, which shares the layout,
// must have a buffer at least as large.
constexpr field fields[] = {TEXT(name, 1)};
RECORD("text256", 8);
}  // namespace text256
// If one of the two text buffers changed alone, the shared capacity would be wrong for the other;
// this stops the build instead.
static_assert(sizeof(prp_property_display_id_t) == sizeof(prp_property_device_name_t));

namespace text512 {
using R = prp_property_faults_t;
constexpr field fields[] = {TEXT(text, 1)};
RECORD("text512", 8);
}  // namespace text512
static_assert(sizeof(prp_property_warnings_t) == sizeof(prp_property_faults_t));

namespace lens_configuration {
using R = prp_property_lens_configuration_t;
constexpr field fields[] = {U32(left, 1), U32(right, 4)};
RECORD("lens_configuration", 28);
}  // namespace lens_configuration

namespace presence {
using R = prp_property_user_presence_t;
constexpr field fields[] = {U64(timestamp_us, 1), U32(value, 3)};
RECORD("presence", 16);
}  // namespace presence

namespace hardware_configuration {
namespace unit {
using R = prp_hardware_unit_t;
// Eighteen 64-bit values fill words 3 to 38, the integers 39 to 41 and the list 42 to 43, after
// which seven more 64-bit values run to word 57. This list uses over::refuse, while the lists that
// hold the units and triples use over::cut, so an excess is treated differently inside a unit.
constexpr field fields[] = {
    U32(index, 0), U32(scale_a, 1), U32(scale_b, 2), U64(values, 3), U32(integers, 39),
    LIST(list_count, list, 42, u64_element, over::refuse), U64(tail_values, 44),
};
RECORD("hardware_unit", 232);
}  // namespace unit
namespace triple {
using R = prp_hardware_triple_t;
constexpr field fields[] = {U64(values, 0)};
RECORD("hardware_triple", 24);
}  // namespace triple
using R = prp_property_hardware_configuration_t;
// Units contain a list of their own, so this is a list within a list, and the coding of elements
// has to handle nested tail data.
constexpr field fields[] = {
    LIST(unit_count, units, 1, unit::layout, over::cut),
    LIST(triple_count, triples, 3, triple::layout, over::cut),
    U32(kind, 5),
};
RECORD("hardware_configuration", 24);
}  // namespace hardware_configuration

namespace face_id_state {
using R = prp_property_face_id_state_t;
constexpr field fields[] = {U32(state, 1), U32(parameters, 2)};
RECORD("face_id_state", 12);
}  // namespace face_id_state

namespace track_box {
using R = prp_property_track_box_combined_gaze_t;
// Twenty-four words after word 0, taken as one flat run; any grouping into corners exists only in
// the struct.
constexpr field fields[] = {U32(corners, 1)};
RECORD("track_box_combined_gaze", 100);
}  // namespace track_box

namespace stimulus_points {
namespace point {
using R = prp_calibration_stimulus_point_t;
constexpr field fields[] = {U32(value1, 0), U32(value2, 1), U32(value3, 2),
                            U32(value4, 3), U32(value5, 4), U32(value6, 5),
                            U32(value7, 6), U32(value8, 7), U32(value9, 8)};
RECORD("stimulus_point", 36);
}  // namespace point
using R = prp_property_calibration_stimulus_points_t;
// The count and the points both lie in the block. Of its 1160 bytes, 4 are word 0 and 4 the count,
// and the remaining 1152 hold 32 points of 36 bytes. The size is thus fixed however few points are
// in use, and must change with the capacity.
constexpr field fields[] = {INLINE_LIST(count, points, 1, point::layout)};
RECORD("calibration_stimulus_points", 1160);
}  // namespace stimulus_points

namespace lens_configuration_extended {
using R = prp_property_lens_configuration_extended_t;
constexpr field fields[] = {U32(values, 1)};
RECORD("lens_configuration_extended", 52);
}  // namespace lens_configuration_extended

constexpr const record* properties[PRP_PROPERTYCOUNT] = {
    &empty,                                // 0 INVALID
    &display_area::layout,                 // 1
    &flag_value::layout,                   // 2 POWER_SAVE_ACTIVE
    &flag_value::layout,                   // 3 REMOTE_WAKE_ACTIVE
    &flag_value::layout,                   // 4 DEVICE_PAUSED
    &flag_value::layout,                   // 5 EXCLUSIVE_MODE
    &u32_value::layout,                    // 6 CALIBRATION_ID
    &flag_value::layout,                   // 7 CALIBRATION_ACTIVE
    &text256::layout,                      // 8 DEVICE_NAME
    &u32_value::layout,                    // 9 ADVANCED_GAZE_OUTPUT_FREQUENCY
    &lens_configuration::layout,           // 10
    &presence::layout,                     // 11 USER_PRESENCE
    &hardware_configuration::layout,       // 12
    &face_id_state::layout,                // 13
    &u32_value::layout,                    // 14 FACE_ID_PARAMETERS
    &track_box::layout,                    // 15
    &u32_value::layout,                    // 16 ENABLED_EYE
    &u32_value::layout,                    // 17 FIELD_OF_USE
    &text256::layout,                      // 18 DISPLAY_ID
    &stimulus_points::layout,              // 19
    &presence::layout,                     // 20 PRESENCE
    &text512::layout,                      // 21 FAULTS
    &text512::layout,                      // 22 WARNINGS
    &lens_configuration_extended::layout,  // 23
    &presence::layout,                     // 24 AMBIENT_LIGHT_LEVEL
};

// ---------------------------------------------------------------------------
// Command requests.

namespace device_connect_request {
using R = prp_command_device_connect_request_t;
// Words 2 to 5 are a reserved empty list and empty blob; the name enters the tail
// before the path.
constexpr field fields[] = {
    U32(subscriber_id, 1), RESERVED_LIST(2), ZERO(4), ZERO(5), U32(client_api_version, 6),
    U32(process_id, 14), BLOB(process_name, 12), BLOB(process_path, 10),
    U32G(field_of_use, 15, 1),
};
// Generation 0 ends with process_id in word 14, at 60 bytes. Generation 1 appends field_of_use in
// word 15, making 64.
RECORD("device_connect_request", 60, 64);
}  // namespace device_connect_request

namespace custom_command {
using R = prp_command_custom_request_t;
constexpr field fields[] = {U32(command_id, 1), BLOB(data, 2)};
RECORD("custom_request", 16);
}  // namespace custom_command
// The response reuses the request's layout, so the two structs have to stay alike; a member added
// to one of them alone stops the build here.
static_assert(sizeof(prp_command_custom_response_t) == sizeof(prp_command_custom_request_t));

namespace id_word {
using R = prp_command_stream_request_t;  // every request or response of one identifier word
// The offset comes from stream in this struct, and the identifier's own kind (stream, property,
// mode) plays no part in the coding.
constexpr field fields[] = {U32(stream, 1)};
RECORD("id", 8);
}  // namespace id_word

namespace point2 {
using R = prp_command_calibration_collect_data_2d_request_t;
constexpr field fields[] = {U32(point, 1)};
RECORD("point2", 12);
}  // namespace point2

namespace point3 {
using R = prp_command_calibration_collect_data_3d_request_t;
constexpr field fields[] = {U32(point, 1)};
RECORD("point3", 16);
}  // namespace point3

namespace blob_only {
using R = prp_command_calibration_apply_request_t;
constexpr field fields[] = {BLOB(data, 1)};
RECORD("blob", 12);
}  // namespace blob_only
// Retrieving a calibration and applying one use the same blob layout, which holds only as long as
// both structs agree.
static_assert(sizeof(prp_command_calibration_retrieve_response_t) ==
              sizeof(prp_command_calibration_apply_request_t));

namespace per_eye_point2 {
using R = prp_command_calibration_collect_data_per_eye_2d_request_t;
// The eye comes before the point, so the point starts one word later than in point2 and the two
// layouts are not interchangeable.
constexpr field fields[] = {U32(eye, 1), U32(point, 2)};
RECORD("per_eye_point2", 16);
}  // namespace per_eye_point2

namespace force_frame_sequence {
using R = prp_command_force_frame_sequence_request_t;
constexpr field fields[] = {U32(values, 1)};
RECORD("force_frame_sequence", 12);
}  // namespace force_frame_sequence

// Commands without arguments map to the empty record rather than null, and so do the reserved
// numbers 19 and 20. As a result every listed command has a request layout, and a null from the
// lookup means the number is out of range.
constexpr const record* command_requests[PRP_COMMANDCOUNT] = {
    &empty,                           // 0 INVALID
    &device_connect_request::layout,  // 1
    &custom_command::layout,          // 2
    &id_word::layout,                 // 3 STREAM_START
    &id_word::layout,                 // 4 STREAM_STOP
    &id_word::layout,                 // 5 PROPERTY_NOTIFICATIONS_START
    &id_word::layout,                 // 6 PROPERTY_NOTIFICATIONS_STOP
    &id_word::layout,                 // 7 CUSTOM_STREAM_START
    &id_word::layout,                 // 8 CUSTOM_STREAM_STOP
    &empty,                           // 9 CALIBRATION_START
    &empty,                           // 10 CALIBRATION_STOP
    &point2::layout,                  // 11 CALIBRATION_COLLECT_DATA_2D
    &point3::layout,                  // 12 CALIBRATION_COLLECT_DATA_3D
    &point2::layout,                  // 13 CALIBRATION_DISCARD_DATA_2D
    &point3::layout,                  // 14 CALIBRATION_DISCARD_DATA_3D
    &empty,                           // 15 CALIBRATION_CLEAR
    &empty,                           // 16 CALIBRATION_COMPUTE_AND_APPLY
    &empty,                           // 17 CALIBRATION_RETRIEVE
    &blob_only::layout,               // 18 CALIBRATION_APPLY
    &empty,                           // 19 reserved
    &empty,                           // 20 reserved
    &empty,                           // 21 DIAGNOSTIC_IMAGES_RETRIEVE
    &empty,                           // 22 TIMESTAMP_GET
    &id_word::layout,                 // 23 COMPOUND_STREAM_START
    &id_word::layout,                 // 24 COMPOUND_STREAM_STOP
    &empty,                           // 25 LOGS_RETRIEVE
    &id_word::layout,                 // 26 FACE_ID_ENROLL_CLEAR
    &id_word::layout,                 // 27 FACE_ID_ENROLL
    &per_eye_point2::layout,          // 28 CALIBRATION_COLLECT_DATA_PER_EYE_2D
    &per_eye_point2::layout,          // 29 CALIBRATION_DISCARD_DATA_PER_EYE_2D
    &empty,                           // 30 CALIBRATION_COMPUTE_AND_APPLY_PER_EYE
    &force_frame_sequence::layout,    // 31
    &id_word::layout,                 // 32 SET_ALGO_BOX_MODE
};

// ---------------------------------------------------------------------------
// Command responses.

namespace device_connect_response {
namespace compound {
using R = prp_compound_stream_description_t;
// A compound stream names the plain streams it is made of, so its inner list is filtered against
// the stream count although the outer list is limited by the compound stream count. Mixing up the
// two limits would drop valid entries or let unknown ones through.
constexpr field fields[] = {U32(compound_stream, 0),
                            FILTER(stream_count, streams, 1, u32_element, PRP_STREAMCOUNT)};
RECORD("compound_stream_description", 12);
}  // namespace compound
using R = prp_command_device_connect_response_t;
// Lists keep only identifiers this side knows. Words 33 to 37 are reserved.
constexpr field fields[] = {
    TEXT(build_version, 1),
    FLAG(firmware_upgrade_in_progress, 2),
    FILTER(readable_property_count, readable_properties, 3, u32_element, PRP_PROPERTYCOUNT),
    FILTER(writable_property_count, writable_properties, 5, u32_element, PRP_PROPERTYCOUNT),
    FILTER(notifying_property_count, notifying_properties, 7, u32_element, PRP_PROPERTYCOUNT),
    FILTER(enumerable_property_count, enumerable_properties, 9, u32_element, PRP_PROPERTYCOUNT),
    FILTER(stream_count, streams, 11, u32_element, PRP_STREAMCOUNT),
    FILTER(command_count, commands, 13, u32_element, PRP_COMMANDCOUNT),
    FILTER(compound_stream_count, compound_streams, 15, compound::layout, PRP_COMPOUNDSTREAMCOUNT),
    TEXT(device_info.serial_number, 17),
    TEXT(device_info.model, 18),
    TEXT(device_info.generation, 19),
    TEXT(device_info.firmware_version, 20),
    TEXT(device_info.platform_type, 21),
    TEXT(device_info_internal.text1, 22),
    TEXT(device_info_internal.text2, 23),
    RESERVED_LIST(33), ZERO(35), RESERVED_LIST(36),
    TEXTG(device_info.text6, 38, 1),
    TEXTG(device_info.text7, 39, 1),
    TEXTG(device_info.text8, 40, 1),
    TEXTG(device_info.text9, 41, 1),
    U32(geometry_mounting, 24),
};
// Generation 0 covers words 0 to 37, 152 bytes including the reserved ones. The four added texts
// take one word each, 38 to 41, which gives 168.
RECORD("device_connect_response", 152, 168);
}  // namespace device_connect_response

namespace notifications_start_response {
using R = prp_command_property_notifications_start_response_t;
constexpr field fields[] = {U32(property, 1)};  // the value block follows on its own
RECORD("property_notifications_start_response", 8);
}  // namespace notifications_start_response

namespace diagnostic_images {
namespace image {
using R = prp_diagnostic_image_t;
// The name comes first on the wire although the record holds it after the data.
constexpr field fields[] = {TEXT(name, 0), BLOB(data, 1)};
RECORD("diagnostic_image", 12);
}  // namespace image
using R = prp_command_diagnostic_images_retrieve_response_t;
// Each element brings a name and a blob, so an image adds two pieces of tail data besides its 12
// fixed bytes.
constexpr field fields[] = {LIST(count, images, 1, image::layout, over::cut)};
RECORD("diagnostic_images_retrieve_response", 12);
}  // namespace diagnostic_images

namespace timestamp_get {
using R = prp_command_timestamp_get_response_t;
constexpr field fields[] = {U64(timestamp_us, 1)};
RECORD("timestamp_get_response", 12);
}  // namespace timestamp_get

namespace logs {
namespace file {
using R = prp_log_file_t;
constexpr field fields[] = {TEXT(name, 0), BLOB(data, 1)};
RECORD("log_file", 12);
}  // namespace file
using R = prp_command_logs_retrieve_response_t;
constexpr field fields[] = {LIST(count, files, 1, file::layout, over::cut)};
RECORD("logs_retrieve_response", 12);
}  // namespace logs

// Indexed by the same command numbers as the requests, but the two sides often differ: 17 has an
// empty request and a blob in its response, and 18 the reverse. Changing a command means checking
// both tables.
constexpr const record* command_responses[PRP_COMMANDCOUNT] = {
    &empty,                                  // 0 INVALID
    &device_connect_response::layout,        // 1
    &custom_command::layout,                 // 2
    &id_word::layout,                        // 3 STREAM_START
    &id_word::layout,                        // 4 STREAM_STOP
    &notifications_start_response::layout,   // 5
    &id_word::layout,                        // 6 PROPERTY_NOTIFICATIONS_STOP
    &id_word::layout,                        // 7 CUSTOM_STREAM_START
    &id_word::layout,                        // 8 CUSTOM_STREAM_STOP
    &empty, &empty, &empty, &empty, &empty, &empty, &empty, &empty,  // 9-16
    &blob_only::layout,                      // 17 CALIBRATION_RETRIEVE
    &empty,                                  // 18 CALIBRATION_APPLY
    &empty,                                  // 19 reserved
    &empty,                                  // 20 reserved
    &diagnostic_images::layout,              // 21
    &timestamp_get::layout,                  // 22
    &id_word::layout,                        // 23 COMPOUND_STREAM_START
    &id_word::layout,                        // 24 COMPOUND_STREAM_STOP
    &logs::layout,                           // 25
    &empty,                                  // 26 FACE_ID_ENROLL_CLEAR
    &id_word::layout,                        // 27 FACE_ID_ENROLL
    &id_word::layout,                        // 28 CALIBRATION_COLLECT_DATA_PER_EYE_2D
    &empty,                                  // 29 CALIBRATION_DISCARD_DATA_PER_EYE_2D
    &id_word::layout,                        // 30 CALIBRATION_COMPUTE_AND_APPLY_PER_EYE
    &empty,                                  // 31 FORCE_FRAME_SEQUENCE
    &empty,                                  // 32 SET_ALGO_BOX_MODE
};

// ---------------------------------------------------------------------------
// Operation blocks.

namespace op_invalid {
using R = prp_operation_union_t;
// Takes the union itself as its record, so the struct size stored here is that of the whole union
// while the block is only 8 bytes.
constexpr field fields[] = {U32(invalid_operation, 1)};
RECORD("invalid_operation", 8);
}  // namespace op_invalid

namespace op_stream {
using R = prp_stream_package_t;
// Operation records hold only the words that say what the message is about. The data of the
// stream, property or command has its own record in the tables above.
constexpr field fields[] = {U32(stream, 1)};
RECORD("stream_package", 8);
}  // namespace op_stream

namespace op_property {
using R = prp_property_notification_t;
constexpr field fields[] = {U32(property, 1)};
RECORD("property", 8);
}  // namespace op_property
// Operations 2, 3, 5 and 7 share one record, which writes through the offset of property. Equal
// offsets are enough here, so the structs may differ in size.
static_assert(offsetof(prp_property_get_request_t, property) ==
              offsetof(prp_property_notification_t, property));

namespace op_error_property {
using R = prp_property_get_response_t;
// The error comes first and moves the identifier to word 2, so responses cannot share the record
// used for requests.
constexpr field fields[] = {U32(error, 1), U32(property, 2)};
RECORD("error_property", 12);
}  // namespace op_error_property
// The set and get responses share this record, and the property word would land in the wrong place
// if their offsets differed.
static_assert(offsetof(prp_property_set_response_t, property) ==
              offsetof(prp_property_get_response_t, property));

namespace op_command_request {
using R = prp_command_request_t;
constexpr field fields[] = {U32(command, 1)};
RECORD("command_request", 8);
}  // namespace op_command_request

namespace op_command_response {
using R = prp_command_response_t;
constexpr field fields[] = {U32(error, 1), U32(command, 2)};
RECORD("command_response", 12);
}  // namespace op_command_response

namespace op_compound {
using R = prp_compound_stream_package_t;
constexpr field fields[] = {U32(compound_stream, 1)};
RECORD("compound_stream_package", 8);
}  // namespace op_compound

// Entry 8 is null on purpose: operation_record(8) returns the same null as an unknown operation,
// so a caller has to deal with the enumeration response before taking null as an error.
constexpr const record* operations[PRP_OPERATIONCOUNT] = {
    &op_invalid::layout,           // 0
    &op_stream::layout,            // 1 STREAM_PACKAGE
    &op_property::layout,          // 2 PROPERTY_NOTIFICATION
    &op_property::layout,          // 3 PROPERTY_SET_REQUEST
    &op_error_property::layout,    // 4 PROPERTY_SET_RESPONSE
    &op_property::layout,          // 5 PROPERTY_GET_REQUEST
    &op_error_property::layout,    // 6 PROPERTY_GET_RESPONSE
    &op_property::layout,          // 7 PROPERTY_ENUMERATION_REQUEST
    nullptr,                       // 8 PROPERTY_ENUMERATION_RESPONSE: by hand
    &op_command_request::layout,   // 9
    &op_command_response::layout,  // 10
    &op_compound::layout,          // 11
};

// N is taken from the table's type, so the bound always matches the array that is passed; a
// pointer would not compile.
template <size_t N>
const record* lookup(const record* const (&table)[N], uint32_t value) {
    // The value is unsigned, so a negative number converted on the way in becomes very large and
    // yields null instead of indexing before the table.
    return value < N ? table[value] : nullptr;
}

}  // namespace

// This and the lookups below return a pointer to a static constant, which stays valid for the
// whole run and must not be freed. Null covers both an out-of-range identifier and a table entry
// left empty, so it has to be checked before use.
const record* stream_record(uint32_t stream) { return lookup(streams, stream); }
const record* compound_stream_record(uint32_t value) { return lookup(compound_streams, value); }
const record* property_record(uint32_t property) { return lookup(properties, property); }
const record* command_request_record(uint32_t command) { return lookup(command_requests, command); }
const record* command_response_record(uint32_t command) { return lookup(command_responses, command); }
const record* operation_record(uint32_t operation) { return lookup(operations, operation); }

// Picks the newest layout that the given version allows. The result is always a valid index into
// sizes, so unlike decode_generation it has no failure value.
int encode_generation(const record& r, int32_t version) {
    // Zero and negative versions fall back to the oldest layout, which also keeps a negative
    // number from being returned as an index.
    if (version <= 0) return 0;
    // A version beyond what the record knows is held at its last generation. For wearable with
    // four generations, version 2 gives 2 and version 7 gives 3; a record with a single size gives
    // 0 for any version.
    return version < r.generations ? version : r.generations - 1;
}

// Both the version and the actual size must vouch for a generation, since reading words the block
// does not contain would run past its end.
int decode_generation(const record& r, uint32_t block_size, int32_t version) {
    // Too short even for the oldest layout. The -1 must be tested before the result is used as an
    // index or passed on to a hook.
    if (block_size < r.sizes[0]) return -1;
    // Climbs one generation at a time and stops at the first that the version or the size does not
    // support. For wearable, version 3 with 200 bytes stops at 1, as 200 reaches 196 but not 212;
    // version 1 with 220 bytes also stops at 1. A block longer than the last known size is
    // accepted at the highest generation the version allows.
    int g = 0;
    while (g + 1 < r.generations && version >= g + 1 && block_size >= r.sizes[g + 1]) ++g;
    // This is the number the decoded hooks compare with 1, so a block too short for the newer
    // fields gets the older defaults even if its version is higher.
    return g;
}

}  // namespace prp_layout
