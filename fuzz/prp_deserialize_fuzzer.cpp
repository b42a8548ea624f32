// Decodes arbitrary bytes as a PRP frame. Whatever decodes must encode again, and
// encoding is then stable: decode(encode(m)) encodes to the same bytes.
#include <cstring>
#include <vector>

#include "prp/prp_codec.h"

namespace {

void ignore(logging_level, void*, const char*, const char*, logging_tag_list, const logging_metadata*) {}
const logging_setup quiet{&ignore, nullptr, "fuzz", nullptr};

std::vector<uint8_t> reencode(const prp_message_t& m, size_t hint) {
    std::vector<uint8_t> out(hint * 2 + 65536);
    size_t size = 0;
    if (prp_serialize(&m, out.size(), out.data(), &size, quiet) != PRP_ERROR_NO_ERROR) __builtin_trap();
    out.resize(size);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static prp_message_t* first = new prp_message_t;
    static prp_message_t* second = new prp_message_t;
    // Copy so that reads past the input are caught exactly at its end.
    std::vector<uint8_t> input(data, data + size);
    for (int32_t version : {int32_t(PRP_VERSION_NEWEST), 0, 1, 2}) {
        size_t consumed = 0;
        prp_error_t err = prp_deserialize_version(version, input.data(), input.size(), first, &consumed, quiet);
        if (err != PRP_ERROR_NO_ERROR) {
            if (consumed != 0) __builtin_trap();
            continue;
        }
        if (consumed > size) __builtin_trap();
        std::vector<uint8_t> once = reencode(*first, size);
        if (prp_deserialize(once.data(), once.size(), second, &consumed, quiet) != PRP_ERROR_NO_ERROR) __builtin_trap();
        if (consumed != once.size()) __builtin_trap();
        std::vector<uint8_t> twice = reencode(*second, size);
        if (once != twice) __builtin_trap();
    }
    return 0;
}
