// The controls of the audio input the radio and time-code drivers read
// (gains, ports, encoding, buffer size, the overflow flag, the device's
// texts), behind one small interface so that tests can watch and fail
// them: the settings kept in the process unless a test installs another.
// This platform has no audio control device: the default keeps what is
// set and reports the only format the input has, 8000 samples a second,
// one channel, 8 bits, mu-law, never an overflow.
#pragma once

#include <cstdint>

// A field left as this is not changed by set_info.
inline constexpr uint32_t AUDIO_KEEP = ~0U;
inline constexpr uint32_t AUDIO_ENCODING_ULAW = 1;
inline constexpr uint32_t AUDIO_SPEAKER = 1;    // play port
inline constexpr uint32_t AUDIO_MICROPHONE = 1; // record ports
inline constexpr uint32_t AUDIO_LINE_IN = 2;
inline constexpr uint32_t AUDIO_MAX_GAIN = 255;

// One direction's settings and state.
struct audio_prinfo {
    uint32_t sample_rate;
    uint32_t channels;
    uint32_t precision; // bits per sample
    uint32_t encoding;
    uint32_t gain;
    uint32_t port;
    uint32_t buffer_size;
    uint32_t samples;
    uint32_t eof;
    uint32_t pause;
    uint32_t error; // nonzero after an input overflow
    uint32_t waiting;
    uint32_t balance;
};

struct audio_info {
    audio_prinfo play;
    audio_prinfo record;
    uint32_t monitor_gain; // input to output
};

// Every field AUDIO_KEEP: set the fields to change, then set_info.
audio_info audio_info_keep_all();

struct audio_device {
    char name[16];
    char version[16];
    char config[16];
};

class audio_control_iface {
  public:
    virtual ~audio_control_iface() = default;
    // Opens the control device of that name; 0, or -1 with errno.
    virtual int open_control(const char* name) = 0;
    // The settings and state into *info; 0, or -1 with errno.
    virtual int get_info(audio_info* info) = 0;
    // Applies every field of *info that is not AUDIO_KEEP, then fills *info
    // with the settings and state from before the call (so the overflow
    // flag cleared by a call is still seen in its answer); 0, or -1 with
    // errno and nothing changed.
    virtual int set_info(audio_info* info) = 0;
    virtual int get_device(audio_device* dev) = 0;
    virtual void close_control() = 0;
};

// The settings kept in the process: the default controls, and the base of
// a test's double.
class audio_settings_control : public audio_control_iface {
  public:
    audio_settings_control();
    int open_control(const char* name) override;
    int get_info(audio_info* info) override;
    int set_info(audio_info* info) override;
    int get_device(audio_device* dev) override;
    void close_control() override;

  protected:
    audio_info state_;
};

audio_control_iface& audio_control();
// Null puts the default back.
void set_audio_control(audio_control_iface* c);
