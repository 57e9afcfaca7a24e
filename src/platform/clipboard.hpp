// The clipboard facility: what the RDP clipboard needs of the desktop's clipboard, behind one
// neutral interface. The desktop implementation (GTK's CLIPBOARD selection) lives with the GTK
// shell and is installed at start-up; tests install the in-memory one below.
//
// Threads: every operation may be called from any thread except the desktop's main thread
// (an implementation that must run on the main thread posts there and waits a bounded time).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/clipboard_image.hpp"

namespace tolvarin::platform {

struct ClipboardError {
    enum class Kind : std::uint8_t {
        // The clipboard holds nothing in the asked form: not a failure of the read.
        ContentNotAvailable,
        // The clipboard could not be reached or its content not converted.
        Other,
    };
    Kind kind = Kind::Other;
    std::string message;

    [[nodiscard]] bool not_available() const noexcept { return kind == Kind::ContentNotAvailable; }
    [[nodiscard]] std::string to_string() const {
        return kind == Kind::ContentNotAvailable ? "the clipboard holds no such content" : message;
    }
    [[nodiscard]] static ClipboardError none() { return {Kind::ContentNotAvailable, {}}; }
    [[nodiscard]] static ClipboardError other(std::string message) {
        return {Kind::Other, std::move(message)};
    }
};

class Clipboard {
  public:
    virtual ~Clipboard() = default;

    // A number that changes whenever the clipboard gets a new owner (so its content may have
    // changed); nothing when the implementation cannot tell, and every read must be done.
    [[nodiscard]] virtual std::optional<std::uint64_t> change_count() { return std::nullopt; }

    // The local paths of a copied file list, in list order (resolved through realpath where
    // the file exists). ContentNotAvailable when no file list is held, or when any entry is
    // not a local file, so a list is either whole or absent.
    [[nodiscard]] virtual std::expected<std::vector<std::string>, ClipboardError>
    read_file_list() = 0;
    // The text as UTF-8, cut at its first NUL.
    [[nodiscard]] virtual std::expected<std::string, ClipboardError> read_text() = 0;
    [[nodiscard]] virtual std::expected<ClipboardImage, ClipboardError> read_image() = 0;

    // Each write replaces the whole content and makes this program the clipboard's owner.
    [[nodiscard]] virtual std::expected<void, ClipboardError> write_text(std::string text) = 0;
    [[nodiscard]] virtual std::expected<void, ClipboardError> write_image(ClipboardImage image) = 0;
    [[nodiscard]] virtual std::expected<void, ClipboardError> write_file_list(
        std::vector<std::filesystem::path> paths) = 0;
};

// The clipboard of this process: the one installed at start-up, or, when none was installed,
// one that holds nothing and refuses writes.
[[nodiscard]] std::shared_ptr<Clipboard> system_clipboard();
void install_system_clipboard(std::shared_ptr<Clipboard> clipboard);

// The clipboard of the unit tests: content in memory, locked, a change count that moves on
// every write (by this program through the interface, or by "another program" through set_*).
class MemoryClipboard final : public Clipboard {
  public:
    struct Content {
        std::optional<std::vector<std::string>> files;
        std::optional<std::string> text;
        std::optional<ClipboardImage> image;
    };

    std::optional<std::uint64_t> change_count() override;
    std::expected<std::vector<std::string>, ClipboardError> read_file_list() override;
    std::expected<std::string, ClipboardError> read_text() override;
    std::expected<ClipboardImage, ClipboardError> read_image() override;
    std::expected<void, ClipboardError> write_text(std::string text) override;
    std::expected<void, ClipboardError> write_image(ClipboardImage image) override;
    std::expected<void, ClipboardError> write_file_list(
        std::vector<std::filesystem::path> paths) override;

    // Another program takes the clipboard with this content.
    void set(Content content);
    [[nodiscard]] Content content() const;
    // Reads of each kind so far (tests of the read-skipping).
    [[nodiscard]] std::uint64_t reads() const;
    // The next reads fail with Other and this message (empty: they succeed again).
    void fail_reads(std::string message);

  private:
    mutable std::mutex mutex_;
    Content content_;
    std::uint64_t changes_ = 0;
    std::uint64_t reads_ = 0;
    std::string fail_;
};

}  // namespace tolvarin::platform
