// A bare type-36 clock with its receiver state, for the WWV/WWVH tests: the
// framework's results recorded, the audio controls a double, the receiver
// as a start leaves it before its new game; a radio line the test opened is
// closed at the end.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>

#include "audio_double.h"
#include "harness.h"
#include "ntp_peer.h"
#include "refclock/audio.h"
#include "refclock/refclock_driver.h"
#include "refclock/refclock_wwv.h"

class bare_wwv_test : public ::testing::Test {
  protected:
    rckit::recorders rec;
    rckit::audio_double controls;
    rckit::bare_clock clk{36};
    std::unique_ptr<wwv_decoder> owner = std::make_unique<wwv_decoder>(); // large: not on the stack
    wwv_decoder* up = owner.get();
    peer* p = &clk.assoc;

    void SetUp() override {
        rckit::reset_daemon();
        init_audio();
        wwv_reset(up);
        clk.state.driver_unit = up;
        clk.state.io.receive = wwv_receive;
        clk.state.status = CEVNT_NOMINAL; // a table's next row reports afresh
    }
    void TearDown() override {
        if (up->radio_fd > 0) close(up->radio_fd);
        up->radio_fd = 0;
        clk.state.driver_unit = nullptr;
        init_audio();
        rckit::reset_daemon();
    }
};
