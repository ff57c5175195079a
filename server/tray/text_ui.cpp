/*
 * Plays the desktop's part for the tray in lines of text. A reader thread turns input lines into
 * jobs on a queue, and the loop in run takes them off one at a time, along with the one-second
 * tick and the open dialog's timer. The open menu and open dialog are touched only from that loop,
 * so they need no lock; mu_ guards the queue, the two end flags and the list of unopened dialogs,
 * and out_mu_ keeps output lines whole. show_dialog blocks its caller until the loop answers or
 * ends, so it has to be called from another thread than the one in run.
 */
#include "tray/text_ui.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <future>
#include <thread>

#include "base/json.h"
#include "base/text.h"

namespace vc::tray {
namespace {

// An item takes one of three shapes, tested in this order: a separator, a parent with a submenu,
// or a plain entry. A parent is written without an id because find_item would not return it
// either.
json::array menu_array(const Menu& menu) {
  json::array out;
  for (const auto& item : menu) {
    json::object o;
    if (item.separator) {
      o["separator"] = true;
    } else if (!item.submenu.empty()) {
      o["text"] = item.text;
      o["submenu"] = menu_array(item.submenu);
    } else {
      o["id"] = item.id;
      o["text"] = item.text;
      o["enabled"] = item.enabled;
      o["checked"] = item.checked;
    }
    out.push_back(std::move(o));
  }
  return out;
}

// Searches depth first and returns the first match, so ids should be unique across submenus. The
// pointer leads into menu and lasts no longer than it does.
const MenuItem* find_item(const Menu& menu, int id) {
  for (const auto& item : menu) {
    if (!item.submenu.empty()) {
      if (const MenuItem* found = find_item(item.submenu, id)) return found;
    } else if (!item.separator && item.id == id) {
      return &item;
    }
  }
  return nullptr;
}

// Wraps a value under a single key, so one("power", true) becomes {"power":true}.
std::string one(std::string_view key, json::value v) {
  json::object o;
  o[key] = std::move(v);
  return json::serialize(o);
}

}  // namespace

std::string menu_json(const Menu& menu) {
  return one("menu", menu_array(menu));
}

namespace {

constexpr auto kDialogTimer = std::chrono::milliseconds(200);

std::string icon_name(DialogIcon i) {
  switch (i) {
    case DialogIcon::Warning:
      return "warning";
    case DialogIcon::Error:
      return "error";
    case DialogIcon::Information:
      return "information";
    case DialogIcon::Shield:
      return "shield";
    case DialogIcon::None:
      break;
  }
  return "none";
}

}  // namespace

// Ties a caller's Dialog to the answer it waits for. The Dialog is held by reference and belongs
// to the caller blocked in show_dialog, so it must not be touched once the answer has been given,
// even if this object lives on.
struct TextUi::OpenDialog final : DialogControl {
  OpenDialog(TextUi& ui, Dialog& d) : ui(ui), dialog(d) {}
  void set(int element, const std::string& text) override {
    json::object o;
    o["element"] = element;
    o["text"] = text;
    ui.print(one("dialogText", std::move(o)));
  }
  void progress(int position) override { ui.print(one("dialogProgress", json::value(position))); }
  void finish() override {
    finished = true;
    // Closes only if this is the dialog now open, so a late call cannot close the one that
    // followed it. The call drops the UI's hold on this object, so the caller needs a shared
    // pointer of its own, as run has.
    if (ui.dialog_.get() == this) ui.close_dialog(kAnswerClose);
  }
  TextUi& ui;
  Dialog& dialog;
  DialogAnswer answer;
  bool finished = false;
};

namespace {

std::string dialog_json(const Dialog& d) {
  json::object o;
  o["title"] = d.shown_title();
  o["instruction"] = d.instruction;
  o["content"] = d.content;
  o["footer"] = d.footer;
  o["icon"] = icon_name(d.icon);
  json::array buttons;
  for (const auto& b : d.buttons) {
    json::object bo;
    bo["id"] = b.id;
    bo["text"] = b.text;
    buttons.push_back(std::move(bo));
  }
  o["buttons"] = std::move(buttons);
  json::array common;
  const auto answers = d.answers();
  // Counts on answers() listing the dialog's own buttons first: with two buttons and three
  // answers, only answers[2] goes into common.
  for (size_t i = d.buttons.size(); i < answers.size(); ++i) common.push_back(answers[i]);
  o["common"] = std::move(common);
  o["default"] = d.default_button;
  o["shield"] = d.shield;
  o["progress"] = d.progress;
  return one("dialog", std::move(o));
}

}  // namespace

// The pipe exists so that run can wake the reader out of poll while the input is still open.
TextUi::TextUi(int in_fd, std::FILE* out) : in_fd_(in_fd), out_(out) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) == 0) {
    wake_r_.reset(p[0]);
    wake_w_.reset(p[1]);
  }
}

TextUi::~TextUi() = default;

void TextUi::print(const std::string& line) {
  std::lock_guard lock(out_mu_);
  // Text, newline and flush stay under one lock, since show_dialog's callers and the loop run on
  // different threads. The flush lets whoever reads the output see each line at once.
  std::fputs(line.c_str(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

bool TextUi::show_icon(const std::string& tooltip, Icon icon) {
  // Repeated calls with the same state print nothing. remove_icon and the taskbar command clear
  // shown_, so the next call prints even if nothing changed.
  if (shown_ && shown_->first == tooltip && shown_->second == icon) return true;
  shown_ = std::pair{tooltip, icon};
  json::object o;
  o["tooltip"] = tooltip;
  o["icon"] = icon == Icon::Dark ? "dark" : "light";
  print(json::serialize(o));
  return true;
}

void TextUi::remove_icon() {
  shown_.reset();
}

void TextUi::balloon(const std::string& title, const std::string& text) {
  json::object b;
  b["title"] = title;
  b["text"] = text;
  print(one("balloon", std::move(b)));
}

void TextUi::error(const std::string& text) {
  print(one("error", json::value(text)));
}

void TextUi::open_url(const std::string& url) {
  print(one("open", json::value(url)));
}

void TextUi::power(bool on) {
  print(one("power", json::value(on)));
}

void TextUi::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

void TextUi::quit() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  cv_.notify_one();
}

int TextUi::show_dialog(Dialog& d) {
  auto open = std::make_shared<OpenDialog>(*this, d);
  std::future<int> answer = open->answer.get_future();
  {
    // Once the loop has ended nobody could answer.
    std::lock_guard lock(mu_);
    // The check and the entry into waiting_ share one lock with the end of run. Either run finds
    // this dialog in the list and answers it, or ended_ is seen here; without that a caller could
    // wait forever.
    if (ended_) return kAnswerClose;
    waiting_.push_back(open);
  }
  // Called after the lock is released, because post takes mu_ itself.
  post([this, open] { open_dialog(open); });
  return answer.get();
}

void TextUi::open_dialog(std::shared_ptr<OpenDialog> d) {
  // One at a time: a second one waits its turn behind the first.
  if (dialog_) {
    post([this, d] { open_dialog(d); });
    return;
  }
  {
    std::lock_guard lock(mu_);
    // From here close_dialog gives the answer. Left in waiting_, the dialog would be answered a
    // second time when run ends.
    std::erase(waiting_, d);
  }
  print(dialog_json(d->dialog));
  dialog_ = std::move(d);
  dialog_timer_ = std::chrono::steady_clock::now() + kDialogTimer;
}

void TextUi::close_dialog(int answer) {
  if (!dialog_) return;
  // Taken out of dialog_ first, so the UI no longer has a dialog open when the waiter wakes. The
  // closing line is printed before give, which puts it ahead of anything the released caller
  // prints, and nothing reads the Dialog after give.
  std::shared_ptr<OpenDialog> d = std::move(dialog_);
  dialog_.reset();
  print(one("dialogClosed", json::value(answer)));
  d->answer.give(answer);
}

void TextUi::command(UiEvents& events, std::string_view line) {
  const std::string_view c = trim(line);
  if (c.starts_with("answer ")) {
    const std::string_view n = trim(c.substr(7));
    int id = 0;
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), id);
    // The whole rest of the line must be a number: "12x" parses as 12 but leaves the x, so it is
    // dropped.
    if (!dialog_ || ec != std::errc() || end != n.data() + n.size()) return;
    const auto answers = dialog_->dialog.answers();
    if (std::find(answers.begin(), answers.end(), id) != answers.end()) close_dialog(id);
  } else if (c == "menu") {
    Menu m = events.menu();
    print(menu_json(m));
    // Kept so that a later choose is looked up in the menu that was printed, not in one built
    // afresh with other states.
    open_menu_ = std::move(m);
  } else if (c.starts_with("choose ")) {
    if (!open_menu_) return;
    const std::string_view n = trim(c.substr(7));
    int id = 0;
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), id);
    // Any choose uses up the menu, even with a bad number, so a second one needs a new menu first.
    // The local copy keeps item valid through the call below.
    const Menu m = std::move(*open_menu_);
    open_menu_.reset();
    if (ec != std::errc() || end != n.data() + n.size()) return;
    const MenuItem* item = find_item(m, id);
    if (item != nullptr && item->enabled && item->id != 0) events.choose(id);
  } else if (c == "dismiss") {
    open_menu_.reset();
  } else if (c == "select") {
    events.select();
  } else if (c == "balloon-click") {
    events.balloon_click();
  } else if (c == "close") {
    events.close();
  } else if (c == "end-session") {
    events.end_session();
  } else if (c == "taskbar") {
    shown_.reset();
    events.panel_restarted();
  }
}

Status TextUi::run(UiEvents& events) {
  // The reader turns input lines into posted commands; the end of the
  // input is a close.
  std::thread reader([this, &events] {
    std::string buf;
    char chunk[1024];
    for (;;) {
      pollfd fds[2] = {{in_fd_, POLLIN, 0}, {wake_r_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Looked at before the input, so the reader stops even if more commands are waiting to be
      // read.
      if (fds[1].revents != 0) return;
      const ssize_t n = ::read(in_fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      // A command runs once its newline has come. If a read ends in "menu\nsel", menu is posted
      // and "sel" stays in buf for the next chunk.
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        post([this, &events, line] { command(events, line); });
      }
    }
    // Posted behind the commands already read, so those run before the close. A failed read or
    // poll ends up here too; the wake pipe does not.
    post([&events] { events.close(); });
  });

  auto next_tick = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    std::function<void()> job;
    const bool timed = dialog_ && dialog_->dialog.timer;
    const auto wake = timed ? std::min(next_tick, dialog_timer_) : next_tick;
    {
      std::unique_lock lock(mu_);
      cv_.wait_until(lock, wake, [&] { return quit_ || !queue_.empty(); });
      // Jobs come before quit_, so whatever was queued ahead of a quit still runs. On a timeout
      // job stays empty and the timers below get their turn.
      if (!queue_.empty()) {
        job = std::move(queue_.front());
        queue_.pop_front();
      } else if (quit_) {
        break;
      }
    }
    if (job) {
      // Runs with mu_ released, because a job may call post or quit, which lock it.
      job();
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (dialog_ && dialog_->dialog.timer && now >= dialog_timer_) {
      dialog_timer_ = now + kDialogTimer;
      // This copy keeps the object alive if the timer calls finish, which empties dialog_.
      std::shared_ptr<OpenDialog> d = dialog_;
      d->answer.run_timer(d->dialog, *d);
    }
    if (now >= next_tick) {
      // Steps from the planned time and not from now, so ticks keep their pace and a late loop
      // makes up the missed ones. The dialog timer above starts again from now and skips them.
      next_tick += std::chrono::seconds(1);
      events.tick();
    }
  }
  // Whoever waits on a dialog, open or not, is let go.
  close_dialog(kAnswerClose);
  std::vector<std::shared_ptr<OpenDialog>> unopened;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    unopened.swap(waiting_);
  }
  for (const auto& d : unopened) d->answer.give(kAnswerClose);
  // The reader may be blocked in poll on an open input; the byte ends that wait, or join would not
  // return. The join has to come before the return because the reader uses events.
  if (wake_w_) (void)!::write(wake_w_.get(), "x", 1);
  reader.join();
  return ok();
}

}  // namespace vc::tray
