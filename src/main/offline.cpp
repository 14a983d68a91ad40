#include "offline.hpp"

#include "scripts/page_scripts.hpp"

namespace pelto::app {

void configure_main_webview(shell::NativeWebview& webview, OfflinePageContext context) {
  webview.set_builtin_error_page_enabled(false);
  webview.add_navigation_completed(
      [context = std::move(context)](shell::NativeWebview& sender, const shell::NavigationCompleted& result) {
        show_offline_page(sender, result, context);
      });
}

void show_offline_page(shell::NativeWebview& sender, const shell::NavigationCompleted& result,
                       const OfflinePageContext& context) {
  if (result.is_success) return;
  if (result.web_error_status == kOperationCanceled) return;
  (void)sender.navigate_to_string(
      scripts::build_offline_page(context.title, context.start_address, result.web_error_status));
}

}  // namespace pelto::app
