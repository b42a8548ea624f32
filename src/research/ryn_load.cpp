// Built into the shared library only: loading it brings the research layer up.
// Nothing is taken down at unload or exit; the library is linked never to be
// unmapped, and the objects its threads use live for the whole process.
#include "kavri/kavri_research.h"

namespace KavriResearchInitializer {

class Initializer {
public:
    Initializer() { kavri_ryn_initialize(); }
};

Initializer initializer;

}  // namespace KavriResearchInitializer
