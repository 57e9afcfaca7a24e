// GTK's main loop on a thread of its own for tests that use the desktop's clipboard: the
// thread initialises GTK on the test's X display (xvfb-run), makes the GTK clipboard there and
// runs the loop until the object is destroyed.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "platform/clipboard.hpp"

namespace tolvarin::testing {

class GtkLoop {
  public:
    GtkLoop();
    ~GtkLoop();
    GtkLoop(const GtkLoop&) = delete;
    GtkLoop& operator=(const GtkLoop&) = delete;

    // Empty when the loop runs; otherwise why not.
    [[nodiscard]] const std::string& error() const { return error_; }
    // The GTK clipboard, whose work runs on the loop's thread.
    [[nodiscard]] const std::shared_ptr<platform::Clipboard>& clipboard() const {
        return clipboard_;
    }

  private:
    std::thread thread_;
    std::shared_ptr<platform::Clipboard> clipboard_;
    std::string error_;
};

// Empty when xclip can run here; otherwise a message naming its package.
[[nodiscard]] std::string xclip_missing();

}  // namespace tolvarin::testing
