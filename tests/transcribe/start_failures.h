#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/audio/fake_audio_input.h"

namespace quorin::transcribe::test {

// The ways opening the default microphone fails, shared by both capture modes, which differ
// only in the prefixes of a stream that cannot be built or started.
struct StartFailure {
  std::string name;
  std::function<void(platform::audio::FakeAudioHost&)> arrange;
  std::string error;
};

inline std::vector<StartFailure> start_failures(const std::string& build_prefix, const std::string& play_prefix) {
  using platform::audio::FakeAudioHost;
  using platform::audio::InputConfig;
  using platform::audio::SampleFormat;
  return {
      {"no device", [](FakeAudioHost& h) { h.set_device_present(false); }, "未找到默认音频输入设备"},
      {"no configuration", [](FakeAudioHost& h) { h.set_config(std::unexpected("device busy")); },
       "获取麦克风配置失败: device busy"},
      {"24-bit", [](FakeAudioHost& h) { h.set_config(InputConfig{48000, 2, SampleFormat::I24}); },
       "当前平台的采样格式暂不受支持"},
      {"32-bit integer", [](FakeAudioHost& h) { h.set_config(InputConfig{48000, 2, SampleFormat::I32}); },
       "当前平台的采样格式暂不受支持"},
      {"8-bit", [](FakeAudioHost& h) { h.set_config(InputConfig{8000, 1, SampleFormat::U8}); },
       "当前平台的采样格式暂不受支持"},
      {"stream not built", [](FakeAudioHost& h) { h.set_build_error("no such source"); },
       build_prefix + "no such source"},
      {"stream not started", [](FakeAudioHost& h) { h.set_play_error("suspended"); }, play_prefix + "suspended"},
  };
}

}  // namespace quorin::transcribe::test
