#include "platform/clipboard/x11_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/unicode.h"
#include "platform/clipboard/png_codec.h"
#include "platform/input/x11_connection.h"

namespace quorin::platform::clipboard {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kConnectionLost = input::kX11ConnectionLost;
constexpr const char* kNoOwner = "剪贴板为空";
constexpr const char* kNoText = "剪贴板中没有文本";
constexpr const char* kNoImage = "剪贴板中没有图片";
constexpr const char* kNoAnswer = "剪贴板所有者没有回应";
// A requestor that stops taking pieces of an incremental transfer is given up after this.
constexpr auto kTransferIdle = std::chrono::seconds(5);
// Incoming data beyond this is refused rather than held in memory.
constexpr size_t kMaxIncomingBytes = 256u * 1024 * 1024;

std::string to_latin1(std::string_view utf8) {
  std::string out;
  for (char32_t cp : unicode::decode(utf8)) out.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');
  return out;
}

std::string from_latin1(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) unicode::append_utf8(out, c);
  return out;
}

struct Atoms {
  Atom clipboard, targets, timestamp, utf8_string, text, text_plain_utf8, image_png, incr, transfer, time_probe;
};

// One format of the content we own: the target a requestor names, the type of the reply
// and its bytes.
struct Offer {
  Atom target;
  Atom type;
  std::shared_ptr<const std::string> data;
};

struct Content {
  std::variant<std::string, Image> value;
  std::vector<Offer> offers;
};

// A reply that goes to its requestor in pieces (INCR): each after the requestor deleted the
// previous one.
struct Transfer {
  Window requestor;
  Atom property;
  Atom type;
  std::shared_ptr<const std::string> data;
  size_t offset = 0;
  Clock::time_point last;
};

struct Received {
  Atom type = None;
  std::string bytes;
};

struct ConvertError {
  std::string text;
  bool timed_out = false;
};

int poll_timeout_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left + 1, 0, 60'000));
}

}  // namespace

// The thread that owns the connection. Everything that touches the connection runs on it:
// the event loop, and the operations that other threads submit as commands.
class X11Clipboard::Worker {
 public:
  static std::expected<std::shared_ptr<Worker>, std::string> start(const std::optional<std::string>& display,
                                                                   const std::string& selection) {
    auto worker = std::shared_ptr<Worker>(new Worker());
    worker->selection_name_ = selection;
    worker->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (worker->wake_fd_ < 0) return std::unexpected(fmt::format("eventfd: {}", std::strerror(errno)));
    std::promise<std::expected<void, std::string>> opened;
    auto ready = opened.get_future();
    worker->thread_ =
        std::thread([w = worker.get(), display, opened = std::move(opened)]() mutable { w->run(display, opened); });
    auto result = ready.get();
    if (!result) return std::unexpected(result.error());
    return worker;
  }

  ~Worker() {
    stop_requested_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  bool alive() {
    std::lock_guard lock(mutex_);
    return !stopped_;
  }

  // Runs `body` on the clipboard thread and returns its result.
  template <class F>
  auto submit(F body) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(body));
    auto result = task->get_future();
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return std::unexpected(std::string(kConnectionLost));
      commands_.push_back([task] { (*task)(); });
    }
    wake();
    try {
      return result.get();
    } catch (const std::future_error&) {
      return std::unexpected(std::string(kConnectionLost));  // the thread ended before running it
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }

  // The operations, on the clipboard thread.

  std::expected<void, std::string> own(Content content) {
    auto time = server_time();
    if (!time) return std::unexpected(time.error());
    XSetSelectionOwner(display_, atoms_.clipboard, window_, *time);
    if (XGetSelectionOwner(display_, atoms_.clipboard) != window_) {
      content_.reset();
      return std::unexpected(lost() ? kConnectionLost : "无法取得剪贴板所有权");
    }
    content_ = std::move(content);
    owned_time_ = *time;
    return {};
  }

  std::expected<void, std::string> clear() {
    auto time = server_time();
    if (!time) return std::unexpected(time.error());
    content_.reset();
    // Any client may end the selection with a current timestamp, so this also empties a
    // clipboard that another application owns.
    XSetSelectionOwner(display_, atoms_.clipboard, None, *time);
    if (lost()) return std::unexpected(kConnectionLost);
    if (XGetSelectionOwner(display_, atoms_.clipboard) != None) return std::unexpected("无法清空剪贴板");
    return {};
  }

  std::expected<std::string, std::string> read_text() {
    if (owning()) {
      if (const auto* text = std::get_if<std::string>(&content_->value)) return *text;
      return std::unexpected(kNoText);
    }
    const auto deadline = Clock::now() + kReadTimeout;
    auto received = convert(atoms_.utf8_string, deadline);
    if (!received && !received.error().timed_out) received = convert(XA_STRING, deadline);
    if (!received) return std::unexpected(received.error().text);
    if (received->type == atoms_.utf8_string || received->type == atoms_.text_plain_utf8) return received->bytes;
    if (received->type == XA_STRING) return from_latin1(received->bytes);
    return std::unexpected(kNoText);  // an owner that answers every request with its one format
  }

  std::expected<Image, std::string> read_image() {
    if (owning()) {
      if (const auto* image = std::get_if<Image>(&content_->value)) return *image;
      return std::unexpected(kNoImage);
    }
    auto received = convert(atoms_.image_png, Clock::now() + kReadTimeout);
    if (!received) return std::unexpected(received.error().text);
    // Some owners answer every request with their one format.
    if (received->type != atoms_.image_png) return std::unexpected(kNoImage);
    return decode_png(received->bytes);
  }

  const Atoms& atoms() const { return atoms_; }

 private:
  Worker() = default;

  void run(const std::optional<std::string>& name, std::promise<std::expected<void, std::string>>& opened) {
    auto connection = input::X11Connection::open(name);
    if (!connection) {
      mark_stopped();
      opened.set_value(std::unexpected(connection.error()));
      return;
    }
    // A lost server ends this thread; the next operation connects anew.
    connection_ = std::move(*connection);
    display_ = connection_->display();

    const char* names[] = {
        selection_name_.c_str(), "TARGETS", "TIMESTAMP",         "UTF8_STRING", "TEXT", "text/plain;charset=utf-8",
        "image/png", "INCR",    "_QUORIN_SELECTION", "_QUORIN_TIME"};
    Atom values[std::size(names)];
    XInternAtoms(display_, const_cast<char**>(names), static_cast<int>(std::size(names)), False, values);
    atoms_ = {values[0], values[1], values[2], values[3], values[4],
              values[5], values[6], values[7], values[8], values[9]};
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display_, window_, PropertyChangeMask);
    const size_t request_limit = static_cast<size_t>(XMaxRequestSize(display_)) * 4;
    chunk_bytes_ = std::min(kIncrChunkBytes, request_limit > 1024 ? request_limit - 1024 : request_limit / 2);
    XFlush(display_);
    opened.set_value({});

    loop();

    transfers_.clear();
    content_.reset();
    if (!lost()) XDestroyWindow(display_, window_);
    connection_.reset();
    display_ = nullptr;
    mark_stopped();
  }

  bool lost() const { return connection_->lost(); }

  void mark_stopped() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      dropped.swap(commands_);
    }
    // Dropping the queued commands tells their callers that they will not run.
  }

  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }

  bool has_commands() {
    std::lock_guard lock(mutex_);
    return !commands_.empty();
  }

  void run_commands() {
    while (true) {
      std::function<void()> command;
      {
        std::lock_guard lock(mutex_);
        if (commands_.empty()) return;
        command = std::move(commands_.front());
        commands_.pop_front();
      }
      command();
    }
  }

  void loop() {
    while (!stop_requested_ && !lost()) {
      run_commands();
      while (!lost() && XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        handle(event);
      }
      if (stop_requested_ || lost()) break;
      expire_transfers();
      XFlush(display_);
      if (has_commands() || XEventsQueued(display_, QueuedAlready) > 0) continue;
      pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      ::poll(fds, 2, transfers_.empty() ? -1 : 1000);
      if (fds[1].revents & POLLIN) {
        std::uint64_t count;
        [[maybe_unused]] auto n = ::read(wake_fd_, &count, sizeof count);
      }
    }
  }

  // Waits for an event that `wanted` accepts and returns it; every other event is handled as
  // usual meanwhile. None when the deadline passes or the connection is lost.
  std::optional<XEvent> await_event(Clock::time_point deadline, const std::function<bool(const XEvent&)>& wanted) {
    while (!lost()) {
      while (!lost() && XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (wanted(event)) return event;
        handle(event);
      }
      if (lost() || Clock::now() >= deadline) break;
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&fd, 1, poll_timeout_ms(deadline));
    }
    return std::nullopt;
  }

  void handle(const XEvent& event) {
    switch (event.type) {
      case SelectionRequest:
        serve(event.xselectionrequest);
        break;
      case SelectionClear:
        if (event.xselectionclear.selection == atoms_.clipboard) owning();
        break;
      case PropertyNotify:
        if (event.xproperty.window != window_ && event.xproperty.state == PropertyDelete)
          continue_transfer(event.xproperty);
        break;
      default:
        break;
    }
  }

  // Whether we own the selection now; forgets our content when another client took it.
  bool owning() {
    if (!content_) return false;
    if (XGetSelectionOwner(display_, atoms_.clipboard) == window_) return true;
    content_.reset();
    return false;
  }

  // A server timestamp, from the notification of an empty append to a property of ours
  // (ICCCM: selection ownership must not be taken with CurrentTime).
  std::expected<Time, std::string> server_time() {
    const unsigned char nothing = 0;
    XChangeProperty(display_, window_, atoms_.time_probe, XA_STRING, 8, PropModeAppend, &nothing, 0);
    auto event = await_event(Clock::now() + kReadTimeout, [this](const XEvent& e) {
      return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == atoms_.time_probe;
    });
    if (!event) return std::unexpected(lost() ? kConnectionLost : "X 服务器没有回应");
    return event->xproperty.time;
  }

  void serve(const XSelectionRequestEvent& request) {
    XEvent reply{};
    XSelectionEvent& notify = reply.xselection;
    notify.type = SelectionNotify;
    notify.display = request.display;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.time = request.time;
    notify.property = None;
    // Clients older than ICCCM 2 name no property: the target doubles as one.
    const Atom property = request.property != None ? request.property : request.target;
    if (request.selection == atoms_.clipboard && content_ && answer(request.requestor, request.target, property))
      notify.property = property;
    XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
    XFlush(display_);
  }

  bool answer(Window requestor, Atom target, Atom property) {
    if (target == atoms_.targets) {
      std::vector<long> list{static_cast<long>(atoms_.targets), static_cast<long>(atoms_.timestamp)};
      for (const auto& offer : content_->offers) list.push_back(static_cast<long>(offer.target));
      XChangeProperty(display_, requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
      return true;
    }
    if (target == atoms_.timestamp) {
      const long time = static_cast<long>(owned_time_);
      XChangeProperty(display_, requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&time), 1);
      return true;
    }
    for (const auto& offer : content_->offers) {
      if (offer.target != target) continue;
      if (offer.data->size() > chunk_bytes_) {
        start_transfer(requestor, property, offer);
      } else {
        XChangeProperty(display_, requestor, property, offer.type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offer.data->data()),
                        static_cast<int>(offer.data->size()));
      }
      return true;
    }
    return false;
  }

  void start_transfer(Window requestor, Atom property, const Offer& offer) {
    std::erase_if(transfers_, [&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
    XSelectInput(display_, requestor, PropertyChangeMask);
    const long size = static_cast<long>(offer.data->size());
    XChangeProperty(display_, requestor, property, atoms_.incr, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    transfers_.push_back({requestor, property, offer.type, offer.data, 0, Clock::now()});
  }

  void continue_transfer(const XPropertyEvent& event) {
    auto it = std::find_if(transfers_.begin(), transfers_.end(),
                           [&](const Transfer& t) { return t.requestor == event.window && t.property == event.atom; });
    if (it == transfers_.end()) return;
    const size_t left = it->data->size() - it->offset;
    const size_t piece = std::min(left, chunk_bytes_);
    XChangeProperty(display_, it->requestor, it->property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data->data() + it->offset), static_cast<int>(piece));
    it->offset += piece;
    it->last = Clock::now();
    // The empty piece that ends the transfer has just been written.
    if (piece == 0) finish_transfer(it);
  }

  void finish_transfer(std::vector<Transfer>::iterator it) {
    const Window requestor = it->requestor;
    transfers_.erase(it);
    const bool more =
        std::any_of(transfers_.begin(), transfers_.end(), [&](const Transfer& t) { return t.requestor == requestor; });
    if (!more) XSelectInput(display_, requestor, NoEventMask);
  }

  void expire_transfers() {
    const auto now = Clock::now();
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      if (now - it->last > kTransferIdle) {
        finish_transfer(it);
        it = transfers_.begin();
      } else {
        ++it;
      }
    }
  }

  // Asks the owner for `target` into a property of our window and reads the answer,
  // following an INCR transfer to its end.
  std::expected<Received, ConvertError> convert(Atom target, Clock::time_point deadline) {
    if (XGetSelectionOwner(display_, atoms_.clipboard) == None)
      return std::unexpected(ConvertError{lost() ? kConnectionLost : kNoOwner});
    XDeleteProperty(display_, window_, atoms_.transfer);
    XConvertSelection(display_, atoms_.clipboard, target, atoms_.transfer, window_, CurrentTime);
    auto notify = await_event(deadline, [this](const XEvent& e) {
      return e.type == SelectionNotify && e.xselection.requestor == window_ &&
             e.xselection.selection == atoms_.clipboard;
    });
    if (!notify) return std::unexpected(ConvertError{lost() ? kConnectionLost : kNoAnswer, true});
    if (notify->xselection.property == None) return std::unexpected(ConvertError{"剪贴板中没有该格式的内容"});
    auto first = take_property();
    if (!first) return std::unexpected(ConvertError{first.error()});
    if (first->type != atoms_.incr) return std::move(*first);

    // Taking the INCR property deleted it, which asks the owner for the first piece.
    std::string data;
    while (true) {
      auto event = await_event(Clock::now() + kReadTimeout, [this](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == atoms_.transfer &&
               e.xproperty.state == PropertyNewValue;
      });
      if (!event) return std::unexpected(ConvertError{lost() ? kConnectionLost : kNoAnswer, true});
      auto piece = take_property();
      if (!piece) return std::unexpected(ConvertError{piece.error()});
      if (piece->bytes.empty()) return Received{piece->type, std::move(data)};
      if (data.size() + piece->bytes.size() > kMaxIncomingBytes) {
        XDeleteProperty(display_, window_, atoms_.transfer);
        return std::unexpected(ConvertError{"剪贴板内容过大"});
      }
      data += piece->bytes;
    }
  }

  // Reads the transfer property whole and deletes it.
  std::expected<Received, std::string> take_property() {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window_, atoms_.transfer, 0, 0, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) != Success)
      return std::unexpected(lost() ? kConnectionLost : "读取剪贴板内容失败");
    if (data) XFree(data);
    data = nullptr;
    if (type == None) return std::unexpected("读取剪贴板内容失败");
    if (after > kMaxIncomingBytes) {
      XDeleteProperty(display_, window_, atoms_.transfer);
      return std::unexpected("剪贴板内容过大");
    }
    const long units = static_cast<long>((after + 3) / 4);
    if (XGetWindowProperty(display_, window_, atoms_.transfer, 0, units, True, AnyPropertyType, &type, &format, &count,
                           &after, &data) != Success)
      return std::unexpected(lost() ? kConnectionLost : "读取剪贴板内容失败");
    Received received{type, {}};
    if (data) {
      // Xlib hands 16- and 32-bit items over as short and long.
      const size_t item = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
      received.bytes.assign(reinterpret_cast<const char*>(data), count * item);
      XFree(data);
    }
    return received;
  }

  std::string selection_name_;  // "CLIPBOARD" or "PRIMARY"
  std::unique_ptr<input::X11Connection> connection_;
  Display* display_ = nullptr;
  Window window_ = None;
  Atoms atoms_{};
  size_t chunk_bytes_ = kIncrChunkBytes;
  std::optional<Content> content_;
  Time owned_time_ = CurrentTime;
  std::vector<Transfer> transfers_;

  std::thread thread_;
  int wake_fd_ = -1;
  std::atomic<bool> stop_requested_{false};

  std::mutex mutex_;  // guards commands_ and stopped_
  std::deque<std::function<void()>> commands_;
  bool stopped_ = false;
};

namespace {

Content text_content(const std::string& text, const Atoms& atoms) {
  auto utf8 = std::make_shared<const std::string>(text);
  auto latin1 = std::make_shared<const std::string>(to_latin1(text));
  return Content{text,
                 {{atoms.utf8_string, atoms.utf8_string, utf8},
                  {atoms.text_plain_utf8, atoms.text_plain_utf8, utf8},
                  {atoms.text, atoms.utf8_string, utf8},
                  {XA_STRING, XA_STRING, latin1}}};
}

}  // namespace

X11Clipboard::X11Clipboard(std::optional<std::string> display, std::string selection)
    : display_(std::move(display)), selection_(std::move(selection)) {}

X11Clipboard::~X11Clipboard() = default;

std::expected<std::shared_ptr<X11Clipboard::Worker>, std::string> X11Clipboard::worker() {
  std::lock_guard lock(mutex_);
  if (worker_ && worker_->alive()) return worker_;
  worker_.reset();
  auto started = Worker::start(display_, selection_);
  if (!started) return std::unexpected(started.error());
  worker_ = *started;
  return worker_;
}

std::expected<std::string, std::string> X11Clipboard::read_text() {
  auto w = worker();
  if (!w) return std::unexpected(w.error());
  return (*w)->submit([&worker = **w] { return worker.read_text(); });
}

std::expected<Image, std::string> X11Clipboard::read_image() {
  auto w = worker();
  if (!w) return std::unexpected(w.error());
  return (*w)->submit([&worker = **w] { return worker.read_image(); });
}

std::expected<void, std::string> X11Clipboard::write_text(const std::string& text) {
  auto w = worker();
  if (!w) return std::unexpected(w.error());
  Content content = text_content(text, (*w)->atoms());
  return (*w)->submit(
      [&worker = **w, content = std::move(content)]() mutable { return worker.own(std::move(content)); });
}

std::expected<void, std::string> X11Clipboard::write_image(const Image& image) {
  auto png = encode_png(image);
  if (!png) return std::unexpected(png.error());
  auto w = worker();
  if (!w) return std::unexpected(w.error());
  const Atom png_atom = (*w)->atoms().image_png;
  Content content{image, {{png_atom, png_atom, std::make_shared<const std::string>(std::move(*png))}}};
  return (*w)->submit(
      [&worker = **w, content = std::move(content)]() mutable { return worker.own(std::move(content)); });
}

std::expected<void, std::string> X11Clipboard::clear() {
  auto w = worker();
  if (!w) return std::unexpected(w.error());
  return (*w)->submit([&worker = **w] { return worker.clear(); });
}

}  // namespace quorin::platform::clipboard

namespace quorin::platform::clipboard {

Clipboard& system_clipboard() {
  // Never destroyed: its thread answers other applications until the process ends.
  static X11Clipboard* clipboard = new X11Clipboard();
  return *clipboard;
}

Clipboard& system_primary_selection() {
  static X11Clipboard* primary = new X11Clipboard(std::nullopt, "PRIMARY");
  return *primary;
}

}  // namespace quorin::platform::clipboard
