#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <mutex>
#include <thread>
#include <vector>

#include "devices/file/wav_file_input.h"
#include "devices/file/wav_file_output.h"
#include "tests/support/wait_until.h"

namespace talvox::devices::file {
namespace {

namespace fs = std::filesystem;

class WavFileDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("talvox-wav-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string WriteFile(const std::string& name, int rate, int channels, const std::vector<short>& interleaved,
                        int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16) {
    const std::string path = (dir_ / name).string();
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
    sf_writef_short(f, interleaved.data(), static_cast<sf_count_t>(interleaved.size() / channels));
    sf_close(f);
    return path;
  }

  fs::path dir_;
};

TEST_F(WavFileDevicesTest, ReadsAnyRateAndChannelCountAs48kMono) {
  struct Case {
    int rate;
    int channels;
    size_t frames;
    size_t expectedSamples;
  };
  const Case cases[] = {
      {48000, 1, 4800, 4800},
      {48000, 2, 4800, 4800},
      {24000, 1, 2400, 4799},  // the last input sample has no successor to interpolate towards
      {16000, 2, 1600, 4798},
  };
  for (const auto& c : cases) {
    std::vector<short> data(c.frames * c.channels);
    for (size_t i = 0; i < c.frames; ++i) {
      for (int ch = 0; ch < c.channels; ++ch) data[i * c.channels + ch] = static_cast<short>(ch == 0 ? 8000 : 4000);
    }
    auto samples = ReadSoundFile(WriteFile("in.wav", c.rate, c.channels, data));
    ASSERT_TRUE(samples.has_value()) << samples.error().Text();
    EXPECT_EQ(samples->size(), c.expectedSamples) << c.rate << "/" << c.channels;
    const int16_t expected = c.channels == 1 ? 8000 : 6000;
    for (int16_t s : *samples) ASSERT_NEAR(s, expected, 1);
  }
}

TEST_F(WavFileDevicesTest, UnreadableFilesGiveAClearError) {
  auto missing = WavFileInput::Open((dir_ / "missing.wav").string(), false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Text().starts_with("reading " + (dir_ / "missing.wav").string() + ": "))
      << missing.error().Text();
  const std::string junk = (dir_ / "junk.wav").string();
  FILE* f = std::fopen(junk.c_str(), "wb");
  std::fputs("not a sound file at all", f);
  std::fclose(f);
  EXPECT_FALSE(WavFileInput::Open(junk, false).has_value());
}

// Collects what a capture device delivers.
struct Collector {
  std::mutex mu;
  std::vector<size_t> sizes;
  std::vector<int16_t> samples;
  void operator()(std::span<uint8_t> frame) {
    std::lock_guard lock(mu);
    sizes.push_back(frame.size());
    for (size_t i = 0; i + 1 < frame.size(); i += 2) {
      samples.push_back(static_cast<int16_t>(static_cast<uint16_t>(frame[i] | (frame[i + 1] << 8))));
    }
  }
  size_t Frames() {
    std::lock_guard lock(mu);
    return sizes.size();
  }
};

bool WaitFor(const std::function<bool()>& done) {
  return talvox::testing::WaitUntil(done, std::chrono::seconds(30));
}

TEST_F(WavFileDevicesTest, InputDeliversWholeFramesWithVolumeThenSilence) {
  std::vector<short> data(1500);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<short>(i % 2 ? -3 : 3);
  auto in = WavFileInput::Open(WriteFile("in.wav", 48000, 1, data), false);
  ASSERT_TRUE(in.has_value());
  auto c = std::make_shared<Collector>();
  (*in)->SetOnFrame([c](std::span<uint8_t> f) { (*c)(f); });
  (*in)->SetVolume(0.5);
  ASSERT_TRUE((*in)->Start().has_value());
  ASSERT_TRUE(WaitFor([&] { return c->Frames() >= 3; }));
  ASSERT_TRUE((*in)->Stop().has_value());
  (*in)->Close();
  std::lock_guard lock(c->mu);
  for (size_t s : c->sizes) EXPECT_EQ(s, 1920u);
  // 3 * 0.5 truncates toward zero: 1 and -1; after 1500 samples only silence.
  EXPECT_EQ(c->samples[0], 1);
  EXPECT_EQ(c->samples[1], -1);
  EXPECT_EQ(c->samples[1499], -1);
  for (size_t i = 1500; i < c->samples.size(); ++i) ASSERT_EQ(c->samples[i], 0) << i;
}

TEST_F(WavFileDevicesTest, MutedInputDeliversNothing) {
  auto in = WavFileInput::Silence();
  auto c = std::make_shared<Collector>();
  in->SetOnFrame([c](std::span<uint8_t> f) { (*c)(f); });
  in->SetMuted(true);
  ASSERT_TRUE(in->Start().has_value());
  // Nothing to wait for: a muted device stays silent, so the test gives it
  // six frame periods in which a frame would have come.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(c->Frames(), 0u);
  in->SetMuted(false);
  EXPECT_TRUE(WaitFor([&] { return c->Frames() >= 1; }));
  in->Close();
}

TEST_F(WavFileDevicesTest, OutputWritesWhatTheEngineReturnsAndZeroFillsTheRest) {
  const std::string path = (dir_ / "out.wav").string();
  auto out = WavFileOutput::Create(path);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  std::atomic<int> calls{0};
  (*out)->SetOnNeedData([&](uint32_t n, std::span<uint8_t> buf) -> size_t {
    EXPECT_EQ(n, 960u);
    calls++;
    // Half a frame of value 1000, the rest left to the device.
    for (size_t i = 0; i < 480; ++i) {
      buf[2 * i] = static_cast<uint8_t>(1000 & 0xff);
      buf[2 * i + 1] = static_cast<uint8_t>(1000 >> 8);
    }
    return 960;
  });
  ASSERT_TRUE((*out)->Start().has_value());
  ASSERT_TRUE(WaitFor([&] { return calls.load() >= 3; }));
  (*out)->Stop();
  (*out)->Close();
  auto samples = ReadSoundFile(path);
  ASSERT_TRUE(samples.has_value());
  ASSERT_GE(samples->size(), 3u * 960);
  EXPECT_EQ(samples->size() % 960, 0u);
  EXPECT_EQ((*samples)[0], 1000);
  EXPECT_EQ((*samples)[479], 1000);
  EXPECT_EQ((*samples)[480], 0);
  EXPECT_EQ((*samples)[959], 0);
}

// The lengths a WAV file's header states: the RIFF chunk's and the data chunk's
// (with the data chunk's offset), or nullopt when the header is not complete.
struct WavLengths {
  uint32_t riff = 0;
  uint32_t data = 0;
  size_t dataOffset = 0;
};
std::optional<WavLengths> ReadWavLengths(const std::string& bytes) {
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8 |
                                 static_cast<uint8_t>(bytes[at + 2]) << 16 |
                                 static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24);
  };
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
    return std::nullopt;
  }
  WavLengths l;
  l.riff = u32(4);
  for (size_t at = 12; at + 8 <= bytes.size(); at += 8 + u32(at + 4) + (u32(at + 4) & 1)) {
    if (bytes.compare(at, 4, "data") == 0) {
      l.data = u32(at + 4);
      l.dataOffset = at + 8;
      return l;
    }
  }
  return std::nullopt;
}

TEST_F(WavFileDevicesTest, OutputKeepsTheHeaderValidWhileRecording) {
  // The file as a killed process would leave it: never closed.
  const std::string path = (dir_ / "out.wav").string();
  auto out = WavFileOutput::Create(path);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  (*out)->SetOnNeedData([](uint32_t, std::span<uint8_t> buf) -> size_t {
    std::fill(buf.begin(), buf.end(), uint8_t{0x11});
    return buf.size();
  });
  ASSERT_TRUE((*out)->Start().has_value());
  std::string bytes;
  std::optional<WavLengths> l;
  // Over a second of audio stated in the header, and the file holds it.
  talvox::testing::WaitUntil(
      [&] {
        std::ifstream f(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(f), {});
        l = ReadWavLengths(bytes);
        return l && l->data >= 48000 * 2 && l->dataOffset + l->data <= bytes.size();
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(l.has_value());
  ASSERT_GE(l->data, 48000u * 2);
  ASSERT_LE(l->dataOffset + l->data, bytes.size());
  EXPECT_EQ(l->data % 1920, 0u);  // whole frames
  EXPECT_EQ(l->riff, l->dataOffset - 8 + l->data);

  // A copy of the file as it is now plays: every stated sample is there.
  const std::string copy = (dir_ / "copy.wav").string();
  { std::ofstream(copy, std::ios::binary) << bytes; }
  auto samples = ReadSoundFile(copy);
  ASSERT_TRUE(samples.has_value()) << samples.error().Text();
  EXPECT_GE(samples->size(), l->data / 2);
  EXPECT_EQ((*samples)[0], 0x1111);
  (*out)->Close();
}

// Close races a Start on another thread: either the worker started first and
// Close stops it, or Start fails. No frame is asked for after both returned,
// and each file is complete.
TEST_F(WavFileDevicesTest, OutputCloseWhileAnotherThreadStartsIt) {
  std::atomic<int> afterClose{0};
  for (int round = 0; round < 40; ++round) {
    const std::string path = (dir_ / ("race" + std::to_string(round) + ".wav")).string();
    auto out = WavFileOutput::Create(path);
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    auto closed = std::make_shared<std::atomic<bool>>(false);
    (*out)->SetOnNeedData([closed, &afterClose](uint32_t, std::span<uint8_t> buf) -> size_t {
      if (closed->load()) afterClose.fetch_add(1);
      std::fill(buf.begin(), buf.end(), uint8_t{0x22});
      return buf.size();
    });
    std::atomic<bool> go{false};
    Status started;
    std::thread starter([&] {
      while (!go.load()) std::this_thread::yield();
      started = (*out)->Start();
    });
    go.store(true);
    (*out)->Close();
    starter.join();
    closed->store(true);
    if (!started) {
      EXPECT_EQ(started.error().Text(), "device is closed");
    }
    EXPECT_EQ((*out)->Start().error().Text(), "device is closed");
    (*out)->Close();  // a second close is harmless
    auto samples = ReadSoundFile(path);
    ASSERT_TRUE(samples.has_value()) << "round " << round << ": " << samples.error().Text();
    EXPECT_EQ(samples->size() % 960, 0u);
  }
  // A worker left running would keep asking: give it a few frames' time.
  EXPECT_FALSE(talvox::testing::WaitUntil([&] { return afterClose.load() > 0; }, std::chrono::milliseconds(200)))
      << "frames asked for after Close";
}

// The callback closes its own device, or lets go of the last reference to it:
// neither waits for itself, no frame follows, and the file is complete with
// the frames written before.
TEST_F(WavFileDevicesTest, OutputClosedFromInsideItsCallback) {
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "last reference dropped" : "Close");
    const std::string path = (dir_ / (drop ? "drop.wav" : "close.wav")).string();
    auto created = WavFileOutput::Create(path);
    ASSERT_TRUE(created.has_value()) << created.error().Text();
    std::shared_ptr<WavFileOutput> out = std::move(*created);
    std::weak_ptr<WavFileOutput> watch = out;
    std::shared_ptr<WavFileOutput> held = out;  // the callback's, for the drop case
    std::atomic<int> calls{0};
    std::atomic<bool> closedInside{false};
    out->SetOnNeedData([&](uint32_t, std::span<uint8_t> buf) -> size_t {
      std::fill(buf.begin(), buf.end(), uint8_t{0x33});
      if (calls.fetch_add(1) + 1 < 3) return buf.size();
      if (drop) {
        held.reset();
      } else {
        watch.lock()->Close();
      }
      closedInside.store(true);
      return buf.size();
    });
    ASSERT_TRUE(out->Start().has_value());
    if (drop) out.reset();
    ASSERT_TRUE(WaitFor([&] { return closedInside.load(); }));
    if (drop) {
      ASSERT_TRUE(WaitFor([&] { return watch.expired(); })) << "the device was not let go";
    } else {
      EXPECT_EQ(out->Start().error().Text(), "device is closed");
    }
    EXPECT_FALSE(talvox::testing::WaitUntil([&] { return calls.load() > 3; }, std::chrono::milliseconds(200)))
        << "frames asked for after Close";
    auto samples = ReadSoundFile(path);
    ASSERT_TRUE(samples.has_value()) << samples.error().Text();
    EXPECT_EQ(samples->size(), 2u * 960);  // the closing frame is not written
    out.reset();
    held.reset();
  }
}

TEST_F(WavFileDevicesTest, OutputToAnUnwritablePlaceFails) {
  auto out = WavFileOutput::Create((dir_ / "no-such-dir" / "out.wav").string());
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Text().starts_with("writing ")) << out.error().Text();
}

}  // namespace
}  // namespace talvox::devices::file
