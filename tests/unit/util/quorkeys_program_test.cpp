// The quorkeys program's symmetric key file, read by the suite's key-file
// reader as quord and quorset read it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "ntpkey_files.h"
#include "quor/authkeys.h"
#include "quor/authreadkeys.h"
#include "quorkeys_fixture.h"

namespace {

using keygen_test::InTempDir;
using testfs::read_file;

class QuorkeysProgram : public InTempDir {};

TEST_F(QuorkeysProgram, Md5KeyFileReadsBackThroughTheKeyReader) {
    // HOME too is the test's directory: the program reads $HOME/.ntprc.
    const std::string cmd = "env -u QUORKEYS HOME='" + dir_.string() +
                            "' '" QUOR_BINARY_DIR
                            "/util/quorkeys/quorkeys' -M -s alpha@beta >out 2>err";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << read_file("err");
    const std::string target = quorkeys::followlink("ntpkey_md5_alpha");
    ASSERT_EQ(target.rfind("ntpkey_MD5key_beta.", 0), 0U) << target;
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    EXPECT_EQ(read_file("out"), "");

    init_auth();
    ASSERT_EQ(authreadkeys("ntpkey_md5_alpha"), 1);
    for (keyid_t id = 1; id <= 20; ++id) {
        const symkey* sk = auth_findkey(id);
        ASSERT_NE(sk, nullptr) << id;
        EXPECT_EQ(sk->secretsize, 20U) << id;
    }
    EXPECT_EQ(auth_findkey(21), nullptr);
}

} // namespace
