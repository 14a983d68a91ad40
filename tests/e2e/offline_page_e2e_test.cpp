// The offline page of the main window: the application host down at start, the
// page as the user sees it, its timed retry and its retry button. The page is
// the program's own and reports nothing, so it is observed from outside: in the
// pixels of the screen, through the window's title, and by the connections and
// requests that its retries make.
// clang-format off
#include "harness.hpp"  // first: gtest uses names that Xlib defines as macros
#include <httplib.h>    // before Xlib, whose macros clash with its names
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include "x_props.hpp"
// clang-format on
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace pelto::e2e {
namespace {

struct Rgb {
  int r, g, b;
};

constexpr Rgb kBackground{0x0b, 0x12, 0x20};
constexpr Rgb kButton{0x2f, 0x8f, 0x5b};

int distance(Rgb a, Rgb b) {
  return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

// The whole screen, grabbed through Xlib.
class Screen {
 public:
  static std::optional<Screen> grab() {
    Display* display = open_x_display();
    if (!display) return std::nullopt;
    const Window root = DefaultRootWindow(display);
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, root, &attributes);
    XImage* image = XGetImage(display, root, 0, 0, unsigned(attributes.width), unsigned(attributes.height),
                              AllPlanes, ZPixmap);
    std::optional<Screen> out;
    if (image) {
      Screen s;
      s.width_ = attributes.width;
      s.height_ = attributes.height;
      s.pixels_.resize(std::size_t(s.width_) * std::size_t(s.height_));
      const auto shift = [](unsigned long mask) {
        int n = 0;
        while (mask && !(mask & 1)) {
          mask >>= 1;
          ++n;
        }
        return n;
      };
      const int rs = shift(image->red_mask), gs = shift(image->green_mask), bs = shift(image->blue_mask);
      for (int y = 0; y < s.height_; ++y) {
        for (int x = 0; x < s.width_; ++x) {
          const unsigned long p = XGetPixel(image, x, y);
          s.pixels_[std::size_t(y) * std::size_t(s.width_) + std::size_t(x)] = {
              int((p & image->red_mask) >> rs), int((p & image->green_mask) >> gs),
              int((p & image->blue_mask) >> bs)};
        }
      }
      XDestroyImage(image);
      out = std::move(s);
    }
    XCloseDisplay(display);
    return out;
  }

  int width() const { return width_; }
  int height() const { return height_; }
  Rgb at(int x, int y) const { return pixels_[std::size_t(y) * std::size_t(width_) + std::size_t(x)]; }

 private:
  int width_ = 0, height_ = 0;
  std::vector<Rgb> pixels_;
};

struct Box {
  int left, top, right, bottom;  // inclusive
  int centre_x() const { return (left + right) / 2; }
  int centre_y() const { return (top + bottom) / 2; }
};

// The retry button: the box of the pixels in its green, when there are enough
// of them to be a button.
std::optional<Box> find_button(const Screen& s) {
  Box box{s.width(), s.height(), -1, -1};
  int count = 0;
  for (int y = 0; y < s.height(); ++y) {
    for (int x = 0; x < s.width(); ++x) {
      if (distance(s.at(x, y), kButton) <= 3) {
        ++count;
        box = {std::min(box.left, x), std::min(box.top, y), std::max(box.right, x), std::max(box.bottom, y)};
      }
    }
  }
  if (count < 1000 || box.right - box.left < 60 || box.bottom - box.top < 20) return std::nullopt;
  return box;
}

std::optional<Box> wait_offline_page(Clock::duration timeout = 30s) {
  std::optional<Box> button;
  eventually(
      [&] {
        auto screen = Screen::grab();
        if (screen) button = find_button(*screen);
        return button.has_value();
      },
      timeout);
  return button;
}

// What the column of the page shows from top to bottom: one name per band of
// rows with ink on the page's background, by the brightest colour in it (text
// is drawn in its colour and blended towards the darker background at its
// edges). Bands of one kind in a row count once.
std::vector<std::string> page_column(const Screen& s, const Box& button) {
  const struct {
    const char* name;
    Rgb colour;
  } kinds[] = {{"heading", {0xe6, 0xed, 0xf6}},
               {"persian", {0x9f, 0xb0, 0xc8}},
               {"english", {0x7f, 0x8e, 0xa6}},
               {"error-line", {0x56, 0x65, 0x7d}}};
  const int left = std::max(0, button.centre_x() - 300);
  const int right = std::min(s.width() - 1, button.centre_x() + 300);
  const int top = std::max(0, button.top - 350);
  const int bottom = std::min(s.height() - 1, button.bottom + 80);
  std::vector<std::string> out;
  auto add = [&](const std::string& name) {
    if (out.empty() || out.back() != name) out.push_back(name);
  };
  int y = top;
  while (y <= bottom) {
    auto inked = [&](int row) {
      for (int x = left; x <= right; ++x)
        if (distance(s.at(x, row), kBackground) > 24) return true;
      return false;
    };
    if (!inked(y)) {
      ++y;
      continue;
    }
    int greens = 0, coloured = 0;
    Rgb brightest = kBackground;
    for (; y <= bottom && inked(y); ++y) {
      for (int x = left; x <= right; ++x) {
        const Rgb p = s.at(x, y);
        if (distance(p, kButton) <= 3) {
          ++greens;
        } else if (std::max({p.r, p.g, p.b}) - std::min({p.r, p.g, p.b}) > 60) {
          ++coloured;
        }
        if (p.r + p.g + p.b > brightest.r + brightest.g + brightest.b) brightest = p;
      }
    }
    if (greens > 500) {
      add("button");
      continue;
    }
    // The sign is a colour picture; without a colour emoji font it would be an
    // empty box in the heading's grey-white.
    if (coloured > 50) {
      add("sign");
      continue;
    }
    const char* name = "other";
    for (const auto& k : kinds)
      if (distance(brightest, k.colour) <= 10) name = k.name;
    add(name);
  }
  return out;
}

// Clicks the first button at a point of the screen, as the user's mouse does.
void click(int x, int y) {
  Display* display = open_x_display();
  ASSERT_NE(display, nullptr);
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XSync(display, False);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
}

// Stands in for the application host while it is half down: accepts each
// connection on 127.0.0.1:443 and closes it at once, so that every retry fails
// and can be counted.
class ClosingListener {
 public:
  ClosingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int on = 1;
    // The fixture server binds with SO_REUSEPORT alone: the connections closed
    // here need it too, or they would keep the port from it for a while.
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(443);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::listen(fd_, 16) == 0;
    EXPECT_TRUE(ok) << "cannot listen on 127.0.0.1:443";
    if (!ok) return;
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        ::close(client);
        std::lock_guard lock(mutex_);
        accepts_.push_back(Clock::now());
      }
    });
  }
  ~ClosingListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  std::vector<Clock::time_point> accepts() const {
    std::lock_guard lock(mutex_);
    return accepts_;
  }
  // Connection attempts, those within 3 s of each other taken as one retry.
  std::vector<Clock::time_point> retries() const {
    std::lock_guard lock(mutex_);
    std::vector<Clock::time_point> out;
    for (auto t : accepts_)
      if (out.empty() || t - out.back() > 3s) out.push_back(t);
    return out;
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> accepts_;
};

// Whether something accepts and answers on 127.0.0.1:443: a plain HTTP request
// where a TLS handshake should be gets an alert or a close once the server's loop has taken the
// connection, and nothing while no one accepts it.
bool answers_on_443() {
  static constexpr char kPlain[] = "GET / HTTP/1.0\r\n\r\n";
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(443);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool answered = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, kPlain, sizeof kPlain - 1, MSG_NOSIGNAL) == ssize_t(sizeof kPlain - 1)) {
    pollfd p{fd, POLLIN, 0};
    answered = ::poll(&p, 1, 200) > 0;
  }
  ::close(fd);
  return answered;
}

// Takes the application host down. The fixture server's stop is lost when it
// comes before its listening loop has begun (and its stop then waits for that
// loop for ever), so it is stopped only once it is seen serving.
void take_host_down(FixtureServer& server) {
  ASSERT_TRUE(eventually(answers_on_443, 10s)) << "the fixture server never served";
  server.stop();
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string program_log(const std::string& test) {
  std::ifstream in(artifacts_dir() + "/" + test + ".log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A server of a test's own on another port of 127.0.0.1 that answers every
// request with `status` and an error page of its own; with the certificate in
// `cert_dir` (server.pem, server.key), or the sandbox's test certificate.
class StatusServer {
 public:
  StatusServer(int port, int status, const std::string& cert_dir = "")
      : server_(make_test_server(true, cert_dir)) {
    EXPECT_TRUE(server_->is_valid());
    server_->Get(".*", [this, status](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.status = status;
      res.set_header("Cache-Control", "no-store");
      res.set_content("<!doctype html><title>server error</title><h1>the server's own error page</h1>",
                      "text/html; charset=utf-8");
    });
    const bool bound = server_->bind_to_port("127.0.0.1", port);
    EXPECT_TRUE(bound) << "cannot listen on 127.0.0.1:" << port;
    if (!bound) return;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    EXPECT_TRUE(eventually([this] { return server_->is_running(); }, 10s)) << "the server did not start";
  }
  ~StatusServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  int requests() const { return requests_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<int> requests_{0};
};

bool no_offline_page() {
  auto screen = Screen::grab();
  return screen && !find_button(*screen);
}

bool is_panel_boot(const nlohmann::json& r) {
  return r.value("kind", "") == "boot" && r.value("href", "") == kStartAddress;
}

using OfflinePage = E2eTest;

TEST_F(OfflinePage, HostDownAtStartShowsTheOfflinePage) {
  ASSERT_NO_FATAL_FAILURE(take_host_down(*server_));
  const struct {
    const char* lang;
    const char* title;
  } cases[] = {{"en_US.UTF-8", kEnglishTitle}, {"fa_IR.UTF-8", kPersianTitle}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    auto& app = launch({}, {{"LANG", c.lang}, {"LC_ALL", c.lang}, {"PELTO_SHELL_TRACE_LOADS", "1"}});
    auto window = x_->wait_window(app.pid());
    ASSERT_TRUE(window) << "no window of the program";
    auto button = wait_offline_page();
    ASSERT_TRUE(button) << "no retry button on the screen";
    // The sign, the heading, the Persian and the English sentence, the button
    // and the error line, each in its own colour; a fresh page may still be
    // settling.
    std::optional<Screen> screen;
    std::vector<std::string> column;
    const std::vector<std::string> expected{"sign", "heading", "persian", "english", "button", "error-line"};
    EXPECT_TRUE(eventually(
        [&] {
          screen = Screen::grab();
          if (!screen) return false;
          auto found = find_button(*screen);
          if (!found) return false;
          column = page_column(*screen, *found);
          return std::search(column.begin(), column.end(), expected.begin(), expected.end()) != column.end();
        },
        10s))
        << "top to bottom: " << testing::PrintToString(column);
    screenshot(test_name() + "-" + std::string(c.lang).substr(0, 2));
    // The button sits in the middle of the window, a little below its centre.
    EXPECT_NEAR(button->centre_x(), screen->width() / 2, 80);
    EXPECT_GT(button->centre_y(), screen->height() / 2 - 40);
    EXPECT_EQ(x_->title(*window), c.title);
    EXPECT_TRUE(app.running());
  }
  // The status that the error line was built from: refused, "cannot connect".
  const std::string log = program_log(test_name());
  EXPECT_NE(log.find("status=12"), std::string::npos) << log;
  EXPECT_EQ(log.find("status=0"), std::string::npos) << log;
}

// The server answers, but with an error status: the navigation failed all the
// same, and the offline page replaces the server's error page.
TEST_F(OfflinePage, AnErrorReplyOfTheServerShowsTheOfflinePageWithItsStatus) {
  const struct {
    int http;
    int status;
  } cases[] = {{404, 0}, {500, 0}, {401, 17}};
  int port = 8443;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.http);
    StatusServer server(port, c.http);
    const std::string start = "https://app.pelto.test:" + std::to_string(port++) + "/app/amber-tide-relay";
    auto& app = launch({start}, {{"PELTO_SHELL_TRACE_LOADS", "1"}});
    ASSERT_TRUE(wait_offline_page()) << "no offline page over the server's error page";
    EXPECT_GE(server.requests(), 1);
    const std::string line = "http-error uri=" + start + " code=" + std::to_string(c.http) +
                             " status=" + std::to_string(c.status) + "\n";
    EXPECT_NE(program_log(test_name()).find(line), std::string::npos) << "wanted " << line << "in\n"
                                                                      << program_log(test_name());
    EXPECT_TRUE(app.running());
    app.kill();
    ASSERT_TRUE(eventually(no_offline_page, 10s)) << "the offline page outlived its program";
  }
}

// A host whose certificate the trusted test CA did not sign: the connection is
// refused before any request, and the offline page shows the certificate's
// status (5, "certificate is invalid").
TEST_F(OfflinePage, ACertificateOfAnUntrustedCaShowsTheOfflinePageNeverThePage) {
  const char* root = std::getenv("PELTO_E2E_ROOT");
  ASSERT_NE(root, nullptr);
  const std::string certs = std::string(root) + "/untrusted-certs";
  const std::string make = "bash '" PELTO_E2E_MAKE_CERTS "' '" + certs + "' app.pelto.test";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  StatusServer server(8443, 200, certs);
  launch({"https://app.pelto.test:8443/app/amber-tide-relay"}, {{"PELTO_SHELL_TRACE_LOADS", "1"}});
  ASSERT_TRUE(wait_offline_page()) << "no offline page";
  EXPECT_EQ(server.requests(), 0) << "the page was asked for over a certificate that is not trusted";
  const std::string log = program_log(test_name());
  // Signed by an unknown CA (G_TLS_CERTIFICATE_UNKNOWN_CA): "certificate is invalid".
  EXPECT_NE(log.find("load-failed-with-tls-errors uri=https://app.pelto.test:8443/app/amber-tide-relay "
                     "flags=0x1 status=5\n"),
            std::string::npos)
      << log;
  // Left unhandled there, it ends as a failed load like any other, its status
  // still decided by the certificate's flags.
  const auto failed = log.find("] load-failed uri=https://app.pelto.test:8443/app/amber-tide-relay ");
  ASSERT_NE(failed, std::string::npos) << log;
  EXPECT_NE(log.find(" tls=0x1 status=5\n", failed), std::string::npos) << log;
  EXPECT_EQ(log.find("status=0\n"), std::string::npos) << log;
}

TEST_F(OfflinePage, RetriesEveryTenSecondsUntilTheHostIsBack) {
  ASSERT_NO_FATAL_FAILURE(take_host_down(*server_));
  launch();
  ASSERT_TRUE(wait_offline_page()) << "no offline page";
  std::vector<Clock::time_point> retries;
  {
    ClosingListener half_down;
    EXPECT_TRUE(eventually(
        [&] {
          retries = half_down.retries();
          return retries.size() >= 2;
        },
        40s))
        << retries.size() << " retries seen";
  }
  ASSERT_GE(retries.size(), 2u);
  const double period = seconds(retries[1] - retries[0]);
  // The page's timer, not a retry loop of the engine's: about ten seconds apart.
  EXPECT_GE(period, 9.0);
  EXPECT_LE(period, 25.0);

  server_->start();
  const auto back = Clock::now();
  auto boot = server_->wait_report(is_panel_boot, 25s);
  ASSERT_TRUE(boot) << "the panel did not come back";
  EXPECT_EQ((*boot)["panel"], kStartAddress);
  // The retry goes to the start address, query and all.
  auto requests = server_->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front(), "app.pelto.test /app/amber-tide-relay");
  std::printf("e2e: retry period %.1f s; panel back %.1f s after the host\n", period,
              seconds(Clock::now() - back));
}

TEST_F(OfflinePage, ButtonRetriesAtOnce) {
  ASSERT_NO_FATAL_FAILURE(take_host_down(*server_));
  launch();
  auto button = wait_offline_page();
  ASSERT_TRUE(button) << "no offline page";
  screenshot(test_name() + "-offline");

  // Clicks until `happened`, at most for `within`: a click that lands while
  // the next page is being put up is lost.
  auto click_until = [&](const std::function<bool()>& happened, Clock::duration within) {
    const auto deadline = Clock::now() + within;
    while (Clock::now() < deadline) {
      click(button->centre_x(), button->centre_y());
      if (eventually(happened, 1500ms)) return true;
    }
    return false;
  };

  // A retry of the button's or of the timer's: either way the page that its
  // failure puts up has its own timer ten seconds away from it.
  Clock::time_point last_retry;
  {
    ClosingListener half_down;
    ASSERT_TRUE(click_until([&] { return !half_down.accepts().empty(); }, 12s))
        << "no retry while the host was half down";
    last_retry = half_down.accepts().back();
  }
  server_->start();
  ASSERT_TRUE(click_until([&] { return !server_->requests().empty(); }, 5s))
      << "a click on the button made no request";
  EXPECT_LT(seconds(Clock::now() - last_retry), 9.0) << "came with the timer rather than the click";
  auto boot = server_->wait_report(is_panel_boot, 20s);
  ASSERT_TRUE(boot) << "the panel did not come back";
}

}  // namespace
}  // namespace pelto::e2e
