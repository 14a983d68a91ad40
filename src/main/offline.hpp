#pragma once
// The offline page of the main window: shown when a navigation fails.
#include <string>

#include "shell/native_webview.hpp"

namespace pelto::app {

struct OfflinePageContext {
  std::string title;
  std::string start_address;
};

// A navigation cancelled or superseded by a newer one; not a failure.
inline constexpr int kOperationCanceled = 14;

void configure_main_webview(shell::NativeWebview& webview, OfflinePageContext context);
void show_offline_page(shell::NativeWebview& sender, const shell::NavigationCompleted& result,
                       const OfflinePageContext& context);

}  // namespace pelto::app
