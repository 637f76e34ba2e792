#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <QPainter>

#include "MenuIcon.hpp"

namespace tarnwick::test {
namespace {

// Share of pixels with any coverage: a blank image has none.
double covered(const QImage& image) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) count += qAlpha(image.pixel(x, y)) > 0;
    return static_cast<double>(count) / (image.width() * image.height());
}

// The colour of the most opaque pixel, with its alpha.
QColor strongestPixel(const QImage& image) {
    QColor best(0, 0, 0, 0);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = QColor::fromRgba(image.pixel(x, y));
            if (c.alpha() > best.alpha()) best = c;
        }
    return best;
}

TEST(MenuIcon, PulseFramesFollowTheCosineFromBlueToCyan) {
    struct Frame {
        int index;
        double level;
        int red, green, blue;
        double alpha;
    };
    // x = (1 − cos 2πi/24) / 2; blue (0,122,255) towards cyan (50,173,230) by
    // 0.55·x; alpha 1 − 0.35·x.
    const std::vector<Frame> table = {
        {0, 0.0, 0, 122, 255, 1.0},          {6, 0.5, 14, 136, 248, 0.825},
        {12, 1.0, 28, 150, 241, 0.65},       {18, 0.5, 14, 136, 248, 0.825},
        {3, 0.1464466, 4, 126, 253, 0.948744},
    };
    for (const auto& f : table) {
        EXPECT_NEAR(MenuIcon::pulseLevel(f.index), f.level, 1e-6) << f.index;
        const QColor tint = MenuIcon::tint(f.index);
        EXPECT_EQ(tint.red(), f.red) << f.index;
        EXPECT_EQ(tint.green(), f.green) << f.index;
        EXPECT_EQ(tint.blue(), f.blue) << f.index;
        EXPECT_NEAR(tint.alphaF(), f.alpha, 0.005) << f.index;
    }
}

TEST(MenuIcon, FramesTintOnlyTheSymbolsPixels) {
    const auto frames = MenuIcon::pulse("snowflake", 2.0);
    ASSERT_EQ(frames.size(), 24u);
    const QImage still = MenuIcon::base("snowflake", 2.0);
    for (int i : {0, 12}) {
        const QImage& frame = frames[static_cast<std::size_t>(i)];
        ASSERT_EQ(frame.size(), still.size());
        // Transparent stays transparent, drawn pixels keep their coverage.
        for (int y = 0; y < still.height(); ++y)
            for (int x = 0; x < still.width(); ++x)
                ASSERT_EQ(qAlpha(frame.pixel(x, y)), qAlpha(still.pixel(x, y))) << i << " at " << x << "," << y;
        const QColor pixel = strongestPixel(frame);
        EXPECT_GT(pixel.blue(), 150) << i;  // tinted, not the template's black
        EXPECT_GT(pixel.blue(), pixel.red()) << i;
    }
    // Frame 12 is the cyan end: greener for its blue than frame 0.
    auto greenForBlue = [](const QColor& c) { return static_cast<double>(c.green()) / c.blue(); };
    EXPECT_GT(greenForBlue(strongestPixel(frames[12])), greenForBlue(strongestPixel(frames[0])) + 0.1);
    // and more transparent: the black of the symbol shows through.
    EXPECT_LT(strongestPixel(frames[12]).blue(), strongestPixel(frames[0]).blue());
}

TEST(MenuIcon, SymbolsHaveTheirSizesAndAnUnknownOneIsEmpty) {
    struct Case {
        std::string symbol;
        int width, height;
        bool drawn;
    };
    const std::vector<Case> cases = {
        {"snowflake", 18, 20, true},
        {"pause.circle", 16, 16, true},
        {"no.such.symbol", 0, 0, false},
    };
    for (const auto& c : cases) {
        const QImage image = MenuIcon::base(c.symbol, 2.0);
        EXPECT_EQ(image.isNull(), !c.drawn) << c.symbol;
        if (!c.drawn) continue;
        EXPECT_EQ(image.deviceIndependentSize().toSize(), QSize(c.width, c.height)) << c.symbol;
        EXPECT_EQ(image.width(), c.width * 2) << c.symbol;  // sharp at twice the scale
        EXPECT_GT(covered(image), 0.05) << c.symbol;
        EXPECT_LT(covered(image), 0.8) << c.symbol;
    }
}

TEST(MenuIcon, SnowflakeHasSixArmsAroundItsCentre) {
    const QImage image = MenuIcon::snowflake(4.0);
    const QPointF centre(image.width() / 2.0, image.height() / 2.0);
    for (int arm = 0; arm < 6; ++arm) {
        const double angle = arm * M_PI / 3 + M_PI / 2;
        // Halfway along each arm (7.5 points long) the stroke is drawn...
        const QPointF onArm = centre + QPointF(std::cos(angle), -std::sin(angle)) * (4.0 * 6.0);
        EXPECT_GT(qAlpha(image.pixel(onArm.toPoint())), 100) << arm;
        // ...and between two arms, near the tips, nothing is.
        const double between = angle + M_PI / 6;
        const QPointF gap = centre + QPointF(std::cos(between), -std::sin(between)) * (4.0 * 7.0);
        EXPECT_EQ(qAlpha(image.pixel(gap.toPoint())), 0) << arm;
    }
}

TEST(MenuIcon, PulsesWhileBusyAndForSixSecondsAfter) {
    auto clock = std::make_shared<VirtualClock>();
    MenuIcon icon(clock);
    int changes = 0;
    icon.onImageChanged = [&changes] { ++changes; };

    struct Step {
        double advance;
        std::string symbol;
        bool busy;
        bool animating;
        std::string shown;
    };
    const std::vector<Step> steps = {
        {0, "snowflake", false, false, "snowflake"},
        {0, "snowflake", true, true, "snowflake"},
        {3, "snowflake", false, true, "snowflake"},     // 3 s after: still pulsing
        {2.9, "pause.circle", false, true, "pause.circle"},  // paused: the pause symbol pulses
        {0.1, "pause.circle", false, false, "pause.circle"},  // 6 s after: the still pause sign
        {3, "pause.circle", false, false, "pause.circle"},
        {0, "snowflake", false, false, "snowflake"},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& s = steps[i];
        clock->advance(s.advance);
        icon.update(s.symbol, s.busy);
        EXPECT_EQ(icon.animating(), s.animating) << "step " << i;
        EXPECT_EQ(icon.isTemplate(), !s.animating) << "step " << i;
        EXPECT_EQ(icon.symbol(), s.shown) << "step " << i;
        EXPECT_EQ(icon.builtFrames(), s.animating ? 24u : 0u) << "step " << i;
        if (!s.animating) {
            EXPECT_EQ(icon.image(), MenuIcon::base(s.shown)) << "step " << i;
        }
    }
    EXPECT_GT(changes, 0);
}

TEST(MenuIcon, AdvanceWalksTheFramesAndWraps) {
    auto clock = std::make_shared<VirtualClock>();
    MenuIcon icon(clock);
    icon.update("snowflake", true);
    EXPECT_EQ(icon.frame(), 1);  // start shows the next frame at once
    const auto frames = MenuIcon::pulse("snowflake");
    for (int i = 0; i < 23; ++i) icon.advance();
    EXPECT_EQ(icon.frame(), 0);
    EXPECT_EQ(icon.image(), frames[0]);
    icon.advance();
    EXPECT_EQ(icon.image(), frames[1]);
}

TEST(MenuIcon, RepeatedIdleUpdatesBuildNothing) {
    auto clock = std::make_shared<VirtualClock>();
    MenuIcon icon(clock);
    const int built = icon.stillBuilds();
    int changes = 0;
    icon.onImageChanged = [&changes] { ++changes; };
    for (int i = 0; i < 5; ++i) {
        clock->advance(3);
        icon.update("snowflake", false);
    }
    EXPECT_EQ(icon.stillBuilds(), built);
    EXPECT_EQ(changes, 0);
    // A symbol change at rest shows the new still image at once.
    icon.update("pause.circle", false);
    EXPECT_EQ(icon.stillBuilds(), built + 1);
    EXPECT_EQ(changes, 1);
}

TEST(MenuIcon, RecolouringKeepsCoverage) {
    const QImage still = MenuIcon::base("pause.circle");
    const QImage white = MenuIcon::recoloured(still, Qt::white);
    const QColor pixel = strongestPixel(white);
    EXPECT_EQ(pixel.red(), 255);
    EXPECT_EQ(pixel.alpha(), strongestPixel(still).alpha());
    EXPECT_DOUBLE_EQ(covered(white), covered(still));
}

// How far the image, laid on a tray of one colour, strays from that colour
// in lightness at its most visible pixel: 0 for a symbol that cannot be
// seen there, 1 for black on white.
double visibility(const QImage& image, const QColor& tray) {
    QImage shown(image.size(), QImage::Format_ARGB32);
    shown.fill(tray);
    QPainter painter(&shown);
    QImage flat = image;
    flat.setDevicePixelRatio(1.0);
    painter.drawImage(0, 0, flat);
    painter.end();
    auto light = [](QColor c) { return 0.2126 * c.redF() + 0.7152 * c.greenF() + 0.0722 * c.blueF(); };
    double most = 0;
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x)
            most = std::max(most, std::abs(light(QColor::fromRgb(shown.pixel(x, y))) - light(tray)));
    return most;
}

// An outlined symbol shows on a black, a white and a mid-grey tray alike; a
// plain one in the same ink vanishes on a tray of its own colour. The ring
// adds a logical pixel on each side and leaves the symbol's pixels in ink.
TEST(MenuIcon, OutlinedSymbolShowsOnEveryTray) {
    const struct {
        const char* tray;
        QColor colour;
    } trays[] = {{"black", Qt::black}, {"white", Qt::white}, {"grey", QColor(128, 128, 128)}, {"dark", QColor(32, 32, 32)}};
    for (const char* symbol : {"snowflake", "pause.circle"}) {
        const QImage still = MenuIcon::base(symbol, 2.0);
        for (const QColor ink : {QColor(Qt::black), QColor(Qt::white)}) {
            const QColor ring = ink == QColor(Qt::black) ? QColor(Qt::white) : QColor(Qt::black);
            const QImage outlined = MenuIcon::outlined(still, ink, ring);
            SCOPED_TRACE(std::string(symbol) + " in " + ink.name().toStdString());
            EXPECT_EQ(outlined.size(), still.size() + QSize(4, 4));
            EXPECT_EQ(outlined.devicePixelRatio(), still.devicePixelRatio());
            EXPECT_GT(covered(outlined), covered(still));
            // The symbol's fully covered pixels keep the ink.
            for (int y = 0; y < still.height(); ++y) {
                for (int x = 0; x < still.width(); ++x) {
                    if (qAlpha(still.pixel(x, y)) != 255) continue;
                    ASSERT_EQ(QColor::fromRgba(outlined.pixel(x + 2, y + 2)), ink) << x << "," << y;
                }
            }
            for (const auto& tray : trays) {
                EXPECT_GE(visibility(outlined, tray.colour), 0.45) << "outlined on " << tray.tray;
                if (tray.colour != ink) continue;
                EXPECT_LT(visibility(MenuIcon::recoloured(still, ink), tray.colour), 0.05) << "plain on " << tray.tray;
            }
        }
    }
}

}  // namespace
}  // namespace tarnwick::test
