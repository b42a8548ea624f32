// Socket transport: local (abstract unix) and IPv4 endpoints named by URL, their
// connection handshakes, pipe signals and one wait (a poll) over any mix of them.
// Every object lives in memory its caller provides (8-byte aligned); nothing here
// allocates, starts a thread or locks. Each object is used by one thread at a
// time, except that a signal may be raised while another thread waits on it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/logging.h"

extern "C" {

enum transport_error_t : int32_t {
    TRANSPORT_ERROR_NO_ERROR = 0,
    TRANSPORT_ERROR_INTERNAL = 1,
    TRANSPORT_ERROR_TIMED_OUT = 2,
    TRANSPORT_ERROR_INVALID_PARAMETER = 3,
    TRANSPORT_ERROR_CONNECTION_FAILED = 4,
    TRANSPORT_ERROR_BUFFER_TOO_SMALL = 5,
    TRANSPORT_ERROR_OPERATION_ABORTED = 6,
};

// The channel kind a client declares: picks the "qet-tcp://" port and travels in
// the handshake of the local schemes.
enum transport_mode_t : int32_t {
    TRANSPORT_MODE_KTP_COMMAND = 1,          // "4455", TCP
    TRANSPORT_MODE_KTP_TIMESYNC = 3,         // "4457", UDP
    TRANSPORT_MODE_KTP_RESERVED = 4,         // "4459", TCP; unused
    TRANSPORT_MODE_VLSP_COMMAND = 10001,
    TRANSPORT_MODE_VLSP_SUBSCRIPTION = 10002,
    TRANSPORT_MODE_VLSP_RESERVED_3 = 10003,  // unused
    TRANSPORT_MODE_VLSP_RESERVED_4 = 10004,  // unused
    TRANSPORT_MODE_PRP_COMMAND = 20001,      // "4453", TCP
    TRANSPORT_MODE_PRP_SUBSCRIPTION = 20002, // "4454", TCP
    TRANSPORT_MODE_PRP_TIMESYNC = 20003,
};

enum {
    TRANSPORT_CLIENT_SIZE = 4200,           // minimum memory of a client
    TRANSPORT_CLIENT_RESERVED_SIZE = 4748,  // what the owners of clients reserve
    TRANSPORT_SERVER_HEAD_SIZE = 144,
    TRANSPORT_SERVER_CLIENT_SIZE = 4120,    // handshake record and client slot
    TRANSPORT_SIGNAL_SIZE = 56,
    TRANSPORT_CHUNK_SIZE = 4096,            // most bytes one receive hands over
    TRANSPORT_PRP_ANSWER_MAX = 256,         // longest PRP handshake answer
};

#define TRANSPORT_SERVER_SIZE(max_clients)   \
    ((size_t)TRANSPORT_SERVER_HEAD_SIZE + \
     (size_t)TRANSPORT_SERVER_CLIENT_SIZE * (size_t)(max_clients))

// Header at a fixed place in every waitable object.
enum {
    TRANSPORT_WAIT_OBJECT_SIGNAL = 0,
    TRANSPORT_WAIT_OBJECT_CLIENT = 1,
    TRANSPORT_WAIT_OBJECT_SERVER = 2,
};

typedef struct transport_wait_object_t {
    uint32_t kind;
    void* object;
} transport_wait_object_t;

typedef struct transport_client_t transport_client_t;
typedef struct transport_server_t transport_server_t;
typedef struct transport_signal_t transport_signal_t;

// One answer of a handshake: kind 0 carries the client id, kinds 1 and 2 the two strings.
enum {
    TRANSPORT_HANDSHAKE_CLIENT_ID = 0,
    TRANSPORT_HANDSHAKE_STRING_1 = 1,
    TRANSPORT_HANDSHAKE_STRING_2 = 2,
};

typedef struct transport_handshake_data_t {
    uint32_t kind;
    union {
        int32_t client_id;
        const char* string;
    } value;
} transport_handshake_data_t;

enum {
    TRANSPORT_SERVER_EVENT_DATA = 0,
    TRANSPORT_SERVER_EVENT_CONNECTED = 1,
    TRANSPORT_SERVER_EVENT_DISCONNECTED = 2,
    TRANSPORT_SERVER_EVENT_HANDSHAKE = 3,
};

typedef struct transport_server_event_t {
    uint32_t type;
    union {
        struct {
            const void* data;  // in the slot's receive buffer, valid during the callback
            size_t length;
            int client;
        } data;
        struct {
            int client;
            int32_t process_id;
            transport_mode_t mode;
        } connected;
        struct {
            int client;
        } disconnected;
        struct {
            int client;
            uint32_t kind;  // the answer wanted: TRANSPORT_HANDSHAKE_*
        } handshake;
    };
} transport_server_event_t;

// Non-zero accepts, 0 refuses; only HANDSHAKE events look at it.
typedef int32_t transport_callback_result_t;
enum { TRANSPORT_CALLBACK_REFUSE = 0, TRANSPORT_CALLBACK_ACCEPT = 1 };

// For a HANDSHAKE event the callback fills `handshake`: the int for kind 0, or points
// the string at its own NUL-terminated text for kinds 1 and 2 (never writes through
// the preset pointer). It is NULL for the other events.
typedef transport_callback_result_t (*transport_server_callback_t)(
    const transport_server_event_t* event, transport_handshake_data_t* handshake, void* user_data);

// Called once inside transport_client_create with the handshake's answers; string
// entries point into the client's receive buffer and are valid during the call only.
typedef void (*transport_handshake_callback_t)(const transport_handshake_data_t* entries, int count,
                                               void* user_data);

// Called at least every 5 ms while a client waits, to pump an in-process server.
typedef void (*transport_spin_callback_t)(void* context);

// Gets each chunk read without blocking; false stops the receive with 6.
typedef bool (*transport_receive_callback_t)(const void* data, size_t length, void* user_data);

// Upper-case name of a result, or "Undefined transport error (0x%x)." for others.
const char* transport_error_name(transport_error_t error);

// Clients. Time-outs are microseconds. A failed handshake still sets *out; the
// caller then destroys the client.
transport_error_t transport_client_create(transport_client_t** out, const char* url,
                                          transport_mode_t mode, uint64_t timeout_us,
                                          transport_handshake_callback_t handshake,
                                          void* handshake_user_data,
                                          transport_spin_callback_t spin, void* spin_context,
                                          void* memory, size_t memory_size, logging_setup log);
// Sends every byte. When it fails after part of them went out, the connection
// is shut down, so that no later message follows half a message: every later
// send and receive reports the lost connection (4) and the owner reconnects.
transport_error_t transport_client_send(transport_client_t* client, const void* data, size_t length,
                                        int64_t timeout_us);
transport_error_t transport_client_receive(transport_client_t* client,
                                           transport_receive_callback_t callback, void* user_data);
transport_wait_object_t* transport_client_get_wait_object(transport_client_t* client);
transport_error_t transport_client_destroy(transport_client_t* client);

// Who holds the other end of a local-socket client, as the kernel recorded it
// when the connection was made (SO_PEERCRED): for a client, the process that
// listens on the name.
typedef struct transport_peer_credentials_t {
    int32_t process_id;
    uint32_t user_id;
    uint32_t group_id;
} transport_peer_credentials_t;

// 0 with *out filled; 3 for NULL arguments or a client without a local socket
// (IPv4); 1 when the system cannot tell.
transport_error_t transport_client_get_peer_credentials(transport_client_t* client,
                                                        transport_peer_credentials_t* out);

// Servers of the local schemes. The mode argument is not used: every client
// declares its own in the handshake.
transport_error_t transport_server_create(transport_server_t** out, const char* url,
                                          transport_mode_t mode, int max_clients, void* memory,
                                          size_t memory_size, logging_setup log);
// Accepts and reads what is ready, running handshakes and calling the callback;
// returns after a bounded amount of work, leaving the rest for the next call.
transport_error_t transport_server_process(transport_server_t* server,
                                           transport_server_callback_t callback, void* user_data);
transport_error_t transport_server_send(transport_server_t* server, const void* data, size_t length,
                                        int client, int64_t timeout_us);
// The same, telling in *waited_us how long it waited for room in the client's
// socket: the part of the send that the reader's pace, not the sender's own
// scheduling, accounts for.
transport_error_t transport_server_send_waited(transport_server_t* server, const void* data, size_t length,
                                               int client, int64_t timeout_us, int64_t* waited_us);
transport_error_t transport_server_disconnect_client(transport_server_t* server, int client);
// The process at the other end of a client slot's local connection, as the
// kernel recorded it at connect (SO_PEERCRED): 0 with *out filled; 3 for NULL
// arguments or a slot without a connection; 1 when the system cannot tell.
transport_error_t transport_server_get_client_peer_credentials(transport_server_t* server, int client,
                                                               transport_peer_credentials_t* out);
// Whether the peer of a client slot has closed (or shut down) its end, checked
// without reading; true for a slot without a connection. A peer that closed can
// no longer read what was sent to it. False once a send to the slot failed: the
// socket may have been shut down on this side, and the peer may still read
// what reached it before.
bool transport_server_client_peer_closed(transport_server_t* server, int client);
transport_wait_object_t* transport_server_get_wait_object(transport_server_t* server);
// Listening-descriptor hand-over is not supported here: always 1 (3 for NULL).
transport_error_t transport_server_get_fd(transport_server_t* server, const char* name, int* fd);
transport_error_t transport_server_release_fd(transport_server_t* server, int fd);
transport_error_t transport_server_destroy(transport_server_t* server);

// Signals: raised while their pipe holds a byte.
transport_error_t transport_signal_create(transport_signal_t** out, void* memory, size_t memory_size,
                                          logging_setup log);
transport_error_t transport_signal_destroy(transport_signal_t* signal);
transport_error_t transport_signal_raise(transport_signal_t* signal);
transport_error_t transport_signal_reset(transport_signal_t* signal);
transport_wait_object_t* transport_signal_get_wait_object(transport_signal_t* signal);

// Waits until one object can be read. 0 stores in *index (when given) the first
// ready object in list order, resetting it when it is a signal; 2 on time-out
// (a signal delivered to the thread does not end the wait early); 3 for a bad
// list; 1 otherwise. A server's slot whose loss was reported (DISCONNECTED) is
// not waited on until transport_server_disconnect_client frees it.
transport_error_t transport_wait(transport_wait_object_t** objects, int count, uint64_t timeout_us,
                                 int* index);
}
