// Key objects: progress lines, slots, and PEM forms that keep the slots.
#include "key_objects.h"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/pem.h>

#include "ntpkey_files.h"
#include "quorkeys_fixture.h"

namespace {

using keygen_test::InTempDir;
using namespace quorkeys;
using quor::ssl::bn_ptr;
using quor::ssl::pkey_ptr;

// The stage decides the gap after the label: stage 0 has one space, stages 1, 2 and 3 have two,
// four and six tabs. The carriage return without a newline lets the next line overwrite this one
// on a terminal. Stages outside 0 to 3, here 4 and -1, give an empty text.
TEST(Progress, OneFormatPerStage) {
    EXPECT_EQ(progress_text("RSA", 0, 5, 6), "RSA 0 5 6\r");
    EXPECT_EQ(progress_text("DSA", 1, 0, 1), "DSA\t\t1 0 1\r");
    EXPECT_EQ(progress_text("IFF", 2, 3, 4), "IFF\t\t\t\t2 3 4\r");
    EXPECT_EQ(progress_text("GQ", 3, 1, 2), "GQ\t\t\t\t\t\t3 1 2\r");
    EXPECT_EQ(progress_text("RSA", 4, 1, 2), "");
    EXPECT_EQ(progress_text("RSA", -1, 1, 2), "");
}

bn_ptr word(BN_ULONG w) {
    bn_ptr b(BN_new());
    BN_set_word(b.get(), w);
    return b;
}

// The parser wants a file stamp on the first line, so a header ending in ".1" goes before the PEM
// text. A failed read is recorded by EXPECT_EQ but does not stop the test, so the result may be
// null and callers check it before use.
pkey_ptr read_back(const std::string& pem, const std::string& password) {
    const std::string text = "# ntpkey_x.1\n" + pem;
    key_file_read r = parse_key_file(
        {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, password, 99);
    EXPECT_EQ(r.status, key_read_status::ok) << r.error_text;
    return r.keys.empty() ? nullptr : std::move(r.keys.front());
}

class KeySlots : public InTempDir {};

// A DSA key whose public slot is no power of its generator, as the
// identity keys have: PKCS#8 would give back g^priv; the DSA form keeps
// the value.
TEST_F(KeySlots, DsaFormKeepsEverySlotWherePkcs8LosesThePublicOne) {
    pkey_ptr params = dsa_paramgen(512, "DSA");
    ASSERT_NE(params, nullptr);
    const bn_ptr p = key_slot(params.get(), OSSL_PKEY_PARAM_FFC_P);
    const bn_ptr q = key_slot(params.get(), OSSL_PKEY_PARAM_FFC_Q);
    const bn_ptr g = key_slot(params.get(), OSSL_PKEY_PARAM_FFC_G);
    // With the private slot 1 the matching public value would be g^1 = g, so 777 stands for a
    // public value that cannot be recomputed from the other slots.
    const bn_ptr one = word(1), pub = word(777);
    // An IFF parameter file's shape (private slot 1) and an MV client's
    // (q and g 1).
    for (const BIGNUM* qq : {q.get(), one.get()}) {
        // Comparing the pointers pairs q and g: the first pass takes both from the parameters, the
        // second sets both to 1.
        pkey_ptr key = dsa_from_slots(p.get(), qq, qq == one.get() ? one.get() : g.get(), one.get(),
                                      pub.get());
        ASSERT_NE(key, nullptr);
        // The null cipher writes the key unencrypted. The casts give both list elements one type,
        // which the loop needs.
        for (const EVP_CIPHER* cipher : {static_cast<const EVP_CIPHER*>(keygen.cipher.get()),
                                         static_cast<const EVP_CIPHER*>(nullptr)}) {
            const std::string pem = pem_of(key.get(), cipher, "secret1", key_form::all_slots);
            // This label marks the DSA form; PKCS#8 blocks say "BEGIN PRIVATE KEY" or "BEGIN
            // ENCRYPTED PRIVATE KEY".
            EXPECT_NE(pem.find("BEGIN DSA PRIVATE KEY"), std::string::npos);
            pkey_ptr back = read_back(pem, "secret1");
            ASSERT_NE(back, nullptr);
            EXPECT_EQ(BN_cmp(key_slot(back.get(), OSSL_PKEY_PARAM_PUB_KEY).get(), pub.get()), 0);
            EXPECT_EQ(BN_cmp(key_slot(back.get(), OSSL_PKEY_PARAM_FFC_Q).get(), qq), 0);
            EXPECT_TRUE(BN_is_one(key_slot(back.get(), OSSL_PKEY_PARAM_PRIV_KEY).get()));
        }
    }
    // PKCS#8 stores p, q, g and the private value but no public one, so reading it back computes
    // g^1 mod p and 777 is lost.
    pkey_ptr key = dsa_from_slots(p.get(), q.get(), g.get(), one.get(), pub.get());
    pkey_ptr back = read_back(pem_of(key.get(), nullptr, "", key_form::pkcs8), "");
    ASSERT_NE(back, nullptr);
    EXPECT_NE(BN_cmp(key_slot(back.get(), OSSL_PKEY_PARAM_PUB_KEY).get(), pub.get()), 0)
        << "PKCS#8 kept the public slot after all; the DSA form is no longer needed";
}

TEST_F(KeySlots, Pkcs8KeepsEveryRsaSlot) {
    pkey_ptr rsa = rsa_keygen(512, "RSA");
    ASSERT_NE(rsa, nullptr);
    const bn_ptr n = key_slot(rsa.get(), OSSL_PKEY_PARAM_RSA_N);
    // Only n is a real modulus. The other values do not fit it (1111 * 2222 is not n), and they
    // differ from each other so that swapped slots would show.
    const bn_ptr e = word(12345), u = word(1111), v = word(2222), one = word(1);
    pkey_ptr gq = rsa_from_slots(n.get(), e.get(), one.get(), u.get(), v.get(), one.get(),
                                 one.get(), one.get());
    ASSERT_NE(gq, nullptr);
    pkey_ptr back = read_back(pem_of(gq.get(), keygen.cipher.get(), "secret1"), "secret1");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(BN_cmp(key_slot(back.get(), OSSL_PKEY_PARAM_RSA_E).get(), e.get()), 0);
    EXPECT_EQ(BN_cmp(key_slot(back.get(), OSSL_PKEY_PARAM_RSA_FACTOR1).get(), u.get()), 0);
    EXPECT_EQ(BN_cmp(key_slot(back.get(), OSSL_PKEY_PARAM_RSA_FACTOR2).get(), v.get()), 0);
    EXPECT_EQ(key_slot(rsa.get(), "no-such-slot"), nullptr);
}

TEST_F(KeySlots, AFailedWriteEndsTheProgram) {
    pkey_ptr rsa = rsa_keygen(512, "RSA");
    // Linux's /dev/full accepts the open but fails writes as if the disk were full.
    FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    // Without a buffer the error comes up during the write itself and not first in fclose, after
    // the check.
    std::setvbuf(full, nullptr, _IONBF, 0);
    testing::internal::CaptureStderr();
    try {
        write_private_key(full, "ntpkey_RSAhost_alpha.1", rsa.get(), keygen.cipher.get(), "pw",
                          key_form::pkcs8);
        ADD_FAILURE() << "no exit";
    } catch (const exit_request& e) {
        EXPECT_EQ(e.status, 255);
    }
    std::fclose(full);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Writing the key to ntpkey_RSAhost_alpha.1 fails"),
              std::string::npos);
}

} // namespace
