// The built-in commands: their texts, their streams and the settings they
// change.
#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

#include "fake_mode7.h"
#include "quor/authkeys.h"
#include "quor/globals.h"
#include "quorctl.h"

namespace {

using fake7::run;
using namespace quorctl;

using CtlBuiltins = fake7::quorctl_test;

TEST_F(CtlBuiltins, Timeout) {
    EXPECT_EQ(run("timeout").out, "primary timeout 5000 ms\n");
    EXPECT_EQ(run("timeout 1500").out, "");
    // 1500 ms is split into whole seconds and microseconds: 1500 / 1000 = 1 s, and the remaining
    // 500 ms are 500000 us.
    EXPECT_EQ(xport.tvout.tv_sec, 1);
    EXPECT_EQ(xport.tvout.tv_usec, 500000);
    EXPECT_EQ(run("timeout").out, "primary timeout 1500 ms\n");
    // The wait for later packets stays.
    EXPECT_EQ(xport.tvsout.tv_sec, 2);
}

TEST_F(CtlBuiltins, DelayIsAnLfpNegativeInTwosComplement) {
    EXPECT_EQ(run("delay").out, "delay 20 ms\n");
    (void)run("delay 1250");
    EXPECT_EQ(prog.delay_time.seconds, 1u);
    // One millisecond counts as 4294967 units of the 32-bit fraction, which is 2^32 / 1000 rounded
    // down. 1250 ms thus become 1 s and 250 such steps.
    EXPECT_EQ(prog.delay_time.fraction, 250u * 4294967u);
    EXPECT_EQ(run("delay").out, "delay 1250 ms\n");
    (void)run("delay -20");
    // The expected value is built as plus 20 ms and then negated over both words, so the seconds
    // word becomes 0xffffffff.
    lfp want{0, 20u * 4294967u};
    lfp_neg(want);
    EXPECT_EQ(prog.delay_time, want);
    EXPECT_TRUE(lfp_is_neg(prog.delay_time));
    // The display reads both words as unsigned: 4294967295 s give 4294967295000 ms, and the
    // fraction 4209067956 / 4294967 adds 980.
    EXPECT_EQ(run("delay").out, "delay 4294967295980 ms\n");
}

TEST_F(CtlBuiltins, HostWithoutAndWithFamily) {
    EXPECT_EQ(run("host").out, "no current host\n");
    // -9 is no family, so the command fails; with no earlier host to fall back on, the text says
    // "still no" instead of "remains".
    EXPECT_EQ(run("host -9 localhost").out, "still no current host\n");
    auto r = run("host 127.0.0.1");
    EXPECT_EQ(r.out, "current host set to 127.0.0.1\n");
    EXPECT_EQ(run("host").out, "current host is 127.0.0.1\n");
    // An IPv4 literal cannot be opened as IPv6. The failed attempt must leave the earlier host in
    // use, and the reason goes to the error stream.
    r = run("host -6 127.0.0.2");
    EXPECT_EQ(r.out, "current host remains 127.0.0.1\n");
    EXPECT_NE(r.err, "");
    r = run("host -4 127.0.0.3");
    EXPECT_EQ(r.out, "current host set to 127.0.0.3\n");
    EXPECT_EQ(run("host [127.0.0.4]").out, "current host set to 127.0.0.4\n");
    EXPECT_EQ(run("host [127.0.0.5").out, "current host remains 127.0.0.4\n");
    // 256 letters are one more than the limit of 255 between the brackets.
    r = run("host [" + std::string(256, 'a') + "]");
    EXPECT_EQ(r.out, "current host remains 127.0.0.4\n");
    EXPECT_EQ(r.err, "***Host name in brackets longer than 255 characters\n");
    EXPECT_EQ(xport.impl_ver, 3);
    EXPECT_EQ(xport.req_pkt_size, 192);
    closehost();
}

TEST_F(CtlBuiltins, OpeningAHostResetsImplementationAndSize) {
    ASSERT_EQ(openhost("127.0.0.1"), 1);
    // Values other than the start values are planted here, so that the second openhost has
    // something to reset.
    xport.impl_ver = 2;
    xport.req_pkt_size = 48;
    ASSERT_EQ(openhost("127.0.0.1"), 1);
    EXPECT_EQ(xport.impl_ver, 3);
    EXPECT_EQ(xport.req_pkt_size, 192);
    EXPECT_EQ(ntohs(xport.s_port), 123);
    closehost();
}

TEST_F(CtlBuiltins, HostnamesAndDebugAnswerOnDifferentStreams) {
    EXPECT_EQ(run("hostnames").out, "hostnames being shown\n");
    EXPECT_EQ(run("hostnames no").out, "");
    EXPECT_EQ(run("hostnames").out, "hostnames not being shown\n");
    // For a wrong word hostnames answers "What?" on the error stream, while debug below prints the
    // same text on the output stream.
    auto r = run("hostnames maybe");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "What?\n");
    (void)run("hostnames yes");
    EXPECT_EQ(prog.showhostnames, 1);

    EXPECT_EQ(run("debug").out, "debug level is 0\n");
    EXPECT_EQ(run("debug more").out, "debug level set to 1\n");
    EXPECT_EQ(run("debug more").out, "debug level set to 2\n");
    EXPECT_EQ(run("debug less").out, "debug level set to 1\n");
    r = run("debug maybe");
    EXPECT_EQ(r.out, "What?\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(run("debug no").out, "debug level set to 0\n");
}

TEST_F(CtlBuiltins, KeyidStates) {
    EXPECT_EQ(run("keyid").out, "no keyid defined\n");
    (void)run("keyid 0");
    // Key 0 counts as entered: the answer differs from the one given before a keyid command.
    EXPECT_EQ(run("keyid").out, "no keyid will be sent\n");
    (void)run("keyid 42");
    EXPECT_EQ(run("keyid").out, "keyid is 42\n");
    EXPECT_EQ(xport.keyid_entered, 1);
}

TEST_F(CtlBuiltins, KeytypeRefusesLongDigests) {
    EXPECT_EQ(run("keytype").out, "keytype is MD5 with 16 octet digests\n");
    EXPECT_EQ(run("keytype sha1").out, "");
    EXPECT_EQ(xport.info_auth_keytype, NID_sha1);
    EXPECT_EQ(xport.info_auth_hashlen, 20u);
    EXPECT_EQ(run("keytype").out, "keytype is SHA1 with 20 octet digests\n");
    // A SHA-256 digest has 32 octets and is refused. The reason goes to the error stream, the
    // general hint to the output, and the SHA1 setting with its 20 octets must survive.
    auto r = run("keytype sha256");
    EXPECT_EQ(r.out, "keytype must be 'md5' or a digest type provided by OpenSSL\n");
    EXPECT_NE(r.err.find("too big"), std::string::npos);
    EXPECT_EQ(xport.info_auth_keytype, NID_sha1);
    EXPECT_EQ(run("keytype nonsense").out,
              "keytype must be 'md5' or a digest type provided by OpenSSL\n");
    EXPECT_EQ(xport.info_auth_hashlen, 20u);
}

TEST_F(CtlBuiltins, PasswdTrustsTheKey) {
    (void)run("keyid 3");
    // Checked before passwd runs, so that the trust seen afterwards can come from that command
    // alone.
    EXPECT_FALSE(authistrusted(3));
    EXPECT_EQ(run("passwd secret").out, "");
    EXPECT_TRUE(authistrusted(3));
    EXPECT_TRUE(authhavekey(3));
}

TEST_F(CtlBuiltins, VersionPrintsTheBanner) {
    EXPECT_EQ(run("version").out, std::string(Version) + "\n");
}

} // namespace
