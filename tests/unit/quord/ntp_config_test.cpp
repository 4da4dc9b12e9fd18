// Saving a configuration, and the small conversions of applying one.
#include <gtest/gtest.h>

#include <string>

#include "config_apply_support.h"
#include "quor/lib_strbuf.h"
#include "quor/msyslog.h"
#include "temp_dir.h"

using namespace cfgtest;

namespace {

// Checks how parsed configuration is written back as text, and some conversions used when applying
// it. The saving tests pass text to saved, which parses it and returns the written form; this is
// compared with an expected text or saved a second time, when it must no longer change. Trees are
// kept in a history shared by the whole program, so the test of the headers empties it before and
// after its own two trees. The remaining tests call the conversion functions directly, without
// applying a tree.
TEST(SaveConfig, NumbersAreWrittenShort) {
    // Negative exponents lose their leading zero, so the 1e-07 that printf would give becomes
    // 1e-7, while positive ones keep two digits, as in 1e+07. Exponents of three digits stay as
    // they are.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {1e-7, "1e-7"},         {10000000.0, "1e+07"}, {0.001, "0.001"}, {12.0, "12"},
        {-1.5e-10, "-1.5e-10"}, {1e-100, "1e-100"},    {0.0, "0"},       {1e100, "1e+100"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(normal_dtoa(c.value), c.text) << c.value;
}

// The output follows a section order of its own, not that of the input: driftfile comes before
// server even when written after it. Within a server line, options with a value precede plain
// flags, so "iburst minpoll 4" comes out as "minpoll 4 iburst".
TEST(SaveConfig, SectionsInTheirOrderWithTheirSpellings) {
    // Some input is not written back word for word. A fudge line without a server line for its
    // clock is left out, as are a bare crypto and a filegen without options; nic becomes
    // interface, and "-4 default" becomes address and mask 0.0.0.0.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"server 10.0.0.1 iburst minpoll 4\ndriftfile /var/drift 1e-7\n",
         "driftfile \"/var/drift\" 1e-7\nserver 10.0.0.1 minpoll 4 iburst\n"},
        {"server 127.127.8.0 mode 5\n", "server 127.127.8.0 mode 5\n"},
        {"server 10.0.0.1 ttl 5\n", "server 10.0.0.1 ttl 5\n"},
        {"server -6 ::1 version 3 key 7 ident \"grp\" prefer noselect\n",
         "server -6 ::1 version 3 key 7 ident \"grp\" prefer noselect\n"},
        {"fudge 127.127.1.0 stratum 10\nserver 127.127.1.0\n",
         "server 127.127.1.0\nfudge 127.127.1.0 stratum 10\n"},
        {"fudge 127.127.1.0 stratum 10 time1 0.5 refid GPS flag1 1\n", ""},
        {"setvar greeting = \"hello world\" default\nsetvar plain = word\n",
         "setvar greeting = \"hello world\" default\nsetvar plain = word\n"},
        {"tos ceiling 12 mindist 0.001 maxdist 10000000\n",
         "tos ceiling 12 mindist 0.001 maxdist 1e+07\n"},
        {"unpeer 10.0.0.1\nunpeer 3\n", "unpeer 10.0.0.1\nunpeer 3\n"},
        {"restrict -4 default nomodify\nrestrict source notrap\nrestrict default kod limited\n"
         "restrict 10.0.0.0 mask 255.0.0.0 noserve ntpport\n",
         "restrict 0.0.0.0 mask 0.0.0.0 nomodify\nrestrict source notrap\n"
         "restrict default kod limited\nrestrict 10.0.0.0 mask 255.0.0.0 noserve ntpport\n"},
        {"nic ignore eth0\ninterface listen ipv6\n",
         "interface ignore eth0\ninterface listen ipv6\n"},
        {"logconfig =syncall +peerevents -syncstatus\n",
         "logconfig =syncall +peerevents -syncstatus\n"},
        {"trustedkey 1 (3 ... 5) 9\ncontrolkey 3\nrequestkey 4\nrevoke 5\nkeys \"/k\"\n",
         "revoke 5\nkeys \"/k\"\ntrustedkey 1 (3 ... 5) 9\ncontrolkey 3\nrequestkey 4\n"},
        {"enable auth monitor\ndisable ntp\nrlimit memlock 0 stacksize 50\ntinker panic 0 step "
         "0.1\n",
         "enable auth monitor\ndisable ntp\nrlimit memlock 0 stacksize 50\ntinker panic 0 step "
         "0.1\n"},
        {"mru maxdepth 100 maxage 30\ndiscard average 3 minimum 1\n",
         "mru maxdepth 100 maxage 30\ndiscard average 3 minimum 1\n"},
        {"statistics loopstats peerstats\nstatsdir /s/\nfilegen peerstats file peers type week "
         "link disable\nfilegen loopstats\n",
         "statsdir \"/s/\"\nstatistics loopstats peerstats\n"
         "filegen peerstats file peers type week link disable\n"},
        {"phone \"atdt 1\" \"atdt 2\"\nttl 1 2 3\ntrap 10.0.0.9 port 1234 interface "
         "10.0.0.1\nreset io sys\n",
         "phone \"atdt 1\" \"atdt 2\"\nttl 1 2 3\ntrap 10.0.0.9 port 1234 interface "
         "10.0.0.1\nreset io sys\n"},
        {"crypto host h pw secret\n", "crypto host h pw secret\n"},
        {"crypto\n", ""},
        {"broadcastclient\nmanycastserver 239.1.1.1 -4 224.0.1.1\nmulticastclient 224.0.1.1\n",
         "broadcastclient\nmanycastserver 239.1.1.1 224.0.1.1\nmulticastclient 224.0.1.1\n"},
        {"driftfile\nbroadcastdelay 0.004\nident \"me\"\n",
         "driftfile \"\"\nbroadcastdelay 0.004\nident \"me\"\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(saved(c.in), c.out) << c.in;
}

std::string source_file(const std::string& name) {
    // QUOR_SOURCE_DIR has to be defined by the build as a string, so that the files are found
    // whatever the working directory is.
    return testfs::read_file(std::string(QUOR_SOURCE_DIR) + "/" + name);
}

TEST(SaveConfig, SavedTextParsesBackToItself) {
    const std::string example = source_file("examples/quord.conf");
    ASSERT_FALSE(example.empty());
    const std::string once = saved(example);
    EXPECT_NE(once.find("restrict default limited kod nomodify notrap nopeer noquery\n"),
              std::string::npos)
        << once;
    // The first saving may reorder and requote the text, so it is the second result that is
    // compared with the first, not with the example itself.
    EXPECT_EQ(saved(once), once);

    // Saved forms that need care: empty names, quoting, family defaults.
    const struct {
        const char* text;
        const char* must_hold;
    } cases[] = {
        {"driftfile\n", "driftfile \"\"\n"},
        {"driftfile \"/a b\" 1e-7\nnonvolatile 1e+07\n",
         "driftfile \"/a b\" 1e-7\nnonvolatile 1e+07\n"},
        {"setvar a=b = \"x = y\" default\nphone \"a b\" (1)\n",
         "phone \"a b\" \"(1)\"\nsetvar a = \"x = y\" default\n"},
        {"restrict -6 default noquery\nrestrict source\n",
         "restrict :: mask :: noquery\nrestrict source\n"},
        // Texts the format writes bare are quoted when a blank would split them.
        {"filegen peerstats file \"my peers\" enable\nfilegen loopstats file loops\n",
         "filegen peerstats file \"my peers\" enable\nfilegen loopstats file loops\n"},
        {"crypto pw \"two words\" host h\n", "crypto pw \"two words\" host h\n"},
        {"server 127.127.1.0\nfudge 127.127.1.0 refid \"A B\" abbrev x\n",
         "fudge 127.127.1.0 refid \"A B\" abbrev x\n"},
    };
    for (const auto& c : cases) {
        const std::string first = saved(c.text);
        EXPECT_NE(first.find(c.must_hold), std::string::npos) << c.text << "saved as:\n" << first;
        EXPECT_EQ(saved(first), first) << c.text;
    }
    // Every statement of the language.
    testing::internal::CaptureStderr(); // its include file does not exist
    const std::string all = saved(source_file("fuzz/corpus/config/all_statements"));
    // Ends the capture, of which just one may be active at a time; the text itself is not needed.
    testing::internal::GetCapturedStderr();
    EXPECT_NE(all.find("server 10.0.0.1 minpoll 4 maxpoll 10 ttl 1 key 5 ident \"grp\" iburst"),
              std::string::npos)
        << all;
    EXPECT_EQ(saved(all), all);
}

TEST(SaveConfig, HeadersNameTheSourceOfEachTree) {
    log_capture cap;
    // Trees left by an earlier test would come first in the dump, and the check of its first line
    // would then read their header.
    free_all_config_trees();
    parse_into_history("server 10.0.0.1\n");
    parse_into_history("unpeer 10.0.0.1\n", true);
    const std::string text = dump_history(1);
    // Freed before the checks, so the history is empty even if the assertion below leaves the test
    // early; text is a copy of its own.
    free_all_config_trees();
    const auto first = text.find('\n');
    ASSERT_NE(first, std::string::npos);
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(text.rfind("# ", 0), 0u) << text;
    // The search is limited to the first line, so a header further down cannot satisfy it.
    EXPECT_NE(text.substr(0, first).find(" startup configuration file test.conf"),
              std::string::npos)
        << text;
    // Header and statement are sought as one piece, which ties the remote source to the second
    // tree.
    EXPECT_NE(text.find(" quorquery remote config from 127.0.0.1\nunpeer 10.0.0.1\n"),
              std::string::npos)
        << text;
}

TEST(ApplyConfig, LogMaskWords) {
    // A word joins a class and a kind of event, and "all" may stand on either side. Each class has
    // four bits: peerevents is bit 1 of the second group, 0x0020, and syncstatus bit 2 of the
    // fourth, 0x4000. An event alone, like info, falls into the lowest group, while a class alone,
    // like peer, selects nothing.
    const struct {
        const char* word;
        std::uint32_t mask;
    } cases[] = {
        {"allall", 0xffff},     {"allsync", 0xf000},
        {"syncall", 0xf000},    {"peerevents", 0x0020},
        {"syncstatus", 0x4000}, {"clockstatistics", 0x0800},
        {"sysinfo", 0x0001},    {"info", 0x0001},
        {"allpeer", 0x00f0},    {"peer", 0},
        {"nonsense", 0},
    };
    log_capture cap;
    for (const auto& c : cases)
        EXPECT_EQ(get_logmask(c.word), c.mask) << c.word;
    EXPECT_NE(cap.text().find("logconfig: 'nonsense' not recognized - ignored"), std::string::npos);
}

TEST(ApplyConfig, NumericAddressesOnly) {
    sockaddr_u a{};
    // The family set beforehand limits what is accepted: with AF_INET an IPv4 text passes, while
    // "::1" below gives 0.
    a.sa.sa_family = AF_INET;
    EXPECT_EQ(getnetnum("10.1.2.3", &a, 0, 0), 1);
    // The text has no port; the function fills in 123, in network byte order.
    EXPECT_EQ(ntohs(a.sa4.sin_port), 123);
    EXPECT_EQ(ntohl(a.sa4.sin_addr.s_addr), 0x0a010203u);
    a = {};
    a.sa.sa_family = AF_INET;
    EXPECT_EQ(getnetnum("::1", &a, 0, 0), 0);
    // With the family left open, the name is refused for not being numeric and not for its family.
    a = {};
    EXPECT_EQ(getnetnum("timehost.example", &a, 0, 0), 0);
    const bool saved_v6 = ipv6_works;
    // With IPv6 off, a well-formed IPv6 address gives -1, which callers can tell from the 0 for
    // unusable text. The flag is global and is put back right after the call.
    ipv6_works = false;
    a = {};
    EXPECT_EQ(getnetnum("::1", &a, 0, 0), -1);
    ipv6_works = saved_v6;
}

TEST(ApplyConfig, SaneServerAddresses) {
    const struct {
        const char* addr;
        int mode;
        int sane;
    } cases[] = {
        {"127.0.0.2", T_Server, 0},        {"127.0.0.1", T_Server, 1},
        {"127.127.1.0", T_Server, 1},      {"224.0.1.1", T_Server, 0},
        {"224.0.1.1", T_Pool, 0},          {"10.0.0.1", T_Peer, 1},
        {"10.0.0.1", T_Manycastclient, 0}, {"239.1.2.3", T_Manycastclient, 1},
    };
    log_capture cap;
    for (const auto& c : cases) {
        sockaddr_u a{};
        // Without a converted address the check below would judge an empty structure, and a case
        // expecting 0 might pass for the wrong reason.
        ASSERT_EQ(getnetnum(c.addr, &a, 0, 0), 1);
        EXPECT_EQ(is_sane_resolved_address(&a, c.mode), c.sane) << c.addr;
    }
    EXPECT_NE(cap.text().find("attempt to configure invalid address 127.0.0.2"), std::string::npos);
}

} // namespace
