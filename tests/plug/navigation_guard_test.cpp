#include "plug/navigation_guard.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace tolvarin::plug {
namespace {

TEST(NavigationGuard, DecisionTable) {
    const NavigationPolicy policy{"tolvarin-asset", "http://127.0.0.1:1420"};
    struct Case {
        const char* url;
        NavigationDecision decision;
    };
    using D = NavigationDecision;
    const Case cases[] = {
        {"tolvarin-asset://localhost/index.html", D::Allow},
        {"TOLVARIN-ASSET://anything/else?x#y", D::Allow},
        {"https://tolvarin.app:8443/path?q=1#f", D::Allow},
        {"https://TOLVARIN.APP/", D::Allow},  // the parser folds the host to small letters
        {"https://docs.tolvarin.app/", D::Allow},
        {"https://sub.docs.tolvarin.app/", D::OpenExternally},
        {"https://tolvarin.app.evil.example/", D::OpenExternally},
        {"http://localhost:3000/", D::OpenExternally},
        {"http://127.0.0.1/", D::OpenExternally},
        {"http://127.0.0.1:1420/index.html", D::Allow},  // the development server
        {"http://127.0.0.1:1430/", D::OpenExternally},
        {"mailto:someone@example.org", D::OpenExternally},
        {"tel:+4912345", D::OpenExternally},
        {"javascript:alert(1)", D::Block},
        {" JavaScript:alert(1)", D::Block},
        {"file:///etc/passwd", D::Block},
        {"data:text/html,<b>x</b>", D::Block},
        {"blob:https://tolvarin.app/uuid", D::Block},
        {"ssh://host/", D::Block},
        {"not a url", D::Block},
    };
    for (const auto& c : cases) EXPECT_EQ(decide_navigation(c.url, policy), c.decision) << c.url;

    // Without a development server its origin is an ordinary external page.
    EXPECT_EQ(decide_navigation("http://127.0.0.1:1420/", {"tolvarin-asset", std::nullopt}),
              D::OpenExternally);
}

TEST(NavigationGuard, OnlyExternalDecisionsReachTheOpener) {
    const NavigationPolicy policy{"tolvarin-asset", std::nullopt};
    std::vector<std::string> opened;
    Opener opener = [&opened](std::string_view url) -> std::expected<void, std::string> {
        opened.emplace_back(url);
        return std::unexpected(std::string("no handler"));  // a failing opener still refuses
    };
    EXPECT_TRUE(on_navigation("tolvarin-asset://localhost/", policy, opener));
    EXPECT_FALSE(on_navigation("https://example.org/", policy, opener));
    EXPECT_FALSE(on_navigation("javascript:void(0)", policy, opener));
    EXPECT_FALSE(on_navigation("file:///tmp/x", policy, opener));
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.org/"}));
}

}  // namespace
}  // namespace tolvarin::plug
