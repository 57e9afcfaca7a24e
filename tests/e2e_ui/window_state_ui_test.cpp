// The window opens again where the user left it: moved and resized by hand through the window
// manager, it has that place and size after a restart.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "e2e_ui/ui_session.hpp"
#include "e2e_ui/ui_steps.hpp"
#include "e2e_ui/x11_input.hpp"
#include "support/eventually.hpp"

namespace tolvarin::e2e_ui {
namespace {

std::string shown(std::optional<ScreenPoint> p) {
    return p ? std::to_string(p->x) + "," + std::to_string(p->y) : "none";
}

TEST(WindowState, TheWindowOpensAgainWithThePlaceAndSizeItWasLeftWith) {
    UiSession s(true);
    ASSERT_EQ(s.problem(), "");
    ShotOnFailure shot{s};
    ASSERT_TRUE(s.start_app()) << s.app().output();
    const auto start_origin = s.current_origin();
    const auto start_size = window_size(s.app().pid());
    ASSERT_TRUE(start_origin && start_size);

    // Alt and the right button dragged from near the bottom-right corner make the window
    // smaller; Alt and the left button move it.
    const ScreenPoint corner{start_origin->x + start_size->x - 20,
                             start_origin->y + start_size->y - 20};
    ASSERT_TRUE(drag_to(corner, {corner.x - 160, corner.y - 110}, 3, true));
    std::optional<ScreenPoint> size;
    ASSERT_TRUE(testing::eventually(
        [&] {
            size = window_size(s.app().pid());
            return size && size->x < start_size->x - 100 && size->y < start_size->y - 60;
        },
        kStep, 50ms))
        << "size " << shown(size) << ", was " << shown(start_size);
    const ScreenPoint middle{start_origin->x + size->x / 2, start_origin->y + size->y / 2};
    ASSERT_TRUE(drag_to(middle, {middle.x + 90, middle.y + 70}, 1, true));
    std::optional<ScreenPoint> origin;
    ASSERT_TRUE(testing::eventually(
        [&] {
            origin = s.current_origin();
            return origin && origin->x > start_origin->x + 50 && origin->y > start_origin->y + 30;
        },
        kStep, 50ms))
        << "origin " << shown(origin) << ", was " << shown(start_origin);
    // What the window manager settled on, once both drags are over.
    ASSERT_TRUE(s.ask("settle", 4));
    origin = s.current_origin();
    size = window_size(s.app().pid());

    // Without open work the application quits at once and keeps the window's state.
    s.stop_app();
    ASSERT_TRUE(s.start_app());
    std::optional<ScreenPoint> again_origin;
    std::optional<ScreenPoint> again_size;
    EXPECT_TRUE(testing::eventually(
        [&] {
            again_origin = s.current_origin();
            again_size = window_size(s.app().pid());
            return again_origin && again_size && again_origin->x == origin->x &&
                   again_origin->y == origin->y && again_size->x == size->x &&
                   again_size->y == size->y;
        },
        kStep, 50ms))
        << "opened at " << shown(again_origin) << " size " << shown(again_size) << ", left at "
        << shown(origin) << " size " << shown(size);
}

}  // namespace
}  // namespace tolvarin::e2e_ui
