// A stand-in for the audio controls (audio_control()): keeps the settings
// as the default does, records every change with the time it was made
// (the clock interface's, so a simulated clock gives simulated times),
// fails a chosen call, and raises the input overflow flag.
#pragma once

#include <cerrno>
#include <ctime>
#include <optional>
#include <vector>

#include "quor/clock_iface.h"
#include "refclock/audio_control.h"

namespace rckit {

class audio_double final : public audio_settings_control {
  public:
    enum class call { open_control, get_info, set_info, get_device };
    struct change {
        audio_info request; // as the caller gave it (AUDIO_KEEP where unchanged)
        audio_info after;   // the settings it left
        timespec at;
    };

    audio_double() { set_audio_control(this); }
    ~audio_double() override { set_audio_control(nullptr); }
    audio_double(const audio_double&) = delete;
    audio_double& operator=(const audio_double&) = delete;

    // The call that fails, with fail_errno, until cleared.
    std::optional<call> fail;
    int fail_errno = EIO;
    std::vector<change> changes;
    int opened = 0; // open_control calls that succeeded
    int closed = 0;

    // The input overflowed: the record error flag is set until a
    // set_info clears it.
    void raise_overflow() { state_.record.error = 1; }
    const audio_info& settings() const { return state_; }

    int open_control(const char* name) override {
        if (failing(call::open_control)) return -1;
        ++opened;
        return audio_settings_control::open_control(name);
    }
    int get_info(audio_info* info) override {
        return failing(call::get_info) ? -1 : audio_settings_control::get_info(info);
    }
    int set_info(audio_info* info) override {
        if (failing(call::set_info)) return -1;
        const audio_info request = *info;
        const int rc = audio_settings_control::set_info(info);
        if (rc != 0) return rc;
        timespec now{};
        sys_clock_iface().clock_gettime(CLOCK_REALTIME, &now);
        changes.push_back({request, state_, now});
        return 0;
    }
    int get_device(audio_device* dev) override {
        return failing(call::get_device) ? -1 : audio_settings_control::get_device(dev);
    }
    void close_control() override { ++closed; }

  private:
    bool failing(call c) const {
        if (fail != c) return false;
        errno = fail_errno;
        return true;
    }
};

} // namespace rckit
