#include <cstdio>
#include <cstring>
#include <new>

#include "research/browser/browser.h"

namespace {

constexpr size_t line_buffer_size = 1000;

struct filebrowser : eyetrackerbrowser {
    FILE* file;
};

int filebrowser_poll(eyetrackerbrowser* browser, int) {
    auto* b = static_cast<filebrowser*>(browser);
    if (b->file == nullptr) return 0;
    // The end of the file is sticky in the stream; lines appended since the last
    // poll are read only once it is cleared.
    std::clearerr(b->file);
    char line[line_buffer_size];
    while (std::fgets(line, sizeof line, b->file) != nullptr) {
        size_t length = std::strlen(line);
        if (length > 0 && line[length - 1] == '\n') {
            line[--length] = '\0';
        } else if (length == sizeof line - 1) {
            // A piece that filled the buffer: its line feed, when it comes right
            // after, ends this piece rather than making an empty line of its own.
            const int next = std::fgetc(b->file);
            if (next != '\n' && next != EOF) std::ungetc(next, b->file);
        }
        b->report(line, filebrowser_name);
    }
    return 0;
}

}  // namespace

extern "C" {

const char* const filebrowser_name = "File browser";

eyetrackerbrowser* filebrowser_create(eyetrackerbrowser_report_t report, const char* path) {
    auto* b = new (std::nothrow) filebrowser{};
    if (b == nullptr) return nullptr;
    b->poll = filebrowser_poll;
    b->report = report;
    b->file = path != nullptr ? std::fopen(path, "r") : nullptr;
    return b;
}

void filebrowser_destroy(eyetrackerbrowser* browser) {
    auto* b = static_cast<filebrowser*>(browser);
    if (b == nullptr) return;
    if (b->file != nullptr) std::fclose(b->file);
    delete b;
}
}
