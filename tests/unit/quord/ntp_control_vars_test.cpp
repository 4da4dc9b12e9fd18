// Mode-6 variables: default and named reads of the system, association
// and clock tables, the value forms, writes, the association list, and
// the run-time variable lists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../libquor/log_capture.h"
#include "autokey.h"
#include "control_test_support.h"
#include "ntp_control.h"
#include "ntp_loopfilter.h"
#include "ntp_proto_select.h"
#include "quor/wire_bytes.h"

namespace {

using namespace ctltest;

// An association of the test as newpeer would make it, not yet reachable.
peer* add_peer(const char* addr, keyid_t key = 0, uint32_t flags = FLAG_CONFIG) {
    sockaddr_u a = testaddr::addr4(addr, 123);
    peer* p = newpeer(&a, nullptr, nullptr, MODE_CLIENT, 4, 6, 10, flags, MDF_UCAST, 0, 0, nullptr);
    EXPECT_NE(p, nullptr);
    if (p != nullptr) p->keyid = key; // also above 65535, as Autokey sets it
    return p;
}

void setv(const char* text, uint16_t flags) {
    set_sys_var(text, std::strlen(text) + 1, flags);
}

std::vector<std::string> read_names(ControlTest& t, const std::string& data, uint16_t associd = 0) {
    const auto r = t.ask(request(CTL_OP_READVAR, data, associd));
    EXPECT_FALSE(r.empty());
    for (const Msg& m : r)
        EXPECT_FALSE(m.is_error()) << int(m.error());
    return names_of(items(joined(r)));
}

TEST_F(ControlTest, DefaultSystemReadFollowsTheDefaultList) {
    setv("daemon_version=\"4.2.8\"", CTL_VAR_READ);
    setv("shown=yes", CTL_VAR_DEFAULT);
    setv("hidden=no", 0);
    const std::vector<std::string> expect = {
        "version",  "processor", "system",     "leap",       "stratum",    "precision", "rootdelay",
        "rootdisp", "refid",     "reftime",    "clock",      "peer",       "tc",        "mintc",
        "offset",   "frequency", "sys_jitter", "clk_jitter", "clk_wander", "shown"};
    EXPECT_EQ(read_names(*this, ""), expect); // tai, leapsec, Autokey values: none
}

TEST_F(ControlTest, NamedSystemReadIsInCodeOrderOnceEach) {
    EXPECT_EQ(read_names(*this, "stratum,leap,stratum"),
              (std::vector<std::string>{"leap", "stratum"}));
    setv("daemon_version=\"4.2.8\"", CTL_VAR_READ);
    const auto r = ask(request(CTL_OP_READVAR, "daemon_version,leap"));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text(), "leap=3, daemon_version=\"4.2.8\"\r\n");
    const auto bad = ask(request(CTL_OP_READVAR, "leap,nosuchvar"));
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(bad[0].error(), CERR_UNKNOWNVAR);
}

TEST_F(ControlTest, SysVarListNamesEveryVariable) {
    setv("extra=1", CTL_VAR_RW);
    const auto r = ask(request(CTL_OP_READVAR, "sys_var_list"));
    const std::string text = joined(r);
    ASSERT_TRUE(text.starts_with("sys_var_list=\"leap,stratum,precision,")) << text;
    EXPECT_TRUE(text.ends_with(",ident,digest,extra\"\r\n")) << text;
    const std::string list = text.substr(14, text.size() - 14 - 3);
    EXPECT_EQ(std::count(list.begin(), list.end(), ','), 96);
}

TEST_F(ControlTest, SystemValueForms) {
    struct Case {
        std::function<void()> set;
        const char* item;
    };
    const Case cases[] = {
        {[] { mru_entries = 1000; }, "mru_mem=74"},
        {[] { mru_entries = 14; }, "mru_mem=1"},
        {[] { mru_entries = 6; }, "mru_mem=0"},
        {[] { sys_stratum = 1, sys_refid = htonl(0x47505300); }, "refid=GPS"},
        {[] { sys_stratum = 3, sys_refid = htonl(0xc0000201); }, "refid=192.0.2.1"},
        {[] { sys_stratum = 16, sys_refid = htonl(0x494e4954); }, "refid=INIT"},
        {[] { sys_rootdelay = 0.0123456; }, "rootdelay=12.346"},
        {[] { drift_comp = -12.5e-6; }, "frequency=-12.500"},
        {[] { sys_precision = -20; }, "precision=-20"},
        {[] { mon_enabled = 3; }, "mru_enabled=0x3"},
        {[] {}, "peeradr=0.0.0.0:0"},
        {[] { current_time = 5000, sys_stattime = 1000; }, "ss_reset=4000"},
    };
    for (const auto& c : cases) {
        c.set();
        const std::string name = std::string(c.item).substr(0, std::string(c.item).find('='));
        const auto r = ask(request(CTL_OP_READVAR, name));
        ASSERT_EQ(r.size(), 1u) << c.item;
        EXPECT_EQ(r[0].text(), std::string(c.item) + "\r\n");
    }
    sys_stratum = STRATUM_UNSPEC;
    mru_entries = 0;
}

TEST_F(ControlTest, KernelValuesComeFromOneReadingASecond) {
    clk.kernel.offset = 2500; // microseconds
    clk.kernel.freq = 65536 * 3;
    clk.kernel.status = 0x0001; // pll
    clk.kernel.constant = 4;
    const auto r = ask(request(CTL_OP_READVAR, "koffset,kfreq,kstflags,ktimeconst,kppsfreq"));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text(), "koffset=2.5, kfreq=3, kstflags=\"pll\", ktimeconst=4, kppsfreq=0\r\n");
    EXPECT_EQ(clk.adjtime_calls, 1);
    ask(request(CTL_OP_READVAR, "koffset"));
    EXPECT_EQ(clk.adjtime_calls, 1); // same second: same reading
    ++current_time;
    clk.kernel.status |= STA_NANO;
    clk.kernel.offset = 2500000; // nanoseconds
    const auto nano = ask(request(CTL_OP_READVAR, "koffset"));
    EXPECT_EQ(clk.adjtime_calls, 2);
    EXPECT_EQ(nano[0].text(), "koffset=2.5\r\n");

    // A failed call is logged, shows zeros, and is tried again next time.
    LogCapture log;
    ++current_time;
    clk.adjtime_fails = true;
    const auto failed = ask(request(CTL_OP_READVAR, "koffset"));
    EXPECT_EQ(failed[0].text(), "koffset=0\r\n");
    EXPECT_TRUE(log.contains("ntp_adjtime() for mode 6 query failed"));
    ask(request(CTL_OP_READVAR, "koffset"));
    EXPECT_EQ(clk.adjtime_calls, 4);
}

TEST_F(ControlTest, AuthenticatedReadsClearTheSystemEventCounter) {
    ctl_sys_num_events = 4;
    ctl_sys_last_event = EVNT_KERN;
    auto r = ask(request(CTL_OP_READVAR, "leap"));
    EXPECT_EQ(CTL_SYS_NEVNT(r[0].h.status), 4u);
    EXPECT_EQ(ctl_sys_num_events, 4);
    r = ask(sign(request(CTL_OP_READVAR, "leap"), kOtherKey));
    EXPECT_EQ(CTL_SYS_NEVNT(r[0].h.status), 4u);
    EXPECT_EQ(ctl_sys_num_events, 0);
}

// ---- writes ----

TEST_F(ControlTest, WritingLeapChecksAndChangesNothing) {
    struct Case {
        const char* data;
        uint8_t error;
    };
    const Case cases[] = {
        {"leap=1", CERR_UNSPEC}, // a write that passes every check: code 0
        {"leap=4", CERR_BADVALUE}, {"leap=-1", CERR_BADVALUE},     {"leap=x", CERR_BADFMT},
        {"leap", CERR_BADFMT},     {"stratum=2", CERR_PERMISSION}, {"nosuch=1", CERR_UNKNOWNVAR},
    };
    for (const auto& c : cases) {
        const auto r = ask(sign(request(CTL_OP_WRITEVAR, c.data), kControlKey));
        ASSERT_EQ(r.size(), 1u) << c.data;
        EXPECT_TRUE(r[0].is_error()) << c.data;
        EXPECT_EQ(r[0].error(), c.error) << c.data;
        EXPECT_EQ(sys_leap, LEAP_NOTINSYNC) << c.data;
    }
    const auto r = ask(sign(request(CTL_OP_WRITEVAR, "leap=1", 4), kControlKey));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].error(), CERR_PERMISSION);
}

TEST_F(ControlTest, WritingExtraVariables) {
    setv("site=old", CTL_VAR_RW);     // from --var
    setv("fixed=1", CTL_VAR_DEFAULT); // from setvar
    setv("daemon_version=\"x\"", CTL_VAR_READ);
    auto r = ask(sign(request(CTL_OP_WRITEVAR, "site = new place "), kControlKey));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_FALSE(r[0].is_error());
    EXPECT_EQ(r[0].h.count, 0);
    EXPECT_STREQ(get_ext_sys_var("site"), "new place");
    for (const char* data : {"fixed=2", "daemon_version=y"}) {
        r = ask(sign(request(CTL_OP_WRITEVAR, data), kControlKey));
        ASSERT_EQ(r.size(), 1u) << data;
        EXPECT_EQ(r[0].error(), CERR_PERMISSION) << data;
    }
    // Items before a failing one stay written; without the key nothing is.
    r = ask(sign(request(CTL_OP_WRITEVAR, "site=first,nosuch=1"), kControlKey));
    EXPECT_EQ(r[0].error(), CERR_UNKNOWNVAR);
    EXPECT_STREQ(get_ext_sys_var("site"), "first");
    r = ask(request(CTL_OP_WRITEVAR, "site=spoofed"));
    EXPECT_EQ(r[0].error(), CERR_PERMISSION);
    EXPECT_STREQ(get_ext_sys_var("site"), "first");
}

// ---- associations ----

TEST_F(ControlTest, AssociationListIsBinaryAndFragmentsAt117Pairs) {
    std::vector<peer*> peers;
    for (int i = 0; i < 120; ++i) {
        const std::string a = "10.0.0." + std::to_string(i + 1);
        peers.push_back(add_peer(a.c_str()));
    }
    const auto r = ask(request(CTL_OP_READSTAT));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].h.count, 468);
    EXPECT_TRUE(r[0].more());
    EXPECT_EQ(r[1].h.count, 12);
    EXPECT_EQ(r[1].h.offset, 468);
    const std::string data = joined(r);
    ASSERT_EQ(data.size(), 480u);
    int i = 0;
    for (peer* p = peer_list; p != nullptr; p = p->next, ++i) {
        const auto* d = reinterpret_cast<const uint8_t*>(data.data()) + 4 * i;
        EXPECT_EQ((d[0] << 8) | d[1], p->associd);
        EXPECT_EQ((d[2] << 8) | d[3], ctlpeerstatus(p));
    }
    EXPECT_EQ(i, 120);
}

TEST_F(ControlTest, AssociationReads) {
    peer* keyed = add_peer("10.0.0.5", 70000);
    peer* plain = add_peer("10.0.0.6", 0);
    keyed->num_events = 3;
    auto r = ask(request(CTL_OP_READVAR, "authenable,keyid,srcadr,srcport,config", keyed->associd));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].h.associd, keyed->associd);
    EXPECT_EQ(r[0].h.status, ctlpeerstatus(keyed));
    EXPECT_EQ(r[0].text(),
              "config=1, authenable=0, srcadr=10.0.0.5, srcport=123, keyid=0x11170\r\n");
    r = ask(request(CTL_OP_READVAR, "authenable,keyid", plain->associd));
    EXPECT_EQ(r[0].text(), "authenable=1, keyid=0\r\n");
    plain->keyid = 7;
    r = ask(request(CTL_OP_READVAR, "keyid", plain->associd));
    EXPECT_EQ(r[0].text(), "keyid=7\r\n");

    // Unknown association, unknown name.
    r = ask(request(CTL_OP_READVAR, "", 9999));
    EXPECT_EQ(r[0].error(), CERR_BADASSOC);
    r = ask(request(CTL_OP_READSTAT, "", 9999));
    EXPECT_EQ(r[0].error(), CERR_BADASSOC);
    r = ask(request(CTL_OP_READVAR, "nosuch", plain->associd));
    EXPECT_EQ(r[0].error(), CERR_UNKNOWNVAR);

    // A status read names the association's default variables; signed, it
    // clears the association's event counter.
    r = ask(sign(request(CTL_OP_READSTAT, "", keyed->associd), kOtherKey));
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(CTL_PEER_NEVNT(r[0].h.status), 3u);
    EXPECT_EQ(keyed->num_events, 0);
    const auto names = names_of(items(joined(r)));
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names[0], "srcadr");
    EXPECT_EQ(names[1], "srcport");
    EXPECT_EQ(names[2], "dstadr");
}

TEST_F(ControlTest, AssociationValueForms) {
    peer* p = add_peer("10.0.0.7");
    p->stratum = 2;
    p->refid = htonl(0xc0000263);
    p->reach = 0x17;
    p->filter_nextpt = 3;
    for (int i = 0; i < 8; ++i)
        p->filtdelay[i] = i / 1000.0;
    auto r =
        ask(request(CTL_OP_READVAR, "refid,reach,filtdelay,dstadr,dstport,xleave,ttl", p->associd));
    EXPECT_EQ(r[0].text(), "dstadr=0.0.0.0, dstport=0, refid=192.0.2.99, reach=0x17,\r\n"
                           "filtdelay= 2.00 1.00 0.00 7.00 6.00 5.00 4.00 3.00\r\n");
    p->stratum = 16;
    p->refid = htonl(0x494e4954);
    r = ask(request(CTL_OP_READVAR, "refid", p->associd));
    EXPECT_EQ(r[0].text(), "refid=INIT\r\n");
}

TEST_F(ControlTest, ClockReadsNeedAReferenceClock) {
    add_peer("10.0.0.8");
    for (uint16_t associd : {uint16_t{0}, peer_list->associd, uint16_t{4242}}) {
        const auto r = ask(request(CTL_OP_READCLOCK, "", associd));
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].error(), CERR_BADASSOC) << associd;
    }
    const auto w = ask(request(CTL_OP_WRITECLOCK, "flags=1"));
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].error(), CERR_PERMISSION);
}

TEST_F(ControlTest, ClockVariablesShowWhatTheRecordHas) {
    clock_stat cs{};
    cs.type = 20;
    cs.have_flags = 0x04 | 0x08;
    cs.fudgeval1 = 0;
    std::memcpy(&cs.fudgeval2, "GPS\0", 4);
    cs.lastcode = "$GPRMC";
    cs.lencode = 6;
    auto show = [&](int id, bool must) {
        sent.clear();
        ctl_reply r;
        sockaddr_u to = testaddr::addr4("127.0.0.2", 40000);
        r.rmt_addr = &to;
        {
            const ctl_reply_scope scope(r);
            ctl_putclock(id, &cs, must);
            ctl_flushpkt(0);
        }
        return sent.empty() ? std::string() : sent[0].text();
    };
    EXPECT_EQ(show(1, false), "type=20\r\n"); // no description
    EXPECT_EQ(show(12, false), "");
    EXPECT_EQ(show(12, true), "device\r\n");
    EXPECT_EQ(show(2, false), "timecode=\"$GPRMC\"\r\n");
    EXPECT_EQ(show(7, false), "");
    EXPECT_EQ(show(7, true), "fudgetime1=0.000\r\n");
    EXPECT_EQ(show(10, false), "refid=GPS\r\n");
    cs.description = "Generic NMEA GPS Receiver (20)";
    EXPECT_EQ(show(1, false), "");
    EXPECT_EQ(show(12, false), "device=\"Generic NMEA GPS Receiver (20)\"\r\n");
}

// ---- run-time lists ----

TEST(ControlVarList, SetReplacesTheSameVariableOnly) {
    ctl_var* list = nullptr;
    set_var(&list, "name=1", 7, CTL_VAR_RW);
    set_var(&list, "name=22", 8, CTL_VAR_DEFAULT);
    set_var(&list, "name", 5, CTL_VAR_READ); // a bare name is another variable
    set_var(&list, "nam=3", 6, 0);
    set_var(&list, nullptr, 5, 0);
    set_var(&list, "ignored", 0, 0);
    ASSERT_EQ(count_var(list), 3);
    EXPECT_STREQ(list[0].text, "name=22");
    EXPECT_EQ(list[0].flags, CTL_VAR_DEFAULT);
    EXPECT_STREQ(list[1].text, "name");
    EXPECT_STREQ(list[2].text, "nam=3");
    EXPECT_EQ(list[2].code, 2);
    EXPECT_TRUE(list[3].flags & CTL_VAR_EOV);
    char* t = add_var(&list, 6, CTL_VAR_DEFAULT);
    std::strcpy(t, "added");
    EXPECT_EQ(count_var(list), 4);
    free_varlist(list);
    EXPECT_EQ(count_var(nullptr), 0);
    free_varlist(nullptr);
}

TEST_F(ControlTest, ExtraSystemVariableLookup) {
    setv("modemsetup=ATZ", 0);
    setv("bare", 0);
    EXPECT_STREQ(get_ext_sys_var("modemsetup"), "ATZ");
    EXPECT_STREQ(get_ext_sys_var("bare"), "");
    EXPECT_EQ(get_ext_sys_var("modem"), nullptr);
    EXPECT_EQ(get_ext_sys_var("nothing"), nullptr);
}

} // namespace

namespace {

// Autokey's host value, its certificates each with its expiry, and an
// association's received autokey values with their time stamp.
TEST_F(ControlTest, AutokeyValuesShowHostCertificatesAndReceivedValues) {
    crypto_flags = (8U << 16) | 0x01; // md5WithRSAEncryption, set up
    hostval.value = static_cast<uint8_t*>(std::malloc(1));
    hostval.value[0] = 'S';
    hostval.vallen = 1;
    hostval.tstamp = 4007750400U; // 2027-01-01 00:00
    for (const char* name : {"S", "T"}) {
        auto* c = new cert_entry;
        c->subject = c->issuer = name;
        c->flags = CE_TRUST;
        c->not_after = 4039286400U; // 2028-01-01 00:00
        c->next = cinfo;
        cinfo = c;
    }
    auto r = ask(request(CTL_OP_READVAR, "flags,host,update,cert,signature,digest"));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(joined(r), "flags=0x80001, host=\"S\", update=202701010000, cert=\"T T 0x1\",\r\n"
                         "until=202801010000, cert=\"S S 0x1\", until=202801010000,\r\n"
                         "signature=\"md5WithRSAEncryption\", digest=\"md5\"\r\n");

    peer* p = add_peer("10.0.0.8");
    p->recval.value = static_cast<uint8_t*>(std::calloc(8, 1));
    p->recval.vallen = 8;
    p->recval.tstamp = 4007750400U;
    put_be32(std::span(p->recval.value, 8), 0, 0x89abcdefU);
    set_autokey_seq(p->recval, 17);
    r = ask(request(CTL_OP_READVAR, "initsequence", p->associd));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text(), "initsequence=17, initkey=0x89abcdef, timestamp=202701010000\r\n");
    init_autokey();
}

} // namespace
