// The shell's standard command groups, answered by the shell itself after the
// judgement and never seen by the app's invoke handler. A name that the catalogue
// does not list is "not found"; a group that this shell lacks is "plugin G not
// found".
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core.hpp"
#include "shell/standard_catalog.hpp"
#include "standard/common.hpp"

namespace pelto::shell::detail {
namespace {

using builtin::Args;

// A window keeps the listeners of this many documents at most: one as a rule, two
// while a late call of the document it left comes in; more only from documents
// long gone, and the oldest goes first.
constexpr std::size_t kMaxListeningDocuments = 4;

std::vector<DocumentListeners>::iterator find_document(WindowRecord& record, std::uint64_t document) {
  return std::find_if(record.listened.begin(), record.listened.end(),
                      [document](const DocumentListeners& entry) { return entry.document == document; });
}

void handle_event(Core& core, WindowRecord& record, std::uint64_t document, std::string_view name,
                  Invocation& call) {
  auto& responder = call.responder();
  const Args args(call);
  auto event = args.event_name("event");
  if (!event) {
    responder.reject(event.error());
    return;
  }
  // A listener is the sending document's alone: the events for it are tagged with
  // that document, and a call of one document never changes another's.
  if (name == "listen") {
    auto entry = find_document(record, document);
    std::size_t count = 0;
    if (entry != record.listened.end()) {
      for (const auto& [listened, n] : entry->events) count += std::size_t(n);
    }
    if (count >= builtin::kMaxListeners) {
      responder.reject(call.command() + ": a page may listen with at most " +
                       std::to_string(builtin::kMaxListeners) + " listeners");
      return;
    }
    if (entry == record.listened.end()) {
      if (record.listened.size() >= kMaxListeningDocuments) record.listened.erase(record.listened.begin());
      entry = record.listened.insert(record.listened.end(), DocumentListeners{document, {}});
    }
    ++entry->events[*event];
    responder.resolve(nullptr);
    return;
  }
  if (name == "unlisten") {
    if (auto entry = find_document(record, document); entry != record.listened.end()) {
      if (auto it = entry->events.find(*event); it != entry->events.end() && --it->second <= 0) {
        entry->events.erase(it);
      }
      if (entry->events.empty()) record.listened.erase(entry);
    }
    responder.resolve(nullptr);
    return;
  }
  if (name == "emit" || name == "emit_to") {
    // A page may not speak in the shell's name to the others.
    if (event->starts_with(builtin::kShellEventPrefix)) {
      responder.reject(call.command() + ": events whose names begin with " +
                       std::string(builtin::kShellEventPrefix) + " are the shell's own");
      return;
    }
    const auto* payload = args.find("payload");
    const nlohmann::json value = payload ? *payload : nlohmann::json(nullptr);
    std::optional<std::string> target;
    if (name == "emit_to") {
      auto to = args.string("target");
      if (!to) {
        responder.reject(args.error("target", "a window label is required"));
        return;
      }
      target = std::move(*to);
    }
    builtin::settle(call, core.emit(target, *event, value));
    return;
  }
  responder.reject(acl::not_found_text(call.command()));
}

// Menus need native menu bars and popups, which this shell does not build; the
// group is present so that its calls get a clear answer.
void handle_menu(std::string_view, Invocation& call) {
  call.responder().reject(call.command() + ": menus are not built in this shell");
}

// The groups this shell has; the catalogue's tray group is not among them.
bool present(std::string_view group) {
  for (std::string_view name : {"path", "event", "window", "webview", "app", "image", "resources", "menu"}) {
    if (group == name) return true;
  }
  return false;
}

}  // namespace

bool handle_standard_command(Core& core, WindowRecord& record, std::uint64_t document, Invocation& call) {
  const auto ref = shell::standard::split_command_name(call.command());
  if (!ref) {
    call.responder().reject(acl::not_found_text(call.command()));
    return true;
  }
  const auto* group = shell::standard::find_group(ref->group);
  if (!group || !present(ref->group)) {
    call.responder().reject(acl::plugin_not_found_text(ref->group));
    return true;
  }
  if (!shell::standard::find_command(*group, ref->command)) {
    call.responder().reject(acl::not_found_text(call.command()));
    return true;
  }
  const auto name = ref->command;
  const auto g = ref->group;
  if (g == "path") {
    builtin::handle_path(core, name, call);
  } else if (g == "event") {
    handle_event(core, record, document, name, call);
  } else if (g == "window") {
    builtin::handle_window(core, record, name, call);
  } else if (g == "webview") {
    builtin::handle_webview(core, record, name, call);
  } else if (g == "app") {
    builtin::handle_app(core, record, name, call);
  } else if (g == "image") {
    builtin::handle_image(core, record, name, call);
  } else if (g == "resources") {
    builtin::handle_resources(core, record, name, call);
  } else {
    handle_menu(name, call);
  }
  return true;
}

}  // namespace pelto::shell::detail
