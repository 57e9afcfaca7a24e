// The input state database: which keys, buttons and characters are held and where the pointer
// is. It turns input operations into only the fast-path input events that change the remote
// state (a move to the same place, a second press of a held button, a release of something
// not held send nothing), and can release everything at once.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <variant>
#include <vector>

#include "tessel/pdu/fast_path/fast_path_input.hpp"

namespace tessel::input {

using pdu::fast_path::FastPathInputEvent;

// A key as set-1 scan code and whether it carries the E0 prefix.
struct Scancode {
    std::uint8_t code = 0;
    bool extended = false;
    // 0xE000 and above is extended; the code is the low byte (the bits between are ignored).
    [[nodiscard]] static constexpr Scancode from_u16(std::uint16_t v) noexcept {
        return {static_cast<std::uint8_t>(v & 0xFF), v >= 0xE000};
    }
    bool operator==(const Scancode&) const = default;
};

enum class PointerButton : std::uint8_t { Left = 0, Middle = 1, Right = 2, X1 = 3, X2 = 4 };

struct ButtonPressed {
    PointerButton button;
};
struct ButtonReleased {
    PointerButton button;
};
struct MouseMove {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
};
struct WheelRotation {
    std::int16_t rotation = 0;
    bool vertical = true;
};
struct KeyPressed {
    Scancode key;
};
struct KeyReleased {
    Scancode key;
};
struct UnicodeKeyPressed {
    char32_t character = 0;
};
struct UnicodeKeyReleased {
    char32_t character = 0;
};

using InputOperation = std::variant<ButtonPressed, ButtonReleased, MouseMove, WheelRotation,
                                    KeyPressed, KeyReleased, UnicodeKeyPressed, UnicodeKeyReleased>;

// The events of one call: two live inline (a key, a move, a button), more go to the heap.
class EventList {
  public:
    void push_back(const FastPathInputEvent& e);
    [[nodiscard]] std::size_t size() const noexcept {
        return heap_.empty() ? inline_count_ : heap_.size();
    }
    [[nodiscard]] bool empty() const noexcept { return size() == 0; }
    [[nodiscard]] const FastPathInputEvent& operator[](std::size_t i) const noexcept {
        return heap_.empty() ? inline_[i] : heap_[i];
    }
    [[nodiscard]] std::span<const FastPathInputEvent> view() const noexcept {
        return heap_.empty() ? std::span<const FastPathInputEvent>{inline_.data(), inline_count_}
                             : std::span<const FastPathInputEvent>{heap_};
    }
    [[nodiscard]] bool on_heap() const noexcept { return !heap_.empty(); }
    [[nodiscard]] std::vector<FastPathInputEvent> to_vector() const {
        auto v = view();
        return {v.begin(), v.end()};
    }

  private:
    std::array<FastPathInputEvent, 2> inline_{};
    std::size_t inline_count_ = 0;
    std::vector<FastPathInputEvent> heap_;
};

class Database {
  public:
    static constexpr std::size_t KEY_BITS = 512;  // 256 plain + 256 extended

    // Applies the operations in order and returns the events they produce, in order.
    [[nodiscard]] EventList apply(std::span<const InputOperation> operations);
    // Releases everything held: buttons in ascending number, then keys in ascending bit
    // index (plain, then extended), then characters in ascending order (one event per UTF-16
    // code unit). The held state is cleared; the position stays. Never fails.
    [[nodiscard]] EventList release_all();

    [[nodiscard]] bool is_key_pressed(Scancode key) const noexcept {
        return keys_.test(key_bit(key));
    }
    [[nodiscard]] bool is_button_pressed(PointerButton b) const noexcept {
        return (buttons_ >> static_cast<unsigned>(b)) & 1U;
    }
    [[nodiscard]] bool is_character_pressed(char32_t c) const { return characters_.contains(c); }
    [[nodiscard]] std::uint16_t x() const noexcept { return x_; }
    [[nodiscard]] std::uint16_t y() const noexcept { return y_; }

  private:
    static constexpr std::size_t key_bit(Scancode k) noexcept {
        return k.code + (k.extended ? 256u : 0u);
    }

    std::bitset<KEY_BITS> keys_;
    std::set<char32_t> characters_;
    std::uint64_t buttons_ = 0;
    std::uint16_t x_ = 0;
    std::uint16_t y_ = 0;
};

}  // namespace tessel::input
