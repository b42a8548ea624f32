/*
 * Implements the platform module's C interface on top of one scriptable object, so tests decide
 * what the module answers and can look up what was called. The extern "C" functions at the end
 * ignore their module pointer and forward to the shared fake_platmod, passing __func__ as the name
 * under which results and delays are scripted. enter() and subscribe() record a call, pick its
 * result and sleep for the scripted delay; values, blobs and lists are then served from the
 * script. One non-recursive mutex guards the state, and module callbacks run after it is released
 * so that they may call back in.
 */
#include "support/fake_platmod.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <thread>

namespace kavri_test {

namespace {

// Exists for its address alone: module() hands it out as an opaque platmod_t pointer, which the
// functions below do not look into.
struct module_token {
    int unused;
} token;

// The attribute lets the compiler check the arguments against the pattern, as it does for printf.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
    // Text is cut at 255 characters plus the terminator, which is ample for the few numbers the
    // commands record.
    char text[256];
    va_list arguments;
    va_start(arguments, pattern);
    std::vsnprintf(text, sizeof text, pattern, arguments);
    va_end(arguments);
    return text;
}

}  // namespace

fake_platmod& fake_platmod::instance() {
    // Constructed on first use and shared by the whole process, so scripts and recorded calls
    // carry over from test to test until reset().
    static fake_platmod fake;
    return fake;
}

platmod_t* fake_platmod::module() { return reinterpret_cast<platmod_t*>(&token); }

// Returns scripts, records and the started and stopped flags to their initial state. Emptying
// image_count_ and log_file_count_ makes the reported counts follow the vectors again. The stored
// callback and logger are dropped too, so report() returns false and log() does nothing until the
// next start().
void fake_platmod::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    api_version_ = PLATMOD_API_VERSION;
    results_.clear();
    result_source_ = nullptr;
    delays_.clear();
    values_.clear();
    first_values_.clear();
    silent_subscribes_.clear();
    blobs_.clear();
    images_.clear();
    image_count_.reset();
    log_files_.clear();
    log_file_count_.reset();
    frequencies_.clear();
    build_version_ = "Fake module (1.0.0)";
    start_reports_.clear();
    live_.clear();
    calls_.clear();
    device_callback_ = nullptr;
    device_user_data_ = nullptr;
    logging_ = {};
    started_ = false;
    stopped_ = false;
}

void fake_platmod::set_api_version(int version) {
    std::lock_guard<std::mutex> lock(mutex_);
    api_version_ = version;
}

// The result holds for later calls of that function until clear_result() or reset(). It takes
// precedence over a result source, and for a subscribe also over the duplicate and null-callback
// checks.
void fake_platmod::set_result(const std::string& function, int result) {
    std::lock_guard<std::mutex> lock(mutex_);
    results_[function] = result;
}

void fake_platmod::clear_result(const std::string& function) {
    std::lock_guard<std::mutex> lock(mutex_);
    results_.erase(function);
}

// The source is asked when a function has no result of its own. A negative return means "no
// opinion" and leaves the normal result in place. It runs with mutex_ held, so it must not call
// back into the fake: that would lock the same mutex twice.
void fake_platmod::set_result_source(std::function<int(const char* function)> source) {
    std::lock_guard<std::mutex> lock(mutex_);
    result_source_ = std::move(source);
}

void fake_platmod::clear_calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
}

// The sleep happens after the call is recorded and outside the lock, so another thread can see the
// call in calls() while it is still in progress.
void fake_platmod::set_delay(const std::string& function, std::chrono::microseconds delay) {
    std::lock_guard<std::mutex> lock(mutex_);
    delays_[function] = delay;
}

// Stores what a getter of this property will read. The key is the property's name without _get or
// _set, such as "platmod_property_display_area", whereas results and delays go by the full
// function name. The bytes are copied, so the caller's buffer may go away.
void fake_platmod::set_bytes(const std::string& key, const void* data, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto* bytes = static_cast<const uint8_t*>(data);
    values_[key] = std::vector<uint8_t>(bytes, bytes + size);
}

// Scripts the value handed to a callback while it subscribes. It is kept apart from the values
// that getters read, so a test that wants both to agree has to set both.
void fake_platmod::set_first_bytes(const std::string& key, const void* data, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto* bytes = static_cast<const uint8_t*>(data);
    first_values_[key] = std::vector<uint8_t>(bytes, bytes + size);
}

// Subscribing normally delivers a first value where the property has one, zero-filled if none was
// scripted. Passing false suppresses that delivery; the subscription itself still succeeds and
// shows up in live().
void fake_platmod::set_reports_first_value(const std::string& key, bool reports) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reports)
        silent_subscribes_.erase(key);
    else
        silent_subscribes_.insert(key);
}

// Keyed by the full function name, as give_blob() looks it up with the command's __func__.
void fake_platmod::set_blob(const std::string& function, blob_t blob) {
    std::lock_guard<std::mutex> lock(mutex_);
    blobs_[function] = std::move(blob);
}

// The count is what the list will claim to hold. Left empty it follows the number of images;
// given, it may disagree with it, as diagnostic_image_list() shows.
void fake_platmod::set_diagnostic_images(std::vector<image_t> images, std::optional<int32_t> count) {
    std::lock_guard<std::mutex> lock(mutex_);
    images_ = std::move(images);
    image_count_ = count;
}

void fake_platmod::set_log_files(std::vector<log_file_t> files, std::optional<int32_t> count) {
    std::lock_guard<std::mutex> lock(mutex_);
    log_files_ = std::move(files);
    log_file_count_ = count;
}

void fake_platmod::set_frequencies(std::vector<float> frequencies) {
    std::lock_guard<std::mutex> lock(mutex_);
    frequencies_ = std::move(frequencies);
}

void fake_platmod::set_build_version(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    build_version_ = text;
}

// Queued reports are delivered from inside the next successful start(), in the order they were
// added. They stay queued, so a further start() delivers them again until reset().
void fake_platmod::add_start_report(platmod_device_handle_t device, const platmod_device_list_changed_data_t& data) {
    std::lock_guard<std::mutex> lock(mutex_);
    start_reports_.push_back({device, data});
}

bool fake_platmod::report(platmod_device_handle_t device, const platmod_device_list_changed_data_t& data) {
    platmod_device_list_changed_callback_t callback;
    void* user_data;
    {
        // The callback is copied out under the lock and called without it, since a receiver that
        // reacts by calling the module would otherwise block on mutex_.
        std::lock_guard<std::mutex> lock(mutex_);
        callback = device_callback_;
        user_data = device_user_data_;
    }
    // False means that no start() has stored a callback since the last reset(). stop() leaves the
    // callback in place, so a report sent after a stop still reaches the receiver.
    if (callback == nullptr) return false;
    callback(module(), device, &data, user_data);
    return true;
}

// Looks up a subscription by key and copies its pointers out. They are type-erased, so the caller
// must cast the callback back to the very type it was subscribed with.
bool fake_platmod::live_callback(const std::string& key, void** callback, void** user_data) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = live_.find(key);
    if (found == live_.end()) return false;
    *callback = found->second.callback;
    *user_data = found->second.user_data;
    return true;
}

// Calls the subscriber on the calling thread and returns false when nobody is subscribed. The
// value read by the getter is not changed; use set_bytes() for that.
bool fake_platmod::push_face_id_status(platmod_face_id_status_t status, const platmod_face_id_parameters_t& parameters) {
    void* callback = nullptr;
    void* user_data = nullptr;
    if (!live_callback("platmod_property_face_id_status", &callback, &user_data)) return false;
    reinterpret_cast<platmod_face_id_status_callback_t>(callback)(status, &parameters, user_data);
    return true;
}

void fake_platmod::log(int level, const char* text) {
    platmod_logging_t logging;
    {
        // Copied under the lock and used outside it, for the same reason as in report().
        std::lock_guard<std::mutex> lock(mutex_);
        logging = logging_;
    }
    if (logging.log != nullptr) logging.log(static_cast<platmod_log_level_t>(level), text, logging.context);
}

// Returns a copy, so the result is a snapshot that later calls do not alter.
std::vector<fake_platmod::call_t> fake_platmod::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::vector<fake_platmod::call_t> fake_platmod::calls_of(const std::string& function) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<call_t> found;
    for (const call_t& call : calls_)
        if (call.function == function) found.push_back(call);
    return found;
}

// Takes no lock here because calls_of() does, and mutex_ cannot be locked twice by one thread.
size_t fake_platmod::count(const std::string& function) const { return calls_of(function).size(); }

// Finds calls made once stop() had taken effect. The flag was fixed when each call was recorded,
// so the answer does not depend on when it is asked.
std::vector<fake_platmod::call_t> fake_platmod::calls_after_stop() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<call_t> found;
    for (const call_t& call : calls_)
        if (call.after_stop) found.push_back(call);
    return found;
}

std::set<std::string> fake_platmod::live() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<std::string> keys;
    // The map is ordered by key, and a key is present from a successful subscribe until its
    // unsubscribe, stop() or reset().
    for (const auto& entry : live_) keys.insert(entry.first);
    return keys;
}

bool fake_platmod::started() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
}

bool fake_platmod::stopped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
}

std::vector<uint8_t> fake_platmod::bytes_of(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = values_.find(key);
    // An unknown key gives an empty vector, which the readers below turn into a zeroed value.
    return found == values_.end() ? std::vector<uint8_t>() : found->second;
}

// Reads delays_ without locking: enter() and subscribe() call it while they hold mutex_.
std::chrono::microseconds fake_platmod::delay_of(const std::string& function) {
    auto found = delays_.find(function);
    return found == delays_.end() ? std::chrono::microseconds(0) : found->second;
}

// The common path of the calls that are not subscriptions. The record is made first, whatever the
// result, so failed calls are counted as well. The mutex is free again on return, so a caller that
// needs the state afterwards locks it anew.
platmod_error_t fake_platmod::enter(const char* function, platmod_device_handle_t device,
                                    const std::string& arguments, platmod_error_t default_result) {
    std::chrono::microseconds delay;
    platmod_error_t result;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Destroy is the one call that belongs after stop.
        const bool after_stop = stopped_ && std::strcmp(function, "platmod_destroy") != 0;
        calls_.push_back({function, device, arguments, after_stop});
        auto found = results_.find(function);
        // With a scripted result the source is not asked at all. Otherwise -1 stands for "nothing
        // sourced": a source returning 0 yields platmod_error_t(0), while one returning -1 falls
        // through to default_result.
        const int sourced = found == results_.end() && result_source_ ? result_source_(function) : -1;
        result = found != results_.end() ? platmod_error_t(found->second)
                 : sourced >= 0          ? platmod_error_t(sourced)
                                         : default_result;
        delay = delay_of(function);
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    return result;
}

platmod_error_t fake_platmod::get(const char* function, const std::string& key, platmod_device_handle_t device,
                                  void* out, size_t size) {
    // On an error the caller's buffer is left untouched, as the return comes before the memset.
    const platmod_error_t result = enter(function, device, "");
    if (result != PLATMOD_ERROR_NO_ERROR || out == nullptr) return result;
    std::lock_guard<std::mutex> lock(mutex_);
    // Zeroing first makes a short script well defined: 4 scripted bytes read into an 8-byte record
    // fill its first half and leave the rest zero. A script longer than the record is cut at size.
    std::memset(out, 0, size);
    auto found = values_.find(key);
    if (found != values_.end() && !found->second.empty())
        std::memcpy(out, found->second.data(), std::min(size, found->second.size()));
    return result;
}

platmod_error_t fake_platmod::set(const char* function, const std::string& key, platmod_device_handle_t device,
                                  const void* value, size_t size) {
    const platmod_error_t result = enter(function, device, "");
    // Locked after enter() has returned, because enter() takes the same mutex itself. A rejected
    // set leaves the former value readable, and a null value is recorded as a call but stores
    // nothing. Subscribers are not told of the new value.
    std::lock_guard<std::mutex> lock(mutex_);
    // What was set is what later gets read.
    if (result == PLATMOD_ERROR_NO_ERROR && value != nullptr) {
        const auto* bytes = static_cast<const uint8_t*>(value);
        values_[key] = std::vector<uint8_t>(bytes, bytes + size);
    }
    return result;
}

// The key names the subscription and does not include the device, so the same stream on a second
// device counts as already subscribed. The key is also recorded as the call's arguments. A null
// deliver marks a stream that reports nothing on subscribing.
platmod_error_t fake_platmod::subscribe(const char* function, const std::string& key, platmod_device_handle_t device,
                                        void* callback, void* user_data, deliver_t deliver) {
    std::chrono::microseconds delay;
    platmod_error_t result;
    std::vector<uint8_t> first;
    bool reports = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool after_stop = stopped_;
        calls_.push_back({function, device, key, after_stop});
        auto found = results_.find(function);
        const int sourced = found == results_.end() && result_source_ ? result_source_(function) : -1;
        // The first match wins: scripted result, sourced result, duplicate key, null callback,
        // success. Subscribing twice with no script therefore gives success and then
        // PLATMOD_ERROR_ALREADY_SUBSCRIBED, and the first callback stays registered.
        result = found != results_.end()         ? platmod_error_t(found->second)
                 : sourced >= 0                 ? platmod_error_t(sourced)
                 : live_.count(key) != 0        ? PLATMOD_ERROR_ALREADY_SUBSCRIBED
                 : callback == nullptr          ? PLATMOD_ERROR_INVALID_PARAMETER
                                                : PLATMOD_ERROR_NO_ERROR;
        // Registered before the delay and before the first value, so live() already shows the key
        // and a push can reach the callback while subscribe is still running.
        if (result == PLATMOD_ERROR_NO_ERROR) live_[key] = {callback, user_data};
        reports = result == PLATMOD_ERROR_NO_ERROR && deliver != nullptr && silent_subscribes_.count(key) == 0;
        auto value = first_values_.find(key);
        // Copied while locked, because the script may be changed by another thread during the
        // delay.
        if (value != first_values_.end()) first = value->second;
        delay = delay_of(function);
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    // The first value arrives on the subscribing thread before subscribe returns. No lock is held,
    // so the callback may use the module.
    if (reports) deliver(callback, user_data, first);
    return result;
}

platmod_error_t fake_platmod::unsubscribe(const char* function, const std::string& key, platmod_device_handle_t device) {
    const platmod_error_t result = enter(function, device, key);
    std::lock_guard<std::mutex> lock(mutex_);
    // PLATMOD_ERROR_NOT_SUBSCRIBED also removes the key, since it says that the subscription is
    // gone. With another scripted error the key stays in live(). The result itself does not depend
    // on whether the key was live.
    if (result == PLATMOD_ERROR_NO_ERROR || result == PLATMOD_ERROR_NOT_SUBSCRIBED) live_.erase(key);
    return result;
}

platmod_error_t fake_platmod::start(platmod_device_list_changed_callback_t callback, void* user_data,
                                    platmod_logging_t logging) {
    const platmod_error_t result = enter("platmod_start", PLATMOD_INVALID_DEVICE_HANDLE, "");
    std::vector<report_t> reports;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Callback and logger are stored even when the scripted result is an error, so report()
        // and log() work after a failed start; started_ and the queued reports depend on success.
        device_callback_ = callback;
        device_user_data_ = user_data;
        logging_ = logging;
        started_ = result == PLATMOD_ERROR_NO_ERROR;
        if (started_) reports = start_reports_;
    }
    // Runs on a copy and without the lock, before start returns. A caller must therefore be ready
    // for device reports while its own start call is still in progress.
    for (const report_t& r : reports)
        if (callback != nullptr) callback(module(), r.device, &r.data, user_data);
    return result;
}

platmod_error_t fake_platmod::stop() {
    // Recorded before stopped_ is set, so the first stop is not itself listed by
    // calls_after_stop(), while a second one is.
    const platmod_error_t result = enter("platmod_stop", PLATMOD_INVALID_DEVICE_HANDLE, "");
    std::lock_guard<std::mutex> lock(mutex_);
    // Takes effect even when an error is scripted as the result. The live subscriptions are
    // dropped without unsubscribe calls being recorded. start() does not clear stopped_; reset()
    // does.
    stopped_ = true;
    started_ = false;
    live_.clear();
    return result;
}

int fake_platmod::api_version() {
    // Called for the record and the delay; its result is dropped because this function returns a
    // version and has no error to give.
    enter("platmod_get_api_version", PLATMOD_INVALID_DEVICE_HANDLE, "");
    std::lock_guard<std::mutex> lock(mutex_);
    return api_version_;
}

fake_platmod::blob_t fake_platmod::blob(const std::string& function) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = blobs_.find(function);
    // Without a script the result is a default blob_t, whose call member decides whether
    // give_blob() calls the receiver.
    return found == blobs_.end() ? blob_t() : found->second;
}

// The entries point into images_ and do not own the bytes. They stay valid until
// set_diagnostic_images() or reset() replaces the images, so neither may run while a receiver is
// reading.
std::vector<platmod_diagnostic_image_t> fake_platmod::diagnostic_image_list(int32_t* count) {
    std::lock_guard<std::mutex> lock(mutex_);
    *count = image_count_.value_or(int32_t(images_.size()));
    // The array is as long as the list says, so whoever trusts the count reads inside it.
    std::vector<platmod_diagnostic_image_t> list(std::max<size_t>(images_.size(), size_t(std::max(*count, 0))));
    // With 2 images and a scripted count of 5 the list has 5 entries, the last 3 zeroed. With a
    // count of -1 it has 2 entries and the receiver is told -1.
    for (size_t i = 0; i < list.size(); ++i) {
        std::memset(&list[i], 0, sizeof list[i]);
        if (i >= images_.size()) continue;
        list[i].size = images_[i].bytes.size();
        // An image without bytes is passed as a null pointer with size 0, whatever the empty
        // vector's data() would return.
        list[i].data = images_[i].bytes.empty() ? nullptr : images_[i].bytes.data();
        std::memcpy(list[i].type, images_[i].type, sizeof list[i].type);
    }
    return list;
}

// Built like the diagnostic images, with the same tie to the script: data points into log_files_
// until it is replaced. Names are copied, so they live in the list itself.
std::vector<platmod_log_file_t> fake_platmod::log_file_list(int32_t* count) {
    std::lock_guard<std::mutex> lock(mutex_);
    *count = log_file_count_.value_or(int32_t(log_files_.size()));
    std::vector<platmod_log_file_t> list(std::max<size_t>(log_files_.size(), size_t(std::max(*count, 0))));
    for (size_t i = 0; i < list.size(); ++i) {
        std::memset(&list[i], 0, sizeof list[i]);
        if (i >= log_files_.size()) continue;
        std::memcpy(list[i].name, log_files_[i].name, sizeof list[i].name);
        list[i].size = log_files_[i].bytes.size();
        list[i].data = log_files_[i].bytes.empty() ? nullptr : log_files_[i].bytes.data();
    }
    return list;
}

// Returns a copy, which lets the enumerating function call its receiver with no lock held.
std::vector<float> fake_platmod::frequencies() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frequencies_;
}

std::string fake_platmod::build_version() {
    std::lock_guard<std::mutex> lock(mutex_);
    return build_version_;
}

}  // namespace kavri_test

// --- the contract -----------------------------------------------------------------------

using kavri_test::fake;
using kavri_test::fake_platmod;

namespace {

// Calls a blob receiver as scripted for the function; the bytes live in the
// script copy until the receiver returns.
void give_blob(const char* function, platmod_blob_receiver_t receiver, void* user_data) {
    // A copy of its own, so the receiver may rescript the fake without pulling the bytes away from
    // under itself.
    const fake_platmod::blob_t blob = fake().blob(function);
    // A blob can be scripted not to call the receiver, to show what a caller does when a command
    // returns without delivering data.
    if (!blob.call || receiver == nullptr) return;
    // Null is passed on request or when there are no bytes. Since the size is chosen separately, a
    // script can pair a null pointer with a non-zero size.
    const void* data = blob.null_data || blob.bytes.empty() ? nullptr : blob.bytes.data();
    // A scripted size replaces the real one and may differ from it: 4 bytes with size 10 tells the
    // receiver 10. Without it the receiver gets the length of the bytes.
    receiver(data, size_t(blob.size.value_or(blob.bytes.size())), user_data);
}

template <typename T>
T value_of(const std::string& key) {
    T value;
    // Zeroed first, so a missing script reads as 0 and a short one fills the leading bytes. T has
    // to be trivially copyable for this.
    std::memset(&value, 0, sizeof value);
    const std::vector<uint8_t> bytes = fake().bytes_of(key);
    if (!bytes.empty()) std::memcpy(&value, bytes.data(), std::min(sizeof value, bytes.size()));
    return value;
}

// The scripted bytes straight into the caller's record: an enumeration's
// value may be one outside its enumerators on purpose.
template <typename T>
void write_value_of(const std::string& key, T* out) {
    std::memset(out, 0, sizeof *out);
    const std::vector<uint8_t> bytes = fake().bytes_of(key);
    if (!bytes.empty()) std::memcpy(out, bytes.data(), std::min(sizeof *out, bytes.size()));
}

// Delivers a first value to callbacks that take it by value. V must be the callback's exact
// parameter type: the function pointer arrives as void*, so the compiler cannot catch a mismatch
// here.
template <typename V>
void deliver_value(void* callback, void* user_data, const std::vector<uint8_t>& bytes) {
    V value;
    std::memset(&value, 0, sizeof value);
    if (!bytes.empty()) std::memcpy(&value, bytes.data(), std::min(sizeof value, bytes.size()));
    reinterpret_cast<void (*)(V, void*)>(callback)(value, user_data);
}

// The counterpart for callbacks that take a pointer to a record. The record is a local, so the
// pointer is valid until the callback returns and a receiver has to copy what it keeps.
template <typename T>
void deliver_record(void* callback, void* user_data, const std::vector<uint8_t>& bytes) {
    T value;
    std::memset(&value, 0, sizeof value);
    if (!bytes.empty()) std::memcpy(&value, bytes.data(), std::min(sizeof value, bytes.size()));
    reinterpret_cast<void (*)(const T*, void*)>(callback)(&value, user_data);
}

// This callback takes two values, so both come from one script: the bytes given to
// set_first_bytes() must be laid out like the struct below, the status first and the parameters at
// their aligned offset.
void deliver_face_id_status(void* callback, void* user_data, const std::vector<uint8_t>& bytes) {
    struct {
        platmod_face_id_status_t status;
        platmod_face_id_parameters_t parameters;
    } value;
    std::memset(&value, 0, sizeof value);
    if (!bytes.empty()) std::memcpy(&value, bytes.data(), std::min(sizeof value, bytes.size()));
    reinterpret_cast<platmod_face_id_status_callback_t>(callback)(value.status, &value.parameters, user_data);
}

}  // namespace

// Builds the key shared by the functions of one property or stream: KEY(property, display_area) is
// "platmod_property_display_area". This sharing is what lets a set be read back by the get, and an
// unsubscribe find its subscribe.
#define KEY(family, name) "platmod_" #family "_" #name

// Defines a getter. __func__ expands inside the generated function, so the call is recorded as,
// for example, "platmod_property_track_box_get". The size comes from T, which bounds what is
// written to the caller's record.
#define FAKE_GET(name, T)                                                                                \
    platmod_error_t platmod_property_##name##_get(platmod_t*, platmod_device_handle_t device, T* value) { \
        return fake().get(__func__, KEY(property, name), device, value, sizeof(T));                       \
    }
// For properties passed by value: the parameter's own address is handed on, and set() copies the
// bytes before returning.
#define FAKE_SET_VALUE(name, T)                                                                          \
    platmod_error_t platmod_property_##name##_set(platmod_t*, platmod_device_handle_t device, T value) {  \
        return fake().set(__func__, KEY(property, name), device, &value, sizeof value);                   \
    }
// For properties passed by pointer. The pointer may be null: set() then records the call and
// stores nothing.
#define FAKE_SET_RECORD(name, T)                                                                               \
    platmod_error_t platmod_property_##name##_set(platmod_t*, platmod_device_handle_t device, const T* value) { \
        return fake().set(__func__, KEY(property, name), device, value, sizeof(T));                             \
    }
// Defines a subscribe and unsubscribe pair on one key. deliver must suit callback_t, deliver_value
// for a parameter by value and deliver_record for one by pointer. The casts through void* hide a
// wrong choice from the compiler, and it would show when the first value is delivered.
#define FAKE_SUBSCRIBE(family, name, callback_t, deliver)                                                   \
    platmod_error_t platmod_##family##_##name##_subscribe(platmod_t*, platmod_device_handle_t device,     \
                                                          callback_t callback, void* user_data) {          \
        return fake().subscribe(__func__, KEY(family, name), device, reinterpret_cast<void*>(callback),    \
                                user_data, deliver);                                                         \
    }                                                                                                        \
    platmod_error_t platmod_##family##_##name##_unsubscribe(platmod_t*, platmod_device_handle_t device) {  \
        return fake().unsubscribe(__func__, KEY(family, name), device);                                     \
    }
// Streams pass a null deliver, so their callbacks are not called while subscribing. A test reaches
// them through live_callback() and calls them itself.
#define FAKE_STREAM(name, callback_t) FAKE_SUBSCRIBE(stream, name, callback_t, nullptr)
#define FAKE_COMPOUND(name, callback_t) FAKE_SUBSCRIBE(compound_stream, name, callback_t, nullptr)

extern "C" {

int platmod_get_api_version(void) { return fake().api_version(); }

platmod_error_t platmod_get_build_version(platmod_t*, char* build_version) {
    const platmod_error_t result = fake().enter(__func__, PLATMOD_INVALID_DEVICE_HANDLE, "");
    // The text is cut to PLATMOD_TEXT_SIZE including its terminator. On an error the buffer is not
    // written.
    if (result == PLATMOD_ERROR_NO_ERROR && build_version != nullptr)
        std::snprintf(build_version, PLATMOD_TEXT_SIZE, "%s", fake().build_version().c_str());
    return result;
}

platmod_error_t platmod_create(platmod_t** module, const platmod_create_params_t*) {
    const platmod_error_t result = fake().enter(__func__, PLATMOD_INVALID_DEVICE_HANDLE, "");
    // The handle is written on success alone, so after a scripted failure the caller's pointer
    // keeps its earlier value.
    if (result == PLATMOD_ERROR_NO_ERROR && module != nullptr) *module = fake_platmod::module();
    return result;
}

platmod_error_t platmod_start(platmod_t*, platmod_device_list_changed_callback_t callback, void* user_data,
                              platmod_logging_t logging) {
    // The logging struct is passed by value and kept, so its context must outlive the calls to
    // log().
    return fake().start(callback, user_data, logging);
}

platmod_error_t platmod_stop(platmod_t*) { return fake().stop(); }

// Recorded like the others but exempt from the after-stop mark in enter(), as destroying follows
// stopping in the normal order.
platmod_error_t platmod_destroy(platmod_t*) { return fake().enter(__func__, PLATMOD_INVALID_DEVICE_HANDLE, ""); }

platmod_device_handle_t platmod_get_invalid_device_handle(platmod_t*) { return PLATMOD_INVALID_DEVICE_HANDLE; }

// A pure comparison that is neither recorded nor scriptable, so it does not show up in calls().
bool platmod_is_valid_device_handle(platmod_t*, platmod_device_handle_t device) {
    return device != PLATMOD_INVALID_DEVICE_HANDLE;
}

// Properties.
FAKE_GET(device_paused, platmod_bool_t)
FAKE_SET_VALUE(device_paused, platmod_bool_t)
FAKE_SUBSCRIBE(property, device_paused, platmod_bool_callback_t, deliver_value<platmod_bool_t>)

platmod_error_t platmod_property_device_name_get(platmod_t*, platmod_device_handle_t device, char* name) {
    // The whole PLATMOD_DEVICE_NAME_SIZE bytes are zeroed and then filled, so the caller's buffer
    // must be that long.
    return fake().get(__func__, KEY(property, device_name), device, name, PLATMOD_DEVICE_NAME_SIZE);
}
platmod_error_t platmod_property_device_name_set(platmod_t*, platmod_device_handle_t device, const char* name) {
    // Stored without its terminator: "abc" is kept as 3 bytes, and the getter's zero fill ends the
    // string again. strnlen keeps a name with no terminator from being read past the size limit,
    // and a null name counts as length 0.
    return fake().set(__func__, KEY(property, device_name), device, name,
                      name != nullptr ? strnlen(name, PLATMOD_DEVICE_NAME_SIZE) : 0);
}

FAKE_GET(display_area, platmod_display_area_t)
FAKE_SET_RECORD(display_area, platmod_display_area_t)
FAKE_SUBSCRIBE(property, display_area, platmod_display_area_callback_t, deliver_record<platmod_display_area_t>)
FAKE_GET(lens_configuration, platmod_lens_configuration_t)
FAKE_SET_RECORD(lens_configuration, platmod_lens_configuration_t)
FAKE_GET(lens_configuration_extended, platmod_lens_configuration_extended_t)
FAKE_SET_RECORD(lens_configuration_extended, platmod_lens_configuration_extended_t)
FAKE_GET(calibration_active, platmod_bool_t)
FAKE_SUBSCRIBE(property, calibration_active, platmod_bool_callback_t, deliver_value<platmod_bool_t>)
FAKE_GET(calibration_id, uint32_t)
FAKE_SUBSCRIBE(property, calibration_id, platmod_uint32_callback_t, deliver_value<uint32_t>)
FAKE_GET(remote_wake_active, platmod_bool_t)
FAKE_SET_VALUE(remote_wake_active, platmod_bool_t)
FAKE_GET(power_save_active, platmod_bool_t)
FAKE_SET_VALUE(power_save_active, platmod_bool_t)
FAKE_SUBSCRIBE(property, power_save_active, platmod_bool_callback_t, deliver_value<platmod_bool_t>)
FAKE_GET(exclusive_mode, platmod_bool_t)
FAKE_SUBSCRIBE(property, exclusive_mode, platmod_bool_callback_t, deliver_value<platmod_bool_t>)
FAKE_GET(advanced_gaze_output_frequency, float)
FAKE_SET_VALUE(advanced_gaze_output_frequency, float)
FAKE_SUBSCRIBE(property, advanced_gaze_output_frequency, platmod_uint32_callback_t, deliver_value<uint32_t>)

platmod_error_t platmod_property_advanced_gaze_output_frequency_enumerate(platmod_t*, platmod_device_handle_t device,
                                                                         platmod_float_receiver_t receiver,
                                                                         void* user_data) {
    // The receiver is called once per scripted frequency, in order, before the function returns.
    // With an error scripted, or with no frequencies, it is not called.
    const platmod_error_t result = fake().enter(__func__, device, "");
    if (result == PLATMOD_ERROR_NO_ERROR && receiver != nullptr)
        for (float frequency : fake().frequencies()) receiver(frequency, user_data);
    return result;
}

FAKE_GET(hardware_configuration, platmod_hardware_configuration_t)
FAKE_GET(track_box, platmod_track_box_t)
FAKE_SUBSCRIBE(property, track_box, platmod_track_box_callback_t, deliver_record<platmod_track_box_t>)
FAKE_GET(enabled_eye, platmod_enabled_eye_t)
FAKE_SET_VALUE(enabled_eye, platmod_enabled_eye_t)
FAKE_SUBSCRIBE(property, enabled_eye, platmod_enabled_eye_callback_t, deliver_value<platmod_enabled_eye_t>)
FAKE_GET(face_id_status, platmod_face_id_status_t)
FAKE_SUBSCRIBE(property, face_id_status, platmod_face_id_status_callback_t, deliver_face_id_status)
FAKE_GET(face_id_parameters, platmod_face_id_parameters_t)
FAKE_SET_RECORD(face_id_parameters, platmod_face_id_parameters_t)
FAKE_SUBSCRIBE(property, face_id_parameters, platmod_face_id_parameters_callback_t,
               deliver_record<platmod_face_id_parameters_t>)
FAKE_GET(display_id, platmod_display_id_t)
FAKE_SET_RECORD(display_id, platmod_display_id_t)
FAKE_SUBSCRIBE(property, display_id, platmod_display_id_callback_t, deliver_record<platmod_display_id_t>)
FAKE_GET(calibration_stimulus_points, platmod_calibration_stimulus_points_t)
FAKE_SUBSCRIBE(property, presence, platmod_presence_callback_t, deliver_record<platmod_presence_t>)

platmod_error_t platmod_property_faults_get(platmod_t*, platmod_device_handle_t device, char* text, size_t size) {
    // The size is the caller's, so the full buffer is cleared. Script text shorter than that to
    // leave it terminated.
    return fake().get(__func__, KEY(property, faults), device, text, size);
}
// The first value is a platmod_faults_t record here, while the getter above serves plain text. The
// two scripts therefore need different bytes under the same key.
FAKE_SUBSCRIBE(property, faults, platmod_faults_callback_t, deliver_record<platmod_faults_t>)
platmod_error_t platmod_property_warnings_get(platmod_t*, platmod_device_handle_t device, char* text, size_t size) {
    return fake().get(__func__, KEY(property, warnings), device, text, size);
}
FAKE_SUBSCRIBE(property, warnings, platmod_warnings_callback_t, deliver_record<platmod_warnings_t>)
FAKE_SUBSCRIBE(property, ambient_light_level, platmod_ambient_light_level_callback_t,
               deliver_record<platmod_ambient_light_level_t>)

// Streams. User presence reports its current state when subscribed, as a property does.
FAKE_STREAM(head_pose, platmod_stream_head_pose_callback_t)
FAKE_STREAM(low_freq_head_position, platmod_stream_head_position_callback_t)
FAKE_STREAM(low_freq_head_rotation, platmod_stream_head_rotation_callback_t)
FAKE_STREAM(gaze_point, platmod_stream_gaze_point_callback_t)
FAKE_STREAM(remote_gaze_point_responsive_combined, platmod_stream_remote_gaze_point_responsive_combined_callback_t)
FAKE_STREAM(advanced_gaze, platmod_stream_advanced_gaze_callback_t)
FAKE_STREAM(gaze_origin, platmod_stream_gaze_origin_callback_t)
FAKE_STREAM(eye_position_normalized, platmod_stream_eye_position_normalized_callback_t)
FAKE_SUBSCRIBE(stream, user_presence, platmod_stream_user_presence_callback_t,
               deliver_record<platmod_stream_user_presence_t>)
FAKE_STREAM(absolute_eye_openness, platmod_stream_absolute_eye_openness_callback_t)
FAKE_STREAM(device_log, platmod_stream_device_log_callback_t)
FAKE_STREAM(diagnostics_image, platmod_stream_diagnostics_image_callback_t)
FAKE_STREAM(image_collection, platmod_stream_image_collection_callback_t)
FAKE_STREAM(proximity_data_collection, platmod_stream_proximity_data_collection_callback_t)
FAKE_STREAM(multiple_faces, platmod_stream_multiple_faces_callback_t)
FAKE_STREAM(wearable_limited_image, platmod_stream_wearable_limited_image_callback_t)
FAKE_STREAM(wearable_foveated_gaze, platmod_stream_wearable_foveated_gaze_callback_t)
FAKE_STREAM(wearable_entrance_pupil_position, platmod_stream_wearable_entrance_pupil_position_callback_t)
FAKE_STREAM(primary_camera_image, platmod_stream_primary_camera_image_callback_t)
FAKE_STREAM(secondary_camera_image, platmod_stream_secondary_camera_image_callback_t)
FAKE_STREAM(wearable_diagnostics_image, platmod_stream_wearable_diagnostics_image_callback_t)
FAKE_STREAM(wearable_image, platmod_stream_wearable_image_callback_t)

platmod_error_t platmod_stream_custom_subscribe(platmod_t*, platmod_device_handle_t device, uint32_t custom_stream_id,
                                                platmod_stream_custom_callback_t callback, void* user_data) {
    // The id is part of the key, so ids 7 and 8 can be subscribed together as
    // "platmod_stream_custom:7" and "platmod_stream_custom:8". Results and delays go by the
    // function name and so apply to both.
    return fake().subscribe(__func__, "platmod_stream_custom:" + std::to_string(custom_stream_id), device,
                            reinterpret_cast<void*>(callback), user_data, nullptr);
}
platmod_error_t platmod_stream_custom_unsubscribe(platmod_t*, platmod_device_handle_t device,
                                                  uint32_t custom_stream_id) {
    return fake().unsubscribe(__func__, "platmod_stream_custom:" + std::to_string(custom_stream_id), device);
}

// Compound streams have a family of their own, giving keys such as
// "platmod_compound_stream_wearable", distinct from the plain streams.
FAKE_COMPOUND(wearable, platmod_compound_stream_wearable_callback_t)
FAKE_COMPOUND(wearable_consumer, platmod_compound_stream_wearable_consumer_callback_t)
FAKE_COMPOUND(wearable_advanced, platmod_compound_stream_wearable_advanced_callback_t)
FAKE_COMPOUND(user_position_guide, platmod_compound_stream_user_position_guide_callback_t)

// Commands.
platmod_error_t platmod_command_calibration_retrieve(platmod_t*, platmod_device_handle_t device,
                                                     platmod_blob_receiver_t receiver, void* user_data) {
    const platmod_error_t result = fake().enter(__func__, device, "");
    // The receiver is called whatever the result, so a script can combine an error with delivered
    // data. To have an error without data, script the blob so that it makes no call.
    give_blob(__func__, receiver, user_data);
    return result;
}

platmod_error_t platmod_command_calibration_apply(platmod_t*, platmod_device_handle_t device, const void* data,
                                                  size_t size) {
    // The size is what gets recorded as the call's arguments; the content is kept separately,
    // below.
    const platmod_error_t result = fake().enter(__func__, device, kavri_test::format("%zu", size));
    // Keeps the applied bytes under the function's name, where bytes_of() finds them. They are
    // kept even if the result is an error, so a test can check what was sent in either case.
    if (data != nullptr) fake().set_bytes(__func__, data, size);
    return result;
}

platmod_error_t platmod_command_calibration_clear(platmod_t*, platmod_device_handle_t device) {
    return fake().enter(__func__, device, "");
}
platmod_error_t platmod_command_calibration_start(platmod_t*, platmod_device_handle_t device) {
    return fake().enter(__func__, device, "");
}
platmod_error_t platmod_command_calibration_stop(platmod_t*, platmod_device_handle_t device) {
    return fake().enter(__func__, device, "");
}
platmod_error_t platmod_command_calibration_collect_data_2d(platmod_t*, platmod_device_handle_t device, float x,
                                                            float y) {
    // %g drops trailing zeros, so 0.5 and 0.25 are recorded as "0.5 0.25"; a test compares against
    // that form.
    return fake().enter(__func__, device, kavri_test::format("%g %g", x, y));
}
platmod_error_t platmod_command_calibration_discard_data_2d(platmod_t*, platmod_device_handle_t device, float x,
                                                            float y) {
    return fake().enter(__func__, device, kavri_test::format("%g %g", x, y));
}
platmod_error_t platmod_command_calibration_collect_data_3d(platmod_t*, platmod_device_handle_t device, float x,
                                                            float y, float z) {
    return fake().enter(__func__, device, kavri_test::format("%g %g %g", x, y, z));
}
platmod_error_t platmod_command_calibration_discard_data_3d(platmod_t*, platmod_device_handle_t device, float x,
                                                            float y, float z) {
    return fake().enter(__func__, device, kavri_test::format("%g %g %g", x, y, z));
}
platmod_error_t platmod_command_calibration_compute_and_apply(platmod_t*, platmod_device_handle_t device) {
    return fake().enter(__func__, device, "");
}

platmod_error_t platmod_command_calibration_collect_data_per_eye_2d(platmod_t*, platmod_device_handle_t device,
                                                                    platmod_enabled_eye_t requested_eyes,
                                                                    platmod_enabled_eye_t* collected_eyes, float x,
                                                                    float y) {
    const platmod_error_t result = fake().enter(__func__, device, kavri_test::format("%d %g %g", int(requested_eyes), x, y));
    // Written even when the result is an error, and set to zero when nothing is scripted under
    // this function's name.
    if (collected_eyes != nullptr) write_value_of(__func__, collected_eyes);
    return result;
}
platmod_error_t platmod_command_calibration_discard_data_per_eye_2d(platmod_t*, platmod_device_handle_t device,
                                                                    platmod_enabled_eye_t requested_eyes, float x,
                                                                    float y) {
    return fake().enter(__func__, device, kavri_test::format("%d %g %g", int(requested_eyes), x, y));
}
platmod_error_t platmod_command_calibration_compute_and_apply_per_eye(platmod_t*, platmod_device_handle_t device,
                                                                      platmod_enabled_eye_t* calibrated_eyes) {
    const platmod_error_t result = fake().enter(__func__, device, "");
    if (calibrated_eyes != nullptr) write_value_of(__func__, calibrated_eyes);
    return result;
}

platmod_error_t platmod_command_custom_command(platmod_t*, platmod_device_handle_t device, uint32_t custom_command_id,
                                               const void* data, size_t size, platmod_blob_receiver_t receiver,
                                               void* user_data) {
    const platmod_error_t result = fake().enter(__func__, device, kavri_test::format("%u %zu", custom_command_id, size));
    // One function name serves two scripts: the request is stored among the values, and the
    // response comes from the blobs. They do not overwrite one another.
    if (data != nullptr) fake().set_bytes(__func__, data, size);
    give_blob(__func__, receiver, user_data);
    return result;
}

platmod_error_t platmod_command_timestamp_get(platmod_t*, platmod_device_handle_t device, int64_t* device_time_us) {
    const platmod_error_t result = fake().enter(__func__, device, "");
    // The time is scripted with set_bytes() under this function's name and is 0 without a script.
    // It is written on success alone.
    if (result == PLATMOD_ERROR_NO_ERROR && device_time_us != nullptr) *device_time_us = value_of<int64_t>(__func__);
    return result;
}

platmod_error_t platmod_command_diagnostic_images_retrieve(platmod_t*, platmod_device_handle_t device,
                                                           platmod_diagnostic_image_list_receiver_t receiver,
                                                           void* user_data) {
    const platmod_error_t result = fake().enter(__func__, device, "");
    if (receiver == nullptr) return result;
    platmod_diagnostic_image_list_t list;
    // This vector owns the array that the receiver reads, so it must live until the receiver has
    // returned. The call also fills in list.count.
    const std::vector<platmod_diagnostic_image_t> images = fake().diagnostic_image_list(&list.count);
    // The array is empty just when there are no images and the count is zero or negative, so a
    // null pointer does not go with a positive count.
    list.images = images.empty() ? nullptr : images.data();
    receiver(&list, user_data);
    return result;
}

platmod_error_t platmod_command_log_files_retrieve(platmod_t*, platmod_device_handle_t device,
                                                   platmod_log_file_list_receiver_t receiver, void* user_data) {
    const platmod_error_t result = fake().enter(__func__, device, "");
    if (receiver == nullptr) return result;
    platmod_log_file_list_t list;
    // As with the images, the local vector keeps the array alive for the receiver, which is called
    // even when the result is an error.
    const std::vector<platmod_log_file_t> files = fake().log_file_list(&list.count);
    list.files = files.empty() ? nullptr : files.data();
    receiver(&list, user_data);
    return result;
}

platmod_error_t platmod_command_face_id_enroll_clear(platmod_t*, platmod_device_handle_t device, const uint32_t* value) {
    // A null pointer is recorded as "0", the same as a pointer to 0, so the record does not tell
    // the two apart.
    return fake().enter(__func__, device, kavri_test::format("%u", value != nullptr ? *value : 0u));
}

platmod_error_t platmod_command_face_id_enroll(platmod_t*, platmod_device_handle_t device, const uint32_t* value,
                                               uint32_t* status) {
    const platmod_error_t result = fake().enter(__func__, device, kavri_test::format("%u", value != nullptr ? *value : 0u));
    // The status is independent of the returned result: it is written for errors too, from the
    // bytes scripted under this function's name.
    if (status != nullptr) *status = value_of<uint32_t>(__func__);
    return result;
}

platmod_error_t platmod_command_force_frame_sequence(platmod_t*, platmod_device_handle_t device, int32_t first,
                                                     int32_t second) {
    return fake().enter(__func__, device, kavri_test::format("%d %d", first, second));
}

platmod_error_t platmod_command_set_algo_box_mode(platmod_t*, platmod_device_handle_t device, int32_t mode) {
    return fake().enter(__func__, device, kavri_test::format("%d", mode));
}

}  // extern "C"
