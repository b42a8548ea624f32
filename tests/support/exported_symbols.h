// The names a shared object exports, read from its dynamic symbol table.
#pragma once

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace kavri_test {

// The defined, visible function names of a shared object's dynamic symbol table.
inline std::set<std::string> exported_functions(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The file is read whole and parsed in memory. One that cannot be opened gives an empty
    // buffer, and so an empty set from the size check below.
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::set<std::string> names;
    if (file.size() < sizeof(Elf64_Ehdr)) return names;
    Elf64_Ehdr header;
    std::memcpy(&header, file.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) return names;
    // Copies the header out by memcpy because its offset in a char buffer need not be aligned for
    // Elf64_Shdr.
    const auto section = [&](size_t i) {
        Elf64_Shdr s;
        std::memcpy(&s, file.data() + header.e_shoff + i * sizeof s, sizeof s);
        return s;
    };
    for (size_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr symbols = section(i);
        if (symbols.sh_type != SHT_DYNSYM) continue;
        // For a symbol table, sh_link is the index of the section holding its names.
        const Elf64_Shdr strings = section(symbols.sh_link);
        // The entry count is the section size over the 24 bytes of an Elf64_Sym: 240 bytes hold 10
        // symbols.
        for (size_t k = 0; k < symbols.sh_size / sizeof(Elf64_Sym); ++k) {
            Elf64_Sym sym;
            std::memcpy(&sym, file.data() + symbols.sh_offset + k * sizeof sym, sizeof sym);
            // An undefined entry is an import. The type is the low four bits of st_info, so 0x12
            // is a global function.
            if (sym.st_shndx == SHN_UNDEF || ELF64_ST_TYPE(sym.st_info) != STT_FUNC) continue;
            if (ELF64_ST_VISIBILITY(sym.st_other) != STV_DEFAULT) continue;
            // st_name is an offset into the string table, where the name ends at its zero byte.
            names.insert(file.data() + strings.sh_offset + sym.st_name);
        }
    }
    return names;
}

}  // namespace kavri_test
