/*
 * Runs three transport channels (command, subscription, timesync) and owns the client records
 * connected over them. A new connection gets a record, a slot in its channel's handle manager and
 * an entry mapping its transport id to the handle; users then acquire the record by handle, which
 * holds the slot's mutex until they release it. Removal runs in two stages: the slot is freed at
 * once, so old handles stop resolving, while the transport disconnect and the record itself are
 * queued for server_cleanup_pending_clients. A command and a subscription client can be paired,
 * and server_destroy_handle then takes both down. Outgoing messages are serialised into one
 * growing buffer per channel.
 */
#include "pris/pr_ipc_util.h"
#include "pris/server.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "pris/pris_log.h"
#include "pris/statistics.h"
#include "prp/prp_codec.h"

namespace {

constexpr const char* source_file = "server";

// This table and the three below are indexed by client_type_t, so their order must stay command,
// subscription, timesync. The sizes are starting points: server_serialize doubles a buffer that
// proves too small.
constexpr size_t initial_outgoing_size[CLIENT_TYPE_COUNT] = {4096, 4096, 128};
constexpr transport_mode_t channel_modes[CLIENT_TYPE_COUNT] = {
    TRANSPORT_MODE_PRP_COMMAND, TRANSPORT_MODE_PRP_SUBSCRIPTION, TRANSPORT_MODE_PRP_TIMESYNC};
constexpr const char* channel_names[CLIENT_TYPE_COUNT] = {"command", "subscription", "timesync"};
// Capitalised forms for log lines that open with the channel; channel_names serves the middle of a
// sentence.
constexpr const char* channel_titles[CLIENT_TYPE_COUNT] = {"Command", "Subscription", "Timesync"};
// The codec refuses frames above 128 MiB; the buffer never needs more than twice that.
constexpr size_t outgoing_size_max = size_t(PRP_FRAME_SIZE_MAX) * 2;

// Messages about any of the three channels carry the command URL, so the lines of one server share
// a tag.
const char* tag(const server_t* server) { return server->urls[CLIENT_TYPE_COMMAND]; }


// Both ends are tested because the value is used as an array index and a client_type_t can arrive
// holding a number outside its enumerators.
bool valid_kind(client_type_t kind) { return kind >= 0 && kind < CLIENT_TYPE_COUNT; }

// --- handle managers ---------------------------------------------------------------

bool manager_create(handle_manager_t* manager) {
    std::memset(manager, 0, sizeof *manager);
    // The three mutexes are the manager's own plus one for each of the two slots, so this count
    // has to grow with SERVER_CLIENTS_PER_CHANNEL. The context lives in the manager's own sif_area
    // and so needs the manager to stay where it is.
    manager->sif = sif_context_create(3, 0, 0, manager->sif_area, sizeof manager->sif_area);
    if (manager->sif == nullptr) return false;
    manager->mutex = sif_mutex_create(manager->sif);
    bool ok = manager->mutex != nullptr;
    // Once one creation fails, ok stays false and the remaining slots get a null mutex, which
    // manager_destroy skips. The loop also chains the free list: with two slots it runs 0, 1, then
    // -1 for the end.
    for (int i = 0; i < SERVER_CLIENTS_PER_CHANNEL; ++i) {
        handle_slot_t& slot = manager->slots[i];
        slot.mutex = ok ? sif_mutex_create(manager->sif) : nullptr;
        ok = ok && slot.mutex != nullptr;
        slot.generation = 0;
        slot.next_free = i + 1 < SERVER_CLIENTS_PER_CHANNEL ? i + 1 : -1;
        slot.client = nullptr;
    }
    manager->first_free = 0;
    // A failure is not undone here; the caller has to run manager_destroy, which copes with a
    // half-built manager.
    return ok;
}

void manager_destroy(handle_manager_t* manager) {
    // A manager that was not created, or was destroyed already, has a null context, so
    // release_everything can call this at any stage of creation.
    if (manager->sif == nullptr) return;
    for (handle_slot_t& slot : manager->slots)
        if (slot.mutex != nullptr) sif_mutex_destroy(slot.mutex);
    if (manager->mutex != nullptr) sif_mutex_destroy(manager->mutex);
    // The mutexes were created from this context, so they go before it.
    sif_context_destroy(manager->sif);
    std::memset(manager, 0, sizeof *manager);
}

// Pops a free slot, then stores the record in it under its own mutex; the
// manager's mutex is never held with a slot's.
pris_handle_t manager_take(handle_manager_t* manager, void* record) {
    lock(manager->mutex);
    // An index below zero means that each slot is in use; the list itself is then left as it was.
    const int32_t index = manager->first_free;
    if (index >= 0) manager->first_free = manager->slots[index].next_free;
    unlock(manager->mutex);
    if (index < 0) return PRIS_INVALID_HANDLE;
    handle_slot_t& slot = manager->slots[index];
    // A slot is put back on the free list while its last user still holds it, so this may wait
    // until that user has released the slot. Until the record is stored, the null client keeps
    // manager_acquire from handing the slot out.
    lock(slot.mutex);
    slot.next_free = -1;
    slot.client = record;
    // Read under the slot's mutex, so the handle carries the generation that manager_free_acquired
    // left behind.
    const uint32_t generation = slot.generation;
    unlock(slot.mutex);
    return pris_handle_make(uint32_t(index), generation);
}

// On success the slot's mutex stays locked and the caller must give it back with manager_release;
// a null result holds nothing and must not be released.
void* manager_acquire(handle_manager_t* manager, pris_handle_t handle) {
    if (handle == PRIS_INVALID_HANDLE) return nullptr;
    const uint32_t index = pris_handle_slot(handle);
    if (index >= SERVER_CLIENTS_PER_CHANNEL) return nullptr;
    handle_slot_t& slot = manager->slots[index];
    lock(slot.mutex);
    // The generation tells clients apart that used the same slot one after the other. A handle
    // made at generation 0 fails here once the slot was freed and moved to 1, even if a new client
    // sits in it.
    if (slot.generation == pris_handle_generation(handle) && slot.client != nullptr) return slot.client;
    unlock(slot.mutex);
    return nullptr;
}

// Checks the slot number but not the generation, because a client is often freed while it is held:
// its handle is stale by then, yet the mutex still has to be unlocked. Call it once for each
// successful acquire, with the same handle.
void manager_release(handle_manager_t* manager, pris_handle_t handle) {
    const uint32_t index = pris_handle_slot(handle);
    if (handle == PRIS_INVALID_HANDLE || index >= SERVER_CLIENTS_PER_CHANNEL) return;
    unlock(manager->slots[index].mutex);
}

// With the slot's mutex held. Every older handle of the slot is stale afterwards;
// a slot freed already stays as it is.
void manager_free_acquired(handle_manager_t* manager, pris_handle_t handle) {
    const uint32_t index = pris_handle_slot(handle);
    if (handle == PRIS_INVALID_HANDLE || index >= SERVER_CLIENTS_PER_CHANNEL) return;
    handle_slot_t& slot = manager->slots[index];
    // Freeing the same handle twice would put the slot on the free list twice and give two clients
    // the same slot.
    if (slot.client == nullptr || slot.generation != pris_handle_generation(handle)) return;
    slot.client = nullptr;
    slot.generation += 1;
    // The manager's mutex is taken inside the slot's here. manager_take releases the first before
    // it locks the second, so the two orders cannot deadlock against each other.
    lock(manager->mutex);
    slot.next_free = manager->first_free;
    manager->first_free = int32_t(index);
    unlock(manager->mutex);
}

// --- handles_by_ids ------------------------------------------------------------------

pris_handle_t entry_handle(const handle_by_id_t& entry) {
    // An entry keeps slot and generation separately; this rebuilds a handle equal to the one
    // manager_take returned.
    return pris_handle_make(entry.slot, entry.generation);
}

bool ids_append(server_t* server, client_type_t kind, int32_t client_id, pris_handle_t handle) {
    handles_by_ids_t& ids = server->handles_by_ids;
    lock(server->handles_by_ids_mutex);
    // A full map leaves the handle unmapped and returns false; server_on_client_connected then
    // takes the new client apart again.
    const bool room = ids.counts[kind] < SERVER_CLIENTS_PER_CHANNEL;
    if (room) {
        ids.entries[kind][ids.counts[kind]++] = {client_id, pris_handle_generation(handle),
                                                 pris_handle_slot(handle)};
    }
    unlock(server->handles_by_ids_mutex);
    return room;
}

// Fills the gap with the last entry, so the order is not kept. With two entries, removing index 0
// moves entry 1 down and leaves a count of 1. The caller holds handles_by_ids_mutex and passes an
// index below the count.
void ids_remove_at(handles_by_ids_t& ids, client_type_t kind, int index) {
    ids.entries[kind][index] = ids.entries[kind][ids.counts[kind] - 1];
    ids.counts[kind] -= 1;
}

// Finds and removes in a single locked step, so when two threads report the same id gone, one gets
// the handle and the other gets false. The output is not written when nothing is found.
bool ids_take_by_id(server_t* server, client_type_t kind, int32_t client_id, pris_handle_t* handle) {
    handles_by_ids_t& ids = server->handles_by_ids;
    bool found = false;
    lock(server->handles_by_ids_mutex);
    for (int i = 0; i < ids.counts[kind]; ++i) {
        if (ids.entries[kind][i].client_id != client_id) continue;
        *handle = entry_handle(ids.entries[kind][i]);
        ids_remove_at(ids, kind, i);
        found = true;
        break;
    }
    unlock(server->handles_by_ids_mutex);
    return found;
}

// Compares the whole handle, generation included, so a newer client in the same slot keeps its
// entry. A handle that is no longer mapped is quietly ignored, which lets several removal paths
// call this for the same client.
void ids_remove_handle(server_t* server, client_type_t kind, pris_handle_t handle) {
    if (handle == PRIS_INVALID_HANDLE) return;
    handles_by_ids_t& ids = server->handles_by_ids;
    lock(server->handles_by_ids_mutex);
    for (int i = 0; i < ids.counts[kind]; ++i) {
        if (entry_handle(ids.entries[kind][i]) != handle) continue;
        ids_remove_at(ids, kind, i);
        break;
    }
    unlock(server->handles_by_ids_mutex);
}

// Takes the last entry of a kind out; false when there is none.
bool ids_take_last(server_t* server, client_type_t kind, pris_handle_t* handle) {
    handles_by_ids_t& ids = server->handles_by_ids;
    lock(server->handles_by_ids_mutex);
    // Each successful call shortens the list by one, which is what brings the loops in
    // server_shutdown to an end.
    const bool any = ids.counts[kind] > 0;
    if (any) {
        *handle = entry_handle(ids.entries[kind][ids.counts[kind] - 1]);
        ids.counts[kind] -= 1;
    }
    unlock(server->handles_by_ids_mutex);
    return any;
}

// --- queues ------------------------------------------------------------------------

void destroy_record(server_t* server, client_type_t kind, void* record) {
    // The record travels as void*, so kind must be the one it was created under: it alone decides
    // which type the pointer is cast back to.
    switch (kind) {
        case CLIENT_TYPE_COMMAND: command_client_destroy(server, static_cast<command_client_t*>(record)); break;
        case CLIENT_TYPE_SUBSCRIPTION:
            subscription_client_destroy(server, static_cast<subscription_client_t*>(record));
            break;
        case CLIENT_TYPE_TIMESYNC: timesync_client_destroy(server, static_cast<timesync_client_t*>(record)); break;
    }
}

// A record whose slot was freed: nothing reaches it any more, so it is freed at
// clean-up, outside every transport callback. The list never overflows: should
// it be full, the record is freed at once, which is safe for the same reason.
void queue_cleanup(server_t* server, client_type_t kind, void* record) {
    if (record == nullptr) return;
    pending_client_cleanups_t& list = server->pending_client_cleanups;
    bool queued = false, full = false;
    lock(server->pending_client_cleanups_mutex);
    // A record queued twice would be destroyed twice at clean-up, so a repeat counts as queued
    // already.
    for (int i = 0; i < list.counts[kind]; ++i)
        if (list.records[kind][i] == record) queued = true;
    if (!queued && list.counts[kind] < SERVER_CLIENTS_PER_CHANNEL) {
        list.records[kind][list.counts[kind]++] = record;
        queued = true;
    } else if (!queued) {
        full = true;
    }
    unlock(server->pending_client_cleanups_mutex);
    // Logging and destroying wait until the mutex is released, so the client's destroy function
    // does not run under it.
    if (full) {
        PRIS_WARNING(&server->log, tag(server), "Pending %s client frees full, freeing the client now",
                     channel_names[kind]);
        destroy_record(server, kind, record);
    }
}

// --- destroying handles -----------------------------------------------------------

int32_t transport_id_of(client_type_t kind, void* record) {
    // Reads the record itself, so it must not have been handed to queue_cleanup yet, where another
    // thread could destroy it.
    switch (kind) {
        case CLIENT_TYPE_COMMAND: return static_cast<command_client_t*>(record)->transport_id;
        case CLIENT_TYPE_SUBSCRIPTION: return static_cast<subscription_client_t*>(record)->transport_id;
        case CLIENT_TYPE_TIMESYNC: return static_cast<timesync_client_t*>(record)->transport_id;
    }
    // A negative id is refused by server_queue_disconnect_transport_client, so an unknown kind
    // closes nothing.
    return -1;
}

// The client's slot is held: free it, queue its disconnection. Its record is
// returned for the caller to queue.
void* free_acquired(server_t* server, client_type_t kind, pris_handle_t handle, void* record) {
    // The handle is stale after this call but still goes into the disconnect entry: clean-up
    // compares it with the id's current owner and passes it to the reclaim callback. The caller
    // still holds the slot and has to release it.
    manager_free_acquired(&server->managers[kind], handle);
    server_queue_disconnect_transport_client(server, kind, transport_id_of(kind, record), handle);
    return record;
}

// The other half of a pair whose first half is gone; its record, or NULL.
void* destroy_partner(server_t* server, client_type_t kind, pris_handle_t handle) {
    // An invalid handle means the first half was not paired. The partner's own link back is not
    // followed, so the two halves do not keep destroying each other.
    if (handle == PRIS_INVALID_HANDLE) return nullptr;
    // The map entry goes first, so a lookup by transport id no longer finds a client that is about
    // to lose its slot.
    ids_remove_handle(server, kind, handle);
    void* record = server_acquire_client(server, kind, handle);
    if (record == nullptr) return nullptr;
    if (kind == CLIENT_TYPE_COMMAND)
        statistics_client_disconnected(server, handle, static_cast<command_client_t*>(record));
    free_acquired(server, kind, handle, record);
    server_release_client(server, kind, handle);
    // The record is returned before it is queued so that the caller can still read its transport
    // id for the log.
    return record;
}

// Any kind other than command is read as a subscription record, so a timesync client must not be
// passed.
pris_handle_t paired_handle_of(client_type_t kind, void* record) {
    return kind == CLIENT_TYPE_COMMAND ? static_cast<command_client_t*>(record)->paired_subscription
                                       : static_cast<subscription_client_t*>(record)->paired_command;
}

// A command or subscription client goes, and the other half of its pair with
// it. The result is the pair's subscription handle: for a command client only
// when it had a partner, for a subscription client in every case.
pris_handle_t destroy_pair_member(server_t* server, client_type_t kind, pris_handle_t handle) {
    const client_type_t other = kind == CLIENT_TYPE_COMMAND ? CLIENT_TYPE_SUBSCRIPTION : CLIENT_TYPE_COMMAND;
    // The result when there is no partner to report: nothing for a command client, its own handle
    // for a subscription client.
    const pris_handle_t alone = kind == CLIENT_TYPE_COMMAND ? PRIS_INVALID_HANDLE : handle;
    void* client = server_acquire_client(server, kind, handle);
    if (client == nullptr) return alone;
    if (kind == CLIENT_TYPE_COMMAND)
        statistics_client_disconnected(server, handle, static_cast<command_client_t*>(client));
    // The link is read while the slot is held, because server_pair_subscription_client writes it
    // under the same mutex.
    const pris_handle_t paired = paired_handle_of(kind, client);
    const int32_t id = transport_id_of(kind, client);
    free_acquired(server, kind, handle, client);
    // Released before the partner is touched, so two slots are not held together. Otherwise two
    // threads destroying a pair from opposite ends could each hold one half and wait for the
    // other.
    server_release_client(server, kind, handle);

    void* partner = destroy_partner(server, other, paired);
    if (partner != nullptr) {
        PRIS_INFO(&server->log, tag(server), "%s client %d with matching %s client %d both now queued for destruction",
                  channel_titles[kind], id, channel_names[other], transport_id_of(other, partner));
        // Queued after the log line above has read the partner's transport id; from here on
        // another thread's clean-up may free both records.
        queue_cleanup(server, kind, client);
        queue_cleanup(server, other, partner);
        return kind == CLIENT_TYPE_COMMAND ? paired : handle;
    }
    // Reached when the client was not paired, and also when its partner had already lost its slot.
    PRIS_INFO(&server->log, tag(server), "%s client %d without matching %s client now queued for destruction",
              channel_titles[kind], id, channel_names[other]);
    queue_cleanup(server, kind, client);
    return alone;
}

// Timesync clients have no partner, so there is no subscription handle to report and each path
// returns PRIS_INVALID_HANDLE.
pris_handle_t destroy_timesync_handle(server_t* server, pris_handle_t handle) {
    auto* client = server_acquire_timesync_client(server, handle);
    if (client == nullptr) return PRIS_INVALID_HANDLE;
    free_acquired(server, CLIENT_TYPE_TIMESYNC, handle, client);
    // The transport id is read from the record, so this has to come before queue_cleanup.
    PRIS_DETAIL(&server->log, tag(server), "Timesync client %d now queued for destruction", client->transport_id);
    server_release_client(server, CLIENT_TYPE_TIMESYNC, handle);
    // Queued after the slot is released, so clean-up cannot destroy the record while this function
    // still holds the client.
    queue_cleanup(server, CLIENT_TYPE_TIMESYNC, client);
    return PRIS_INVALID_HANDLE;
}

void destroy_transports(server_t* server) {
    for (server_channel_t& channel : server->channels) {
        if (channel.transport == nullptr) continue;
        transport_server_destroy(channel.transport);
        // The null pointer lets server_listen create the transport again and makes a second pass
        // over the channels do nothing.
        channel.transport = nullptr;
    }
}

// Works on a half-built server too, going by which pointers are still null. Client records are not
// freed here, so they must have gone through server_cleanup_pending_clients before. The transports
// go first, because their memory lies inside the server block.
void release_everything(server_t* server) {
    destroy_transports(server);
    for (handle_manager_t& manager : server->managers) manager_destroy(&manager);
    for (server_channel_t& channel : server->channels) {
        if (channel.outgoing_buffer != nullptr)
            server->allocator.free_func(server->allocator.user_data, channel.outgoing_buffer);
        channel.outgoing_buffer = nullptr;
    }
    sif_mutex* mutexes[] = {server->pending_client_disconnects_mutex, server->pending_client_cleanups_mutex,
                            server->handles_by_ids_mutex, server->send_mutexes[0], server->send_mutexes[1],
                            server->send_mutexes[2]};
    for (sif_mutex* mutex : mutexes)
        if (mutex != nullptr) sif_mutex_destroy(mutex);
    // The six mutexes above came from this context and have to be gone before it is destroyed.
    if (server->sif != nullptr) sif_context_destroy(server->sif);
    // Comes last: the block holds the allocator as well as all the state released above.
    server->allocator.free_func(server->allocator.user_data, server);
}

}  // namespace

const char* string_from_client_type(client_type_t kind) {
    return valid_kind(kind) ? channel_names[kind] : "unknown";
}

bool server_create(server_t** out, const char* command_url, const char* subscription_url,
                   const char* timesync_url, const pris_log_t* log, logging_setup logging,
                   pris_custom_alloc_t allocator, pris_statistics_logger_t* statistics) {
    // Checked first and without a message, because the other failures are reported through this
    // log.
    if (log == nullptr) return false;
    // Both functions are required before anything is allocated: without free_func no later failure
    // could give memory back.
    if (allocator.malloc_func == nullptr) {
        PRIS_ERROR(log, PRIS_TAG_GENERAL, "Invalid paramter (custom_alloc.malloc_func)");
        return false;
    }
    if (allocator.free_func == nullptr) {
        PRIS_ERROR(log, PRIS_TAG_GENERAL, "Invalid paramter (custom_alloc.free_func)");
        return false;
    }
    if (out == nullptr) {
        PRIS_ERROR(log, PRIS_TAG_GENERAL, "Invalid parameter (server)");
        return false;
    }
    void* memory = allocator.malloc_func(allocator.user_data, sizeof(server_t));
    if (memory == nullptr) {
        PRIS_ERROR(log, PRIS_TAG_GENERAL, "Failed to allocate server_t (size : %d)", int(sizeof(server_t)));
        return false;
    }
    // The zeroed block is what release_everything relies on when creation stops halfway: what was
    // not made yet reads as null and is skipped.
    std::memset(memory, 0, sizeof(server_t));
    auto* server = new (memory) server_t;
    server->log = *log;
    server->logging = logging;
    // Log, allocator and URLs are copied into the server, but this stays a pointer, so the logger
    // has to outlive its use by the server.
    server->statistics = statistics;
    server->allocator = allocator;

    const char* urls[CLIENT_TYPE_COUNT] = {command_url, subscription_url, timesync_url};
    for (int kind = 0; kind < CLIENT_TYPE_COUNT; ++kind) {
        // A null URL is stored as an empty one.
        const char* url = urls[kind] != nullptr ? urls[kind] : "";
        // Uses >= to leave room for the terminating zero: the longest accepted URL has
        // SERVER_URL_SIZE - 1 characters.
        if (std::strlen(url) >= SERVER_URL_SIZE) {
            PRIS_ERROR(log, PRIS_TAG_GENERAL, "Failed to create server, too long %s URL (%s)",
                       channel_names[kind], url);
            // Nothing but the block itself exists at this point, so a plain free is enough; later
            // failures go through release_everything.
            allocator.free_func(allocator.user_data, server);
            return false;
        }
        std::memcpy(server->urls[kind], url, std::strlen(url) + 1);
    }

    // Frees the server as well, so its callers must return at once and not touch it again.
    auto fail = [&](const char* what) {
        PRIS_ERROR(log, PRIS_TAG_GENERAL, "%s", what);
        release_everything(server);
        return false;
    };
    if (!manager_create(&server->managers[CLIENT_TYPE_COMMAND])) return fail("Failed to create command handle manager");
    if (!manager_create(&server->managers[CLIENT_TYPE_SUBSCRIPTION]))
        return fail("Failed to create subscription handle manager");
    if (!manager_create(&server->managers[CLIENT_TYPE_TIMESYNC])) return fail("Failed to create timesync handle manager");

    // Six mutexes: the two pending lists, the id map and one send mutex for each of the three
    // channels. Another mutex created from this context means raising the number.
    server->sif = sif_context_create(6, 0, 0, server->sif_area, sizeof server->sif_area);
    if (server->sif == nullptr) {
        PRIS_ERROR(log, PRIS_TAG_GENERAL, "Failed to allocate sif_context (mutexes : %d, events : %d, threads : %d)",
                   6, 0, 0);
        release_everything(server);
        return false;
    }
    if ((server->pending_client_disconnects_mutex = sif_mutex_create(server->sif)) == nullptr)
        return fail("Failed to create mutex (pending_client_disconnecs.mutex)");
    if ((server->pending_client_cleanups_mutex = sif_mutex_create(server->sif)) == nullptr)
        return fail("Failed to create mutex (pending_client_cleanups.mutex");
    if ((server->handles_by_ids_mutex = sif_mutex_create(server->sif)) == nullptr)
        return fail("Failed to create mutex (handles_by_ids.mutex");
    // Iterates by reference to the pointer, so each new mutex is stored in the server, where
    // release_everything finds it.
    for (sif_mutex*& mutex : server->send_mutexes)
        if ((mutex = sif_mutex_create(server->sif)) == nullptr) return fail("Failed to create mutex (send mutex)");

    for (int kind = 0; kind < CLIENT_TYPE_COUNT; ++kind) {
        server_channel_t& channel = server->channels[kind];
        channel.outgoing_buffer =
            static_cast<uint8_t*>(allocator.malloc_func(allocator.user_data, initial_outgoing_size[kind]));
        if (channel.outgoing_buffer == nullptr) {
            PRIS_ERROR(log, PRIS_TAG_GENERAL, "Failed to allocate outgoing_buffer (size : %d)",
                       int(initial_outgoing_size[kind]));
            release_everything(server);
            return false;
        }
        // Set together with the buffer; server_serialize passes this size on as the room it may
        // write to.
        channel.outgoing_size = initial_outgoing_size[kind];
    }
    *out = server;
    return true;
}

bool server_listen(server_t* server) {
    if (server == nullptr) return false;
    // Calling this again while listening changes nothing and counts as success.
    if (server->listening) return true;
    // Timesync first, command last: once the command socket takes connections
    // the endpoints its handshake announces are there.
    bool created[CLIENT_TYPE_COUNT] = {};
    const client_type_t order[] = {CLIENT_TYPE_TIMESYNC, CLIENT_TYPE_SUBSCRIPTION, CLIENT_TYPE_COMMAND};
    for (client_type_t kind : order) {
        server_channel_t& channel = server->channels[kind];
        if (channel.transport != nullptr) continue;
        transport_server_t* transport = nullptr;
        const transport_error_t error =
            transport_server_create(&transport, server->urls[kind], channel_modes[kind], SERVER_CLIENTS_PER_CHANNEL,
                                    channel.transport_memory, sizeof channel.transport_memory, server->logging);
        if (error != TRANSPORT_ERROR_NO_ERROR) {
            PRIS_ERROR(&server->log, tag(server), "Failed to accept incoming %s connections (reason: %s)",
                       channel_names[kind], transport_error_name(error));
            // Takes back just the transports made by this call, so a failed attempt can be
            // repeated. If the command channel fails, the timesync and subscription transports
            // made before it are destroyed. The created array is indexed by kind, not by position
            // in order.
            for (int k = 0; k < CLIENT_TYPE_COUNT; ++k) {
                if (!created[k]) continue;
                transport_server_destroy(server->channels[k].transport);
                server->channels[k].transport = nullptr;
            }
            return false;
        }
        channel.transport = transport;
        created[kind] = true;
    }
    PRIS_INFO(&server->log, tag(server), "Server listening for incoming connections");
    server->listening = true;
    return true;
}

void server_shutdown(server_t* server) {
    // Without listening there is nothing to shut down, which makes a second call harmless.
    if (server == nullptr || !server->listening) return;
    // Commands go first and take their paired subscriptions along, so the second loop meets just
    // the unpaired ones. With one pair and one lone subscription, the first loop runs once and the
    // second once.
    pris_handle_t handle;
    while (ids_take_last(server, CLIENT_TYPE_COMMAND, &handle)) destroy_pair_member(server, CLIENT_TYPE_COMMAND, handle);
    while (ids_take_last(server, CLIENT_TYPE_SUBSCRIPTION, &handle)) destroy_pair_member(server, CLIENT_TYPE_SUBSCRIPTION, handle);
    while (ids_take_last(server, CLIENT_TYPE_TIMESYNC, &handle)) destroy_timesync_handle(server, handle);
    // Has to run while the transports still exist: the loops above merely queued the disconnects,
    // and clean-up drops queued entries whose transport is null.
    server_cleanup_pending_clients(server);
    destroy_transports(server);
    PRIS_INFO(&server->log, tag(server), "Server shut down");
    server->listening = false;
}

void server_destroy(server_t* server) {
    if (server == nullptr) return;
    // Does nothing when the server is not listening, which is why the clean-up is repeated below.
    server_shutdown(server);
    // Anything queued while not listening goes too.
    server_cleanup_pending_clients(server);
    release_everything(server);
}

void server_set_reclaim_callback(server_t* server, server_reclaim_callback_t callback, void* context) {
    if (server == nullptr) return;
    // Clean-up calls this for a client whose peer has closed, before disconnecting it and with no
    // list mutex held. Callback and context are stored without a lock, so set them before other
    // threads can run clean-up.
    server->reclaim = callback;
    server->reclaim_context = context;
}

// The pointer leads into the server and is good for as long as the server exists. A null server or
// an unknown kind gives an empty string.
const char* server_url(const server_t* server, client_type_t kind) {
    return server != nullptr && valid_kind(kind) ? server->urls[kind] : "";
}

// Null before server_listen has succeeded and after server_shutdown, so callers have to test the
// result.
transport_server_t* server_transport(server_t* server, client_type_t kind) {
    return server != nullptr && valid_kind(kind) ? server->channels[kind].transport : nullptr;
}

// Builds a client in three steps: the record, then its handle, then the entry under its transport
// id. A step that fails undoes the earlier ones and queues the connection to be closed, so false
// leaves no client behind.
bool server_on_client_connected(server_t* server, client_type_t kind, int32_t client_id, int32_t process_id) {
    if (server == nullptr) return false;
    // An unknown kind has no pending list to index, so this returns without going through refuse.
    if (!valid_kind(kind)) {
        PRIS_ERROR(&server->log, tag(server), "Client %d connected using an unknown server (0x%x), closing connection",
                   client_id, unsigned(kind));
        return false;
    }
    auto refuse = [&]() {
        PRIS_ERROR(&server->log, tag(server), "Failed to create context for %s client %d, closing connection",
                   channel_names[kind], client_id);
        // The transport drops refused handshakes only; this connection is closed here.
        server_queue_disconnect_transport_client(server, kind, client_id);
        return false;
    };
    // refuse cannot queue a negative id either: the queue function rejects it, so this path logs
    // and returns false.
    if (client_id < 0) {
        PRIS_ERROR(&server->log, tag(server), "Invalid client_id parameter ( %d )", client_id);
        return refuse();
    }

    // The create functions fill typed pointers, while the rest of the function needs one pointer
    // for all kinds. destroy_record later casts it back according to kind.
    void* record = nullptr;
    pris_error_t error = PRIS_ERROR_NO_ERROR;
    switch (kind) {
        case CLIENT_TYPE_COMMAND: {
            command_client_t* client = nullptr;
            error = command_client_create(server, client_id, process_id, &client);
            record = client;
            if (error != PRIS_ERROR_NO_ERROR)
                PRIS_ERROR(&server->log, tag(server), "Error trying to create command client with id %d ( %s )",
                           client_id, pris_string_from_error(error));
            break;
        }
        case CLIENT_TYPE_SUBSCRIPTION: {
            subscription_client_t* client = nullptr;
            error = subscription_client_create(server, client_id, &client);
            record = client;
            if (error != PRIS_ERROR_NO_ERROR)
                PRIS_ERROR(&server->log, tag(server), "Error trying to create subscription client ( %s )",
                           pris_string_from_error(error));
            break;
        }
        case CLIENT_TYPE_TIMESYNC: {
            timesync_client_t* client = nullptr;
            error = timesync_client_create(server, client_id, &client);
            record = client;
            if (error != PRIS_ERROR_NO_ERROR)
                PRIS_ERROR(&server->log, tag(server), "Error trying to create timesync client with id %d ( %s )",
                           client_id, pris_string_from_error(error));
            break;
        }
    }
    if (error != PRIS_ERROR_NO_ERROR) return refuse();

    const pris_handle_t handle = manager_take(&server->managers[kind], record);
    if (handle == PRIS_INVALID_HANDLE) {
        PRIS_ERROR(&server->log, tag(server), "Failed to create handle to %s client with id %d", channel_names[kind],
                   client_id);
        // No handle to this record exists yet, so it is destroyed right here and not queued.
        destroy_record(server, kind, record);
        return refuse();
    }
    if (!ids_append(server, kind, client_id, handle)) {
        PRIS_WARNING(&server->log, PRIS_TAG_GENERAL,
                     "Failed to map client handle to its client id ( %d ) due to full capacity", client_id);
        // manager_free_acquired needs the slot held, hence the acquire around it. It is called
        // directly and not through free_acquired, because refuse queues the disconnect.
        if (server_acquire_client(server, kind, handle) != nullptr) {
            manager_free_acquired(&server->managers[kind], handle);
            server_release_client(server, kind, handle);
        }
        // Destroyed after its slot was freed and released, so the handle made above no longer
        // leads to it.
        destroy_record(server, kind, record);
        return refuse();
    }
    // Timesync connections are logged at the lower detail level.
    const pris_log_level_t level = kind == CLIENT_TYPE_TIMESYNC ? PRIS_LOG_LEVEL_DETAIL : PRIS_LOG_LEVEL_INFORMATION;
    PRIS_LOG(&server->log, level, tag(server), "%s client %d context successfully created", channel_titles[kind],
             client_id);
    return true;
}

// The result is that of server_destroy_handle: the subscription handle affected, or
// PRIS_INVALID_HANDLE when there is none.
pris_handle_t server_on_client_disconnected(server_t* server, client_type_t kind, int32_t client_id) {
    if (server == nullptr || !valid_kind(kind)) return PRIS_INVALID_HANDLE;
    pris_handle_t handle = PRIS_INVALID_HANDLE;
    // The entry leaves the map here, so a second report for the same id ends in the unknown branch
    // and does not destroy anything twice.
    if (!ids_take_by_id(server, kind, client_id, &handle)) {
        PRIS_DETAIL(&server->log, tag(server), "Unknown client %d disconnected", client_id);
        // Its connection still holds a transport slot (one that left before its
        // handshake, or whose pair went first): close it at clean-up.
        server_queue_disconnect_transport_client(server, kind, client_id);
        return PRIS_INVALID_HANDLE;
    }
    return server_destroy_handle(server, handle, kind);
}

// The handle can go stale as soon as the mutex is released, so a caller still has to acquire it
// and be ready for null.
bool server_find_client_handle_by_id(server_t* server, client_type_t kind, int32_t client_id, pris_handle_t* out) {
    if (server == nullptr || out == nullptr || !valid_kind(kind)) return false;
    const handles_by_ids_t& ids = server->handles_by_ids;
    bool found = false;
    lock(server->handles_by_ids_mutex);
    for (int i = 0; i < ids.counts[kind] && !found; ++i) {
        if (ids.entries[kind][i].client_id != client_id) continue;
        *out = entry_handle(ids.entries[kind][i]);
        found = true;
    }
    unlock(server->handles_by_ids_mutex);
    return found;
}

// The record may be used until server_release_client is called with the same kind and handle. Null
// covers bad arguments, stale handles and freed slots alike, and must not be followed by a
// release.
void* server_acquire_client(server_t* server, client_type_t kind, pris_handle_t handle) {
    if (server == nullptr || !valid_kind(kind)) return nullptr;
    return manager_acquire(&server->managers[kind], handle);
}

// The cast in this and the next two wrappers holds because server_on_client_connected stores each
// record in the manager of its own kind.
command_client_t* server_acquire_command_client(server_t* server, pris_handle_t handle) {
    return static_cast<command_client_t*>(server_acquire_client(server, CLIENT_TYPE_COMMAND, handle));
}

subscription_client_t* server_acquire_subscription_client(server_t* server, pris_handle_t handle) {
    return static_cast<subscription_client_t*>(server_acquire_client(server, CLIENT_TYPE_SUBSCRIPTION, handle));
}

timesync_client_t* server_acquire_timesync_client(server_t* server, pris_handle_t handle) {
    return static_cast<timesync_client_t*>(server_acquire_client(server, CLIENT_TYPE_TIMESYNC, handle));
}

void server_release_client(server_t* server, client_type_t kind, pris_handle_t handle) {
    if (server == nullptr || !valid_kind(kind)) return;
    manager_release(&server->managers[kind], handle);
}

// Call this without holding the client, because it acquires the slot itself; the
// server_destroy_acquired functions are for callers that hold it. For a paired command or
// subscription client the partner goes too, and the pair's subscription handle is returned.
pris_handle_t server_destroy_handle(server_t* server, pris_handle_t handle, client_type_t kind) {
    if (server == nullptr) return PRIS_INVALID_HANDLE;
    if (!valid_kind(kind)) {
        PRIS_WARNING(&server->log, tag(server), "Invalid parameter");
        return PRIS_INVALID_HANDLE;
    }
    // Finds nothing when server_on_client_disconnected has taken the entry out already; other
    // callers need it so that the id stops resolving.
    ids_remove_handle(server, kind, handle);
    switch (kind) {
        case CLIENT_TYPE_COMMAND: return destroy_pair_member(server, CLIENT_TYPE_COMMAND, handle);
        case CLIENT_TYPE_SUBSCRIPTION: return destroy_pair_member(server, CLIENT_TYPE_SUBSCRIPTION, handle);
        case CLIENT_TYPE_TIMESYNC: return destroy_timesync_handle(server, handle);
    }
    return PRIS_INVALID_HANDLE;
}

// For a caller that already holds the slot: it neither acquires nor releases, so the caller must
// still release the handle, and must not use the record after this call. A paired subscription
// client stays connected, and its link to this command handle no longer resolves.
void server_destroy_acquired_command_handle(server_t* server, pris_handle_t handle, command_client_t* client) {
    if (server == nullptr || client == nullptr) return;
    ids_remove_handle(server, CLIENT_TYPE_COMMAND, handle);
    statistics_client_disconnected(server, handle, client);
    // The inner call runs first, so the slot is freed and the disconnect queued before the record
    // becomes available to clean-up.
    queue_cleanup(server, CLIENT_TYPE_COMMAND, free_acquired(server, CLIENT_TYPE_COMMAND, handle, client));
}

// Follows the same rules as the command variant, without the statistics call. A paired command
// client is left as it is.
void server_destroy_acquired_subscription_handle(server_t* server, pris_handle_t handle,
                                                 subscription_client_t* client) {
    if (server == nullptr || client == nullptr) return;
    ids_remove_handle(server, CLIENT_TYPE_SUBSCRIPTION, handle);
    queue_cleanup(server, CLIENT_TYPE_SUBSCRIPTION, free_acquired(server, CLIENT_TYPE_SUBSCRIPTION, handle, client));
}

// The slot stays locked here too, and releasing it remains the caller's job.
void server_destroy_acquired_timesync_handle(server_t* server, pris_handle_t handle, timesync_client_t* client) {
    if (server == nullptr || client == nullptr) return;
    ids_remove_handle(server, CLIENT_TYPE_TIMESYNC, handle);
    queue_cleanup(server, CLIENT_TYPE_TIMESYNC, free_acquired(server, CLIENT_TYPE_TIMESYNC, handle, client));
}

void server_queue_disconnect_transport_client(server_t* server, client_type_t kind, int32_t client_id,
                                              pris_handle_t handle) {
    if (server == nullptr || !valid_kind(kind)) return;
    if (client_id < 0) {
        PRIS_ERROR(&server->log, tag(server), "Invalid parameter (client_id : %d)", client_id);
        return;
    }
    pending_client_disconnects_t& list = server->pending_client_disconnects;
    // When an id is queued twice the first entry stands, together with its handle. If a client was
    // destroyed with its partner and its disconnect is reported afterwards, the later request
    // changes nothing and the handle for the reclaim callback is kept.
    bool queued = false;
    lock(server->pending_client_disconnects_mutex);
    for (int i = 0; i < list.counts[kind]; ++i)
        if (list.entries[kind][i].client_id == client_id) queued = true;
    // Worked out under the mutex but logged after the unlock.
    const bool full = !queued && list.counts[kind] >= SERVER_CLIENTS_PER_CHANNEL;
    if (!queued && !full) list.entries[kind][list.counts[kind]++] = {client_id, handle};
    unlock(server->pending_client_disconnects_mutex);
    // Two transport ids per channel: a third distinct id cannot come.
    if (full)
        PRIS_ERROR(&server->log, tag(server), "Pending %s disconnections full, client %d not queued",
                   channel_names[kind], client_id);
}

// Carries out what the other functions queued: first the transport disconnects, then the
// destruction of records. Each list is copied and emptied under its mutex and worked through
// without it, so the reclaim callback, the transport and the destroy functions run unlocked.
// Whatever is queued meanwhile waits for the next call.
void server_cleanup_pending_clients(server_t* server) {
    if (server == nullptr) return;
    pending_client_disconnects_t disconnects;
    lock(server->pending_client_disconnects_mutex);
    disconnects = server->pending_client_disconnects;
    std::memset(server->pending_client_disconnects.counts, 0, sizeof server->pending_client_disconnects.counts);
    unlock(server->pending_client_disconnects_mutex);

    for (int k = 0; k < CLIENT_TYPE_COUNT; ++k) {
        const auto kind = client_type_t(k);
        transport_server_t* transport = server->channels[kind].transport;
        for (int i = 0; i < disconnects.counts[kind]; ++i) {
            const pending_disconnect_t& entry = disconnects.entries[kind][i];
            pris_handle_t now = PRIS_INVALID_HANDLE;
            // A transport id may have been given to a new client since the entry was queued. If
            // the entry holds an old handle for id 1 and the map now gives id 1 another handle,
            // disconnecting would cut off the newcomer. An id that is not mapped, or still maps to
            // the same handle, goes ahead.
            if (server_find_client_handle_by_id(server, kind, entry.client_id, &now) && now != entry.handle) {
                PRIS_DETAIL(&server->log, tag(server),
                            "Queued disconnection of %s client %d skipped, the id belongs to another client now",
                            channel_names[kind], entry.client_id);
                continue;
            }
            // Without a transport the entry is simply dropped; its count was already reset above.
            if (transport == nullptr) continue;
            // A peer that closed can no longer read what was lent to it.
            if (entry.handle != PRIS_INVALID_HANDLE && server->reclaim != nullptr &&
                transport_server_client_peer_closed(transport, entry.client_id))
                server->reclaim(server->reclaim_context, kind, entry.handle);
            // Comes after the peer check and the reclaim call, which both need the connection
            // still in place.
            transport_server_disconnect_client(transport, entry.client_id);
        }
    }

    // Records come after the disconnects and are emptied out the same way, so each queued record
    // is destroyed by one call.
    pending_client_cleanups_t cleanups;
    lock(server->pending_client_cleanups_mutex);
    cleanups = server->pending_client_cleanups;
    std::memset(server->pending_client_cleanups.counts, 0, sizeof server->pending_client_cleanups.counts);
    unlock(server->pending_client_cleanups_mutex);
    for (int k = 0; k < CLIENT_TYPE_COUNT; ++k)
        for (int i = 0; i < cleanups.counts[k]; ++i) destroy_record(server, client_type_t(k), cleanups.records[k][i]);
}

// Links a command client and a subscription client in three steps: read the command client, claim
// the subscription client, then store the link in the command client. Just one slot is held at a
// time, so either client can vanish or change between steps, and the last step checks the command
// client again and takes the claim back if needed.
server_pairing_t server_pair_subscription_client(server_t* server, pris_handle_t command_handle,
                                                 uint32_t subscriber_id, pris_handle_t* subscription_handle) {
    if (subscription_handle != nullptr) *subscription_handle = PRIS_INVALID_HANDLE;
    if (server == nullptr) return SERVER_PAIRING_NOT_FOUND;

    command_client_t* command = server_acquire_command_client(server, command_handle);
    if (command == nullptr) return SERVER_PAIRING_COMMAND_GONE;
    // Id, pairing state and peer credentials are copied out so that the slot can be released
    // before the other client is looked up.
    const int32_t command_id = command->transport_id;
    const bool command_paired = command->paired_subscription != PRIS_INVALID_HANDLE;
    transport_peer_credentials_t command_peer = {};
    const bool command_known = transport_server_get_client_peer_credentials(
                                   server->channels[CLIENT_TYPE_COMMAND].transport, command_id, &command_peer) ==
                               TRANSPORT_ERROR_NO_ERROR;
    server_release_client(server, CLIENT_TYPE_COMMAND, command_handle);
    // An early refusal; the test that decides is repeated below, since another thread may pair
    // this client in the meantime.
    if (command_paired) {
        PRIS_WARNING(&server->log, tag(server), "Command client %d is paired already, pairing refused", command_id);
        return SERVER_PAIRING_NOT_FOUND;
    }

    pris_handle_t found = PRIS_INVALID_HANDLE;
    // Transport ids are signed, so a larger number would not survive the conversion: 2147483648
    // has no int32_t value and is treated as not found.
    if (subscriber_id > uint32_t(INT32_MAX) ||
        !server_find_client_handle_by_id(server, CLIENT_TYPE_SUBSCRIPTION, int32_t(subscriber_id), &found))
        return SERVER_PAIRING_NOT_FOUND;

    // Claim the subscription client, unless it is taken or another process's.
    subscription_client_t* subscription = server_acquire_subscription_client(server, found);
    // The map still had the client a moment ago, but it lost its slot before it could be acquired;
    // that gets a result of its own.
    if (subscription == nullptr) return SERVER_PAIRING_SUBSCRIPTION_GONE;
    transport_peer_credentials_t subscription_peer = {};
    const bool subscription_known =
        transport_server_get_client_peer_credentials(server->channels[CLIENT_TYPE_SUBSCRIPTION].transport,
                                                     subscription->transport_id,
                                                     &subscription_peer) == TRANSPORT_ERROR_NO_ERROR;
    const bool subscription_paired = subscription->paired_command != PRIS_INVALID_HANDLE;
    // Both lookups must have succeeded. Two failed ones would leave both process ids at zero, and
    // comparing those alone would make them look like the same process.
    const bool same_process =
        command_known && subscription_known && command_peer.process_id == subscription_peer.process_id;
    // Test and claim happen in one hold of the slot, so two command clients asking for the same
    // subscription cannot both get it.
    if (!subscription_paired && same_process) subscription->paired_command = command_handle;
    server_release_client(server, CLIENT_TYPE_SUBSCRIPTION, found);
    if (subscription_paired) {
        PRIS_WARNING(&server->log, tag(server),
                     "Subscription client %u is paired already, pairing with command client %d refused",
                     subscriber_id, command_id);
        return SERVER_PAIRING_NOT_FOUND;
    }
    if (!same_process) {
        PRIS_WARNING(&server->log, tag(server),
                     "Subscription client %u belongs to process %d, command client %d to process %d: pairing "
                     "refused (%s)",
                     subscriber_id, subscription_known ? int(subscription_peer.process_id) : -1, command_id,
                     command_known ? int(command_peer.process_id) : -1,
                     string_from_prp_error_enum(PRP_ERROR_ENUM_UNAUTHORIZED));
        return SERVER_PAIRING_NOT_FOUND;
    }

    // The command client was free to change since its release: it may be gone by now or paired
    // through another call.
    command = server_acquire_command_client(server, command_handle);
    const bool taken = command != nullptr && command->paired_subscription == PRIS_INVALID_HANDLE;
    if (taken) command->paired_subscription = found;
    if (command != nullptr) server_release_client(server, CLIENT_TYPE_COMMAND, command_handle);
    if (!taken) {
        // Undo the claim, unless the subscription client went meanwhile.
        subscription = server_acquire_subscription_client(server, found);
        if (subscription != nullptr) {
            // Cleared just when the claim is still this call's own, so a link made by someone else
            // survives.
            if (subscription->paired_command == command_handle) subscription->paired_command = PRIS_INVALID_HANDLE;
            server_release_client(server, CLIENT_TYPE_SUBSCRIPTION, found);
        }
        // The pointer is merely compared with null here; its slot was released above, so the
        // record must not be read.
        return command == nullptr ? SERVER_PAIRING_COMMAND_GONE : SERVER_PAIRING_NOT_FOUND;
    }
    if (subscription_handle != nullptr) *subscription_handle = found;
    return SERVER_PAIRING_PAIRED;
}

// Writes the frame into the channel's shared buffer and may replace that buffer. It takes no lock
// itself, so the caller keeps other senders out with server_lock_send until the bytes have been
// used.
bool server_serialize(server_t* server, client_type_t kind, const prp_message_t* message, size_t* frame_size,
                      logging_setup logging) {
    if (server == nullptr) return false;
    if (message == nullptr || frame_size == nullptr) {
        PRIS_ERROR(&server->log, tag(server), "Invalid parameter");
        return false;
    }
    if (!valid_kind(kind)) return false;
    server_channel_t& channel = server->channels[kind];
    // Repeats until the frame fits, and leaves on any other error or when the buffer cannot grow.
    // A frame of 10000 bytes on a fresh command channel fails at 4096 and 8192 and fits at 16384.
    for (;;) {
        const prp_error_t error =
            prp_serialize(message, channel.outgoing_size, channel.outgoing_buffer, frame_size, logging);
        if (error == PRP_ERROR_NO_ERROR) return true;
        if (error != PRP_ERROR_BUFFER_TOO_SMALL) {
            PRIS_ERROR(&server->log, tag(server), "Error occured when trying to serialize message (reason : %s)",
                       string_from_prp_error(error));
            return false;
        }
        const size_t grown_size = channel.outgoing_size * 2;
        // With frames limited to 128 MiB the cap is 256 MiB. Starting from 4096 it is reached
        // exactly after 16 doublings, and the next one is refused without calling the allocator.
        void* grown = grown_size <= outgoing_size_max
                          ? server->allocator.malloc_func(server->allocator.user_data, grown_size)
                          : nullptr;
        if (grown == nullptr) {
            PRIS_ERROR(&server->log, tag(server), "Failed to resize outgoing_buffer ( New size : %d )",
                       int(grown_size > size_t(INT32_MAX) ? INT32_MAX : grown_size));
            return false;
        }
        // Nothing is copied over, because the next round serialises the whole message again. The
        // old buffer is freed once the new one exists, so a failed growth leaves the channel with
        // a working buffer.
        server->allocator.free_func(server->allocator.user_data, channel.outgoing_buffer);
        channel.outgoing_buffer = static_cast<uint8_t*>(grown);
        channel.outgoing_size = grown_size;
    }
}

// The pointer is good until a later server_serialize on the same channel grows the buffer, so
// fetch it after serialising.
const uint8_t* server_outgoing_buffer(const server_t* server, client_type_t kind) {
    return server != nullptr && valid_kind(kind) ? server->channels[kind].outgoing_buffer : nullptr;
}

// This is the capacity of the buffer; the length of a frame comes from server_serialize.
size_t server_outgoing_size(const server_t* server, client_type_t kind) {
    return server != nullptr && valid_kind(kind) ? server->channels[kind].outgoing_size : 0;
}

// Each channel has its own mutex, so sending on one does not hold up the others. Pair each call
// with server_unlock_send for the same kind.
void server_lock_send(server_t* server, client_type_t kind) {
    if (server != nullptr && valid_kind(kind)) lock(server->send_mutexes[kind]);
}

void server_unlock_send(server_t* server, client_type_t kind) {
    if (server != nullptr && valid_kind(kind)) unlock(server->send_mutexes[kind]);
}

// Returns the numerically largest value among the connected command clients: 1 and 2 give 2. Zero
// also stands for no clients at all.
prp_field_of_use_t server_get_field_of_use(server_t* server) {
    if (server == nullptr) return 0;
    // The handles are copied out first: no slot is taken under handles_by_ids.
    pris_handle_t handles[SERVER_CLIENTS_PER_CHANNEL];
    // Cannot run past the array, because ids_append stops at the same SERVER_CLIENTS_PER_CHANNEL.
    int count = 0;
    lock(server->handles_by_ids_mutex);
    for (int i = 0; i < server->handles_by_ids.counts[CLIENT_TYPE_COMMAND]; ++i)
        handles[count++] = entry_handle(server->handles_by_ids.entries[CLIENT_TYPE_COMMAND][i]);
    unlock(server->handles_by_ids_mutex);
    prp_field_of_use_t largest = 0;
    for (int i = 0; i < count; ++i) {
        command_client_t* client = server_acquire_command_client(server, handles[i]);
        if (client == nullptr) continue;  // gone meanwhile
        if (client->field_of_use > largest) largest = client->field_of_use;
        server_release_client(server, CLIENT_TYPE_COMMAND, handles[i]);
    }
    return largest;
}

// Asks the transports in channel order and stops at the first that knows the name. Channels
// without a transport are skipped, so a server that is not listening finds nothing.
bool server_get_fd(server_t* server, const char* name, int* fd) {
    if (server == nullptr) return false;
    for (server_channel_t& channel : server->channels) {
        if (channel.transport == nullptr) continue;
        if (transport_server_get_fd(channel.transport, name, fd) == TRANSPORT_ERROR_NO_ERROR) {
            PRIS_INFO(&server->log, tag(server), "server_get_fd found %d for name %s", fd != nullptr ? *fd : -1,
                      name != nullptr ? name : "");
            return true;
        }
    }
    PRIS_ERROR(&server->log, tag(server), "server_get_fd did not found fd for name %s", name != nullptr ? name : "");
    return false;
}

// The caller need not know which channel the descriptor came from: each transport is offered it
// until one accepts. A miss returns false and is logged as information, whereas server_get_fd logs
// an error.
bool server_release_fd(server_t* server, int fd) {
    if (server == nullptr) return false;
    for (server_channel_t& channel : server->channels) {
        if (channel.transport == nullptr) continue;
        if (transport_server_release_fd(channel.transport, fd) == TRANSPORT_ERROR_NO_ERROR) {
            PRIS_INFO(&server->log, tag(server), "server_release_fd successfully released %d", fd);
            return true;
        }
    }
    PRIS_INFO(&server->log, tag(server), "server_release_fd did not found %d", fd);
    return false;
}
