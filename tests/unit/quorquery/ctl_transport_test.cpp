// The transport against the in-process fake daemon: request octets,
// signing, reassembly, error codes, retries and what replies' MACs show.
#include <openssl/obj_mac.h>

#include <chrono>

#include "quor/authreadkeys.h"
#include "quor/control_message.h"
#include "quor/wire_bytes.h"
#include "quorquery_test_support.h"

using namespace quorquery;
using namespace quorquery_test;
using fakectl::datagram;
using fakectl::request;

namespace {

// Runs single transactions of the control protocol against an in-process fake, from the octets
// sent to the code and data handed back. Each test sets the fields of xport it cares about,
// attaches a fake that shapes the replies, and calls query(), which drives doquery() and gathers
// code, status, data and printed text in one result.
class Transport : public QuorqueryTest {
  protected:
    // One readvar transaction, its code and data.
    struct result {
        int code;
        std::string data;
        std::uint16_t status;
        captured io;
    };
    result query(int opcode = CTL_OP_READVAR, associd_t associd = 0, bool auth = false,
                 const std::string& q = "") {
        result r{};
        r.io = capture([&] {
            std::size_t dsize = 0;
            const char* datap = nullptr;
            r.code = doquery(opcode, associd, auth, q.size(), q.data(), &r.status, &dsize, &datap);
            // The data is copied out only for code 0; after a failure r.data stays empty, and
            // dsize and datap are not read.
            if (r.code == 0) r.data.assign(datap, dsize);
        });
        return r;
    }
};

// Makes n letters that cycle with period 26. Fragments of 10 octets then begin with a, k, u and so
// on, so a fragment put in the wrong place changes the text and the comparison notices.
std::string text_of(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += char('a' + i % 26);
    return s;
}

TEST_F(Transport, UnsignedRequestOctets) {
    // The number is advanced before sending, so 0x1233 here gives 0x1234 in the request.
    xport.sequence = 0x1233;
    xport.pktversion = 4;
    const auto log = fakectl::attach_memory_fake(text_replies{"x=1\r\n"});
    const result r = query(CTL_OP_READVAR, 0x0102, false, "abc");
    ASSERT_EQ(r.code, 0);
    ASSERT_EQ(log->count(), 1u);
    // 0x26 is version 4 in bits 3 to 5 (4 << 3 = 0x20) plus mode 6. Then come opcode 2, the
    // sequence number, a zero status, association 0x0102, offset 0 and count 3. The count leaves
    // out the final zero octet, which pads 15 octets to 16.
    const datagram expect = {0x26, 0x02, 0x12, 0x34, 0x00, 0x00, 0x01, 0x02,
                             0x00, 0x00, 0x00, 0x03, 'a',  'b',  'c',  0x00};
    EXPECT_EQ(log->requests()[0].bytes, expect);
}

TEST_F(Transport, SignedRequestOctets) {
    xport.sequence = 7;
    xport.info_auth_keyid = 5;
    ASSERT_TRUE(authusekey(5, NID_md5, "secret"));
    authtrust(5, 1);
    const auto log = fakectl::attach_memory_fake([](const request& r) {
        fakectl::reply_options o;
        o.mac_key = 5;
        return fakectl::make_reply(r, "done", o);
    });
    const result r = query(CTL_OP_WRITEVAR, 0, true, "abc");
    ASSERT_EQ(r.code, 0) << r.io.err;
    EXPECT_EQ(r.data, "done");
    const request req = log->requests().at(0);
    // 12 + 3 padded to 16 (already a multiple of 8), key ID, 16-octet digest.
    ASSERT_EQ(req.bytes.size(), 16u + 4 + 16);
    EXPECT_EQ(req.bytes[1], CTL_OP_WRITEVAR);
    EXPECT_EQ(get_be16(req.bytes, 2), 8);
    EXPECT_EQ(req.keyid, 5u);
    // The signed part is the first 16 octets; the 20 after it are the 4-octet key ID and the
    // 16-octet digest.
    EXPECT_TRUE(authdecrypt(5, req.bytes, 16, 20));
}

TEST_F(Transport, RequestSizeLimit) {
    const auto log = fakectl::attach_memory_fake(text_replies{"ok"});
    // 468 octets of request data is the most that is accepted. One more is refused locally with
    // code 1 and a message, before anything reaches the channel.
    EXPECT_EQ(query(CTL_OP_READVAR, 0, false, std::string(468, 'q')).code, 0);
    const result too_big = query(CTL_OP_READVAR, 0, false, std::string(469, 'q'));
    EXPECT_EQ(too_big.code, 1);
    EXPECT_EQ(too_big.io.err, "***Internal error!  qsize (469) too large\n");
    EXPECT_EQ(log->count(), 1u); // nothing sent for the second
}

TEST_F(Transport, Reassembly) {
    const std::string text = text_of(1000);
    // 1000 octets in pieces of 100 make ten fragments, numbered 0 to 9. The reversed case delivers
    // the end of the text first, so the total length is known before the start has arrived; the
    // last case sends fragments 3 and 9 a second time among the others.
    struct Case {
        const char* what;
        fakectl::reply_options o;
        int code;
    } cases[] = {
        {"in order", {.frag_size = 100}, 0},
        {"reversed", {.frag_size = 100, .order = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}}, 0},
        {"duplicates", {.frag_size = 100, .dup = {0, 4, 9}}, 0},
        {"shuffled twice", {.frag_size = 100, .order = {3, 1, 9, 0, 2, 8, 4, 5, 6, 7, 3, 9}}, 0},
    };
    for (const Case& c : cases) {
        fakectl::attach_memory_fake(text_replies{text, c.o});
        const result r = query();
        EXPECT_EQ(r.code, c.code) << c.what;
        EXPECT_EQ(r.data, text) << c.what;
    }
}

TEST_F(Transport, FragmentLimits) {
    // 32 fragments fill the list; a 33rd is too much.
    fakectl::attach_memory_fake(text_replies{text_of(32 * 10), {.frag_size = 10}});
    // The limit is on the number of fragments: 33 of 10 octets hold just 330 octets, far below the
    // size limit, and still fail.
    EXPECT_EQ(query().code, 0);
    fakectl::attach_memory_fake(text_replies{text_of(33 * 10), {.frag_size = 10}});
    const result r = query();
    EXPECT_EQ(r.code, ERR_TOOMUCH);
    EXPECT_EQ(r.io.err, "***Buffer size exceeded for returned data\n");
}

TEST_F(Transport, HostileFragments) {
    // A fragment ending beyond 15360 octets is refused before any copy.
    fakectl::attach_memory_fake([](const request& r) {
        std::vector<datagram> v = fakectl::make_reply(r, "abcd");
        // 15358 + 4 = 15362, two octets past the 15360 allowed, although the payload itself is
        // tiny.
        put_be16(v[0], CTL_OFF_OFFSET, 15358);
        return v;
    });
    EXPECT_EQ(query().code, ERR_TOOMUCH);

    // A count beyond the datagram: incomplete, then the retry.
    fakectl::attach_memory_fake([](const request& r) {
        std::vector<datagram> v = fakectl::make_reply(r, "abcd");
        put_be16(v[0], CTL_OFF_COUNT, 400);
        return v;
    });
    const result r = query();
    EXPECT_EQ(r.code, ERR_INCOMPLETE);
    EXPECT_EQ(r.io.out, "Response packet claims 400 octets payload, above 4 received\n"
                        "Response packet claims 400 octets payload, above 4 received\n");

    // Strays, wrong modes, short and unpadded datagrams, overlaps: all
    // ignored, and the real fragments still make the reply.
    fakectl::attach_memory_fake([](const request& r) {
        std::vector<datagram> good = fakectl::make_reply(r, text_of(30), {.frag_size = 10});
        std::vector<datagram> v;
        v.push_back({});
        // One octet short of the 12-octet header.
        v.push_back(datagram(11, 0));
        v.push_back(fakectl::make_reply(r, "zz", {.sequence_delta = 1})[0]);
        v.push_back(fakectl::make_reply(r, "zz", {.opcode = 9})[0]);
        datagram req_bit = good[0];
        req_bit[1] &= static_cast<std::uint8_t>(~CTL_RESPONSE);
        v.push_back(req_bit);
        datagram mode = good[0];
        // The mode is the low three bits of the first octet; 3 replaces 6.
        mode[0] = static_cast<std::uint8_t>((mode[0] & ~7) | 3);
        v.push_back(mode);
        datagram version = good[0];
        version[0] = static_cast<std::uint8_t>(version[0] & ~0x38);
        v.push_back(version);
        datagram unpadded = good[1];
        unpadded.push_back(0);
        v.push_back(unpadded);
        // The middle fragment is held from here on, so the overlapping ones that follow collide
        // with it: octets 15 to 20 run into its tail, 5 to 10 into its head.
        v.push_back(good[1]);
        datagram overlap = fakectl::make_fragment(r, {}, "xxxxxx", 15, true);
        v.push_back(overlap);
        v.push_back(fakectl::make_fragment(r, {}, "xxxxxx", 5, true));
        v.push_back(fakectl::make_fragment(r, {}, "", 40, true));
        v.push_back(good[2]);
        v.push_back(good[2]); // a second last fragment
        // The opening fragment comes last, so the reply cannot be complete until everything ahead
        // of it has been read and judged.
        v.push_back(good[0]);
        return v;
    });
    const result ok = query();
    EXPECT_EQ(ok.code, 0);
    EXPECT_EQ(ok.data, text_of(30));
}

TEST_F(Transport, ErrorCodes) {
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {1, "***Server disallowed request (authentication?)\n"},
        {2, "***Server reports a bad format request packet\n"},
        {3, "***Server reports a bad opcode in request\n"},
        {4, "***Association ID 42 unknown to server\n"},
        {5, "***A request variable unknown to the server\n"},
        {6, "***Server indicates a request variable was bad\n"},
        {7, "***Server returns unknown error code 7\n"},
        {0, "***Server returned an unspecified error\n"},
    };
    for (const Case& c : cases) {
        const auto log = fakectl::attach_memory_fake([&](const request& r) {
            return std::vector<datagram>{fakectl::make_error(r, c.code, true)};
        });
        const result r = query(CTL_OP_READVAR, 42);
        // Code 0 would read as success to the caller, so an error reply carrying 0 becomes
        // ERR_UNSPEC. Other codes are handed back unchanged, including 7, which has no text of its
        // own.
        EXPECT_EQ(r.code, c.code == 0 ? ERR_UNSPEC : c.code);
        EXPECT_EQ(r.io.err, c.text);
        EXPECT_EQ(log->count(), 1u); // no retry after an error
    }
}

TEST_F(Transport, SilenceRetriesOnce) {
    const auto log =
        fakectl::attach_memory_fake([](const request&) { return std::vector<datagram>{}; });
    const std::uint16_t seq = xport.sequence;
    const result r = query();
    EXPECT_EQ(r.code, ERR_TIMEOUT);
    EXPECT_EQ(r.io.err, "127.0.0.1: timed out, nothing received\n***Request timed out\n");
    const auto reqs = log->requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The cast brings the sum, computed as int, back to 16 bits, so 65535 is followed by 0.
    EXPECT_EQ(reqs[0].header.sequence, std::uint16_t(seq + 1));
    EXPECT_EQ(reqs[1].header.sequence, std::uint16_t(seq + 1)); // a time-out keeps the number
}

// A host that never stops sending junk: a datagram is always ready. Past a
// generous limit the test fails instead of feeding the wait on.
class junk_channel final : public ctl_channel {
  public:
    int send(std::span<const std::uint8_t>) override {
        ++sent;
        return 0;
    }
    // Reports data at once and ignores the time allowed, so the wait can end in a time-out only if
    // the transport keeps its own deadline. The 60-second check turns an endless loop into a test
    // failure.
    wait_result wait(timeval) override {
        if (std::chrono::steady_clock::now() - start_ > std::chrono::seconds(60)) {
            ADD_FAILURE() << "the wait went on while junk kept coming";
            return wait_result::failed;
        }
        return wait_result::ready;
    }
    long recv(std::span<std::uint8_t> buf) override {
        // The low three bits of 0x97 are 7, not the control mode 6, and 4 octets are less than a
        // header, so this cannot count as part of a reply.
        buf[0] = 0x97;
        return 4;
    }
    int sent = 0;

  private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

TEST_F(Transport, EndlessJunkDoesNotPutOffTheTimeOut) {
    auto chan = std::make_unique<junk_channel>();
    // The channel moves into xport below; this pointer stays valid while xport owns it and is
    // needed to read the send count at the end.
    const junk_channel* c = chan.get();
    xport.channel = std::move(chan);
    xport.havehost = true;
    xport.currenthost = "127.0.0.1";
    xport.tvout = {0, 200 * 1000};
    const result r = query();
    EXPECT_EQ(r.code, ERR_TIMEOUT);
    EXPECT_EQ(r.io.err, "127.0.0.1: timed out, nothing received\n***Request timed out\n");
    EXPECT_EQ(c->sent, 2); // the one retry after silence
}

TEST_F(Transport, IncompleteAdvancesSequence) {
    int n = 0;
    const auto log = fakectl::attach_memory_fake([&](const request& r) {
        ++n;
        return fakectl::make_reply(r, text_of(30), {.frag_size = 10, .drop = {1}});
    });
    const result r = query();
    EXPECT_EQ(r.code, ERR_INCOMPLETE);
    EXPECT_EQ(r.io.err, "127.0.0.1: timed out with incomplete data\n"
                        "***Response from server was incomplete\n");
    const auto reqs = log->requests();
    ASSERT_EQ(reqs.size(), 2u);
    // Unlike the retry after silence, this one takes a new sequence number. Late fragments of the
    // first answer then carry the wrong number and cannot mix with the second.
    EXPECT_EQ(reqs[1].header.sequence, std::uint16_t(reqs[0].header.sequence + 1));

    // The first answer incomplete, the retry whole: success.
    int calls = 0;
    fakectl::attach_memory_fake([&](const request& r) {
        return fakectl::make_reply(r, text_of(30),
                                   {.frag_size = 10, .drop = {calls++ == 0 ? 1 : 99}});
    });
    EXPECT_EQ(query().code, 0);
}

TEST_F(Transport, RepliesAreTakenWhateverTheirMac) {
    xport.info_auth_keyid = 5;
    ASSERT_TRUE(authusekey(5, NID_md5, "secret"));
    authtrust(5, 1);
    // Key 6 is loaded and trusted just like key 5 but is not the key of the request. The other-key
    // case relies on this: its MAC is still reported as made with an unknown key.
    ASSERT_TRUE(authusekey(6, NID_md5, "other"));
    authtrust(6, 1);
    // At debug level 3 the MAC behind the data is shown and judged; the
    // reply counts either way.
    struct Case {
        const char* what;
        fakectl::reply_options o;
        const char* shown; // the verdict at debug level 3, "" for none
    } cases[] = {
        {"good MAC", {.mac_key = 5}, "Authenticated with keyid 5\nAuth okay!\n"},
        {"no MAC", {}, ""},
        {"forged MAC",
         {.mac_key = 5, .forge_mac = true},
         "Authenticated with keyid 5\nAuth failed!\n"},
        {"other key", {.mac_key = 6}, "Authenticated with keyid 6\nWe don't know that key\n"},
        // What the daemon sends when the request's key did not verify.
        {"key 0 alone", {.key0_mac = true}, "Authenticated with keyid 0\nAuth failed!\n"},
    };
    for (const Case& c : cases) {
        for (const int level : {0, 3}) {
            SCOPED_TRACE(std::string(c.what) + " at debug " + std::to_string(level));
            debug = level;
            fakectl::attach_memory_fake(text_replies{"v=1", c.o});
            const result r = query(CTL_OP_WRITEVAR, 0, true);
            debug = 0;
            EXPECT_EQ(r.code, 0);
            EXPECT_EQ(r.data, "v=1");
            const bool shown =
                r.io.out.find("Packet shows signs of authentication") != std::string::npos;
            EXPECT_EQ(shown, level == 3 && *c.shown != '\0') << r.io.out;
            if (level == 3) {
                EXPECT_NE(r.io.out.find(c.shown), std::string::npos) << r.io.out;
            }
        }
    }
    // always_auth signs every request; an unsigned reply is still taken.
    xport.always_auth = true;
    const auto log = fakectl::attach_memory_fake(text_replies{"v=1"});
    // query() asks for no signature here, so the MAC on the request comes from always_auth alone.
    EXPECT_EQ(query().code, 0);
    EXPECT_TRUE(log->requests().at(0).has_mac());
}

TEST_F(Transport, MacOfAnotherLength) {
    // (The key ID and password prompts read the terminal: the pty test
    // covers them.)
    fakectl::attach_memory_fake(text_replies{"v=1"});
    xport.info_auth_keyid = 9;
    ASSERT_TRUE(authusekey(9, NID_sha1, "secret"));
    authtrust(9, 1);
    // A SHA-1 digest has 20 octets, so with the key ID the MAC takes 24 where 4 + 16 = 20 is
    // expected. The mismatch ends the request with code 1.
    const result r = query(CTL_OP_WRITEVAR, 0, true);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.io.err, "24 octet MAC, 20 expected with 16 octet digest\n");
}

TEST_F(Transport, NoHostAndSeveralHosts) {
    const result none = query();
    EXPECT_EQ(none.code, -1);
    EXPECT_EQ(none.io.err, "***No host open, use `host' command\n");
    // With more than one host given, error texts are prefixed with the server. The name shown is
    // that of the attached host, hostb, not one from this list.
    prog.chosts = {{"a", AF_UNSPEC}, {"b", AF_UNSPEC}};
    fakectl::attach_memory_fake(
        [](const request& r) { return std::vector<datagram>{fakectl::make_error(r, 5)}; }, "hostb");
    EXPECT_EQ(query().io.err, "server=hostb ***A request variable unknown to the server\n");
}

TEST_F(Transport, ReassemblyDebugTexts) {
    // The fragments held are listed after an incomplete reply at debug 1.
    debug = 1;
    fakectl::attach_memory_fake(text_replies{text_of(30), {.frag_size = 10, .drop = {1}}});
    const result r = query();
    // Each row gives index, start, end and size. The step from 10 to 20 between the two rows is
    // the dropped fragment 1; the final fragment did arrive, so the total length was known.
    EXPECT_NE(r.io.out.find("ERR_INCOMPLETE: Received fragments:\n"
                            " 0:     0    10\t 10 octets\n"
                            " 1:    20    30\t 10 octets\n"
                            "last fragment received\n"),
              std::string::npos);
}

} // namespace
