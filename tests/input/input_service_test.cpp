// The input service facade on one device: the status record, settings saves, the error
// texts of every operation in both languages, the clipboard switch, the listener retry
// and the poisoned paths. Two devices end to end are in pairing_e2e.cpp.

#include "input/input_service.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "fixtures/common/temp_dir.hpp"
#include "fixtures/fakes/fake_clipboard.hpp"
#include "fixtures/fakes/recording_emulator.hpp"
#include "fixtures/fakes/scripted_capture.hpp"
#include "i18n/i18n.hpp"
#include "input/common/linux_setup.hpp"
#include "support/files/files.hpp"
#include "support/net/sockets.hpp"

namespace {

using namespace quorbel::input;
namespace noise = quorbel::crypto::noise;
using quorbel::testing::EmulatorRecord;
using quorbel::testing::FakeClipboard;
using quorbel::testing::RecordingEmulatorFactory;
using quorbel::testing::ScriptedCaptureState;
using quorbel::testing::TempDir;

EnvLookup table_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

struct LanguageGuard {
  ~LanguageGuard() { quorbel::i18n::set_language("en"); }
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { make(); }

  void make() {
    service_.reset();
    InputPlatform platform;
    platform.emulator = RecordingEmulatorFactory(emulated_).factory();
    platform.capture = quorbel::testing::scripted_capture_factory(capture_);
    platform.clipboard = quorbel::testing::fake_clipboard_factory(desktop_);
    platform.env = table_env({{"XDG_SESSION_TYPE", "x11"}, {"XDG_CURRENT_DESKTOP", "GNOME"}});
    platform.dev = dir_ / "no-dev";
    auto made = InputService::create(dir_.path(), "desk-1", PeerResolver{}, advertised_, std::move(platform));
    ASSERT_TRUE(made) << made.error();
    service_ = std::move(*made);
  }

  // Pre-seeds the identity so the fingerprint is known: the private key 07 07 .. 07,
  // then its public key, whose fingerprint is 0F6D2553FF0C0F44.
  void seed_identity() {
    std::array<std::uint8_t, 32> secret;
    secret.fill(0x07);
    const auto public_key = noise::public_key_of(noise::SecretKey(secret));
    std::string bytes(64, '\x07');
    std::memcpy(bytes.data() + 32, public_key.data(), 32);
    std::ofstream(dir_ / IDENTITY_FILE_NAME, std::ios::binary) << bytes;
  }

  TempDir dir_{"quorbel-input-service"};
  std::shared_ptr<EmulatorRecord> emulated_ = std::make_shared<EmulatorRecord>();
  std::shared_ptr<ScriptedCaptureState> capture_ = std::make_shared<ScriptedCaptureState>();
  std::shared_ptr<FakeClipboard> desktop_ = std::make_shared<FakeClipboard>();
  quorbel::discovery::AdvertisedInputCell advertised_ = std::make_shared<quorbel::discovery::AdvertisedInput>();
  std::unique_ptr<InputService> service_;
};

TEST_F(ServiceTest, FreshStatusGolden) {
  seed_identity();
  make();
  const std::string expected = fmt::format(
      R"j({{"fingerprint":"0F6D2553FF0C0F44","device_name":"desk-1",)j"
      R"j("settings":{{"host_enabled":false,"receive_enabled":false,"targets":[],"local_hotkey":[29,56,1],)j"
      R"j("cycle_hotkey":[],"trusted_hosts":[],"pointer_speed":1.0,"share_clipboard":true,)j"
      R"j("portal_restore_token":null}},)j"
      R"j("controller":{{"enabled":false,"capture_backend":null,"capture_error":null,"active":null,"targets":[]}},)j"
      R"j("receiver":{{"enabled":false,"listening":false,"listen_error":null,"backend":null,"backend_error":null,)j"
      R"j("backend_starting":false,"hosts":[],"pending":[]}},)j"
      R"j("clipboard_error":null,)j"
      R"j("setup":{{"can_capture":false,"can_uinput":false,"can_install":{},"session":"x11 (GNOME)",)j"
      R"j("accessibility_enabled":false,"keyboard_ready":false,"accessibility_consent":false}},)j"
      R"j("settings_error":null}})j",
      linux_setup::has_pkexec() ? "true" : "false");
  EXPECT_EQ(to_json(service_->status()), expected);
  // Creating and reading the status neither listens, advertises nor writes input.json.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "input.json"));
  EXPECT_FALSE(advertised_->snapshot_or_default().has_value());
  EXPECT_EQ(emulated_->calls().size(), 0U);
  EXPECT_EQ(capture_->starts(), 0);
}

// An input.json that is there but cannot be read is reported, left alone and not saved
// over: a save from the UI keeps the change in memory only.
TEST_F(ServiceTest, UnreadableSettingsFileIsReportedAndNotSavedOver) {
  seed_identity();
  std::filesystem::create_directories(dir_ / "input.json" / "inside");
  make();
  auto status = service_->status();
  ASSERT_TRUE(status.settings_error.has_value());
  EXPECT_NE(status.settings_error->find("input.json can't be read ("), std::string::npos) << *status.settings_error;
  InputSettings wanted = status.settings;
  wanted.pointer_speed = 2.0f;
  EXPECT_EQ(service_->set_settings(wanted).pointer_speed, 2.0f);
  EXPECT_TRUE(service_->status().settings_error.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "input.json" / "inside"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "input.json.corrupt"));
}

TEST_F(ServiceTest, CreateFailsWithTheIdentityError) {
  // A directory where the key file should be cannot be read as a key.
  std::filesystem::create_directories(dir_ / "blocked" / IDENTITY_FILE_NAME);
  InputPlatform platform;
  auto made = InputService::create(dir_ / "blocked", "x", PeerResolver{}, advertised_, std::move(platform));
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().find("identity key"), std::string::npos) << made.error();
}

TEST_F(ServiceTest, ErrorTextsInBothLanguages) {
  LanguageGuard guard;
  struct Case {
    const char* what;
    std::function<std::expected<void, std::string>(InputService&)> call;
    std::string english;
    std::string portuguese;
  };
  const std::vector<Case> cases = {
      {"set_active with the controlling side off", [](InputService& s) { return s.set_active(std::nullopt); },
       "Enable \u201CControl other devices\u201D first",
       "Ative \u201CControlar outros dispositivos a partir deste\u201D primeiro"},
      {"confirm_target for a target with no link", [](InputService& s) { return s.confirm_target("t1", 123456, true); },
       "That device isn't connecting", "Esse dispositivo não está se conectando"},
      {"decide_pairing for no request", [](InputService& s) { return s.decide_pairing(7, true); },
       "That pairing request is gone", "Esse pedido de pareamento não existe mais"},
      {"release_control with no active host", [](InputService& s) { return s.release_control(); },
       "No device is controlling this one", "Nenhum dispositivo está controlando este"},
  };
  for (const auto& c : cases) {
    quorbel::i18n::set_language("en");
    auto en = c.call(*service_);
    ASSERT_FALSE(en) << c.what;
    EXPECT_EQ(en.error(), c.english) << c.what;
    quorbel::i18n::set_language("pt-BR");
    auto pt = c.call(*service_);
    ASSERT_FALSE(pt) << c.what;
    EXPECT_EQ(pt.error(), c.portuguese) << c.what;
  }
}

TEST_F(ServiceTest, ControlSideErrorsWhileOn) {
  LanguageGuard guard;
  InputSettings ui;
  ui.host_enabled = true;
  ui.targets = {InputTarget{"t1", "Laptop", "192.0.2.1", std::nullopt, {29, 2}, true}};
  service_->set_settings(ui);
  // Choosing this device works with nothing connected; a target without a live link does not.
  EXPECT_TRUE(service_->set_active(std::nullopt));
  auto not_connected = service_->set_active("t1");
  ASSERT_FALSE(not_connected);
  EXPECT_EQ(not_connected.error(), "That device is not connected");
  quorbel::i18n::set_language("pt-BR");
  EXPECT_EQ(service_->set_active("t1").error(), "Esse dispositivo não está conectado");
  quorbel::i18n::set_language("en");
  // The link record exists but nothing waits for a code.
  auto stale = service_->confirm_target("t1", 42, true);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "That code is out of date; compare the one shown now");
  quorbel::i18n::set_language("pt-BR");
  EXPECT_EQ(service_->confirm_target("t1", 42, true).error(),
            "Esse código está desatualizado; compare o que aparece agora");
  EXPECT_EQ(capture_->starts(), 1);
}

TEST_F(ServiceTest, ConfirmCodeHeldByTheLinkRecord) {
  InputSettings ui;
  ui.host_enabled = true;
  ui.targets = {InputTarget{"t1", "Laptop", "192.0.2.1", "ABCDEF0123456789", {}, false}};
  service_->set_settings(ui);
  {
    auto table = service_->controller().shared()->targets.lock();
    ASSERT_TRUE(table);
    auto& record = (*table)->at("t1");
    record.needs_confirmation = true;
    record.pairing_code = 123456;
  }
  // Another code is refused and changes nothing; the held one confirms the target.
  EXPECT_FALSE(service_->confirm_target("t1", 654321, true));
  EXPECT_FALSE(service_->settings()->get().targets.at(0).confirmed);
  EXPECT_TRUE(service_->confirm_target("t1", 123456, true));
  EXPECT_TRUE(service_->settings()->get().targets.at(0).confirmed);
  EXPECT_TRUE(config::load(dir_.path()).targets.at(0).confirmed);
  auto table = service_->controller().shared()->targets.lock();
  EXPECT_FALSE((*table)->at("t1").needs_confirmation);
}

TEST_F(ServiceTest, MismatchedCodeRemovesTheTargetAndItsWorker) {
  InputSettings ui;
  ui.host_enabled = true;
  ui.targets = {InputTarget{"t1", "A", "192.0.2.1", std::nullopt, {}, true},
                InputTarget{"t2", "B", "192.0.2.2", std::nullopt, {}, true}};
  service_->set_settings(ui);
  EXPECT_TRUE(service_->confirm_target("t1", 1, false));
  auto stored = service_->settings()->get();
  ASSERT_EQ(stored.targets.size(), 1U);
  EXPECT_EQ(stored.targets[0].id, "t2");
  EXPECT_EQ(service_->status().controller.targets.size(), 1U);
  // An id no target has still succeeds and the file is rewritten unchanged.
  std::filesystem::remove(dir_ / "input.json");
  EXPECT_TRUE(service_->confirm_target("nobody", 1, false));
  EXPECT_EQ(config::load(dir_.path()), stored);
}

TEST_F(ServiceTest, SetSettingsKeepsWhatTheUiCannotWrite) {
  service_->settings()->update([](InputSettings& s) {
    s.trusted_hosts = {{"ABCDEF0123456789", "Office"}};
    s.portal_restore_token = "secret-token";
  });
  InputSettings ui;
  ui.trusted_hosts = {};
  ui.portal_restore_token = std::nullopt;
  ui.pointer_speed = 0.0F;
  ui.local_hotkey = {};
  auto stored = service_->set_settings(ui);
  EXPECT_EQ(stored.trusted_hosts, (std::vector<TrustedHost>{{"ABCDEF0123456789", "Office"}}));
  EXPECT_EQ(stored.portal_restore_token, "secret-token");
  EXPECT_FLOAT_EQ(stored.pointer_speed, MIN_POINTER_SPEED);
  EXPECT_EQ(stored.local_hotkey, DEFAULT_LOCAL_HOTKEY);
  EXPECT_EQ(config::load(dir_.path()), stored);
}

TEST_F(ServiceTest, ClipboardSharingNeedsARole) {
  InputSettings ui;
  ui.share_clipboard = true;
  service_->set_settings(ui);
  EXPECT_FALSE(service_->clipboard().enabled());
  ui.host_enabled = true;
  service_->set_settings(ui);
  EXPECT_TRUE(service_->clipboard().enabled());
  ui.share_clipboard = false;
  service_->set_settings(ui);
  EXPECT_FALSE(service_->clipboard().enabled());
  ui.share_clipboard = true;
  ui.host_enabled = false;
  ui.receive_enabled = true;
  service_->set_settings(ui);
  EXPECT_TRUE(service_->clipboard().enabled());
}

TEST_F(ServiceTest, ListenerRetriedByTheNextApplyOnceThePortIsFree) {
  auto blocker = quorbel::support::net::TcpListener::bind(quorbel::support::net::SocketAddr::ipv4_any(INPUT_PORT));
  ASSERT_TRUE(blocker) << blocker.error();
  InputSettings ui;
  ui.receive_enabled = true;
  auto stored = service_->set_settings(ui);
  EXPECT_TRUE(stored.receive_enabled);
  auto status = service_->status();
  EXPECT_TRUE(status.receiver.enabled);
  EXPECT_FALSE(status.receiver.listening);
  EXPECT_TRUE(status.receiver.listen_error.has_value());
  EXPECT_FALSE(advertised_->snapshot_or_default().has_value());

  blocker = std::unexpected(std::string("released"));
  service_->apply();
  status = service_->status();
  EXPECT_TRUE(status.receiver.listening);
  EXPECT_FALSE(status.receiver.listen_error.has_value());
  auto capability = advertised_->snapshot_or_default();
  ASSERT_TRUE(capability.has_value());
  EXPECT_EQ(capability->fingerprint, service_->identity().fingerprint());

  ui.receive_enabled = false;
  service_->set_settings(ui);
  EXPECT_FALSE(service_->status().receiver.listening);
  EXPECT_FALSE(advertised_->snapshot_or_default().has_value());
}

// The shut-down: stop leaves nothing capturing, listening, advertised or sharing; a second
// stop and the destruction after it find nothing left to do.
TEST_F(ServiceTest, StopEndsBothSidesAndIsSafeToRepeat) {
  InputSettings ui;
  ui.host_enabled = true;
  ui.receive_enabled = true;
  ui.share_clipboard = true;
  ui.targets = {InputTarget{"t1", "Laptop", "192.0.2.1", std::nullopt, {29, 2}, true}};
  service_->set_settings(ui);
  ASSERT_EQ(capture_->starts(), 1);
  ASSERT_TRUE(capture_->running());
  ASSERT_TRUE(service_->status().receiver.listening);
  ASSERT_TRUE(advertised_->snapshot_or_default().has_value());
  ASSERT_TRUE(service_->clipboard().enabled());

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    service_->stop();
    EXPECT_FALSE(capture_->running());
    EXPECT_EQ(capture_->stops(), 1);
    auto status = service_->status();
    EXPECT_FALSE(status.receiver.listening);
    EXPECT_EQ(status.controller.capture_backend, std::nullopt);
    EXPECT_TRUE(status.controller.targets.empty());
    EXPECT_FALSE(advertised_->snapshot_or_default().has_value());
    EXPECT_FALSE(service_->clipboard().enabled());
  }
  // The stored settings are not touched: the next start comes up as the user left it.
  EXPECT_EQ(config::load(dir_.path()), service_->settings()->get());
  EXPECT_TRUE(service_->settings()->get().host_enabled);
  service_.reset();
  EXPECT_EQ(capture_->stops(), 1);
}

TEST_F(ServiceTest, ForgetHostIgnoresCaseAndAlwaysSaves) {
  service_->settings()->update([](InputSettings& s) {
    s.trusted_hosts = {{"ABCDEF0123456789", "Office"}, {"1111111111111111", "Den"}};
  });
  service_->forget_host("abcdef0123456789");
  EXPECT_EQ(config::load(dir_.path()).trusted_hosts, (std::vector<TrustedHost>{{"1111111111111111", "Den"}}));
  std::filesystem::remove(dir_ / "input.json");
  service_->forget_host("2222222222222222");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "input.json"));
}

TEST_F(ServiceTest, RetryBackends) {
  // Controlling side off, receiver stopped: only the capture error goes.
  service_->retry_backends();
  EXPECT_EQ(capture_->starts(), 0);

  capture_->fail_starts_with("no devices");
  InputSettings ui;
  ui.host_enabled = true;
  ui.receive_enabled = true;
  service_->set_settings(ui);
  EXPECT_EQ(service_->status().controller.capture_error, "no devices");
  // Wait for the first emulator.
  for (int i = 0; i < 200 && !service_->status().receiver.backend; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(service_->status().receiver.backend, "Recording");

  capture_->fail_starts_with(std::nullopt);
  service_->retry_backends();
  auto status = service_->status();
  EXPECT_FALSE(status.controller.capture_error.has_value());
  EXPECT_EQ(status.controller.capture_backend, "evdev");
  // The old emulator was dropped and a new one is being made.
  for (int i = 0; i < 200 && !emulated_->destroyed(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(emulated_->destroyed());
  for (int i = 0; i < 200 && !service_->status().receiver.backend; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(service_->status().receiver.backend, "Recording");
}

TEST_F(ServiceTest, PoisonedLocks) {
  InputSettings ui;
  ui.host_enabled = true;
  ui.targets = {InputTarget{"t1", "A", "192.0.2.1", std::nullopt, {}, true}};
  service_->set_settings(ui);
  auto& rx = *service_->receiver().shared();
  rx.pending.poison_for_test();
  EXPECT_EQ(service_->decide_pairing(1, true).error(), "poisoned");
  rx.active.poison_for_test();
  EXPECT_EQ(service_->release_control().error(), "poisoned");
  rx.conns.poison_for_test();
  service_->forget_host("ABCDEF0123456789");  // saves, then cannot close anything

  auto& shared = *service_->controller().shared();
  shared.targets.poison_for_test();
  EXPECT_EQ(service_->confirm_target("t1", 1, true).error(), "Controller poisoned");
  shared.core.poison_for_test();
  EXPECT_EQ(service_->set_active(std::nullopt).error(), "Controller poisoned");
  service_->inject(capture::CapturedEvent::key(30, true));
  service_->send_text("dropped");

  // The status still answers, with empty parts.
  auto status = service_->status();
  EXPECT_TRUE(status.controller.targets.empty());
  EXPECT_FALSE(status.controller.active.has_value());
  EXPECT_TRUE(status.receiver.hosts.empty());
  EXPECT_TRUE(status.receiver.pending.empty());
}

TEST_F(ServiceTest, PoisonedStoreGivesDefaultsAndSavesNothing) {
  InputSettings ui;
  ui.share_clipboard = false;
  service_->set_settings(ui);
  const std::string before = [&] {
    std::ifstream in(dir_ / "input.json");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  EXPECT_ANY_THROW(service_->settings()->update([](InputSettings&) { throw std::runtime_error("boom"); }));
  ui.host_enabled = true;
  EXPECT_EQ(service_->set_settings(ui), InputSettings{});
  EXPECT_FALSE(service_->status().controller.enabled);
  EXPECT_EQ(service_->status().settings, InputSettings{});
  std::ifstream in(dir_ / "input.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), before);
}

TEST_F(ServiceTest, InjectWithNothingEngagedSendsNothing) {
  InputSettings ui;
  ui.host_enabled = true;
  service_->set_settings(ui);
  service_->inject(capture::CapturedEvent::motion(3, 4));
  service_->send_text("hello");
  auto core = service_->controller().shared()->core.lock();
  ASSERT_TRUE(core);
  EXPECT_FALSE((*core)->engaged);
}

}  // namespace
