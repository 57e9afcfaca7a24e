#include "tessel/input/database.hpp"

namespace tessel::input {

namespace {

using pdu::fast_path::KeyboardEvent;
using pdu::fast_path::UnicodeEvent;
using pdu::input::MousePdu;
using pdu::input::MouseXPdu;

constexpr std::uint8_t KBD_RELEASE = pdu::fast_path::FASTPATH_INPUT_KBDFLAGS_RELEASE;
constexpr std::uint8_t KBD_EXTENDED = pdu::fast_path::FASTPATH_INPUT_KBDFLAGS_EXTENDED;

// The event that presses (down) or releases a button at a position.
FastPathInputEvent button_event(PointerButton b, bool down, std::uint16_t x, std::uint16_t y) {
    using namespace pdu::input;
    const std::uint16_t mouse_down = down ? PTRFLAGS_DOWN : 0;
    const std::uint16_t x_down = down ? PTRXFLAGS_DOWN : 0;
    switch (b) {
        case PointerButton::Left:
            return MousePdu{static_cast<std::uint16_t>(PTRFLAGS_BUTTON1 | mouse_down), 0, x, y};
        case PointerButton::Middle:
            return MousePdu{static_cast<std::uint16_t>(PTRFLAGS_BUTTON3 | mouse_down), 0, x, y};
        case PointerButton::Right:
            return MousePdu{static_cast<std::uint16_t>(PTRFLAGS_BUTTON2 | mouse_down), 0, x, y};
        case PointerButton::X1:
            return MouseXPdu{static_cast<std::uint16_t>(PTRXFLAGS_BUTTON1 | x_down), x, y};
        case PointerButton::X2:
            return MouseXPdu{static_cast<std::uint16_t>(PTRXFLAGS_BUTTON2 | x_down), x, y};
    }
    return MousePdu{};
}

FastPathInputEvent key_event(Scancode k, bool release) {
    std::uint8_t flags = release ? KBD_RELEASE : 0;
    if (k.extended) flags |= KBD_EXTENDED;
    return KeyboardEvent{flags, k.code};
}

// One Unicode event per UTF-16 code unit, high surrogate first.
void unicode_events(EventList& out, char32_t c, bool release) {
    const std::uint8_t flags = release ? KBD_RELEASE : 0;
    if (c >= 0x10000 && c <= 0x10FFFF) {
        const char32_t v = c - 0x10000;
        out.push_back(UnicodeEvent{flags, static_cast<std::uint16_t>(0xD800 + (v >> 10))});
        out.push_back(UnicodeEvent{flags, static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF))});
    } else {
        out.push_back(UnicodeEvent{flags, static_cast<std::uint16_t>(c)});
    }
}

}  // namespace

void EventList::push_back(const FastPathInputEvent& e) {
    if (heap_.empty() && inline_count_ < inline_.size()) {
        inline_[inline_count_++] = e;
        return;
    }
    if (heap_.empty()) {
        heap_.reserve(inline_.size() * 2);
        heap_.insert(heap_.end(), inline_.begin(),
                     inline_.begin() + static_cast<std::ptrdiff_t>(inline_count_));
    }
    heap_.push_back(e);
}

EventList Database::apply(std::span<const InputOperation> operations) {
    EventList out;
    struct Visitor {
        Database& db;
        EventList& out;
        void operator()(const ButtonPressed& op) const {
            const std::uint64_t bit = 1ULL << static_cast<unsigned>(op.button);
            if (db.buttons_ & bit) return;
            db.buttons_ |= bit;
            out.push_back(button_event(op.button, true, db.x_, db.y_));
        }
        void operator()(const ButtonReleased& op) const {
            const std::uint64_t bit = 1ULL << static_cast<unsigned>(op.button);
            if (!(db.buttons_ & bit)) return;
            db.buttons_ &= ~bit;
            out.push_back(button_event(op.button, false, db.x_, db.y_));
        }
        void operator()(const MouseMove& op) const {
            if (op.x == db.x_ && op.y == db.y_) return;
            db.x_ = op.x;
            db.y_ = op.y;
            out.push_back(MousePdu{pdu::input::PTRFLAGS_MOVE, 0, op.x, op.y});
        }
        void operator()(const WheelRotation& op) const {
            const std::uint16_t flags =
                op.vertical ? pdu::input::PTRFLAGS_WHEEL : pdu::input::PTRFLAGS_HWHEEL;
            out.push_back(MousePdu{flags, op.rotation, db.x_, db.y_});
        }
        void operator()(const KeyPressed& op) const {
            const std::size_t bit = key_bit(op.key);
            if (db.keys_.test(bit)) out.push_back(key_event(op.key, true));
            db.keys_.set(bit);
            out.push_back(key_event(op.key, false));
        }
        void operator()(const KeyReleased& op) const {
            const std::size_t bit = key_bit(op.key);
            if (!db.keys_.test(bit)) return;
            db.keys_.reset(bit);
            out.push_back(key_event(op.key, true));
        }
        void operator()(const UnicodeKeyPressed& op) const {
            if (!db.characters_.insert(op.character).second)
                unicode_events(out, op.character, true);
            unicode_events(out, op.character, false);
        }
        void operator()(const UnicodeKeyReleased& op) const {
            if (db.characters_.erase(op.character) == 0) return;
            unicode_events(out, op.character, true);
        }
    };
    for (const auto& op : operations) std::visit(Visitor{*this, out}, op);
    return out;
}

EventList Database::release_all() {
    EventList out;
    for (unsigned b = 0; b <= static_cast<unsigned>(PointerButton::X2); ++b) {
        if ((buttons_ >> b) & 1U)
            out.push_back(button_event(static_cast<PointerButton>(b), false, x_, y_));
    }
    for (std::size_t bit = 0; bit < KEY_BITS; ++bit) {
        if (!keys_.test(bit)) continue;
        const Scancode k{static_cast<std::uint8_t>(bit & 0xFF), bit >= 256};
        out.push_back(key_event(k, true));
    }
    for (char32_t c : characters_) unicode_events(out, c, true);
    keys_.reset();
    buttons_ = 0;
    characters_.clear();
    return out;
}

}  // namespace tessel::input
