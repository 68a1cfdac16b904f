#include "tile.hpp"

#include <QPainter>
#include <cstdint>

#include "board/tile.hpp"
#include "theme.hpp"
#include "util/text.hpp"

namespace mirl_desktop::tile {

QColor palette_color(std::string_view id) {
    return QColor::fromRgb(board_tile::palette_color_utf8(id));
}

QString initial(const QString& text) {
    for (char32_t c : text.toUcs4()) {
        if (mirl_core::text::is_white_space(c)) {
            continue;
        }
        if (QChar::isLetterOrNumber(c)) {
            return QString::fromUcs4(&c, 1).toUpper();
        }
    }
    return QStringLiteral("?");
}

LetterTile::LetterTile(int size, QWidget* parent) : QWidget(parent), size_(size) {
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void LetterTile::set(std::string_view id, const QString& title) {
    fill_ = palette_color(id);
    letter_ = initial(title);
    update();
}

QSize LetterTile::sizeHint() const {
    return {size_, size_};
}

void LetterTile::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(fill_);
    p.drawRoundedRect(QRectF(rect()), size_ * 0.25, size_ * 0.25);
    QFont f = font();
    f.setPixelSize(std::max(8, size_ / 2));
    f.setWeight(QFont::Bold);
    p.setFont(f);
    p.setPen(theme::to_qcolor(theme::tokens_for(theme::is_dark()).on_fill));
    p.drawText(rect(), Qt::AlignCenter, letter_);
}

}  // namespace mirl_desktop::tile
