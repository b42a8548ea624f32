// DNS-SD discovery through the avahi daemon: three service browsers, one resolver
// per service found, each IPv4 address reported as a "qet-tcp://" URL. Replacing
// the service browsers every 10 s makes avahi announce every service again, which
// reports every network tracker again.
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/simple-watch.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "kavri/kavri_research.h"
#include "research/browser/browser.h"
#include "research/platform.h"

namespace {

constexpr const char* service_protocols[] = {
    "_kavri-transfer-protocol._tcp",
    "_qetserver._tcp",
    "_kavri-transfer._tcp",
};
// Sizes the browsers array and bounds the loop over service_protocols, so it has to change
// together with that table.
constexpr int service_count = 3;
// Compared with ">", so a refresh is due once 10000 ms have passed, not yet at 9999.
constexpr uint64_t requery_after_ms = 9999;
constexpr char url_scheme[] = "qet-tcp://";

// The common head is the base, so the poll function and the extern "C" calls can cast an
// eyetrackerbrowser pointer back to this type. The record owns the avahi objects and the resolver
// list.
struct zeroconfbrowser : eyetrackerbrowser {
    AvahiSimplePoll* simple_poll;
    AvahiClient* client;
    AvahiServiceBrowser* browsers[service_count];
    kavri_linked_list_t* service_resolvers;
    uint64_t last_search_refresh_time;
    int status;  // of the poll in progress
    bool quit;   // the event loop was told to stop: nothing more will come
    size_t resolutions_found;
};

// Stored with each resolver on the list, so destroying the list also frees the resolvers still
// running.
void free_resolver(void* item) { avahi_service_resolver_free(static_cast<AvahiServiceResolver*>(item)); }

// Marks the current poll as failed and ends the loop for good: quit is not reset anywhere, so
// later polls fail at once. The flag also keeps avahi from being told to quit twice.
void stop_event_loop(zeroconfbrowser* b) {
    b->status = KAVRI_RYN_STATUS_ZEROCONFBROWSER_POLL_FAILED;
    if (!b->quit) avahi_simple_poll_quit(b->simple_poll);
    b->quit = true;
}

void resolve_callback(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol protocol, AvahiResolverEvent event,
                      const char*, const char*, const char*, const char*, const AvahiAddress* address, uint16_t,
                      AvahiStringList*, AvahiLookupResultFlags, void* user_data) {
    auto* b = static_cast<zeroconfbrowser*>(user_data);
    if (event == AVAHI_RESOLVER_FOUND && address != nullptr && address->proto == AVAHI_PROTO_INET &&
        std::strcmp(avahi_proto_to_string(protocol), "IPv4") == 0) {
        char printed[AVAHI_ADDRESS_STR_MAX] = "";
        avahi_address_snprint(printed, sizeof printed, address);
        // Both sizes count a terminator, so the longest address fits with a byte to spare.
        char url[sizeof url_scheme + AVAHI_ADDRESS_STR_MAX];
        std::snprintf(url, sizeof url, "%s%s", url_scheme, printed);
        const size_t length = std::strlen(url);
        if (length > 0 && url[length - 1] == '.') url[length - 1] = '\0';
        b->report(url, zeroconfbrowser_name);
    }
    // A failed resolution makes this poll's result a failure but leaves the loop running, so other
    // services can still be found.
    if (event == AVAHI_RESOLVER_FOUND) ++b->resolutions_found;
    else b->status = KAVRI_RYN_STATUS_ZEROCONFBROWSER_POLL_FAILED;
    // Found or failed, the resolution is over; a failed one would otherwise stay
    // until shutdown and each re-query would add another.
    kavri_linked_list_remove(b->service_resolvers, resolver);
}

// Starts one resolver for each new service, on the interface and protocol it was seen on. Only a
// browser failure stops the loop; removals and the other events are ignored, so a service that
// disappears is not reported as gone.
void browse_callback(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                     const char* name, const char* type, const char* domain, AvahiLookupResultFlags,
                     void* user_data) {
    auto* b = static_cast<zeroconfbrowser*>(user_data);
    if (event == AVAHI_BROWSER_FAILURE) {
        stop_event_loop(b);
        return;
    }
    if (event != AVAHI_BROWSER_NEW) return;
    AvahiServiceResolver* resolver =
        avahi_service_resolver_new(b->client, interface, protocol, name, type, domain, AVAHI_PROTO_UNSPEC,
                                   static_cast<AvahiLookupFlags>(0), resolve_callback, b);
    // Only this service is lost for now; the next re-query announces it again and gives it another
    // try.
    if (resolver == nullptr) {
        b->status = KAVRI_RYN_STATUS_ZEROCONFBROWSER_POLL_FAILED;
        return;
    }
    kavri_linked_list_add(b->service_resolvers, resolver, free_resolver);
}

// Avahi may call this from inside avahi_client_new, before b->client is set, so the failure path
// relies on simple_poll and the flags alone.
void client_callback(AvahiClient*, AvahiClientState state, void* user_data) {
    if (state == AVAHI_CLIENT_FAILURE) stop_event_loop(static_cast<zeroconfbrowser*>(user_data));
}

// Replaces the service browsers one by one; in the first call, from create, there are none to
// free. On failure the slot is left NULL, which the next call and destroy both accept, and the
// refresh time stays old, so the poll loop tries again on its next pass. Resolvers already running
// are kept.
bool resend_queries(zeroconfbrowser* b) {
    for (int i = 0; i < service_count; ++i) {
        if (b->browsers[i] != nullptr) avahi_service_browser_free(b->browsers[i]);
        b->browsers[i] = avahi_service_browser_new(b->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                   service_protocols[i], nullptr, static_cast<AvahiLookupFlags>(0),
                                                   browse_callback, b);
        if (b->browsers[i] == nullptr) return false;
    }
    b->last_search_refresh_time = get_time_ms();
    return true;
}

int zeroconfbrowser_poll(eyetrackerbrowser* browser, int budget_ms) {
    auto* b = static_cast<zeroconfbrowser*>(browser);
    // status covers one poll only, while quit lasts for the life of the browser.
    b->status = 0;
    // Once the loop has quit (the daemon went away) nothing can come: answer at
    // once instead of spinning out the budget.
    if (b->quit) return KAVRI_RYN_STATUS_ZEROCONFBROWSER_POLL_FAILED;
    // A zero or negative budget makes the deadline now, so the loop is skipped and the result is
    // 0; a negative value cast directly would become a huge wait.
    const uint64_t deadline = get_time_ms() + static_cast<uint64_t>(budget_ms > 0 ? budget_ms : 0);
    while (get_time_ms() < deadline) {
        // Each pass waits at most a tenth of the budget: 100 gives waits of up to 10 ms, while a
        // budget below 10 gives 0, which polls without sleeping until the deadline.
        if (avahi_simple_poll_iterate(b->simple_poll, budget_ms / 10) != 0) {
            stop_event_loop(b);
            break;
        }
        if (b->quit) break;
        if (get_time_ms() - b->last_search_refresh_time > requery_after_ms && !resend_queries(b))
            b->status = KAVRI_RYN_STATUS_ZEROCONFBROWSER_POLL_FAILED;
    }
    return b->status;
}

}  // namespace

extern "C" {

const char* const zeroconfbrowser_name = "Zero configuration browser";

eyetrackerbrowser* zeroconfbrowser_linux_create(eyetrackerbrowser_report_t report) {
    auto* b = new (std::nothrow) zeroconfbrowser{};
    if (b == nullptr) return nullptr;
    b->report = report;
    b->poll = zeroconfbrowser_poll;
    // The list and the poll object come before the client because its callbacks use them. The
    // record starts zeroed, so destroy can clean up after a failure at any of these steps.
    b->service_resolvers = kavri_linked_list_create();
    b->simple_poll = avahi_simple_poll_new();
    if (b->service_resolvers == nullptr || b->simple_poll == nullptr) {
        zeroconfbrowser_linux_destroy(b);
        return nullptr;
    }
    int error = 0;
    b->client = avahi_client_new(avahi_simple_poll_get(b->simple_poll), static_cast<AvahiClientFlags>(0),
                                 client_callback, b, &error);
    // A client can be returned although client_callback has already seen a failure, hence the
    // check of quit as well.
    if (b->client == nullptr || b->quit || !resend_queries(b)) {
        zeroconfbrowser_linux_destroy(b);
        return nullptr;
    }
    return b;
}

// The order matters: avahi_client_free also frees the resolvers and service browsers that belong
// to the client, so these must be released first or they would be freed twice. The poll object
// goes last because the client is attached to it.
void zeroconfbrowser_linux_destroy(eyetrackerbrowser* browser) {
    auto* b = static_cast<zeroconfbrowser*>(browser);
    if (b == nullptr) return;
    kavri_linked_list_destroy(b->service_resolvers);
    b->service_resolvers = nullptr;
    if (b->simple_poll != nullptr && !b->quit) avahi_simple_poll_quit(b->simple_poll);
    for (AvahiServiceBrowser*& service_browser : b->browsers) {
        if (service_browser != nullptr) avahi_service_browser_free(service_browser);
        service_browser = nullptr;
    }
    if (b->client != nullptr) avahi_client_free(b->client);
    if (b->simple_poll != nullptr) avahi_simple_poll_free(b->simple_poll);
    delete b;
}

size_t zeroconfbrowser_resolvers_in_progress(eyetrackerbrowser* browser) {
    auto* b = static_cast<zeroconfbrowser*>(browser);
    if (b == nullptr) return 0;
    size_t count = 0;
    // The walk's position is kept in the list itself, since get_next takes nothing else; the lock
    // keeps another walk from moving it.
    kavri_linked_list_lock(b->service_resolvers);
    for (void* r = kavri_linked_list_get_first(b->service_resolvers); r != nullptr;
         r = kavri_linked_list_get_next(b->service_resolvers))
        ++count;
    kavri_linked_list_unlock(b->service_resolvers);
    return count;
}

size_t zeroconfbrowser_resolutions_found(eyetrackerbrowser* browser) {
    return browser != nullptr ? static_cast<zeroconfbrowser*>(browser)->resolutions_found : 0;
}

eyetrackerbrowser* zeroconfbrowser_create(eyetrackerbrowser_report_t report) {
    return zeroconfbrowser_linux_create(report);
}

void zeroconfbrowser_destroy(eyetrackerbrowser* browser) { zeroconfbrowser_linux_destroy(browser); }
}
