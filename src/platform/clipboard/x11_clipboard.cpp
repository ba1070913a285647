/*
 * Serves an X11 selection as a clipboard, both as the owner that answers other clients and as the
 * requestor that reads from them. A public call gets the current Owner, attaching a new one when
 * the loop has ended, and submits its work to the loop's thread, where the window, content and
 * transfers live. A write takes ownership with a server timestamp and stores the content; later
 * requests reach it through handle, serve and answer, in pieces when the data is large. A read
 * returns our own content while we own the selection, and otherwise converts the owner's through a
 * property of our window.
 */
#include "platform/clipboard/x11_clipboard.h"

#include <algorithm>
#include <functional>
#include <variant>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fmt/format.h>

#include "common/unicode.h"
#include "platform/clipboard/png_codec.h"
#include "platform/x11/x11_event_loop.h"

namespace quorin::platform::clipboard {
namespace {

using Clock = x11::X11EventLoop::Clock;

constexpr const char* kConnectionLost = x11::kX11ConnectionLost;
constexpr const char* kOnLoopThread = "剪贴板不能在 X11 事件线程上使用";
constexpr const char* kNoOwner = "剪贴板为空";
constexpr const char* kNoText = "剪贴板中没有文本";
constexpr const char* kNoImage = "剪贴板中没有图片";
constexpr const char* kNoAnswer = "剪贴板所有者没有回应";
// A requestor that stops taking pieces of an incremental transfer is given up after this,
// looked at this often.
constexpr auto kTransferIdle = std::chrono::seconds(5);
constexpr auto kTransferCheck = std::chrono::seconds(1);
// Incoming data beyond this is refused rather than held in memory.
constexpr size_t kMaxIncomingBytes = 256u * 1024 * 1024;

// Lossy by design of the target type: U+00E9 becomes the single byte 0xE9, while U+20AC lies above
// 0xFF and becomes '?'.
std::string to_latin1(std::string_view utf8) {
  std::string out;
  for (char32_t cp : unicode::decode(utf8)) out.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');
  return out;
}

// Latin-1 byte values equal their code points, so byte 0xE9 is appended as U+00E9, two bytes in
// UTF-8.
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
  // Shared, so several targets can use one buffer and a running transfer keeps its bytes after
  // content_ is replaced or cleared.
  std::shared_ptr<const std::string> data;
};

// The value answers our own reads without a conversion; the offers hold the encoded forms that
// other clients may request.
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
  // When the last piece, or the INCR announcement, was written; expire_transfers measures idleness
  // from here.
  Clock::time_point last;
};

struct Received {
  Atom type = None;
  std::string bytes;
};

struct ConvertError {
  std::string text;
  // Set when no event came in time, which includes a lost connection. read_text then skips its
  // second format, since waiting again on a silent owner would gain nothing.
  bool timed_out = false;
};

}  // namespace

// The selection on one connection of the shared loop: our window, the content we own and the
// transfers under way. Everything but `submit` and `alive` runs on the loop's thread.
class X11Clipboard::Owner {
 public:
  static std::expected<std::shared_ptr<Owner>, std::string> attach(std::shared_ptr<x11::X11EventLoop> loop,
                                                                   const std::string& selection) {
    auto owner = std::shared_ptr<Owner>(new Owner(std::move(loop)));
    // The selection name is captured by reference, which holds because submit returns only once
    // the body has given its result.
    auto opened = owner->submit([o = owner.get(), &selection]() -> std::expected<void, std::string> {
      o->open(selection);
      return {};
    });
    if (!opened) return std::unexpected(opened.error());
    return owner;
  }

  // Gives the window and the selection up; the connection stays with the loop's other clients.
  ~Owner() {
    (void)loop_->submit([this]() -> std::expected<void, std::string> {
      close();
      return {};
    });
  }

  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  bool alive() const { return !loop_->ended(); }

  // Runs `body` on the loop's thread and returns its result. Refused on that thread itself:
  // an operation waits for other applications, whose answers that thread has to take.
  template <class F>
  auto submit(F body) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (loop_->on_loop_thread()) return R(std::unexpect, std::string(kOnLoopThread));
    return loop_->submit(std::move(body));
  }

  // The operations, on the loop's thread.

  std::expected<void, std::string> own(Content content, X11Clipboard::WriteEnds ends) {
    // The timestamp is fetched first, so a server that does not answer leaves the present
    // selection and content_ as they were.
    auto time = server_time();
    if (!time) return std::unexpected(time.error());
    XSetSelectionOwner(display_, atoms_.clipboard, window_, *time);
    // XSetSelectionOwner reports no result, and the server ignores a request whose time is older
    // than the last ownership change, so asking back is the only way to know it worked.
    if (XGetSelectionOwner(display_, atoms_.clipboard) != window_) {
      content_.reset();
      return std::unexpected(lost() ? kConnectionLost : "无法取得剪贴板所有权");
    }
    content_ = std::move(content);
    owned_time_ = *time;
    // A hand-over wait that runs out is no failure: the content stays owned, and later requests
    // are served through handle.
    if (ends == X11Clipboard::WriteEnds::UntilAsked) serve_first_request();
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
    // One deadline covers both attempts, so falling back to STRING does not double the wait for an
    // owner's first answer.
    const auto deadline = Clock::now() + kReadTimeout;
    auto received = convert(atoms_.utf8_string, deadline);
    // Reached when the owner refused UTF8_STRING, as clients that know only Latin-1 text do.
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

  // Filled once in open, which attach waits for, and not changed afterwards; writers can therefore
  // read it on their own thread while building the content.
  const Atoms& atoms() const { return atoms_; }

 private:
  explicit Owner(std::shared_ptr<x11::X11EventLoop> loop) : loop_(std::move(loop)) {}

  void open(const std::string& selection) {
    display_ = loop_->display();
    const char* names[] = {selection.c_str(),          "TARGETS",   "TIMESTAMP", "UTF8_STRING",       "TEXT",
                           "text/plain;charset=utf-8", "image/png", "INCR",      "_QUORIN_SELECTION", "_QUORIN_TIME"};
    Atom values[std::size(names)];
    // False for only_if_exists creates atoms that are still unknown to the server. The order of
    // names must match the member order of Atoms, as values are assigned by position.
    XInternAtoms(display_, const_cast<char**>(names), static_cast<int>(std::size(names)), False, values);
    atoms_ = {values[0], values[1], values[2], values[3], values[4],
              values[5], values[6], values[7], values[8], values[9]};
    // Never mapped: the window exists to own the selection, receive events and hold the properties
    // of reads.
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    // Through the loop: a clipboard on the same loop may read from us into this window.
    loop_->watch_properties(window_);
    // XMaxRequestSize counts units of 4 bytes. A limit of 65535 units is 262140 bytes, which
    // leaves 261116 for data after 1024 are set aside for the request's own fields; the other
    // branch keeps the unsigned subtraction from wrapping.
    const size_t request_limit = static_cast<size_t>(XMaxRequestSize(display_)) * 4;
    chunk_bytes_ = std::min(kIncrChunkBytes, request_limit > 1024 ? request_limit - 1024 : request_limit / 2);
    // A lost server ends the loop; the next operation connects anew.
    client_ = loop_->attach({[this](XEvent& event) { handle(event); }, [this] { forget(); }});
    attached_ = true;
  }

  void close() {
    // False when open never ran or forget has already run after a lost server; display_ must not
    // be used then.
    if (!attached_) return;
    for (const Transfer& transfer : transfers_) loop_->unwatch_properties(transfer.requestor);
    loop_->unwatch_properties(window_);
    // Destroying the owning window also makes the server drop the selection, so no separate
    // release is needed.
    XDestroyWindow(display_, window_);
    // The connection stays open for the other clients, so nothing else is certain to push the
    // buffered requests out soon.
    XFlush(display_);
    loop_->detach(client_);
    forget();
  }

  // Drops the local state without any X call, so it also works once the connection is gone. close
  // therefore unwatches the requestors before it comes here.
  void forget() {
    attached_ = false;
    transfers_.clear();
    content_.reset();
  }

  bool lost() const { return loop_->lost(); }

  std::optional<XEvent> await_event(Clock::time_point deadline, const std::function<bool(const XEvent&)>& wanted) {
    XEvent event;
    if (!loop_->await_event(deadline, wanted, event)) return std::nullopt;
    return event;
  }

  // The loop's other clients share the connection: only what concerns our window is ours.
  void handle(const XEvent& event) {
    switch (event.type) {
      case SelectionRequest:
        if (event.xselectionrequest.owner == window_) serve(event.xselectionrequest);
        break;
      case SelectionClear:
        // Asks the server instead of trusting the event: a SelectionClear may arrive late, after a
        // newer write has taken the selection back, and must not discard that newer content.
        if (event.xselectionclear.window == window_ && event.xselectionclear.selection == atoms_.clipboard) owning();
        break;
      case PropertyNotify:
        // A requestor deletes the property to ask for the next piece. Deletions on our own window
        // come from our reads and are left out.
        if (event.xproperty.window != window_ && event.xproperty.state == PropertyDelete)
          continue_transfer(event.xproperty);
        break;
      default: break;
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
    // Appending zero bytes changes nothing in the property, yet the server still reports it with a
    // PropertyNotify that carries its current time.
    XChangeProperty(display_, window_, atoms_.time_probe, XA_STRING, 8, PropModeAppend, &nothing, 0);
    auto event = await_event(Clock::now() + kReadTimeout, [this](const XEvent& e) {
      return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == atoms_.time_probe;
    });
    if (!event) return std::unexpected(lost() ? kConnectionLost : "X 服务器没有回应");
    return event->xproperty.time;
  }

  // Waits, at most kHandOverWait, for the first request for what we now own and answers it.
  void serve_first_request() {
    auto request = await_event(Clock::now() + kHandOverWait, [this](const XEvent& e) {
      return e.type == SelectionRequest && e.xselectionrequest.owner == window_ &&
             e.xselectionrequest.selection == atoms_.clipboard;
    });
    if (request) serve(request->xselectionrequest);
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
    // None tells the requestor that the conversion was refused; it stays so for another selection,
    // missing content or an unknown target.
    notify.property = None;
    // Clients older than ICCCM 2 name no property: the target doubles as one.
    const Atom property = request.property != None ? request.property : request.target;
    if (request.selection == atoms_.clipboard && content_ && answer(request.requestor, request.target, property))
      notify.property = property;
    // Sent after answer has written the property, since the requestor reads it as soon as this
    // event arrives. A refusal is sent too, so the requestor need not wait for its own timeout.
    XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
    XFlush(display_);
  }

  bool answer(Window requestor, Atom target, Atom property) {
    if (target == atoms_.targets) {
      // Xlib takes 32-bit items as an array of long, even where long has 64 bits; an array of
      // 32-bit integers would be misread. Text content gives six entries: these two and its four
      // offers.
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
      // Data of exactly chunk_bytes_ still goes out in one property; one byte more starts an INCR
      // transfer.
      if (offer.data->size() > chunk_bytes_) {
        start_transfer(requestor, property, offer);
      } else {
        XChangeProperty(display_, requestor, property, offer.type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offer.data->data()),
                        static_cast<int>(offer.data->size()));
      }
      // True for a started transfer as well: the INCR property is in place, and the notification
      // from serve is what makes the requestor begin.
      return true;
    }
    return false;
  }

  void start_transfer(Window requestor, Atom property, const Offer& offer) {
    auto earlier = std::find_if(transfers_.begin(), transfers_.end(),
                                [&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
    // Transfers are found by requestor and property. If the old entry stayed, the requestor's
    // deletions would go on feeding it rather than the new data.
    if (earlier != transfers_.end()) finish_transfer(earlier);
    // Watched before INCR is written, so the deletion that asks for the first piece cannot be
    // missed. finish_transfer holds the matching unwatch.
    loop_->watch_properties(requestor);
    const long size = static_cast<long>(offer.data->size());
    XChangeProperty(display_, requestor, property, atoms_.incr, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    transfers_.push_back({requestor, property, offer.type, offer.data, 0, Clock::now()});
    check_transfers_later();
  }

  // Writes the next piece for one deletion. With chunk_bytes_ at 100 and 250 bytes of data, four
  // deletions produce pieces of 100, 100, 50 and 0 bytes; the first deletion is that of the INCR
  // property itself.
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
    loop_->unwatch_properties(it->requestor);
    transfers_.erase(it);
  }

  void check_transfers_later() {
    // At most one check is scheduled at a time, however many transfers start, and none once the
    // list is empty.
    if (check_pending_ || transfers_.empty()) return;
    check_pending_ = true;
    loop_->call_at(client_, Clock::now() + kTransferCheck, [this] {
      // Cleared before rescheduling, or the call below would return at once and the checks would
      // stop while transfers remain.
      check_pending_ = false;
      expire_transfers();
      check_transfers_later();
    });
  }

  void expire_transfers() {
    const auto now = Clock::now();
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      // Strictly more than five idle seconds: with checks about a second apart, a stalled transfer
      // goes roughly five to six seconds after its last piece.
      if (now - it->last > kTransferIdle) {
        finish_transfer(it);
        // Erasing from the vector invalidates the iterator, so the scan starts over; each restart
        // follows a removal, so it ends.
        it = transfers_.begin();
      } else {
        ++it;
      }
    }
  }

  // Asks the owner for `target` into a property of our window and reads the answer,
  // following an INCR transfer to its end.
  std::expected<Received, ConvertError> convert(Atom target, Clock::time_point deadline) {
    // Asked first so that an empty clipboard gets its own message at once, distinct from an owner
    // that lacks the format.
    if (XGetSelectionOwner(display_, atoms_.clipboard) == None)
      return std::unexpected(ConvertError{lost() ? kConnectionLost : kNoOwner});
    // Clears what an earlier, abandoned read may have left, so it cannot be taken for this answer.
    XDeleteProperty(display_, window_, atoms_.transfer);
    XConvertSelection(display_, atoms_.clipboard, target, atoms_.transfer, window_, CurrentTime);
    auto notify = await_event(deadline, [this](const XEvent& e) {
      return e.type == SelectionNotify && e.xselection.requestor == window_ &&
             e.xselection.selection == atoms_.clipboard;
    });
    if (!notify) return std::unexpected(ConvertError{lost() ? kConnectionLost : kNoAnswer, true});
    // The owner refused this target. timed_out stays false, which lets read_text try its other
    // format.
    if (notify->xselection.property == None) return std::unexpected(ConvertError{"剪贴板中没有该格式的内容"});
    auto first = take_property();
    if (!first) return std::unexpected(ConvertError{first.error()});
    if (first->type != atoms_.incr) return std::move(*first);

    // Taking the INCR property deleted it, which asks the owner for the first piece.
    std::string data;
    while (true) {
      // Each piece gets a full kReadTimeout of its own. The caller's deadline bounds only the wait
      // for the SelectionNotify, so a large transfer that keeps moving can outlast it.
      auto event = await_event(Clock::now() + kReadTimeout, [this](const XEvent& e) {
        // Only new values count, because each take_property deletes the property and so causes a
        // PropertyNotify as well.
        return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == atoms_.transfer &&
               e.xproperty.state == PropertyNewValue;
      });
      if (!event) return std::unexpected(ConvertError{lost() ? kConnectionLost : kNoAnswer, true});
      auto piece = take_property();
      if (!piece) return std::unexpected(ConvertError{piece.error()});
      // A property that exists with zero length ends the transfer; the result takes its type from
      // this last piece.
      if (piece->bytes.empty()) return Received{piece->type, std::move(data)};
      // take_property bounds a single piece, this the sum, so many small pieces cannot pass the
      // limit together.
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
    // A length of 0 fetches no data but yields the type and, in `after`, the full size in bytes,
    // so the limit is applied before anything large is copied.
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
    // The length is given in 4-byte units and rounded up: 10 bytes need (10 + 3) / 4 = 3 units.
    const long units = static_cast<long>((after + 3) / 4);
    // True deletes the property once it is read to its end. During an INCR transfer that deletion
    // is also the request for the next piece.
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

  std::shared_ptr<x11::X11EventLoop> loop_;
  x11::X11EventLoop::ClientId client_ = 0;
  bool attached_ = false;
  bool check_pending_ = false;
  Display* display_ = nullptr;
  Window window_ = None;
  Atoms atoms_{};
  size_t chunk_bytes_ = kIncrChunkBytes;
  // Empty while we own nothing. It may also outlive the ownership until owning() asks the server,
  // so reads go through that check first.
  std::optional<Content> content_;
  // The time ownership was taken, given out for TIMESTAMP requests; it has meaning only together
  // with content_.
  Time owned_time_ = CurrentTime;
  std::vector<Transfer> transfers_;
};

namespace {

// The three UTF-8 offers share one buffer. TEXT leaves the encoding to the owner, so its reply is
// typed UTF8_STRING rather than TEXT.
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

X11Clipboard::X11Clipboard(x11::X11SharedLoop& loop, std::string selection, WriteEnds write_ends)
    : loop_(loop), selection_(std::move(selection)), write_ends_(write_ends) {}

X11Clipboard::~X11Clipboard() = default;

std::expected<std::shared_ptr<X11Clipboard::Owner>, std::string> X11Clipboard::owner() {
  // Held while connecting too, so two threads making the first call do not each attach an Owner.
  std::lock_guard lock(mutex_);
  if (owner_ && owner_->alive()) return owner_;
  // The ended loop's Owner goes before a new one is sought. If connecting then fails, owner_ stays
  // empty and the next call tries again.
  owner_.reset();
  auto loop = loop_.get();
  if (!loop) return std::unexpected(loop.error());
  auto attached = Owner::attach(std::move(*loop), selection_);
  if (!attached) return std::unexpected(attached.error());
  owner_ = *attached;
  return owner_;
}

std::expected<std::string, std::string> X11Clipboard::read_text() {
  auto w = owner();
  if (!w) return std::unexpected(w.error());
  // `w` keeps the Owner alive until submit returns, even if another thread replaces owner_
  // meanwhile; the plain reference in the lambda depends on that.
  return (*w)->submit([&owner = **w] { return owner.read_text(); });
}

std::expected<Image, std::string> X11Clipboard::read_image() {
  auto w = owner();
  if (!w) return std::unexpected(w.error());
  return (*w)->submit([&owner = **w] { return owner.read_image(); });
}

std::expected<void, std::string> X11Clipboard::write_text(const std::string& text) {
  auto w = owner();
  if (!w) return std::unexpected(w.error());
  // Built on the caller's thread, so copying and converting a long text does not hold up the loop.
  Content content = text_content(text, (*w)->atoms());
  return (*w)->submit([&owner = **w, content = std::move(content), ends = write_ends_]() mutable {
    return owner.own(std::move(content), ends);
  });
}

std::expected<void, std::string> X11Clipboard::write_image(const Image& image) {
  // Encoded before the Owner is fetched: an image with a wrong size fails without a connection and
  // leaves the current selection alone.
  auto png = encode_png(image);
  if (!png) return std::unexpected(png.error());
  auto w = owner();
  if (!w) return std::unexpected(w.error());
  const Atom png_atom = (*w)->atoms().image_png;
  // Keeps the pixels beside the PNG, so reading back our own image needs no decoding.
  Content content{image, {{png_atom, png_atom, std::make_shared<const std::string>(std::move(*png))}}};
  return (*w)->submit([&owner = **w, content = std::move(content), ends = write_ends_]() mutable {
    return owner.own(std::move(content), ends);
  });
}

std::expected<void, std::string> X11Clipboard::clear() {
  auto w = owner();
  if (!w) return std::unexpected(w.error());
  return (*w)->submit([&owner = **w] { return owner.clear(); });
}

}  // namespace quorin::platform::clipboard
