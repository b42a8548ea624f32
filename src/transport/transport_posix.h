// The socket layer under the transport endpoints: non-blocking servers with fixed
// client slots, connecting clients, and the object layouts transport_wait sees.
// Waits are polls, so descriptors of any number are served.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>

#include "api/logging.h"
#include "transport/socket_util.h"
#include "transport/transport.h"

// Ignored: every local socket lives in the abstract namespace.
enum transport_visibility_t : int32_t {
    TRANSPORT_VISIBILITY_PUBLIC = 1,
    TRANSPORT_VISIBILITY_INTERNAL = 2,
};

namespace KavriTransport {

using poll_set_t = transport_socket_util::poll_set_t;

// Chosen for IPv4 endpoints only: the functions and constructors that take a local socket name
// have no protocol parameter.
enum protocol_t : int32_t { PROTOCOL_STREAM = 1, PROTOCOL_DATAGRAM = 2 };

// These are plain function pointers and cannot capture anything, so whatever state a handler needs
// has to travel through context.
typedef bool (*on_connect_t)(int slot, void* context);
typedef bool (*on_data_t)(int slot, const void* data, size_t length, void* context);
typedef void (*on_error_t)(int slot, transport_error_t error, void* context);
typedef bool (*on_client_data_t)(const void* data, size_t length, void* context);

}  // namespace KavriTransport

namespace kavri_server_posix {

enum { RECEIVE_BUFFER_SIZE = 4096, CLIENT_SLOT_SIZE = 4108, SEND_BUFFER_SIZE = 524288 };

// One connection of a server together with its own receive buffer. The two flags record different
// failures: closed is about the reading side, send_failed about the writing side, and one can be
// set without the other.
struct client_slot_t {
    uint32_t in_use;
    // Peer closed or a read failed, and reported once: the slot is no longer
    // read nor waited on until its owner disconnects it.
    uint8_t closed;
    // A send failed: this side may have shut the socket down, so whether the
    // peer closed can no longer be told.
    uint8_t send_failed;
    int socket;      // -1 when none
    uint8_t buffer[RECEIVE_BUFFER_SIZE];
};
// 4 for in_use, 1 + 1 for the flags, 2 of padding to align socket, 4 for socket and 4096 for the
// buffer make 4108. A new field changes this sum and with it the memory that callers must provide
// per client.
static_assert(sizeof(client_slot_t) == CLIENT_SLOT_SIZE);

// Holds a pointer to the slots, not the slots themselves. Their memory comes from the caller and
// has to stay in place as long as the server is used.
struct server_t {
    int listen_socket;
    int slot_count;
    client_slot_t* slots;
    logging_setup log;
};

// The slot memory size is an int: at 4108 bytes a slot it can express at most 522756 slots, so a
// caller that multiplies must check the count first.
transport_error_t server_listen_unix_socket(server_t* server, const char* name,
                                            transport_visibility_t visibility, int max_clients,
                                            void* slot_memory, int slot_memory_size,
                                            logging_setup log);
transport_error_t server_listen_ip_socket(server_t* server, const char* host, const char* service,
                                          KavriTransport::protocol_t protocol, int max_clients,
                                          void* slot_memory, int slot_memory_size, logging_setup log);
transport_error_t server_process(server_t* server, KavriTransport::on_connect_t on_connect,
                                 KavriTransport::on_data_t on_data,
                                 KavriTransport::on_error_t on_error, void* context);
// Time-outs in this layer are int milliseconds while the public functions take microseconds, so
// values are converted on the way down. The waited time stays in microseconds; NULL means that the
// caller does not want it.
transport_error_t server_send(server_t* server, int slot, const void* data, size_t length,
                              int timeout_ms, int64_t* waited_us = nullptr);
transport_error_t server_wait(server_t* server, int timeout_ms);
transport_error_t server_disconnect_client(server_t* server, int slot);
transport_error_t server_cleanup(server_t* server);
// First half of a wait: descriptors go into the set before the poll, and server_is_ready then
// looks them up in the same set. A slot marked closed has to stay out, since a socket at end of
// stream polls readable every time and would end each wait at once.
transport_error_t server_get_wait_objects(server_t* server, KavriTransport::poll_set_t* set);
bool server_is_ready(server_t* server, const KavriTransport::poll_set_t* set);
transport_error_t server_get_client_peer_credentials(server_t* server, int slot,
                                                     transport_peer_credentials_t* out);
bool server_client_peer_closed(server_t* server, int slot);

}  // namespace kavri_server_posix

namespace kavri_client_posix {

// The buffer equals TRANSPORT_CHUNK_SIZE, the most one receive hands over. The requested 524288
// bytes are room for 128 such chunks and match the server's SEND_BUFFER_SIZE.
enum { RECEIVE_BUFFER_SIZE = 4096, RECEIVE_BUFFER_REQUEST = 524288 };

// The client has a single receive buffer inside the object. Data handed to a callback lies in it,
// and a later read overwrites it, so whoever needs the bytes longer must copy them.
struct client_t {
    uint8_t buffer[RECEIVE_BUFFER_SIZE];
    int socket;  // -1 when none
    logging_setup log;
};

// Connecting takes two steps: this call starts it, and client_wait_connection then waits, within
// its time-out, until the connection stands. Sending and reading come after both.
transport_error_t client_connect_unix_socket(client_t* client, const char* name,
                                             transport_visibility_t visibility, logging_setup log);
transport_error_t client_connect_ip_socket(client_t* client, const char* host, const char* service,
                                           KavriTransport::protocol_t protocol, logging_setup log);
// The spin callback matters when the server runs on the calling thread: without it the client
// would block on progress that this same thread has to make.
transport_error_t client_wait_connection(client_t* client, int timeout_ms,
                                         transport_spin_callback_t spin, void* spin_context);
transport_error_t client_send(client_t* client, const void* data, size_t length, int timeout_ms);
transport_error_t client_wait_read(client_t* client, int timeout_ms, transport_spin_callback_t spin,
                                   void* spin_context);
// Hands over what can be read without blocking, so a caller that expects an answer calls
// client_wait_read first.
transport_error_t client_read(client_t* client, KavriTransport::on_client_data_t on_data,
                              void* context);
transport_error_t client_cleanup(client_t* client);
transport_error_t client_get_peer_credentials(client_t* client, transport_peer_credentials_t* out);
transport_error_t client_get_wait_objects(client_t* client, KavriTransport::poll_set_t* set);
bool client_is_ready(client_t* client, const KavriTransport::poll_set_t* set);

}  // namespace kavri_client_posix

namespace KavriTransport {

// Splits a wait into two phases so that one poll can cover objects of different kinds: each adds
// its descriptors, the poll runs once, then each is asked about the same set. The set must not be
// rebuilt in between.
class IWaitObjectProvider {
public:
    // Pure, yet it still needs a definition outside the class, because the destructors of derived
    // classes call it. The same holds for IServer and IClient.
    virtual ~IWaitObjectProvider() = 0;
    // Adds the object's descriptors to a wait's set.
    virtual transport_error_t GetWaitObjects(poll_set_t* set) = 0;
    // True when the wait found one of them ready.
    virtual bool IsReady(const poll_set_t* set) = 0;
};

// What the scheme and handshake code sees of a server. Clients are named by slot index, and a slot
// whose loss was reported stays taken until DisconnectClient frees it.
class IServer : public IWaitObjectProvider {
public:
    ~IServer() override = 0;
    virtual transport_error_t Cleanup() = 0;
    virtual transport_error_t DisconnectClient(int slot) = 0;
    // `waited_us` (or NULL) receives the time spent waiting for room in the socket.
    virtual transport_error_t Send(int slot, const void* data, size_t length, int timeout_ms,
                                   int64_t* waited_us = nullptr) = 0;
    virtual transport_error_t Wait(int timeout_ms) = 0;
    virtual transport_error_t Process(on_connect_t on_connect, on_data_t on_data,
                                      on_error_t on_error, void* context) = 0;
    virtual transport_error_t GetFd(const char* name, int* fd) = 0;
    virtual transport_error_t ReleaseFd(int fd) = 0;
    virtual transport_error_t GetClientPeerCredentials(int slot, transport_peer_credentials_t* out) = 0;
    virtual bool ClientPeerClosed(int slot) = 0;
};

// The client side of the same split. The expected order is WaitForConnection, then Send,
// WaitForData and Read as the handshake or the owner needs, and Cleanup at the end.
class IClient : public IWaitObjectProvider {
public:
    ~IClient() override = 0;
    virtual transport_error_t Cleanup() = 0;
    virtual transport_error_t WaitForConnection(int timeout_ms, transport_spin_callback_t spin,
                                                void* spin_context) = 0;
    virtual transport_error_t Send(const void* data, size_t length, int timeout_ms) = 0;
    virtual transport_error_t WaitForData(int timeout_ms, transport_spin_callback_t spin,
                                          void* spin_context) = 0;
    virtual transport_error_t Read(on_client_data_t on_data, void* context) = 0;
    virtual transport_error_t GetPeerCredentials(transport_peer_credentials_t* out) = 0;

    // Reads one message that must arrive as chunks of exactly `length` bytes:
    // 0 when one did, 1 when none came, else the failing read's result.
    transport_error_t Read(void* buffer, size_t length);
};

// Puts the kavri_server_posix functions behind IServer, with server_ as its only data member.
// Constructors cannot return a result, so both report theirs through error, which has to be looked
// at before the object is used.
class ServerPosix final : public IServer {
public:
    // The type of the second argument selects the constructor: a visibility means a local socket
    // name, a string means host and service of an IP socket.
    ServerPosix(const char* name, transport_visibility_t visibility, int max_clients,
                void* slot_memory, int slot_memory_size, logging_setup log,
                transport_error_t* error);
    ServerPosix(const char* host, const char* service, protocol_t protocol, int max_clients,
                void* slot_memory, int slot_memory_size, logging_setup log,
                transport_error_t* error);
    ~ServerPosix() override;

    transport_error_t GetWaitObjects(poll_set_t* set) override;
    bool IsReady(const poll_set_t* set) override;
    transport_error_t Cleanup() override;
    transport_error_t DisconnectClient(int slot) override;
    transport_error_t Send(int slot, const void* data, size_t length, int timeout_ms,
                           int64_t* waited_us = nullptr) override;
    transport_error_t Wait(int timeout_ms) override;
    transport_error_t Process(on_connect_t on_connect, on_data_t on_data, on_error_t on_error,
                              void* context) override;
    transport_error_t GetFd(const char* name, int* fd) override;
    transport_error_t ReleaseFd(int fd) override;
    transport_error_t GetClientPeerCredentials(int slot, transport_peer_credentials_t* out) override;
    bool ClientPeerClosed(int slot) override;

private:
    kavri_server_posix::server_t server_;
};

// Puts the kavri_client_posix functions behind IClient. The receive buffer is part of client_, so
// an object is over 4 KB and is better kept in provided memory than on a small stack.
class ClientPosix final : public IClient {
public:
    ClientPosix(const char* name, transport_visibility_t visibility, logging_setup log,
                transport_error_t* error);
    ClientPosix(const char* host, const char* service, protocol_t protocol, logging_setup log,
                transport_error_t* error);
    // Does not close the socket: Cleanup does.
    ~ClientPosix() override;

    using IClient::Read;
    transport_error_t GetWaitObjects(poll_set_t* set) override;
    bool IsReady(const poll_set_t* set) override;
    transport_error_t Cleanup() override;
    transport_error_t WaitForConnection(int timeout_ms, transport_spin_callback_t spin,
                                        void* spin_context) override;
    transport_error_t Send(const void* data, size_t length, int timeout_ms) override;
    transport_error_t WaitForData(int timeout_ms, transport_spin_callback_t spin,
                                  void* spin_context) override;
    // Declaring this overload hides the inherited Read(void*, size_t), which also takes two
    // arguments; the using declaration above brings it back into view for callers that hold a
    // ClientPosix.
    transport_error_t Read(on_client_data_t on_data, void* context) override;
    transport_error_t GetPeerCredentials(transport_peer_credentials_t* out) override;

private:
    kavri_client_posix::client_t client_;
};

}  // namespace KavriTransport

// Object layouts, each within the size its creator checks.
struct transport_client_t {
    transport_wait_object_t wait_object;
    logging_setup log;
    // Points into the storage below, where the object is constructed in place. It must therefore
    // be ended by a destructor call, not by delete, and the struct must not be moved or copied
    // bytewise, as the pointer would still lead to the old storage.
    KavriTransport::IClient* socket_client;
    alignas(KavriTransport::ClientPosix) unsigned char socket_client_storage[sizeof(
        KavriTransport::ClientPosix)];
};
// The receive buffer takes 4096 of the 4200 bytes, which leaves 104 for the header, the logging
// setup, the pointers, the socket and padding.
static_assert(sizeof(transport_client_t) <= TRANSPORT_CLIENT_SIZE);

// Handshake progress of one client, kept apart from its socket slot so that the socket layer knows
// nothing of schemes.
struct transport_handshake_record_t {
    uint32_t state;
    uint32_t prp_stage;
    uint32_t mode;
};
// 12 + 4108 = 4120 bytes per client. A server for 8 clients thus needs 144 + 8 * 4120 = 33104
// bytes.
static_assert(sizeof(transport_handshake_record_t) + kavri_server_posix::CLIENT_SLOT_SIZE ==
              TRANSPORT_SERVER_CLIENT_SIZE);

struct transport_server_t {
    KavriTransport::IServer* socket_server;
    alignas(KavriTransport::ServerPosix) unsigned char socket_server_storage[sizeof(
        KavriTransport::ServerPosix)];
    // Unlike in the client and the signal, this header is not at offset 0, so its address must not
    // be cast to the server's.
    transport_wait_object_t wait_object;
    uint32_t scheme_kind;  // 0 plain, 1 PRP
    // Lies outside this struct, in the per-client part of the caller's memory; max_clients bounds
    // the index.
    transport_handshake_record_t* records;
    int max_clients;
    logging_setup log;
};
static_assert(sizeof(transport_server_t) <= TRANSPORT_SERVER_HEAD_SIZE);

// The pipe itself is the signal's state, with no flag beside it. That is why another thread can
// raise it without a lock while this one polls read_fd.
struct transport_signal_t {
    transport_wait_object_t wait_object;
    logging_setup log;
    int read_fd;
    int write_fd;
};
static_assert(sizeof(transport_signal_t) <= TRANSPORT_SIGNAL_SIZE);

// Shared helpers of the socket layer.
// Zeroes the address, puts the name behind a leading NUL (at most 107 characters)
// and gives 3 + the name's full length, which exceeds the address for names over
// 107 characters; binds and connects refuse such a length.
int transport_create_socket_address(const char* name, transport_visibility_t visibility,
                                    sockaddr_un* address, uint32_t* length);
// Sends without SIGPIPE: a vanished peer gives EPIPE.
ssize_t transport_socket_send(int fd, const void* data, size_t length);
// As is usual for stream sockets, 0 bytes for a non-empty buffer means that the peer has closed,
// which callers must keep apart from a negative result.
ssize_t transport_socket_receive(int fd, void* buffer, size_t length);

// What transport_wait calls per kind.
transport_error_t internal_client_get_wait_objects(transport_client_t* client,
                                                   KavriTransport::poll_set_t* set);
// A server can add several descriptors, the listening socket and those of its connected slots,
// where a signal needs just its read end.
transport_error_t internal_server_get_wait_objects(transport_server_t* server,
                                                   KavriTransport::poll_set_t* set);
transport_error_t internal_signal_get_wait_objects(transport_signal_t* signal,
                                                   KavriTransport::poll_set_t* set);
// The three ready checks are asked after the poll with the set filled before it. They are told
// apart by the kind in the wait header, so a new kind needs both a collecting and a checking
// function.
bool internal_client_is_ready(transport_client_t* client, const KavriTransport::poll_set_t* set);
bool internal_server_is_ready(transport_server_t* server, const KavriTransport::poll_set_t* set);
bool internal_signal_is_ready(transport_signal_t* signal, const KavriTransport::poll_set_t* set);
