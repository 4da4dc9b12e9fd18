// Applying configuration trees: each applier hands its section to the
// module that owns the settings, observed through that module's state.
// Runs in the sandbox because applying a tree opens the daemon's sockets.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "config_apply_support.h"
#include "control_server.h"
#include "ntp_config.h"
#include "ntp_filegen.h"
#include "ntp_io.h"
#include "ntp_loopfilter.h"
#include "ntp_monitor.h"
#include "ntp_proto_settings.h"
#include "ntp_restrict.h"
#include "ntp_util.h"
#include "private_requests.h"
#include "quor/authkeys.h"
#include "quor/msyslog.h"
#include "quord-opts.h"

using namespace cfgtest;

namespace {

// Each test sends configuration text down one path: apply parses it into the tree history,
// config_quord hands the tree to the appliers, and the test reads the globals they set along with
// the log captured meanwhile. Those globals outlive a tree, so several applies within one test
// build on each other, and SetUp runs the modules' init functions before each test. Some tests
// also put values back themselves at their end. The test of a configure request enters through
// config_remotely instead, and the one for a refused file runs config_quord in a child process,
// because it exits.
class Apply : public ::testing::Test {
  protected:
    void SetUp() override {
        free_all_config_trees();
        init_config_state();
        init_restrict();
        init_mon();
        init_auth();
        init_nic_rules();
        init_filegen();
        init_proto_settings();
        init_loopfilter();
        // Starts from an empty mask, so the masks that LogConfigWordsInOrder reads come from its
        // own logconfig lines alone.
        ntp_syslogmask = 0;
    }
    // Resets fewer modules than SetUp: authentication, protocol and loop filter settings keep the
    // last test's values until the next SetUp of this fixture. A test of another fixture must not
    // count on their defaults.
    void TearDown() override {
        free_all_config_trees();
        init_config_state();
        init_restrict();
        init_mon();
        init_nic_rules();
        init_filegen();
    }

    // Parses and applies `text`; returns what was logged.
    std::string apply(const std::string& text, bool remote = false) {
        // Opened before parsing, so that messages from the parser land in the returned text
        // together with those of the appliers.
        log_capture cap;
        config_tree* tree = parse_into_history(text, remote);
        config_quord(tree);
        return cap.text();
    }
};

bool contains(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

TEST_F(Apply, TosTinkerAndSystemOptionsReachTheirSetters) {
    apply("tos minclock 4 maxclock 9 minsane 2 floor 3 ceiling 14 cohort 1 mindist 0.02 "
          "maxdist 2.5 beacon 1800 orphan 10 orphanwait 120\n"
          "tinker step 0.25 panic 2000 dispersion 20 stepout 600 allan 11\n"
          "broadcastdelay 0.007\n"
          "enable auth calibrate mode7 stats\ndisable ntp\n");
    EXPECT_EQ(sys_minclock, 4);
    EXPECT_EQ(sys_maxclock, 9);
    EXPECT_EQ(sys_minsane, 2);
    EXPECT_EQ(sys_floor, 3);
    EXPECT_EQ(sys_ceiling, 14);
    EXPECT_EQ(sys_cohort, 1);
    EXPECT_DOUBLE_EQ(sys_mindisp, 0.02);
    EXPECT_DOUBLE_EQ(sys_maxdist, 2.5);
    EXPECT_EQ(sys_beacon, 1800);
    EXPECT_EQ(sys_orphan, 10);
    EXPECT_EQ(sys_orphwait, 120);
    EXPECT_DOUBLE_EQ(clock_max, 0.25);
    EXPECT_DOUBLE_EQ(clock_panic, 2000);
    // The statement takes parts per million: 20 is stored as 20 * 1e-6.
    EXPECT_DOUBLE_EQ(clock_phi, 20e-6);
    EXPECT_DOUBLE_EQ(clock_minstep, 600);
    EXPECT_EQ(allan_xpt, 11);
    EXPECT_DOUBLE_EQ(sys_bdelay, 0.007);
    EXPECT_EQ(sys_authenticate, 1);
    EXPECT_EQ(cal_enable, 1);
    EXPECT_EQ(ntp_mode7, 1);
    EXPECT_EQ(stats_control, 1);
    EXPECT_EQ(ntp_enable, 0);
    // A later tree changes just the switches it names, so both directions of a switch can be
    // tested on the same state.
    apply("disable auth mode7\nenable ntp\n");
    EXPECT_EQ(sys_authenticate, 0);
    EXPECT_EQ(ntp_mode7, 0);
    EXPECT_EQ(ntp_enable, 1);
    // A tos ceiling above 15 is applied as 15.
    apply("tos ceiling 20\n");
    EXPECT_EQ(sys_ceiling, 15);
}

TEST_F(Apply, MruAndDiscardLimits) {
    const std::string log = apply("mru maxmem 1024 incalloc -1 initmem 76 maxage 40 mindepth 10\n"
                                  "discard average 300 minimum 2 monitor 9\ndiscard average 255\n");
    // Memory given in kilobytes is turned into a count of entries of 76 bytes, rounded down: 1024
    // * 1024 / 76 is 13797.
    EXPECT_EQ(mru_maxdepth, 13797u);
    // One value out of range costs just that option; initmem, maxage and mindepth on the same line
    // are still applied.
    EXPECT_TRUE(contains(log, "mru incalloc -1 out of range, ignored.")) << log;
    // 76 kilobytes hold 76 * 1024 / 76 = 1024 entries, and the refused incalloc leaves this count
    // alone.
    EXPECT_EQ(mru_initalloc, 1024);
    EXPECT_EQ(mru_maxage, 40);
    EXPECT_EQ(mru_mindepth, 10u);
    EXPECT_TRUE(contains(log, "discard average 300 out of range, ignored.")) << log;
    // The 300 on the first discard line is refused, so this value comes from the second line: 255
    // is still within the range.
    EXPECT_EQ(ntp_minpoll, 255);
    EXPECT_EQ(ntp_minpkt, 2);
    EXPECT_EQ(mon_age, 9);

    // Kilobytes far beyond the counters are clamped, not wrapped.
    apply("mru maxmem 2147483647 incmem 2147483647\nmru maxdepth -1\n");
    // 2147483647 * 1024 / 76 is about 28.9 thousand million entries, more than an int holds, so
    // the largest int is stored.
    EXPECT_EQ(mru_incalloc, INT_MAX);
    // After the huge maxmem and the maxdepth of -1 the limit stands at the largest unsigned value,
    // in effect no limit.
    EXPECT_EQ(mru_maxdepth, 0xffffffffu);
    // 4000000 kilobytes overflow 32 bits once multiplied out.
    apply("mru maxmem 4000000 initmem 4000000\n");
    // The product is 4096000000 bytes, which would be negative in a signed 32-bit int; divided by
    // 76 it gives 53894736.
    EXPECT_EQ(mru_maxdepth, 53894736u);
    EXPECT_EQ(mru_initalloc, 53894736);
}

TEST_F(Apply, RestrictionsReachTheLists) {
    const std::string log = apply("restrict default kod nomodify\n"
                                  "restrict 10.0.0.0 mask 255.0.0.0 noserve ntpport\n"
                                  "restrict 192.0.2.1 ignore\n"
                                  "restrict source notrap\n"
                                  "restrict 10.0.0.0 mask nonsense noquery\n");
    EXPECT_TRUE(contains(log, "restrict default: KOD does nothing without LIMITED.")) << log;
    // Without -4 or -6 the default line sets both families. The warning about KOD does not drop
    // the flag: it is stored all the same.
    EXPECT_EQ(restrict_def4.flags, RES_KOD | RES_NOMODIFY);
    EXPECT_EQ(restrict_def6.flags, RES_KOD | RES_NOMODIFY);
    const restrict_entry* net = match_restrict4_addr(0x0a010203u, 123);
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->flags, RES_NOSERVE);
    EXPECT_EQ(net->mflags & RESM_NTPPORT, RESM_NTPPORT);
    // The same address from port 5000 fails the ntpport condition, so the lookup falls back to the
    // default entry.
    EXPECT_EQ(match_restrict4_addr(0x0a010203u, 5000)->flags, RES_KOD | RES_NOMODIFY);
    EXPECT_EQ(match_restrict4_addr(0xc0000201u, 5000)->flags, RES_IGNORE);
    EXPECT_EQ(restrict_source_flags, RES_NOTRAP);
    EXPECT_TRUE(contains(log, "restrict: ignoring line 5, mask 'nonsense' unusable.")) << log;
}

TEST_F(Apply, RemoteRestrictionsNeverLookNamesUp) {
    const std::string log = apply("restrict localhost noserve\n", true);
    EXPECT_TRUE(contains(log, "restrict: ignoring line 1, address/host 'localhost' unusable."))
        << log;
    EXPECT_EQ(match_restrict4_addr(0x7f000001u, 123)->flags, 0);
}

TEST_F(Apply, TrustedKeys) {
    std::string log = apply("trustedkey 0 70000 (5 ... 3)\n");
    EXPECT_TRUE(contains(log, "Ignoring invalid trustedkey 0, min 1 max 65535.")) << log;
    EXPECT_TRUE(contains(log, "Ignoring invalid trustedkey 70000, min 1 max 65535.")) << log;
    EXPECT_TRUE(contains(log, "Ignoring invalid trustedkey range 5 ... 3, min 1 max 65535."))
        << log;
    // A range written backwards is refused whole: its ends are neither swapped nor trusted one by
    // one.
    for (keyid_t k : {3u, 4u, 5u})
        EXPECT_FALSE(authistrusted(k));
    // Ranges and single keys may be mixed in one statement. Both ends of a range are included, so
    // 1 and 3 are trusted while 4, just past the end, is not.
    apply("trustedkey (1 ... 3) 9\n");
    for (keyid_t k : {1u, 2u, 3u, 9u})
        EXPECT_TRUE(authistrusted(k)) << k;
    EXPECT_FALSE(authistrusted(4));
}

TEST_F(Apply, AuthenticationSettings) {
    apply("keysdir /etc/quor\ncontrolkey 7\nrequestkey 8\nrevoke 33\n");
    EXPECT_STREQ(keysdir, "/etc/quor");
    // The two key statements get different numbers, so that values stored in each other's place
    // would show.
    EXPECT_EQ(ctl_auth_keyid, 7u);
    EXPECT_EQ(info_auth_keyid, 8u);
    // The result fits a power of two whose exponent wraps at 32: 33 becomes 1, and 1 << 1 is 2.
    EXPECT_EQ(sys_revoke, 2u);
}

TEST_F(Apply, LogConfigWordsInOrder) {
    // The sign decides how a word acts on the mask: = replaces it, + sets bits and - clears them.
    // Here 0xf000 gains 0x0020 and then loses 0x4000, which leaves 0xb020.
    apply("logconfig =syncall\n");
    EXPECT_EQ(ntp_syslogmask, 0xf000u);
    apply("logconfig +peerevents\n");
    EXPECT_EQ(ntp_syslogmask, 0xf020u);
    apply("logconfig -syncstatus\n");
    EXPECT_EQ(ntp_syslogmask, 0xb020u);
    // The same words in one statement must be applied from left to right: an = handled last would
    // wipe out what + and - had done.
    apply("logconfig =syncall +peerevents -syncstatus\n");
    EXPECT_EQ(ntp_syslogmask, 0xb020u);
}

TEST_F(Apply, PhoneAndTtlTablesAreBounded) {
    std::string log = apply("phone 1 2 3 4 5 6 7 8 9 10\nttl 1 2 3 4 5 6 7 8 9\n");
    for (int i = 0; i < 9; ++i)
        EXPECT_STREQ(sys_phone[i], std::to_string(i + 1).c_str());
    // Nine numbers fit, and the slot after them stays null to mark the end of the list.
    EXPECT_EQ(sys_phone[9], nullptr);
    EXPECT_TRUE(contains(log, "phone: Number of phone entries exceeds 9. Ignoring phone 10..."))
        << log;
    // sys_ttlmax is the index of the last entry, not a count: eight entries give 7.
    EXPECT_EQ(sys_ttlmax, 7);
    EXPECT_EQ(sys_ttl[7], 8);
    EXPECT_TRUE(contains(log, "ttl: Number of TTL entries exceeds 8. Ignoring TTL 9...")) << log;
    log = apply("ttl 300 -1 5 255\n");
    EXPECT_TRUE(contains(log, "ttl 300 out of range, ignored.")) << log;
    EXPECT_TRUE(contains(log, "ttl -1 out of range, ignored.")) << log;
    // Refused values leave no gap. Of 300, -1, 5 and 255 the last two are kept and move to the
    // slots 0 and 1.
    EXPECT_EQ(sys_ttlmax, 1);
    EXPECT_EQ(sys_ttl[0], 5);
    EXPECT_EQ(sys_ttl[1], 255);
    apply("phone a\n");
    EXPECT_STREQ(sys_phone[0], "a");
    // A new phone statement replaces the whole table, so nothing of the nine earlier numbers is
    // left behind the single new one.
    EXPECT_EQ(sys_phone[1], nullptr);
    // This tree has no ttl statement, and applying it empties the table: -1 is the last index of
    // an empty one.
    EXPECT_EQ(sys_ttlmax, -1);
}

TEST_F(Apply, SingleValueStatementsReachTheirOwners) {
    // The process id in the name keeps test programs running at the same time from sharing a drift
    // file.
    const std::string drift = "/tmp/quor-apply-" + std::to_string(getpid()) + ".drift";
    const struct {
        std::string text;
        const char* drift_file; // null: none
        double threshold;
        const char* message;
    } cases[] = {
        {"driftfile " + drift + " 1e-6\n", drift.c_str(), 1e-6, ""},
        {"nonvolatile 2e-7\n", drift.c_str(), 2e-7, ""},
        {"driftfile\n", nullptr, 2e-7, "config: driftfile disabled"},
        {"driftfile " + drift + "\nnonvolatile 3e-7\n", drift.c_str(), 3e-7, ""},
    };
    // The cases depend on their order. The second names no drift file and expects the one set by
    // the first; the third turns the file off but expects the threshold of 2e-7 to survive.
    for (const auto& c : cases) {
        const std::string log = apply(c.text);
        if (c.drift_file == nullptr) {
            EXPECT_EQ(stats_drift_file, nullptr) << c.text;
            EXPECT_EQ(stats_temp_file, nullptr) << c.text;
        } else {
            ASSERT_NE(stats_drift_file, nullptr) << c.text;
            EXPECT_STREQ(stats_drift_file, c.drift_file) << c.text;
        }
        EXPECT_DOUBLE_EQ(wander_threshold, c.threshold) << c.text;
        EXPECT_TRUE(contains(log, c.message)) << c.text << log;
    }
    apply("automax 13\nident \"my group\"\n");
    EXPECT_EQ(sys_automax, 13);
    // The exponent of the key-list lifetime: a negative or a too large one
    // would be shifted by the timer.
    for (const char* bad : {"automax -1\n", "automax 32\n"}) {
        const std::string log = apply(bad);
        EXPECT_TRUE(contains(log, "out of range, ignored.")) << bad << log;
        // A refused value leaves the 13 set before in force.
        EXPECT_EQ(sys_automax, 13) << bad;
    }
    // 31 is the largest exponent accepted.
    apply("automax 31\n");
    EXPECT_EQ(sys_automax, 31);
    // From here on the values this test changed are put back by hand, so that later tests do not
    // inherit them.
    sys_automax = 12;
    ASSERT_NE(sys_ident, nullptr);
    EXPECT_STREQ(sys_ident, "my group");
    apply("driftfile\n");
    wander_threshold = 1e-7;
    sys_ident = nullptr;
}

TEST_F(Apply, SaveConfigDirEndsInASlash) {
    apply("saveconfigdir /var/save\n");
    EXPECT_STREQ(saveconfigdir, "/var/save/");
    // A slash already there is not doubled.
    apply("saveconfigdir /var/save/\n");
    EXPECT_STREQ(saveconfigdir, "/var/save/");
}

TEST_F(Apply, InterfaceRules) {
    apply("interface ignore eth7\nnic drop 10.1.0.0/16\ninterface listen ipv6\n"
          "interface listen 10.2.0.0/99\n");
    // Each rule is written as class/action/prefix length, followed by the interface name if it has
    // one. In the expected texts listen is action 0, ignore 1 and drop 2, a rule without a prefix
    // shows -1, and the 99 given for an IPv4 address is cut to 32.
    std::string rules;
    for (const nic_rule* r = nic_rule_list; r != nullptr; r = r->next)
        rules += std::to_string(r->match_class) + "/" + std::to_string(r->action) + "/" +
                 std::to_string(r->prefixlen) + (r->if_name ? std::string(" ") + r->if_name : "") +
                 ";";
    // The list keeps every rule; compare as a set of descriptions.
    for (const char* want : {"4/1/-1 eth7;", "5/2/16", "2/0/-1", "5/0/32"})
        EXPECT_TRUE(contains(rules, want)) << rules << " lacks " << want;
}

TEST_F(Apply, FilegenSettings) {
    // Registered by address and changed through it by the appliers, so it has to outlive the
    // registration.
    static filegen gen;
    filegen_register("/tmp/", "peerstats", &gen);
    const std::string log =
        apply("statistics peerstats\nfilegen peerstats file peers type week link\n"
              "filegen clockstats enable\n");
    EXPECT_EQ(gen.type, FILEGEN_WEEK);
    EXPECT_EQ(gen.flag, FILEGEN_FLAG_ENABLED | FILEGEN_FLAG_LINK);
    EXPECT_STREQ(gen.fname, "peers");
    // Nothing is registered as clockstats here; an unknown category is logged and does not disturb
    // the settings of peerstats.
    EXPECT_TRUE(contains(log, "filegen category 'clockstats' unrecognized")) << log;
    apply("filegen peerstats disable nolink type none\n");
    EXPECT_EQ(gen.type, FILEGEN_NONE);
    // disable and nolink each clear their own bit, which leaves none of the two set before.
    EXPECT_EQ(gen.flag, 0);
    filegen_unregister("peerstats");
}

TEST_F(Apply, BadItemsAreLoggedAndTheRestApplied) {
    const std::string log = apply("tos ceiling 20\n"
                                  "server 127.0.0.2\n"
                                  "manycastclient 10.0.0.1\n"
                                  "fudge 127.127.1.0 abbrev XY stratum 3\n"
                                  "fudge 10.0.0.1 stratum 3\n"
                                  "trap 10.0.0.9 port 70000\n"
                                  "mru maxage 77\n");
    EXPECT_TRUE(contains(log, "Using maximum tos ceiling 15, 20 requested")) << log;
    EXPECT_TRUE(contains(log, "attempt to configure invalid address 127.0.0.2")) << log;
    EXPECT_TRUE(contains(log, "attempt to configure invalid address 10.0.0.1")) << log;
    EXPECT_TRUE(contains(log, "Unexpected fudge flag T_Abbrev")) << log;
    EXPECT_TRUE(contains(log, "inappropriate address 10.0.0.1 for the fudge command, line ignored"))
        << log;
    EXPECT_TRUE(contains(log, "invalid port number 70000, trap ignored")) << log;
    // This statement stands behind all the bad ones; its value shows that none of them ended the
    // applying.
    EXPECT_EQ(mru_maxage, 77);
}

TEST_F(Apply, ConfigureRequestIsParsedAppliedAndFiled) {
    log_capture cap;
    // Brings the lexer to its starting state before the request is parsed.
    init_lexer();
    std::snprintf(remote_config.buffer, sizeof(remote_config.buffer), "%s",
                  "mru maxage 55\nbogus words here\n");
    // Cleared first, so that the count checked below is that of this request alone.
    remote_config.no_errors = 0;
    sockaddr_u from{};
    from.sa4.sin_family = AF_INET;
    from.sa4.sin_addr.s_addr = htonl(0x7f000001u);
    config_remotely(&from);
    // Statements are handled one by one: the valid first line takes effect although the second is
    // counted as an error.
    EXPECT_EQ(mru_maxage, 55);
    EXPECT_EQ(remote_config.no_errors, 1);
    // The parser must be back to reading files, or the next configuration file would be taken from
    // the request buffer.
    EXPECT_EQ(input_from_file, 1);
    ASSERT_NE(cfg_tree_history, nullptr);
    EXPECT_EQ(cfg_tree_history->source.attr, 1);
    // The sender's address is kept as text in the tree and appears in the header that dump_history
    // writes.
    EXPECT_STREQ(cfg_tree_history->source.value.s, "127.0.0.1");
    EXPECT_NE(dump_history(1).find("quorquery remote config from 127.0.0.1\nmru maxage 55\n"),
              std::string::npos)
        << dump_history(1);
    init_lexer();
}

// Runs with the novirtualips option (-L) set, as if given on the command line.
class ApplyWithNovirtualips : public Apply {
  protected:
    void SetUp() override {
        Apply::SetUp();
        // The whole state word is saved, not just the bit set next, so TearDown restores the
        // option exactly as it was.
        saved_state_ = DESC(NOVIRTUALIPS).fOptState;
        DESC(NOVIRTUALIPS).fOptState |= OPTST_SET;
    }
    void TearDown() override {
        DESC(NOVIRTUALIPS).fOptState = saved_state_;
        Apply::TearDown();
    }
    unsigned saved_state_ = 0;
};

bool has_rule_for(const char* name) {
    // Rules made for an address or a class of interfaces have no name and are skipped.
    for (const nic_rule* r = nic_rule_list; r != nullptr; r = r->next)
        if (r->if_name != nullptr && std::string(r->if_name) == name) return true;
    return false;
}

TEST_F(ApplyWithNovirtualips, InterfaceRulesEndAFileAndAreIgnoredInARequest) {
    const char* message =
        "interface/nic rules are not allowed with --interface (-I) or --novirtualips (-L)";
    // Passed as a remote request: the rule is dropped with a message, the process goes on and the
    // mru line of the same tree still applies.
    const std::string log = apply("interface listen eth9\nmru maxage 44\n", true);
    EXPECT_TRUE(contains(log, message)) << log;
    EXPECT_FALSE(contains(log, ", exiting")) << log;
    EXPECT_FALSE(has_rule_for("eth9"));
    EXPECT_EQ(mru_maxage, 44);

    // In this style the child starts the test program anew and runs this test from its beginning,
    // so the steps above are repeated there before the exit is checked.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    config_tree* tree = parse_into_history("interface listen eth8\n");
    // The log is sent to stderr because the pattern is matched against what the child writes
    // there. For a tree read from a file the same message ends in ", exiting" and the exit status
    // is 1.
    EXPECT_EXIT(
        {
            syslog_file = stderr;
            syslogit = 0;
            config_quord(tree);
        },
        ::testing::ExitedWithCode(1), "\\(-L\\), exiting");
}

TEST_F(Apply, RemoteInterfaceRulesAreIgnoredOnlyWithTheOptions) {
    // Without -I or -L the rule of a remote tree applies as well.
    apply("interface listen eth9\n", true);
    bool found = false;
    for (const nic_rule* r = nic_rule_list; r != nullptr; r = r->next)
        found = found || (r->if_name != nullptr && std::string(r->if_name) == "eth9");
    EXPECT_TRUE(found);
}

} // namespace
