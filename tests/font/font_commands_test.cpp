// font_list and font_get through the dispatcher, on the private font folder.
#include "util/font/font_commands.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "pure/base64.hpp"
#include "support/child_process.hpp"
#include "support/command_app.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/font_folder.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "util/font/font_get.hpp"
#include "util/font/sfnt_reader.hpp"

namespace tolvarin::testing {
// Returns a reference to a folder that the tests share, so a test that adds or removes a font has
// to put the folder back before it ends.
FontFolder& test_font_folder();
}

namespace tolvarin::util::font {
namespace {

using shell::Json;
using testing::CommandApp;
using testing::font_fixture;
using testing::read_bytes;

// An instance name is the font's PostScript name, "__i" and the index of the instance within the
// font. The index is not the position in the listing, where this entry stands at 7 after sorting
// by style.
constexpr const char* kInterSemiBold = "Inter__i5";  // wght 600
// fontconfig notices a folder change from the next second on; a slow machine gets more time.
constexpr auto kRescanLimit = std::chrono::milliseconds(10'000);

struct Listed {
    shell::testing::Answer answer;
    std::vector<Json> families;  // one array per message
};

// Runs font_list on a fresh channel and gathers what arrived there. With `refuse_after` set, the
// channel accepts that many messages and refuses the next, so the limit has to be in place before
// the call.
Listed list_fonts(CommandApp& app, std::optional<std::size_t> refuse_after = std::nullopt) {
    const auto ch = app.new_channel_id();
    if (refuse_after) app.refuse_channel_after(ch, *refuse_after);
    Listed out;
    out.answer = app.call("font_list", Json{{"ch", CommandApp::channel_ref(ch)}});
    for (const auto& m : app.messages(ch)) {
        EXPECT_TRUE(m.is_json());
        const auto& text = std::get<shell::JsonText>(m.message).text;
        // The raw text is searched because parsing would hide the spaces. A font name containing a
        // colon and a space would trip this check too.
        EXPECT_EQ(text.find(": "), std::string::npos) << "not compact: " << text;
        out.families.push_back(Json::parse(text));
    }
    return out;
}

// The result of one font_get: the command's answer, and the base64 text in the pieces in which the
// channel received it.
struct Fetched {
    shell::testing::Answer answer;
    std::vector<std::string> pieces;
    // Joins the pieces before decoding, so the result does not depend on each piece being valid
    // base64 by itself. Text that cannot be decoded records a failure and gives an empty vector.
    [[nodiscard]] std::vector<std::uint8_t> bytes() const {
        std::string joined;
        for (const auto& p : pieces) joined += p;
        auto decoded = base64_decode(joined);
        EXPECT_TRUE(decoded.has_value());
        return decoded ? *decoded : std::vector<std::uint8_t>();
    }
};

Fetched get_font(CommandApp& app, const std::string& name,
                 std::optional<std::size_t> refuse_after = std::nullopt) {
    const auto ch = app.new_channel_id();
    if (refuse_after) app.refuse_channel_after(ch, *refuse_after);
    Fetched out;
    out.answer =
        app.call("font_get", Json{{"postscriptName", name}, {"ch", CommandApp::channel_ref(ch)}});
    for (const auto& m : app.messages(ch)) out.pieces.push_back(m.json().get<std::string>());
    return out;
}

// The pointer leads into `listed`. When a temporary is passed, as in family(list_fonts(app),
// name), the result may only be compared with nullptr in that same expression. The family name is
// taken from the first entry of each message.
const Json* family(const Listed& listed, const std::string& name) {
    for (const auto& f : listed.families) {
        if (f.at(0).at("family") == name) return &f;
    }
    return nullptr;
}

TEST(FontList, FamiliesInByteOrderWithTheirEntries) {
    CommandApp app;
    testing::LogCapture log;
    auto listed = list_fonts(app);
    ASSERT_TRUE(listed.answer.ok) << listed.answer.text;
    EXPECT_EQ(listed.answer.json(), nullptr);
    std::vector<std::string> order;
    for (const auto& f : listed.families) order.push_back(f.at(0).at("family"));
    // Bytes are compared, not letters, so "arial" comes after "Zed", and "Glyphor Pair" comes
    // before the longer "Glyphor Pair Var". The list is exact: a font left in the folder by
    // another test would break it.
    const std::vector<std::string> want = {
        "Arial",         "DejaVu Sans", "Glyphor Gappy", "Glyphor Pair", "Glyphor Pair Var",
        "Glyphor Plain", "Inter",       "Zed",           "arial",        "broken-name"};
    EXPECT_EQ(order, want);
    EXPECT_EQ(log.count("=>font_list"), 1u);

    // Member order, instances under derived names sorted by style, the font itself not listed.
    const Json* gappy = family(listed, "Glyphor Gappy");
    ASSERT_NE(gappy, nullptr);
    // Bold comes before Light by style although its index is higher. Index 1 is not listed, yet
    // the indices are not renumbered: Bold keeps 2, so that font_get finds the right instance.
    EXPECT_EQ(
        gappy->dump(),
        R"([{"family":"Glyphor Gappy","fullName":"Glyphor Gappy Bold","postscriptName":)"
        R"("GlyphorGappy-Regular__i2","style":"Bold"},{"family":"Glyphor Gappy","fullName":)"
        R"("Glyphor Gappy Light","postscriptName":"GlyphorGappy-Regular__i0","style":"Light"}])");
    const Json* inter = family(listed, "Inter");
    ASSERT_NE(inter, nullptr);
    std::vector<std::string> styles;
    for (const auto& e : *inter) styles.push_back(e.at("style"));
    EXPECT_EQ(styles,
              (std::vector<std::string>{"Black", "Bold", "Extra Bold", "Extra Light", "Light",
                                        "Medium", "Regular", "Semi Bold", "Thin"}));
    // "Semi Bold" is eighth by style but has index 5 in the font, which shows that sorting leaves
    // the derived names alone.
    EXPECT_EQ(inter->at(7).at("postscriptName"), kInterSemiBold);
    EXPECT_EQ(inter->at(7).at("fullName"), "Inter Semi Bold");

    // A face of a collection with its own instances; duplicate names within a family dropped,
    // across families kept; styles from name ID 2 by rank, and Regular when there is none.
    const Json* pair_var = family(listed, "Glyphor Pair Var");
    ASSERT_NE(pair_var, nullptr);
    EXPECT_EQ(pair_var->size(), 2u);
    EXPECT_EQ(pair_var->at(0).at("postscriptName"), "GlyphorPairVar-Regular__i1");
    const Json* zed = family(listed, "Zed");
    ASSERT_NE(zed, nullptr);
    ASSERT_EQ(zed->size(), 1u);
    EXPECT_EQ(zed->at(0).at("style"), "Book");
    // "arial" and "Arial" are separate families with the same PostScript name, and each keeps its
    // entry.
    EXPECT_EQ(family(listed, "arial")->at(0).at("postscriptName"), "Shared-Regular");
    // The two escapes are the UTF-8 bytes of an accented e. The escape ends at the "g", which is
    // not a hexadecimal digit.
    EXPECT_EQ(family(listed, "arial")->at(0).at("style"), "R\xC3\xA9gulier");
    EXPECT_EQ(family(listed, "Arial")->at(0).at("postscriptName"), "Shared-Regular");
    EXPECT_EQ(family(listed, "Glyphor Plain")->at(0).at("style"), "Regular");
    EXPECT_EQ(family(listed, "broken-name")->at(0).at("style"), "Regular");
    const Json* dejavu = family(listed, "DejaVu Sans");
    ASSERT_NE(dejavu, nullptr);
    // Static fonts are listed under their own PostScript names, without an instance suffix.
    EXPECT_EQ(dejavu->dump(),
              R"([{"family":"DejaVu Sans","fullName":"DejaVu Sans Bold","postscriptName":)"
              R"("DejaVuSans-Bold","style":"Bold"},{"family":"DejaVu Sans","fullName":)"
              R"("DejaVu Sans","postscriptName":"DejaVuSans","style":"Book"}])");
}

TEST(FontList, RefusedThirdFamilyStopsTheWalkWithAWarning) {
    CommandApp app;
    testing::LogCapture log;
    // Two families are accepted and the third is refused. The command still answers with success,
    // unlike font_get, which fails when a piece is refused.
    auto listed = list_fonts(app, 2);
    ASSERT_TRUE(listed.answer.ok) << listed.answer.text;
    EXPECT_EQ(listed.answer.json(), nullptr);
    EXPECT_EQ(listed.families.size(), 2u);
    // A single warning shows that the walk ended there; trying the remaining families would have
    // logged one for each refusal.
    EXPECT_EQ(log.count("font_list channel send failed, stop: "), 1u);
    EXPECT_NE(log.line_with("font_list channel send failed").find("WARN"), std::string::npos)
        << log.line_with("font_list channel send failed");
}

TEST(FontList, AFontInstalledLaterShowsInTheNextCall) {
    CommandApp app;
    // The font must be absent at the start, otherwise its later appearance would prove nothing.
    EXPECT_EQ(family(list_fonts(app), "DejaVu Serif"), nullptr);
    auto& folder = testing::test_font_folder();
    folder.add("/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf");
    // fontconfig sees a folder change from the next second of the clock on.
    EXPECT_TRUE(testing::eventually(
        [&] {
            // The folder is touched on every try, because a change in the same second as the last
            // scan can go unnoticed; a later touch falls into a new second.
            folder.touch();
            return family(list_fonts(app), "DejaVu Serif") != nullptr;
        },
        kRescanLimit, std::chrono::milliseconds(100)));
    // The wait after the removal keeps the extra font out of the listings that later tests compare
    // in full. The checks before it are not fatal, so this clean-up runs even when the font never
    // showed up.
    folder.remove("DejaVuSerif.ttf");
    EXPECT_TRUE(testing::eventually(
        [&] {
            folder.touch();
            return family(list_fonts(app), "DejaVu Serif") == nullptr;
        },
        kRescanLimit, std::chrono::milliseconds(100)));
}

TEST(FontGet, InstalledFontsArriveWhole) {
    CommandApp app;
    const struct {
        const char* name;
        std::filesystem::path file;
    } cases[] = {
        {"DejaVuSans", testing::kDejaVuSans},
        {"GlyphorPair-Regular", font_fixture("pair.ttc")},  // a face: the whole collection
        {"GlyphorPlain", font_fixture("plain-nostyle.ttf")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = get_font(app, c.name);
        ASSERT_TRUE(got.answer.ok) << got.answer.text;
        EXPECT_EQ(got.answer.json(), nullptr);
        EXPECT_EQ(got.bytes(), read_bytes(c.file));
        // Every piece but the last must be full. Writing the bound as i + 1 < size also avoids the
        // unsigned wrap that size - 1 would give for an empty list.
        for (std::size_t i = 0; i + 1 < got.pieces.size(); ++i) {
            EXPECT_EQ(got.pieces[i].size(), kPieceChars);
        }
        EXPECT_LE(got.pieces.back().size(), kPieceChars);
    }
}

TEST(FontGet, FailuresAndTheirRecords) {
    CommandApp app;
    testing::LogCapture log;
    // The first five names do not parse as an instance: no suffix, no digits, a minus sign, an
    // index one above the 16-bit range, a trailing letter. The rest do parse and fail later: the
    // host font is missing, it has no fvar table, or the index is too high. Inter has nine
    // instances, so 9 is the first index out of range.
    const struct {
        const char* name;
        const char* code;
        const char* detail;
    } cases[] = {
        {"Nope", "not-found", "font Nope: not installed and not a variation instance name"},
        {"Inter__i", "not-found", "font Inter__i: not installed and not a variation instance name"},
        {"Inter__i-1", "not-found",
         "font Inter__i-1: not installed and not a variation instance name"},
        {"Inter__i65536", "not-found",
         "font Inter__i65536: not installed and not a variation instance name"},
        {"Inter__i1x", "not-found",
         "font Inter__i1x: not installed and not a variation instance name"},
        {"Missing__i0", "not-found", "host font Missing: no font found"},
        {"Zed-Book__i0", "internal-error", "host font Zed-Book: no fvar: table fvar missing"},
        {"GlyphorGappy-Regular__i3", "not-found",
         "fvar instance index 3 out of range in GlyphorGappy-Regular"},
        {"Inter__i9", "not-found", "fvar instance index 9 out of range in Inter"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = get_font(app, c.name);
        ASSERT_FALSE(got.answer.ok);
        EXPECT_TRUE(got.pieces.empty());
        EXPECT_EQ(got.answer.json()["code"], c.code);
        const std::string message = got.answer.json()["message"];
        // Only the end is compared, which leaves room for context that is put in front of the
        // detail.
        EXPECT_TRUE(message.ends_with(c.detail)) << message;
        // The log record must carry the same message as the answer, together with the requested
        // name, and must appear once per failure.
        EXPECT_EQ(log.count(fmt::format("failed: {}, postscript_name: \"{}\"", message, c.name)),
                  1u);
    }
    EXPECT_EQ(log.count("=>font_get"), std::size(cases));
    EXPECT_EQ(log.count("=>font_get,"), 0u);  // the entry record shows no argument
}

TEST(FontGet, RefusedSecondPiece) {
    CommandApp app;
    // The first piece gets through and the second is refused, so this font has to be longer than
    // one piece. Part of a font is of no use to the caller, hence the error answer.
    auto got = get_font(app, "DejaVuSans", 1);
    ASSERT_FALSE(got.answer.ok);
    EXPECT_EQ(got.pieces.size(), 1u);
    EXPECT_EQ(got.answer.json()["code"], "internal-error");
    const std::string message = got.answer.json()["message"];
    EXPECT_NE(message.find("ipc channel send failed: "), std::string::npos) << message;
}

// Runs a program to its end and returns its output; fails the test when it fails.
std::string run(std::vector<std::string> argv) {
    // The output file lives in this folder, which is deleted on return, so the text is read before
    // that.
    testing::TempDir dir;
    testing::ChildProcess child({.argv = std::move(argv), .output = dir.path() / "out"});
    EXPECT_TRUE(child.started()) << child.error();
    // Non-fatal checks are needed because the function returns a value, and GoogleTest's fatal
    // assertions work only in void functions. The caller gets the output even after a failure.
    EXPECT_EQ(child.wait_exit(std::chrono::seconds(60)), 0) << child.output();
    return child.output();
}

TEST(FontGet, InstanceShapesLikeTheVariableFontAtItsCoordinates) {
    CommandApp app;
    testing::TempDir dir;
    auto got = get_font(app, kInterSemiBold);
    ASSERT_TRUE(got.answer.ok) << got.answer.text;
    const auto instance = got.bytes();
    ASSERT_FALSE(instance.empty());
    // The shaping and comparison tools are separate programs, so the bytes need a file that they
    // can open.
    const auto path = dir.path() / "instance.ttf";
    ASSERT_TRUE(testing::write_file(path, std::string(instance.begin(), instance.end())));

    // Static now: no variation tables left.
    auto table_dir = TableDirectory::single(instance);
    ASSERT_TRUE(table_dir.has_value());
    EXPECT_FALSE(table_dir->table("fvar").has_value());
    EXPECT_FALSE(table_dir->table("gvar").has_value());
    EXPECT_FALSE(table_dir->table("HVAR").has_value());

    // The text includes letter pairs that fonts may join or kern, so the comparison covers
    // substitution and positioning as well as single glyphs.
    const std::string text = "Hamburgefonstiv 0123 fi ffl";
    const auto shaped = run({"hb-shape", "--no-clusters", path.string(), text});
    const auto reference =
        run({"hb-shape", "--no-clusters", "--variations=wght=600", testing::kInterVariable, text});
    EXPECT_EQ(shaped, reference);

    // fontTools' instancer at the same location: equal advances, outlines within rounding.
    const auto oracle = dir.path() / "oracle.ttf";
    run({"/usr/bin/python3", "-m", "fontTools.varLib.instancer", "-q", "-o", oracle.string(),
         testing::kInterVariable, "wght=600"});
    const auto compare = dir.path() / "compare.py";
    // The script requires equal glyph order and metrics, then flattens each recorded outline into
    // one list. For example, ("lineTo", ((10, 20),)) becomes "lineTo", 10, 20. Strings must match
    // exactly, while numbers may differ by at most one font unit.
    ASSERT_TRUE(testing::write_file(compare, R"(import sys
from fontTools.ttLib import TTFont
from fontTools.pens.recordingPen import RecordingPen
a, b = TTFont(sys.argv[1]), TTFont(sys.argv[2])
assert a.getGlyphOrder() == b.getGlyphOrder(), "glyph order"
assert a["hmtx"].metrics == b["hmtx"].metrics, "advances"
ga, gb = a.getGlyphSet(), b.getGlyphSet()
def flat(value):
    if isinstance(value, (tuple, list)):
        for v in value:
            yield from flat(v)
    else:
        yield value
worst = 0
for name in a.getGlyphOrder():
    pa, pb = RecordingPen(), RecordingPen()
    ga[name].draw(pa); gb[name].draw(pb)
    fa, fb = list(flat(pa.value)), list(flat(pb.value))
    assert len(fa) == len(fb), name
    for p, q in zip(fa, fb):
        if isinstance(p, str) or isinstance(q, str):
            assert p == q, name
        else:
            worst = max(worst, abs(p - q))
assert worst <= 1, f"outlines differ by {worst}"
print("ok", worst)
)"));
    // "ok" is printed only after all the assertions have held; a failed one makes the script exit
    // with an error, which run() reports.
    EXPECT_TRUE(run({"/usr/bin/python3", compare.string(), path.string(), oracle.string()})
                    .starts_with("ok"));

    // The same request again is answered from the instanced cache, even with the font gone.
    auto& folder = testing::test_font_folder();
    folder.remove("Inter-roman.var.ttf");
    // Waiting until plain "Inter" can no longer be fetched proves that the source is really gone.
    // Otherwise the next request could simply build the instance again.
    ASSERT_TRUE(testing::eventually(
        [&] {
            folder.touch();
            return !get_font(app, "Inter").answer.ok;
        },
        kRescanLimit, std::chrono::milliseconds(100)));
    // The request is made while the font is missing, but its result is checked only after the font
    // is back. A failed check therefore cannot leave the shared folder without Inter.
    auto again = get_font(app, kInterSemiBold);
    folder.add(testing::kInterVariable);
    ASSERT_TRUE(testing::eventually(
        [&] {
            folder.touch();
            return get_font(app, "Inter").answer.ok;
        },
        kRescanLimit, std::chrono::milliseconds(100)));
    ASSERT_TRUE(again.answer.ok) << again.answer.text;
    EXPECT_EQ(again.bytes(), instance);
}

TEST(FontGet, InstancesOfFixtureFontsAndOfACollectionFace) {
    CommandApp app;
    // A plus sign before the index is accepted, so "__i+0" names instance 0, whereas the minus
    // sign in the failure cases is refused.
    for (const char* name :
         {"GlyphorGappy-Regular__i2", "GlyphorGappy-Regular__i+0", "GlyphorPairVar-Regular__i1"}) {
        SCOPED_TRACE(name);
        auto got = get_font(app, name);
        ASSERT_TRUE(got.answer.ok) << got.answer.text;
        const auto bytes = got.bytes();
        // single() must accept the result, so even an instance made from a face of a collection
        // arrives as a font of its own.
        auto dir = TableDirectory::single(bytes);
        ASSERT_TRUE(dir.has_value()) << dir.error().text;
        EXPECT_FALSE(dir->table("fvar").has_value());
        // The variation table is gone, but the outlines have to remain.
        EXPECT_TRUE(dir->table("glyf").has_value());
    }
}

}  // namespace
}  // namespace tolvarin::util::font
