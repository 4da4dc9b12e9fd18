// The audio controls kept in the process.
#include "refclock/audio_control.h"

#include <cerrno>
#include <cstring>

namespace {

// Keeps the audio settings in memory and answers control calls from them, with one fixed input
// format. Callers start from audio_info_keep_all, fill in the fields to change and pass the result
// to set_info, which merges it into state_ and hands back the earlier state. Calls reach the
// implementation that current points to.
constexpr uint32_t kRate = 8000;
constexpr uint32_t kChannels = 1;
constexpr uint32_t kPrecision = 8;

audio_prinfo input_format() {
    audio_prinfo p{};
    p.sample_rate = kRate;
    p.channels = kChannels;
    p.precision = kPrecision;
    p.encoding = AUDIO_ENCODING_ULAW;
    return p;
}

void take(uint32_t* field, uint32_t wanted) {
    if (wanted != AUDIO_KEEP) *field = wanted;
}

// The format cannot change: the input is what it is.
bool format_kept(const audio_prinfo& want) {
    // Each format field must be AUDIO_KEEP or the fixed value: a sample_rate of 44100 is refused.
    const auto same = [](uint32_t w, uint32_t have) { return w == AUDIO_KEEP || w == have; };
    return same(want.sample_rate, kRate) && same(want.channels, kChannels) &&
           same(want.precision, kPrecision) && same(want.encoding, AUDIO_ENCODING_ULAW);
}

// The format fields are left out, as format_kept has already held them to their present values.
void apply(audio_prinfo* p, const audio_prinfo& want) {
    take(&p->gain, want.gain);
    take(&p->port, want.port);
    take(&p->buffer_size, want.buffer_size);
    take(&p->samples, want.samples);
    take(&p->eof, want.eof);
    take(&p->pause, want.pause);
    take(&p->error, want.error);
    take(&p->waiting, want.waiting);
    take(&p->balance, want.balance);
}

audio_settings_control default_control;
audio_control_iface* current = &default_control;

} // namespace

audio_info audio_info_keep_all() {
    audio_info info;
    // Bytes of 0xff make each uint32_t field ~0U, which is AUDIO_KEEP.
    std::memset(&info, 0xff, sizeof info);
    return info;
}

audio_settings_control::audio_settings_control() {
    state_ = audio_info{};
    state_.play = input_format();
    state_.play.port = AUDIO_SPEAKER;
    state_.record = input_format();
    state_.record.port = AUDIO_MICROPHONE;
}

int audio_settings_control::open_control(const char* /*name*/) {
    return 0;
}

int audio_settings_control::get_info(audio_info* info) {
    *info = state_;
    return 0;
}

int audio_settings_control::set_info(audio_info* info) {
    // Both directions are checked before either changes, so a refusal leaves state_ as it was.
    if (!format_kept(info->play) || !format_kept(info->record)) {
        errno = EINVAL;
        return -1;
    }
    // With a record gain of 0 held and 200 asked for, state_ ends at 200 and *info returns 0.
    const audio_info before = state_;
    apply(&state_.play, info->play);
    apply(&state_.record, info->record);
    take(&state_.monitor_gain, info->monitor_gain);
    *info = before;
    return 0;
}

int audio_settings_control::get_device(audio_device* dev) {
    *dev = audio_device{};
    std::strcpy(dev->name, "audio");
    std::strcpy(dev->version, "fifo");
    std::strcpy(dev->config, "mu-law 8000");
    return 0;
}

void audio_settings_control::close_control() {}

audio_control_iface& audio_control() {
    return *current;
}

void set_audio_control(audio_control_iface* c) {
    // Only the pointer is kept, so c must outlive its use here.
    current = c != nullptr ? c : &default_control;
}
