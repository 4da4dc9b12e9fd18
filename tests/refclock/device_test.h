// The fixture of the tests that start a driver on a device of a private
// /dev: the suite enters its own device namespace, each test runs the
// daemon's state from its start on a simulated clock and keeps what the
// daemon records.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "devns.h"
#include "harness.h"
#include "ntp_proto_settings.h"
#include "quor/clock_iface.h"
#include "sim_clock.h"

namespace rckit {

class device_test : public ::testing::Test {
  protected:
    simclock::sim_clock clock{1.8e9};
    recorders rec;

    static void SetUpTestSuite() {
        std::string why;
        ASSERT_TRUE(enter_devns({}, &why)) << why;
    }
    void SetUp() override {
        set_clock_iface(&clock);
        reset_daemon();
        sys_precision = -20;
    }
    void TearDown() override {
        reset_daemon();
        set_clock_iface(nullptr);
    }
};

} // namespace rckit
