// A status icon for the desktop's tray: one StatusNotifierItem on the session bus, with a
// title (also its tooltip), a generated icon and a flat menu of labelled entries.
//
// Lifetime: the item is exported by create() and withdrawn when the object is destroyed.
// Threads: create, destroy and every handler run on the main thread (the default GLib main
// context); the handlers are called from that loop, never from within create().
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::shell::gtk {

struct StatusNotifierEntry {
    std::string id;     // handed to menu_chosen
    std::string label;  // shown
};

struct StatusNotifierConfig {
    std::string title;
    std::vector<StatusNotifierEntry> menu;
    std::function<void()> activate;                     // left click
    std::function<void(std::string_view)> menu_chosen;  // an entry, by id
};

class StatusNotifier {
  public:
    // Exports the item and its menu and asks the desktop's tray host to show it. Without a
    // session bus, or without a tray host, it still answers an item (a warning is logged; a
    // host that starts later finds the item by its name). Errors: the item's interface could
    // not be exported ("export tray item: ...").
    [[nodiscard]] static std::expected<std::unique_ptr<StatusNotifier>, std::string> create(
        StatusNotifierConfig config);
    ~StatusNotifier();
    StatusNotifier(const StatusNotifier&) = delete;
    StatusNotifier& operator=(const StatusNotifier&) = delete;

    // The bus name the item owns (empty without a session bus).
    [[nodiscard]] const std::string& bus_name() const;

    struct Impl;

  private:
    explicit StatusNotifier(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolvarin::shell::gtk
