// The built-in commands, each message on its stream.
#include <openssl/obj_mac.h>

#include "quor/authkeys.h"
#include "quorquery_test_support.h"

using namespace quorquery;
using namespace quorquery_test;

namespace {

class Builtins : public QuorqueryTest {};

// The rows run in order on shared settings, so a command with no output is checked by the query
// after it. A refused value leaves the old one: SHA1 survives the unknown digest. The second
// column is standard output and the third standard error, and the commands differ in where they
// complain. Key number 65536 is one past the 16-bit range, and 0 removes the key number.
TEST_F(Builtins, Messages) {
    expect_lines({
        {"timeout", "primary timeout 5000 ms\n", ""},
        {"timeout 1500", "", ""},
        {"timeout", "primary timeout 1500 ms\n", ""},
        {"delay", "delay 20 ms\n", ""},
        {"delay 250", "", ""},
        {"delay", "delay 250 ms\n", ""},
        {"host", "no current host\n", ""},
        {"host -5 localhost", "still no current host\n", ""},
        {"poll", "poll not implemented yet\n", ""},
        {"hostnames", "hostnames not being shown\n", ""},
        {"hostnames yes", "", ""},
        {"hostnames", "hostnames being shown\n", ""},
        {"hostnames maybe", "", "What?\n"},
        {"debug", "debug level is 0\n", ""},
        {"debug less", "debug level set to -1\n", ""},
        {"debug more", "debug level set to 0\n", ""},
        {"debug more", "debug level set to 1\n", ""},
        {"debug no", "debug level set to 0\n", ""},
        {"debug sideways", "What?\n", ""},
        {"keyid", "no keyid defined\n", ""},
        {"keyid 65536", "Invalid key identifier\n", ""},
        {"keyid 12", "", ""},
        {"keyid", "keyid is 12\n", ""},
        {"keyid 0", "", ""},
        {"keyid", "no keyid defined\n", ""},
        {"raw", "Output set to raw\n", ""},
        {"cooked", "Output set to cooked\n", ""},
        {"authenticate", "unauthenticated requests being sent\n", ""},
        {"authenticate yes", "", ""},
        {"authenticate", "authenticated requests being sent\n", ""},
        {"authenticate perhaps", "", "What?\n"},
        {"ntpversion", "NTP version being claimed is 2\n", ""},
        {"ntpversion 0", "", "versions 1 to 4, please\n"},
        {"ntpversion 5", "", "versions 1 to 4, please\n"},
        {"ntpversion 4", "", ""},
        {"ntpversion", "NTP version being claimed is 4\n", ""},
        {"keytype", "keytype is MD5 with 16 octet digests\n", ""},
        {"keytype sha1", "", ""},
        {"keytype", "keytype is SHA1 with 20 octet digests\n", ""},
        {"keytype nosuchdigest", "keytype must be 'md5' or a digest type provided by OpenSSL\n",
         ""},
        {"keytype", "keytype is SHA1 with 20 octet digests\n", ""},
    });
    // The 1500 ms are split into one second and 500000 microseconds.
    EXPECT_EQ(xport.tvout.tv_sec, 1);
    EXPECT_EQ(xport.tvout.tv_usec, 500000);
    // The refused versions 0 and 5 left no trace.
    EXPECT_EQ(xport.pktversion, 4);
    EXPECT_TRUE(xport.always_auth);
}

TEST_F(Builtins, NegativeDelay) {
    run("delay -20");
    // Minus 20 ms as a 64-bit two's complement value.
    EXPECT_EQ(prog.delay_time.seconds, 0xffffffffu);
    EXPECT_EQ(prog.delay_time.fraction, 0u - 20u * 4294967u);
}

TEST_F(Builtins, Version) {
    EXPECT_EQ(run("version").out, std::string(Version) + "\n");
}

TEST_F(Builtins, PasswordArgumentWarnsAndInstallsTheKey) {
    // passwd stores the key under the current key number, so that has to be set first; without it
    // there would be no number to check below.
    run("keyid 7");
    const captured c = run("passwd s3cret");
    EXPECT_EQ(c.out, "");
    EXPECT_NE(c.err.find("can be seen by other users"), std::string::npos);
    // The key must be both present and trusted, which are separate properties in the key store.
    EXPECT_TRUE(authistrusted(7));
    EXPECT_TRUE(authhavekey(7));
}

TEST_F(Builtins, HostByAddress) {
    // Opening a socket needs no daemon; connecting UDP sends nothing.
    EXPECT_EQ(run("host 127.0.0.1").out, "current host set to 127.0.0.1\n");
    // Without an argument the command reports the host and leaves it alone.
    EXPECT_EQ(run("host").out, "current host is 127.0.0.1\n");
    EXPECT_EQ(run("host -4 127.0.0.3").out, "current host set to 127.0.0.3\n");
    EXPECT_EQ(run("host -7 127.0.0.4").out, "current host remains 127.0.0.3\n");
    EXPECT_EQ(run("host [127.0.0.4").out, "current host remains 127.0.0.3\n");
    EXPECT_EQ(run("host [" + std::string(256, '1') + "]").out, "current host remains 127.0.0.3\n");
    // The brackets are removed before the address is used and shown.
    EXPECT_EQ(run("host [127.0.0.2]").out, "current host set to 127.0.0.2\n");
}

} // namespace
