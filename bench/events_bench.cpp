// One event emitted by the shell to 1, 4 and 16 windows whose pages listen to it,
// measured until every page has received it, beside the bare engine's own way of
// reaching as many pages: a script evaluated in each webview. Either way each page
// answers at once through its native channel (the page API's invoke, or a plain
// script message handler), and a round ends when all answers are in.
//
// It needs a display: tools/bench.sh runs it inside tests/e2e/sandbox.sh.
//
//   events_bench [--rounds R]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "config/app_context.hpp"
#include "shell/app.hpp"
#include "shell/gtk_backend.hpp"
#include "startup.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using pelto::shell::AppHandle;

constexpr int kWindows = 16;
constexpr int kCounts[] = {1, 4, 16};
// Rounds run before the measured ones, not counted.
constexpr int kWarmupRounds = 20;
// A name that the capability permits and that the real app leaves unanswered:
// the bench's own invoke handler takes it as the pages' acknowledgement.
constexpr const char* kAck = "tiko_devtools";

// Window i listens to "bench-N" for every N > i, then says it is ready.
std::string listener_script(int index) {
  std::string script = "(function(){var S=window.__PELTO_SHELL__;if(!S)return;var ack=function(){S.invoke('" +
                       std::string(kAck) + "',{})};var ready=[];\n";
  for (int n : kCounts) {
    if (index < n) script += "ready.push(S.listen('bench-" + std::to_string(n) + "',ack));\n";
  }
  script += "Promise.all(ready).then(function(){S.invoke('" + std::string(kAck) + "',{ready:true});});})();";
  return script;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

class Bench {
 public:
  Bench(AppHandle app, int rounds) : app_(std::move(app)), rounds_(rounds) {}

  pelto::Status start() {
    for (int i = 0; i < kWindows; ++i) {
      pelto::shell::WindowOptions options;
      options.label = "pelto-arena-bench-" + std::to_string(i);
      options.title = options.label;
      options.address = pelto::shell::PageAddress::asset("index.html");
      options.inner_size = pelto::shell::LogicalSize{320, 240};
      options.focus = false;
      options.init_scripts.push_back(listener_script(i));
      auto window = app_.create_window(std::move(options));
      if (!window) return pelto::fail(window.error());
    }
    for (int i = 0; i < kWindows; ++i) {
      WebKitUserContentManager* content = webkit_user_content_manager_new();
      webkit_user_content_manager_register_script_message_handler(content, "ack");
      g_signal_connect(content, "script-message-received::ack", G_CALLBACK(&Bench::on_bare_ack), this);
      auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
      g_object_unref(content);
      GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_default_size(GTK_WINDOW(window), 320, 240);
      gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
      gtk_widget_show_all(window);
      g_signal_connect(view, "load-changed", G_CALLBACK(&Bench::on_bare_loaded), this);
      webkit_web_view_load_html(view, "<!doctype html><html><body></body></html>", nullptr);
      bare_windows_.push_back(window);
      bare_views_.push_back(view);
    }
    deadline_ = g_timeout_add_seconds(300, &Bench::on_deadline, this);
    return {};
  }

  // The pages' acknowledgements and readiness, from the shell's invoke handler.
  bool on_invoke(pelto::shell::Invocation& call) {
    if (call.command() != kAck) return false;
    const auto* args = std::get_if<nlohmann::json>(&call.payload());
    call.responder().resolve(nullptr);
    if (args && args->value("ready", false)) {
      ++ready_;
      maybe_begin();
    } else {
      ++acks_;
      if (acks_ == expected_) round_done();
    }
    return true;
  }

  int exit_code() const { return exit_code_; }

 private:
  struct Phase {
    int windows;
    bool bare;
  };

  static void on_bare_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(&Bench::on_bare_loaded), self);
    auto* bench = static_cast<Bench*>(self);
    ++bench->bare_loaded_;
    bench->maybe_begin();
  }

  static void on_bare_ack(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self) {
    auto* bench = static_cast<Bench*>(self);
    if (++bench->acks_ == bench->expected_) bench->round_done();
  }

  static gboolean on_deadline(gpointer self) {
    auto* bench = static_cast<Bench*>(self);
    bench->deadline_ = 0;
    std::fprintf(stderr, "events_bench: no result within 300 s (ready %d, bare %d)\n", bench->ready_,
                 bench->bare_loaded_);
    bench->finish(1);
    return G_SOURCE_REMOVE;
  }

  void maybe_begin() {
    if (started_ || ready_ < kWindows || bare_loaded_ < kWindows) return;
    started_ = true;
    // Warm-up rounds first, then the measured ones, the paths interleaved.
    for (int round = 0; round < kWarmupRounds + rounds_; ++round) {
      for (int n : kCounts) {
        phases_.push_back({n, false});
        phases_.push_back({n, true});
      }
    }
    next_round();
  }

  void next_round() {
    if (next_ == phases_.size()) {
      report();
      finish(0);
      return;
    }
    const Phase phase = phases_[next_];
    acks_ = 0;
    expected_ = phase.windows;
    // From a fresh turn of the loop, as the shell's own events are sent.
    g_idle_add(
        [](gpointer self) -> gboolean {
          auto* bench = static_cast<Bench*>(self);
          const Phase p = bench->phases_[bench->next_];
          bench->round_start_ = Clock::now();
          if (p.bare) {
            static constexpr char kScript[] = "window.webkit.messageHandlers.ack.postMessage(1)";
            for (int i = 0; i < p.windows; ++i) {
              webkit_web_view_evaluate_javascript(bench->bare_views_[std::size_t(i)], kScript, -1, nullptr,
                                                  nullptr, nullptr, nullptr, nullptr);
            }
          } else {
            (void)bench->app_.emit("bench-" + std::to_string(p.windows), nlohmann::json{{"n", 1}});
          }
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void round_done() {
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - round_start_).count();
    const Phase phase = phases_[next_];
    // Each round is one phase of each count on each path.
    const bool warm = next_ >= std::size_t(kWarmupRounds) * std::size(kCounts) * 2;
    if (warm) (phase.bare ? bare_us_ : shell_us_)[phase.windows].push_back(us);
    ++next_;
    next_round();
  }

  void report() {
    std::printf("events_bench: one event to N listening windows, until every page answered; %d rounds\n",
                rounds_);
    std::printf("  %8s %14s %14s %10s %14s\n", "windows", "shell us", "bare us", "ratio", "shell us/window");
    for (int n : kCounts) {
      const double shell = median(shell_us_[n]);
      const double bare = median(bare_us_[n]);
      std::printf("  %8d %14.1f %14.1f %10.2f %14.1f\n", n, shell, bare, shell / bare, shell / n);
    }
    for (int n : kCounts) {
      const double shell = median(shell_us_[n]);
      const double bare = median(bare_us_[n]);
      std::printf("RESULT\tevent to %d window(s): shell\t%.1f\tus\n", n, shell);
      std::printf("RESULT\tevent to %d window(s): bare script evaluation\t%.1f\tus\n", n, bare);
      std::printf("RESULT\tevent to %d window(s): shell / bare\t%.2f\tx\n", n, shell / bare);
    }
    std::fflush(stdout);
  }

  void finish(int code) {
    if (done_) return;
    done_ = true;
    exit_code_ = code;
    if (deadline_) g_source_remove(deadline_);
    for (GtkWidget* w : bare_windows_) gtk_widget_destroy(w);
    bare_windows_.clear();
    bare_views_.clear();
    app_.exit(code);
  }

  AppHandle app_;
  int rounds_;
  std::vector<GtkWidget*> bare_windows_;
  std::vector<WebKitWebView*> bare_views_;
  int ready_ = 0;
  int bare_loaded_ = 0;
  bool started_ = false;
  std::vector<Phase> phases_;
  std::size_t next_ = 0;
  int acks_ = 0;
  int expected_ = 0;
  Clock::time_point round_start_;
  std::map<int, std::vector<double>> shell_us_;
  std::map<int, std::vector<double>> bare_us_;
  guint deadline_ = 0;
  bool done_ = false;
  int exit_code_ = 1;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  if (auto ok = pelto::app::apply_environment_defaults(); !ok) {
    std::fprintf(stderr, "events_bench: %s\n", ok.error().c_str());
    return 1;
  }
  pelto::shell::App app(pelto::config::generate_app_context(), pelto::shell::make_gtk_backend());
  Bench bench(app.handle(), rounds);
  app.set_invoke_handler([&bench](pelto::shell::Invocation& call) { return bench.on_invoke(call); });
  app.set_setup([&bench](AppHandle) { return bench.start(); });
  auto code = app.run();
  if (!code) {
    std::fprintf(stderr, "events_bench: %s\n", code.error().c_str());
    return 1;
  }
  return bench.exit_code();
}
