/*
 * Paints the tray symbol and swaps it between a still black image and a tinted pulse. update()
 * compares the clock with the last busy moment and hands over to start() or stop(): start() tints
 * a set of frames once and lets a timer walk through them with advance(), stop() drops timer and
 * frames and builds one still image. Both routes end in setImage(), which stores the image before
 * it calls onImageChanged. Whether timer_ exists is the state that decides isTemplate() and
 * animating().
 */
#include "MenuIcon.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

namespace tarnwick {

namespace {

// The system blue and cyan of the light appearance.
const QColor pulseBlue(0, 122, 255);
const QColor pulseCyan(50, 173, 230);

// Width and height are logical: 18 by 20 at scale 2 gives 36 by 40 pixels, and a painter still
// works in logical units because the image carries the ratio.
QImage canvas(int width, int height, qreal scale) {
    QImage image(static_cast<int>(std::lround(width * scale)), static_cast<int>(std::lround(height * scale)),
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    return image;
}

// The drawn fallback of "pause.circle": a ring with two bars.
QImage pauseCircle(qreal scale) {
    QImage image = canvas(MenuIcon::symbolSize, MenuIcon::symbolSize, scale);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::black, 1.5));
    painter.drawEllipse(QRectF(1.25, 1.25, 13.5, 13.5));
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    painter.drawRoundedRect(QRectF(5.2, 4.8, 1.9, 6.4), 0.6, 0.6);
    painter.drawRoundedRect(QRectF(8.9, 4.8, 1.9, 6.4), 0.6, 0.6);
    return image;
}

}  // namespace

MenuIcon::MenuIcon(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {
    // idleSymbol_ starts as the snowflake too, so a first idle update() with that name finds its
    // image here and builds nothing.
    image_ = base("snowflake");
    ++stillBuilds_;
}

MenuIcon::~MenuIcon() = default;

bool MenuIcon::timerRunning() const { return timer_ != nullptr; }

void MenuIcon::update(const std::string& symbol, bool busy) {
    const double now = clock_->now();
    bool animate = false;
    if (busy) {
        lastBusy_ = now;
        animate = true;
    } else {
        // Busy last at 100.0, an idle update at 105.9 still animates and one at 106.0 stops. The
        // time is looked at here alone, so a pulse outlasts the six seconds until the next
        // update().
        animate = lastBusy_ && now - *lastBusy_ < afterglowSeconds;
    }
    if (symbol != symbol_) {
        symbol_ = symbol;
        frames_.clear();
    }
    if (animate) start();
    else stop();
}

void MenuIcon::start() {
    if (frames_.empty()) frames_ = pulse(symbol_);
    if (timer_) return;  // the running timer picks up the new frames
    // Forgets the still image, or the next stop() for the same symbol would return early and leave
    // the timer running.
    idleSymbol_.reset();
    timer_ = std::make_unique<QTimer>();
    timer_->setInterval(1000 / framesPerSecond);
    timer_->setTimerType(Qt::CoarseTimer);
    QObject::connect(timer_.get(), &QTimer::timeout, [this] { advance(); });
    timer_->start();
    advance();
}

void MenuIcon::advance() {
    if (frames_.empty()) return;
    // stop() leaves frame_ alone, so a later pulse goes on from where the last one ended; 23 wraps
    // to 0.
    frame_ = (frame_ + 1) % static_cast<int>(frames_.size());
    setImage(frames_[static_cast<std::size_t>(frame_)]);
}

void MenuIcon::stop() {
    if (idleSymbol_ && *idleSymbol_ == symbol_) return;
    // The timer goes before setImage(), so a callback that asks isTemplate() already gets true.
    timer_.reset();
    frames_.clear();
    ++stillBuilds_;
    setImage(base(symbol_));
    idleSymbol_ = symbol_;
}

void MenuIcon::setImage(QImage image) {
    image_ = std::move(image);
    if (onImageChanged) onImageChanged();
}

QImage MenuIcon::snowflake(qreal scale) {
    QImage image = canvas(snowflakeWidth, snowflakeHeight, scale);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(Qt::black, 1.25);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    const QPointF c(snowflakeWidth / 2.0, snowflakeHeight / 2.0);
    QPainterPath path;
    for (int i = 0; i < 6; ++i) {
        // Screen y grows downwards, so "up" is a negative sine.
        const double angle = i * std::numbers::pi / 3 + std::numbers::pi / 2;
        const QPointF u(std::cos(angle), -std::sin(angle));
        // u points along the arm and v across it: the two short strokes start 5.5 out and 2 to
        // either side, and meet on the arm at 3.75.
        const QPointF v(-u.y(), u.x());
        path.moveTo(c);
        path.lineTo(c + 7.5 * u);
        path.moveTo(c + 5.5 * u + 2 * v);
        path.lineTo(c + 3.75 * u);
        path.lineTo(c + 5.5 * u - 2 * v);
    }
    painter.drawPath(path);
    return image;
}

QImage MenuIcon::base(const std::string& symbol, qreal scale) {
    if (symbol == "snowflake") return snowflake(scale);
    // The theme's icon when there is one, else the program's own drawing.
    const int pixels = static_cast<int>(std::lround(symbolSize * scale));
    if (symbol == "pause.circle") {
        QIcon themed = QIcon::fromTheme("media-playback-pause");
        if (!themed.isNull()) {
            QImage image = themed.pixmap(QSize(pixels, pixels)).toImage().convertToFormat(
                QImage::Format_ARGB32_Premultiplied);
            if (!image.isNull()) {
                image.setDevicePixelRatio(scale);
                // Black, whatever the theme drew, so that the result is a template like the drawn
                // symbols.
                return recoloured(image, Qt::black);
            }
        }
        return pauseCircle(scale);
    }
    return QImage();
}

double MenuIcon::pulseLevel(int frame) {
    return (1.0 - std::cos(2.0 * std::numbers::pi * frame / frameCount)) / 2.0;
}

QColor MenuIcon::tint(int frame) {
    const double x = pulseLevel(frame);
    // At frame 12 x is 1 and f is 0.55: red 0 towards 50 gives 28, green 150 and blue 241, with
    // alpha 0.65.
    const double f = 0.55 * x;
    auto mix = [f](int a, int b) { return static_cast<int>(std::lround(a + (b - a) * f)); };
    QColor colour(mix(pulseBlue.red(), pulseCyan.red()), mix(pulseBlue.green(), pulseCyan.green()),
                  mix(pulseBlue.blue(), pulseCyan.blue()));
    colour.setAlphaF(static_cast<float>(1.0 - 0.35 * x));
    return colour;
}

QImage MenuIcon::recoloured(const QImage& image, const QColor& colour) {
    if (image.isNull()) return image;
    QImage out = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&out);
    // Only the drawn pixels take the colour; their coverage stays.
    painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    painter.fillRect(QRectF(QPointF(0, 0), out.deviceIndependentSize()), colour);
    return out;
}

QImage MenuIcon::outlined(const QImage& image, const QColor& ink, const QColor& outline) {
    if (image.isNull()) return image;
    const qreal scale = image.devicePixelRatio();
    // A logical pixel, so that the ring survives the tray scaling the image down.
    const int ring = std::max(1, static_cast<int>(std::lround(scale)));
    // Drawn in device pixels; the ratio is set again at the end.
    QImage halo = recoloured(image, outline);
    QImage symbol = recoloured(image, ink);
    halo.setDevicePixelRatio(1.0);
    symbol.setDevicePixelRatio(1.0);
    // At scale 2 the ring is 2 pixels, so 36 by 40 grows to 40 by 44.
    QImage out(image.width() + 2 * ring, image.height() + 2 * ring, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    QPainter painter(&out);
    for (int dy = -ring; dy <= ring; ++dy) {
        for (int dx = -ring; dx <= ring; ++dx) {
            if (dx * dx + dy * dy <= ring * ring) painter.drawImage(QPoint(ring + dx, ring + dy), halo);
        }
    }
    // Last, to cover the halo copies that fill the middle.
    painter.drawImage(QPoint(ring, ring), symbol);
    painter.end();
    out.setDevicePixelRatio(scale);
    return out;
}

std::vector<QImage> MenuIcon::pulse(const std::string& symbol, qreal scale) {
    const QImage still = base(symbol, scale);
    std::vector<QImage> frames;
    frames.reserve(frameCount);
    // An unknown symbol gives frameCount null images rather than an empty list.
    for (int i = 0; i < frameCount; ++i) frames.push_back(recoloured(still, tint(i)));
    return frames;
}

}  // namespace tarnwick
