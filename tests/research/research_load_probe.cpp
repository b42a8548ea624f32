// A program that uses the shipped library the way an application does: a local
// platform runtime serves one device, the library is loaded (which starts the
// research layer), find-all lists the device, and the program ends while the
// layer runs ("exit") or after closing the library ("dlclose").
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "kavri/kavri_fixture.h"
#include "kavri/kavri_research.h"
#include "support/fake_prp_runtime.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <library> exit|dlclose\n", argv[0]);
        return 2;
    }
    // Left running to the end: the layer stays connected while the program exits.
    auto* runtime = new kavri_test::fake_prp_runtime("kavri-prp://probe");
    runtime->set_connect_response(PRP_ERROR_ENUM_NO_ERROR, kavri_core_test::capabilities::everything().response("KS-PROBE"));
    if (!runtime->start()) return 3;
    runtime->start_thread();

    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 4;
    }
    using find_all_t = int (*)(KavriResearchEyeTrackerList**);
    using free_t = void (*)(KavriResearchEyeTrackerList*);
    auto find_all = reinterpret_cast<find_all_t>(dlsym(library, "kavri_research_find_all_eyetrackers"));
    auto free_list = reinterpret_cast<free_t>(dlsym(library, "kavri_research_free_eyetrackers"));
    if (find_all == nullptr || free_list == nullptr) return 5;
    // The first answer comes 2 s after loading; the device may connect later
    // on a loaded machine.
    size_t found = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (found == 0 && std::chrono::steady_clock::now() < give_up) {
        KavriResearchEyeTrackerList* list = nullptr;
        if (find_all(&list) != KAVRI_RYN_STATUS_OK) return 6;
        found = list->count;
        free_list(list);
        if (found == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("found %zu\n", found);
    if (found != 1) return 7;
    if (std::strcmp(argv[2], "dlclose") == 0 && dlclose(library) != 0) return 8;
    return 0;
}
