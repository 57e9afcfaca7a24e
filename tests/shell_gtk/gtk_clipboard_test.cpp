// The GTK clipboard against another X client on the same display: xclip sets the CLIPBOARD
// selection and we read it; we set it and xclip reads it back. Runs under xvfb-run.
#include "shell/gtk/gtk_clipboard.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <future>
#include <thread>

#include <gtk/gtk.h>

#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/gtk_loop.hpp"
#include "support/pixbuf_image.hpp"
#include "support/temp_dir.hpp"

namespace tolvarin::shell::gtk {
namespace {
using tolvarin::testing::read_file;
using tolvarin::testing::write_file;

using namespace std::chrono_literals;
using platform::ClipboardImage;
using tolvarin::testing::ChildOptions;
using tolvarin::testing::ChildProcess;
using tolvarin::testing::eventually;

const std::string kText = "h\xC3\xA9llo \xF0\x9D\x84\x9E";

// A 3 × 2 image with distinct pixels, one half transparent.
ClipboardImage sample_image() {
    ClipboardImage image{3, 2, {}};
    for (std::uint8_t i = 0; i < 6; ++i) {
        image.bytes.insert(
            image.bytes.end(),
            {static_cast<std::uint8_t>(40 * i), static_cast<std::uint8_t>(255 - i),
             static_cast<std::uint8_t>(7 * i), static_cast<std::uint8_t>(i == 4 ? 128 : 255)});
    }
    return image;
}

class GtkClipboardTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(tolvarin::testing::xclip_missing(), "");
        loop = std::make_unique<tolvarin::testing::GtkLoop>();
        ASSERT_EQ(loop->error(), "");
        clipboard = loop->clipboard();
        // The first requests of a freshly started GTK can take longer than a call's 2 s (slow
        // builds, a loaded machine): the tests begin once the loop answers at all.
        ASSERT_TRUE(eventually(
            [] {
                auto text = clipboard->read_text();
                return text || text.error().not_available();
            },
            30s, 100ms));
    }
    static void TearDownTestSuite() {
        clipboard.reset();
        loop.reset();
    }

    // xclip owns the selection with `data` as `target` until the returned process ends.
    std::unique_ptr<ChildProcess> xclip_set(const std::string& target, std::string_view data) {
        const auto file = dir.path() / ("in-" + std::to_string(++files));
        write_file(file, data);
        auto owner = std::make_unique<ChildProcess>(
            ChildOptions{.argv = {"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i",
                                  file.string()}});
        EXPECT_TRUE(owner->started()) << owner->error();
        // Owned once the selection lists the target: the previous owner has been reaped, so a
        // listing can only come from this one. (The owner-change count alone would also move
        // when the previous owner's exit cleared the selection.)
        const auto targets = dir.path() / "targets";
        EXPECT_TRUE(eventually(
            [&] {
                return tolvarin::testing::run_program(
                           {"xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"}, targets,
                           5s) == 0 &&
                       read_file(targets).find(target) != std::string::npos;
            },
            10s, 50ms));
        return owner;
    }

    // What xclip reads from the selection as `target`.
    std::string xclip_get(const std::string& target) {
        const auto out = dir.path() / ("out-" + std::to_string(++files));
        auto code = tolvarin::testing::run_program(
            {"xclip", "-selection", "clipboard", "-o", "-t", target}, out, 10s);
        EXPECT_EQ(code, 0) << target << ": " << read_file(out);
        return read_file(out);
    }

    static inline std::unique_ptr<tolvarin::testing::GtkLoop> loop;
    static inline std::shared_ptr<platform::Clipboard> clipboard;
    tolvarin::testing::TempDir dir;
    int files = 0;
};

TEST_F(GtkClipboardTest, ReadsWhatAnotherProgramHolds) {
    {
        auto owner = xclip_set("UTF8_STRING", kText);
        EXPECT_EQ(clipboard->read_text(), kText);
        EXPECT_TRUE(clipboard->read_file_list().error().not_available());
        EXPECT_TRUE(clipboard->read_image().error().not_available());
    }
    {
        auto owner = xclip_set("image/png", tolvarin::testing::encode_png(sample_image()));
        auto image = clipboard->read_image();
        ASSERT_TRUE(image) << image.error().to_string();
        EXPECT_EQ(*image, sample_image());
        EXPECT_TRUE(clipboard->read_text().error().not_available());
    }
    {
        auto owner = xclip_set("image/png", "not a png");
        auto image = clipboard->read_image();
        ASSERT_FALSE(image);
        EXPECT_FALSE(image.error().not_available());
    }
}

TEST_F(GtkClipboardTest, FileListsAreLocalFilesOrNothing) {
    const auto a = dir.path() / "a b\xC3\xA9.txt";
    const auto sub = dir.path() / "sub";
    std::filesystem::create_directories(sub);
    write_file(a, "x");
    const std::string a_uri = "file://" + dir.path().string() + "/a%20b%C3%A9.txt";
    const std::string sub_uri = "file://" + sub.string();
    const struct {
        std::string target;
        std::string data;
        std::optional<std::vector<std::string>> paths;
    } rows[] = {
        {"text/uri-list", "# a comment\r\n" + a_uri + "\r\n" + sub_uri + "\r\n",
         std::vector<std::string>{a.string(), sub.string()}},
        {"x-special/gnome-copied-files", "copy\n" + a_uri, std::vector<std::string>{a.string()}},
        {"text/uri-list", "file://localhost" + sub.string() + "\r\n",
         std::vector<std::string>{sub.string()}},
        // One entry that is not a local file drops the whole list.
        {"text/uri-list", a_uri + "\r\nhttps://example.invalid/x\r\n", std::nullopt},
        {"text/uri-list", a_uri + "\r\nfile://otherhost/etc/passwd\r\n", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.data);
        auto owner = xclip_set(row.target, row.data);
        auto got = clipboard->read_file_list();
        if (row.paths) {
            ASSERT_TRUE(got) << got.error().to_string();
            EXPECT_EQ(*got, *row.paths);
        } else {
            ASSERT_FALSE(got);
            EXPECT_TRUE(got.error().not_available());
        }
    }
}

TEST_F(GtkClipboardTest, WhatWeWriteOthersRead) {
    auto before = clipboard->change_count();
    ASSERT_TRUE(clipboard->write_text(kText));
    EXPECT_EQ(xclip_get("UTF8_STRING"), kText);
    EXPECT_TRUE(eventually([&] { return clipboard->change_count() != before; }, 5s));
    EXPECT_EQ(clipboard->read_text(), kText);  // our own offer, read through the selection

    ASSERT_TRUE(clipboard->write_image(sample_image()));
    EXPECT_EQ(tolvarin::testing::decode_image(xclip_get("image/png")), sample_image());

    const auto a = dir.path() / "one two\xC3\xA9";
    const auto b = dir.path() / "b";
    write_file(a, "1");
    write_file(b, "2");
    ASSERT_TRUE(clipboard->write_file_list({a, b}));
    const std::string a_uri = "file://" + dir.path().string() + "/one%20two%C3%A9";
    const std::string b_uri = "file://" + b.string();
    EXPECT_EQ(xclip_get("text/uri-list"), a_uri + "\r\n" + b_uri + "\r\n");
    EXPECT_EQ(xclip_get("x-special/gnome-copied-files"), "copy\n" + a_uri + "\n" + b_uri);
    EXPECT_EQ(xclip_get("UTF8_STRING"), a.string() + "\n" + b.string());
    EXPECT_EQ(clipboard->read_file_list(), (std::vector<std::string>{a.string(), b.string()}));

    EXPECT_FALSE(clipboard->write_image(ClipboardImage{2, 2, {1, 2, 3}}));  // wrong byte count
}

TEST_F(GtkClipboardTest, TheMainThreadIsRefusedNotDeadlocked) {
    std::promise<bool> refused;
    auto future = refused.get_future();
    auto* job = new std::function<void()>([&refused] {
        auto text = clipboard->read_text();
        refused.set_value(!text && !text.error().not_available());
    });
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer f) -> gboolean {
            (*static_cast<std::function<void()>*>(f))();
            return G_SOURCE_REMOVE;
        },
        job, +[](gpointer f) { delete static_cast<std::function<void()>*>(f); });
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(future.get());
}

}  // namespace
}  // namespace tolvarin::shell::gtk
