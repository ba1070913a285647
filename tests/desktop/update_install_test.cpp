/*
 * Runs whole updates against a temporary installation: a test picks a layout, publish() signs a
 * package and serves it with its manifest, and install() checks and then installs by the id that
 * the check returned. Refused cases compare the apps folder before and after and look for
 * leftovers in a private TMPDIR. The layout must be set before publish(), which files the manifest
 * entry under that layout's platform key. One test drives the updater through the bridge instead,
 * and the last tells installation kinds apart without a download.
 */
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/bridge.h"
#include "desktop/plugin_commands.h"
#include "desktop/updater/update_layout.h"
#include "desktop/updater/updater.h"
#include "fixtures/update_packages.h"
#include "fixtures/update_stand_in.h"
#include "support/fake_app.h"
#include "support/test_env.h"

namespace quorin::desktop::updater {
namespace {

namespace fs = std::filesystem;

// Every file and link below `dir` with its bytes (or target) and mode.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Keys are relative paths in a sorted map, so two snapshots compare equal whatever order the
  // directory was walked in. Times and owners are not recorded, so a file rewritten with the same
  // bytes and mode looks unchanged.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // lstat describes a link itself instead of what it points to, so a link swapped for a copy of
    // its target shows up.
    struct stat st;
    ::lstat(e.path().c_str(), &st);
    std::string what = fmt::format("{:o} ", st.st_mode);
    if (S_ISREG(st.st_mode)) what += test::read_text(e.path());
    if (S_ISLNK(st.st_mode)) what += fs::read_symlink(e.path()).string();
    files[fs::relative(e.path(), dir).string()] = what;
  }
  return files;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  // Hidden names are listed too, so a leftover folder that starts with a dot cannot go unnoticed.
  // The order of iteration is unspecified, hence the sort.
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A bundle in the tarball layout under apps/quorin, a signing key, the stand-in and a
// temporary directory of its own; the updater sees the bundle as its installation.
class UpdateInstallTest : public ::testing::Test {
 protected:
  UpdateInstallTest()
      : work(home.home()), apps(work / "apps"), root(apps / "quorin"), tmp(work / "tmp"), stand_in(work) {
    fs::create_directories(root / "bin");
    fs::create_directories(tmp);
    fs::create_directories(work / "keys");
    key.emplace(work / "keys");
    test::write_text(root / "bin" / "quorin", "old program");
    fs::permissions(root / "bin" / "quorin", fs::perms(0755));
    test::write_text(root / ".quorin-bundle", "");
    test::write_text(root / "lib" / "old.so", "old library");
    // Copied into a string because setenv may invalidate the pointer from getenv. An unset
    // variable is kept apart from an empty one, so that the destructor can restore either.
    const char* saved = std::getenv("TMPDIR");
    saved_tmpdir = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("TMPDIR", tmp.c_str(), 1);
  }
  ~UpdateInstallTest() override {
    if (saved_tmpdir)
      ::setenv("TMPDIR", saved_tmpdir->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

  // Serves `package` with the signature of `signed_bytes` (the package itself by default).
  // `signed_name` is the file minisign signs, which its default trusted comment names.
  void publish(const std::string& package, std::optional<std::string> signed_bytes = std::nullopt, bool legacy = false,
               const std::optional<std::string>& trusted_comment = "quorin test package",
               const std::string& signed_name = "package") {
    // The signature covers the file written here, while the server hands out `package`. Passing
    // other bytes as `signed_bytes` therefore gives a package that does not match its signature.
    const fs::path file = work / "keys" / signed_name;
    test::write_text(file, signed_bytes.value_or(package));
    const std::string signature = key->sign(file, legacy, trusted_comment);
    stand_in.set_answer("/quorin.tar.gz", {.body = package});
    Json platforms = Json::object();
    platforms[platform_key(layout)] = Json{{"url", stand_in.https_root() + "/quorin.tar.gz"}, {"signature", signature}};
    stand_in.set_answer("/update.json", {.body = to_compact_json(Json{{"version", "1.4.10"},
                                                                      {"notes", "新版本"},
                                                                      {"pub_date", "2026-03-01T08:00:00Z"},
                                                                      {"platforms", platforms}})});
  }

  std::shared_ptr<Updater> updater(DownloadLimits limits = {}) {
    // The callback reads the fixture's layout when it is called, not when the updater is made. It
    // holds `this`, so it must not be called after the test has ended.
    return std::make_shared<Updater>(
        UpdateConfig{stand_in.https_root() + "/update.json", key->public_key(), stand_in.ca_file().string()},
        [this] { return layout; }, "1.4.2", limits);
  }

  // Checks, then installs what was found, collecting the reports.
  std::expected<void, std::string> install(std::vector<Json>* events = nullptr, DownloadLimits limits = {}) {
    auto u = updater(limits);
    auto found = u->check();
    // The prefix keeps a failed check apart from a failed install, as tests compare the whole
    // text. Past this line `found` must be an offer and not null, which holds because publish()
    // announces 1.4.10 and the updater is told it runs 1.4.2.
    if (!found) return std::unexpected("check: " + found.error());
    std::vector<Json> seen;
    auto done = u->download_and_install((*found)["rid"].get<uint64_t>(), [&](const Json& e) { seen.push_back(e); });
    if (events) *events = seen;
    return done;
  }

  bool package_requested() const {
    // The list covers the whole test, so a false result also means that no earlier round fetched
    // the package.
    for (const auto& r : stand_in.requests())
      if (r.path == "/quorin.tar.gz") return true;
    return false;
  }

  test::TempHome home;
  fs::path work, apps, root, tmp;
  test::UpdateStandIn stand_in;
  std::optional<test::MinisignKey> key;
  InstallLayout layout{InstallKind::Tarball, root};
  std::optional<std::string> saved_tmpdir;
};

TEST_F(UpdateInstallTest, AVerifiedPackageReplacesTheBundle) {
  // Both minisign signature forms are installed. The second round replaces the bundle left by the
  // first, which works because the updater is still told it runs 1.4.2. The program text differs
  // so that a round that changed nothing would show.
  for (bool legacy : {false, true}) {
    const std::string program = legacy ? "#!/bin/sh\necho Ed\n" : "#!/bin/sh\necho ED\n";
    const std::string package = test::make_bundle_package("quorin-1.4.10-linux", program, "1.4.10");
    publish(package, std::nullopt, legacy);
    std::vector<Json> events;
    auto done = install(&events);
    ASSERT_TRUE(done) << done.error();

    EXPECT_EQ(test::read_text(root / "bin" / "quorin"), program);
    EXPECT_TRUE(fs::exists(root / ".quorin-bundle"));
    EXPECT_FALSE(fs::exists(root / "lib" / "old.so")) << "the old tree is gone";
    EXPECT_EQ(names_in(apps), std::vector<std::string>{"quorin"}) << "no staging folder left";
    EXPECT_TRUE(names_in(tmp).empty()) << "no temporary file left";
    EXPECT_EQ(restart_program(), root / "bin" / "quorin");

    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), (Json{{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
    EXPECT_EQ(events.back(), (Json{{"event", "Finished"}}));
    // The loop bounds leave out Started at the front and Finished at the back. The pieces must add
    // up to the package exactly, with nothing lost or reported twice.
    uint64_t received = 0;
    for (size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i]["event"], "Progress");
      received += events[i]["data"]["chunkLength"].get<uint64_t>();
    }
    EXPECT_EQ(received, package.size());
  }
}

TEST_F(UpdateInstallTest, APackageThatDoesNotVerifyChangesNothing) {
  const std::string package = test::make_bundle_package("quorin-1.4.10-linux", "#!/bin/sh\n", "1.4.10");
  std::string flipped = package;
  // One changed bit keeps the length the same, so the signature is what has to catch it. The
  // signature published next is the one for the unchanged bytes.
  flipped[flipped.size() / 2] ^= 0x01;
  publish(flipped, package);
  const auto before = snapshot(apps);
  auto done = install();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "更新包签名校验失败");
  EXPECT_EQ(snapshot(apps), before);
  EXPECT_TRUE(names_in(tmp).empty());
}

// A genuinely signed older release offered as the newer one: the version recorded inside the
// signed bytes (the bundle's marker, the AppImage's record) must be the offered one. Neither
// the name the signature records nor its absence decides.
TEST_F(UpdateInstallTest, AnOlderSignedPackageOfferedAsNewerChangesNothing) {
  // Given as a trusted comment, this text names no file. A null comment instead lets minisign
  // write its default, which names the signed file, as in the case signed under the offered
  // version's name.
  const std::optional<std::string> no_file_named = "quorin test package";
  struct Case {
    const char* name;
    bool appimage;
    std::string version;  // what the package records
    std::optional<std::string> trusted_comment;
    std::string signed_name;
    std::string error;
  };
  const Case cases[] = {
      {"a bundle that records 1.4.0", false, "1.4.0", no_file_named, "package",
       "更新包的版本 1.4.0 与更新清单的版本 1.4.10 不符"},
      {"a bundle that records no version", false, "", no_file_named, "package", "更新包中没有记录版本号"},
      {"an AppImage that records 1.4.0", true, "1.4.0", no_file_named, "package",
       "更新包的版本 1.4.0 与更新清单的版本 1.4.10 不符"},
      {"an AppImage of 1.4.0 signed under the offered version's name", true, "1.4.0", std::nullopt,
       "Quorin-1.4.10-x86_64.AppImage", "更新包的版本 1.4.0 与更新清单的版本 1.4.10 不符"},
      {"an AppImage that records a pre-release", true, "1.4.10-rc.1", no_file_named, "package",
       "更新包的版本 1.4.10-rc.1 与更新清单的版本 1.4.10 不符"},
      {"an AppImage that records no version", true, "", no_file_named, "package", "更新包中没有记录版本号"},
      {"an AppImage whose record is not a version", true, "1.4.10.1", no_file_named, "package",
       "更新包中没有记录版本号"},
  };
  const fs::path appimage = apps / "Quorin.AppImage";
  test::write_text(appimage, "old appimage");
  for (const auto& c : cases) {
    layout = c.appimage ? InstallLayout{InstallKind::AppImage, appimage} : InstallLayout{InstallKind::Tarball, root};
    const std::string package = c.appimage ? test::make_appimage_package("appimage 1.4.0", c.version)
                                           : test::make_bundle_package("quorin-1.4.0-linux", "#!/bin/sh\n", c.version);
    publish(package, std::nullopt, false, c.trusted_comment, c.signed_name);
    const auto before = snapshot(apps);
    auto done = install();
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error(), c.error) << c.name;
    EXPECT_EQ(snapshot(apps), before) << c.name;
    EXPECT_TRUE(names_in(tmp).empty()) << c.name;
  }
}

// Packages of the offered version install whatever file name minisign's default trusted
// comment records: one without a version, or one of another version.
TEST_F(UpdateInstallTest, APackageThatRecordsTheOfferedVersionInstallsWhateverItsName) {
  const fs::path appimage = apps / "Quorin-x86_64.AppImage";
  test::write_text(appimage, "old appimage");
  layout = InstallLayout{InstallKind::AppImage, appimage};
  const std::string image = test::make_appimage_package("new appimage", "1.4.10");
  publish(image, std::nullopt, false, std::nullopt, "Quorin-x86_64.AppImage");
  auto done = install();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(test::read_text(appimage), image);

  layout = InstallLayout{InstallKind::Tarball, root};
  publish(test::make_bundle_package("quorin-1.4.10-linux", "#!/bin/sh\necho new\n", "1.4.10"), std::nullopt, false,
          std::nullopt, "quorin-1.4.0-linux-x86_64.tar.gz");
  done = install();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(test::read_text(root / "bin" / "quorin"), "#!/bin/sh\necho new\n");
}

// Bytes that gzip cannot shrink, so that a package arrives in many pieces.
std::string noise(size_t n) {
  std::string out(n, '\0');
  // An xorshift generator with a fixed start gives the same bytes on each run. The start must not
  // be zero, because shifting and xoring zero gives zero for ever.
  uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// Waits, without a deadline of its own beyond a generous one, for `done`.
template <typename F>
bool eventually(F done) {
  // 600 rounds of 50 ms make about 30 seconds of waiting, then one last look. A condition that
  // comes true earlier is noticed within one sleep.
  for (int i = 0; i < 600; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

TEST_F(UpdateInstallTest, AStalledDownloadShowsWhatArrivedAndCanBeCancelled) {
  const std::string program = "#!/bin/sh\n# " + noise(2 * 1024 * 1024);
  const std::string package = test::make_bundle_package("quorin-1.4.10-linux", program, "1.4.10");
  publish(package);
  const size_t half = package.size() / 2;
  // Replaces the plain answer set by publish(), so it has to come after it. The server sends half
  // of the package and then holds the rest until release().
  stand_in.set_answer("/quorin.tar.gz", {.body = package, .hold_after = half});
  const auto before = snapshot(apps);

  auto u = updater();
  auto found = u->check();
  ASSERT_TRUE(found) << found.error();
  const uint64_t rid = (*found)["rid"].get<uint64_t>();
  std::mutex mutex;
  uint64_t received = 0;
  auto sink = [&](const Json& e) {
    std::lock_guard lock(mutex);
    if (e["event"] == "Progress") received += e["data"]["chunkLength"].get<uint64_t>();
  };
  // The launch policy forces a real thread; a deferred call would not start before get(). From
  // here to get() only EXPECT is used: a returning ASSERT would skip the cancel and then block in
  // the future's destructor until the download ended by itself.
  auto running = std::async(std::launch::async, [&] { return u->download_and_install(rid, sink); });
  // While the server holds the rest back, the reports reach what did arrive.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return received == half;
  })) << "reported "
      << received << " of " << half;

  u->cancel(rid + 1);  // another update's cancel does not touch this one
  u->cancel(rid);
  auto done = running.get();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), kDownloadCancelled);
  EXPECT_EQ(snapshot(apps), before);
  EXPECT_TRUE(names_in(tmp).empty());

  // The found update stays: once the server goes on, the same update installs.
  stand_in.release();
  // Cleared so that the total covers the second run alone. It must reach the full package size,
  // which shows that the download starts over instead of continuing from the half that had
  // arrived.
  received = 0;
  auto again = u->download_and_install(rid, sink);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(received, package.size());
  EXPECT_EQ(test::read_text(root / "bin" / "quorin"), program);
}

TEST_F(UpdateInstallTest, ADownloadIsHeldToItsSizeAndItsDeadline) {
  const std::string package = test::make_bundle_package("quorin-1.4.10-linux", noise(64 * 1024), "1.4.10");
  using Answer = test::UpdateStandIn::Answer;
  struct Case {
    const char* name;
    Answer answer;
    DownloadLimits limits;
    std::string error;
  };
  // Without an announced length the cap can only act on bytes as they arrive; with one, the header
  // already shows the excess. Both give the same message. In the last case the server stops
  // halfway, and the very high rate leaves the package's size next to no extra time, so the limit
  // stays at about the one-second base.
  const Case cases[] = {
      {"no length announced", Answer{.body = package, .chunked = true}, {.max_bytes = 4096}, "更新包过大"},
      {"a length beyond the cap", Answer{.body = package}, {.max_bytes = 4096}, "更新包过大"},
      {"a stall past the deadline",
       Answer{.body = package, .hold_after = package.size() / 2},
       {.time_base = std::chrono::seconds(1), .slowest_bytes_per_second = uint64_t{1} << 40},
       "下载更新超时"},
  };
  const auto before = snapshot(apps);
  for (const auto& c : cases) {
    publish(package);
    stand_in.set_answer("/quorin.tar.gz", c.answer);
    auto done = install(nullptr, c.limits);
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error(), c.error) << c.name;
    EXPECT_EQ(snapshot(apps), before) << c.name;
    EXPECT_TRUE(names_in(tmp).empty()) << c.name;
  }
  // A larger package gets longer.
  const DownloadLimits limits;
  EXPECT_GT(limits.time_limit(uint64_t{100} << 20), limits.time_limit(uint64_t{1} << 20));
}

TEST_F(UpdateInstallTest, AFolderThatCannotBeWrittenIsFoundOutBeforeTheDownload) {
  // /sys takes no new folders, not even from root, as a folder the user may not write.
  for (const auto& target : {InstallLayout{InstallKind::Tarball, "/sys/quorin"},
                             InstallLayout{InstallKind::AppImage, "/sys/Quorin.AppImage"}}) {
    layout = target;
    publish(test::make_bundle_package("quorin-1.4.10-linux", "#!/bin/sh\n", "1.4.10"));
    auto done = install();
    ASSERT_FALSE(done) << target.target;
    // Both targets have /sys as their parent, which is the folder named in the message. The rest
    // of the text gives the cause, so only the start is compared.
    EXPECT_TRUE(done.error().starts_with("安装目录 /sys 不可写入，无法自动更新: ")) << done.error();
    EXPECT_FALSE(package_requested()) << target.target;
    EXPECT_TRUE(names_in(tmp).empty());
  }
}

TEST_F(UpdateInstallTest, OtherInstallationsAreNotTouched) {
  // A default layout is of the unsupported kind, yet it has a platform key, so publish() can still
  // file an entry for it.
  layout = InstallLayout{};
  publish(test::make_bundle_package("quorin-1.4.10-linux", "#!/bin/sh\n", "1.4.10"));
  const auto before = snapshot(apps);
  auto done = install();
  ASSERT_FALSE(done);
  // The text has no "check: " in front, so the check itself passed and the refusal came from
  // download_and_install().
  EXPECT_EQ(done.error(), kUnsupportedLayout);
  EXPECT_FALSE(package_requested()) << "nothing is downloaded for a layout that cannot be updated";
  EXPECT_EQ(snapshot(apps), before);
  EXPECT_TRUE(names_in(tmp).empty());
}

TEST_F(UpdateInstallTest, PackagesThatReachOutsideTheirFolderAreRefused) {
  using Kind = test::TarEntry::Kind;
  const std::string top = "quorin-1.4.10-linux";
  const std::vector<test::TarEntry> bundle = {{top, "", Kind::Folder, 0755},
                                              {top + "/bin", "", Kind::Folder, 0755},
                                              {top + "/bin/quorin", "#!/bin/sh\n", Kind::File, 0755},
                                              {top + "/.quorin-bundle", ""}};
  const fs::path outside = work / "outside";
  struct Case {
    const char* name;
    std::vector<test::TarEntry> extra;
    std::vector<test::TarEntry> only;  // instead of the bundle
    std::string error;
  };
  // The first path climbs out of the top folder and then out of the folder it is unpacked in. In
  // the link case the link comes first and points at `work`, so writing through it would create
  // work/outside, the very file looked for below. Its expected text is empty, which makes the loop
  // compare only the start of the message.
  const Case cases[] = {
      {"a step up", {{top + "/../../outside", "x"}}, {}, "解压更新包失败: 不允许的路径 " + top + "/../../outside"},
      {"an absolute path", {{outside.string(), "x"}}, {}, "解压更新包失败: 不允许的路径 " + outside.string()},
      {"a write through a link", {{top + "/out", work.string(), Kind::Symlink}, {top + "/out/outside", "x"}}, {}, ""},
      {"a hard link out",
       {{top + "/passwd", "../../../outside", Kind::Hardlink}},
       {},
       "解压更新包失败: 不允许的链接 " + top + "/passwd"},
      {"no marker", {}, {bundle[0], bundle[1], bundle[2]}, "更新包缺少标记文件 .quorin-bundle"},
      {"two folders", {{"second", "", Kind::Folder, 0755}}, {}, "更新包应只含一个顶层目录"},
  };
  const auto before = snapshot(apps);
  for (const auto& c : cases) {
    // `only` takes the place of the whole bundle when given. `extra` goes behind the good entries,
    // so the bad one is met after others could already have been unpacked, and the checks below
    // show that none of them stays.
    auto entries = c.only.empty() ? bundle : c.only;
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    publish(test::make_tar_gz(entries));
    auto done = install();
    ASSERT_FALSE(done) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(done.error().starts_with("解压更新包失败: ")) << c.name << ": " << done.error();
    } else {
      EXPECT_EQ(done.error(), c.error) << c.name;
    }
    EXPECT_FALSE(fs::exists(outside)) << c.name;
    EXPECT_EQ(snapshot(apps), before) << c.name;
    EXPECT_TRUE(names_in(tmp).empty()) << c.name;
  }
}

TEST_F(UpdateInstallTest, AnAppImageIsReplacedInOneStep) {
  const fs::path appimage = apps / "Quorin.AppImage";
  test::write_text(appimage, "old appimage");
  // Set explicitly so that the umask plays no part; the check on the mode below shows that the new
  // file takes over the old one's permissions.
  fs::permissions(appimage, fs::perms(0750));
  layout = InstallLayout{InstallKind::AppImage, appimage};
  EXPECT_TRUE(platform_key(layout).ends_with("-appimage"));
  const std::string image = test::make_appimage_package("new appimage bytes", "1.4.10");
  publish(image);
  auto done = install();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(test::read_text(appimage), image);
  struct stat st;
  ASSERT_EQ(::stat(appimage.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(names_in(apps), (std::vector<std::string>{"Quorin.AppImage", "quorin"}));
  EXPECT_TRUE(names_in(tmp).empty());
  EXPECT_EQ(restart_program(), appimage);
}

// A host for the bridge that offers nothing: the updater operations do not use it.
class NoHost : public PluginHost {
 public:
  std::expected<void, std::string> start_dragging(const std::string&) override { return {}; }
  std::expected<void, std::string> write_clipboard_text(const std::string&) override { return {}; }
  std::expected<void, std::string> write_clipboard_image(const std::string&) override { return {}; }
  // Calls `done` at once with null, as a caller waiting for the answer would otherwise never go
  // on.
  void open_dialog(const std::string&, const Json&, Done done) override { done(Json(nullptr)); }
  void save_dialog(const std::string&, const Json&, Done done) override { done(Json(nullptr)); }
  void message_dialog(const std::string&, const Json&, Done done) override { done(Json(nullptr)); }
  std::expected<void, std::string> open_external(const std::string&) override { return {}; }
  void restart() override {}
};

TEST_F(UpdateInstallTest, TheBridgeAnswersThePageAndReportsToTheCallingWindow) {
  test::FakeApp app;
  Dispatcher dispatcher(app);
  NoHost host;
  register_plugin_commands(dispatcher, host, updater());
  Bridge bridge(dispatcher);
  auto send = [&](const Json& message) {
    // Turns the callback into a return value. get() waits until the bridge has answered, which
    // keeps the promise on this stack alive until the callback has set it. The flag tells success
    // from refusal.
    std::promise<std::pair<bool, Json>> answer;
    bridge.handle("settings", "quorin://localhost/", to_compact_json(message),
                  [&](bool ok, std::string json) { answer.set_value({ok, Json::parse(json)}); });
    return answer.get_future().get();
  };
  publish(test::make_bundle_package("quorin-1.4.10-linux", "#!/bin/sh\n", "1.4.10"));

  auto [found, update] = send(Json{{"cmd", "plugin:updater|check"}, {"args", Json::object()}});
  ASSERT_TRUE(found) << update;
  EXPECT_EQ(update["version"], "1.4.10");

  const std::string channel = "quorin://updater-progress/7";
  // The command does not accept this channel name. The refusal comes before any download and does
  // not use up the id, which the next call passes again.
  auto [bad, refusal] = send(Json{{"cmd", "plugin:updater|download_and_install"},
                                  {"args", {{"rid", update["rid"]}, {"onEvent", "a channel?"}}}});
  EXPECT_FALSE(bad);
  EXPECT_FALSE(package_requested()) << refusal;

  auto [installed, value] = send(
      Json{{"cmd", "plugin:updater|download_and_install"}, {"args", {{"rid", update["rid"]}, {"onEvent", channel}}}});
  ASSERT_TRUE(installed) << value;
  EXPECT_TRUE(value.is_null());
  const auto events = app.events();
  ASSERT_FALSE(events.empty());
  // The label is the window name given to handle(), so the reports reach the page that asked, on
  // the channel it chose.
  for (const auto& e : events) {
    EXPECT_EQ(e.label, std::optional<std::string>("settings"));
    EXPECT_EQ(e.event, channel);
  }
  EXPECT_EQ(events.back().payload, (Json{{"event", "Finished"}}));

  // A finished install uses up its id, so the same call now finds nothing. A cancelled download
  // differs: its id stays usable.
  auto [again, gone] = send(
      Json{{"cmd", "plugin:updater|download_and_install"}, {"args", {{"rid", update["rid"]}, {"onEvent", channel}}}});
  EXPECT_FALSE(again);
  EXPECT_EQ(gone, "没有找到要安装的更新");
}

TEST(UpdateLayoutTest, TheInstallationIsToldFromTheExecutableAndTheMarker) {
  test::TempHome home;
  const fs::path base = home.home();
  const fs::path root = base / "opt" / "quorin";
  fs::create_directories(root / "bin");
  test::write_text(root / ".quorin-bundle", "");
  // The Debian package's layout: /usr/bin/quorin with no marker in /usr.
  const fs::path usr = base / "usr";
  fs::create_directories(usr / "bin");
  const fs::path appimage = base / "Quorin.AppImage";
  test::write_text(appimage, "elf");
  fs::create_symlink(appimage, base / "link.AppImage");
  const fs::path appdir = base / "mount";
  fs::create_directories(appdir / "usr" / "bin");

  struct Case {
    const char* name;
    LayoutInputs inputs;
    InstallKind kind;
    fs::path target;
  };
  // The inputs are the executable's path, then the APPIMAGE and APPDIR values. With both variables
  // set, a program in `root` still counts as a tarball because it does not lie below APPDIR. A
  // link is not accepted as the AppImage, and APPIMAGE without APPDIR is not enough, so both end
  // as unsupported with an empty target.
  const Case cases[] = {
      {"a marked bundle", {root / "bin" / "quorin"}, InstallKind::Tarball, root},
      {"the Debian package", {usr / "bin" / "quorin"}, InstallKind::Unsupported, {}},
      {"another executable name", {root / "bin" / "quorin-dev"}, InstallKind::Unsupported, {}},
      {"an AppImage",
       {appdir / "usr" / "bin" / "quorin", appimage.string(), appdir.string()},
       InstallKind::AppImage,
       appimage},
      {"an inherited APPIMAGE",
       {root / "bin" / "quorin", appimage.string(), appdir.string()},
       InstallKind::Tarball,
       root},
      {"APPIMAGE a link",
       {appdir / "usr" / "bin" / "quorin", (base / "link.AppImage").string(), appdir.string()},
       InstallKind::Unsupported,
       {}},
      {"APPIMAGE without APPDIR",
       {appdir / "usr" / "bin" / "quorin", appimage.string(), std::nullopt},
       InstallKind::Unsupported,
       {}},
  };
  for (const auto& c : cases) {
    const auto layout = detect_install_layout(c.inputs);
    EXPECT_EQ(layout.kind, c.kind) << c.name;
    EXPECT_EQ(layout.target, c.target) << c.name;
  }
  EXPECT_EQ(InstallLayout(InstallKind::Tarball, root).program(), root / "bin" / "quorin");
  EXPECT_TRUE(platform_key({}).starts_with("linux-"));
  EXPECT_TRUE(platform_key({}).ends_with("-tarball"));
}

}  // namespace
}  // namespace quorin::desktop::updater
