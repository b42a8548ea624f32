// The parts of the tests' support that stand on no platform module: log and
// statistics capture, the counting allocator, waits, and a client at a URL;
// tests that run the real module link these alone.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "pris/support/pris_test_support.h"

namespace pris_test {

// --- log ---------------------------------------------------------------------------------

pris_log_t log_capture::sink() { return {log, nullptr, this}; }

// Matches the callback shape sink() hands out: user_data is the log_capture itself, so the capture
// has to outlive whatever holds its sink. The lock lets several threads log into one capture.
void log_capture::log(void* user_data, pris_log_level_t level, const char* text) {
    auto* self = static_cast<log_capture*>(user_data);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back({level, text});
}

// Returns a copy made under the lock, so a test can walk the lines while other threads go on
// logging.
std::vector<log_line> log_capture::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

bool log_capture::contains(const std::string& text) const { return count(text) > 0; }

// Counts lines, not occurrences: a line holding the text twice adds one. An empty text is found in
// any line, so it gives the number of lines.
int log_capture::count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const log_line& line : lines_)
        if (line.text.find(text) != std::string::npos) ++n;
    return n;
}

// The level has to be equal, not merely as severe, so a line logged at another level is not
// counted even when its text matches.
int log_capture::count_at(pris_log_level_t level, const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const log_line& line : lines_)
        if (line.level == level && line.text.find(text) != std::string::npos) ++n;
    return n;
}

void log_capture::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

// Joins the lines as "level text", with the level as its number, for printing when a test fails.
std::string log_capture::dump() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const log_line& line : lines_) all += std::to_string(int(line.level)) + " " + line.text + "\n";
    return all;
}

// --- allocator -----------------------------------------------------------------------------

void* counting_allocator::allocate(void* user_data, size_t size) {
    auto* self = static_cast<counting_allocator*>(user_data);
    // Tested before the countdown, so calls refused here do not use the countdown up.
    if (self->refuse_all_.load()) return nullptr;
    // A countdown of 3 lets two calls through and refuses the third: fetch_sub returns 3, then 2,
    // then 1, and the 1 is the refusal. The counter then rests at 0 and later calls succeed.
    // Testing the value fetch_sub returned, not the one loaded before, gives the refusal to a
    // single thread when calls race.
    const int countdown = self->refuse_in_.load();
    if (countdown > 0 && self->refuse_in_.fetch_sub(1) == 1) return nullptr;
    // malloc(0) may return null, which a caller would take for a failed allocation, so an empty
    // request asks for one byte.
    void* block = std::malloc(size == 0 ? 1 : size);
    // Counts only blocks really handed out, so a test can compare allocations with frees to find
    // leaks.
    if (block != nullptr) self->allocations_.fetch_add(1);
    return block;
}

void counting_allocator::release(void* user_data, void* block) {
    // A null block is not counted, just as a refused allocation is not, which keeps the two
    // counters comparable.
    if (block == nullptr) return;
    static_cast<counting_allocator*>(user_data)->frees_.fetch_add(1);
    std::free(block);
}

// The triple carries a pointer to this object, so the allocator must outlive its users and stay at
// the same address.
pris_custom_alloc_t counting_allocator::triple() { return {this, allocate, release}; }
prp_accumulator_alloc_t counting_allocator::accumulator_triple() { return {this, allocate, release}; }

// --- statistics ---------------------------------------------------------------------------

pris_statistics_logger_t statistics_recorder::logger() { return {this, open, close, client_key, global_key, interval_}; }

std::vector<std::string> statistics_recorder::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

int statistics_recorder::count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const std::string& line : lines_)
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

void statistics_recorder::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

// The four callbacks below build their line first and come here to store it, so the lock covers
// only the append.
void statistics_recorder::add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
}

void statistics_recorder::open(void* user_data, uint64_t id, const char* device, const char* process) {
    static_cast<statistics_recorder*>(user_data)->add("open " + std::to_string(id) + " " + device + " " + process);
}

void statistics_recorder::close(void* user_data, uint64_t id) {
    static_cast<statistics_recorder*>(user_data)->add("close " + std::to_string(id));
}

// The key comes first and the value is quoted, so an empty value still shows: key "k", id 3 and
// value "v" give "k 3 'v'".
void statistics_recorder::client_key(void* user_data, uint64_t id, const char* key, const char* value) {
    static_cast<statistics_recorder*>(user_data)->add(std::string(key) + " " + std::to_string(id) + " '" + value + "'");
}

// Has no id to write; the leading "global" tells these lines from the per-client ones.
void statistics_recorder::global_key(void* user_data, const char* key, const char* value) {
    static_cast<statistics_recorder*>(user_data)->add("global " + std::string(key) + " " + value);
}

// --- client helpers ----------------------------------------------------------------------

namespace {

void stderr_log(logging_level, void*, const char* source, const char* message, logging_tag_list,
                const logging_metadata* metadata) {
    std::fprintf(stderr, "%s: %s", source, message);
    // Metadata may be null, which the loop condition checks before it reads the count.
    for (uint32_t i = 0; metadata != nullptr && i < metadata->count; ++i)
        std::fprintf(stderr, " %s=%s", metadata->entries[i].key, metadata->entries[i].value);
    std::fprintf(stderr, "\n");
}

void no_log(logging_level, void*, const char*, const char*, logging_tag_list, const logging_metadata*) {}

void url_client_pump(void* context) {
    auto* self = static_cast<url_client*>(context);
    // A url_client built without a pumping function holds an empty one, and calling that would
    // throw.
    if (self->pump) self->pump();
}

}  // namespace

// The codec logs through every setup it is given, so each has a function.
logging_setup test_logging(const char* source) {
    // The variable only has to exist, even with an empty value, to turn output on. It is read
    // again at each call.
    return {getenv("PRIS_TEST_VERBOSE") != nullptr ? stderr_log : no_log, nullptr, source, nullptr};
}

// The context must point to a whole response structure; the clients in these tests pass their own
// connect_response.
void keep_connect_response(prp_client_t*, const prp_command_device_connect_response_t* response, void* context) {
    std::memcpy(static_cast<prp_command_device_connect_response_t*>(context), response, sizeof *response);
}

// Tests the condition before the deadline, so a timeout of 0 still tests it once and a condition
// already true returns without sleeping. It only sleeps between tests: something else must make
// the condition come true.
bool wait_until(const std::function<bool()>& condition, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// --- a client at a URL -----------------------------------------------------------------------

namespace {

void url_client_package(prp_stream_enum_t stream, const prp_stream_union_t* payload, void* context) {
    auto* self = static_cast<url_client*>(context);
    // The count rises before the timestamp is stored, so a test that waits on packages alone may
    // look at the time lists a moment too early.
    self->packages.fetch_add(1);
    if (stream == PRP_STREAM_ENUM_GAZE_POINT) {
        std::lock_guard<std::mutex> lock(self->mutex);
        self->gaze_times.push_back(payload->gaze_point.timestamp_us);
    } else if (stream == PRP_STREAM_ENUM_ADVANCED_GAZE) {
        std::lock_guard<std::mutex> lock(self->mutex);
        self->advanced_gaze_times.push_back(payload->advanced_gaze.timestamp_us);
    }
}

void collect_url(const char* url, void* context) { static_cast<std::vector<std::string>*>(context)->push_back(url); }

}  // namespace

// The configuration keeps pointers to this object for both callbacks, so it must not be moved or
// copied once built.
url_client::url_client(std::function<void()> pumping) : pump(std::move(pumping)) {
    std::memset(&config, 0, sizeof config);
    std::memset(&connect_response, 0, sizeof connect_response);
    const uint32_t version[4] = {1, 2, 3, 4};
    std::memcpy(config.client_api_version, version, sizeof version);
    config.wait_callback = url_client_pump;
    config.wait_context = this;
    config.stream_callback = url_client_package;
    config.stream_context = this;
}

url_client::~url_client() { destroy(); }

prp_error_enum_t url_client::create(const std::string& url, prp_field_of_use_t field_of_use) {
    // The new client is built in the same storage, so an earlier one has to be gone first.
    destroy();
    std::snprintf(config.url, sizeof config.url, "%s", url.c_str());
    config.field_of_use = field_of_use;
    return prp_client_create(&client, storage, sizeof storage, &config, test_logging("prp-client"),
                             allocator.accumulator_triple(), keep_connect_response, &connect_response);
}

// Retries only while the connection fails, for a service that is still starting. Any other result,
// success included, ends the loop at once. After ten seconds the last error is returned, and at
// least one attempt is made.
prp_error_enum_t url_client::create_when_listening(const std::string& url, prp_field_of_use_t field_of_use) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    prp_error_enum_t error;
    while ((error = create(url, field_of_use)) == PRP_ERROR_ENUM_CONNECTION_FAILED &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return error;
}

// Clearing the pointer makes a second call harmless, which create() and the destructor both rely
// on.
void url_client::destroy() {
    if (client == nullptr) return;
    prp_client_destroy(client);
    client = nullptr;
}

std::vector<std::string> device_urls(pris_t* service) {
    std::vector<std::string> urls;
    pris_enumerate_device_urls(service, collect_url, &urls);
    return urls;
}

}  // namespace pris_test
