// A fresh generator state in a fresh current directory, removed after the
// test: every file the generator writes stays inside it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "key_objects.h"
#include "keygen_state.h"
#include "quor/authreadkeys.h"

namespace keygen_test {

class InTempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = ::testing::TempDir() + "quorkeys-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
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
    void TearDown() override {
        std::filesystem::current_path(old_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    static std::string slurp(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void spit(const std::string& name, const std::string& text) {
        std::ofstream out(name, std::ios::binary | std::ios::trunc);
        out << text;
    }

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

    std::filesystem::path dir_, old_;
};

} // namespace keygen_test
