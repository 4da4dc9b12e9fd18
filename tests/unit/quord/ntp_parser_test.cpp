// The configuration grammar: every statement's tree, the statements refused
// in remote text, includes, "end", syntax errors and their recovery.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "config_test_support.h"
#include "temp_dir.h"

using namespace cfgtest;

namespace {

// An empty needle is found in any text, so an expected message left empty would pass unnoticed.
bool contains(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
}

// Each case is parsed on its own and the whole tree is compared as text, so a value that lands in
// the wrong list shows as well as a missing one. An empty tree means that nothing of the statement
// was kept.
TEST(Parser, EveryStatementBuildsItsTree) {
    // In the tree text, /4 and /6 after an address give the family asked for with -4 or -6, not a
    // prefix length. A bad ttl, version or key drops the whole peer, while a poll exponent out of
    // range is pulled to the nearest bound: minpoll 2 becomes 3 and maxpoll 18 becomes 17.
    // Repeated keys or trustedkey statements keep the last one, whereas ttl or filegen statements
    // add up.
    struct {
        const char* text;
        const char* tree;
    } cases[] = {
        {"server 10.0.0.1 minpoll 4 maxpoll 10 iburst\n",
         "peers: [server 10.0.0.1 minpoll=4 maxpoll=10 ttl=0 version=4 key=0 flags=[T_Flag=iburst] "
         "group=-]\n"},
        {"pool -6 pool.example autokey burst noselect preempt true xleave ident grp\n",
         "peers: [pool pool.example/6 minpoll=0 maxpoll=0 ttl=0 version=4 key=0 "
         "flags=[T_Flag=autokey "
         "T_Flag=burst T_Flag=noselect T_Flag=preempt T_Flag=true T_Flag=xleave] group=grp]\n"},
        {"peer -4 10.1.1.1 key 4294967294 mode 7 ttl 3\n",
         "peers: [peer 10.1.1.1/4 minpoll=0 maxpoll=0 ttl=3 version=4 key=4294967294 flags=[] "
         "group=-]\n"},
        {"broadcast 10.255.255.255 ttl 2\nmanycastclient 239.1.1.1 version 3\n",
         "peers: [broadcast 10.255.255.255 minpoll=0 maxpoll=0 ttl=2 version=4 key=0 flags=[] "
         "group=- "
         "manycastclient 239.1.1.1 minpoll=0 maxpoll=0 ttl=0 version=3 key=0 flags=[] group=-]\n"},
        {"server 10.0.0.1 version 7 key 5 iburst prefer\n",
         "peers: [server 10.0.0.1 minpoll=0 maxpoll=0 ttl=0 version=7 key=5 flags=[T_Flag=iburst "
         "T_Flag=prefer] group=-]\n"},
        {"server 10.0.0.1 minpoll 2 maxpoll 18\n",
         "peers: [server 10.0.0.1 minpoll=3 maxpoll=17 ttl=0 version=4 key=0 flags=[] group=-]\n"},
        {"server 10.0.0.1 ttl 8\n", ""},
        {"server 10.0.0.1 version 255\n", ""},
        {"server 10.0.0.1 key 4294967295\n", ""},
        {"unpeer 12\nunconfig 70000\nunpeer -6 ::1\nunpeer 10.0.0.1\n",
         "unpeers: [id=12 - id=0 70000 id=0 ::1/6 id=0 10.0.0.1]\n"},
        {"broadcastclient\n", "broadcastclient: 1\n"},
        {"manycastserver 239.1.1.1 -6 ff05::101\nmulticastclient 224.0.1.1\n",
         "manycastserver: [239.1.1.1 ff05::101/6]\nmulticastclient: [224.0.1.1]\n"},
        {"automax 12\n", "vars: [automax=12]\n"},
        {"controlkey 3\nrequestkey 4\nrevoke 5\n", "controlkey: 3\nrequestkey: 4\nrevoke: 5\n"},
        {"keys /etc/k1\nkeys /etc/k2\nkeysdir /etc\nntpsigndsocket /run/s\n",
         "keys: /etc/k2\nkeysdir: /etc\nntpsigndsocket: /run/s\n"},
        {"trustedkey 1 (5 ... 8) 10\n", "trustedkey: [i=1 -=(5..8) i=10]\n"},
        {"trustedkey 1 2\ntrustedkey 3\n", "trustedkey: [i=3]\n"},
        {"crypto host h ident i pw p randfile r digest MD5\n",
         "cryptosw: 1\ncrypto: [host=\"h\" ident=\"i\" pw=\"p\" randfile=\"r\" digest=\"MD5\"]\n"},
        {"crypto revoke 9\ncrypto\n", "revoke: 9\ncryptosw: 2\ncrypto: []\n"},
        {"tos ceiling 15 floor 1 orphan 10 orphanwait 300 minsane 2 beacon 3600 mindist 0.01 "
         "maxdist 2 minclock 3 maxclock 10 cohort 1\n",
         "tos: [ceiling=15 floor=1 orphan=10 orphanwait=300 minsane=2 beacon=3600 mindist=0.01 "
         "maxdist=2 minclock=3 maxclock=10 cohort=1]\n"},
        {"tos cohort false cohort true cohort 0\n", "tos: [cohort=0 cohort=1 cohort=0]\n"},
        {"statistics clockstats cryptostats loopstats peerstats rawstats sysstats timingstats "
         "protostats\n",
         "statistics: [clockstats cryptostats loopstats peerstats rawstats sysstats timingstats "
         "protostats]\n"},
        {"statsdir /var/log/ntp\n", "statsdir: /var/log/ntp\n"},
        {"filegen peerstats file peers type day link enable\nfilegen loopstats nolink disable "
         "type age\nfilegen sysstats\n",
         "filegen: [peerstats[file=\"peers\" type=day T_Flag=link T_Flag=enable] "
         "loopstats[T_Flag=nolink T_Flag=disable type=age] sysstats[]]\n"},
        {"filegen rawstats type none type pid type week type month type year\n",
         "filegen: [rawstats[type=none type=pid type=week type=month type=year]]\n"},
        {"discard average 3 minimum 1 monitor 3000\n",
         "discard: [average=3 minimum=1 monitor=3000]\n"},
        {"mru incalloc 1 incmem 2 initalloc 3 initmem 4 maxage 5 maxdepth 6 maxmem 7 mindepth 8\n",
         "mru: [incalloc=1 incmem=2 initalloc=3 initmem=4 maxage=5 maxdepth=6 maxmem=7 "
         "mindepth=8]\n"},
        {"restrict -4 default nomodify\nrestrict default\nrestrict source nopeer\n",
         "restrict: [0.0.0.0/4 mask 0.0.0.0/4 [nomodify] line 1 - mask - [] line 2 - mask - "
         "[nopeer source] line 3]\n"},
        {"restrict -6 default ignore\nrestrict 10.0.0.0 mask 255.0.0.0 kod limited\n"
         "restrict -6 fe80:: notrap\n",
         "restrict: [::/6 mask ::/6 [ignore] line 1 10.0.0.0 mask 255.0.0.0 [kod limited] line 2 "
         "fe80::/6 mask - [notrap] line 3]\n"},
        {"restrict 1.2.3.4 flake ignore kod mssntp limited lowpriotrap nomodify nomrulist nopeer "
         "noquery noserve notrap notrust ntpport version\n",
         "restrict: [1.2.3.4 mask - [flake ignore kod mssntp limited lowpriotrap nomodify "
         "nomrulist nopeer noquery noserve notrap notrust ntpport version] line 1]\n"},
        {"fudge 127.127.1.0 time1 0.5 time2 1 flag1 1 flag2 0 flag3 true flag4 false stratum 10 "
         "refid GPS abbrev x\n",
         "fudge: [127.127.1.0[time1=0.5 time2=1 flag1=1 flag2=0 flag3=1 flag4=0 stratum=10 "
         "refid=\"GPS\" abbrev=\"x\"]]\n"},
        {"rlimit memlock 32 stacksize 50 filenum 10\n",
         "rlimit: [memlock=32 stacksize=50 filenum=10]\n"},
        {"enable auth bclient calibrate kernel monitor ntp mode7 stats\ndisable monitor\n",
         "enable: [T_Flag=auth T_Flag=bclient T_Flag=calibrate T_Flag=kernel T_Flag=monitor "
         "T_Flag=ntp T_Flag=mode7 T_Flag=stats]\ndisable: [T_Flag=monitor]\n"},
        {"tinker allan 1500 dispersion 15 freq 0.5 huffpuff 7200 panic 0 step 0.128 stepout 900 "
         "tick 0.01\n",
         "tinker: [allan=1500 dispersion=15 freq=0.5 huffpuff=7200 panic=0 step=0.128 "
         "stepout=900 tick=0.01]\n"},
        {"interface listen all\nnic ignore ipv4\ninterface drop ipv6\nnic listen wildcard\n"
         "interface ignore eth0\nnic drop 10.0.0.0/8\n",
         "nic: [listen all ignore ipv4 drop ipv6 listen wildcard ignore eth0 drop 10.0.0.0/8]\n"},
        {"reset allpeers auth ctl io mem sys timer\n",
         "reset: [allpeers auth ctl io mem sys timer]\n"},
        {"broadcastdelay 0.004\nnonvolatile 1e-7\ntick 5\n",
         "vars: [broadcastdelay=0.004 nonvolatile=1e-07 tick=5]\n"},
        {"ident myhost\nleapfile /l\npidfile /p\nlogfile /log\nsaveconfigdir /s\n",
         "vars: [ident=\"myhost\" leapfile=\"/l\" pidfile=\"/p\" logfile=\"/log\" "
         "saveconfigdir=\"/s\"]\n"},
        {"driftfile\ndriftfile /var/drift 1e-7\n",
         "vars: [driftfile=\"\" driftfile=\"/var/drift\" T_WanderThreshold=1e-07]\n"},
        {"logconfig =syncall +clockall -peerinfo all\n",
         "logconfig: [==\"syncall\" +=\"clockall\" -=\"peerinfo\" ==\"all\"]\n"},
        {"phone atdt1 \"atdt 2\" (3)\n", "phone: [atdt1 atdt 2 (3)]\n"},
        {"setvar name=x = y default\nsetvar a = b\n", "setvar: [name=y default a=b]\n"},
        {"trap 10.0.0.2 port 1234 interface 10.0.0.1\ntrap 10.0.0.3\n",
         "trap: [10.0.0.2[port=1234 interface=\"10.0.0.1\"] 10.0.0.3[]]\n"},
        {"ttl 1 2 3\n", "ttl: [1 2 3]\n"},
        {"simulate {\nbeep_delay = 3;\nsimulation_duration = 100;\nserver = 1.2.3.4 {\n"
         "server_offset = 0;\nduration = 10 {\nfreq_offset = 1; wander = 2; jitter = 3;\n"
         "prop_delay = 4; proc_delay = 5;\n}\n}\n}\nserver 10.0.0.9\n",
         "peers: [server 10.0.0.9 minpoll=0 maxpoll=0 ttl=0 version=4 key=0 flags=[] group=-]\n"
         "simulate: [[beep_delay=3 simulation_duration=100] servers=[]]\n"},
        {"\n# only a comment\n   \n", ""},
    };
    for (const auto& c : cases) {
        parse_outcome o = parse_file_text(c.text);
        // The log is printed on a mismatch because a refused option explains itself there and not
        // in the tree.
        EXPECT_EQ(o.tree, c.tree) << c.text << "\nlog:\n" << o.log;
    }
}

// Goes with the trees above: there a refused or corrected option shows by its effect, here by what
// the log says about it.
TEST(Parser, PeerOptionMessages) {
    struct {
        const char* text;
        const char* message;
    } cases[] = {
        // Refused or corrected options name no position; only what goes
        // through the parser's error path does.
        {"server 10.0.0.1 ttl 8\n", "ttl: invalid argument"},
        {"ttl 1\nserver 10.0.0.1 version 255\n", "version: invalid argument"},
        {"server 10.0.0.1 key -1\n", "key: invalid argument"},
        {"server 10.0.0.1 minpoll 2\n", "minpoll: provided value (2) is out of range [3-255])"},
        {"server 10.0.0.1 maxpoll 18\n", "maxpoll: provided value (18) is out of range [0-17])"},
        {"tos cohort 2\n", "line 1 column 11 Integer value is not boolean (0 or 1). Assuming 1"},
        {"crypto revoke 9\n", "'crypto revoke 9' is deprecated, please use 'revoke 9' instead."},
    };
    for (const auto& c : cases) {
        parse_outcome o = parse_file_text(c.text);
        EXPECT_TRUE(logged_bare(o.log, c.message)) << c.text << o.log;
    }
}

// Each case expects the complete reply, a count of one error and the tree that is left. Some
// refusals drop the whole statement, such as statsdir. Others drop one option and keep the rest:
// enable mode7 auth still enables auth, and a refused filegen option leaves an entry with an empty
// list.
TEST(Parser, StatementsRefusedInRemoteText) {
    // The column in the reply is where the last word of the refused part starts, counted from 1:
    // in "statsdir /tmp" the path starts at 10. With a wander threshold after the drift file name
    // it is the threshold, at 23. Remote replies give no line number.
    struct {
        const char* text;
        const char* reply;
        const char* tree;
    } cases[] = {
        {"statsdir /tmp\n", "column 10 statsdir remote configuration ignored", ""},
        {"logfile /tmp/x\n", "column 9 logfile remote config ignored", ""},
        {"saveconfigdir /tmp\n", "column 15 saveconfigdir remote config ignored", ""},
        // The files the daemon writes are never named from remote text.
        {"pidfile /etc/passwd\n", "column 9 pidfile remote config ignored", ""},
        {"driftfile /etc/passwd\n", "column 11 driftfile remote config ignored", ""},
        {"driftfile /etc/passwd 1e-7\n", "column 23 driftfile remote config ignored", ""},
        {"includefile /etc/passwd\n", "column 13 remote includefile ignored", ""},
        {"enable mode7 auth\n", "column 8 enable/disable mode7 remote configuration ignored",
         "enable: [T_Flag=auth]\n"},
        {"disable stats\n", "column 9 enable/disable stats remote configuration ignored",
         "disable: []\n"},
        {"filegen peerstats file x\n", "column 24 filegen file remote config ignored",
         "filegen: [peerstats[]]\n"},
        {"filegen peerstats type day\n", "column 24 filegen type remote config ignored",
         "filegen: [peerstats[]]\n"},
        {"filegen peerstats link\n", "column 19 filegen link remote config ignored",
         "filegen: [peerstats[]]\n"},
        {"filegen peerstats nolink\n", "column 19 filegen nolink remote config ignored",
         "filegen: [peerstats[]]\n"},
    };
    for (const auto& c : cases) {
        parse_outcome o = parse_remote_text(c.text);
        EXPECT_EQ(o.err_msg, c.reply) << c.text;
        EXPECT_EQ(o.no_errors, 1) << c.text;
        EXPECT_EQ(o.tree, c.tree) << c.text;
    }
    // The counterpart: statements that look like the refused ones but are allowed. filegen may
    // still be enabled, driftfile may be given without a name, and leapfile may name a path. "end"
    // does not stop remote text, since the server after it is read.
    parse_outcome ok = parse_remote_text(
        "filegen peerstats enable\nend\nserver 10.0.0.1\ndriftfile\nleapfile /l\n");
    EXPECT_EQ(ok.no_errors, 0);
    EXPECT_EQ(
        ok.tree,
        "peers: [server 10.0.0.1 minpoll=0 maxpoll=0 ttl=0 version=4 key=0 flags=[] group=-]\n"
        "filegen: [peerstats[T_Flag=enable]]\n"
        "vars: [driftfile=\"\" leapfile=\"/l\"]\n");
}

// One message is 47 characters long, so 60 of them need 2820 and do not fit the reply. The text is
// cut at MAXLINE - 1, which leaves room for the final null, while no_errors goes on counting to
// 60.
TEST(Parser, RemoteErrorsAccumulateWithinTheReplyBuffer) {
    std::string text;
    for (int i = 0; i < 60; ++i)
        text += "statsdir /x\n";
    parse_outcome o = parse_remote_text(text);
    EXPECT_EQ(o.no_errors, 60);
    EXPECT_EQ(o.err_msg.size(), static_cast<size_t>(MAXLINE - 1));
    // A search limited to position 0 is a test for a prefix. Messages follow each other without a
    // separator, and the column starts anew on each line of the text, so both read column 10.
    EXPECT_EQ(o.err_msg.rfind("column 10 statsdir remote configuration ignoredcolumn 10", 0), 0u);
}

TEST(Parser, SyntaxErrorsNameLineAndColumnAndRecover) {
    struct {
        const char* text;
        // One or more pieces joined by '|', each of which must appear somewhere in the log; their
        // order is not checked.
        const char* messages;
        const char* tree;
    } cases[] = {
        {"server 10.0.0.1 minpoll\nserver 10.0.0.2\n",
         "line 1 column 16 syntax error, unexpected T_EOC, expecting T_Integer or T_U_int|"
         "syntax error in test.conf line 1, column 16",
         "peers: [server 10.0.0.2 minpoll=0 maxpoll=0 ttl=0 version=4 key=0 flags=[] group=-]\n"},
        {"driftfile /var/drift 1\n",
         "line 1 column 21 syntax error, unexpected T_Integer, expecting T_Double or T_EOC", ""},
        {"ttl 1\nbogus 3\nttl 2\n",
         "line 2 column 1 syntax error, unexpected T_String|syntax error in test.conf line 2, "
         "column 1",
         "ttl: [1 2]\n"},
        {"a;b\n", "syntax error, unexpected T_String", ""},
        {"server\n",
         "line 1 column 0 syntax error, unexpected T_EOC, expecting T_Ipv4_flag "
         "or T_Ipv6_flag or T_String",
         ""},
        {"", "line 0 column 0 syntax error, unexpected $end", ""},
        {"setvar a b\n", "unexpected T_String, expecting '='", ""},
    };
    for (const auto& c : cases) {
        parse_outcome o = parse_file_text(c.text);
        std::string m = c.messages;
        // Cuts the text at each bar. For "x|y" the first turn takes "x" and moves start to 2; the
        // second finds no bar, takes the rest and leaves by the break. The loop has no step of its
        // own, so start must move at the bottom.
        for (std::size_t start = 0; start <= m.size();) {
            std::size_t bar = m.find('|', start);
            std::string one =
                m.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
            EXPECT_TRUE(contains(o.log, one)) << c.text << "\nwanted: " << one << "\nlog:\n"
                                              << o.log;
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
        EXPECT_EQ(o.tree, c.tree) << c.text;
    }
}

// A parser built this way stays quiet after an error until three tokens have been accepted in a
// row. The second bare "server" falls in that time. The complete third line ends it, so "bogus" is
// reported again and the count is 2, not 3.
TEST(Parser, RemoteSyntaxErrorsAreCountedOncePerRecovery) {
    // The second error comes before three tokens were accepted: not reported again.
    parse_outcome o = parse_remote_text("server\nserver\nserver 1.2.3.4 iburst\nbogus\n");
    EXPECT_EQ(o.no_errors, 2) << o.err_msg;
    EXPECT_TRUE(contains(o.err_msg, "column 1 syntax error, unexpected T_EOC")) << o.err_msg;
    // The good statement between the errors is kept, although the one before it went unreported.
    EXPECT_TRUE(contains(o.tree, "server 1.2.3.4")) << o.tree;
}

TEST(Parser, SimulateBlockIsCheckedForSyntaxOnly) {
    // Missing server block; recovery ends at the line end, not at a ';'.
    parse_outcome bad = parse_file_text("simulate { beep_delay = 3; }\nttl 4\n");
    EXPECT_TRUE(contains(bad.log, "syntax error, unexpected '}', expecting T_Server")) << bad.log;
    EXPECT_EQ(bad.tree, "ttl: [4]\n");
    // A misspelt action statement inside a server block.
    parse_outcome bad2 = parse_file_text("simulate { beep_delay = 1; server = a { server_offset = "
                                         "1; duration = 2 { wobble = 1; } } }\n");
    EXPECT_TRUE(contains(bad2.log, "syntax error, unexpected T_String")) << bad2.log;
    // No part of the broken block reaches the tree, not even beep_delay, which was read before the
    // fault.
    EXPECT_EQ(bad2.tree, "");
}

// Checks the depth limit, a file that cannot be opened, the file name in an error message and a
// statement on the same line as the include. In each case the including file must go on after the
// trouble.
TEST(Parser, IncludeFilesNestFiveDeep) {
    const testfs::temp_dir tmp("quor-config");
    const std::string dir = tmp.path();
    // inc1 includes inc2 ... inc6; the sixth is refused.
    for (int i = 1; i <= 6; ++i) {
        // Each file has one number before its include and one after it, so the tree shows the
        // order of reading: 1 to 5 on the way in, then 15 down to 11 on the way out. A 6 or 16
        // would mean that the sixth file was opened.
        std::string body = "ttl " + std::to_string(i) + "\n";
        if (i < 6) body += "includefile " + dir + "/inc" + std::to_string(i + 1) + "\n";
        // Without the newline the last statement must still be completed by the end of the file
        // and not run into the next line of the including file.
        body += "ttl " + std::to_string(10 + i); // no final newline
        testfs::write_file(dir + "/inc" + std::to_string(i), body);
    }
    // The message goes to standard error as well as to the log, so both are checked. Capturing
    // also keeps it out of the test output.
    testing::internal::CaptureStderr();
    parse_outcome o = parse_file_text("includefile " + dir + "/inc1\nttl 100\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "getconfig: Maximum include file level exceeded.\n");
    EXPECT_EQ(o.tree, "ttl: [1 2 3 4 5 15 14 13 12 11 100]\n") << o.log;
    EXPECT_TRUE(contains(o.log, "getconfig: Maximum include file level exceeded.")) << o.log;
    // Back at 0, so each nested file that was opened has also been closed again.
    EXPECT_EQ(o.include_level, 0);

    testing::internal::CaptureStderr();
    parse_outcome missing = parse_file_text("includefile " + dir + "/none\nttl 7\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "getconfig: Couldn't open <" + dir + "/none>\n");
    EXPECT_TRUE(contains(missing.log, "getconfig: Couldn't open <" + dir + "/none>"))
        << missing.log;
    // A file that cannot be opened costs only its own statement: the next line is still read.
    EXPECT_EQ(missing.tree, "ttl: [7]\n");

    // An included file's syntax error names the included file.
    testfs::write_file(dir + "/broken", "server\n");
    parse_outcome broken = parse_file_text("includefile " + dir + "/broken\nttl 8\n");
    EXPECT_TRUE(contains(broken.log, "syntax error in " + dir + "/broken line 1, column 0"))
        << broken.log;
    EXPECT_EQ(broken.tree, "ttl: [8]\n");

    // A statement may follow the include on the same line.
    testfs::write_file(dir + "/one", "ttl 2\n");
    parse_outcome same_line = parse_file_text("includefile " + dir + "/one ttl 1\n");
    // The 1 comes from the rest of the line and the 2 from the file, so what follows on the same
    // line is taken before the contents of the file.
    EXPECT_EQ(same_line.tree, "ttl: [1 2]\n");
}

// "end" in an included file ends the whole parse, not just that file: neither the 3 after it nor
// the 4 in the outer text is read.
TEST(Parser, EndStopsReadingEveryFile) {
    const testfs::temp_dir tmp("quor-config");
    const std::string dir = tmp.path();
    testfs::write_file(dir + "/inner", "ttl 2\nend\nttl 3\n");
    parse_outcome o = parse_file_text("ttl 1\nincludefile " + dir + "/inner\nttl 4\n");
    EXPECT_EQ(o.tree, "ttl: [1 2]\n") << o.log;
    // -1 tells a parse stopped by "end" from one that ran to the end of its text, which leaves 0.
    // The empty log below shows that stopping this way is no error.
    EXPECT_EQ(o.include_level, -1);
    EXPECT_EQ(o.log, "");
}

TEST(Parser, LongListsKeepTheStackShort) {
    // Nested parentheses are no statement; a long list is fine, since lists
    // are left-recursive and keep the stack short.
    std::string many = "ttl";
    // 5000 values are far more than the 1000 entries the stack may hold, so a list that kept an
    // entry for each value until its end would fail here. The empty log shows that it does not.
    for (int i = 0; i < 5000; ++i)
        many += " 1";
    parse_outcome o = parse_file_text(many + "\n");
    EXPECT_EQ(o.log, "");
}

TEST(Parser, StackGrowsToItsLimitThenTheParseEnds) {
    // Each "includefile" waiting for the statement after it holds two stack
    // entries: 400 of them grow the stack past its first 200, 600 pass 1000.
    const struct {
        // At two entries each, 400 need 800, which is past the first 200 but under the limit of
        // 1000. 600 would need 1200 and cannot fit.
        int nesting;
        const char* tree;
        bool exhausted;
    } cases[] = {
        {400, "ttl: [9 1 2]\n", false},
        {600, "ttl: [9]\n", true},
    };
    for (const auto& c : cases) {
        std::string text = "ttl 9\n";
        // There is no newline between the repeats, which is what makes each one wait for the
        // statement after it. The path does not exist, so no file is opened and the include depth
        // limit does not come into play.
        for (int i = 0; i < c.nesting; ++i)
            text += "includefile /nonexistent/quor.conf ";
        text += "ttl 1\nttl 2\n";
        testing::internal::CaptureStderr();
        parse_outcome o = parse_file_text(text);
        // The text is not needed, but the call ends the capture. Each failed include writes a line
        // there, which would flood the test output.
        testing::internal::GetCapturedStderr();
        // Running out of stack ends the parse for good, unlike a syntax error: "ttl 2" is lost
        // too, although it stands on a line of its own. The 9 read before the long line is kept.
        EXPECT_EQ(o.tree, c.tree) << c.nesting;
        EXPECT_EQ(contains(o.log, "line 2 column "), c.exhausted) << o.log.substr(0, 300);
        EXPECT_EQ(contains(o.log, " memory exhausted\n"), c.exhausted) << c.nesting;
    }
}

} // namespace

namespace {

// Remote text with no statement counts as one error and is answered with a message, so the sender
// does not get an empty reply. It has column 0 and, as in other remote replies, no line.
TEST(Parser, EmptyRemoteTextIsASyntaxErrorAtTheEnd) {
    parse_outcome o = parse_remote_text("");
    EXPECT_EQ(o.no_errors, 1);
    EXPECT_EQ(o.err_msg, "column 0 syntax error, unexpected $end");
}

TEST(Parser, TraceStartsWithStartingParse) {
    // yydebug is a global of the parser, so it has to go back to 0 after the parse or later tests
    // would write traces as well.
    yydebug = 1;
    testing::internal::CaptureStderr();
    parse_outcome o = parse_file_text("ttl 1\n");
    std::string trace = testing::internal::GetCapturedStderr();
    yydebug = 0;
    // Only the start of the trace is compared, since what follows depends on the parser's tables.
    // The tree check shows that tracing does not change the result.
    EXPECT_EQ(trace.rfind("Starting parse\n", 0), 0u) << trace;
    EXPECT_EQ(o.tree, "ttl: [1]\n");
}

} // namespace

namespace {

TEST(Parser, ScannerFaultInRemoteTextReachesTheReply) {
    parse_outcome o = parse_remote_text("ttl 1\n0x\nserver 10.0.0.1\n");
    EXPECT_EQ(o.tree, "ttl: [1]\n"); // nothing after the fault is read
    EXPECT_EQ(o.no_errors, 1);
    EXPECT_EQ(o.err_msg, "column 1 U_int cannot be represented: 0x");
    // The log gets the same message as the reply but without the column in front.
    EXPECT_TRUE(logged_bare(o.log, "U_int cannot be represented: 0x")) << o.log;
}

} // namespace
