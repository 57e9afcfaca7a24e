// The installed clipboard, the empty stand-in used when none is installed, and the in-memory
// clipboard of the tests.
#include "platform/clipboard.hpp"

namespace tolvarin::platform {

namespace {

// Holds nothing and takes nothing: a headless run without a desktop clipboard.
class NullClipboard final : public Clipboard {
  public:
    std::expected<std::vector<std::string>, ClipboardError> read_file_list() override {
        return std::unexpected(ClipboardError::none());
    }
    std::expected<std::string, ClipboardError> read_text() override {
        return std::unexpected(ClipboardError::none());
    }
    std::expected<ClipboardImage, ClipboardError> read_image() override {
        return std::unexpected(ClipboardError::none());
    }
    std::expected<void, ClipboardError> write_text(std::string) override { return refused(); }
    std::expected<void, ClipboardError> write_image(ClipboardImage) override { return refused(); }
    std::expected<void, ClipboardError> write_file_list(
        std::vector<std::filesystem::path>) override {
        return refused();
    }

  private:
    static std::expected<void, ClipboardError> refused() {
        return std::unexpected(ClipboardError::other("no desktop clipboard"));
    }
};

std::mutex installed_mutex;
std::shared_ptr<Clipboard> installed;

}  // namespace

std::shared_ptr<Clipboard> system_clipboard() {
    std::lock_guard lock(installed_mutex);
    if (!installed) installed = std::make_shared<NullClipboard>();
    return installed;
}

void install_system_clipboard(std::shared_ptr<Clipboard> clipboard) {
    std::lock_guard lock(installed_mutex);
    installed = std::move(clipboard);
}

std::optional<std::uint64_t> MemoryClipboard::change_count() {
    std::lock_guard lock(mutex_);
    return changes_;
}

std::expected<std::vector<std::string>, ClipboardError> MemoryClipboard::read_file_list() {
    std::lock_guard lock(mutex_);
    ++reads_;
    if (!fail_.empty()) return std::unexpected(ClipboardError::other(fail_));
    if (!content_.files) return std::unexpected(ClipboardError::none());
    return *content_.files;
}

std::expected<std::string, ClipboardError> MemoryClipboard::read_text() {
    std::lock_guard lock(mutex_);
    ++reads_;
    if (!fail_.empty()) return std::unexpected(ClipboardError::other(fail_));
    if (!content_.text) return std::unexpected(ClipboardError::none());
    const auto& text = *content_.text;
    return text.substr(0, text.find('\0'));
}

std::expected<ClipboardImage, ClipboardError> MemoryClipboard::read_image() {
    std::lock_guard lock(mutex_);
    ++reads_;
    if (!fail_.empty()) return std::unexpected(ClipboardError::other(fail_));
    if (!content_.image) return std::unexpected(ClipboardError::none());
    return *content_.image;
}

std::expected<void, ClipboardError> MemoryClipboard::write_text(std::string text) {
    Content content;
    content.text = std::move(text);
    set(std::move(content));
    return {};
}

std::expected<void, ClipboardError> MemoryClipboard::write_image(ClipboardImage image) {
    Content content;
    content.image = std::move(image);
    set(std::move(content));
    return {};
}

std::expected<void, ClipboardError> MemoryClipboard::write_file_list(
    std::vector<std::filesystem::path> paths) {
    Content content;
    content.files.emplace();
    std::string text;
    for (const auto& p : paths) {
        content.files->push_back(p.string());
        if (!text.empty()) text += '\n';
        text += p.string();
    }
    content.text = std::move(text);
    set(std::move(content));
    return {};
}

void MemoryClipboard::set(Content content) {
    std::lock_guard lock(mutex_);
    content_ = std::move(content);
    ++changes_;
}

MemoryClipboard::Content MemoryClipboard::content() const {
    std::lock_guard lock(mutex_);
    return content_;
}

std::uint64_t MemoryClipboard::reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

void MemoryClipboard::fail_reads(std::string message) {
    std::lock_guard lock(mutex_);
    fail_ = std::move(message);
}

}  // namespace tolvarin::platform
