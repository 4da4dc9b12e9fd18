// The fixture of the tests that start an audio clock on /dev/audio of a
// private /dev: the suite enters its own device namespace; each test (and
// each case of a table, with fresh()) starts from the daemon's state at
// its start, no audio holder and no /dev/audio, with the audio controls
// recorded and the framework's results kept.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "audio_double.h"
#include "devns.h"
#include "harness.h"
#include "refclock/audio.h"

namespace rckit {

class audio_device_test : public ::testing::Test {
  protected:
    recorders rec;
    audio_double controls;

    static void SetUpTestSuite() {
        std::string why;
        ASSERT_TRUE(enter_devns({}, &why)) << why;
    }
    void SetUp() override { fresh(); }
    void TearDown() override {
        reset_daemon();
        unlink("/dev/audio");
    }
    void fresh() {
        reset_daemon();
        init_audio();
        unlink("/dev/audio");
        rec.clear();
    }
};

} // namespace rckit
