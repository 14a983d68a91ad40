// The round trip of a trivial inline command from a page to native code and
// back, measured end to end in the real webview of the real shell, beside a bare
// WebKitGTK script-message round trip (a handler that replies at once) in the same
// process and run. The loop runs inside the page, one awaited call after another,
// so this is a plain program rather than a Google Benchmark one. It needs a
// display: tools/bench.sh runs it inside tests/e2e/sandbox.sh.
//
//   roundtrip_bench [--calls N] [--rounds R]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/app_context.hpp"
#include "dispatcher.hpp"
#include "downloads/slots.hpp"
#include "pelto/embedded/roundtrip_loop_js.hpp"
#include "shell/app.hpp"
#include "shell/gtk_backend.hpp"
#include "startup.hpp"

namespace {

using pelto::shell::AppHandle;

// A command answered inline on the main thread, through a given path.
struct Measure {
  const char* name;
  const char* path;  // "shell", "bare", "bare-shaped", "shell-chunk" or "bare-chunk" (see roundtrip/loop.js)
  const char* command;
  std::vector<double> means;  // microseconds per call, one per round
  int calls = 0;              // calls per round, when not the run's own count
  std::size_t baseline = 2;   // the bare measure it is compared with
};

struct Options {
  int calls = 2000;
  int rounds = 5;
  int warmup = 300;
};

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};

class Bench {
 public:
  Bench(AppHandle app, Options options) : app_(std::move(app)), options_(options) {}

  pelto::Status start();
  int exit_code() const { return exit_code_; }

 private:
  struct Step {
    std::size_t measure;
    int calls;
    bool recorded;
  };

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_bare_message(WebKitUserContentManager*, JSCValue* message,
                                  WebKitScriptMessageReply* reply, gpointer);
  static void on_step_finished(GObject* view, GAsyncResult* result, gpointer self);
  static gboolean on_deadline(gpointer self);

  WebKitWebView* view_for(const Measure& measure) const {
    return std::strncmp(measure.path, "shell", 5) == 0 ? shell_view_ : bare_view_;
  }
  void run_next();
  void report();
  void finish(int code);

  AppHandle app_;
  Options options_;
  WebKitWebView* shell_view_ = nullptr;  // the shell window's own
  GtkWidget* bare_window_ = nullptr;
  WebKitWebView* bare_view_ = nullptr;  // owned by bare_window_
  int pages_loaded_ = 0;
  std::vector<Measure> measures_{
      {"shell tts_available (app dispatcher)", "shell", "tts_available", {}},
      {"shell plugin:app|version (shell group)", "shell", "plugin:app|version", {}},
      {"bare script message, constant reply", "bare", "bare", {}},
      {"bare, shell-shaped message and reply", "bare-shaped", "plugin:app|version", {}},
      // A download chunk: 2 MiB as base64 (2.8 MB of text), decoded and appended.
      {"shell pelto_update_chunk, 2 MiB", "shell-chunk", "pelto_update_chunk", {}, 40, 6},
      // The channel alone: the same text to a permitted name without a body, which
      // is judged, read and answered "not found" (no decoding, no file).
      {"shell channel only, same text", "shell-text", "tiko_devtools", {}, 40, 6},
      {"bare message, same text, constant reply", "bare-chunk", "bare", {}, 40, 6},
  };
  static constexpr std::size_t kBare = 2;
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  guint deadline_ = 0;
  int exit_code_ = 1;
  bool done_ = false;
};

pelto::Status Bench::start() {
  // Warm-up first (engines, caches, the speech probe), then rounds that
  // interleave the paths so that a drift of the machine hits all of them alike.
  const auto calls_of = [](const Measure& m, int count) {
    return m.calls ? std::max(1, std::min(m.calls, count)) : count;
  };
  for (std::size_t m = 0; m < measures_.size(); ++m)
    steps_.push_back({m, calls_of(measures_[m], options_.warmup), false});
  for (int r = 0; r < options_.rounds; ++r) {
    for (std::size_t m = 0; m < measures_.size(); ++m)
      steps_.push_back({m, calls_of(measures_[m], options_.calls), true});
  }
  // The chunks go to the update slot, as the setup step would register it.
  app_.state().manage<pelto::downloads::UpdateDownloadSlot>(
      std::make_shared<pelto::downloads::UpdateDownloadSlot>());

  // The real main window: a local asset page, admitted for "main".
  pelto::shell::WindowOptions options;
  options.label = "main";
  options.title = "roundtrip_bench";
  options.address = pelto::shell::PageAddress::asset("index.html");
  options.inner_size = pelto::shell::LogicalSize{800, 600};
  auto window = app_.create_window(std::move(options));
  if (!window) return pelto::fail(window.error());
  auto hooked = window->webview().with_native([this](pelto::shell::NativeWebview& native) {
    shell_view_ = WEBKIT_WEB_VIEW(native.platform_handle());
    // Connected in the turn that started the load, so its end cannot be missed.
    g_signal_connect(shell_view_, "load-changed", G_CALLBACK(&Bench::on_load_changed), this);
  });
  if (!hooked) return hooked;

  // The bare engine: its own content manager and handler, nothing of the shell.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", nullptr)) {
    g_object_unref(content);
    return pelto::fail("cannot register the bare message handler");
  }
  g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(&Bench::on_bare_message),
                   nullptr);
  bare_view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  g_object_unref(content);  // the view holds it
  bare_window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(bare_window_), "roundtrip_bench bare");
  gtk_window_set_default_size(GTK_WINDOW(bare_window_), 800, 600);
  gtk_container_add(GTK_CONTAINER(bare_window_), GTK_WIDGET(bare_view_));
  g_signal_connect(bare_view_, "load-changed", G_CALLBACK(&Bench::on_load_changed), this);
  gtk_widget_show_all(bare_window_);
  webkit_web_view_load_html(bare_view_, "<!doctype html><html><body></body></html>", nullptr);

  // A page that never loads, or a call that never settles, must not hang the run.
  deadline_ = g_timeout_add_seconds(300, &Bench::on_deadline, this);
  return {};
}

void Bench::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* bench = static_cast<Bench*>(self);
  if (event != WEBKIT_LOAD_FINISHED) return;
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(&Bench::on_load_changed), self);
  if (++bench->pages_loaded_ == 2) bench->run_next();
}

gboolean Bench::on_bare_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                gpointer) {
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), R"({"ok":true,"value":"1.0.0"})");
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  return TRUE;
}

void Bench::run_next() {
  if (done_) return;
  if (next_ == steps_.size()) {
    report();
    finish(0);
    return;
  }
  const Step& step = steps_[next_];
  const Measure& measure = measures_[step.measure];
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "path", g_variant_new_string(measure.path));
  g_variant_builder_add(&args, "{sv}", "command", g_variant_new_string(measure.command));
  g_variant_builder_add(&args, "{sv}", "calls", g_variant_new_int32(step.calls));
  const auto& body = pelto::embedded::roundtrip_loop_js;
  webkit_web_view_call_async_javascript_function(
      view_for(measure), reinterpret_cast<const char*>(body.data()), static_cast<gssize>(body.size()),
      g_variant_builder_end(&args), nullptr, "roundtrip_loop.js", nullptr, &Bench::on_step_finished, this);
}

void Bench::on_step_finished(GObject* view, GAsyncResult* result, gpointer self) {
  auto* bench = static_cast<Bench*>(self);
  if (bench->done_) return;
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  const Step& step = bench->steps_[bench->next_];
  Measure& measure = bench->measures_[step.measure];
  if (!value) {
    std::fprintf(stderr, "roundtrip_bench: %s: %s\n", measure.name, error ? error->message : "no result");
    if (error) g_error_free(error);
    bench->finish(1);
    return;
  }
  const double mean = jsc_value_is_number(value) ? jsc_value_to_double(value) : -1;
  g_object_unref(value);
  if (!(mean > 0)) {
    std::fprintf(stderr, "roundtrip_bench: %s: the page returned no mean\n", measure.name);
    bench->finish(1);
    return;
  }
  if (step.recorded) measure.means.push_back(mean);
  ++bench->next_;
  bench->run_next();
}

gboolean Bench::on_deadline(gpointer self) {
  auto* bench = static_cast<Bench*>(self);
  bench->deadline_ = 0;
  std::fprintf(stderr, "roundtrip_bench: no result within 300 s (step %zu of %zu)\n", bench->next_,
               bench->steps_.size());
  bench->finish(1);
  return G_SOURCE_REMOVE;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void Bench::report() {
  std::printf("roundtrip_bench: %d sequential calls per round, %d rounds, after %d warm-up calls\n",
              options_.calls, options_.rounds, options_.warmup);
  std::printf("  %-42s %12s %10s %10s\n", "path", "median us", "min us", "max us");
  for (const auto& m : measures_) {
    std::printf("  %-42s %12.2f %10.2f %10.2f\n", m.name, median(m.means),
                *std::min_element(m.means.begin(), m.means.end()),
                *std::max_element(m.means.begin(), m.means.end()));
  }
  for (std::size_t i = 0; i < measures_.size(); ++i) {
    const std::size_t base = measures_[i].baseline;
    if (i == base || (std::strncmp(measures_[i].path, "bare", 4) == 0 && base == kBare)) continue;
    std::printf("  %-42s %12.2f x %s\n", measures_[i].name,
                median(measures_[i].means) / median(measures_[base].means), measures_[base].name);
  }
  // One line per figure for tools/bench.sh: RESULT<TAB>figure<TAB>value<TAB>unit.
  for (std::size_t i = 0; i < measures_.size(); ++i) {
    const double value = median(measures_[i].means);
    const bool large = value >= 1000;
    std::printf("RESULT\tround trip: %s\t%.1f\t%s\n", measures_[i].name, large ? value / 1000 : value,
                large ? "ms" : "us");
    const std::size_t base = measures_[i].baseline;
    if (i != base && !(std::strncmp(measures_[i].path, "bare", 4) == 0 && base == kBare)) {
      std::printf("RESULT\tround trip: %s / %s\t%.2f\tx\n", measures_[i].name, measures_[base].name,
                  value / median(measures_[base].means));
    }
  }
  std::fflush(stdout);
}

void Bench::finish(int code) {
  if (done_) return;
  done_ = true;
  exit_code_ = code;
  if (deadline_) g_source_remove(deadline_);
  deadline_ = 0;
  if (bare_window_) gtk_widget_destroy(bare_window_);
  bare_window_ = nullptr;
  bare_view_ = nullptr;
  app_.exit(code);
}

bool parse_count(const char* text, int& out) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (!end || *end != '\0' || value < 1 || value > 10'000'000) return false;
  out = static_cast<int>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (std::strcmp(argv[i], "--calls") == 0 && has_value && parse_count(argv[i + 1], options.calls)) {
      ++i;
    } else if (std::strcmp(argv[i], "--rounds") == 0 && has_value &&
               parse_count(argv[i + 1], options.rounds)) {
      ++i;
    } else if (std::strcmp(argv[i], "--warmup") == 0 && has_value &&
               parse_count(argv[i + 1], options.warmup)) {
      ++i;
    } else {
      std::fprintf(stderr, "usage: %s [--calls N] [--rounds R] [--warmup W]\n", argv[0]);
      return 64;
    }
  }
  if (auto ok = pelto::app::apply_environment_defaults(); !ok) {
    std::fprintf(stderr, "roundtrip_bench: %s\n", ok.error().c_str());
    return 1;
  }

  pelto::shell::App app(pelto::config::generate_app_context(), pelto::shell::make_gtk_backend());
  app.set_invoke_handler(pelto::app::handle_invoke);
  Bench bench(app.handle(), options);
  app.set_setup([&bench](AppHandle) { return bench.start(); });
  auto code = app.run();
  if (!code) {
    std::fprintf(stderr, "roundtrip_bench: %s\n", code.error().c_str());
    return 1;
  }
  return bench.exit_code();
}
