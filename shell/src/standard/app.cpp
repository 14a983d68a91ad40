// The app group: what the application is, and the page's app-level listeners.
#include <set>

#include "common.hpp"

namespace pelto::shell::detail::builtin {
namespace {

// Listener ids by event name, per window. This platform sends no app-level events
// to pages; the bookkeeping keeps register and remove symmetrical.
using AppListeners = std::map<std::string, std::set<std::int64_t>, std::less<>>;

constexpr std::int64_t kMaxHandlerId = (std::int64_t{1} << 53) - 1;  // exact in a JS number

Result<nlohmann::json> run_app(Core& core, WindowRecord& record, std::string_view name, const Args& args) {
  const auto& context = core.context();
  if (name == "version") return context.package.version.to_string();
  if (name == "name") return context.package.name;
  if (name == "shell_version") return kShellVersion;
  if (name == "identifier") return context.identity.identifier;
  // The running program cannot tell how it was packaged.
  if (name == "bundle_type") return nlohmann::json(nullptr);
  if (name == "supports_multiple_windows") return true;
  if (name == "register_listener" || name == "remove_listener") {
    auto event = args.event_name("event");
    if (!event) return fail(event.error());
    auto handler = args.integer("handler", 0, kMaxHandlerId);
    if (!handler) return fail(handler.error());
    auto& listeners = shared_state<PerWindow<AppListeners>>(core)->of(core, record);
    if (name == "register_listener") {
      std::size_t count = 0;
      for (const auto& [listened, ids] : listeners) count += ids.size();
      if (count >= kMaxListeners) {
        return fail(args.command() + ": a window may register at most " + std::to_string(kMaxListeners) +
                    " listeners");
      }
      listeners[*event].insert(*handler);
    } else if (auto it = listeners.find(*event); it != listeners.end()) {
      it->second.erase(*handler);
      if (it->second.empty()) listeners.erase(it);
    }
    return nlohmann::json(nullptr);
  }
  return fail(acl::not_found_text(args.command()));
}

}  // namespace

void handle_app(Core& core, WindowRecord& record, std::string_view name, Invocation& call) {
  settle(call, run_app(core, record, name, Args(call)));
}

}  // namespace pelto::shell::detail::builtin
