// Endpoints and handshakes, each side checked against a raw peer.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "raw_peer.h"
#include "transport/transport.h"

using raw::Bytes;
using raw::cat;
using raw::le32;
using raw::text;

namespace {

const logging_setup kNoLog = {nullptr, nullptr, "test", nullptr};
const uint64_t kTimeoutUs = 2000000;

struct Entry {
    uint32_t kind;
    int32_t id;
    std::string text;
    bool operator==(const Entry& o) const {
        return kind == o.kind && id == o.id && text == o.text;
    }
};

void PrintTo(const Entry& e, std::ostream* os) { *os << e.kind << ":" << e.id << ":" << e.text; }

void collect(const transport_handshake_data_t* entries, int count, void* user) {
    auto* out = static_cast<std::vector<Entry>*>(user);
    for (int i = 0; i < count; ++i) {
        Entry e{entries[i].kind, 0, ""};
        if (entries[i].kind == TRANSPORT_HANDSHAKE_CLIENT_ID) {
            e.id = entries[i].value.client_id;
        } else {
            e.text = entries[i].value.string;
        }
        out->push_back(e);
    }
}

struct ClientMemory {
    alignas(8) unsigned char bytes[TRANSPORT_CLIENT_RESERVED_SIZE];
};

struct ServerMemory {
    explicit ServerMemory(int clients) : words(TRANSPORT_SERVER_SIZE(clients) / 8 + 1) {}
    void* data() { return words.data(); }
    size_t size() const { return words.size() * 8; }
    std::vector<uint64_t> words;
};

// ---- client side against a scripted raw server ------------------------------------------

struct ClientCase {
    const char* name;
    std::string url;
    std::string socket_name;
    transport_mode_t mode;
    std::vector<Bytes> replies;   // the raw server's answer to each chunk; empty closes
    std::vector<Bytes> expected;  // every chunk the client must send, in order
    transport_error_t result;
    std::vector<Entry> entries;
};

void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.name; }

std::vector<ClientCase> client_cases() {
    const Bytes pid = raw::pid_bytes();
    const Bytes prp_hello = {1, 0, 0, 0, 0x21, 0x4e, 0, 0, 0};  // 1, mode 20001, empty name
    const Bytes ack = {1, 0, 0, 0};
    return {
        {"KtpModeLowByte", "kavri-ktp://x", "KAVRI-x", TRANSPORT_MODE_KTP_COMMAND, {}, {{0x01}},
         TRANSPORT_ERROR_NO_ERROR, {}},
        {"KtpPrpModeLowByte", "kavri-ktp://dev", "KAVRI-dev", TRANSPORT_MODE_PRP_COMMAND, {},
         {{0x21}}, TRANSPORT_ERROR_NO_ERROR, {}},
        {"PlainVlsp", "kavri-vlsp://svc", "svc", TRANSPORT_MODE_VLSP_COMMAND, {{7, 0, 0, 0}},
         {cat({{0x11, 0x27, 0, 0}, pid})}, TRANSPORT_ERROR_NO_ERROR, {{0, 7, ""}}},
        {"PlainMwsp", "kavri-mwsp://svc", "svc", TRANSPORT_MODE_VLSP_SUBSCRIPTION,
         {{0x2a, 0, 0, 0}}, {cat({{0x12, 0x27, 0, 0}, pid})}, TRANSPORT_ERROR_NO_ERROR,
         {{0, 42, ""}}},
        {"PrpWithPrefix", "kavri-prp://abc", "KAVRIPRP-abc", TRANSPORT_MODE_PRP_COMMAND,
         {ack, cat({le32(5), text("sub"), text("ts")})}, {prp_hello, pid},
         TRANSPORT_ERROR_NO_ERROR, {{0, 5, ""}, {1, 0, "sub"}, {2, 0, "ts"}}},
        {"PrpInternalEmptyStrings", "prp-internal://abc", "abc", TRANSPORT_MODE_PRP_SUBSCRIPTION,
         {ack, {3, 0, 0, 0, 0, 0}}, {{1, 0, 0, 0, 0x22, 0x4e, 0, 0, 0}, pid},
         TRANSPORT_ERROR_NO_ERROR, {{0, 3, ""}, {1, 0, ""}, {2, 0, ""}}},
        {"PrpEmbeddedTrailingBytesIgnored", "prp-embedded://dev", "dev",
         TRANSPORT_MODE_PRP_COMMAND, {ack, cat({le32(9), text("a"), text("b"), {0xee, 0xff}})},
         {prp_hello, pid}, TRANSPORT_ERROR_NO_ERROR, {{0, 9, ""}, {1, 0, "a"}, {2, 0, "b"}}},
        {"PlainAnswerTruncated", "kavri-vlsp://svc", "svc", TRANSPORT_MODE_VLSP_COMMAND,
         {{7, 0}}, {cat({{0x11, 0x27, 0, 0}, pid})}, TRANSPORT_ERROR_CONNECTION_FAILED, {}},
        {"PlainAnswerOversized", "kavri-vlsp://svc", "svc", TRANSPORT_MODE_VLSP_COMMAND,
         {{7, 0, 0, 0, 8, 0, 0, 0}}, {cat({{0x11, 0x27, 0, 0}, pid})},
         TRANSPORT_ERROR_CONNECTION_FAILED, {}},
        {"PlainPeerCloses", "kavri-vlsp://svc", "svc", TRANSPORT_MODE_VLSP_COMMAND, {{}},
         {cat({{0x11, 0x27, 0, 0}, pid})}, TRANSPORT_ERROR_CONNECTION_FAILED, {}},
        {"PrpWrongAck", "prp-internal://abc", "abc", TRANSPORT_MODE_PRP_COMMAND,
         {{2, 0, 0, 0}}, {prp_hello}, TRANSPORT_ERROR_CONNECTION_FAILED, {}},
        {"PrpAckOversized", "prp-internal://abc", "abc", TRANSPORT_MODE_PRP_COMMAND,
         {cat({ack, ack})}, {prp_hello}, TRANSPORT_ERROR_CONNECTION_FAILED, {}},
        {"PrpAnswerOnlyId", "prp-internal://abc", "abc", TRANSPORT_MODE_PRP_COMMAND,
         {ack, le32(5)}, {prp_hello, pid}, TRANSPORT_ERROR_CONNECTION_FAILED, {}},
        {"PrpAnswerString1Unterminated", "prp-internal://abc", "abc", TRANSPORT_MODE_PRP_COMMAND,
         {ack, cat({le32(5), text("ab", false)})}, {prp_hello, pid},
         TRANSPORT_ERROR_CONNECTION_FAILED, {}},
        {"PrpAnswerString2OutsideChunk", "prp-internal://abc", "abc", TRANSPORT_MODE_PRP_COMMAND,
         {ack, cat({le32(5), text("ab")})}, {prp_hello, pid}, TRANSPORT_ERROR_CONNECTION_FAILED,
         {}},
        {"PrpAnswerString2Unterminated", "prp-internal://abc", "abc", TRANSPORT_MODE_PRP_COMMAND,
         {ack, cat({le32(5), text("a"), text("b", false)})}, {prp_hello, pid},
         TRANSPORT_ERROR_CONNECTION_FAILED, {}},
        {"PrpPeerClosesAfterAck", "prp-internal://abc", "abc", TRANSPORT_MODE_PRP_COMMAND,
         {ack, {}}, {prp_hello, pid}, TRANSPORT_ERROR_CONNECTION_FAILED, {}},
    };
}

class ClientHandshake : public ::testing::TestWithParam<ClientCase> {};

TEST_P(ClientHandshake, SendsExactlyTheseBytesAndTakesTheAnswer) {
    const ClientCase& c = GetParam();
    raw::ScriptedServer peer(c.socket_name, c.replies);
    ASSERT_GE(peer.listen_fd, 0);
    ClientMemory memory;
    transport_client_t* client = nullptr;
    std::vector<Entry> entries;
    transport_error_t result =
        transport_client_create(&client, c.url.c_str(), c.mode, kTimeoutUs, collect, &entries,
                                raw::ScriptedServer::spin, &peer, memory.bytes,
                                sizeof memory.bytes, kNoLog);
    EXPECT_EQ(result, c.result);
    // Even a failed handshake hands the client over for destruction.
    ASSERT_EQ(static_cast<void*>(client), static_cast<void*>(memory.bytes));
    peer.pump_until(c.expected.size());
    EXPECT_EQ(peer.received, c.expected);
    EXPECT_EQ(entries, c.entries);
    EXPECT_EQ(transport_client_destroy(client), TRANSPORT_ERROR_NO_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Schemes, ClientHandshake, ::testing::ValuesIn(client_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- server side against raw clients -------------------------------------------------------

struct Event {
    uint32_t type;
    int client;
    int32_t a;  // process id / handshake kind
    int32_t b;  // mode
    Bytes data;
    bool operator==(const Event& o) const {
        return type == o.type && client == o.client && a == o.a && b == o.b && data == o.data;
    }
};

void PrintTo(const Event& e, std::ostream* os) {
    *os << "{type " << e.type << " slot " << e.client << " " << e.a << " " << e.b << " ["
        << e.data.size() << " bytes]}";
}

Event connected(int slot, int32_t mode) {
    return {TRANSPORT_SERVER_EVENT_CONNECTED, slot, getpid(), mode, {}};
}
Event asked(int slot, int32_t kind) { return {TRANSPORT_SERVER_EVENT_HANDSHAKE, slot, kind, 0, {}}; }
Event data(int slot, const Bytes& bytes) { return {TRANSPORT_SERVER_EVENT_DATA, slot, 0, 0, bytes}; }
Event gone(int slot) { return {TRANSPORT_SERVER_EVENT_DISCONNECTED, slot, 0, 0, {}}; }

struct Recorder {
    std::vector<Event> events;
    int32_t client_id = 9;
    std::string string_1 = "sub";
    std::string string_2 = "ts";
    int refuse_slot = -1;
    int32_t refuse_kind = -1;

    static transport_callback_result_t on_event(const transport_server_event_t* event,
                                                transport_handshake_data_t* handshake,
                                                void* user) {
        auto* self = static_cast<Recorder*>(user);
        switch (event->type) {
            case TRANSPORT_SERVER_EVENT_DATA: {
                const auto* p = static_cast<const uint8_t*>(event->data.data);
                self->events.push_back(data(event->data.client, Bytes(p, p + event->data.length)));
                break;
            }
            case TRANSPORT_SERVER_EVENT_CONNECTED:
                self->events.push_back({event->type, event->connected.client,
                                        event->connected.process_id, event->connected.mode, {}});
                break;
            case TRANSPORT_SERVER_EVENT_DISCONNECTED:
                self->events.push_back(gone(event->disconnected.client));
                break;
            case TRANSPORT_SERVER_EVENT_HANDSHAKE: {
                int slot = event->handshake.client;
                int32_t kind = static_cast<int32_t>(event->handshake.kind);
                self->events.push_back(asked(slot, kind));
                if (slot == self->refuse_slot && kind == self->refuse_kind) {
                    return TRANSPORT_CALLBACK_REFUSE;
                }
                if (kind == TRANSPORT_HANDSHAKE_CLIENT_ID) {
                    handshake->value.client_id = self->client_id;
                } else {
                    handshake->value.string =
                        (kind == TRANSPORT_HANDSHAKE_STRING_1 ? self->string_1 : self->string_2)
                            .c_str();
                }
                break;
            }
        }
        return TRANSPORT_CALLBACK_ACCEPT;
    }
};

void count_line(logging_level, void* user, const char*, const char*, logging_tag_list tags,
                const logging_metadata*) {
    if (tags.count == 1 && std::strcmp(tags.tags[0], "transport") == 0) ++*static_cast<int*>(user);
}

struct TestServer {
    ServerMemory memory;
    transport_server_t* server = nullptr;
    Recorder recorder;
    int log_lines = 0;
    transport_error_t created;

    TestServer(const std::string& url, int clients)
        : memory(clients),
          created(transport_server_create(&server, url.c_str(), TRANSPORT_MODE_PRP_COMMAND,
                                          clients, memory.data(), memory.size(),
                                          {count_line, nullptr, "test", &log_lines})) {}
    ~TestServer() {
        if (server != nullptr) transport_server_destroy(server);
    }
    void process() { ASSERT_EQ(transport_server_process(server, Recorder::on_event, &recorder), 0); }
};

const Bytes kEof = {0xde, 0xad};  // stands for "the server closed the connection"

struct ServerCase {
    const char* name;
    std::string url;
    std::string socket_name;
    std::vector<Bytes> sends;    // raw client messages, one at a time
    std::vector<Bytes> answers;  // what the server answers each (empty: nothing, kEof: closed)
    std::string string_1, string_2;
    int32_t refuse_kind;
    std::vector<Event> events;
};

void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.name; }

std::vector<ServerCase> server_cases() {
    const Bytes pid = raw::pid_bytes();
    const Bytes plain_hello = cat({{0x11, 0x27, 0, 0}, pid});
    const Bytes prp_hello = {1, 0, 0, 0, 0x21, 0x4e, 0, 0, 0};
    const Bytes ack = {1, 0, 0, 0};
    const std::string s200(200, 'a'), s50(50, 'b'), s60(60, 'c');
    const Bytes full_answer = cat({le32(9), text(s200), text(s50)});
    return {
        {"PlainReady", "kavri-vlsp://svc", "svc", {plain_hello, {'h', 'i'}}, {{0, 0, 0, 0}, {}},
         "", "", -1, {connected(0, 10001), data(0, {'h', 'i'})}},
        {"PlainMwspTrailingBytesDropped", "kavri-mwsp://svc", "svc",
         {cat({{0x14, 0x27, 0, 0}, pid, {1, 2}})}, {{0, 0, 0, 0}}, "", "", -1,
         {connected(0, 10004)}},
        {"PlainPrpModeDropped", "kavri-vlsp://svc", "svc", {cat({{0x21, 0x4e, 0, 0}, pid})},
         {kEof}, "", "", -1, {}},
        {"PlainHelloSixBytesDropped", "kavri-vlsp://svc", "svc", {{0x11, 0x27, 0, 0, 1, 2}},
         {kEof}, "", "", -1, {}},
        {"PlainHelloThreeBytesDropped", "kavri-vlsp://svc", "svc", {{0x11, 0x27, 0}}, {kEof},
         "", "", -1, {}},
        {"PrpReady", "kavri-prp://abc", "KAVRIPRP-abc", {prp_hello, pid, {'x'}},
         {ack, cat({le32(9), text("sub"), text("ts")}), {}}, "sub", "ts", -1,
         {asked(0, 0), asked(0, 1), asked(0, 2), connected(0, 20001), data(0, {'x'})}},
        {"PrpInternalNamedAsIs", "prp-internal://abc", "abc", {prp_hello, pid},
         {ack, cat({le32(9), text(""), text("")})}, "", "", -1,
         {asked(0, 0), asked(0, 1), asked(0, 2), connected(0, 20001)}},
        {"PrpAnswerOf256Bytes", "prp-embedded://dev", "dev", {prp_hello, pid}, {ack, full_answer},
         s200, s50, -1, {asked(0, 0), asked(0, 1), asked(0, 2), connected(0, 20001)}},
        {"PrpAnswerOver256Dropped", "prp-embedded://dev", "dev", {prp_hello, pid}, {ack, kEof},
         s200, s60, -1, {asked(0, 0), asked(0, 1), asked(0, 2)}},
        {"PrpHelloEightBytesDropped", "prp-internal://abc", "abc", {{1, 0, 0, 0, 0x21, 0x4e, 0, 0}},
         {kEof}, "", "", -1, {}},
        {"PrpHelloFirstWordZeroDropped", "prp-internal://abc", "abc",
         {{0, 0, 0, 0, 0x21, 0x4e, 0, 0, 0}}, {kEof}, "", "", -1, {}},
        {"PrpHelloNameUnterminatedDropped", "prp-internal://abc", "abc",
         {{1, 0, 0, 0, 0x21, 0x4e, 0, 0, 'x'}}, {kEof}, "", "", -1, {}},
        {"PrpIdentificationShortDropped", "prp-internal://abc", "abc", {prp_hello, {1, 2, 3}},
         {ack, kEof}, "", "", -1, {}},
        {"PrpRefusedIdDropped", "prp-internal://abc", "abc", {prp_hello, pid}, {ack, kEof}, "", "",
         0, {asked(0, 0)}},
        {"PrpRefusedString2Dropped", "prp-internal://abc", "abc", {prp_hello, pid}, {ack, kEof},
         "", "", 2, {asked(0, 0), asked(0, 1), asked(0, 2)}},
    };
}

class ServerHandshake : public ::testing::TestWithParam<ServerCase> {};

TEST_P(ServerHandshake, AnswersOrDropsEachMessage) {
    const ServerCase& c = GetParam();
    TestServer s(c.url, 2);
    ASSERT_EQ(s.created, TRANSPORT_ERROR_NO_ERROR);
    s.recorder.string_1 = c.string_1;
    s.recorder.string_2 = c.string_2;
    s.recorder.refuse_slot = 0;
    s.recorder.refuse_kind = c.refuse_kind;
    int fd = raw::connect_unix(c.socket_name);
    ASSERT_GE(fd, 0);
    for (size_t i = 0; i < c.sends.size(); ++i) {
        ASSERT_TRUE(raw::send_bytes(fd, c.sends[i]));
        s.process();
        if (c.answers[i].empty()) {
            EXPECT_FALSE(raw::readable(fd, 20)) << "message " << i;
            continue;
        }
        bool eof = false;
        Bytes got = raw::receive(fd, &eof);
        if (c.answers[i] == kEof) {
            EXPECT_TRUE(eof) << "message " << i;
            break;
        }
        EXPECT_EQ(got, c.answers[i]) << "message " << i;
    }
    EXPECT_EQ(s.recorder.events, c.events);
    // A dropped peer leaves one log line behind, a good one none.
    bool dropped = std::find(c.answers.begin(), c.answers.end(), kEof) != c.answers.end();
    EXPECT_EQ(s.log_lines, dropped ? 1 : 0);
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Schemes, ServerHandshake, ::testing::ValuesIn(server_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServerEvents, RefusedClientDroppedWhileOthersContinue) {
    TestServer s("prp-internal://abc", 3);
    ASSERT_EQ(s.created, TRANSPORT_ERROR_NO_ERROR);
    s.recorder.refuse_slot = 1;
    s.recorder.refuse_kind = TRANSPORT_HANDSHAKE_STRING_1;
    const Bytes hello = {1, 0, 0, 0, 0x22, 0x4e, 0, 0, 0};
    int a = raw::connect_unix("abc");
    int b = raw::connect_unix("abc");
    ASSERT_TRUE(raw::send_bytes(a, hello));
    ASSERT_TRUE(raw::send_bytes(b, hello));
    s.process();
    EXPECT_EQ(raw::receive(a), (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(raw::receive(b), (Bytes{1, 0, 0, 0}));
    ASSERT_TRUE(raw::send_bytes(a, raw::pid_bytes()));
    ASSERT_TRUE(raw::send_bytes(b, raw::pid_bytes()));
    s.process();
    EXPECT_EQ(raw::receive(a), cat({le32(9), text("sub"), text("ts")}));
    bool eof = false;
    raw::receive(b, &eof);
    EXPECT_TRUE(eof);

    s.recorder.events.clear();
    ASSERT_TRUE(raw::send_bytes(a, {'d'}));
    s.process();
    close(a);
    s.process();
    EXPECT_EQ(s.recorder.events, (std::vector<Event>{data(0, {'d'}), gone(0)}));
    // The slot stays taken until its owner frees it; the dropped one is free again.
    int c = raw::connect_unix("abc");
    ASSERT_TRUE(raw::send_bytes(c, hello));
    s.process();
    EXPECT_EQ(raw::receive(c), (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(transport_server_disconnect_client(s.server, 0), TRANSPORT_ERROR_NO_ERROR);
    close(b);
    close(c);
}

TEST(ServerEvents, DisconnectedAlsoBeforeHandshakeEnds) {
    TestServer s("kavri-vlsp://svc", 1);
    ASSERT_EQ(s.created, TRANSPORT_ERROR_NO_ERROR);
    int fd = raw::connect_unix("svc");
    s.process();
    close(fd);
    s.process();
    s.process();
    EXPECT_EQ(s.recorder.events, (std::vector<Event>{gone(0)}));
}

// A raw peer past the plain handshake, in the server's slot 0; -1 when refused.
int plain_peer(TestServer& s, const char* name) {
    const int fd = raw::connect_unix(name);
    if (!raw::send_bytes(fd, cat({{0x11, 0x27, 0, 0}, raw::pid_bytes()}))) return -1;
    s.process();
    return raw::receive(fd) == Bytes{0, 0, 0, 0} ? fd : -1;
}

TEST(ServerEvents, SendToVanishedPeerFailsWithoutSigpipe) {
    TestServer s("kavri-vlsp://svc", 1);
    ASSERT_EQ(s.created, TRANSPORT_ERROR_NO_ERROR);
    const int fd = plain_peer(s, "svc");
    ASSERT_GE(fd, 0);
    close(fd);
    const char payload[] = "payload";
    // The default SIGPIPE action would end this process here.
    EXPECT_EQ(transport_server_send(s.server, payload, sizeof payload, 0, 100000),
              TRANSPORT_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(transport_server_disconnect_client(s.server, 0), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(transport_server_send(s.server, payload, sizeof payload, 0, 0),
              TRANSPORT_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(transport_server_send(s.server, payload, sizeof payload, 1, 0),
              TRANSPORT_ERROR_INVALID_PARAMETER);
}

// Only waiting for room in the peer's socket counts as waited: a send with room
// waited nothing; one to a peer that never reads waited its whole time-out.
TEST(ServerEvents, SendTellsHowLongItWaitedForTheReader) {
    TestServer s("kavri-vlsp://full", 1);
    ASSERT_EQ(s.created, TRANSPORT_ERROR_NO_ERROR);
    const int fd = plain_peer(s, "full");
    ASSERT_GE(fd, 0);
    const std::vector<char> block(4096, 'x');
    int64_t waited = -1;
    ASSERT_EQ(transport_server_send_waited(s.server, block.data(), block.size(), 0, 100000, &waited),
              TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(waited, 0);
    transport_error_t sent = TRANSPORT_ERROR_NO_ERROR;
    while (sent == TRANSPORT_ERROR_NO_ERROR) {
        waited = -1;
        sent = transport_server_send_waited(s.server, block.data(), block.size(), 0, 20000, &waited);
        if (sent == TRANSPORT_ERROR_NO_ERROR) {
            ASSERT_GE(waited, 0);
        }
    }
    EXPECT_EQ(sent, TRANSPORT_ERROR_TIMED_OUT);
    EXPECT_GE(waited, 20000);
    close(fd);
}

// ---- our client meets our server ---------------------------------------------------------

void pump(void* server) {
    auto* s = static_cast<TestServer*>(server);
    transport_server_process(s->server, Recorder::on_event, &s->recorder);
}

TEST(Meeting, PrpClientAndServerExchangeData) {
    TestServer s("kavri-prp://abc", 2);
    ASSERT_EQ(s.created, TRANSPORT_ERROR_NO_ERROR);
    ClientMemory memory;
    transport_client_t* client = nullptr;
    std::vector<Entry> entries;
    ASSERT_EQ(transport_client_create(&client, "kavri-prp://abc", TRANSPORT_MODE_PRP_COMMAND,
                                      kTimeoutUs, collect, &entries, pump, &s, memory.bytes,
                                      sizeof memory.bytes, kNoLog),
              TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(entries, (std::vector<Entry>{{0, 9, ""}, {1, 0, "sub"}, {2, 0, "ts"}}));
    ASSERT_EQ(transport_client_send(client, "up", 2, 100000), TRANSPORT_ERROR_NO_ERROR);
    pump(&s);
    ASSERT_FALSE(s.recorder.events.empty());
    EXPECT_EQ(s.recorder.events.back(), data(0, {'u', 'p'}));
    ASSERT_EQ(transport_server_send(s.server, "down", 4, 0, 100000), TRANSPORT_ERROR_NO_ERROR);
    std::string got;
    auto take = [](const void* d, size_t n, void* user) {
        static_cast<std::string*>(user)->append(static_cast<const char*>(d), n);
        return true;
    };
    transport_wait_object_t* wait_list[] = {transport_client_get_wait_object(client)};
    int index = -1;
    ASSERT_EQ(transport_wait(wait_list, 1, 1000000, &index), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(transport_client_receive(client, take, &got), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(got, "down");
    transport_client_destroy(client);
    pump(&s);
    EXPECT_EQ(s.recorder.events.back(), gone(0));
}

TEST(Meeting, AnswerOver256BytesFailsTheClient) {
    TestServer s("prp-internal://abc", 1);
    ASSERT_EQ(s.created, TRANSPORT_ERROR_NO_ERROR);
    s.recorder.string_1 = std::string(200, 'a');
    s.recorder.string_2 = std::string(60, 'b');
    ClientMemory memory;
    transport_client_t* client = nullptr;
    EXPECT_EQ(transport_client_create(&client, "prp-internal://abc", TRANSPORT_MODE_PRP_COMMAND,
                                      kTimeoutUs, nullptr, nullptr, pump, &s, memory.bytes,
                                      sizeof memory.bytes, kNoLog),
              TRANSPORT_ERROR_CONNECTION_FAILED);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(transport_client_destroy(client), TRANSPORT_ERROR_NO_ERROR);
}

TEST(Meeting, PlainHelloWithPrpModeFailsTheClient) {
    TestServer s("kavri-vlsp://svc", 1);
    ASSERT_EQ(s.created, TRANSPORT_ERROR_NO_ERROR);
    ClientMemory memory;
    transport_client_t* client = nullptr;
    EXPECT_EQ(transport_client_create(&client, "kavri-vlsp://svc", TRANSPORT_MODE_PRP_COMMAND,
                                      kTimeoutUs, nullptr, nullptr, pump, &s, memory.bytes,
                                      sizeof memory.bytes, kNoLog),
              TRANSPORT_ERROR_CONNECTION_FAILED);
    ASSERT_NE(client, nullptr);
    transport_client_destroy(client);
}

// ---- names, ports and refusals ------------------------------------------------------------

struct NameCase {
    const char* name;
    std::string url;
    transport_error_t client_result;  // against a raw server listening at `listen_as`
    transport_error_t server_result;
    std::string listen_as;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

std::vector<NameCase> name_cases() {
    const std::string n107(107, 'n'), n108(108, 'n');
    return {
        {"Internal107", "prp-internal://" + n107, TRANSPORT_ERROR_NO_ERROR,
         TRANSPORT_ERROR_NO_ERROR, n107},
        {"Internal108FailsAtBindOrConnect", "prp-internal://" + n108,
         TRANSPORT_ERROR_CONNECTION_FAILED, TRANSPORT_ERROR_INTERNAL, n107},
        {"Prp255FailsAtBindOrConnect", "kavri-prp://" + std::string(246, 'p'),
         TRANSPORT_ERROR_CONNECTION_FAILED, TRANSPORT_ERROR_INTERNAL, n107},
        {"Prp256OverflowsTheNameBuffer", "kavri-prp://" + std::string(247, 'p'),
         TRANSPORT_ERROR_INTERNAL, TRANSPORT_ERROR_INTERNAL, n107},
        {"Ktp256OverflowsTheNameBuffer", "kavri-ktp://" + std::string(250, 'k'),
         TRANSPORT_ERROR_INTERNAL, TRANSPORT_ERROR_INVALID_PARAMETER, n107},
    };
}

class NameLimits : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameLimits, FailWhereTheNameNoLongerFits) {
    const NameCase& c = GetParam();
    {
        TestServer s(c.url, 1);
        EXPECT_EQ(s.created, c.server_result);
        if (s.created != TRANSPORT_ERROR_NO_ERROR) s.server = nullptr;
    }
    raw::ScriptedServer peer(c.listen_as, {{1, 0, 0, 0}, cat({le32(1), text(""), text("")})});
    ClientMemory memory;
    transport_client_t* client = nullptr;
    EXPECT_EQ(transport_client_create(&client, c.url.c_str(), TRANSPORT_MODE_PRP_COMMAND,
                                      kTimeoutUs, nullptr, nullptr, raw::ScriptedServer::spin,
                                      &peer, memory.bytes, sizeof memory.bytes, kNoLog),
              c.client_result);
    if (c.client_result == TRANSPORT_ERROR_NO_ERROR) {
        transport_client_destroy(client);
    } else {
        EXPECT_EQ(client, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Names, NameLimits, ::testing::ValuesIn(name_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Names, ServerSocketNamesMatchTheirUrls) {
    const struct {
        const char* url;
        const char* socket;
    } cases[] = {{"kavri-prp://abc", "KAVRIPRP-abc"},
                 {"prp-internal://abc", "abc"},
                 {"prp-embedded://abc", "abc"},
                 {"kavri-vlsp://abc", "abc"},
                 {"kavri-mwsp://abc", "abc"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        TestServer s(c.url, 1);
        ASSERT_EQ(s.created, TRANSPORT_ERROR_NO_ERROR);
        int fd = raw::connect_unix(c.socket);
        EXPECT_GE(fd, 0);
        if (fd >= 0) close(fd);
    }
}

struct PortCase {
    transport_mode_t mode;
    uint16_t port;
    int type;
};

void PrintTo(const PortCase& c, std::ostream* os) { *os << c.mode << "->" << c.port; }

class QetTcpPorts : public ::testing::TestWithParam<PortCase> {};

TEST_P(QetTcpPorts, ModePicksPortAndSocketKind) {
    const PortCase& c = GetParam();
    int peer = raw::bind_ip(c.type, c.port);
    ASSERT_GE(peer, 0);
    raw::set_receive_timeout(peer, 2000);
    ClientMemory memory;
    transport_client_t* client = nullptr;
    ASSERT_EQ(transport_client_create(&client, "qet-tcp://127.0.0.1", c.mode, kTimeoutUs, nullptr,
                                      nullptr, nullptr, nullptr, memory.bytes,
                                      sizeof memory.bytes, kNoLog),
              TRANSPORT_ERROR_NO_ERROR);
    // No handshake: the first bytes on the wire are the caller's.
    ASSERT_EQ(transport_client_send(client, "ping", 4, 100000), TRANSPORT_ERROR_NO_ERROR);
    int conn = c.type == SOCK_STREAM ? accept(peer, nullptr, nullptr) : peer;
    ASSERT_GE(conn, 0);
    raw::set_receive_timeout(conn, 2000);
    EXPECT_EQ(raw::receive(conn), (Bytes{'p', 'i', 'n', 'g'}));
    if (conn != peer) close(conn);
    close(peer);
    transport_client_destroy(client);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, QetTcpPorts,
    ::testing::Values(PortCase{TRANSPORT_MODE_KTP_COMMAND, 4455, SOCK_STREAM},
                      PortCase{TRANSPORT_MODE_KTP_TIMESYNC, 4457, SOCK_DGRAM},
                      PortCase{TRANSPORT_MODE_KTP_RESERVED, 4459, SOCK_STREAM},
                      PortCase{TRANSPORT_MODE_PRP_COMMAND, 4453, SOCK_STREAM},
                      PortCase{TRANSPORT_MODE_PRP_SUBSCRIPTION, 4454, SOCK_STREAM}),
    [](const auto& info) { return "Port" + std::to_string(info.param.port); });

TEST(Refusals, ClientCreateResults) {
    const struct {
        const char* url;
        int32_t mode;
        transport_error_t result;
    } cases[] = {
        {"kprp-tcp://x", TRANSPORT_MODE_PRP_COMMAND, TRANSPORT_ERROR_INVALID_PARAMETER},
        {"http://x", TRANSPORT_MODE_PRP_COMMAND, TRANSPORT_ERROR_INVALID_PARAMETER},
        {"kavri-prp://x", 2, TRANSPORT_ERROR_INVALID_PARAMETER},
        {"kavri-prp://x", 20004, TRANSPORT_ERROR_INVALID_PARAMETER},
        {"qet-tcp://127.0.0.1", 0, TRANSPORT_ERROR_INVALID_PARAMETER},
        {"kavri-qvr-prp://x", TRANSPORT_MODE_PRP_COMMAND, TRANSPORT_ERROR_INTERNAL},
        {"kavri-binders-prp://x", TRANSPORT_MODE_PRP_COMMAND, TRANSPORT_ERROR_INTERNAL},
        // Nothing listens: a local connect is refused, an IP one fails its wait.
        {"prp-internal://nobody", TRANSPORT_MODE_PRP_COMMAND, TRANSPORT_ERROR_CONNECTION_FAILED},
        {"kavri-ktp://nobody", TRANSPORT_MODE_KTP_COMMAND, TRANSPORT_ERROR_CONNECTION_FAILED},
        {"qet-tcp://127.0.0.1", TRANSPORT_MODE_KTP_COMMAND, TRANSPORT_ERROR_INTERNAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " mode " + std::to_string(c.mode));
        ClientMemory memory;
        transport_client_t* client = nullptr;
        EXPECT_EQ(transport_client_create(&client, c.url, static_cast<transport_mode_t>(c.mode),
                                          kTimeoutUs, nullptr, nullptr, nullptr, nullptr,
                                          memory.bytes, sizeof memory.bytes, kNoLog),
                  c.result);
        EXPECT_EQ(client, nullptr);
    }
    ClientMemory memory;
    transport_client_t* client = nullptr;
    EXPECT_EQ(transport_client_create(&client, "kavri-prp://x", TRANSPORT_MODE_PRP_COMMAND, 0,
                                      nullptr, nullptr, nullptr, nullptr, memory.bytes,
                                      TRANSPORT_CLIENT_SIZE - 1, kNoLog),
              TRANSPORT_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(transport_client_create(&client, nullptr, TRANSPORT_MODE_PRP_COMMAND, 0, nullptr,
                                      nullptr, nullptr, nullptr, memory.bytes,
                                      sizeof memory.bytes, kNoLog),
              TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_client_destroy(nullptr), TRANSPORT_ERROR_INVALID_PARAMETER);
}

TEST(Refusals, ServerCreateResults) {
    const struct {
        const char* url;
        int clients;
        size_t memory;
        transport_error_t result;
    } cases[] = {
        {"kavri-ktp://x", 1, TRANSPORT_SERVER_SIZE(1), TRANSPORT_ERROR_INVALID_PARAMETER},
        {"qet-tcp://127.0.0.1", 1, TRANSPORT_SERVER_SIZE(1), TRANSPORT_ERROR_INVALID_PARAMETER},
        {"kprp-tcp://x", 1, TRANSPORT_SERVER_SIZE(1), TRANSPORT_ERROR_INVALID_PARAMETER},
        {"kavri-qvr-prp://x", 1, TRANSPORT_SERVER_SIZE(1), TRANSPORT_ERROR_INTERNAL},
        {"kavri-binders-prp://x", 1, TRANSPORT_SERVER_SIZE(1), TRANSPORT_ERROR_INTERNAL},
        {"kavri-prp://x", 0, TRANSPORT_SERVER_SIZE(1), TRANSPORT_ERROR_INVALID_PARAMETER},
        {"kavri-prp://x", 2, TRANSPORT_SERVER_SIZE(2) - 1, TRANSPORT_ERROR_BUFFER_TOO_SMALL},
        {"kavri-prp://x", 2, TRANSPORT_SERVER_SIZE(2), TRANSPORT_ERROR_NO_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        ServerMemory memory(2);
        transport_server_t* server = nullptr;
        EXPECT_EQ(transport_server_create(&server, c.url, TRANSPORT_MODE_PRP_COMMAND, c.clients,
                                          memory.data(), c.memory, kNoLog),
                  c.result);
        if (c.result == TRANSPORT_ERROR_NO_ERROR) {
            EXPECT_EQ(transport_server_destroy(server), TRANSPORT_ERROR_NO_ERROR);
        } else {
            EXPECT_EQ(server, nullptr);
        }
    }
    transport_server_t* server = nullptr;
    int fd = 0;
    EXPECT_EQ(transport_server_get_fd(server, "x", &fd), TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_server_destroy(nullptr), TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_server_get_wait_object(nullptr), nullptr);
}

TEST(PeerErrors, ClientReceiveReportsPeerClosing) {
    raw::ScriptedServer peer("KAVRI-x");
    ClientMemory memory;
    transport_client_t* client = nullptr;
    ASSERT_EQ(transport_client_create(&client, "kavri-ktp://x", TRANSPORT_MODE_KTP_COMMAND,
                                      kTimeoutUs, nullptr, nullptr, nullptr, nullptr, memory.bytes,
                                      sizeof memory.bytes, kNoLog),
              TRANSPORT_ERROR_NO_ERROR);
    peer.pump_until(1);
    ASSERT_GE(peer.conn, 0);
    ASSERT_TRUE(raw::send_bytes(peer.conn, {'a', 'b'}));
    std::string got;
    auto take = [](const void* d, size_t n, void* user) {
        static_cast<std::string*>(user)->append(static_cast<const char*>(d), n);
        return false;
    };
    transport_wait_object_t* list[] = {transport_client_get_wait_object(client)};
    ASSERT_EQ(transport_wait(list, 1, 1000000, nullptr), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(transport_client_receive(client, take, &got), TRANSPORT_ERROR_OPERATION_ABORTED);
    EXPECT_EQ(got, "ab");
    EXPECT_EQ(transport_client_receive(client, take, &got), TRANSPORT_ERROR_NO_ERROR);
    close(peer.conn);
    peer.conn = -2;
    EXPECT_EQ(transport_client_receive(client, take, &got), TRANSPORT_ERROR_CONNECTION_FAILED);
    EXPECT_EQ(transport_client_receive(nullptr, take, &got), TRANSPORT_ERROR_INVALID_PARAMETER);
    transport_client_destroy(client);
}


// The kernel names the process that listens, not this one: the listener lives
// in a child until it is killed.
TEST(PeerCredentials, LocalClientNamesTheListeningProcess) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        const char listening = raw::listen_unix("KAVRI-creds") >= 0 ? 1 : 0;
        if (write(ready[1], &listening, 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(ready[1]);
    char listening = 0;
    const bool started = read(ready[0], &listening, 1) == 1 && listening == 1;
    close(ready[0]);

    ClientMemory memory;
    transport_client_t* client = nullptr;
    transport_error_t created = TRANSPORT_ERROR_INTERNAL;
    if (started) {
        created = transport_client_create(&client, "kavri-ktp://creds", TRANSPORT_MODE_KTP_COMMAND,
                                          kTimeoutUs, nullptr, nullptr, nullptr, nullptr,
                                          memory.bytes, sizeof memory.bytes, kNoLog);
    }
    transport_peer_credentials_t peer;
    std::memset(&peer, 0xA5, sizeof peer);
    const transport_error_t asked = created == TRANSPORT_ERROR_NO_ERROR
                                        ? transport_client_get_peer_credentials(client, &peer)
                                        : TRANSPORT_ERROR_INTERNAL;
    if (client != nullptr) transport_client_destroy(client);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    ASSERT_TRUE(started);
    ASSERT_EQ(created, TRANSPORT_ERROR_NO_ERROR);
    ASSERT_EQ(asked, TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(peer.process_id, child);
    EXPECT_NE(peer.process_id, getpid());
    EXPECT_EQ(peer.user_id, getuid());
    EXPECT_EQ(peer.group_id, getgid());
}

TEST(PeerCredentials, RefusedWithoutALocalSocket) {
    transport_peer_credentials_t peer;
    EXPECT_EQ(transport_client_get_peer_credentials(nullptr, &peer), TRANSPORT_ERROR_INVALID_PARAMETER);

    raw::ScriptedServer local("KAVRI-here");
    ClientMemory local_memory;
    transport_client_t* client = nullptr;
    ASSERT_EQ(transport_client_create(&client, "kavri-ktp://here", TRANSPORT_MODE_KTP_COMMAND,
                                      kTimeoutUs, nullptr, nullptr, nullptr, nullptr,
                                      local_memory.bytes, sizeof local_memory.bytes, kNoLog),
              TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(transport_client_get_peer_credentials(client, nullptr), TRANSPORT_ERROR_INVALID_PARAMETER);
    // This process listens here.
    ASSERT_EQ(transport_client_get_peer_credentials(client, &peer), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(peer.process_id, getpid());
    transport_client_destroy(client);

    int listener = raw::bind_ip(SOCK_STREAM, 4455);
    ASSERT_GE(listener, 0);
    ClientMemory ip_memory;
    transport_client_t* ip_client = nullptr;
    ASSERT_EQ(transport_client_create(&ip_client, "qet-tcp://127.0.0.1", TRANSPORT_MODE_KTP_COMMAND,
                                      kTimeoutUs, nullptr, nullptr, nullptr, nullptr, ip_memory.bytes,
                                      sizeof ip_memory.bytes, kNoLog),
              TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(transport_client_get_peer_credentials(ip_client, &peer), TRANSPORT_ERROR_INVALID_PARAMETER);
    transport_client_destroy(ip_client);
    close(listener);
}

}  // namespace

// ---- what the server can tell of a client's peer ----------------------------------------

// The process that connected, as the kernel recorded it; a forked child here.
TEST(ServerPeers, CredentialsNameTheConnectingProcess) {
    TestServer s("kavri-vlsp://peers", 2);
    ASSERT_EQ(s.created, TRANSPORT_ERROR_NO_ERROR);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        const int fd = raw::connect_unix("peers");
        const char connected = fd >= 0 ? 1 : 0;
        if (write(ready[1], &connected, 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(ready[1]);
    char connected = 0;
    ASSERT_EQ(read(ready[0], &connected, 1), 1);
    close(ready[0]);
    const int own = raw::connect_unix("peers");
    ASSERT_GE(own, 0);
    s.process();  // accepts both; the order of the slots is the order of arrival
    transport_peer_credentials_t first, second;
    const transport_error_t a = transport_server_get_client_peer_credentials(s.server, 0, &first);
    const transport_error_t b = transport_server_get_client_peer_credentials(s.server, 1, &second);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_EQ(connected, 1);
    ASSERT_EQ(a, TRANSPORT_ERROR_NO_ERROR);
    ASSERT_EQ(b, TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(first.process_id, child);
    EXPECT_EQ(second.process_id, getpid());
    EXPECT_EQ(first.user_id, getuid());
    transport_peer_credentials_t none;
    EXPECT_EQ(transport_server_get_client_peer_credentials(s.server, 2, &none), TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_server_get_client_peer_credentials(nullptr, 0, &none), TRANSPORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(transport_server_disconnect_client(s.server, 0), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_EQ(transport_server_get_client_peer_credentials(s.server, 0, &none), TRANSPORT_ERROR_INVALID_PARAMETER);
    close(own);
}

// Closed is known without reading, also before DISCONNECTED was reported; after
// a failed send the server can no longer tell, and says the peer may be there.
TEST(ServerPeers, ClosedPeerSeenWithoutReading) {
    TestServer s("kavri-vlsp://closing", 2);
    ASSERT_EQ(s.created, TRANSPORT_ERROR_NO_ERROR);
    const int stays = raw::connect_unix("closing");
    const int leaves = raw::connect_unix("closing");
    ASSERT_GE(stays, 0);
    ASSERT_GE(leaves, 0);
    s.process();
    EXPECT_FALSE(transport_server_client_peer_closed(s.server, 0));
    EXPECT_FALSE(transport_server_client_peer_closed(s.server, 1));
    ASSERT_TRUE(raw::send_bytes(leaves, {1, 2, 3}));  // unread bytes do not hide the close
    close(leaves);
    EXPECT_TRUE(transport_server_client_peer_closed(s.server, 1));
    EXPECT_FALSE(transport_server_client_peer_closed(s.server, 0));
    const char payload[] = "payload";
    EXPECT_NE(transport_server_send(s.server, payload, sizeof payload, 1, 0), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_FALSE(transport_server_client_peer_closed(s.server, 1));
    EXPECT_EQ(transport_server_disconnect_client(s.server, 1), TRANSPORT_ERROR_NO_ERROR);
    EXPECT_TRUE(transport_server_client_peer_closed(s.server, 1));  // no connection
    EXPECT_TRUE(transport_server_client_peer_closed(nullptr, 0));
    close(stays);
}
