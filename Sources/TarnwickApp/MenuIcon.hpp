#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QColor>
#include <QImage>

#include "Foundation/Clock.hpp"

class QTimer;

namespace tarnwick {

// The tray image: the drawn snowflake at rest, another symbol (the pause
// sign) when asked, and a pulsing blue-to-cyan tint while the engine works
// and for six seconds after. Main thread only.
class MenuIcon {
public:
    static constexpr int frameCount = 24;
    static constexpr int framesPerSecond = 15;
    static constexpr double afterglowSeconds = 6.0;
    // The snowflake's size in logical pixels; other symbols are 16 square.
    static constexpr int snowflakeWidth = 18;
    static constexpr int snowflakeHeight = 20;
    static constexpr int symbolSize = 16;

    explicit MenuIcon(std::shared_ptr<Clock> clock = Clock::system());
    ~MenuIcon();
    MenuIcon(const MenuIcon&) = delete;
    MenuIcon& operator=(const MenuIcon&) = delete;

    // Called by every refresh of the model.
    void update(const std::string& symbol, bool busy);

    // What the tray shows now. A still image is a template: black on
    // transparent, to be recoloured in the panel's text colour.
    const QImage& image() const { return image_; }
    bool isTemplate() const { return !timerRunning(); }
    const std::string& symbol() const { return symbol_; }
    int frame() const { return frame_; }
    bool animating() const { return timerRunning(); }
    std::size_t builtFrames() const { return frames_.size(); }
    // How many times a still image was built: an unchanged idle update builds none.
    int stillBuilds() const { return stillBuilds_; }

    // Called after every change of image().
    std::function<void()> onImageChanged;

    // The next pulse frame; the timer calls it 15 times a second.
    void advance();

    // The still image of a symbol at a device pixel ratio; "snowflake" is
    // drawn, other names come from the icon theme with a drawn fallback for
    // the ones the model uses; an unknown name gives a null image.
    static QImage base(const std::string& symbol, qreal scale = 2.0);
    static QImage snowflake(qreal scale = 2.0);
    static std::vector<QImage> pulse(const std::string& symbol, qreal scale = 2.0);

    // The pulse of frame i: x rises from 0 to 1 at frame 12 and back.
    static double pulseLevel(int frame);
    // Blue blended towards cyan by 0.55·x, with alpha 1 − 0.35·x.
    static QColor tint(int frame);

    // A template image in a colour (the panel's text colour).
    static QImage recoloured(const QImage& image, const QColor& colour);
    // A template image in `ink`, ringed by a logical pixel of `outline` (the
    // image grows by that ring on every side).
    static QImage outlined(const QImage& image, const QColor& ink, const QColor& outline);

private:
    bool timerRunning() const;
    void start();
    void stop();
    void setImage(QImage image);

    std::shared_ptr<Clock> clock_;
    QImage image_;
    std::string symbol_ = "snowflake";
    std::optional<double> lastBusy_;
    int frame_ = 0;
    std::unique_ptr<QTimer> timer_;
    std::vector<QImage> frames_;
    std::optional<std::string> idleSymbol_ = "snowflake";
    int stillBuilds_ = 0;
};

}  // namespace tarnwick
