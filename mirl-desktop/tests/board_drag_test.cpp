// The drag previews: sizes, what they show, and their look in both modes.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "platform/theme.hpp"
#include "support.hpp"
#include "views/board/drag.hpp"

namespace mirl_desktop::views::board::drag {
namespace {

// m is the transparent margin around every preview, so each expected size below adds it once on
// each side.
constexpr int m = preview_margin;

// The opaque box inside a preview: rows and columns with a pixel whose alpha
// is above half.
QRect box_of(const QImage& img) {
    // The box starts null, and uniting a null QRect with a 1x1 rect gives that rect, so the box
    // grows from the first opaque pixel found.
    QRect box;
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) {
            // A cut-off of 200 leaves out the faint shadow, which is checked below 60, and keeps
            // the border at 0.95 opacity, about 242.
            if (img.pixelColor(x, y).alpha() > 200) {
                box |= QRect(x, y, 1, 1);
            }
        }
    }
    return box;
}

TEST(DragPreview, TicketSizes) {
    const QPixmap titled =
        ticket_preview({QStringLiteral("t"), std::nullopt, QStringLiteral("Fix it")});
    const QPixmap keyed =
        ticket_preview({QStringLiteral("t"), QStringLiteral("MRL-1"), QStringLiteral("Fix it")});
    const QPixmap wrapped = ticket_preview(
        {QStringLiteral("t"), std::nullopt, QStringLiteral("word ").repeated(20).trimmed()});
    ASSERT_FALSE(titled.isNull());
    // 260 wide; border 2 + padding 10, one 20 px line, padding 12 + border 2.
    EXPECT_EQ(titled.size(), QSize(260 + 2 * m, 46 + 2 * m));
    // A key line adds height but never width, since every ticket preview is 260 wide.
    EXPECT_EQ(keyed.width(), titled.width());
    EXPECT_GT(keyed.height(), titled.height() + 6) << "the key line and its gap";
    // Wrapping adds whole 20 px lines, so the extra height is a multiple of 20. The twenty-word
    // title needs at least two more lines.
    EXPECT_EQ((wrapped.height() - titled.height()) % 20, 0);
    EXPECT_GE(wrapped.height(), titled.height() + 40) << "a long title wraps, not cut";

    // Twice the pixels at ratio 2, the same logical size.
    const QPixmap sharp =
        ticket_preview({QStringLiteral("t"), std::nullopt, QStringLiteral("Fix it")}, 2.0);
    // At ratio 2 the pixmap holds twice the device pixels on each axis, while its logical size
    // matches the 1x preview.
    EXPECT_EQ(sharp.size(), titled.size() * 2);
    EXPECT_EQ(sharp.deviceIndependentSize(), QSizeF(titled.size()));

    // An endless title still makes a preview of bounded height.
    const QPixmap endless = ticket_preview(
        {QStringLiteral("t"), std::nullopt, QStringLiteral("word ").repeated(20000)});
    // 46 is the one-line height, so this bound allows at most seven extra lines, or eight title
    // lines in all.
    EXPECT_LE(endless.height(), 46 + 7 * 20 + 2 * m);
}

TEST(DragPreview, ListSize) {
    const QPixmap list = list_preview({QStringLiteral("l"), QStringLiteral("Doing")});
    ASSERT_FALSE(list.isNull());
    // A list preview is a fixed 200 by 34 box inside the margin.
    EXPECT_EQ(list.size(), QSize(200 + 2 * m, 34 + 2 * m));
    const QPixmap long_title =
        list_preview({QStringLiteral("l"), QStringLiteral("a very long list title ").repeated(10)});
    // The title is cut to one line, so a title ten times as long keeps the same size.
    EXPECT_EQ(long_title.size(), list.size()) << "one line, cut";
}

TEST(DragPreview, LookInBothModes) {
    // apply_brand switches the global theme, so each pass sees that mode's colours; the end of the
    // test switches back to light.
    for (bool dark : {false, true}) {
        platform::theme::apply_brand(dark);
        const platform::theme::Theme& th = platform::theme::current();
        const QImage ticket = ticket_preview({QStringLiteral("t"), QStringLiteral("MRL-12"),
                                              QStringLiteral("Drag me to another list")})
                                  .toImage();
        // The box sits inside the margin; the shadow falls below it, faint.
        EXPECT_EQ(box_of(ticket), QRect(m, m, 260, ticket.height() - 2 * m));
        // The corner lies in the margin, so it is fully transparent.
        EXPECT_EQ(ticket.pixelColor(0, 0).alpha(), 0);
        // This pixel is 4 px under the box's bottom edge, still inside the margin, where only the
        // shadow reaches.
        const int below = ticket.pixelColor(ticket.width() / 2, ticket.height() - m + 4).alpha();
        EXPECT_GT(below, 0);
        EXPECT_LT(below, 60);
        // Focus-ring border and card background, at 0.95 opacity.
        const QColor border = ticket.pixelColor(ticket.width() / 2, m);
        const QColor ring = th.color(platform::theme::Role::Ring);
        // 0.95 × 255 = 242.25, so 242 is allowed ±3 for rounding.
        EXPECT_NEAR(border.alpha(), 242, 3);
        EXPECT_NEAR(border.red(), ring.red(), 4);
        EXPECT_NEAR(border.green(), ring.green(), 4);
        // This point is 6 px in from the box's left edge, past the 2 px border, so it shows the
        // card fill.
        const QColor inside = ticket.pixelColor(m + 6, ticket.height() / 2);
        const QColor card = platform::theme::to_qcolor(platform::theme::tokens_for(dark).card_bg);
        EXPECT_NEAR(inside.red(), card.red(), 4);
        EXPECT_NEAR(inside.blue(), card.blue(), 4);

        const QImage list =
            list_preview({QStringLiteral("l"), QStringLiteral("In review")}).toImage();
        // This point falls inside the list box, away from its title text, so its colour must equal
        // Secondary exactly.
        const QColor fill = list.pixelColor(m + 6, m + 17);
        const QColor secondary = th.color(platform::theme::Role::Secondary);
        EXPECT_EQ(fill.rgb(), secondary.rgb());

        // Screenshots are written only when a screenshot directory is set; otherwise this block is
        // skipped.
        const QString dir = testing::screenshot_dir();
        if (!dir.isEmpty()) {
            QImage sheet(320, 260, QImage::Format_ARGB32_Premultiplied);
            sheet.fill(platform::theme::to_qcolor(platform::theme::tokens_for(dark).column_bg));
            {
                QPainter p(&sheet);
                p.drawImage(0, 0, ticket);
                p.drawImage(0, ticket.height(),
                            ticket_preview({QStringLiteral("t"), std::nullopt,
                                            QStringLiteral("No key, and a title that wraps onto a "
                                                           "second line")})
                                .toImage());
                // The list preview is drawn at y 190, below the two ticket previews.
                p.drawImage(0, 190, list);
            }
            const QString file =
                QStringLiteral("%1/board-drag-previews-%2.png")
                    .arg(dir, dark ? QStringLiteral("dark") : QStringLiteral("light"));
            EXPECT_TRUE(sheet.save(file)) << file.toStdString();
        }
    }
    // Light mode is restored so that later tests do not start in dark mode.
    platform::theme::apply_brand(false);
}

}  // namespace
}  // namespace mirl_desktop::views::board::drag
