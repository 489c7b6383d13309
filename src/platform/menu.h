#pragma once
// The status-bar menu. On macOS it runs the AppKit event loop on the main thread; on Linux there
// is no menu and twRunMenu only waits until twStopMenu is called.
namespace tw::platform {

// Runs the menu loop on the calling thread; returns once twStopMenu has been called.
void twRunMenu();
// Ends the menu loop; safe from any thread, also before twRunMenu has started.
void twStopMenu();

}  // namespace tw::platform
