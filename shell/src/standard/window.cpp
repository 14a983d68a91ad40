// The window and webview groups: read-only queries of a window's state, the
// title bar's maximise toggle, and the webview list. Each window has one webview
// under the window's own label.
#include <functional>
#include <map>

#include "common.hpp"

namespace pelto::shell::detail::builtin {
namespace {

using json = nlohmann::json;

json position_json(const LogicalPosition& p) { return json{{"x", p.x}, {"y", p.y}}; }
json size_json(const LogicalSize& s) { return json{{"width", s.width}, {"height", s.height}}; }

json monitor_json(const MonitorInfo& m) {
  return json{{"name", m.name},
              {"position", position_json(m.position)},
              {"size", size_json(m.size)},
              {"scaleFactor", m.scale_factor}};
}

// An absent monitor becomes JSON null, so current_monitor and primary_monitor succeed with null
// when the state holds none.
json monitor_json(const std::optional<MonitorInfo>& m) { return m ? monitor_json(*m) : json(nullptr); }

// Half-open on both axes: the left and top edges belong to the monitor, the right and bottom ones
// do not. With one monitor at x 0 and width 1920 and the next at x 1920, the point x = 1920 lies
// in the second alone, so neighbours never both claim a shared edge.
bool contains(const MonitorInfo& m, double x, double y) {
  return x >= m.position.x && x < m.position.x + m.size.width && y >= m.position.y &&
         y < m.position.y + m.size.height;
}

// The calling window, or the one that a `label` argument names.
Result<Window> target_window(Core& core, Invocation& call, const Args& args) {
  // Two layers: the outer one is a failed reading of the argument, the inner one its absence. Only
  // absence falls back to the calling window; a failed reading is an error, and a label that is
  // present is looked up even when empty.
  auto label = args.optional_string("label");
  if (!label) return fail(label.error());
  if (!*label) return call.window();
  auto record = core.find(**label);
  if (!record) return fail("no window with the label `" + **label + "`");
  return core.make_window(std::move(record));
}

// Serves get_all_windows and get_all_webviews alike. The labels keep the order of core.records().
json all_labels(Core& core) {
  json labels = json::array();
  for (const auto& record : core.records()) labels.push_back(record->label);
  return labels;
}

using StateQuery = std::function<json(const WindowState&)>;

// Commands that need nothing but a window's state. The table is built on the first call and shared
// from then on; its keys are views of string literals, so they outlive it. A new plain query needs
// a row here and its name in the catalogue's window table, since names missing there are refused
// before run_window is reached.
const std::map<std::string_view, StateQuery>& state_queries() {
  static const std::map<std::string_view, StateQuery> queries = {
      {"scale_factor", [](const WindowState& s) { return json(s.scale_factor); }},
      {"inner_position", [](const WindowState& s) { return position_json(s.inner_position); }},
      {"outer_position", [](const WindowState& s) { return position_json(s.outer_position); }},
      {"inner_size", [](const WindowState& s) { return size_json(s.inner_size); }},
      {"outer_size", [](const WindowState& s) { return size_json(s.outer_size); }},
      {"is_fullscreen", [](const WindowState& s) { return json(s.fullscreen); }},
      {"is_minimized", [](const WindowState& s) { return json(s.minimized); }},
      {"is_maximized", [](const WindowState& s) { return json(s.maximized); }},
      {"is_focused", [](const WindowState& s) { return json(s.focused); }},
      {"is_decorated", [](const WindowState& s) { return json(s.decorated); }},
      {"is_resizable", [](const WindowState& s) { return json(s.resizable); }},
      {"is_maximizable", [](const WindowState& s) { return json(s.maximizable); }},
      {"is_minimizable", [](const WindowState& s) { return json(s.minimizable); }},
      {"is_closable", [](const WindowState& s) { return json(s.closable); }},
      {"is_visible", [](const WindowState& s) { return json(s.visible); }},
      {"is_enabled", [](const WindowState& s) { return json(s.enabled); }},
      {"is_always_on_top", [](const WindowState& s) { return json(s.always_on_top); }},
      {"title", [](const WindowState& s) { return json(s.title); }},
      {"current_monitor", [](const WindowState& s) { return monitor_json(s.current_monitor); }},
      {"primary_monitor", [](const WindowState& s) { return monitor_json(s.primary_monitor); }},
      {"available_monitors",
       [](const WindowState& s) {
         // Starts as an array, so a state without monitors gives [] where a default json would
         // give null.
         json out = json::array();
         for (const auto& m : s.monitors) out.push_back(monitor_json(m));
         return out;
       }},
      {"cursor_position", [](const WindowState& s) { return position_json(s.cursor_position); }},
      {"theme", [](const WindowState& s) { return s.theme.empty() ? json(nullptr) : json(s.theme); }},
      // Names of mobile platforms; a desktop window has neither.
      {"activity_name", [](const WindowState&) { return json(nullptr); }},
      {"scene_identifier", [](const WindowState&) { return json(nullptr); }},
  };
  return queries;
}

Result<json> run_window(Core& core, std::string_view name, Invocation& call, const Args& args) {
  if (name == "get_all_windows") return all_labels(core);
  const auto& queries = state_queries();
  const auto query = queries.find(name);
  // These two names take coordinates or change the window, so they stand outside the table and are
  // handled below.
  const bool known =
      query != queries.end() || name == "monitor_from_point" || name == "internal_toggle_maximize";
  // Decided before the label is read, so an unanswered name gets the same text whatever its
  // arguments. The catalogue's state-changing names, such as set_title or close, pass the lookup
  // there and end here as not found.
  if (!known) return fail(acl::not_found_text(call.command()));

  auto window = target_window(core, call, args);
  if (!window) return fail(window.error());
  auto state = window->state();
  if (!state) return fail(state.error());
  // Past this line only monitor_from_point and internal_toggle_maximize are left, which is why the
  // toggle at the end needs no name check.
  if (query != queries.end()) return query->second(*state);

  if (name == "monitor_from_point") {
    auto x = args.number("x");
    if (!x) return fail(x.error());
    auto y = args.number("y");
    if (!y) return fail(y.error());
    // The first monitor that holds the point wins, which matters when monitors overlap. x and y
    // are compared unscaled with the state's logical positions; a point outside them all gives
    // null, not an error.
    for (const auto& monitor : state->monitors) {
      if (contains(monitor, *x, *y)) return monitor_json(monitor);
    }
    return json(nullptr);
  }
  // internal_toggle_maximize: the title bar's double click. It acts on the calling
  // window only: a page has no say over the other windows. A window that may not
  // be resized or maximised stays as it is.
  if (window->label() != call.window().label()) {
    // A label argument that names the caller itself gets past this check; another window's label
    // fails here, although the read-only queries above accept it.
    return fail(call.command() + ": a page may maximise only its own window");
  }
  // Answered as success, so the caller gets the same null whether or not the window toggled.
  if (!state->resizable || !state->maximizable) return json(nullptr);
  if (auto ok = window->toggle_maximize(); !ok) return fail(ok.error());
  return json(nullptr);
}

Result<json> run_webview(Core& core, std::string_view name, Invocation& call, const Args& args) {
  if (name == "get_all_webviews") return all_labels(core);
  // Has its own text because the catalogue lists the name; without this line it would fall through
  // to the not-found answer.
  if (name == "internal_toggle_devtools") return fail("devtools are not available in this build");
  if (name != "webview_position" && name != "webview_size") return fail(acl::not_found_text(call.command()));
  auto window = target_window(core, call, args);
  if (!window) return fail(window.error());
  auto state = window->state();
  if (!state) return fail(state.error());
  // The webview fills its window's content area.
  return name == "webview_position" ? position_json(state->inner_position) : size_json(state->inner_size);
}

}  // namespace

// The record goes unused: target_window takes the calling window from the call. Values and errors
// alike leave through settle, so run_window itself never answers the call.
void handle_window(Core& core, WindowRecord&, std::string_view name, Invocation& call) {
  settle(call, run_window(core, name, call, Args(call)));
}

void handle_webview(Core& core, WindowRecord&, std::string_view name, Invocation& call) {
  settle(call, run_webview(core, name, call, Args(call)));
}

}  // namespace pelto::shell::detail::builtin
