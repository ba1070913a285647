#include "platform/http/http_transport.h"

#include <fcntl.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "common/files.h"
#include "fixtures/hub_stand_in.h"
#include "fixtures/silent_server.h"
#include "fixtures/update_stand_in.h"
#include "support/test_env.h"

namespace quorin::platform::http {
namespace {

using namespace std::chrono_literals;
using Kind = Failure::Kind;

constexpr const char* kModel = "m";
// Far above every limit the tests set: a transfer that runs into it was not ended.
constexpr auto kNeverReached = 60s;

class HttpTransportTest : public ::testing::Test {
 protected:
  HttpTransportTest() {
    auto made = shared_transport();
    EXPECT_TRUE(made) << made.error();
    transport = *made;
  }

  std::string file_url(const std::string& file) const {
    return hub.root() + "/api/v1/models/iic/" + kModel + "/repo?FilePath=" + file;
  }
  // Fills in the deadline where the test left it unset and passes the other limits through, so
  // {.stall_limit = 300ms} becomes a 300 ms stall limit under a 60 s deadline.
  Request get(const std::string& file, Limits limits = {}) const {
    if (!limits.deadline) limits.deadline = kNeverReached;
    return Request{.url = file_url(file), .limits = limits};
  }

  test::TempHome home;
  test::HubStandIn hub;
  std::shared_ptr<Transport> transport;
};

// Each limit ends its transfer with its own kind; whether the head had arrived is kept.
TEST_F(HttpTransportTest, EachLimitEndsTheTransferWithItsKind) {
  test::SilentServer silent;
  struct Case {
    const char* name;
    test::HubAnswer answer;
    Limits limits;
    Kind kind;
    bool head;
  };
  // The numbers let one limit act first in each case. The endless-looking body is 64 MiB against a
  // cap of 100,000 bytes; the held body goes quiet after 300 of its 4096 bytes; the slow body
  // needs 41 chunks at 50 ms, about 2 s, against a deadline of 300 ms.
  const Case cases[] = {
      {"a body without end past its cap",
       {.body_length = 64 << 20, .content_length = false},
       {.max_body_bytes = 100'000},
       Kind::TooLarge,
       true},
      {"a body that stops coming",
       {.body_length = 4096, .chunk_size = 100, .hold_after = 300},
       {.stall_limit = 300ms},
       Kind::Stalled,
       true},
      {"a body slower than the deadline",
       {.body_length = 4096, .chunk_size = 100, .chunk_delay = 50ms},
       {.deadline = 300ms},
       Kind::TimedOut,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub.set_answer(kModel, "f", c.answer);
    const auto started = std::chrono::steady_clock::now();
    auto answer = transport->fetch(get("f", c.limits));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, c.kind) << answer.error().description;
    EXPECT_EQ(answer.error().head.has_value(), c.head);
    // Half of the 60 s fallback leaves a slow machine ample room, yet still tells a limit that
    // acted from a transfer that ran on to the fallback.
    EXPECT_LT(std::chrono::steady_clock::now() - started, kNeverReached / 2);
  }

  // No head at all within the deadline.
  auto answer = transport->fetch(Request{.url = silent.root() + "/", .limits = {.deadline = 300ms}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, Kind::TimedOut);
  EXPECT_FALSE(answer.error().head);
  EXPECT_TRUE(answer.error().timed_out());

  // A zero deadline sends nothing.
  const size_t asked = hub.requests().size();
  answer = transport->fetch(Request{.url = file_url("f"), .limits = {.deadline = 0ms}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, Kind::TimedOut);
  EXPECT_EQ(hub.requests().size(), asked);
}

TEST_F(HttpTransportTest, ABodyUpToItsCapIsReadWhole) {
  // Without a Content-Length the size shows only as the body arrives, so the cap is held against
  // received bytes. Exactly 100,000 of them pass: the cap is inclusive.
  hub.set_answer(kModel, "f", {.body_length = 100'000, .content_length = false});
  auto answer = transport->fetch(get("f", {.max_body_bytes = 100'000}));
  ASSERT_TRUE(answer) << answer.error().description;
  EXPECT_EQ(answer->head.status, 200);
  EXPECT_EQ(answer->body, std::string(100'000, 'm'));
  // Header names are looked up without regard to case.
  EXPECT_EQ(answer->head.header("CONTENT-type"), "application/octet-stream");
}

TEST_F(HttpTransportTest, CancelEndsAWaitingTransfer) {
  // The server goes quiet after 100 bytes, so the transfer is waiting for data when the flag flips
  // and cannot end by completing.
  hub.set_answer(kModel, "f", {.body_length = 4096, .chunk_size = 100, .hold_after = 100});
  std::atomic<bool> cancel{false};
  // Waits until the hub has logged the request, so the cancel meets a transfer under way and not
  // one that has yet to begin.
  std::thread canceller([&] {
    while (hub.requests().empty()) std::this_thread::sleep_for(5ms);
    cancel = true;
  });
  Request request = get("f");
  request.cancelled = [&] { return cancel.load(); };
  auto answer = transport->fetch(request);
  // Joined before the first assertion that can return early, because destroying a joinable
  // std::thread terminates the process.
  canceller.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, Kind::Cancelled);
}

TEST_F(HttpTransportTest, RedirectsAreAnswersUnlessTheRequestFollowsThemAndThenOnlyToHttps) {
  test::UpdateStandIn secure(home.home());
  secure.set_answer("/file", {.body = "over tls"});
  // The plain HTTP target is a server of its own, so its empty request log proves that the refused
  // hop sent it nothing.
  test::HubStandIn elsewhere;
  elsewhere.set_answer(kModel, "f", {.body_length = 10});

  hub.set_answer(kModel, "plain", {.redirect_to = elsewhere.root() + "/api/v1/models/iic/m/repo?FilePath=f"});
  auto answer = transport->fetch(get("plain"));
  ASSERT_TRUE(answer) << answer.error().description;
  EXPECT_EQ(answer->head.status, 302);

  Request follow = get("plain");
  follow.max_redirects = 3;
  answer = transport->fetch(follow);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, Kind::ProtocolRefused);
  EXPECT_EQ(answer.error().head->status, 302);
  EXPECT_TRUE(elsewhere.requests().empty());

  hub.set_answer(kModel, "secure", {.redirect_to = secure.https_root() + "/file"});
  follow = get("secure");
  follow.max_redirects = 3;
  // The second hop needs this trust anchor to verify.
  follow.ca_file = secure.ca_file().string();
  answer = transport->fetch(follow);
  ASSERT_TRUE(answer) << answer.error().description;
  EXPECT_EQ(answer->body, "over tls");

  // Without the stand-in's certificate as a trust anchor the peer does not verify.
  answer = transport->fetch(Request{.url = secure.https_root() + "/file", .limits = {.deadline = kNeverReached}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, Kind::TlsFailed);
}

TEST_F(HttpTransportTest, AHeaderValueWithALineBreakIsNeverSent) {
  Request request = get("f");
  // Sent as it stands, the CR LF would end this header and start a second one.
  request.headers.push_back({"Authorization", "Bearer a\r\nX-Injected: 1"});
  auto answer = transport->fetch(request);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(HttpTransportTest, ToFileWritesTheBodyAndReportsItsProgress) {
  // Eight chunks 30 ms apart take a little over 200 ms, which leaves room for several reports at a
  // 50 ms interval.
  constexpr size_t kLength = 8 * 16 * 1024;
  hub.set_answer(kModel, "f", {.body_length = kLength, .chunk_size = 16 * 1024, .chunk_delay = 30ms});
  const auto path = home.home() / "body";
  // The descriptor stays with this UniqueFd; the open callbacks below hand out just its number.
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(file.valid());
  std::vector<uint64_t> reports;
  int opened = 0;
  const FileTarget target{.open = [&](const Head& head, Limits&) -> std::expected<int, std::string> {
                            ++opened;
                            EXPECT_EQ(head.content_length, kLength);
                            return file.get();
                          },
                          .on_progress = [&](uint64_t written) { reports.push_back(written); },
                          .progress_interval = 50ms};
  auto head = transport->fetch_to_file(get("f"), target);
  ASSERT_TRUE(head) << head.error().description;
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(test::read_text(path), std::string(kLength, 'm'));
  // Several reports, each further on, the last at the end.
  ASSERT_GE(reports.size(), 2u);
  // Strictly greater, so a closing report that repeats the count before it would fail.
  for (size_t i = 1; i < reports.size(); ++i) EXPECT_GT(reports[i], reports[i - 1]);
  EXPECT_EQ(reports.back(), kLength);

  // A head the caller refuses opens nothing and writes nothing.
  hub.set_answer(kModel, "missing", {.status = 404});
  const FileTarget refusing{.open = [&](const Head& h, Limits&) -> std::expected<int, std::string> {
    if (h.status >= 400) return std::unexpected(std::string("not wanted"));
    return file.get();
  }};
  auto refused = transport->fetch_to_file(get("missing"), refusing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Refused);
  EXPECT_EQ(refused.error().description, "not wanted");
  EXPECT_EQ(refused.error().head->status, 404);

  // A cap the head tightens holds the body to it.
  hub.set_answer(kModel, "f", {.body_length = kLength});
  // The callback changes the limits through its reference once the head is in, and the body that
  // follows is held to them: 131,072 bytes against 1000.
  const FileTarget tightening{.open = [&](const Head&, Limits& limits) -> std::expected<int, std::string> {
    limits.max_body_bytes = 1000;
    return file.get();
  }};
  auto capped = transport->fetch_to_file(get("f"), tightening);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().kind, Kind::TooLarge);
}

}  // namespace
}  // namespace quorin::platform::http
