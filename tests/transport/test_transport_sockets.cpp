// The socket layer, signals and the wait, checked against raw peers.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <climits>
#include <string>
#include <vector>

#include "raw_peer.h"
#include "transport/transport.h"
#include "transport/transport_posix.h"

using raw::Bytes;

namespace {

// Runs the server slots, the client socket, signals and the wait against raw sockets, with both
// ends driven from the test body. This works because the kernel queues connections and bytes: a
// test first puts them there, then calls Process, Read or a wait to pick them up. Server callbacks
// append to a SlotLog, whose contents are compared after the pass, so order and repetition count
// as well as values. The fixtures own the memory and descriptors that the transport objects use,
// and their member order matters because constructors already use earlier members.
const logging_setup kNoLog = {nullptr, nullptr, "test", nullptr};

// The length alone marks the end of an abstract name, so it must be exact: 2 bytes of family, the
// leading NUL and 3 characters make 6 for "abc". One byte more would name a different socket.
TEST(SocketAddress, AbstractNameBehindALeadingNul) {
    sockaddr_un address;
    uint32_t length = 0;
    EXPECT_EQ(transport_create_socket_address("abc", TRANSPORT_VISIBILITY_PUBLIC, &address, &length), 0);
    EXPECT_EQ(address.sun_family, AF_UNIX);
    EXPECT_EQ(length, 2u + 1u + 3u);
    // The explicit count of 4 is needed on both sides: without it the string would end at the
    // leading NUL and the comparison would hold for any name.
    EXPECT_EQ(std::string(address.sun_path, 4), std::string("\0abc", 4));
    EXPECT_EQ(address.sun_path[4], '\0');

    const std::string long_name(200, 'z');
    transport_create_socket_address(long_name.c_str(), TRANSPORT_VISIBILITY_INTERNAL, &address,
                                    &length);
    EXPECT_EQ(length, 2u + 1u + 200u);  // beyond the structure: bind and connect refuse it
    // The copy stops at the end of sun_path, which has 108 bytes on Linux: the NUL and 107 of the
    // 200 characters. The length of 203 still counts the whole name.
    EXPECT_EQ(std::string(address.sun_path + 1, 107), std::string(107, 'z'));
}

// ---- the server's slots -----------------------------------------------------------------

struct SlotLog {
    // One entry per accepted connection, in order of acceptance; a slot that is used again appears
    // again, as in {0, 1, 0}.
    std::vector<int> connects;
    std::vector<std::pair<int, Bytes>> data;
    std::vector<std::pair<int, transport_error_t>> errors;

    static bool on_connect(int slot, void* self) {
        static_cast<SlotLog*>(self)->connects.push_back(slot);
        return true;
    }
    // Copies the bytes out, so that tests can compare them after Process has returned without
    // relying on its receive buffer.
    static bool on_data(int slot, const void* d, size_t n, void* self) {
        const auto* p = static_cast<const uint8_t*>(d);
        static_cast<SlotLog*>(self)->data.push_back({slot, Bytes(p, p + n)});
        return true;
    }
    static void on_error(int slot, transport_error_t e, void* self) {
        static_cast<SlotLog*>(self)->errors.push_back({slot, e});
    }
};

// The order of the members is part of the set-up. The server's constructor receives the slots and
// the address of error, so both come before it; were error declared after server, its initializer
// would overwrite the result the constructor had stored.
struct SlotServer {
    alignas(8) unsigned char slots[2 * kavri_server_posix::CLIENT_SLOT_SIZE];
    // Starts as a failure, so that a constructor that stored no result would not pass for a
    // successful one.
    transport_error_t error = TRANSPORT_ERROR_INTERNAL;
    KavriTransport::ServerPosix server;
    SlotLog log;

    SlotServer()
        : server("slots", TRANSPORT_VISIBILITY_PUBLIC, 2, slots, sizeof slots, kNoLog, &error) {}
    // The slots are declared before the server and so outlive it; Cleanup still finds their memory
    // in place.
    ~SlotServer() { server.Cleanup(); }
    void process() {
        server.Process(SlotLog::on_connect, SlotLog::on_data, SlotLog::on_error, &log);
    }
};

TEST(ServerSlots, ThirdConnectionClosedAtOnceOthersUnaffected) {
    SlotServer s;
    ASSERT_EQ(s.error, TRANSPORT_ERROR_NO_ERROR);
    // On a Unix stream socket connect returns once the connection is in the backlog, before any
    // accept. All three are therefore queued when the single pass below starts, and their order
    // decides that a gets slot 0, b slot 1 and c none.
    int a = raw::connect_unix("slots"), b = raw::connect_unix("slots"), c = raw::connect_unix("slots");
    s.process();
    EXPECT_EQ(s.log.connects, (std::vector<int>{0, 1}));
    bool eof = false;
    raw::receive(c, &eof);
    EXPECT_TRUE(eof);
    ASSERT_TRUE(raw::send_bytes(a, {'a'}));
    ASSERT_TRUE(raw::send_bytes(b, {'b'}));
    s.process();
    EXPECT_EQ(s.log.data, (std::vector<std::pair<int, Bytes>>{{0, {'a'}}, {1, {'b'}}}));
    // Slot 1 belongs to b, so the answer must arrive there: the index given to Send is the one the
    // callbacks reported.
    EXPECT_EQ(s.server.Send(1, "ok", 2, 100), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(raw::receive(b), (Bytes{'o', 'k'}));
    close(a);
    close(b);
    close(c);
}

TEST(ServerSlots, ClosedPeerReportedOnceAndKeptUntilDisconnected) {
    SlotServer s;
    ASSERT_EQ(s.error, TRANSPORT_ERROR_NO_ERROR);
    int a = raw::connect_unix("slots");
    s.process();
    close(a);
    s.process();
    // The second pass finds the same closed peer again and must add no second entry to errors.
    s.process();
    EXPECT_EQ(s.log.errors,
              (std::vector<std::pair<int, transport_error_t>>{{0, TRANSPORT_ERROR_CONNECTION_FAILED}}));
    // Reported once, the closed slot is no longer waited on, though it keeps its
    // socket and its place until its owner disconnects it.
    EXPECT_EQ(s.server.Wait(50), TRANSPORT_ERROR_TIMED_OUT);
    int b = raw::connect_unix("slots");
    EXPECT_EQ(s.server.Wait(1000), TRANSPORT_ERROR_NO_ERROR);
    s.process();
    // The newcomer lands in slot 1, as slot 0 is still held by the client that left.
    EXPECT_EQ(s.log.connects, (std::vector<int>{0, 1}));
    EXPECT_EQ(s.server.DisconnectClient(0), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(s.server.Send(0, "x", 1, 0), TRANSPORT_ERROR_CONNECTION_FAILED);
    // With two slots the valid indexes are 0 and 1, so 2 is the first one out of range.
    EXPECT_EQ(s.server.DisconnectClient(2), TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(s.server.Wait(10), TRANSPORT_ERROR_TIMED_OUT);
    int fd = -1;
    EXPECT_EQ(s.server.GetFd("slots", &fd), TRANSPORT_ERROR_INTERNAL);
    close(b);
}

// A client that left and came back at once: its hang-up and its new connection
// meet in one pass. The new one waits in the backlog, not waited on, until the
// owner frees the old slot, and is taken in by the next pass; a connection that
// only finds slots of connected clients is still closed at once.
TEST(ServerSlots, ConnectionWaitsForALeavingSlotItsOwnerStillHolds) {
    SlotServer s;
    ASSERT_EQ(s.error, TRANSPORT_ERROR_NO_ERROR);
    int a = raw::connect_unix("slots"), b = raw::connect_unix("slots");
    s.process();
    ASSERT_EQ(s.log.connects, (std::vector<int>{0, 1}));
    close(a);
    // Connecting before the next pass makes the hang-up of a and this connection ready together. A
    // pass in between would report the hang-up first and test something else.
    int again = raw::connect_unix("slots");
    ASSERT_GE(again, 0);
    s.process();
    EXPECT_EQ(s.log.errors,
              (std::vector<std::pair<int, transport_error_t>>{{0, TRANSPORT_ERROR_CONNECTION_FAILED}}));
    EXPECT_EQ(s.log.connects, (std::vector<int>{0, 1}));
    // A closed connection would be readable at once, since the end of the stream counts as
    // readable. Not readable therefore means still open and merely waiting.
    EXPECT_FALSE(raw::readable(again, 0)) << "the returning client was closed";
    EXPECT_EQ(s.server.Wait(50), TRANSPORT_ERROR_TIMED_OUT) << "a waiting connection must not end every wait";
    // A further pass while the slot is still held must neither take the connection in nor refuse
    // it.
    s.process();
    EXPECT_EQ(s.log.connects, (std::vector<int>{0, 1}));

    EXPECT_EQ(s.server.DisconnectClient(0), TRANSPORT_ERROR_NO_ERROR);
    // Freeing the slot must bring the backlog back into the wait, or the queued client would stay
    // unnoticed with nothing else to wake the server.
    EXPECT_EQ(s.server.Wait(1000), TRANSPORT_ERROR_NO_ERROR);
    s.process();
    EXPECT_EQ(s.log.connects, (std::vector<int>{0, 1, 0}));
    // A byte sent by the returning client and reported for slot 0 shows that this slot now belongs
    // to it, not to some leftover of a.
    ASSERT_TRUE(raw::send_bytes(again, {'r'}));
    s.process();
    EXPECT_EQ(s.log.data, (std::vector<std::pair<int, Bytes>>{{0, {'r'}}}));

    // Now slot 0 holds the returned client and slot 1 holds b. No slot is about to become free, so
    // there is nothing for a third connection to wait for.
    int third = raw::connect_unix("slots");
    s.process();
    bool eof = false;
    raw::receive(third, &eof);
    EXPECT_TRUE(eof) << "every slot held by a connected client: refused at once";
    EXPECT_EQ(s.log.connects, (std::vector<int>{0, 1, 0}));
    close(third);
    close(again);
    close(b);
}

// Two slots are asked for with one byte too little. The constructor that takes a name reports this
// as a buffer that is too small, the one that takes an address and port as an invalid parameter,
// so callers cannot expect one code for both.
TEST(ServerSlots, SlotMemoryAndCountChecked) {
    alignas(8) static unsigned char slots[2 * kavri_server_posix::CLIENT_SLOT_SIZE];
    transport_error_t error = TRANSPORT_ERROR_NO_ERROR;
    KavriTransport::ServerPosix small("s1", TRANSPORT_VISIBILITY_PUBLIC, 2, slots,
                                      sizeof slots - 1, kNoLog, &error);
    EXPECT_EQ(error, TRANSPORT_ERROR_BUFFER_TOO_SMALL);
    // The memory is large enough here, so only the count of zero can be the reason for the
    // refusal.
    KavriTransport::ServerPosix none("s2", TRANSPORT_VISIBILITY_PUBLIC, 0, slots, sizeof slots,
                                     kNoLog, &error);
    EXPECT_EQ(error, TRANSPORT_ERROR_INVALID_PARAMETER);
    KavriTransport::ServerPosix ip_small("127.0.0.1", "4500", KavriTransport::PROTOCOL_STREAM, 2,
                                         slots, sizeof slots - 1, kNoLog, &error);
    EXPECT_EQ(error, TRANSPORT_ERROR_INVALID_PARAMETER);
    // Count and memory are both sufficient; what differs from a working set-up is the datagram
    // protocol, which this server does not take.
    KavriTransport::ServerPosix udp("127.0.0.1", "4500", KavriTransport::PROTOCOL_DATAGRAM, 2,
                                    slots, sizeof slots, kNoLog, &error);
    EXPECT_EQ(error, TRANSPORT_ERROR_INVALID_PARAMETER);
}

TEST(ServerSlots, IpServerAcceptsLoopbackTcp) {
    alignas(8) static unsigned char slots[kavri_server_posix::CLIENT_SLOT_SIZE];
    transport_error_t error = TRANSPORT_ERROR_INTERNAL;
    KavriTransport::ServerPosix server("127.0.0.1", "4500", KavriTransport::PROTOCOL_STREAM, 1,
                                       slots, sizeof slots, kNoLog, &error);
    ASSERT_EQ(error, TRANSPORT_ERROR_NO_ERROR);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = raw::loopback(4500);
    // The kernel completes the TCP handshake for a listening socket by itself, so this blocking
    // connect returns although the server has not accepted yet. The byte sent next is held until
    // it does.
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(raw::send_bytes(fd, {'t'}));
    ASSERT_EQ(server.Wait(1000), TRANSPORT_ERROR_NO_ERROR);
    SlotLog log;
    // TCP delivery is not synchronous: process until the byte shows.
    for (int i = 0; i < 100 && log.data.empty(); ++i) {
        server.Process(SlotLog::on_connect, SlotLog::on_data, SlotLog::on_error, &log);
        // Nothing is sent to fd, so this serves as a pause of up to 10 ms between passes. A
        // hundred rounds bound the loop to about a second if the byte never shows.
        if (log.data.empty()) raw::readable(fd, 10);
    }
    EXPECT_EQ(log.data, (std::vector<std::pair<int, Bytes>>{{0, {'t'}}}));
    close(fd);
    server.Cleanup();
}

// ---- the client: spin slices, exact reads, full buffers ----------------------------------

struct ConnectedClient {
    // The listener has to exist before the client member is constructed, because that constructor
    // connects by this name. For the same reason error stands before client, which stores its
    // result there.
    int listen_fd = raw::listen_unix("peer");
    transport_error_t error = TRANSPORT_ERROR_INTERNAL;
    KavriTransport::ClientPosix client{"peer", TRANSPORT_VISIBILITY_PUBLIC, kNoLog, &error};
    int peer = -1;

    ConnectedClient() {
        // Accepting without a connected client could block for ever. After a failure peer stays
        // -1, which the tests check before they go on.
        if (error == TRANSPORT_ERROR_NO_ERROR) peer = accept(listen_fd, nullptr, nullptr);
    }
    ~ConnectedClient() {
        client.Cleanup();
        if (peer >= 0) close(peer);
        close(listen_fd);
    }
};

struct SpinCounter {
    int calls = 0;
    // The number of the call on which a byte is sent to the peer. Calls count from 1, so the
    // default 0 means that none is sent.
    int send_on_call = 0;
    int peer = -1;
    static void spin(void* self) {
        auto* c = static_cast<SpinCounter*>(self);
        if (++c->calls == c->send_on_call) raw::send_bytes(c->peer, {'!'});
    }
};

// A wait with a spin callback is cut into slices of at most 5 ms, with the callback run for each.
// For 12 ms that gives 5 + 5 + 2, hence three calls when nothing arrives.
TEST(ClientWaits, SpinSlicesOfFiveFiveAndTwoMilliseconds) {
    ConnectedClient c;
    ASSERT_GE(c.peer, 0);
    SpinCounter quiet;
    EXPECT_EQ(c.client.WaitForData(12, SpinCounter::spin, &quiet), TRANSPORT_ERROR_TIMED_OUT);
    EXPECT_EQ(quiet.calls, 3);

    // The byte goes out during the second call, and the wait must notice it in the slice that
    // follows: a third call would mean the data was seen too late.
    SpinCounter second{0, 2, c.peer};
    EXPECT_EQ(c.client.WaitForData(12, SpinCounter::spin, &second), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(second.calls, 2);

    SpinCounter connecting;
    // The socket is already connected, so the wait succeeds in its first slice; the count of 1
    // shows that the callback runs even then.
    EXPECT_EQ(c.client.WaitForConnection(12, SpinCounter::spin, &connecting),
              TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(connecting.calls, 1);
}

// INT_MAX milliseconds, nearly 25 days, no longer fit an int once turned into microseconds or
// added to a clock value. An overflow could give a negative or short time. Each call here has its
// condition met beforehand, so a correct one returns at once.
TEST(ClientWaits, LongTimeoutsDoNotOverflow) {
    ConnectedClient c;
    ASSERT_GE(c.peer, 0);
    ASSERT_TRUE(raw::send_bytes(c.peer, {'d'}));
    EXPECT_EQ(c.client.WaitForData(INT_MAX, nullptr, nullptr), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(c.client.WaitForConnection(INT_MAX, nullptr, nullptr), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(c.client.Send("x", 1, INT_MAX), TRANSPORT_ERROR_NO_ERROR);
}

// Read demands that what lies ready is exactly the requested length. With a length of 4, two bytes
// are aborted as too few and eight as too many, and an empty socket gives an internal error
// instead of blocking, so callers have to wait for data first.
TEST(ClientReads, ExactReadTakesOnlyChunksOfTheLength) {
    const struct {
        const char* name;
        Bytes sent;
        transport_error_t result;
    } cases[] = {
        {"exact", {1, 2, 3, 4}, TRANSPORT_ERROR_NO_ERROR},
        {"nothing", {}, TRANSPORT_ERROR_INTERNAL},
        {"short", {1, 2}, TRANSPORT_ERROR_OPERATION_ABORTED},
        {"double", {1, 2, 3, 4, 5, 6, 7, 8}, TRANSPORT_ERROR_OPERATION_ABORTED},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        // A new connection for each case, so that bytes left by one cannot be read by the next.
        // The previous pair is destroyed at the end of its round, which frees the name for this
        // listener.
        ConnectedClient c;
        ASSERT_GE(c.peer, 0);
        if (!t.sent.empty()) {
            ASSERT_TRUE(raw::send_bytes(c.peer, t.sent));
        }
        uint8_t buffer[4] = {};
        EXPECT_EQ(c.client.Read(buffer, sizeof buffer), t.result);
        if (t.result == TRANSPORT_ERROR_NO_ERROR) {
            EXPECT_EQ(Bytes(buffer, buffer + 4), t.sent);
        }
    }
}

TEST(ClientSends, FullBufferWaitedOutThenTimedOut) {
    ConnectedClient c;
    ASSERT_GE(c.peer, 0);
    // The peer never reads: the send buffers fill and the wait runs out.
    std::vector<uint8_t> big(16 << 20, 0x5a);
    EXPECT_EQ(c.client.Send(big.data(), big.size(), 20), TRANSPORT_ERROR_TIMED_OUT);
    // The send buffer is still full, yet sending zero bytes succeeds: with nothing to write there
    // is no room to wait for.
    EXPECT_EQ(c.client.Send(big.data(), 0, 20), TRANSPORT_ERROR_NO_ERROR);
    c.client.Cleanup();
    // Cleanup gives up the socket, and a later Send reports a lost connection instead of waiting
    // out its 20 ms.
    EXPECT_EQ(c.client.Send("x", 1, 20), TRANSPORT_ERROR_CONNECTION_FAILED);
}

// ---- signals and the wait ---------------------------------------------------------------

struct Signal {
    // The signal lives in memory that its owner supplies, so this array must last until the
    // destroy call in the destructor.
    alignas(8) unsigned char memory[TRANSPORT_SIGNAL_SIZE];
    transport_signal_t* signal = nullptr;
    Signal() { EXPECT_EQ(transport_signal_create(&signal, memory, sizeof memory, kNoLog), 0); }
    ~Signal() { transport_signal_destroy(signal); }
    transport_wait_object_t* wait() { return transport_signal_get_wait_object(signal); }
};

// A transport client on a raw peer that can make it readable.
struct ReadyClient {
    raw::ScriptedServer peer{"KAVRI-w"};
    alignas(8) unsigned char memory[TRANSPORT_CLIENT_SIZE];
    transport_client_t* client = nullptr;
    ReadyClient() {
        EXPECT_EQ(transport_client_create(&client, "kavri-ktp://w", TRANSPORT_MODE_KTP_COMMAND,
                                          1000000, nullptr, nullptr, nullptr, nullptr, memory,
                                          sizeof memory, kNoLog),
                  0);
        peer.pump_until(1);
    }
    ~ReadyClient() { transport_client_destroy(client); }
    void make_readable() { raw::send_bytes(peer.conn, {'r'}); }
    transport_wait_object_t* wait() { return transport_client_get_wait_object(client); }
};

// A signal is a state, not a counter. Three raises leave it set once, the first wait reports and
// resets it, and the second finds nothing.
TEST(Wait, SignalRaisedThriceReportedOnce) {
    Signal s;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(transport_signal_raise(s.signal), 0);
    transport_wait_object_t* list[] = {s.wait()};
    int index = -1;
    EXPECT_EQ(transport_wait(list, 1, 100000, &index), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(transport_wait(list, 1, 1000, &index), TRANSPORT_ERROR_TIMED_OUT);
}

TEST(Wait, FirstReadyInListOrderAndOnlyTheReportedSignalReset) {
    ReadyClient c;
    ASSERT_GE(c.peer.conn, 0);
    Signal s;
    c.make_readable();
    ASSERT_EQ(transport_signal_raise(s.signal), 0);
    int index = -1;

    // Both objects are ready, so the index tells which place in the list wins, not which became
    // ready first.
    transport_wait_object_t* client_first[] = {c.wait(), s.wait()};
    EXPECT_EQ(transport_wait(client_first, 2, 100000, &index), 0);
    EXPECT_EQ(index, 0);
    transport_wait_object_t* signal_only[] = {s.wait()};
    // A timeout of 0 only polls. The signal must still be set, because the wait above reported the
    // client; this call reports it and so resets it, which is why it is raised again below.
    EXPECT_EQ(transport_wait(signal_only, 1, 0, &index), 0) << "signal was reset unreported";

    ASSERT_EQ(transport_signal_raise(s.signal), 0);
    transport_wait_object_t* signal_first[] = {s.wait(), c.wait()};
    // The client's byte was never read, so the client is still ready, but now it stands second and
    // the signal is the one reported and reset.
    EXPECT_EQ(transport_wait(signal_first, 2, 100000, &index), 0);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(transport_wait(signal_only, 1, 0, &index), TRANSPORT_ERROR_TIMED_OUT);
}

TEST(Wait, ServerReadyWhenAConnectionWaits) {
    alignas(8) static unsigned char memory[TRANSPORT_SERVER_SIZE(1)];
    transport_server_t* server = nullptr;
    ASSERT_EQ(transport_server_create(&server, "kavri-prp://w", TRANSPORT_MODE_PRP_COMMAND, 1,
                                      memory, sizeof memory, kNoLog),
              0);
    Signal s;
    transport_wait_object_t* list[] = {s.wait(), transport_server_get_wait_object(server)};
    int index = -1;
    EXPECT_EQ(transport_wait(list, 2, 0, &index), TRANSPORT_ERROR_TIMED_OUT);
    // The raw client only connects and sends nothing: a connection in the backlog is enough to
    // make the server ready. It is second in the list, hence index 1.
    int fd = raw::connect_unix("KAVRIPRP-w");
    EXPECT_EQ(transport_wait(list, 2, 100000, &index), 0);
    EXPECT_EQ(index, 1);
    close(fd);
    transport_server_destroy(server);
}

TEST(Wait, BadListsAndSignalArguments) {
    Signal s;
    transport_wait_object_t bogus = {5, s.signal};
    transport_wait_object_t orphan = {TRANSPORT_WAIT_OBJECT_CLIENT, nullptr};
    transport_wait_object_t* good[] = {s.wait()};
    // The faulty entry follows a good one that is not ready, so the check must cover the whole
    // list and not just its head.
    transport_wait_object_t* bad_kind[] = {s.wait(), &bogus};
    transport_wait_object_t* no_object[] = {&orphan};
    transport_wait_object_t* null_entry[] = {nullptr};
    int index = -1;
    // An empty list gets the internal error, unlike a null list or a bad entry, which count as
    // invalid parameters.
    EXPECT_EQ(transport_wait(good, 0, 0, &index), TRANSPORT_ERROR_INTERNAL);
    EXPECT_EQ(transport_wait(nullptr, 1, 0, &index), TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_wait(bad_kind, 2, 0, &index), TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_wait(no_object, 1, 0, &index), TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_wait(null_entry, 1, 0, &index), TRANSPORT_ERROR_INVALID_PARAMETER);
    // After all the refused calls the same signal still works in a valid list, and none of them
    // has set it.
    EXPECT_EQ(transport_wait(good, 1, 0, &index), TRANSPORT_ERROR_TIMED_OUT);
    // Without an index nothing is reset.
    ASSERT_EQ(transport_signal_raise(s.signal), 0);
    EXPECT_EQ(transport_wait(good, 1, 0, nullptr), 0);
    EXPECT_EQ(transport_wait(good, 1, 0, &index), 0);

    alignas(8) unsigned char small[TRANSPORT_SIGNAL_SIZE - 1];
    transport_signal_t* signal = nullptr;
    EXPECT_EQ(transport_signal_create(&signal, small, sizeof small, kNoLog),
              TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_signal_create(nullptr, small, TRANSPORT_SIGNAL_SIZE, kNoLog),
              TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_signal_raise(nullptr), TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_signal_reset(nullptr), TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_signal_destroy(nullptr), TRANSPORT_ERROR_INVALID_PARAMETER);
}

TEST(ErrorNames, KnownAndUndefined) {
    EXPECT_STREQ(transport_error_name(TRANSPORT_ERROR_CONNECTION_FAILED),
                 "TRANSPORT_ERROR_CONNECTION_FAILED");
    // A value without a name still yields readable text, with the number in hexadecimal, instead
    // of a null pointer that a log call would have to guard against.
    EXPECT_STREQ(transport_error_name(static_cast<transport_error_t>(0x2a)),
                 "Undefined transport error (0x2a).");
}

// ---- descriptors above what select could hold ---------------------------------------------

// Occupies every descriptor below 1024, so that the next ones created are above it.
struct HighDescriptors {
    std::vector<int> fillers;
    bool ready = false;
    HighDescriptors() {
        rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        // Aims at a soft limit of 1088, which leaves 64 descriptors above the filled range. A
        // process may raise its soft limit only up to the hard one, so a lower hard limit caps the
        // request.
        if (limit.rlim_cur < 1024 + 64) {
            limit.rlim_cur = limit.rlim_max < 1024 + 64 ? limit.rlim_max : 1024 + 64;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        // Reads the limit back instead of relying on the call above having succeeded. At least 16
        // descriptors must remain above 1023 for the sockets of the test; otherwise ready stays
        // false and the test is skipped.
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < 1024 + 16) return;
        for (;;) {
            // open returns the lowest free descriptor, so the loop fills every gap, and the first
            // result of 1024 or more proves that none is left below. That one is closed again to
            // leave it for the test.
            int fd = open("/dev/null", O_RDONLY);
            if (fd < 0) return;
            if (fd >= 1024) {
                close(fd);
                break;
            }
            fillers.push_back(fd);
        }
        ready = true;
    }
    ~HighDescriptors() {
        for (int fd : fillers) close(fd);
    }
};

TEST(HighDescriptors, ServedLikeAnyOther) {
    // Must come before anything that opens a descriptor and stay alive to the end: select's fd_set
    // holds only descriptors below 1024, and the fillers push all later ones past that.
    HighDescriptors high;
    if (!high.ready) GTEST_SKIP() << "cannot raise the descriptor limit";
    alignas(8) static unsigned char server_memory[TRANSPORT_SERVER_SIZE(1)];
    transport_server_t* server = nullptr;
    ASSERT_EQ(transport_server_create(&server, "kavri-vlsp://high", TRANSPORT_MODE_VLSP_COMMAND, 1,
                                      server_memory, sizeof server_memory, kNoLog),
              0);
    alignas(8) unsigned char signal_memory[TRANSPORT_SIGNAL_SIZE];
    transport_signal_t* signal = nullptr;
    ASSERT_EQ(transport_signal_create(&signal, signal_memory, sizeof signal_memory, kNoLog), 0);

    // The client's handshake needs the server's answer: pump it from the spin callback.
    struct pump_t {
        transport_server_t* server;
        int connected = 0;
    } pump{server};
    // Neither this lambda nor spin captures anything, so that they convert to plain function
    // pointers; the counter and the server travel through the user pointer instead.
    auto on_event = [](const transport_server_event_t* event, transport_handshake_data_t*, void* user) {
        if (event->type == TRANSPORT_SERVER_EVENT_CONNECTED) ++static_cast<pump_t*>(user)->connected;
        return transport_callback_result_t{1};
    };
    auto spin = [](void* user) {
        auto* p = static_cast<pump_t*>(user);
        transport_server_process(p->server, [](const transport_server_event_t* event,
                                               transport_handshake_data_t*, void* u) {
            if (event->type == TRANSPORT_SERVER_EVENT_CONNECTED) ++static_cast<pump_t*>(u)->connected;
            return transport_callback_result_t{1};
        }, p);
    };
    alignas(8) unsigned char client_memory[TRANSPORT_CLIENT_SIZE];
    transport_client_t* client = nullptr;
    // Creation returns only when the handshake is finished, and the server runs on this same
    // thread. Without spin to process it in between, the call would run into its timeout of one
    // second.
    ASSERT_EQ(transport_client_create(&client, "kavri-vlsp://high", TRANSPORT_MODE_VLSP_COMMAND,
                                      1000000, nullptr, nullptr, spin, &pump, client_memory,
                                      sizeof client_memory, kNoLog),
              0);
    EXPECT_EQ(pump.connected, 1);

    // Signal and server are both made ready before the first wait. The server stands first and is
    // reported first, and the signal must stay set meanwhile.
    ASSERT_EQ(transport_signal_raise(signal), 0);
    ASSERT_EQ(transport_client_send(client, "hi", 2, 100000), 0);
    transport_wait_object_t* list[] = {transport_server_get_wait_object(server),
                                       transport_signal_get_wait_object(signal)};
    int index = -1;
    EXPECT_EQ(transport_wait(list, 2, 1000000, &index), 0);
    EXPECT_EQ(index, 0);
    // Processing takes in the two bytes, so the server is no longer ready and the next wait gets
    // to the signal at index 1.
    EXPECT_EQ(transport_server_process(server, on_event, &pump), 0);
    EXPECT_EQ(transport_wait(list, 2, 1000000, &index), 0);
    EXPECT_EQ(index, 1);
    transport_client_destroy(client);
    transport_signal_destroy(signal);
    transport_server_destroy(server);
}

}  // namespace
