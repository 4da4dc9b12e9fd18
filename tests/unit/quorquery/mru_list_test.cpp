// MRU list retrieval against the fake daemon's MRU answers: one request
// for a few clients, the resynchronisation and its restarts, the limits
// adapting both ways, the nonce's reuse, the display's sorts and flags,
// and the daemon's inconsistent answers.
#include <algorithm>
#include <csignal>
#include <sstream>

#include "fake_mru.h"
#include "quor/control_message.h"
#include "quorquery_test_support.h"

using namespace quorquery;
using namespace quorquery_test;
using fakectl::datagram;
using fakectl::mru_fake;
using fakectl::request;

namespace {

// Row n of an answer for entry e.
std::string row_text(int n, const mru_fake::entry& e) {
    // Each field carries the row number as a suffix, and the text ends in a comma and a blank so
    // that further rows or a closing now= can be appended directly.
    const std::string i = std::to_string(n);
    char rs[16];
    std::snprintf(rs, sizeof rs, "0x%x", e.rs);
    return "addr." + i + "=" + e.addr + ", last." + i + "=" + mru_fake::ts(e.last) + ", first." +
           i + "=" + mru_fake::ts(e.first) + ", ct." + i + "=" + std::to_string(e.ct) + ", mv." +
           i + "=" + std::to_string(e.mv) + ", rs." + i + "=" + rs + ", ";
}

const char* const HEADER =
    "lstint avgint rstr r m v  count rport remote address\n"
    "==============================================================================\n";

// Drives the mrulist command against a simulated daemon. A test fills fake->list with entries, or
// sets fake->hook to shape the answers by hand, then calls attach() and run(). The hook gets the
// request and its index among the MRU requests, counted from 0; an empty vector from it leaves the
// answer to the fake itself. What the client asked for can be read from fake->mru_requests and
// fake->nonce_seen.
class Mru : public QuorqueryTest {
  protected:
    void SetUp() override {
        QuorqueryTest::SetUp();
        // The retrieval limits live in this program-wide object, so each test begins with fresh
        // ones. EndlessListEndsAtItsBounds also calls SetUp() itself for this reset.
        mrustate = mru_program_state{};
        fake = std::make_shared<mru_fake>();
    }
    void attach() {
        // The handler holds its own reference to this fake, so replacing the member later, as
        // InconsistentAnswers does, neither changes nor destroys the one already attached.
        auto f = fake;
        log = fakectl::attach_memory_fake([f](const request& r) { return (*f)(r); });
    }
    // n clients 10.0.0.1 ... each seen ct times between first and last.
    void clients(int n) {
        // Every client spans 900 seconds from first to last, so its average interval is 900 /
        // count: 900, 450, 300 for the first three. Each entry is 10 seconds newer than the one
        // before. 3 | (4 << 3) is 35, mode 3 and version 4.
        for (int i = 0; i < n; ++i)
            fake->list.push_back({"10.0.0." + std::to_string(i + 1) + ":123",
                                  fake->now - 1000 + 10 * i, fake->now - 100 + 10 * i, 1 + i,
                                  3 | (4 << 3), 0});
    }
    std::shared_ptr<mru_fake> fake;
    std::shared_ptr<fakectl::request_log> log;
};

TEST_F(Mru, FewClientsOneRequest) {
    clients(3);
    // With 0x20 alone the r column shows L; with 0x400 added it shows K, so the second flag wins
    // over the first. The untouched entry has 0 and shows a dot.
    fake->list[1].rs = 0x20;
    fake->list[2].rs = 0x420;
    attach();
    const captured c = run("mrulist");
    EXPECT_EQ(c.err, "Ctrl-C will stop MRU retrieval and display partial results.\n"
                     "\rRetrieved 3 unique MRU entries and 0 updates.\n");
    EXPECT_EQ(c.out, std::string(HEADER) + "    80    300  420 K 3 4      3   123 10.0.0.3\n"
                                           "    90    450   20 L 3 4      2   123 10.0.0.2\n"
                                           "   100    900    0 . 3 4      1   123 10.0.0.1\n");
    ASSERT_EQ(fake->mru_requests.size(), 1u);
    EXPECT_EQ(fake->mru_requests[0], "nonce=fab1, frags=32");
}

TEST_F(Mru, Sorts) {
    fake->list = {
        {"10.0.0.9:123", fake->now - 900, fake->now - 10, 3, 3, 0},   // avg 296.7
        {"[::1]:123", fake->now - 600, fake->now - 300, 1, 3, 0},     // avg 300
        {"10.0.0.2:500", fake->now - 400, fake->now - 100, 10, 3, 0}, // avg 30
        {"10.0.0.10:123", fake->now - 330, fake->now - 30, 1, 3, 0},  // avg 300, later last
    };
    attach();
    // The remote addresses in the order shown.
    const auto order = [&](const std::string& line) {
        std::istringstream in(run(line).out);
        std::string row;
        std::string ids;
        // The first two lines are the header. The address is whatever follows the last blank of a
        // row, since the port has a column of its own.
        for (int n = 0; std::getline(in, row); ++n)
            if (n >= 2) ids += row.substr(row.rfind(' ') + 1) + " ";
        return ids;
    };
    EXPECT_EQ(order("mrulist"), "10.0.0.10 10.0.0.2 ::1 10.0.0.9 ");
    EXPECT_EQ(order("mrulist sort=lstint"), "10.0.0.10 10.0.0.2 ::1 10.0.0.9 ");
    EXPECT_EQ(order("mrulist sort=-lstint"), "10.0.0.9 ::1 10.0.0.2 10.0.0.10 ");
    EXPECT_EQ(order("mrulist sort=avgint"), "10.0.0.2 10.0.0.9 10.0.0.10 ::1 ");
    EXPECT_EQ(order("mrulist sort=-avgint"), "::1 10.0.0.10 10.0.0.9 10.0.0.2 ");
    EXPECT_EQ(order("mrulist sort=addr"), "10.0.0.2 10.0.0.9 10.0.0.10 ::1 ");
    EXPECT_EQ(order("mrulist sort=-addr"), "::1 10.0.0.10 10.0.0.9 10.0.0.2 ");
    EXPECT_EQ(order("mrulist sort=count"), "10.0.0.10 ::1 10.0.0.9 10.0.0.2 ");
    EXPECT_EQ(order("mrulist sort=-count"), "10.0.0.2 10.0.0.9 10.0.0.10 ::1 ");
    EXPECT_EQ(order("mrulist sort=nonsense"), "10.0.0.10 10.0.0.2 ::1 10.0.0.9 ");

    // Fractions of a second count: 10.0.0.7 is heard over 9.2 s (shown as
    // 9), 10.0.0.8 over 9.9 s (shown as 10), although their whole seconds
    // differ by 10 and by 9.
    const auto stamp = [&](int ago, std::uint32_t frac) {
        char b[32];
        std::snprintf(b, sizeof b, "0x%08x.%08x", fake->now - std::uint32_t(ago), frac);
        return std::string(b);
    };
    // The rows go from the older last to the newer, and last.newest repeats the last of the final
    // row; a different value would end the retrieval as inconsistent.
    const std::string rows =
        "addr.0=10.0.0.8:123, last.0=" + stamp(91, 0xe6666666) + ", first.0=" + stamp(100, 0) +
        ", ct.0=1, mv.0=35, rs.0=0x0, addr.1=10.0.0.7:123, last.1=" + stamp(90, 0x1999999a) +
        ", first.1=" + stamp(100, 0xe6666666) +
        ", ct.1=1, mv.1=35, rs.1=0x0, now=" + mru_fake::ts(fake->now) +
        ", last.newest=" + stamp(90, 0x1999999a);
    fake->hook = [&](const request& r, int) { return fakectl::make_reply(r, rows); };
    const std::string shown = run("mrulist sort=avgint").out;
    EXPECT_EQ(shown, std::string(HEADER) + "    90      9    0 . 3 4      1   123 10.0.0.7\n"
                                           "    90     10    0 . 3 4      1   123 10.0.0.8\n");
    EXPECT_EQ(order("mrulist sort=-avgint"), "10.0.0.8 10.0.0.7 ");
}

TEST_F(Mru, Parameters) {
    clients(1);
    attach();
    const captured c = run("mrulist limited mincount=2 foo=1 kod");
    EXPECT_NE(c.err.find("ignoring unrecognized mrulist parameter: foo=1\n"), std::string::npos);
    ASSERT_EQ(fake->mru_requests.size(), 1u);
    // Recognised words keep the order in which they were typed: limited becomes resany=0x20, kod
    // becomes resany=0x400, and foo=1 leaves no trace in the request.
    EXPECT_EQ(fake->mru_requests[0], "nonce=fab1, frags=32, resany=0x20, mincount=2, resany=0x400");
    // The 128-character text: what does not fit is reported.
    const captured big = run("mrulist laddr=" + std::string(110, '1') + " mincount=12345678901234");
    EXPECT_NE(big.err.find("ignoring unrecognized mrulist parameter: mincount=12345678901234\n"),
              std::string::npos);
}

TEST_F(Mru, ManyAnswersWithPriorsAndNonces) {
    clients(40);
    // 40 clients at one row per fragment exceed the 32 fragments asked for, so a second request is
    // needed for the other 8.
    fake->rows_per_frag = 1; // 32 rows, then 33 ...
    attach();
    debug = 0;
    const captured c = run("mrulist sort=-lstint");
    EXPECT_NE(c.err.find("Retrieved 40 unique MRU entries and 0 updates.\n"), std::string::npos)
        << c.err;
    ASSERT_EQ(fake->mru_requests.size(), 2u);
    // The second request names the newest entries held, newest first.
    const std::string& second = fake->mru_requests[1];
    // Comparing the position with 0 makes this a prefix test. Entry 31 of the list is the 32nd
    // client, the last row of the first answer.
    EXPECT_EQ(second.find("nonce=fab1, frags=32, addr.0=10.0.0.32:123, last.0=" +
                          mru_fake::ts(fake->list[31].last) + ", addr.1=10.0.0.31:123, last.1="),
              0u)
        << second;
    // 468 octets is the most a request may carry, which bounds how many priors can be named.
    EXPECT_LE(fake->mru_requests[1].size(), 468u);
    EXPECT_NE(c.out.find("10.0.0.1\n"), std::string::npos);
}

TEST_F(Mru, NewNonceEveryFourUses) {
    clients(5);
    // One row per answer, each confirming the one before.
    fake->hook = [&](const request& r, int index) -> std::vector<datagram> {
        const auto& l = fake->list;
        std::string t;
        if (index > 0)
            t = "last.older=" + mru_fake::ts(l[std::size_t(index - 1)].last) +
                ", addr.older=" + l[std::size_t(index - 1)].addr + ", ";
        t += row_text(0, l[std::size_t(index)]);
        if (index == 4)
            t += "now=" + mru_fake::ts(fake->now) + ", last.newest=" + mru_fake::ts(l[4].last);
        return fakectl::make_reply(r, t);
    };
    attach();
    const captured c = run("mrulist");
    ASSERT_EQ(fake->nonce_seen.size(), 5u) << c.err;
    EXPECT_EQ(fake->nonce_seen[0], "fab1");
    EXPECT_EQ(fake->nonce_seen[3], "fab1"); // the fourth still carries the first
    EXPECT_EQ(fake->nonce_seen[4], "fab2");
    EXPECT_NE(c.err.find("Retrieved 5 unique MRU entries and 0 updates.\n"), std::string::npos);
}

TEST_F(Mru, UpdatesReplaceOlderCopies) {
    clients(2);
    fake->hook = [&](const request& r, int index) -> std::vector<datagram> {
        const auto& l = fake->list;
        if (index == 0) return fakectl::make_reply(r, row_text(0, l[0]) + row_text(1, l[1]));
        // While the client reads, 10.0.0.1 is heard again.
        mru_fake::entry again = l[0];
        // The entry is sent a second time with a newer last and a higher count. It has to replace
        // the held copy, which counts as an update, not as a further unique entry.
        again.last = fake->now - 5;
        again.ct = 7;
        return fakectl::make_reply(r, "last.older=" + mru_fake::ts(l[1].last) +
                                          ", addr.older=" + l[1].addr + ", " + row_text(0, again) +
                                          "now=" + mru_fake::ts(fake->now) +
                                          ", last.newest=" + mru_fake::ts(again.last));
    };
    attach();
    const captured c = run("mrulist");
    EXPECT_NE(c.err.find("Retrieved 2 unique MRU entries and 1 updates.\n"), std::string::npos)
        << c.err;
    EXPECT_EQ(c.out, std::string(HEADER) + "     5    142    0 . 3 4      7   123 10.0.0.1\n"
                                           "    90    450    0 . 3 4      2   123 10.0.0.2\n");
}

TEST_F(Mru, ResyncAndRestarts) {
    clients(3);
    int calls = 0;
    // Every request with priors: no overlap any more.
    fake->hook = [&](const request& r, int) -> std::vector<datagram> {
        ++calls;
        // A non-empty addr.0 means the request names priors, and the refusal says that the
        // daemon's list no longer overlaps them. With one prior held, tossing it leaves nothing to
        // match on, so each refusal forces a restart from the beginning.
        if (!mru_fake::param(r.data, "addr.0").empty())
            return {fakectl::make_error(r, CERR_UNKNOWNVAR)};
        // The first row only, never the end.
        const mru_fake::entry& e = fake->list[0];
        return fakectl::make_reply(r, "addr.0=" + e.addr + ", last.0=" + mru_fake::ts(e.last) +
                                          ", first.0=" + mru_fake::ts(e.first) +
                                          ", ct.0=1, mv.0=27, rs.0=0x0");
    };
    attach();
    debug = 1;
    const captured c = run("mrulist");
    EXPECT_NE(c.err.find("no overlap between 1 prior entries and server MRU list\n"),
              std::string::npos);
    EXPECT_NE(c.err.find("tossing prior entry 10.0.0.1:123 to resync\n"), std::string::npos);
    EXPECT_NE(c.err.find("--->   Restarting from the beginning, retry #8\n"), std::string::npos);
    EXPECT_NE(c.err.find("Giving up after 8 restarts from the beginning.\n"
                         "With high-traffic NTP servers, this can occur if the\n"
                         "MRU list is limited to less than about 16 seconds' of\n"
                         "entries.  See the 'mru' ntp.conf directive to adjust.\n"),
              std::string::npos);
    EXPECT_EQ(c.out.find("lstint"), std::string::npos);
    EXPECT_EQ(calls, 18); // 9 walks from the beginning, each refused once
}

TEST_F(Mru, UnknownVariableWithoutPriors) {
    // The same error as in ResyncAndRestarts, but a first request has no prior to toss, so the
    // retrieval ends without a table.
    fake->hook = [](const request& r, int) {
        return std::vector<datagram>{fakectl::make_error(r, CERR_UNKNOWNVAR)};
    };
    attach();
    const captured c = run("mrulist");
    EXPECT_NE(c.err.find("CERR_UNKNOWNVAR from quord but no priors given.\n"), std::string::npos);
    EXPECT_EQ(c.out, "");
}

TEST_F(Mru, BadValueSwitchesToRowsThenLowersTheLimit) {
    clients(2);
    fake->hook = [&](const request& r, int index) -> std::vector<datagram> {
        // The first refusal makes the client give up frags for a row limit, the second lowers that
        // limit. From the third request on the hook returns nothing, so the fake answers with its
        // real list.
        if (index < 2) return {fakectl::make_error(r, CERR_BADVALUE)};
        return {};
    };
    attach();
    debug = 1;
    const captured c = run("mrulist");
    EXPECT_NE(c.err.find("Reverted to row limit from fragments limit.\n"), std::string::npos);
    EXPECT_NE(c.err.find("Row limit reduced to 96 following CERR_BADVALUE.\n"), std::string::npos);
    EXPECT_EQ(mrustate.mru_row_limit, 255);
    ASSERT_EQ(fake->mru_requests.size(), 3u);
    EXPECT_EQ(fake->mru_requests[1], "nonce=fab1, limit=96");
    EXPECT_EQ(fake->mru_requests[2], "nonce=fab1, limit=96");
    EXPECT_NE(c.out.find("10.0.0.2\n"), std::string::npos);
}

TEST_F(Mru, LostFragmentsHalveThenGrow) {
    clients(60);
    fake->rows_per_frag = 1;
    // Three answers lost (each with its retry), then all get through.
    fake->hook = [&](const request& r, int index) -> std::vector<datagram> {
        // Six requests are three limits, 32, 16 and 8, each tried twice. Without the last fragment
        // the transport does not learn where the text ends, so it reports an incomplete reply.
        if (index < 6) {
            std::vector<datagram> v = fake->answer(r);
            v.pop_back(); // the last fragment never arrives
            return v;
        }
        return {};
    };
    attach();
    debug = 1;
    const captured c = run("mrulist");
    EXPECT_NE(c.err.find("Frag limit reduced to 16 following incomplete response.\n"),
              std::string::npos);
    EXPECT_NE(c.err.find("Frag limit reduced to 8 following incomplete response.\n"),
              std::string::npos);
    EXPECT_NE(c.err.find("Frag limit reduced to 4 following incomplete response.\n"),
              std::string::npos);
    std::vector<std::string> frags;
    for (const std::string& q : fake->mru_requests)
        frags.push_back(mru_fake::param(q, "frags"));
    // Each limit sent twice (the transport's retry), then growing by one.
    ASSERT_GE(frags.size(), 9u);
    // With one row per fragment the answers at 4, 5 and 6 bring 15 of 60 rows, so the list is long
    // enough for the climb to show.
    EXPECT_EQ(std::vector<std::string>(frags.begin(), frags.begin() + 9),
              (std::vector<std::string>{"32", "32", "16", "16", "8", "8", "4", "5", "6"}));
    EXPECT_NE(c.err.find("Retrieved 60 unique MRU entries"), std::string::npos);
}

// A daemon that stops answering: the time-out ladder down to the smallest
// size, then what came so far is shown and the command fails.
TEST_F(Mru, SilentDaemonEndsTheRetrieval) {
    clients(4);
    fake->hook = [&](const request& r, int index) -> std::vector<datagram> {
        if (index == 0)
            return fakectl::make_reply(r, row_text(0, fake->list[0]) + row_text(1, fake->list[1]));
        return {};
    };
    auto f = fake;
    log = fakectl::attach_memory_fake([f](const request& r) {
        std::vector<datagram> v = (*f)(r);
        // The fake has already processed the request, so it is recorded in mru_requests and
        // counted below; here the answer is thrown away. Requests with another opcode, such as the
        // one for a nonce, are still answered.
        if (r.opcode() == CTL_OP_READ_MRU && f->mru_requests.size() > 1)
            return std::vector<datagram>{};
        return v;
    });
    const captured c = run("mrulist");
    EXPECT_NE(c.err.find("***Request timed out\n"), std::string::npos);
    EXPECT_NE(c.err.find("Retrieved 2 unique MRU entries and 0 updates; displaying partial client "
                         "list.\n"),
              std::string::npos)
        << c.err;
    EXPECT_EQ(c.out, std::string(HEADER) + "     0    450    0 . 3 4      2   123 10.0.0.2\n"
                                           "    10    900    0 . 3 4      1   123 10.0.0.1\n");
    EXPECT_EQ(prog.exit_status, 1);
    // One answer, then 32, 16, 8, 4, 2, each tried twice.
    EXPECT_EQ(fake->mru_requests.size(), 11u);
}

// A daemon that sends new rows without end: the retrieval stops once it
// holds more entries, or more memory for them, than a daemon's list can
// take, shows them and fails; nothing grows past the bound by more than
// one answer.
TEST_F(Mru, EndlessListEndsAtItsBounds) {
    // Each case lowers one bound and leaves the other at its normal value, so the message shows
    // which one stopped the retrieval. Answers bring ten rows each: 300 entries are not yet more
    // than 300, so one more answer is taken and the total becomes 310.
    struct Case {
        const char* what;
        std::size_t max_entries;
        std::size_t max_bytes;
        const char* message;
    } const cases[] = {
        {"entries", 300, MRU_MAX_ENTRY_BYTES,
         "MRU retrieval stopped at 310 entries, more than a daemon keeps.\n"},
        {"memory", MRU_MAX_ENTRIES, 64 * 1024, "MB of memory.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // The bounds go in after SetUp(), which would overwrite them with a fresh state.
        mrustate.max_entries = c.max_entries;
        mrustate.max_entry_bytes = c.max_bytes;
        std::uint32_t next = 0;
        fake->hook = [&](const request& r, int) -> std::vector<datagram> {
            std::string text;
            for (int i = 0; i < 10; ++i, ++next) {
                char addr[32];
                std::snprintf(addr, sizeof addr, "10.%u.%u.%u:123", (next >> 16) & 255,
                              (next >> 8) & 255, next & 255);
                text += row_text(i, {addr, fake->now, fake->now + next, 1, 3 | (4 << 3), 0});
            }
            return fakectl::make_reply(r, text);
        };
        attach();
        const captured got = run("mrulist");
        EXPECT_NE(got.err.find(c.message), std::string::npos) << got.err;
        EXPECT_NE(got.err.find("displaying partial client list.\n"), std::string::npos);
        EXPECT_EQ(prog.exit_status, 1);
        const std::size_t rows = std::size_t(std::count(got.out.begin(), got.out.end(), '\n')) - 2;
        // Every row sent must be on display, including those of the answer that crossed the bound.
        EXPECT_EQ(rows, std::size_t{next});
        EXPECT_LE(rows, std::min(c.max_entries, c.max_bytes / sizeof(mru_entry)) + 10);
    }
    mrustate = mru_program_state{};
}

TEST_F(Mru, MalformedNonce) {
    // This fake answers every request alike, so the nonce request, which precedes the MRU
    // requests, already gets the bad text. The control octet 0x01 is shown as ^A.
    fakectl::attach_memory_fake(
        [](const request& r) { return fakectl::make_reply(r, "nonsense\x01"); });
    const captured c = run("mrulist");
    EXPECT_EQ(c.err, "unexpected nonce response format: nonsense^A\n");
    fakectl::attach_memory_fake(
        [](const request& r) { return std::vector<datagram>{fakectl::make_error(r, 3)}; });
    EXPECT_EQ(run("mrulist").err,
              "***Server reports a bad opcode in request\nnonce request failed\n");
}

TEST_F(Mru, InconsistentAnswers) {
    // answer0 goes to the first MRU request and answer1 to the later ones. In six of the cases
    // answer0 is one complete entry without an end, which makes the client ask again with that
    // entry as prior; answer1 then breaks a rule. Where answer1 is empty, answer0 itself is the
    // inconsistent one.
    struct Case {
        const char* what;
        std::string answer0;
        std::string answer1;
        const char* message;
    } cases[] = {
        {"older before last.older",
         "addr.0=10.0.0.1:123, last.0=0x00000001.00000000, first.0=0x00000001.00000000, ct.0=1, "
         "mv.0=27, rs.0=0x0",
         "addr.older=10.0.0.1:123, last.older=0x00000001.00000000",
         "addr.older 10.0.0.1:123 before last.older\n"},
        {"older garbled",
         "addr.0=10.0.0.1:123, last.0=0x00000001.00000000, first.0=0x00000001.00000000, ct.0=1, "
         "mv.0=27, rs.0=0x0",
         "last.older=0x00000001.00000000, addr.older=nonsense", "addr.older nonsense garbled\n"},
        {"older unknown",
         "addr.0=10.0.0.1:123, last.0=0x00000001.00000000, first.0=0x00000001.00000000, ct.0=1, "
         "mv.0=27, rs.0=0x0",
         "last.older=0x00000001.00000000, addr.older=10.0.0.7:123",
         "addr.older 10.0.0.7:123 not in hash table\n"},
        {"older mismatch",
         "addr.0=10.0.0.1:123, last.0=0x00000001.00000000, first.0=0x00000001.00000000, ct.0=1, "
         "mv.0=27, rs.0=0x0",
         "last.older=0x00000002.00000000, addr.older=10.0.0.1:123",
         "last.older 00000002.00000000 mismatches 00000001.00000000 expected.\n"},
        {"last.older garbled",
         "addr.0=10.0.0.1:123, last.0=0x00000001.00000000, first.0=0x00000001.00000000, ct.0=1, "
         "mv.0=27, rs.0=0x0",
         "last.older=yesterday", "last.older yesterday garbled\n"},
        {"newest in a row",
         "addr.0=10.0.0.1:123, last.0=0x00000001.00000000, now=0x00000005.00000000, "
         "last.newest=0x00000001.00000000",
         "", "last.newest 0x00000001.00000000 before complete row, got = 0x22\n"},
        {"newest before now", "last.newest=0x00000001.00000000", "",
         "last.newest 0x00000001.00000000 before now=\n"},
        {"newest mismatch",
         "addr.0=10.0.0.1:123, last.0=0x00000001.00000000, first.0=0x00000001.00000000, ct.0=1, "
         "mv.0=27, rs.0=0x0, now=0x00000005.00000000, last.newest=0x00000003.00000000",
         "", "last.newest 0x00000003.00000000 mismatches 00000001.00000000"},
        {"complete without confirmation",
         "addr.0=10.0.0.1:123, last.0=0x00000001.00000000, first.0=0x00000001.00000000, ct.0=1, "
         "mv.0=27, rs.0=0x0",
         "now=0x00000005.00000000",
         "MRU list marked complete, but the 1 prior entries sent were never confirmed by "
         "addr.older\n"},
        {"first goes back",
         "addr.0=10.0.0.1:123, last.0=0x00000003.00000000, first.0=0x00000002.00000000, ct.0=1, "
         "mv.0=27, rs.0=0x0, "
         "addr.1=10.0.0.1:123, last.1=0x00000004.00000000, first.1=0x00000001.00000000, ct.1=1, "
         "mv.1=27, rs.1=0x0",
         "",
         "add_mru duplicate 10.0.0.1:123 new first ts 00000001.00000000 precedes prior "
         "00000002.00000000\n"},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so the check after the loop sees the status set by the final one.
        prog.exit_status = 0;
        fake = std::make_shared<mru_fake>();
        fake->hook = [&c](const request& r, int index) {
            return fakectl::make_reply(r, index == 0 ? c.answer0 : c.answer1);
        };
        attach();
        const captured got = run("mrulist");
        EXPECT_NE(got.err.find(c.message), std::string::npos) << c.what << ": " << got.err;
        // In contrast to a time-out, an inconsistent answer discards even the rows already held:
        // no summary and no table.
        EXPECT_EQ(got.err.find("Retrieved"), std::string::npos) << c.what;
        EXPECT_EQ(got.out, "") << c.what;
    }
    // Only the daemon's inconsistent list changes the exit status; the
    // next command still runs.
    EXPECT_EQ(prog.exit_status, 1);
    EXPECT_EQ(run("hostnames").out, "hostnames not being shown\n");
}

TEST_F(Mru, RowsOfOtherIndexesAndBadCountsAreIgnored) {
    fake->hook = [&](const request& r, int) {
        // The client expects row 0, so addr.5 is passed over, and the counts 0 and -3 are not
        // accepted; ct.0=2 then completes the row. In the output, 5 - 1 gives the age 4, first
        // equal to last gives the average 0, and mv 27 = 3 | (3 << 3) gives mode 3, version 3.
        return fakectl::make_reply(r, "addr.5=10.0.0.9:123, ct.0=0, ct.0=-3, addr.0=10.0.0.1:123, "
                                      "last.0=0x00000001.00000000, "
                                      "first.0=0x00000001.00000000, mv.0=27, rs.0=0x0, ct.0=2, "
                                      "now=0x00000005.00000000, last.newest=0x00000001.00000000");
    };
    attach();
    const captured c = run("mrulist");
    EXPECT_EQ(c.out, std::string(HEADER) + "     4      0    0 . 3 3      2   123 10.0.0.1\n");
}

TEST_F(Mru, InterruptShowsWhatCameSoFar) {
    clients(4);
    fake->hook = [&](const request& r, int index) -> std::vector<datagram> {
        // Two rows, then the operator presses ^C while the client waits.
        if (index == 0)
            return fakectl::make_reply(r, row_text(0, fake->list[0]) + row_text(1, fake->list[1]));
        // raise() runs the handler before it returns, so the interrupt is already noted when the
        // answer reaches the client. This needs a SIGINT handler to be in place; the default
        // action would end the test program.
        std::raise(SIGINT);
        return {};
    };
    attach();
    const captured c = run("mrulist");
    EXPECT_EQ(c.out,
              "mrulist retrieval interrupted by operator.\nDisplaying partial client list.\n" +
                  std::string(HEADER) +
                  "     0    450    0 . 3 4      2   123 10.0.0.2\n"
                  "    10    900    0 . 3 4      1   123 10.0.0.1\n");
    EXPECT_NE(c.err.find("Retrieved 2 unique MRU entries and 0 updates.\n"), std::string::npos);
    EXPECT_EQ(fake->mru_requests.size(), 2u);
}

TEST_F(Mru, RawMode) {
    clients(1);
    attach();
    // In raw mode the variables are printed under the daemon's own names, in place of the table
    // with its header.
    outstate.rawmode = true;
    const captured c = run("mrulist");
    EXPECT_EQ(c.out.find("lstint"), std::string::npos);
    EXPECT_NE(c.out.find("addr.0=10.0.0.1:123, last.0=0x"), std::string::npos);
}

} // namespace
