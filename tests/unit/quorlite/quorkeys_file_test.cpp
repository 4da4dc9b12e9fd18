// The symmetric key file quorkeys writes, as the simple client reads it.
#include <gtest/gtest.h>
#include <openssl/obj_mac.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>

#include "client_keys.h"
#include "temp_dir.h"

namespace {

// Runs the built quorkeys program, loads its file through auth_init, and compares the loaded keys
// with the text line by line.
TEST(QuorkeysFile, EveryKeyReadsAsWritten) {
    const testfs::temp_dir tmp("quorlite-quorkeys");
    const std::string dir = tmp.path();
    // HOME too is the test's folder: quorkeys reads $HOME/.ntprc.
    const std::string cmd = "cd '" + dir + "' && env -u QUORKEYS HOME='" + dir +
                            "' '" QUOR_BINARY_DIR "/util/quorkeys/quorkeys' -M -s alpha@beta "
                            ">/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string file = dir + "/ntpkey_md5_alpha";
    const std::string text = testfs::read_file(file);

    init_client_keys();
    // auth_init returns the number of keys it read.
    ASSERT_EQ(auth_init(file.c_str(), &keys), 20);
    // The groups are the key number, its type and the key text; numbers below ten have a leading
    // blank.
    const std::regex line(R"(^ ?(\d+) (MD5|SHA1) (\S+)  # (MD5|SHA1) key$)");
    int id = 0;
    std::string l;
    for (std::istringstream lines(text); std::getline(lines, l);) {
        std::smatch m;
        if (!std::regex_match(l, m, line)) continue;
        // Counts matching lines, so numbers must run from 1 without gaps: 1 to 10 are MD5, 11 to
        // 20 SHA1.
        ++id;
        const client_key* k = get_key(id);
        ASSERT_NE(k, nullptr) << id;
        EXPECT_EQ(std::stoi(m[1]), id);
        EXPECT_STREQ(k->typen, id <= 10 ? "MD5" : "SHA1");
        EXPECT_EQ(k->key_type, id <= 10 ? NID_md5 : NID_sha1);
        EXPECT_EQ(k->key_len, 20) << id;
        // The text of an MD5 key is the key itself, so it can be compared directly.
        if (id <= 10) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(k->key_seq), 20), m[3].str());
        }
    }
    EXPECT_EQ(id, 20);
    init_client_keys();
}

} // namespace
