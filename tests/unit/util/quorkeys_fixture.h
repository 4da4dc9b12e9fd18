// A fresh generator state in a fresh current directory, removed after the
// test: every file the generator writes stays inside it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "key_objects.h"
#include "keygen_state.h"
#include "quor/authreadkeys.h"
#include "temp_dir.h"

namespace keygen_test {

class InTempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        ssl_init();
        quorkeys::init_keygen();
        auto& k = quorkeys::keygen;
        k.hostbuf = k.hostname = "alpha";
        k.groupname = "beta";
        k.passwd1 = "secret1";
        k.epoch = 1400000000;
        k.fstamp = 3600000000U;
        k.cipher.reset(EVP_CIPHER_fetch(nullptr, "des-ede3-cbc", nullptr));
    }
    void TearDown() override { std::filesystem::current_path(old_); }

    // A key in PEM, as the generator writes it.
    static std::string pem_of(const EVP_PKEY* key, const EVP_CIPHER* cipher,
                              const std::string& password,
                              quorkeys::key_form form = quorkeys::key_form::pkcs8) {
        char* buf = nullptr;
        size_t len = 0;
        FILE* f = open_memstream(&buf, &len);
        quorkeys::write_private_key(f, "memory", key, cipher, password, form);
        std::fclose(f);
        std::string text(buf, len);
        std::free(buf);
        return text;
    }

    testfs::temp_dir tmp_{"quorkeys-test"};
    std::filesystem::path dir_{tmp_.path()}, old_;
};

} // namespace keygen_test
